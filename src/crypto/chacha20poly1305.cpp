/*
 * Encrypts and authenticates data with one ChaCha20 stream per nonce: block 0 supplies the
 * one-time Poly1305 key and the payload is XORed with the blocks from 1 on. Encryption writes the
 * ciphertext first and then tags it; decryption recomputes the tag before it writes any plaintext.
 * The forward-secure class supplies the nonce from its counters, advances them after each packet
 * and draws its next key from its own keystream. The cipher's stream position is shared state, so
 * the order of the Seek calls matters.
 */
#include <crypto/chacha20poly1305.h>

#include <crypto/common.h>
#include <support/cleanse.h>
#include <util/check.h>


namespace {

// The cipher must stand at block 0 of the nonce; it is left at block 1 with
// no keystream bytes held back.
void ComputeTag(ChaCha20& chacha20, std::span<const std::byte> aad, std::span<const std::byte> cipher,
                std::span<std::byte, Poly1305::TAGLEN> tag)
{
    static constexpr std::byte PADDING[16]{};
    std::byte first_block[64];
    // Draws the whole 64-byte block though only 32 bytes become the key, so that the stream then
    // stands at block 1, where Decrypt continues.
    chacha20.Keystream(first_block);
    Poly1305 poly1305{std::span{first_block}.first<Poly1305::KEYLEN>()};
    MemoryCleanse(first_block, sizeof(first_block));

    // The outer % 16 adds nothing when the data already ends on a 16-byte boundary: 20 bytes get
    // (16 - 4) % 16 = 12 zeros, 32 bytes get 16 % 16 = 0.
    poly1305.Update(aad).Update(std::span{PADDING}.first((16 - aad.size() % 16) % 16));
    poly1305.Update(cipher).Update(std::span{PADDING}.first((16 - cipher.size() % 16) % 16));
    std::byte lengths[16];
    WriteLE64(reinterpret_cast<unsigned char*>(lengths), aad.size());
    WriteLE64(reinterpret_cast<unsigned char*>(lengths) + 8, cipher.size());
    poly1305.Update(lengths);
    poly1305.Finalize(tag);
}

} // namespace

// The stream cipher checks the key size ("key.size() == KEYLEN").
AEADChaCha20Poly1305::AEADChaCha20Poly1305(std::span<const std::byte> key) noexcept : m_chacha20(key) {}

void AEADChaCha20Poly1305::SetKey(std::span<const std::byte> key) noexcept
{
    m_chacha20.SetKey(key);
}

void AEADChaCha20Poly1305::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                   std::span<const std::byte> aad, ChaCha20Nonce nonce,
                                   std::span<std::byte> cipher) noexcept
{
    Assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Crypt(plain1, cipher.first(plain1.size()));
    m_chacha20.Crypt(plain2, cipher.subspan(plain1.size(), plain2.size()));
    // The tag covers the ciphertext, so it comes after both Crypt calls, and the stream must go
    // back to block 0 for the tag key.
    m_chacha20.Seek(nonce, 0);
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), cipher.last<EXPANSION>());
}

bool AEADChaCha20Poly1305::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                   ChaCha20Nonce nonce, std::span<std::byte> plain1,
                                   std::span<std::byte> plain2) noexcept
{
    // Also keeps cipher.size() - EXPANSION below from wrapping on input shorter than a tag.
    Assert(cipher.size() == plain1.size() + plain2.size() + EXPANSION);
    m_chacha20.Seek(nonce, 0);
    std::byte expected[EXPANSION];
    ComputeTag(m_chacha20, aad, cipher.first(cipher.size() - EXPANSION), expected);
    // Look at every byte whatever the first difference, so timing tells
    // nothing about how much of a forged tag was right.
    const std::span<const std::byte> tag = cipher.last<EXPANSION>();
    std::byte diff{0};
    for (unsigned i = 0; i < EXPANSION; ++i) diff |= expected[i] ^ tag[i];
    if (diff != std::byte{0}) return false;

    // No Seek is needed: ComputeTag left the stream at block 1, where Encrypt began the payload.
    m_chacha20.Crypt(cipher.first(plain1.size()), plain1);
    m_chacha20.Crypt(cipher.subspan(plain1.size(), plain2.size()), plain2);
    return true;
}

void AEADChaCha20Poly1305::Keystream(ChaCha20Nonce nonce, std::span<std::byte> output) noexcept
{
    m_chacha20.Seek(nonce, 1);
    m_chacha20.Keystream(output);
}

FSChaCha20Poly1305::FSChaCha20Poly1305(std::span<const std::byte> key, uint32_t rekey_interval) noexcept
    : m_aead(key), m_rekey_interval(rekey_interval)
{
}

void FSChaCha20Poly1305::Encrypt(std::span<const std::byte> plain1, std::span<const std::byte> plain2,
                                 std::span<const std::byte> aad, std::span<std::byte> cipher) noexcept
{
    m_aead.Encrypt(plain1, plain2, aad, Nonce(), cipher);
    NextPacket();
}

bool FSChaCha20Poly1305::Decrypt(std::span<const std::byte> cipher, std::span<const std::byte> aad,
                                 std::span<std::byte> plain1, std::span<std::byte> plain2) noexcept
{
    const bool ok = m_aead.Decrypt(cipher, aad, Nonce(), plain1, plain2);
    NextPacket();
    return ok;
}

void FSChaCha20Poly1305::NextPacket() noexcept
{
    // With an interval of 3, packets use counters 0, 1 and 2; the third call reaches 3 and rekeys,
    // so the next packet starts at 0 under the new key.
    if (++m_packet_counter == m_rekey_interval) Rekey();
}

void FSChaCha20Poly1305::Rekey() noexcept
{
    // The packet counter never reaches 0xFFFFFFFF, so this keystream is never
    // one that a packet is encrypted with.
    std::byte next[64];
    // Must run before SetKey and before the rekey counter moves, since both ends derive the next
    // key from the old key and old counter.
    m_aead.Keystream({0xFFFFFFFF, m_rekey_counter}, next);
    m_aead.SetKey(std::span{next}.first<KEYLEN>());
    MemoryCleanse(next, sizeof(next));
    ++m_rekey_counter;
    m_packet_counter = 0;
}
