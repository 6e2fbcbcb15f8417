#include <util/string.h>

namespace util {
std::string_view TrimStringView(std::string_view text, std::string_view pattern)
{
    const size_t front = text.find_first_not_of(pattern);
    if (front == std::string_view::npos) return {};
    const size_t back = text.find_last_not_of(pattern);
    return text.substr(front, back - front + 1);
}
} // namespace util
