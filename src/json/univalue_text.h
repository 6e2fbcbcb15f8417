// The text layer under UniValue::read and UniValue::write: the tokenizer the
// reader and the number check share, the nesting limit and string escaping.
//
// Reentrant: the functions touch only their arguments.
#ifndef VELTRIX_JSON_UNIVALUE_TEXT_H
#define VELTRIX_JSON_UNIVALUE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most objects and arrays that may be open at once while reading.
inline constexpr size_t MAX_JSON_NESTING = 512;

enum class JsonToken : int {
    Error = -1,
    None = 0, // only whitespace up to the end
    ObjectOpen = 1,
    ObjectClose = 2,
    ArrayOpen = 3,
    ArrayClose = 4,
    Colon = 5,
    Comma = 6,
    Null = 7,
    True = 8,
    False = 9,
    Number = 10, // token text: the number as written
    String = 11, // token text: the decoded contents
};

// Reads one token from [begin, end), examining no byte outside it. On entry
// token_text is cleared and consumed set to 0; on success consumed counts the
// bytes up to and including the token's last one, leading whitespace
// included. None and Error leave both empty.
JsonToken GetJsonToken(std::string& token_text, uint32_t& consumed, const char* begin, const char* end);

// The text written for a string's bytes between the quotes: control bytes,
// the quote, the backslash and 0x7F escaped; everything else unchanged.
std::string JsonEscape(std::string_view in);

#endif // VELTRIX_JSON_UNIVALUE_TEXT_H
