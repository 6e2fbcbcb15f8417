// Hex parsing, Base64 and Base32.
#include <util/strencodings.h>

#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::optional<Bytes> Some(std::string_view s) { return B(s); }

TEST(HexTests, IsHex)
{
    struct Case {
        std::string_view in;
        bool hex;
    };
    constexpr Case kCases[] = {
        {"", false}, {"a", false}, {"0x00", false}, {"0a ", false}, {" 0a", false},
        {"zz", false}, {"-0a", false}, {"00", true}, {"aB", true}, {"ffFF", true},
        {"0123456789abcdefABCDEF", true},
    };
    for (const auto& c : kCases) EXPECT_EQ(IsHex(c.in), c.hex) << '"' << c.in << '"';
}

TEST(HexTests, TryParseHex)
{
    struct Case {
        std::string_view in;
        std::optional<Bytes> out;
    };
    const Case kCases[] = {
        {"", Bytes{}},
        {" 0a\t0B\n", Bytes{0x0a, 0x0b}},
        {"\v\f\r00ff", Bytes{0x00, 0xff}},
        {"   ", Bytes{}},
        {"0a0", std::nullopt},   // odd digit left over
        {"0 a", std::nullopt},   // whitespace inside a pair
        {"0x0a", std::nullopt},
        {"0g", std::nullopt},
        {"g0", std::nullopt},
        {"0a\xff", std::nullopt},
        {std::string_view{"0a\0", 3}, std::nullopt},
        {std::string_view{"0a0b"}.substr(0, 3), std::nullopt},  // the view ends inside the pair
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(TryParseHex<uint8_t>(c.in), c.out) << '"' << c.in << '"';
        const auto as_bytes = TryParseHex<std::byte>(c.in);
        ASSERT_EQ(as_bytes.has_value(), c.out.has_value()) << '"' << c.in << '"';
        if (as_bytes) {
            ASSERT_EQ(as_bytes->size(), c.out->size());
            for (size_t i = 0; i < as_bytes->size(); ++i) EXPECT_EQ(std::to_integer<uint8_t>((*as_bytes)[i]), (*c.out)[i]);
        }
        EXPECT_EQ(ParseHex(c.in), c.out.value_or(Bytes{})) << '"' << c.in << '"';
    }
}

// Every byte value: a digit pair parses exactly when HexDigit knows both
// characters, and the parse agrees with HexStr.
TEST(HexTests, AllCharactersAndRoundTrip)
{
    for (int c = 0; c < 256; ++c) {
        const std::string in{'0', static_cast<char>(c)};
        EXPECT_EQ(TryParseHex(in).has_value(), HexDigit(static_cast<char>(c)) >= 0) << c;
    }
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(ParseHex(HexStr(all)), all);
}

// RFC 4648 section 10 test vectors.
constexpr std::string_view kRfcInputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
constexpr std::string_view kRfcBase64[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
constexpr std::string_view kRfcBase32[] = {"", "MY======", "MZXQ====", "MZXW6===", "MZXW6YQ=", "MZXW6YTB", "MZXW6YTBOI======"};

TEST(Base64Tests, Rfc4648Vectors)
{
    for (size_t i = 0; i < std::size(kRfcInputs); ++i) {
        EXPECT_EQ(EncodeBase64(kRfcInputs[i]), kRfcBase64[i]);
        EXPECT_EQ(EncodeBase64(B(kRfcInputs[i])), kRfcBase64[i]);
        EXPECT_EQ(DecodeBase64(kRfcBase64[i]), Some(kRfcInputs[i]));
    }
}

TEST(Base64Tests, Encode)
{
    EXPECT_EQ(EncodeBase64(Bytes{}), "");
    EXPECT_EQ(EncodeBase64("A"), "QQ==");
    EXPECT_EQ(EncodeBase64("AB"), "QUI=");
    EXPECT_EQ(EncodeBase64("ABC"), "QUJD");
    EXPECT_EQ(EncodeBase64(Bytes{0xfb, 0xff}), "+/8=");
    // The 65-byte compact signature size of message signing: 88 characters.
    EXPECT_EQ(EncodeBase64(Bytes(65, 0xab)).size(), 88u);
}

TEST(Base64Tests, Decode)
{
    struct Case {
        std::string_view in;
        std::optional<Bytes> out;
    };
    const Case kCases[] = {
        {"", Bytes{}},
        {"QQ==", B("A")},
        {"+/8=", Bytes{0xfb, 0xff}},
        {"QR==", std::nullopt},   // non-zero bits after the last byte
        {"QUI=", B("AB")},
        {"QUJ=", std::nullopt},
        {"QQ=", std::nullopt},    // length
        {"QQ", std::nullopt},
        {"====", std::nullopt},
        {"Q===", std::nullopt},
        {"QQ=A", std::nullopt},   // '=' in the middle
        {"Q=Q=", std::nullopt},
        {"QU I", std::nullopt},
        {"-_8=", std::nullopt},   // URL-safe alphabet is not accepted
        {"QUJD\n", std::nullopt},
        {std::string_view{"QUJ\0", 4}, std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(DecodeBase64(c.in), c.out) << '"' << c.in << '"';
}

// The decoder's table is the exact inverse of the alphabet over all bytes.
TEST(Base64Tests, AllCharacters)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        if (c == '=') continue;
        const std::string in = std::string{"QUJ"} + static_cast<char>(c);
        const auto pos = alphabet.find(static_cast<char>(c));
        const auto got = DecodeBase64(in);
        ASSERT_EQ(got.has_value(), pos != std::string_view::npos) << c;
        if (got) {
            EXPECT_EQ(got->back(), static_cast<unsigned char>(0x40 | pos)) << c;
        }
    }
}

TEST(Base64Tests, RoundTripAllLengths)
{
    Bytes data;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(DecodeBase64(EncodeBase64(data)), data) << n;
        data.push_back(static_cast<unsigned char>(n * 37 + 200));
    }
}

TEST(Base32Tests, Rfc4648Vectors)
{
    for (size_t i = 0; i < std::size(kRfcInputs); ++i) {
        const std::string lower = ToLower(kRfcBase32[i]);
        EXPECT_EQ(EncodeBase32(kRfcInputs[i]), lower);
        EXPECT_EQ(EncodeBase32(B(kRfcInputs[i])), lower);
        std::string unpadded = lower;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(EncodeBase32(kRfcInputs[i], /*pad=*/false), unpadded);
        EXPECT_EQ(DecodeBase32(kRfcBase32[i]), Some(kRfcInputs[i]));
        EXPECT_EQ(DecodeBase32(lower), Some(kRfcInputs[i]));
    }
}

TEST(Base32Tests, Encode)
{
    EXPECT_EQ(EncodeBase32("a"), "me======");
    EXPECT_EQ(EncodeBase32("a", false), "me");
    EXPECT_EQ(EncodeBase32("abcde"), "mfrggzdf");
    EXPECT_EQ(EncodeBase32("abcde", false), "mfrggzdf");
    // 35 bytes, the size of a Tor v3 address payload: 56 characters, no padding either way.
    EXPECT_EQ(EncodeBase32(Bytes(35, 0xff), false).size(), 56u);
    EXPECT_EQ(EncodeBase32(Bytes{0xff, 0xff}, false), "777q");
}

TEST(Base32Tests, Decode)
{
    struct Case {
        std::string_view in;
        std::optional<Bytes> out;
    };
    const Case kCases[] = {
        {"", Bytes{}},
        {"me======", B("a")},
        {"ME======", B("a")},
        {"mfra====", B("ab")},
        {"mfrgg===", B("abc")},
        {"mfrggza=", B("abcd")},
        {"MfRgGzDf", B("abcde")},
        {"mf======", std::nullopt},  // non-zero leftover bits
        {"mfrggz==", std::nullopt},  // two '=' leave too many bits
        {"mfr=====", std::nullopt},  // five '=' leave one behind
        {"m=======", std::nullopt},  // seven '='
        {"========", std::nullopt},
        {"me=====", std::nullopt},   // length 7
        {"me", std::nullopt},        // unpadded text is not accepted
        {"me=a====", std::nullopt},
        {"mfrggzd1", std::nullopt},  // '1' is not in the alphabet
        {"mfrggzd8", std::nullopt},
    };
    for (const auto& c : kCases) EXPECT_EQ(DecodeBase32(c.in), c.out) << '"' << c.in << '"';
}

TEST(Base32Tests, AllCharacters)
{
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    for (int c = 0; c < 256; ++c) {
        const std::string in = std::string{"aaaaaaa"} + static_cast<char>(c);
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        const auto pos = alphabet.find(lower);
        const auto got = DecodeBase32(in);
        if (c == '=') {
            // One '=' is valid RFC 4648 padding of four bytes.
            EXPECT_EQ(got, Bytes(4, 0));
            continue;
        }
        ASSERT_EQ(got.has_value(), pos != std::string_view::npos) << c;
        if (got) {
            EXPECT_EQ(got->back(), static_cast<unsigned char>(pos)) << c;
        }
    }
}

TEST(Base32Tests, RoundTripAllLengths)
{
    Bytes data;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(DecodeBase32(EncodeBase32(data)), data) << n;
        data.push_back(static_cast<unsigned char>(n * 91 + 7));
    }
}

// The 8-to-5 regrouping of bech32 addresses: padding on encode, strict on decode.
TEST(ConvertBitsTests, EightToFiveAndBack)
{
    const Bytes in{0xff, 0x00, 0x80};
    std::vector<int> five;
    ASSERT_TRUE((ConvertBits<8, 5, true>([&](int v) { five.push_back(v); }, in.begin(), in.end())));
    EXPECT_EQ(five, (std::vector<int>{31, 28, 0, 8, 0}));
    Bytes back;
    ASSERT_TRUE((ConvertBits<5, 8, false>([&](int v) { back.push_back(static_cast<unsigned char>(v)); }, five.begin(), five.end())));
    EXPECT_EQ(back, in);
    // Without padding the last group must not carry bits.
    const std::vector<int> dirty{31, 28, 0, 8, 1};
    EXPECT_FALSE((ConvertBits<5, 8, false>([](int) {}, dirty.begin(), dirty.end())));
    // A negative value from the input mapping stops the conversion.
    EXPECT_FALSE((ConvertBits<5, 8, true>([](int) {}, dirty.begin(), dirty.end(), [](int v) { return v == 8 ? -1 : v; })));
}

} // namespace
