// Poly1305 one-time authenticator (RFC 8439 section 2.5). A key must
// authenticate one message only; the ChaCha20-Poly1305 constructions derive
// a fresh one per message. The arithmetic has no data-dependent branches or
// table look-ups, so its running time depends only on the message length.
// Long messages go four blocks at a time through AVX2 code where the
// processor has it.
// Not thread-safe: each object belongs to one thread at a time.
#ifndef VELTRIX_CRYPTO_POLY1305_H
#define VELTRIX_CRYPTO_POLY1305_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class Poly1305
{
public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned TAGLEN{16};

    // key: r (clamped here) followed by s.
    explicit Poly1305(std::span<const std::byte> key) noexcept;
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    // Absorbs more message bytes; pieces of any size give the same tag as
    // one call on their concatenation.
    Poly1305& Update(std::span<const std::byte> msg) noexcept;

    // Writes the 16-byte tag and wipes the key and accumulator; the object is
    // done after this.
    void Finalize(std::span<std::byte> out) noexcept;

private:
    void Blocks(const std::byte* data, size_t count, uint64_t hibit) noexcept;

    struct Secrets {
        // r in radix 2^64 (r1 is a multiple of 4 after clamping, so 2^128 * r1
        // folds back modulo 2^130 - 5 as s1 = 5 * r1 / 4).
        uint64_t r0, r1, s1;
        // The accumulator, partially reduced: h0 + h1 * 2^64 + h2 * 2^128.
        uint64_t h0, h1, h2;
        // s, the second half of the key.
        uint64_t pad0, pad1;
        // r, r^2, r^3 and r^4 in radix 2^26, for the four-block code; made
        // on first use (powers_ready).
        uint32_t powers[4][5];
        bool powers_ready;
    } m_secrets;
    size_t m_leftover{0};
    std::array<std::byte, 16> m_buffer{};
};

namespace poly1305_internal {
// Lets tests run the portable code on processors that would use the AVX2
// code. Not for use while other threads authenticate.
void UsePortableBlocksForTesting(bool portable);
} // namespace poly1305_internal

#endif // VELTRIX_CRYPTO_POLY1305_H
