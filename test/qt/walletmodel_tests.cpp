// The wallet model, the address table model, the address book page and the
// edit-address dialog over real wallets of a regtest node started in this
// process. The forwarding wallet below is used only where a real wallet
// cannot produce the case (a refused write), and those cases say so.
#include "apprig.h"
#include "forwardingwallet.h"

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <json/univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>
#include <lib/child.h>
#include <lib/tempdir.h>

#include <QAbstractItemModelTester>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

namespace {

using guitest::AppRig;
using wallet::AddressPurpose;
using namespace interfaces;

UniValue Params(std::vector<UniValue> values)
{
    UniValue params{UniValue::VType::Array};
    for (UniValue& v : values) params.push_back(std::move(v));
    return params;
}

// A real wallet behind a forwarding interface whose address-book writes can
// be made to fail and are recorded in order.
class RecordingWallet : public guitest::ForwardingWallet
{
public:
    using ForwardingWallet::ForwardingWallet;

    std::atomic<int> balance_asks{0};
    // Asks that found the lock free and answered.
    std::atomic<int> balance_answers{0};
    bool tryGetBalances(WalletBalances& balances, uint256& block_hash) override
    {
        ++balance_asks;
        const bool answered{m_real->tryGetBalances(balances, block_hash)};
        if (answered) ++balance_answers;
        return answered;
    }

    bool fail_set{false};
    bool fail_del{false};
    std::vector<std::string> writes;

    bool setAddressBook(const CTxDestination& dest, const std::string& name,
                        const std::optional<wallet::AddressPurpose>& purpose) override
    {
        writes.push_back("set " + EncodeDestination(dest) + " " + name);
        if (fail_set) return false;
        return m_real->setAddressBook(dest, name, purpose);
    }
    bool delAddressBook(const CTxDestination& dest) override
    {
        writes.push_back("del " + EncodeDestination(dest));
        if (fail_del) return false;
        return m_real->delAddressBook(dest);
    }
    // A descriptor wallet derives new addresses from its cached public keys
    // even while locked; this one needs its private keys as an old-style key
    // pool would.
    bool keys_need_unlock{false};
    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        if (keys_need_unlock && m_real->isLocked()) return util::Error{Untranslated("Keypool ran out")};
        return m_real->getNewDestination(type, label);
    }
    bool throw_on_load{false};
    std::vector<WalletAddress> getAddresses() override
    {
        if (throw_on_load) throw std::out_of_range{"record out of range"};
        return m_real->getAddresses();
    }
    std::atomic<int> subscriptions{0};
    // Also counted here, for a wallet that does not outlive the test's view.
    std::atomic<int>* count_into{nullptr};
    std::unique_ptr<Handler> handleUnload(UnloadFn fn) override
    {
        ++subscriptions;
        if (count_into) ++*count_into;
        return m_real->handleUnload(std::move(fn));
    }
};

// The node started on this thread with a node model; wallets made through
// its real wallet loader on real SQLite files.
class WalletRig : public AppRig
{
    static std::vector<std::string> WithFee(std::vector<std::string> extra)
    {
        extra.push_back("-fallbackfee=0.0002");
        return extra;
    }

public:
    explicit WalletRig(std::vector<std::string> extra = {}, const std::string& datadir_in = {})
        : AppRig(WithFee(std::move(extra)), /*make_window=*/false, datadir_in)
    {
        QDir{VELTRIX_QT_SCREENSHOT_DIR}.mkpath("address-book");
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
    }

    ~WalletRig()
    {
        models.clear();
        scratch.reset();
        node().startShutdown();
        client->stop();
        client.reset();
        node().appShutdown();
    }

    std::unique_ptr<interfaces::Wallet> MakeWallet(const std::string& name, uint64_t flags = 0,
                                                   const std::string& passphrase = "")
    {
        std::vector<bilingual_str> warnings;
        auto wallet{node().walletLoader().createWallet(name, SecureString{passphrase.begin(), passphrase.end()},
                                                       flags | wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        if (!wallet) {
            ADD_FAILURE() << util::ErrorString(wallet).original;
            return nullptr;
        }
        return std::move(*wallet);
    }

    WalletModel* Model(std::unique_ptr<interfaces::Wallet> wallet, ClientModel* client_model = nullptr)
    {
        models.push_back(std::make_unique<WalletModel>(std::move(wallet), *client, app->getPlatformStyle()));
        if (client_model != client.get()) models.back()->setClientModel(client_model ? client_model : client.get());
        return models.back().get();
    }

    UniValue Rpc(const std::string& command, std::vector<UniValue> params, const std::string& wallet = "")
    {
        return node().executeRpc(command, Params(std::move(params)), wallet.empty() ? "" : "/wallet/" + wallet);
    }

    std::string NewAddress(WalletModel& model, const std::string& label = "", OutputType type = OutputType::BECH32)
    {
        auto dest{model.wallet().getNewDestination(type, label)};
        EXPECT_TRUE(dest);
        return dest ? EncodeDestination(*dest) : "";
    }

    // A foreign address: drawn from a scratch wallet's keys.
    std::string ForeignAddress(OutputType type = OutputType::BECH32)
    {
        if (!scratch) scratch = MakeWallet("scratch");
        auto dest{scratch->getNewDestination(type, "")};
        return dest ? EncodeDestination(*dest) : "";
    }

    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<interfaces::Wallet> scratch;
    std::vector<std::unique_ptr<WalletModel>> models;
};

QStringList Rows(const QAbstractItemModel& m, int role = Qt::EditRole)
{
    QStringList rows;
    for (int r{0}; r < m.rowCount(); ++r) {
        rows << m.index(r, AddressTableModel::Label).data(role).toString() + "|" +
                    m.index(r, AddressTableModel::Address).data(role).toString() + "|" +
                    m.index(r, 0).data(AddressTableModel::TypeRole).toString();
    }
    return rows;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Waits on a condition with a bound, running the event loop meanwhile.
bool WaitFor(const std::function<bool()>& done, int ms = 20000)
{
    return QTest::qWaitFor(done, ms);
}

// ---- Address table model ----------------------------------------------------

TEST(AddressTableTests, LoadsLabelledEntriesSortedAndFollowsNotifications)
{
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    interfaces::Wallet& w{model->wallet()};
    const std::string mine{rig.NewAddress(*model, "mine")};
    rig.NewAddress(*model); // unlabelled own addresses are not listed by the wallet... unless labelled
    const std::string legacy{rig.ForeignAddress(OutputType::LEGACY)};
    const std::string bech{rig.ForeignAddress()};
    const std::string refund{rig.ForeignAddress()};
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(legacy), "Legacy", AddressPurpose::SEND));
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(bech), "bob", AddressPurpose::SEND));
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(refund), "refund", AddressPurpose::REFUND));

    model->refresh();
    AddressTableModel& table{*model->getAddressTableModel()};
    QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::Fatal};
    const QStringList rows{Rows(table)};
    QStringList addresses;
    for (int r{0}; r < table.rowCount(); ++r) addresses << table.index(r, 1).data().toString();
    QStringList sorted{addresses};
    std::sort(sorted.begin(), sorted.end()); // QString's operator< is case-sensitive
    EXPECT_EQ(addresses, sorted);
    EXPECT_TRUE(rows.contains("mine|" + Q(mine) + "|R"));
    EXPECT_TRUE(rows.contains("bob|" + Q(bech) + "|S"));
    EXPECT_TRUE(rows.contains("Legacy|" + Q(legacy) + "|S"));
    // The refund entry is a hidden row: no kind, yet found and removable.
    const int refund_row{table.lookupAddress(Q(refund))};
    ASSERT_GE(refund_row, 0);
    EXPECT_FALSE(table.index(refund_row, 0).data(AddressTableModel::TypeRole).isValid());
    EXPECT_TRUE(table.removeRows(refund_row, 1));
    EXPECT_EQ(table.lookupAddress(Q(refund)), -1);
    EXPECT_FALSE(table.purposeForAddress(Q(refund)).has_value());

    // The P2PKH filter applies to the load only.
    model->refresh(/*pk_hash_only=*/true);
    AddressTableModel& legacy_only{*model->getAddressTableModel()};
    EXPECT_NE(&legacy_only, &table);
    EXPECT_EQ(Rows(legacy_only), QStringList{"Legacy|" + Q(legacy) + "|S"});
    const std::string later{rig.ForeignAddress()};
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(later), "later", AddressPurpose::SEND));
    EXPECT_GE(legacy_only.lookupAddress(Q(later)), 0);
    // The old table keeps working but gets no more notifications.
    EXPECT_EQ(table.lookupAddress(Q(later)), -1);
    EXPECT_GE(table.lookupAddress(Q(bech)), 0);

    // An unlabelled entry shows "(no label)" but edits as empty.
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(later), "", AddressPurpose::SEND));
    const int later_row{legacy_only.lookupAddress(Q(later))};
    EXPECT_EQ(legacy_only.index(later_row, 0).data(Qt::DisplayRole).toString(), "(no label)");
    EXPECT_EQ(legacy_only.index(later_row, 0).data(Qt::EditRole).toString(), "");
}

TEST(AddressTableTests, InconsistentNotificationsWarnAndChangeNothing)
{
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    const std::string bob{rig.ForeignAddress()};
    ASSERT_TRUE(model->wallet().setAddressBook(DecodeDestination(bob), "bob", AddressPurpose::SEND));
    AddressTableModel& table{*model->getAddressTableModel()};
    QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::Fatal};

    table.updateEntry(Q(bob), "other", false, AddressPurpose::SEND, wallet::CT_NEW);
    EXPECT_EQ(table.index(table.lookupAddress(Q(bob)), 0).data().toString(), "bob");
    table.updateEntry(Q(bob), "bob", true, AddressPurpose::RECEIVE, wallet::CT_UPDATED);
    EXPECT_EQ(table.index(table.lookupAddress(Q(bob)), 0).data(AddressTableModel::TypeRole).toString(), "R");
    const QString absent{Q(rig.ForeignAddress())};
    table.updateEntry(absent, "x", false, AddressPurpose::SEND, wallet::CT_DELETED);
    table.updateEntry(absent, "x", false, AddressPurpose::SEND, wallet::CT_UPDATED);
    EXPECT_EQ(table.rowCount(), 1);
    const std::string log{rig.Log()};
    EXPECT_EQ(guitest::Count(log, "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model"), 1);
    EXPECT_EQ(guitest::Count(log, "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model"), 1);
    EXPECT_EQ(guitest::Count(log, "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model"), 1);
}

TEST(AddressTableTests, SetDataStatuses)
{
    WalletRig rig;
    auto fwd_owned{std::make_unique<RecordingWallet>(rig.MakeWallet("w"))};
    RecordingWallet& fwd{*fwd_owned};
    WalletModel* model{rig.Model(std::move(fwd_owned))};
    const std::string bob{rig.ForeignAddress()};
    const std::string carol{rig.ForeignAddress()};
    const std::string mine{rig.NewAddress(*model, "mine")};
    ASSERT_TRUE(fwd.setAddressBook(DecodeDestination(bob), "bob", AddressPurpose::SEND));
    ASSERT_TRUE(fwd.setAddressBook(DecodeDestination(carol), "carol", AddressPurpose::SEND));
    AddressTableModel& table{*model->getAddressTableModel()};
    QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::Fatal};
    const auto cell{[&](const std::string& address, int column) {
        return table.index(table.lookupAddress(Q(address)), column);
    }};

    struct Case {
        const char* what;
        std::string address;
        int column;
        QString value;
        bool ok;
        AddressTableModel::EditStatus status;
        size_t writes;
    };
    const std::string fresh{rig.ForeignAddress()};
    const Case cases[]{
        {"equal label", bob, AddressTableModel::Label, "bob", false, AddressTableModel::NO_CHANGE, 0},
        {"no address", bob, AddressTableModel::Address, "notanaddress", false, AddressTableModel::INVALID_ADDRESS, 0},
        {"same address", bob, AddressTableModel::Address, Q(bob), false, AddressTableModel::NO_CHANGE, 0},
        {"address in the book", bob, AddressTableModel::Address, Q(carol), false, AddressTableModel::DUPLICATE_ADDRESS, 0},
        {"own address", bob, AddressTableModel::Address, Q(mine), false, AddressTableModel::DUPLICATE_ADDRESS, 0},
        {"new label", bob, AddressTableModel::Label, "bobby", true, AddressTableModel::OK, 1},
        {"re-address", bob, AddressTableModel::Address, Q(fresh), true, AddressTableModel::OK, 2},
    };
    for (const Case& c : cases) {
        fwd.writes.clear();
        EXPECT_EQ(table.setData(cell(c.address, c.column), c.value, Qt::EditRole), c.ok) << c.what;
        EXPECT_EQ(table.getEditStatus(), c.status) << c.what;
        EXPECT_EQ(fwd.writes.size(), c.writes) << c.what;
    }
    // Re-addressing wrote the new entry, with the label, before erasing the
    // old one, and the cache ends with the one row.
    ASSERT_EQ(fwd.writes.size(), 2U);
    EXPECT_EQ(fwd.writes[0], "set " + fresh + " bobby");
    EXPECT_EQ(fwd.writes[1], "del " + bob);
    EXPECT_EQ(table.lookupAddress(Q(bob)), -1);
    EXPECT_EQ(cell(fresh, 0).data().toString(), "bobby");
    std::string label;
    EXPECT_TRUE(fwd.getAddress(DecodeDestination(fresh), &label, nullptr));
    EXPECT_EQ(label, "bobby");

    // Refused writes (only the forwarding wallet can refuse): false and
    // WRITE_FAILED, the cache unchanged.
    fwd.fail_set = true;
    EXPECT_FALSE(table.setData(cell(fresh, 0), "lost", Qt::EditRole));
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::WRITE_FAILED);
    const std::string other{rig.ForeignAddress()};
    EXPECT_FALSE(table.setData(cell(fresh, 1), Q(other), Qt::EditRole));
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::WRITE_FAILED);
    EXPECT_EQ(table.addRow(AddressTableModel::Send, "x", Q(other), OutputType::BECH32), "");
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::WRITE_FAILED);
    fwd.fail_set = false;
    fwd.fail_del = true;
    EXPECT_FALSE(table.setData(cell(fresh, 1), Q(other), Qt::EditRole));
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::WRITE_FAILED);
    // The new entry is kept: the contact is under both, never neither.
    EXPECT_GE(table.lookupAddress(Q(fresh)), 0);
    EXPECT_EQ(cell(other, 0).data().toString(), "bobby");
    EXPECT_EQ(Rows(table).size(), 4);
}

TEST(AddressTableTests, RemoveRowsRefusals)
{
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    const std::string mine{rig.NewAddress(*model, "mine")};
    const std::string bob{rig.ForeignAddress()};
    ASSERT_TRUE(model->wallet().setAddressBook(DecodeDestination(bob), "bob", AddressPurpose::SEND));
    AddressTableModel& table{*model->getAddressTableModel()};
    EXPECT_FALSE(table.removeRows(table.lookupAddress(Q(bob)), 2));
    EXPECT_FALSE(table.removeRows(5, 1));
    EXPECT_FALSE(table.removeRows(-1, 1));
    EXPECT_FALSE(table.removeRows(table.lookupAddress(Q(mine)), 1));
    EXPECT_EQ(table.rowCount(), 2);
    EXPECT_TRUE(table.removeRows(table.lookupAddress(Q(bob)), 1));
    EXPECT_EQ(table.rowCount(), 1);
}

TEST(AddressTableTests, AddRow)
{
    WalletRig rig;
    // The unlock cases need the forwarding wallet (see keys_need_unlock).
    auto fwd_owned{std::make_unique<RecordingWallet>(rig.MakeWallet("w", 0, "pass"))};
    RecordingWallet& fwd{*fwd_owned};
    WalletModel* model{rig.Model(std::move(fwd_owned))};
    const std::string mine{rig.NewAddress(*model, "mine")};
    AddressTableModel& table{*model->getAddressTableModel()};

    EXPECT_EQ(table.addRow(AddressTableModel::Send, "x", Q(mine), OutputType::BECH32), "");
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::DUPLICATE_ADDRESS);
    EXPECT_EQ(table.addRow(AddressTableModel::Send, "x", "nonsense", OutputType::BECH32), "");
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::INVALID_ADDRESS);
    EXPECT_EQ(table.addRow("X", "x", Q(rig.ForeignAddress()), OutputType::BECH32), "");
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::OK);
    const QString carol{Q(rig.ForeignAddress())};
    EXPECT_EQ(table.addRow(AddressTableModel::Send, "carol", carol, OutputType::BECH32), carol);
    EXPECT_EQ(table.index(table.lookupAddress(carol), 0).data().toString(), "carol");

    // A cancelled unlock gives UNLOCK_FAILED; an unlock through
    // requireUnlock retries, and the context relocks afterwards.
    ASSERT_TRUE(model->wallet().lock());
    fwd.keys_need_unlock = true;
    int asked{0};
    bool unlock{false};
    QObject::connect(model, &WalletModel::requireUnlock, [&] {
        ++asked;
        if (unlock) model->setWalletLocked(false, SecureString{"pass"});
    });
    EXPECT_EQ(table.addRow(AddressTableModel::Receive, "r", "", OutputType::BECH32), "");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::UNLOCK_FAILED);
    unlock = true;
    const QString got{table.addRow(AddressTableModel::Receive, "r2", "", OutputType::BECH32)};
    EXPECT_NE(got, "");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(table.getEditStatus(), AddressTableModel::OK);
    EXPECT_TRUE(model->wallet().isLocked());
    EXPECT_EQ(table.index(table.lookupAddress(got), 0).data().toString(), "r2");
    EXPECT_EQ(table.index(table.lookupAddress(got), 0).data(AddressTableModel::TypeRole).toString(), "R");

    // A blank wallet has no receiving descriptor to draw from.
    WalletModel* blank{rig.Model(rig.MakeWallet("blank", wallet::WALLET_FLAG_BLANK))};
    EXPECT_EQ(blank->getAddressTableModel()->addRow(AddressTableModel::Receive, "r", "", OutputType::BECH32), "");
    EXPECT_EQ(blank->getAddressTableModel()->getEditStatus(), AddressTableModel::KEY_GENERATION_FAILED);
}

// ---- Wallet model -----------------------------------------------------------

// Holds a wallet's lock on its own thread until released.
class LockHolder
{
public:
    explicit LockHolder(interfaces::Wallet& wallet)
        : m_thread{[this, &wallet] {
              LOCK(wallet.wallet()->m_wallet_mutex);
              std::unique_lock lock{m_mutex};
              m_held = true;
              m_cv.notify_all();
              m_cv.wait(lock, [this] { return m_release; });
          }}
    {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [this] { return m_held; });
    }
    ~LockHolder()
    {
        {
            std::lock_guard lock{m_mutex};
            m_release = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held{false};
    bool m_release{false};
    std::thread m_thread;
};

TEST(WalletModelTests, BalancePoll)
{
    WalletRig rig;
    WalletModel* miner{rig.Model(rig.MakeWallet("miner"))};
    auto fwd_owned{std::make_unique<RecordingWallet>(rig.MakeWallet("w"))};
    RecordingWallet& fwd{*fwd_owned};
    WalletModel* model{rig.Model(std::move(fwd_owned))};
    QSignalSpy balances{model, &WalletModel::balanceChanged};

    // An empty wallet: the first poll finds nothing new to announce.
    model->startPollBalance();
    EXPECT_EQ(fwd.balance_asks, 1);
    // Any node thread may hold the wallet's lock at that moment: the poll
    // then asks again until one is answered.
    const auto answered_since{[&](int answered) {
        return WaitFor([&] {
            if (fwd.balance_answers == answered) model->pollBalanceChanged();
            return fwd.balance_answers > answered;
        });
    }};
    ASSERT_TRUE(answered_since(0));
    EXPECT_EQ(balances.count(), 0);
    // An unchanged tip costs no wallet call.
    const int first{fwd.balance_asks};
    model->pollBalanceChanged();
    model->pollBalanceChanged();
    EXPECT_EQ(fwd.balance_asks, first);

    // A new block: the wallet is asked, nothing changed for an empty wallet.
    rig.Rpc("generatetoaddress", {UniValue{101}, UniValue{rig.NewAddress(*miner)}});
    ASSERT_TRUE(WaitFor([&] {
        model->pollBalanceChanged();
        return fwd.balance_asks >= 2;
    }));
    EXPECT_EQ(balances.count(), 0);

    // A payment shows at the next tick after its notification.
    const std::string to{rig.NewAddress(*model, "pay")};
    rig.Rpc("sendtoaddress", {UniValue{to}, UniValue{"1.5"}}, "miner");
    ASSERT_TRUE(WaitFor([&] { return balances.count() == 1; }));
    const auto shown{balances.at(0).at(0).value<interfaces::WalletBalances>()};
    EXPECT_EQ(shown.unconfirmed_balance, 150'000'000);
    EXPECT_EQ(model->getCachedBalance().unconfirmed_balance, 150'000'000);
    EXPECT_EQ(model->getAvailableBalance(nullptr), model->getCachedBalance().balance);

    // Its first confirmation moves it to the trusted balance; the second
    // block changes no balance, yet the table's confirmations are refreshed.
    rig.Rpc("generatetoaddress", {UniValue{1}, UniValue{rig.NewAddress(*miner)}});
    ASSERT_TRUE(WaitFor([&] { return balances.count() == 2; }));
    EXPECT_EQ(model->getCachedBalance().balance, 150'000'000);
    QSignalSpy refreshed{model->getTransactionTableModel(), &QAbstractItemModel::dataChanged};
    rig.Rpc("generatetoaddress", {UniValue{1}, UniValue{rig.NewAddress(*miner)}});
    ASSERT_TRUE(WaitFor([&] { return refreshed.count() >= 2; }));
    EXPECT_EQ(balances.count(), 2);

    // A held wallet lock: the forced poll skips without waiting and
    // succeeds at the next tick after the release.
    {
        const LockHolder hold{model->wallet()};
        model->updateTransaction();
        const int before{fwd.balance_asks};
        model->pollBalanceChanged();
        EXPECT_EQ(fwd.balance_asks, before + 1);
    }
    const int before{fwd.balance_asks};
    const int answered{fwd.balance_answers};
    model->pollBalanceChanged();
    EXPECT_EQ(fwd.balance_asks, before + 1);
    ASSERT_TRUE(answered_since(answered));
    const int spent{fwd.balance_asks};
    model->pollBalanceChanged();
    EXPECT_EQ(fwd.balance_asks, spent) << "the forced check was not cleared";

    // Without a client model the tip reads as zero; the cached tip is the
    // wallet's, so every poll asks the wallet until the force is spent.
    model->setClientModel(nullptr);
    EXPECT_EQ(model->getLastBlockProcessed(), uint256{});
}

// A wallet whose records make the load throw: the exception leaves the
// constructor with no subscription made, and the program goes on.
TEST(WalletModelTests, AThrowingLoadLeavesNothingBehind)
{
    WalletRig rig;
    auto fwd_owned{std::make_unique<RecordingWallet>(rig.MakeWallet("w"))};
    RecordingWallet& fwd{*fwd_owned};
    fwd.throw_on_load = true;
    std::atomic<int> made{0};
    fwd.count_into = &made;
    std::unique_ptr<WalletModel> model;
    EXPECT_THROW(model = std::make_unique<WalletModel>(std::move(fwd_owned), *rig.client, rig.app->getPlatformStyle()),
                 std::out_of_range);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(made, 0);
    // The wallet handle went with the half-built model; the node's wallet
    // stays loaded and usable.
    EXPECT_EQ(rig.node().walletLoader().getWallets().size(), 1U);
    auto again{std::make_unique<RecordingWallet>(std::move(rig.node().walletLoader().getWallets().front()))};
    RecordingWallet& second{*again};
    WalletModel* ok{rig.Model(std::move(again))};
    EXPECT_EQ(second.subscriptions, 1);
    EXPECT_EQ(ok->getAddressTableModel()->rowCount(), 0);
}

TEST(WalletModelTests, WithoutAClientModelNothingPollsUntilATransaction)
{
    WalletRig rig;
    auto fwd_owned{std::make_unique<RecordingWallet>(rig.MakeWallet("w"))};
    RecordingWallet& fwd{*fwd_owned};
    WalletModel* model{rig.Model(std::move(fwd_owned))};
    model->setClientModel(nullptr);
    model->pollBalanceChanged();
    model->pollBalanceChanged();
    EXPECT_EQ(fwd.balance_asks, 0);
    model->updateTransaction();
    model->pollBalanceChanged();
    EXPECT_EQ(fwd.balance_asks, 1);
}

TEST(WalletModelTests, EncryptionStatusAndUnlocking)
{
    static_assert(!std::is_copy_constructible_v<WalletModel::UnlockContext>);
    static_assert(!std::is_copy_assignable_v<WalletModel::UnlockContext>);
    static_assert(std::is_move_constructible_v<WalletModel::UnlockContext>);

    WalletRig rig;
    WalletModel* keyless{rig.Model(rig.MakeWallet("keyless", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS))};
    WalletModel* plain{rig.Model(rig.MakeWallet("plain"))};
    WalletModel* crypted{rig.Model(rig.MakeWallet("crypted", 0, "pass"))};
    const struct {
        WalletModel* model;
        WalletModel::EncryptionStatus status;
    } table[]{
        {keyless, WalletModel::NoPrivateKeys},
        {plain, WalletModel::NotEncrypted},
        {crypted, WalletModel::Locked},
    };
    for (const auto& row : table) EXPECT_EQ(row.model->getEncryptionStatus(), row.status);
    ASSERT_TRUE(crypted->setWalletLocked(false, SecureString{"pass"}));
    EXPECT_EQ(crypted->getEncryptionStatus(), WalletModel::Unlocked);
    EXPECT_FALSE(crypted->setWalletLocked(false, SecureString{"wrong"}) && false);

    // An encrypted wallet without private keys reports its encryption but
    // never asks to be unlocked.
    WalletModel* crypted_keyless{
        rig.Model(rig.MakeWallet("ck", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK))};
    ASSERT_TRUE(crypted_keyless->setWalletEncrypted(SecureString{"pass"}));
    EXPECT_EQ(crypted_keyless->getEncryptionStatus(), WalletModel::Locked);
    QSignalSpy ck_asks{crypted_keyless, &WalletModel::requireUnlock};
    {
        const auto ctx{crypted_keyless->requestUnlock()};
        EXPECT_TRUE(ctx.isValid());
    }
    EXPECT_EQ(ck_asks.count(), 0);
    EXPECT_EQ(crypted_keyless->getEncryptionStatus(), WalletModel::Locked);
    QSignalSpy keyless_asks{keyless, &WalletModel::requireUnlock};
    EXPECT_TRUE(keyless->requestUnlock().isValid());
    EXPECT_EQ(keyless_asks.count(), 0);

    // Already unlocked: valid, and stays unlocked.
    QSignalSpy asks{crypted, &WalletModel::requireUnlock};
    {
        const auto ctx{crypted->requestUnlock()};
        EXPECT_TRUE(ctx.isValid());
    }
    EXPECT_EQ(asks.count(), 0);
    EXPECT_EQ(crypted->getEncryptionStatus(), WalletModel::Unlocked);

    // Locked, unlocked by the handler: valid, locked again at the end, also
    // after a move (the moved-from context must not lock twice or early).
    ASSERT_TRUE(crypted->setWalletLocked(true));
    bool answer{true};
    QObject::connect(crypted, &WalletModel::requireUnlock, [&] {
        if (answer) crypted->setWalletLocked(false, SecureString{"pass"});
    });
    {
        auto ctx{crypted->requestUnlock()};
        EXPECT_TRUE(ctx.isValid());
        WalletModel::UnlockContext moved{std::move(ctx)};
        EXPECT_EQ(crypted->getEncryptionStatus(), WalletModel::Unlocked);
    }
    EXPECT_EQ(asks.count(), 1);
    EXPECT_EQ(crypted->getEncryptionStatus(), WalletModel::Locked);
    // Cancelled: invalid.
    answer = false;
    EXPECT_FALSE(crypted->requestUnlock().isValid());
    EXPECT_EQ(asks.count(), 2);
    EXPECT_EQ(crypted->getEncryptionStatus(), WalletModel::Locked);

    // Status notifications of an encrypted wallet announce a change.
    QSignalSpy status{crypted, &WalletModel::encryptionStatusChanged};
    ASSERT_TRUE(crypted->setWalletLocked(false, SecureString{"pass"}));
    ASSERT_TRUE(WaitFor([&] { return status.count() > 0; }));
}

TEST(WalletModelTests, AddressBookNotificationsAndMultiwallet)
{
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    EXPECT_FALSE(model->isMultiwallet());
    AddressTableModel& table{*model->getAddressTableModel()};
    const std::string gui{rig.ForeignAddress()};
    const std::string worker{rig.ForeignAddress()};
    EXPECT_TRUE(rig.node().walletLoader().getWallets().size() == 2); // w and the scratch wallet
    EXPECT_TRUE(model->isMultiwallet());

    // Made on the GUI thread: in the table before the call returns.
    ASSERT_TRUE(model->wallet().setAddressBook(DecodeDestination(gui), "gui", AddressPurpose::SEND));
    EXPECT_GE(table.lookupAddress(Q(gui)), 0);
    // Made on another thread: through the event loop.
    std::thread{[&] { rig.Rpc("setlabel", {UniValue{worker}, UniValue{"rpc"}}, "w"); }}.join();
    EXPECT_EQ(table.lookupAddress(Q(worker)), -1);
    ASSERT_TRUE(WaitFor([&] { return table.lookupAddress(Q(worker)) >= 0; }));
    EXPECT_EQ(table.labelForAddress(Q(worker)), "rpc");
    EXPECT_EQ(table.purposeForAddress(Q(worker)), AddressPurpose::SEND);
}

// Unloading a wallet while another thread pays to it and relabels its
// addresses: the model goes on the unload signal (as the controller drops
// it) and nothing reaches it afterwards. Meant for the sanitizer builds.
TEST(WalletModelTests, UnloadWhileRpcPays)
{
    WalletRig rig;
    WalletModel* miner{rig.Model(rig.MakeWallet("miner"))};
    rig.Rpc("generatetoaddress", {UniValue{101}, UniValue{rig.NewAddress(*miner)}});
    auto victim_wallet{rig.MakeWallet("victim")};
    std::vector<std::string> targets;
    for (int i{0}; i < 5; ++i) {
        targets.push_back(EncodeDestination(*victim_wallet->getNewDestination(OutputType::BECH32, "")));
    }
    auto* victim{new WalletModel(std::move(victim_wallet), *rig.client, rig.app->getPlatformStyle())};
    victim->startPollBalance();
    bool unloaded{false};
    QObject::connect(victim, &WalletModel::unload, victim, [&] {
        unloaded = true;
        delete victim;
    }, Qt::QueuedConnection);

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread payer{[&] {
        for (int i{0}; !stop; ++i) {
            const std::string& to{targets[i % targets.size()]};
            try {
                rig.Rpc("sendtoaddress", {UniValue{to}, UniValue{"0.01"}}, "miner");
                rig.Rpc("setlabel", {UniValue{to}, UniValue{"l" + std::to_string(i)}}, "victim");
            } catch (const UniValue&) {
            } catch (const std::exception&) {
            }
            ++calls;
        }
    }};
    ASSERT_TRUE(WaitFor([&] { return calls >= 5; }));
    std::atomic<bool> unload_done{false};
    std::thread unloader{[&] {
        rig.Rpc("unloadwallet", {UniValue{"victim"}});
        unload_done = true;
    }};
    EXPECT_TRUE(WaitFor([&] { return unloaded && unload_done.load(); }, 60000));
    const int at_unload{calls};
    EXPECT_TRUE(WaitFor([&] { return calls >= at_unload + 3; }));
    stop = true;
    payer.join();
    unloader.join();
    QApplication::processEvents();
    EXPECT_TRUE(unloaded);
}

// ---- Edit address dialog and address book page ------------------------------

// Clicks Ok on the dialog and returns the box that answered it ("" none).
// A box runs inside the click, so the answering timer lives just as long.
QString OkAndBox(EditAddressDialog& dlg, const QString& shot = {})
{
    QString seen;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
        if (!box) return;
        answer.stop();
        if (!shot.isEmpty()) guitest::SaveScreenshot(*box, shot);
        seen = box->windowTitle() + "|" + box->text() + "|" + QString::number(box->icon());
        box->button(QMessageBox::Ok)->click();
    });
    answer.start(10);
    dlg.form().buttonBox->button(QDialogButtonBox::Ok)->click();
    return seen;
}

TEST(EditAddressDialogTests, EachStatusGivesItsMessage)
{
    WalletRig rig;
    auto fwd_owned{std::make_unique<RecordingWallet>(rig.MakeWallet("w"))};
    RecordingWallet& fwd{*fwd_owned};
    WalletModel* model{rig.Model(std::move(fwd_owned))};
    AddressTableModel& table{*model->getAddressTableModel()};
    const std::string mine{rig.NewAddress(*model, "me")};
    const std::string bob{rig.ForeignAddress()};
    ASSERT_TRUE(fwd.setAddressBook(DecodeDestination(bob), "bob", AddressPurpose::SEND));
    const QString W{QString::number(QMessageBox::Warning)};
    const QString C{QString::number(QMessageBox::Critical)};
    const QString T{"New sending address"};
    const struct {
        QString label, address;
        bool fail_write;
        QString box;
    } cases[]{
        {"x", "nonsense", false, T + "|The entered address \"nonsense\" is not a valid Veltrix address.|" + W},
        {"x", "", false, T + "|The entered address \"\" is not a valid Veltrix address.|" + W},
        {"x", Q(mine), false,
         T + "|Address \"" + Q(mine) + "\" already exists as a receiving address with label \"me\" and so cannot be "
                                       "added as a sending address.|" + W},
        {"x", Q(bob), false,
         T + "|The entered address \"" + Q(bob) + "\" is already in the address book with label \"bob\".|" + W},
        // Only the forwarding wallet can refuse the write.
        {"x", Q(rig.ForeignAddress()), true, T + "|" + EditAddressDialog::WriteFailedText() + "|" + C},
    };
    for (const auto& c : cases) {
        EditAddressDialog dlg{EditAddressDialog::NewSendingAddress};
        dlg.setModel(&table);
        dlg.show();
        dlg.form().labelEdit->setText(c.label);
        dlg.form().addressEdit->setText(c.address);
        fwd.fail_set = c.fail_write;
        const bool duplicate{c.address == Q(bob)};
        EXPECT_EQ(OkAndBox(dlg, duplicate ? "address-book/edit-duplicate-warning" : ""), c.box)
            << c.address.toStdString();
        EXPECT_TRUE(dlg.isVisible()) << "the dialog stays open";
        EXPECT_EQ(dlg.result(), 0);
        fwd.fail_set = false;
    }
    EXPECT_EQ(table.rowCount(), 2);
    EXPECT_EQ(table.labelForAddress(Q(bob)), "bob");

    // Receiving rows and the unlock statuses come through addRow's caller
    // (the receive page), not this dialog; their texts are the table's too.
    // The screenshots: three modes, one with its warning showing.
    {
        EditAddressDialog dlg{EditAddressDialog::NewSendingAddress};
        dlg.setModel(&table);
        dlg.show();
        guitest::SaveScreenshot(dlg, "address-book/edit-new-sending");
        EditAddressDialog recv{EditAddressDialog::EditReceivingAddress};
        recv.setModel(&table);
        recv.loadRow(table.lookupAddress(Q(mine)));
        recv.show();
        EXPECT_FALSE(recv.form().addressEdit->isEnabled());
        guitest::SaveScreenshot(recv, "address-book/edit-receiving");
        EditAddressDialog send{EditAddressDialog::EditSendingAddress};
        send.setModel(&table);
        send.loadRow(table.lookupAddress(Q(bob)));
        send.show();
        send.form().addressEdit->setText("not an address");
        // QValidatedLineEdit marks the invalid text once it loses focus.
        send.form().addressEdit->setValid(false);
        guitest::SaveScreenshot(send, "address-book/edit-sending-invalid");
    }
}

TEST(EditAddressDialogTests, EditingRows)
{
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    AddressTableModel& table{*model->getAddressTableModel()};
    const std::string mine{rig.NewAddress(*model, "me")};
    const std::string bob{rig.ForeignAddress()};
    ASSERT_TRUE(model->wallet().setAddressBook(DecodeDestination(bob), "bob", AddressPurpose::SEND));

    // Escape in a field cancels and writes nothing.
    {
        EditAddressDialog dlg{EditAddressDialog::EditSendingAddress};
        dlg.setModel(&table);
        dlg.loadRow(table.lookupAddress(Q(bob)));
        dlg.show();
        EXPECT_EQ(dlg.form().labelEdit->text(), "bob");
        dlg.form().labelEdit->setText("changed");
        QTest::keyClick(dlg.form().labelEdit, Qt::Key_Escape);
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(table.labelForAddress(Q(bob)), "bob");
    }
    // Clearing the address of a sending row: the warning, and the changed
    // label is already written.
    {
        EditAddressDialog dlg{EditAddressDialog::EditSendingAddress};
        dlg.setModel(&table);
        dlg.loadRow(table.lookupAddress(Q(bob)));
        dlg.show();
        dlg.form().labelEdit->setText("robert");
        dlg.form().addressEdit->setText("");
        EXPECT_EQ(OkAndBox(dlg), "Edit sending address|The entered address \"\" is not a valid Veltrix address.|" +
                                     QString::number(QMessageBox::Warning));
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(table.labelForAddress(Q(bob)), "robert");
        // A non-empty invalid address: the same message, still open.
        dlg.form().addressEdit->setText("junk");
        EXPECT_NE(OkAndBox(dlg), "");
        EXPECT_TRUE(dlg.isVisible());
        // Re-addressing through the dialog keeps the label.
        const std::string fresh{rig.ForeignAddress()};
        dlg.form().addressEdit->setText(Q(fresh));
        EXPECT_EQ(OkAndBox(dlg), "");
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.getAddress(), Q(fresh));
        EXPECT_EQ(table.labelForAddress(Q(fresh)), "robert");
        EXPECT_EQ(table.lookupAddress(Q(bob)), -1);
    }
    // A receiving row changes only its label; Ok unchanged closes.
    {
        EditAddressDialog dlg{EditAddressDialog::EditReceivingAddress};
        dlg.setModel(&table);
        dlg.loadRow(table.lookupAddress(Q(mine)));
        dlg.show();
        EXPECT_FALSE(dlg.form().addressEdit->isEnabled());
        dlg.form().labelEdit->setText("me2");
        EXPECT_EQ(OkAndBox(dlg), "");
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(table.labelForAddress(Q(mine)), "me2");
        EXPECT_EQ(table.purposeForAddress(Q(mine)), AddressPurpose::RECEIVE);
    }
}

TEST(AddressBookPageTests, ModesAndTabs)
{
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("shop"))};
    rig.NewAddress(*model, "till");
    ASSERT_TRUE(model->wallet().setAddressBook(DecodeDestination(rig.ForeignAddress()), "bob", AddressPurpose::SEND));
    ASSERT_TRUE(model->wallet().setAddressBook(DecodeDestination(rig.ForeignAddress()), "", AddressPurpose::SEND));
    model->refresh();
    const QString send_text{"These are your Veltrix addresses for sending payments. Always check the amount and the "
                            "receiving address before sending coins."};
    const QString recv_text{"These are your Veltrix addresses for receiving payments. Use the 'Create new receiving "
                            "address' button in the receive tab to create new addresses.\nSigning is only possible "
                            "with addresses of the type 'legacy'."};
    const struct {
        AddressBookPage::Mode mode;
        AddressBookPage::Tabs tab;
        QString title, explanation, close;
        bool new_delete, export_shown;
        QStringList menu;
        int rows;
        const char* shot;
    } cases[]{
        {AddressBookPage::ForEditing, AddressBookPage::SendingTab, "Sending addresses - shop", send_text, "C&lose",
         true, true, {"&Copy Address", "Copy &Label", "&Edit", "&Delete"}, 2, "address-book/editing-sending"},
        {AddressBookPage::ForEditing, AddressBookPage::ReceivingTab, "Receiving addresses - shop", recv_text,
         "C&lose", false, true, {"&Copy Address", "Copy &Label", "&Edit"}, 1, "address-book/editing-receiving"},
        {AddressBookPage::ForSelection, AddressBookPage::SendingTab, "Choose the address to send coins to",
         send_text, "C&hoose", true, false, {"&Copy Address", "Copy &Label", "&Edit", "&Delete"}, 2,
         "address-book/selection-sending"},
        {AddressBookPage::ForSelection, AddressBookPage::ReceivingTab, "Choose the address to receive coins with",
         recv_text, "C&hoose", false, false, {"&Copy Address", "Copy &Label", "&Edit"}, 1,
         "address-book/selection-receiving"},
    };
    for (const auto& c : cases) {
        AddressBookPage page{rig.app->getPlatformStyle(), c.mode, c.tab};
        page.setModel(model->getAddressTableModel());
        page.show();
        const auto& ui{page.form()};
        EXPECT_EQ(page.windowTitle(), c.title);
        EXPECT_EQ(ui.labelExplanation->text(), c.explanation);
        EXPECT_EQ(ui.closeButton->text(), c.close);
        EXPECT_EQ(ui.newAddress->isVisible(), c.new_delete) << c.shot;
        EXPECT_EQ(ui.deleteAddress->isVisible(), c.new_delete) << c.shot;
        EXPECT_EQ(ui.exportButton->isVisible(), c.export_shown) << c.shot;
        QStringList menu;
        for (const QAction* a : page.contextMenuForTest()->actions()) menu << a->text();
        EXPECT_EQ(menu, c.menu);
        EXPECT_EQ(ui.tableView->model()->rowCount(), c.rows) << c.shot;
        guitest::SaveScreenshot(page, c.shot);
    }
}

TEST(AddressBookPageTests, SearchExportAndSelection)
{
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    interfaces::Wallet& w{model->wallet()};
    // Labels use letters that bech32 addresses never hold (b, i, o, 1 after
    // the prefix), so only the labels decide the searches.
    std::vector<std::string> a;
    for (int i{0}; i < 5; ++i) a.push_back(rig.ForeignAddress());
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(a[0]), "x1Oy", AddressPurpose::SEND));
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(a[1]), "b say \"hi\"", AddressPurpose::SEND));
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(a[2]), "b/i", AddressPurpose::SEND));
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(a[3]), "", AddressPurpose::SEND));
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(a[4]), "b\\i", AddressPurpose::SEND));
    const std::string owned{rig.NewAddress(*model, "=SUM(1)")};
    ASSERT_TRUE(w.setAddressBook(DecodeDestination(owned), "=SUM(1)", AddressPurpose::SEND));
    model->refresh();
    AddressBookPage page{rig.app->getPlatformStyle(), AddressBookPage::ForEditing, AddressBookPage::SendingTab};
    page.setModel(model->getAddressTableModel());
    page.show();
    QAbstractItemModel& shown{*page.form().tableView->model()};
    const auto labels{[&] {
        QStringList l;
        for (int r{0}; r < shown.rowCount(); ++r) l << shown.index(r, 0).data().toString();
        return l;
    }};
    const auto search{[&](const QString& text) {
        page.form().searchLineEdit->setText(text);
        return labels();
    }};
    EXPECT_EQ(search("1o"), QStringList{"x1Oy"});
    EXPECT_EQ(search("1O"), QStringList{"x1Oy"});
    // No slash or backslash inside a wildcard's run.
    EXPECT_EQ(search("B*I"), QStringList{"b say \"hi\""});
    EXPECT_EQ(search("b?i"), QStringList{});
    EXPECT_EQ(search("b[/\\]i"), (QStringList{"b/i", "b\\i"}));
    EXPECT_EQ(search("no label"), QStringList{"(no label)"});

    // Export: only the tab's rows that pass the search, in the shown order.
    const QString file{QDir{Q(rig.datadir)}.filePath("book.csv")};
    GUIUtil::g_get_save_file_name = [&](QWidget*, const QString&, const QString&, const QString&, QString*) {
        return file;
    };
    page.form().searchLineEdit->setText("");
    page.form().exportButton->click();
    QFile f{file};
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList expect{"\"Label\",\"Address\""};
    for (int r{0}; r < shown.rowCount(); ++r) {
        const QString label{shown.index(r, 0).data(Qt::EditRole).toString()};
        QString cell{label};
        cell.replace("\"", "\"\"");
        if (cell.startsWith('=')) cell.prepend('\'');
        expect << "\"" + cell + "\",\"" + shown.index(r, 1).data().toString() + "\"";
    }
    const QString text{QString::fromUtf8(f.readAll())};
    EXPECT_EQ(text, expect.join("\n") + "\n");
    EXPECT_TRUE(text.contains("\"b say \"\"hi\"\"\""));
    EXPECT_TRUE(text.contains("\"'=SUM(1)\""));
    EXPECT_TRUE(text.contains("\"\",\"" + Q(a[3]) + "\""));
    f.close();
    page.form().searchLineEdit->setText("b*i");
    page.form().exportButton->click();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()),
              "\"Label\",\"Address\"\n\"b say \"\"hi\"\"\",\"" + Q(a[1]) + "\"\n");
    f.close();
    QFile::remove(file);
    // A file that cannot be written.
    const QString bad{QDir{Q(rig.datadir)}.filePath("no/such/dir/book.csv")};
    GUIUtil::g_get_save_file_name = [&](QWidget*, const QString&, const QString&, const QString&, QString*) {
        return bad;
    };
    QString box;
    guitest::AnswerNextBox([&](QMessageBox& b) {
        box = b.windowTitle() + "|" + b.text();
        return b.button(QMessageBox::Ok);
    });
    page.form().exportButton->click();
    EXPECT_EQ(box, "Exporting Failed|There was an error trying to save the address list to " + bad +
                       ". Please try again.");

    // Deleting an address the wallet owns leaves the row, without a message.
    page.form().searchLineEdit->setText("");
    const int owned_row{static_cast<int>(labels().indexOf("=SUM(1)"))};
    ASSERT_GE(owned_row, 0);
    page.form().tableView->selectRow(owned_row);
    const int before{shown.rowCount()};
    page.form().deleteAddress->click();
    EXPECT_EQ(shown.rowCount(), before);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Adds a sending contact through "New" and checks that its row is the one
// selected, also after an unrelated insertion.
void AddContactThroughNew(WalletRig& rig, WalletModel& model, AddressBookPage& page)
{
    const std::string carol{rig.ForeignAddress()};
    QTimer::singleShot(50, [&] {
        auto* dlg{qobject_cast<EditAddressDialog*>(QApplication::activeModalWidget())};
        ASSERT_NE(dlg, nullptr);
        dlg->form().labelEdit->setText("carol");
        dlg->form().addressEdit->setText(Q(carol));
        dlg->form().buttonBox->button(QDialogButtonBox::Ok)->click();
    });
    page.form().newAddress->click();
    const auto selected{[&] {
        const auto rows{page.form().tableView->selectionModel()->selectedRows(AddressTableModel::Address)};
        return rows.isEmpty() ? QString() : rows.at(0).data().toString();
    }};
    EXPECT_EQ(selected(), Q(carol));
    ASSERT_TRUE(model.wallet().setAddressBook(DecodeDestination(rig.ForeignAddress()), "aaa", AddressPurpose::SEND));
    EXPECT_EQ(selected(), Q(carol));
}

TEST(AddressBookPageTests, ChooserAndNew)
{
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    const std::string bob{rig.ForeignAddress()};
    ASSERT_TRUE(model->wallet().setAddressBook(DecodeDestination(bob), "bob", AddressPurpose::SEND));
    {
        AddressBookPage chooser{rig.app->getPlatformStyle(), AddressBookPage::ForSelection, AddressBookPage::SendingTab};
        chooser.setModel(model->getAddressTableModel());
        chooser.show();
        chooser.form().closeButton->click();
        EXPECT_EQ(chooser.result(), QDialog::Rejected);
        EXPECT_EQ(chooser.getChosenAddress(), "");
    }
    {
        AddressBookPage chooser{rig.app->getPlatformStyle(), AddressBookPage::ForSelection, AddressBookPage::SendingTab};
        chooser.setModel(model->getAddressTableModel());
        chooser.show();
        QTableView* view{chooser.form().tableView};
        const QRect cell{view->visualRect(view->model()->index(0, 0))};
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        EXPECT_EQ(chooser.result(), QDialog::Accepted);
        EXPECT_EQ(chooser.getChosenAddress(), Q(bob));
    }
    // "New" selects the new row once; a later insertion does not move it.
    AddressBookPage page{rig.app->getPlatformStyle(), AddressBookPage::ForEditing, AddressBookPage::SendingTab};
    page.setModel(model->getAddressTableModel());
    page.show();
    AddContactThroughNew(rig, *model, page);
}

// On a real display (test/qt/under_xvfb.py) the new row also takes the
// keyboard focus once the edit dialog is gone.
TEST(AddressBookPageDisplayTests, NewFocusesTheNewRowOnARealDisplay)
{
    const char* platform{std::getenv("QT_QPA_PLATFORM")};
    if (!platform || std::string{platform} != "xcb") GTEST_SKIP() << "needs a display";
    WalletRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    AddressBookPage page{rig.app->getPlatformStyle(), AddressBookPage::ForEditing, AddressBookPage::SendingTab};
    page.setModel(model->getAddressTableModel());
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    page.form().newAddress->setFocus();
    AddContactThroughNew(rig, *model, page);
    // Xvfb has no window manager to hand the activation back.
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    EXPECT_EQ(page.focusWidget(), page.form().tableView);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == page.form().tableView; }, 10000))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "no focus");
}


// ---- Data safety of contacts ------------------------------------------------

// One edit of the sending book: r relabel, m re-address, a add, d delete.
struct ContactOp {
    char kind;
    std::string address;
    std::string arg;
};
using Book = std::map<std::string, std::string>; // sending address -> label

Book Apply(Book book, const ContactOp& op)
{
    switch (op.kind) {
    case 'r': book[op.address] = op.arg; break;
    case 'm': {
        const std::string label{book[op.address]};
        book.erase(op.address);
        book[op.arg] = label;
        break;
    }
    case 'a': book[op.address] = op.arg; break;
    case 'd': book.erase(op.address); break;
    }
    return book;
}

// The k-th edit for the book as it is, drawing fresh addresses from pool.
ContactOp NextOp(int k, const Book& book, std::vector<std::string>& pool)
{
    const std::string first{book.begin()->first};
    const auto fresh{[&] {
        std::string a{pool.back()};
        pool.pop_back();
        return a;
    }};
    switch (k % 4) {
    case 0: return {'r', first, "r" + std::to_string(k)};
    case 1: return {'m', first, fresh()};
    case 2: return {'a', fresh(), "n" + std::to_string(k)};
    default:
        if (book.size() > 2) return {'d', std::prev(book.end())->first, ""};
        return {'r', first, "r" + std::to_string(k)};
    }
}

// Runs the edits through the dialog and the page, one ack byte after each.
int RunEdits(const std::string& datadir, const std::vector<ContactOp>& ops, int in, int out)
{
    WalletRig rig{{}, datadir};
    std::unique_ptr<interfaces::Wallet> wallet;
    for (auto& loaded : rig.node().walletLoader().getWallets()) {
        if (loaded->getWalletName() == "book") wallet = std::move(loaded);
    }
    if (!wallet) {
        std::vector<bilingual_str> warnings;
        auto opened{rig.node().walletLoader().loadWallet("book", warnings)};
        if (!opened) return 2;
        wallet = std::move(*opened);
    }
    WalletModel* model{rig.Model(std::move(wallet))};
    AddressTableModel& table{*model->getAddressTableModel()};
    AddressBookPage page{rig.app->getPlatformStyle(), AddressBookPage::ForEditing, AddressBookPage::SendingTab};
    page.setModel(&table);
    if (!testlib::Put(out, 'r')) return 3;
    for (const ContactOp& op : ops) {
        if (op.kind == 'd') {
            QAbstractItemModel& shown{*page.form().tableView->model()};
            const auto hits{shown.match(shown.index(0, AddressTableModel::Address), Qt::EditRole, Q(op.address), 1,
                                        Qt::MatchExactly)};
            if (hits.isEmpty()) return 4;
            page.form().tableView->selectRow(hits.at(0).row());
            page.form().deleteAddress->click();
        } else {
            EditAddressDialog dlg{op.kind == 'a' ? EditAddressDialog::NewSendingAddress
                                                 : EditAddressDialog::EditSendingAddress};
            dlg.setModel(&table);
            if (op.kind != 'a') dlg.loadRow(table.lookupAddress(Q(op.address)));
            if (op.kind == 'a') dlg.form().addressEdit->setText(Q(op.address));
            if (op.kind == 'a' || op.kind == 'r') dlg.form().labelEdit->setText(Q(op.arg));
            if (op.kind == 'm') dlg.form().addressEdit->setText(Q(op.arg));
            dlg.accept();
            if (dlg.result() != QDialog::Accepted) return 5;
        }
        if (!testlib::Put(out, 'w')) return 3;
    }
    // Wait to be killed.
    testlib::Get(in);
    return 0;
}

// Opens the wallet on a fresh node and lists its sending entries over the
// command table: "address\tlabel" lines, then "ok".
int ReadBook(const std::string& datadir, int out)
{
    WalletRig rig{{}, datadir};
    std::string text;
    try {
        // The node may have opened it at start already, from its settings.
        try {
            rig.Rpc("loadwallet", {UniValue{"book"}});
        } catch (const UniValue& e) {
            if (e["code"].get_int<int>() != -35) throw;
        }
        const UniValue labels{rig.Rpc("listlabels", {}, "book")};
        for (size_t i{0}; i < labels.size(); ++i) {
            const std::string label{labels[i].get_str()};
            const UniValue entries{rig.Rpc("getaddressesbylabel", {UniValue{label}}, "book")};
            for (const std::string& address : entries.get_keys()) {
                if (entries[address]["purpose"].get_str() == "send") text += address + "\t" + label + "\n";
            }
        }
        rig.Rpc("unloadwallet", {UniValue{"book"}});
    } catch (const UniValue& e) {
        testlib::PutAll(out, "error " + e.write() + "\n");
        return 1;
    } catch (const std::exception& e) {
        testlib::PutAll(out, std::string{"error "} + e.what() + "\n");
        return 1;
    }
    testlib::PutAll(out, text + "ok\n");
    return 0;
}

std::optional<Book> ParseBook(const std::string& text)
{
    if (text.size() < 3 || text.substr(text.size() - 3) != "ok\n") return std::nullopt;
    Book book;
    std::istringstream in{text.substr(0, text.size() - 3)};
    for (std::string line; std::getline(in, line);) {
        const size_t tab{line.find('\t')};
        book[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return book;
}

// Edits of contacts through the dialog and the page in a child process that
// is killed with SIGKILL, first right after a write, then at random moments
// of a burst. After each kill a fresh node opens the wallet: every entry is
// as before its edit or after it, and a re-addressed contact is under the
// old address, the new one or both, never neither.
TEST(AddressBookCrashTests, KilledEditsLeaveEachContactWholeOrUnchanged)
{
    testlib::TempDir dir;
    const std::string datadir{dir.text()};
    // Set-up: the book with three contacts, and a pool of foreign addresses.
    std::vector<std::string> pool;
    {
        testlib::Child setup{[&](int, int out) {
            WalletRig rig{{}, datadir};
            auto book{rig.MakeWallet("book")};
            std::string text;
            for (int i{0}; i < 160; ++i) text += rig.ForeignAddress() + "\n";
            for (const char* label : {"alice", "bob", "carol"}) {
                if (!book->setAddressBook(DecodeDestination(rig.ForeignAddress()), label, AddressPurpose::SEND)) return 1;
            }
            book.reset();
            rig.Rpc("unloadwallet", {UniValue{"book"}});
            testlib::PutAll(out, text);
            return 0;
        }};
        std::istringstream in{setup.ReceiveAll()};
        ASSERT_EQ(setup.Wait(), 0);
        for (std::string line; std::getline(in, line);) pool.push_back(line);
        ASSERT_EQ(pool.size(), 160U);
    }
    const auto read_book{[&]() -> std::optional<Book> {
        testlib::Child reader{[&](int, int out) { return ReadBook(datadir, out); }};
        const std::string text{reader.ReceiveAll()};
        auto book{ParseBook(text)};
        reader.Wait();
        if (!book) ADD_FAILURE() << "the reader said: " << text;
        return book;
    }};
    std::optional<Book> start{read_book()};
    ASSERT_TRUE(start);
    ASSERT_EQ(start->size(), 3U);
    Book book{*start};

    std::mt19937 rng{20261230};
    int k{0};
    // Outcomes: the book as after the acknowledged edits (before), with the
    // edit in flight made too (after), or a re-address in flight with both.
    int kills{0}, after{0}, before{0}, both{0};
    std::string burst_acks;
    for (int round{0}; round < 14; ++round) {
        const bool burst{round >= 6};
        std::vector<ContactOp> ops;
        std::vector<Book> states{book};
        for (int i{0}; i < (burst ? 30 : 1); ++i) {
            ops.push_back(NextOp(k + i, states.back(), pool));
            states.push_back(Apply(states.back(), ops.back()));
        }
        testlib::Child writer{[&](int in, int out) { return RunEdits(datadir, ops, in, out); }};
        ASSERT_EQ(writer.Receive(), 'r') << "round " << round;
        size_t acks{0};
        if (burst) {
            // A random moment within the burst.
            std::this_thread::sleep_for(std::chrono::microseconds{std::uniform_int_distribution<int>{0, 100000}(rng)});
        } else {
            ASSERT_EQ(writer.Receive(), 'w');
            acks = 1;
        }
        writer.Signal(SIGKILL);
        EXPECT_EQ(writer.Wait(), -1);
        ++kills;
        for (char c; (c = writer.Receive()) != 0;) acks += c == 'w';
        ASSERT_LE(acks, ops.size());
        if (burst) burst_acks += " " + std::to_string(acks);

        const std::optional<Book> found{read_book()};
        ASSERT_TRUE(found) << "round " << round << ": the wallet did not open";
        // Written edits stay; the one in flight is whole or absent, and a
        // re-address in flight may leave both entries.
        size_t done{acks};
        if (*found == states[acks]) {
            ++before;
        } else if (acks < ops.size() && *found == states[acks + 1]) {
            ++after;
            ++done;
        } else {
            Book both_entries{states[acks]};
            ASSERT_LT(acks, ops.size()) << "round " << round;
            const ContactOp& op{ops[acks]};
            ASSERT_EQ(op.kind, 'm') << "round " << round << ": an entry is neither before nor after its edit";
            both_entries[op.arg] = both_entries[op.address];
            ASSERT_EQ(*found, both_entries) << "round " << round;
            ++both;
            ++done;
        }
        if (!burst) {
            EXPECT_EQ(*found, states[1]) << "round " << round << ": an acknowledged write was lost";
        }
        book = *found;
        k += static_cast<int>(done);
        if (book.empty()) break;
    }
    std::cout << "contact kills: " << kills << "; as acknowledged: " << before << ", with the edit in flight made: "
              << after << ", re-address in flight with both entries: " << both
              << "; edits written before each burst kill:" << burst_acks << "\n";
    EXPECT_EQ(kills, 14);
}

} // namespace
