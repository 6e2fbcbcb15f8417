// The owner of the wallet models, and the wallet activities the window's
// menus start. For now the controller runs no worker thread and subscribes
// to nothing: it never announces wallets by itself (a caller emits
// walletAdded and walletRemoved), closing does nothing, and the listing of
// the wallet directory marks every wallet not loaded. The activities record
// what they were asked and finish without a result. GUI thread only.
#ifndef VELTRIX_QT_WALLETCONTROLLER_H
#define VELTRIX_QT_WALLETCONTROLLER_H

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <string>
#include <utility>

class ClientModel;
class PlatformStyle;
class QWidget;
class WalletModel;

class WalletController : public QObject
{
    Q_OBJECT

public:
    WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent);
    ~WalletController() override;

    // Wallet path → (loaded, database format).
    std::map<std::string, std::pair<bool, std::string>> listWalletDir() const;
    // Replaces the listing that listWalletDir answers.
    void setWalletDirListing(std::map<std::string, std::pair<bool, std::string>> listing);

    void closeWallet(WalletModel* wallet_model, QWidget* parent = nullptr);
    void closeAllWallets(QWidget* parent = nullptr);

    ClientModel& clientModel() const { return m_client_model; }

Q_SIGNALS:
    void walletAdded(WalletModel* wallet_model);
    void walletRemoved(WalletModel* wallet_model);

private:
    ClientModel& m_client_model;
    std::optional<std::map<std::string, std::pair<bool, std::string>>> m_listing;
};

// Base of the wallet activities. Every activity of the process appends its
// operation and arguments to one record, so tests can see what ran.
class WalletControllerActivity : public QObject
{
    Q_OBJECT

public:
    WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget);

    static QStringList& recordedCalls();

protected:
    void record(const QString& call);

    WalletController* const m_wallet_controller;
    QWidget* const m_parent_widget;
};

class LoadWalletsActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void load(bool show_loading_minimized);
};

class CreateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void create();

Q_SIGNALS:
    void created(WalletModel* wallet_model);
};

class OpenWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void open(const std::string& path);

Q_SIGNALS:
    void opened(WalletModel* wallet_model);
};

class MigrateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void migrate(const std::string& path);
    void restoreAndMigrate(const QString& path, const std::string& wallet_name);

Q_SIGNALS:
    void migrated(WalletModel* wallet_model);
};

class RestoreWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void restore(const QString& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void restored(WalletModel* wallet_model);
};

#endif // VELTRIX_QT_WALLETCONTROLLER_H
