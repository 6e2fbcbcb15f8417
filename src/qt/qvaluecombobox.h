// A combo box whose selection is read and written as the item data of one
// role (Qt::UserRole unless set). GUI thread only.
#ifndef VELTRIX_QT_QVALUECOMBOBOX_H
#define VELTRIX_QT_QVALUECOMBOBOX_H

#include <QComboBox>
#include <QVariant>

class QValueComboBox : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit QValueComboBox(QWidget* parent = nullptr);

    QVariant value() const;
    // An unknown value leaves no item selected (index -1).
    void setValue(const QVariant& value);
    void setRole(int role);

Q_SIGNALS:
    void valueChanged();

private Q_SLOTS:
    void handleSelectionChanged(int idx);

private:
    int role{Qt::UserRole};
};

#endif // VELTRIX_QT_QVALUECOMBOBOX_H
