#include <tinyformat.h>

#include <util/check.h>

#include <cstring>
#include <ios>

namespace tinyformat {
namespace detail {
void ThrowNoIntConversion()
{
    throw format_error("tinyformat: Cannot convert from argument type to integer for use as variable width or precision");
}

void formatCString(std::ostream& out, const char* str, size_t bound, char letter, int ntrunc)
{
    if (letter == 'p') {
        out << static_cast<const void*>(str);
        return;
    }
    if (str == nullptr) {
        // The standard insertion of a null pointer would fail the stream and
        // drop the rest of the text.
        str = "(null)";
        bound = 6;
    }
    if (ntrunc >= 0) {
        out.write(str, static_cast<std::streamsize>(strnlen(str, std::min(bound, static_cast<size_t>(ntrunc)))));
    } else {
        out << std::string_view(str, strnlen(str, bound));
    }
}
} // namespace detail

void FormatArg::format(std::ostream& out, const char* fmtBegin, const char* fmtEnd, int ntrunc) const
{
    Assert(m_value && m_formatImpl);
    m_formatImpl(out, fmtBegin, fmtEnd, ntrunc, m_value);
}

int FormatArg::toInt() const
{
    Assert(m_value && m_toIntImpl);
    return m_toIntImpl(m_value);
}

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digit runs are program text; a run beyond int saturates rather than wraps.
int ParseDigits(const char*& c)
{
    long long v = 0;
    while (IsDigit(*c)) {
        v = std::min<long long>(v * 10 + (*c - '0'), INT_MAX);
        ++c;
    }
    return static_cast<int>(v);
}

// Restores the formatting state of the caller's stream however the call ends.
class StreamStateGuard
{
public:
    explicit StreamStateGuard(std::ostream& out)
        : m_out(out), m_width(out.width()), m_precision(out.precision()), m_flags(out.flags()), m_fill(out.fill()) {}
    ~StreamStateGuard()
    {
        m_out.width(m_width);
        m_out.precision(m_precision);
        m_out.flags(m_flags);
        m_out.fill(m_fill);
    }
    StreamStateGuard(const StreamStateGuard&) = delete;
    StreamStateGuard& operator=(const StreamStateGuard&) = delete;

private:
    std::ostream& m_out;
    const std::streamsize m_width;
    const std::streamsize m_precision;
    const std::ios_base::fmtflags m_flags;
    const char m_fill;
};
} // namespace

// Reads a width or precision at c: a digit run, or "*" taking the next
// argument (or "*n$" naming one in positional mode).
bool parseWidthOrPrecision(int& n, const char*& c, bool positionalMode, const FormatArg* args, int& argIndex, int numArgs)
{
    if (IsDigit(*c)) {
        n = ParseDigits(c);
        return true;
    }
    if (*c != '*') return false;
    ++c;
    n = 0;
    if (!positionalMode) {
        if (argIndex >= numArgs) {
            throw format_error("tinyformat: Not enough arguments to read variable width or precision");
        }
        n = args[argIndex++].toInt();
        return true;
    }
    if (!IsDigit(*c)) {
        if (*c == '$') throw format_error("tinyformat: Positional argument out of range");
        throw format_error("tinyformat: Non-positional argument used after a positional one");
    }
    const int v = ParseDigits(c);
    if (*c != '$') throw format_error("tinyformat: Non-positional argument used after a positional one");
    if (v < 1 || v > numArgs) throw format_error("tinyformat: Positional argument out of range");
    ++c;
    n = args[v - 1].toInt();
    return true;
}

// Sets out's state from the conversion at fmtStart (its '%') and returns
// the position one past the conversion letter.
const char* streamStateFromFormat(std::ostream& out, bool& positionalMode, bool& spacePadPositive, int& ntrunc,
                                  const char* fmtStart, const FormatArg* args, int& argIndex, int numArgs)
{
    Assert(*fmtStart == '%');
    out.width(0);
    out.precision(6);
    out.fill(' ');
    out.unsetf(std::ios::adjustfield | std::ios::basefield | std::ios::floatfield | std::ios::showbase |
               std::ios::boolalpha | std::ios::showpoint | std::ios::showpos | std::ios::uppercase);
    bool precisionSet = false;
    bool widthSet = false;
    int widthExtra = 0;
    const char* c = fmtStart + 1;

    bool widthFromLeadingDigits = false;
    if (IsDigit(*c)) {
        const char* runStart = c;
        const int value = ParseDigits(c);
        if (*c == '$') {
            if (value < 1 || value > numArgs) throw format_error("tinyformat: Positional argument out of range");
            argIndex = value - 1;
            ++c;
            positionalMode = true;
        } else if (positionalMode) {
            throw format_error("tinyformat: Non-positional argument used after a positional one");
        } else {
            if (*runStart == '0') {
                out.fill('0');
                out.setf(std::ios::internal, std::ios::adjustfield);
            }
            if (value != 0) {
                // "%05d": the run is the width; no flags or width follow.
                widthSet = true;
                out.width(value);
                widthFromLeadingDigits = true;
            }
        }
    } else if (positionalMode) {
        throw format_error("tinyformat: Non-positional argument used after a positional one");
    }

    if (!widthFromLeadingDigits) {
        for (;; ++c) {
            switch (*c) {
            case '#':
                out.setf(std::ios::showpoint | std::ios::showbase);
                continue;
            case '0':
                if (!(out.flags() & std::ios::left)) {
                    out.fill('0');
                    out.setf(std::ios::internal, std::ios::adjustfield);
                }
                continue;
            case '-':
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
                continue;
            case ' ':
                if (!(out.flags() & std::ios::showpos)) spacePadPositive = true;
                continue;
            case '+':
                out.setf(std::ios::showpos);
                spacePadPositive = false;
                widthExtra = 1;
                continue;
            default:
                break;
            }
            break;
        }
        int width = 0;
        if (parseWidthOrPrecision(width, c, positionalMode, args, argIndex, numArgs)) {
            if (width < 0) {
                // A negative "*" width means left adjustment.
                out.fill(' ');
                out.setf(std::ios::left, std::ios::adjustfield);
                width = width == INT_MIN ? INT_MAX : -width;
            }
            out.width(width);
            widthSet = true;
        }
    }

    if (*c == '.') {
        ++c;
        int precision = 0;
        parseWidthOrPrecision(precision, c, positionalMode, args, argIndex, numArgs);
        // A negative "*" precision counts as none.
        if (precision >= 0) {
            out.precision(precision);
            precisionSet = true;
        }
    }

    while (*c == 'l' || *c == 'h' || *c == 'L' || *c == 'j' || *c == 'z' || *c == 't') ++c;

    bool intConversion = false;
    switch (*c) {
    case 'u': case 'd': case 'i':
        out.setf(std::ios::dec, std::ios::basefield);
        intConversion = true;
        break;
    case 'o':
        out.setf(std::ios::oct, std::ios::basefield);
        intConversion = true;
        break;
    case 'X':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'x': case 'p':
        out.setf(std::ios::hex, std::ios::basefield);
        intConversion = true;
        break;
    case 'E':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'e':
        out.setf(std::ios::scientific, std::ios::floatfield);
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 'F':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'f':
        out.setf(std::ios::fixed, std::ios::floatfield);
        break;
    case 'A':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'a':
        out.setf(std::ios::fixed | std::ios::scientific, std::ios::floatfield);
        break;
    case 'G':
        out.setf(std::ios::uppercase);
        [[fallthrough]];
    case 'g':
        out.unsetf(std::ios::floatfield);
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 's':
        if (precisionSet) ntrunc = static_cast<int>(out.precision());
        out.setf(std::ios::boolalpha);
        break;
    case 'n':
        throw format_error("tinyformat: %n conversion spec not supported");
    case '\0':
        throw format_error("tinyformat: Conversion spec incorrectly terminated by end of string");
    default:
        // "c" and any other character: the argument decides.
        break;
    }
    if (intConversion && precisionSet && !widthSet) {
        // "%.3d": the precision is a minimum count of characters.
        out.width(out.precision() + widthExtra);
        out.setf(std::ios::internal, std::ios::adjustfield);
        out.fill('0');
    }
    return c + 1;
}

void formatImpl(std::ostream& out, const char* fmt, const FormatArg* args, int numArgs)
{
    Assert(fmt != nullptr);
    const StreamStateGuard guard(out);
    int argIndex = 0;
    bool positionalMode = false;
    for (;;) {
        // Literal text goes out unformatted, so a pending width never pads it.
        const char* c = fmt;
        while (*c != '\0' && *c != '%') ++c;
        out.write(fmt, c - fmt);
        if (*c == '\0') break;
        if (c[1] == '%') {
            out.put('%');
            fmt = c + 2;
            continue;
        }

        bool spacePadPositive = false;
        int ntrunc = -1;
        const char* fmtEnd = streamStateFromFormat(out, positionalMode, spacePadPositive, ntrunc, c, args, argIndex, numArgs);
        if (argIndex >= numArgs) throw format_error("tinyformat: Too many conversion specifiers in format string");
        const FormatArg& arg = args[argIndex];
        if (!spacePadPositive) {
            const std::ios_base::iostate before = out.rdstate();
            arg.format(out, c, fmtEnd, ntrunc);
            // A value whose own text form refuses (failbit alone) prints
            // nothing; the caller's stream stays usable. A bad stream is a real
            // write failure and stays so.
            if (before == std::ios_base::goodbit && out.rdstate() == std::ios_base::failbit) out.clear();
        } else {
            // The space flag: format with showpos, then every '+' becomes ' '.
            std::ostringstream tmp;
            tmp.imbue(out.getloc());
            tmp.flags(out.flags() | std::ios::showpos);
            tmp.width(out.width());
            tmp.precision(out.precision());
            tmp.fill(out.fill());
            arg.format(tmp, c, fmtEnd, ntrunc);
            std::string text = std::move(tmp).str();
            std::replace(text.begin(), text.end(), '+', ' ');
            out << text;
        }
        if (!positionalMode) ++argIndex;
        fmt = fmtEnd;
    }
    if (!positionalMode && argIndex < numArgs) {
        throw format_error("tinyformat: Not enough conversion specifiers in format string");
    }
}

} // namespace tinyformat
