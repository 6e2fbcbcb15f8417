#include <qt/walletmodel.h>

#include <common/args.h>
#include <interfaces/wallet.h>
#include <qt/guiutil.h>

WalletModel::WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model,
                         const PlatformStyle*, QObject* parent)
    : QObject(parent), m_wallet{std::move(wallet)}, m_client_model{client_model}
{
}

WalletModel::~WalletModel() = default;

bool WalletModel::isWalletEnabled() { return !g_args.GetBoolArg("-disablewallet", false); }

WalletModel::EncryptionStatus WalletModel::getEncryptionStatus() const
{
    if (!m_wallet->isCrypted()) return m_wallet->privateKeysDisabled() ? NoKeys : Unencrypted;
    return m_wallet->isLocked() ? Locked : Unlocked;
}

QString WalletModel::getWalletName() const { return QString::fromStdString(m_wallet->getWalletName()); }

QString WalletModel::getDisplayName() const { return GUIUtil::WalletDisplayName(getWalletName()); }
