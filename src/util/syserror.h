// Texts for the operating system's error numbers, for log lines and messages.
// Thread-safe.
#ifndef VELTRIX_UTIL_SYSERROR_H
#define VELTRIX_UTIL_SYSERROR_H

#include <string>

// "<message> (<err>)" for an errno value the C library knows,
// "Unknown error (<err>)" for any other.
std::string SysErrorString(int err);

#endif // VELTRIX_UTIL_SYSERROR_H
