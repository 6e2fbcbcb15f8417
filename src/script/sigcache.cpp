/*
 * Turns each signature check into a 32-byte cache key, looks it up, and runs the costly curve
 * verification only on a miss. Constructing the cache seeds two hashers with one nonce, and each
 * lookup continues from a copy of the matching one. The checker's two overrides follow the same
 * path: compute the entry, look it up, verify, then perhaps insert.
 */
#include <script/sigcache.h>

#include <logging.h>
#include <pubkey.h>
#include <random.h>

#include <algorithm>
#include <limits>
#include <mutex>

SignatureCache::SignatureCache(const size_t max_size_bytes)
{
    uint256 nonce;
    // Must run before the hashers absorb the nonce, or the salt would be predictable.
    GetRandBytes(std::span<unsigned char>{nonce.data(), nonce.size()});
    // The suffix fills the first SHA-256 block, so each entry's hashing
    // starts from a prepared midstate.
    static constexpr unsigned char PADDING_ECDSA[32] = {'E'};
    static constexpr unsigned char PADDING_SCHNORR[32] = {'S'};
    m_salted_hasher_ecdsa.Write(nonce.data(), nonce.size()).Write(PADDING_ECDSA, sizeof(PADDING_ECDSA));
    m_salted_hasher_schnorr.Write(nonce.data(), nonce.size()).Write(PADDING_SCHNORR, sizeof(PADDING_SCHNORR));

    // The division drops a partial entry and the cap keeps the cast below lossless. A request of 1
    // MiB gives 1048576 / 32 = 32768 entries.
    const size_t n = std::min<size_t>(max_size_bytes / sizeof(uint256), std::numeric_limits<uint32_t>::max());
    const size_t count = setValid.setup(static_cast<uint32_t>(n));
    LogInfo("Using %zu MiB out of %zu MiB requested for signature cache, able to store %zu elements",
            (count * sizeof(uint256)) >> 20, max_size_bytes >> 20, count);
}

void SignatureCache::ComputeEntryECDSA(uint256& entry, const uint256& hash, const std::vector<unsigned char>& vchSig,
                                       const CPubKey& pubkey) const
{
    // Working on a copy leaves the salted state intact for the next entry and lets several threads
    // compute entries without a lock.
    CSHA256 hasher = m_salted_hasher_ecdsa;
    hasher.Write(hash.data(), hash.size())
        .Write(pubkey.data(), pubkey.size())
        .Write(vchSig.data(), vchSig.size())
        .Finalize(entry.data());
}

void SignatureCache::ComputeEntrySchnorr(uint256& entry, const uint256& hash, std::span<const unsigned char> sig,
                                         const XOnlyPubKey& pubkey) const
{
    CSHA256 hasher = m_salted_hasher_schnorr;
    hasher.Write(hash.data(), hash.size())
        .Write(pubkey.data(), pubkey.size())
        .Write(sig.data(), sig.size())
        .Finalize(entry.data());
}

bool SignatureCache::Get(const uint256& entry, const bool erase)
{
    std::shared_lock<std::shared_mutex> lock(cs_sigcache);
    return setValid.contains(entry, erase);
}

void SignatureCache::Set(const uint256& entry)
{
    std::unique_lock<std::shared_mutex> lock(cs_sigcache);
    setValid.insert(entry);
}

bool CachingTransactionSignatureChecker::VerifyECDSASignature(const std::vector<unsigned char>& vchSig,
                                                              const CPubKey& pubkey, const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.ComputeEntryECDSA(entry, sighash, vchSig, pubkey);
    // Erase is the opposite of store: a checker that does not add entries releases the ones it
    // hits.
    if (m_signature_cache.Get(entry, !store)) return true;
    // The class qualifier is required, because an unqualified call would come back to this
    // override and recurse.
    if (!TransactionSignatureChecker::VerifyECDSASignature(vchSig, pubkey, sighash)) return false;
    if (store) m_signature_cache.Set(entry);
    return true;
}

bool CachingTransactionSignatureChecker::VerifySchnorrSignature(std::span<const unsigned char> sig,
                                                                const XOnlyPubKey& pubkey,
                                                                const uint256& sighash) const
{
    uint256 entry;
    m_signature_cache.ComputeEntrySchnorr(entry, sighash, sig, pubkey);
    if (m_signature_cache.Get(entry, !store)) return true;
    if (!TransactionSignatureChecker::VerifySchnorrSignature(sig, pubkey, sighash)) return false;
    // Reached only after a successful verification, so a later hit can stand in for one.
    if (store) m_signature_cache.Set(entry);
    return true;
}
