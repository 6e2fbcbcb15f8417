// Span operations shared by the recursive-descent parsers of descriptor and
// miniscript text. They never copy: a span is a view into the caller's
// string, which must outlive it. A span passed by reference is the parser's
// cursor and is advanced in place. Pure functions; any thread.
#ifndef VELTRIX_SCRIPT_PARSING_H
#define VELTRIX_SCRIPT_PARSING_H

#include <span>
#include <string_view>

namespace script {

// True when sp begins with str (an empty str always matches); advances sp
// past it only when it matches and consume is set.
bool ConsumeConst(std::string_view str, std::span<const char>& sp, bool consume = true);

// True when the whole of sp is name "(" ... ")"; sp then becomes the inside.
// Brackets inside are not balanced: only the last character must be ')'.
bool ConsumeFunc(std::string_view name, std::span<const char>& sp);

// The leading expression of sp, up to a ',', ')' or '}' at bracket depth 0
// (or the end); sp is left at that character. Never fails.
std::span<const char> ConsumeExpr(std::span<const char>& sp);

// Index of the first m in sp, searching only up to and including the first
// ')'; -1 when there is none.
int FindNextChar(std::span<const char> sp, char m);

} // namespace script

#endif // VELTRIX_SCRIPT_PARSING_H
