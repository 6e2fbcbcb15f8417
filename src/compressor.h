// Compact storage forms of unspent outputs, used by the coins database, the
// block undo files and UTXO snapshots.
//
// Amounts: CompressAmount maps round numbers (many trailing decimal zeros)
// to small values, so they take few VARINT bytes. DecompressAmount inverts
// it for every input up to 2049638230412172402 (the integer just above
// 2^64/9, far past any money amount); above that the code of an amount with
// few trailing zeros overflows 64 bits and decompresses to another amount.
//
// Scripts: the four common shapes (pay-to-pubkey-hash, pay-to-script-hash,
// pay-to-pubkey with a compressed or a valid uncompressed key) are stored as
// one code byte (0-5) and a 20- or 32-byte payload; any other script as a
// VARINT of its size plus 6 followed by its bytes. A stored script longer
// than MAX_SCRIPT_SIZE reads back as the single opcode OP_RETURN, since such
// an output can never be spent and its bytes need not be kept.
//
// Use through the formatters: `s << Using<TxOutCompression>(txout)`.
// Malformed data throws std::ios_base::failure from the stream.
// Pure functions and stateless formatters; thread-safe.
#ifndef VELTRIX_COMPRESSOR_H
#define VELTRIX_COMPRESSOR_H

#include <prevector.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>

#include <cstdint>
#include <span>

// A special code followed by its payload: 21 or 33 bytes.
using CompressedScript = prevector<33, unsigned char>;

// Fills out when script has one of the special shapes.
bool CompressScript(const CScript& script, CompressedScript& out);
// Payload length that follows special code nSize: 20, 32, or 0 when nSize
// is not a special code.
unsigned int GetSpecialScriptSize(unsigned int nSize);
// Rebuilds the script of special code nSize from its payload. False, with
// script unchanged, for an unknown code or an uncompressed-key code whose x
// coordinate is not on the curve.
bool DecompressScript(CScript& script, unsigned int nSize, const CompressedScript& in);

uint64_t CompressAmount(uint64_t nAmount);
uint64_t DecompressAmount(uint64_t nAmount);

struct ScriptCompression {
    // Codes below this are special shapes; larger ones are a size plus it.
    static constexpr unsigned int nSpecialScripts = 6;

    template <typename Stream>
    void Ser(Stream& s, const CScript& script)
    {
        CompressedScript compr;
        if (CompressScript(script, compr)) {
            // The code byte is below 128, so it doubles as its VARINT.
            s << std::span<const unsigned char>{compr.data(), compr.size()};
            return;
        }
        const unsigned int nSize = script.size() + nSpecialScripts;
        s << VARINT(nSize);
        s << std::span<const unsigned char>{script.data(), script.size()};
    }

    template <typename Stream>
    void Unser(Stream& s, CScript& script)
    {
        // Whatever the target held before is replaced, also when a special
        // code cannot be rebuilt (that leaves it empty).
        script.clear();
        unsigned int nSize = 0;
        s >> VARINT(nSize);
        if (nSize < nSpecialScripts) {
            CompressedScript vch(GetSpecialScriptSize(nSize), 0x00);
            s >> std::span<unsigned char>{vch.data(), vch.size()};
            DecompressScript(script, nSize, vch);
            return;
        }
        nSize -= nSpecialScripts;
        if (nSize > static_cast<unsigned int>(MAX_SCRIPT_SIZE)) {
            // Unspendable anyway: keep one OP_RETURN instead of the bytes.
            script << OP_RETURN;
            s.ignore(nSize);
        } else {
            script.resize(nSize);
            s >> std::span<unsigned char>{script.data(), script.size()};
        }
    }
};

struct AmountCompression {
    template <typename Stream, typename I>
    void Ser(Stream& s, I val)
    {
        const uint64_t code = CompressAmount(static_cast<uint64_t>(val));
        s << VARINT(code);
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& val)
    {
        uint64_t code = 0;
        s >> VARINT(code);
        val = static_cast<I>(DecompressAmount(code));
    }
};

// The amount, then the script, each compressed.
struct TxOutCompression {
    template <typename Stream>
    void Ser(Stream& s, const CTxOut& out)
    {
        s << Using<AmountCompression>(out.nValue) << Using<ScriptCompression>(out.scriptPubKey);
    }
    template <typename Stream>
    void Unser(Stream& s, CTxOut& out)
    {
        s >> Using<AmountCompression>(out.nValue) >> Using<ScriptCompression>(out.scriptPubKey);
    }
};

#endif // VELTRIX_COMPRESSOR_H
