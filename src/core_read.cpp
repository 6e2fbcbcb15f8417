/*
 * Turns text into scripts, transactions, headers, blocks and sighash values. The hex decoders
 * share one path: check that the text is hex, convert it to bytes, then deserialize, with a
 * std::exception from the stream turned into false. Transactions take a longer route because the
 * same bytes may parse in two forms, so trial reads go into temporaries before the caller's object
 * is assigned. Script text is handled word by word, with the opcode table consulted last.
 */
#include <core_io.h>

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/string.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace {

class OpCodeParser
{
private:
    // The transparent comparator lets Parse look up a string_view without building a std::string.
    std::map<std::string, OpcodeType, std::less<>> mapOpNames;

public:
    OpCodeParser()
    {
        for (int op = OP_RESERVED; op <= OP_NOP10; ++op) {
            // Small numbers are written as numbers; OP_CHECKSIGADD and above
            // only as hex.
            if (op > OP_RESERVED && op < OP_NOP) continue;
            const std::string strName = GetOpName(static_cast<OpcodeType>(op));
            if (strName == "OP_UNKNOWN") continue;
            mapOpNames[strName] = static_cast<OpcodeType>(op);
            // Both spellings lead to the same opcode, so "OP_DUP" and "DUP" are interchangeable in
            // script text.
            if (strName.starts_with("OP_")) mapOpNames[strName.substr(3)] = static_cast<OpcodeType>(op);
        }
    }
    OpcodeType Parse(std::string_view s) const
    {
        const auto it = mapOpNames.find(s);
        if (it == mapOpNames.end()) throw std::runtime_error("script parse error: unknown opcode");
        return it->second;
    }
};

OpcodeType ParseOpCode(std::string_view s)
{
    // Built on the first call and only read afterwards, so concurrent parsers can share it.
    static const OpCodeParser ocp;
    return ocp.Parse(s);
}

// Accepts one optional minus sign followed by at least one digit: "-5" passes, while "-", "+5" and
// "--5" do not. The range is left to the caller.
bool IsDecimalWord(std::string_view w)
{
    if (w.empty()) return false;
    if (w[0] == '-') w.remove_prefix(1);
    return !w.empty() && std::all_of(w.begin(), w.end(), IsDigit);
}

// Both readings consume every byte; the plausible one wins ties.
bool HasPlausibleScripts(const CMutableTransaction& tx)
{
    const auto plausible = [](const CScript& script) {
        return script.HasValidOps() && script.size() <= static_cast<size_t>(MAX_SCRIPT_SIZE);
    };
    // The scriptSig of a coinbase may hold arbitrary data that is not a script, so judging it
    // would reject valid transactions. Its outputs are still checked below.
    const bool coinbase = tx.vin.size() == 1 && tx.vin[0].prevout.IsNull();
    if (!coinbase) {
        for (const CTxIn& in : tx.vin) {
            if (!plausible(in.scriptSig)) return false;
        }
    }
    for (const CTxOut& out : tx.vout) {
        if (!plausible(out.scriptPubKey)) return false;
    }
    return true;
}

// Succeeds only if the chosen form parses and leaves no bytes over. On false, tx may be partly
// filled, which is why DecodeTx passes its own temporaries.
bool ReadWhole(CMutableTransaction& tx, std::span<const unsigned char> data, const TransactionSerializationParams& params)
{
    try {
        SpanReader ssData{data};
        ssData >> params(tx);
        return ssData.empty();
    } catch (const std::exception&) {
        return false;
    }
}

bool DecodeTx(CMutableTransaction& tx, std::span<const unsigned char> tx_data, bool try_no_witness, bool try_witness)
{
    CMutableTransaction tx_extended, tx_legacy;
    bool ok_extended = false, ok_legacy = false;

    // The witness form goes first and wins at once if its scripts look sensible. The forms can
    // collide: a legacy transaction with no inputs and one output has 00 01 after its version, the
    // same bytes as the witness marker and flag.
    if (try_witness) {
        ok_extended = ReadWhole(tx_extended, tx_data, TX_SER_WITH_WITNESS);
        if (ok_extended && HasPlausibleScripts(tx_extended)) {
            tx = std::move(tx_extended);
            return true;
        }
    }
    if (try_no_witness) {
        ok_legacy = ReadWhole(tx_legacy, tx_data, TX_SER_NO_WITNESS);
        if (ok_legacy && HasPlausibleScripts(tx_legacy)) {
            tx = std::move(tx_legacy);
            return true;
        }
    }
    // No permitted reading had plausible scripts, so one that at least consumed all the bytes is
    // accepted, again preferring the witness form.
    if (ok_extended) {
        tx = std::move(tx_extended);
        return true;
    }
    if (ok_legacy) {
        tx = std::move(tx_legacy);
        return true;
    }
    return false;
}

} // namespace

CScript ParseScriptString(const std::string& s)
{
    CScript result;
    for (const std::string& w : util::Split(s, " \t\n")) {
        // Runs of separators produce empty words, which add nothing to the script.
        if (w.empty()) continue;
        if (IsDecimalWord(w)) {
            const auto n = ToIntegral<int64_t>(w);
            // An empty n means the word does not fit int64_t. 4294967295 is the largest value
            // accepted; 4294967296 throws.
            if (!n || *n > int64_t{0xffffffff} || *n < -1 * int64_t{0xffffffff}) {
                throw std::runtime_error("script parse error: decimal numeric value only allowed in the "
                                         "range -0xFFFFFFFF...0xFFFFFFFF");
            }
            result.PushInt64(*n);
        } else if (w.size() > 2 && w.starts_with("0x") && IsHex(std::string_view{w}.substr(2))) {
            // The bytes go in exactly as given, with no push opcode added, so a push must be
            // spelled out: "0x02 0xabcd" appends 02 ab cd. FormatScript writes pushes in this
            // style.
            const std::vector<unsigned char> raw = ParseHex(std::string_view{w}.substr(2));
            result.insert(result.end(), raw.begin(), raw.end());
        } else if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') {
            // Text between quotes is pushed as data, and '' pushes an empty element. Splitting has
            // already happened, so quoted text cannot contain a space, tab or newline.
            const std::vector<unsigned char> value(w.begin() + 1, w.end() - 1);
            result << std::span<const unsigned char>{value};
        } else {
            result << ParseOpCode(w);
        }
    }
    return result;
}

bool DecodeHexTx(CMutableTransaction& tx, const std::string& hex_tx, bool try_no_witness, bool try_witness)
{
    if (!IsHex(hex_tx)) return false;
    const std::vector<unsigned char> txData(ParseHex(hex_tx));
    return DecodeTx(tx, txData, try_no_witness, try_witness);
}

bool DecodeHexBlockHeader(CBlockHeader& header, const std::string& hex_header)
{
    if (!IsHex(hex_header)) return false;
    const std::vector<unsigned char> header_data{ParseHex(hex_header)};
    try {
        // Success means that a header could be read from the front of the data; what follows it is
        // not examined.
        SpanReader{header_data} >> header;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool DecodeHexBlk(CBlock& block, const std::string& str_hex_blk)
{
    if (!IsHex(str_hex_blk)) return false;
    const std::vector<unsigned char> blockData(ParseHex(str_hex_blk));
    try {
        SpanReader reader{blockData};
        // Only the witness-aware form is tried here, without the fallback that DecodeTx has.
        reader >> TX_SER_WITH_WITNESS(block);
        // Bytes after the last transaction are not part of any block.
        return reader.empty();
    } catch (const std::exception&) {
        return false;
    }
}

util::Result<int> SighashFromStr(const std::string& sighash)
{
    // Names must match exactly, including case and the order around the bar. ANYONECANPAY is the
    // 0x80 bit added to a base type, so SINGLE|ANYONECANPAY is 0x80 + 3 = 0x83.
    static const std::map<std::string, int> map_sighash_values = {
        {"DEFAULT", 0},
        {"ALL", 1},
        {"ALL|ANYONECANPAY", 0x81},
        {"NONE", 2},
        {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE", 3},
        {"SINGLE|ANYONECANPAY", 0x83},
    };
    const auto it = map_sighash_values.find(sighash);
    if (it != map_sighash_values.end()) return it->second;
    return util::Error{Untranslated("'" + sighash + "' is not a valid sighash parameter.")};
}
