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

void EscapeAppend(std::string& out, std::string_view in)
{
    const char* p = in.data();
    const char* const end = p + in.size();
    while (p < end) {
        // Copy the run of bytes that need no escape in one go.
        const char* run = p;
        while (p < end && kEscapes.text[static_cast<unsigned char>(*p)] == nullptr) ++p;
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
    out.reserve(1024);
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
