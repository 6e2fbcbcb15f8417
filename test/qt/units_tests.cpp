// The display-unit table and amount formatting: the exact texts, with the
// thin-space groups, signs, fill spaces and fixed decimals.
#include <qt/veltrixunits.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using Unit = VeltrixUnits::Unit;
using Sep = VeltrixUnits::SeparatorStyle;

// "_" stands for U+2009 in the expectations below.
QString T(const char* text) { return QString::fromUtf8(text).replace('_', QChar{0x2009}); }

TEST(VeltrixUnitsTests, Table)
{
    EXPECT_EQ(VeltrixUnits::availableUnits(), (QList<Unit>{Unit::VTR, Unit::mVTR, Unit::uVTR, Unit::TOV}));
    struct Row {
        Unit unit;
        int64_t factor;
        int decimals;
        const char* long_name;
        const char* short_name;
    };
    const Row rows[]{
        {Unit::VTR, 100000000, 8, "VTR", "VTR"},
        {Unit::mVTR, 100000, 5, "mVTR", "mVTR"},
        {Unit::uVTR, 100, 2, "\xc2\xb5VTR (micro)", "bits"},
        {Unit::TOV, 1, 0, "Tovin (tov)", "tov"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(VeltrixUnits::factor(r.unit), r.factor);
        EXPECT_EQ(VeltrixUnits::decimals(r.unit), r.decimals);
        EXPECT_EQ(VeltrixUnits::longName(r.unit), QString::fromUtf8(r.long_name));
        EXPECT_EQ(VeltrixUnits::shortName(r.unit), r.short_name);
    }
    EXPECT_EQ(VeltrixUnits::maxMoney(), int64_t{2100000000000000});
    EXPECT_EQ(static_cast<int>(Unit::TOV), 3);
}

TEST(VeltrixUnitsTests, Format)
{
    struct Case {
        Unit unit;
        CAmount amount;
        bool plus;
        Sep sep;
        bool justify;
        const char* text;
    };
    const Case cases[]{
        {Unit::VTR, 0, false, Sep::Standard, false, "0.00000000"},
        {Unit::VTR, 123456789, false, Sep::Standard, false, "1.23456789"},
        {Unit::VTR, -50000, false, Sep::Standard, false, "-0.00050000"},
        {Unit::VTR, 123456700000000, false, Sep::Standard, false, "1_234_567.00000000"},
        {Unit::VTR, 100000000, true, Sep::Standard, false, "+1.00000000"},
        {Unit::VTR, 0, true, Sep::Standard, false, "0.00000000"},
        {Unit::VTR, -100000000, true, Sep::Standard, false, "-1.00000000"},
        {Unit::TOV, 1234567, false, Sep::Always, false, "1_234_567"},
        {Unit::TOV, 1234, false, Sep::Always, false, "1_234"},
        {Unit::TOV, 123, false, Sep::Always, false, "123"},
        {Unit::TOV, 1234, false, Sep::Standard, false, "1234"},
        {Unit::TOV, 12345, false, Sep::Standard, false, "12_345"},
        {Unit::mVTR, 123456789, false, Sep::Never, false, "1234.56789"},
        {Unit::uVTR, 123456, false, Sep::Standard, false, "1234.56"},
        // Fill spaces count as digits for the groups; the sign precedes them.
        {Unit::VTR, 5, false, Sep::Standard, true, "  _   _  0.00000005"},
        {Unit::VTR, -5, false, Sep::Standard, true, "-  _   _  0.00000005"},
        {Unit::TOV, 5, false, Sep::Never, true, "               5"},
        // The most negative amount has no positive twin.
        {Unit::TOV, std::numeric_limits<CAmount>::min(), false, Sep::Never, false, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeltrixUnits::format(c.unit, c.amount, c.plus, c.sep, c.justify), T(c.text))
            << c.amount << " " << c.text;
    }
    EXPECT_EQ(VeltrixUnits::formatWithUnit(Unit::VTR, 123456700000000), T("1_234_567.00000000 VTR"));
    EXPECT_EQ(VeltrixUnits::formatWithUnit(Unit::uVTR, 12, true), T("+0.12 bits"));
    // The default separator style is Standard.
    EXPECT_EQ(VeltrixUnits::format(Unit::TOV, 12345), T("12_345"));
}

} // namespace
