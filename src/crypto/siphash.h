// SipHash-2-4 (2 rounds per 8-byte word, 4 finalisation rounds, 128-bit key,
// 64-bit result).
//
// CSipHasher is the general incremental form: bytes and 64-bit words may be
// mixed, as long as a word starts on an 8-byte boundary of the message.
// PresaltedSipHasher keys once and then hashes a uint256 (optionally followed
// by a 32-bit word) in straight-line code; it backs the salted hashers of the
// node's hash tables.
//
// Thread-safety: a CSipHasher belongs to one thread at a time. A
// PresaltedSipHasher never changes after construction and may be shared by
// any number of threads.
#ifndef VELTRIX_CRYPTO_SIPHASH_H
#define VELTRIX_CRYPTO_SIPHASH_H

#include <uint256.h>

#include <cstdint>
#include <span>

class CSipHasher
{
    uint64_t v[4];
    uint64_t tmp;
    uint8_t m_count; // bytes written, modulo 256: the SipHash length byte

public:
    CSipHasher(uint64_t k0, uint64_t k1);
    // Appends the word least significant byte first. Only at a multiple of 8
    // bytes; anything else is a programming error and stops the process.
    CSipHasher& Write(uint64_t data);
    CSipHasher& Write(std::span<const unsigned char> data);
    // The hash of everything written so far; the hasher can go on after it.
    uint64_t Finalize() const;
};

class PresaltedSipHasher
{
    uint64_t v[4];

public:
    PresaltedSipHasher(uint64_t k0, uint64_t k1) noexcept;
    // SipHash of val's 32 bytes.
    uint64_t operator()(const uint256& val) const noexcept;
    // SipHash of val's 32 bytes followed by extra's 4 bytes, little-endian.
    uint64_t operator()(const uint256& val, uint32_t extra) const noexcept;
};

#endif // VELTRIX_CRYPTO_SIPHASH_H
