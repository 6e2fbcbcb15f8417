// Test-only checks for the fixed failure texts of streams and serializers.
#ifndef VELTRIX_TEST_LIB_EXPECT_H
#define VELTRIX_TEST_LIB_EXPECT_H

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <string_view>

namespace testlib {

// f() must throw std::ios_base::failure built from exactly `text` (so with
// the standard stream error code).
template <typename F>
void ExpectIosFailure(F&& f, std::string_view text)
{
    try {
        f();
        ADD_FAILURE() << "no exception; expected \"" << text << "\"";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), std::ios_base::failure{std::string{text}}.what());
        EXPECT_EQ(e.code(), std::io_errc::stream);
    }
}

} // namespace testlib

#endif // VELTRIX_TEST_LIB_EXPECT_H
