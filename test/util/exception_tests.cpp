#include <util/exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct LocalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ProgramPath() { return std::filesystem::read_symlink("/proc/self/exe").native(); }

} // namespace

TEST(ExceptionTests, ReportOfStandardException)
{
    // The dynamic type is named, not the type of the reference.
    try {
        (void)std::vector<int>{}.at(1);
    } catch (const std::exception& e) {
        EXPECT_EQ(FormatExceptionReport(&e, "net"), std::string{"EXCEPTION: St12out_of_range       \n"} + e.what() +
                                                        "       \n" + ProgramPath() + " in net       \n");
    }
    EXPECT_THAT(ProgramPath(), testing::EndsWith("/util_tests"));
}

TEST(ExceptionTests, TypeLocalToAFileHasNoStar)
{
    const LocalError e{"boom"};
    const std::string report{FormatExceptionReport(&e, "scheduler")};
    EXPECT_THAT(report, testing::StartsWith("EXCEPTION: N12_GLOBAL__N_110LocalErrorE       \nboom       \n"));
}

TEST(ExceptionTests, ReportOfUnknownException)
{
    EXPECT_EQ(FormatExceptionReport(nullptr, "AppInit()"),
              "UNKNOWN EXCEPTION       \n" + ProgramPath() + " in AppInit()       \n");
    // A context without a name (null data) prints as empty.
    EXPECT_EQ(FormatExceptionReport(nullptr, std::string_view{}), "UNKNOWN EXCEPTION       \n" + ProgramPath() + " in        \n");
}

TEST(ExceptionTests, PrintExceptionContinueWritesToStderrAndReturns)
{
    const std::runtime_error e{"disk on fire"};
    testing::internal::CaptureStderr();
    PrintExceptionContinue(&e, "loadblk");
    PrintExceptionContinue(nullptr, "loadblk");
    const std::string out{testing::internal::GetCapturedStderr()};
    EXPECT_THAT(out, testing::HasSubstr("\n\n************************\n" + FormatExceptionReport(&e, "loadblk") + "\n"));
    EXPECT_THAT(out, testing::EndsWith("\n\n************************\n" + FormatExceptionReport(nullptr, "loadblk") + "\n"));
}
