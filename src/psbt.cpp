/*
 * Turns a partially signed Bitcoin transaction into bytes and back, and carries its contents
 * through combining, signing and finalizing. Decoding enters at DecodeBase64PSBT or DecodeRawPSBT,
 * which run PartiallySignedTransaction::Unserialize over a global map, then one map per
 * transaction input and one per output; a parse failure surfaces there as an error string.
 * Serialize writes the same layout in a fixed field order. SignPSBTInput copies an input's fields
 * into a SignatureData, lets ProduceSignature add to it and imports the result. The inputs and
 * outputs vectors run parallel to tx->vin and tx->vout by index, so both pairs must keep equal
 * lengths.
 */
#include <psbt.h>

#include <hash.h>
#include <script/interpreter.h>
#include <util/strencodings.h>

#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ios>
#include <stdexcept>

namespace {

// Throws an exception derived from std::exception, which DecodeRawPSBT catches and turns into its
// error string. The writers can end up here too, and then the exception reaches whoever called
// Serialize.
[[noreturn]] void Fail(const std::string& msg) { throw std::ios_base::failure(msg); }

// Reads a compact-size length and then that many bytes. A lone zero byte gives an empty vector,
// which the map readers take as the end of a map when it stands where a key is due.
std::vector<unsigned char> ReadBytes(SpanReader& s)
{
    std::vector<unsigned char> v;
    s >> v;
    return v;
}

void WriteBytes(DataStream& s, std::span<const unsigned char> b)
{
    WriteCompactSize(s, b.size());
    if (!b.empty()) s.write(std::as_bytes(b));
}

// Key of length 1 + key data: the type byte and the data.
void WriteKey(DataStream& s, uint8_t type, std::span<const unsigned char> data = {})
{
    // The stated length covers the type byte as well as the data: a 33-byte pubkey gives length
    // 34, then the type, then the 33 bytes. With no data the key is the length 1 and the type.
    WriteCompactSize(s, 1 + data.size());
    s << type;
    if (!data.empty()) s.write(std::as_bytes(data));
}

// Writes the objects as one value behind their combined length. The sizes are computed before
// anything is written, because the prefix has to come first in the stream.
template <typename... Ts>
void SerializeToVector(DataStream& s, const Ts&... objs)
{
    WriteCompactSize(s, (GetSerializeSize(objs) + ... + 0));
    (s << ... << objs);
}

// Counterpart of SerializeToVector. The objects read as much as their own format asks for, and
// only afterwards is the amount consumed compared with the stated length, so a value that is too
// short or too long for its type is refused.
template <typename... Ts>
void UnserializeFromVector(SpanReader& s, Ts&&... objs)
{
    const uint64_t expected = ReadCompactSize(s);
    // The size that remains before the read minus the size that remains after it is the number of
    // bytes the objects took.
    const size_t before = s.size();
    (s >> ... >> objs);
    if (before - s.size() != expected) Fail("Size of value was not the stated size");
}

std::vector<unsigned char> ReadValue(SpanReader& s) { return ReadBytes(s); }

// A stated-length 32-byte x-only key.
XOnlyPubKey ReadXOnly(SpanReader& s)
{
    uint256 bytes;
    // The length must be exactly 32. A stated 33 fails because only 32 bytes are consumed, and a
    // stated 31 fails for the same reason.
    UnserializeFromVector(s, bytes);
    return XOnlyPubKey{std::span{bytes.begin(), 32}};
}

// A key of 33 or 65 bytes with the length its first byte implies, on the curve.
bool ReadPubKey(std::span<const unsigned char> data, CPubKey& out)
{
    // Set leaves the key invalid when the first byte and the length disagree. IsFullyValid is the
    // costly test, since it checks the point against the curve, so it comes last behind the cheap
    // ones.
    out.Set(data);
    return out.IsValid() && out.size() == data.size() && out.IsFullyValid();
}

// For the places where the format allows 33-byte keys only, such as the MuSig2 records. A valid
// 65-byte key passes ReadPubKey but is turned away here.
bool ReadCompressedKey(std::span<const unsigned char> data, CPubKey& out)
{
    return ReadPubKey(data, out) && out.IsCompressed();
}

// Splits the key into type, identifier and subtype, but also keeps the whole key as read.
// WriteProprietary writes back that stored key, so key data after the subtype survives a round
// trip without being understood here.
void ReadProprietary(SpanReader& s, const std::vector<unsigned char>& key, std::set<PSBTProprietary>& out)
{
    PSBTProprietary p;
    // A second reader over the key bytes, so that taking the key apart does not move the main
    // stream, which stands at the value.
    SpanReader skey{std::span{key}};
    ReadCompactSize(skey); // type
    skey >> p.identifier;
    p.subtype = ReadCompactSize(skey);
    p.key = key;
    // Checked once the key fields are filled and before the value is read; the lookup depends on
    // those fields, so p must not be tested any earlier.
    if (out.count(p)) Fail("Duplicate Key, proprietary key already found");
    p.value = ReadValue(s);
    out.insert(std::move(p));
}

// Keeps a record whose type the caller does not know, so that it can be written out again
// unchanged. The key is moved from, so a caller that still needs it must make its copy before the
// call.
void ReadUnknown(SpanReader& s, std::vector<unsigned char>&& key,
                 std::map<std::vector<unsigned char>, std::vector<unsigned char>>& out)
{
    if (out.count(key)) Fail("Duplicate Key, key for unknown value already provided");
    auto value = ReadValue(s);
    out.emplace(std::move(key), std::move(value));
}

// The stored key already includes its type byte, so it goes out as plain length-prefixed bytes and
// not through WriteKey, which would put a second type in front.
void WriteProprietary(DataStream& s, const std::set<PSBTProprietary>& prop)
{
    for (const auto& p : prop) {
        WriteBytes(s, p.key);
        WriteBytes(s, p.value);
    }
}

// As with proprietary records, the key holds its own type byte. The map's order decides the output
// order, so records may come out in a different sequence than they were read in.
void WriteUnknown(DataStream& s, const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& unknown)
{
    for (const auto& [k, v] : unknown) {
        WriteBytes(s, k);
        WriteBytes(s, v);
    }
}

// Compact-size encoding into a byte vector instead of a stream. The callers build a value whose
// total length must be known before its own prefix can be written. Numbers below 253 take one
// byte; larger ones take a marker and 2, 4 or 8 bytes.
void AppendCompactSize(std::vector<unsigned char>& out, uint64_t n)
{
    if (n < 253) {
        out.push_back(static_cast<unsigned char>(n));
        return;
    }
    int bytes = 8;
    if (n <= 0xFFFF) {
        out.push_back(253);
        bytes = 2;
    } else if (n <= 0xFFFFFFFF) {
        out.push_back(254);
        bytes = 4;
    } else {
        out.push_back(255);
    }
    // Lowest byte first. For n = 300, which is 0x012C, the marker 253 is followed by 0x2C and
    // 0x01.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
}

// Appends the fingerprint and the path with no length of their own. In the Taproot value the
// origin runs to the end of the record, so its length follows from the record's;
// WriteKeyOriginValue is the form with a prefix.
void WriteOriginBody(std::vector<unsigned char>& out, const KeyOriginInfo& origin)
{
    out.insert(out.end(), origin.fingerprint, origin.fingerprint + 4);
    for (uint32_t e : origin.path) {
        // Each path element takes four bytes, lowest byte first, which matches the ser_readdata32
        // calls in DeserializeKeyOrigin.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(e >> (8 * i)));
    }
}

// The Taproot derivation value: leaf count, leaf hashes, origin.
void ReadTaprootBip32(SpanReader& s, std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>>& out,
                      const XOnlyPubKey& xonly, const char* invalid_length_msg)
{
    // The whole value is taken out of the stream first and parsed through its own reader, so a
    // wrong count inside it cannot make the parser run on into the next record.
    const auto value = ReadValue(s);
    SpanReader sv{std::span{value}};
    const uint64_t n = ReadCompactSize(sv);
    // Dividing the remaining size avoids the product n * 32, which could wrap for a huge n. With
    // 70 bytes left the limit is 2, so a count of 3 is refused before the loop starts.
    if (n > sv.size() / 32) Fail(invalid_length_msg);
    std::set<uint256> leaves;
    for (uint64_t i = 0; i < n; ++i) {
        uint256 h;
        sv >> h;
        // A set, so a hash that is listed twice is kept once, and the hashes are written back in
        // sorted order.
        leaves.insert(h);
    }
    // Everything after the hashes is the origin. A 45-byte value with count 1 leaves 45 - 1 - 32 =
    // 12 bytes: the fingerprint and two path elements. No bytes left at all is an error.
    KeyOriginInfo origin = DeserializeKeyOrigin(sv, sv.size());
    out.emplace(xonly, std::make_pair(std::move(leaves), std::move(origin)));
}

// Writes one record per key. The value is assembled in memory in the order ReadTaprootBip32
// expects, since WriteBytes needs the finished size for the prefix.
void WriteTaprootBip32(DataStream& s, uint8_t type,
                       const std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOriginInfo>>& derivs)
{
    for (const auto& [xonly, leaves_origin] : derivs) {
        WriteKey(s, type, std::span{xonly.begin(), xonly.end()});
        std::vector<unsigned char> value;
        const auto& [leaves, origin] = leaves_origin;
        AppendCompactSize(value, leaves.size());
        for (const uint256& h : leaves) value.insert(value.end(), h.begin(), h.end());
        WriteOriginBody(value, origin);
        WriteBytes(s, value);
    }
}

// Writes one record per aggregate key, with its participants' keys laid end to end and no count.
// The reader finds the boundaries from the fixed 33 bytes per key, so the lists must hold
// compressed keys; two participants make a 66-byte value.
void WriteParticipants(DataStream& s, uint8_t type, const std::map<CPubKey, std::vector<CPubKey>>& parts)
{
    for (const auto& [agg, list] : parts) {
        WriteKey(s, type, std::span{agg.begin(), agg.end()});
        std::vector<unsigned char> value;
        value.reserve(list.size() * CPubKey::COMPRESSED_SIZE);
        for (const CPubKey& pk : list) value.insert(value.end(), pk.begin(), pk.end());
        WriteBytes(s, value);
    }
}

// The signature must not be empty, as its last byte is read. The top bit, which is the
// ANYONECANPAY flag, is masked off, and the rest must be ALL, NONE or SINGLE: 0x83 becomes 3 and
// passes, while 0x80 becomes 0 and fails.
bool ValidSigHashByte(const std::vector<unsigned char>& sig)
{
    const unsigned char t = sig.back() & ~0x80;
    return t >= 1 && t <= 3;
}

} // namespace

// Orders by fingerprint, then by path length, then by path elements, so a shorter path sorts
// before a longer one whatever its elements. The comparison has to stay a strict ordering because
// it sorts containers.
bool KeyOriginLess::operator()(const KeyOriginInfo& a, const KeyOriginInfo& b) const
{
    const int c = std::memcmp(a.fingerprint, b.fingerprint, 4);
    if (c != 0) return c < 0;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
}

// Only the public key and the chain code are compared. Two extended keys that agree in both count
// as the same element of a set, even if their other fields differ.
bool ExtPubKeyLess::operator()(const CExtPubKey& a, const CExtPubKey& b) const
{
    if (a.pubkey != b.pubkey) return a.pubkey < b.pubkey;
    return a.chaincode < b.chaincode;
}

// Reads an origin whose length the caller already knows. The length must be a nonzero multiple of
// 4: the first four bytes are the fingerprint and each further four are one path element, so 4
// gives an empty path and 12 gives two elements.
KeyOriginInfo DeserializeKeyOrigin(SpanReader& s, uint64_t length)
{
    if (length == 0 || length % 4 != 0) Fail("Invalid length for HD key path");
    KeyOriginInfo origin;
    s.read(std::as_writable_bytes(std::span{origin.fingerprint}));
    // Starts at 4 because the fingerprint has already used up the first four bytes of the length.
    for (uint64_t i = 4; i < length; i += 4) origin.path.push_back(ser_readdata32(s));
    return origin;
}

// The form with a length prefix, as used by the BIP32 derivation and global xpub records. Taproot
// records call DeserializeKeyOrigin directly.
KeyOriginInfo ReadKeyOriginValue(SpanReader& s)
{
    const uint64_t length = ReadCompactSize(s);
    return DeserializeKeyOrigin(s, length);
}

void WriteKeyOriginValue(DataStream& s, const KeyOriginInfo& origin)
{
    // Two path elements give 4 + 4 * 2 = 12, which is the length DeserializeKeyOrigin takes apart
    // again.
    WriteCompactSize(s, 4 + 4 * origin.path.size());
    s.write(std::as_bytes(std::span{origin.fingerprint}));
    for (uint32_t e : origin.path) ser_writedata32(s, e);
}

// Shared by inputs and outputs. The key is the type byte followed by the pubkey, so its size must
// be 34 or 66, and the size is checked before the type byte is cut off.
void ReadHDKeyPathRecord(SpanReader& s, std::span<const unsigned char> key,
                         std::map<CPubKey, KeyOriginInfo>& hd_keypaths)
{
    if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
        Fail("Size of key was not the expected size for the type BIP32 keypath");
    }
    CPubKey pubkey;
    if (!ReadPubKey(key.subspan(1), pubkey)) Fail("Invalid pubkey");
    // The pubkey is all of the key data, so finding it in the map means the same record was seen
    // before. The test comes before the value is read; emplace alone would drop the second value
    // without an error.
    if (hd_keypaths.count(pubkey)) Fail("Duplicate Key, pubkey derivation path already provided");
    hd_keypaths.emplace(pubkey, ReadKeyOriginValue(s));
}

void WriteHDKeyPathRecords(DataStream& s, const std::map<CPubKey, KeyOriginInfo>& hd_keypaths, uint8_t type)
{
    for (const auto& [pubkey, origin] : hd_keypaths) {
        // An invalid CPubKey has no bytes to write, and a record with only the type byte would be
        // refused by ReadHDKeyPathRecord, so writing stops here.
        if (!pubkey.IsValid()) Fail("Invalid CPubKey being serialized");
        WriteKey(s, type, std::span{pubkey.begin(), pubkey.end()});
        WriteKeyOriginValue(s, origin);
    }
}

// Expects skey to stand just behind the type byte, with the aggregate key next. The context word,
// Input or Output, only goes into the error messages. The callers check for duplicate keys and for
// the key size of 34 bytes.
void ReadMuSig2ParticipantPubkeys(SpanReader& s, SpanReader& skey,
                                  std::map<CPubKey, std::vector<CPubKey>>& out, const std::string& context)
{
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> agg_bytes;
    skey.read(std::as_writable_bytes(std::span{agg_bytes}));
    CPubKey agg;
    if (!ReadCompressedKey(agg_bytes, agg)) Fail(context + " musig2 aggregate pubkey is invalid");
    const auto value = ReadValue(s);
    std::vector<CPubKey> participants;
    size_t pos = 0;
    // More than 32 bytes left means that at least one whole 33-byte key remains. A 70-byte value
    // yields two keys and stops with 4 bytes over.
    while (value.size() - pos > 32) {
        CPubKey part;
        if (!ReadCompressedKey(std::span{value}.subspan(pos, CPubKey::COMPRESSED_SIZE), part)) {
            Fail(context + " musig2 participant pubkey is invalid");
        }
        participants.push_back(part);
        pos += CPubKey::COMPRESSED_SIZE;
    }
    // Catches the rest that the loop could not use: in the 70-byte case pos is 66. An empty value
    // passes and gives an empty list.
    if (pos != value.size()) Fail(context + " musig2 participants pubkeys value size is not a multiple of 33");
    out.emplace(agg, std::move(participants));
}

// Splits the key data shared by the nonce and partial signature records. The participant comes
// before the aggregate key in the bytes, but the returned tuple puts the aggregate first, because
// the maps are keyed by aggregate and leaf hash.
std::tuple<CPubKey, CPubKey, uint256> ReadMuSig2KeyIdentifier(SpanReader& skey)
{
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> part_bytes, agg_bytes;
    skey.read(std::as_writable_bytes(std::span{part_bytes}));
    skey.read(std::as_writable_bytes(std::span{agg_bytes}));
    CPubKey agg, part;
    if (!ReadCompressedKey(agg_bytes, agg)) Fail("musig2 aggregate pubkey is invalid");
    if (!ReadCompressedKey(part_bytes, part)) Fail("musig2 participant pubkey is invalid");
    uint256 leaf;
    // The leaf hash is optional and stays null when the key ends early. The callers have already
    // restricted the key to 67 or 99 bytes, so what is left here is either nothing or exactly 32
    // bytes.
    if (!skey.empty()) skey >> leaf;
    return {agg, part, leaf};
}

// ---- Input map ----

void PSBTInput::Unserialize(SpanReader& s)
{
    // Holds the full key of every record read in this map, type byte and key data together, so two
    // records of one type clash only if their key data is equal too. The function fills the fields
    // as it goes, so a failure leaves the object partly filled.
    std::set<std::vector<unsigned char>> seen;
    // Records whose type takes no key data.
    auto single = [&](const std::vector<unsigned char>& key, const char* dup, const char* len) {
        if (seen.count(key)) Fail(dup);
        if (key.size() != 1) Fail(len);
    };
    while (!s.empty()) {
        std::vector<unsigned char> key = ReadBytes(s);
        // A zero-length key is the separator, and it is the only way to leave this function
        // without an exception.
        if (key.empty()) return;
        // A view into key, so key must stay unmoved for as long as skey is in use.
        SpanReader skey{std::span{key}};
        const uint64_t type = ReadCompactSize(skey);
        switch (type) {
        case PSBT_IN_NON_WITNESS_UTXO: {
            single(key, "Duplicate Key, input non-witness utxo already provided",
                   "Non-witness utxo key is more than one byte type");
            CMutableTransaction mtx;
            // The previous transaction may come with or without its witnesses. Its hash is
            // compared with the outpoint later, in PartiallySignedTransaction::Unserialize,
            // because the outpoint is not known here.
            UnserializeFromVector(s, TX_SER_WITH_WITNESS(mtx));
            non_witness_utxo = std::make_shared<const CTransaction>(std::move(mtx));
            break;
        }
        case PSBT_IN_WITNESS_UTXO:
            single(key, "Duplicate Key, input witness utxo already provided", "Witness utxo key is more than one byte type");
            UnserializeFromVector(s, witness_utxo);
            break;
        case PSBT_IN_PARTIAL_SIG: {
            if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
                Fail("Size of key was not the expected size for the type partial signature pubkey");
            }
            CPubKey pubkey;
            if (!ReadPubKey(std::span{key}.subspan(1), pubkey)) Fail("Invalid pubkey");
            // Signatures are stored by the hash of the pubkey, so the duplicate test uses that
            // hash too. Compressed and uncompressed forms of one key have different hashes and can
            // stand side by side.
            if (partial_signatures.count(pubkey.GetID())) {
                Fail("Duplicate Key, input partial signature for pubkey already provided");
            }
            auto sig = ReadValue(s);
            // The emptiness test has to come first, because ValidSigHashByte reads the last byte.
            // The checks cover the encoding only; whether the signature fits the transaction is
            // not tested while parsing.
            if (sig.empty() || !IsValidSignatureEncoding(sig) || !ValidSigHashByte(sig)) {
                Fail("Signature is not a valid encoding");
            }
            partial_signatures.emplace(pubkey.GetID(), std::make_pair(pubkey, std::move(sig)));
            break;
        }
        case PSBT_IN_SIGHASH: {
            single(key, "Duplicate Key, input sighash type already provided", "Sighash type key is more than one byte type");
            int32_t v;
            UnserializeFromVector(s, v);
            sighash = v;
            break;
        }
        case PSBT_IN_REDEEMSCRIPT:
            single(key, "Duplicate Key, input redeemScript already provided", "Input redeemScript key is more than one byte type");
            // A script carries its own length prefix, so it is read straight from the stream,
            // while the values that have no length of their own go through UnserializeFromVector.
            s >> redeem_script;
            break;
        case PSBT_IN_WITNESSSCRIPT:
            single(key, "Duplicate Key, input witnessScript already provided", "Input witnessScript key is more than one byte type");
            s >> witness_script;
            break;
        case PSBT_IN_BIP32_DERIVATION:
            ReadHDKeyPathRecord(s, key, bip32_derivs);
            break;
        case PSBT_IN_SCRIPTSIG:
            single(key, "Duplicate Key, input final scriptSig already provided", "Final scriptSig key is more than one byte type");
            s >> final_scriptSig;
            break;
        case PSBT_IN_SCRIPTWITNESS:
            single(key, "Duplicate Key, input final scriptWitness already provided",
                   "Final scriptWitness key is more than one byte type");
            UnserializeFromVector(s, final_scriptwitness.stack);
            break;
        case PSBT_IN_RIPEMD160:
        // Both hashes are 20 bytes long, so one branch serves both and picks the messages and the
        // target map by type. The key is 1 + 20 = 21 bytes.
        case PSBT_IN_HASH160: {
            const bool ripemd = type == PSBT_IN_RIPEMD160;
            if (key.size() != 21) {
                Fail(ripemd ? "Size of key was not the expected size for the type ripemd160 preimage"
                            : "Size of key was not the expected size for the type hash160 preimage");
            }
            const uint160 hash{std::span{key}.subspan(1)};
            auto& map = ripemd ? ripemd160_preimages : hash160_preimages;
            if (map.count(hash)) {
                Fail(ripemd ? "Duplicate Key, input ripemd160 preimage already provided"
                            : "Duplicate Key, input hash160 preimage already provided");
            }
            // The preimage is stored as given, and this parser does not hash it to compare it with
            // the key.
            map.emplace(hash, ReadValue(s));
            break;
        }
        case PSBT_IN_SHA256:
        // The same scheme for the 32-byte hashes, where the key is 1 + 32 = 33 bytes.
        case PSBT_IN_HASH256: {
            const bool sha = type == PSBT_IN_SHA256;
            if (key.size() != 33) {
                Fail(sha ? "Size of key was not the expected size for the type sha256 preimage"
                         : "Size of key was not the expected size for the type hash256 preimage");
            }
            const uint256 hash{std::span{key}.subspan(1)};
            auto& map = sha ? sha256_preimages : hash256_preimages;
            if (map.count(hash)) {
                Fail(sha ? "Duplicate Key, input sha256 preimage already provided"
                         : "Duplicate Key, input hash256 preimage already provided");
            }
            map.emplace(hash, ReadValue(s));
            break;
        }
        case PSBT_IN_TAP_KEY_SIG: {
            single(key, "Duplicate Key, input Taproot key signature already provided",
                   "Input Taproot key signature key is more than one byte type");
            auto sig = ReadValue(s);
            // A Schnorr signature is 64 bytes with the default sighash type, or 65 with an
            // explicit type byte at the end. SignPSBTInput later relies on these two lengths to
            // tell the cases apart.
            if (sig.size() < 64) Fail("Input Taproot key path signature is shorter than 64 bytes");
            if (sig.size() > 65) Fail("Input Taproot key path signature is longer than 65 bytes");
            taproot_key_path_sig = std::move(sig);
            break;
        }
        case PSBT_IN_TAP_SCRIPT_SIG: {
            if (seen.count(key)) Fail("Duplicate Key, input Taproot script signature already provided");
            // 1 type byte, 32 bytes of x-only key and 32 bytes of leaf hash make 65. The two parts
            // form the map key.
            if (key.size() != 65) Fail("Input Taproot script signature key is not 65 bytes");
            const XOnlyPubKey xonly{std::span{key}.subspan(1, 32)};
            const uint256 leaf{std::span{key}.subspan(33, 32)};
            auto sig = ReadValue(s);
            if (sig.size() < 64) Fail("Input Taproot script path signature is shorter than 64 bytes");
            if (sig.size() > 65) Fail("Input Taproot script path signature is longer than 65 bytes");
            taproot_script_path_sigs.emplace(std::make_pair(xonly, leaf), std::move(sig));
            break;
        }
        case PSBT_IN_TAP_LEAF_SCRIPT: {
            if (seen.count(key)) Fail("Duplicate Key, input Taproot leaf script already provided");
            // The smallest key is the type byte and a 33-byte control block for a tree with a
            // single leaf.
            if (key.size() < 34) Fail("Taproot leaf script key is not at least 34 bytes");
            // Taking off the type byte and the control block's first byte leaves the internal key
            // and the Merkle path, both in steps of 32. A 66-byte key leaves 64 bytes, so its path
            // has one node.
            if ((key.size() - 2) % 32 != 0) Fail("Input Taproot leaf script key's control block size is not valid");
            auto value = ReadValue(s);
            if (value.empty()) Fail("Input Taproot leaf script must be at least 1 byte");
            // The leaf version is the last byte of the value and the script is what precedes it. A
            // 3-byte value is therefore a 2-byte script plus its version.
            const int leaf_ver = value.back();
            value.pop_back();
            // One leaf can have several control blocks, each arriving in a record of its own. They
            // are gathered in one set under the script and its version, and Serialize splits them
            // into separate records again.
            taproot_scripts[std::make_pair(std::move(value), leaf_ver)].emplace(key.begin() + 1, key.end());
            break;
        }
        case PSBT_IN_TAP_BIP32_DERIVATION:
            if (seen.count(key)) Fail("Duplicate Key, input Taproot BIP32 keypath already provided");
            if (key.size() != 33) Fail("Input Taproot BIP32 keypath key is not at 33 bytes");
            ReadTaprootBip32(s, taproot_bip32_derivs, XOnlyPubKey{std::span{key}.subspan(1)},
                             "Input Taproot BIP32 keypath has an invalid length");
            break;
        case PSBT_IN_TAP_INTERNAL_KEY:
            single(key, "Duplicate Key, input Taproot internal key already provided",
                   "Input Taproot internal key key is more than one byte type");
            taproot_internal_key = ReadXOnly(s);
            break;
        case PSBT_IN_TAP_MERKLE_ROOT:
            single(key, "Duplicate Key, input Taproot merkle root already provided",
                   "Input Taproot merkle root key is more than one byte type");
            UnserializeFromVector(s, taproot_merkle_root);
            break;
        case PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS:
            if (seen.count(key)) Fail("Duplicate Key, input participant pubkeys for an aggregate key already provided");
            if (key.size() != 34) Fail("Input musig2 participants pubkeys aggregate key is not 34 bytes");
            ReadMuSig2ParticipantPubkeys(s, skey, musig2_participant_pubkeys, "Input");
            break;
        case PSBT_IN_MUSIG2_PUB_NONCE: {
            if (seen.count(key)) Fail("Duplicate Key, input musig2 pubnonce already provided");
            // 1 + 33 + 33 = 67 bytes without a leaf hash, and 99 with the 32 bytes of one.
            if (key.size() != 67 && key.size() != 99) {
                Fail("Input musig2 pubnonce key is not expected size of 67 or 99 bytes");
            }
            auto [agg, part, leaf] = ReadMuSig2KeyIdentifier(skey);
            auto nonce = ReadValue(s);
            // A MuSig2 public nonce consists of two compressed points, hence 2 * 33 bytes.
            if (nonce.size() != 66) Fail("Input musig2 pubnonce value is not 66 bytes");
            // The same participant under an explicit all-zero leaf hash.
            if (!musig2_pubnonces[std::make_pair(agg, leaf)].emplace(part, std::move(nonce)).second) {
                Fail("Duplicate Key, input musig2 pubnonce already provided");
            }
            break;
        }
        case PSBT_IN_MUSIG2_PARTIAL_SIG: {
            if (seen.count(key)) Fail("Duplicate Key, input musig2 partial sig already provided");
            if (key.size() != 67 && key.size() != 99) {
                Fail("Input musig2 partial sig key is not expected size of 67 or 99 bytes");
            }
            auto [agg, part, leaf] = ReadMuSig2KeyIdentifier(skey);
            uint256 psig;
            UnserializeFromVector(s, psig);
            if (!musig2_partial_sigs[std::make_pair(agg, leaf)].emplace(part, psig).second) {
                Fail("Duplicate Key, input musig2 partial sig already provided");
            }
            break;
        }
        case PSBT_IN_PROPRIETARY:
            ReadProprietary(s, key, proprietary);
            break;
        default:
            // Copied before the call, because ReadUnknown moves the key away. The continue then
            // skips the insert at the bottom of the loop, which would otherwise work on a
            // moved-from vector.
            seen.insert(key);
            ReadUnknown(s, std::move(key), unknown);
            continue;
        }
        seen.insert(std::move(key));
    }
    // Reached only when the stream runs out between records, before a separator was read.
    Fail("Separator is missing at the end of an input map");
}

// Writes the records in a fixed order, so equal contents give equal bytes. Fields that are empty
// or null produce no record, and reading the result leaves them at their defaults.
void PSBTInput::Serialize(DataStream& s) const
{
    if (non_witness_utxo) {
        WriteKey(s, PSBT_IN_NON_WITNESS_UTXO);
        // Written without witnesses, although the reader accepts them. The transaction id does not
        // cover witnesses, so the check against the outpoint still holds for the shorter form.
        SerializeToVector(s, TX_SER_NO_WITNESS(*non_witness_utxo));
    }
    if (!witness_utxo.IsNull()) {
        WriteKey(s, PSBT_IN_WITNESS_UTXO);
        SerializeToVector(s, witness_utxo);
    }
    // Everything that only helps in producing signatures is written solely while the input is not
    // final. Once a final scriptSig or witness exists, just the UTXOs, the final fields and the
    // proprietary and unknown records go out.
    if (final_scriptSig.empty() && final_scriptwitness.IsNull()) {
        for (const auto& [id, sig] : partial_signatures) {
            WriteKey(s, PSBT_IN_PARTIAL_SIG, std::span{sig.first.begin(), sig.first.end()});
            WriteBytes(s, sig.second);
        }
        if (sighash) {
            WriteKey(s, PSBT_IN_SIGHASH);
            SerializeToVector(s, int32_t{*sighash});
        }
        if (!redeem_script.empty()) {
            WriteKey(s, PSBT_IN_REDEEMSCRIPT);
            s << redeem_script;
        }
        if (!witness_script.empty()) {
            WriteKey(s, PSBT_IN_WITNESSSCRIPT);
            s << witness_script;
        }
        WriteHDKeyPathRecords(s, bip32_derivs, PSBT_IN_BIP32_DERIVATION);
        for (const auto& [h, pre] : ripemd160_preimages) {
            WriteKey(s, PSBT_IN_RIPEMD160, std::span{h.begin(), h.end()});
            WriteBytes(s, pre);
        }
        for (const auto& [h, pre] : sha256_preimages) {
            WriteKey(s, PSBT_IN_SHA256, std::span{h.begin(), h.end()});
            WriteBytes(s, pre);
        }
        for (const auto& [h, pre] : hash160_preimages) {
            WriteKey(s, PSBT_IN_HASH160, std::span{h.begin(), h.end()});
            WriteBytes(s, pre);
        }
        for (const auto& [h, pre] : hash256_preimages) {
            WriteKey(s, PSBT_IN_HASH256, std::span{h.begin(), h.end()});
            WriteBytes(s, pre);
        }
        if (!taproot_key_path_sig.empty()) {
            WriteKey(s, PSBT_IN_TAP_KEY_SIG);
            WriteBytes(s, taproot_key_path_sig);
        }
        for (const auto& [xl, sig] : taproot_script_path_sigs) {
            // Rebuilds the key data in the reader's order, x-only key first and leaf hash second.
            std::vector<unsigned char> k(xl.first.begin(), xl.first.end());
            k.insert(k.end(), xl.second.begin(), xl.second.end());
            WriteKey(s, PSBT_IN_TAP_SCRIPT_SIG, k);
            WriteBytes(s, sig);
        }
        for (const auto& [leaf, controls] : taproot_scripts) {
            for (const auto& control : controls) {
                WriteKey(s, PSBT_IN_TAP_LEAF_SCRIPT, control);
                // The extra byte is the leaf version, which follows the script as the last byte of
                // the value.
                WriteCompactSize(s, leaf.first.size() + 1);
                if (!leaf.first.empty()) s.write(std::as_bytes(std::span{leaf.first}));
                s << static_cast<uint8_t>(leaf.second);
            }
        }
        WriteTaprootBip32(s, PSBT_IN_TAP_BIP32_DERIVATION, taproot_bip32_derivs);
        if (!taproot_internal_key.IsNull()) {
            WriteKey(s, PSBT_IN_TAP_INTERNAL_KEY);
            SerializeToVector(s, uint256{std::span{taproot_internal_key.begin(), 32}});
        }
        if (!taproot_merkle_root.IsNull()) {
            WriteKey(s, PSBT_IN_TAP_MERKLE_ROOT);
            SerializeToVector(s, taproot_merkle_root);
        }
        WriteParticipants(s, PSBT_IN_MUSIG2_PARTICIPANT_PUBKEYS, musig2_participant_pubkeys);
        // Puts the participant before the aggregate key, as ReadMuSig2KeyIdentifier expects,
        // although the context holds the aggregate. A null leaf hash is left out, which gives the
        // 67-byte key instead of the 99-byte one.
        auto musig_key = [](const CPubKey& part, const MuSig2Context& ctx) {
            std::vector<unsigned char> k(part.begin(), part.end());
            k.insert(k.end(), ctx.first.begin(), ctx.first.end());
            if (!ctx.second.IsNull()) k.insert(k.end(), ctx.second.begin(), ctx.second.end());
            return k;
        };
        for (const auto& [ctx, nonces] : musig2_pubnonces) {
            for (const auto& [part, nonce] : nonces) {
                WriteKey(s, PSBT_IN_MUSIG2_PUB_NONCE, musig_key(part, ctx));
                WriteBytes(s, nonce);
            }
        }
        for (const auto& [ctx, sigs] : musig2_partial_sigs) {
            for (const auto& [part, psig] : sigs) {
                WriteKey(s, PSBT_IN_MUSIG2_PARTIAL_SIG, musig_key(part, ctx));
                SerializeToVector(s, psig);
            }
        }
    }
    if (!final_scriptSig.empty()) {
        WriteKey(s, PSBT_IN_SCRIPTSIG);
        s << final_scriptSig;
    }
    if (!final_scriptwitness.IsNull()) {
        WriteKey(s, PSBT_IN_SCRIPTWITNESS);
        SerializeToVector(s, final_scriptwitness.stack);
    }
    WriteProprietary(s, proprietary);
    WriteUnknown(s, unknown);
    // Written even if the input had no fields at all, since the reader needs one separator per
    // input to keep the maps in step with the transaction.
    s << PSBT_SEPARATOR;
}

// ---- Output map ----

void PSBTOutput::Unserialize(SpanReader& s)
{
    // Same scheme as for inputs: whole keys are remembered to catch duplicates, an empty key ends
    // the map, and running out of data before that is an error.
    std::set<std::vector<unsigned char>> seen;
    auto single = [&](const std::vector<unsigned char>& key, const char* dup, const char* len) {
        if (seen.count(key)) Fail(dup);
        if (key.size() != 1) Fail(len);
    };
    while (!s.empty()) {
        std::vector<unsigned char> key = ReadBytes(s);
        if (key.empty()) return;
        SpanReader skey{std::span{key}};
        const uint64_t type = ReadCompactSize(skey);
        switch (type) {
        case PSBT_OUT_REDEEMSCRIPT:
            single(key, "Duplicate Key, output redeemScript already provided", "Output redeemScript key is more than one byte type");
            s >> redeem_script;
            break;
        case PSBT_OUT_WITNESSSCRIPT:
            single(key, "Duplicate Key, output witnessScript already provided", "Output witnessScript key is more than one byte type");
            s >> witness_script;
            break;
        case PSBT_OUT_BIP32_DERIVATION:
            ReadHDKeyPathRecord(s, key, bip32_derivs);
            break;
        case PSBT_OUT_TAP_INTERNAL_KEY:
            single(key, "Duplicate Key, output Taproot internal key already provided",
                   "Output Taproot internal key key is more than one byte type");
            taproot_internal_key = ReadXOnly(s);
            break;
        case PSBT_OUT_TAP_TREE: {
            single(key, "Duplicate Key, output Taproot tree already provided", "Output Taproot tree key is more than one byte type");
            const auto value = ReadValue(s);
            if (value.empty()) Fail("Output Taproot tree must not be empty");
            SpanReader sv{std::span{value}};
            // Used only to validate the shape of the tree. The leaves themselves are kept in
            // taproot_tree, and the builder is thrown away at the end of the case.
            TaprootBuilder builder;
            while (!sv.empty()) {
                const uint8_t depth = ser_readdata8(sv);
                const uint8_t leaf_ver = ser_readdata8(sv);
                std::vector<unsigned char> script;
                sv >> script;
                // Checked before the leaf is handed to the builder, which must get depths within
                // the Taproot limit.
                if (depth > TAPROOT_CONTROL_MAX_NODE_COUNT) {
                    Fail("Output Taproot tree has as leaf greater than Taproot maximum depth");
                }
                // Bits outside the mask must be clear. The lowest bit is not part of a leaf
                // version, so 0xC0 is accepted and 0xC1 is not.
                if ((leaf_ver & ~TAPROOT_LEAF_MASK) != 0) Fail("Output Taproot tree has a leaf with an invalid leaf version");
                builder.Add(depth, script, leaf_ver, /*track=*/true);
                taproot_tree.emplace_back(depth, leaf_ver, std::move(script));
            }
            // Leaves come in depth-first order and must fill the tree completely. Depths 1, 2, 2
            // do so, since the two deeper leaves join into the missing sibling at depth 1; depths
            // 1, 2 leave a gap and are refused.
            if (!builder.IsComplete()) Fail("Output Taproot tree is malformed");
            break;
        }
        case PSBT_OUT_TAP_BIP32_DERIVATION:
            if (seen.count(key)) Fail("Duplicate Key, output Taproot BIP32 keypath already provided");
            if (key.size() != 33) Fail("Output Taproot BIP32 keypath key is not at 33 bytes");
            ReadTaprootBip32(s, taproot_bip32_derivs, XOnlyPubKey{std::span{key}.subspan(1)},
                             "Output Taproot BIP32 keypath has an invalid length");
            break;
        case PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS:
            if (seen.count(key)) Fail("Duplicate Key, output participant pubkeys for an aggregate key already provided");
            if (key.size() != 34) Fail("Output musig2 participants pubkeys aggregate key is not 34 bytes");
            ReadMuSig2ParticipantPubkeys(s, skey, musig2_participant_pubkeys, "Output");
            break;
        case PSBT_OUT_PROPRIETARY:
            ReadProprietary(s, key, proprietary);
            break;
        default:
            seen.insert(key);
            // The key is moved away here, which is why it went into seen one line earlier and why
            // the loop continues without the common insert.
            ReadUnknown(s, std::move(key), unknown);
            continue;
        }
        seen.insert(std::move(key));
    }
    Fail("Separator is missing at the end of an output map");
}

// Outputs have no final state, so whatever is set is written. The order is fixed here as well,
// with the proprietary records ahead of the Taproot ones.
void PSBTOutput::Serialize(DataStream& s) const
{
    if (!redeem_script.empty()) {
        WriteKey(s, PSBT_OUT_REDEEMSCRIPT);
        s << redeem_script;
    }
    if (!witness_script.empty()) {
        WriteKey(s, PSBT_OUT_WITNESSSCRIPT);
        s << witness_script;
    }
    WriteHDKeyPathRecords(s, bip32_derivs, PSBT_OUT_BIP32_DERIVATION);
    WriteProprietary(s, proprietary);
    if (!taproot_internal_key.IsNull()) {
        WriteKey(s, PSBT_OUT_TAP_INTERNAL_KEY);
        SerializeToVector(s, uint256{std::span{taproot_internal_key.begin(), 32}});
    }
    if (!taproot_tree.empty()) {
        WriteKey(s, PSBT_OUT_TAP_TREE);
        std::vector<unsigned char> value;
        for (const auto& [depth, leaf_ver, script] : taproot_tree) {
            value.push_back(depth);
            value.push_back(leaf_ver);
            // Inside the tree value each script needs its own length, because several leaves
            // follow one another with no other boundary.
            AppendCompactSize(value, script.size());
            value.insert(value.end(), script.begin(), script.end());
        }
        WriteBytes(s, value);
    }
    WriteTaprootBip32(s, PSBT_OUT_TAP_BIP32_DERIVATION, taproot_bip32_derivs);
    WriteParticipants(s, PSBT_OUT_MUSIG2_PARTICIPANT_PUBKEYS, musig2_participant_pubkeys);
    WriteUnknown(s, unknown);
    s << PSBT_SEPARATOR;
}

// ---- Whole PSBT ----

void PartiallySignedTransaction::Unserialize(SpanReader& s)
{
    // Reads the magic, the global map, then the input and output maps. It appends to inputs and
    // outputs and does not clear them, so it expects a freshly constructed object.
    uint8_t magic[5];
    s.read(std::as_writable_bytes(std::span{magic}));
    if (!std::equal(magic, magic + 5, PSBT_MAGIC_BYTES)) Fail("Invalid PSBT magic bytes");

    std::set<std::vector<unsigned char>> seen;
    // Kept apart from global_xpubs, which groups keys by origin. Without it, one xpub listed under
    // two different origins would not be noticed as a duplicate.
    std::set<CExtPubKey, ExtPubKeyLess> seen_xpubs;
    // Tells the two ways out of the loop apart: a proper end of the map, or a stream that ran dry.
    bool separator = false;
    while (!s.empty()) {
        std::vector<unsigned char> key = ReadBytes(s);
        if (key.empty()) {
            separator = true;
            break;
        }
        SpanReader skey{std::span{key}};
        const uint64_t type = ReadCompactSize(skey);
        switch (type) {
        case PSBT_GLOBAL_UNSIGNED_TX: {
            if (seen.count(key)) Fail("Duplicate Key, unsigned tx already provided");
            if (key.size() != 1) Fail("Global unsigned tx key is more than one byte type");
            CMutableTransaction mtx;
            UnserializeFromVector(s, TX_SER_NO_WITNESS(mtx));
            // Signatures belong in the input maps, so the transaction itself must be bare. Merge
            // compares transaction ids, and those would change with any scriptSig.
            for (const CTxIn& in : mtx.vin) {
                if (!in.scriptSig.empty() || !in.scriptWitness.IsNull()) {
                    Fail("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
                }
            }
            tx = std::move(mtx);
            break;
        }
        case PSBT_GLOBAL_XPUB: {
            if (key.size() != BIP32_EXTKEY_WITH_VERSION_SIZE + 1) {
                Fail("Size of key was not the expected size for the type global xpub");
            }
            CExtPubKey xpub;
            // Skips the type byte. The size test above guarantees that the decoder has its full
            // fixed number of bytes to read.
            xpub.DecodeWithVersion(key.data() + 1);
            if (!xpub.pubkey.IsFullyValid()) Fail("Invalid pubkey");
            if (seen_xpubs.count(xpub)) Fail("Duplicate key, global xpub already provided");
            KeyOriginInfo origin = ReadKeyOriginValue(s);
            seen_xpubs.insert(xpub);
            global_xpubs[origin].insert(xpub);
            break;
        }
        case PSBT_GLOBAL_VERSION: {
            if (psbt_version) Fail("Duplicate Key, version already provided");
            if (key.size() != 1) Fail("Global version key is more than one byte type");
            uint32_t v;
            UnserializeFromVector(s, v);
            psbt_version = v;
            if (v > PSBT_HIGHEST_VERSION) Fail("Unsupported version number");
            break;
        }
        case PSBT_GLOBAL_PROPRIETARY:
            ReadProprietary(s, key, proprietary);
            break;
        default:
            // Passes a copy, so that key is still intact for the insert after the switch. The
            // input and output readers reach the same end by inserting first.
            ReadUnknown(s, std::vector<unsigned char>(key), unknown);
            break;
        }
        seen.insert(std::move(key));
    }
    if (!separator) Fail("Separator is missing at the end of the global map");
    // The transaction may stand anywhere in the global map, so its absence can only be judged
    // after the separator. The loops below need it for their counts.
    if (!tx) Fail("No unsigned transaction was provided");

    // The transaction decides how many maps to read, as the stream itself gives no count. The loop
    // also stops when the data ends, and the comparison after it turns a shortage into an error.
    while (inputs.size() < tx->vin.size() && !s.empty()) {
        PSBTInput input;
        input.Unserialize(s);
        inputs.push_back(std::move(input));
        const PSBTInput& in = inputs.back();
        const COutPoint& prevout = tx->vin[inputs.size() - 1].prevout;
        if (in.non_witness_utxo) {
            // The outpoint names the previous transaction by its hash, so a mismatch means that
            // the supplied amounts and scripts belong to some other transaction.
            if (in.non_witness_utxo->GetHash() != prevout.hash) Fail("Non-witness UTXO does not match outpoint hash");
            // Valid positions run from 0 to vout.size() - 1. With two outputs, n = 2 is already
            // out of range, and later code indexes vout with n.
            if (prevout.n >= in.non_witness_utxo->vout.size()) Fail("Input specifies output index that does not exist");
        }
    }
    if (inputs.size() != tx->vin.size()) Fail("Inputs provided does not match the number of inputs in transaction.");

    while (outputs.size() < tx->vout.size() && !s.empty()) {
        PSBTOutput output;
        output.Unserialize(s);
        outputs.push_back(std::move(output));
    }
    if (outputs.size() != tx->vout.size()) Fail("Outputs provided does not match the number of outputs in transaction.");
}

// Requires tx to be set, because it is dereferenced without a test. One map per input and then one
// per output follow the global map, in the order of the transaction.
void PartiallySignedTransaction::Serialize(DataStream& s) const
{
    s.write(std::as_bytes(std::span{PSBT_MAGIC_BYTES}));
    WriteKey(s, PSBT_GLOBAL_UNSIGNED_TX);
    SerializeToVector(s, TX_SER_NO_WITNESS(*tx));
    for (const auto& [origin, xpubs] : global_xpubs) {
        for (const CExtPubKey& xpub : xpubs) {
            unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeWithVersion(code);
            WriteKey(s, PSBT_GLOBAL_XPUB, code);
            WriteKeyOriginValue(s, origin);
        }
    }
    // Version 0 is implied by a missing record, so it is not written, even if the PSBT was read
    // with an explicit 0.
    if (GetVersion() != 0) {
        WriteKey(s, PSBT_GLOBAL_VERSION);
        SerializeToVector(s, GetVersion());
    }
    WriteProprietary(s, proprietary);
    WriteUnknown(s, unknown);
    s << PSBT_SEPARATOR;
    for (const PSBTInput& in : inputs) in.Serialize(s);
    for (const PSBTOutput& out : outputs) out.Serialize(s);
}

// ---- Decoding entry points ----

bool DecodeRawPSBT(PartiallySignedTransaction& psbt, std::span<const std::byte> data, std::string& error)
{
    // The overloads that take other forms of input all end up here. When false is returned, psbt
    // may hold whatever was parsed before the error and should not be used.
    SpanReader s{data};
    try {
        psbt.Unserialize(s);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Unserialize stops after the last output map, so surplus maps or stray bytes remain in the
    // stream and are reported here.
    if (!s.empty()) {
        error = "extra data after PSBT";
        return false;
    }
    return true;
}

bool DecodeRawPSBT(PartiallySignedTransaction& psbt, std::span<const unsigned char> data, std::string& error)
{
    return DecodeRawPSBT(psbt, std::as_bytes(data), error);
}

bool DecodeBase64PSBT(PartiallySignedTransaction& psbt, const std::string& base64_tx, std::string& error)
{
    const auto raw = DecodeBase64(base64_tx);
    if (!raw) {
        error = "invalid base64";
        return false;
    }
    return DecodeRawPSBT(psbt, std::span<const unsigned char>{*raw}, error);
}

// ---- Signing data transfers ----

void PSBTInput::ExportSignatureData(SignatureData& sigdata) const
{
    // Copies this input's fields into sigdata. Final scripts mark it as complete, and then nothing
    // else is copied, since there is nothing left to sign.
    if (!final_scriptSig.empty()) {
        sigdata.scriptSig = final_scriptSig;
        sigdata.complete = true;
    }
    if (!final_scriptwitness.IsNull()) {
        sigdata.scriptWitness = final_scriptwitness;
        sigdata.complete = true;
    }
    if (sigdata.complete) return;

    // insert keeps entries that sigdata already has, so these maps add to sigdata without
    // replacing anything in it.
    sigdata.partial_signatures.insert(partial_signatures.begin(), partial_signatures.end());
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    for (const auto& [pubkey, origin] : bip32_derivs) {
        // The map changes its key here, from the pubkey to the pubkey's hash, and the pubkey moves
        // into the value. ImportSignatureData reverses this.
        sigdata.bip32_derivs.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
    }
    if (!taproot_key_path_sig.empty()) sigdata.taproot_key_path_sig = taproot_key_path_sig;
    sigdata.taproot_script_path_sigs.insert(taproot_script_path_sigs.begin(), taproot_script_path_sigs.end());
    if (!taproot_internal_key.IsNull()) sigdata.taproot_spend_data.internal_key = taproot_internal_key;
    if (!taproot_merkle_root.IsNull()) sigdata.taproot_spend_data.merkle_root = taproot_merkle_root;
    sigdata.taproot_spend_data.scripts.insert(taproot_scripts.begin(), taproot_scripts.end());
    for (const auto& [xonly, leaves_origin] : taproot_bip32_derivs) {
        sigdata.taproot_bip32_derivs.emplace(xonly, leaves_origin);
        // Adds a way to find the x-only key from its hash, for scripts that name a key by hash
        // only.
        sigdata.taproot_key_ids.emplace(Hash160(std::span{xonly.begin(), xonly.end()}), xonly);
    }
    for (const auto& [h, pre] : ripemd160_preimages) {
        // SignatureData keys its preimage maps by byte vectors and not by the fixed-size hash
        // types, so each hash is converted.
        sigdata.ripemd160_preimages.emplace(std::vector<unsigned char>(h.begin(), h.end()), pre);
    }
    for (const auto& [h, pre] : sha256_preimages) {
        sigdata.sha256_preimages.emplace(std::vector<unsigned char>(h.begin(), h.end()), pre);
    }
    for (const auto& [h, pre] : hash160_preimages) {
        sigdata.hash160_preimages.emplace(std::vector<unsigned char>(h.begin(), h.end()), pre);
    }
    for (const auto& [h, pre] : hash256_preimages) {
        sigdata.hash256_preimages.emplace(std::vector<unsigned char>(h.begin(), h.end()), pre);
    }
    sigdata.musig2_participant_pubkeys.insert(musig2_participant_pubkeys.begin(), musig2_participant_pubkeys.end());
    // Inserts per context. Inserting the outer maps directly would skip a context that sigdata
    // already has, together with the nonces stored under it.
    for (const auto& [ctx, nonces] : musig2_pubnonces) sigdata.musig2_pubnonces[ctx].insert(nonces.begin(), nonces.end());
    for (const auto& [ctx, sigs] : musig2_partial_sigs) sigdata.musig2_partial_sigs[ctx].insert(sigs.begin(), sigs.end());
}

void PSBTInput::ImportSignatureData(const SignatureData& sigdata)
{
    // A complete result replaces the working data: signatures, key paths and scripts are cleared
    // and only the final fields are set. SignPSBTInput clears the complete flag beforehand when
    // the caller does not want this.
    if (sigdata.complete) {
        partial_signatures.clear();
        bip32_derivs.clear();
        redeem_script.clear();
        witness_script.clear();
        if (!sigdata.scriptSig.empty()) final_scriptSig = sigdata.scriptSig;
        if (!sigdata.scriptWitness.IsNull()) final_scriptwitness = sigdata.scriptWitness;
        return;
    }
    // The partial case adds to what is here. Signatures already stored for a key stay, and the
    // scripts are filled in only if they were empty.
    partial_signatures.insert(sigdata.partial_signatures.begin(), sigdata.partial_signatures.end());
    if (redeem_script.empty() && !sigdata.redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty() && !sigdata.witness_script.empty()) witness_script = sigdata.witness_script;
    for (const auto& [id, pubkey_origin] : sigdata.bip32_derivs) {
        bip32_derivs.emplace(pubkey_origin.first, pubkey_origin.second);
    }
    // Unlike the scripts above, this field and the two single Taproot values below are overwritten
    // whenever sigdata has them.
    if (!sigdata.taproot_key_path_sig.empty()) taproot_key_path_sig = sigdata.taproot_key_path_sig;
    taproot_script_path_sigs.insert(sigdata.taproot_script_path_sigs.begin(), sigdata.taproot_script_path_sigs.end());
    if (!sigdata.taproot_spend_data.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend_data.internal_key;
    if (!sigdata.taproot_spend_data.merkle_root.IsNull()) taproot_merkle_root = sigdata.taproot_spend_data.merkle_root;
    taproot_scripts.insert(sigdata.taproot_spend_data.scripts.begin(), sigdata.taproot_spend_data.scripts.end());
    taproot_bip32_derivs.insert(sigdata.taproot_bip32_derivs.begin(), sigdata.taproot_bip32_derivs.end());
    musig2_participant_pubkeys.insert(sigdata.musig2_participant_pubkeys.begin(), sigdata.musig2_participant_pubkeys.end());
    for (const auto& [ctx, nonces] : sigdata.musig2_pubnonces) musig2_pubnonces[ctx].insert(nonces.begin(), nonces.end());
    for (const auto& [ctx, sigs] : sigdata.musig2_partial_sigs) musig2_partial_sigs[ctx].insert(sigs.begin(), sigs.end());
}

void PSBTOutput::ExportSignatureData(SignatureData& sigdata) const
{
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
    for (const auto& [pubkey, origin] : bip32_derivs) {
        sigdata.bip32_derivs.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
    }
    // Spend data can only be derived with a usable internal key, because Finalize tweaks that key
    // with the root of the tree.
    if (!taproot_tree.empty() && taproot_internal_key.IsFullyValid()) {
        TaprootBuilder builder;
        // The tuples are stored as depth, version, script, while Add takes depth, script, version.
        // Their order in the vector is the depth-first order the builder needs.
        for (const auto& [depth, leaf_ver, script] : taproot_tree) builder.Add(depth, script, leaf_ver, true);
        // The parser lets only complete trees through, and ImportSignatureData takes trees only
        // from complete builders. Code that sets taproot_tree in some other way has to keep to
        // this too, or the program stops here.
        Assert(builder.IsComplete());
        // Must run before GetSpendData, which reads the result computed here.
        builder.Finalize(taproot_internal_key);
        TaprootSpendData spenddata = builder.GetSpendData();
        sigdata.taproot_spend_data.internal_key = taproot_internal_key;
        sigdata.taproot_spend_data.Merge(std::move(spenddata));
    }
    for (const auto& [xonly, leaves_origin] : taproot_bip32_derivs) {
        sigdata.taproot_bip32_derivs.emplace(xonly, leaves_origin);
        sigdata.taproot_key_ids.emplace(Hash160(std::span{xonly.begin(), xonly.end()}), xonly);
    }
    sigdata.musig2_participant_pubkeys.insert(musig2_participant_pubkeys.begin(), musig2_participant_pubkeys.end());
}

void PSBTOutput::ImportSignatureData(const SignatureData& sigdata)
{
    if (redeem_script.empty() && !sigdata.redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty() && !sigdata.witness_script.empty()) witness_script = sigdata.witness_script;
    for (const auto& [id, pubkey_origin] : sigdata.bip32_derivs) {
        bip32_derivs.emplace(pubkey_origin.first, pubkey_origin.second);
    }
    if (!sigdata.taproot_spend_data.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend_data.internal_key;
    // An unfinished builder has no valid list of leaves to store. An empty list does not replace a
    // tree that is already present.
    if (sigdata.taproot_builder && sigdata.taproot_builder->IsComplete()) {
        auto tuples = sigdata.taproot_builder->GetTreeTuples();
        if (!tuples.empty()) taproot_tree = std::move(tuples);
    }
    taproot_bip32_derivs.insert(sigdata.taproot_bip32_derivs.begin(), sigdata.taproot_bip32_derivs.end());
    musig2_participant_pubkeys.insert(sigdata.musig2_participant_pubkeys.begin(), sigdata.musig2_participant_pubkeys.end());
}

// ---- Construction, combination and queries ----

namespace {
// Map and set insertion skips keys that are present, so on a conflict the value in the target wins
// and the other one is dropped.
template <typename M>
void AddMissing(M& into, const M& from)
{
    into.insert(from.begin(), from.end());
}

// For maps of maps. AddMissing would pass over a whole context once the target has it; going one
// level deeper lets two signers' nonces for the same context come together.
template <typename M>
void MergeNested(M& into, const M& from)
{
    for (const auto& [ctx, inner] : from) into[ctx].insert(inner.begin(), inner.end());
}
} // namespace

// Gives each transaction input and output an empty map entry, which sets up the equal lengths that
// the rest of the code indexes by.
PartiallySignedTransaction::PartiallySignedTransaction(const CMutableTransaction& tx_in)
    : tx(tx_in), inputs(tx_in.vin.size()), outputs(tx_in.vout.size())
{
}

bool PartiallySignedTransaction::IsNull() const
{
    return !tx && inputs.empty() && outputs.empty() && unknown.empty();
}

bool PartiallySignedTransaction::AddInput(const CTxIn& txin, PSBTInput& psbtin)
{
    // Two inputs that spend the same outpoint would make the transaction invalid, so the call is
    // refused before anything has been changed.
    for (const CTxIn& in : tx->vin) {
        if (in.prevout == txin.prevout) return false;
    }
    tx->vin.push_back(txin);
    // Signatures made earlier cannot be relied on once the transaction has another input. Note
    // that this clears the caller's own psbtin, which is passed by reference, and not just the
    // stored copy.
    psbtin.partial_signatures.clear();
    psbtin.final_scriptSig = CScript();
    psbtin.final_scriptwitness.stack.clear();
    inputs.push_back(psbtin);
    return true;
}

bool PartiallySignedTransaction::AddOutput(const CTxOut& txout, const PSBTOutput& psbtout)
{
    tx->vout.push_back(txout);
    outputs.push_back(psbtout);
    return true;
}

// input_index must be within range, as neither vector is checked. The full previous transaction
// takes precedence; if it is present but does not fit the outpoint, the result is false, with no
// fallback to witness_utxo.
bool PartiallySignedTransaction::GetInputUTXO(CTxOut& utxo, int input_index) const
{
    const PSBTInput& in = inputs[input_index];
    const COutPoint& prevout = tx->vin[input_index].prevout;
    if (in.non_witness_utxo) {
        if (prevout.n >= in.non_witness_utxo->vout.size()) return false;
        if (in.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = in.non_witness_utxo->vout[prevout.n];
        return true;
    }
    if (!in.witness_utxo.IsNull()) {
        utxo = in.witness_utxo;
        return true;
    }
    return false;
}

bool PartiallySignedTransaction::Merge(const PartiallySignedTransaction& psbt)
{
    // Only PSBTs for the same unsigned transaction can be merged. Equal ids also imply equal
    // numbers of inputs and outputs, which is what allows the loops below to index the other PSBT
    // without checks.
    if (tx->GetHash() != psbt.tx->GetHash()) return false;
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i].Merge(psbt.inputs[i]);
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i].Merge(psbt.outputs[i]);
    for (const auto& [origin, xpubs] : psbt.global_xpubs) global_xpubs[origin].insert(xpubs.begin(), xpubs.end());
    AddMissing(unknown, psbt.unknown);
    return true;
}

// Takes over what is missing here and keeps what is present, so when two PSBTs disagree on a field
// the one being merged into wins.
void PSBTInput::Merge(const PSBTInput& other)
{
    if (!non_witness_utxo && other.non_witness_utxo) non_witness_utxo = other.non_witness_utxo;
    if (witness_utxo.IsNull() && !other.witness_utxo.IsNull()) witness_utxo = other.witness_utxo;
    AddMissing(partial_signatures, other.partial_signatures);
    AddMissing(ripemd160_preimages, other.ripemd160_preimages);
    AddMissing(sha256_preimages, other.sha256_preimages);
    AddMissing(hash160_preimages, other.hash160_preimages);
    AddMissing(hash256_preimages, other.hash256_preimages);
    AddMissing(bip32_derivs, other.bip32_derivs);
    AddMissing(unknown, other.unknown);
    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    if (final_scriptSig.empty() && !other.final_scriptSig.empty()) final_scriptSig = other.final_scriptSig;
    if (final_scriptwitness.IsNull() && !other.final_scriptwitness.IsNull()) final_scriptwitness = other.final_scriptwitness;
    if (taproot_key_path_sig.empty() && !other.taproot_key_path_sig.empty()) taproot_key_path_sig = other.taproot_key_path_sig;
    AddMissing(taproot_script_path_sigs, other.taproot_script_path_sigs);
    AddMissing(taproot_scripts, other.taproot_scripts);
    AddMissing(taproot_bip32_derivs, other.taproot_bip32_derivs);
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_merkle_root.IsNull() && !other.taproot_merkle_root.IsNull()) taproot_merkle_root = other.taproot_merkle_root;
    AddMissing(musig2_participant_pubkeys, other.musig2_participant_pubkeys);
    MergeNested(musig2_pubnonces, other.musig2_pubnonces);
    MergeNested(musig2_partial_sigs, other.musig2_partial_sigs);
}

bool PSBTInput::IsNull() const
{
    return !non_witness_utxo && witness_utxo.IsNull() && partial_signatures.empty() && unknown.empty() &&
           bip32_derivs.empty() && redeem_script.empty() && witness_script.empty();
}

void PSBTOutput::Merge(const PSBTOutput& other)
{
    AddMissing(bip32_derivs, other.bip32_derivs);
    AddMissing(unknown, other.unknown);
    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_tree.empty() && !other.taproot_tree.empty()) taproot_tree = other.taproot_tree;
    AddMissing(taproot_bip32_derivs, other.taproot_bip32_derivs);
    AddMissing(musig2_participant_pubkeys, other.musig2_participant_pubkeys);
}

bool PSBTOutput::IsNull() const
{
    return redeem_script.empty() && witness_script.empty() && bip32_derivs.empty() && unknown.empty();
}

// Starts from the first PSBT and merges the others into it, so on conflicts the earlier one in the
// list wins. An empty list makes at(0) throw. On false, out holds the PSBTs merged so far.
bool CombinePSBTs(PartiallySignedTransaction& out, const std::vector<PartiallySignedTransaction>& psbtxs)
{
    out = psbtxs.at(0);
    for (size_t i = 1; i < psbtxs.size(); ++i) {
        if (!out.Merge(psbtxs[i])) return false;
    }
    return true;
}

// ---- Signing, updating and finalization ----

namespace {
// The spent output of input i and whether its spend must use the witness.
std::optional<std::pair<CTxOut, bool>> SpentOutput(const PartiallySignedTransaction& psbt, const PSBTInput& in,
                                                   unsigned int i)
{
    if (in.non_witness_utxo) {
        const COutPoint& prevout = psbt.tx->vin[i].prevout;
        // The range test stands first and guards the vout access below. The parser makes the same
        // checks, but a PSBT can also be built or changed in memory, where nothing has compared
        // the two.
        if (prevout.n >= in.non_witness_utxo->vout.size() || in.non_witness_utxo->GetHash() != prevout.hash) {
            return std::nullopt;
        }
        // False, because the amount and script come from a transaction whose hash matches the
        // outpoint, so a signature of either kind can be made.
        return std::make_pair(in.non_witness_utxo->vout[prevout.n], false);
    }
    // Nothing ties this output to the outpoint. A witness signature commits to the amount and a
    // legacy one does not, so the flag demands a witness spend.
    if (!in.witness_utxo.IsNull()) return std::make_pair(in.witness_utxo, true);
    return std::nullopt;
}
} // namespace

// Says only that final fields exist. PSBTInputSignedAndVerified is the one that runs the scripts.
bool PSBTInputSigned(const PSBTInput& input)
{
    return !input.final_scriptSig.empty() || !input.final_scriptwitness.IsNull();
}

size_t CountUnsignedPSBTInputs(const PartiallySignedTransaction& psbt)
{
    return std::count_if(psbt.inputs.begin(), psbt.inputs.end(), [](const PSBTInput& in) { return !PSBTInputSigned(in); });
}

// Runs the script interpreter on the final fields against the spent output. An input that is not
// final has empty fields and normally fails the scripts; an input without a usable UTXO returns
// false before that.
bool PSBTInputSignedAndVerified(const PartiallySignedTransaction& psbt, unsigned int input_index,
                                const PrecomputedTransactionData* txdata)
{
    Assert(input_index < psbt.inputs.size());
    const PSBTInput& in = psbt.inputs[input_index];
    const auto spent = SpentOutput(psbt, in, input_index);
    if (!spent) return false;
    const CTxOut& utxo = spent->first;
    // Passing txdata reuses hashes that are shared between the inputs. Without it the checker has
    // only this input's amount to work with, and FAIL makes a check that needs more data fail
    // instead of asserting.
    if (txdata) {
        return VerifyScript(in.final_scriptSig, utxo.scriptPubKey, &in.final_scriptwitness, SIGNING_VERIFY_FLAGS,
                            MutableTransactionSignatureChecker{&*psbt.tx, input_index, utxo.nValue, *txdata,
                                                               MissingDataBehavior::FAIL});
    }
    return VerifyScript(in.final_scriptSig, utxo.scriptPubKey, &in.final_scriptwitness, SIGNING_VERIFY_FLAGS,
                        MutableTransactionSignatureChecker{&*psbt.tx, input_index, utxo.nValue, MissingDataBehavior::FAIL});
}

common::PSBTError SignPSBTInput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index,
                                const PrecomputedTransactionData* txdata, std::optional<int> sighash,
                                SignatureData* out_sigdata, bool finalize)
{
    // at throws on a bad index, so it has to come before the steps that index the vectors
    // unchecked.
    PSBTInput& input = psbt.inputs.at(index);
    const CMutableTransaction& tx = *psbt.tx;
    // An input that is finished and verifies is left untouched, so calling this again on a signed
    // PSBT is harmless.
    if (PSBTInputSignedAndVerified(psbt, index, txdata)) return common::PSBTError::Ok;

    SignatureData sigdata;
    input.ExportSignatureData(sigdata);

    const auto spent = SpentOutput(psbt, input, index);
    if (!spent) return common::PSBTError::MissingInputs;
    const CTxOut& utxo = spent->first;
    const bool require_witness_sig = spent->second;

    const bool taproot = utxo.scriptPubKey.IsPayToTaproot();
    // An unset type falls back to DEFAULT for Taproot and to ALL otherwise. A type recorded in the
    // input must equal the result: a recorded NONE and no argument on a non-Taproot input gives a
    // mismatch.
    const int hash_type = sighash.value_or(taproot ? SIGHASH_DEFAULT : SIGHASH_ALL);
    if (input.sighash && *input.sighash != hash_type) return common::PSBTError::SighashMismatch;
    // Recorded for the signers after us, but only once this call has
    // signed: a refused call leaves the record as it was.
    const std::optional<int> old_sighash = input.sighash;
    // The default choice is not recorded. On a Taproot input ALL is recorded, because it differs
    // from DEFAULT there, while on other inputs it is not.
    if (taproot ? hash_type != SIGHASH_DEFAULT : (hash_type != SIGHASH_DEFAULT && hash_type != SIGHASH_ALL)) {
        input.sighash = hash_type;
    }
    // Every error return after the record has been changed must go through this, so that the old
    // value comes back.
    auto refuse = [&](common::PSBTError err) {
        input.sighash = old_sighash;
        return err;
    };

    // Signatures already present must carry the type in use.
    if (hash_type == SIGHASH_DEFAULT) {
        // 64 bytes means that no type byte is attached, which is how a Schnorr signature says
        // DEFAULT. A 65-byte one names some other type.
        if (!input.taproot_key_path_sig.empty() && input.taproot_key_path_sig.size() != 64) {
            return refuse(common::PSBTError::SighashMismatch);
        }
        for (const auto& [_, sig] : input.taproot_script_path_sigs) {
            if (sig.size() != 64) return refuse(common::PSBTError::SighashMismatch);
        }
    } else {
        // A size of 0 turns the length test off, as ECDSA signatures vary in length. For Taproot
        // the 65 matters: the last byte of a 64-byte signature is part of the signature and not a
        // type.
        auto ends_in_type = [&](const std::vector<unsigned char>& sig, size_t size) {
            return (size == 0 || sig.size() == size) && sig.back() == hash_type;
        };
        if (!input.taproot_key_path_sig.empty() && !ends_in_type(input.taproot_key_path_sig, 65)) {
            return refuse(common::PSBTError::SighashMismatch);
        }
        for (const auto& [_, sig] : input.taproot_script_path_sigs) {
            if (!ends_in_type(sig, 65)) return refuse(common::PSBTError::SighashMismatch);
        }
        for (const auto& [_, key_sig] : input.partial_signatures) {
            if (!ends_in_type(key_sig.second, 0)) return refuse(common::PSBTError::SighashMismatch);
        }
    }

    // Reset so that the flag tested below reflects what ProduceSignature does in this call.
    sigdata.witness = false;
    bool sig_complete;
    if (txdata) {
        const MutableTransactionSignatureCreator creator(tx, index, utxo.nValue, txdata, hash_type);
        sig_complete = ProduceSignature(provider, creator, utxo.scriptPubKey, sigdata);
    } else {
        // With no transaction data there is nothing to compute a real signature from, so the dummy
        // creator stands in and the call mainly gathers scripts and key paths.
        sig_complete = ProduceSignature(provider, STANDARD_DUMMY_CREATOR, utxo.scriptPubKey, sigdata);
    }
    // Returns before the import, so the input gains nothing from a non-witness result when only
    // witness_utxo vouches for the amount.
    if (require_witness_sig && !sigdata.witness) return refuse(common::PSBTError::Incomplete);
    // Steers ImportSignatureData into its partial branch, so the signatures are stored one by one
    // and the scripts stay available to later signers.
    if (!finalize && sigdata.complete) sigdata.complete = false;

    input.ImportSignatureData(sigdata);
    // Also done when the output came from the full previous transaction. DropNonWitnessUtxos
    // depends on this field being set for each input.
    if (sigdata.witness) input.witness_utxo = utxo;

    if (out_sigdata) {
        // Only the lists of what is missing are handed out. The signatures themselves are found in
        // the input.
        out_sigdata->missing_pubkey_ids = sigdata.missing_pubkey_ids;
        out_sigdata->missing_signature_ids = sigdata.missing_signature_ids;
        out_sigdata->missing_redeem_script_id = sigdata.missing_redeem_script_id;
        out_sigdata->missing_witness_script_hash = sigdata.missing_witness_script_hash;
    }
    // Judged by ProduceSignature's own result and not by sigdata.complete, which was cleared above
    // if the caller did not want to finalize.
    return sig_complete ? common::PSBTError::Ok : common::PSBTError::Incomplete;
}

void UpdatePSBTOutput(const SigningProvider& provider, PartiallySignedTransaction& psbt, int index)
{
    Assert(psbt.tx);
    const CTxOut& out = psbt.tx->vout.at(index);
    PSBTOutput& psbt_out = psbt.outputs.at(index);
    SignatureData sigdata;
    // Existing fields go in first, so the provider's knowledge is added to them and scripts
    // already known can help to resolve nested ones.
    psbt_out.ExportSignatureData(sigdata);
    // The dummy creator: collecting what the provider knows must never
    // make a real signature.
    ProduceSignature(provider, STANDARD_DUMMY_CREATOR, out.scriptPubKey, sigdata);
    psbt_out.ImportSignatureData(sigdata);
}

PrecomputedTransactionData PrecomputePSBTData(const PartiallySignedTransaction& psbt)
{
    const CMutableTransaction& tx = *psbt.tx;
    // All or nothing: the spent outputs are of use to Init only with one entry per input, in input
    // order. A single missing one means that none are passed.
    bool have_all = true;
    std::vector<CTxOut> utxos(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        if (!psbt.GetInputUTXO(utxos[i], i)) have_all = false;
    }
    PrecomputedTransactionData txdata;
    if (have_all) {
        txdata.Init(tx, std::move(utxos), true);
    } else {
        txdata.Init(tx, {}, true);
    }
    return txdata;
}

// Removes the previous transactions only when no input in the whole PSBT needs them, since they
// are large. A single input that fails a test stops everything.
void DropNonWitnessUtxos(PartiallySignedTransaction& psbt)
{
    std::vector<size_t> holders;
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        const PSBTInput& in = psbt.inputs[i];
        int version;
        std::vector<unsigned char> program;
        // Returning here leaves the PSBT as it was, because the loop only collects positions and
        // the removal comes after every input has passed.
        if (in.witness_utxo.IsNull()) return;
        // Non-witness inputs need the full transaction to prove their amount. Version 0 signatures
        // commit only to their own input's amount, while Taproot ones normally commit to the
        // amounts of all inputs.
        if (!in.witness_utxo.scriptPubKey.IsWitnessProgram(version, program) || version == 0) return;
        // With ANYONECANPAY a signature no longer covers the other inputs' amounts, so the reason
        // for dropping the full transactions falls away.
        if (in.sighash && (*in.sighash & SIGHASH_ANYONECANPAY)) return;
        if (in.non_witness_utxo) holders.push_back(i);
    }
    for (size_t i : holders) psbt.inputs[i].non_witness_utxo = nullptr;
}

bool FinalizePSBT(PartiallySignedTransaction& psbtx)
{
    // Computed once for all inputs, before the loop changes any of them. The hashes depend on the
    // transaction and the spent outputs, and signing alters neither.
    const PrecomputedTransactionData txdata = PrecomputePSBTData(psbtx);
    bool complete = true;
    for (unsigned int i = 0; i < psbtx.tx->vin.size(); ++i) {
        // Handing back the recorded type means that the mismatch test in SignPSBTInput compares it
        // with itself, and only the signatures are checked against it.
        const std::optional<int> sighash = psbtx.inputs.at(i).sighash;
        // The empty provider has no keys, so this can only assemble signatures that are already
        // present. The &= runs the call for every input even after one has failed, so as many as
        // possible get finalized.
        complete &= SignPSBTInput(EMPTY_PROVIDER, psbtx, i, &txdata, sighash, nullptr, true) == common::PSBTError::Ok;
    }
    return complete;
}

// On false the result is not touched, but psbtx may have had some of its inputs finalized.
bool FinalizeAndExtractPSBT(PartiallySignedTransaction& psbtx, CMutableTransaction& result)
{
    if (!FinalizePSBT(psbtx)) return false;
    result = *psbtx.tx;
    for (unsigned int i = 0; i < result.vin.size(); ++i) {
        // Copied into result and not into psbtx.tx, which has to stay unsigned to remain valid as
        // a PSBT.
        result.vin[i].scriptSig = psbtx.inputs[i].final_scriptSig;
        result.vin[i].scriptWitness = psbtx.inputs[i].final_scriptwitness;
    }
    return true;
}
