#include <qt/qvaluecombobox.h>

QValueComboBox::QValueComboBox(QWidget* parent) : QComboBox(parent)
{
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, &QValueComboBox::handleSelectionChanged);
}

QVariant QValueComboBox::value() const { return itemData(currentIndex(), role); }

void QValueComboBox::setValue(const QVariant& value) { setCurrentIndex(findData(value, role)); }

void QValueComboBox::setRole(int _role) { role = _role; }

void QValueComboBox::handleSelectionChanged(int /*idx*/) { Q_EMIT valueChanged(); }
