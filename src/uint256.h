// Opaque fixed-size blobs: uint256 for every 256-bit hash (block hashes,
// transaction ids, merkle roots), uint160 for 160-bit hashes (key and script
// ids). The bytes are kept in the order the hash function produced them;
// there is no arithmetic (see arith_uint256.h for that).
//
// Storage and byte access are header-only, so the crypto layer can use them
// without linking the utility library; the hex texts and the hex parsers live
// in uint256.cpp. Plain values: no shared state, any thread.
#ifndef VELTRIX_UINT256_H
#define VELTRIX_UINT256_H

#include <util/check.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

template <unsigned int BITS>
class base_blob
{
    static_assert(BITS % 8 == 0, "a blob holds whole bytes");

protected:
    static constexpr int WIDTH = BITS / 8;
    std::array<uint8_t, WIDTH> m_data{};

public:
    constexpr base_blob() = default;

    // Exactly WIDTH bytes, kept in the given order.
    constexpr explicit base_blob(std::span<const unsigned char> vch)
    {
        Assert(vch.size() == WIDTH);
        for (int i = 0; i < WIDTH; ++i) m_data[i] = vch[i];
    }

    constexpr bool IsNull() const
    {
        for (uint8_t b : m_data) {
            if (b != 0) return false;
        }
        return true;
    }

    // Byte-wise from byte 0 up: not the order of the hex text.
    friend constexpr bool operator==(const base_blob& a, const base_blob& b) { return a.m_data == b.m_data; }
    friend constexpr std::strong_ordering operator<=>(const base_blob& a, const base_blob& b) { return a.m_data <=> b.m_data; }

    // Last byte first, lower case: 2 * WIDTH digits.
    std::string GetHex() const;
    std::string ToString() const;

    constexpr uint8_t* data() { return m_data.data(); }
    constexpr const uint8_t* data() const { return m_data.data(); }
    constexpr uint8_t* begin() { return m_data.data(); }
    constexpr uint8_t* end() { return m_data.data() + WIDTH; }
    constexpr const uint8_t* begin() const { return m_data.data(); }
    constexpr const uint8_t* end() const { return m_data.data() + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }
};

class uint160 : public base_blob<160>
{
public:
    using base_blob<160>::base_blob;
};

class uint256 : public base_blob<256>
{
public:
    using base_blob<256>::base_blob;

    // Exactly 64 hex digits of either case, as GetHex prints them; nothing else.
    static std::optional<uint256> FromHex(std::string_view str);
    // The lenient form users write in options: an optional "0x" prefix and up
    // to 64 digits, padded with leading zeros ("" and "0x" give zero).
    static std::optional<uint256> FromUserHex(std::string_view str);
};

#endif // VELTRIX_UINT256_H
