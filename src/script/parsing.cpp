/*
 * Small scanning helpers over a character span, where a success narrows the caller's span in place
 * so calls can be chained. A failed ConsumeConst or ConsumeFunc leaves the span untouched, so
 * another name can be tried on it.
 */
#include <script/parsing.h>

#include <algorithm>
#include <cstdint>

namespace script {

bool ConsumeConst(std::string_view str, std::span<const char>& sp, bool consume)
{
    if (sp.size() < str.size()) return false;
    if (!str.empty() && !std::equal(str.begin(), str.end(), sp.begin())) return false;
    if (consume) sp = sp.subspan(str.size());
    return true;
}

bool ConsumeFunc(std::string_view name, std::span<const char>& sp)
{
    const size_t len = name.size();
    // The size test goes first so both indexes exist; "pk()" with name "pk" passes and leaves an
    // empty inside.
    if (sp.size() < len + 2 || sp[len] != '(' || sp[sp.size() - 1] != ')') return false;
    if (len != 0 && !std::equal(name.begin(), name.end(), sp.begin())) return false;
    sp = sp.subspan(len + 1, sp.size() - len - 2);
    return true;
}

std::span<const char> ConsumeExpr(std::span<const char>& sp)
{
    int32_t level = 0;
    auto it = sp.begin();
    while (it != sp.end()) {
        // In "a(b,c),d" the first comma sits at level 1 and is skipped, giving "a(b,c)".
        if (*it == '(' || *it == '{') {
            ++level;
        } else if (level && (*it == ')' || *it == '}')) {
            --level;
        } else if (level == 0 && (*it == ')' || *it == '}' || *it == ',')) {
            break;
        }
        ++it;
    }
    const auto n = static_cast<size_t>(it - sp.begin());
    std::span<const char> ret = sp.first(n);
    sp = sp.subspan(n);
    return ret;
}

int FindNextChar(std::span<const char> sp, char m)
{
    const auto len = static_cast<int32_t>(sp.size());
    for (int32_t i = 0; i < len; ++i) {
        if (sp[i] == m) return i;
        if (sp[i] == ')') break;
    }
    return -1;
}

} // namespace script
