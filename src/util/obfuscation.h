// Obfuscation is the 8-byte XOR key that block, undo and mempool files and
// database values are stored under, so that stored bytes never match
// patterns that virus scanners or other tools react to.
//
// Byte i of a span, applied from key offset k, is XORed with key byte
// (k + i) mod 8, key bytes counted in stored order. The all-zero key is
// inactive: the object tests false and applying it changes nothing.
// Serialized as a byte vector that must hold exactly 8 bytes.
//
// A plain value: no shared state; const members may be used from any thread.
#ifndef VELTRIX_UTIL_OBFUSCATION_H
#define VELTRIX_UTIL_OBFUSCATION_H

#include <crypto/hex_base.h>
#include <tinyformat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <span>
#include <string>
#include <vector>

class Obfuscation
{
public:
    using KeyType = uint64_t;
    static constexpr size_t KEY_SIZE{sizeof(KeyType)};

    Obfuscation() { SetRotations(0); }
    explicit Obfuscation(std::span<const std::byte, KEY_SIZE> key_bytes) { SetRotations(ToKey(key_bytes)); }

    explicit operator bool() const { return m_rotations[0] != 0; }

    void operator()(std::span<std::byte> target, size_t key_offset = 0) const
    {
        if (!*this) return;
        // Unaligned vector loads cost nothing extra on current CPUs, so the
        // wide loops start at the first byte: every 8-byte step from the
        // start applies the same rotation of the key.
        const KeyType rot_key{m_rotations[key_offset % KEY_SIZE]};
        const Lane lane{rot_key, rot_key};
        std::byte* p{target.data()};
        size_t left{target.size()};
        // Four lanes (64 bytes) per pass keep the loads and stores in flight.
        for (; left >= 4 * sizeof(Lane); left -= 4 * sizeof(Lane), p += 4 * sizeof(Lane)) {
            Lane a, b, c, d;
            std::memcpy(&a, p, sizeof(Lane));
            std::memcpy(&b, p + sizeof(Lane), sizeof(Lane));
            std::memcpy(&c, p + 2 * sizeof(Lane), sizeof(Lane));
            std::memcpy(&d, p + 3 * sizeof(Lane), sizeof(Lane));
            a ^= lane;
            b ^= lane;
            c ^= lane;
            d ^= lane;
            std::memcpy(p, &a, sizeof(Lane));
            std::memcpy(p + sizeof(Lane), &b, sizeof(Lane));
            std::memcpy(p + 2 * sizeof(Lane), &c, sizeof(Lane));
            std::memcpy(p + 3 * sizeof(Lane), &d, sizeof(Lane));
        }
        for (; left >= sizeof(Lane); left -= sizeof(Lane), p += sizeof(Lane)) {
            Lane v;
            std::memcpy(&v, p, sizeof(v));
            v ^= lane;
            std::memcpy(p, &v, sizeof(v));
        }
        if (left >= KEY_SIZE) {
            XorWord(std::span{p, KEY_SIZE}, rot_key);
            left -= KEY_SIZE;
            p += KEY_SIZE;
        }
        XorBytes(std::span{p, left}, rot_key);
    }

    // The key bytes in stored order.
    std::array<std::byte, KEY_SIZE> KeyBytes() const
    {
        std::array<std::byte, KEY_SIZE> bytes;
        std::memcpy(bytes.data(), &m_rotations[0], KEY_SIZE);
        return bytes;
    }

    // Lower-case hex of the key bytes in stored order, for log lines.
    std::string HexKey() const
    {
        const auto bytes{KeyBytes()};
        return HexStr(std::span{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const auto bytes{KeyBytes()};
        s << std::vector<std::byte>(bytes.begin(), bytes.end());
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        std::vector<std::byte> bytes;
        s >> bytes;
        if (bytes.size() != KEY_SIZE) {
            throw std::ios_base::failure{tinyformat::format("Obfuscation key size should be exactly %s bytes long", KEY_SIZE)};
        }
        SetRotations(ToKey(std::span<const std::byte, KEY_SIZE>{bytes.data(), KEY_SIZE}));
    }

private:
    // Two key words: 16 bytes, one SSE2 or NEON register.
    using Lane = KeyType __attribute__((vector_size(2 * KEY_SIZE)));

    // m_rotations[k] is the key as a little-endian word rotated right by 8k
    // bits: XORed onto 8 bytes it applies key bytes k, k+1, ..., k+7 (mod 8).
    std::array<KeyType, KEY_SIZE> m_rotations;

    void SetRotations(KeyType key)
    {
        for (size_t i{0}; i < KEY_SIZE; ++i) m_rotations[i] = std::rotr(key, int(8 * i));
    }

    static KeyType ToKey(std::span<const std::byte, KEY_SIZE> key_bytes)
    {
        KeyType key;
        std::memcpy(&key, key_bytes.data(), KEY_SIZE);
        return key;
    }

    static void XorWord(std::span<std::byte> target, KeyType key)
    {
        KeyType raw;
        std::memcpy(&raw, target.data(), KEY_SIZE);
        raw ^= key;
        std::memcpy(target.data(), &raw, KEY_SIZE);
    }

    static void XorBytes(std::span<std::byte> target, KeyType key)
    {
        // Fewer than 8 bytes; byte j takes the key word's byte j.
        for (size_t j{0}; j < target.size(); ++j) target[j] ^= std::byte(key >> (8 * j));
    }
};

#endif // VELTRIX_UTIL_OBFUSCATION_H
