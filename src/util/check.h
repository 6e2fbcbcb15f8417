// Internal checks: how the program reports its own broken invariants.
//
// CHECK_NONFATAL(cond) throws NonFatalCheckError when cond is false; use it in
// recoverable code (RPC bodies, wallet operations) whose caller can report the
// bug and go on. Assert(val) stops the process when val is false; use it only
// for invariants whose failure leaves nothing safe to do, never for outside
// input. Both pass their argument through, so `Assert(m_context)->args` works.
// Assume(val) is Assert in test builds (ABORT_ON_FAILED_ASSUME, set for the
// sanitizer and debug builds) and a plain pass-through in release builds,
// which keep assertions on but must not stop on a soft expectation.
//
// Thread-safe: everything here may be used on any thread at once.
#ifndef VELTRIX_UTIL_CHECK_H
#define VELTRIX_UTIL_CHECK_H

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// The report text of a failed internal check: the check's text, where it
// failed, the product and version, and where to report it.
std::string StrFormatInternalBug(std::string_view msg, const std::source_location& loc);

class NonFatalCheckError : public std::runtime_error
{
public:
    NonFatalCheckError(std::string_view msg, const std::source_location& loc);
};

// Writes "<file>:<line> <function>: Assertion `<assertion>' failed." to
// standard error and aborts. Never returns, never throws.
[[noreturn]] void assertion_fail(const std::source_location& loc, std::string_view assertion) noexcept;

template <typename T>
T&& inline_check_non_fatal(T&& val, const std::source_location& loc, std::string_view assertion)
{
    if (!val) {
        throw NonFatalCheckError{assertion, loc};
    }
    return std::forward<T>(val);
}

#ifdef ABORT_ON_FAILED_ASSUME
inline constexpr bool ASSUME_IS_FATAL{true};
#else
inline constexpr bool ASSUME_IS_FATAL{false};
#endif

template <bool IS_ASSERT, typename T>
constexpr T&& inline_assertion_check(T&& val, [[maybe_unused]] const std::source_location& loc,
                                     [[maybe_unused]] std::string_view assertion)
{
    if constexpr (IS_ASSERT || ASSUME_IS_FATAL) {
        if (!val) {
            assertion_fail(loc, assertion);
        }
    }
    return std::forward<T>(val);
}

#define CHECK_NONFATAL(condition) \
    inline_check_non_fatal(condition, std::source_location::current(), #condition)

// The expression text is taken here, before any macro inside it (a nested
// Assert) is expanded.
#define Assert(...)                                                                               \
    VELTRIX_CHECK_SELECT(__VA_ARGS__, VELTRIX_ASSERT_OTHER, VELTRIX_ASSERT_OTHER, VELTRIX_ASSERT_OTHER, \
                         VELTRIX_ASSERT_OTHER, VELTRIX_ASSERT_OTHER, VELTRIX_ASSERT_OTHER,             \
                         VELTRIX_ASSERT_OTHER, VELTRIX_ASSERT_ONE, unused)                             \
    (#__VA_ARGS__, __VA_ARGS__)
#define VELTRIX_ASSERT_ONE(text, val) inline_assertion_check<true>(val, std::source_location::current(), text)
// GoogleMock has functions named Assert with two to four parameters; a use
// with several arguments is left to them untouched (the macro does not expand
// its own name again).
#define VELTRIX_ASSERT_OTHER(text, ...) Assert(__VA_ARGS__)
#define VELTRIX_CHECK_SELECT(_1, _2, _3, _4, _5, _6, _7, _8, NAME, ...) NAME

#define Assume(val) inline_assertion_check<false>(val, std::source_location::current(), #val)

// Marks code that cannot be reached unless there is a bug; throws like a
// failed CHECK_NONFATAL.
#define NONFATAL_UNREACHABLE() \
    throw NonFatalCheckError("Unreachable code reached (non-fatal)", std::source_location::current())

#endif // VELTRIX_UTIL_CHECK_H
