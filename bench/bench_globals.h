// Process-wide state that benchmark rows share: the global arguments'
// data directory and command line, and the mock clock. Rows run in any order and any number of
// times, so a row that touches either sets it up on entry and puts it back on
// its way out; none relies on what an earlier row left.
#ifndef VELTRIX_BENCH_BENCH_GLOBALS_H
#define VELTRIX_BENCH_BENCH_GLOBALS_H

#include <common/args.h>
#include <lib/tempdir.h>
#include <util/fs.h>
#include <util/time.h>

#include <string>

namespace benchutil {

// One directory per process for what connection and ban managers write
// under g_args' -datadir (peers.dat, anchors, ban lists); removed at exit.
inline const fs::path& ProcessDataDir()
{
    static const testlib::TempDir dir;
    return dir.path();
}

// Points g_args' -datadir at `dir` (the process directory by default) with the
// selected chain's subdirectory made, so nothing lands in the working
// directory or in a directory an earlier row removed.
inline void UseDataDir(const fs::path& dir = ProcessDataDir())
{
    g_args.ForceSetArg("-datadir", fs::PathToUtf8(dir));
    g_args.ClearCachedPaths();
    fs::create_directories(g_args.GetDataDirNet());
}

// Clears the mock clock when a row that sets it ends (optionally setting it
// on entry).
class MockTimeScope
{
public:
    MockTimeScope() = default;
    explicit MockTimeScope(int64_t t) { SetMockTime(t); }
    ~MockTimeScope() { SetMockTime(0); }
    MockTimeScope(const MockTimeScope&) = delete;
    MockTimeScope& operator=(const MockTimeScope&) = delete;
};

// A row's command line in g_args, cleared when the row ends.
class CommandLineScope
{
public:
    CommandLineScope(int argc, const char* const argv[], std::string& error)
        : m_ok{g_args.ParseParameters(argc, argv, error)}
    {
    }
    ~CommandLineScope()
    {
        const char* const argv[]{"bench"};
        std::string error;
        g_args.ParseParameters(1, argv, error);
    }
    CommandLineScope(const CommandLineScope&) = delete;
    CommandLineScope& operator=(const CommandLineScope&) = delete;
    bool ok() const { return m_ok; }

private:
    const bool m_ok;
};

} // namespace benchutil

#endif // VELTRIX_BENCH_BENCH_GLOBALS_H
