// BIP324Cipher: the cryptographic state of one encrypted (v2) peer
// connection: our ephemeral key, the ElligatorSwift key exchange, the two
// packet-length ciphers and the two packet AEADs (one of each per
// direction), the session id and both garbage terminators.
//
// The owning V2Transport creates it before the first byte is sent (our
// public key goes out first), calls Initialize once when the peer's 64-byte
// key has arrived, and then encrypts and decrypts one packet at a time. Every
// packet advances its direction's length cipher by one message and its AEAD
// by one packet, so DecryptPacketLength must run exactly once per incoming
// packet, before Decrypt. Size mismatches are programming errors (fatal
// assertions); the only runtime failure is a packet that fails
// authentication.
//
// Not thread-safe: the transport serialises every call under its own locks.
#ifndef VELTRIX_BIP324_H
#define VELTRIX_BIP324_H

#include <chainparams.h>
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <key.h>
#include <pubkey.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

class BIP324Cipher
{
public:
    static constexpr unsigned SESSION_ID_LEN{32};
    static constexpr unsigned GARBAGE_TERMINATOR_LEN{16};
    static constexpr unsigned REKEY_INTERVAL{224};
    static constexpr unsigned LENGTH_LEN{3};
    static constexpr unsigned HEADER_LEN{1};
    static constexpr unsigned EXPANSION = LENGTH_LEN + HEADER_LEN + FSChaCha20Poly1305::EXPANSION;
    static constexpr std::byte IGNORE_BIT{0x80};

    // From our private key and 32 bytes of entropy for the encoding.
    BIP324Cipher(const CKey& key, std::span<const std::byte> ent32) noexcept;
    // From our private key and its ready ElligatorSwift encoding.
    BIP324Cipher(const CKey& key, const EllSwiftPubKey& pubkey) noexcept;

    BIP324Cipher(const BIP324Cipher&) = delete;
    BIP324Cipher& operator=(const BIP324Cipher&) = delete;

    const EllSwiftPubKey& OurEllSwiftKey() const noexcept { return m_our_ellswift; }

    // Derives the session from the peer's key. initiator: we opened the
    // connection. self_decrypt (tests only) swaps the directions so that our
    // own packets decrypt. message_start goes into the BIP324 salt; the node
    // passes its network's, the published vectors use the standard's.
    void Initialize(const EllSwiftPubKey& their_pubkey, bool initiator, bool self_decrypt = false,
                    const MessageStartChars& message_start = Params().GetMessageStart()) noexcept;

    // True once Initialize has run.
    explicit operator bool() const noexcept { return m_send_length_cipher.has_value(); }

    // One packet of contents.size() + EXPANSION bytes into output. The
    // contents may lie exactly where their ciphertext goes (at output + 4):
    // encryption in place.
    void Encrypt(std::span<const std::byte> contents, std::span<const std::byte> aad, bool ignore,
                 std::span<std::byte> output) noexcept;

    // The contents length of the next incoming packet, from its 3 length
    // bytes.
    uint32_t DecryptPacketLength(std::span<const std::byte> input) noexcept;

    // input is the packet after its length bytes. True with the contents and
    // ignore set when the tag verifies; false leaves ignore as it was.
    bool Decrypt(std::span<const std::byte> input, std::span<const std::byte> aad, bool& ignore,
                 std::span<std::byte> contents) noexcept;

    std::span<const std::byte> SessionId() const noexcept { return m_session_ident; }
    std::span<const std::byte> SendGarbageTerminator() const noexcept { return m_send_terminator; }
    std::span<const std::byte> ReceiveGarbageTerminator() const noexcept { return m_recv_terminator; }

    // Whether the ephemeral private key is still held (only before Initialize).
    bool HasPrivateKey() const noexcept { return m_ecdh_key.IsValid(); }

private:
    std::optional<FSChaCha20> m_send_length_cipher;
    std::optional<FSChaCha20> m_recv_length_cipher;
    std::optional<FSChaCha20Poly1305> m_send_packet_aead;
    std::optional<FSChaCha20Poly1305> m_recv_packet_aead;

    CKey m_ecdh_key;
    EllSwiftPubKey m_our_ellswift;

    std::array<std::byte, SESSION_ID_LEN> m_session_ident{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_send_terminator{};
    std::array<std::byte, GARBAGE_TERMINATOR_LEN> m_recv_terminator{};
};

#endif // VELTRIX_BIP324_H
