/*
 * Converts and checks text: hex, Base64 and Base32, decimal amounts, byte sizes, UTF-8, host and
 * port, paragraphs and lines. The codecs look characters up in tables built at compile time and
 * write into buffers sized beforehand, which they trim to the bytes produced. Parsers report bad
 * input through an empty optional or false, while LineReader throws when a line is too long or
 * data is short. Apart from LineReader, which keeps a read position, the functions hold no state
 * between calls. Letters and digits are compared as ASCII, so the locale plays no part.
 */
#include <util/strencodings.h>

#include <crypto/hex_base.h>
#include <util/check.h>

#include <array>
#include <stdexcept>

namespace {

constexpr std::string_view ALNUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

using CharSet = std::array<bool, 256>;

constexpr CharSet MakeCharSet(std::string_view extra)
{
    CharSet set{};
    // char may be signed; without the cast a byte from 0x80 up would become a huge index.
    for (char c : ALNUM) set[static_cast<unsigned char>(c)] = true;
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

// Indexed by SafeChars.
constexpr std::array<CharSet, 4> SAFE_CHARS{
    MakeCharSet(" .,;-_/:?@()"),
    MakeCharSet(" .,;-_?@"),
    MakeCharSet(".-_"),
    MakeCharSet("!*'();:@&=+$,/?#[]-_.~%"),
};

// The whitespace that the hex parser skips between digit pairs.
constexpr bool IsHexSpace(char c)
{
    // The range '\t' to '\r' is the codes 9 to 13: tab, line feed, vertical tab, form feed and
    // carriage return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr std::string_view BASE64_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view BASE32_CHARS = "abcdefghijklmnopqrstuvwxyz234567";

// Inverse of an alphabet over all byte values: -1 outside it. Upper-case
// letters are added for Base32, whose decoder takes both cases.
constexpr std::array<int8_t, 256> MakeDecodeTable(std::string_view alphabet, bool fold_case)
{
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (size_t i = 0; i < alphabet.size(); ++i) {
        const char c = alphabet[i];
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        // Both cases of a letter map to the same value, so 'b' and 'B' both decode to 1 in Base32.
        if (fold_case && c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> BASE64_DECODE = MakeDecodeTable(BASE64_CHARS, false);
constexpr std::array<int8_t, 256> BASE32_DECODE = MakeDecodeTable(BASE32_CHARS, true);

} // namespace

std::string SanitizeString(std::string_view str, int rule)
{
    // rule indexes SAFE_CHARS directly, so one outside the table must stop here.
    Assert(rule >= SAFE_CHARS_DEFAULT && rule <= SAFE_CHARS_URI);
    const CharSet& safe = SAFE_CHARS[rule];
    std::string result;
    for (char c : str) {
        if (safe[static_cast<unsigned char>(c)]) result.push_back(c);
    }
    return result;
}

bool IsHex(std::string_view str)
{
    // Stricter than TryParseHex(): the empty string and text with whitespace are refused here but
    // accepted there.
    if (str.empty() || str.size() % 2 != 0) return false;
    for (char c : str) {
        if (HexDigit(c) < 0) return false;
    }
    return true;
}

// Whitespace may stand between pairs but not inside one: "ab cd" gives two bytes, "a bc" gives
// nullopt. Empty or blank text gives an empty vector, not a failure.
template <typename Byte>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str)
{
    // Sized for the whole text up front and trimmed at the end: no growth
    // checks per byte.
    std::vector<Byte> vch(str.size() / 2);
    Byte* out = vch.data();
    const char* p = str.data();
    const char* const end = p + str.size();
    while (true) {
        while (p != end && IsHexSpace(*p)) ++p;
        if (p == end) break;
        // A lone last digit has no partner, and reading p[1] would run past the end.
        if (p + 1 == end) return std::nullopt;
        const signed char hi = HexDigit(p[0]);
        const signed char lo = HexDigit(p[1]);
        // HexDigit() is negative for a character that is no digit, and the sign bit survives the
        // OR, so one test covers both.
        if ((hi | lo) < 0) return std::nullopt;
        *out++ = Byte(static_cast<uint8_t>((hi << 4) | lo));
        p += 2;
    }
    // Skipped spaces make the result shorter than the estimate: "ab cd" reserved 5 / 2 = 2 and
    // fills 2, while "ab  cd" reserved 3.
    vch.resize(out - vch.data());
    return vch;
}
// The template body is visible only here, so each byte type that callers use needs its own
// instantiation.
template std::optional<std::vector<uint8_t>> TryParseHex(std::string_view);
template std::optional<std::vector<std::byte>> TryParseHex(std::string_view);

std::vector<unsigned char> ParseHex(std::string_view str)
{
    // Bad input gives an empty vector, the same as empty input; callers that must tell them apart
    // need TryParseHex().
    return TryParseHex<uint8_t>(str).value_or(std::vector<unsigned char>{});
}

std::string EncodeBase64(std::span<const unsigned char> input)
{
    // Sized once and written through a cursor: appending char by char is
    // several times slower.
    std::string str(((input.size() + 2) / 3) * 4, '=');
    char* out = str.data();
    // The digits overwrite the '=' signs from the front, and those left over are the padding: one
    // byte 0xff gives 6 and 2 bits, the digits 63 and 48, so "/w==".
    ConvertBits<8, 6, true>([&](int v) { *out++ = BASE64_CHARS[v]; }, input.begin(), input.end());
    return str;
}

std::string EncodeBase64(std::string_view str)
{
    return EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(str.data()), str.size()});
}

std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view str)
{
    if (str.size() % 4 != 0) return std::nullopt;
    if (!str.empty() && str.back() == '=') str.remove_suffix(1);
    // Two signs at most are padding. A third stays in the text, where the table gives it -1.
    if (!str.empty() && str.back() == '=') str.remove_suffix(1);

    // With the padding gone, the rounded-down size is the number of whole bytes: 2 characters hold
    // 1 byte, 3 hold 2, 4 hold 3.
    std::vector<unsigned char> ret((str.size() * 3) / 4);
    unsigned char* out = ret.data();
    const bool valid = ConvertBits<6, 8, false>(
        [&](int v) { *out++ = static_cast<unsigned char>(v); }, str.begin(), str.end(),
        [](char c) { return int{BASE64_DECODE[static_cast<unsigned char>(c)]}; });
    // The bytes decoded before the bad spot are dropped, so callers never see a partial result.
    if (!valid) return std::nullopt;
    ret.resize(static_cast<size_t>(out - ret.data()));
    return ret;
}

std::string EncodeBase32(std::span<const unsigned char> input, bool pad)
{
    // Five bytes fill eight characters. A single byte needs two digits, which leaves six '=' as
    // padding.
    std::string str(((input.size() + 4) / 5) * 8, '=');
    char* out = str.data();
    ConvertBits<8, 5, true>([&](int v) { *out++ = BASE32_CHARS[v]; }, input.begin(), input.end());
    // out stands just past the last digit, so the cut removes the padding and nothing else.
    if (!pad) str.resize(static_cast<size_t>(out - str.data()));
    return str;
}

std::string EncodeBase32(std::string_view str, bool pad)
{
    return EncodeBase32(std::span{reinterpret_cast<const unsigned char*>(str.data()), str.size()}, pad);
}

std::optional<std::vector<unsigned char>> DecodeBase32(std::string_view str)
{
    if (str.size() % 8 != 0) return std::nullopt;
    // Four fixed steps remove exactly the padding runs of 1, 3, 4 and 6
    // characters; any other run leaves a '=' or too many bits behind.
    if (str.ends_with('=')) str.remove_suffix(1);
    // A run of 6 shrinks by 1, 2, 1 and 2, a run of 4 by 1, 2 and 1, and a run of 3 by 1 and 2.
    // The order of the steps matters.
    if (str.ends_with("==")) str.remove_suffix(2);
    if (str.ends_with('=')) str.remove_suffix(1);
    if (str.ends_with("==")) str.remove_suffix(2);

    std::vector<unsigned char> ret((str.size() * 5) / 8);
    unsigned char* out = ret.data();
    const bool valid = ConvertBits<5, 8, false>(
        [&](int v) { *out++ = static_cast<unsigned char>(v); }, str.begin(), str.end(),
        [](char c) { return int{BASE32_DECODE[static_cast<unsigned char>(c)]}; });
    if (!valid) return std::nullopt;
    ret.resize(static_cast<size_t>(out - ret.data()));
    return ret;
}

namespace {
// A mantissa or exponent above this is never multiplied by ten again, so
// every intermediate value stays below 10^18.
constexpr int64_t UPPER_BOUND = 99'999'999'999'999'999LL;

// Feeds one digit; zeros are only counted until a non-zero digit needs them.
bool ProcessMantissaDigit(char ch, int64_t& mantissa, int64_t& mantissa_tzeros)
{
    if (ch == '0') {
        ++mantissa_tzeros;
        return true;
    }
    // Multiplies once for this digit and once for each zero held back: after "100" the mantissa is
    // 1 with two zeros, and a following 5 multiplies three times and adds, giving 1005. Zeros at
    // the very end never cost range.
    for (int64_t i = 0; i <= mantissa_tzeros; ++i) {
        if (mantissa > UPPER_BOUND) return false;
        mantissa *= 10;
    }
    mantissa += ch - '0';
    mantissa_tzeros = 0;
    return true;
}
} // namespace

// Returns val * 10^decimals as an integer, without floating point. "1.50" with 8 decimals gives
// mantissa 15, one trailing zero and two places after the point, so the exponent is 0 - 2 + 1 + 8
// = 7 and the result 150000000. The grammar is that of a JSON number: no leading '+', no leading
// zeros, and digits on both sides of a point.
bool ParseFixedPoint(std::string_view val, int decimals, int64_t* amount_out)
{
    int64_t mantissa = 0;
    int64_t exponent = 0;
    int64_t mantissa_tzeros = 0;
    int64_t point_ofs = 0;
    bool mantissa_sign = false;
    bool exponent_sign = false;
    size_t ptr = 0;
    const size_t end = val.size();
    const auto at_digit = [&] { return ptr < end && IsDigit(val[ptr]); };

    if (ptr < end && val[ptr] == '-') {
        mantissa_sign = true;
        ++ptr;
    }
    if (ptr < end && val[ptr] == '0') {
        // A lone integer zero adds nothing to the mantissa and is no trailing
        // zero of it: "0e9" with 8 decimals is still representable.
        ++ptr;
    } else if (ptr < end && val[ptr] >= '1' && val[ptr] <= '9') {
        while (at_digit()) {
            if (!ProcessMantissaDigit(val[ptr], mantissa, mantissa_tzeros)) return false;
            ++ptr;
        }
    } else {
        return false;
    }
    if (ptr < end && val[ptr] == '.') {
        ++ptr;
        // A point needs at least one digit after it, so "1." fails.
        if (!at_digit()) return false;
        while (at_digit()) {
            if (!ProcessMantissaDigit(val[ptr], mantissa, mantissa_tzeros)) return false;
            ++ptr;
            // Zeros count as places too; the mantissa_tzeros term below cancels the trailing ones.
            ++point_ofs;
        }
    }
    if (ptr < end && (val[ptr] == 'e' || val[ptr] == 'E')) {
        ++ptr;
        if (ptr < end && val[ptr] == '+') {
            ++ptr;
        } else if (ptr < end && val[ptr] == '-') {
            exponent_sign = true;
            ++ptr;
        }
        if (!at_digit()) return false;
        while (at_digit()) {
            // Tested before the multiplication, so an exponent with a great many digits is refused
            // before it can overflow.
            if (exponent > UPPER_BOUND) return false;
            exponent = exponent * 10 + (val[ptr] - '0');
            ++ptr;
        }
    }
    // Anything left over fails the whole parse. This also catches "01", because only one leading
    // zero is consumed above.
    if (ptr != end) return false;

    if (exponent_sign) exponent = -exponent;
    exponent = exponent - point_ofs + mantissa_tzeros + decimals;
    // A negative exponent means digits finer than the smallest unit: "0.000000001" with 8 decimals
    // ends at -1 and is refused instead of rounded. The upper limit holds even for zero, so "0e10"
    // with 8 decimals reaches 18 and fails.
    if (exponent < 0 || exponent >= 18) return false;

    if (mantissa_sign) mantissa = -mantissa;
    for (int64_t i = 0; i < exponent; ++i) {
        // The sign is already applied, so both ends need the test. It comes before each
        // multiplication, which therefore cannot overflow.
        if (mantissa > UPPER_BOUND || mantissa < -UPPER_BOUND) return false;
        mantissa *= 10;
    }
    if (mantissa > 10 * UPPER_BOUND + 9 || mantissa < -(10 * UPPER_BOUND + 9)) return false;

    // A null amount_out turns the call into a pure check. On failure the target is left untouched.
    if (amount_out) *amount_out = mantissa;
    return true;
}

std::optional<uint64_t> ParseByteUnits(std::string_view str, ByteUnit default_multiplier)
{
    if (str.empty()) return std::nullopt;
    ByteUnit multiplier = default_multiplier;
    bool has_suffix = true;
    // Only the last character can be a unit, and case matters: 'k' and 'K' select different
    // multipliers. Without a suffix the default applies.
    switch (str.back()) {
    case 'k': multiplier = ByteUnit::k; break;
    case 'K': multiplier = ByteUnit::K; break;
    case 'm': multiplier = ByteUnit::m; break;
    case 'M': multiplier = ByteUnit::M; break;
    case 'g': multiplier = ByteUnit::g; break;
    case 'G': multiplier = ByteUnit::G; break;
    case 't': multiplier = ByteUnit::t; break;
    case 'T': multiplier = ByteUnit::T; break;
    default: has_suffix = false; break;
    }
    if (has_suffix) str.remove_suffix(1);
    const auto number = ToIntegral<uint64_t>(str);
    if (!number) return std::nullopt;
    const auto unit = static_cast<uint64_t>(multiplier);
    // Dividing the maximum tests the product without computing it: for a unit of 1000 the largest
    // number accepted is 18446744073709551.
    if (*number > std::numeric_limits<uint64_t>::max() / unit) return std::nullopt;
    return *number * unit;
}

std::string Capitalize(std::string str)
{
    // Only a first letter from a to z changes; bytes of multi-byte characters pass through as they
    // are.
    if (!str.empty() && str[0] >= 'a' && str[0] <= 'z') str[0] = static_cast<char>(str[0] - 'a' + 'A');
    return str;
}

std::string ToLower(std::string_view str)
{
    std::string r;
    r.reserve(str.size());
    for (char c : str) r += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return r;
}

std::string ToUpper(std::string_view str)
{
    std::string r;
    r.reserve(str.size());
    for (char c : str) r += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return r;
}

// Length in bytes of the UTF-8 character at the start of text, or 0 if there is none or it is
// malformed. E2 82 AC gives 3; ED A0 80, an encoded surrogate, gives 0.
size_t Utf8CharLength(std::string_view text)
{
    if (text.empty()) return 0;
    const auto* p{reinterpret_cast<const unsigned char*>(text.data())};
    const unsigned char c{p[0]};
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo{0x80}, hi{0xBF}; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0; // overlong
        if (c == 0xED) hi = 0x9F; // UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90; // overlong
        if (c == 0xF4) hi = 0x8F; // above U+10FFFF
    } else {
        // Continuation bytes, the overlong leads C0 and C1, and F5 and above cannot start a
        // character.
        return 0;
    }
    // The size test has to come first, since p[1] exists only when the whole character fits. Only
    // the second byte has a range that depends on the lead.
    if (text.size() < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i{2}; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return len;
}

std::string EscapeForTerminal(std::string_view text, size_t max_bytes, bool keep_line_feeds)
{
    static constexpr char DIGITS[]{"0123456789abcdef"};
    std::string out;
    size_t pos{0};
    while (pos < text.size()) {
        const std::string_view rest{text.substr(pos)};
        const size_t valid{Utf8CharLength(rest)};
        // A malformed byte is taken alone, so decoding resumes at the very next byte and a valid
        // character after it is kept.
        const size_t len{valid == 0 ? 1 : valid};
        // max_bytes counts input, not output, where an escaped byte takes four characters. A
        // character that would cross the limit is left out whole.
        if (pos + len > max_bytes) break;
        const auto first{static_cast<unsigned char>(rest[0])};
        // C1 controls (U+0080 to U+009F) start sequences of their own on
        // some terminals, like ESC does.
        const bool control{first < 0x20 || first == 0x7F ||
                           (valid == 2 && first == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0)};
        if (valid == 0 || (control && !(keep_line_feeds && first == '\n'))) {
            // Every byte of the character is escaped: U+0085 is C2 85 and comes out as \xc2\x85.
            for (size_t i{0}; i < len; ++i) {
                const auto byte{static_cast<unsigned char>(rest[i])};
                out += "\\x";
                out += DIGITS[byte >> 4];
                out += DIGITS[byte & 0xF];
            }
        } else {
            out.append(rest.substr(0, len));
        }
        pos += len;
    }
    // pos falls short of the end only when the limit stopped the loop, so complete text gets no
    // suffix.
    if (pos < text.size()) out += "... (" + util::ToString(text.size()) + " bytes in all)";
    return out;
}

// Wraps at spaces and indents the continuation lines. With width 10 and indent 2, "hello brave
// world" becomes "hello", "  brave" and "  world". Line feeds in the input are kept, and the line
// after one starts without indent.
std::string FormatParagraph(std::string_view in, size_t width, size_t indent)
{
    // indented is either 0 or indent, so this keeps the unsigned width - indented from wrapping.
    Assert(width >= indent);
    std::string out;
    size_t ptr = 0;
    size_t indented = 0;
    while (ptr < in.size()) {
        size_t lineend = in.find('\n', ptr);
        if (lineend == std::string_view::npos) lineend = in.size();
        const size_t linelen = lineend - ptr;
        const size_t rem_width = width - indented;
        if (linelen <= rem_width) {
            // The extra character is the line feed itself; on the last line substr() simply stops
            // at the end.
            out.append(in.substr(ptr, linelen + 1));
            ptr = lineend + 1;
            indented = 0;
            continue;
        }
        // The search starts one position past the room, since a space there still lets a word end
        // exactly at the width.
        size_t finalspace = in.find_last_of(" \n", std::min(ptr + rem_width, in.size() - 1));
        // A hit before ptr belongs to text already written.
        if (finalspace == std::string_view::npos || finalspace < ptr) {
            // The first word is longer than the room: break after it.
            finalspace = in.find_first_of(" \n", ptr);
            if (finalspace == std::string_view::npos) {
                out.append(in.substr(ptr));
                break;
            }
        }
        out.append(in.substr(ptr, finalspace - ptr));
        out += '\n';
        // An overlong word can end at a real line feed, which starts a fresh line and not a
        // continuation.
        if (in[finalspace] == '\n') {
            indented = 0;
        } else if (indent) {
            out.append(indent, ' ');
            indented = indent;
        }
        ptr = finalspace + 1;
    }
    return out;
}

// Splits "host:80" and "[::1]:80", dropping the brackets. Without a port, port keeps the caller's
// value, which can serve as the default.
bool SplitHostPort(std::string_view in, uint16_t& port, std::string& host)
{
    bool valid = true;
    const size_t colon = in.rfind(':');
    if (colon != std::string_view::npos) {
        const bool bracketed = in.front() == '[' && colon > 0 && in[colon - 1] == ']';
        // Several colons without brackets are read as a bare IPv6 address: "::1" stays whole,
        // since its last group could not be told from a port.
        const bool multi_colon = colon > 0 && in.rfind(':', colon - 1) != std::string_view::npos;
        if (colon == 0 || bracketed || !multi_colon) {
            if (const auto n = ToIntegral<uint16_t>(in.substr(colon + 1))) {
                port = *n;
                in = in.substr(0, colon);
                // Port 0 is split off and stored, yet the call returns false.
                valid = *n != 0;
            } else {
                // With an unreadable port the text is not cut, so "host:abc" comes back whole in
                // host and port is left alone.
                valid = false;
            }
        }
    }
    if (in.size() >= 2 && in.front() == '[' && in.back() == ']') {
        host = std::string{in.substr(1, in.size() - 2)};
    } else {
        host = std::string{in};
    }
    return valid;
}

void ReplaceAll(std::string& str, std::string_view search, std::string_view substitute)
{
    // An empty search text matches everywhere without moving pos, so the loop would never end.
    if (search.empty()) return;
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t hit = str.find(search, pos);
        if (hit == std::string::npos) break;
        out.append(str, pos, hit - pos);
        out.append(substitute);
        // The search goes on behind the hit in the original text, so inserted text is not searched
        // again: replacing "a" with "aa" terminates.
        pos = hit + search.size();
    }
    // Each hit moves pos by at least one, so 0 means that nothing was found and str can stay as it
    // is.
    if (pos == 0) return;
    out.append(str, pos, std::string::npos);
    // str is unchanged up to this point, so search and substitute may be views into it.
    str = std::move(out);
}

bool LookupInMap(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& map,
                 const std::vector<unsigned char>& key, std::vector<unsigned char>& value)
{
    const auto it = map.find(key);
    if (it == map.end()) return false;
    // value is written only on a hit; on a miss the caller's content stays.
    value = it->second;
    return true;
}

// Keeps pointers into buffer without copying it, so the bytes must outlive the reader.
LineReader::LineReader(std::span<const std::byte> buffer, size_t max_line_length)
    : max_line_length{max_line_length}, m_start{buffer.data()}, m_end{buffer.data() + buffer.size()}, m_it{m_start}
{
}

// Returns the next line that ends in a line feed, trimmed. nullopt means that no complete line is
// left, and the position then stays put, so Remaining() still counts the unfinished tail.
std::optional<std::string> LineReader::ReadLine()
{
    if (m_it == m_end) return std::nullopt;
    const std::byte* const line_start = m_it;
    size_t count = 0;
    while (m_it != m_end) {
        const char c = static_cast<char>(*m_it);
        ++m_it;
        if (c == '\n') {
            const std::string_view line{reinterpret_cast<const char*>(line_start), static_cast<size_t>(m_it - line_start)};
            return std::string{util::TrimStringView(line)};
        }
        // The line feed is not counted: with a limit of 3, "abc" plus line feed passes and "abcd"
        // throws at the 'd'.
        if (++count > max_line_length) {
            // Rewound before the throw, so the overlong line is still unread.
            m_it = line_start;
            throw std::runtime_error("max_line_length exceeded by LineReader");
        }
    }
    // No line feed: leave the tail for ReadLength.
    m_it = line_start;
    return std::nullopt;
}

std::string LineReader::ReadLength(size_t len)
{
    if (len == 0) return {};
    // Checked before anything moves: a failed call consumes nothing, and m_it cannot pass m_end.
    if (Remaining() < len) throw std::runtime_error("Not enough data in buffer");
    std::string out(reinterpret_cast<const char*>(m_it), len);
    m_it += len;
    return out;
}

size_t LineReader::Remaining() const
{
    return static_cast<size_t>(m_end - m_it);
}
