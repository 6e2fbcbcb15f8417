/*
 * Turns an escaped exception into one text with its type, message, program path and thread name,
 * then sends that same text to the log and to standard error.
 */
#include <util/exception.h>

#include <logging.h>
#include <tinyformat.h>

#include <iostream>
#include <typeinfo>

#include <limits.h>
#include <unistd.h>

namespace {

// Path of the running executable; empty when the system cannot tell.
std::string ProgramPath()
{
    char buf[PATH_MAX] = {};
    // readlink adds no terminating zero, so the returned length bounds the text; a result that
    // fills the buffer may be cut short and counts as failure.
    const ssize_t n{readlink("/proc/self/exe", buf, sizeof(buf))};
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return {};
    return std::string(buf, static_cast<size_t>(n));
}

} // namespace

std::string FormatExceptionReport(const std::exception* pex, std::string_view thread_name)
{
    const std::string program{ProgramPath()};
    // std::exception is polymorphic, so typeid on the dereferenced pointer gives the thrown type,
    // not the base.
    if (pex) {
        // Types local to one file may carry a leading '*' in their stored name.
        std::string_view type{typeid(*pex).name()};
        if (type.starts_with('*')) type.remove_prefix(1);
        return tinyformat::format("EXCEPTION: %s       \n%s       \n%s in %s       \n", type, pex->what(), program,
                                  thread_name);
    }
    return tinyformat::format("UNKNOWN EXCEPTION       \n%s in %s       \n", program, thread_name);
}

void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name)
{
    const std::string message{FormatExceptionReport(pex, thread_name)};
    LogWarning("\n\n************************\n%s", message);
    tinyformat::format(std::cerr, "\n\n************************\n%s\n", message);
}
