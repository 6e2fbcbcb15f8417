/*
 * Turns bytes into hex text by copying a ready-made pair of digits per byte from a table built at
 * compile time.
 */
#include <crypto/hex_base.h>

#include <util/check.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::array<char, 512> MakeDigitPairs()
{
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> t{};
    for (int b = 0; b < 256; ++b) {
        // Byte 0x3f puts '3' at index 126 and 'f' at 127.
        t[2 * b] = digits[b >> 4];
        t[2 * b + 1] = digits[b & 15];
    }
    return t;
}

constexpr std::array<char, 512> kDigitPairs = MakeDigitPairs();

} // namespace

std::string HexStr(std::span<const uint8_t> s)
{
    std::string rv(s.size() * 2, '\0');
    char* it = rv.data();
    for (uint8_t b : s) {
        std::memcpy(it, &kDigitPairs[2 * b], 2);
        it += 2;
    }
    Assert(it == rv.data() + rv.size());
    return rv;
}
