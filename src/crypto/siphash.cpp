/*
 * Computes a keyed 64-bit hash over four state words, XORing the key into fixed constants to
 * start. Both classes feed 8-byte words through Absorb and end in Finish, which takes the last
 * word with the length in its top byte. CSipHasher collects loose bytes in tmp until a word is
 * full, while PresaltedSipHasher works on copies of its keyed state.
 */
#include <crypto/siphash.h>

#include <crypto/common.h>
#include <util/check.h>

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace {

// The initialisation constants: "somepseudorandomlygeneratedbytes".
constexpr uint64_t C0 = 0x736f6d6570736575ULL;
constexpr uint64_t C1 = 0x646f72616e646f6dULL;
constexpr uint64_t C2 = 0x6c7967656e657261ULL;
constexpr uint64_t C3 = 0x7465646279746573ULL;

inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

inline void Absorb(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t m)
{
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
}

// The state arrives by value, so the caller's copy survives and CSipHasher can keep writing
// afterwards.
inline uint64_t Finish(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t last)
{
    Absorb(v0, v1, v2, v3, last);
    v2 ^= 0xFF;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

CSipHasher::CSipHasher(uint64_t k0, uint64_t k1)
    : v{k0 ^ C0, k1 ^ C1, k0 ^ C2, k1 ^ C3}, tmp{0}, m_count{0}
{
}

CSipHasher& CSipHasher::Write(uint64_t data)
{
    // On a word boundary tmp is empty, so absorbing directly skips no pending bytes.
    Assert(m_count % 8 == 0);
    Absorb(v[0], v[1], v[2], v[3], data);
    m_count += 8;
    return *this;
}

CSipHasher& CSipHasher::Write(std::span<const unsigned char> data)
{
    uint64_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
    uint64_t t = tmp;
    // Wrapping at 256 keeps c % 8 right, since 256 is a multiple of 8.
    uint8_t c = m_count;
    for (unsigned char b : data) {
        // The first byte lands in bits 0 to 7, the third in bits 16 to 23.
        t |= static_cast<uint64_t>(b) << (8 * (c % 8));
        c++;
        if (c % 8 == 0) {
            Absorb(v0, v1, v2, v3, t);
            t = 0;
        }
    }
    v[0] = v0;
    v[1] = v1;
    v[2] = v2;
    v[3] = v3;
    tmp = t;
    m_count = c;
    return *this;
}

uint64_t CSipHasher::Finalize() const
{
    // At most 7 bytes are pending, in bits 0 to 55, so the count never overlaps them.
    return Finish(v[0], v[1], v[2], v[3], tmp | static_cast<uint64_t>(m_count) << 56);
}

PresaltedSipHasher::PresaltedSipHasher(uint64_t k0, uint64_t k1) noexcept
    : v{k0 ^ C0, k1 ^ C1, k0 ^ C2, k1 ^ C3}
{
}

uint64_t PresaltedSipHasher::operator()(const uint256& val) const noexcept
{
    uint64_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
    const unsigned char* p = val.data();
    Absorb(v0, v1, v2, v3, ReadLE64(p));
    Absorb(v0, v1, v2, v3, ReadLE64(p + 8));
    Absorb(v0, v1, v2, v3, ReadLE64(p + 16));
    Absorb(v0, v1, v2, v3, ReadLE64(p + 24));
    // 32 bytes fill four words exactly, leaving only the length.
    return Finish(v0, v1, v2, v3, uint64_t{32} << 56);
}

uint64_t PresaltedSipHasher::operator()(const uint256& val, uint32_t extra) const noexcept
{
    uint64_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3];
    const unsigned char* p = val.data();
    Absorb(v0, v1, v2, v3, ReadLE64(p));
    Absorb(v0, v1, v2, v3, ReadLE64(p + 8));
    Absorb(v0, v1, v2, v3, ReadLE64(p + 16));
    Absorb(v0, v1, v2, v3, ReadLE64(p + 24));
    // The length is 32 + 4, and extra takes the low 32 bits as the tail bytes.
    return Finish(v0, v1, v2, v3, (uint64_t{36} << 56) | extra);
}
