/*
 * Turns blobs into hex and back, last stored byte first; both parsers end in FromHex, which
 * decides what is valid.
 */
#include <uint256.h>

#include <crypto/hex_base.h>

#include <algorithm>

template <unsigned int BITS>
std::string base_blob<BITS>::GetHex() const
{
    std::array<uint8_t, WIDTH> reversed;
    std::reverse_copy(m_data.begin(), m_data.end(), reversed.begin());
    return HexStr(reversed);
}

template <unsigned int BITS>
std::string base_blob<BITS>::ToString() const
{
    return GetHex();
}

template class base_blob<160>;
template class base_blob<256>;

std::optional<uint256> uint256::FromHex(std::string_view str)
{
    if (str.size() != 2 * WIDTH) return std::nullopt;
    for (char c : str) {
        if (HexDigit(c) < 0) return std::nullopt;
    }
    uint256 rv;
    for (int i = 0; i < WIDTH; ++i) {
        // Byte 0 comes from the last digit pair: i = 0 gives hi = 62.
        const size_t hi = 2 * WIDTH - 2 - 2 * i;
        rv.m_data[i] = static_cast<uint8_t>(HexDigit(str[hi]) << 4 | HexDigit(str[hi + 1]));
    }
    return rv;
}

std::optional<uint256> uint256::FromUserHex(std::string_view str)
{
    if (str.starts_with("0x")) str.remove_prefix(2);
    // Longer text goes on unpadded for FromHex to reject; padding it would wrap the size
    // subtraction below.
    if (str.size() >= 2 * WIDTH) return FromHex(str);
    std::string padded(2 * WIDTH - str.size(), '0');
    padded += str;
    return FromHex(padded);
}
