/*
 * Checks two value-or-error wrappers through the small helpers Half, Check and Lookup, which
 * return a value or an error depending on their argument. Reading an absent value differs between
 * the two: util::Result aborts on an assertion, while util::Expected throws BadExpectedAccess.
 * Asking a successful util::Expected for its error aborts as well.
 */
#include <util/expected.h>
#include <util/result.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

util::Result<int> Half(int n)
{
    if (n % 2) return util::Error{Untranslated("odd")};
    return n / 2;
}

util::Result<void> Check(bool ok)
{
    if (!ok) return util::Error{bilingual_str{"bad", "schlecht"}};
    return {};
}

TEST(ResultTests, ValueAndError)
{
    const util::Result<int> good = Half(8);
    ASSERT_TRUE(good);
    EXPECT_TRUE(good.has_value());
    EXPECT_EQ(good.value(), 4);
    EXPECT_EQ(*good, 4);
    // A success has no message, so ErrorString gives an empty string for it in both languages.
    const bilingual_str none = util::ErrorString(good);
    EXPECT_TRUE(none.original.empty());
    EXPECT_TRUE(none.translated.empty());

    const util::Result<int> bad = Half(7);
    EXPECT_FALSE(bad);
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(util::ErrorString(bad).original, "odd");

    EXPECT_TRUE(Check(true));
    EXPECT_EQ(util::ErrorString(Check(true)).original, "");
    const util::Result<void> failed = Check(false);
    EXPECT_FALSE(failed);
    EXPECT_EQ(util::ErrorString(failed).original, "bad");
    EXPECT_EQ(util::ErrorString(failed).translated, "schlecht");

    // Move-only values, converted on the way in and moved out.
    util::Result<std::unique_ptr<const std::string>> owned = std::make_unique<std::string>("held");
    ASSERT_TRUE(owned);
    // The first star reaches into the Result, the second through the unique_ptr it holds.
    EXPECT_EQ(**owned, "held");
    const std::unique_ptr<const std::string> taken = std::move(owned).value();
    EXPECT_EQ(*taken, "held");
    util::Result<std::vector<int>> list = std::vector<int>{1, 2};
    list->push_back(3);
    EXPECT_EQ(list.value().size(), 3u);
}

util::Expected<std::string, int> Lookup(bool found)
{
    if (!found) return util::Unexpected{404};
    return std::string("page");
}

TEST(ExpectedTests, ValueAndError)
{
    util::Expected<std::string, int> hit = Lookup(true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit.value(), "page");
    EXPECT_EQ(hit->size(), 4u);

    util::Expected<std::string, int> miss = Lookup(false);
    EXPECT_FALSE(miss.has_value());
    EXPECT_EQ(miss.error(), 404);
    // error() on a non-const object gives a reference, so the stored code can be replaced;
    // as_const then reads it through the const overload.
    miss.error() = 500;
    EXPECT_EQ(std::as_const(miss).error(), 500);
    // EXPECT_THROW does not look at the exception's text, so a try block is used to check that
    // too.
    try {
        miss.value();
        ADD_FAILURE() << "value() of an error did not throw";
    } catch (const util::BadExpectedAccess& e) {
        EXPECT_STREQ(e.what(), "Bad util::Expected access");
    }

    const util::Expected<void, std::string> ok{};
    EXPECT_TRUE(ok);
    EXPECT_NO_THROW(ok.value());
    const util::Expected<void, std::string> fail = util::Unexpected{"No active workers"};
    EXPECT_FALSE(fail);
    EXPECT_EQ(fail.error(), "No active workers");
    EXPECT_THROW(fail.value(), util::BadExpectedAccess);
}

TEST(ResultDeathTest, AccessingTheWrongStateAborts)
{
    const util::Result<int> bad = Half(3);
    // The pattern is a regular expression, so the parentheses of the asserted call are escaped.
    EXPECT_DEATH((void)bad.value(), "Assertion `has_value\\(\\)' failed");
    const util::Expected<int, std::string> good{1};
    EXPECT_DEATH((void)good.error(), "Assertion `std::get_if<1>\\(&m_data\\)' failed");
}

} // namespace
