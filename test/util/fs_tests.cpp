/*
 * Fixes the behaviour of the path type and the helpers around it. Compile-time checks settle which
 * conversions exist, so a new implicit string conversion stops the build. The tests then cover
 * byte-exact conversion, quoting, joining onto an absolute base and opening files.
 */
#include <util/fs.h>

#include <tinyformat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

// Text reaches a path only through PathFromUtf8; literals stay allowed.
static_assert(!std::is_constructible_v<fs::path, std::string>);
static_assert(!std::is_constructible_v<fs::path, std::string_view>);
static_assert(!std::is_convertible_v<std::string, fs::path>);
static_assert(std::is_constructible_v<fs::path, const char*>);
// Results of standard library calls can be passed on without a cast.
static_assert(std::is_convertible_v<std::filesystem::path, fs::path>);
// Both operators return fs::path, so a composed path keeps the same restrictions.
static_assert(std::is_same_v<decltype(fs::path{"a"} / "b"), fs::path>);
static_assert(std::is_same_v<decltype(fs::path{"a"} + ".tmp"), fs::path>);

TEST(FsTests, Utf8ConversionsKeepTheBytes)
{
    // Paths are native bytes: valid UTF-8 and bytes that are not UTF-8 alike.
    for (const std::string text : {"", "blocks/blk00000.dat", "/tmp/\xce\xb5\xce\xbb/w\xc3\xa4llet", "\xff\xfe\xed\xa0\x80"}) {
        const fs::path p{fs::PathFromUtf8(text)};
        EXPECT_EQ(p.native(), text);
        EXPECT_EQ(fs::PathToUtf8(p), text);
    }
    EXPECT_EQ(fs::PathFromUtf8("a/b/c").filename(), fs::path{"c"});
    EXPECT_EQ(fs::PathToUtf8(fs::path{"wallet.dat"} + ".tmp"), "wallet.dat.tmp");
}

TEST(FsTests, QuotedUsesDoubleQuoteAndAmpersand)
{
    const std::string text{"C:/my \"data\" & more"};
    // An ampersand escapes quotes and itself: "data" becomes &"data&" and a single & becomes &&.
    EXPECT_EQ(tinyformat::format("%s", fs::quoted(text)), "\"C:/my &\"data&\" && more\"");
    EXPECT_EQ(tinyformat::format("Error: Disk space is low for %s", fs::quoted(std::string{"/d"})),
              "Error: Disk space is low for \"/d\"");
}

TEST(FsTests, AbsPathJoin)
{
    struct Case {
        const char* base;
        const char* path;
        const char* joined;
    };
    // An empty path returns the base without a trailing slash, and an absolute path replaces the
    // base.
    const Case cases[]{
        {"/data", "", "/data"},
        {"/data", "wallets/w1", "/data/wallets/w1"},
        {"/data/", "settings.json", "/data/settings.json"},
        {"/data", "/elsewhere/x", "/elsewhere/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::PathToUtf8(AbsPathJoin(fs::path{c.base}, fs::path{c.path})), c.joined) << c.base << " " << c.path;
    }
}

TEST(FsTests, AbsPathJoinRelativeBaseStops)
{
    // The expected text is a regular expression, hence the escaped dot and parentheses.
    EXPECT_DEATH(AbsPathJoin(fs::path{"data"}, fs::path{"x"}), "Assertion `base\\.is_absolute\\(\\)' failed\\.");
    EXPECT_DEATH(AbsPathJoin(fs::path{}, fs::path{}), "base\\.is_absolute\\(\\)");
}

TEST(FsTests, FopenPassesModeAndClosesOnExec)
{
    // The process id keeps parallel runs apart. c_str() is needed because a std::string does not
    // convert to a path.
    const fs::path dir{fs::temp_directory_path() / ("fs_tests_" + std::to_string(getpid())).c_str()};
    fs::create_directories(dir);
    const fs::path file{dir / "f"};

    FILE* f{fsbridge::fopen(file, "wb")};
    ASSERT_NE(f, nullptr);
    // The descriptor must not stay open in programs started through exec.
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_GE(std::fputs("abc", f), 0);
    EXPECT_EQ(std::fclose(f), 0);

    f = fsbridge::fopen(file, "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("d", f);
    std::fclose(f);

    f = fsbridge::fopen(file, "rb");
    ASSERT_NE(f, nullptr);
    // Zero-filled and larger than the 4 bytes expected, so the text is terminated.
    char buf[8]{};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f), 4U);
    EXPECT_EQ(std::string(buf), "abcd");
    std::fclose(f);

    // Cleared first, so ENOENT has to come from the call below.
    errno = 0;
    EXPECT_EQ(fsbridge::fopen(dir / "missing", "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    fs::remove_all(dir);
}
