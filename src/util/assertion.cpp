// assertion_fail lives in the lowest library so that every layer, the
// cryptographic code included, stops on a broken invariant the same way.
#include <util/check.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

void assertion_fail(const std::source_location& loc, std::string_view assertion) noexcept
{
    // A fixed buffer and one write(): no allocation, nothing that can throw,
    // and the line is not interleaved with other threads' output.
    char text[1024];
    const int n = std::snprintf(text, sizeof(text), "%s:%u %s: Assertion `%.*s' failed.\n",
                                loc.file_name(), unsigned(loc.line()), loc.function_name(),
                                int(std::min<size_t>(assertion.size(), 512)), assertion.data());
    if (n > 0) {
        const ssize_t ignored = ::write(STDERR_FILENO, text, std::min<size_t>(size_t(n), sizeof(text) - 1));
        (void)ignored;
    }
    std::abort();
}
