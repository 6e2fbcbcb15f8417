// The page stack of one wallet. For now it holds no pages: it records the
// page and the operation it was last asked for, and carries the signals the
// main window connects to. GUI thread only.
#ifndef VELTRIX_QT_WALLETVIEW_H
#define VELTRIX_QT_WALLETVIEW_H

#include <consensus/amount.h>
#include <qt/veltrixunits.h>

#include <QStackedWidget>
#include <QString>

class ClientModel;
class PlatformStyle;
class SendCoinsRecipient;
class WalletModel;

class WalletView : public QStackedWidget
{
    Q_OBJECT

public:
    explicit WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent);

    WalletModel* getWalletModel() const noexcept { return m_wallet_model; }
    void setClientModel(ClientModel* client_model) { m_client_model = client_model; }
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void showOutOfSyncWarning(bool show) { m_out_of_sync = show; }

    // What the view was last asked to show or do, by its slot's name.
    const QString& lastOperation() const { return m_last_operation; }
    bool outOfSyncWarningShown() const { return m_out_of_sync; }

public Q_SLOTS:
    void gotoOverviewPage() { m_last_operation = "gotoOverviewPage"; }
    void gotoHistoryPage() { m_last_operation = "gotoHistoryPage"; }
    void gotoReceiveCoinsPage() { m_last_operation = "gotoReceiveCoinsPage"; }
    void gotoSendCoinsPage(QString addr = "") { m_last_operation = "gotoSendCoinsPage " + addr; }
    void gotoSignMessageTab(QString addr = "") { m_last_operation = "gotoSignMessageTab " + addr; }
    void gotoVerifyMessageTab(QString addr = "") { m_last_operation = "gotoVerifyMessageTab " + addr; }
    void gotoLoadPSBT(bool from_clipboard = false)
    {
        m_last_operation = from_clipboard ? "gotoLoadPSBT clipboard" : "gotoLoadPSBT file";
    }
    void encryptWallet() { m_last_operation = "encryptWallet"; }
    void backupWallet() { m_last_operation = "backupWallet"; }
    void changePassphrase() { m_last_operation = "changePassphrase"; }
    void usedSendingAddresses() { m_last_operation = "usedSendingAddresses"; }
    void usedReceivingAddresses() { m_last_operation = "usedReceivingAddresses"; }

Q_SIGNALS:
    void transactionClicked();
    void coinsSent();
    void message(const QString& title, const QString& message, unsigned int style);
    void encryptionStatusChanged();
    void incomingTransaction(const QString& date, VeltrixUnit unit, const CAmount& amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void outOfSyncWarningClicked();
    void setPrivacy(bool privacy);

private:
    WalletModel* const m_wallet_model;
    ClientModel* m_client_model{nullptr};
    QString m_last_operation;
    bool m_out_of_sync{false};
};

#endif // VELTRIX_QT_WALLETVIEW_H
