#include <wallet/db.h>

#include <gtest/gtest.h>

namespace wallet {
namespace {

TEST(DatabaseStatusTest, NumbersAreFixed)
{
    EXPECT_EQ(static_cast<int>(DatabaseStatus::LEGACY_NOT_SUPPORTED), 3);
    EXPECT_EQ(static_cast<int>(DatabaseStatus::BACKUP_NOT_FOUND), 11);
    EXPECT_EQ(static_cast<int>(DatabaseStatus::EMPTY_NAME), 12);
}

} // namespace
} // namespace wallet
