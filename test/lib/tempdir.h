// Test-only scratch directories and whole-file helpers.
#ifndef VELTRIX_TEST_LIB_TEMPDIR_H
#define VELTRIX_TEST_LIB_TEMPDIR_H

#include <util/fs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace testlib {

inline fs::path MakeTempDir(const fs::path& parent)
{
    std::string templ{fs::PathToUtf8(parent / "veltrix_test_XXXXXX")};
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return fs::PathFromUtf8(templ);
}

// The directory that holds every TempDir of a test process and of its
// children. A child (forked, re-run by a death test, or started from the
// test binary) finds it in the environment and works inside it; the process
// that made it removes it at exit, so whatever a child killed before its
// own clean-up created goes too.
inline const fs::path& ProcessTempRoot()
{
    static constexpr const char* ENV{"VELTRIX_TEST_TMP_ROOT"};
    static const struct Root {
        fs::path path;
        pid_t owner{-1};
        Root()
        {
            const char* inherited{std::getenv(ENV)};
            if (inherited && *inherited && fs::is_directory(fs::PathFromUtf8(inherited))) {
                path = fs::PathFromUtf8(inherited);
                return;
            }
            path = MakeTempDir(fs::temp_directory_path());
            owner = getpid();
            setenv(ENV, fs::PathToUtf8(path).c_str(), 1);
        }
        ~Root()
        {
            if (owner != getpid()) return;
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } root;
    return root.path;
}

// Made while the process starts, before any thread or child exists.
inline const fs::path& g_process_temp_root{ProcessTempRoot()};

// A fresh directory under the process's temporary root, removed with
// everything in it when the object goes.
class TempDir
{
public:
    TempDir() : m_path{MakeTempDir(ProcessTempRoot())} {}
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    std::string text() const { return fs::PathToUtf8(m_path); }

private:
    fs::path m_path;
};

inline void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream{path, std::ios::binary} << text;
}

inline std::string ReadText(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

} // namespace testlib

#endif // VELTRIX_TEST_LIB_TEMPDIR_H
