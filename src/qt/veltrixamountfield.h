// The amount entry: a spin box holding the amount as text in a display unit
// next to a unit selector. Amounts are tovins; the text never depends on the
// system locale. Each keystroke is checked, the text is corrected when
// editing ends, and an invalid amount is marked with a red border only when
// asked (validate). GUI thread only.
#ifndef VELTRIX_QT_VELTRIXAMOUNTFIELD_H
#define VELTRIX_QT_VELTRIXAMOUNTFIELD_H

#include <consensus/amount.h>
#include <qt/veltrixunits.h>

#include <QAbstractSpinBox>
#include <QSize>
#include <QWidget>

class QValueComboBox;

// Its text is an amount in currentUnit. validate never answers Acceptable,
// so Qt runs fixup whenever editing ends.
class AmountSpinBox : public QAbstractSpinBox
{
    Q_OBJECT

public:
    explicit AmountSpinBox(QWidget* parent);

    QValidator::State validate(QString& text, int& pos) const override;
    void fixup(QString& input) const override;
    // The amount of the text, valid only from 0 to maxMoney.
    CAmount value(bool* valid_out = nullptr) const;
    // Formatted in the current unit, no bounds applied; emits valueChanged.
    void setValue(const CAmount& value);
    void stepBy(int steps) override;
    void setDisplayUnit(VeltrixUnit unit);
    void setSingleStep(const CAmount& step) { singleStep = step; }
    void setAllowEmpty(bool allow) { allowEmpty = allow; }
    void setMinimum(const CAmount& min) { minAmount = min; }
    void setMaximum(const CAmount& max) { maxAmount = max; }
    CAmount minimum() const { return minAmount; }
    StepEnabled stepEnabled() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void valueChanged();

protected:
    bool event(QEvent* event) override;

private:
    CAmount parse(const QString& text, bool* valid_out) const;

    VeltrixUnit currentUnit{VeltrixUnit::VTR};
    CAmount singleStep{100000};
    mutable QSize cachedMinimumSizeHint;
    bool allowEmpty{true};
    CAmount minAmount{0};
    CAmount maxAmount{VeltrixUnits::maxMoney()};
};

class VeltrixAmountField : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(CAmount value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit VeltrixAmountField(QWidget* parent = nullptr);

    CAmount value(bool* valid = nullptr) const;
    void setValue(const CAmount& value);
    void setReadOnly(bool read_only);
    // Marks the field and returns its validity.
    bool validate();
    void setValid(bool valid);
    void clear();
    void setEnabled(bool enabled);
    void setDisplayUnit(VeltrixUnit unit);
    void setSingleStep(const CAmount& step);
    void setAllowEmpty(bool allow);
    void setMinimum(const CAmount& min);
    void setMaximum(const CAmount& max);
    // previous -> spin box -> unit selector; returns the selector.
    QWidget* setupTabChain(QWidget* prev);

Q_SIGNALS:
    void valueChanged();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private Q_SLOTS:
    void unitChanged(int idx);

private:
    AmountSpinBox* amount{nullptr};
    QValueComboBox* unit{nullptr};
};

#endif // VELTRIX_QT_VELTRIXAMOUNTFIELD_H
