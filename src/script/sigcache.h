// SignatureCache remembers signatures that verified, so block validation does
// not verify again what mempool acceptance (or an earlier block attempt)
// already did. An entry is a salted SHA-256 of (sighash, public key,
// signature); the salt is a random nonce drawn at construction, so nobody
// outside the process can aim entries at chosen slots. ECDSA and Schnorr
// entries use different salts and can never match each other.
//
// CachingTransactionSignatureChecker is the checker validation builds for one
// input: it answers from the cache first and verifies only on a miss. With
// `store` set it adds what it verified; with `store` clear it only consumes:
// a hit marks the entry erasable (block connection, where the signature will
// not be seen again). Failures are never cached.
//
// Thread-safety: a SignatureCache is shared by the script-check workers, the
// message handler and RPC threads. Lookups hold cs_sigcache shared and may run
// together; insertions hold it exclusively. A checker belongs to one thread.
#ifndef VELTRIX_SCRIPT_SIGCACHE_H
#define VELTRIX_SCRIPT_SIGCACHE_H

#include <consensus/amount.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <cuckoocache.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

class CPubKey;
class XOnlyPubKey;

// Entries are already uniform salted hashes: their eight little-endian words
// serve directly as the eight cuckoo positions.
struct SignatureCacheHasher {
    std::array<uint32_t, 8> operator()(const uint256& key) const noexcept
    {
        std::array<uint32_t, 8> words;
        for (size_t i = 0; i < 8; ++i) words[i] = ReadLE32(key.data() + 4 * i);
        return words;
    }
};

class SignatureCache
{
    // Each has absorbed exactly one 64-byte block: the nonce and a suffix.
    CSHA256 m_salted_hasher_ecdsa;
    CSHA256 m_salted_hasher_schnorr;
    CuckooCache::cache<uint256, SignatureCacheHasher> setValid;
    std::shared_mutex cs_sigcache;

public:
    // Room for max_size_bytes / 32 entries (at least 2). Logs its size.
    explicit SignatureCache(size_t max_size_bytes);

    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    // vchSig without the hash-type byte.
    void ComputeEntryECDSA(uint256& entry, const uint256& hash, const std::vector<unsigned char>& vchSig,
                           const CPubKey& pubkey) const;
    void ComputeEntrySchnorr(uint256& entry, const uint256& hash, std::span<const unsigned char> sig,
                             const XOnlyPubKey& pubkey) const;

    // Whether the entry is cached; with erase, a hit marks it collectable.
    bool Get(const uint256& entry, bool erase);
    void Set(const uint256& entry);
};

class CachingTransactionSignatureChecker : public TransactionSignatureChecker
{
private:
    bool store;
    SignatureCache& m_signature_cache;

public:
    // txToIn, txdataIn and signature_cache must outlive the checker. Missing
    // signature-hash data is a fatal error: validation always provides it.
    CachingTransactionSignatureChecker(const CTransaction* txToIn, unsigned int nInIn, const CAmount& amountIn,
                                       bool storeIn, SignatureCache& signature_cache,
                                       const PrecomputedTransactionData& txdataIn)
        : TransactionSignatureChecker(txToIn, nInIn, amountIn, txdataIn, MissingDataBehavior::ASSERT_FAIL),
          store(storeIn), m_signature_cache(signature_cache)
    {
    }

    bool VerifyECDSASignature(const std::vector<unsigned char>& vchSig, const CPubKey& vchPubKey,
                              const uint256& sighash) const override;
    bool VerifySchnorrSignature(std::span<const unsigned char> sig, const XOnlyPubKey& pubkey,
                                const uint256& sighash) const override;
};

#endif // VELTRIX_SCRIPT_SIGCACHE_H
