#include <base58.h>

#include <gtest/gtest.h>

TEST(Base58Tests, Placeholder) { EXPECT_EQ(EncodeBase58(std::vector<unsigned char>{0, 0, 1}), "112"); }
