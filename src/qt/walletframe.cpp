#include <qt/walletframe.h>

#include <qt/walletview.h>

#include <QHBoxLayout>
#include <QStackedWidget>

WalletFrame::WalletFrame(const PlatformStyle* platform_style, QWidget* parent)
    : QFrame(parent), walletStack{new QStackedWidget(this)}, platformStyle{platform_style}
{
    auto* layout{new QHBoxLayout(this)};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(walletStack);
    // Shown while no wallet is loaded.
    walletStack->addWidget(new QWidget(walletStack));
}

void WalletFrame::setClientModel(ClientModel* client_model)
{
    clientModel = client_model;
    for (WalletView* view : mapWalletViews) view->setClientModel(client_model);
}

bool WalletFrame::addView(WalletView* walletView)
{
    WalletModel* model{walletView->getWalletModel()};
    if (mapWalletViews.contains(model)) return false;
    walletView->setClientModel(clientModel);
    walletView->showOutOfSyncWarning(bOutOfSync);
    walletStack->addWidget(walletView);
    mapWalletViews[model] = walletView;
    return true;
}

void WalletFrame::setCurrentWallet(WalletModel* wallet_model)
{
    WalletView* view{mapWalletViews.value(wallet_model)};
    if (!view) return;
    walletStack->setCurrentWidget(view);
    Q_EMIT currentWalletSet();
}

void WalletFrame::removeWallet(WalletModel* wallet_model)
{
    WalletView* view{mapWalletViews.take(wallet_model)};
    if (!view) return;
    walletStack->removeWidget(view);
    delete view;
}

void WalletFrame::removeAllWallets()
{
    for (WalletView* view : mapWalletViews) walletStack->removeWidget(view);
    mapWalletViews.clear();
}

bool WalletFrame::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    WalletView* view{currentWalletView()};
    return view && view->handlePaymentRequest(recipient);
}

void WalletFrame::showOutOfSyncWarning(bool fShow)
{
    bOutOfSync = fShow;
    for (WalletView* view : mapWalletViews) view->showOutOfSyncWarning(fShow);
}

WalletView* WalletFrame::currentWalletView() const { return qobject_cast<WalletView*>(walletStack->currentWidget()); }

WalletModel* WalletFrame::currentWalletModel() const
{
    WalletView* view{currentWalletView()};
    return view ? view->getWalletModel() : nullptr;
}

void WalletFrame::gotoOverviewPage()
{
    for (WalletView* view : mapWalletViews) view->gotoOverviewPage();
}

void WalletFrame::gotoHistoryPage()
{
    for (WalletView* view : mapWalletViews) view->gotoHistoryPage();
}

void WalletFrame::gotoReceiveCoinsPage()
{
    for (WalletView* view : mapWalletViews) view->gotoReceiveCoinsPage();
}

void WalletFrame::gotoSendCoinsPage(QString addr)
{
    for (WalletView* view : mapWalletViews) view->gotoSendCoinsPage(addr);
}

void WalletFrame::gotoSignMessageTab(QString addr)
{
    if (WalletView* view{currentWalletView()}) view->gotoSignMessageTab(addr);
}

void WalletFrame::gotoVerifyMessageTab(QString addr)
{
    if (WalletView* view{currentWalletView()}) view->gotoVerifyMessageTab(addr);
}

void WalletFrame::gotoLoadPSBT(bool from_clipboard)
{
    if (WalletView* view{currentWalletView()}) view->gotoLoadPSBT(from_clipboard);
}

void WalletFrame::encryptWallet()
{
    if (WalletView* view{currentWalletView()}) view->encryptWallet();
}

void WalletFrame::backupWallet()
{
    if (WalletView* view{currentWalletView()}) view->backupWallet();
}

void WalletFrame::changePassphrase()
{
    if (WalletView* view{currentWalletView()}) view->changePassphrase();
}

void WalletFrame::usedSendingAddresses()
{
    if (WalletView* view{currentWalletView()}) view->usedSendingAddresses();
}

void WalletFrame::usedReceivingAddresses()
{
    if (WalletView* view{currentWalletView()}) view->usedReceivingAddresses();
}
