// The dialog that adds a sending address or edits one row of the address
// table: the label of a receiving address, label and address of a sending
// one. Edits reach the wallet only on Ok, column by column.
#ifndef VELTRIX_QT_EDITADDRESSDIALOG_H
#define VELTRIX_QT_EDITADDRESSDIALOG_H

#include <QDialog>
#include <QString>

class AddressTableModel;
class QDataWidgetMapper;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QValidatedLineEdit;

namespace Ui {
struct EditAddressDialog {
    QLabel* label;
    QLineEdit* labelEdit;
    QLabel* label_2;
    QValidatedLineEdit* addressEdit;
    QDialogButtonBox* buttonBox;
};
} // namespace Ui

class EditAddressDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        NewSendingAddress = 0,
        EditReceivingAddress = 1,
        EditSendingAddress = 2,
    };

    explicit EditAddressDialog(Mode mode, QWidget* parent = nullptr);
    ~EditAddressDialog() override;

    void setModel(AddressTableModel* model);
    void loadRow(int row);

    QString getAddress() const { return address; }
    void setAddress(const QString& address);

    // The critical box's text when the wallet refused a write.
    static QString WriteFailedText();

    // The form, for tests and screenshots.
    const Ui::EditAddressDialog& form() const { return *ui; }

public Q_SLOTS:
    void accept() override;

private:
    bool saveCurrentRow();
    QString getDuplicateAddressWarning() const;

    Ui::EditAddressDialog* ui;
    QDataWidgetMapper* mapper;
    Mode mode;
    AddressTableModel* model{nullptr};
    QString address;
    // Why the last save failed.
    int m_failure{0};
    // The address text that the last save tried.
    QString m_entered_address;
};

#endif // VELTRIX_QT_EDITADDRESSDIALOG_H
