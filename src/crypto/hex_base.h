// Hex text of bytes and the value of one hex digit: the primitives under
// every hex encoder and parser of the system. HexStr always writes lower case;
// HexDigit accepts both cases and gives -1 for anything that is not a digit,
// so callers reject input by testing the sign.
// Both are branch-free table lookups over constant tables; thread-safe.
#ifndef VELTRIX_CRYPTO_HEX_BASE_H
#define VELTRIX_CRYPTO_HEX_BASE_H

#include <array>
#include <cstdint>
#include <span>
#include <string>

// Two lower-case hex digits per byte, high nibble first, in byte order.
std::string HexStr(std::span<const uint8_t> s);

namespace hex_detail {
constexpr std::array<signed char, 256> MakeDigitValues()
{
    std::array<signed char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') t[c] = static_cast<signed char>(c - '0');
        else if (c >= 'a' && c <= 'f') t[c] = static_cast<signed char>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') t[c] = static_cast<signed char>(c - 'A' + 10);
        else t[c] = -1;
    }
    return t;
}
inline constexpr std::array<signed char, 256> kDigitValues = MakeDigitValues();
} // namespace hex_detail

// 0..15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for every other character,
// including those with a negative value as a signed char. Inline: parsers
// call it once per character.
inline signed char HexDigit(char c)
{
    return hex_detail::kDigitValues[static_cast<unsigned char>(c)];
}

#endif // VELTRIX_CRYPTO_HEX_BASE_H
