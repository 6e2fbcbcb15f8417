// JsonUtf8Filter checks the bytes and \u escapes of one JSON string token as
// UTF-8 and UTF-16 surrogate pairs and appends the decoded text to an output
// string. Used only by the tokenizer.
//
// It does not reject overlong forms or code points above 0x10FFFF: each
// completed sequence is re-encoded in its shortest form (C0 80 becomes a
// single NUL byte), which strings may hold anyway.
//
// Not thread-safe; one filter per token.
#ifndef VELTRIX_JSON_UNIVALUE_UTFFILTER_H
#define VELTRIX_JSON_UNIVALUE_UTFFILTER_H

#include <cstddef>
#include <cstdint>
#include <string>

class JsonUtf8Filter
{
public:
    explicit JsonUtf8Filter(std::string& out) : m_out{out} {}

    // One raw byte of the string.
    void push_byte(uint8_t ch)
    {
        // A high surrogate escape must be followed directly by its low half.
        if (m_surpair != 0) m_valid = false;
        if (m_state == 0) {
            if (ch < 0x80) {
                m_out.push_back(char(ch));
            } else if (ch < 0xc0) {
                m_valid = false; // continuation byte outside a sequence
            } else if (ch < 0xe0) {
                m_codepoint = uint32_t(ch & 0x1f) << 6;
                m_state = 6;
            } else if (ch < 0xf0) {
                m_codepoint = uint32_t(ch & 0x0f) << 12;
                m_state = 12;
            } else if (ch < 0xf8) {
                m_codepoint = uint32_t(ch & 0x07) << 18;
                m_state = 18;
            } else {
                m_valid = false;
            }
        } else {
            if ((ch & 0xc0) != 0x80) m_valid = false;
            m_state -= 6;
            m_codepoint |= uint32_t(ch & 0x3f) << m_state;
            if (m_state == 0) push_code_point(m_codepoint);
        }
    }

    // A run of bytes below 0x80, as push_byte of each.
    void push_ascii(const char* s, size_t n)
    {
        if (m_state == 0 && m_surpair == 0) {
            m_out.append(s, n);
        } else {
            for (size_t i = 0; i < n; ++i) push_byte(uint8_t(s[i]));
        }
    }

    // One code point from a \u escape (or a completed UTF-8 sequence).
    void push_code_point(uint32_t cp)
    {
        if (m_state != 0) m_valid = false; // an escape inside a UTF-8 sequence
        if (cp >= 0xd800 && cp < 0xdc00) {
            if (m_surpair != 0) {
                m_valid = false;
            } else {
                m_surpair = cp;
            }
        } else if (cp >= 0xdc00 && cp < 0xe000) {
            if (m_surpair != 0) {
                append_code_point(0x10000 + ((m_surpair - 0xd800) << 10) + (cp - 0xdc00));
                m_surpair = 0;
            } else {
                m_valid = false;
            }
        } else if (m_surpair != 0) {
            m_valid = false;
        } else {
            append_code_point(cp);
        }
    }

    // True when the string may end here.
    bool finish() const { return m_valid && m_state == 0 && m_surpair == 0; }

private:
    void append_code_point(uint32_t cp)
    {
        if (cp <= 0x7f) {
            m_out.push_back(char(cp));
        } else if (cp <= 0x7ff) {
            m_out.push_back(char(0xc0 | (cp >> 6)));
            m_out.push_back(char(0x80 | (cp & 0x3f)));
        } else if (cp <= 0xffff) {
            m_out.push_back(char(0xe0 | (cp >> 12)));
            m_out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            m_out.push_back(char(0x80 | (cp & 0x3f)));
        } else {
            m_out.push_back(char(0xf0 | (cp >> 18)));
            m_out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            m_out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            m_out.push_back(char(0x80 | (cp & 0x3f)));
        }
    }

    std::string& m_out;
    bool m_valid{true};
    unsigned int m_state{0}; // bits still expected from continuation bytes
    uint32_t m_codepoint{0};
    uint32_t m_surpair{0}; // pending high surrogate
};

#endif // VELTRIX_JSON_UNIVALUE_UTFFILTER_H
