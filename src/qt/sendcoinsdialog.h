// The send page of one wallet: the recipient rows, the coin control section
// with its summary, the fee section and the send action. Nothing leaves the
// wallet before the user confirms in the send confirmation dialog; an
// unsigned transaction goes out as a PSBT on the clipboard and optionally in
// a file. GUI thread only.
#ifndef VELTRIX_QT_SENDCOINSDIALOG_H
#define VELTRIX_QT_SENDCOINSDIALOG_H

#include <consensus/amount.h>
#include <interfaces/wallet.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/veltrixunits.h>
#include <uint256.h>

#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QString>

#include <memory>

class ClientModel;
class PlatformStyle;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;
class QValidatedLineEdit;
class SendCoinsEntry;
class VeltrixAmountField;
class WalletModel;
class WalletModelTransaction;
struct CMutableTransaction;
struct PartiallySignedTransaction;

enum class SyncType;
enum class SynchronizationState;
namespace wallet {
class CCoinControl;
} // namespace wallet

namespace Ui {
struct SendCoinsDialog {
    QFrame* frameCoinControl;
    QLabel* labelCoinControlFeatures;
    QPushButton* pushButtonCoinControl;
    QLabel* labelCoinControlAutomaticallySelected;
    QLabel* labelCoinControlInsuffFunds;
    QWidget* widgetCoinControl;
    QLabel* labelCoinControlQuantityText;
    QLabel* labelCoinControlQuantity;
    QLabel* labelCoinControlBytesText;
    QLabel* labelCoinControlBytes;
    QLabel* labelCoinControlAmountText;
    QLabel* labelCoinControlAmount;
    QLabel* labelCoinControlFeeText;
    QLabel* labelCoinControlFee;
    QLabel* labelCoinControlAfterFeeText;
    QLabel* labelCoinControlAfterFee;
    QLabel* labelCoinControlChangeText;
    QLabel* labelCoinControlChange;
    QCheckBox* checkBoxCoinControlChange;
    QValidatedLineEdit* lineEditCoinControlChange;
    QLabel* labelCoinControlChangeLabel;
    QScrollArea* scrollArea;
    QWidget* scrollAreaWidgetContents;
    QVBoxLayout* entries;
    QFrame* frameFee;
    QHBoxLayout* horizontalLayoutSmartFee;
    QLabel* labelFeeHeadline;
    QLabel* labelFeeMinimized;
    QPushButton* buttonChooseFee;
    QLabel* fallbackFeeWarningLabel;
    QPushButton* buttonMinimizeFee;
    QFrame* frameFeeSelection;
    QButtonGroup* groupFee;
    QRadioButton* radioSmartFee;
    QLabel* labelSmartFee;
    QLabel* labelFeeEstimation;
    QLabel* labelSmartFee2;
    QLabel* labelSmartFee3;
    QComboBox* confTargetSelector;
    QRadioButton* radioCustomFee;
    VeltrixAmountField* customFee;
    QLabel* labelCustomPerKilobyte;
    QLabel* labelCustomFeeWarning;
    QCheckBox* optInRBF;
    QPushButton* sendButton;
    QPushButton* clearButton;
    QPushButton* addButton;
    QLabel* labelBalanceName;
    QLabel* labelBalance;
};
} // namespace Ui

class SendCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SendCoinsDialog(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~SendCoinsDialog() override;

    void setClientModel(ClientModel* clientModel);
    void setModel(WalletModel* model);

    // Reuses the only entry when its address is empty, else adds one.
    void setAddress(const QString& address);
    // Dropped while a send is prepared and confirmed.
    void pasteEntry(const SendCoinsRecipient& rv);
    // True also when the request was dropped.
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);

    // The suggested name of a PSBT file: label (or address) "-" amount per
    // recipient, joined by " - ", and ".psbt". Labels come from outside (a
    // payment URI), so separators and control characters are replaced and
    // leading dots dropped: the name never leaves the chosen directory.
    static QString suggestedPsbtFileName(const QList<SendCoinsRecipient>& recipients, VeltrixUnit unit);

    // The form and state, for tests and screenshots.
    const Ui::SendCoinsDialog& form() const { return *ui; }
    QList<SendCoinsEntry*> entryList() const;
    wallet::CCoinControl& coinControlOptions() { return *m_coin_control; }
    bool acceptsNewRecipients() const { return fNewRecipientAllowed; }
    bool feeSectionMinimized() const { return fFeeMinimized; }

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;
    SendCoinsEntry* addEntry();
    void updateTabsAndLabels();
    void setBalance(const interfaces::WalletBalances& balances);

Q_SIGNALS:
    void coinsSent(const uint256& txid);
    void message(const QString& title, const QString& message, unsigned int style);

private Q_SLOTS:
    void sendButtonClicked(bool checked);
    void on_buttonChooseFee_clicked();
    void on_buttonMinimizeFee_clicked();
    void removeEntry(SendCoinsEntry* entry);
    void useAvailableBalance(SendCoinsEntry* entry);
    void refreshBalance();
    void coinControlFeatureChanged(bool checked);
    void coinControlButtonClicked();
    void coinControlChangeChecked(int state);
    void coinControlChangeEdited(const QString& text);
    void coinControlUpdateLabels();
    void coinControlClipboardQuantity();
    void coinControlClipboardAmount();
    void coinControlClipboardFee();
    void coinControlClipboardAfterFee();
    void coinControlClipboardBytes();
    void coinControlClipboardChange();
    void updateFeeSectionControls();
    void updateNumberOfBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                              SynchronizationState sync_state);
    void updateSmartFeeLabel();

private:
    void setupForm();
    QWidget* arrangeTabOrder(QWidget* prev);
    void readFeeSettings();
    void saveFeeSettings();
    void applyFeeChoices();
    void setFeeSectionMinimized(bool fMinimize);
    void refreshMinimizedFeeText();
    void updateCoinControlState();
    bool prepareSendQuestion(QString& question_string, QString& informative_text, QString& detailed_text);
    void reportSendStatus(int status);
    // The prepared transaction as a PSBT filled without signing; scriptSigs
    // and witnesses are cleared first, as a PSBT carries only unsigned inputs.
    PartiallySignedTransaction unsignedPsbt(CMutableTransaction& mtx);
    void showUnsignedTransaction(const PartiallySignedTransaction& psbtx);
    bool signOnExternalSigner(PartiallySignedTransaction& psbtx, CMutableTransaction& mtx, bool& complete);

    Ui::SendCoinsDialog* ui;
    ClientModel* clientModel{nullptr};
    WalletModel* model{nullptr};
    std::unique_ptr<wallet::CCoinControl> m_coin_control;
    std::unique_ptr<WalletModelTransaction> m_current_transaction;
    bool fNewRecipientAllowed{true};
    bool fFeeMinimized{true};
    const PlatformStyle* platformStyle;
};

#endif // VELTRIX_QT_SENDCOINSDIALOG_H
