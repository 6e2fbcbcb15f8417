// One recipient row of the send page: address, label, amount with the
// subtract-fee option, and the message of a payment URI. It reads and
// writes a SendCoinsRecipient and marks its own invalid fields; it reaches
// the wallet only through the model it is given. GUI thread only.
#ifndef VELTRIX_QT_SENDCOINSENTRY_H
#define VELTRIX_QT_SENDCOINSENTRY_H

#include <consensus/amount.h>
#include <qt/sendcoinsrecipient.h>

#include <QWidget>

class PlatformStyle;
class QCheckBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QValidatedLineEdit;
class VeltrixAmountField;
class WalletModel;

namespace interfaces {
class Node;
} // namespace interfaces

namespace Ui {
struct SendCoinsEntry {
    QGridLayout* gridLayout;
    QLabel* payToLabel;
    QHBoxLayout* payToLayout;
    QValidatedLineEdit* payTo;
    QToolButton* addressBookButton;
    QToolButton* pasteButton;
    QToolButton* deleteButton;
    QLabel* labellLabel;
    QLineEdit* addAsLabel;
    QLabel* amountLabel;
    QHBoxLayout* horizontalLayoutAmount;
    VeltrixAmountField* payAmount;
    QCheckBox* checkboxSubtractFeeFromAmount;
    QPushButton* useAvailableBalanceButton;
    QLabel* messageLabel;
    QLabel* messageTextLabel;
    QFrame* line;
};
} // namespace Ui

class SendCoinsEntry : public QWidget
{
    Q_OBJECT

public:
    explicit SendCoinsEntry(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~SendCoinsEntry() override;

    void setModel(WalletModel* model);
    // Marks the fields that fail; the dust check runs only on an otherwise
    // valid row.
    bool validate(interfaces::Node& node);
    SendCoinsRecipient getValue();

    // True when the address field is empty, whatever the other fields hold.
    bool isClear();

    void setValue(const SendCoinsRecipient& value);
    void setAddress(const QString& address);
    void setAmount(const CAmount& amount);

    // prev -> payTo -> label -> amount chain -> subtract fee -> address
    // book -> paste -> delete; returns the delete button.
    QWidget* setupTabChain(QWidget* prev);

    void setFocus();

    // The form, for the send page's tests and screenshots.
    const Ui::SendCoinsEntry& form() const { return *ui; }

public Q_SLOTS:
    void clear();
    void checkSubtractFeeFromAmount();

Q_SIGNALS:
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void payAmountChanged();
    void subtractFeeFromAmountChanged();

private Q_SLOTS:
    void deleteClicked();
    void useAvailableBalanceClicked();
    void on_payTo_textChanged(const QString& address);
    void on_addressBookButton_clicked();
    void on_pasteButton_clicked();
    void updateDisplayUnit();

protected:
    void changeEvent(QEvent* e) override;

private:
    void setupForm();
    void setIcons();
    bool updateLabel(const QString& address);

    SendCoinsRecipient recipient;
    Ui::SendCoinsEntry* ui;
    WalletModel* model{nullptr};
    const PlatformStyle* platformStyle;
};

#endif // VELTRIX_QT_SENDCOINSENTRY_H
