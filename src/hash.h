// Hashing over the serialization framework and the small hash helpers that
// several subsystems share.
//
// HashWriter is a write-only stream that feeds every byte to SHA-256: its
// GetHash is the double SHA-256 of everything written (transaction and block
// ids, checksums), GetSHA256 the single one (tagged hashes). Reading a result
// does not end the writer: it finalizes a copy, so more bytes may follow and
// a prepared writer (a tagged midstate) can be copied and reused.
// HashingFileWriter writes to a file and hashes exactly what the file took.
//
// CHash256 / CHash160 are the double SHA-256 and RIPEMD-160(SHA-256) hashers;
// Hash and Hash160 apply them to byte ranges. MurmurHash3 serves the bloom
// filters, BIP32Hash child-key derivation, TaggedHash the BIP340 hashes.
//
// Every object belongs to one thread at a time; the functions are reentrant.
#ifndef VELTRIX_HASH_H
#define VELTRIX_HASH_H

#include <crypto/common.h>
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <serialize.h>
#include <span.h>
#include <uint256.h>
#include <util/check.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

using ChainCode = uint256;

// Double SHA-256.
class CHash256
{
    CSHA256 m_sha;

public:
    static constexpr size_t OUTPUT_SIZE = CSHA256::OUTPUT_SIZE;

    CHash256& Write(std::span<const unsigned char> input)
    {
        m_sha.Write(input.data(), input.size());
        return *this;
    }

    void Finalize(std::span<unsigned char> output)
    {
        Assert(output.size() == OUTPUT_SIZE);
        unsigned char inner[CSHA256::OUTPUT_SIZE];
        m_sha.Finalize(inner);
        m_sha.Reset().Write(inner, sizeof(inner)).Finalize(output.data());
    }

    CHash256& Reset()
    {
        m_sha.Reset();
        return *this;
    }
};

// RIPEMD-160 of SHA-256: key and script identifiers.
class CHash160
{
    CSHA256 m_sha;

public:
    static constexpr size_t OUTPUT_SIZE = CRIPEMD160::OUTPUT_SIZE;

    CHash160& Write(std::span<const unsigned char> input)
    {
        m_sha.Write(input.data(), input.size());
        return *this;
    }

    void Finalize(std::span<unsigned char> output)
    {
        Assert(output.size() == OUTPUT_SIZE);
        unsigned char inner[CSHA256::OUTPUT_SIZE];
        m_sha.Finalize(inner);
        CRIPEMD160().Write(inner, sizeof(inner)).Finalize(output.data());
    }

    CHash160& Reset()
    {
        m_sha.Reset();
        return *this;
    }
};

// Double SHA-256 of the bytes of one range, or of two ranges one after the
// other (Hash(a, b) of two hashes is a merkle node).
template <typename T>
uint256 Hash(const T& in)
{
    uint256 result;
    CHash256().Write(MakeUCharSpan(in)).Finalize(result);
    return result;
}

template <typename T1, typename T2>
uint256 Hash(const T1& in1, const T2& in2)
{
    uint256 result;
    CHash256().Write(MakeUCharSpan(in1)).Write(MakeUCharSpan(in2)).Finalize(result);
    return result;
}

template <typename T>
uint160 Hash160(const T& in)
{
    uint160 result;
    CHash160().Write(MakeUCharSpan(in)).Finalize(result);
    return result;
}

class HashWriter
{
    CSHA256 m_ctx;

public:
    void write(std::span<const std::byte> src) { m_ctx.Write(UCharCast(src.data()), src.size()); }

    // Double SHA-256 of everything written so far.
    uint256 GetHash() const
    {
        uint256 result;
        CSHA256 ctx = m_ctx;
        ctx.Finalize(result.begin());
        ctx.Reset().Write(result.begin(), result.size()).Finalize(result.begin());
        return result;
    }

    // Single SHA-256 of everything written so far.
    uint256 GetSHA256() const
    {
        uint256 result;
        CSHA256 ctx = m_ctx;
        ctx.Finalize(result.begin());
        return result;
    }

    // The first 8 bytes of GetHash as a little-endian integer.
    uint64_t GetCheapHash() const
    {
        const uint256 result = GetHash();
        return ReadLE64(result.begin());
    }

    template <typename T>
    HashWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

// Writes each span to the file first and hashes it only once the file took
// it, so the hash covers exactly what reached the file. File is AutoFile (or
// anything with its write).
template <typename File>
class HashingFileWriter
{
    File& m_file;
    HashWriter m_hasher;

public:
    explicit HashingFileWriter(File& file) : m_file{file} {}

    void write(std::span<const std::byte> src)
    {
        m_file.write(src);
        m_hasher.write(src);
    }

    template <typename T>
    HashingFileWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    uint256 GetHash() const { return m_hasher.GetHash(); }
};

// A HashWriter that has absorbed SHA-256(tag) twice; its GetSHA256 over the
// message that follows is the BIP340 tagged hash.
HashWriter TaggedHash(std::string_view tag);

// One SHA-256 of the 32 bytes.
uint256 SHA256Uint256(const uint256& input);

// MurmurHash3, x86 32-bit variant.
uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data);

// HMAC-SHA-512 keyed with the chain code over header, the 32 data bytes and
// the child number big-endian, into 64 bytes.
void BIP32Hash(const ChainCode& chain_code, uint32_t child, unsigned char header, const unsigned char data[32],
               unsigned char output[64]);

#endif // VELTRIX_HASH_H
