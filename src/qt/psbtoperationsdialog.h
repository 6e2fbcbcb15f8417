// The dialog that shows a partially signed transaction, tells what it still
// needs, and signs it with the current wallet, broadcasts it, copies it to
// the clipboard or saves it to a file. GUI thread only; wallet and node calls
// are synchronous.
#ifndef VELTRIX_QT_PSBTOPERATIONSDIALOG_H
#define VELTRIX_QT_PSBTOPERATIONSDIALOG_H

#include <consensus/amount.h>
#include <node/psbt.h>
#include <psbt.h>
#include <qt/veltrixunits.h>

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class ClientModel;
class QLabel;
class QPushButton;
class QTextEdit;
class WalletModel;

class PSBTOperationsDialog : public QDialog
{
    Q_OBJECT

public:
    enum class PSBTStatusLevel { Info = 0, Warning = 1, Error = 2 };

    PSBTOperationsDialog(QWidget* parent, WalletModel* wallet_model, ClientModel* client_model);
    ~PSBTOperationsDialog() override;

    void openWithPSBT(PartiallySignedTransaction psbtx);

    // The wallet model while it lives; null without one or once it went.
    WalletModel* walletModel() const;
    ClientModel* clientModel() const { return m_client_model; }
    // The PSBT as the opener handed it over, if any.
    const std::optional<PartiallySignedTransaction>& psbt() const { return m_opened; }
    // The working copy that filling, signing and broadcasting update.
    const PartiallySignedTransaction& workingPsbt() const { return m_transaction_data; }

    // The sum of the output values, or none when a value or the running sum
    // leaves 0..MAX_MONEY: the values come from outside.
    static std::optional<CAmount> SumOutputValues(const PartiallySignedTransaction& psbtx);

    // The description box's rich text; is_mine, when set, tells the outputs
    // the wallet owns. Needs neither a dialog nor a wallet.
    static QString DescribeTransaction(const PartiallySignedTransaction& psbtx, VeltrixUnit display_unit,
                                       const std::function<bool(const CTxOut&)>& is_mine);

    // What a wallet brings to the status line.
    struct SigningWallet {
        bool private_keys_disabled{false};
        size_t signable_inputs{0};
    };
    // The status line's text and level for the analysis' next role, with the
    // wallet's facts or none without a wallet.
    static std::pair<QString, PSBTStatusLevel> AnalysisStatus(node::PSBTRole next,
                                                              const std::optional<SigningWallet>& wallet);

public Q_SLOTS:
    void signTransaction();
    void broadcastTransaction();
    void copyToClipboard();
    void saveTransaction();

private:
    void showStatusText(const QString& text, PSBTStatusLevel level);
    void refreshDisplay();
    QString describeTransaction(const PartiallySignedTransaction& psbtx);
    void showAnalysisStatus(const PartiallySignedTransaction& psbtx);
    size_t countSignableInputs();
    void walletModelGone();

    QLabel* m_status_bar;
    QTextEdit* m_transaction_description;
    QPushButton* m_sign_button;
    QPushButton* m_broadcast_button;
    QPushButton* m_copy_button;
    QPushButton* m_save_button;
    QPushButton* m_close_button;

    PartiallySignedTransaction m_transaction_data;
    std::optional<PartiallySignedTransaction> m_opened;
    // Guarded: the wallet may be unloaded while the dialog is open.
    QPointer<WalletModel> m_wallet_model;
    ClientModel* const m_client_model;
};

#endif // VELTRIX_QT_PSBTOPERATIONSDIALOG_H
