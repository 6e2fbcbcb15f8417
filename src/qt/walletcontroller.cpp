#include <qt/walletcontroller.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/clientmodel.h>

WalletController::WalletController(ClientModel& client_model, const PlatformStyle*, QObject* parent)
    : QObject(parent), m_client_model{client_model}
{
}

WalletController::~WalletController() = default;

std::map<std::string, std::pair<bool, std::string>> WalletController::listWalletDir() const
{
    if (m_listing) return *m_listing;
    std::map<std::string, std::pair<bool, std::string>> listing;
    for (auto& [path, format] : m_client_model.node().walletLoader().listWalletDir()) {
        listing[path] = std::make_pair(false, format);
    }
    return listing;
}

void WalletController::setWalletDirListing(std::map<std::string, std::pair<bool, std::string>> listing)
{
    m_listing = std::move(listing);
}

void WalletController::closeWallet(WalletModel*, QWidget*) {}

void WalletController::closeAllWallets(QWidget*) {}

WalletControllerActivity::WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : QObject(wallet_controller), m_wallet_controller{wallet_controller}, m_parent_widget{parent_widget}
{
}

QStringList& WalletControllerActivity::recordedCalls()
{
    static QStringList calls;
    return calls;
}

void WalletControllerActivity::record(const QString& call) { recordedCalls().append(call); }

void LoadWalletsActivity::load(bool show_loading_minimized)
{
    record(QString{"load %1"}.arg(show_loading_minimized ? "minimized" : "normal"));
}

void CreateWalletActivity::create() { record("create"); }

void OpenWalletActivity::open(const std::string& path) { record("open " + QString::fromStdString(path)); }

void MigrateWalletActivity::migrate(const std::string& path) { record("migrate " + QString::fromStdString(path)); }

void MigrateWalletActivity::restoreAndMigrate(const QString& path, const std::string& wallet_name)
{
    record("restoreAndMigrate " + path + " " + QString::fromStdString(wallet_name));
}

void RestoreWalletActivity::restore(const QString& backup_file, const std::string& wallet_name)
{
    record("restore " + backup_file + " " + QString::fromStdString(wallet_name));
}
