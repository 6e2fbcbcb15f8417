/*
 * Implements the private-key operations on top of libsecp256k1: secrets enter through Set,
 * MakeNewKey, Load or Derive, and public keys, signatures, DER encodings and shared secrets come
 * out. Incoming bytes must pass Check, and a derived child must pass its tweak call, so the other
 * methods treat present keydata as a usable secret and assert that library calls on it succeed.
 * Work that multiplies the generator goes through SignContext and needs InitSigningContext first;
 * verification, recovery and tweaking use the static context. CKey::SignSchnorr works through a
 * temporary KeyPair, and CExtKey wraps CKey::Derive with the BIP32 depth, fingerprint and chain
 * code.
 */
#include <key.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <random.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <secp256k1.h>
#include <secp256k1_ellswift.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>
#include <limits>
#include <string_view>

// Null before InitSigningContext and again after ReleaseSigningContext; SignContext turns a use in
// either state into a failed assertion rather than a null context inside the library.
secp256k1_context* secp256k1_context_sign = nullptr;

namespace {

secp256k1_context* SignContext()
{
    return Assert(secp256k1_context_sign);
}

// The secp256k1 domain parameters as a SEC 1 ECPrivateKey stores them
// explicitly: prime-field OID, p, a = 0, b = 7, G, n and cofactor 1. Only
// the encoding of G differs between the two forms.
constexpr unsigned char FIELD_AND_P[] = {
    0x30, 0x2c, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x01, 0x02, 0x21, 0x00, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xfc, 0x2f, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07};
constexpr unsigned char G_X[] = {0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62,
                                 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce,
                                 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
constexpr unsigned char G_Y[] = {0x48, 0x3a, 0xda, 0x77, 0x26, 0xa3, 0xc4, 0x65, 0x5d, 0xa4, 0xfb,
                                 0xfc, 0x0e, 0x11, 0x08, 0xa8, 0xfd, 0x17, 0xb4, 0x48, 0xa6, 0x85,
                                 0x54, 0x19, 0x9c, 0x47, 0xd0, 0x8f, 0xfb, 0x10, 0xd4, 0xb8};
constexpr unsigned char ORDER_AND_COFACTOR[] = {
    0x02, 0x21, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0,
    0x36, 0x41, 0x41, 0x02, 0x01, 0x01};

// Returns the position just past the copied bytes, so calls chain without separate offset
// bookkeeping. N comes from the array type, which is why the DER pieces are arrays and not
// pointers.
template <size_t N>
unsigned char* Append(unsigned char* out, const unsigned char (&bytes)[N])
{
    std::memcpy(out, bytes, N);
    return out + N;
}

// Writes the DER private-key encoding of seckey into seckey_out (capacity in
// *seckeylen, at least CKey::SIZE); *seckeylen becomes its length, or 0 when
// the public key cannot be computed.
bool ec_seckey_export_der(unsigned char* seckey_out, size_t* seckeylen, const unsigned char* seckey, bool compressed)
{
    // The capacity must cover the longer, uncompressed form even when the compressed one is asked
    // for.
    Assert(*seckeylen >= CKey::SIZE);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(SignContext(), &pubkey, seckey)) {
        *seckeylen = 0;
        return false;
    }
    // The two forms differ only in their length bytes, the generator's form
    // and the public key's.
    static constexpr unsigned char begin_c[] = {0x30, 0x81, 0xd3, 0x02, 0x01, 0x01, 0x04, 0x20};
    static constexpr unsigned char begin_u[] = {0x30, 0x82, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x20};
    static constexpr unsigned char params_c[] = {0xa0, 0x81, 0x85, 0x30, 0x81, 0x82, 0x02, 0x01, 0x01};
    static constexpr unsigned char params_u[] = {0xa0, 0x81, 0xa5, 0x30, 0x81, 0xa2, 0x02, 0x01, 0x01};
    static constexpr unsigned char g_prefix_c[] = {0x04, 0x21, 0x02};
    static constexpr unsigned char g_prefix_u[] = {0x04, 0x41, 0x04};
    static constexpr unsigned char pub_prefix_c[] = {0xa1, 0x24, 0x03, 0x22, 0x00};
    static constexpr unsigned char pub_prefix_u[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
    unsigned char* ptr = seckey_out;
    ptr = compressed ? Append(ptr, begin_c) : Append(ptr, begin_u);
    // The secret goes in as exactly 32 bytes, leading zeros included, so the total length depends
    // only on the compression flag.
    std::memcpy(ptr, seckey, 32);
    ptr += 32;
    ptr = compressed ? Append(ptr, params_c) : Append(ptr, params_u);
    ptr = Append(ptr, FIELD_AND_P);
    ptr = compressed ? Append(ptr, g_prefix_c) : Append(ptr, g_prefix_u);
    ptr = Append(ptr, G_X);
    if (!compressed) ptr = Append(ptr, G_Y);
    ptr = Append(ptr, ORDER_AND_COFACTOR);
    ptr = compressed ? Append(ptr, pub_prefix_c) : Append(ptr, pub_prefix_u);
    size_t pubkeylen = compressed ? CPubKey::COMPRESSED_SIZE : CPubKey::SIZE;
    secp256k1_ec_pubkey_serialize(SignContext(), ptr, &pubkeylen, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    ptr += pubkeylen;
    *seckeylen = ptr - seckey_out;
    // The pieces must add up to the declared sizes. Compressed: 8 + 32 + 9 + 54 + 3 + 32 + 38 + 5
    // + 33 = 214. Uncompressed: 9 + 32 + 9 + 54 + 3 + 64 + 38 + 5 + 65 = 279.
    Assert(*seckeylen == (compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE));
    return true;
}

// Reads only the secret of a DER private key, laxly: a long-form sequence
// length of 1 or 2 bytes, version 1, and an octet string of up to 32 bytes
// (zero-extended in front). Everything after the secret is ignored.
bool ec_seckey_import_der(unsigned char* out32, const unsigned char* seckey, size_t seckeylen)
{
    const unsigned char* end = seckey + seckeylen;
    // Zeroing first supplies the front padding for a short secret and leaves no partial data
    // behind when the parse stops early.
    std::memset(out32, 0, 32);
    if (end - seckey < 2 || seckey[0] != 0x30) return false;
    ++seckey;
    // The top bit marks a long-form length, whose low seven bits count the length bytes that
    // follow. A short-form length is refused.
    if (!(*seckey & 0x80)) return false;
    const ptrdiff_t lenb = *seckey & 0x7f;
    ++seckey;
    if (lenb < 1 || lenb > 2) return false;
    if (end - seckey < lenb) return false;
    // Big-endian: with two length bytes 0x01 0x13 this gives 0x13 | 0x01 << 8 = 275; with one byte
    // the second term is 0.
    const ptrdiff_t len = seckey[lenb - 1] | (lenb > 1 ? seckey[lenb - 2] << 8 : 0);
    seckey += lenb;
    // The declared length may be smaller than what is left, so trailing bytes are tolerated, but
    // it may not run past the end of the buffer.
    if (end - seckey < len) return false;
    if (end - seckey < 3 || seckey[0] != 0x02 || seckey[1] != 0x01 || seckey[2] != 0x01) return false;
    seckey += 3;
    if (end - seckey < 2 || seckey[0] != 0x04) return false;
    const ptrdiff_t oslen = seckey[1];
    seckey += 2;
    if (oslen > 32 || end - seckey < oslen) return false;
    // Right-aligns the number: a 30-byte string lands at offset 2, behind two zero bytes. An empty
    // string leaves all zeros, which Check then refuses.
    std::memcpy(out32 + (32 - oslen), seckey, oslen);
    if (!CKey::Check(out32)) {
        MemoryCleanse(out32, 32);
        return false;
    }
    return true;
}

// Tells whether R fits in 32 DER bytes. The compact form stores R first and big-endian, so its
// first byte holds the top bit: 0x7f passes, 0x80 does not.
bool SigHasLowR(const secp256k1_ecdsa_signature* sig)
{
    unsigned char compact_sig[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact_sig, sig);
    // A DER integer whose top bit is set needs a zero byte in front.
    return compact_sig[0] < 0x80;
}

} // namespace

// Uses the static context, so it works without InitSigningContext. The pointer must lead to 32
// readable bytes.
bool CKey::Check(const unsigned char* vch)
{
    return secp256k1_ec_seckey_verify(secp256k1_context_static, vch);
}

// On refusal any earlier secret is dropped as well, but fCompressed keeps its former value, which
// operator== still compares.
void CKey::Set(std::span<const unsigned char> bytes, bool fCompressedIn)
{
    if (bytes.size() != 32 || !Check(bytes.data())) {
        ClearKeyData();
        return;
    }
    MakeKeyData();
    std::memcpy(keydata->data(), bytes.data(), 32);
    fCompressed = fCompressedIn;
}

void CKey::MakeNewKey(bool fCompressedIn)
{
    MakeKeyData();
    do {
        // Random bytes go straight into the locked buffer, so no copy of the secret is left on the
        // stack. A draw of zero or of at least the group order is extremely rare and is simply
        // drawn again.
        GetStrongRandBytes(*keydata);
    } while (!Check(keydata->data()));
    fCompressed = fCompressedIn;
}

CPrivKey CKey::GetPrivKey() const
{
    Assert(keydata);
    CPrivKey seckey;
    // Reserves the larger form, because the export asserts that capacity, and trims to the real
    // length afterwards. The buffer's allocator is the secure one, as it contains the secret.
    seckey.resize(SIZE);
    size_t seckeylen = SIZE;
    const bool ret = ec_seckey_export_der(seckey.data(), &seckeylen, keydata->data(), fCompressed);
    Assert(ret);
    seckey.resize(seckeylen);
    return seckey;
}

// Computes the point anew on each call, at the cost of one generator multiplication. An empty key
// is a failed assertion here, unlike in Sign, so callers check IsValid first.
CPubKey CKey::GetPubKey() const
{
    Assert(keydata);
    secp256k1_pubkey pubkey;
    const int ret = secp256k1_ec_pubkey_create(SignContext(), &pubkey, keydata->data());
    Assert(ret);
    unsigned char pub[CPubKey::SIZE];
    size_t clen = CPubKey::SIZE;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, pub, &clen, &pubkey,
                                  fCompressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    CPubKey result{std::span{pub, clen}};
    Assert(result.size() == clen);
    Assert(result.IsValid());
    return result;
}

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& vchSig, bool grind, uint32_t test_case) const
{
    if (!keydata) return false;
    // DER signatures vary in length, so the vector starts with room for the largest and is cut to
    // nSigLen after serializing.
    vchSig.resize(CPubKey::SIGNATURE_SIZE);
    size_t nSigLen = CPubKey::SIGNATURE_SIZE;
    unsigned char extra_entropy[32] = {0};
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature sig;
    uint32_t counter = 0;
    // The first attempt with grind passes no extra data and is therefore the plain RFC 6979
    // signature. test_case has an effect only with grind off, and its value 0 also means no extra
    // data.
    int ret = secp256k1_ecdsa_sign(SignContext(), &sig, hash.begin(), keydata->data(),
                                   secp256k1_nonce_function_rfc6979,
                                   (!grind && test_case) ? extra_entropy : nullptr);
    // About half of all R values need 33 bytes in DER; retry with other
    // deterministic nonces until R fits in 32.
    while (ret && !SigHasLowR(&sig) && grind) {
        // The counter is raised before use, so retries mix in 1, 2, 3 and so on. The same key and
        // hash thus give the same final signature every time.
        WriteLE32(extra_entropy, ++counter);
        ret = secp256k1_ecdsa_sign(SignContext(), &sig, hash.begin(), keydata->data(),
                                   secp256k1_nonce_function_rfc6979, extra_entropy);
    }
    Assert(ret);
    secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, vchSig.data(), &nSigLen, &sig);
    vchSig.resize(nSigLen);
    // Verify what we made, so a fault in signing never leaves the process.
    secp256k1_pubkey pk;
    ret = secp256k1_ec_pubkey_create(SignContext(), &pk, keydata->data());
    Assert(ret);
    ret = secp256k1_ecdsa_verify(secp256k1_context_static, &sig, hash.begin(), &pk);
    Assert(ret);
    return true;
}

// Signs with a recovery id so that the public key can be computed from signature and hash alone.
// The self-check recovers that key and compares it with the real one, which also covers a wrong
// id.
bool CKey::SignCompact(const uint256& hash, std::vector<unsigned char>& vchSig) const
{
    if (!keydata) return false;
    vchSig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    int rec = -1;
    secp256k1_ecdsa_recoverable_signature rsig;
    int ret = secp256k1_ecdsa_sign_recoverable(SignContext(), &rsig, hash.begin(), keydata->data(),
                                               secp256k1_nonce_function_rfc6979, nullptr);
    Assert(ret);
    // Writing from index 1 leaves byte 0 free for the header.
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, &vchSig[1], &rec, &rsig);
    Assert(ret);
    Assert(rec != -1);
    // Recovery id 1 with a compressed key gives 27 + 1 + 4 = 32; the same id uncompressed gives
    // 28. The ids run from 0 to 3, so the two ranges 27 to 30 and 31 to 34 do not overlap.
    vchSig[0] = static_cast<unsigned char>(27 + rec + (fCompressed ? 4 : 0));
    secp256k1_pubkey epk, rpk;
    ret = secp256k1_ec_pubkey_create(SignContext(), &epk, keydata->data());
    Assert(ret);
    ret = secp256k1_ecdsa_recover(secp256k1_context_static, &rpk, &rsig, hash.begin());
    Assert(ret);
    ret = secp256k1_ec_pubkey_cmp(secp256k1_context_static, &epk, &rpk);
    Assert(ret == 0);
    return true;
}

// The pair exists only for this call, and its locked memory is wiped on return. Code that signs
// repeatedly with one tweak can keep the result of ComputeKeyPair instead.
bool CKey::SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root,
                       const uint256& aux) const
{
    const KeyPair kp = ComputeKeyPair(merkle_root);
    return kp.SignSchnorr(hash, sig, aux);
}

KeyPair CKey::ComputeKeyPair(const uint256* merkle_root) const
{
    return KeyPair(*this, merkle_root);
}

bool CKey::VerifyPubKey(const CPubKey& pubkey) const
{
    if (pubkey.IsCompressed() != fCompressed) return false;
    unsigned char rnd[8];
    constexpr std::string_view str{"Veltrix key verification\n"};
    GetRandBytes(rnd);
    // Hashing a fixed text together with the random bytes keeps the signed value distinct from a
    // real message's hash.
    const uint256 hash{Hash(str, rnd)};
    std::vector<unsigned char> vchSig;
    Sign(hash, vchSig);
    return pubkey.Verify(hash, vchSig);
}

bool CKey::Load(const CPrivKey& seckey, const CPubKey& vchPubKey, bool fSkipCheck)
{
    MakeKeyData();
    if (!ec_seckey_import_der(keydata->data(), seckey.data(), seckey.size())) {
        ClearKeyData();
        return false;
    }
    // Must come before VerifyPubKey, which first compares the compression flags. Taken from the
    // same public key, they agree here, so only the signature test can still fail.
    fCompressed = vchPubKey.IsCompressed();
    if (fSkipCheck) return true;
    return VerifyPubKey(vchPubKey);
}

EllSwiftPubKey CKey::EllSwiftCreate(std::span<const std::byte> ent32) const
{
    // Requires a present key and exactly 32 bytes of entropy. Different entropy gives a different
    // encoding of the same public key.
    Assert(keydata);
    Assert(ent32.size() == 32);
    std::array<std::byte, EllSwiftPubKey::size()> encoded_pubkey;
    const int success = secp256k1_ellswift_create(SignContext(), UCharCast(encoded_pubkey.data()), keydata->data(),
                                                  UCharCast(ent32.data()));
    Assert(success);
    return EllSwiftPubKey{encoded_pubkey};
}

ECDHSecret CKey::ComputeBIP324ECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift,
                                         bool initiating) const
{
    Assert(keydata);
    ECDHSecret output;
    // The initiator is party A: its encoding comes first on both ends.
    const EllSwiftPubKey& ell_a = initiating ? our_ellswift : their_ellswift;
    const EllSwiftPubKey& ell_b = initiating ? their_ellswift : our_ellswift;
    // The party argument tells the library which encoding belongs to this secret: 0 for the first,
    // 1 for the second. It has to agree with the ordering above, or the two ends would derive
    // different secrets.
    const int success = secp256k1_ellswift_xdh(secp256k1_context_static, UCharCast(output.data()),
                                               UCharCast(ell_a.data()), UCharCast(ell_b.data()), keydata->data(),
                                               initiating ? 0 : 1, secp256k1_ellswift_xdh_hash_function_bip324,
                                               nullptr);
    Assert(success);
    return output;
}

KeyPair::KeyPair(const CKey& key, const uint256* merkle_root)
{
    // Without a secret the pair stays invalid and refuses to sign.
    if (!key.IsValid()) return;
    m_keypair = make_secure_unique<secp256k1_keypair>();
    secp256k1_keypair* keypair = m_keypair.get();
    bool success = secp256k1_keypair_create(SignContext(), keypair, key.begin());
    if (success && merkle_root) {
        secp256k1_xonly_pubkey pubkey;
        unsigned char pubkey_bytes[32];
        Assert(secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey, nullptr, keypair));
        Assert(secp256k1_xonly_pubkey_serialize(secp256k1_context_static, pubkey_bytes, &pubkey));
        // The tweak commits to the untweaked x-only key, so that key is read out before the pair
        // is changed. An all-zero root is passed as null, which hashes the key alone without a
        // root.
        const uint256 tweak = XOnlyPubKey(pubkey_bytes).ComputeTapTweakHash(merkle_root->IsNull() ? nullptr : merkle_root);
        // The library adjusts the secret for an odd Y before adding and updates both halves of the
        // pair, so later signatures match the tweaked output key.
        success = secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, keypair, tweak.data());
    }
    // A half-made pair is discarded, so IsValid is true only for a pair that is complete,
    // including any requested tweak.
    if (!success) m_keypair.reset();
}

bool KeyPair::SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const
{
    Assert(sig.size() == 64);
    if (!IsValid()) return false;
    const secp256k1_keypair* keypair = m_keypair.get();
    bool ret = secp256k1_schnorrsig_sign32(SignContext(), sig.data(), hash.data(), keypair, aux.data());
    if (ret) {
        secp256k1_xonly_pubkey pubkey_verify;
        // Takes the public key from the pair itself, so a tweaked pair is checked against its
        // tweaked key.
        ret = secp256k1_keypair_xonly_pub(secp256k1_context_static, &pubkey_verify, nullptr, keypair);
        ret = ret && secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), hash.begin(), 32,
                                                 &pubkey_verify);
    }
    if (!ret) MemoryCleanse(sig.data(), sig.size());
    return ret;
}

CKey GenerateRandomKey(bool compressed)
{
    CKey key;
    key.MakeNewKey(compressed);
    return key;
}

// Call once before keys are used; a second call without a release in between fails the assertion.
void InitSigningContext()
{
    Assert(secp256k1_context_sign == nullptr);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Assert(ctx != nullptr);
    {
        // Blinds the context's precomputation against side channels.
        std::vector<unsigned char, secure_allocator<unsigned char>> vseed(32);
        GetRandBytes(vseed);
        const bool ret = secp256k1_context_randomize(ctx, vseed.data());
        Assert(ret);
    }
    // Published only after randomizing succeeded, so SignContext cannot hand out an unblinded
    // context.
    secp256k1_context_sign = ctx;
}

void ReleaseSigningContext()
{
    secp256k1_context* ctx = secp256k1_context_sign;
    // The global is cleared before the context is destroyed, so it does not point at freed memory
    // afterwards.
    secp256k1_context_sign = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

bool KeySanityCheck()
{
    const CKey key = GenerateRandomKey();
    const CPubKey pubkey = key.GetPubKey();
    return key.VerifyPubKey(pubkey);
}

bool CKey::Derive(CKey& keyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const
{
    Assert(IsValid());
    // Only unhardened children, with bit 31 clear, hash the public key; for a hardened one such as
    // 0x80000000 an empty key is passed and the point multiplication is saved.
    return Derive(keyChild, ccChild, nChild, cc, (nChild >> 31) == 0 ? GetPubKey() : CPubKey{});
}

bool CKey::Derive(CKey& keyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc,
                  const CPubKey& pubkey) const
{
    Assert(IsValid());
    Assert(IsCompressed());
    // The 64 bytes split in two: the left half is the tweak added to the parent secret, the right
    // half the child's chain code. They live in wiped memory because the tweak and the parent
    // secret together reveal the child.
    std::vector<unsigned char, secure_allocator<unsigned char>> vout(64);
    if ((nChild >> 31) == 0) {
        Assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        BIP32Hash(cc, nChild, *pubkey.begin(), pubkey.begin() + 1, vout.data());
    } else {
        Assert(size() == 32);
        // A hardened child hashes a zero byte and the secret, so it cannot be derived from the
        // public key.
        BIP32Hash(cc, nChild, 0, begin(), vout.data());
    }
    std::memcpy(ccChild.begin(), vout.data() + 32, 32);
    // The child starts as a copy of the parent secret, which also allocates its buffer, and the
    // tweak is then added in place modulo the group order.
    keyChild.Set(std::span{begin(), size()}, true);
    const bool ok = secp256k1_ec_seckey_tweak_add(secp256k1_context_static, keyChild.keydata->data(), vout.data());
    // A refused tweak leaves no valid secret in the buffer, so it is released to keep the rule
    // that present keydata is valid. ccChild has already been written by then.
    if (!ok) keyChild.ClearKeyData();
    return ok;
}

// Layout: depth at 0, fingerprint at 1, child number at 5 (big-endian), chain code at 9, a zero
// byte at 41 and the secret at 42, together 74 bytes.
void CExtKey::Encode(unsigned char code[BIP32_EXTKEY_SIZE]) const
{
    Assert(key.size() == 32);
    code[0] = nDepth;
    std::memcpy(code + 1, vchFingerprint, 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.begin(), 32);
    code[41] = 0;
    std::memcpy(code + 42, key.begin(), 32);
}

void CExtKey::Decode(const unsigned char code[BIP32_EXTKEY_SIZE])
{
    nDepth = code[0];
    std::memcpy(vchFingerprint, code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.begin(), code + 9, 32);
    key.Set(std::span{code + 42, 32}, true);
    // A master key, depth 0, must have child number 0 and a zero fingerprint, and the padding byte
    // must be zero. Otherwise only the key is emptied and the other fields stay filled, so callers
    // test key.IsValid().
    if ((nDepth == 0 && (nChild != 0 || ReadLE32(vchFingerprint) != 0)) || code[41] != 0) key = CKey();
}

bool CExtKey::Derive(CExtKey& out, unsigned int nChildIn) const
{
    // The depth is a single byte, and 255 + 1 would wrap to 0 and pass for a master key. out is
    // untouched in this case.
    if (nDepth == std::numeric_limits<unsigned char>::max()) return false;
    out.nDepth = nDepth + 1;
    const CKeyID id = key.GetPubKey().GetID();
    // The fingerprint is the first four bytes of the parent's key id; it hints at the parent but
    // is too short to identify it uniquely.
    std::memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = nChildIn;
    return key.Derive(out.key, out.chaincode, nChildIn, chaincode);
}

// Keeps the chain code, so unhardened children can still be derived from the public result. The
// key must be valid, since GetPubKey asserts it.
CExtPubKey CExtKey::Neuter() const
{
    CExtPubKey ret;
    ret.nDepth = nDepth;
    std::memcpy(ret.vchFingerprint, vchFingerprint, 4);
    ret.nChild = nChild;
    ret.chaincode = chaincode;
    ret.pubkey = key.GetPubKey();
    return ret;
}

void CExtKey::SetSeed(std::span<const std::byte> seed)
{
    // Spelled as single characters so that sizeof gives 12; a string literal would add a
    // terminating zero to the HMAC key and change every derived key.
    static constexpr unsigned char MASTER_KEY_TEXT[] = {'B', 'i', 't', 'c', 'o', 'i', 'n', ' ', 's', 'e', 'e', 'd'};
    std::vector<unsigned char, secure_allocator<unsigned char>> vout(64);
    CHMAC_SHA512{MASTER_KEY_TEXT, sizeof(MASTER_KEY_TEXT)}
        .Write(UCharCast(seed.data()), seed.size())
        .Finalize(vout.data());
    // Left half becomes the secret, right half the chain code. The chain code and the zeroed
    // master fields are set even if Set refuses the secret, so the caller has to check the key.
    key.Set(std::span{vout.data(), 32}, true);
    std::memcpy(chaincode.begin(), vout.data() + 32, 32);
    nDepth = 0;
    nChild = 0;
    std::memset(vchFingerprint, 0, sizeof(vchFingerprint));
}
