// ChaCha20 (RFC 8439) in three layers:
//  - ChaCha20Core generates whole 64-byte blocks from key, nonce and block
//    counter, and keeps nothing else;
//  - ChaCha20 is the byte-granular stream cipher on top of it, keeping the
//    unused tail of its last block for the next call;
//  - FSChaCha20 crypts a sequence of short messages and replaces its own key,
//    taken from its keystream, after every `rekey_interval` messages, so a
//    later key compromise does not expose earlier messages.
// The block counter and the first nonce part act together as one 64-bit
// counter (counter low): a stream longer than 2^32 blocks runs on into the
// next first nonce part instead of wrapping. Running time does not depend on
// key or data. Runs of whole blocks are generated 8 at a time with AVX2 where
// the processor has it, else 4 at a time with SSE2.
// Not thread-safe: each object belongs to one thread at a time. Every object
// wipes its key material when destroyed.
#ifndef VELTRIX_CRYPTO_CHACHA20_H
#define VELTRIX_CRYPTO_CHACHA20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

// 96-bit nonce: the first (32-bit) part is RFC 8439 nonce bytes 0-3, the
// second (64-bit) part bytes 4-11, both little-endian.
using ChaCha20Nonce = std::pair<uint32_t, uint64_t>;

class ChaCha20Core
{
public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned BLOCKLEN{64};

    // Nonce (0, 0), block counter 0.
    explicit ChaCha20Core(std::span<const std::byte> key) noexcept;
    ChaCha20Core(const ChaCha20Core&) = delete;
    ChaCha20Core& operator=(const ChaCha20Core&) = delete;
    ~ChaCha20Core();

    // Replaces the key and resets nonce and counter to zero.
    void SetKey(std::span<const std::byte> key) noexcept;
    // Positions at `block_counter` of `nonce`.
    void Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept;

    // The next output.size() / 64 keystream blocks; the size must be a whole
    // number of blocks.
    void Keystream(std::span<std::byte> output) noexcept;
    // in_bytes XOR keystream, whole blocks only; in place (same buffer) is
    // fine, any other overlap is not.
    void Crypt(std::span<const std::byte> in_bytes, std::span<std::byte> out_bytes) noexcept;

private:
    // Words 4-15 of the RFC 8439 state: key, block counter, nonce.
    std::array<uint32_t, 12> m_input;
};

class ChaCha20
{
public:
    static constexpr unsigned KEYLEN{ChaCha20Core::KEYLEN};

    // Nonce (0, 0), block counter 0.
    explicit ChaCha20(std::span<const std::byte> key) noexcept;
    ChaCha20(const ChaCha20&) = delete;
    ChaCha20& operator=(const ChaCha20&) = delete;
    ~ChaCha20();

    // Replaces the key; nonce and counter go back to zero and unused
    // keystream bytes are wiped.
    void SetKey(std::span<const std::byte> key) noexcept;
    // Positions at the start of block `block_counter`, dropping unused bytes.
    void Seek(ChaCha20Nonce nonce, uint32_t block_counter) noexcept;

    // Any number of next keystream bytes.
    void Keystream(std::span<std::byte> output) noexcept;
    // input XOR the next keystream bytes; input and output may be the same
    // buffer.
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

private:
    ChaCha20Core m_aligned;
    std::array<std::byte, ChaCha20Core::BLOCKLEN> m_buffer;
    // Unused keystream bytes: the last m_bufleft bytes of m_buffer.
    uint32_t m_bufleft{0};
};

class FSChaCha20
{
public:
    static constexpr unsigned KEYLEN{ChaCha20::KEYLEN};

    // Both ends of a connection must construct with the same interval and
    // crypt messages of the same lengths in the same order.
    FSChaCha20(std::span<const std::byte> key, uint32_t rekey_interval) noexcept;
    FSChaCha20(const FSChaCha20&) = delete;
    FSChaCha20& operator=(const FSChaCha20&) = delete;

    // Crypts one message (input and output may be the same buffer), then
    // rekeys when it completes an interval.
    void Crypt(std::span<const std::byte> input, std::span<std::byte> output) noexcept;

private:
    ChaCha20 m_chacha20;
    const uint32_t m_rekey_interval;
    uint32_t m_chunk_counter{0};
    uint64_t m_rekey_counter{0};
};

namespace chacha20_internal {
// Lets tests run the portable multi-block code on processors that would use
// the AVX2 code. Not for use while other threads crypt.
void UsePortableBlocksForTesting(bool portable);
} // namespace chacha20_internal

#endif // VELTRIX_CRYPTO_CHACHA20_H
