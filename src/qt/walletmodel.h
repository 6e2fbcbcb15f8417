// The GUI's model of one loaded wallet. For now: whether wallets are
// enabled at all, the encryption state and the names, over the wallet's
// interface. GUI thread only.
#ifndef VELTRIX_QT_WALLETMODEL_H
#define VELTRIX_QT_WALLETMODEL_H

#include <QObject>
#include <QString>

#include <memory>

class ClientModel;
class OptionsModel;
class PlatformStyle;
namespace interfaces {
class Node;
class Wallet;
} // namespace interfaces

class WalletModel : public QObject
{
    Q_OBJECT

public:
    explicit WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model,
                         const PlatformStyle* platform_style, QObject* parent = nullptr);
    ~WalletModel() override;

    enum EncryptionStatus {
        NoKeys,       // private keys disabled
        Unencrypted,
        Locked,
        Unlocked,
    };

    // False when -disablewallet is set.
    static bool isWalletEnabled();

    EncryptionStatus getEncryptionStatus() const;
    QString getWalletName() const;
    QString getDisplayName() const;
    interfaces::Wallet& wallet() const { return *m_wallet; }
    ClientModel& clientModel() const { return m_client_model; }

private:
    std::unique_ptr<interfaces::Wallet> m_wallet;
    ClientModel& m_client_model;
};

#endif // VELTRIX_QT_WALLETMODEL_H
