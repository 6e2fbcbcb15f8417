// File-system paths.
//
// fs::path is std::filesystem::path that cannot be built implicitly from a
// std::string nor turned back into one with string(): text enters a path only
// through fs::PathFromUtf8 and leaves it only through fs::PathToUtf8, so the
// one text form of a path is UTF-8. Paths are native bytes here, and both
// conversions keep the bytes as they are. String literals still construct a
// path directly (fs::path{"blocks"}, dir / ".lock").
//
// The rest of std::filesystem (exists, remove, create_directories,
// filesystem_error, perms, ...) is reachable as fs::NAME.
//
// Thread-safe: no state.
#ifndef VELTRIX_UTIL_FS_H
#define VELTRIX_UTIL_FS_H

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <string>
#include <string_view>
#include <utility>

namespace fs {

using namespace std::filesystem;

class path : public std::filesystem::path
{
public:
    using std::filesystem::path::path;

    path() = default;
    path(const std::filesystem::path& p) : std::filesystem::path(p) {}
    path(std::filesystem::path&& p) : std::filesystem::path(std::move(p)) {}

    // Text must go through PathFromUtf8.
    path(const std::string&) = delete;
    path(std::string&&) = delete;
    path(std::string_view) = delete;

    // Text leaves through PathToUtf8.
    std::string string() const = delete;

    path& operator/=(const path& p)
    {
        std::filesystem::path::operator/=(p);
        return *this;
    }
    path& operator+=(const path& p)
    {
        std::filesystem::path::operator+=(static_cast<const std::filesystem::path&>(p));
        return *this;
    }

    friend path operator/(path lhs, const path& rhs)
    {
        lhs /= rhs;
        return lhs;
    }
    // Appends as text, without a separator ("wallet.dat" + ".tmp").
    friend path operator+(path lhs, const path& rhs)
    {
        lhs += rhs;
        return lhs;
    }
};

// UTF-8 text to path.
path PathFromUtf8(std::string_view text);

// Path to its UTF-8 text; used for messages, table keys and narrow file calls.
std::string PathToUtf8(const path& p);

// The quoting used when a path text is put into a message: double quotes,
// ampersand as escape. Refers to text, which must outlive the formatting call.
inline auto quoted(const std::string& text)
{
    return std::quoted(text, '"', '&');
}

} // namespace fs

// base joined with path; an empty path gives base, an absolute path replaces
// it. base must be absolute (fatal check).
fs::path AbsPathJoin(const fs::path& base, const fs::path& path);

namespace fsbridge {

// Opens path with a C mode string ("rb", "wb", "a", ...), close-on-exec.
// Returns nullptr when the open fails; errno tells why.
FILE* fopen(const fs::path& p, const char* mode);

// Shaped like fsbridge::fopen, so writers of dump files can swap how they open.
using FopenFn = std::function<FILE*(const fs::path&, const char*)>;

} // namespace fsbridge

#endif // VELTRIX_UTIL_FS_H
