// Test-only hex decoding for known-answer vectors written in the test sources.
// Fails the running test on malformed input instead of returning an error.
#ifndef VELTRIX_TEST_LIB_HEX_H
#define VELTRIX_TEST_LIB_HEX_H

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace testlib {

// Converts between hex text and bytes. Decoding pairs digits high nibble first and skips spaces
// and newlines, even inside a pair; a bad digit yields an empty vector, a leftover digit is
// dropped.
inline std::vector<unsigned char> FromHex(std::string_view hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> out;
    // The pending high nibble, or -1 between bytes.
    int hi = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') continue;
        const int v = nibble(c);
        EXPECT_GE(v, 0) << "bad hex digit in test vector: " << c;
        // EXPECT_GE records the failure but doesn't stop the function, so -1 must not reach the
        // shift below.
        if (v < 0) return {};
        if (hi < 0) {
            hi = v;
        } else {
            // "4f" gives 4 << 4 | 15 = 79.
            out.push_back(static_cast<unsigned char>(hi << 4 | v));
            hi = -1;
        }
    }
    EXPECT_EQ(hi, -1) << "odd number of hex digits in test vector";
    return out;
}

inline std::string ToHex(const unsigned char* p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Elements must be one byte wide, since size() is passed as the byte count.
template <typename Container>
std::string ToHex(const Container& c) { return ToHex(reinterpret_cast<const unsigned char*>(c.data()), c.size()); }

} // namespace testlib

#endif // VELTRIX_TEST_LIB_HEX_H
