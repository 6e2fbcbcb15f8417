// Internal thread names: every thread has one (empty until it is named), which
// the logger prints in front of its lines when thread names are switched on.
// Names are kept per thread, at most 127 bytes (longer names are cut, even
// inside a multi-byte character; a zero byte ends the name early).
//
// Thread-safe: each function touches only the calling thread's name.
#ifndef VELTRIX_UTIL_THREADNAMES_H
#define VELTRIX_UTIL_THREADNAMES_H

#include <string>

namespace util {
// Names the calling thread. The operating system's name of the thread is left
// as it is.
void ThreadRename(const std::string& name);

// Sets the calling thread's internal name.
void ThreadSetInternalName(const std::string& name);

// The calling thread's internal name; empty for a thread never named.
std::string ThreadGetInternalName();
} // namespace util

#endif // VELTRIX_UTIL_THREADNAMES_H
