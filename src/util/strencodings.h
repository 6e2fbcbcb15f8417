// Strict text codecs and text helpers: hex parsing, Base64 and Base32
// (RFC 4648), integer and fixed-point parsing, safe-character filtering,
// UTF-8 checks and escaping for a terminal, ASCII case changes, paragraph
// wrapping, host:port splitting, a line reader over a byte buffer and literal
// replacement.
//
// Parsers and decoders report bad input by an absent value, an empty vector or
// false; they never throw and never consult the process locale. Only
// LineReader throws (std::runtime_error), and FormatParagraph asserts on a
// caller's wrong width. Everything but LineReader is a pure function: no
// state, no locks, safe on any thread. A LineReader belongs to one thread.
#ifndef VELTRIX_UTIL_STRENCODINGS_H
#define VELTRIX_UTIL_STRENCODINGS_H

#include <util/string.h>

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

// The safe sets of SanitizeString: the ASCII letters and digits plus
//   SAFE_CHARS_DEFAULT     " .,;-_/:?@()"   log lines and messages
//   SAFE_CHARS_UA_COMMENT  " .,;-_?@"       user-agent comments
//   SAFE_CHARS_FILENAME    ".-_"            file names
//   SAFE_CHARS_URI         "!*'();:@&=+$,/?#[]-_.~%"  request paths
enum SafeChars {
    SAFE_CHARS_DEFAULT,
    SAFE_CHARS_UA_COMMENT,
    SAFE_CHARS_FILENAME,
    SAFE_CHARS_URI,
};

// Keeps the characters of str that are in the chosen set, in order, and drops
// every other one (NUL included) without a replacement. rule must be one of
// the four SafeChars values.
std::string SanitizeString(std::string_view str, int rule = SAFE_CHARS_DEFAULT);

// ---- Hex ----

// Non-empty, even length, every character a hex digit of either case; no
// whitespace, sign or "0x".
bool IsHex(std::string_view str);

// Pairs of hex digits, optionally preceded by whitespace (space, \t, \n, \v,
// \f, \r); whitespace inside a pair, a lone last digit or any other character
// give nothing. Instantiated for uint8_t and std::byte.
template <typename Byte = uint8_t>
std::optional<std::vector<Byte>> TryParseHex(std::string_view str);

// TryParseHex, with bad input answered by an empty vector.
std::vector<unsigned char> ParseHex(std::string_view str);

// ---- Bit regrouping, Base64, Base32 ----

struct IntIdentity {
    constexpr int operator()(int x) const { return x; }
};

// Regroups FROM-bit values into TO-bit values, most significant bits first,
// calling outfn(value) for each output value. infn maps each input element to
// its value, or to a negative number for an element that is not allowed (the
// whole conversion fails then). With PAD, a partial last group is filled with
// zero bits; without, leftover bits must be fewer than FROM and all zero.
template <int FROM, int TO, bool PAD, typename OutFn, typename It, typename InFn = IntIdentity>
bool ConvertBits(OutFn&& outfn, It it, It end, InFn&& infn = {})
{
    static_assert(FROM > 0 && TO > 0 && FROM + TO <= 64, "the accumulator holds FROM + TO - 1 bits");
    size_t acc = 0;
    int bits = 0;
    constexpr size_t maxv = (size_t{1} << TO) - 1;
    constexpr size_t max_acc = (size_t{1} << (FROM + TO - 1)) - 1;
    for (; it != end; ++it) {
        const int v = infn(*it);
        if (v < 0) return false;
        acc = ((acc << FROM) | static_cast<size_t>(v)) & max_acc;
        bits += FROM;
        while (bits >= TO) {
            bits -= TO;
            outfn(static_cast<int>((acc >> bits) & maxv));
        }
    }
    if constexpr (PAD) {
        if (bits) outfn(static_cast<int>((acc << (TO - bits)) & maxv));
    } else {
        if (bits >= FROM || ((acc << (TO - bits)) & maxv)) return false;
    }
    return true;
}

// Padded Base64 of the standard alphabet.
std::string EncodeBase64(std::span<const unsigned char> input);
std::string EncodeBase64(std::string_view str);
// The length must be a multiple of 4 and at most two '=' end it; any other
// character outside the alphabet ('-' and '_' included) or non-zero bits
// after the last encoded byte give nothing.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view str);

// Lower-case Base32; '=' padding to a multiple of 8 only when pad is set.
std::string EncodeBase32(std::span<const unsigned char> input, bool pad = true);
std::string EncodeBase32(std::string_view str, bool pad = true);
// Accepts both letter cases. The length must be a multiple of 8; only the
// padding lengths RFC 4648 allows (1, 3, 4 or 6 '=') are stripped whole.
std::optional<std::vector<unsigned char>> DecodeBase32(std::string_view str);

// ---- Numbers ----

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The whole text as one integer of T in base (2 to 36): an optional '-' for
// signed T, then one or more digits; no '+', no whitespace, no "0x", no
// trailing text, no overflow. Leading zeros are fine.
template <typename T>
    requires std::integral<T> && (!std::same_as<T, bool>)
std::optional<T> ToIntegral(std::string_view str, int base = 10)
{
    T result;
    const char* const first = str.data();
    const char* const last = first + str.size();
    const auto [ptr, ec] = std::from_chars(first, last, result, base);
    if (ec != std::errc{} || ptr != last) return std::nullopt;
    return result;
}

// Lenient decimal parse: surrounding whitespace and anything after the digits
// are ignored; one leading '+' is dropped ("+-" gives 0); no digits give 0; an
// out-of-range value saturates to T's minimum after '-', else its maximum.
template <typename T>
    requires std::integral<T> && (!std::same_as<T, bool>)
T LocaleIndependentAtoi(std::string_view str)
{
    std::string_view s = util::TrimStringView(str);
    if (!s.empty() && s[0] == '+') {
        if (s.size() >= 2 && s[1] == '-') return 0;
        s.remove_prefix(1);
    }
    T result;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), result, 10);
    if (ec == std::errc::result_out_of_range) {
        return (!s.empty() && s[0] == '-') ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    if (ec != std::errc{}) return 0;
    return result;
}

// A decimal number ("-"? ("0" | [1-9][0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?)
// times 10^decimals, as a signed 64-bit integer of magnitude below 10^18.
// Writes *amount_out (when not null) only on success.
bool ParseFixedPoint(std::string_view val, int decimals, int64_t* amount_out);

// Multipliers of ParseByteUnits: lower case powers of 1000, upper case of 1024.
enum class ByteUnit : uint64_t {
    NOOP = 1ULL,
    k = 1000ULL,
    K = 1024ULL,
    m = 1'000'000ULL,
    M = 1ULL << 20,
    g = 1'000'000'000ULL,
    G = 1ULL << 30,
    t = 1'000'000'000'000ULL,
    T = 1ULL << 40,
};

// An unsigned decimal count with an optional one-letter unit suffix (k K m M
// g G t T), else default_multiplier; nothing for bad text or overflow.
std::optional<uint64_t> ParseByteUnits(std::string_view str, ByteUnit default_multiplier);

// ---- Text ----

// str with its first character upper-cased when it is 'a' to 'z'.
std::string Capitalize(std::string str);
// ASCII case changes; every other byte, 128 to 255 included, is kept.
std::string ToLower(std::string_view str);
std::string ToUpper(std::string_view str);

// Wraps in at the last space that keeps a line within width; continuation
// lines start with indent spaces, which count against the width; a line feed
// in the input ends a line with no indent after it; a word longer than the
// room stays whole on a line of its own. Asserts width >= indent.
std::string FormatParagraph(std::string_view in, size_t width, size_t indent);

// The length of the well-formed UTF-8 character (RFC 3629: no overlong
// form, no surrogate, nothing above U+10FFFF) that text begins with; 0 when
// text is empty or begins with anything else.
size_t Utf8CharLength(std::string_view text);

// Outside text made safe to print on a terminal: control characters (C0,
// DEL and C1) and bytes that are not UTF-8 become "\xNN", one per byte;
// with keep_line_feeds a line feed stays as it is. Text longer than
// max_bytes is cut before the character that would pass max_bytes and gets
// "... (N bytes in all)" after it.
std::string EscapeForTerminal(std::string_view text, size_t max_bytes, bool keep_line_feeds = false);

// Splits "host:port", "[v6]:port", "v6" or "host". A port is parsed after the
// last ':' unless the text is an unbracketed address with several colons;
// the result is false for a port that is not a plain decimal 1..65535 (port
// 0 is still written). host is always set, without enclosing brackets; port
// is written only when a number was parsed.
bool SplitHostPort(std::string_view in, uint16_t& port, std::string& host);

// Replaces every occurrence of search in str, left to right and without
// overlap, by substitute copied byte for byte. An empty search changes nothing.
void ReplaceAll(std::string& str, std::string_view search, std::string_view substitute);

// True when map holds key; then value receives a copy of the stored value.
// On a miss value is left as it was.
bool LookupInMap(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& map,
                 const std::vector<unsigned char>& key, std::vector<unsigned char>& value);

// Hands out lines and fixed-length pieces of a byte buffer it does not own
// (the caller keeps the buffer alive). When a call throws, the cursor is
// where it was before the call, so the caller may catch and carry on.
class LineReader
{
public:
    LineReader(std::span<const std::byte> buffer, size_t max_line_length);

    // The next line up to its line feed, trimmed of whitespace at both ends;
    // nothing at the end of the buffer or when no line feed follows (the rest
    // is then left for ReadLength). Throws std::runtime_error "max_line_length
    // exceeded by LineReader" when more than max_line_length bytes come before
    // the line feed.
    std::optional<std::string> ReadLine();

    // The next len bytes, regardless of line feeds and of max_line_length.
    // Throws std::runtime_error "Not enough data in buffer" when fewer remain.
    std::string ReadLength(size_t len);

    // Bytes from the cursor to the end of the buffer.
    size_t Remaining() const;

    const size_t max_line_length;

private:
    const std::byte* const m_start;
    const std::byte* const m_end;
    const std::byte* m_it;
};

#endif // VELTRIX_UTIL_STRENCODINGS_H
