// Test-only scratch directories and whole-file helpers.
#ifndef VELTRIX_TEST_LIB_TEMPDIR_H
#define VELTRIX_TEST_LIB_TEMPDIR_H

#include <util/fs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testlib {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir
{
public:
    TempDir()
    {
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_test_XXXXXX")};
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        m_path = fs::PathFromUtf8(templ);
    }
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
