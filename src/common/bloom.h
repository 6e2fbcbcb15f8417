// The BIP37 transaction filter a light client loads into its connection
// ("filterload"). Byte form: the bit array as a byte string, the number of
// hash functions (uint32), the tweak (uint32) and the flags byte.
//
// Bit i of the array is bit (i mod 8) of byte (i div 8). The low two bits of
// m_flags choose the update mode; the other bits are carried unread. A filter
// from the network is usable only within 36000 bytes and 50 hash functions;
// reading does not enforce that, the receiver checks it.
//
// A plain value without locking; its owner serializes access.
#ifndef VELTRIX_COMMON_BLOOM_H
#define VELTRIX_COMMON_BLOOM_H

#include <serialize.h>

#include <cstdint>
#include <span>
#include <vector>

class COutPoint;
class CTransaction;

// What a matching output adds to the filter (the low two bits of m_flags;
// 3 acts as None).
enum class BloomUpdateMode : uint8_t {
    None = 0,
    All = 1,
    PubKeyOnly = 2,
};
inline constexpr uint8_t BLOOM_UPDATE_MASK{3};

// Limits of a filter from the network.
inline constexpr unsigned int MAX_BLOOM_FILTER_SIZE{36000};
inline constexpr unsigned int MAX_HASH_FUNCS{50};

class CBloomFilter
{
public:
    CBloomFilter() = default;
    // Sized for n elements at false-positive rate fp_rate, capped at the
    // network limits.
    CBloomFilter(uint32_t n, double fp_rate, uint32_t tweak, uint8_t flags);

    // An empty filter holds nothing and matches everything.
    void insert(std::span<const unsigned char> key);
    bool contains(std::span<const unsigned char> key) const;
    // The 36-byte key: txid, then the index as uint32 little-endian.
    void insert(const COutPoint& outpoint);
    bool contains(const COutPoint& outpoint) const;
    bool IsWithinSizeLimits() const { return m_data.size() <= MAX_BLOOM_FILTER_SIZE && m_hash_funcs <= MAX_HASH_FUNCS; }
    // Whether the transaction matches; may insert its matched outpoints.
    bool IsRelevantAndUpdate(const CTransaction& tx);

    std::vector<unsigned char> m_data;
    uint32_t m_hash_funcs{0};
    uint32_t m_tweak{0};
    uint8_t m_flags{0};

    SERIALIZE_METHODS(CBloomFilter, obj) { READWRITE(obj.m_data, obj.m_hash_funcs, obj.m_tweak, obj.m_flags); }
};

// A bounded set of recently inserted keys: it remembers at least the last
// n keys (more, until about 1.5 n later) in fixed memory, with about fp_rate
// false positives. Positions carry 2-bit generation codes cycling 1, 2, 3;
// starting a generation clears the positions of three generations ago.
//
// Not thread-safe: the owner locks.
class CRollingBloomFilter
{
public:
    CRollingBloomFilter(unsigned int nElements, double nFPRate);

    void insert(std::span<const unsigned char> vKey);
    bool contains(std::span<const unsigned char> vKey) const;
    // Forgets everything and draws a new tweak.
    void reset();

    int HashFuncs() const { return m_hash_funcs; }
    size_t Words() const { return m_data.size(); }
    int Generation() const { return m_generation; }

private:
    int m_entries_per_generation;
    int m_entries_this_generation;
    int m_generation;
    std::vector<uint64_t> m_data;
    unsigned int m_tweak;
    int m_hash_funcs;
};

#endif // VELTRIX_COMMON_BLOOM_H
