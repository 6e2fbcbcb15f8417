#include <util/threadnames.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {
constexpr size_t MAX_THREAD_NAME{127};

// A plain array needs no destructor at thread exit, so a name stays readable
// by whatever the thread logs while it winds down.
thread_local char g_thread_name[MAX_THREAD_NAME + 1];
} // namespace

void util::ThreadSetInternalName(const std::string& name)
{
    const size_t len{std::min(name.size(), MAX_THREAD_NAME)};
    std::memcpy(g_thread_name, name.data(), len);
    g_thread_name[len] = '\0';
}

void util::ThreadRename(const std::string& name)
{
    ThreadSetInternalName(name);
}

std::string util::ThreadGetInternalName()
{
    return std::string{g_thread_name};
}
