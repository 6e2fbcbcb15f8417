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

class CBloomFilter
{
public:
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

private:
    int m_entries_per_generation;
    int m_entries_this_generation;
    int m_generation;
    std::vector<uint64_t> m_data;
    unsigned int m_tweak;
    int m_hash_funcs;
};

#endif // VELTRIX_COMMON_BLOOM_H
