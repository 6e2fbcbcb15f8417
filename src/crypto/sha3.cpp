/*
 * Absorbs a message by XORing it into a 25-lane state eight bytes at a time, permuting the state
 * whenever 17 lanes have been filled. Between calls m_buffer holds the m_bufsize bytes, at most 7,
 * that do not yet make a lane, and m_pos is the next lane to fill, below RATE_LANES. Finalize
 * pads, permutes once more and emits the first four lanes.
 */
#include <crypto/sha3.h>

#include <crypto/common.h>
#include <util/check.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// FIPS 202 3.2.5, produced by its rc(t) LFSR.
constexpr uint64_t RC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Lane j after rho and pi is input lane SRC[j] rotated by RHO[SRC[j]];
// RHO[i] is the FIPS 202 3.2.2 offset of lane i.
constexpr int SRC[25] = {0, 6, 12, 18, 24, 3, 9, 10, 16, 22, 1, 7, 13, 19, 20, 4, 5, 11, 17, 23, 2, 8, 14, 15, 21};
constexpr int RHO[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// One round from `in` into `out`: theta, then rho, pi and chi one output
// row at a time, then iota.
[[gnu::always_inline]] inline void Round(const uint64_t (&in)[25], uint64_t (&out)[25], uint64_t rc)
{
    uint64_t c[5], d[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = in[x] ^ in[x + 5] ^ in[x + 10] ^ in[x + 15] ^ in[x + 20];
#pragma GCC unroll 5
    // d is XORed in as lanes are read below, so `in` stays unmodified.
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
        uint64_t b[5];
#pragma GCC unroll 5
        // For y + x = 1, SRC gives lane 6, so b[1] is in[6] ^ d[1] rotated left by 44.
        for (int x = 0; x < 5; ++x) b[x] = std::rotl(in[SRC[y + x]] ^ d[SRC[y + x] % 5], RHO[SRC[y + x]]);
#pragma GCC unroll 5
        // Each output mixes three lanes of the row, so b must be complete first.
        for (int x = 0; x < 5; ++x) out[y + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
    }
    out[0] ^= rc;
}

} // namespace

void KeccakF(uint64_t (&st)[25])
{
    uint64_t tmp[25];
    // Rounds go in pairs so that the result ends up back in st without a copy.
    for (int round = 0; round < 24; round += 2) {
        Round(st, tmp, RC[round]);
        Round(tmp, st, RC[round + 1]);
    }
}

SHA3_256& SHA3_256::Write(std::span<const unsigned char> data)
{
    // With 3 bytes buffered, 5 or more new ones complete the lane; 4 would just join the buffer at
    // the end.
    if (m_bufsize && data.size() >= sizeof(m_buffer) - m_bufsize) {
        // Complete the lane left over from the previous call.
        std::copy_n(data.begin(), sizeof(m_buffer) - m_bufsize, m_buffer + m_bufsize);
        data = data.subspan(sizeof(m_buffer) - m_bufsize);
        m_state[m_pos++] ^= ReadLE64(m_buffer);
        m_bufsize = 0;
        if (m_pos == RATE_LANES) {
            KeccakF(m_state);
            m_pos = 0;
        }
    }
    // Here either the buffer is empty or fewer than 8 bytes remain, so no lane overtakes buffered
    // bytes.
    while (data.size() >= 8) {
        m_state[m_pos++] ^= ReadLE64(data.data());
        data = data.subspan(8);
        if (m_pos == RATE_LANES) {
            KeccakF(m_state);
            m_pos = 0;
        }
    }
    if (!data.empty()) {
        std::copy(data.begin(), data.end(), m_buffer + m_bufsize);
        m_bufsize += data.size();
    }
    return *this;
}

SHA3_256& SHA3_256::Finalize(std::span<unsigned char> output)
{
    Assert(output.size() == OUTPUT_SIZE);
    // Clears stale bytes behind the tail, which would otherwise enter the hash.
    std::fill(m_buffer + m_bufsize, m_buffer + sizeof(m_buffer), 0);
    m_buffer[m_bufsize] ^= 0x06;
    m_state[m_pos] ^= ReadLE64(m_buffer);
    // Sets the top bit of the rate's last byte. If the 0x06 fell in that same byte, the two
    // combine to 0x86.
    m_state[RATE_LANES - 1] ^= 0x8000000000000000ULL;
    KeccakF(m_state);
    for (unsigned i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
    return *this;
}

SHA3_256& SHA3_256::Reset()
{
    std::fill(std::begin(m_state), std::end(m_state), 0);
    m_bufsize = 0;
    m_pos = 0;
    return *this;
}
