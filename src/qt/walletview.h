// The page stack of one loaded wallet: overview, history, receive and send
// pages at indexes 0 to 3, two address book windows, the wallet actions of
// the menus, the progress dialog of long wallet operations and the notice
// of newly arrived transactions. GUI thread only.
#ifndef VELTRIX_QT_WALLETVIEW_H
#define VELTRIX_QT_WALLETVIEW_H

#include <consensus/amount.h>
#include <qt/veltrixunits.h>

#include <QStackedWidget>
#include <QString>

class AddressBookPage;
class ClientModel;
class OverviewPage;
class PlatformStyle;
class ReceiveCoinsDialog;
class SendCoinsDialog;
class SendCoinsRecipient;
class TransactionView;
class WalletModel;

QT_BEGIN_NAMESPACE
class QModelIndex;
class QProgressDialog;
QT_END_NAMESPACE

class WalletView : public QStackedWidget
{
    Q_OBJECT

public:
    explicit WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent);
    ~WalletView() override;

    WalletModel* getWalletModel() const noexcept { return walletModel; }
    // May be null: a null client model stops the wallet model's balance polling.
    void setClientModel(ClientModel* client_model);
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void showOutOfSyncWarning(bool fShow);

    ClientModel* clientModelForTest() const { return clientModel; }
    OverviewPage* overviewPageForTest() const { return overviewPage; }
    TransactionView* transactionViewForTest() const { return transactionView; }
    SendCoinsDialog* sendCoinsPageForTest() const { return sendCoinsPage; }
    ReceiveCoinsDialog* receiveCoinsPageForTest() const { return receiveCoinsPage; }
    AddressBookPage* sendingAddressesForTest() const { return usedSendingAddressesPage; }
    AddressBookPage* receivingAddressesForTest() const { return usedReceivingAddressesPage; }
    QProgressDialog* progressDialogForTest() const { return progressDialog; }

Q_SIGNALS:
    void setPrivacy(bool privacy);
    void transactionClicked();
    void coinsSent();
    void message(const QString& title, const QString& message, unsigned int style);
    void encryptionStatusChanged();
    void incomingTransaction(const QString& date, VeltrixUnit unit, const CAmount& amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void outOfSyncWarningClicked();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    // Announces the first inserted row only.
    void processNewTransaction(const QModelIndex& parent, int start, int /*end*/);
    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    // Blocks until the dialog closes: the wallet model's unlock request relies on it.
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();
    void showProgress(const QString& title, int nProgress);

private Q_SLOTS:
    void disableTransactionView(bool disable);

private:
    ClientModel* clientModel{nullptr};
    WalletModel* const walletModel;
    OverviewPage* overviewPage;
    QWidget* transactionsPage;
    ReceiveCoinsDialog* receiveCoinsPage;
    SendCoinsDialog* sendCoinsPage;
    AddressBookPage* usedSendingAddressesPage;
    AddressBookPage* usedReceivingAddressesPage;
    TransactionView* transactionView;
    QProgressDialog* progressDialog{nullptr};
    const PlatformStyle* platformStyle;
};

#endif // VELTRIX_QT_WALLETVIEW_H
