// The amount entry and its spin box driven by key clicks, the value combo
// box, and the validated line edit's red mark.
#include "guitest.h"

#include <chainparams.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/veltrixaddressvalidator.h>
#include <qt/veltrixamountfield.h>
#include <qt/veltrixunits.h>

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Unit = VeltrixUnits::Unit;

// An amount field with its inner widgets at hand. The references bind in declaration order, so
// field must come before spin and unit, and spin before edit. The spy is made last and counts the
// changes announced from then on.
struct Field {
    VeltrixAmountField field;
    AmountSpinBox& spin{*field.findChild<AmountSpinBox*>()};
    QValueComboBox& unit{*field.findChild<QValueComboBox*>()};
    QLineEdit& edit{*spin.findChild<QLineEdit*>()};
    QSignalSpy changed{&field, &VeltrixAmountField::valueChanged};

    Field() { field.resize(400, field.sizeHint().height()); }
    QString text() const { return edit.text(); }
    // Keys go to the spin box, which passes them to its line edit, so each one meets the
    // validation that real typing meets.
    void type(const char* keys) { QTest::keyClicks(&spin, keys); }
    // Editing ends: Qt's line edit runs the spin box's correction.
    void leave()
    {
        QFocusEvent out{QEvent::FocusOut, Qt::TabFocusReason};
        QApplication::sendEvent(&spin, &out);
    }
};

// The red mark is a style sheet on the widget, so its colour code tells the state.
bool Red(const QWidget& w) { return w.styleSheet().contains("#FF8080"); }

TEST(AmountFieldTests, NewFieldAndTypedAmounts)
{
    guitest::App();
    Field f;
    EXPECT_EQ(f.text(), "");
    EXPECT_EQ(f.edit.placeholderText(), "0.00000000");
    EXPECT_EQ(f.unit.currentText(), "VTR");
    EXPECT_EQ(f.unit.toolTip(), "Veltrixs");
    EXPECT_EQ(f.edit.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    // Starts as true so that the false below must come from value(). An empty field also yields 0,
    // so only the flag tells it from a typed zero.
    bool valid{true};
    EXPECT_EQ(f.field.value(&valid), 0);
    EXPECT_FALSE(valid);
    guitest::SaveScreenshot(f.field, "amount_field_empty");
    EXPECT_FALSE(f.field.validate());
    EXPECT_TRUE(Red(f.spin));
    guitest::SaveScreenshot(f.field, "amount_field_invalid");

    // Focus in takes the mark away again.
    QFocusEvent in{QEvent::FocusIn, Qt::TabFocusReason};
    QApplication::sendEvent(&f.spin, &in);
    EXPECT_FALSE(Red(f.spin));

    // The comma of many keyboards is the decimal mark.
    f.type("1,5");
    EXPECT_EQ(f.text(), "1.5");
    // One announcement for each accepted key: "1", "1." and "1.5". Leaving only pads the decimals,
    // so the count stays at 3.
    EXPECT_EQ(f.changed.count(), 3);
    f.leave();
    EXPECT_EQ(f.text(), "1.50000000");
    EXPECT_EQ(f.changed.count(), 3);
    EXPECT_EQ(f.field.value(&valid), 150000000);
    EXPECT_TRUE(valid);
    EXPECT_TRUE(f.field.validate());
    EXPECT_FALSE(Red(f.spin));
    guitest::SaveScreenshot(f.field, "amount_field_valid");

    // The same tovins in mVTR, announced.
    f.field.setDisplayUnit(Unit::mVTR);
    // 150000000 tovins at 100000 to the mVTR are 1500, with five decimals; groups are parted by a
    // thin space, U+2009.
    EXPECT_EQ(f.text(), QString::fromUtf8("1\u2009500.00000"));
    EXPECT_EQ(f.edit.placeholderText(), "0.00000");
    EXPECT_EQ(f.unit.toolTip(), QString::fromUtf8("Milli-Veltrixs (1 / 1\u2009000)"));
    EXPECT_EQ(f.changed.count(), 4);
    EXPECT_EQ(f.field.value(), 150000000);
    guitest::SaveScreenshot(f.field, "amount_field_mvtr");

    // An unparsable text is cleared by a unit change, silently.
    f.edit.setText("abc");
    f.field.setDisplayUnit(Unit::VTR);
    EXPECT_EQ(f.text(), "");
    EXPECT_EQ(f.changed.count(), 4);

    f.field.clear();
    EXPECT_EQ(f.unit.currentIndex(), 0);
}

TEST(AmountFieldTests, KeystrokesOutsideTheMoneyRangeAreRefused)
{
    guitest::App();
    struct Case {
        Unit unit;
        const char* keys;
        const char* shown;
    };
    // A refused key is dropped and typing goes on, so "1.2.3" gives "1.23". A lone "-" stays
    // because it is unfinished, not yet out of range. The limit of 21000000 VTR is itself allowed,
    // as the last row shows, but one tovin more is not. Decimals stop at 8 for VTR, 5 for mVTR and
    // none for TOV.
    const Case cases[]{
        {Unit::VTR, "-1", "-"},
        {Unit::VTR, "21000000.00000001", "21000000.0000000"},
        {Unit::VTR, "21000001", "2100000"},
        {Unit::VTR, "0.123456789", "0.12345678"},
        {Unit::VTR, "1.2.3", "1.23"},
        {Unit::VTR, "1a", "1"},
        {Unit::mVTR, "1.123456", "1.12345"},
        {Unit::TOV, "5.0", "5."},
        {Unit::VTR, "21000000.00000000", "21000000.00000000"},
    };
    for (const Case& c : cases) {
        Field f;
        // Set before typing, because the unit decides how many decimals a key may add.
        f.field.setDisplayUnit(c.unit);
        f.type(c.keys);
        EXPECT_EQ(f.text(), c.shown) << c.keys;
    }
}

TEST(AmountFieldTests, CorrectionAndStepping)
{
    guitest::App();
    {
        // Empty stays empty unless empty is not allowed.
        Field f;
        f.leave();
        EXPECT_EQ(f.text(), "");
        f.field.setAllowEmpty(false);
        // With empty no longer allowed, leaving fills in the minimum: 12345 tovins are 0.00012345
        // VTR.
        f.field.setMinimum(12345);
        f.leave();
        EXPECT_EQ(f.text(), "0.00012345");
        EXPECT_EQ(f.changed.count(), 0);
    }
    {
        // Above the field's maximum but inside the money range: corrected,
        // silently, to the maximum with groups.
        Field f;
        // This is 1234567 VTR. The typed 2000000 is above it but below 21000000, so no key is
        // refused and only leaving corrects it.
        f.field.setMaximum(123456700000000);
        f.type("2000000");
        // Remembered so that the checks below count only what comes after the typing.
        const qsizetype typed{f.changed.count()};
        f.leave();
        EXPECT_EQ(f.text(), QString::fromUtf8("1\u2009234\u2009567.00000000"));
        EXPECT_EQ(f.changed.count(), typed);
        // setValue applies no bounds and announces.
        f.field.setValue(200000000000000);
        EXPECT_EQ(f.text(), QString::fromUtf8("2\u2009000\u2009000.00000000"));
        EXPECT_EQ(f.changed.count(), typed + 1);
    }
    {
        Field f;
        // A step is 100000 tovins, and an empty field steps up from 0.
        QTest::keyClick(&f.spin, Qt::Key_Up);
        EXPECT_EQ(f.text(), "0.00100000");
        EXPECT_EQ(f.changed.count(), 1);
        // One tovin below the limit: a full step would overshoot, so it stops at 21000000 VTR, and
        // a further step stays there.
        f.field.setValue(2099999999999999);
        QTest::keyClick(&f.spin, Qt::Key_Up);
        EXPECT_EQ(f.text(), QString::fromUtf8("21\u2009000\u2009000.00000000"));
        QTest::keyClick(&f.spin, Qt::Key_Up);
        EXPECT_EQ(f.text(), QString::fromUtf8("21\u2009000\u2009000.00000000"));
        // 50000 - 100000 would be negative, so the step down ends at 0.
        f.field.setValue(50000);
        QTest::keyClick(&f.spin, Qt::Key_Down);
        EXPECT_EQ(f.text(), "0.00000000");
    }
}

TEST(AmountFieldTests, StepEnabled)
{
    guitest::App();
    using S = QAbstractSpinBox;
    struct Case {
        const char* what;
        bool read_only;
        const char* text;
        S::StepEnabled expected;
    };
    // The bounds set below are 0.0001 and 3 VTR. At or beyond the maximum only down is offered, at
    // the minimum or when empty only up, and a text without a valid amount offers neither.
    const Case cases[]{
        {"read-only", true, "1", S::StepNone},
        {"empty", false, "", S::StepUpEnabled},
        {"minimum", false, "0.00010000", S::StepUpEnabled},
        {"inside", false, "1", S::StepUpEnabled | S::StepDownEnabled},
        {"maximum", false, "3", S::StepDownEnabled},
        {"above maximum", false, "4", S::StepDownEnabled},
        {"invalid", false, "1,5", S::StepNone},
        {"negative", false, "-1", S::StepNone},
    };
    for (const Case& c : cases) {
        Field f;
        f.field.setMinimum(10000);
        f.field.setMaximum(300000000);
        f.field.setReadOnly(c.read_only);
        // Set on the line edit directly, so that a row can hold what typing would alter or refuse,
        // such as "1,5" and "-1".
        f.edit.setText(c.text);
        EXPECT_EQ(f.spin.stepEnabled(), c.expected) << c.what;
    }
}

TEST(AmountFieldTests, SizeAndLayout)
{
    guitest::App();
    Field f;
    f.field.show();
    const QSize hint{f.spin.minimumSizeHint()};
    // The widest amount, the money limit with its groups and all decimals, must fit with room to
    // spare.
    EXPECT_GT(hint.width(), GUIUtil::TextWidth(f.spin.fontMetrics(), QString::fromUtf8("21\u2009000\u2009000.00000000")));
    EXPECT_EQ(f.spin.minimumSizeHint(), hint);
    EXPECT_EQ(f.spin.maximumWidth(), 240);
    EXPECT_LE(f.spin.width(), 240);
    EXPECT_EQ(f.field.focusProxy(), &f.spin);
    // The C locale keeps the point as decimal mark whatever the system's language.
    EXPECT_EQ(f.spin.locale(), QLocale::c());

    // The unit selector open.
    f.unit.showPopup();
    // Lets the popup's pending events run before its view is checked.
    QApplication::processEvents();
    ASSERT_TRUE(f.unit.view()->isVisible());
    EXPECT_EQ(f.unit.view()->model()->rowCount(), 4);
    guitest::SaveScreenshot(*f.unit.view()->window(), "amount_unit_selector_open");
    f.unit.hidePopup();
}

TEST(ValueComboBoxTests, SelectionByValue)
{
    guitest::App();
    QValueComboBox box;
    box.addItem("a", 1);
    box.addItem("b", 2);
    // Made after the items, as adding the first one to an empty box already selects it.
    QSignalSpy spy{&box, &QValueComboBox::valueChanged};
    box.setValue(2);
    EXPECT_EQ(box.currentIndex(), 1);
    EXPECT_EQ(box.value(), QVariant{2});
    // No item holds 3, so the selection is dropped and value() has nothing to return. That is a
    // change too, hence two signals.
    box.setValue(3);
    EXPECT_EQ(box.currentIndex(), -1);
    EXPECT_FALSE(box.value().isValid());
    EXPECT_EQ(spy.count(), 2);
    // The role decides which data is matched: now the label "a", no longer the number 1.
    box.setRole(Qt::DisplayRole);
    box.setValue(QString{"a"});
    EXPECT_EQ(box.currentIndex(), 0);
}

TEST(ValidatedLineEditTests, RedMarkOnlyAfterEditing)
{
    guitest::App();
    // Selected before the address is encoded, and the same network the check validator judges by
    // later.
    SelectParams(ChainType::MAIN);
    const std::string good{EncodeDestination(WitnessV0KeyHash{uint160{}})};
    QWidget parent;
    auto* edit{new QValidatedLineEdit(&parent)};
    // Checks characters only; the checksum matters once a step sets the check validator.
    edit->setValidator(new VeltrixAddressEntryValidator(&parent));
    QSignalSpy spy{edit, &QValidatedLineEdit::validationDidChange};
    const auto leave{[&] {
        QFocusEvent out{QEvent::FocusOut, Qt::TabFocusReason};
        QApplication::sendEvent(edit, &out);
    }};

    struct Step {
        const char* what;
        std::function<void()> act;
        bool red;
        bool is_valid;
    };
    // The steps share one widget and each starts from what the last one left, so their order
    // matters. Typing and clearing lift the mark and put off the verdict until leaving, while
    // setText and enabling judge at once. Disabling hides the mark but keeps the text, so enabling
    // finds "vtr1qq" wrong again.
    const Step steps[]{
        {"typing a wrong address", [&] { QTest::keyClicks(edit, "vtr1qxyz"); }, false, true},
        {"leaving without a check validator", leave, false, true},
        // The check validator runs as soon as it is set.
        {"setting the check validator", [&] { edit->setCheckValidator(new VeltrixAddressCheckValidator(&parent)); },
         true, false},
        {"typing again", [&] { QTest::keyClicks(edit, "q"); }, false, true},
        {"leaving", leave, true, false},
        {"clearing", [&] { edit->clear(); }, false, true},
        {"setText of a wrong address", [&] { edit->setText("vtr1qq"); }, true, false},
        {"disabling", [&] { edit->setEnabled(false); }, false, true},
        {"enabling", [&] { edit->setEnabled(true); }, true, false},
        {"setText of a real address", [&] { edit->setText(QString::fromStdString(good)); }, false, true},
        {"disabled with a real address", [&] { edit->setEnabled(false); }, false, true},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(Red(*edit), s.red) << s.what;
        EXPECT_EQ(edit->isValid(), s.is_valid) << s.what;
    }
    // Each check says so: the two leaves, the validator, two setTexts, enabling.
    EXPECT_EQ(spy.count(), 6);
    // Stops here if nothing was recorded, since at(0) needs an entry.
    ASSERT_FALSE(spy.isEmpty());
    // The signal carries the edit that was checked as its argument.
    EXPECT_EQ(spy.at(0).at(0).value<QValidatedLineEdit*>(), edit);
}

} // namespace
