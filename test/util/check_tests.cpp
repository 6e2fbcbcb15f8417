/*
 * Checks what the check macros do on success and on failure: CHECK_NONFATAL throws, Assert aborts,
 * and Assume aborts only where ASSUME_IS_FATAL is set. The Fail helpers are called first as a
 * probe, which returns their source location, and then to fail, so the expected texts follow the
 * code when its lines move. Aborts happen in the child process of EXPECT_EXIT, so the tests after
 * them still run.
 */
#include <util/check.h>

#include <clientversion.h>
#include <veltrix-build-config.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <source_location>
#include <string>

#include <unistd.h>

namespace {

// Probing and failing sit on one line so that both see the same location.
std::source_location FailAssert(const int* p, bool probe) { if (probe) return std::source_location::current(); Assert(p); return {}; }

// With pp pointing to a null pointer the inner check passes and hands pp on; the outer one then
// fails on *pp, so its text holds the inner check as written.
std::source_location FailNestedAssert(const int* const* pp, bool probe) { if (probe) return std::source_location::current(); (void)*Assert(*Assert(pp)); return {}; }

// Fails when stop_block is false. The parameter's name is part of the expected message, so
// renaming it means changing the test.
std::source_location FailNonFatal(bool stop_block, bool probe) { if (probe) return std::source_location::current(); CHECK_NONFATAL(stop_block); return {}; }

// Callers match this with Eq against the child's whole standard error, so any extra output there
// fails the test.
std::string ExpectedAssertionText(const std::source_location& loc, const std::string& expr)
{
    return std::string{loc.file_name()} + ":" + std::to_string(loc.line()) + " " + loc.function_name() +
           ": Assertion `" + expr + "' failed.\n";
}

} // namespace

TEST(CheckTests, NonFatalCheckErrorText)
{
    const std::source_location loc{FailNonFatal(false, true)};
    const std::string expected{"Internal bug detected: stop_block\n" + std::string{loc.file_name()} + ":" +
                               std::to_string(loc.line()) + " (" + loc.function_name() + ")\nVeltrix " +
                               FormatFullVersion() +
                               "\nPlease report this issue here: " PACKAGE_BUGREPORT "\n"};
    try {
        FailNonFatal(false, false);
        FAIL() << "no exception";
    } catch (const NonFatalCheckError& e) {
        const std::string what{e.what()};
        EXPECT_EQ(what, expected);
        // The expected text is built from the same version and address strings, so only this count
        // notices a line break inside one of them.
        EXPECT_EQ(std::count(what.begin(), what.end(), '\n'), 4);
    }
    // It is an ordinary standard exception for callers that catch those.
    EXPECT_THROW(FailNonFatal(false, false), std::runtime_error);
    EXPECT_NO_THROW(FailNonFatal(true, false));
}

TEST(CheckTests, NonFatalUnreachable)
{
    try {
        NONFATAL_UNREACHABLE();
    } catch (const NonFatalCheckError& e) {
        EXPECT_THAT(e.what(), testing::StartsWith("Internal bug detected: Unreachable code reached (non-fatal)\n"));
        // Only the expected exception returns here; running past the try block reaches FAIL.
        return;
    }
    FAIL() << "no exception";
}

TEST(CheckTests, ChecksPassTheirValueThrough)
{
    int x{7};
    // Equal addresses show that the checks return the object itself, not a copy.
    EXPECT_EQ(&Assert(x), &x);
    EXPECT_EQ(&CHECK_NONFATAL(x), &x);
    EXPECT_EQ(&Assume(x), &x);
    // An rvalue stays movable, so ownership can flow through a check.
    std::unique_ptr<int> owned{Assert(std::make_unique<int>(5))};
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, 5);
    // No check evaluates its argument twice.
    int calls{0};
    // Returns 1, 2 and 3, all true as conditions, so no check fails and the total shows one
    // evaluation each.
    auto count = [&] { return ++calls; };
    Assert(count());
    CHECK_NONFATAL(count());
    Assume(count());
    EXPECT_EQ(calls, 3);
}

TEST(CheckTests, AssertFailureAborts)
{
    const std::source_location loc{FailAssert(nullptr, true)};
    EXPECT_EXIT(FailAssert(nullptr, false), testing::KilledBySignal(SIGABRT),
                testing::Eq(ExpectedAssertionText(loc, "p")));
    // The text is the source text, also around a nested check.
    const int* null{nullptr};
    const std::source_location nested{FailNestedAssert(&null, true)};
    EXPECT_EXIT(FailNestedAssert(&null, false), testing::KilledBySignal(SIGABRT),
                testing::Eq(ExpectedAssertionText(nested, "*Assert(pp)")));
    // Standard error closed: it still aborts.
    EXPECT_EXIT((::close(STDERR_FILENO), FailAssert(nullptr, false)), testing::KilledBySignal(SIGABRT), "");
}

TEST(CheckTests, AssumeFatalOnlyInTestBuilds)
{
    if constexpr (ASSUME_IS_FATAL) {
        // No probe gives the location of this line, so only the end of the message is compared.
        EXPECT_EXIT(Assume(false), testing::KilledBySignal(SIGABRT), testing::EndsWith("Assertion `false' failed.\n"));
    } else {
        // Where it is not fatal, Assume hands the false value back and execution goes on.
        EXPECT_FALSE(Assume(false));
    }
}
