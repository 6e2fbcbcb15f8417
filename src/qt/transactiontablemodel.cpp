/*
 * Feeds Qt views with the wallet's transactions as a flat five-column table. Callbacks from the
 * wallet's threads only queue or post notifications; the rows themselves are read and changed
 * through calls on the model's own thread. A load splits the wallet's transactions into sorted
 * rows, then replays what was queued meanwhile. After that, updateTransaction() inserts, removes
 * or marks rows, and updateConfirmations() moves the tip the statuses are read at. Asking for an
 * index refreshes the row's status where needed, and data() then formats the stored record without
 * asking for the status again.
 */
#include <qt/transactiontablemodel.h>

#include <core_io.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondesc.h>
#include <qt/transactionrecord.h>
#include <qt/walletmodel.h>
#include <sync.h>
#include <util/check.h>
#include <wallet/wallet.h>

#include <QColor>
#include <QDateTime>
#include <QDebug>
#include <QIcon>
#include <QList>
#include <QMetaObject>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <exception>
#include <set>
#include <vector>

using wallet::CT_DELETED;
using wallet::CT_NEW;
using wallet::CT_UPDATED;

namespace {
// One entry per column, in the order in which the constructor fills m_columns. headerData() checks
// a section only against m_columns, so the two lists must keep the same length, five now.
const Qt::Alignment kColumnAlignments[]{
    Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignRight | Qt::AlignVCenter};

// More replayed notifications than this are applied with the processing
// flag set, so the wallet view announces at most this many.
constexpr size_t kMaxAnnounced{10};

// A wallet callback's content, kept by value so that it can wait in the queue and be posted later
// from whichever thread replays it.
struct TransactionNotification {
    Txid hash;
    int status;
    bool show_transaction;

    // Posts and returns at once: updateTransaction() runs later, from the target's event loop.
    // That is why it may be called with m_mutex held.
    void invoke(QObject* target) const
    {
        // A queued call copies its arguments through Qt's meta-type system, so the txid travels as
        // hex text and updateTransaction() parses it back.
        const QString str_hash{QString::fromStdString(hash.GetHex())};
        qDebug() << "NotifyTransactionChanged: " + str_hash + " status= " + QString::number(status);
        // The method is found at run time by its name and argument types. Renaming
        // updateTransaction() or changing its parameters still compiles here, but then this lookup
        // fails and the assert ends the program.
        const bool invoked{QMetaObject::invokeMethod(target, "updateTransaction", Qt::QueuedConnection,
                                                     Q_ARG(QString, str_hash), Q_ARG(int, status),
                                                     Q_ARG(bool, show_transaction))};
        assert(invoked);
    }
};
} // namespace

// The rows, sorted by txid bytes; a transaction's rows lie together in the
// order decomposeTransaction made them. The queue and the two flags are
// shared with the wallet's notification thread under one mutex, which is
// also held while a replay posts, so every notification is posted once and
// in order.
class TransactionTablePriv
{
public:
    explicit TransactionTablePriv(TransactionTableModel* parent) : m_parent{parent} {}

    // Receives the posted calls and the row signals. It owns this object, so the pointer stays
    // valid for as long as this exists.
    TransactionTableModel* const m_parent;
    QList<TransactionRecord> m_rows;
    // The date column's sort text of each row, made on first use and again
    // after the row's status changed: sorting compares it at every step.
    // Empty until the first sort text is asked for.
    std::vector<TransactionTableModel::DateSortKey> m_date_keys;
    // Each row's status at m_checked_tip: kUnread, kCurrent (a fetch, and a
    // sort makes two per comparison, need not read the record), or kBusy
    // (the wallet's lock was taken; read again once the GUI thread is back
    // in its event loop).
    static constexpr uint8_t kUnread{0}, kCurrent{1}, kBusy{2};
    // Runs parallel to m_rows: whatever inserts, erases or reloads rows must do the same here, or
    // states end up on the wrong rows. m_date_keys follows the same rule except while it is empty.
    std::vector<uint8_t> m_current;
    // The tip the statuses are read at. It moves only when the model says
    // so, never on a node thread's say: a sort compares each row many times
    // and breaks, out of bounds, when a row's key changes in its middle.
    uint256 m_checked_tip;
    // True while a retry call waits in the event loop, so that many busy rows in one pass lead to
    // one posted call and not one each.
    bool m_retry_posted{false};

    // A new tip makes each row unread, busy ones included; the same tip again costs nothing and
    // leaves the states alone. No status is read here: index() does that row by row as rows are
    // asked for.
    void setTip(const uint256& tip)
    {
        if (tip == m_checked_tip) return;
        m_checked_tip = tip;
        std::fill(m_current.begin(), m_current.end(), kUnread);
    }

    // Rows, date keys, row states and the tip are not covered by this mutex. They belong to the
    // model's thread, so a wallet callback must not touch them.
    Mutex m_mutex;
    // The queue and the flags below.
    bool m_loaded{false};
    // True from a progress report below 100 until one of 100 or more; notifications are queued in
    // between, even once the rows are loaded.
    bool m_loading{false};
    // Cleared before the model goes, so a late callback posts nothing.
    bool m_closed{false};
    // Notifications that could not be posted yet, oldest first. Emptied by a replay or by close().
    std::vector<TransactionNotification> m_queue;

    // Fills the rows once per object. The wallet signals must already be connected: a transaction
    // that arrives during the load is then queued and replayed at the end instead of being missed.
    // Throws when a record cannot be split, with m_rows still untouched.
    void refreshWallet(interfaces::Wallet& wallet)
    {
        {
            // Held for the check alone. Wallet callbacks take the same mutex, so holding it
            // through the load would make them wait until all the transactions are split.
            LOCK(m_mutex);
            assert(!m_loaded);
        }
        // The order of this set becomes the order of the rows, and rowsOf() searches them by
        // halving, so it has to be the order of the txids.
        const std::set<interfaces::WalletTx> txs{wallet.getWalletTxs()};
        QList<TransactionRecord> rows;
        rows.reserve(static_cast<qsizetype>(txs.size()));
        // Shared by the whole load, so an address that turns up in many transactions can be
        // encoded once. updateWallet(), which splits a single transaction, goes without it.
        DestinationTexts texts;
        for (const auto& wtx : txs) {
            if (!TransactionRecord::showTransaction()) continue;
            for (TransactionRecord& rec : TransactionRecord::decomposeTransaction(wtx, &texts)) {
                rows.push_back(std::move(rec));
            }
        }
        // Built aside and moved in at the end, so a throw from a later transaction cannot leave
        // half a list behind.
        m_rows = std::move(rows);
        m_date_keys.clear();
        m_current.assign(m_rows.size(), kUnread);
        // Setting the flag and replaying happen under one lock. Otherwise a callback could see
        // m_loaded set and post its notification ahead of older ones still in the queue.
        LOCK(m_mutex);
        m_loaded = true;
        dispatchNotifications();
    }

    // Called from the wallet's side, on whatever thread raises the signal. It posts directly only
    // when the rows are loaded and no progress is running; otherwise the notification joins the
    // queue and keeps its place in the order.
    void onTransactionChanged(const Txid& hash, int status)
    {
        const TransactionNotification notification{hash, status, TransactionRecord::showTransaction()};
        LOCK(m_mutex);
        if (m_closed) return;
        if (!m_loaded || m_loading) {
            m_queue.push_back(notification);
            return;
        }
        notification.invoke(m_parent);
    }

    // A report of 100 ends the loading state and replays the queue. If the first load has not
    // finished by then, nothing is posted here and refreshWallet() does the replay.
    void onShowProgress(int progress)
    {
        LOCK(m_mutex);
        if (m_closed) return;
        m_loading = progress < 100;
        if (m_loaded && !m_loading) dispatchNotifications();
    }

    // The caller holds m_mutex.
    void dispatchNotifications()
    {
        if (!m_loaded || m_loading) return;
        // With 12 queued notifications, the flag is set first and the first two are applied under
        // it. From the third on, 10 or fewer are left, so the flag is cleared and the last 10 are
        // announced. With 10 or fewer in all, it is never set.
        if (m_queue.size() > kMaxAnnounced) {
            const bool invoked{QMetaObject::invokeMethod(m_parent, "setProcessingQueuedTransactions",
                                                         Qt::QueuedConnection, Q_ARG(bool, true))};
            assert(invoked);
        }
        for (size_t i = 0; i < m_queue.size(); ++i) {
            // True for each of the last ten, so the clearing call is posted again before each of
            // them; the repeats change nothing. Being queued like the notifications, it takes
            // effect exactly between its neighbours.
            if (m_queue.size() - i <= kMaxAnnounced) {
                const bool invoked{QMetaObject::invokeMethod(m_parent, "setProcessingQueuedTransactions",
                                                             Qt::QueuedConnection, Q_ARG(bool, false))};
                assert(invoked);
            }
            m_queue[i].invoke(m_parent);
        }
        m_queue.clear();
    }

    // Waits for a callback that holds the mutex. After it returns, onTransactionChanged() and
    // onShowProgress() still may be entered but leave without posting, so m_parent can be
    // destroyed.
    void close()
    {
        LOCK(m_mutex);
        m_closed = true;
        m_queue.clear();
    }

    // The rows of one transaction, [first, last): adjacent, as the rows
    // are sorted by hash.
    std::pair<int, int> rowsOf(const Txid& hash) const
    {
        // For a hash without rows both ends are the place where its rows belong. With rows of
        // hashes A, A, C, asking for A gives {0, 2} and asking for B gives {2, 2}; updateWallet()
        // inserts at that 2.
        const auto lower{std::lower_bound(m_rows.begin(), m_rows.end(), hash,
                                          [](const TransactionRecord& rec, const Txid& h) { return rec.hash < h; })};
        const auto upper{std::upper_bound(
            lower, m_rows.end(), hash, [](const Txid& h, const TransactionRecord& rec) { return h < rec.hash; })};
        return {static_cast<int>(lower - m_rows.begin()), static_cast<int>(upper - m_rows.begin())};
    }

    // Throws when the wallet's record cannot be split; the rows are then
    // as they were.
    void updateWallet(interfaces::Wallet& wallet, const Txid& hash, int status, bool show_transaction)
    {
        qDebug() << "TransactionTablePriv::updateWallet: " + QString::fromStdString(hash.ToString()) + " " +
                        QString::number(status);
        const auto [lower_index, upper_index]{rowsOf(hash)};
        const bool in_model{lower_index != upper_index};

        // An update may concern a transaction whose presence in the list no longer matches
        // show_transaction. It is then handled as an insertion or a removal; only a shown
        // transaction that already has rows stays an update.
        if (status == CT_UPDATED) {
            if (show_transaction && !in_model) status = CT_NEW;
            if (!show_transaction && in_model) status = CT_DELETED;
        }
        qDebug() << "    inModel=" + QString::number(in_model) + " Index=" + QString::number(lower_index) + "-" +
                        QString::number(upper_index) + " showTransaction=" + QString::number(show_transaction) +
                        " derivedStatus=" + QString::number(status);

        switch (status) {
        case CT_NEW: {
            // Can happen after a load: a transaction that arrived while the wallet was being read
            // may be in the loaded set and in the queue. Inserting again would give it duplicate
            // rows.
            if (in_model) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model";
                break;
            }
            if (!show_transaction) break;
            const interfaces::WalletTx wtx{wallet.getWalletTx(hash)};
            // This call ran from the event loop some time after the notification was raised, so
            // the wallet's answer is checked and not taken for granted.
            if (!wtx.tx) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet";
                break;
            }
            // Split before beginInsertRows(): this is the step that may throw, and a throw after
            // that call would leave views waiting for an endInsertRows() that never comes.
            const QList<TransactionRecord> to_insert{TransactionRecord::decomposeTransaction(wtx)};
            // Qt takes an inclusive last row, so an empty insertion would announce a range that
            // ends before it starts.
            if (to_insert.isEmpty()) break;
            // Two rows inserted at 4 are announced as 4 to 5. m_rows, m_date_keys and m_current
            // all change before endInsertRows(), because views may ask for the new rows as soon as
            // that is called.
            m_parent->beginInsertRows(QModelIndex(), lower_index, lower_index + static_cast<int>(to_insert.size()) - 1);
            // Makes room in one step and then fills it, so the rows behind are shifted once and
            // not once per new row.
            m_rows.insert(lower_index, to_insert.size(), TransactionRecord{});
            std::copy(to_insert.begin(), to_insert.end(), m_rows.begin() + lower_index);
            if (!m_date_keys.empty()) {
                m_date_keys.insert(m_date_keys.begin() + lower_index, to_insert.size(), {});
            }
            m_current.insert(m_current.begin() + lower_index, to_insert.size(), kUnread);
            m_parent->endInsertRows();
            break;
        }
        case CT_DELETED:
            if (!in_model) {
                qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model";
                break;
            }
            // upper_index is one past the last row while Qt wants the last row itself, hence the
            // minus one. The range is not empty, as in_model was checked.
            m_parent->beginRemoveRows(QModelIndex(), lower_index, upper_index - 1);
            m_rows.erase(m_rows.begin() + lower_index, m_rows.begin() + upper_index);
            if (!m_date_keys.empty()) {
                m_date_keys.erase(m_date_keys.begin() + lower_index, m_date_keys.begin() + upper_index);
            }
            m_current.erase(m_current.begin() + lower_index, m_current.begin() + upper_index);
            m_parent->endRemoveRows();
            break;
        case CT_UPDATED:
            // Two marks are set because index() has two checks: kUnread gets the row past the
            // first, and needs_update tells the record's own check that its status is stale
            // although the tip has not moved.
            for (int i = lower_index; i < upper_index; ++i) {
                m_rows[i].status.needs_update = true;
                m_current[i] = kUnread;
            }
            break;
        }
    }

    int size() const { return static_cast<int>(m_rows.size()); }

    // Returns the row's record, first bringing its status up to m_checked_tip if that can be done
    // without waiting. Null for an index out of range. The pointer is good only until rows are
    // next inserted or removed.
    TransactionRecord* index(interfaces::Wallet& wallet, int idx)
    {
        if (idx < 0 || idx >= size()) return nullptr;
        TransactionRecord* rec{&m_rows[idx]};
        // Without a tip there is nothing to compare with, and statusUpdateNeeded() does not accept
        // a null hash. A busy row also returns here, so one pass does not try the wallet again for
        // the same row.
        if (m_checked_tip.IsNull() || m_current[idx] != kUnread) return rec;
        if (!rec->statusUpdateNeeded(m_checked_tip)) {
            m_current[idx] = kCurrent;
            return rec;
        }
        interfaces::WalletTxStatus wtx;
        int num_blocks;
        int64_t block_time;
        if (wallet.tryGetTxStatus(rec->hash, wtx, num_blocks, block_time)) {
            rec->updateStatus(wtx, m_checked_tip);
            // The date sort text ends in the status's sort key, so it is out of date now;
            // dateKey() makes it anew on the next request.
            if (!m_date_keys.empty()) m_date_keys[idx].made = 0;
            m_current[idx] = kCurrent;
            return rec;
        }
        // The call fails at once while another thread holds the wallet's
        // lock. The row keeps its status for whatever the GUI thread is
        // doing now, a sort included, and is read again after that.
        m_current[idx] = kBusy;
        if (!m_retry_posted) {
            m_retry_posted = true;
            // Queued, so that it runs after the current work. It goes through all the states
            // instead of remembering row numbers, since rows may be inserted or removed before it
            // runs. Qt drops the call if m_parent is destroyed first, so the captured pointer is
            // not used after that.
            QMetaObject::invokeMethod(
                m_parent,
                [this] {
                    m_retry_posted = false;
                    std::replace(m_current.begin(), m_current.end(), kBusy, kUnread);
                },
                Qt::QueuedConnection);
        }
        return rec;
    }

    // Makes the key on first use. The table is sized at the first request, so a list that is never
    // sorted by date pays nothing for it. The time is padded with zeros to a fixed width so that
    // text order is time order: 1700000000 becomes 00000000001700000000, followed by a dash and
    // the status key. The reference ends with the next change of rows.
    const TransactionTableModel::DateSortKey& dateKey(int idx)
    {
        if (m_date_keys.empty()) m_date_keys.resize(m_rows.size());
        TransactionTableModel::DateSortKey& key{m_date_keys[idx]};
        if (!key.made) {
            const TransactionRecord& rec{m_rows[idx]};
            // 20 characters of time and at most 38 of status key.
            key = TransactionTableModel::DateSortKey::FromText(
                QString("%1-%2").arg(rec.time, 20, 10, QLatin1Char('0')).arg(QString::fromStdString(rec.status.sort_key)));
        }
        return key;
    }
};

TransactionTableModel::TransactionTableModel(const PlatformStyle* platform_style, WalletModel* parent)
    : QAbstractTableModel(parent),
      m_wallet_model(parent),
      m_priv(std::make_unique<TransactionTablePriv>(this)),
      m_platform_style(platform_style)
{
    // Before the load, so that no change is missed, and outside the try block, as it undoes its
    // own work when it throws. The destructor does not run for a constructor that throws, so the
    // catch below has to disconnect the signals by hand.
    subscribeToCoreSignals();
    try {
        m_columns << QString() << tr("Date") << tr("Type") << tr("Label")
                  << VeltrixUnits::getAmountColumnTitle(displayUnit());
        m_priv->refreshWallet(m_wallet_model->wallet());
        // From here on index() reads statuses; until then it returns the records as they were
        // split.
        m_priv->setTip(m_wallet_model->getLastBlockProcessed());
    } catch (...) {
        unsubscribeFromCoreSignals();
        throw;
    }
    // The options model may be absent; the unit then stays at the default of displayUnit().
    if (OptionsModel* options{m_wallet_model->getOptionsModel()}) {
        connect(options, &OptionsModel::displayUnitChanged, this, &TransactionTableModel::updateDisplayUnit);
    }
}

TransactionTableModel::~TransactionTableModel() { unsubscribeFromCoreSignals(); }

// The callbacks capture a bare pointer to the private part, which is valid only because
// unsubscribeFromCoreSignals() runs before m_priv is destroyed. If the second connection fails,
// the first is taken back before the exception goes on.
void TransactionTableModel::subscribeToCoreSignals()
{
    TransactionTablePriv* priv{m_priv.get()};
    m_handler_transaction_changed = m_wallet_model->wallet().handleTransactionChanged(
        [priv](const Txid& hash, int status) { priv->onTransactionChanged(hash, status); });
    try {
        m_handler_show_progress = m_wallet_model->wallet().handleShowProgress(
            [priv](const std::string&, int progress) { priv->onShowProgress(progress); });
    } catch (...) {
        unsubscribeFromCoreSignals();
        throw;
    }
}

// Works on a half-made subscription too, hence the null checks. The handlers are released last,
// after close() has made late callbacks harmless to the model.
void TransactionTableModel::unsubscribeFromCoreSignals()
{
    if (m_handler_transaction_changed) m_handler_transaction_changed->disconnect();
    if (m_handler_show_progress) m_handler_show_progress->disconnect();
    // A callback already past the wallet's signal finishes before this, and
    // every later one finds the cache closed.
    m_priv->close();
    m_handler_transaction_changed.reset();
    m_handler_show_progress.reset();
}

VeltrixUnit TransactionTableModel::displayUnit() const
{
    const OptionsModel* options{m_wallet_model->getOptionsModel()};
    return options ? options->getDisplayUnit() : VeltrixUnit::VTR;
}

void TransactionTableModel::updateAmountColumnTitle()
{
    m_columns[AmountColumn] = VeltrixUnits::getAmountColumnTitle(displayUnit());
    Q_EMIT headerDataChanged(Qt::Horizontal, AmountColumn, AmountColumn);
}

// Runs on the model's thread through the queued call that TransactionNotification posts by name,
// so it may change rows and emit row signals.
void TransactionTableModel::updateTransaction(const QString& hash, int status, bool show_transaction)
{
    const auto txid{Txid::FromHex(hash.toStdString())};
    // Only ids the model formatted itself are posted.
    if (!Assume(txid.has_value())) return;
    try {
        m_priv->updateWallet(m_wallet_model->wallet(), *txid, status, show_transaction);
    } catch (const std::exception& e) {
        // A wallet record the range checks refuse: no row of it is added,
        // and the exception must not unwind into the event loop.
        qWarning() << "TransactionTablePriv::updateWallet:" << e.what();
    }
}

// The tip has to move before the signals go out: views answer dataChanged by asking for rows
// again, and index() re-reads a status only once setTip() has marked the row unread.
void TransactionTableModel::updateConfirmations()
{
    m_priv->setTip(m_wallet_model->getLastBlockProcessed());
    const int last{m_priv->size() - 1};
    if (last < 0) return;
    Q_EMIT dataChanged(index(0, StatusColumn), index(last, StatusColumn));
    Q_EMIT dataChanged(index(0, AddressColumn), index(last, AddressColumn));
}

// Amounts are stored as plain numbers and formatted on request, so a change of unit needs no
// change of rows, only a new title and a repaint of one column.
void TransactionTableModel::updateDisplayUnit()
{
    updateAmountColumnTitle();
    const int last{m_priv->size() - 1};
    if (last < 0) return;
    Q_EMIT dataChanged(index(0, AmountColumn), index(last, AmountColumn));
}

// Empty when the transaction has no rows. The indexes are plain ones, so they must be used before
// rows are next inserted or removed.
QModelIndexList TransactionTableModel::rowsOfTransaction(const Txid& hash) const
{
    const auto [first, last]{m_priv->rowsOf(hash)};
    QModelIndexList rows;
    rows.reserve(last - first);
    for (int row{first}; row < last; ++row) rows.append(index(row, 0));
    return rows;
}

// A valid parent is a cell of this flat table, and cells have no children.
int TransactionTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_priv->size();
}

int TransactionTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QString TransactionTableModel::formatTxStatus(const TransactionRecord* wtx) const
{
    const auto& st{wtx->status};
    switch (st.status) {
    case TransactionStatus::Unconfirmed: return tr("Unconfirmed");
    case TransactionStatus::Abandoned: return tr("Abandoned");
    case TransactionStatus::Confirming:
        return tr("Confirming (%1 of %2 recommended confirmations)")
            .arg(st.depth)
            .arg(TransactionRecord::RecommendedNumConfirmations);
    case TransactionStatus::Confirmed: return tr("Confirmed (%1 confirmations)").arg(st.depth);
    case TransactionStatus::Conflicted: return tr("Conflicted");
    case TransactionStatus::Immature:
        // The second number is the depth at which the coin matures: depth 30 with 71 blocks left
        // reads as available after 101.
        return tr("Immature (%1 confirmations, will be available after %2)")
            .arg(st.depth)
            .arg(st.depth + st.matures_in);
    case TransactionStatus::NotAccepted: return tr("Generated but not accepted");
    }
    return {};
}

QString TransactionTableModel::formatTxDate(const TransactionRecord* wtx) const
{
    return wtx->time ? GUIUtil::dateTimeStr(wtx->time) : QString();
}

// The list shows a labelled address by its label alone and an unlabelled one in brackets. With
// tooltip set, both parts appear: label "rent" gives "rent (" followed by the address and ")". A
// missing address book counts as no label.
QString TransactionTableModel::lookupAddress(const std::string& address, bool tooltip) const
{
    const QString addr{QString::fromStdString(address)};
    const AddressTableModel* book{m_wallet_model->getAddressTableModel()};
    const QString label{book ? book->labelForAddress(addr) : QString()};
    QString description;
    if (!label.isEmpty()) description += label;
    if (label.isEmpty() || tooltip) description += QLatin1String(" (") + addr + QLatin1String(")");
    return description;
}

QString TransactionTableModel::formatTxType(const TransactionRecord* wtx) const
{
    switch (wtx->type) {
    case TransactionRecord::ReceivedWithAddress: return tr("Received with");
    case TransactionRecord::ReceivedFromOther: return tr("Received from");
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther: return tr("Sent to");
    case TransactionRecord::Mined: return tr("Mined");
    case TransactionRecord::Other: break;
    }
    return {};
}

QVariant TransactionTableModel::txAddressDecoration(const TransactionRecord* wtx) const
{
    switch (wtx->type) {
    case TransactionRecord::Mined: return QIcon(":/icons/tx_mined");
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::ReceivedFromOther: return QIcon(":/icons/tx_input");
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther: return QIcon(":/icons/tx_output");
    case TransactionRecord::Other: break;
    }
    return QIcon(":/icons/tx_inout");
}

// Only the types whose address can have an entry in the address book go through the lookup; for
// the two "other" types the stored text is shown as it is.
QString TransactionTableModel::formatTxToAddress(const TransactionRecord* wtx, bool tooltip) const
{
    switch (wtx->type) {
    case TransactionRecord::ReceivedFromOther:
    case TransactionRecord::SentToOther: return QString::fromStdString(wtx->address);
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::SentToAddress:
    case TransactionRecord::Mined: return lookupAddress(wtx->address, tooltip);
    case TransactionRecord::Other: break;
    }
    return tr("(n/a)");
}

// Grey marks an address without a label. An empty result leaves the view's normal colour.
QVariant TransactionTableModel::addressColor(const TransactionRecord* wtx) const
{
    switch (wtx->type) {
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::SentToAddress:
    case TransactionRecord::Mined: {
        const AddressTableModel* book{m_wallet_model->getAddressTableModel()};
        const QString label{book ? book->labelForAddress(QString::fromStdString(wtx->address)) : QString()};
        if (label.isEmpty()) return QColor(140, 140, 140);
        break;
    }
    default: break;
    }
    return {};
}

// Credit and debit are added, so a debit is stored as a negative number: credit 2 and debit -5
// show as -3. Square brackets mark an amount that does not count for the balance, if the caller
// asks for them.
QString TransactionTableModel::formatTxAmount(const TransactionRecord* wtx, bool show_unconfirmed,
                                              VeltrixUnits::SeparatorStyle separators) const
{
    QString str{VeltrixUnits::format(displayUnit(), wtx->credit + wtx->debit, false, separators)};
    if (show_unconfirmed && !wtx->status.counts_for_balance) str = QLatin1String("[") + str + QLatin1String("]");
    return str;
}

QVariant TransactionTableModel::txStatusDecoration(const TransactionRecord* wtx) const
{
    const auto& st{wtx->status};
    switch (st.status) {
    case TransactionStatus::Unconfirmed: return QIcon(":/icons/transaction_0");
    case TransactionStatus::Abandoned: return QIcon(":/icons/transaction_abandoned");
    case TransactionStatus::Confirming:
        if (st.depth >= 1 && st.depth <= 4) return QIcon(QString(":/icons/transaction_%1").arg(st.depth));
        return QIcon(":/icons/transaction_5");
    case TransactionStatus::Confirmed: return QIcon(":/icons/transaction_confirmed");
    case TransactionStatus::Conflicted: return QIcon(":/icons/transaction_conflicted");
    case TransactionStatus::Immature: {
        // 1 to 4 as the coin matures; a depth the formula cannot take
        // (a wallet's inconsistent answer) shows the first step.
        const int64_t total{st.depth + st.matures_in};
        // Quarters of the way to maturity: depth 60 with 40 left gives 60 * 4 / 100 + 1 = 3. With
        // no blocks left the formula would give 5, which the clamp brings down to 4. The test of
        // total comes first and also prevents a division by zero.
        const int64_t part{total > 0 && st.depth >= 0 ? std::clamp<int64_t>(st.depth * 4 / total + 1, 1, 4) : 1};
        return QIcon(QString(":/icons/transaction_%1").arg(part));
    }
    case TransactionStatus::NotAccepted: return QIcon(":/icons/transaction_0");
    }
    return QColor(0, 0, 0);
}

QString TransactionTableModel::formatTooltip(const TransactionRecord* rec) const
{
    QString tooltip{formatTxStatus(rec) + QLatin1String("\n") + formatTxType(rec)};
    // Mined rows and rows of type Other get no address in the tooltip.
    if (rec->type == TransactionRecord::SentToAddress || rec->type == TransactionRecord::SentToOther ||
        rec->type == TransactionRecord::ReceivedWithAddress || rec->type == TransactionRecord::ReceivedFromOther) {
        tooltip += QLatin1String(" ") + formatTxToAddress(rec, /*tooltip=*/true);
    }
    return tooltip;
}

// Answers from the stored record. The status is as fresh as the last index() call for the row made
// it, so roles read one after another through the same index agree with each other.
QVariant TransactionTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_priv->size()) return {};
    // By row, not by the index's pointer: a persistent index outlives
    // insertions that move the rows.
    TransactionRecord* rec{&m_priv->m_rows[index.row()]};
    const int column{index.column()};

    switch (role) {
    case RawDecorationRole:
        switch (column) {
        case StatusColumn: return txStatusDecoration(rec);
        case DateColumn:
        case TypeColumn:
        case AmountColumn: return {};
        case AddressColumn: return txAddressDecoration(rec);
        }
        // index() hands out only columns that exist, so arriving here means that a column was
        // added without a case in this switch.
        assert(false);
    case Qt::DecorationRole: {
        // Takes the untinted icon from the raw role and recolours it for the current style, so the
        // choice of icon is made in one place. Columns without an icon give an empty QIcon.
        const QVariant raw{data(index, RawDecorationRole)};
        if (raw.userType() == QMetaType::QIcon) return m_platform_style->TextColorIcon(qvariant_cast<QIcon>(raw));
        if (raw.userType() == QMetaType::QColor) return raw;
        return QIcon();
    }
    case Qt::DisplayRole:
        switch (column) {
        case StatusColumn: return {};
        case DateColumn: return formatTxDate(rec);
        case TypeColumn: return formatTxType(rec);
        case AddressColumn: return formatTxToAddress(rec, false);
        case AmountColumn: return formatTxAmount(rec, true, VeltrixUnits::SeparatorStyle::Always);
        }
        assert(false);
    // The values to sort by, as opposed to the texts to show. The status column gives its sort
    // key, the amount a number, and the address its label together with the address, so that rows
    // with equal labels are still ordered by address.
    case Qt::EditRole:
        switch (column) {
        case StatusColumn: return QString::fromStdString(rec->status.sort_key);
        case DateColumn: return m_priv->dateKey(index.row()).toString();
        case TypeColumn: return formatTxType(rec);
        case AddressColumn: return formatTxToAddress(rec, true);
        case AmountColumn: return qint64(rec->credit + rec->debit);
        }
        assert(false);
    case Qt::ToolTipRole: return formatTooltip(rec);
    case Qt::TextAlignmentRole:
        if (column < 0 || column >= static_cast<int>(std::size(kColumnAlignments))) return {};
        return QVariant::fromValue(kColumnAlignments[column]);
    case Qt::ForegroundRole:
        // The order of these tests decides the colour. Abandoned comes before the general grey,
        // which would otherwise also take abandoned rows that do not count; a row caught by either
        // test shows no red amount and no address colour.
        if (rec->status.status == TransactionStatus::Abandoned) return QColor(200, 100, 100);
        if (!rec->status.counts_for_balance && rec->status.status != TransactionStatus::Immature) {
            return QColor(128, 128, 128);
        }
        if (column == AmountColumn && rec->credit + rec->debit < 0) return QColor(255, 0, 0);
        if (column == AddressColumn) return addressColor(rec);
        return {};
    case TypeRole: return rec->type;
    case DateRole: return QDateTime::fromSecsSinceEpoch(rec->time);
    case DetailsHtmlRole:
        return TransactionDesc::formatDetailsHtml(m_wallet_model->node(), m_wallet_model->wallet(), rec, displayUnit());
    case AddressRole: return QString::fromStdString(rec->address);
    case LabelRole: {
        const AddressTableModel* book{m_wallet_model->getAddressTableModel()};
        return book ? book->labelForAddress(QString::fromStdString(rec->address)) : QString();
    }
    case AmountRole: return qint64(rec->credit + rec->debit);
    case TxIdRole: return rec->getTxHash();
    case TxHexRole: {
        // Fetched from the wallet at each request, as the rows do not hold the transaction itself.
        // Empty text when the wallet no longer returns it.
        const CTransactionRef tx{m_wallet_model->wallet().getTx(rec->hash)};
        return tx ? QString::fromStdString(EncodeHexTx(*tx)) : QString();
    }
    // One line for copying, with parts in the order date, status, type, label, address, amount,
    // for example "1/2/24 13:05 Confirmed (8 confirmations). Sent to (rent) " and then the address
    // and amount. Type and address are left out when empty. The amount has no separators or
    // brackets, unlike in the list.
    case PlainTextRole: {
        QString details;
        details.append(QDateTime::fromSecsSinceEpoch(rec->time).toString("M/d/yy HH:mm"));
        details.append(" ");
        details.append(formatTxStatus(rec));
        details.append(". ");
        const QString type{formatTxType(rec)};
        if (!type.isEmpty()) details.append(type + " ");
        if (!rec->address.empty()) {
            const AddressTableModel* book{m_wallet_model->getAddressTableModel()};
            const QString label{book ? book->labelForAddress(QString::fromStdString(rec->address)) : QString()};
            if (label.isEmpty()) {
                details.append(tr("(no label)") + " ");
            } else {
                details.append("(" + label + ") ");
            }
            details.append(QString::fromStdString(rec->address) + " ");
        }
        details.append(formatTxAmount(rec, false, VeltrixUnits::SeparatorStyle::Never));
        return details;
    }
    case ConfirmedRole:
        // True from the first confirmation on, well before the status text says Confirmed.
        // Immature mined rows give false however deep they are.
        return rec->status.status == TransactionStatus::Confirming ||
               rec->status.status == TransactionStatus::Confirmed;
    case FormattedAmountRole: return formatTxAmount(rec, false, VeltrixUnits::SeparatorStyle::Never);
    case StatusRole: return rec->status.status;
    }
    return {};
}

// The section is checked against m_columns, which also keeps the access to kColumnAlignments in
// range while both have the same length.
QVariant TransactionTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(m_columns.size())) return {};
    switch (role) {
    case Qt::DisplayRole: return m_columns[section];
    case Qt::TextAlignmentRole: return QVariant::fromValue(kColumnAlignments[section]);
    case Qt::ToolTipRole:
        switch (section) {
        case StatusColumn: return tr("Transaction status. Hover over this field to show number of confirmations.");
        case DateColumn: return tr("Date and time that the transaction was received.");
        case TypeColumn: return tr("Type of transaction.");
        case AddressColumn: return tr("User-defined intent/purpose of the transaction.");
        case AmountColumn: return tr("Amount removed from or added to balance.");
        }
    }
    return {};
}

// Packs two characters into a byte: a dash becomes 1, a digit its value plus 2, and 0 marks the
// end. "17-" gives the codes 3, 9, 1 and so the bytes 0x39, 0x10. The codes rise in the order of
// the characters and the first of a pair takes the high half, so comparing the bytes in turn gives
// text order, a prefix sorting before a longer text.
TransactionTableModel::DateSortKey TransactionTableModel::DateSortKey::FromText(const QString& text)
{
    assert(static_cast<size_t>(text.size()) <= kMaxLength);
    DateSortKey key;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c{text[i].unicode()};
        assert(c == u'-' || (c >= u'0' && c <= u'9'));
        const uint8_t code{static_cast<uint8_t>(c == u'-' ? 1 : c - u'0' + 2)};
        // Each half is OR-ed in, which relies on the array starting out as zeros. The zeros left
        // behind the last character are the end mark that toString() looks for.
        key.packed[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? code << 4 : code);
    }
    key.made = 1;
    return key;
}

// Reverses FromText(): stops at the first zero code, or at kMaxLength when the text fills the
// whole array and has no end mark.
QString TransactionTableModel::DateSortKey::toString() const
{
    QString text;
    for (size_t i = 0; i < kMaxLength; ++i) {
        const int code{i % 2 == 0 ? packed[i / 2] >> 4 : packed[i / 2] & 0x0F};
        if (code == 0) break;
        text += code == 1 ? QChar(u'-') : QChar(char16_t(u'0' + code - 2));
    }
    return text;
}

// Gives a sort the packed key directly, without building the text that the edit role returns. The
// row must exist, and the reference must not be kept across a change of rows.
const TransactionTableModel::DateSortKey& TransactionTableModel::dateSortKey(int row) const
{
    assert(row >= 0 && row < m_priv->size());
    return m_priv->dateKey(row);
}

// Although const, this is where a row's status gets refreshed, so it may call into the wallet.
// Repeated calls for a row already read at this tip cost only a look at its state. Rows or columns
// out of range give an invalid index.
QModelIndex TransactionTableModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || column < 0 || column >= columnCount()) return {};
    TransactionRecord* rec{m_priv->index(m_wallet_model->wallet(), row)};
    if (!rec) return {};
    return createIndex(row, column, rec);
}
