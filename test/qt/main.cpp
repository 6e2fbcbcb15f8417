// The GUI tests' entry: the offscreen platform unless the caller chose one
// (the Xvfb runs choose xcb), and HOME and XDG_CONFIG_HOME in a temporary
// directory, so Qt's settings store and the default data directory never
// touch the user's.
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>

// LeakSanitizer's suppressions for this binary: only leaks inside the
// libraries Qt uses, never in our code.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return
        // fontconfig keeps its configuration, patterns and font cache for
        // the life of the process; only FcFini frees them, and Qt never
        // calls it.
        "leak:libfontconfig.so\n";
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    testlib::TempDir home;
    const std::string config{home.text() + "/.config"};
    setenv("HOME", home.text().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.text().c_str(), 1);
    return RUN_ALL_TESTS();
}
