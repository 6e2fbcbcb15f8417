/*
 * Checks SysErrorString over a table of error numbers: known ones give the system's text with the
 * number in parentheses, while 5000 and negative values down to INT_MIN give "Unknown error" with
 * the signed number.
 */
#include <util/syserror.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

TEST(SysErrorTests, Texts)
{
    struct Case {
        int err;
        std::string text;
    };
    const Case cases[]{
        {0, "Success (0)"},
        {ENOENT, "No such file or directory (2)"},
        {EACCES, "Permission denied (13)"},
        {ENOSPC, "No space left on device (28)"},
        {5000, "Unknown error (5000)"},
        {-1, "Unknown error (-1)"},
        {INT_MIN, "Unknown error (-2147483648)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SysErrorString(c.err), c.text) << c.err;
    }
}
