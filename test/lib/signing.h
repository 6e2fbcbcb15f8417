// Test-only fixture base for suites that sign: it creates the process-wide
// signing context for the suite unless one exists, and releases only its own.
#ifndef VELTRIX_TEST_LIB_SIGNING_H
#define VELTRIX_TEST_LIB_SIGNING_H

#include <key.h>

#include <gtest/gtest.h>

namespace testlib {

class SigningContextTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (secp256k1_context_sign == nullptr) {
            InitSigningContext();
            s_owns_context = true;
        }
    }
    static void TearDownTestSuite()
    {
        if (s_owns_context) ReleaseSigningContext();
        s_owns_context = false;
    }

private:
    static inline bool s_owns_context{false};
};

} // namespace testlib

#endif // VELTRIX_TEST_LIB_SIGNING_H
