// Reports of exceptions that nobody expected: a thread body or a program entry
// catches what escaped, reports it here, and then decides whether to go on.
// Thread-safe: may run on any thread at once.
#ifndef VELTRIX_UTIL_EXCEPTION_H
#define VELTRIX_UTIL_EXCEPTION_H

#include <exception>
#include <string>
#include <string_view>

// The report text: the exception's type and message (or the "UNKNOWN
// EXCEPTION" form when pex is null), the program's path and the context name.
std::string FormatExceptionReport(const std::exception* pex, std::string_view thread_name);

// Logs the report as a warning and writes it to standard error. Returns.
void PrintExceptionContinue(const std::exception* pex, std::string_view thread_name);

#endif // VELTRIX_UTIL_EXCEPTION_H
