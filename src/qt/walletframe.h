// The central wallet area: one WalletView per wallet model, the current one
// shown. Page and wallet operations go to the current view, if there is
// one. The page shown without a wallet is empty for now. GUI thread only.
#ifndef VELTRIX_QT_WALLETFRAME_H
#define VELTRIX_QT_WALLETFRAME_H

#include <QFrame>
#include <QMap>
#include <QString>

class ClientModel;
class PlatformStyle;
class QStackedWidget;
class SendCoinsRecipient;
class WalletModel;
class WalletView;

class WalletFrame : public QFrame
{
    Q_OBJECT

public:
    explicit WalletFrame(const PlatformStyle* platform_style, QWidget* parent);

    void setClientModel(ClientModel* client_model);
    // False when a view of that model is held already.
    bool addView(WalletView* walletView);
    void setCurrentWallet(WalletModel* wallet_model);
    void removeWallet(WalletModel* wallet_model);
    void removeAllWallets();
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void showOutOfSyncWarning(bool fShow);

    WalletModel* currentWalletModel() const;
    WalletView* currentWalletView() const;

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    void gotoLoadPSBT(bool from_clipboard = false);
    void encryptWallet();
    void backupWallet();
    void changePassphrase();
    void usedSendingAddresses();
    void usedReceivingAddresses();

Q_SIGNALS:
    void createWalletButtonClicked();
    void message(const QString& title, const QString& message, unsigned int style);
    void currentWalletSet();

private:
    QStackedWidget* walletStack;
    ClientModel* clientModel{nullptr};
    QMap<WalletModel*, WalletView*> mapWalletViews;
    bool bOutOfSync{true};
    const PlatformStyle* platformStyle;
};

#endif // VELTRIX_QT_WALLETFRAME_H
