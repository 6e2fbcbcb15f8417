// The JSON tokenizer and UniValue::read. The reader keeps its own stack of
// open containers instead of recursing, so hostile nesting cannot exhaust the
// call stack; it stops at MAX_JSON_NESTING open containers.
#include <json/univalue.h>

#include <json/univalue_text.h>
#include <json/univalue_utffilter.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

// JSON allows just these four whitespace bytes; std::isspace would accept more and depends on the
// locale.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is not a hex digit, so callers must test the sign before
// shifting the result in.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte a string may hold that needs neither an escape nor the UTF-8 check.
bool IsPlainStringByte(char c)
{
    // The cast makes the range test independent of whether char is signed. Note that 0x7f passes
    // as plain.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

} // namespace

// Skips whitespace, then picks the token's kind from its first byte. consumed counts the skipped
// whitespace too: for "  12," the result is Number with text "12" and consumed 4. token_text is
// filled for numbers and strings only, and consumed stays 0 for None and Error.
JsonToken GetJsonToken(std::string& token_text, uint32_t& consumed, const char* begin, const char* end)
{
    token_text.clear();
    consumed = 0;
    const char* raw = begin;

    // The count is 32 bits wide; a token ending further out is refused
    // rather than counted wrong.
    const auto done = [&](JsonToken tok) {
        if (size_t(raw - begin) > std::numeric_limits<uint32_t>::max()) {
            token_text.clear();
            return JsonToken::Error;
        }
        consumed = uint32_t(raw - begin);
        return tok;
    };
    const auto fail = [&] {
        token_text.clear();
        return JsonToken::Error;
    };

    while (raw < end && IsJsonSpace(*raw)) ++raw;
    // None means that nothing but whitespace was left, which UniValue::read uses to tell a proper
    // end from trailing bytes.
    if (raw >= end) return JsonToken::None;

    switch (*raw) {
    case '{': ++raw; return done(JsonToken::ObjectOpen);
    case '}': ++raw; return done(JsonToken::ObjectClose);
    case '[': ++raw; return done(JsonToken::ArrayOpen);
    case ']': ++raw; return done(JsonToken::ArrayClose);
    case ':': ++raw; return done(JsonToken::Colon);
    case ',': ++raw; return done(JsonToken::Comma);

    case 'n':
    case 't':
    case 'f': {
        static constexpr struct {
            std::string_view text;
            JsonToken tok;
        } kLiterals[] = {{"null", JsonToken::Null}, {"true", JsonToken::True}, {"false", JsonToken::False}};
        // The remaining length is compared before memcmp runs, so a cut-off "tru" at the end of
        // the input fails without a read past it.
        for (const auto& lit : kLiterals) {
            if (lit.text[0] != *raw) continue;
            // The byte after the literal is left for the next token.
            if (size_t(end - raw) < lit.text.size() || std::memcmp(raw, lit.text.data(), lit.text.size()) != 0) {
                return fail();
            }
            raw += lit.text.size();
            return done(lit.tok);
        }
        return fail();
    }

    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        const char* const first = raw;
        // A minus sign is part of the token but needs a digit after it, so "-" and "-.5" fail.
        if (*raw == '-') {
            ++raw;
            if (raw >= end || !IsDigit(*raw)) return fail();
        }
        // No leading zeros.
        if (*raw == '0' && raw + 1 < end && IsDigit(raw[1])) return fail();
        // The byte here is known to be a digit. A lone "0" and "0.5" get this far, while "01" and
        // "-01" were refused above.
        ++raw;
        while (raw < end && IsDigit(*raw)) ++raw;
        // A point must be followed by at least one digit: "1." is an error, not the number 1 with
        // a byte left over.
        if (raw < end && *raw == '.') {
            ++raw;
            if (raw >= end || !IsDigit(*raw)) return fail();
            while (raw < end && IsDigit(*raw)) ++raw;
        }
        // The exponent's sign is optional but a digit is not, so "1e5" and "1E+5" pass and "1e" or
        // "1e+" fail.
        if (raw < end && (*raw == 'e' || *raw == 'E')) {
            ++raw;
            if (raw < end && (*raw == '+' || *raw == '-')) ++raw;
            if (raw >= end || !IsDigit(*raw)) return fail();
            while (raw < end && IsDigit(*raw)) ++raw;
        }
        // The text is copied byte for byte, so "1.50" stays "1.50". For "12abc" the token is "12",
        // and the caller has to deal with what follows.
        token_text.assign(first, raw);
        return done(JsonToken::Number);
    }

    case '"': {
        ++raw;
        if (raw >= end) return fail();
        // Decoded bytes reach token_text through this filter, so the string is not complete until
        // finish() has accepted it.
        JsonUtf8Filter writer{token_text};
        while (true) {
            // Catches both a missing closing quote and a raw control byte, which JSON wants
            // escaped. The cast keeps bytes from 0x80 up from comparing as negative numbers.
            if (raw >= end || static_cast<unsigned char>(*raw) < 0x20) return fail();
            if (IsPlainStringByte(*raw)) {
                // Ordinary text is handed over in whole runs instead of byte by byte. The byte at
                // raw was just tested, so a run has at least one byte and the loop moves on.
                const char* run = raw;
                while (raw < end && IsPlainStringByte(*raw)) ++raw;
                writer.push_ascii(run, size_t(raw - run));
                continue;
            }
            if (*raw == '"') {
                ++raw;
                break;
            }
            if (*raw == '\\') {
                ++raw;
                if (raw >= end) return fail();
                // raw stays on the escape letter here; the increment after the switch steps over
                // it. Letters outside this list, as in \x, fail the token.
                switch (*raw) {
                case '"': writer.push_byte('"'); break;
                case '\\': writer.push_byte('\\'); break;
                case '/': writer.push_byte('/'); break;
                case 'b': writer.push_byte('\b'); break;
                case 'f': writer.push_byte('\f'); break;
                case 'n': writer.push_byte('\n'); break;
                case 'r': writer.push_byte('\r'); break;
                case 't': writer.push_byte('\t'); break;
                case 'u': {
                    // Four hex digits, and at least one byte after them.
                    if (end - raw < 6) return fail();
                    uint32_t cp = 0;
                    for (int i = 1; i <= 4; ++i) {
                        const int v = HexValue(raw[i]);
                        if (v < 0) return fail();
                        cp = (cp << 4) | uint32_t(v);
                    }
                    // Each escape is pushed separately, so a surrogate pair arrives as two calls.
                    writer.push_code_point(cp);
                    // Moves from the 'u' to the last hex digit; the shared increment below then
                    // passes that digit.
                    raw += 4;
                    break;
                }
                default: return fail();
                }
                ++raw;
                continue;
            }
            // Only bytes from 0x80 up get here, since control bytes, plain bytes, quotes and
            // backslashes were handled above.
            writer.push_byte(static_cast<unsigned char>(*raw));
            ++raw;
        }
        if (!writer.finish()) return fail();
        return done(JsonToken::String);
    }

    default: return fail();
    }
}

namespace {

// What the reader accepts next.
enum Expect : uint32_t {
    // Set after '{' and after a comma in an object: a key or '}' must follow.
    EXP_OBJ_NAME = 1U << 0,
    // Set after a key and removed by its colon.
    EXP_COLON = 1U << 1,
    // Set after '[' and after a comma in an array: an element or ']' must follow.
    EXP_ARR_VALUE = 1U << 2,
    // Set after a colon. Unlike in an array, a closing bracket is not accepted, so {"a":} fails.
    EXP_VALUE = 1U << 3,
    // Set once a key or value is complete. It bars a second one without a separator, as in [1 2],
    // and can be set together with EXP_COLON.
    EXP_NOT_VALUE = 1U << 4,
};

// String counts although it may be a key, so {"a":1 "b":2} is stopped by EXP_NOT_VALUE when "b"
// arrives.
bool OpensValue(JsonToken tok)
{
    switch (tok) {
    case JsonToken::ObjectOpen:
    case JsonToken::ArrayOpen:
    case JsonToken::Null:
    case JsonToken::True:
    case JsonToken::False:
    case JsonToken::Number:
    case JsonToken::String:
        return true;
    default:
        return false;
    }
}

} // namespace

bool UniValue::read(std::string_view text)
{
    // text must not point into this value, because its contents are dropped before the first token
    // is read.
    clear();
    // A failed read leaves a half-built tree (an object may hold a key
    // without its value); never hand that out.
    const auto fail = [this] {
        clear();
        return false;
    };

    uint32_t expect = 0;
    const auto expecting = [&](Expect bit) { return (expect & bit) != 0; };
    // The innermost open container is at the back and this value at the front. The pointers own
    // nothing; the containers belong to the tree.
    std::vector<UniValue*> stack;
    std::string token_text;
    uint32_t consumed;
    JsonToken tok = JsonToken::None;
    JsonToken last_tok;
    const char* raw = text.data();
    const char* const end = raw + text.size();

    do {
        last_tok = tok;
        tok = GetJsonToken(token_text, consumed, raw, end);
        // Input that ends inside the loop is an error, which covers empty text as well as an
        // unclosed "[1".
        if (tok == JsonToken::None || tok == JsonToken::Error) return fail();
        raw += consumed;

        const bool is_value_open = OpensValue(tok);
        // At most one of the first four bits is set at a time, so the order of these branches does
        // not matter. For {"a":1} the tokens meet no bit, EXP_OBJ_NAME, EXP_COLON, EXP_VALUE and
        // finally EXP_NOT_VALUE alone.
        if (expecting(EXP_VALUE)) {
            if (!is_value_open) return fail();
            expect &= ~EXP_VALUE;
        } else if (expecting(EXP_ARR_VALUE)) {
            if (!is_value_open && tok != JsonToken::ArrayClose) return fail();
            expect &= ~EXP_ARR_VALUE;
        } else if (expecting(EXP_OBJ_NAME)) {
            // The bit is left set here because the string case below reads it to tell a key from a
            // value.
            if (tok != JsonToken::ObjectClose && tok != JsonToken::String) return fail();
        } else if (expecting(EXP_COLON)) {
            if (tok != JsonToken::Colon) return fail();
            expect &= ~EXP_COLON;
        } else if (tok == JsonToken::Colon) {
            return fail();
        }
        // Tested in addition to the chain above, since after a key both the colon rule and this
        // one hold. Any token that passes removes the bit.
        if (expecting(EXP_NOT_VALUE)) {
            if (is_value_open) return fail();
            expect &= ~EXP_NOT_VALUE;
        }

        // A scalar becomes the whole value at the top, else the innermost
        // container's next child.
        const auto place = [&](VType type, std::string&& val_text) {
            // With no container open the scalar is the whole document, and the loop ends because
            // the stack is still empty.
            if (stack.empty()) {
                m_type = type;
                m_text = std::move(val_text);
            } else {
                // This constructor does not check its text; a number's text was already checked by
                // the tokenizer.
                stack.back()->m_values.emplace_back(type, std::move(val_text));
                expect |= EXP_NOT_VALUE;
            }
        };

        switch (tok) {
        case JsonToken::ObjectOpen:
        case JsonToken::ArrayOpen: {
            const VType type = tok == JsonToken::ObjectOpen ? VType::Object : VType::Array;
            if (stack.empty()) {
                m_type = type;
                stack.push_back(this);
            } else {
                UniValue* top = stack.back();
                top->m_values.emplace_back(type);
                // The pointer stays valid while the child is open, because only the innermost
                // container grows. The parent's m_values can reallocate only after the child has
                // been popped.
                stack.push_back(&top->m_values.back());
            }
            // Exactly MAX_JSON_NESTING open containers are still accepted. The limit also bounds
            // copying and destroying the tree, which recurse one level per nesting.
            if (stack.size() > MAX_JSON_NESTING) return fail();
            expect |= tok == JsonToken::ObjectOpen ? EXP_OBJ_NAME : EXP_ARR_VALUE;
            break;
        }
        case JsonToken::ObjectClose:
        case JsonToken::ArrayClose: {
            // The expectation bits let a closing bracket follow a comma, so the previous token is
            // what rejects [1,] and {"a":1,}.
            if (stack.empty() || last_tok == JsonToken::Comma) return fail();
            const VType type = tok == JsonToken::ObjectClose ? VType::Object : VType::Array;
            // Rejects mismatched brackets such as [1}.
            if (stack.back()->m_type != type) return fail();
            // The finished child already sits in its parent's m_values, so closing only drops the
            // pointer.
            stack.pop_back();
            // An empty object closes with the key bit still set; left in place, it would make the
            // parent expect a key.
            expect &= ~EXP_OBJ_NAME;
            expect |= EXP_NOT_VALUE;
            break;
        }
        case JsonToken::Colon:
            if (stack.empty() || stack.back()->m_type != VType::Object) return fail();
            expect |= EXP_VALUE;
            break;
        case JsonToken::Comma:
            if (stack.empty() || last_tok == JsonToken::Comma || last_tok == JsonToken::ArrayOpen) return fail();
            // The kind of the innermost container decides whether a key or an element comes next.
            expect |= stack.back()->m_type == VType::Object ? EXP_OBJ_NAME : EXP_ARR_VALUE;
            break;
        case JsonToken::Null:
            place(VType::Null, {});
            break;
        case JsonToken::True:
            // Same encoding as set_bool: "1" for true, empty text for false.
            place(VType::Bool, "1");
            break;
        case JsonToken::False:
            place(VType::Bool, {});
            break;
        case JsonToken::Number:
            // Moving token_text out is fine because GetJsonToken clears it before the next use.
            place(VType::Number, std::move(token_text));
            break;
        case JsonToken::String:
            if (expecting(EXP_OBJ_NAME)) {
                // The key is stored before its value exists, so m_keys is one longer than m_values
                // until the value is placed.
                stack.back()->m_keys.push_back(std::move(token_text));
                expect &= ~EXP_OBJ_NAME;
                expect |= EXP_COLON;
            } else {
                place(VType::String, std::move(token_text));
            }
            // After a key this also holds until the colon, which is not a value and so removes the
            // bit.
            expect |= EXP_NOT_VALUE;
            break;
        default:
            return fail();
        }
    } while (!stack.empty());

    // Nothing but whitespace may follow the value.
    if (GetJsonToken(token_text, consumed, raw, end) != JsonToken::None) return fail();
    return true;
}
