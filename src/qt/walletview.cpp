#include <qt/walletview.h>

#include <qt/sendcoinsrecipient.h>

WalletView::WalletView(WalletModel* wallet_model, const PlatformStyle*, QWidget* parent)
    : QStackedWidget(parent), m_wallet_model{wallet_model}
{
}

bool WalletView::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    m_last_operation = "handlePaymentRequest " + recipient.address;
    return true;
}
