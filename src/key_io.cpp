/*
 * Converts destinations, private keys and extended keys to text and back, with prefixes taken from
 * chain parameters. The base58 encoders join a prefix and a payload and hand the bytes to
 * base58check, while witness programs go through EncodeWitness. DecodeDestination picks the format
 * from the leading characters and passes the text to one of two decoders, which report failure
 * through an error string and a CNoDestination. The key decoders have no error string: on a
 * mismatch they return the default-constructed key. Nothing is kept between calls.
 */
#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <support/cleanse.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>

namespace {

// Largest base58check payloads accepted, and the plain-base58 limit that
// tells a bad checksum from text that is not base58 at all.
constexpr int ADDRESS_PAYLOAD_MAX = 21;
constexpr int SECRET_PAYLOAD_MAX = 34;
constexpr int EXTKEY_PAYLOAD_MAX = 78;
constexpr int BASE58_PROBE_MAX = 100;

using SecureBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

// The size test has to come first, because std::equal reads prefix.size() bytes from data without
// knowing where data ends.
bool StartsWith(const std::vector<unsigned char>& data, const std::vector<unsigned char>& prefix)
{
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

std::vector<unsigned char> Prefixed(const std::vector<unsigned char>& prefix, std::span<const unsigned char> body)
{
    std::vector<unsigned char> data = prefix;
    data.insert(data.end(), body.begin(), body.end());
    return data;
}

// The version goes in as one 5-bit value of its own, ahead of the program regrouped from 8-bit to
// 5-bit units. The encoding must be the one DecodeBech32 expects for that version: BECH32 for 0,
// BECH32M for the others.
std::string EncodeWitness(const CChainParams& params, bech32::Encoding encoding, unsigned int version,
                          std::span<const unsigned char> program)
{
    std::vector<unsigned char> data = {static_cast<unsigned char>(version)};
    // A 20-byte program gives (160 + 4) / 5 = 32 values, so 33 with the version; a 32-byte one
    // gives 52, so 53.
    data.reserve(1 + (program.size() * 8 + 4) / 5);
    ConvertBits<8, 5, true>([&](int v) { data.push_back(static_cast<unsigned char>(v)); }, program.begin(),
                            program.end());
    return bech32::Encode(encoding, params.GetBech32Hrp(), data);
}

class DestinationEncoder
{
private:
    const CChainParams& m_params;

public:
    explicit DestinationEncoder(const CChainParams& params) : m_params(params) {}

    std::string operator()(const PKHash& id) const
    {
        return EncodeBase58Check(Prefixed(m_params.GetBase58Prefix(CChainParams::PUBKEY_ADDRESS), id));
    }

    std::string operator()(const ScriptHash& id) const
    {
        return EncodeBase58Check(Prefixed(m_params.GetBase58Prefix(CChainParams::SCRIPT_ADDRESS), id));
    }

    std::string operator()(const WitnessV0KeyHash& id) const
    {
        return EncodeWitness(m_params, bech32::Encoding::BECH32, 0, id);
    }

    std::string operator()(const WitnessV0ScriptHash& id) const
    {
        return EncodeWitness(m_params, bech32::Encoding::BECH32, 0, id);
    }

    std::string operator()(const WitnessV1Taproot& tap) const
    {
        return EncodeWitness(m_params, bech32::Encoding::BECH32M, 1, std::span{tap.begin(), tap.end()});
    }

    std::string operator()(const WitnessUnknown& id) const
    {
        const unsigned int version = id.GetWitnessVersion();
        const auto& program = id.GetWitnessProgram();
        // These limits mirror DecodeBech32, so text produced here can be read back. Version 0 is
        // refused because it would get the BECH32M checksum, which the decoder turns down for that
        // version.
        if (version < 1 || version > 16 || program.size() < 2 || program.size() > 40) return {};
        return EncodeWitness(m_params, bech32::Encoding::BECH32M, version, program);
    }

    std::string operator()(const CNoDestination&) const { return {}; }
    std::string operator()(const PubKeyDestination&) const { return {}; }
};

// Checks run from the outside in: checksum, human-readable part, version against checksum kind,
// padding, then program size. Each failure returns at once, so the message names the first rule
// broken.
CTxDestination DecodeBech32(const std::string& str, const CChainParams& params, std::string& error_str,
                            std::vector<int>* error_locations)
{
    const auto dec = bech32::Decode(str);
    if (dec.encoding == bech32::Encoding::INVALID) {
        auto [msg, locations] = bech32::FindErrors(str);
        error_str = std::move(msg);
        if (error_locations) *error_locations = std::move(locations);
        return CNoDestination();
    }
    // Must come before dec.data[0] is read: a text can carry a valid checksum and no data at all.
    if (dec.data.empty()) {
        error_str = "Empty Bech32 data section";
        return CNoDestination();
    }
    // DecodeDestination compares just the leading characters, so a longer part gets this far: with
    // bc expected, a text starting with bcrt1 passes there and is stopped here.
    if (dec.hrp != params.GetBech32Hrp()) {
        error_str = tinyformat::format("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).",
                                       params.GetBech32Hrp(), dec.hrp);
        return CNoDestination();
    }
    const int version = dec.data[0];
    if (version == 0 && dec.encoding != bech32::Encoding::BECH32) {
        error_str = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination();
    }
    if (version != 0 && dec.encoding != bech32::Encoding::BECH32M) {
        error_str = "Version 1+ witness address must use Bech32m checksum";
        return CNoDestination();
    }
    std::vector<unsigned char> data;
    data.reserve(((dec.data.size() - 1) * 5) / 8);
    // Fails if the leftover bits amount to a whole 5-bit value or are not zero. For example, 52
    // values make 260 bits: 32 bytes and 4 leftover bits that must be zero.
    if (!ConvertBits<5, 8, false>([&](int v) { data.push_back(static_cast<unsigned char>(v)); },
                                  dec.data.begin() + 1, dec.data.end())) {
        error_str = "Invalid padding in Bech32 data section";
        return CNoDestination();
    }
    const char* unit = data.size() == 1 ? "byte" : "bytes";
    if (version == 0) {
        if (data.size() == 20) {
            WitnessV0KeyHash keyid;
            std::copy(data.begin(), data.end(), keyid.begin());
            return keyid;
        }
        if (data.size() == 32) {
            WitnessV0ScriptHash scriptid;
            std::copy(data.begin(), data.end(), scriptid.begin());
            return scriptid;
        }
        error_str = tinyformat::format("Invalid Bech32 v0 address program size (%d %s), per BIP141", data.size(), unit);
        return CNoDestination();
    }
    // The specific version 1 forms are tried before the general case, or they would come back as
    // WitnessUnknown. Other version 1 programs fall through and are accepted there if they have 2
    // to 40 bytes.
    if (version == 1 && data.size() == 32) return WitnessV1Taproot(XOnlyPubKey(data));
    if (CScript::IsPayToAnchor(version, data)) return PayToAnchor();
    if (version > 16) {
        error_str = "Invalid Bech32 address witness version";
        return CNoDestination();
    }
    if (data.size() < 2 || data.size() > 40) {
        error_str = tinyformat::format("Invalid Bech32 address program size (%d %s)", data.size(), unit);
        return CNoDestination();
    }
    return WitnessUnknown{static_cast<unsigned int>(version), data};
}

CTxDestination DecodeBase58Destination(const std::string& str, const CChainParams& params, std::string& error_str)
{
    std::vector<unsigned char> data;
    if (DecodeBase58Check(str, data, ADDRESS_PAYLOAD_MAX)) {
        const auto& pubkey_prefix = params.GetBase58Prefix(CChainParams::PUBKEY_ADDRESS);
        // With a one-byte prefix the payload must be exactly 21 bytes. The exact size also keeps
        // the copy within the 20 bytes of the hash.
        if (data.size() == pubkey_prefix.size() + 20 && StartsWith(data, pubkey_prefix)) {
            PKHash hash;
            std::copy(data.begin() + pubkey_prefix.size(), data.end(), hash.begin());
            return hash;
        }
        const auto& script_prefix = params.GetBase58Prefix(CChainParams::SCRIPT_ADDRESS);
        if (data.size() == script_prefix.size() + 20 && StartsWith(data, script_prefix)) {
            ScriptHash hash;
            std::copy(data.begin() + script_prefix.size(), data.end(), hash.begin());
            return hash;
        }
        // Tells a known prefix with a wrong size from an unknown prefix. Payloads above
        // ADDRESS_PAYLOAD_MAX do not get here, as DecodeBase58Check has already failed on them.
        if (StartsWith(data, script_prefix) || StartsWith(data, pubkey_prefix)) {
            error_str = "Invalid length for Base58 address (P2PKH or P2SH)";
        } else {
            error_str = "Invalid or unsupported Base58-encoded address.";
        }
        return CNoDestination();
    }
    // The second attempt, without a checksum, serves just to choose the message; the bytes it
    // decodes are dropped.
    if (DecodeBase58(str, data, BASE58_PROBE_MAX)) {
        error_str = "Invalid checksum or length of Base58 address (P2PKH or P2SH)";
    } else {
        error_str = "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
    }
    return CNoDestination();
}

} // namespace

CKey DecodeSecret(const std::string& str)
{
    CKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58Check(str, data, SECRET_PAYLOAD_MAX)) {
        const auto& privkey_prefix = Params().GetBase58Prefix(CChainParams::SECRET_KEY);
        const size_t n = privkey_prefix.size();
        // The body length decides the compression flag: 32 bytes mean uncompressed, 33 bytes
        // ending in 1 mean compressed. A 33-byte body with another last byte leaves the key
        // invalid.
        if ((data.size() == n + 32 || (data.size() == n + 33 && data.back() == 1)) && StartsWith(data, privkey_prefix)) {
            const bool compressed = data.size() == n + 33;
            key.Set(std::span{data.data() + n, 32}, compressed);
        }
    }
    // Runs on the failure paths too, since a text with a wrong prefix may still have decoded to
    // key bytes.
    if (!data.empty()) MemoryCleanse(data.data(), data.size());
    return key;
}

std::string EncodeSecret(const CKey& key)
{
    Assert(key.IsValid());
    const auto& prefix = Params().GetBase58Prefix(CChainParams::SECRET_KEY);
    SecureBytes data(prefix.begin(), prefix.end());
    data.insert(data.end(), key.begin(), key.end());
    if (key.IsCompressed()) data.push_back(1);
    std::string ret = EncodeBase58Check(data);
    MemoryCleanse(data.data(), data.size());
    return ret;
}

CExtPubKey DecodeExtPubKey(const std::string& str)
{
    CExtPubKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58Check(str, data, EXTKEY_PAYLOAD_MAX)) {
        const auto& prefix = Params().GetBase58Prefix(CChainParams::EXT_PUBLIC_KEY);
        // key.Decode gets a bare pointer and no length, so the exact size has to be established
        // before the call.
        if (data.size() == BIP32_EXTKEY_SIZE + prefix.size() && StartsWith(data, prefix)) {
            key.Decode(data.data() + prefix.size());
        }
    }
    return key;
}

std::string EncodeExtPubKey(const CExtPubKey& key)
{
    std::vector<unsigned char> data = Params().GetBase58Prefix(CChainParams::EXT_PUBLIC_KEY);
    const size_t size = data.size();
    // Resize before taking data(): growing may move the buffer, and Encode writes through a raw
    // pointer just behind the prefix.
    data.resize(size + BIP32_EXTKEY_SIZE);
    key.Encode(data.data() + size);
    return EncodeBase58Check(data);
}

CExtKey DecodeExtKey(const std::string& str)
{
    CExtKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58Check(str, data, EXTKEY_PAYLOAD_MAX)) {
        const auto& prefix = Params().GetBase58Prefix(CChainParams::EXT_SECRET_KEY);
        if (data.size() == BIP32_EXTKEY_SIZE + prefix.size() && StartsWith(data, prefix)) {
            key.Decode(data.data() + prefix.size());
        }
    }
    if (!data.empty()) MemoryCleanse(data.data(), data.size());
    return key;
}

std::string EncodeExtKey(const CExtKey& key)
{
    const auto& prefix = Params().GetBase58Prefix(CChainParams::EXT_SECRET_KEY);
    SecureBytes data(prefix.begin(), prefix.end());
    const size_t size = data.size();
    data.resize(size + BIP32_EXTKEY_SIZE);
    key.Encode(data.data() + size);
    std::string ret = EncodeBase58Check(data);
    // The wipe must follow EncodeBase58Check, which still reads these bytes.
    MemoryCleanse(data.data(), data.size());
    return ret;
}

std::string EncodeDestination(const CTxDestination& dest)
{
    return std::visit(DestinationEncoder(Params()), dest);
}

CTxDestination DecodeDestination(const std::string& str, const CChainParams& params, std::string& error_msg,
                                 std::vector<int>* error_locations)
{
    // Cleared first because the decoders write it just on failure; a reused string would otherwise
    // keep an old reason after a success.
    error_msg.clear();
    const std::string& hrp = params.GetBech32Hrp();
    // Lower-cased because bech32 text may be written wholly in capitals. The choice is final: a
    // text with these leading letters is not retried as base58 when bech32 decoding fails.
    if (str.size() >= hrp.size() && ToLower(std::string_view{str}.substr(0, hrp.size())) == hrp) {
        return DecodeBech32(str, params, error_msg, error_locations);
    }
    return DecodeBase58Destination(str, params, error_msg);
}

CTxDestination DecodeDestination(const std::string& str, std::string& error_msg, std::vector<int>* error_locations)
{
    return DecodeDestination(str, Params(), error_msg, error_locations);
}

CTxDestination DecodeDestination(const std::string& str)
{
    std::string error_msg;
    return DecodeDestination(str, error_msg);
}

bool IsValidDestinationString(const std::string& str, const CChainParams& params)
{
    std::string error_msg;
    return IsValidDestination(DecodeDestination(str, params, error_msg, nullptr));
}

bool IsValidDestinationString(const std::string& str) { return IsValidDestinationString(str, Params()); }
