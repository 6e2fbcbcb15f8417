// A directory of the fuzzing process's own under the system's temporary
// directory, removed when the process exits. A corpus replay runs one
// process per target, and each would otherwise leave its files behind
// (a chain directory preallocates some 17 MB).
#ifndef VELTRIX_FUZZ_TEMP_DIR_H
#define VELTRIX_FUZZ_TEMP_DIR_H

#include <util/fs.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

inline fs::path FuzzTempDir(const std::string& prefix)
{
    static std::mutex mutex;
    static std::vector<fs::path> made;
    std::string templ{fs::PathToUtf8(fs::temp_directory_path() / fs::u8path(prefix + "_XXXXXX"))};
    if (!mkdtemp(templ.data())) std::abort();
    const fs::path dir{fs::PathFromUtf8(templ)};
    std::lock_guard lock{mutex};
    if (made.empty()) {
        std::atexit([] {
            std::lock_guard lock{mutex};
            std::error_code ec;
            for (const fs::path& p : made) fs::remove_all(p, ec);
        });
    }
    made.push_back(dir);
    return dir;
}

#endif // VELTRIX_FUZZ_TEMP_DIR_H
