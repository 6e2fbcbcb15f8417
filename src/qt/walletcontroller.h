// The owner of the wallet models, and the wallet activities the window's
// menus start. Every model is made, registered and announced on the GUI
// thread; other threads hand wallets over to it (the node's load callback
// posts and never waits, a worker task waits while it holds no lock).
#ifndef VELTRIX_QT_WALLETCONTROLLER_H
#define VELTRIX_QT_WALLETCONTROLLER_H

#include <qt/sendcoinsrecipient.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ClientModel;
class PlatformStyle;
class QProgressDialog;
class QThread;
class QWidget;
class WalletModel;

namespace GUIUtil {
class QueuedCalls;
} // namespace GUIUtil

namespace interfaces {
class Handler;
class Node;
class Wallet;
} // namespace interfaces

class WalletController : public QObject
{
    Q_OBJECT

public:
    WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent);
    ~WalletController() override;

    // The model of the wallet, made and announced if there is none yet. Any
    // thread; a caller off the GUI thread waits for the GUI thread, so it must
    // hold no node lock. Null when building the model failed (error says why)
    // or the controller is going away.
    WalletModel* getOrCreateWallet(std::unique_ptr<interfaces::Wallet> wallet, bilingual_str* error = nullptr);

    // GUI thread only.
    void closeWallet(WalletModel* wallet_model, QWidget* parent = nullptr);
    void closeAllWallets(QWidget* parent = nullptr);
    // Wallet name → (a model of exactly that name exists, database format).
    std::map<std::string, std::pair<bool, std::string>> listWalletDir() const;

    ClientModel& clientModel() const { return m_client_model; }
    interfaces::Node& node() const { return m_node; }
    QObject* activityWorker() const { return m_activity_worker; }
    // Runs task on the worker thread, after the tasks posted before it.
    void postToWorker(std::function<void()> task);

Q_SIGNALS:
    void walletAdded(WalletModel* wallet_model);
    void walletRemoved(WalletModel* wallet_model);
    void coinsSent(WalletModel* wallet_model, SendCoinsRecipient recipient, QByteArray transaction);

private:
    struct Arrival;

    void removeAndDeleteWallet(WalletModel* wallet_model);
    void handleUnload(WalletModel* wallet_model);
    void retryRemoval(WalletModel* wallet_model);
    void watchModal(WalletModel* wallet_model);
    // GUI thread: the lookup and the registration under walletsMutex, the
    // model built outside it (only this thread builds models).
    WalletModel* getOrCreateWalletOnGui(Arrival arrival, bilingual_str& error);
    // GUI thread: a wallet the node loaded by itself.
    void adoptLoadedWallet(Arrival arrival);

    QThread* const m_activity_thread;
    QObject* const m_activity_worker;
    // Every hand-over between threads goes through these queues: what a
    // posted call captures then crosses under a mutex a thread checker sees.
    GUIUtil::QueuedCalls* const m_gui_calls;
    GUIUtil::QueuedCalls* const m_worker_calls;
    ClientModel& m_client_model;
    interfaces::Node& m_node;
    const PlatformStyle* const m_platform_style;
    mutable QMutex m_wallets_mutex;
    std::vector<WalletModel*> m_wallets;
    std::unique_ptr<interfaces::Handler> m_load_wallet_handler;
    // Stops the load callback from reaching this controller.
    std::function<void()> m_load_target;

    // Hand-over of wallets from waiting threads; the destructor releases
    // the waiters so that it never waits on a thread that waits on it.
    std::mutex m_handoff_mutex;
    std::condition_variable m_handoff_cv;
    bool m_closing{false};
    bool m_worker_gone{false};
};

// Base of the wallet activities: a busy dialog, one task on the controller's
// worker thread, then message boxes and the result on the GUI thread. The
// activity deletes itself after finished.
class WalletControllerActivity : public QObject
{
    Q_OBJECT

public:
    WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~WalletControllerActivity() override;

Q_SIGNALS:
    void finished();

protected:
    interfaces::Node& node() const { return m_wallet_controller->node(); }

    // Runs task on the worker thread after delay_ms.
    void postToWorker(std::function<void()> task, int delay_ms = 0);
    // Runs step on the GUI thread (the activity's thread) after delay_ms.
    void postToGui(std::function<void()> step, int delay_ms = 0);

    void showProgressDialog(const QString& title_text, const QString& label_text, bool show_minimized = false);
    // Closes the busy dialog early (finished closes it otherwise).
    void destroyProgressDialog();

    // Worker thread: turns a loaded wallet into walletModel, or errorText.
    void adoptWallet(std::unique_ptr<interfaces::Wallet> wallet);
    // The same for a loader's answer; its error becomes errorText.
    void adoptWallet(util::Result<std::unique_ptr<interfaces::Wallet>> wallet);

    // GUI thread: the critical box for errorText, else the warning box for
    // warningTexts (one per line); the caller then raises its result signal.
    void showResultBoxes(const QString& failure_title, const QString& warning_title);

    WalletController* const m_wallet_controller;
    QWidget* const m_parent_widget;
    WalletModel* m_wallet_model{nullptr};
    bilingual_str m_error_text;
    std::vector<bilingual_str> m_warning_texts;

private:
    QProgressDialog* m_progress_dialog{nullptr};
    // The worker's steps back to this activity; dropped with it.
    GUIUtil::QueuedCalls* const m_gui_calls;
};

class OpenWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void open(const std::string& path);

Q_SIGNALS:
    void opened(WalletModel* wallet_model);

private:
    void finish();
};

class LoadWalletsActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void load(bool show_loading_minimized);
};

class RestoreWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;
    void restore(const fs::path& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void restored(WalletModel* wallet_model);

private:
    void finish();
};

// --- Creating and migrating wallets ----------------------------------------

#include <support/allocators/secure.h>

class AskPassphraseDialog;
class CreateWalletDialog;

// Creates a wallet from the answers of the create-wallet dialog and, when
// encryption is chosen, of the passphrase dialog. The busy dialog stays at
// least about a second: the node call runs half a second after it shows and
// the result half a second after the call. GUI thread, except the node call.
class CreateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    // Throws std::bad_alloc when the passphrase's room cannot be had.
    CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~CreateWalletActivity() override;

    void create();

Q_SIGNALS:
    void created(WalletModel* wallet_model);

private:
    void askPassphrase();
    void createWallet();
    void finish();

    // Written by the passphrase dialog before the worker task is posted,
    // read by that task only.
    SecureString m_passphrase;
    CreateWalletDialog* m_create_wallet_dialog{nullptr};
    AskPassphraseDialog* m_passphrase_dialog{nullptr};
};

// Migrates a legacy wallet of the wallet directory, or restores a legacy
// backup under a new name and migrates that. GUI thread, except the node
// calls.
class MigrateWalletActivity : public WalletControllerActivity
{
    Q_OBJECT

public:
    using WalletControllerActivity::WalletControllerActivity;

    void migrate(const std::string& path);
    void restoreAndMigrate(const fs::path& backup_file, const std::string& wallet_name);

Q_SIGNALS:
    void migrated(WalletModel* wallet_model);

private:
    void startMigration(const std::string& name);
    void finish();

    // Composed by the worker task, shown by finish().
    QString m_success_message;
};

#endif // VELTRIX_QT_WALLETCONTROLLER_H
