// The display-unit table, amount formatting and parsing, the units' list
// model and their stored form: the exact texts, with the thin-space groups,
// signs, fill spaces and fixed decimals.
#include "guitest.h"

#include <qt/veltrixunits.h>

#include <QByteArray>
#include <QDataStream>
#include <QStandardItemModel>
#include <QVariant>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using Unit = VeltrixUnits::Unit;
using Sep = VeltrixUnits::SeparatorStyle;

QString T(const char* text) { return QString::fromUtf8(text); }

TEST(VeltrixUnitsTests, Table)
{
    // The order is part of the contract: ListModel addresses units by row, so mVTR must stay at
    // row 1 and TOV at row 3.
    EXPECT_EQ(VeltrixUnits::availableUnits(), (QList<Unit>{Unit::VTR, Unit::mVTR, Unit::uVTR, Unit::TOV}));
    struct Row {
        Unit unit;
        // Tovs in one whole unit, equal to ten to the power of decimals: 100000 goes with 5, and 1
        // with 0.
        int64_t factor;
        int decimals;
        const char* long_name;
        // Differs from long_name for uVTR and TOV: "bits" and "tov" are the texts that follow an
        // amount.
        const char* short_name;
        const char* description;
    };
    const Row rows[]{
        {Unit::VTR, 100000000, 8, "VTR", "VTR", "Veltrixs"},
        {Unit::mVTR, 100000, 5, "mVTR", "mVTR", "Milli-Veltrixs (1 / 1\u2009000)"},
        {Unit::uVTR, 100, 2, "\xc2\xb5VTR (micro)", "bits", "Micro-Veltrixs (bits) (1 / 1\u2009000\u2009000)"},
        {Unit::TOV, 1, 0, "Tovin (tov)", "tov", "Tovin (tov) (1 / 100\u2009000\u2009000)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(VeltrixUnits::factor(r.unit), r.factor);
        EXPECT_EQ(VeltrixUnits::decimals(r.unit), r.decimals);
        EXPECT_EQ(VeltrixUnits::longName(r.unit), QString::fromUtf8(r.long_name));
        EXPECT_EQ(VeltrixUnits::shortName(r.unit), r.short_name);
        EXPECT_EQ(VeltrixUnits::description(r.unit), QString::fromUtf8(r.description));
    }
    EXPECT_EQ(VeltrixUnits::getAmountColumnTitle(Unit::VTR), "Amount (VTR)");
    // The title takes the short name, hence "bits" and not the long "VTR (micro)" form.
    EXPECT_EQ(VeltrixUnits::getAmountColumnTitle(Unit::uVTR), "Amount (bits)");
    // 21,000,000 VTR times the factor 100000000.
    EXPECT_EQ(VeltrixUnits::maxMoney(), int64_t{2100000000000000});
    // The numeric value matters beyond this process, because StreamForm stores it as the unit's
    // byte.
    EXPECT_EQ(static_cast<int>(Unit::TOV), 3);
}

TEST(VeltrixUnitsTests, Format)
{
    struct Case {
        Unit unit;
        CAmount amount;
        // Asks for a plus sign on positive amounts; zero stays unsigned and a negative amount
        // keeps its minus.
        bool plus;
        // Standard leaves a whole part of four digits ungrouped, so 1234 stays "1234" while 12345
        // gets a thin space; Always groups 1234 too, and Never groups nothing.
        Sep sep;
        // Pads the whole part with spaces to 16 minus the unit's decimals: 8 places for VTR, 16
        // for TOV. Amounts of one unit then line up at the point.
        bool justify;
        const char* text;
    };
    // An amount is split by the unit's factor, and the remainder is zero-filled to the unit's
    // decimals. For -50000 in VTR the quotient is 0 and the remainder 50000, which becomes
    // "00050000" after the point. The sign has to come from the amount itself, since the quotient
    // 0 carries none.
    const Case cases[]{
        {Unit::VTR, 0, false, Sep::Standard, false, "0.00000000"},
        {Unit::VTR, 123456789, false, Sep::Standard, false, "1.23456789"},
        {Unit::VTR, -50000, false, Sep::Standard, false, "-0.00050000"},
        {Unit::VTR, 123456700000000, false, Sep::Standard, false, "1\u2009234\u2009567.00000000"},
        {Unit::VTR, 100000000, true, Sep::Standard, false, "+1.00000000"},
        {Unit::VTR, 0, true, Sep::Standard, false, "0.00000000"},
        {Unit::VTR, -100000000, true, Sep::Standard, false, "-1.00000000"},
        {Unit::TOV, 1234567, false, Sep::Always, false, "1\u2009234\u2009567"},
        {Unit::TOV, 1234, false, Sep::Always, false, "1\u2009234"},
        {Unit::TOV, 123, false, Sep::Always, false, "123"},
        {Unit::TOV, 1234, false, Sep::Standard, false, "1234"},
        {Unit::TOV, 12345, false, Sep::Standard, false, "12\u2009345"},
        {Unit::mVTR, 123456789, false, Sep::Never, false, "1234.56789"},
        {Unit::uVTR, 123456, false, Sep::Standard, false, "1234.56"},
        // Fill spaces count as digits for the groups; the sign precedes them.
        {Unit::VTR, 5, false, Sep::Standard, true, "  \u2009   \u2009  0.00000005"},
        {Unit::VTR, -5, false, Sep::Standard, true, "-  \u2009   \u2009  0.00000005"},
        {Unit::TOV, 5, false, Sep::Never, true, "               5"},
        // The most negative amount has no positive twin.
        {Unit::TOV, std::numeric_limits<CAmount>::min(), false, Sep::Never, false, "-9223372036854775808"},
        {Unit::VTR, std::numeric_limits<CAmount>::min(), false, Sep::Always, false, "-92\u2009233\u2009720\u2009368.54775808"},
        {Unit::VTR, std::numeric_limits<CAmount>::max(), true, Sep::Standard, false, "+92\u2009233\u2009720\u2009368.54775807"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeltrixUnits::format(c.unit, c.amount, c.plus, c.sep, c.justify), T(c.text))
            << c.amount << " " << c.text;
    }
    // The gap before the unit name is an ordinary space, unlike the thin spaces inside the number.
    EXPECT_EQ(VeltrixUnits::formatWithUnit(Unit::VTR, 123456700000000), T("1\u2009234\u2009567.00000000 VTR"));
    EXPECT_EQ(VeltrixUnits::formatWithUnit(Unit::uVTR, 12, true), T("+0.12 bits"));
    // The default separator style is Standard.
    EXPECT_EQ(VeltrixUnits::format(Unit::TOV, 12345), T("12\u2009345"));
}

TEST(VeltrixUnitsTests, HtmlAndPrivacyForms)
{
    // Each thin space becomes a span with a space in a small font, and the outer span keeps the
    // amount and its unit on one line.
    EXPECT_EQ(VeltrixUnits::formatHtmlWithUnit(Unit::VTR, 123456700000000),
              "<span style='white-space: nowrap;'>1<span style='white-space: nowrap; font-size: 6pt'> </span>234"
              "<span style='white-space: nowrap; font-size: 6pt'> </span>567.00000000 VTR</span>");
    // 150000000 / 100000 is 1500, four digits, so the Standard style leaves no group to mark and
    // there is no inner span.
    EXPECT_EQ(VeltrixUnits::formatHtmlWithUnit(Unit::mVTR, 150000000, true),
              "<span style='white-space: nowrap;'>+1500.00000 mVTR</span>");

    // The mask has the shape of a justified amount and tells nothing of it.
    for (const CAmount amount : {CAmount{0}, CAmount{5}, CAmount{123456789}, VeltrixUnits::maxMoney()}) {
        // The largest amount has eight whole digits, 21000000, yet shows one # before the point
        // just as 0 does, so the width gives no hint of the size.
        EXPECT_EQ(VeltrixUnits::formatWithPrivacy(Unit::VTR, amount, Sep::Standard, true), T("  \u2009   \u2009  #.######## VTR"))
            << amount;
    }
    EXPECT_EQ(VeltrixUnits::formatWithPrivacy(Unit::TOV, 7, Sep::Never, true), "               # tov");
    // With privacy off the amount is still justified, so switching the mask on or off does not
    // shift the columns.
    EXPECT_EQ(VeltrixUnits::formatWithPrivacy(Unit::VTR, 5, Sep::Standard, false), T("  \u2009   \u2009  0.00000005 VTR"));
}

TEST(VeltrixUnitsDeathTest, PrivacyFormOfANegativeAmountIsAProgrammingError)
{
    // The statement runs in a child process that must die, with the text of the failed condition
    // on its error output. A negative amount is thus a broken precondition and not a case to be
    // masked.
    EXPECT_DEATH(VeltrixUnits::formatWithPrivacy(Unit::VTR, -1, Sep::Standard, true), "amount >= 0");
}

TEST(VeltrixUnitsTests, Parse)
{
    struct Case {
        Unit unit;
        const char* text;
        // No value means that parse must return false.
        std::optional<CAmount> value;
    };
    // The point is dropped and the decimals are zero-filled, so ".5" in VTR reads as 50000000 and
    // "." as eight zeros, while "." in TOV leaves no digits at all and fails. Up to 18 digits are
    // accepted, which always fits in 64 bits: "99999999999" in VTR would need 11 + 8 = 19. The
    // limit is on digits, not on money: 999999999999999999 passes although it exceeds maxMoney.
    // Ordinary and thin spaces are skipped, a no-break space is not.
    const Case cases[]{
        {Unit::VTR, "1", 100000000},
        {Unit::VTR, "1 000.5", 100050000000},
        {Unit::VTR, "1\u2009000", 100000000000},
        {Unit::VTR, "1 000", 100000000000},
        {Unit::VTR, ".5", 50000000},
        {Unit::VTR, "1.", 100000000},
        {Unit::VTR, ".", 0},
        {Unit::VTR, "-1", -100000000},
        {Unit::VTR, "0.12345678", 12345678},
        {Unit::VTR, "9999999999.99999999", 999999999999999999},
        {Unit::VTR, "0.123456789", std::nullopt},
        {Unit::VTR, "1.2.3", std::nullopt},
        {Unit::VTR, "1,5", std::nullopt},
        {Unit::VTR, "", std::nullopt},
        {Unit::VTR, "99999999999", std::nullopt},
        {Unit::VTR, "1e3", std::nullopt},
        {Unit::VTR, "1\u00a0000", std::nullopt},
        {Unit::mVTR, "1\u2009500.00000", 150000000},
        {Unit::mVTR, "0.000001", std::nullopt},
        {Unit::uVTR, "1.23", 123},
        {Unit::TOV, ".", std::nullopt},
        {Unit::TOV, "1.0", std::nullopt},
        {Unit::TOV, "999999999999999999", 999999999999999999},
        {Unit::TOV, "1000000000000000000", std::nullopt},
    };
    for (const Case& c : cases) {
        // No case expects -42, so a parse that returns true without writing its result is caught
        // below.
        CAmount out{-42};
        const bool ok{VeltrixUnits::parse(c.unit, T(c.text), &out)};
        EXPECT_EQ(ok, c.value.has_value()) << c.text;
        if (c.value) {
            EXPECT_EQ(out, *c.value) << c.text;
        }
    }
    // A text without the shape of an amount leaves the result unwritten.
    for (const char* text : {"", "0.123456789", "1.2.3", "99999999999"}) {
        CAmount out{-42};
        EXPECT_FALSE(VeltrixUnits::parse(Unit::VTR, text, &out));
        EXPECT_EQ(out, -42) << text;
    }
    // The result pointer is optional, so a caller can use parse purely as a check.
    EXPECT_TRUE(VeltrixUnits::parse(Unit::VTR, "2", nullptr));
}

TEST(VeltrixUnitsTests, ListModel)
{
    VeltrixUnits model{nullptr};
    EXPECT_EQ(model.rowCount(QModelIndex{}), 4);
    // The second row, index 1, despite the name.
    const QModelIndex row2{model.index(1)};
    EXPECT_EQ(model.data(model.index(2), Qt::DisplayRole).toString(), QString::fromUtf8("\xc2\xb5VTR (micro)"));
    EXPECT_EQ(model.data(model.index(2), Qt::EditRole).toString(), QString::fromUtf8("\xc2\xb5VTR (micro)"));
    EXPECT_EQ(model.data(model.index(2), Qt::ToolTipRole).toString(), T("Micro-Veltrixs (bits) (1 / 1\u2009000\u2009000)"));
    EXPECT_EQ(model.data(row2, Qt::DisplayRole).toString(), "mVTR");
    // A role the model does not serve gives an invalid variant, which views take as "no data".
    EXPECT_FALSE(model.data(row2, Qt::DecorationRole).isValid());
    const QVariant unit{model.data(model.index(3), VeltrixUnits::UnitRole)};
    // The variant holds the enum type itself, not an int, so value<Unit>() needs no cast.
    EXPECT_EQ(unit.metaType(), QMetaType::fromType<Unit>());
    EXPECT_EQ(unit.value<Unit>(), Unit::TOV);
    // The same number as Qt::UserRole, the first role Qt leaves to applications.
    EXPECT_EQ(VeltrixUnits::UnitRole, 256);
    // Row 4 lies outside the list: nothing for any role.
    QStandardItemModel five{5, 1};
    // The units model would return an invalid index for row 4, so the index is borrowed from a
    // longer model to reach data() with a row just past the end.
    const QModelIndex outside{five.index(4, 0)};
    for (const int role : {int{Qt::DisplayRole}, int{Qt::EditRole}, int{Qt::ToolTipRole}, int{VeltrixUnits::UnitRole}}) {
        EXPECT_FALSE(model.data(outside, role).isValid()) << role;
    }
}

// The stored form, as the settings store writes it.
TEST(VeltrixUnitsTests, StreamForm)
{
    for (const Unit unit : VeltrixUnits::availableUnits()) {
        QByteArray bytes;
        {
            // The inner scope ends the writer before its bytes are examined.
            QDataStream out{&bytes, QIODevice::WriteOnly};
            out << unit;
        }
        // Must stop the test on failure, since the next line reads bytes[0].
        ASSERT_EQ(bytes.size(), 1);
        EXPECT_EQ(static_cast<int>(static_cast<qint8>(bytes[0])), static_cast<int>(unit));
        QDataStream in{bytes};
        Unit back{Unit::VTR};
        in >> back;
        EXPECT_EQ(in.status(), QDataStream::Ok);
        EXPECT_EQ(back, unit);
    }
    // A damaged store: no unit, the stream says why.
    for (const QByteArray& bytes : {QByteArray{1, '\x04'}, QByteArray{1, '\xff'}, QByteArray{}}) {
        // The bytes are one past the last unit, then -1 when read as a signed byte, then nothing
        // at all; so both bounds and a short read are covered.
        QDataStream in{bytes};
        Unit back{Unit::mVTR};
        in >> back;
        // An empty record also reports ReadCorruptData, not the ReadPastEnd that a plain short
        // read gives.
        EXPECT_EQ(in.status(), QDataStream::ReadCorruptData) << bytes.toHex().toStdString();
        // The target keeps its earlier value. mVTR is used because it is not the unit with value
        // 0, so a silent reset to the first unit would show.
        EXPECT_EQ(back, Unit::mVTR);
    }
}

TEST(VeltrixUnitsTests, UnitInAVariantThroughADataStream)
{
    // A QVariant of a custom type is streamed with its type name and looked up by that name when
    // read, so the name must lead back to this very type.
    qRegisterMetaType<VeltrixUnit>("VeltrixUnits::Unit");
    EXPECT_EQ(QMetaType::fromName("VeltrixUnits::Unit"), QMetaType::fromType<VeltrixUnit>());
    QByteArray bytes;
    {
        QDataStream out{&bytes, QIODevice::WriteOnly};
        out << QVariant::fromValue(Unit::uVTR);
    }
    // The unit's own byte closes the record.
    ASSERT_FALSE(bytes.isEmpty());
    // 2 is the value of uVTR in the enum.
    EXPECT_EQ(bytes.back(), '\x02');
    QDataStream in{bytes};
    QVariant back;
    in >> back;
    EXPECT_EQ(in.status(), QDataStream::Ok);
    EXPECT_EQ(back.metaType(), QMetaType::fromType<VeltrixUnit>());
    EXPECT_EQ(back.value<Unit>(), Unit::uVTR);

    // The same record with a byte no unit has.
    bytes.back() = '\x09';
    QDataStream bad{bytes};
    QVariant broken;
    bad >> broken;
    // The type name in the record is intact, so reading gets as far as the unit's own operator,
    // and its error must come through the variant to the outer stream.
    EXPECT_EQ(bad.status(), QDataStream::ReadCorruptData);
}

} // namespace
