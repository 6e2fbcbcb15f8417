/*
 * Creates three kernel contexts, two overlapping and one later, and expects a single SHA256
 * implementation line in the log.
 */
#include <kernel/context.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

namespace {

size_t Count(const std::string& haystack, const std::string& needle)
{
    size_t n{0};
    // Steps one character past each hit, so overlapping matches count too.
    for (size_t at{haystack.find(needle)}; at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

TEST(KernelContextTests, SetUpRunsOnceAndSanityChecksPass)
{
    testlib::LogCapture log;
    {
        kernel::Context first;
        kernel::Context second;
        EXPECT_TRUE(kernel::SanityChecks(second));
    }
    kernel::Context third;
    EXPECT_EQ(Count(log.Take(), "SHA256 implementation"), 1u);
}

} // namespace
