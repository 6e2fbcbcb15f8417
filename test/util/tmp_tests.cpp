/*
 * A single assertion that always holds; no project code is exercised.
 */
#include <gtest/gtest.h>
TEST(Placeholder,A){EXPECT_EQ(1,1);}
