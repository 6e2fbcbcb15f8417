// The transaction table and its filter proxy over a wallet interface that
// serves hand-made records: the cases a real wallet cannot be made to give
// on demand (a notification racing the load, a wallet whose records the
// range checks refuse, exact replay counts, a status call that fails).
// The real-wallet cases are in transactiontable_wallet_tests.cpp.
#include "guitest.h"
#include "qt/fakenode.h"
#include "qt/txfakewallet.h"

#include <arith_uint256.h>
#include <chainparams.h>
#include <core_io.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QTableView>
#include <QColor>
#include <QIcon>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using guitest::FakeNode;
using guitest::TxFakeWallet;

// Fills the 160-bit key hash with the byte n, so equal n give the same address and different n
// give different ones; Dest(1) is twenty bytes of 0x01. No key is needed, since the tests only
// encode and compare the address.
CTxDestination Dest(uint8_t n)
{
    uint160 h;
    std::fill(h.begin(), h.end(), n);
    return PKHash{h};
}

// A received payment of value to Dest(dest); lock_time makes the txid.
interfaces::WalletTx Received(uint32_t lock_time, CAmount value, uint8_t dest = 1, int64_t time = 1700000000)
{
    // Only lock_time and value vary inside the transaction, so two calls that differ merely in
    // dest or time give the same txid. A test that wants separate rows must pass a new lock_time
    // for each.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0});
    mtx.vout.emplace_back(value, CScript{} << OP_1);
    mtx.nLockTime = lock_time;
    interfaces::WalletTx wtx;
    // CTransaction is immutable and takes its hash when it is built, so the lock time and outputs
    // must be final before this line. A later change of them needs a new CTransaction, as
    // RoleFixture does for its fifth payment.
    wtx.tx = std::make_shared<const CTransaction>(mtx);
    wtx.input_is_mine = {false};
    wtx.output_is_mine = {true};
    wtx.output_is_change = {false};
    // The address comes from this vector and not from the OP_1 script above. The four output
    // vectors run parallel to vout, one entry per output, so a test that adds outputs must extend
    // all of them together.
    wtx.output_address = {Dest(dest)};
    wtx.output_address_is_mine = {true};
    wtx.credit = value;
    wtx.time = time;
    return wtx;
}

// A wallet model over a fake wallet and a fake node; the table is made by
// the test, after it filled the wallet.
class FakeRig
{
public:
    // The order of these steps matters: the application and chain parameters come first, then the
    // tip on the node before a client model is built over it, then the options, client and style
    // that the wallet model is handed. Without with_options the client model gets a null options
    // pointer.
    explicit FakeRig(bool with_tip = true, bool with_options = false)
    {
        guitest::App();
        InitGuiResources();
        SelectParams(ChainType::REGTEST);
        // FromHex wants exactly 64 hex digits: 63 zeros and a 7 make the hash whose number is 7.
        // Tests that announce later blocks use other numbers, because a tip with the same hash
        // would not be a new block.
        if (with_tip) node.best_block_hash = uint256::FromHex(std::string(63, '0') + "7").value();
        auto owned{std::make_unique<TxFakeWallet>()};
        // The plain pointer is taken before the move below, since owned is empty after it. The
        // wallet model then owns the fake wallet, so this pointer is good only as long as
        // wallet_model lives.
        fake = owned.get();
        if (with_options) options = std::make_unique<OptionsModel>(node);
        client = std::make_unique<ClientModel>(node, options.get());
        style.reset(PlatformStyle::instantiate("other"));
        wallet_model = std::make_unique<WalletModel>(std::move(owned), *client, style.get());
    }
    // The wallet model goes first, while the client model it was given by reference still exists;
    // only then is the client stopped. The other members follow in reverse order of declaration.
    ~FakeRig()
    {
        wallet_model.reset();
        client->stop();
    }

    // The table reads the wallet inside its constructor, so whatever is to be loaded must be in
    // the fake wallet before this call. If the constructor throws, the assignment does not happen
    // and table keeps its former value.
    TransactionTableModel& Make()
    {
        table = new TransactionTableModel(style.get(), wallet_model.get());
        return *table;
    }

    // Declared first so that it is destroyed last: the options and the client model are both built
    // over this node.
    FakeNode node;
    std::unique_ptr<OptionsModel> options;
    TxFakeWallet* fake;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<const PlatformStyle> style;
    std::unique_ptr<WalletModel> wallet_model;
    // Not deleted by the rig itself. The table is constructed with the wallet model, and a test
    // may delete it earlier, after which this pointer must not be used.
    TransactionTableModel* table{nullptr};
};

// QIcon has no comparison of its own, so both icons are drawn at 16 pixels and their images
// compared.
bool IconIs(const QVariant& v, const QString& name)
{
    // A missing decoration arrives as an invalid QVariant, and a colour or pixmap has another
    // type; both count as no match instead of being converted to an empty icon.
    if (v.userType() != QMetaType::QIcon) return false;
    const QImage want{QIcon(name).pixmap(16).toImage()};
    // An unknown resource name draws a null image, and two null images are equal. Without the
    // isNull check a mistyped name would match an empty icon.
    return !want.isNull() && qvariant_cast<QIcon>(v).pixmap(16).toImage() == want;
}

// Collects Qt's warnings while alive.
class WarningSpy
{
public:
    // Qt's message handler is a plain function, one for the whole process, so it finds its spy
    // through a static pointer. That pointer is set before the handler is installed, and only one
    // spy may be alive at a time.
    WarningSpy() { s_spy = this, m_old = qInstallMessageHandler(Handler); }
    ~WarningSpy() { qInstallMessageHandler(m_old), s_spy = nullptr; }
    std::vector<std::string> warnings;

private:
    static void Handler(QtMsgType type, const QMessageLogContext&, const QString& msg)
    {
        // Only warnings are kept; debug, info and critical messages that arrive while the spy
        // lives are dropped. Nothing is passed on to the former handler.
        if (type == QtWarningMsg && s_spy) s_spy->warnings.push_back(msg.toStdString());
    }
    static inline WarningSpy* s_spy{nullptr};
    QtMessageHandler m_old;
};

// The four counts lie around the limit of ten: with 25 queued the first 15 insertions see the flag
// set, with 11 only the first does, and with 10 or 1 none does.
TEST(TransactionTableTests, ReplayCountsTable)
{
    // Notifications queued while the wallet reports progress below 100;
    // the flag each insertion sees tells where the replay cleared it.
    for (const int n : {25, 11, 10, 1}) {
        SCOPED_TRACE(n);
        FakeRig rig;
        TransactionTableModel& model{rig.Make()};
        ASSERT_EQ(model.rowCount(), 0);
        std::vector<bool> flags;
        // rowsInserted is emitted while a replayed notification is being applied, so the lambda
        // samples the flag at each insertion. Reading it after the replay would show only the
        // final false.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { flags.push_back(model.processingQueuedTransactions()); });
        rig.fake->RaiseProgress(0);
        for (int i = 0; i < n; ++i) {
            const auto wtx{Received(static_cast<uint32_t>(i), COIN)};
            // The wallet must hold the transaction by the time its notification is applied, since
            // the table looks it up then and warns if it is absent.
            rig.fake->txs.insert(wtx);
            rig.fake->RaiseTx(wtx.tx->GetHash(), wallet::CT_NEW);
        }
        // Running the event loop here shows that the notifications are really held back by the
        // progress, and are not merely waiting as posted events.
        QApplication::processEvents();
        EXPECT_TRUE(flags.empty()) << "posted before the progress reached 100";
        rig.fake->RaiseProgress(100);
        QApplication::processEvents();
        ASSERT_EQ(flags.size(), static_cast<size_t>(n));
        // The last ten insertions run with the flag cleared. For n = 25, held is 15, so indexes 0
        // to 14 expect true and 15 to 24 expect false.
        const int held{n > 10 ? n - 10 : 0};
        for (int i = 0; i < n; ++i) EXPECT_EQ(flags[i], i < held) << i;
        EXPECT_FALSE(model.processingQueuedTransactions());
        // Sorted by txid bytes.
        for (int i = 1; i < model.rowCount(); ++i) {
            const auto a{Txid::FromHex(model.index(i - 1, 0).data(TransactionTableModel::TxIdRole).toString().toStdString())};
            // Txids are compared as values and not as hex text. The hex form prints the bytes in
            // reverse, so sorting the strings could give another order than the one the table
            // keeps.
            const auto b{Txid::FromHex(model.index(i, 0).data(TransactionTableModel::TxIdRole).toString().toStdString())};
            EXPECT_LT(*a, *b);
        }
    }
}

// A change that arrives while the table is loading must be neither lost nor applied twice. The
// notifications raised inside the load wait for the event loop; by then one finds its row already
// there and is refused, and the other adds the missing row.
TEST(TransactionTableTests, NotificationDuringLoadIsAppliedOnceAfterIt)
{
    FakeRig rig;
    const auto loaded{Received(1, COIN)};
    const auto late{Received(2, 2 * COIN)};
    rig.fake->txs.insert(loaded);
    // Raised while the load lists the wallet: one for a transaction the
    // load already has, one for a transaction it does not.
    rig.fake->during_list = [&] {
        rig.fake->RaiseTx(loaded.tx->GetHash(), wallet::CT_NEW);
        rig.fake->RaiseTx(late.tx->GetHash(), wallet::CT_NEW);
    };
    // The spy is created before the model tester, which reports its failures as Qt warnings. The
    // exact count of warnings at the end therefore also shows that the tester found nothing wrong
    // with the row signals.
    WarningSpy spy;
    TransactionTableModel& model{rig.Make()};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Warning};
    // Added only after the constructor has listed the wallet, so the load cannot have seen it, yet
    // before the event loop runs, so the queued notification can look it up.
    rig.fake->txs.insert(late);
    // Still one row: the notification for the late transaction has been raised, but it takes
    // effect only when events are processed.
    EXPECT_EQ(model.rowCount(), 1);
    QApplication::processEvents();
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(std::count(spy.warnings.begin(), spy.warnings.end(),
                         "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model"),
              1);
    EXPECT_EQ(spy.warnings.size(), 1U) << spy.warnings.back();
}

// Takes one model through the outcomes of updateTransaction in sequence. Each step relies on the
// rows and wallet contents left by the one before, so steps cannot be reordered freely.
TEST(TransactionTableTests, ChangesOfOneTransaction)
{
    FakeRig rig;
    const auto a{Received(1, COIN)}, b{Received(2, COIN)}, c{Received(3, COIN)};
    rig.fake->txs = {a, b};
    WarningSpy spy;
    TransactionTableModel& model{rig.Make()};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Warning};
    const auto hex{[](const interfaces::WalletTx& w) { return QString::fromStdString(w.tx->GetHash().GetHex()); }};

    // Updated but not in the model: inserted as new, at its sorted place.
    rig.fake->txs.insert(c);
    model.updateTransaction(hex(c), wallet::CT_UPDATED, true);
    ASSERT_EQ(model.rowCount(), 3);
    // The txids are hashes, so their order has nothing to do with the lock times 1, 2 and 3. The
    // expected order is worked out from the hashes themselves.
    std::vector<Txid> sorted{a.tx->GetHash(), b.tx->GetHash(), c.tx->GetHash()};
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(model.index(i, 0).data(TransactionTableModel::TxIdRole).toString().toStdString(), sorted[i].GetHex());
        // The binary search finds what a match on the role finds.
        EXPECT_EQ(model.rowsOfTransaction(sorted[i]),
                  model.match(model.index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(sorted[i].GetHex()), -1));
    }
    EXPECT_TRUE(model.rowsOfTransaction(Txid{}).isEmpty());
    // Updated and not to be shown: removed.
    model.updateTransaction(hex(c), wallet::CT_UPDATED, false);
    EXPECT_EQ(model.rowCount(), 2);
    // The three refusals each warn and change nothing.
    model.updateTransaction(hex(a), wallet::CT_NEW, true);
    // At this point c is in the wallet but has no row, which is what the refused deletion needs.
    // It is erased from the wallet only afterwards, so that the next call meets the other refusal,
    // a new transaction the wallet does not know.
    model.updateTransaction(hex(c), wallet::CT_DELETED, true);
    rig.fake->txs.erase(c);
    model.updateTransaction(hex(c), wallet::CT_NEW, true);
    EXPECT_EQ(model.rowCount(), 2);
    // Comparing the whole list checks the order of the three warnings, and also that the earlier
    // insertion and removal, watched by the model tester, produced none.
    EXPECT_EQ(spy.warnings, (std::vector<std::string>{
                                "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is already in model",
                                "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, but transaction is not in model",
                                "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but transaction is not in wallet"}));
    // A record the range checks refuse adds no row and does not throw.
    auto bad{Received(9, COIN)};
    bad.credit = -1;
    rig.fake->txs.insert(bad);
    model.updateTransaction(hex(bad), wallet::CT_NEW, true);
    EXPECT_EQ(model.rowCount(), 2);
    // A transaction that is nothing of the wallet's adds no row.
    auto foreign{Received(10, COIN)};
    foreign.output_is_mine = {false};
    rig.fake->txs.insert(foreign);
    // An unchanged row count could not tell no insertion from one announced for an empty range.
    // The spy counts the announcements, and an empty range must not be announced at all.
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsAboutToBeInserted};
    model.updateTransaction(hex(foreign), wallet::CT_NEW, true);
    EXPECT_EQ(inserted.count(), 0);
}

TEST(TransactionTableTests, ConstructorFailureLeavesNoSubscription)
{
    FakeRig rig;
    const size_t before{rig.fake->Subscriptions()};
    // The wallet model may have tables of its own among its children, so the test compares counts
    // taken before and after instead of expecting zero.
    const qsizetype tables{rig.wallet_model->findChildren<TransactionTableModel*>().size()};
    rig.fake->throw_on_list = true;
    // The exception leaves through Make. What the constructor had set up until then must be
    // undone, for no destructor of the table class runs for an object whose constructor threw.
    EXPECT_THROW(rig.Make(), std::runtime_error);
    EXPECT_EQ(rig.fake->Subscriptions(), before);
    EXPECT_EQ(rig.wallet_model->findChildren<TransactionTableModel*>().size(), tables);
    rig.fake->throw_on_list = false;
    rig.Make();
    // A table that loads properly holds two subscriptions on the wallet. This shows that the equal
    // count after the failure was not simply due to tables never subscribing.
    EXPECT_EQ(rig.fake->Subscriptions(), before + 2);
    // Deleting the table by hand must give both subscriptions back. A QObject also leaves its
    // parent's list of children when it is deleted, so the wallet model does not delete it again.
    delete rig.table;
    EXPECT_EQ(rig.fake->Subscriptions(), before);
}

// Follows one row through a wallet that cannot answer, one that answers again, and a reported
// change at an unchanged tip. A failed status call must leave the row as it was and lead to
// another try later.
TEST(TransactionTableTests, StatusIsRefreshedOnlyWhenTheWalletAnswers)
{
    FakeRig rig;
    const auto a{Received(1, COIN)};
    rig.fake->txs = {a};
    interfaces::WalletTxStatus st;
    st.depth = 1;
    st.is_trusted = true;
    st.is_in_main_chain = true;
    rig.fake->statuses[a.tx->GetHash()] = st;
    st.block_height = 42;
    rig.fake->statuses[a.tx->GetHash()] = st;
    rig.fake->status_answers = false;
    TransactionTableModel& model{rig.Make()};
    EXPECT_EQ(model.index(0, 0).data(TransactionTableModel::StatusRole).toInt(), TransactionStatus::Unconfirmed);
    const auto date_key{[&] { return model.index(0, TransactionTableModel::DateColumn).data(Qt::EditRole).toString(); }};
    // The sort text is the time padded to twenty digits, a dash, and then the status key, which
    // stays empty until the wallet has answered once.
    EXPECT_EQ(date_key(), "00000000001700000000-");
    rig.fake->status_answers = true;
    // Read again once the GUI thread is back in its event loop.
    EXPECT_EQ(model.index(0, 0).data(TransactionTableModel::StatusRole).toInt(), TransactionStatus::Unconfirmed);
    QCoreApplication::processEvents();
    EXPECT_EQ(model.index(0, 0).data(TransactionTableModel::StatusRole).toInt(), TransactionStatus::Confirming);
    // The date's sort text follows the new status.
    EXPECT_TRUE(date_key().startsWith("00000000001700000000-0000000042-0-")) << date_key().toStdString();
    // Computed once per block: the next fetch does not ask.
    const int calls{rig.fake->status_calls};
    model.index(0, 1);
    EXPECT_EQ(rig.fake->status_calls, calls);
    // A reported change forces it at the same block.
    rig.fake->statuses[a.tx->GetHash()].depth = 6;
    // The tip has not moved, so the once-per-block rule alone would keep the old depth of 1. An
    // update for the transaction overrides it, and depth 6 turns Confirming into Confirmed.
    model.updateTransaction(QString::fromStdString(a.tx->GetHash().GetHex()), wallet::CT_UPDATED, true);
    EXPECT_EQ(model.index(0, 0).data(TransactionTableModel::StatusRole).toInt(), TransactionStatus::Confirmed);
}

// With no best block there is nothing to date a status by, so the wallet is not asked at all. The
// depth of 6 would give Confirmed if it were, which makes an unwanted call show up in the status
// as well as in the count.
TEST(TransactionTableTests, WithoutATipRowsStayUnconfirmed)
{
    FakeRig rig{/*with_tip=*/false};
    const auto a{Received(1, COIN)};
    rig.fake->txs = {a};
    rig.fake->statuses[a.tx->GetHash()].depth = 6;
    TransactionTableModel& model{rig.Make()};
    const QModelIndex status{model.index(0, TransactionTableModel::StatusColumn)};
    EXPECT_EQ(status.data(TransactionTableModel::StatusRole).toInt(), TransactionStatus::Unconfirmed);
    EXPECT_EQ(rig.fake->status_calls, 0);
    EXPECT_TRUE(IconIs(status.data(TransactionTableModel::RawDecorationRole), ":/icons/transaction_0"));
}

// Rows whose roles the table below checks, with their status from the
// fake wallet at the rig's tip.
struct RoleFixture {
    FakeRig rig{/*with_tip=*/true, /*with_options=*/true};
    TransactionTableModel* model;
    // Rows are sorted by txid, so a row number cannot be foreseen from the order of the add calls.
    // Tests name a row by its lock time through this map.
    std::map<uint32_t, int> row_of; // lock time -> row

    RoleFixture()
    {
        auto add{[&](interfaces::WalletTx wtx, interfaces::WalletTxStatus st) {
            // The status is stored under the hash before the record is moved into the wallet;
            // after the move wtx no longer holds its transaction.
            rig.fake->statuses[wtx.tx->GetHash()] = st;
            rig.fake->txs.insert(std::move(wtx));
        }};
        interfaces::WalletTxStatus confirmed;
        confirmed.depth = 6;
        confirmed.is_trusted = true;
        confirmed.block_height = 10;
        add(Received(1, 150000000, 1), confirmed); // labelled
        // A payment out, unconfirmed and untrusted.
        auto sent{Received(2, COIN, 2)};
        // Input ours and output not ours make this a payment out. The debit of one coin against a
        // credit of 0 gives the amount of -1.00000000 that the table expects.
        sent.input_is_mine = {true};
        sent.output_is_mine = {false};
        sent.debit = COIN;
        sent.credit = 0;
        add(sent, interfaces::WalletTxStatus{});
        interfaces::WalletTxStatus abandoned;
        abandoned.is_abandoned = true;
        add(Received(3, COIN, 3), abandoned);
        auto mined{Received(4, 50 * COIN, 4)};
        mined.is_coinbase = true;
        interfaces::WalletTxStatus immature;
        immature.depth = 50;
        // 50 blocks deep with 50 still to go add up to the 100 in the expected text, "will be
        // available after 100".
        immature.blocks_to_maturity = 50;
        immature.is_in_main_chain = true;
        immature.is_trusted = true;
        add(mined, immature);
        auto sent_confirmed{sent};
        CMutableTransaction mtx{*sent.tx};
        // The copied record needs another txid or it would fall together with the first payment
        // out. Only the lock time changes, so the address and amount stay those of payment 2, and
        // the two rows differ by status alone.
        mtx.nLockTime = 5;
        sent_confirmed.tx = std::make_shared<const CTransaction>(mtx);
        interfaces::WalletTxStatus confirming{confirmed};
        confirming.depth = 3;
        add(sent_confirmed, confirming);
        auto no_time{Received(6, COIN, 6, /*time=*/0)};
        // Without a destination the record has no address to show, and the text "Bob" from the
        // value map takes its place. This is also the one record with time 0.
        no_time.output_address = {CNoDestination{}};
        no_time.output_address_is_mine = {false};
        no_time.value_map["from"] = "Bob";
        add(no_time, confirmed);
        rig.fake->labels[EncodeDestination(Dest(1))] = "Alice";
        model = &rig.Make();
        for (int r = 0; r < model->rowCount(); ++r) {
            const auto id{Txid::FromHex(model->index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString())};
            // Each record of this fixture gives a single row. A transaction with several rows
            // would keep only its last one in the map.
            for (const auto& w : rig.fake->txs) {
                if (w.tx->GetHash() == *id) row_of[w.tx->nLockTime] = r;
            }
        }
    }

    QVariant Data(uint32_t lock_time, int column, int role) const
    {
        // at() throws for an unknown lock time, where the [] operator would quietly add an entry
        // and read row 0.
        return model->index(row_of.at(lock_time), column).data(role);
    }
};


// Checks each row's texts, icons and colours against one table entry. The six records differ in
// status, direction and address, so that the rules for brackets and colours, which depend on more
// than one of these, can be told apart.
TEST(TransactionTableTests, RolesTable)
{
    RoleFixture f;
    using M = TransactionTableModel;
    const QString a1{QString::fromStdString(EncodeDestination(Dest(1)))};
    const QString a2{QString::fromStdString(EncodeDestination(Dest(2)))};
    const QString a3{QString::fromStdString(EncodeDestination(Dest(3)))};
    const QString a4{QString::fromStdString(EncodeDestination(Dest(4)))};

    struct Case {
        uint32_t tx;
        const char* status_text;
        const char* status_icon;
        QString address_text;
        QString tooltip;
        QString amount_text;
        QVariant amount_colour;
        QVariant address_colour;
        QString direction_icon;
    };
    const QVariant none;
    // An address without a label reads as an empty label, a space and the bracketed address, hence
    // the leading space. Brackets around an amount mark the unconfirmed, abandoned and immature
    // rows. Payment 5 is red for its minus sign, while the unconfirmed payment 2 is grey although
    // it is negative too.
    const Case cases[]{
        {1, "Confirmed (6 confirmations)", ":/icons/transaction_confirmed", "Alice",
         "Confirmed (6 confirmations)\nReceived with Alice (" + a1 + ")", "1.50000000", none, none, ":/icons/tx_input"},
        {2, "Unconfirmed", ":/icons/transaction_0", " (" + a2 + ")", "Unconfirmed\nSent to  (" + a2 + ")",
         "[-1.00000000]", QColor(128, 128, 128), QColor(128, 128, 128), ":/icons/tx_output"},
        {3, "Abandoned", ":/icons/transaction_abandoned", " (" + a3 + ")", "Abandoned\nReceived with  (" + a3 + ")",
         "[1.00000000]", QColor(200, 100, 100), QColor(200, 100, 100), ":/icons/tx_input"},
        {4, "Immature (50 confirmations, will be available after 100)", ":/icons/transaction_3", " (" + a4 + ")",
         "Immature (50 confirmations, will be available after 100)\nMined", "[50.00000000]", none,
         QColor(140, 140, 140), ":/icons/tx_mined"},
        {5, "Confirming (3 of 6 recommended confirmations)", ":/icons/transaction_3", " (" + a2 + ")",
         "Confirming (3 of 6 recommended confirmations)\nSent to  (" + a2 + ")", "-1.00000000", QColor(255, 0, 0),
         QColor(140, 140, 140), ":/icons/tx_output"},
        {6, "Confirmed (6 confirmations)", ":/icons/transaction_confirmed", "Bob",
         "Confirmed (6 confirmations)\nReceived from Bob", "1.00000000", none, none, ":/icons/tx_input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tx);
        EXPECT_EQ(f.Data(c.tx, M::StatusColumn, Qt::ToolTipRole).toString(), c.tooltip);
        EXPECT_TRUE(IconIs(f.Data(c.tx, M::StatusColumn, M::RawDecorationRole), c.status_icon));
        EXPECT_TRUE(IconIs(f.Data(c.tx, M::AddressColumn, M::RawDecorationRole), c.direction_icon));
        EXPECT_FALSE(f.Data(c.tx, M::DateColumn, M::RawDecorationRole).isValid());
        EXPECT_EQ(f.Data(c.tx, M::AddressColumn, Qt::DisplayRole).toString(), c.address_text);
        EXPECT_EQ(f.Data(c.tx, M::AmountColumn, Qt::DisplayRole).toString(), c.amount_text);
        EXPECT_EQ(f.Data(c.tx, M::AmountColumn, Qt::ForegroundRole), c.amount_colour);
        EXPECT_EQ(f.Data(c.tx, M::AddressColumn, Qt::ForegroundRole), c.address_colour);
        const QString tx_hex{QString::fromStdString(EncodeHexTx(*f.rig.fake->getTx(
            *Txid::FromHex(f.Data(c.tx, 0, M::TxIdRole).toString().toStdString()))))};
        EXPECT_EQ(f.Data(c.tx, M::AmountColumn, M::TxHexRole).toString(), tx_hex);
        // The prefix "Confirm" fits both Confirmed and Confirming, so the role is expected to be
        // true at 3 confirmations as well as at 6. It does not fit "Unconfirmed", where the word
        // comes later and in lower case.
        EXPECT_EQ(f.Data(c.tx, M::StatusColumn, M::ConfirmedRole).toBool(),
                  QString(c.status_text).startsWith("Confirm"));
    }
    // Labels, addresses, amounts and texts without brackets.
    EXPECT_EQ(f.Data(1, 0, M::LabelRole).toString(), "Alice");
    EXPECT_EQ(f.Data(1, 0, M::AddressRole).toString(), a1);
    EXPECT_EQ(f.Data(2, 0, M::AmountRole).toLongLong(), -COIN);
    EXPECT_EQ(f.Data(2, 0, M::FormattedAmountRole).toString(), "-1.00000000");
    EXPECT_EQ(f.Data(6, M::AddressColumn, Qt::EditRole).toString(), "Bob");
    EXPECT_EQ(f.Data(1, M::AddressColumn, Qt::EditRole).toString(), "Alice (" + a1 + ")");
    EXPECT_EQ(f.Data(1, M::TypeColumn, Qt::DisplayRole).toString(), "Received with");
    EXPECT_EQ(f.Data(4, 0, M::TypeRole).toInt(), TransactionRecord::Mined);
    EXPECT_EQ(f.Data(4, 0, M::StatusRole).toInt(), TransactionStatus::Immature);
    // The date: empty for time 0; the edit role sorts by time, then key.
    EXPECT_EQ(f.Data(6, M::DateColumn, Qt::DisplayRole).toString(), "");
    EXPECT_FALSE(f.Data(1, M::DateColumn, Qt::DisplayRole).toString().isEmpty());
    EXPECT_EQ(f.Data(1, M::DateColumn, Qt::EditRole).toString(),
              "00000000001700000000-" + f.Data(1, M::StatusColumn, Qt::EditRole).toString());
    // Height 10 is padded to ten digits because the key is compared as text: unpadded, "10" would
    // sort before "9".
    EXPECT_TRUE(f.Data(1, M::StatusColumn, Qt::EditRole).toString().startsWith("0000000010-0-"));
    EXPECT_EQ(f.Data(1, 0, M::DateRole).toDateTime(), QDateTime::fromSecsSinceEpoch(1700000000));
    // The one-line summary: labelled, unlabelled, and without an address.
    const QString when{QDateTime::fromSecsSinceEpoch(1700000000).toString("M/d/yy HH:mm")};
    EXPECT_EQ(f.Data(1, 0, M::PlainTextRole).toString(),
              when + " Confirmed (6 confirmations). Received with (Alice) " + a1 + " 1.50000000");
    EXPECT_EQ(f.Data(2, 0, M::PlainTextRole).toString(), when + " Unconfirmed. Sent to (no label) " + a2 + " -1.00000000");
    // Only the end is compared, since this row has time 0 and its summary cannot begin with the
    // date used for the others.
    EXPECT_TRUE(f.Data(6, 0, M::PlainTextRole).toString().endsWith(" Confirmed (6 confirmations). Received from (no label) Bob 1.00000000"));
    EXPECT_EQ(f.Data(1, 0, M::DetailsHtmlRole).toString(), "");

    // Header texts, and the amount column renamed with the unit.
    EXPECT_EQ(f.model->headerData(M::AmountColumn, Qt::Horizontal, Qt::DisplayRole).toString(), "Amount (VTR)");
    EXPECT_EQ(f.model->headerData(M::DateColumn, Qt::Horizontal, Qt::ToolTipRole).toString(),
              "Date and time that the transaction was received.");
    EXPECT_FALSE(f.model->headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    // Both spies are attached after the role checks and just before the unit changes, so the
    // counts of one belong to that change alone.
    QSignalSpy header{f.model, &QAbstractItemModel::headerDataChanged};
    QSignalSpy changed{f.model, &QAbstractItemModel::dataChanged};
    f.rig.options->setDisplayUnit(QVariant::fromValue(VeltrixUnit::mVTR));
    EXPECT_EQ(header.count(), 1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().column(), M::AmountColumn);
    EXPECT_EQ(f.model->headerData(M::AmountColumn, Qt::Horizontal, Qt::DisplayRole).toString(), "Amount (mVTR)");
    // 150000000 base units are 1.5 VTR or 1500 mVTR. In mVTR five decimals remain, and the thin
    // space U+2009 separates the thousands.
    EXPECT_EQ(f.Data(1, M::AmountColumn, Qt::DisplayRole).toString(), QString("1") + QChar(0x2009) + "500.00000");
}

// Rows the proxy table filters: types, statuses, amounts and times chosen
// for the rules' edges.
class ProxyFixture
{
public:
    ProxyFixture()
    {
        auto add{[&](uint32_t n, CAmount credit, CAmount debit, bool coinbase, int depth, bool abandoned, int64_t time) {
            // The output value must be positive even for a payment out, whose credit is passed as
            // 0, so 1 stands in. The credit that Received set from it is put back to 0 below.
            auto wtx{Received(n, credit > 0 ? credit : 1, static_cast<uint8_t>(n), time)};
            if (debit) {
                wtx.input_is_mine = {true};
                wtx.output_is_mine = {false};
                wtx.debit = debit;
                wtx.credit = 0;
            }
            wtx.is_coinbase = coinbase;
            interfaces::WalletTxStatus st;
            st.depth = depth;
            st.is_abandoned = abandoned;
            rig.fake->statuses[wtx.tx->GetHash()] = st;
            rig.fake->txs.insert(wtx);
        }};
        add(1, 5, 0, false, 1, false, 1000);     // received 5
        add(2, 0, 5, false, 1, false, 2000);     // sent -5
        add(3, 4, 0, false, 1, false, 3000);     // received 4
        // Rows 3 and 4 share the time 3000, so a range that begins or ends at that instant shows
        // whether its bounds are inclusive.
        add(4, 7, 0, true, 1, false, 3000);      // mined
        add(5, 6, 0, false, -1, false, 4000);    // conflicted
        add(6, 8, 0, false, 0, true, 5000);      // abandoned
        rig.fake->labels[EncodeDestination(Dest(3))] = "ShOp";
        proxy.setSourceModel(&rig.Make());
    }

    // Gives the lock times of the rows that pass the filter, sorted, so that a comparison tests
    // which rows are shown and not the order the proxy puts them in.
    std::vector<uint32_t> Shown()
    {
        std::vector<uint32_t> out;
        for (int r = 0; r < proxy.rowCount(); ++r) {
            const auto id{*Txid::FromHex(proxy.index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString())};
            for (const auto& w : rig.fake->txs) {
                if (w.tx->GetHash() == id) out.push_back(w.tx->nLockTime);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    FakeRig rig;
    // Declared after the rig so that it is destroyed before it, and so never outlives its source
    // table.
    TransactionFilterProxy proxy;
};

// Each case gets a new fixture, so a filter set by one cannot narrow the next. The cases sit on
// the edges: both ends of a date range count, and the minimum amount looks at the size without the
// sign, so -5 passes a minimum of 5.
TEST(TransactionFilterProxyTests, FilterTable)
{
    using P = TransactionFilterProxy;
    using V = std::vector<uint32_t>;
    struct Case {
        const char* what;
        std::function<void(P&)> set;
        V shown;
    };
    const QDateTime t3000{QDateTime::fromSecsSinceEpoch(3000)};
    const Case cases[]{
        {"defaults show every row", [](P&) {}, V{1, 2, 3, 4, 5, 6}},
        {"inactive off hides conflicted, not abandoned", [](P& p) { p.setShowInactive(false); }, V{1, 2, 3, 4, 6}},
        {"one instant", [&](P& p) { p.setDateRange(t3000, t3000); }, V{3, 4}},
        {"from only", [&](P& p) { p.setDateRange(t3000, std::nullopt); }, V{3, 4, 5, 6}},
        {"to only", [&](P& p) { p.setDateRange(std::nullopt, t3000); }, V{1, 2, 3, 4}},
        {"minimum 5 keeps -5, hides 4", [](P& p) { p.setMinAmount(5); }, V{1, 2, 4, 5, 6}},
        {"type filter 0 hides all", [](P& p) { p.setTypeFilter(0); }, V{}},
        {"received mask has no mined row",
         [](P& p) {
             p.setTypeFilter(P::typeMask(TransactionRecord::ReceivedWithAddress) |
                             P::typeMask(TransactionRecord::ReceivedFromOther));
         },
         V{1, 3, 5, 6}},
        {"mined only", [](P& p) { p.setTypeFilter(P::typeMask(TransactionRecord::Mined)); }, V{4}},
        {"label, any case", [](P& p) { p.setSearchString("shop"); }, V{3}},
    };
    for (const Case& c : cases) {
        ProxyFixture f;
        c.set(f.proxy);
        EXPECT_EQ(f.Shown(), c.shown) << c.what;
    }

    // Address and txid, in either case.
    ProxyFixture f;
    const std::string address{EncodeDestination(Dest(2))};
    // The encoded address has letters of both cases, so a search in lower case finds it only if
    // the comparison ignores case.
    f.proxy.setSearchString(QString::fromStdString(address).toLower());
    // V{2} is a list with the single element 2 and not two zeros, since braces prefer the
    // initializer list.
    EXPECT_EQ(f.Shown(), V{2}) << "address";
    std::string txid;
    for (const auto& w : f.rig.fake->txs) {
        if (w.tx->nLockTime == 5) txid = w.tx->GetHash().GetHex();
    }
    // Twelve digits from the middle of the txid show that the text may match anywhere in it, not
    // just at the start.
    f.proxy.setSearchString(QString::fromStdString(txid.substr(10, 12)).toUpper());
    EXPECT_EQ(f.Shown(), V{5}) << "txid";

    // The same text twice refilters once.
    struct CountingProxy : TransactionFilterProxy {
        mutable int calls{0};
        bool filterAcceptsRow(int row, const QModelIndex& parent) const override
        {
            ++calls;
            return TransactionFilterProxy::filterAcceptsRow(row, parent);
        }
    };
    ProxyFixture g;
    CountingProxy counting;
    counting.setSourceModel(g.proxy.sourceModel());
    // Asking for the row count makes the proxy build its row mapping, which it does only on
    // demand. Otherwise the first search would have no mapping to filter again, and the count of 6
    // below would not come out.
    ASSERT_EQ(counting.rowCount(), 6);
    counting.calls = 0;
    counting.setSearchString("shop");
    EXPECT_EQ(counting.calls, 6);
    counting.setSearchString("shop");
    // Still 6: the repeated text must return before the filter is invalidated. A second pass over
    // the rows would make it 12.
    EXPECT_EQ(counting.calls, 6);
    EXPECT_EQ(counting.rowCount(), 1);
}

// All 1001 rows share one time, height and transaction, so only the output index in the sort key
// can separate them.
TEST(TransactionTableTests, ManyOutputsSortInOutputOrder)
{
    // Output i pays i + 1: the amounts tell the order. With a three-digit
    // index field, 1000 would sort between 100 and 101.
    FakeRig rig;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid{}, 0});
    interfaces::WalletTx wtx;
    for (int i = 0; i <= 1000; ++i) {
        mtx.vout.emplace_back(i + 1, CScript{} << OP_1);
        wtx.output_address.push_back(Dest(1));
        wtx.output_is_mine.push_back(true);
        wtx.output_is_change.push_back(false);
        wtx.output_address_is_mine.push_back(true);
    }
    wtx.tx = std::make_shared<const CTransaction>(mtx);
    wtx.input_is_mine = {false};
    // The sum of 1 to 1001, which is 501501, so that the wallet's credit agrees with the outputs.
    wtx.credit = 1001 * 1002 / 2;
    wtx.time = 1700000000;
    interfaces::WalletTxStatus st;
    st.depth = 1;
    st.block_height = 7;
    rig.fake->statuses[wtx.tx->GetHash()] = st;
    rig.fake->txs.insert(wtx);
    TransactionFilterProxy proxy;
    TransactionTableModel& model{rig.Make()};
    proxy.setSourceModel(&model);
    proxy.setSortRole(Qt::EditRole);
    const QModelIndexList rows{model.rowsOfTransaction(wtx.tx->GetHash())};
    ASSERT_EQ(rows.size(), 1001);
    // The rows lie together from row 0 on and in output order, as this transaction is the only one
    // in the wallet.
    for (int r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r].row(), r);
    for (const int column : {int{TransactionTableModel::StatusColumn}, int{TransactionTableModel::DateColumn}}) {
        // The source rows already stand in output order, and a sort that keeps ties in place would
        // leave them so. Sorting downwards first makes the ascending sort do real work.
        proxy.sort(column, Qt::DescendingOrder);
        proxy.sort(column, Qt::AscendingOrder);
        ASSERT_EQ(proxy.rowCount(), 1001);
        for (int r = 0; r < proxy.rowCount(); ++r) {
            ASSERT_EQ(proxy.index(r, 0).data(TransactionTableModel::AmountRole).toLongLong(), r + 1) << column;
        }
    }
}

// The order of the edit-role texts is the yardstick, also for negative and extreme times: whatever
// place the texts give a row, the faster comparison must give it the same one. Both proxies sit on
// the same table, so their ties start from the same source order.
TEST(TransactionTableTests, DateSortOrdersAsTheGenericCompare)
{
    // The proxy compares the date column's packed keys itself; a plain
    // proxy compares the edit-role texts. Times of every width and sign,
    // heights that order by status, ties that keep the source order.
    FakeRig rig;
    struct Row {
        int64_t time;
        int height;
    };
    // The second and fifth rows share both time and height, and so test the tie. The times at the
    // limits of int64_t would expose a key that narrows or overflows.
    const Row rows[]{{1700000000, 42},        {1700000000, 5},    {1700000000, std::numeric_limits<int>::max()},
                     {1700000000, -1},        {1700000000, 5},    {0, 9},
                     {-5, 9},                 {9999999999, 1},    {std::numeric_limits<int64_t>::max(), 3},
                     {std::numeric_limits<int64_t>::min(), 3}, {1699999999, 7}};
    uint32_t n{0};
    for (const Row& r : rows) {
        ++n;
        const auto wtx{Received(n, n * COIN, 1, r.time)};
        interfaces::WalletTxStatus st;
        st.block_height = r.height;
        st.depth = 1;
        rig.fake->statuses[wtx.tx->GetHash()] = st;
        rig.fake->txs.insert(wtx);
    }
    TransactionTableModel& model{rig.Make()};
    TransactionFilterProxy fast;
    fast.setSourceModel(&model);
    fast.setSortRole(Qt::EditRole);
    QSortFilterProxyModel plain;
    plain.setSourceModel(&model);
    plain.setSortRole(Qt::EditRole);
    const auto order{[](const QAbstractItemModel& m) {
        std::vector<std::string> ids;
        for (int r = 0; r < m.rowCount(); ++r) {
            ids.push_back(m.index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
        }
        return ids;
    }};
    const auto check{[&](const char* when) {
        for (const auto way : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            fast.sort(TransactionTableModel::DateColumn, way);
            plain.sort(TransactionTableModel::DateColumn, way);
            ASSERT_EQ(fast.rowCount(), static_cast<int>(std::size(rows)));
            EXPECT_EQ(order(fast), order(plain)) << when << " " << way;
            // Also checks neighbouring texts directly, so that two proxies that were wrong in the
            // same way would not pass just by agreeing. Equal neighbours are allowed because of
            // the tie.
            for (int r = 1; r < fast.rowCount(); ++r) {
                const QString a{fast.index(r - 1, TransactionTableModel::DateColumn).data(Qt::EditRole).toString()};
                const QString b{fast.index(r, TransactionTableModel::DateColumn).data(Qt::EditRole).toString()};
                EXPECT_TRUE(way == Qt::AscendingOrder ? a <= b : a >= b) << when << " " << a.toStdString();
            }
        }
    }};
    check("first");
    // Sorted descending: the five rows of one time are ordered by height.
    const std::vector<std::string> before{order(fast)};
    // A new block with new heights: the keys are remade and the order follows.
    for (auto& [hash, st] : rig.fake->statuses) st.block_height = 1000 - st.block_height % 1000;
    rig.node.block_tip(SynchronizationState::POST_INIT,
                       {8, 1700000000, uint256::FromHex(std::string(63, '0') + "8").value()}, 1.0);
    // As the wallet model's poll does after a block.
    model.updateConfirmations();
    check("after the new block");
    // check ends with the descending sort both times, so the two orders are comparable and differ
    // only through the new heights.
    EXPECT_NE(order(fast), before);
}

// A proxy that sees, at every comparison of a sort, the date keys of the two
// rows it compares, and may change the world at the n-th comparison as a
// node thread or a busy wallet would.
class WatchedSortProxy : public TransactionFilterProxy
{
public:
    const TransactionTableModel* table{nullptr};
    mutable int comparisons{0};
    // Comparisons are counted from 1, so both -1 and 0 mean that no change is run.
    int change_at{-1};
    std::function<void()> change;
    // Each row's key at its first comparison of the current sort.
    mutable std::map<int, QString> keys;
    mutable std::vector<std::string> changed;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override
    {
        // The change runs before the keys are read, so the very comparison that triggers it
        // already shows whether the table let the new state through. At the first comparison no
        // key has been recorded yet, and only the final order can tell.
        if (++comparisons == change_at && change) change();
        // lessThan is given indexes of the source model, so the map is keyed by table row, which
        // stays the same while the proxy moves its own rows about.
        for (const int row : {left.row(), right.row()}) {
            const QString key{table->dateSortKey(row).toString()};
            // emplace leaves an existing entry alone, so the map holds the first key seen for the
            // row and each later one is compared with it.
            const auto [it, first]{keys.emplace(row, key)};
            if (!first && it->second != key) {
                changed.push_back(it->second.toStdString() + " -> " + key.toStdString());
            }
        }
        return TransactionFilterProxy::lessThan(left, right);
    }
};

// A sort compares each row several times and assumes that the answers fit together. The test
// changes the heights and the tip at each comparison in turn, and then lets a busy wallet become
// free halfway, and in both cases expects the keys to stand still until the sort is over.
TEST(TransactionTableTests, ASortSeesEveryRowAsItWasWhenItBegan)
{
    // Thirty rows, as many as a sort orders by insertion in short runs: a
    // key that changes in the middle can send it out of the list's bounds.
    FakeRig rig;
    constexpr int ROWS{30};
    for (int n{1}; n <= ROWS; ++n) {
        const auto wtx{Received(static_cast<uint32_t>(n), n * COIN, 1, 1700000000)};
        interfaces::WalletTxStatus st;
        st.block_height = n;
        st.depth = 1;
        rig.fake->statuses[wtx.tx->GetHash()] = st;
        rig.fake->txs.insert(wtx);
    }
    TransactionTableModel& model{rig.Make()};
    WatchedSortProxy proxy;
    proxy.table = &model;
    proxy.setSourceModel(&model);
    proxy.setSortRole(Qt::EditRole);
    // The heights in the proxy's order, as its date keys give them.
    const auto heights{[&] {
        std::vector<int> out;
        for (int r = 0; r < proxy.rowCount(); ++r) {
            const QString key{proxy.index(r, TransactionTableModel::DateColumn).data(Qt::EditRole).toString()};
            // The time takes twenty characters and the dash one, so the height starts at position
            // 21 and is ten digits wide: "00000000001700000000-0000000042-..." gives 42.
            out.push_back(key.mid(21, 10).toInt());
        }
        return out;
    }};
    std::vector<int> ascending(ROWS), descending(ROWS);
    std::iota(ascending.begin(), ascending.end(), 1);
    std::reverse_copy(ascending.begin(), ascending.end(), descending.begin());
    // The rig's tip has the hash with the number 7. Counting on from there gives every announced
    // block a hash not used before.
    uint32_t block{7};
    const auto new_block{[&] {
        ++block;
        rig.node.block_tip(SynchronizationState::POST_INIT,
                           {static_cast<int>(block), 1700000000, ArithToUint256(arith_uint256{block})}, 1.0);
    }};
    const auto flip{[&] {
        // Maps height h to 31 - h, so 1 becomes 30 and 30 becomes 1. The heights remain the
        // numbers 1 to 30, which lets the same two expected lists serve after any number of flips.
        for (auto& [hash, st] : rig.fake->statuses) st.block_height = ROWS + 1 - st.block_height;
    }};
    // Sorts with `change` run at comparison `at`; every row keeps the key
    // it had at the sort's start.
    const auto sort{[&](Qt::SortOrder order, int at, std::function<void()> change) {
        proxy.keys.clear();
        proxy.changed.clear();
        proxy.comparisons = 0;
        proxy.change_at = at;
        proxy.change = std::move(change);
        proxy.sort(TransactionTableModel::DateColumn, order);
        // Rows inserted or updated later are compared too and go on counting. Without this reset
        // one of those comparisons could reach change_at and run the change outside the sort.
        proxy.change = nullptr;
        EXPECT_TRUE(proxy.changed.empty()) << "at " << at << ": " << proxy.changed.size() << " keys changed, first "
                                           << proxy.changed.front();
        return proxy.comparisons;
    }};

    // A block arrives on a node thread in the middle of the sort, and every
    // row's height turns round with it, at each comparison in turn: the
    // sort goes on with the rows as they were, and orders them by those.
    const auto extra{Received(ROWS + 1, COIN, 1, 1700000000)};
    const QString extra_hex{QString::fromStdString(extra.tx->GetHash().GetHex())};
    bool up{true};
    // A first sort without a change measures how many comparisons there are to interrupt. The
    // check below makes sure there are enough of them for the loop to mean something.
    const int comparisons{sort(Qt::AscendingOrder, 0, {})};
    ASSERT_GT(comparisons, 2 * ROWS);
    for (int at{1}; at <= comparisons; ++at) {
        // Qt skips a sort that repeats the current column and order while dynamic sorting is on,
        // so the direction must turn at each pass for the comparisons to take place.
        up = !up;
        sort(up ? Qt::AscendingOrder : Qt::DescendingOrder, at, [&] {
            flip();
            new_block();
        });
        // The heights have been flipped in the wallet, but the table still gives the old ones
        // until updateConfirmations below, so the expected list is that of the sort's direction.
        EXPECT_EQ(heights(), up ? ascending : descending) << "at " << at;
        // A payment comes and goes: the proxy's lists of rows grow and
        // shrink from where the sort left them.
        rig.fake->txs.insert(extra);
        model.updateTransaction(extra_hex, wallet::CT_NEW, true);
        rig.fake->txs.erase(extra);
        model.updateTransaction(extra_hex, wallet::CT_DELETED, true);
        ASSERT_EQ(proxy.rowCount(), ROWS);
        // The wallet model's poll then moves the table to the new block.
        model.updateConfirmations();
    }

    // The wallet is busy when the sort begins and free in its middle: the
    // rows keep their keys until the sort is over.
    flip();
    new_block();
    // The wallet stops answering before the table moves to the new block, so its rows are left
    // with their old keys and still wait for a status when the sort begins.
    rig.fake->status_answers = false;
    model.updateConfirmations();
    up = !up;
    sort(up ? Qt::AscendingOrder : Qt::DescendingOrder, comparisons / 2, [&] { rig.fake->status_answers = true; });
    // Back in the event loop, the rows the wallet did not answer for are
    // read again.
    QCoreApplication::processEvents();
    // Turned again so that the last sort really runs, now with the heights that were read after
    // the wallet became free.
    up = !up;
    sort(up ? Qt::AscendingOrder : Qt::DescendingOrder, 0, {});
    EXPECT_EQ(heights(), up ? ascending : descending);
}

// Checks the status of fourteen rows and then saves a picture of them. The times lie an hour apart
// in the order of the list, so the date sort keeps that order and the expected statuses can be
// read line by line against the rows.
TEST(TransactionTableTests, ScreenshotOfEveryStatusIcon)
{
    FakeRig rig;
    struct Shown {
        int depth;
        bool abandoned;
        bool coinbase;
        int to_maturity;
        bool main_chain;
    };
    // Depth alone separates conflicted (-1), unconfirmed (0), confirming (1 to 5) and confirmed
    // (6). In the immature rows depth and remaining blocks add up to 100. The last row is mined
    // but not in the main chain, which makes it not accepted.
    const Shown rows[]{{-1, false, false, 0, false}, {0, false, false, 0, false}, {1, false, false, 0, true},
                       {2, false, false, 0, true},   {3, false, false, 0, true},  {4, false, false, 0, true},
                       {5, false, false, 0, true},   {6, false, false, 0, true},  {0, true, false, 0, false},
                       {10, false, true, 90, true},  {40, false, true, 60, true}, {60, false, true, 40, true},
                       {90, false, true, 10, true},  {0, false, true, 100, false}};
    uint32_t n{0};
    for (const Shown& r : rows) {
        ++n;
        auto wtx{Received(n, n * COIN, static_cast<uint8_t>(n), 1700000000 + 3600 * n)};
        wtx.is_coinbase = r.coinbase;
        interfaces::WalletTxStatus st;
        st.depth = r.depth;
        st.is_abandoned = r.abandoned;
        st.blocks_to_maturity = r.to_maturity;
        st.is_in_main_chain = r.main_chain;
        st.is_trusted = r.depth > 0;
        // A buried transaction gets the height that fits a chain 100 blocks long, so depth 6 gives
        // 94. Those with no depth get the greatest int, which sorts them after every mined height
        // of the same time.
        st.block_height = r.depth > 0 ? 100 - r.depth : std::numeric_limits<int>::max();
        rig.fake->statuses[wtx.tx->GetHash()] = st;
        rig.fake->txs.insert(wtx);
    }
    rig.fake->labels[EncodeDestination(Dest(1))] = "Conflicted payment";
    TransactionFilterProxy proxy;
    proxy.setSourceModel(&rig.Make());
    proxy.setSortRole(Qt::EditRole);
    proxy.sort(TransactionTableModel::DateColumn, Qt::AscendingOrder);
    QTableView view;
    view.setModel(&proxy);
    view.resize(900, 520);
    view.horizontalHeader()->setStretchLastSection(true);
    view.resizeColumnsToContents();
    // Set after resizeColumnsToContents, which would otherwise overwrite this width.
    view.setColumnWidth(TransactionTableModel::StatusColumn, 28);
    view.show();
    ASSERT_EQ(proxy.rowCount(), 14);
    // Every status the icons tell apart, in date order.
    std::vector<int> statuses;
    for (int r = 0; r < proxy.rowCount(); ++r) statuses.push_back(proxy.index(r, 0).data(TransactionTableModel::StatusRole).toInt());
    using S = TransactionStatus;
    EXPECT_EQ(statuses, (std::vector<int>{S::Conflicted, S::Unconfirmed, S::Confirming, S::Confirming, S::Confirming,
                                          S::Confirming, S::Confirming, S::Confirmed, S::Abandoned, S::Immature,
                                          S::Immature, S::Immature, S::Immature, S::NotAccepted}));
    guitest::SaveScreenshot(view, "transaction-table");
}

} // namespace
