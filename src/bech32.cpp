/*
 * Encodes 5-bit values as Bech32 or Bech32m text, decodes such text, and locates up to two wrong
 * characters in the data part. Everything rests on Polymod, the remainder of a checksum polynomial
 * over GF(32): encoding picks six values that bring it to the encoding's constant, decoding tests
 * for that constant, and FindErrors hands the difference from it to SearchErrors. Decode and
 * FindErrors apply the same tests to a text, so a change to the rules of one needs the same change
 * in the other.
 */
#include <bech32.h>

#include <util/check.h>

#include <algorithm>
#include <array>
#include <optional>

namespace bech32 {
namespace {

constexpr const char* BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

constexpr std::array<int8_t, 128> MakeCharsetRev()
{
    std::array<int8_t, 128> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 32; ++i) {
        const char c = BECH32_CHARSET[i];
        t[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (c >= 'a' && c <= 'z') t[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return t;
}
constexpr std::array<int8_t, 128> BECH32_CHARSET_REV = MakeCharsetRev();

constexpr uint32_t EncodingConstant(Encoding encoding)
{
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

// GF(32) product modulo x^5 + x^3 + 1.
constexpr uint8_t GF32Mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 5; ++i) {
        if (b & (1 << i)) r ^= a;
        a <<= 1;
        // 0x29 is x^5 + x^3 + 1, and the XOR clears bit 5 again. For example 16 * 2 gives 32, and
        // 32 ^ 41 = 9.
        if (a & 32) a ^= 0x29;
    }
    return r;
}

// GF(1024) as h*v + l over GF(32), v^2 = 9v + 23: the tables of powers of v
// and their logarithms.
struct GF1024Tables {
    std::array<int16_t, 1023> exp{};
    std::array<int16_t, 1024> log{};
};

constexpr GF1024Tables MakeGF1024()
{
    GF1024Tables t;
    uint16_t x = 1;
    for (int i = 0; i < 1023; ++i) {
        t.exp[i] = static_cast<int16_t>(x);
        const uint8_t h = x >> 5, l = x & 31;
        // (h v + l) v = (9h + l) v + 23h
        x = static_cast<uint16_t>((GF32Mul(9, h) ^ l) << 5 | GF32Mul(23, h));
    }
    t.log[0] = -1;
    for (int i = 0; i < 1023; ++i) t.log[t.exp[i]] = static_cast<int16_t>(i);
    return t;
}
constexpr GF1024Tables GF1024 = MakeGF1024();
static_assert(GF1024.exp[1] == 32 && GF1024.exp[2] == 311);

// Packed syndromes (values at v^997, v^998, v^999, 10 bits each) of the
// residue with the single bit i + 5 set.
constexpr std::array<uint32_t, 25> MakeSyndromeTable()
{
    std::array<uint32_t, 25> t{};
    for (int i = 0; i < 25; ++i) {
        // Bit i + 5 belongs to the coefficient of x^k: i = 7 is bit 12, which is bit 2 of the x^2
        // coefficient, so k = 2 and the coefficient is 4.
        const int k = 1 + i / 5;
        const int coef_log = GF1024.log[1 << (i % 5)];
        uint32_t packed = 0;
        for (int j = 0; j < 3; ++j) {
            // The value of coefficient * x^k at x = v^(997 + j): multiplying adds logarithms, and
            // v^1023 = 1 allows the modulo.
            const int e = (coef_log + (997 + j) * k) % 1023;
            packed |= static_cast<uint32_t>(GF1024.exp[e]) << (10 * j);
        }
        t[i] = packed;
    }
    return t;
}
constexpr std::array<uint32_t, 25> SYNDROME_TABLE = MakeSyndromeTable();

int Exp(int i) { return GF1024.exp.at(i); }
int Log(int x) { return GF1024.log.at(x); }

uint32_t Polymod(const std::vector<uint8_t>& v)
{
    // Starting at 1 rather than 0 makes leading zero values change the result. The state is six
    // 5-bit coefficients; c0 is the one shifted out, folded back in by the constants below.
    uint32_t c = 1;
    for (const uint8_t v_i : v) {
        const uint8_t c0 = c >> 25;
        c = ((c & 0x1ffffff) << 5) ^ v_i;
        if (c0 & 1) c ^= 0x3b6a57b2;
        if (c0 & 2) c ^= 0x26508e6d;
        if (c0 & 4) c ^= 0x1ea119fa;
        if (c0 & 8) c ^= 0x3d4233dd;
        if (c0 & 16) c ^= 0x2a1462b3;
    }
    return c;
}

// Puts the high bits of the prefix characters first, then a zero, then their low 5 bits: "bc"
// becomes 3, 3, 0, 2, 3 before the values.
std::vector<uint8_t> ExpandForChecksum(const std::string& hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> ret;
    ret.reserve(hrp.size() * 2 + 1 + values.size() + 6);
    for (const char c : hrp) ret.push_back(static_cast<unsigned char>(c) >> 5);
    ret.push_back(0);
    for (const char c : hrp) ret.push_back(static_cast<unsigned char>(c) & 31);
    ret.insert(ret.end(), values.begin(), values.end());
    return ret;
}

Encoding VerifyChecksum(const std::string& hrp, const std::vector<uint8_t>& values)
{
    const uint32_t check = Polymod(ExpandForChecksum(hrp, values));
    if (check == EncodingConstant(Encoding::BECH32)) return Encoding::BECH32;
    if (check == EncodingConstant(Encoding::BECH32M)) return Encoding::BECH32M;
    return Encoding::INVALID;
}

std::vector<uint8_t> CreateChecksum(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values)
{
    std::vector<uint8_t> enc = ExpandForChecksum(hrp, values);
    enc.resize(enc.size() + 6);
    // The six zeros hold the place of the checksum. Values put there are only XORed into the
    // 30-bit state, so the remainder with the constant XORed in is exactly the checksum, its first
    // character in the top 5 bits.
    const uint32_t mod = Polymod(enc) ^ EncodingConstant(encoding);
    std::vector<uint8_t> ret(6);
    for (size_t i = 0; i < 6; ++i) ret[i] = (mod >> (5 * (5 - i))) & 31;
    return ret;
}

// Characters outside printable ASCII and letters whose case differs from the
// first letter's.
bool FindBadCharacters(const std::string& str, std::vector<int>& errors)
{
    bool lower = false, upper = false, decided = false;
    for (size_t i = 0; i < str.size(); ++i) {
        const unsigned char c = str[i];
        if (c >= 'a' && c <= 'z') {
            if (!decided) {
                lower = true;
                decided = true;
            } else if (upper) {
                errors.push_back(static_cast<int>(i));
            }
        } else if (c >= 'A' && c <= 'Z') {
            if (!decided) {
                upper = true;
                decided = true;
            } else if (lower) {
                errors.push_back(static_cast<int>(i));
            }
        } else if (c < 33 || c > 126) {
            errors.push_back(static_cast<int>(i));
        }
    }
    return errors.empty();
}

std::string LowerHrp(const std::string& str, size_t len)
{
    std::string hrp;
    hrp.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        char c = str[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        hrp += c;
    }
    return hrp;
}

// Candidate polynomial positions (0 = last character) of up to two errors
// explaining residue, or nothing.
std::vector<int> SearchErrors(uint32_t residue, int length)
{
    // The constant coefficient has the same value at every point, so the product copies it into
    // all three 10-bit fields: residue 3 gives 3, 3, 3.
    uint32_t syn = (residue & 31) * (1 + (1 << 10) + (1 << 20));
    for (int i = 0; i < 25; ++i) {
        if ((residue >> (i + 5)) & 1) syn ^= SYNDROME_TABLE[i];
    }
    const int s0 = syn & 0x3ff, s1 = (syn >> 10) & 0x3ff, s2 = syn >> 20;
    const int l0 = Log(s0), l1 = Log(s1), l2 = Log(s2);

    // One error e at position p gives s_j = e * v^((997 + j) * p), hence s1^2 = s0 * s2, or 2 * l1
    // = l0 + l2 in logarithms. Adding 2046 keeps the left side of % from going negative.
    if (l0 != -1 && l1 != -1 && l2 != -1 && (2 * l1 - l2 - l0 + 2046) % 1023 == 0) {
        const int p1 = (l1 - l0 + 1023) % 1023;
        // log e is l0 - 997 * p1, which is l0 + 26 * p1 modulo 1023. An error is a 5-bit value,
        // and the nonzero elements of GF(32) are the powers whose exponent is a multiple of 1023 /
        // 31 = 33. Residue 1 has all three logarithms 0, so p1 = 0, the last character.
        if (p1 < length && (l0 + 26 * p1) % 33 == 0) return {p1};
        return {};
    }
    for (int p1 = 0; p1 < length; ++p1) {
        // Two errors: p1 is tried in turn. a = s2 + s1 * v^p1 and b = s1 + s0 * v^p1 cancel the
        // error at p1, and a / b is then v^p2. Zero syndromes are handled apart because they have
        // no logarithm.
        const int a = s1 == 0 ? s2 : s2 ^ Exp((l1 + p1) % 1023);
        if (a == 0) continue;
        const int b = s0 == 0 ? s1 : s1 ^ Exp((l0 + p1) % 1023);
        if (b == 0) continue;
        const int p2 = (Log(a) - Log(b) + 1023) % 1023;
        if (p2 >= length || p2 == p1) continue;
        const int c = s0 == 0 ? s1 : s1 ^ Exp((l0 + p2) % 1023);
        if (c == 0) continue;
        // c cancels the error at p2 in the same way. Dividing c and b by v^p1 + v^p2 and by a
        // power of v leaves the two error values, which must again lie in GF(32); p1 != p2 keeps
        // that sum from being zero.
        const int inv = 1023 - Log(Exp(p1) ^ Exp(p2));
        if ((Log(c) + inv + 26 * p1) % 33 != 0 || (Log(b) + inv + 26 * p2) % 33 != 0) continue;
        return {p1, p2};
    }
    return {};
}

} // namespace

std::string Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values)
{
    for (const char c : hrp) Assert(c < 'A' || c > 'Z');
    Assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    const std::vector<uint8_t> checksum = CreateChecksum(encoding, hrp, values);
    std::string ret;
    ret.reserve(hrp.size() + 7 + values.size());
    ret += hrp;
    ret += '1';
    for (const uint8_t v : values) {
        Assert(v < 32);
        ret += BECH32_CHARSET[v];
    }
    for (const uint8_t v : checksum) ret += BECH32_CHARSET[v];
    return ret;
}

Decoded Decode(const std::string& str, size_t limit)
{
    std::vector<int> errors;
    if (!FindBadCharacters(str, errors)) return {};
    // '1' is not a data character, so the last one is the separator and the prefix may contain
    // others.
    const size_t pos = str.rfind('1');
    if (str.size() > limit || pos == std::string::npos || pos == 0 || pos + 7 > str.size()) return {};
    std::vector<uint8_t> values(str.size() - 1 - pos);
    for (size_t i = 0; i < str.size() - 1 - pos; ++i) {
        const unsigned char c = str[i + pos + 1];
        const int8_t rev = c < 128 ? BECH32_CHARSET_REV[c] : -1;
        if (rev == -1) return {};
        values[i] = static_cast<uint8_t>(rev);
    }
    std::string hrp = LowerHrp(str, pos);
    const Encoding result = VerifyChecksum(hrp, values);
    if (result == Encoding::INVALID) return {};
    values.resize(values.size() - 6);
    return {result, std::move(hrp), std::move(values)};
}

std::pair<std::string, std::vector<int>> FindErrors(const std::string& str, size_t limit)
{
    std::vector<int> error_locations;
    if (str.size() > limit) {
        error_locations.resize(str.size() - limit);
        for (size_t i = 0; i < error_locations.size(); ++i) error_locations[i] = static_cast<int>(limit + i);
        return {"Bech32 string too long", std::move(error_locations)};
    }
    if (!FindBadCharacters(str, error_locations)) {
        return {"Invalid character or mixed case", std::move(error_locations)};
    }
    const size_t pos = str.rfind('1');
    if (pos == std::string::npos) return {"Missing separator", {}};
    if (pos == 0 || pos + 7 > str.size()) return {"Invalid separator position", {static_cast<int>(pos)}};

    std::vector<uint8_t> values(str.size() - 1 - pos);
    for (size_t i = 0; i < values.size(); ++i) {
        const unsigned char c = str[i + pos + 1];
        const int8_t rev = c < 128 ? BECH32_CHARSET_REV[c] : -1;
        if (rev == -1) return {"Invalid Base 32 character", {static_cast<int>(i + pos + 1)}};
        values[i] = static_cast<uint8_t>(rev);
    }
    const std::string hrp = LowerHrp(str, pos);
    const int length = static_cast<int>(values.size());

    std::optional<Encoding> error_encoding;
    for (const Encoding encoding : {Encoding::BECH32, Encoding::BECH32M}) {
        const uint32_t residue = Polymod(ExpandForChecksum(hrp, values)) ^ EncodingConstant(encoding);
        if (residue == 0) return {"", {}};
        std::vector<int> candidates = SearchErrors(residue, length);
        // Turns positions counted from the end into text offsets: p = 0 in 42 characters becomes
        // 41.
        for (int& p : candidates) p = static_cast<int>(str.size()) - p - 1;
        std::sort(candidates.begin(), candidates.end());
        // The explanation with fewer errors wins, and a tie stays with Bech32, which is tried
        // first. If neither finds any, error_encoding stays empty and the message names no
        // encoding.
        if (error_locations.empty() || (!candidates.empty() && candidates.size() < error_locations.size())) {
            if (!candidates.empty()) error_encoding = encoding;
            error_locations = std::move(candidates);
        }
    }
    const char* text = !error_encoding                       ? "Invalid checksum"
                       : *error_encoding == Encoding::BECH32M ? "Invalid Bech32m checksum"
                                                              : "Invalid Bech32 checksum";
    return {text, std::move(error_locations)};
}

} // namespace bech32
