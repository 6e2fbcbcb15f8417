// Helpers of the common-layer tests: reading the vector files under
// test/data, and a fixture that selects the main network and owns the
// signing context.
#ifndef VELTRIX_TEST_COMMON_FIXTURE_H
#define VELTRIX_TEST_COMMON_FIXTURE_H

#include <chainparams.h>
#include <json/univalue.h>
#include <lib/signing.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testlib {

inline std::string ReadDataFile(const std::string& relative)
{
    std::ifstream f(std::string(VELTRIX_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(f.good()) << relative;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline UniValue ReadJsonFile(const std::string& relative)
{
    UniValue v;
    EXPECT_TRUE(v.read(ReadDataFile(relative))) << relative;
    return v;
}

// Main network selected for every test; suites that switch networks switch
// back in TearDown.
class MainNetTest : public SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::MAIN); }
    void TearDown() override { SelectParams(ChainType::MAIN); }
};

} // namespace testlib

#endif // VELTRIX_TEST_COMMON_FIXTURE_H
