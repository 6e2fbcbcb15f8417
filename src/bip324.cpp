/*
 * Sets up and runs the packet encryption of the BIP324 transport. Initialize turns the shared ECDH
 * secret into four direction keys, two garbage terminators and a session id, and must run before
 * the packet methods, which use the ciphers it creates. Each packet then goes through two ciphers,
 * one for the length and one for the rest, whose state moves on with every packet, so both peers
 * must process packets in the same order.
 */
#include <bip324.h>

#include <crypto/hkdf_sha256_32.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>
#include <string>

BIP324Cipher::BIP324Cipher(const CKey& key, std::span<const std::byte> ent32) noexcept
    : m_ecdh_key{key}
{
    m_our_ellswift = m_ecdh_key.EllSwiftCreate(ent32);
}

BIP324Cipher::BIP324Cipher(const CKey& key, const EllSwiftPubKey& pubkey) noexcept
    : m_ecdh_key{key}, m_our_ellswift{pubkey} {}

void BIP324Cipher::Initialize(const EllSwiftPubKey& their_pubkey, bool initiator, bool self_decrypt,
                              const MessageStartChars& message_start) noexcept
{
    // The 24-byte salt text that BIP324 fixes for its key derivation, followed
    // by the network's message start.
    static constexpr unsigned char SALT_TEXT[]{
        0x62, 0x69, 0x74, 0x63, 0x6f, 0x69, 0x6e, 0x5f, 0x76, 0x32, 0x5f, 0x73,
        0x68, 0x61, 0x72, 0x65, 0x64, 0x5f, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74};
    std::string salt(reinterpret_cast<const char*>(SALT_TEXT), sizeof(SALT_TEXT));
    // With the message start in the salt, peers on networks with different message starts derive
    // different keys.
    salt.append(reinterpret_cast<const char*>(message_start.data()), message_start.size());

    ECDHSecret ecdh_secret{m_ecdh_key.ComputeBIP324ECDHSecret(their_pubkey, m_our_ellswift, initiator)};

    CHKDF_SHA256_32 hkdf{UCharCast(ecdh_secret.data()), ecdh_secret.size(), salt};
    std::array<std::byte, 32> hkdf_32b;
    // Returns a view of the one shared buffer: the next call overwrites it, so each key must be
    // used up first.
    auto expand = [&](const char* label) {
        hkdf.Expand32(label, UCharCast(hkdf_32b.data()));
        return std::span<const std::byte>{hkdf_32b};
    };
    // self_decrypt swaps the directions so that a cipher can read its own packets: an initiator
    // then gives the initiator keys to the receiving side.
    const bool side{initiator != self_decrypt};
    if (side) {
        m_send_length_cipher.emplace(expand("initiator_L"), REKEY_INTERVAL);
        m_send_packet_aead.emplace(expand("initiator_P"), REKEY_INTERVAL);
        m_recv_length_cipher.emplace(expand("responder_L"), REKEY_INTERVAL);
        m_recv_packet_aead.emplace(expand("responder_P"), REKEY_INTERVAL);
    } else {
        m_recv_length_cipher.emplace(expand("initiator_L"), REKEY_INTERVAL);
        m_recv_packet_aead.emplace(expand("initiator_P"), REKEY_INTERVAL);
        m_send_length_cipher.emplace(expand("responder_L"), REKEY_INTERVAL);
        m_send_packet_aead.emplace(expand("responder_P"), REKEY_INTERVAL);
    }

    expand("garbage_terminators");
    const auto first{std::span{hkdf_32b}.first(GARBAGE_TERMINATOR_LEN)};
    const auto last{std::span{hkdf_32b}.last(GARBAGE_TERMINATOR_LEN)};
    // Chosen by initiator, not side: self_decrypt does not swap the terminators.
    std::ranges::copy(initiator ? first : last, m_send_terminator.begin());
    std::ranges::copy(initiator ? last : first, m_recv_terminator.begin());

    expand("session_id");
    std::ranges::copy(hkdf_32b, m_session_ident.begin());

    // The HKDF object wipes its pseudo-random key when it goes out of scope.
    MemoryCleanse(ecdh_secret.data(), ecdh_secret.size());
    MemoryCleanse(hkdf_32b.data(), hkdf_32b.size());
    // Drops the private key once everything is derived from it, so Initialize is good for one
    // call.
    m_ecdh_key = CKey{};
}

void BIP324Cipher::Encrypt(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                           std::span<std::byte> output) noexcept
{
    Assert(output.size() == contents.size() + EXPANSION);

    const uint32_t n{static_cast<uint32_t>(contents.size())};
    // Least significant byte first: 300 becomes 0x2C, 0x01, 0x00. The length counts the contents
    // alone and must be below 2^24, as higher bits are not sent.
    const std::byte len[LENGTH_LEN]{std::byte(n & 0xFF), std::byte((n >> 8) & 0xFF), std::byte((n >> 16) & 0xFF)};
    m_send_length_cipher->Crypt(len, output.first(LENGTH_LEN));

    const std::byte header[HEADER_LEN]{ignore ? IGNORE_BIT : std::byte{0}};
    m_send_packet_aead->Encrypt(header, contents, aad, output.subspan(LENGTH_LEN));
}

uint32_t BIP324Cipher::DecryptPacketLength(std::span<const std::byte> input) noexcept
{
    Assert(input.size() == LENGTH_LEN);
    std::byte buf[LENGTH_LEN];
    // Advances the length cipher, so this must run exactly once per packet.
    m_recv_length_cipher->Crypt(input, buf);
    return uint32_t(buf[0]) | (uint32_t(buf[1]) << 8) | (uint32_t(buf[2]) << 16);
}

bool BIP324Cipher::Decrypt(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                           std::span<std::byte> contents) noexcept
{
    // input starts after the length bytes, but EXPANSION includes them, hence the added
    // LENGTH_LEN.
    Assert(input.size() + LENGTH_LEN == contents.size() + EXPANSION);
    std::byte header[HEADER_LEN];
    if (!m_recv_packet_aead->Decrypt(input, aad, header, contents)) return false;
    ignore = (header[0] & IGNORE_BIT) == IGNORE_BIT;
    return true;
}
