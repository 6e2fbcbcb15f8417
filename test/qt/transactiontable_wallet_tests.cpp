// The transaction rows and table over real wallets of a regtest node started
// in the process: coins from generated blocks, payments between two wallets
// through the command table, a rescan's flood of notifications, and the
// wallet's lock held by another thread. Screenshots of the table.
#include "pagerig.h"

#include <interfaces/wallet.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <pow.h>
#include <streams.h>
#include <util/strencodings.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <rpc/util.h>
#include <sync.h>
#include <json/univalue.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QTableView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using guitest::Args;

// Holds the table models a test makes, while the wallet models and the application come from the
// base rig. The destructor runs ahead of the base's, so each table is gone before the base takes
// down what it points to.
class WalletRig : public guitest::PageRig
{
public:
    // The tables go before the models they read.
    ~WalletRig() { tables.clear(); }

    // Makes a new table on every call, even for a model that already has one. The reference stays
    // good when later calls grow the vector, since only the owning pointers move; tests rely on
    // this to hold two tables at once.
    TransactionTableModel& Table(WalletModel& model)
    {
        tables.push_back(std::make_unique<TransactionTableModel>(app->getPlatformStyle(), &model));
        return *tables.back();
    }

    std::vector<std::unique_ptr<TransactionTableModel>> tables;
};

// What the tests compare of a table row. The amount is signed and in base units, negative when
// money leaves the wallet.
struct Row {
    int type;
    std::string address;
    CAmount amount;
    bool operator==(const Row&) const = default;
};

// gtest finds this by argument-dependent lookup, so a failed comparison prints readable rows
// instead of raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << "{" << r.type << ", " << r.address << ", " << r.amount << "}"; }

// Scans the whole table and keeps the model's order, so comparing the result with a literal vector
// also checks the order of a transaction's rows. An unknown txid gives an empty vector.
std::vector<Row> RowsOf(const TransactionTableModel& model, const std::string& txid)
{
    std::vector<Row> rows;
    for (int r = 0; r < model.rowCount(); ++r) {
        const QModelIndex i{model.index(r, 0)};
        if (i.data(TransactionTableModel::TxIdRole).toString().toStdString() != txid) continue;
        rows.push_back({i.data(TransactionTableModel::TypeRole).toInt(),
                        i.data(TransactionTableModel::AddressRole).toString().toStdString(),
                        i.data(TransactionTableModel::AmountRole).toLongLong()});
    }
    return rows;
}

// Returns the fee as a positive amount: the text "-0.0001" loses its sign and becomes 0.0001 in
// base units. Callers therefore subtract it from what was paid. It works only for transactions the
// wallet funded, as others carry no fee field.
CAmount Fee(WalletRig& rig, const std::string& wallet, const std::string& txid)
{
    // Reported as a negative number.
    const std::string text{rig.Rpc(wallet, "gettransaction", Args({txid}))["fee"].get_val_str()};
    EXPECT_EQ(text.substr(0, 1), "-");
    return AmountFromValue(UniValue{text.substr(1)});
}

TEST(TransactionTableWalletTests, RowsOfRealTransactions)
{
    WalletRig rig;
    WalletModel& a{rig.Wallet("a")};
    WalletModel& b{rig.Wallet("b")};
    // A coinbase needs 100 blocks on top before it can be spent, so 101 blocks leave exactly one
    // mature coin, that of block 1.
    rig.Mine("a", 101);
    using T = TransactionRecord;

    const std::string to_b{rig.NewAddress("b")};
    const std::string paid{rig.Rpc("a", "sendtoaddress", Args({to_b, "1.0"})).get_str()};
    const std::string b1{rig.NewAddress("b")}, b2{rig.NewAddress("b")};
    UniValue amounts{UniValue::VType::Object};
    amounts.push_kv(b1, "2.0");
    amounts.push_kv(b2, "3.0");
    const std::string two{rig.Rpc("a", "sendmany", Args({"", amounts})).get_str()};
    const std::string own{rig.NewAddress("a")};
    const std::string self{rig.Rpc("a", "sendtoaddress", Args({own, "4.0"})).get_str()};

    // An output without an address: a data carrier, funded by the wallet.
    UniValue data{UniValue::VType::Object};
    data.push_kv("data", "00ff");
    // The raw transaction starts with no inputs; funding adds a's coins and change to cover the
    // fee.
    const UniValue funded{rig.Rpc("a", "fundrawtransaction",
                                  Args({rig.Rpc("", "createrawtransaction", Args({UniValue{UniValue::VType::Array}, Args({data})})).get_str()}))};
    const UniValue signed_data{rig.Rpc("a", "signrawtransactionwithwallet", Args({funded["hex"]}))};
    const std::string carrier{rig.Rpc("", "sendrawtransaction", Args({signed_data["hex"]})).get_str()};

    // Confirms the payments: listunspent by default leaves out coins without a confirmation, and b
    // owns nothing but what it was just paid.
    rig.Mine("a", 1);
    // One input of each wallet, paying a third party: not split.
    auto coin{[&](const std::string& w) {
        const UniValue unspent{rig.Rpc(w, "listunspent")};
        EXPECT_GT(unspent.size(), 0U) << w << unspent.write();
        UniValue in{UniValue::VType::Object};
        in.push_kv("txid", unspent[0]["txid"]);
        in.push_kv("vout", unspent[0]["vout"]);
        return std::make_pair(in, AmountFromValue(unspent[0]["amount"]));
    }};
    const auto [in_a, value_a] {coin("a")};
    const auto [in_b, value_b] {coin("b")};
    UniValue out{UniValue::VType::Object};
    // Spends both coins whole, less a fee of 100000 base units, with no change to either side.
    // Each wallet's net effect is then exactly the value of its own input.
    out.push_kv(EncodeDestination(PKHash{uint160{}}), ValueFromAmount(value_a + value_b - 100000));
    const std::string raw{rig.Rpc("", "createrawtransaction", Args({Args({in_a, in_b}), out})).get_str()};
    // Each wallet can sign only its own input, so the signatures are gathered in turn: b must be
    // given a's half-signed hex, not the bare transaction, or a's signature would be missing from
    // the result.
    const std::string half{rig.Rpc("a", "signrawtransactionwithwallet", Args({raw}))["hex"].get_str()};
    const std::string full{rig.Rpc("b", "signrawtransactionwithwallet", Args({half}))["hex"].get_str()};
    const std::string shared{rig.Rpc("", "sendrawtransaction", Args({full})).get_str()};
    rig.Mine("a", 1);

    // A block of the test's own making whose coinbase pays two of a's
    // addresses: the node's block with its payout split, then solved.
    const std::string m1{rig.NewAddress("a")}, m2{rig.NewAddress("a")};
    // The last argument keeps the node from submitting the block, which is still to be changed;
    // only its hex comes back.
    const UniValue made{rig.Rpc("", "generateblock", Args({m1, UniValue{UniValue::VType::Array}, false}))};
    CBlock block;
    ASSERT_TRUE(DecodeHexBlk(block, made["hex"].get_str()));
    CMutableTransaction split{*block.vtx[0]};
    // Moves value between outputs without changing the sum, so the coinbase still claims no more
    // than it may. A payout of 100 would become 67 and 33, the rounding remainder staying with the
    // first output.
    const CAmount to_m2{split.vout[0].nValue / 3};
    split.vout[0].nValue -= to_m2;
    // Placed right after the first output, ahead of any witness commitment. That commitment stays
    // valid, because it counts the coinbase as a zero hash whatever its outputs are.
    split.vout.insert(split.vout.begin() + 1, CTxOut{to_m2, GetScriptForDestination(DecodeDestination(m2))});
    block.vtx[0] = std::make_shared<const CTransaction>(split);
    // The header commits to the coinbase through this root, so it has to be renewed after the
    // transaction is replaced and before the nonce search, which hashes the header.
    block.hashMerkleRoot = BlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, Params().GetConsensus())) ++block.nNonce;
    DataStream block_data;
    block_data << TX_SER_WITH_WITNESS(block);
    const std::string block_hex{HexStr(std::span{reinterpret_cast<const uint8_t*>(block_data.data()), block_data.size()})};
    const UniValue submitted{rig.Rpc("", "submitblock", Args({block_hex}))};
    // submitblock answers null when the block is accepted and a reason when it is not.
    ASSERT_TRUE(submitted.is_null()) << submitted.write();
    rig.Sync();
    const std::string two_mined{block.vtx[0]->GetHash().GetHex()};
    const CAmount to_m1{block.vtx[0]->vout[0].nValue};

    // Both tables are made after all transactions exist, so this test reads rows from the initial
    // load; changes arriving later are the next test's subject.
    const TransactionTableModel& ta{rig.Table(a)};
    const TransactionTableModel& tb{rig.Table(b)};
    const CAmount C{COIN};
    // Mined rows, one per owned coinbase output.
    const UniValue first_block{rig.Rpc("", "getblock", Args({rig.Rpc("", "getblockhash", Args({1})), 1}))};
    const std::string coinbase{first_block["tx"][0].get_str()};
    ASSERT_EQ(RowsOf(ta, coinbase).size(), 1U);
    EXPECT_EQ(RowsOf(ta, coinbase)[0].type, T::Mined);
    EXPECT_EQ(RowsOf(ta, two_mined), (std::vector<Row>{{T::Mined, m1, to_m1}, {T::Mined, m2, to_m2}}));
    EXPECT_EQ(RowsOf(tb, two_mined), std::vector<Row>{});
    // The raw transaction of a row is the wallet's, witness included.
    for (const auto& [table, wallet, txid] : {std::tuple{&ta, "a", two_mined}, std::tuple{&ta, "a", paid},
                                              std::tuple{&tb, "b", paid}, std::tuple{&tb, "b", shared}}) {
        const std::string hex{rig.Rpc(wallet, "gettransaction", Args({txid}))["hex"].get_str()};
        int seen{0};
        for (int r = 0; r < table->rowCount(); ++r) {
            const QModelIndex i{table->index(r, 0)};
            if (i.data(TransactionTableModel::TxIdRole).toString().toStdString() != txid) continue;
            EXPECT_EQ(i.data(TransactionTableModel::TxHexRole).toString().toStdString(), hex) << wallet << " " << txid;
            ++seen;
        }
        // Without this count the loop would pass for a transaction that has no row at all.
        EXPECT_GT(seen, 0) << wallet << " " << txid;
    }

    EXPECT_EQ(RowsOf(tb, paid), (std::vector<Row>{{T::ReceivedWithAddress, to_b, C}}));
    // The fee is part of the sent row: 1 coin with a fee of 0.0001 shows as -1.0001.
    EXPECT_EQ(RowsOf(ta, paid), (std::vector<Row>{{T::SentToAddress, to_b, -C - Fee(rig, "a", paid)}}));
    // Two payments with change: the whole fee on the first, no change row.
    const std::vector<Row> two_rows{RowsOf(ta, two)};
    ASSERT_EQ(two_rows.size(), 2U);
    const CAmount fee_two{Fee(rig, "a", two)};
    EXPECT_EQ(two_rows[0].amount + two_rows[1].amount, -5 * C - fee_two);
    // The order of the two outputs is not fixed, so either payment may come first. With a fee of
    // 0.0001 the rows are -2.0001 and -3, or -3.0001 and -2; the sum is -5.0001 both ways.
    EXPECT_TRUE(two_rows[0].amount == -2 * C - fee_two || two_rows[0].amount == -3 * C - fee_two);
    EXPECT_EQ(two_rows[0].type, T::SentToAddress);
    EXPECT_EQ(two_rows[1].type, T::SentToAddress);
    // To its own address, not change: sent and received.
    EXPECT_EQ(RowsOf(ta, self), (std::vector<Row>{{T::SentToAddress, own, -4 * C - Fee(rig, "a", self)},
                                                  {T::ReceivedWithAddress, own, 4 * C}}));
    // The data output carries no value, which leaves the fee as the whole amount of the row.
    EXPECT_EQ(RowsOf(ta, carrier), (std::vector<Row>{{T::SentToOther, "", -Fee(rig, "a", carrier)}}));
    // The net effect as debit: the wallet's input leaves, nothing comes back.
    EXPECT_EQ(RowsOf(ta, shared), (std::vector<Row>{{T::Other, "", -value_a}}));
    EXPECT_EQ(RowsOf(tb, shared), (std::vector<Row>{{T::Other, "", -value_b}}));
}

TEST(TransactionTableWalletTests, LiveChangesKeepTheTableSorted)
{
    WalletRig rig;
    WalletModel& a{rig.Wallet("a")};
    rig.Mine("a", 101);
    TransactionTableModel& model{rig.Table(a)};
    // Attached before the payments so that it checks the model at each change it signals; in this
    // mode a broken model rule ends the run at once.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    std::vector<std::string> sent;
    // Paying itself gives each transaction two rows, sent and received, under one txid.
    for (int i = 0; i < 6; ++i) sent.push_back(rig.Rpc("a", "sendtoaddress", Args({rig.NewAddress("a"), "1.0"})).get_str());
    rig.Sync();
    // Counts insertions, not rows, since one insertion can bring several rows. The wait runs the
    // event loop, through which the changes reach the table.
    EXPECT_TRUE(QTest::qWaitFor([&] { return inserted.count() >= 6; }, 10000));

    // Byte order, which the hex texts (reversed bytes) do not share.
    bool orders_differ{false};
    for (int r = 1; r < model.rowCount(); ++r) {
        const std::string prev{model.index(r - 1, 0).data(TransactionTableModel::TxIdRole).toString().toStdString()};
        const std::string cur{model.index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString()};
        // Equal neighbours are allowed because rows of one transaction share the txid. Bytes 01 02
        // sort before 02 01, yet their hex texts, "0201" and "0102", sort the other way.
        EXPECT_LE(*Txid::FromHex(prev), *Txid::FromHex(cur));
        if (prev != cur && prev > cur) orders_differ = true;
    }
    // Guards the loop above: if both orders agreed for every pair, a table sorted by text would
    // pass as well.
    EXPECT_TRUE(orders_differ) << "the fixture should hold two txids whose hex and byte orders differ";

    // Removed from the wallet: the rows go.
    const int before{model.rowCount()};
    // Counted before the removal, as the rows cannot be found by txid afterwards.
    const int rows_of_first{static_cast<int>(RowsOf(model, sent[0]).size())};
    rig.Rpc("a", "removeprunedfunds", Args({sent[0]}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == before - rows_of_first; }, 10000));
    EXPECT_TRUE(RowsOf(model, sent[0]).empty());
}

TEST(TransactionTableWalletTests, RescanReplaysTwentyFiveNotifications)
{
    WalletRig rig;
    rig.Wallet("a");
    rig.Wallet("keys");
    rig.Mine("a", 101);
    for (int i = 0; i < 25; ++i) rig.Rpc("a", "sendtoaddress", Args({rig.NewAddress("keys"), "0.5"}));
    // Puts the payments into a block, where the rescan will find them.
    rig.Mine("a", 1);
    // Asks for the private descriptors, because the importing wallet has private keys enabled and
    // would refuse public ones.
    const UniValue descriptors{rig.Rpc("keys", "listdescriptors", Args({true}))["descriptors"]};

    // Blank, so it has no keys and no transactions until the import; the table starts empty and
    // every later insertion comes from the rescan.
    WalletModel& fresh{rig.Wallet("fresh", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK)};
    TransactionTableModel& model{rig.Table(fresh)};
    ASSERT_EQ(model.rowCount(), 0);
    std::vector<bool> flags;
    // Samples the model's flag during each insertion, the only moment at which its value for that
    // transaction can be seen.
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { flags.push_back(model.processingQueuedTransactions()); });
    UniValue requests{UniValue::VType::Array};
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const UniValue& d{descriptors[i]};
        UniValue req{UniValue::VType::Object};
        req.push_kv("desc", d["desc"]);
        // Dates the keys back to the start, so that the rescan covers the whole chain; a current
        // timestamp would skip the old payments.
        req.push_kv("timestamp", 0);
        req.push_kv("active", d["active"]);
        // Not every descriptor has these two fields, so they are passed on only when present.
        if (!d.find_value("internal").is_null()) req.push_kv("internal", d["internal"]);
        if (!d.find_value("range").is_null()) req.push_kv("range", d["range"]);
        requests.push_back(req);
    }
    rig.Rpc("fresh", "importdescriptors", Args({requests}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return flags.size() >= 25; }, 10000));
    // The wait above accepts more than 25, so this pins one insertion for each payment.
    ASSERT_EQ(flags.size(), 25U);
    // The flag drops for the last ten: with 25 queued, 25 - 10 = 15, so insertions 0 to 14 see it
    // set and 15 to 24 see it cleared.
    for (size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], i < 15) << i;
    EXPECT_FALSE(model.processingQueuedTransactions());
}

TEST(TransactionTableWalletTests, AHeldWalletLockKeepsTheOldStatus)
{
    WalletRig rig;
    WalletModel& a{rig.Wallet("a")};
    rig.Mine("a", 101);
    const std::string txid{rig.Rpc("a", "sendtoaddress", Args({rig.NewAddress("a"), "1.0"})).get_str()};
    // Five confirmations leave the payment one short of Confirmed; the single block mined further
    // down is the sixth.
    rig.Mine("a", 5);
    TransactionTableModel& model{rig.Table(a)};
    int row{-1};
    for (int r = 0; r < model.rowCount(); ++r) {
        if (model.index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == txid) row = r;
    }
    ASSERT_GE(row, 0);
    // The status role only: label lookups do wait for the wallet.
    // A read finds the lock busy while any node thread holds it; the row is
    // read again once the GUI thread is back in its event loop.
    const auto status{[&] { return model.index(row, 0).data(TransactionTableModel::StatusRole).toInt(); }};
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == TransactionStatus::Confirming; }, 10000));
    rig.Mine("a", 1);
    // As the wallet model's poll does after a block.
    model.updateConfirmations();

    std::mutex m;
    std::condition_variable cv;
    bool held{false}, release{false};
    std::thread holder{[&] {
        // Taken on a second thread and kept until that thread ends. The wait below gives up only
        // m, so the test can set release while the wallet stays locked.
        LOCK(a.wallet().wallet()->m_wallet_mutex);
        std::unique_lock lock{m};
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    }};
    {
        std::unique_lock lock{m};
        // The status may be read only after held is set; an earlier read could find the wallet
        // still free and refresh the row.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds{10}, [&] { return held; }));
    }
    // The sixth block is in, but the busy lock makes the read return the old status. It must not
    // wait for the lock: release is set only after this line, so a blocking read would hang the
    // test.
    EXPECT_EQ(status(), TransactionStatus::Confirming);
    {
        std::lock_guard lock{m};
        // Set under m so that the holder cannot miss it between checking the condition and going
        // to sleep.
        release = true;
    }
    cv.notify_all();
    // Once joined, the wallet lock is free, so what the next read returns no longer depends on the
    // holder.
    holder.join();
    // Read again once the GUI thread is back in its event loop.
    EXPECT_EQ(status(), TransactionStatus::Confirming);
    // The wait runs the event loop, which lets the postponed read happen and the sixth
    // confirmation show.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == TransactionStatus::Confirmed; }, 10000));
}

} // namespace
