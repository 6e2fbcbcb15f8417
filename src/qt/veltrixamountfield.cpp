/*
 * Implements an amount editor whose text is its only store: the spin box parses the text each time
 * the amount is asked for, and formats an amount back into it. The field around it forwards calls
 * to the spin box and owns the unit selector. A change of the selector reaches unitChanged, which
 * passes the unit to the spin box, where the amount is read in the old unit and written in the new
 * one. While the user types, validate rejects text that does not parse; when editing ends, fixup
 * brings the amount within the bounds.
 */
#include <qt/veltrixamountfield.h>

#include <qt/guiutil.h>
#include <qt/qvaluecombobox.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <cassert>

namespace {

QString FormatForEntry(VeltrixUnit unit, CAmount amount)
{
    // What this writes must be readable by parse, since the amount is kept nowhere but in the
    // text.
    return VeltrixUnits::format(unit, amount, false, VeltrixUnits::SeparatorStyle::Always);
}

} // namespace

AmountSpinBox::AmountSpinBox(QWidget* parent) : QAbstractSpinBox(parent)
{
    setAlignment(Qt::AlignRight);
    // Only the user's edits announce a new value; text set by the program
    // (corrections, unit changes) does not.
    connect(lineEdit(), &QLineEdit::textEdited, this, &AmountSpinBox::valueChanged);
}

CAmount AmountSpinBox::parse(const QString& text, bool* valid_out) const
{
    CAmount val{0};
    bool valid{VeltrixUnits::parse(currentUnit, text, &val)};
    // 0 and maxMoney itself pass. Anything outside counts as invalid, and the caller then gets 0
    // with the flag false.
    if (valid && (val < 0 || val > VeltrixUnits::maxMoney())) valid = false;
    if (valid_out) *valid_out = valid;
    return valid ? val : 0;
}

CAmount AmountSpinBox::value(bool* valid_out) const { return parse(text(), valid_out); }

QValidator::State AmountSpinBox::validate(QString& text, int& /*pos*/) const
{
    // Empty text is let through even when allowEmpty is false, or the user could not clear the
    // field to retype; fixup settles that case.
    if (text.isEmpty()) return QValidator::Intermediate;
    bool valid{false};
    parse(text, &valid);
    return valid ? QValidator::Intermediate : QValidator::Invalid;
}

void AmountSpinBox::fixup(QString& input) const
{
    bool valid{false};
    CAmount val;
    // An empty field that must not stay empty takes the minimum. Text that does not parse is left
    // as typed.
    if (input.isEmpty() && !allowEmpty) {
        valid = true;
        val = minAmount;
    } else {
        val = parse(input, &valid);
        // With bounds 1000 and 5000, an entry worth 200 becomes 1000 and one worth 9000 becomes
        // 5000.
        if (valid) val = std::clamp(val, minAmount, maxAmount);
    }
    if (valid) {
        input = FormatForEntry(currentUnit, val);
        lineEdit()->setText(input);
    }
}

void AmountSpinBox::setValue(const CAmount& value)
{
    lineEdit()->setText(FormatForEntry(currentUnit, value));
    Q_EMIT valueChanged();
}

void AmountSpinBox::stepBy(int steps)
{
    bool valid{false};
    CAmount val{value(&valid)};
    // Text that is not a valid amount counts as 0 here, so one step up from it gives singleStep,
    // 100000 by default, before the bounds apply.
    val = val + steps * singleStep;
    val = std::clamp(val, minAmount, maxAmount);
    setValue(val);
}

void AmountSpinBox::setDisplayUnit(VeltrixUnit unit)
{
    bool valid{false};
    // Read before currentUnit changes: parse uses that unit, so the same text would afterwards
    // stand for another amount.
    const CAmount val{value(&valid)};
    currentUnit = unit;
    lineEdit()->setPlaceholderText(FormatForEntry(currentUnit, minAmount));
    if (valid) {
        setValue(val);
    } else {
        clear();
    }
}

QAbstractSpinBox::StepEnabled AmountSpinBox::stepEnabled() const
{
    if (isReadOnly()) return StepNone;
    // An empty field offers only the step up, which stepBy counts from 0.
    if (text().isEmpty()) return StepUpEnabled;
    StepEnabled rv{StepNone};
    bool valid{false};
    const CAmount val{value(&valid)};
    if (valid) {
        if (val > minAmount) rv |= StepDownEnabled;
        if (val < maxAmount) rv |= StepUpEnabled;
    }
    return rv;
}

QSize AmountSpinBox::minimumSizeHint() const
{
    if (cachedMinimumSizeHint.isEmpty()) {
        ensurePolished();
        const QFontMetrics fm{fontMetrics()};
        const int h{lineEdit()->minimumSizeHint().height()};
        // Measured on the largest amount in VTR whatever the current unit is, so the cached size
        // outlives unit changes.
        const int w{GUIUtil::TextWidth(fm, FormatForEntry(VeltrixUnit::VTR, VeltrixUnits::maxMoney())) + 2};

        QStyleOptionSpinBox opt;
        initStyleOption(&opt);
        QSize hint{w, h};
        QSize extra{35, 6};
        opt.rect.setSize(hint + extra);
        // Adds what the style takes away for frame and buttons: if 200 pixels are wanted and the
        // edit field gets 170, extra grows by 30.
        extra += hint - style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, this).size();
        // The style may ask for more the second time round.
        opt.rect.setSize(hint + extra);
        extra += hint - style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxEditField, this).size();
        hint += extra;
        hint.setHeight(h);

        opt.rect = rect();
        cachedMinimumSizeHint = style()->sizeFromContents(QStyle::CT_SpinBox, &opt, hint, this);
    }
    return cachedMinimumSizeHint;
}

bool AmountSpinBox::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key_event{static_cast<QKeyEvent*>(event)};
        if (key_event->key() == Qt::Key_Comma) {
            // The decimal mark of many keyboard layouts; parse knows only ".".
            QKeyEvent period(event->type(), Qt::Key_Period, key_event->modifiers(), ".",
                             key_event->isAutoRepeat(), key_event->count());
            return QAbstractSpinBox::event(&period);
        }
    }
    return QAbstractSpinBox::event(event);
}

VeltrixAmountField::VeltrixAmountField(QWidget* parent) : QWidget(parent)
{
    amount = new AmountSpinBox(this);
    amount->setLocale(QLocale::c());
    // Lets eventFilter below see the focus events of the spin box.
    amount->installEventFilter(this);
    amount->setMaximumWidth(240);

    auto* layout{new QHBoxLayout(this)};
    layout->addWidget(amount);
    unit = new QValueComboBox(this);
    unit->setModel(new VeltrixUnits(this));
    layout->addWidget(unit);
    layout->addStretch(1);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);

    setFocusPolicy(Qt::TabFocus);
    setFocusProxy(amount);

    connect(amount, &AmountSpinBox::valueChanged, this, &VeltrixAmountField::valueChanged);
    connect(unit, qOverload<int>(&QComboBox::currentIndexChanged), this, &VeltrixAmountField::unitChanged);
    // The selector got its first unit before the signal was connected, so the spin box is brought
    // in step by hand.
    unitChanged(unit->currentIndex());
}

void VeltrixAmountField::clear()
{
    amount->clear();
    unit->setCurrentIndex(0);
}

void VeltrixAmountField::setEnabled(bool enabled)
{
    amount->setEnabled(enabled);
    unit->setEnabled(enabled);
}

bool VeltrixAmountField::validate()
{
    bool valid{false};
    value(&valid);
    setValid(valid);
    return valid;
}

void VeltrixAmountField::setValid(bool valid)
{
    amount->setStyleSheet(valid ? QString{} : QString{"border: 3px solid #FF8080"});
}

bool VeltrixAmountField::eventFilter(QObject* object, QEvent* event)
{
    // The red mark goes as soon as the user comes back to correct the amount.
    if (event->type() == QEvent::FocusIn) setValid(true);
    return QWidget::eventFilter(object, event);
}

QWidget* VeltrixAmountField::setupTabChain(QWidget* prev)
{
    QWidget::setTabOrder(prev, amount);
    QWidget::setTabOrder(amount, unit);
    return unit;
}

CAmount VeltrixAmountField::value(bool* valid_out) const { return amount->value(valid_out); }

void VeltrixAmountField::setValue(const CAmount& value) { amount->setValue(value); }

void VeltrixAmountField::setReadOnly(bool read_only) { amount->setReadOnly(read_only); }

void VeltrixAmountField::unitChanged(int idx)
{
    unit->setToolTip(unit->itemData(idx, Qt::ToolTipRole).toString());
    const QVariant data{unit->itemData(idx, VeltrixUnits::UnitRole)};
    // The exact type is required as well, because canConvert alone also accepts types that merely
    // convert to a unit.
    assert(data.canConvert<VeltrixUnit>() && data.metaType() == QMetaType::fromType<VeltrixUnit>());
    amount->setDisplayUnit(data.value<VeltrixUnit>());
}

void VeltrixAmountField::setDisplayUnit(VeltrixUnit new_unit) { unit->setValue(QVariant::fromValue(new_unit)); }

void VeltrixAmountField::setSingleStep(const CAmount& step) { amount->setSingleStep(step); }

void VeltrixAmountField::setAllowEmpty(bool allow) { amount->setAllowEmpty(allow); }

void VeltrixAmountField::setMinimum(const CAmount& min) { amount->setMinimum(min); }

void VeltrixAmountField::setMaximum(const CAmount& max) { amount->setMaximum(max); }
