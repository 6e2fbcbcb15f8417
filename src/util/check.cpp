/*
 * Builds the report text for failed non-fatal checks and the exception that carries it.
 */
#include <util/check.h>

#include <clientversion.h>
#include <tinyformat.h>
#include <veltrix-build-config.h>


std::string StrFormatInternalBug(std::string_view msg, const std::source_location& loc)
{
    return tinyformat::format("Internal bug detected: %s\n%s:%d (%s)\n%s %s\nPlease report this issue here: %s\n",
                              msg, loc.file_name(), loc.line(), loc.function_name(),
                              PACKAGE_NAME, FormatFullVersion(), PACKAGE_BUGREPORT);
}

// The report is formatted before the base class is built, so what() returns the whole text,
// location and version included.
NonFatalCheckError::NonFatalCheckError(std::string_view msg, const std::source_location& loc)
    : std::runtime_error{StrFormatInternalBug(msg, loc)}
{
}
