// The central area of the main window when wallets are enabled: a stack of
// one page saying that no wallet is loaded (index 0) and one WalletView per
// wallet model, of which the main window chooses the current one. Navigation
// goes to every view, so switching wallets keeps the page; wallet actions go
// to the current view only. It also loads a PSBT from a file or the
// clipboard into the PSBT dialog. GUI thread only.
#ifndef VELTRIX_QT_WALLETFRAME_H
#define VELTRIX_QT_WALLETFRAME_H

#include <QFrame>
#include <QMap>
#include <QSize>
#include <QString>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

class ClientModel;
class PlatformStyle;
class QStackedWidget;
class SendCoinsRecipient;
class WalletModel;
class WalletView;
struct PartiallySignedTransaction;

class WalletFrame : public QFrame
{
    Q_OBJECT

public:
    explicit WalletFrame(const PlatformStyle* platform_style, QWidget* parent);

    // Null detaches every view from the node model.
    void setClientModel(ClientModel* client_model);
    // False without a client model or when a view of that model is held
    // already. The view joins on the page the current view shows; adding
    // never makes it current.
    bool addView(WalletView* walletView);
    void setCurrentWallet(WalletModel* wallet_model);
    // Deletes the model's view.
    void removeWallet(WalletModel* wallet_model);
    // Takes every view out of the stack and the map; the views live on as
    // hidden children of the stack.
    void removeAllWallets();
    // False while no wallet view is current.
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void showOutOfSyncWarning(bool fShow);

    // Null while the no-wallet page is shown.
    WalletView* currentWalletView() const;
    WalletModel* currentWalletModel() const;

    QSize sizeHint() const override { return m_size_hint; }

    // PSBT files are refused from this many bytes on.
    static constexpr size_t MAX_PSBT_FILE_SIZE{100000000};
    // The bytes of a PSBT file's contents: the decoded text when the
    // contents, less trailing white space, are Base64; the contents as they
    // are otherwise.
    static std::vector<unsigned char> PSBTFileBytes(std::span<const unsigned char> contents);
    // The PSBT in a file or clipboard text, or the error text the user sees.
    static bool PSBTFromFile(std::span<const unsigned char> contents, PartiallySignedTransaction& psbt,
                             QString& error);
    static bool PSBTFromClipboard(const QString& text, PartiallySignedTransaction& psbt, QString& error);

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
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();

Q_SIGNALS:
    void createWalletButtonClicked();
    void message(const QString& title, const QString& message, unsigned int style);
    void currentWalletSet();

private:
    QStackedWidget* walletStack;
    ClientModel* clientModel{nullptr};
    QMap<WalletModel*, WalletView*> walletViews;
    bool outOfSync{false};
    const PlatformStyle* platformStyle;
    QSize m_size_hint;
};

#endif // VELTRIX_QT_WALLETFRAME_H
