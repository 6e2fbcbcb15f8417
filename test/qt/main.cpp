// The GUI tests' entry: the offscreen platform unless the caller chose one
// (the Xvfb runs choose xcb), and HOME and XDG_CONFIG_HOME in a temporary
// directory, so Qt's settings store and the default data directory never
// touch the user's.
#include "lsan_suppressions.h"
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    testlib::TempDir home;
    const std::string config{home.text() + "/.config"};
    setenv("HOME", home.text().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The single-instance socket lives in XDG_RUNTIME_DIR, and its path must
    // fit a socket address however deep the build tree lies: a short
    // directory straight below /tmp, shared with the children a test starts
    // and removed by the process that made it.
    static constexpr const char* RUNTIME_ENV{"VELTRIX_QT_TEST_RUNTIME"};
    const char* inherited{std::getenv(RUNTIME_ENV)};
    const bool owner{!inherited || !*inherited || !fs::is_directory(fs::PathFromUtf8(inherited))};
    const fs::path runtime{owner ? testlib::MakeTempDir("/tmp") : fs::PathFromUtf8(inherited)};
    if (owner) setenv(RUNTIME_ENV, fs::PathToUtf8(runtime).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", fs::PathToUtf8(runtime).c_str(), 1);
    const int rc{RUN_ALL_TESTS()};
    if (owner) {
        std::error_code ec;
        fs::remove_all(runtime, ec);
    }
    return rc;
}
