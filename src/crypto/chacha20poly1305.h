// ChaCha20-Poly1305 authenticated encryption (RFC 8439 section 2.8), and a
// forward-secure form for the encrypted peer-to-peer transport.
//
// AEADChaCha20Poly1305 takes the plaintext in two parts so a packet's header
// and body need not be copied into one buffer; the ciphertext is that of
// their concatenation followed by a 16-byte tag.
//
// FSChaCha20Poly1305 derives each packet's nonce from its own packet counter
// and rekey counter and replaces its key after every `rekey_interval`
// packets. Sender and receiver stay in step only if they handle the same
// packets in the same order; a packet that fails authentication still uses
// up its nonce.
//
// Tag checks run in constant time. Not thread-safe: each object belongs to
// one thread at a time. Key material is wiped on destruction.
#ifndef VELTRIX_CRYPTO_CHACHA20POLY1305_H
#define VELTRIX_CRYPTO_CHACHA20POLY1305_H

#include <crypto/chacha20.h>
#include <crypto/poly1305.h>

#include <cstddef>
#include <cstdint>
#include <span>

class AEADChaCha20Poly1305
{
public:
    static constexpr unsigned KEYLEN{32};
    static constexpr unsigned EXPANSION{Poly1305::TAGLEN};

    explicit AEADChaCha20Poly1305(std::span<const std::byte> key) noexcept;
    AEADChaCha20Poly1305(const AEADChaCha20Poly1305&) = delete;
    AEADChaCha20Poly1305& operator=(const AEADChaCha20Poly1305&) = delete;

    void SetKey(std::span<const std::byte> key) noexcept;

    // cipher receives the encryption of plain1 then plain2, then the tag;
    // its size must be plain1.size() + plain2.size() + EXPANSION. A nonce
    // must never be used twice with one key.
    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                 std::span<const std::byte> aad, ChaCha20Nonce nonce, std::span<std::byte> cipher) noexcept;

    // Checks the tag; only when it is authentic writes the plaintext, split
    // by the sizes of plain1 and plain2, and returns true. On false neither
    // output is touched.
    [[nodiscard]] bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad, ChaCha20Nonce nonce,
                               std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept;

    // The keystream that encryption under `nonce` XORs onto a plaintext.
    void Keystream(ChaCha20Nonce nonce, std::span<std::byte> output) noexcept;

private:
    ChaCha20 m_chacha20;
};

class FSChaCha20Poly1305
{
public:
    static constexpr unsigned KEYLEN{AEADChaCha20Poly1305::KEYLEN};
    static constexpr unsigned EXPANSION{AEADChaCha20Poly1305::EXPANSION};

    FSChaCha20Poly1305(std::span<const std::byte> key, uint32_t rekey_interval) noexcept;
    FSChaCha20Poly1305(const FSChaCha20Poly1305&) = delete;
    FSChaCha20Poly1305& operator=(const FSChaCha20Poly1305&) = delete;

    // Encrypts one packet under the current nonce, then moves to the next.
    void Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                 std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept;
    // Decrypts one packet under the current nonce, then moves to the next
    // whatever the result.
    [[nodiscard]] bool Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                               std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept;
    // Moves to the next packet without crypting, for a skipped packet.
    void NextPacket() noexcept;

private:
    // Derives the next epoch's key from the current one.
    void Rekey() noexcept;
    ChaCha20Nonce Nonce() const noexcept { return {m_packet_counter, m_rekey_counter}; }

    AEADChaCha20Poly1305 m_aead;
    const uint32_t m_rekey_interval;
    uint32_t m_packet_counter{0};
    uint64_t m_rekey_counter{0};
};

#endif // VELTRIX_CRYPTO_CHACHA20POLY1305_H
