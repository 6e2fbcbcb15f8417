/*
 * Stands between the GUI and one wallet: wallet notifications come in through a shared gate that
 * moves them to the model's thread, and GUI requests go out as calls on the wallet. Balances are
 * pulled, not pushed: a transaction notification only sets a flag, and the timer started by
 * startPollBalance fetches balances when that flag is set or the tip has moved. Sending takes two
 * calls on one transaction object, prepareTransaction and then sendCoins. Code that needs the keys
 * holds the context from requestUnlock meanwhile, as its destruction locks the wallet again if it
 * was locked before.
 */
#include <qt/walletmodel.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <node/interface_ui.h>
#include <psbt.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/veltrixunits.h>
#include <qt/walletmodeltransaction.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <QDebug>
#include <QMessageBox>
#include <QMetaObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <cassert>
#include <mutex>
#include <stdexcept>

// Handlers run on wallet, node and RPC threads while the GUI thread may be
// deleting the model. Off the GUI thread they post under the mutex (posting
// never blocks, and Qt drops events of a deleted object); on the GUI thread
// they call straight through without it, since only that thread deletes the
// model, so a slot that reaches back into the wallet cannot deadlock against
// a thread that holds the wallet's lock and waits here.
struct WalletModel::NotificationGate {
    std::mutex mutex;
    WalletModel* model;
    // Used only after model was found non-null under the same lock, so a call that arrives once
    // the destructor has cleared model touches neither pointer.
    GUIUtil::QueuedCalls* calls;

    // Runs fn on the model's thread: at once when already there and
    // `immediate`, else queued behind the model's earlier notifications.
    void Post(bool immediate, std::function<void(WalletModel*)> fn)
    {
        std::unique_lock lock{mutex};
        if (!model) return;
        WalletModel* const target{model};
        if (immediate && QThread::currentThread() == target->thread()) {
            // fn may end in the model's destructor, which takes this same non-recursive mutex;
            // keeping it locked would hang the thread on itself.
            lock.unlock();
            fn(target);
            return;
        }
        // Posted with the lock still held, so the destructor cannot clear the model between the
        // check above and the post.
        calls->post([target, fn = std::move(fn)] { fn(target); });
    }
};

WalletModel::WalletModel(std::unique_ptr<interfaces::Wallet> wallet, ClientModel& client_model,
                         const PlatformStyle* platform_style, QObject* parent)
    : QObject(parent), m_gate{std::make_shared<NotificationGate>()}, m_wallet{std::move(wallet)},
      m_client_model{&client_model}, m_node{client_model.node()}, m_options_model{client_model.getOptionsModel()},
      m_poll_timer{new QTimer(this)}
{
    // Qt has to know these types to store them as arguments of queued signals, so they are
    // registered before anything can be emitted.
    qRegisterMetaType<interfaces::WalletBalances>("interfaces::WalletBalances");
    qRegisterMetaType<wallet::AddressPurpose>("wallet::AddressPurpose");
    qRegisterMetaType<CAmount>("CAmount");
    qRegisterMetaType<Txid>("Txid");
    m_gate->model = this;
    m_gate->calls = new GUIUtil::QueuedCalls(this);
    m_address_table_model = new AddressTableModel(this);
    m_transaction_table_model = new TransactionTableModel(platform_style, this);
    m_recent_requests_table_model = new RecentRequestsTableModel(this);
    // Comes last because a handler may fire on another thread as soon as it is registered. The
    // gate's fields were written without the lock, and the table models must exist by then.
    subscribeToCoreSignals();
}

WalletModel::~WalletModel()
{
    // A handler already past the gate on another thread finishes first.
    {
        std::lock_guard lock{m_gate->mutex};
        // The lock covers no more than this. A handler that arrives during the disconnects below
        // can still take the mutex, finds null and returns.
        m_gate->model = nullptr;
    }
    unsubscribeFromCoreSignals();
    // Released while m_wallet is still alive, so nothing depends on the order in which the members
    // are destroyed.
    m_handler_can_get_addrs_changed.reset();
    m_handler_show_progress.reset();
    m_handler_transaction_changed.reset();
    m_handler_address_book_changed.reset();
    m_handler_status_changed.reset();
    m_handler_unload.reset();
}

void WalletModel::subscribeToCoreSignals()
{
    // The handlers capture the gate and not the model: shared ownership keeps the gate valid for a
    // call that outlasts the model.
    const std::shared_ptr<NotificationGate> gate{m_gate};
    m_handler_unload = m_wallet->handleUnload([gate] {
        qDebug() << "NotifyUnload";
        gate->Post(true, [](WalletModel* model) { Q_EMIT model->unload(); });
    });
    // Queued even on the GUI thread, so updateStatus runs from the event loop and not in the
    // middle of the wallet call that raised the notification.
    m_handler_status_changed = m_wallet->handleStatusChanged([gate] {
        qDebug() << "NotifyKeyStoreStatusChanged";
        gate->Post(false, [](WalletModel* model) { model->updateStatus(); });
    });
    m_handler_address_book_changed = m_wallet->handleAddressBookChanged(
        [gate](const CTxDestination& address, const std::string& label, bool is_mine,
               wallet::AddressPurpose purpose, int status) {
            // Converted before posting, since the references hold only during this call while the
            // posted function may run later.
            QString str_address{QString::fromStdString(EncodeDestination(address))};
            QString str_label{QString::fromStdString(label)};
            qDebug() << "NotifyAddressBookChanged: " + QString::fromStdString(SanitizeString(EncodeDestination(address))) +
                            " " + QString::fromStdString(SanitizeString(label)) + " isMine=" + QString::number(is_mine) +
                            " purpose=" + QString::number(static_cast<int>(purpose)) +
                            " status=" + QString::number(status);
            gate->Post(true, [str_address = std::move(str_address), str_label = std::move(str_label), is_mine, purpose,
                              status](WalletModel* model) {
                model->updateAddressBook(str_address, str_label, is_mine, purpose, status);
            });
        });
    // The hash and status are dropped because the model only needs to know that something changed.
    // A burst of notifications sets the same flag repeatedly and costs one balance fetch at the
    // next poll.
    m_handler_transaction_changed = m_wallet->handleTransactionChanged([gate](const Txid&, int) {
        gate->Post(false, [](WalletModel* model) { model->updateTransaction(); });
    });
    m_handler_show_progress = m_wallet->handleShowProgress([gate](const std::string& title, int progress) {
        gate->Post(false, [str_title = QString::fromStdString(title), progress](WalletModel* model) {
            Q_EMIT model->showProgress(str_title, progress);
        });
    });
    m_handler_can_get_addrs_changed = m_wallet->handleCanGetAddressesChanged([gate] {
        gate->Post(true, [](WalletModel* model) { Q_EMIT model->canGetAddressesChanged(); });
    });
}

void WalletModel::unsubscribeFromCoreSignals()
{
    for (auto* handler : {&m_handler_unload, &m_handler_status_changed, &m_handler_address_book_changed,
                          &m_handler_transaction_changed, &m_handler_show_progress, &m_handler_can_get_addrs_changed}) {
        if (*handler) (*handler)->disconnect();
    }
}

bool WalletModel::isWalletEnabled() { return !g_args.GetBoolArg("-disablewallet", false); }

void WalletModel::startPollBalance()
{
    // A first check right away, so the balance does not wait for the first tick after 250 ms.
    pollBalanceChanged();
    // The timer reaches the slot by way of the model's own signal. Call this method once only:
    // another call would connect the timeout a second time and make each tick emit twice.
    connect(m_poll_timer, &QTimer::timeout, this, &WalletModel::timerTimeout);
    GUIUtil::ExceptionSafeConnect(this, &WalletModel::timerTimeout, this, &WalletModel::pollBalanceChanged);
    m_poll_timer->start(250);
}

void WalletModel::pollBalanceChanged()
{
    // Costs one hash comparison while nothing moved.
    if (!m_force_balance_check && getLastBlockProcessed() == m_cached_tip) return;

    interfaces::WalletBalances new_balances;
    uint256 block_hash;
    // On failure the flag and the cached tip stay as they are, so the next tick tries again.
    if (!m_wallet->tryGetBalances(new_balances, block_hash)) return;

    // block_hash is what the wallet reported along with these balances. If the node's tip has
    // moved but the wallet still reports the cached hash, nothing is recorded and the next tick
    // asks again.
    if (m_force_balance_check || block_hash != m_cached_tip) {
        m_force_balance_check = false;
        m_cached_tip = block_hash;
        checkBalanceChanged(new_balances);
        // Not tied to a balance change: a new block adds confirmations even when no amount moves.
        if (m_transaction_table_model) m_transaction_table_model->updateConfirmations();
    }
}

void WalletModel::checkBalanceChanged(const interfaces::WalletBalances& new_balances)
{
    if (new_balances.balance == m_cached_balances.balance &&
        new_balances.unconfirmed_balance == m_cached_balances.unconfirmed_balance &&
        new_balances.immature_balance == m_cached_balances.immature_balance) {
        return;
    }
    // Stored before the signal, so a slot that calls getAvailableBalance already gets the new
    // amount.
    m_cached_balances = new_balances;
    Q_EMIT balanceChanged(new_balances);
}

// Without the flag, the hash comparison in pollBalanceChanged would skip a transaction that
// arrives between two blocks.
void WalletModel::updateTransaction() { m_force_balance_check = true; }

void WalletModel::updateAddressBook(const QString& address, const QString& label, bool isMine,
                                    wallet::AddressPurpose purpose, int status)
{
    if (m_address_table_model) m_address_table_model->updateEntry(address, label, isMine, purpose, status);
}

void WalletModel::updateStatus()
{
    // The reference status is not moved here, so every notification emits for as long as the
    // current status differs from it.
    if (getEncryptionStatus() != m_reference_status) Q_EMIT encryptionStatusChanged();
}

WalletModel::EncryptionStatus WalletModel::getEncryptionStatus() const
{
    // Encryption is tested first, so an encrypted wallet reports Locked or Unlocked even when its
    // private keys are disabled.
    if (m_wallet->isCrypted()) return m_wallet->isLocked() ? Locked : Unlocked;
    return m_wallet->privateKeysDisabled() ? NoPrivateKeys : NotEncrypted;
}

bool WalletModel::setWalletEncrypted(const SecureString& passphrase) { return m_wallet->encryptWallet(passphrase); }

bool WalletModel::setWalletLocked(bool locked, const SecureString& passphrase)
{
    if (locked) return m_wallet->lock();
    return m_wallet->unlock(passphrase);
}

bool WalletModel::changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase)
{
    // Locked first, so that the change starts from a locked wallet whether or not it was open; the
    // result of locking is not checked.
    m_wallet->lock();
    return m_wallet->changeWalletPassphrase(old_passphrase, new_passphrase);
}

WalletModel::UnlockContext WalletModel::requestUnlock()
{
    // With no private keys there is nothing to unlock: the context is valid at once, without a
    // prompt, and never relocks.
    if (m_wallet->privateKeysDisabled()) return UnlockContext(this, true, false);
    const bool was_locked{getEncryptionStatus() == Locked};
    // Connected directly to a modal passphrase dialog: returns once the
    // user unlocked or gave up.
    if (was_locked) Q_EMIT requireUnlock();
    const bool valid{getEncryptionStatus() != Locked};
    // A locked wallet that the user unlocks gives valid and relock, so the context locks it again
    // at its end. If the user gives up, valid is false and the destructor does nothing. A wallet
    // that was already open gives valid without relock and stays open.
    return UnlockContext(this, valid, was_locked);
}

WalletModel::UnlockContext::UnlockContext(WalletModel* wallet_in, bool valid_in, bool relock_in)
    : wallet{wallet_in}, valid{valid_in}, relock{relock_in}
{
}

WalletModel::UnlockContext::~UnlockContext()
{
    if (wallet && valid && relock) wallet->setWalletLocked(true);
}

WalletModel::UnlockContext::UnlockContext(UnlockContext&& other) noexcept
    : wallet{other.wallet}, valid{other.valid}, relock{other.relock}
{
    // The moved-from context must not relock as well.
    other.relock = false;
}

WalletModel::UnlockContext& WalletModel::UnlockContext::operator=(UnlockContext&& other) noexcept
{
    // Without this test, assigning a context to itself would lock the wallet and clear its own
    // relock flag.
    if (this != &other) {
        // The state being replaced is lost below, so its pending relock has to happen now.
        if (wallet && valid && relock) wallet->setWalletLocked(true);
        wallet = other.wallet;
        valid = other.valid;
        relock = other.relock;
        other.relock = false;
    }
    return *this;
}

CAmount WalletModel::getAvailableBalance(const wallet::CCoinControl* control)
{
    // Coins picked by hand need a figure from the wallet; otherwise the cached balance serves,
    // which may be as old as the last successful poll.
    if (control && control->HasSelected()) return m_wallet->getAvailableBalance(*control);
    return m_cached_balances.balance;
}

bool WalletModel::validateAddress(const QString& address) const
{
    return IsValidDestinationString(address.toStdString());
}

QString WalletModel::getWalletName() const { return QString::fromStdString(m_wallet->getWalletName()); }

QString WalletModel::getDisplayName() const { return GUIUtil::WalletDisplayName(getWalletName()); }

bool WalletModel::isMultiwallet() const { return m_node.walletLoader().getWallets().size() > 1; }

void WalletModel::refresh(bool pk_hash_only)
{
    m_address_table_model = new AddressTableModel(this, pk_hash_only);
}

void WalletModel::setClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    // Without a client model getLastBlockProcessed returns a null hash, so there is no tip to
    // follow. Setting a model again does not restart the timer.
    if (!m_client_model) m_poll_timer->stop();
}

uint256 WalletModel::getLastBlockProcessed() const
{
    return m_client_model ? m_client_model->getBestBlockHash() : uint256{};
}

// The checks on addresses, amounts, repeats and balance all come before the wallet is asked to
// build anything. This method does not ask for a passphrase, so a caller with a locked wallet must
// hold a context from requestUnlock, because signing happens here.
WalletModel::SendResult WalletModel::prepareTransaction(WalletModelTransaction& transaction,
                                                        const wallet::CCoinControl& coin_control)
{
    transaction.getTransaction().reset();
    const QList<SendCoinsRecipient> recipients{transaction.getRecipients()};
    // This Ok comes without a transaction, which was just reset. Such an object must not go on to
    // sendCoins, which dereferences the transaction.
    if (recipients.isEmpty()) return SendResult{Ok};

    CAmount total{0};
    bool subtract_fee{false};
    QSet<QString> seen;
    int count{0};
    std::vector<wallet::CRecipient> vec_send;
    for (const SendCoinsRecipient& rcp : recipients) {
        if (rcp.subtractFeeFromAmount) subtract_fee = true;
        // The address comes first: a recipient with both faults is a bad address.
        if (!validateAddress(rcp.address)) return SendResult{BadAddress};
        if (rcp.amount <= 0) return SendResult{BadAmount};
        // A set collapses repeats while count does not: two rows with the same address give a set
        // of 1 against a count of 2, hence RepeatedAddress below.
        seen.insert(rcp.address);
        ++count;
        vec_send.push_back(wallet::CRecipient{DecodeDestination(rcp.address.toStdString()), rcp.amount,
                                              rcp.subtractFeeFromAmount});
        total += rcp.amount;
    }
    // Address texts, not destinations, are compared.
    if (seen.size() < count) return SendResult{RepeatedAddress};

    // The fee is not known yet. Amounts of 60 and 40 pass with 100 available, and a fee that no
    // longer fits is left for createTransaction to refuse.
    if (total > getAvailableBalance(&coin_control)) return SendResult{ExceedsBalance};

    try {
        // A wallet without private keys gets an unsigned transaction. The empty change position
        // leaves the placing of change to the wallet.
        auto res{m_wallet->createTransaction(vec_send, coin_control, /*sign=*/!m_wallet->privateKeysDisabled(),
                                             /*change_pos=*/std::nullopt)};
        if (!res) {
            Q_EMIT message(tr("Send Coins"), QString::fromStdString(util::ErrorString(res).translated),
                           UIInterface::MSG_ERROR);
            return SendResult{CreationFailed};
        }
        transaction.getTransaction() = res->tx;
        const CAmount fee{res->fee};
        transaction.setTransactionFee(fee);
        // The recipients show what they are actually paid.
        if (subtract_fee && transaction.getTransaction()) {
            // When there is no change output the position is passed as -1, which matches no output
            // index.
            transaction.reassignAmounts(res->change_pos ? static_cast<int>(*res->change_pos) : -1);
        }
        // The transaction and its fee are already stored at this point, so callers must go by the
        // result and not by whether a transaction is present.
        if (fee > m_wallet->getDefaultMaxTxFee()) return SendResult{FeeTooHigh};
    } catch (const std::runtime_error& err) {
        Q_EMIT message(tr("Send Coins"), QString::fromStdString(err.what()), UIInterface::MSG_ERROR);
        return SendResult{CreationFailed};
    }
    return SendResult{Ok};
}

// Expects the object that prepareTransaction filled with Ok. The commit comes first; the address
// book and the signals follow for each recipient.
void WalletModel::sendCoins(WalletModelTransaction& transaction)
{
    const QList<SendCoinsRecipient> recipients{transaction.getRecipients()};
    std::vector<std::pair<std::string, std::string>> order_form;
    for (const SendCoinsRecipient& rcp : recipients) {
        // The key repeats when several recipients carry a message, which a list of pairs can hold
        // and a map could not.
        if (!rcp.message.isEmpty()) order_form.emplace_back("Message", rcp.message.toStdString());
    }

    const CTransactionRef& tx{transaction.getTransaction()};
    m_wallet->commitTransaction(tx, /*value_map=*/{}, std::move(order_form));

    DataStream ss;
    ss << TX_SER_WITH_WITNESS(*tx);
    const QByteArray serialized{reinterpret_cast<const char*>(ss.data()), static_cast<qsizetype>(ss.size())};

    for (const SendCoinsRecipient& rcp : recipients) {
        const CTxDestination dest{DecodeDestination(rcp.address.toStdString())};
        const std::string label{rcp.label.toStdString()};
        std::string name;
        // An unknown address is entered as a sending address. A known one is written only if the
        // label differs, and an empty label then replaces the old name.
        if (!m_wallet->getAddress(dest, &name, /*purpose=*/nullptr)) {
            m_wallet->setAddressBook(dest, label, wallet::AddressPurpose::SEND);
        } else if (name != label) {
            // The entry keeps its purpose.
            m_wallet->setAddressBook(dest, label, /*purpose=*/std::nullopt);
        }
        Q_EMIT coinsSent(this, rcp, serialized);
    }
    // Shown now rather than at the next poll.
    checkBalanceChanged(m_wallet->getBalances());
}

namespace {

QString FirstError(const std::vector<bilingual_str>& errors)
{
    // An empty list gives an empty text, so callers can append the result without checking the
    // list first.
    return errors.empty() ? QString{} : QString::fromStdString(errors[0].translated);
}

} // namespace

// Builds the replacement, lets the user confirm it, then either copies it as a PSBT or unlocks,
// signs and commits. The commit is the last step, so cancelling or a failed signature leaves
// nothing committed. The PSBT path returns true without setting new_hash, so true alone does not
// mean that a replacement was committed.
bool WalletModel::bumpFee(Txid hash, Txid& new_hash)
{
    wallet::CCoinControl coin_control;
    coin_control.m_replaceable = true;
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    if (!m_wallet->createBumpTransaction(hash, coin_control, errors, old_fee, new_fee, mtx)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"),
                              tr("Increasing transaction fee failed") + "<br />(" + FirstError(errors) + ")");
        return false;
    }

    const VeltrixUnit unit{m_options_model->getDisplayUnit()};
    const auto amount{[unit](CAmount value) {
        return VeltrixUnits::formatHtmlWithUnit(unit, value, /*plussign=*/false,
                                                VeltrixUnits::SeparatorStyle::Standard);
    }};
    QString question{tr("Do you want to increase the fee?")};
    question.append("<br />");
    question.append("<table style=\"text-align: left;\">");
    question.append("<tr><td>");
    question.append(tr("Current fee:"));
    question.append("</td><td>");
    question.append(amount(old_fee));
    question.append("</td></tr><tr><td>");
    question.append(tr("Increase:"));
    question.append("</td><td>");
    // With an old fee of 1000 and a new one of 1500 the rows show 1000, 500 and 1500, each
    // formatted in the user's display unit.
    question.append(amount(new_fee - old_fee));
    question.append("</td></tr><tr><td>");
    question.append(tr("New fee:"));
    question.append("</td><td>");
    question.append(amount(new_fee));
    question.append("</td></tr></table>");
    if (m_options_model->getCoinControlFeatures()) {
        question.append("<br><br>");
        question.append(tr("Warning: This may pay the additional fee by reducing change outputs or adding inputs, "
                           "when necessary. It may add a new change output if one does not already exist. These "
                           "changes may potentially leak privacy."));
    }

    // A wallet without private keys can still send if an external signer holds them; otherwise the
    // dialog is told not to offer sending.
    const bool enable_send{!m_wallet->privateKeysDisabled() || m_wallet->hasExternalSigner()};
    auto* confirmation{new SendConfirmationDialog(tr("Confirm fee bump"), question, "", "", SEND_CONFIRM_DELAY,
                                                  enable_send, m_options_model->getEnablePsbtControls(), nullptr)};
    confirmation->setAttribute(Qt::WA_DeleteOnClose);
    // The box deletes itself on close.
    const int ret{confirmation->exec()};
    // Yes goes on to sign and commit, Save asks for the unsigned PSBT, and any other result, such
    // as closing the box, cancels.
    if (ret != QMessageBox::Yes && ret != QMessageBox::Save) return false;

    if (ret == QMessageBox::Save) {
        PartiallySignedTransaction psbtx{mtx};
        bool complete{false};
        // Signing is off, so a PSBT reported as complete is not the unsigned draft that was asked
        // for and is treated like an error.
        const auto err{m_wallet->fillPSBT(/*sighash_type=*/std::nullopt, /*sign=*/false, /*bip32derivs=*/true,
                                          /*n_signed=*/nullptr, psbtx, complete)};
        if (err || complete) {
            QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Can't draft transaction."));
            return false;
        }
        DataStream ss;
        psbtx.Serialize(ss);
        GUIUtil::setClipboard(QString::fromStdString(
            EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(ss.data()), ss.size()})));
        Q_EMIT message(tr("PSBT copied"), tr("Fee-bump PSBT copied to clipboard"), UIInterface::MODAL);
        return true;
    }

    // Asked for only after the user confirmed, so a cancelled bump never prompts for a passphrase.
    // The context must live until the commit is done, since its destructor may lock the wallet.
    const UnlockContext ctx{requestUnlock()};
    if (!ctx.isValid()) return false;

    if (!m_wallet->signBumpTransaction(mtx)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"), tr("Can't sign transaction."));
        return false;
    }
    // mtx is moved from here and must not be used afterwards. errors is the list already passed to
    // createBumpTransaction.
    if (!m_wallet->commitBumpTransaction(hash, std::move(mtx), errors, new_hash)) {
        QMessageBox::critical(nullptr, tr("Fee bump error"),
                              tr("Could not commit transaction") + "<br />(" + FirstError(errors) + ")");
        return false;
    }
    return true;
}

void WalletModel::displayAddress(const std::string& address) const
{
    const CTxDestination dest{DecodeDestination(address)};
    try {
        // A failure may come back as a result, shown as a warning, or as a runtime_error, shown as
        // critical; the caller learns of neither.
        const util::Result<void> res{m_wallet->displayAddress(dest)};
        if (!res) {
            QMessageBox::warning(nullptr, tr("Signer error"), QString::fromStdString(util::ErrorString(res).translated));
        }
    } catch (const std::runtime_error& e) {
        QMessageBox::critical(nullptr, tr("Can't display address"), QString::fromStdString(e.what()));
    }
}
