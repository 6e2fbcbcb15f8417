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
        t[2 * b] = digits[b >> 4];
        t[2 * b + 1] = digits[b & 15];
    }
    return t;
}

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

constexpr std::array<char, 512> kDigitPairs = MakeDigitPairs();
constexpr std::array<signed char, 256> kDigitValues = MakeDigitValues();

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

signed char HexDigit(char c)
{
    return kDigitValues[static_cast<unsigned char>(c)];
}
