/*
 * Runs both rounds of a MuSig2 signing session and joins the results into one Schnorr signature.
 * Each signer calls CreateMuSig2Nonce, shares the public nonce and then calls
 * CreateMuSig2PartialSig with everyone's nonces; CreateMuSig2AggregateSig combines the partial
 * signatures. The three steps rebuild the key-aggregation cache from the participant list, and the
 * last two apply the tweaks to it, so signers must agree on key order, tweaks and signature hash.
 * A MuSig2SecNonce carries the secret state between the rounds and is wiped once it has been used
 * to sign. Failures come back as an empty vector or nullopt.
 */
#include <musig.h>

#include <crypto/sha256.h>
#include <key.h>
#include <random.h>
#include <support/allocators/secure.h>
#include <support/cleanse.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_musig.h>

#include <algorithm>
#include <cstring>

const std::array<unsigned char, 32> MUSIG_CHAINCODE = {
    0x86, 0x80, 0x87, 0xca, 0x02, 0xa6, 0xf9, 0x74, 0xc4, 0x59, 0x89, 0x24, 0xc3, 0x6b, 0x57, 0x76,
    0x2d, 0x32, 0xcb, 0x45, 0x71, 0x71, 0x67, 0xe3, 0x00, 0x62, 0x2c, 0x71, 0x67, 0xe3, 0x89, 0x65,
};

// The header fixes the size of the raw nonce bytes; a library whose struct has another size stops
// the build here.
static_assert(sizeof(secp256k1_musig_secnonce) == MUSIG2_SECNONCE_SIZE);

struct MuSig2SecNonce::Impl {
    // Allocated through the secure allocator, so the secret does not sit in ordinary heap memory.
    secure_unique_ptr<secp256k1_musig_secnonce> nonce;
};

MuSig2SecNonce::MuSig2SecNonce() : m_impl{new Impl{make_secure_unique<secp256k1_musig_secnonce>()}} {}

// Takes over the pointer, so one object owns the nonce at a time; the source then reports
// IsValid() false and Get() null.
MuSig2SecNonce::MuSig2SecNonce(MuSig2SecNonce&& other) noexcept : m_impl{other.m_impl} { other.m_impl = nullptr; }

MuSig2SecNonce& MuSig2SecNonce::operator=(MuSig2SecNonce&& other) noexcept
{
    // Without this test a self-move would wipe the nonce and then adopt its own null pointer.
    if (this != &other) {
        Invalidate();
        m_impl = other.m_impl;
        other.m_impl = nullptr;
    }
    return *this;
}

MuSig2SecNonce::~MuSig2SecNonce() { Invalidate(); }

unsigned char* MuSig2SecNonce::Get() const
{
    return m_impl ? reinterpret_cast<unsigned char*>(m_impl->nonce.get()) : nullptr;
}

void MuSig2SecNonce::Invalidate()
{
    // Allows repeated calls: the destructor comes here again after an explicit Invalidate or a
    // move.
    if (!m_impl) return;
    MemoryCleanse(m_impl->nonce.get(), sizeof(secp256k1_musig_secnonce));
    delete m_impl;
    m_impl = nullptr;
}

namespace {

bool ParsePubKey(const CPubKey& key, secp256k1_pubkey& out)
{
    // The validity test keeps keys without a usable length away from the parser, which then
    // rejects bytes that are not a curve point.
    return key.IsValid() && secp256k1_ec_pubkey_parse(secp256k1_context_static, &out, key.data(), key.size());
}

} // namespace

bool ApplyMuSig2Tweaks(secp256k1_musig_keyagg_cache& cache, const MuSig2Tweaks& tweaks)
{
    // Each tweak works on the key left by the one before, so the order matters. After a failure
    // the cache may hold the earlier tweaks and must be thrown away, as the callers here do.
    for (const auto& [tweak, xonly] : tweaks) {
        if (xonly) {
            if (!secp256k1_musig_pubkey_xonly_tweak_add(secp256k1_context_static, nullptr, &cache, tweak.data())) return false;
        } else {
            if (!secp256k1_musig_pubkey_ec_tweak_add(secp256k1_context_static, nullptr, &cache, tweak.data())) return false;
        }
    }
    return true;
}

bool GetMuSig2KeyAggCache(const std::vector<CPubKey>& pubkeys, secp256k1_musig_keyagg_cache& keyagg_cache)
{
    // An empty list is refused here rather than by the library's callback.
    if (pubkeys.empty()) return false;
    std::vector<secp256k1_pubkey> parsed(pubkeys.size());
    std::vector<const secp256k1_pubkey*> ptrs(pubkeys.size());
    for (size_t i = 0; i < pubkeys.size(); ++i) {
        if (!ParsePubKey(pubkeys[i], parsed[i])) return false;
        // These pointers stay valid because parsed got its full size above and never grows.
        ptrs[i] = &parsed[i];
    }
    // Keys are aggregated in the given order, without sorting: the same keys in another order give
    // another aggregate.
    return secp256k1_musig_pubkey_agg(secp256k1_context_static, nullptr, &keyagg_cache, ptrs.data(), ptrs.size());
}

std::optional<CPubKey> GetCPubKeyFromMuSig2KeyAggCache(const secp256k1_musig_keyagg_cache& cache)
{
    secp256k1_pubkey agg;
    if (!secp256k1_musig_pubkey_get(secp256k1_context_static, &agg, &cache)) return std::nullopt;
    unsigned char ser[CPubKey::COMPRESSED_SIZE];
    size_t len = sizeof(ser);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, ser, &len, &agg, SECP256K1_EC_COMPRESSED);
    return CPubKey(std::span<const unsigned char>{ser, len});
}

std::optional<CPubKey> MuSig2AggregatePubkeys(const std::vector<CPubKey>& pubkeys,
                                              secp256k1_musig_keyagg_cache& keyagg_cache,
                                              const std::optional<CPubKey>& expected_aggregate)
{
    if (!GetMuSig2KeyAggCache(pubkeys, keyagg_cache)) return std::nullopt;
    auto agg = GetCPubKeyFromMuSig2KeyAggCache(keyagg_cache);
    if (!agg) return std::nullopt;
    // Catches a participant list, or an order of it, that does not produce the expected key,
    // before a nonce or signature is made from it.
    if (expected_aggregate && *expected_aggregate != *agg) return std::nullopt;
    return agg;
}

std::optional<CPubKey> MuSig2AggregatePubkeys(const std::vector<CPubKey>& pubkeys)
{
    secp256k1_musig_keyagg_cache cache;
    return MuSig2AggregatePubkeys(pubkeys, cache, std::nullopt);
}

CExtPubKey CreateMuSig2SyntheticXpub(const CPubKey& pubkey)
{
    CExtPubKey extpub;
    // Depth, parent fingerprint and child number are zero, as for a master key. The fixed chain
    // code lets anyone who knows the aggregate derive the same unhardened children.
    extpub.nDepth = 0;
    std::memset(extpub.vchFingerprint, 0, 4);
    extpub.nChild = 0;
    std::copy(MUSIG_CHAINCODE.begin(), MUSIG_CHAINCODE.end(), extpub.chaincode.begin());
    extpub.pubkey = pubkey;
    return extpub;
}

uint256 MuSig2SessionID(const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256& sighash)
{
    CSHA256 hasher;
    for (const CPubKey* key : {&script_pubkey, &part_pubkey}) {
        // A length byte before each key keeps the boundaries clear in the hashed stream: 33 for a
        // compressed key, 65 for an uncompressed one.
        const unsigned char len = static_cast<unsigned char>(key->size());
        hasher.Write(&len, 1);
        hasher.Write(key->data(), key->size());
    }
    hasher.Write(sighash.data(), 32);
    uint256 id;
    hasher.Finalize(id.data());
    return id;
}

std::vector<uint8_t> CKey::CreateMuSig2Nonce(MuSig2SecNonce& secnonce, const uint256& sighash,
                                             const CPubKey& aggregate_pubkey,
                                             const std::vector<CPubKey>& pubkeys) const
{
    // A new MuSig2SecNonce already counts as valid, since its memory exists; the test refuses one
    // that was invalidated or moved from.
    if (!IsValid() || !secnonce.IsValid()) return {};
    secp256k1_musig_keyagg_cache cache;
    if (!MuSig2AggregatePubkeys(pubkeys, cache, aggregate_pubkey)) return {};
    secp256k1_pubkey pubkey;
    if (!ParsePubKey(GetPubKey(), pubkey)) return {};
    unsigned char rand[32];
    // New randomness for each call keeps nonces different even when key, message and participants
    // repeat. Using one nonce for two signatures would reveal the private key.
    GetStrongRandBytes(rand);
    secp256k1_musig_pubnonce pubnonce;
    auto* sec = reinterpret_cast<secp256k1_musig_secnonce*>(secnonce.Get());
    // Private key, signature hash and aggregation cache are mixed in besides the random bytes,
    // which binds the nonce more tightly to this session.
    const bool ok = secp256k1_musig_nonce_gen(secp256k1_context_sign, sec, &pubnonce, rand, begin(), &pubkey,
                                              sighash.data(), &cache, nullptr);
    MemoryCleanse(rand, sizeof(rand));
    if (!ok) return {};
    std::vector<uint8_t> out(MUSIG2_PUBNONCE_SIZE);
    if (!secp256k1_musig_pubnonce_serialize(secp256k1_context_static, out.data(), &pubnonce)) return {};
    return out;
}

std::optional<uint256> CKey::CreateMuSig2PartialSig(const uint256& sighash, const CPubKey& aggregate_pubkey,
                                                    const std::vector<CPubKey>& pubkeys,
                                                    const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
                                                    MuSig2SecNonce& secnonce,
                                                    const std::vector<std::pair<uint256, bool>>& tweaks) const
{
    if (!IsValid() || !secnonce.IsValid()) return std::nullopt;
    secp256k1_keypair keypair;
    if (!secp256k1_keypair_create(secp256k1_context_sign, &keypair, begin())) return std::nullopt;
    secp256k1_musig_keyagg_cache cache;
    if (!MuSig2AggregatePubkeys(pubkeys, cache, aggregate_pubkey)) return std::nullopt;
    // Together with the lookup for each participant below, equal sizes mean that distinct keys
    // have one nonce each and that no stranger's nonce is present.
    if (pubnonces.size() != pubkeys.size()) return std::nullopt;

    const CPubKey our_pub = GetPubKey();
    std::optional<size_t> our_pos;
    std::vector<secp256k1_musig_pubnonce> nonces(pubkeys.size());
    std::vector<const secp256k1_musig_pubnonce*> nonce_ptrs(pubkeys.size());
    secp256k1_pubkey our_parsed;
    for (size_t i = 0; i < pubkeys.size(); ++i) {
        const auto it = pubnonces.find(pubkeys[i]);
        if (it == pubnonces.end() || it->second.size() != MUSIG2_PUBNONCE_SIZE) return std::nullopt;
        secp256k1_pubkey parsed;
        if (!ParsePubKey(pubkeys[i], parsed)) return std::nullopt;
        // Our position is needed to check our own signature at the end; if our key is not in the
        // list, nothing is signed.
        if (pubkeys[i] == our_pub) {
            our_pos = i;
            our_parsed = parsed;
        }
        if (!secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], it->second.data())) return std::nullopt;
        nonce_ptrs[i] = &nonces[i];
    }
    if (!our_pos) return std::nullopt;

    secp256k1_musig_aggnonce aggnonce;
    if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &aggnonce, nonce_ptrs.data(), nonce_ptrs.size())) return std::nullopt;
    // The tweaks must be in before the session is formed, because the challenge is computed from
    // the tweaked key.
    if (!ApplyMuSig2Tweaks(cache, tweaks)) return std::nullopt;
    secp256k1_musig_session session;
    if (!secp256k1_musig_nonce_process(secp256k1_context_static, &session, &aggnonce, sighash.data(), &cache)) return std::nullopt;
    secp256k1_musig_partial_sig psig;
    auto* sec = reinterpret_cast<secp256k1_musig_secnonce*>(secnonce.Get());
    const bool signed_ok = secp256k1_musig_partial_sign(secp256k1_context_static, &psig, sec, &keypair, &cache, &session);
    // Whatever happened, this nonce never signs again.
    secnonce.Invalidate();
    MemoryCleanse(&keypair, sizeof(keypair));
    if (!signed_ok) return std::nullopt;
    // Checks our signature against our own public nonce and key before it leaves, so a secret
    // nonce that does not belong to the published one is noticed here and not by the other
    // signers.
    if (!secp256k1_musig_partial_sig_verify(secp256k1_context_static, &psig, &nonces[*our_pos], &our_parsed, &cache, &session)) {
        return std::nullopt;
    }
    uint256 out;
    if (!secp256k1_musig_partial_sig_serialize(secp256k1_context_static, out.data(), &psig)) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> CreateMuSig2AggregateSig(
    const std::vector<CPubKey>& participants, const CPubKey& aggregate_pubkey, const MuSig2Tweaks& tweaks,
    const uint256& sighash, const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
    const std::map<CPubKey, uint256>& partial_sigs)
{
    if (participants.empty()) return std::nullopt;
    secp256k1_musig_keyagg_cache cache;
    if (!MuSig2AggregatePubkeys(participants, cache, aggregate_pubkey)) return std::nullopt;
    // One nonce and one partial signature per participant; the sum below cannot be completed with
    // a share missing.
    if (pubnonces.size() != participants.size() || partial_sigs.size() != participants.size()) return std::nullopt;

    const size_t n = participants.size();
    std::vector<secp256k1_pubkey> keys(n);
    std::vector<secp256k1_musig_pubnonce> nonces(n);
    std::vector<const secp256k1_musig_pubnonce*> nonce_ptrs(n);
    std::vector<secp256k1_musig_partial_sig> psigs(n);
    std::vector<const secp256k1_musig_partial_sig*> psig_ptrs(n);
    for (size_t i = 0; i < n; ++i) {
        const auto nit = pubnonces.find(participants[i]);
        if (nit == pubnonces.end() || nit->second.size() != MUSIG2_PUBNONCE_SIZE) return std::nullopt;
        const auto sit = partial_sigs.find(participants[i]);
        if (sit == partial_sigs.end()) return std::nullopt;
        if (!ParsePubKey(participants[i], keys[i])) return std::nullopt;
        if (!secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces[i], nit->second.data())) return std::nullopt;
        if (!secp256k1_musig_partial_sig_parse(secp256k1_context_static, &psigs[i], sit->second.data())) return std::nullopt;
        nonce_ptrs[i] = &nonces[i];
        psig_ptrs[i] = &psigs[i];
    }
    secp256k1_musig_aggnonce aggnonce;
    if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &aggnonce, nonce_ptrs.data(), n)) return std::nullopt;
    if (!ApplyMuSig2Tweaks(cache, tweaks)) return std::nullopt;
    secp256k1_musig_session session;
    if (!secp256k1_musig_nonce_process(secp256k1_context_static, &session, &aggnonce, sighash.data(), &cache)) return std::nullopt;
    // A single bad share would spoil the sum, so each is checked against its signer's nonce and
    // key first. This needs the session, hence the second loop.
    for (size_t i = 0; i < n; ++i) {
        if (!secp256k1_musig_partial_sig_verify(secp256k1_context_static, &psigs[i], &nonces[i], &keys[i], &cache, &session)) {
            return std::nullopt;
        }
    }
    // A BIP340 signature: 32 bytes of the nonce point's x coordinate and a 32-byte scalar.
    std::vector<uint8_t> sig(64);
    if (!secp256k1_musig_partial_sig_agg(secp256k1_context_static, sig.data(), &session, psig_ptrs.data(), n)) return std::nullopt;
    return sig;
}
