#include <qt/walletcontroller.h>

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/threadnames.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QMutexLocker>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <cassert>
#include <exception>

namespace {

// What the node's load callback reaches; cleared before the controller goes,
// since a callback may still be running on a node thread then.
struct CallbackTarget {
    std::mutex mutex;
    WalletController* controller{nullptr};
};

bool StillLoaded(interfaces::Node& node, interfaces::Wallet& wallet)
{
    for (const auto& loaded : node.walletLoader().getWallets()) {
        if (loaded->wallet() == wallet.wallet()) return true;
    }
    return false;
}

// A Yes/Cancel question with Yes the default; true when answered Yes.
bool AskYes(QWidget* parent, const QString& title, const QString& text, const QString& details)
{
    QMessageBox box{parent};
    box.setWindowTitle(title);
    box.setText(text);
    box.setInformativeText(details);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

// A wallet on its way to the GUI thread. It listens for an unload from the
// moment it is handed over, because a model made later would miss one.
struct WalletController::Arrival {
    std::unique_ptr<interfaces::Wallet> wallet;
    std::shared_ptr<std::atomic<bool>> unloaded{std::make_shared<std::atomic<bool>>(false)};
    std::unique_ptr<interfaces::Handler> watch;

    explicit Arrival(std::unique_ptr<interfaces::Wallet> w) : wallet{std::move(w)}
    {
        watch = wallet->handleUnload([flag = unloaded] { *flag = true; });
    }
};

WalletController::WalletController(ClientModel& client_model, const PlatformStyle* platform_style, QObject* parent)
    : QObject(parent), m_activity_thread{new QThread(this)}, m_activity_worker{new QObject()},
      m_gui_calls{new GUIUtil::QueuedCalls(this)}, m_worker_calls{new GUIUtil::QueuedCalls(m_activity_worker)},
      m_client_model{client_model}, m_node{client_model.node()}, m_platform_style{platform_style}
{
    auto target{std::make_shared<CallbackTarget>()};
    target->controller = this;
    // Runs under the node's wallet-list lock: posts and never waits, since
    // the GUI thread needs node locks to build the model. The wallet is not
    // listed yet, so it cannot be unloaded before its arrival listens.
    m_load_wallet_handler = m_node.walletLoader().handleLoadWallet([target](std::unique_ptr<interfaces::Wallet> wallet) {
        auto arrival{std::make_shared<Arrival>(std::move(wallet))};
        std::lock_guard lock{target->mutex};
        if (!target->controller) return;
        WalletController* const controller{target->controller};
        controller->m_gui_calls->post([controller, arrival] { controller->adoptLoadedWallet(std::move(*arrival)); });
    });
    m_load_target = [target] {
        std::lock_guard lock{target->mutex};
        target->controller = nullptr;
    };

    m_activity_worker->moveToThread(m_activity_thread);
    m_activity_thread->start();
    postToWorker([] { util::ThreadRename("qt-walletctrl"); });
}

void WalletController::postToWorker(std::function<void()> task)
{
    // A task still queued when the controller goes is dropped.
    m_worker_calls->post([this, task = std::move(task)] {
        {
            std::lock_guard lock{m_handoff_mutex};
            if (m_closing) return;
        }
        task();
    });
}

WalletController::~WalletController()
{
    // No new hand-overs from node threads, and release any waiting worker task
    // before waiting for the worker thread.
    m_load_target();
    m_load_wallet_handler.reset();
    {
        std::lock_guard lock{m_handoff_mutex};
        m_closing = true;
    }
    m_handoff_cv.notify_all();
    // The worker's objects go on its own thread after the running task, and
    // the GUI thread waits for that under the mutex: the thread's end alone
    // is a hand-over a thread checker cannot see.
    m_worker_calls->post([this] {
        delete m_activity_worker;
        m_activity_thread->quit();
        std::lock_guard lock{m_handoff_mutex};
        m_worker_gone = true;
        m_handoff_cv.notify_all();
    });
    {
        std::unique_lock lock{m_handoff_mutex};
        m_handoff_cv.wait(lock, [this] { return m_worker_gone; });
    }
    m_activity_thread->wait();
}

WalletModel* WalletController::getOrCreateWallet(std::unique_ptr<interfaces::Wallet> wallet, bilingual_str* error)
{
    bilingual_str local_error;
    bilingual_str& err{error ? *error : local_error};
    Arrival arrival{std::move(wallet)};
    // The caller got the wallet after it was listed: an unload may already
    // have come and gone.
    if (!StillLoaded(m_node, *arrival.wallet)) *arrival.unloaded = true;
    if (QThread::currentThread() == thread()) return getOrCreateWalletOnGui(std::move(arrival), err);

    struct Request {
        explicit Request(Arrival a) : arrival{std::move(a)} {}
        Arrival arrival;
        WalletModel* model{nullptr};
        bilingual_str error;
        bool done{false};
    };
    auto request{std::make_shared<Request>(std::move(arrival))};
    std::unique_lock lock{m_handoff_mutex};
    if (m_closing) return nullptr;
    m_gui_calls->post([this, request] {
        WalletModel* const model{getOrCreateWalletOnGui(std::move(request->arrival), request->error)};
        {
            std::lock_guard done_lock{m_handoff_mutex};
            request->model = model;
            request->done = true;
        }
        m_handoff_cv.notify_all();
    });
    m_handoff_cv.wait(lock, [&] { return request->done || m_closing; });
    if (!request->done) return nullptr;
    err = request->error;
    return request->model;
}

WalletModel* WalletController::getOrCreateWalletOnGui(Arrival arrival, bilingual_str& error)
{
    assert(QThread::currentThread() == thread());
    interfaces::Wallet& wallet{*arrival.wallet};
    const std::string name{wallet.getWalletName()};
    {
        QMutexLocker locker{&m_wallets_mutex};
        for (auto it{m_wallets.begin()}; it != m_wallets.end(); ++it) {
            WalletModel* const model{*it};
            if (model->wallet().getWalletName() != name) continue;
            if (model->wallet().wallet() == wallet.wallet()) return model;
            // A model of an earlier wallet of this name, whose queued unload
            // has not run yet: it no longer counts as the wallet's model.
            m_wallets.erase(it);
            break;
        }
    }
    if (*arrival.unloaded) return nullptr;
    // Only this thread builds and registers models, so no other model of this
    // name can appear while this one is built outside the mutex.
    WalletModel* model{nullptr};
    try {
        model = new WalletModel(std::move(arrival.wallet), m_client_model, m_platform_style, nullptr);
    } catch (const std::exception& e) {
        error = Untranslated(e.what());
        return nullptr;
    } catch (...) {
        error = Untranslated("unknown error");
        return nullptr;
    }
    // The model listens now. An unload whose notification began before that
    // calls only the slots it began with: it may miss the model, and the
    // watch too once dropped. The node delists a wallet before it notifies,
    // so a wallet still listed after the model listens will reach it.
    arrival.watch.reset();
    if (*arrival.unloaded || !StillLoaded(m_node, model->wallet())) {
        delete model;
        return nullptr;
    }
    model->setParent(this);
    {
        QMutexLocker locker{&m_wallets_mutex};
        m_wallets.push_back(model);
    }
    [[maybe_unused]] const bool invoked{QMetaObject::invokeMethod(model, "startPollBalance", Qt::AutoConnection)};
    assert(invoked);
    connect(model, &WalletModel::unload, this, [this, model] { handleUnload(model); }, Qt::QueuedConnection);
    connect(model, &WalletModel::coinsSent, this, &WalletController::coinsSent);
    Q_EMIT walletAdded(model);
    return model;
}

void WalletController::adoptLoadedWallet(Arrival arrival)
{
    const std::string name{arrival.wallet->getWalletName()};
    bilingual_str error;
    if (getOrCreateWalletOnGui(std::move(arrival), error) || error.original.empty()) return;
    // The wallet stays loaded in the node; unloadwallet still reaches it.
    LogError("Cannot show the loaded wallet %s: %s\n", SanitizeString(name), error.original);
    auto* box{new QMessageBox(QMessageBox::Critical, tr("Open wallet failed"),
                              tr("The wallet %1 is loaded but cannot be shown: %2")
                                  .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(name)),
                                       GUIUtil::HtmlEscape(QString::fromStdString(error.translated))),
                              QMessageBox::Ok, qobject_cast<QWidget*>(parent()))};
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::RichText);
    box->open();
}

namespace {
// An activity's busy dialog uses no model.
bool ModalMayUseModel()
{
    QWidget* const modal{QApplication::activeModalWidget()};
    return modal && !qobject_cast<QProgressDialog*>(modal);
}
} // namespace

void WalletController::handleUnload(WalletModel* wallet_model)
{
    if (!ModalMayUseModel()) {
        removeAndDeleteWallet(wallet_model);
        return;
    }
    // A modal dialog may still use the model: wait until none is open. The
    // model is the context of every check, so once it is gone none runs.
    connect(qApp, &QGuiApplication::focusWindowChanged, wallet_model,
            [this, wallet_model] { retryRemoval(wallet_model); }, Qt::QueuedConnection);
    watchModal(wallet_model);
}

void WalletController::retryRemoval(WalletModel* wallet_model)
{
    if (!ModalMayUseModel()) {
        removeAndDeleteWallet(wallet_model);
        return;
    }
    watchModal(wallet_model);
}

void WalletController::watchModal(WalletModel* wallet_model)
{
    // The focus need not move when a modal dialog closes (no other window
    // to take it), so the dialog's end is a moment to look again too.
    QWidget* const modal{QApplication::activeModalWidget()};
    if (!modal) return;
    connect(modal, &QObject::destroyed, wallet_model, [this, wallet_model] { retryRemoval(wallet_model); },
            Qt::QueuedConnection);
    if (auto* dialog{qobject_cast<QDialog*>(modal)}) {
        connect(dialog, &QDialog::finished, wallet_model, [this, wallet_model] { retryRemoval(wallet_model); },
                Qt::QueuedConnection);
    }
}

void WalletController::removeAndDeleteWallet(WalletModel* wallet_model)
{
    {
        QMutexLocker locker{&m_wallets_mutex};
        std::erase(m_wallets, wallet_model);
    }
    Q_EMIT walletRemoved(wallet_model);
    delete wallet_model;
}

void WalletController::closeWallet(WalletModel* wallet_model, QWidget* parent)
{
    if (!AskYes(parent, tr("Close wallet"),
                tr("Are you sure you wish to close the wallet <i>%1</i>?")
                    .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(wallet_model->getWalletName()))),
                tr("Closing the wallet for too long can result in having to resync the entire chain if pruning is enabled."))) {
        return;
    }
    // The node's unload notification removes the model later.
    wallet_model->wallet().remove();
}

void WalletController::closeAllWallets(QWidget* parent)
{
    const QMessageBox::StandardButton button{
        QMessageBox::question(parent, tr("Close all wallets"), tr("Are you sure you wish to close all wallets?"),
                              QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes)};
    if (button != QMessageBox::Yes) return;
    // Unloading takes node locks and may wait for notifications: never under
    // the mutex. The models stay alive until their queued unload runs here.
    std::vector<WalletModel*> models;
    {
        QMutexLocker locker{&m_wallets_mutex};
        models = m_wallets;
    }
    for (WalletModel* model : models) model->wallet().remove();
}

std::map<std::string, std::pair<bool, std::string>> WalletController::listWalletDir() const
{
    QMutexLocker locker{&m_wallets_mutex};
    std::map<std::string, std::pair<bool, std::string>> wallets;
    for (auto& [name, format] : m_node.walletLoader().listWalletDir()) {
        wallets[name] = std::make_pair(false, format);
    }
    for (WalletModel* model : m_wallets) {
        auto it{wallets.find(model->wallet().getWalletName())};
        if (it != wallets.end()) it->second.first = true;
    }
    return wallets;
}

WalletControllerActivity::WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : QObject(wallet_controller), m_wallet_controller{wallet_controller}, m_parent_widget{parent_widget},
      m_gui_calls{new GUIUtil::QueuedCalls(this)}
{
    connect(this, &WalletControllerActivity::finished, this, &QObject::deleteLater);
}

// An activity that goes with the controller before it finished must not leave
// its application-modal dialog behind.
WalletControllerActivity::~WalletControllerActivity() { delete m_progress_dialog; }

// Delays are timed on the GUI thread, so only the queues cross threads.
void WalletControllerActivity::postToWorker(std::function<void()> task, int delay_ms)
{
    assert(QThread::currentThread() == thread());
    if (delay_ms == 0) {
        m_wallet_controller->postToWorker(std::move(task));
        return;
    }
    QTimer::singleShot(delay_ms, this, [this, task = std::move(task)] { m_wallet_controller->postToWorker(task); });
}

void WalletControllerActivity::postToGui(std::function<void()> step, int delay_ms)
{
    if (delay_ms == 0) {
        m_gui_calls->post(std::move(step));
        return;
    }
    m_gui_calls->post([this, delay_ms, step = std::move(step)] { QTimer::singleShot(delay_ms, this, step); });
}

void WalletControllerActivity::showProgressDialog(const QString& title_text, const QString& label_text,
                                                  bool show_minimized)
{
    auto* dialog{new QProgressDialog(m_parent_widget)};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &WalletControllerActivity::finished, dialog, &QWidget::close);
    dialog->setWindowTitle(title_text);
    dialog->setLabelText(label_text);
    dialog->setRange(0, 0);
    dialog->setCancelButton(nullptr);
    dialog->setWindowModality(Qt::ApplicationModal);
    GUIUtil::PolishProgressDialog(dialog);
    dialog->setValue(0);
    // Shown now: left to the dialog's own zero-delay timer, it could come up
    // over the activity's result box, which it would then block.
    if (show_minimized) {
        dialog->showMinimized();
    } else {
        dialog->show();
    }
    m_progress_dialog = dialog;
    connect(dialog, &QObject::destroyed, this, [this] { m_progress_dialog = nullptr; });
}

void WalletControllerActivity::destroyProgressDialog()
{
    if (m_progress_dialog) m_progress_dialog->close();
}

void WalletControllerActivity::adoptWallet(util::Result<std::unique_ptr<interfaces::Wallet>> wallet)
{
    if (wallet) {
        adoptWallet(std::move(*wallet));
    } else {
        m_error_text = util::ErrorString(wallet);
    }
}

void WalletControllerActivity::adoptWallet(std::unique_ptr<interfaces::Wallet> wallet)
{
    bilingual_str error;
    m_wallet_model = m_wallet_controller->getOrCreateWallet(std::move(wallet), &error);
    if (!m_wallet_model) m_error_text = error.original.empty() ? Untranslated("The wallet was unloaded") : error;
}

namespace {
// The loader's texts are plain and may hold a wallet name with markup in it:
// shown literally, never as rich text.
void ShowPlainBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box{icon, title, text, QMessageBox::Ok, parent};
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
} // namespace

void WalletControllerActivity::showResultBoxes(const QString& failure_title, const QString& warning_title)
{
    if (!m_error_text.original.empty()) {
        ShowPlainBox(QMessageBox::Critical, m_parent_widget, failure_title,
                     QString::fromStdString(m_error_text.translated));
    } else if (!m_warning_texts.empty()) {
        QStringList lines;
        for (const bilingual_str& warning : m_warning_texts) lines << QString::fromStdString(warning.translated);
        ShowPlainBox(QMessageBox::Warning, m_parent_widget, warning_title, lines.join("\n"));
    }
}

void OpenWalletActivity::open(const std::string& path)
{
    showProgressDialog(tr("Open Wallet"),
                       tr("Opening Wallet <b>%1</b>…").arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(path))));
    postToWorker([this, path] {
        adoptWallet(node().walletLoader().loadWallet(path, m_warning_texts));
        postToGui([this] { finish(); });
    });
}

void OpenWalletActivity::finish()
{
    showResultBoxes(tr("Open wallet failed"), tr("Open wallet warning"));
    if (m_wallet_model) Q_EMIT opened(m_wallet_model);
    Q_EMIT finished();
}

void LoadWalletsActivity::load(bool show_loading_minimized)
{
    showProgressDialog(tr("Load Wallets"), tr("Loading wallets…"), show_loading_minimized);
    postToWorker([this] {
        for (auto& wallet : node().walletLoader().getWallets()) {
            m_wallet_controller->getOrCreateWallet(std::move(wallet));
        }
        postToGui([this] { Q_EMIT finished(); });
    });
}

void RestoreWalletActivity::restore(const fs::path& backup_file, const std::string& wallet_name)
{
    showProgressDialog(tr("Restore Wallet"),
                       tr("Restoring Wallet <b>%1</b>…").arg(GUIUtil::HtmlEscape(wallet_name)));
    postToWorker([this, backup_file, wallet_name] {
        adoptWallet(node().walletLoader().restoreWallet(backup_file, wallet_name, m_warning_texts, true));
        postToGui([this] { finish(); });
    });
}

void RestoreWalletActivity::finish()
{
    if (m_error_text.original.empty() && m_warning_texts.empty()) {
        ShowPlainBox(QMessageBox::Information, m_parent_widget, tr("Restore wallet message"),
                     QString::fromStdString(Untranslated("Wallet restored successfully \n").translated));
    }
    showResultBoxes(tr("Restore wallet failed"), tr("Restore wallet warning"));
    if (m_wallet_model) Q_EMIT restored(m_wallet_model);
    Q_EMIT finished();
}

// --- Creating and migrating wallets ----------------------------------------

#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <qt/securepassphrase.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include <QMessageBox>
#include <stdexcept>

CreateWalletActivity::CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget)
{
    m_passphrase.reserve(GUIUtil::PASSPHRASE_RESERVE);
}

CreateWalletActivity::~CreateWalletActivity()
{
    delete m_create_wallet_dialog;
    delete m_passphrase_dialog;
}

void CreateWalletActivity::create()
{
    m_create_wallet_dialog = new CreateWalletDialog(m_parent_widget);

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
    try {
        signers = node().listExternalSigners();
    } catch (const std::runtime_error& e) {
        QMessageBox::critical(nullptr, tr("Can't list signers"), e.what());
        signers.clear();
    }
    if (signers.size() > 1) {
        QMessageBox::critical(nullptr, tr("Too many external signers found"),
                              QString::fromStdString("More than one external signer found. Please connect only one at a time."));
        signers.clear();
    }
    m_create_wallet_dialog->setSigners(signers);

    m_create_wallet_dialog->setWindowModality(Qt::ApplicationModal);
    m_create_wallet_dialog->show();

    connect(m_create_wallet_dialog, &QObject::destroyed, this, [this] { m_create_wallet_dialog = nullptr; },
            Qt::DirectConnection);
    connect(m_create_wallet_dialog, &QDialog::rejected, this, [this] { Q_EMIT finished(); }, Qt::DirectConnection);
    connect(m_create_wallet_dialog, &QDialog::accepted, this, [this] {
        if (m_create_wallet_dialog->isEncryptWalletChecked()) {
            askPassphrase();
        } else {
            createWallet();
        }
    }, Qt::DirectConnection);
}

void CreateWalletActivity::askPassphrase()
{
    m_passphrase_dialog = new AskPassphraseDialog(AskPassphraseDialog::Encrypt, m_parent_widget, &m_passphrase);
    m_passphrase_dialog->setWindowModality(Qt::ApplicationModal);
    m_passphrase_dialog->show();

    connect(m_passphrase_dialog, &QObject::destroyed, this, [this] { m_passphrase_dialog = nullptr; },
            Qt::DirectConnection);
    connect(m_passphrase_dialog, &QDialog::accepted, this, [this] { createWallet(); }, Qt::DirectConnection);
    connect(m_passphrase_dialog, &QDialog::rejected, this, [this] { Q_EMIT finished(); }, Qt::DirectConnection);
}

void CreateWalletActivity::createWallet()
{
    const QString name{m_create_wallet_dialog->walletName()};
    showProgressDialog(tr("Create Wallet"), tr("Creating Wallet <b>%1</b>…").arg(GUIUtil::HtmlEscape(name)),
                       /*show_minimized=*/false);

    uint64_t flags{wallet::WALLET_FLAG_DESCRIPTORS};
    if (m_create_wallet_dialog->isDisablePrivateKeysChecked()) flags |= wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    if (m_create_wallet_dialog->isMakeBlankWalletChecked()) flags |= wallet::WALLET_FLAG_BLANK;
    if (m_create_wallet_dialog->isExternalSignerChecked()) flags |= wallet::WALLET_FLAG_EXTERNAL_SIGNER;

    // The delays keep the busy dialog up long enough to be read, however
    // fast the node is.
    postToWorker([this, name = name.toStdString(), flags] {
        adoptWallet(node().walletLoader().createWallet(name, m_passphrase, flags, m_warning_texts));
        postToGui([this] { finish(); }, /*delay_ms=*/500);
    }, /*delay_ms=*/500);
}

void CreateWalletActivity::finish()
{
    showResultBoxes(tr("Create wallet failed"), tr("Create wallet warning"));
    if (m_wallet_model) Q_EMIT created(m_wallet_model);
    Q_EMIT finished();
}

void MigrateWalletActivity::migrate(const std::string& name)
{
    if (!AskYes(m_parent_widget, tr("Migrate wallet"),
                tr("Are you sure you wish to migrate the wallet <i>%1</i>?")
                    .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(name))),
                tr("Migrating the wallet will convert this wallet to one or more descriptor wallets. A new wallet backup will need to be made.\n"
                   "If this wallet contains any watchonly scripts, a new wallet will be created which contains those watchonly scripts.\n"
                   "If this wallet contains any solvable but not watched scripts, a different and new wallet will be created which contains those scripts.\n\n"
                   "The migration process will create a backup of the wallet before migrating. This backup file will be named "
                   "<wallet name>-<timestamp>.legacy.bak and can be found in the directory for this wallet. In the event of "
                   "an incorrect migration, the backup can be restored with the \"Restore Wallet\" functionality."))) {
        // Nothing to do; the activity still goes away.
        Q_EMIT finished();
        return;
    }
    startMigration(name);
}

void MigrateWalletActivity::restoreAndMigrate(const fs::path& backup_file, const std::string& wallet_name)
{
    if (!AskYes(m_parent_widget, tr("Restore and Migrate wallet"),
                tr("Are you sure you wish to restore the wallet file <i>%1</i> to <i>%2</i> and migrate it?")
                    .arg(GUIUtil::HtmlEscape(GUIUtil::PathToQString(backup_file)),
                         GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(wallet_name))),
                tr("Restoring the wallet will copy the backup file to the wallets directory and place it in the standard wallet directory layout. The original file will not be modified.\n\n"
                   "Migrating the wallet will convert the restored wallet to one or more descriptor wallets. A new wallet backup will need to be made.\n"
                   "If this wallet contains any watchonly scripts, a new wallet will be created which contains those watchonly scripts.\n"
                   "If this wallet contains any solvable but not watched scripts, a different and new wallet will be created which contains those scripts.\n\n"
                   "The migration process will create a backup of the wallet before migrating. This backup file will be named "
                   "<wallet name>-<timestamp>.legacy.bak and can be found in the directory for this wallet. In the event of "
                   "an incorrect migration, the backup can be restored with the \"Restore Wallet\" functionality."))) {
        Q_EMIT finished();
        return;
    }

    showProgressDialog(tr("Restore Wallet"),
                       tr("Restoring Wallet <b>%1</b>…").arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(wallet_name))),
                       /*show_minimized=*/false);
    postToWorker([this, backup_file, wallet_name] {
        // Loaded only by the migration; its warnings are not shown.
        auto restored{node().walletLoader().restoreWallet(backup_file, wallet_name, m_warning_texts,
                                                          /*load_after_restore=*/false)};
        if (!restored) {
            m_error_text = util::ErrorString(restored);
            postToGui([this] { finish(); });
            return;
        }
        postToGui([this, wallet_name] { startMigration(wallet_name); });
    });
}

void MigrateWalletActivity::startMigration(const std::string& name)
{
    SecureString passphrase;
    passphrase.reserve(GUIUtil::PASSPHRASE_RESERVE);
    if (node().walletLoader().isEncrypted(name)) {
        AskPassphraseDialog dlg{AskPassphraseDialog::CollectPassphrase, m_parent_widget, &passphrase};
        if (dlg.exec() != QDialog::Accepted) {
            // Also closes the busy dialog of a restore before this.
            Q_EMIT finished();
            return;
        }
    }

    showProgressDialog(tr("Migrate Wallet"), tr("Migrating Wallet <b>%1</b>…").arg(GUIUtil::HtmlEscape(name)),
                       /*show_minimized=*/false);
    // The task's copy of the passphrase is wiped with the task.
    postToWorker([this, name, passphrase] {
        auto res{node().walletLoader().migrateWallet(name, passphrase)};
        if (!res) {
            m_error_text = util::ErrorString(res);
        } else {
            const std::string migrated{res->wallet ? res->wallet->getWalletName() : name};
            m_success_message = tr("The wallet '%1' was migrated successfully.")
                                    .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(migrated)));
            if (res->watchonly_wallet_name) {
                m_success_message += QChar(' ') + tr("Watchonly scripts have been migrated to a new wallet named '%1'.")
                                                      .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(*res->watchonly_wallet_name)));
            }
            if (res->solvables_wallet_name) {
                m_success_message += QChar(' ') + tr("Solvable but not watched scripts have been migrated to a new wallet named '%1'.")
                                                      .arg(GUIUtil::HtmlEscape(GUIUtil::WalletDisplayName(*res->solvables_wallet_name)));
            }
            adoptWallet(std::move(res->wallet));
        }
        postToGui([this] { finish(); });
    });
}

void MigrateWalletActivity::finish()
{
    if (!m_error_text.original.empty()) {
        ShowPlainBox(QMessageBox::Critical, m_parent_widget, tr("Migration failed"),
                     QString::fromStdString(m_error_text.translated));
    } else {
        QMessageBox::information(m_parent_widget, tr("Migration Successful"), m_success_message);
    }
    if (m_wallet_model) Q_EMIT migrated(m_wallet_model);
    Q_EMIT finished();
}
