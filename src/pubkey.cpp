/*
 * Checks, verifies, recovers, tweaks and derives secp256k1 public keys by handing their stored
 * bytes to libsecp256k1. No parsed point is kept: a method parses the bytes, works on the point
 * and serializes the result back, so a key off the curve is found when it is used, not when it is
 * set. Both ECDSA signature checks go through one lax DER parser, and the taproot methods share
 * one tweak hash. Extended keys add depth, fingerprint and child number around CPubKey::Derive,
 * which does the curve arithmetic.
 */
#include <pubkey.h>

#include <hash.h>
#include <util/check.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

// Reads a BER-like ECDSA signature the way the chain accepted them before
// strict DER: any sequence length, long-form and zero-padded integer lengths,
// trailing bytes. Only a broken structure fails. Integers that do not fit
// (longer than 32 bytes after their leading zeros, or not below the group
// order) still succeed, as the all-zero signature, which never verifies.
bool ParseDerLax(secp256k1_ecdsa_signature* sig, const unsigned char* input, size_t inputlen)
{
    // Compact layout: R in bytes 0 to 31, S in bytes 32 to 63, both big-endian. Parsing it now
    // gives sig a defined value before any of the early returns below.
    unsigned char tmpsig[64] = {0};
    // The all-zero signature is accepted by the compact parser.
    (void)secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);

    // Reads an integer's tag and length at pos; leaves pos at its first byte.
    auto read_integer = [&](size_t& pos, size_t& int_pos, size_t& int_len) {
        // pos never passes inputlen: it is compared before a byte is read, and lengths are
        // compared with inputlen - pos, which cannot wrap, rather than added to pos first.
        if (pos == inputlen || input[pos] != 0x02) return false;
        ++pos;
        if (pos == inputlen) return false;
        size_t lenbyte = input[pos++];
        size_t len;
        // Long form: the low seven bits count the length bytes that follow. For 0x82 0x00 0x21 the
        // count is 2, the zero is skipped, and the one byte left gives len = 33.
        if (lenbyte & 0x80) {
            lenbyte -= 0x80;
            if (lenbyte > inputlen - pos) return false;
            while (lenbyte > 0 && input[pos] == 0) {
                ++pos;
                --lenbyte;
            }
            // With at most three significant bytes len stays below 2^24, so the shifts cannot
            // overflow even a 32-bit size_t.
            if (lenbyte > 3) return false;
            len = 0;
            while (lenbyte > 0) {
                len = (len << 8) + input[pos++];
                --lenbyte;
            }
        } else {
            len = lenbyte;
        }
        if (len > inputlen - pos) return false;
        int_pos = pos;
        int_len = len;
        pos += len;
        return true;
    };

    size_t pos = 0;
    if (pos == inputlen || input[pos] != 0x30) return false;
    ++pos;
    if (pos == inputlen) return false;
    size_t lenbyte = input[pos++];
    // The sequence length is stepped over and its value is not used: 0x81 skips one byte, 0x80
    // none. The integers are bounded by the input's real end instead.
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return false;
        pos += lenbyte;
    }

    size_t rpos, rlen, spos, slen;
    if (!read_integer(pos, rpos, rlen)) return false;
    if (!read_integer(pos, spos, slen)) return false;

    // DER puts a zero byte before an integer whose top bit is set, so a 32-byte R often arrives as
    // 33 bytes. The size test below must see the length without such padding. An integer of zeros
    // ends with length 0.
    while (rlen > 0 && input[rpos] == 0) {
        --rlen;
        ++rpos;
    }
    while (slen > 0 && input[spos] == 0) {
        --slen;
        ++spos;
    }
    bool overflow = rlen > 32 || slen > 32;
    if (!overflow) {
        // Right-aligned in its half: a 31-byte R is copied to offset 1 and tmpsig[0] stays zero,
        // which keeps its value.
        std::memcpy(tmpsig + 32 - rlen, input + rpos, rlen);
        std::memcpy(tmpsig + 64 - slen, input + spos, slen);
        overflow = !secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);
    }
    if (overflow) {
        // tmpsig may hold the refused integers by now, so it is cleared before it is parsed again.
        std::memset(tmpsig, 0, sizeof(tmpsig));
        (void)secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, sig, tmpsig);
    }
    return true;
}

// Returns a writer that has already taken in the tag. It is shared and const, so a caller copies
// it and writes to the copy. The static is initialized once even when several threads arrive
// together.
const HashWriter& TapTweakHasher()
{
    // Never destroyed, so a key tweaked at any point of shutdown still works.
    static const HashWriter* const hasher{new HashWriter{TaggedHash("TapTweak")}};
    return *hasher;
}

} // namespace

bool CPubKey::IsFullyValid() const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    // Parsing fails for an x with no point on the curve, and for a hybrid key whose header
    // disagrees with the parity of its Y.
    return secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size());
}

bool CPubKey::Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    secp256k1_ecdsa_signature sig;
    if (!ParseDerLax(&sig, vchSig.data(), vchSig.size())) return false;
    // The verifier refuses high S; the chain accepts both halves here.
    secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
    return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.begin(), &pubkey);
}

bool CPubKey::CheckLowS(const std::vector<unsigned char>& vchSig)
{
    secp256k1_ecdsa_signature sig;
    if (!ParseDerLax(&sig, vchSig.data(), vchSig.size())) return false;
    // The library returns 1 when S was high, hence the negation; a null output asks without
    // storing the result. A signature whose integers did not fit has become all zero in
    // ParseDerLax, so it counts as low here although Verify refuses it.
    return !secp256k1_ecdsa_signature_normalize(secp256k1_context_static, nullptr, &sig);
}

bool CPubKey::RecoverCompact(const uint256& hash, const std::vector<unsigned char>& vchSig)
{
    if (vchSig.size() != COMPACT_SIGNATURE_SIZE) return false;
    // Header 31 gives 4: recovery id 0, compressed. Header 28 gives 1: recovery id 1,
    // uncompressed. The masks keep recid within 0 to 3, the range the library requires, for every
    // header byte.
    const int recid = (vchSig[0] - 27) & 3;
    const bool compressed = ((vchSig[0] - 27) & 4) != 0;
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &sig, &vchSig[1], recid)) {
        return false;
    }
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recover(secp256k1_context_static, &pubkey, &sig, hash.begin())) return false;
    unsigned char pub[SIZE];
    size_t publen = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    Set(std::span{pub, publen});
    return true;
}

// Works from a parsed copy, so the key is unchanged on failure. A hybrid key is rewritten with
// header 0x04.
bool CPubKey::Decompress()
{
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    unsigned char pub[SIZE];
    size_t publen = SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    Set(std::span{pub, publen});
    return true;
}

bool XOnlyPubKey::IsFullyValid() const
{
    secp256k1_xonly_pubkey pubkey;
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data());
}

bool XOnlyPubKey::VerifySchnorr(const uint256& msg, std::span<const unsigned char> sigbytes) const
{
    Assert(sigbytes.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(secp256k1_context_static, sigbytes.data(), msg.begin(), 32, &pubkey);
}

uint256 XOnlyPubKey::ComputeTapTweakHash(const uint256* merkle_root) const
{
    // Works on a copy, as the shared writer must stay at the state just after the tag. A null root
    // adds nothing, while an all-zero root adds 32 bytes and so gives another tweak.
    HashWriter hasher{TapTweakHasher()};
    hasher << m_keydata;
    if (merkle_root) hasher << *merkle_root;
    return hasher.GetSHA256();
}

bool XOnlyPubKey::CheckTapTweak(const XOnlyPubKey& internal_key, const uint256& merkle_root, bool parity) const
{
    secp256k1_xonly_pubkey internal;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal, internal_key.data())) return false;
    const uint256 tweak = internal_key.ComputeTapTweakHash(&merkle_root);
    // The library adds the tweak to the internal key and compares the result's x and parity with
    // the arguments, so this key's own bytes need no parse.
    return secp256k1_xonly_pubkey_tweak_add_check(secp256k1_context_static, m_keydata.begin(), parity, &internal,
                                                  tweak.begin());
}

std::optional<std::pair<XOnlyPubKey, bool>> XOnlyPubKey::CreateTapTweak(const uint256* merkle_root) const
{
    secp256k1_xonly_pubkey base_point;
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &base_point, data())) return std::nullopt;
    const uint256 tweak = ComputeTapTweakHash(merkle_root);
    secp256k1_pubkey out;
    // Fails when the tweak is not below the group order or the sum is the point at infinity.
    if (!secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &out, &base_point, tweak.data())) {
        return std::nullopt;
    }
    // Starts at a value the library never writes, so the assertion below also shows that parity
    // was filled in.
    int parity = -1;
    secp256k1_xonly_pubkey out_xonly;
    if (!secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &out_xonly, &parity, &out)) {
        return std::nullopt;
    }
    Assert(parity == 0 || parity == 1);
    unsigned char tweaked[32];
    secp256k1_xonly_pubkey_serialize(secp256k1_context_static, tweaked, &out_xonly);
    return std::make_pair(XOnlyPubKey{tweaked}, parity == 1);
}

CPubKey XOnlyPubKey::GetEvenCPubKey() const
{
    unsigned char full[CPubKey::COMPRESSED_SIZE];
    // BIP340 takes an x-only key to mean the point with even Y, which is header 0x02. Nothing here
    // checks that x is on the curve.
    full[0] = 0x02;
    std::copy(begin(), end(), full + 1);
    return CPubKey{full};
}

std::vector<CPubKey> XOnlyPubKey::GetCPubKeys() const
{
    unsigned char full[CPubKey::COMPRESSED_SIZE];
    std::copy(begin(), end(), full + 1);
    std::vector<CPubKey> out;
    full[0] = 0x02;
    out.emplace_back(full);
    full[0] = 0x03;
    out.emplace_back(full);
    return out;
}

std::vector<CKeyID> XOnlyPubKey::GetKeyIDs() const
{
    std::vector<CKeyID> out;
    // The header byte is part of what is hashed, so the two parities give unrelated ids. A lookup
    // by id has to try both, as the x coordinate alone does not tell which one was used.
    for (const CPubKey& pk : GetCPubKeys()) out.push_back(pk.GetID());
    return out;
}

EllSwiftPubKey::EllSwiftPubKey(std::span<const std::byte> ellswift) noexcept
{
    Assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_pubkey.begin());
}

CPubKey EllSwiftPubKey::Decode() const
{
    secp256k1_pubkey pubkey;
    // Every 64-byte string decodes to some point, so there is no failure to report.
    secp256k1_ellswift_decode(secp256k1_context_static, &pubkey, UCharCast(m_pubkey.data()));
    std::array<unsigned char, CPubKey::COMPRESSED_SIZE> vch_bytes;
    size_t sz = vch_bytes.size();
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, vch_bytes.data(), &sz, &pubkey, SECP256K1_EC_COMPRESSED);
    Assert(sz == vch_bytes.size());
    return CPubKey{vch_bytes};
}

bool CPubKey::Derive(CPubKey& pubkeyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc,
                     uint256* tweak_out) const
{
    Assert(IsValid());
    // Indexes from 2^31 up are hardened, and their hash needs the private key.
    Assert((nChild >> 31) == 0);
    Assert(size() == COMPRESSED_SIZE);
    unsigned char out[64];
    // The left 32 bytes are the scalar to add, the right 32 the child's chain code. ccChild and
    // tweak_out are written before the steps that can fail, so they change even when the result is
    // false; pubkeyChild changes on success alone.
    BIP32Hash(cc, nChild, vch[0], vch + 1, out);
    std::memcpy(ccChild.begin(), out + 32, 32);
    if (tweak_out) std::memcpy(tweak_out->begin(), out, 32);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, vch, size())) return false;
    if (!secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &pubkey, out)) return false;
    unsigned char pub[COMPRESSED_SIZE];
    size_t publen = COMPRESSED_SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &publen, &pubkey, SECP256K1_EC_COMPRESSED);
    pubkeyChild.Set(std::span{pub, publen});
    return true;
}

void CExtPubKey::Encode(unsigned char code[BIP32_EXTKEY_SIZE]) const
{
    Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    // Offsets follow from the field sizes: depth 1, fingerprint 4, child number 4, chain code 32,
    // key 33, which makes 74. Decode must use the same ones.
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint, 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.begin(), 32);
    std::memcpy(code + 41, pubkey.begin(), CPubKey::COMPRESSED_SIZE);
}

void CExtPubKey::Decode(const unsigned char code[BIP32_EXTKEY_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint, code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.begin(), code + 9, 32);
    // The span is 74 - 41 = 33 bytes, so a header that calls for 65 leaves the key invalid. On a
    // bad body the other fields keep what was read; the pubkey alone marks the failure.
    pubkey.Set(std::span{code + 41, BIP32_EXTKEY_SIZE - 41});
    // A master key has no parent; a key off the curve is no key.
    if ((nDepth == 0 && (nChild != 0 || ReadLE32(vchFingerprint) != 0)) || !pubkey.IsFullyValid()) {
        pubkey = CPubKey();
    }
}

void CExtPubKey::EncodeWithVersion(unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]) const
{
    std::memcpy(code, version, 4);
    Encode(code + 4);
}

void CExtPubKey::DecodeWithVersion(const unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE])
{
    std::memcpy(version, code, 4);
    Decode(code + 4);
}

bool CExtPubKey::Derive(CExtPubKey& out, unsigned int nChildIn, uint256* bip32_tweak_out) const
{
    // Depth is a single byte: 255 + 1 would wrap to 0, the depth of a master key.
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    const CKeyID id = pubkey.GetID();
    // The fingerprint is the first 4 bytes of the parent's key id, so it is taken from this key
    // and not from the child.
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = nChildIn;
    return pubkey.Derive(out.pubkey, out.chaincode, nChildIn, chaincode, bip32_tweak_out);
}
