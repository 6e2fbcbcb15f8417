// The GUI's model of one loaded wallet. It owns the wallet handle and the
// wallet's table models, turns the wallet's notifications into calls on the
// GUI thread, keeps a polled copy of the balances and manages temporary
// unlocking. Lives on the GUI thread; only the notification handlers run
// elsewhere, and they touch nothing of the model but its address.
#ifndef VELTRIX_QT_WALLETMODEL_H
#define VELTRIX_QT_WALLETMODEL_H

#include <consensus/amount.h>
#include <interfaces/wallet.h>
#include <qt/sendcoinsrecipient.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <utility>

class AddressTableModel;
class ClientModel;
class OptionsModel;
class PlatformStyle;
class QTimer;
class RecentRequestsTableModel;
class TransactionTableModel;
class WalletModelTransaction;
namespace interfaces {
class Handler;
class Node;
} // namespace interfaces
namespace wallet {
class CCoinControl;
enum class AddressPurpose;
} // namespace wallet

class WalletModel : public QObject
{
    Q_OBJECT

public:
    explicit WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model,
                         const PlatformStyle* platform_style, QObject* parent = nullptr);
    ~WalletModel() override;

    enum EncryptionStatus {
        NoPrivateKeys = 0,
        NotEncrypted = 1,
        Locked = 2,
        Unlocked = 3,
    };

    enum SendStatus {
        Ok = 0,
        BadAmount = 1,
        BadAddress = 2,
        ExceedsBalance = 3,
        RepeatedAddress = 4,
        CreationFailed = 5, // the model has emitted a message
        FeeTooHigh = 6,
    };

    struct SendResult {
        SendResult(SendStatus status_in = Ok, QString reason_in = QString())
            : status{status_in}, reason{std::move(reason_in)}
        {
        }
        SendStatus status;
        QString reason;
    };

    // False when -disablewallet is set.
    static bool isWalletEnabled();

    OptionsModel* getOptionsModel() const { return m_options_model; }
    AddressTableModel* getAddressTableModel() const { return m_address_table_model; }
    TransactionTableModel* getTransactionTableModel() const { return m_transaction_table_model; }
    RecentRequestsTableModel* getRecentRequestsTableModel() const { return m_recent_requests_table_model; }
    interfaces::Node& node() const { return m_node; }
    ClientModel* clientModel() const { return m_client_model; }
    interfaces::Wallet& wallet() const { return *m_wallet; }

    EncryptionStatus getEncryptionStatus() const;
    bool setWalletEncrypted(const SecureString& passphrase);
    // Locks, or unlocks with the passphrase; the wallet's answer.
    bool setWalletLocked(bool locked, const SecureString& passphrase = SecureString());
    bool changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase);

    // Returned by requestUnlock; when it ends valid and relocking, it locks
    // the wallet again. Movable, never copied.
    class UnlockContext
    {
    public:
        UnlockContext(WalletModel* wallet, bool valid, bool relock);
        ~UnlockContext();
        UnlockContext(const UnlockContext&) = delete;
        UnlockContext& operator=(const UnlockContext&) = delete;
        UnlockContext(UnlockContext&& other) noexcept;
        UnlockContext& operator=(UnlockContext&& other) noexcept;

        bool isValid() const { return valid; }

    private:
        WalletModel* wallet;
        bool valid;
        bool relock;
    };

    UnlockContext requestUnlock();

    interfaces::WalletBalances getCachedBalance() const { return m_cached_balances; }
    // Only inputs preselected in the options make it ask the wallet.
    CAmount getAvailableBalance(const wallet::CCoinControl* control);

    // Checks the recipients and creates the transaction into transaction.
    SendResult prepareTransaction(WalletModelTransaction& transaction, const wallet::CCoinControl& coin_control);
    // Commits what prepareTransaction created and records the recipients in
    // the address book.
    void sendCoins(WalletModelTransaction& transaction);
    // Asks, then commits a replacement with a higher fee or puts the unsigned
    // replacement on the clipboard; true when either happened.
    bool bumpFee(Txid hash, Txid& new_hash);
    // Shows the address on the wallet's external signer.
    void displayAddress(const std::string& address) const;

    bool validateAddress(const QString& address) const;
    QString getWalletName() const;
    QString getDisplayName() const;
    bool isMultiwallet() const;

    // A fresh address table; the old one stays alive as a child, so views
    // attached to it keep working.
    void refresh(bool pk_hash_only = false);

    // Null stops the poll; a later pointer does not restart it.
    void setClientModel(ClientModel* client_model);
    uint256 getLastBlockProcessed() const;

Q_SIGNALS:
    void balanceChanged(const interfaces::WalletBalances& balances);
    void encryptionStatusChanged();
    void requireUnlock();
    void message(const QString& title, const QString& message, unsigned int style);
    void coinsSent(WalletModel* wallet, SendCoinsRecipient recipient, QByteArray transaction);
    void showProgress(const QString& title, int nProgress);
    void unload();
    void canGetAddressesChanged();
    void timerTimeout();

public Q_SLOTS:
    void startPollBalance();
    void updateStatus();
    void updateTransaction();
    void updateAddressBook(const QString& address, const QString& label, bool isMine,
                           wallet::AddressPurpose purpose, int status);
    void pollBalanceChanged();

private:
    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();
    void checkBalanceChanged(const interfaces::WalletBalances& new_balances);

    // What the notification handlers reach the model through; cleared
    // before anything is torn down.
    struct NotificationGate;
    std::shared_ptr<NotificationGate> m_gate;

    std::unique_ptr<interfaces::Wallet> m_wallet;
    std::unique_ptr<interfaces::Handler> m_handler_unload;
    std::unique_ptr<interfaces::Handler> m_handler_status_changed;
    std::unique_ptr<interfaces::Handler> m_handler_address_book_changed;
    std::unique_ptr<interfaces::Handler> m_handler_transaction_changed;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    std::unique_ptr<interfaces::Handler> m_handler_can_get_addrs_changed;
    ClientModel* m_client_model;
    interfaces::Node& m_node;
    bool m_force_balance_check{false};
    OptionsModel* m_options_model;
    AddressTableModel* m_address_table_model{nullptr};
    TransactionTableModel* m_transaction_table_model{nullptr};
    RecentRequestsTableModel* m_recent_requests_table_model{nullptr};
    interfaces::WalletBalances m_cached_balances;
    EncryptionStatus m_reference_status{NotEncrypted};
    QTimer* m_poll_timer;
    uint256 m_cached_tip;
};

#endif // VELTRIX_QT_WALLETMODEL_H
