/*
 * Converts between text and paths byte for byte, joins paths onto an absolute base and opens
 * files.
 */
#include <util/fs.h>

#include <util/check.h>

#include <string>

namespace fs {

path PathFromUtf8(std::string_view text)
{
    return std::filesystem::path(std::string{text});
}

std::string PathToUtf8(const path& p)
{
    return p.native();
}

} // namespace fs

fs::path AbsPathJoin(const fs::path& base, const fs::path& path)
{
    Assert(base.is_absolute());
    return path.empty() ? base : base / path;
}

namespace fsbridge {

FILE* fopen(const fs::path& p, const char* mode)
{
    // Descriptors must not leak into child processes.
    std::string m{mode};
    // With glibc, 'e' requests O_CLOEXEC, so "rb" is opened as "rbe".
    m += 'e';
    return std::fopen(p.c_str(), m.c_str());
}

} // namespace fsbridge
