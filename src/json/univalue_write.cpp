// UniValue::write and JsonEscape. Numbers are written as their stored text;
// everything is appended to one output string.
#include <json/univalue.h>

#include <json/univalue_text.h>
#include <util/check.h>

#include <array>

namespace {

struct EscapeTable {
    std::array<const char*, 256> text{};
};

constexpr EscapeTable MakeEscapeTable()
{
    // "\\u00XX" for every control byte without a short form.
    constexpr const char* kControl[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    EscapeTable t;
    for (int i = 0; i < 32; ++i) t.text[i] = kControl[i];
    t.text['"'] = "\\\"";
    t.text['\\'] = "\\\\";
    t.text[0x7f] = "\\u007f";
    return t;
}

constexpr EscapeTable kEscapes = MakeEscapeTable();

// One byte a character for the scan, so the table stays in a few cache
// lines; most strings written are hex and need no escape at all.
constexpr std::array<bool, 256> MakeNeedsEscape()
{
    std::array<bool, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = kEscapes.text[i] != nullptr;
    return t;
}

constexpr std::array<bool, 256> kNeedsEscape = MakeNeedsEscape();

void EscapeAppend(std::string& out, std::string_view in)
{
    const char* p = in.data();
    const char* const end = p + in.size();
    while (p < end) {
        // Copy the run of bytes that need no escape in one go.
        const char* run = p;
        while (p < end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, size_t(p - run));
        if (p < end) {
            out.append(kEscapes.text[static_cast<unsigned char>(*p)]);
            ++p;
        }
    }
}

void AppendQuoted(std::string& out, std::string_view in)
{
    out.push_back('"');
    EscapeAppend(out, in);
    out.push_back('"');
}

// The compact text's length when nothing needs an escape.
size_t CompactSize(const UniValue& v)
{
    switch (v.get_type()) {
    case UniValue::VType::Null: return 4;
    case UniValue::VType::Bool: return 5;
    case UniValue::VType::Number: return v.get_val_str().size();
    case UniValue::VType::String: return v.get_val_str().size() + 2;
    case UniValue::VType::Object:
    case UniValue::VType::Array: break;
    }
    size_t n = 2 + v.size();
    if (v.is_object()) {
        for (const std::string& key : v.get_keys()) n += key.size() + 3;
    }
    for (const UniValue& value : v.get_values()) n += CompactSize(value);
    return n;
}

} // namespace

std::string JsonEscape(std::string_view in)
{
    std::string out;
    out.reserve(in.size() * 2);
    EscapeAppend(out, in);
    return out;
}

std::string UniValue::write(unsigned int pretty_indent, unsigned int indent_level) const
{
    std::string out;
    // One allocation for a large reply instead of a doubling series of
    // copies; a pretty text grows from there.
    out.reserve(CompactSize(*this));
    write_to(out, pretty_indent, indent_level == 0 ? 1 : indent_level);
    return out;
}

void UniValue::write_to(std::string& out, unsigned int pretty_indent, unsigned int indent_level) const
{
    switch (m_type) {
    case VType::Null: out += "null"; return;
    case VType::Bool: out += m_text == "1" ? "true" : "false"; return;
    case VType::Number: out += m_text; return;
    case VType::String: AppendQuoted(out, m_text); return;
    case VType::Object:
    case VType::Array: break;
    }
    Assert(m_type == VType::Object || m_type == VType::Array);
    const bool is_object = m_type == VType::Object;
    out.push_back(is_object ? '{' : '[');
    if (pretty_indent) out.push_back('\n');
    for (size_t i = 0; i < m_values.size(); ++i) {
        if (pretty_indent) out.append(size_t{pretty_indent} * indent_level, ' ');
        if (is_object) {
            AppendQuoted(out, m_keys[i]);
            out.push_back(':');
            if (pretty_indent) out.push_back(' ');
        }
        m_values[i].write_to(out, pretty_indent, indent_level + 1);
        if (i + 1 != m_values.size()) out.push_back(',');
        if (pretty_indent) out.push_back('\n');
    }
    if (pretty_indent) out.append(size_t{pretty_indent} * (indent_level - 1), ' ');
    out.push_back(is_object ? '}' : ']');
}
