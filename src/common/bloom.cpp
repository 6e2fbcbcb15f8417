/*
 * Implements two probabilistic key sets over one seeded hash: a fixed bit array and a rolling set
 * that forgets old keys. In both, insert and contains must derive the same positions from a key,
 * so they share the hash, the tweak and the function count. The plain set reduces a hash by modulo
 * and sets single bits. The rolling one stores a two-bit generation code across a pair of words,
 * and insert itself retires the oldest generation.
 */
#include <common/bloom.h>

#include <hash.h>
#include <random.h>

#include <algorithm>
#include <cmath>

namespace {
inline uint32_t RollingBloomHash(unsigned int nHashNum, uint32_t nTweak, std::span<const unsigned char> vDataToHash)
{
    // Index and tweak form the seed, wrapping modulo 2^32; another multiplier would disagree with
    // filters built by BIP37 peers.
    return MurmurHash3(nHashNum * 0xFBA4C795 + nTweak, vDataToHash);
}

// Maps x uniformly onto [0, n) with a multiply and a shift.
inline uint32_t FastRange32(uint32_t x, uint32_t n) { return static_cast<uint32_t>((uint64_t{x} * n) >> 32); }
} // namespace

CBloomFilter::CBloomFilter(uint32_t n, double fp_rate, uint32_t tweak, uint8_t flags) : m_tweak{tweak}, m_flags{flags}
{
    constexpr double LN2SQUARED{0.4804530139182014246671025263266649717305529515945455};
    constexpr double LN2{0.6931471805599453094172321214581765680755001343602552};
    const uint32_t bits{static_cast<uint32_t>(-1 / LN2SQUARED * n * std::log(fp_rate))};
    m_data.assign(std::min<uint32_t>(bits, MAX_BLOOM_FILTER_SIZE * 8) / 8, 0);
    // The empty check also avoids dividing by n = 0. For n = 10 and fp_rate = 0.01, 95 bits become
    // 11 bytes; the integer quotient 88 / 10 is 8, and 8 * LN2 truncates to 5 functions.
    m_hash_funcs = m_data.empty() ? 0 : std::min<uint32_t>(static_cast<uint32_t>(m_data.size() * 8 / n * LN2), MAX_HASH_FUNCS);
}

void CBloomFilter::insert(std::span<const unsigned char> key)
{
    if (m_data.empty()) return;
    for (unsigned int i = 0; i < m_hash_funcs; ++i) {
        const uint32_t bit{static_cast<uint32_t>(RollingBloomHash(i, m_tweak, key) % (m_data.size() * 8))};
        m_data[bit >> 3] |= (1 << (7 & bit));
    }
}

bool CBloomFilter::contains(std::span<const unsigned char> key) const
{
    if (m_data.empty()) return true;
    for (unsigned int i = 0; i < m_hash_funcs; ++i) {
        const uint32_t bit{static_cast<uint32_t>(RollingBloomHash(i, m_tweak, key) % (m_data.size() * 8))};
        if (!(m_data[bit >> 3] & (1 << (7 & bit)))) return false;
    }
    return true;
}

CRollingBloomFilter::CRollingBloomFilter(unsigned int nElements, double fpRate)
{
    const double logFpRate = std::log(fpRate);
    // round() rounds half away from zero.
    m_hash_funcs = std::max(1, std::min(static_cast<int>(std::round(logFpRate / std::log(0.5))), 50));
    // Half, rounded up, suffices: a new generation wipes only the oldest of three, leaving two
    // full ones.
    m_entries_per_generation = static_cast<int>((nElements + 1) / 2);
    const uint32_t nMaxElements = m_entries_per_generation * 3;
    const uint32_t nFilterBits = static_cast<uint32_t>(
        std::ceil(-1.0 * m_hash_funcs * nMaxElements / std::log(1.0 - std::exp(logFpRate / m_hash_funcs))));
    m_data.clear();
    // Two words serve 64 positions, so 1439 bits need 23 pairs, or 46 words.
    m_data.resize(((nFilterBits + 63) / 64) << 1);
    reset();
}

void CRollingBloomFilter::insert(std::span<const unsigned char> vKey)
{
    if (m_entries_this_generation == m_entries_per_generation) {
        m_entries_this_generation = 0;
        m_generation++;
        if (m_generation == 4) m_generation = 1;
        const uint64_t nGenerationMask1 = 0 - static_cast<uint64_t>(m_generation & 1);
        const uint64_t nGenerationMask2 = 0 - static_cast<uint64_t>(m_generation >> 1);
        // Clear the positions holding the new generation's code.
        for (uint32_t p = 0; p < m_data.size(); p += 2) {
            const uint64_t p1 = m_data[p], p2 = m_data[p + 1];
            // A mask bit is 0 only where both words match the new code; for generation 2, that is
            // low bit 0 and high bit 1.
            const uint64_t mask = (p1 ^ nGenerationMask1) | (p2 ^ nGenerationMask2);
            m_data[p] = p1 & mask;
            m_data[p + 1] = p2 & mask;
        }
    }
    m_entries_this_generation++;

    // Hash first and prefetch each word pair, so the scattered writes wait
    // on memory while the remaining hashes run.
    uint32_t hashes[50];
    for (int n = 0; n < m_hash_funcs; n++) {
        hashes[n] = RollingBloomHash(n, m_tweak, vKey);
        __builtin_prefetch(&m_data[FastRange32(hashes[n], m_data.size()) & ~1U], 1);
    }
    for (int n = 0; n < m_hash_funcs; n++) {
        const uint32_t h = hashes[n];
        // The low six bits pick the bit, while FastRange32 depends mainly on the high ones,
        // keeping the two choices nearly independent.
        const int bit = h & 0x3F;
        const uint32_t pos = FastRange32(h, m_data.size());
        // Both code bits are replaced, so a position shared with an older key moves to the current
        // generation.
        m_data[pos & ~1U] = (m_data[pos & ~1U] & ~(uint64_t{1} << bit)) | (static_cast<uint64_t>(m_generation & 1)) << bit;
        m_data[pos | 1] = (m_data[pos | 1] & ~(uint64_t{1} << bit)) | (static_cast<uint64_t>(m_generation >> 1)) << bit;
    }
}

bool CRollingBloomFilter::contains(std::span<const unsigned char> vKey) const
{
    for (int n = 0; n < m_hash_funcs; n++) {
        const uint32_t h = RollingBloomHash(n, m_tweak, vKey);
        const int bit = h & 0x3F;
        const uint32_t pos = FastRange32(h, m_data.size());
        if (!(((m_data[pos & ~1U] | m_data[pos | 1]) >> bit) & 1)) return false;
    }
    return true;
}

void CRollingBloomFilter::reset()
{
    m_tweak = FastRandomContext().Rand32();
    m_entries_this_generation = 0;
    // Code 0 marks an unwritten position, so generations start at 1.
    m_generation = 1;
    std::fill(m_data.begin(), m_data.end(), 0);
}
