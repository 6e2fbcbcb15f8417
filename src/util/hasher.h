// Hash functors for the hash tables whose keys peers choose (transaction
// ids, outpoints, scripts, filter elements). Each functor draws fresh SipHash
// keys from the random source when it is made, so nobody outside the process
// can predict bucket placement and force collisions.
//
// The 256-bit hashers keep an already keyed SipHash state (they sit on the
// hottest mempool and coins-cache paths); the byte hashers keep the two keys
// and key a fresh SipHash per call. The constructors taking keys are for
// reproducible tables and tests.
//
// Thread-safe: a functor never changes after construction and may be used
// from any thread. Construction draws from the (thread-safe) random source.
#ifndef VELTRIX_UTIL_HASHER_H
#define VELTRIX_UTIL_HASHER_H

#include <crypto/siphash.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/transaction_identifier.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class SaltedUint256Hasher
{
    const PresaltedSipHasher m_hasher;

public:
    SaltedUint256Hasher();
    SaltedUint256Hasher(uint64_t k0, uint64_t k1) noexcept : m_hasher{k0, k1} {}

    size_t operator()(const uint256& hash) const noexcept { return m_hasher(hash); }
};

class SaltedTxidHasher
{
    const PresaltedSipHasher m_hasher;

public:
    SaltedTxidHasher();
    SaltedTxidHasher(uint64_t k0, uint64_t k1) noexcept : m_hasher{k0, k1} {}

    size_t operator()(const Txid& txid) const noexcept { return m_hasher(txid.ToUint256()); }
};

class SaltedWtxidHasher
{
    const PresaltedSipHasher m_hasher;

public:
    SaltedWtxidHasher();
    SaltedWtxidHasher(uint64_t k0, uint64_t k1) noexcept : m_hasher{k0, k1} {}

    size_t operator()(const Wtxid& wtxid) const noexcept { return m_hasher(wtxid.ToUint256()); }
};

class SaltedOutpointHasher
{
    const PresaltedSipHasher m_hasher;

public:
    // deterministic: the same fixed keys in every run, so a table iterates
    // in a reproducible order. The node's own tables pass false.
    explicit SaltedOutpointHasher(bool deterministic = false);
    SaltedOutpointHasher(uint64_t k0, uint64_t k1) noexcept : m_hasher{k0, k1} {}

    // The txid's 32 bytes followed by the output index.
    size_t operator()(const COutPoint& id) const noexcept { return m_hasher(id.hash.ToUint256(), id.n); }
};

class SaltedSipHasher
{
    const uint64_t m_k0;
    const uint64_t m_k1;

public:
    SaltedSipHasher();
    SaltedSipHasher(uint64_t k0, uint64_t k1) noexcept : m_k0{k0}, m_k1{k1} {}

    size_t operator()(std::span<const unsigned char> data) const;
};

class ByteVectorHash
{
    const uint64_t m_k0;
    const uint64_t m_k1;

public:
    ByteVectorHash();
    ByteVectorHash(uint64_t k0, uint64_t k1) noexcept : m_k0{k0}, m_k1{k1} {}

    size_t operator()(const std::vector<unsigned char>& input) const;
};

#endif // VELTRIX_UTIL_HASHER_H
