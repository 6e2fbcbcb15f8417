// The wallet's transaction store over a regtest node: record operations,
// time, order and depth, spends and conflicts, the state rules and their
// driver, adding and committing, removal and debits, and reuse marks.
#include "wallet_rig.h"

#include "mockdb.h"
#include "sqlite_files.h"

#include <consensus/amount.h>
#include <key_io.h>
#include <node/transaction.h>
#include <streams.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/receive.h>
#include <wallet/walletdb.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <lib/testhold.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace wallet;
using namespace wallettest;

namespace {

using Change = std::pair<Txid, ChangeType>;

// Records every transaction-changed signal of a wallet.
struct ChangeLog {
    // In the order the signals came, which the tests compare as a list where the order matters.
    std::vector<Change> changes;
    // Declared after changes so that it is destroyed first: the slot is disconnected before the
    // vector it appends to goes away. The slot captures this, so a log has to stay where it was
    // built.
    boost::signals2::scoped_connection connection;
    explicit ChangeLog(CWallet& wallet)
        : connection{wallet.NotifyWalletTxChanged.connect(
              [this](const Txid& txid, ChangeType status) { changes.emplace_back(txid, status); })}
    {
    }
    // Empties the log as it reads it, so a call returns only the signals since the one before.
    // Tests use that to check one step at a time, and an empty result means the step signalled
    // nothing.
    std::vector<Change> Take() { return std::exchange(changes, {}); }
};

// The bytes of a wallet file. The wallet holds its file in exclusive mode,
// where SQLite leaves the header's change counter alone, so a write shows
// only in the pages.
std::string FileBytes(const fs::path& file)
{
    // A file that cannot be opened reads as an empty string, without an error.
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// A hash with its first byte set to tag.
uint256 U(uint8_t tag)
{
    // Starts as all zeros, so two hashes made here differ only in the tag. The first byte in
    // memory is printed last: U(0x42).ToString() ends in 42.
    uint256 h;
    *h.begin() = tag;
    return h;
}

// A CTransaction computes its hashes when it is built and is constant afterwards, so tests change
// the mutable form first and call this last.
CTransactionRef MakeTx(CMutableTransaction mtx) { return std::make_shared<const CTransaction>(std::move(mtx)); }

// A transaction not related to any wallet: spends a made-up outpoint.
CTransactionRef Foreign(uint8_t tag, const CScript& to = testlib::kTrue, CAmount value = 1000)
{
    // The same arguments give the same txid, and tests rely on it: they call Foreign(8) once to
    // offer the transaction and again to look it up. Another tag changes the spent outpoint and
    // with it the txid.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(U(tag)), 0});
    mtx.vout.emplace_back(value, to);
    return MakeTx(std::move(mtx));
}

// The serialised type that a record's key starts with, in the byte form that
// MockableDatabase::Refuse takes. Refusing a prefix fails the calls for records of that type and
// leaves other types writable.
std::vector<std::byte> PrefixBytes(const std::string& type)
{
    const std::string prefix{TypePrefix(type)};
    const auto* b{reinterpret_cast<const std::byte*>(prefix.data())};
    return {b, b + prefix.size()};
}

// States are compared as text, so a failed expectation prints the kind, block and height on both
// sides.
std::string StateText(const CWalletTx& wtx) { return TxStateDescription(wtx.m_state); }

// Fixture with one wallet address, m_to, that receives both the mined coinbases and the outputs of
// the spends. The usual course is Fund for mature or immature coins, Pay to spend one, Add to tell
// the wallet of it in a chosen state, then Wtx to look at the record. Add does not need the state
// to be true on the node: a transaction can be told as confirmed in a block that does not contain
// it.
class WalletTxsTest : public WalletRig
{
protected:
    void SetUp() override
    {
        WalletRig::SetUp();
        // Taken once per test, after the base has set up the wallet, so a Reload in the middle of
        // a test does not change where later spends pay.
        m_to = Script(NewDest());
    }
    // n mature-able coinbases to the wallet, handed to it block by block.
    CBlockIndex* Fund(int n)
    {
        // The wallet does not hear of mined blocks by itself here, so the new ones are applied by
        // height. With the tip at 3 and n = 3 the range is 3 - 3 + 1 = 1 up to 3.
        CBlockIndex* tip{MineTo(m_to, n)};
        ApplyBlocks(tip->nHeight - n + 1, tip->nHeight);
        return tip;
    }
    // The reference points into mapWallet and is good only while that wallet object lives: take it
    // again after Reload. The txid has to be in the wallet, as the expectation records a failure
    // but does not return. The lock may already be held by the caller, since the mutex is
    // recursive.
    const CWalletTx& Wtx(const Txid& txid)
    {
        const CWalletTx* wtx{WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(txid))};
        EXPECT_TRUE(wtx);
        return *wtx;
    }
    CWalletTx* Add(const CTransactionRef& tx, const TxState& state)
    {
        // Null when the record could not be written, which is why callers wrap this in ASSERT_TRUE
        // or expect false.
        return W().AddToWallet(tx, state);
    }
    // A spend of one wallet output to the wallet, paying fee.
    CTransactionRef Pay(const COutPoint& in, CAmount value, uint32_t locktime = 0)
    {
        // There is no change output, so whatever the input holds above value is fee. Two calls on
        // the same coin with different values therefore give two conflicting transactions with
        // different txids.
        return Spend({in}, {CTxOut{value, m_to}}, 2, locktime);
    }

    // Script of the one wallet address used for funding and for spends.
    CScript m_to;
};

// --- record operations ---------------------------------------------------------

TEST_F(WalletTxsTest, RefreshTxStateFollowsTheWalletsTip)
{
    // With the tip at height h the fork block is at h - 2, and the branch of three blocks on it
    // ends at h + 1. That is one block more than the old chain, so the node switches while the
    // wallet's last block stays at h.
    CBlockIndex* tip{Fund(3)};
    const CBlockIndex* fork{tip->pprev->pprev};
    const CTransactionRef cb{Block(tip).vtx[0]};
    // The branch from below the last two blocks wins on the node; the wallet
    // has yet to hear of it.
    const CBlockIndex* branch_tip{Branch(fork, 3)};
    const CTransactionRef cb_branch{Block(branch_tip).vtx[0]};
    // Works on a record that is not in the wallet's map, so only RefreshTxState itself can have
    // changed the state that comes back. The states given with height -1 also show whether the
    // height is filled in.
    const auto refreshed{[&](const CTransactionRef& tx, const TxState& state) {
        CWalletTx wtx{tx, state};
        WITH_LOCK(W().m_wallet_mutex, W().RefreshTxState(wtx));
        return StateText(wtx);
    }};
    // Position 0 because the transactions looked at here are coinbases.
    const auto confirmed{[](const CBlockIndex* index) {
        return tinyformat::format("Confirmed (block=%s, height=%i, index=0)", index->GetBlockHash().ToString(),
                                  index->nHeight);
    }};
    const std::string inactive{"Inactive (abandoned=0)"};

    // The wallet's own chain holds, whatever the node's active chain is; the
    // height comes from the index.
    EXPECT_EQ(refreshed(cb, TxStateConfirmed{tip->GetBlockHash(), -1, 0}), confirmed(tip));
    // This block is in the node's active chain but not in the wallet's, and the wallet's counts.
    EXPECT_EQ(refreshed(cb_branch, TxStateConfirmed{branch_tip->GetBlockHash(), -1, 0}), inactive);
    // A hash that belongs to no known block falls back to inactive too, whatever height came with
    // it.
    EXPECT_EQ(refreshed(cb, TxStateConfirmed{*uint256::FromUserHex("1"), 5, 0}), inactive);

    // Moves the wallet onto the branch without handing it the blocks, and the answers turn round:
    // the old tip's coinbase becomes inactive and the branch's is confirmed. The fork block lies
    // on both chains, so a conflict with it still stands and only gets its height.
    W().UpdateLastBlockProcessedInMemory(branch_tip->GetBlockHash(), branch_tip->nHeight);
    EXPECT_EQ(refreshed(cb, TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 0}), inactive);
    EXPECT_EQ(refreshed(cb_branch, TxStateConfirmed{branch_tip->GetBlockHash(), -1, 0}), confirmed(branch_tip));
    EXPECT_EQ(refreshed(cb, TxStateBlockConflicted{fork->GetBlockHash(), -1}),
              tinyformat::format("BlockConflicted (block=%s, height=%i)", fork->GetBlockHash().ToString(),
                                 fork->nHeight));
    EXPECT_EQ(refreshed(cb, TxStateBlockConflicted{tip->GetBlockHash(), tip->nHeight}), inactive);

    // States without a block are left as they are.
    for (const TxState& state : {TxState{TxStateInactive{true}}, TxState{TxStateInMempool{}},
                                 TxState{TxStateUnrecognized{tip->GetBlockHash(), -9}}}) {
        // The unrecognized state even carries the hash of a real block, which is still not looked
        // up.
        EXPECT_EQ(refreshed(cb, state), TxStateDescription(state));
    }
}

// The smart time is shown when it is set, and zero means not set. So 100 with 0 shows 100, while
// 50 and 150 are shown as they are, be they before or after the received time.
TEST(WalletTxRecordOps, DisplayTime)
{
    struct Case {
        unsigned int received, smart;
        int64_t shown;
    };
    for (const Case& c : {Case{100, 0, 100}, Case{100, 50, 50}, Case{100, 150, 150}}) {
        CWalletTx wtx{Foreign(1), TxStateInactive{}};
        wtx.nTimeReceived = c.received;
        wtx.nTimeSmart = c.smart;
        EXPECT_EQ(wtx.GetDisplayTime(), c.shown) << c.received << " " << c.smart;
    }
}

TEST(WalletTxRecordOps, MatchesIgnoringSignatures)
{
    // Two inputs with different outpoints, so that swapping them makes a different transaction,
    // and one output to alter.
    CMutableTransaction base;
    base.vin.emplace_back(COutPoint{Txid::FromUint256(U(1)), 0});
    base.vin.emplace_back(COutPoint{Txid::FromUint256(U(2)), 1});
    base.vout.emplace_back(5000, testlib::kTrue);
    base.nLockTime = 10;

    struct Case {
        const char* what;
        std::function<void(CMutableTransaction&)> change;
        bool matches;
    };
    // One change to a copy of base per case. Signature scripts and witnesses are left out of the
    // comparison, while amounts, lock time and the order of inputs count. The signature script
    // case matters most, since it gives the copy another txid.
    const Case cases[] = {
        {"signature script", [](CMutableTransaction& m) { m.vin[0].scriptSig = CScript() << OP_1; }, true},
        {"witness", [](CMutableTransaction& m) { m.vin[1].scriptWitness.stack = {{1, 2, 3}}; }, true},
        {"amount", [](CMutableTransaction& m) { m.vout[0].nValue = 4999; }, false},
        {"lock time", [](CMutableTransaction& m) { m.nLockTime = 11; }, false},
        {"input order", [](CMutableTransaction& m) { std::swap(m.vin[0], m.vin[1]); }, false},
    };
    const CWalletTx a{MakeTx(base), TxStateInactive{}};
    for (const Case& c : cases) {
        CMutableTransaction other{base};
        c.change(other);
        const CWalletTx b{MakeTx(other), TxStateInactive{}};
        // Asked both ways round, as the result must not depend on which record holds the change.
        EXPECT_EQ(a.MatchesIgnoringSignatures(b), c.matches) << c.what;
        EXPECT_EQ(b.MatchesIgnoringSignatures(a), c.matches) << c.what;
    }
}

// A record knows its place in its own wallet's m_tx_order through m_order_entry, and the entry
// points back at the record. Assigning or copying records must keep that pair intact, which is
// checked first for a record assigned to itself and then for a copy placed in a second wallet.
TEST_F(WalletTxsTest, AssignFromAndTheMigrationCopy)
{
    CBlockIndex* tip{Fund(2)};
    const Txid txid{Block(tip).vtx[0]->GetHash()};
    CWalletTx& source{W().mapWallet.at(txid)};
    // Fields that are empty after Fund are filled, so that a self-assignment which clears before
    // it copies would show.
    source.mapValue["comment"] = "x";
    source.m_mempool_conflicts.insert(Txid::FromUint256(U(7)));
    const std::string before{StateText(source)};
    const auto entry_before{source.m_order_entry};
    // Assigning a record to itself has to leave it whole: the metadata, state, conflicts and place
    // in the order are compared with what was there before.
    source.AssignFrom(source);
    EXPECT_EQ(source.mapValue.at("comment"), "x");
    EXPECT_EQ(StateText(source), before);
    EXPECT_EQ(source.m_order_entry, entry_before);
    EXPECT_EQ(source.m_mempool_conflicts.size(), 1U);

    auto other{Create("copy")};
    ASSERT_TRUE(other);
    {
        LOCK(W().m_wallet_mutex);
        LOCK(other->m_wallet_mutex);
        // CopyFromRecord gives the callback that InsertLoadedTx runs on the new record, so the
        // copy is filled in while it is being inserted in the other wallet.
        ASSERT_TRUE(other->InsertLoadedTx(txid, CWallet::CopyFromRecord(source)));
        // Only a new entry takes the copy.
        EXPECT_FALSE(other->InsertLoadedTx(txid, CWallet::CopyFromRecord(source)));
        const CWalletTx& copy{other->mapWallet.at(txid)};
        EXPECT_EQ(copy.mapValue, source.mapValue);
        EXPECT_EQ(copy.nOrderPos, source.nOrderPos);
        ASSERT_EQ(other->m_tx_order.size(), 1U);
        // The order position is copied but the order entry is the copy's own, pointing at the copy
        // and not at the source.
        EXPECT_EQ(copy.m_order_entry->second, &copy);
        // Removal erases through m_order_entry. Had the copy kept the source's entry, this would
        // erase from the first wallet's index by way of the second, and that is what the checks on
        // the first wallet below look for.
        ASSERT_TRUE(other->RemoveWalletTxs({txid}));
        EXPECT_TRUE(other->m_tx_order.empty());
    }
    // The first wallet's index still lists its record.
    LOCK(W().m_wallet_mutex);
    EXPECT_EQ(W().m_tx_order.size(), W().mapWallet.size());
    EXPECT_EQ(source.m_order_entry->second, &source);
    EXPECT_TRUE(W().GetWalletTx(txid));
    Unload(std::move(other));
}

// --- time, order and depth --------------------------------------------------------

TEST_F(WalletTxsTest, ComputeTimeSmart)
{
    // The blocks are mined but not applied to the rig's wallet, as only the block index is
    // consulted. On the fresh chain three blocks put the tip at height 3, the height used in the
    // states below.
    CBlockIndex* tip{MineTo(m_to, 3)};
    const int64_t block_time{int64_t{tip->nTime}};
    // The highest time of any block up to and including the tip, which can be above the tip's own
    // time.
    const int64_t max_time{int64_t{tip->nTimeMax}};
    const uint256 block{tip->GetBlockHash()};

    struct Entry {
        unsigned int received, smart;
    };
    struct Case {
        const char* what;
        TxState state;
        unsigned int received;
        std::vector<Entry> listed; // in order position
        bool rescanning;
        int64_t want;
    };
    // The cases are offsets from the block time. A received time of t - 100 puts the limit for
    // listed entries at t + 200: an entry at t + 250 is passed over and the one before it, at t -
    // 90, is taken. When both are past the limit, t - 100 stays.
    const auto t{static_cast<unsigned int>(block_time)};
    const std::vector<Case> cases{
        {"unconfirmed", TxStateInMempool{}, t + 50, {{t + 10, 0}}, false, t + 50},
        {"later block: the received time", TxStateConfirmed{block, 3, 0}, t - 100, {}, false, t - 100},
        {"earlier block: the block time", TxStateConfirmed{block, 3, 0}, t + 100, {}, false, block_time},
        {"a later entry raises it", TxStateConfirmed{block, 3, 0}, t - 100, {{t - 50, t - 20}}, false, t - 20},
        {"the last entry within 300 s counts, not one further ahead", TxStateConfirmed{block, 3, 0}, t - 100,
         {{t - 90, 0}, {t + 250, 0}}, false, t - 90},
        {"entries too far ahead count not", TxStateConfirmed{block, 3, 0}, t - 100,
         {{t + 300, 0}, {t + 900, 0}}, false, t - 100},
        {"conflicted has a block too", TxStateBlockConflicted{block, 3}, t + 100, {}, false, block_time},
        {"rescanning: the maximum time", TxStateConfirmed{block, 3, 0}, t - 100, {{t + 900, 0}}, true, max_time},
    };
    for (const Case& c : cases) {
        // A new wallet per case, since entries listed for one case would count in the next. The
        // index in the name keeps the files apart.
        auto fresh{Create(std::string{"smart"} + std::to_string(&c - cases.data()))};
        ASSERT_TRUE(fresh);
        LOCK(fresh->m_wallet_mutex);
        for (size_t i = 0; i < c.listed.size(); ++i) {
            const Txid id{Foreign(static_cast<uint8_t>(i + 1))->GetHash()};
            // Inserts the entry as a load would, with the times and position set by hand, where
            // AddToWallet would compute them. The position is the index in the list, so the last
            // one listed is the latest.
            ASSERT_TRUE(fresh->InsertLoadedTx(id, [&](CWalletTx& wtx, bool) {
                wtx.tx = Foreign(static_cast<uint8_t>(i + 1));
                wtx.nTimeReceived = c.listed[i].received;
                wtx.nTimeSmart = c.listed[i].smart;
                // A smart time of 0 leaves the received time to count: the case with {t - 50, t -
                // 20} yields t - 20, while {t - 90, 0} yields t - 90.
                wtx.nOrderPos = static_cast<int64_t>(i);
                return true;
            }));
        }
        // Not inserted, and made from tag 99, which the listed entries do not use, so the record
        // does not meet itself among them.
        CWalletTx wtx{Foreign(99), c.state};
        wtx.nTimeReceived = c.received;
        EXPECT_EQ(fresh->ComputeTimeSmart(wtx, c.rescanning), c.want) << c.what;
        Unload(std::move(fresh));
    }

    // A block the chain does not know.
    testlib::LogCapture capture;
    // Told as confirmed in a made-up block: no block time can be had, so the received time is kept
    // and a line is logged.
    CWalletTx lost{Foreign(5), TxStateConfirmed{U(0xab), 3, 0}};
    lost.nTimeReceived = 1234;
    EXPECT_EQ(W().ComputeTimeSmart(lost, false), 1234U);
    const std::string log{capture.Take()};
    const std::string line{tinyformat::format("[rig] ComputeTimeSmart: found %s in block %s not in index",
                                              lost.GetHash().ToString(), U(0xab).ToString())};
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The six characters are the "[rig] " before the function's name. The first match of the line
    // and the last mention of the name coincide only if it was logged once.
    EXPECT_EQ(log.find(line), log.rfind("ComputeTimeSmart") - 6);
}

TEST_F(WalletTxsTest, DepthAndMaturity)
{
    // The coinbase is in the wallet's last block, so its depth is 1. It matures at depth 101,
    // which leaves 101 - 1 = 100 blocks.
    CBlockIndex* tip{Fund(1)};
    const CWalletTx& cb{Wtx(Block(tip).vtx[0]->GetHash())};
    LOCK(W().m_wallet_mutex);
    EXPECT_EQ(W().GetTxChainDepth(cb), 1);
    EXPECT_EQ(W().BlocksUntilMature(cb), 100);
    EXPECT_TRUE(W().IsImmatureCoinbase(cb));

    // A conflict counts downwards from the last block in the same way: a conflicting block at the
    // tip gives -1.
    CWalletTx conflicted{Foreign(1), TxStateBlockConflicted{tip->GetBlockHash(), tip->nHeight}};
    EXPECT_EQ(W().GetTxChainDepth(conflicted), -1);
    CWalletTx plain{Foreign(1), TxStateInactive{}};
    EXPECT_EQ(W().GetTxChainDepth(plain), 0);
    EXPECT_EQ(W().BlocksUntilMature(plain), 0);

    // Only the height is raised, as no real blocks are needed: the depth becomes 100 + 1 = 101 and
    // no blocks are left to wait for. One less would still be immature.
    W().UpdateLastBlockProcessedInMemory(tip->GetBlockHash(), tip->nHeight + 100);
    EXPECT_EQ(W().GetTxChainDepth(cb), 101);
    EXPECT_EQ(W().BlocksUntilMature(cb), 0);
    EXPECT_FALSE(W().IsImmatureCoinbase(cb));
}

// Two values that may move one way only. The next order position goes up by one per call and is
// stored, so a reload goes on with first + 2 and does not hand out a position twice. The birth
// time takes a lower value and ignores an equal or higher one.
TEST_F(WalletTxsTest, OrderPositionSurvivesReloadAndBirthTimeOnlyFalls)
{
    const int64_t first{WITH_LOCK(W().m_wallet_mutex, return W().NextOrderPosition())};
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().NextOrderPosition()), first + 1);
    Reload();
    ASSERT_TRUE(m_wallet);
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().NextOrderPosition()), first + 2);

    const int64_t birth{W().GetBirthTime()};
    W().LowerBirthTime(birth + 10);
    EXPECT_EQ(W().GetBirthTime(), birth);
    W().LowerBirthTime(birth);
    EXPECT_EQ(W().GetBirthTime(), birth);
    W().LowerBirthTime(birth - 10);
    EXPECT_EQ(W().GetBirthTime(), birth - 10);
}

TEST_F(WalletTxsTest, TipTimeChainSyncAndDetach)
{
    // Registered as attaching will: the handler shares the wallet.
    W().m_chain_notifications = m_chain->handleNotifications(m_wallet);
    // Sets a mock time, so GetTime stands still and the comparison after Sync can be exact.
    SetMockTime(GetTime() + 5);
    // Cleared so that a later value can only come from the notice of the new tip.
    W().m_tip_received_time = 0;
    CBlockIndex* tip{Mine(m_to)};
    // The tip moved past the wallet's last block: the wait returns once the
    // wallet has the tip. The tip-time notice comes after the block in the
    // queue and may still be on its way when the wallet already has the block.
    W().WaitForChainSync();
    EXPECT_EQ(W().GetLastBlockHash(), tip->GetBlockHash());
    // Waits for what is still in the notification queue, the tip-time notice included, before the
    // time is read.
    Sync();
    EXPECT_EQ(W().m_tip_received_time, GetTime());

    // Once detached, a new block must leave the time alone. It is set back to 0 first, as the mock
    // time has not moved and an update would otherwise write the same value unseen.
    W().DetachChainNotifications();
    EXPECT_FALSE(W().m_chain_notifications);
    W().m_tip_received_time = 0;
    Mine(m_to);
    Sync();
    EXPECT_EQ(W().m_tip_received_time, 0);
}

// --- spends, conflicts and abandonability --------------------------------------------

TEST_F(WalletTxsTest, SpendsAndConflicts)
{
    // Three coinbases at heights h - 2, h - 1 and h. The first two are spent by separate
    // transactions, so the checks on one coin do not disturb the other.
    CBlockIndex* tip{Fund(3)};
    const COutPoint c1{Block(tip->pprev->pprev).vtx[0]->GetHash(), 0};
    const COutPoint c2{Block(tip->pprev).vtx[0]->GetHash(), 0};
    const CAmount value{50 * COIN};

    // Spent only by an abandoned transaction: unspent; it counts again once
    // the spender confirms, with the index unchanged.
    const CTransactionRef a{Pay(c1, value - 1000)};
    ASSERT_TRUE(Add(a, TxStateInactive{}));
    EXPECT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().IsOutpointSpent(c1)));
    ASSERT_TRUE(W().AbandonTransaction(a->GetHash()));
    // Held to the end of the test, since m_spends and mapWallet are read directly from here on.
    // The calls below take the same mutex again.
    LOCK(W().m_wallet_mutex);
    // An abandoned spender stays in m_spends and is only passed over when the outpoint is asked
    // about. The size therefore must not grow when the same transaction is added again as
    // confirmed.
    const size_t index_size{W().m_spends.size()};
    EXPECT_FALSE(W().IsOutpointSpent(c1));
    ASSERT_TRUE(Add(a, TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 1}));
    EXPECT_TRUE(W().IsOutpointSpent(c1));
    EXPECT_EQ(W().m_spends.size(), index_size);

    // A spender with a mempool conflict does not count.
    const CTransactionRef b{Pay(c2, value - 1000)};
    ASSERT_TRUE(Add(b, TxStateInMempool{}));
    EXPECT_TRUE(W().IsOutpointSpent(c2));
    // Put in by hand, so no rival has to enter a mempool. The record's state is still InMempool,
    // and it is the non-empty set alone that makes the coin count as unspent.
    W().mapWallet.at(b->GetHash()).m_mempool_conflicts.insert(Txid::FromUint256(U(5)));
    EXPECT_FALSE(W().IsOutpointSpent(c2));
    // Follows the same rule per output: the coinbase at h - 1 has its only spender in conflict,
    // while the one at h - 2 is spent by a confirmed transaction.
    EXPECT_FALSE(W().HasSpentOutputs(*Block(tip->pprev).vtx[0]));
    EXPECT_TRUE(W().HasSpentOutputs(*Block(tip->pprev->pprev).vtx[0]));

    // Single spends: no conflicts; a double spend: both, and the other.
    EXPECT_TRUE(W().FindConflicts(b->GetHash()).empty());
    EXPECT_TRUE(W().FindConflicts(Txid::FromUint256(U(9))).empty());
    // Another amount for the same coin, hence another txid and a true double spend.
    const CTransactionRef b2{Pay(c2, value - 2000)};
    ASSERT_TRUE(Add(b2, TxStateInactive{}));
    // FindConflicts takes a txid and includes it in the answer when there is a conflict, though
    // for a lone spender the answer is empty. FindTxConflicts takes the record and leaves it out.
    EXPECT_EQ(W().FindConflicts(b->GetHash()), (std::set<Txid>{b->GetHash(), b2->GetHash()}));
    EXPECT_EQ(W().FindTxConflicts(Wtx(b->GetHash())), (std::set<Txid>{b2->GetHash()}));
}

TEST_F(WalletTxsTest, CopiesThatDifferInSignaturesShareTheOldestsMetadata)
{
    CBlockIndex* tip{Fund(2)};
    const COutPoint c1{Block(tip->pprev).vtx[0]->GetHash(), 0};
    const COutPoint c2{Block(tip).vtx[0]->GetHash(), 0};
    const CTransactionRef signed_tx{Pay(c1, COIN)};
    // Clearing the witness keeps the txid and changes only the witness hash, as the assertion
    // below confirms.
    CMutableTransaction unsigned_mtx{*signed_tx};
    for (CTxIn& in : unsigned_mtx.vin) in.scriptWitness.stack.clear();
    const CTransactionRef unsigned_tx{MakeTx(unsigned_mtx)};
    ASSERT_NE(signed_tx->GetWitnessHash(), unsigned_tx->GetWitnessHash());

    // Two real conflicts first: each keeps its own metadata.
    W().CommitTransaction(Pay(c2, COIN), {{"comment", "first"}}, {{"k", "1"}});
    W().CommitTransaction(Pay(c2, 2 * COIN), {{"comment", "second"}}, {});

    W().CommitTransaction(unsigned_tx, {{"comment", "old"}}, {{"k", "v"}});
    // The signed copy has its own txid only in its witness, which a txid
    // does not cover; a copy with another txid needs another signature
    // script, so the test builds one with a non-empty scriptSig.
    CMutableTransaction other_copy{unsigned_mtx};
    // The script alters the txid but is left out when copies are matched, so the wallet holds two
    // records that count as the same payment.
    other_copy.vin[0].scriptSig = CScript() << OP_0;
    const CTransactionRef copy{MakeTx(other_copy)};
    ASSERT_NE(copy->GetHash(), unsigned_tx->GetHash());
    // Committed with "new", yet the record must end up with "old" and the order form of the
    // earlier copy, because the spender of the coin with the lowest order position supplies them.
    W().CommitTransaction(copy, {{"comment", "new"}}, {});

    LOCK(W().m_wallet_mutex);
    const CWalletTx& oldest{W().mapWallet.at(unsigned_tx->GetHash())};
    const CWalletTx& later{W().mapWallet.at(copy->GetHash())};
    EXPECT_EQ(later.mapValue, oldest.mapValue);
    EXPECT_EQ(later.vOrderForm, oldest.vOrderForm);
    EXPECT_EQ(later.nTimeSmart, oldest.nTimeSmart);
    // The order position is the exception: it is a record's own and is not taken over.
    EXPECT_NE(later.nOrderPos, oldest.nOrderPos);

    // Gathers the comments of the spenders of c2. Both must still be there: a set of one would
    // mean that one conflict had taken the other's metadata.
    std::set<std::string> comments;
    for (const auto& [_, wtx] : W().mapWallet) {
        if (wtx.tx->vin[0].prevout == c2) comments.insert(wtx.mapValue.at("comment"));
    }
    EXPECT_EQ(comments, (std::set<std::string>{"first", "second"}));
}

TEST_F(WalletTxsTest, SpendingALockedOutputUnlocksIt)
{
    CBlockIndex* tip{Fund(2)};
    const COutPoint c1{Block(tip).vtx[0]->GetHash(), 0};
    {
        LOCK(W().m_wallet_mutex);
        // The lock is put both in the file and in memory, so the test can tell whether the spend
        // lifts it in both places.
        ASSERT_TRUE(WalletBatch{W().GetDatabase()}.WriteLockedUTXO(c1));
        W().LoadLockedOutput(c1, /*persisted=*/true);
    }
    ASSERT_TRUE(Add(Pay(c1, COIN), TxStateInMempool{}));
    EXPECT_FALSE(WITH_LOCK(W().m_wallet_mutex, return W().IsOutputLocked(c1)));
    // The file is held in exclusive mode while the wallet is open, so it has to be unloaded before
    // its records can be read.
    Unload(std::move(m_wallet));
    for (const auto& [key, _] : BareRecords(WalletFile())) {
        // rfind with position 0 can match only at the start, so a result other than 0 means the
        // key does not begin with that type.
        EXPECT_NE(key.rfind(TypePrefix("lockedutxo"), 0), 0U);
    }
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    EXPECT_FALSE(WITH_LOCK(W().m_wallet_mutex, return W().IsOutputLocked(c1)));
}

TEST_F(WalletTxsTest, CanAbandonTransaction)
{
    // One coinbase per transaction, so no two of them conflict and the answers depend on the
    // states alone.
    CBlockIndex* tip{Fund(3)};
    const CTransactionRef pool{Pay(COutPoint{Block(tip->pprev->pprev).vtx[0]->GetHash(), 0}, COIN)};
    const CTransactionRef inactive{Pay(COutPoint{Block(tip->pprev).vtx[0]->GetHash(), 0}, COIN)};
    const CTransactionRef abandoned{Pay(COutPoint{Block(tip).vtx[0]->GetHash(), 0}, COIN)};
    ASSERT_TRUE(Add(pool, TxStateInMempool{}));
    ASSERT_TRUE(Add(inactive, TxStateInactive{}));
    ASSERT_TRUE(Add(abandoned, TxStateInactive{true}));
    // Refused in turn: in the mempool, confirmed, already abandoned and not in the wallet. What
    // remains is an inactive transaction that has not been abandoned.
    EXPECT_FALSE(W().CanAbandonTransaction(pool->GetHash()));
    EXPECT_FALSE(W().CanAbandonTransaction(Block(tip).vtx[0]->GetHash()));
    EXPECT_FALSE(W().CanAbandonTransaction(abandoned->GetHash()));
    EXPECT_FALSE(W().CanAbandonTransaction(Txid::FromUint256(U(3))));
    EXPECT_TRUE(W().CanAbandonTransaction(inactive->GetHash()));
}

// --- state rules and their driver ------------------------------------------------

class WalletStateRulesTest : public WalletTxsTest
{
protected:
    // One inactive transaction spending own outputs, with one output per
    // value, all paying the wallet.
    CTransactionRef Child(const std::vector<COutPoint>& ins, std::vector<CAmount> values, uint32_t locktime = 0)
    {
        std::vector<CTxOut> outs;
        // Pays all outputs to m_to, so that the wallet owns them and the next Child can spend any
        // of them as a wallet coin.
        for (CAmount v : values) outs.emplace_back(v, m_to);
        return Spend(ins, outs, 2, locktime);
    }
};

TEST_F(WalletStateRulesTest, AbandonStopsAtAnAbandonedChildAndSkipsConflictedOnes)
{
    CBlockIndex* tip{Fund(1)};
    // Three outputs for three children in different states. Only the first child has a child of
    // its own, which shows whether the walk goes on past a record it did not change.
    const CTransactionRef parent{Child({Coinbase(tip->nHeight)}, {COIN, COIN, COIN})};
    const CTransactionRef abandoned{Child({{parent->GetHash(), 0}}, {COIN / 2})};
    const CTransactionRef below{Child({{abandoned->GetHash(), 0}}, {COIN / 4})};
    const CTransactionRef conflicted{Child({{parent->GetHash(), 1}}, {COIN / 2})};
    const CTransactionRef unrecognized{Child({{parent->GetHash(), 2}}, {COIN / 2})};
    ASSERT_TRUE(Add(parent, TxStateInactive{}));
    ASSERT_TRUE(Add(abandoned, TxStateInactive{true}));
    ASSERT_TRUE(Add(below, TxStateInactive{}));
    ASSERT_TRUE(Add(conflicted, TxStateBlockConflicted{tip->GetBlockHash(), tip->nHeight}));
    // An unrecognized state does not stop an abandon: of the three children this is the only one
    // whose state changes.
    ASSERT_TRUE(Add(unrecognized, TxStateUnrecognized{U(3), -5}));

    // Connected after the additions, so it holds only what the abandon signals.
    ChangeLog log{W()};
    ASSERT_TRUE(W().AbandonTransaction(parent->GetHash()));
    EXPECT_TRUE(Wtx(parent->GetHash()).isAbandoned());
    // The walk goes on only from records it changed. This one is reachable only through the child
    // that was abandoned already, so it stays inactive.
    EXPECT_FALSE(Wtx(below->GetHash()).isAbandoned());
    EXPECT_TRUE(Wtx(conflicted->GetHash()).isBlockConflicted());
    EXPECT_TRUE(Wtx(unrecognized->GetHash()).isAbandoned());
    std::set<Txid> notified;
    for (const auto& [txid, status] : log.Take()) {
        EXPECT_EQ(status, CT_UPDATED);
        notified.insert(txid);
    }
    // One signal per changed record is expected, and none for the records that were passed by.
    EXPECT_EQ(notified, (std::set<Txid>{parent->GetHash(), unrecognized->GetHash()}));
}

TEST_F(WalletStateRulesTest, AbandonTable)
{
    // Four coinbases: the newest stands for a confirmed transaction and the other three fund one
    // transaction each, so none of them conflict by accident.
    CBlockIndex* tip{Fund(4)};
    const CTransactionRef confirmed{Block(tip).vtx[0]};
    const CTransactionRef conflicted{Child({Coinbase(tip->nHeight - 1)}, {COIN})};
    const CTransactionRef pool{Child({Coinbase(tip->nHeight - 2)}, {COIN})};
    const CTransactionRef inactive{Child({Coinbase(tip->nHeight - 3)}, {COIN, COIN})};
    const CTransactionRef child{Child({{inactive->GetHash(), 0}}, {COIN / 2})};
    ASSERT_TRUE(Add(conflicted, TxStateBlockConflicted{tip->GetBlockHash(), tip->nHeight}));
    ASSERT_TRUE(Add(pool, TxStateInMempool{}));
    ASSERT_TRUE(Add(inactive, TxStateInactive{}));
    ASSERT_TRUE(Add(child, TxStateInMempool{}));
    ChangeLog log{W()};
    EXPECT_FALSE(W().AbandonTransaction(confirmed->GetHash()));
    EXPECT_FALSE(W().AbandonTransaction(conflicted->GetHash()));
    EXPECT_FALSE(W().AbandonTransaction(pool->GetHash()));
    // A refusal returns false without touching a record, so no signal may be seen.
    EXPECT_TRUE(log.Take().empty());

    // The child in the mempool lost its parent's inputs as well: the rule
    // abandons it through the parent only when it is not in the mempool.
    W().mapWallet.at(child->GetHash()).m_state = TxStateInactive{};
    ASSERT_TRUE(W().AbandonTransaction(inactive->GetHash()));
    EXPECT_TRUE(Wtx(child->GetHash()).isAbandoned());
    EXPECT_EQ(log.Take().size(), 2U);
    // Already abandoned: true, nothing changes.
    ASSERT_TRUE(W().AbandonTransaction(inactive->GetHash()));
    EXPECT_TRUE(log.Take().empty());

    // Both states must come back from the file, so the abandon wrote the child as well as the
    // transaction it was asked for.
    Reload();
    ASSERT_TRUE(m_wallet);
    EXPECT_TRUE(Wtx(inactive->GetHash()).isAbandoned());
    EXPECT_TRUE(Wtx(child->GetHash()).isAbandoned());
}

// A state change that cannot be written leaves memory as the file has it:
// an abandon answers false, and block handling stops as for any record of
// a block it cannot write.
TEST_F(WalletStateRulesTest, StateChangeWhoseWriteFailsChangesNothing)
{
    CBlockIndex* tip{Fund(1)};
    const CTransactionRef parent{Child({Coinbase(tip->nHeight)}, {COIN})};
    const CTransactionRef child{Child({{parent->GetHash(), 0}}, {COIN / 2})};
    ASSERT_TRUE(Add(parent, TxStateInactive{}));
    ASSERT_TRUE(Add(child, TxStateInactive{}));
    // Looks the records up on every call, so it can be used again after Reload, when the old
    // references are gone.
    const auto states{[&] { return std::vector{StateText(Wtx(parent->GetHash())), StateText(Wtx(child->GetHash()))}; }};
    const std::vector<std::string> inactive{"Inactive (abandoned=0)", "Inactive (abandoned=0)"};

    // From here until AllowRecordsSql, writes of transaction records fail on the wallet's own
    // connection while other record types are unaffected.
    ExecOnConnection(W().GetDatabase(), RefuseRecordsSql("tx"));
    ChangeLog log{W()};
    EXPECT_FALSE(W().AbandonTransaction(parent->GetHash()));
    EXPECT_EQ(states(), inactive);
    // Still possible, so the caller can try again once writes work.
    EXPECT_TRUE(W().CanAbandonTransaction(parent->GetHash()));
    // Block handling has no result to return to a caller, so the same failed write comes out as an
    // exception here.
    try {
        W().MarkConflicted(tip->GetBlockHash(), tip->nHeight, parent->GetHash());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DB error updating wallet transaction state, write failed");
    }
    EXPECT_EQ(states(), inactive);
    EXPECT_TRUE(log.Take().empty());
    // Lifted before the reload, so that what follows depends only on what the file holds.
    ExecOnConnection(W().GetDatabase(), AllowRecordsSql("tx"));

    Reload();
    ASSERT_TRUE(m_wallet);
    EXPECT_EQ(states(), inactive);
}

TEST_F(WalletStateRulesTest, MarkConflictedTable)
{
    CBlockIndex* tip{Fund(6)};
    // The last processed height. A conflict with a block at height x has depth x - h - 1, so h
    // gives -1, h - 2 gives -3 and h - 4 gives -5. A state is replaced only when the new depth is
    // below the present one.
    const int h{tip->nHeight};
    const CTransactionRef at_tip{Child({Coinbase(h - 5)}, {COIN})};
    const CTransactionRef deep{Child({Coinbase(h - 4)}, {COIN})};
    ASSERT_TRUE(Add(at_tip, TxStateConfirmed{tip->GetBlockHash(), h, 1}));
    ASSERT_TRUE(Add(deep, TxStateBlockConflicted{AtHeight(h - 2)->GetBlockHash(), h - 2}));
    const uint256 block{tip->GetBlockHash()};

    // c = -1 against depth 1: marked.
    W().MarkConflicted(block, h, at_tip->GetHash());
    EXPECT_EQ(StateText(Wtx(at_tip->GetHash())),
              tinyformat::format("BlockConflicted (block=%s, height=%i)", block.ToString(), h));
    // c = -1 against depth -3: unchanged; c = -5: marked.
    W().MarkConflicted(block, h, deep->GetHash());
    EXPECT_EQ(std::get<TxStateBlockConflicted>(Wtx(deep->GetHash()).m_state).conflicting_block_height, h - 2);
    W().MarkConflicted(AtHeight(h - 4)->GetBlockHash(), h - 4, deep->GetHash());
    EXPECT_EQ(std::get<TxStateBlockConflicted>(Wtx(deep->GetHash()).m_state).conflicting_block_height, h - 4);

    // Above the last processed height or negative: nothing.
    const CTransactionRef other{Child({Coinbase(h - 3)}, {COIN})};
    // Height h + 1 would come out as h + 1 - h - 1 = 0, which is no conflict depth, and -1 stands
    // for a height that is not known. Both calls return without a change.
    ASSERT_TRUE(Add(other, TxStateInactive{}));
    W().MarkConflicted(block, h + 1, other->GetHash());
    W().MarkConflicted(block, -1, other->GetHash());
    EXPECT_TRUE(Wtx(other->GetHash()).isInactive());
}

TEST_F(WalletStateRulesTest, SiblingConflictIsAddedOnceAndRemoved)
{
    CBlockIndex* tip{Fund(1)};
    const CTransactionRef parent{Child({Coinbase(tip->nHeight)}, {COIN, COIN})};
    const CTransactionRef truc_child{Child({{parent->GetHash(), 0}}, {COIN / 2})};
    const CTransactionRef sibling{Child({{parent->GetHash(), 1}}, {COIN / 2})};
    // All three spend in one line from the parent: the first child takes output 0 and the sibling
    // output 1, so they share no input. The conflict comes only from the rule about siblings, not
    // from a double spend.
    for (const auto& tx : {parent, truc_child, sibling}) ASSERT_TRUE(Add(tx, TxStateInMempool{}));
    LOCK(W().m_wallet_mutex);
    const CWalletTx& sib{W().mapWallet.at(sibling->GetHash())};
    // Goes from the parent to the spenders of its outputs and gives them the child's txid as a
    // conflict. The child spends from the same parent and has to be left out, or it would conflict
    // with itself.
    W().UpdateTrucSiblingConflicts(W().mapWallet.at(parent->GetHash()), truc_child->GetHash(), true);
    EXPECT_EQ(sib.m_mempool_conflicts, (std::set<Txid>{truc_child->GetHash()}));
    EXPECT_TRUE(W().mapWallet.at(truc_child->GetHash()).m_mempool_conflicts.empty());
    // A second add changes nothing: the cache filled since stays.
    sib.m_cache_empty = false;
    W().UpdateTrucSiblingConflicts(W().mapWallet.at(parent->GetHash()), truc_child->GetHash(), true);
    EXPECT_FALSE(sib.m_cache_empty);
    W().UpdateTrucSiblingConflicts(W().mapWallet.at(parent->GetHash()), truc_child->GetHash(), false);
    EXPECT_TRUE(sib.m_mempool_conflicts.empty());
    EXPECT_TRUE(sib.m_cache_empty);
}

// The driver keeps a set of txids still to visit and takes the smallest. After the top that is
// left and right; left is taken and adds bottom; bottom is smaller than right and comes next;
// right is last, and its child, already done, is not visited again. Without the search for
// suitable txids the order would depend on chance.
TEST_F(WalletStateRulesTest, DriverVisitsADiamondOnceSmallestTxidFirst)
{
    CBlockIndex* tip{Fund(1)};
    const CTransactionRef top{Child({Coinbase(tip->nHeight)}, {COIN, COIN})};
    const CTransactionRef left{Child({{top->GetHash(), 0}}, {COIN / 2})};
    // Ground: left < bottom < right, so the bottom comes before the right.
    CTransactionRef right, bottom;
    // The lock time has no other use here than to give a new txid per try. About half of the tries
    // or fewer fail when left is low, and more when it is high.
    for (uint32_t lt = 1;; ++lt) {
        right = Child({{top->GetHash(), 1}}, {COIN / 2}, lt);
        if (right->GetHash() > left->GetHash()) break;
    }
    // Has to be repeated after right is settled, because bottom spends from right and so its txid
    // depends on it.
    for (uint32_t lt = 1;; ++lt) {
        bottom = Child({{left->GetHash(), 0}, {right->GetHash(), 0}}, {COIN / 2}, lt);
        if (bottom->GetHash() > left->GetHash() && bottom->GetHash() < right->GetHash()) break;
    }
    for (const auto& tx : {top, left, right, bottom}) ASSERT_TRUE(Add(tx, TxStateInactive{}));

    std::vector<Txid> visited;
    ChangeLog log{W()};
    {
        LOCK(W().m_wallet_mutex);
        WalletBatch batch{W().GetDatabase()};
        // The callback changes the record and its result tells the driver what to do: both results
        // have the record written and its spenders visited, and NotifyChanged also sends the
        // signal.
        W().PropagateTxStateUpdate(&batch, top->GetHash(), [&](CWalletTx& wtx) {
            visited.push_back(wtx.GetHash());
            wtx.m_state = TxStateInactive{true};
            // Only the sides are notified.
            return wtx.GetHash() == left->GetHash() || wtx.GetHash() == right->GetHash()
                       ? CWallet::TxStateUpdateResult::NotifyChanged
                       : CWallet::TxStateUpdateResult::Changed;
        });
    }
    EXPECT_EQ(visited, (std::vector<Txid>{top->GetHash(), left->GetHash(), bottom->GetHash(), right->GetHash()}));
    // Top and bottom were changed as well but returned Changed, so they are absent. The order is
    // that of the visits.
    EXPECT_EQ(log.Take(), (std::vector<Change>{{left->GetHash(), CT_UPDATED}, {right->GetHash(), CT_UPDATED}}));

    // Without a batch nothing is written.
    const std::string file{FileBytes(WalletFile())};
    {
        LOCK(W().m_wallet_mutex);
        W().PropagateTxStateUpdate(nullptr, top->GetHash(), [](CWalletTx& wtx) {
            wtx.m_state = TxStateInactive{};
            return CWallet::TxStateUpdateResult::Changed;
        });
    }
    // The records in memory are inactive again by now, while the file still says abandoned.
    EXPECT_EQ(FileBytes(WalletFile()), file);
    // The batch's writes are on disk.
    Reload();
    ASSERT_TRUE(m_wallet);
    // Abandoned, though memory said inactive before the reload: this shows both that the first
    // pass was written and that the pass without a batch was not.
    for (const auto& tx : {top, left, right, bottom}) EXPECT_TRUE(Wtx(tx->GetHash()).isAbandoned());
}

TEST_F(WalletStateRulesTest, CommitOfARecordWithMetadataFailsOnTheMapFirst)
{
    CBlockIndex* tip{Fund(1)};
    const CTransactionRef tx{Child({Coinbase(tip->nHeight)}, {COIN})};
    // Leaves a stored record with both a map and an order form, so either check could fail on the
    // second commit.
    W().CommitTransaction(tx, {{"comment", "a"}}, {{"k", "v"}});
    try {
        // Commit expects a record without metadata. It throws even though the new metadata is
        // empty, since the check is on the stored record.
        W().CommitTransaction(tx, {}, {});
        FAIL() << "no error";
    } catch (const NonFatalCheckError& e) {
        // The message quotes the failed condition, which tells the check of the map from the one
        // of the order form.
        EXPECT_NE(std::string{e.what()}.find("wtx.mapValue.empty()"), std::string::npos) << e.what();
    }
}

// --- adding and committing ---------------------------------------------------------

TEST_F(WalletTxsTest, AddingTheSameTransactionTwice)
{
    CBlockIndex* tip{Fund(1)};
    const CTransactionRef tx{Pay(Coinbase(tip->nHeight), COIN)};
    ASSERT_TRUE(Add(tx, TxStateInMempool{}));
    // The bytes after the first addition. The second has nothing new to store and must leave them
    // equal.
    const std::string file{FileBytes(WalletFile())};
    ChangeLog log{W()};
    testlib::LogCapture capture;
    ASSERT_TRUE(Add(tx, TxStateInMempool{}));
    // Three spaces, because the words "new" and "update" that may stand between the txid and the
    // state are both absent. A new record logs "newupdate" there, as in the CommitTransaction
    // test.
    EXPECT_NE(capture.Take().find("AddToWallet " + tx->GetHash().ToString() + "   InMempool\n"), std::string::npos);
    EXPECT_EQ(FileBytes(WalletFile()), file);
    // The signal is sent even though nothing was written.
    EXPECT_EQ(log.Take(), (std::vector<Change>{{tx->GetHash(), CT_UPDATED}}));

    // The same transaction with its witness replaces the stripped copy.
    CMutableTransaction stripped{*Pay(Coinbase(tip->nHeight), 2 * COIN)};
    // Built before the witnesses are cleared in the loop below. Both copies have the same txid, so
    // the wallet has one record for them.
    const CTransactionRef with_witness{MakeTx(stripped)};
    for (CTxIn& in : stripped.vin) in.scriptWitness.stack.clear();
    ASSERT_TRUE(Add(MakeTx(stripped), TxStateInMempool{}));
    EXPECT_FALSE(Wtx(with_witness->GetHash()).tx->HasWitness());
    ASSERT_TRUE(Add(with_witness, TxStateInMempool{}));
    EXPECT_TRUE(Wtx(with_witness->GetHash()).tx->HasWitness());
    // The replacement has to be in the file too, not only in memory.
    Reload();
    ASSERT_TRUE(m_wallet);
    EXPECT_TRUE(Wtx(with_witness->GetHash()).tx->HasWitness());
}

TEST_F(WalletTxsTest, CommitTransaction)
{
    CBlockIndex* tip{Fund(1)};
    const Txid funding{Block(tip).vtx[0]->GetHash()};
    const CTransactionRef tx{Pay(Coinbase(tip->nHeight), COIN)};
    // Marked as filled so that the commit can be seen to empty it: the funding transaction's
    // output is now spent, and amounts computed earlier no longer hold.
    Wtx(funding).m_cache_empty = false;
    ChangeLog log{W()};
    testlib::LogCapture capture;
    W().CommitTransaction(tx, {{"comment", "c"}}, {{"k", "v"}});
    EXPECT_NE(capture.Take().find("AddToWallet " + tx->GetHash().ToString() + "  newupdate Inactive (abandoned=0)\n"),
              std::string::npos);
    // The new record is announced first, then the wallet transactions whose outputs it spends.
    EXPECT_EQ(log.Take(), (std::vector<Change>{{tx->GetHash(), CT_NEW}, {funding, CT_UPDATED}}));
    EXPECT_TRUE(Wtx(funding).m_cache_empty);

    // An input of another owner: the commit completes.
    CMutableTransaction mixed{*Pay(Coinbase(tip->nHeight), 2 * COIN)};
    // The outpoint names a transaction the wallet does not have, so there is no record to refresh
    // or announce for this input, and it has to be passed over.
    mixed.vin.emplace_back(COutPoint{Txid::FromUint256(U(0x77)), 3});
    W().CommitTransaction(MakeTx(mixed), {}, {});

    Reload();
    ASSERT_TRUE(m_wallet);
    EXPECT_EQ(Wtx(tx->GetHash()).mapValue, (mapValue_t{{"comment", "c"}}));
    EXPECT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(MakeTx(mixed)->GetHash()) != nullptr));
}

// A record that cannot be written leaves memory as the file has it. Above
// all a commit: the caller was told the send failed, so nothing may
// broadcast it later.
TEST_F(WalletTxsTest, AddWhoseWriteFailsLeavesMemoryAsTheFileHasIt)
{
    // With 101 blocks the first coinbase has depth 101 and is mature, so it is part of the trusted
    // balance, and the transaction that spends it could enter the mempool.
    Fund(101);
    // Turned on so that the resubmission at the end would send the transaction if the wallet still
    // had it.
    W().m_broadcast_transactions = true;
    const COutPoint in{Coinbase(1)};
    // Pays outside the wallet and leaves 10000 as fee. If the failed commit stayed in memory, the
    // trusted balance would drop by the whole coin.
    const CTransactionRef tx{Spend({in}, {CTxOut{Block(AtHeight(1)).vtx[0]->vout[0].nValue - 10000, testlib::kTrue}})};
    const CTransactionRef known{Pay(Coinbase(2), COIN)};
    // Stored while writes still work, to test an update of an existing record beside the insertion
    // of a new one.
    ASSERT_TRUE(Add(known, TxStateInactive{}));
    const CAmount trusted{ComputeBalance(W(), 0, false).m_trusted};
    const size_t entries{WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.size())};

    ExecOnConnection(W().GetDatabase(), RefuseRecordsSql("tx"));
    try {
        W().CommitTransaction(tx, {{"comment", "c"}}, {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CommitTransaction: Wallet db error, transaction commit failed");
    }
    // An update that fails is undone as well: the state goes back to inactive, as checked below.
    EXPECT_FALSE(Add(known, TxStateInMempool{}));
    ExecOnConnection(W().GetDatabase(), AllowRecordsSql("tx"));
    {
        LOCK(W().m_wallet_mutex);
        EXPECT_FALSE(W().GetWalletTx(tx->GetHash()));
        // The map, the order index and the spend index are checked separately, since an insertion
        // touches all three and all three have to be undone.
        EXPECT_EQ(W().mapWallet.size(), entries);
        EXPECT_EQ(W().m_tx_order.size(), entries);
        EXPECT_EQ(W().m_spends.count(in), 0U);
        EXPECT_FALSE(W().IsOutpointSpent(in));
        EXPECT_EQ(StateText(*W().GetWalletTx(known->GetHash())), "Inactive (abandoned=0)");
    }
    EXPECT_EQ(ComputeBalance(W(), 0, false).m_trusted, trusted);
    testlib::LogCapture log;
    W().ResubmitWalletTransactions(node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, /*force=*/true);
    EXPECT_EQ(log.Take().find("Submitting wtx " + tx->GetHash().ToString()), std::string::npos);
    EXPECT_FALSE(m_pool->exists(tx->GetHash()));
}

TEST_F(WalletTxsTest, AddTxIfRelevant)
{
    CBlockIndex* tip{Fund(2)};
    const COutPoint coin{Coinbase(tip->nHeight - 1)};
    // A chain of two in the mempool. The rival spends the same coin as its first transaction and
    // is told as confirmed, so both must become conflicted, the second only through the first.
    const CTransactionRef mine{Pay(coin, COIN)};
    const CTransactionRef child{Pay({mine->GetHash(), 0}, COIN / 2)};
    ASSERT_TRUE(Add(mine, TxStateInMempool{}));
    ASSERT_TRUE(Add(child, TxStateInMempool{}));
    const CTransactionRef rival{Pay(coin, 2 * COIN)};
    testlib::LogCapture capture;
    {
        LOCK(W().m_wallet_mutex);
        EXPECT_TRUE(W().AddTxIfRelevant(rival, TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 1}, true, false));
        // A foreign transaction stores nothing; a known one without update
        // is refused.
        EXPECT_FALSE(W().AddTxIfRelevant(Foreign(8), TxStateInMempool{}, true, false));
        EXPECT_FALSE(W().GetWalletTx(Foreign(8)->GetHash()));
        // The refusal also leaves the state alone: the rival is still confirmed at the end of the
        // test.
        EXPECT_FALSE(W().AddTxIfRelevant(rival, TxStateInMempool{}, false, false));
    }
    EXPECT_NE(capture.Take().find(tinyformat::format(
                  "Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                  rival->GetHash().ToString(), tip->GetBlockHash().ToString(), mine->GetHash().ToString(),
                  coin.hash.ToString(), coin.n)),
              std::string::npos);
    EXPECT_TRUE(Wtx(mine->GetHash()).isBlockConflicted());
    EXPECT_TRUE(Wtx(child->GetHash()).isBlockConflicted());
    EXPECT_TRUE(Wtx(rival->GetHash()).isConfirmed());
}

TEST_F(WalletTxsTest, PaymentToALookAheadAddressIsLabelledReceive)
{
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(W().FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
    ASSERT_TRUE(spkm);
    // The index of the next address to hand out. A payment to index next + 5 skips five addresses,
    // and the next index has to move past all of them.
    const int32_t next{spkm->GetWalletDescriptor().next_index};
    // Five past the next address: in the key pool, never handed out.
    const auto ahead{spkm->GetScriptPubKeysFrom(next + 5)};
    ASSERT_FALSE(ahead.empty());
    CScript target;
    // Picks a script whose address is not in the address book yet, so an entry found later can
    // only come from the payment.
    for (const CScript& script : ahead) {
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(script, dest));
        if (!WITH_LOCK(W().m_wallet_mutex, return W().LookupAddressBookEntry(dest, true))) target = script;
    }
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(target, dest));
    {
        LOCK(W().m_wallet_mutex);
        ASSERT_TRUE(W().AddTxIfRelevant(Foreign(4, target), TxStateInMempool{}, true, false));
        const AddressBookEntry* entry{W().LookupAddressBookEntry(dest)};
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->m_label, "");
        EXPECT_EQ(entry->m_purpose, AddressPurpose::RECEIVE);
    }
    // At least next + 6, so the paid address will not be handed out as a new one.
    EXPECT_GT(spkm->GetWalletDescriptor().next_index, next + 5);
    Unload(std::move(m_wallet));
    const auto records{BareRecords(WalletFile())};
    const std::string address{EncodeDestination(dest)};
    // A key is the record type followed by the address as a serialised string: a length byte, then
    // the characters. One byte is enough for lengths below 253.
    const auto key{[&](const std::string& type) {
        return TypePrefix(type) + std::string(1, static_cast<char>(address.size())) + address;
    }};
    // An empty label is stored as its length alone, one zero byte, and the record exists all the
    // same. The 7 in the purpose is the length of "receive"; the escape ends there because r is
    // not a hexadecimal digit.
    EXPECT_EQ(records.at(key("name")), std::string(1, '\0'));
    EXPECT_EQ(records.at(key("purpose")), "\x07receive");
}

TEST_F(WalletTxsTest, InactiveCoinbaseAndItsDescendantsAreAbandoned)
{
    CBlockIndex* tip{Fund(1)};
    const CTransactionRef cb{Block(tip).vtx[0]};
    // A diamond below the coinbase: bottom spends from both left and right and can be reached
    // twice.
    const CTransactionRef top{Spend({Coinbase(tip->nHeight)}, {CTxOut{COIN, m_to}, CTxOut{COIN, m_to}})};
    const CTransactionRef left{Pay({top->GetHash(), 0}, COIN / 2)};
    const CTransactionRef right{Pay({top->GetHash(), 1}, COIN / 2)};
    const CTransactionRef bottom{Spend({{left->GetHash(), 0}, {right->GetHash(), 0}}, {CTxOut{COIN / 2, m_to}})};
    for (const auto& tx : {top, left, right, bottom}) ASSERT_TRUE(Add(tx, TxStateInMempool{}));
    // Turned inactive in memory by hand, since a spender in the mempool would keep its state and
    // end the walk there.
    for (const auto& tx : {top, left, right, bottom}) W().mapWallet.at(tx->GetHash()).m_state = TxStateInactive{};
    // Its block was disconnected.
    ASSERT_TRUE(Add(cb, TxStateInactive{}));
    Reload();
    ASSERT_TRUE(m_wallet);
    // The coinbase is in the list as well: it was told as plainly inactive and is stored as
    // abandoned.
    for (const auto& tx : {cb, top, left, right, bottom}) EXPECT_TRUE(Wtx(tx->GetHash()).isAbandoned());
}

// Blocks, the mempool and scans report in any order: from every state
// the entry takes the one told, and the file holds it.
TEST_F(WalletTxsTest, EveryChangeOfStateIsTakenAsTold)
{
    CBlockIndex* tip{Fund(2)};
    const CBlockIndex* below{tip->pprev};
    const CTransactionRef tx{Pay(Coinbase(tip->nHeight), COIN)};
    // Eight states, so 64 pairs below, among them each state followed by itself. The three
    // confirmed ones differ in block or only in position, which catches an update that compares
    // too little and skips the write.
    const std::vector<TxState> states{
        TxStateConfirmed{below->GetBlockHash(), below->nHeight, 1},
        TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 1},
        TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 2},
        TxStateBlockConflicted{below->GetBlockHash(), below->nHeight},
        TxStateBlockConflicted{tip->GetBlockHash(), tip->nHeight},
        TxStateInMempool{},
        TxStateInactive{},
        TxStateInactive{/*abandoned=*/true},
    };
    ASSERT_TRUE(Add(tx, states[0]));
    for (const TxState& to : states) {
        for (const TxState& from : states) {
            // Sets the starting state, so the step to the target does not depend on the pair
            // before it.
            ASSERT_TRUE(Add(tx, from));
            ASSERT_TRUE(Add(tx, to));
            EXPECT_EQ(StateText(Wtx(tx->GetHash())), TxStateDescription(to)) << TxStateDescription(from);
        }
        // The last thing told was the target state, so one reload per target is enough to check
        // the file.
        Reload();
        ASSERT_TRUE(m_wallet);
        const TxState& stored{Wtx(tx->GetHash()).m_state};
        // Compares the block hash and index that a record stores, rather than the state's text,
        // because a state kept only in memory does not come back from the file as itself.
        EXPECT_EQ(TxStateSerializedBlockHash(stored), TxStateSerializedBlockHash(to)) << TxStateDescription(to);
        EXPECT_EQ(TxStateSerializedIndex(stored), TxStateSerializedIndex(to)) << TxStateDescription(to);
    }
}

// A coinbase whose block was disconnected abandons its spenders, but not
// one the mempool holds: that one is abandoned, on the file too, when it
// leaves. The same coinbase confirmed again returns an abandoned spender
// the mempool holds to it.
TEST_F(WalletTxsTest, ACoinbaseOutOfTheChainSparesItsSpenderInTheMempoolUntilItLeaves)
{
    // Makes the coinbase at height 1 mature at depth 101, as the node's mempool would refuse to
    // let it be spent earlier.
    Fund(101);
    const CTransactionRef cb{Block(AtHeight(1)).vtx[0]};
    // Four parts: the coinbase, the spender the mempool holds, a rival for the same coin that it
    // does not hold, and a child of the pooled one that only the wallet knows.
    const CTransactionRef pooled{Spend({Coinbase(1)}, {CTxOut{COIN, m_to}, CTxOut{COIN, m_to}})};
    const CTransactionRef rival{Pay(Coinbase(1), COIN / 2)};
    const CTransactionRef child{Pay({pooled->GetHash(), 0}, COIN / 2)};
    ASSERT_TRUE(ToMempool(pooled));
    ASSERT_TRUE(Add(pooled, TxStateInMempool{}));
    ASSERT_TRUE(Add(rival, TxStateInactive{}));
    ASSERT_TRUE(Add(child, TxStateInactive{}));
    const auto states{[&] {
        std::vector<std::string> out;
        for (const auto& tx : {cb, pooled, rival, child}) out.push_back(StateText(Wtx(tx->GetHash())));
        return out;
    }};
    const std::string abandoned{"Inactive (abandoned=1)"};

    ASSERT_TRUE(Add(cb, TxStateInactive{/*abandoned=*/true}));
    // The rival is abandoned at once. The pooled spender keeps its state, and because it was not
    // changed the walk does not go on to its child.
    EXPECT_EQ(states(), (std::vector<std::string>{abandoned, "InMempool", abandoned, "Inactive (abandoned=0)"}));

    // Taken out of the pool before the wallet is told, the order in which a real removal would be
    // seen. The wallet then finds the coinbase abandoned and catches up on the spender and its
    // child.
    WITH_LOCK(m_pool->m_pool_mutex, m_pool->removeRecursive(*pooled, MemPoolRemovalReason::REORG));
    W().transactionRemovedFromMempool(pooled, MemPoolRemovalReason::REORG);
    EXPECT_EQ(states(), (std::vector<std::string>(4, abandoned)));
    Reload();
    ASSERT_TRUE(m_wallet);
    EXPECT_EQ(states(), (std::vector<std::string>(4, abandoned)));

    ASSERT_TRUE(ToMempool(pooled));
    ASSERT_TRUE(Add(cb, TxStateConfirmed{AtHeight(1)->GetBlockHash(), 1, 0}));
    EXPECT_TRUE(Wtx(cb->GetHash()).isConfirmed());
    // Only the spender the pool holds is brought back. The rival and the child are in no mempool
    // and stay abandoned.
    EXPECT_EQ(states(), (std::vector<std::string>{TxStateDescription(Wtx(cb->GetHash()).m_state), "InMempool",
                                                  abandoned, abandoned}));
}

// An abandon that meets a spender the mempool still holds, which the wallet
// has not yet heard leave, passes it by.
TEST_F(WalletTxsTest, AbandonPassesBySpenderInTheMempool)
{
    CBlockIndex* tip{Fund(1)};
    const CTransactionRef parent{Pay(Coinbase(tip->nHeight), 2 * COIN)};
    const CTransactionRef child{Pay({parent->GetHash(), 0}, COIN)};
    ASSERT_TRUE(Add(parent, TxStateInactive{}));
    // Only the wallet's record says mempool; the node's pool does not hold it. It is the recorded
    // state that protects it here.
    ASSERT_TRUE(Add(child, TxStateInMempool{}));
    testlib::LogCapture capture;
    ASSERT_TRUE(W().AbandonTransaction(parent->GetHash()));
    EXPECT_TRUE(Wtx(parent->GetHash()).isAbandoned());
    EXPECT_TRUE(Wtx(child->GetHash()).InMempool());
    // The skipped spender is logged with the state it keeps, so the odd pair of an abandoned
    // parent and a live child can be traced.
    EXPECT_NE(capture.Take().find("Transaction " + child->GetHash().ToString() +
                                  " spends from an abandoned one but keeps its state, InMempool"),
              std::string::npos);
}

TEST_F(WalletTxsTest, MarkReplaced)
{
    CBlockIndex* tip{Fund(101)};
    const CTransactionRef tx{Pay(Coinbase(1), COIN)};
    ASSERT_TRUE(ToMempool(tx));
    // Recorded as inactive although the node's mempool has it. MarkReplaced asks the mempool again
    // and corrects the state while it stores the replacement's txid.
    ASSERT_TRUE(Add(tx, TxStateInactive{}));
    ASSERT_TRUE(W().MarkReplaced(tx->GetHash(), Txid::FromUint256(U(0x42))));
    EXPECT_TRUE(Wtx(tx->GetHash()).InMempool());
    const CTransactionRef gone{Pay(Coinbase(2), COIN)};
    // The opposite case: recorded as in the mempool but not there, so it turns inactive.
    ASSERT_TRUE(Add(gone, TxStateInMempool{}));
    ASSERT_TRUE(W().MarkReplaced(gone->GetHash(), tx->GetHash()));
    EXPECT_TRUE(Wtx(gone->GetHash()).isInactive());
    (void)tip;
    Reload();
    ASSERT_TRUE(m_wallet);
    EXPECT_EQ(Wtx(tx->GetHash()).mapValue.at("replaced_by_txid"), U(0x42).ToString());
    EXPECT_EQ(Wtx(gone->GetHash()).mapValue.at("replaced_by_txid"), tx->GetHash().ToString());
}

// A wallet on a database that can be told to fail.
class MockWalletTest : public WalletRig
{
protected:
    bool CreateOnSetUp() const override { return false; }
    void SetUp() override
    {
        WalletRig::SetUp();
        auto db{std::make_unique<MockableDatabase>()};
        // The wallet takes ownership of the database, so this pointer is good only as long as
        // m_mock lives.
        m_db = db.get();
        m_mock = std::shared_ptr<CWallet>(new CWallet(m_chain.get(), "mock", std::move(db)), ReleaseWallet);
        // The flags come before the script managers: the wallet has to be a descriptor wallet by
        // then, and the avoid-reuse flag is what makes the reuse marks below appear.
        m_mock->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
        LOCK(m_mock->m_wallet_mutex);
        m_mock->SetupDescriptorScriptPubKeyMans();
        m_to = GetScriptForDestination(*m_mock->GetNewDestination(OutputType::BECH32, ""));
    }
    void TearDown() override
    {
        // A wallet following the chain is shared by its notification handler.
        if (m_mock) m_mock->DetachChainNotifications();
        m_mock.reset();
        WalletRig::TearDown();
    }
    // A record paying the wallet, and one spending it.
    std::pair<CTransactionRef, CTransactionRef> Pair(uint8_t tag)
    {
        // The tag decides the txids of both transactions, so pairs with different tags do not
        // conflict. The spend pays outside the wallet and matters to it only through its input.
        const CTransactionRef pay{Foreign(tag, m_to, COIN)};
        CMutableTransaction spend;
        spend.vin.emplace_back(COutPoint{pay->GetHash(), 0});
        spend.vout.emplace_back(COIN / 2, testlib::kTrue);
        return {pay, MakeTx(spend)};
    }

    // Follows the chain from a tip of 102 blocks, all read, and records a
    // block paying the wallet; that block.
    const CBlockIndex* FollowWithOnePayment()
    {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_TRUE(CWallet::AttachChain(m_mock, *m_chain, /*rescan_required=*/false, error, warnings));
        // Blocks older than the wallet would be skipped unread.
        m_mock->LowerBirthTime(0);
        // Payments follow in blocks 103, 104 and 105 from the coinbases of blocks 1, 2 and 3, so
        // each is spent 102 blocks after it was mined, past the 100 that consensus asks for.
        MineTo(testlib::kTrue, 102);
        Sync();
        const CBlockIndex* recorded{Mine(testlib::kTrue, {PayFromCoinbase(1)})};
        Sync();
        // Recording a payment also moves the stored best block, which gives the tests a known
        // record to compare with after a failure.
        EXPECT_EQ(BestBlockRecord(), recorded->GetBlockHash());
        return recorded;
    }
    uint256 BestBlockRecord()
    {
        CBlockLocator locator;
        EXPECT_TRUE(WalletBatch{m_mock->GetDatabase()}.ReadBestBlock(locator));
        // A locator lists its own block first. An empty one gives a zero hash, which matches no
        // block.
        return locator.vHave.empty() ? uint256{} : locator.vHave.front();
    }
    // Spends the coinbase of the block at height to the wallet.
    CTransactionRef PayFromCoinbase(int height)
    {
        CMutableTransaction mtx;
        // The input needs no signature, because the blocks here are mined to testlib::kTrue. The
        // 10000 left over is the fee.
        mtx.vin.emplace_back(Coinbase(height));
        mtx.vout.emplace_back(Block(AtHeight(height)).vtx[0]->vout[0].nValue - 10000, m_to);
        return MakeTx(mtx);
    }

    MockableDatabase* m_db{nullptr};
    std::shared_ptr<CWallet> m_mock;
    CScript m_to;
};

TEST_F(MockWalletTest, MarkReplacedWriteFailure)
{
    const auto [pay, _]{Pair(1)};
    ASSERT_TRUE(m_mock->AddToWallet(pay, TxStateInactive{}));
    m_db->Refuse(MockCall::WRITE, PrefixBytes("tx"));
    ChangeLog log{*m_mock};
    testlib::LogCapture capture;
    EXPECT_FALSE(m_mock->MarkReplaced(pay->GetHash(), Txid::FromUint256(U(9))));
    EXPECT_NE(capture.Take().find("MarkReplaced: Updating batch tx " + pay->GetHash().ToString() + " failed"),
              std::string::npos);
    // Signalled although the write failed, unlike a failed AddToWallet, which sends no signal.
    EXPECT_EQ(log.Take(), (std::vector<Change>{{pay->GetHash(), CT_UPDATED}}));
}

TEST_F(MockWalletTest, FailedRecordWrites)
{
    const auto [pay, spend]{Pair(1)};
    m_db->Refuse(MockCall::WRITE, PrefixBytes("tx"));
    ChangeLog log{*m_mock};
    // The same failed write shows in three ways: AddToWallet returns null, CommitTransaction
    // throws with its own message, and AddTxIfRelevant throws the database error of block
    // handling.
    EXPECT_FALSE(m_mock->AddToWallet(pay, TxStateInactive{}));
    EXPECT_TRUE(log.Take().empty());
    try {
        m_mock->CommitTransaction(spend, {}, {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CommitTransaction: Wallet db error, transaction commit failed");
    }
    try {
        LOCK(m_mock->m_wallet_mutex);
        m_mock->AddTxIfRelevant(pay, TxStateInMempool{}, true, false);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DB error adding transaction to wallet, write failed");
    }
    // None of the three attempts may announce a transaction that was not stored.
    EXPECT_TRUE(log.Take().empty());
}

// A receive entry that cannot be written fails the addition before the
// index is marked used, so that the next scan of the block meets the
// address, and the ones before it, again and writes their entries.
TEST_F(MockWalletTest, FailedReceiveEntryLeavesItsAddressesToTheNextScan)
{
    LOCK(m_mock->m_wallet_mutex);
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(m_mock->FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
    ASSERT_TRUE(spkm);
    const WalletDescriptor desc{spkm->GetWalletDescriptor()};
    const int32_t next{desc.next_index};
    // The addresses at next, next + 1 and next + 2. They are expanded from the descriptor's cache,
    // which does not hand them out or move the index.
    std::vector<CTxDestination> passed;
    for (int32_t i{next}; i <= next + 2; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(desc.descriptor->ExpandFromCache(i, desc.cache, scripts, out));
        ASSERT_TRUE(ExtractDestination(scripts.at(0), passed.emplace_back()));
    }
    // Pays the last of the three, so the two before it are only passed over and still have to get
    // entries.
    const CTransactionRef pay{Foreign(4, GetScriptForDestination(passed.back()))};

    m_db->Refuse(MockCall::WRITE, PrefixBytes("name"));
    try {
        m_mock->AddTxIfRelevant(pay, TxStateInMempool{}, true, false);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DB error adding address book entry to wallet, write failed");
    }
    EXPECT_FALSE(m_mock->GetWalletTx(pay->GetHash()));
    // If the index had moved already, the second attempt would take the three addresses for used
    // ones and not write their entries.
    EXPECT_EQ(spkm->GetWalletDescriptor().next_index, next);
    for (const CTxDestination& dest : passed) EXPECT_FALSE(m_mock->LookupAddressBookEntry(dest));

    m_db->Allow(MockCall::WRITE);
    ASSERT_TRUE(m_mock->AddTxIfRelevant(pay, TxStateInMempool{}, true, false));
    // One past the paid index: next + 2 + 1.
    EXPECT_EQ(spkm->GetWalletDescriptor().next_index, next + 3);
    for (const CTxDestination& dest : passed) {
        const AddressBookEntry* entry{m_mock->LookupAddressBookEntry(dest)};
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->m_label, "");
        EXPECT_EQ(entry->m_purpose, AddressPurpose::RECEIVE);
    }
}

// Two copies with one txid. The write of the richer one fails, and the wallet must be back on the
// first copy in every place that refers to it.
TEST_F(MockWalletTest, WitnessCopyWithAFailedWriteKeepsTheOwnedOutputOnTheCurrentCopy)
{
    CMutableTransaction pay;
    pay.vin.emplace_back(COutPoint{Txid::FromUint256(U(1)), 0});
    pay.vout.emplace_back(COIN, m_to);
    const CTransactionRef stripped{MakeTx(pay)};
    pay.vin[0].scriptWitness.stack = {{1, 2, 3}};
    const CTransactionRef with_witness{MakeTx(pay)};
    ASSERT_TRUE(m_mock->AddToWallet(stripped, TxStateInactive{}));
    m_db->Refuse(MockCall::WRITE, PrefixBytes("tx"));
    EXPECT_FALSE(m_mock->AddToWallet(with_witness, TxStateInactive{}));
    LOCK(m_mock->m_wallet_mutex);
    const CWalletTx* wtx{m_mock->GetWalletTx(stripped->GetHash())};
    ASSERT_TRUE(wtx);
    const auto owned{m_mock->FindOwnedOutput(COutPoint{wtx->GetHash(), 0})};
    ASSERT_TRUE(owned);
    // Compares addresses, not values, as the outputs of both copies are equal. An owned output
    // that still referred to the copy given up would be left pointing into a transaction the
    // record no longer holds.
    EXPECT_EQ(&owned->txout, &wtx->tx->vout[0]);
}

// A failed write while following the chain: the node is asked to stop with
// exit status 1, the wallet follows no later block, and its best-block
// record stays before the block it could not record, even once writes work.
TEST_F(MockWalletTest, FailedWriteInABlockStopsFollowingTheChain)
{
    const CBlockIndex* recorded{FollowWithOnePayment()};
    // Position 1, after the block's coinbase.
    const CTransactionRef first{Block(recorded).vtx[1]};

    // Only transaction records are refused. The best-block record could still be written, so it
    // stays behind because of the wallet's own rule and not for want of a write.
    m_db->Refuse(MockCall::WRITE, PrefixBytes("tx"));
    testlib::LogCapture capture;
    const CTransactionRef lost{PayFromCoinbase(2)};
    Mine(testlib::kTrue, {lost});
    Sync();
    EXPECT_NE(capture.Take().find("[error] Wallet [mock] could not record a connected block: DB error adding "
                                  "transaction to wallet, write failed."),
              std::string::npos);
    EXPECT_EQ(Node().exit_code.load(), 1);
    // Put back after the check, so the exit status asked for here does not outlast it.
    Node().exit_code = 0;

    m_db->Allow(MockCall::WRITE);
    const CTransactionRef later{PayFromCoinbase(3)};
    Mine(testlib::kTrue, {later});
    Sync();
    // Asked to write the record when writes work and a later block has come. Moving it on would
    // make the next load begin after the block with the lost payment, and that payment would not
    // be met again.
    m_mock->PersistBestBlock();
    EXPECT_EQ(BestBlockRecord(), recorded->GetBlockHash());
    LOCK(m_mock->m_wallet_mutex);
    EXPECT_TRUE(m_mock->GetWalletTx(first->GetHash()));
    EXPECT_FALSE(m_mock->GetWalletTx(lost->GetHash()));
    // Not recorded either, although its write would have succeeded: nothing is followed after the
    // failure.
    EXPECT_FALSE(m_mock->GetWalletTx(later->GetHash()));
}

// The same failure while another thread writes the best-block record, as
// an unload or a backup does: held between the failed handler and the mark
// of its failure, the notification thread still has the wallet lock, and
// the record the other thread writes once it gets the lock stays before
// the failed block. The failed write is a transaction's only: the record
// itself could be written.
TEST_F(MockWalletTest, BestBlockWrittenBesideAFailedBlockStaysBeforeIt)
{
    const CBlockIndex* recorded{FollowWithOnePayment()};
    // Both settings are needed before the block is mined: the hold point is active only with this
    // argument, and the pipe it waits on lives in the data directory.
    m_args->ForceSetArg("-test", "hold");
    fs::create_directories(m_args->GetDataDirNet());
    testlib::TestHoldFifo hold{m_args->GetDataDirNet(), "follow_failed"};
    m_db->Refuse(MockCall::WRITE, PrefixBytes("tx"));
    Mine(testlib::kTrue, {PayFromCoinbase(2)});
    // Returns once the notification thread has reached the hold point, after the failed handler
    // and before the failure is marked.
    ASSERT_TRUE(hold.Wait());
    std::thread writer;
    {
        // Free now, the lock would let an unload write at once; else the
        // writer waits for it.
        UniqueLock free{m_mock->m_wallet_mutex, /*try_lock=*/true};
        if (free.owns_lock()) {
            m_mock->PersistBestBlock();
        } else {
            writer = std::thread{[&] { m_mock->PersistBestBlock(); }};
        }
    }
    // Before the join: the writer waits for the lock that the held thread owns, and that thread
    // goes on only after this.
    hold.Release();
    // The thread was started only if the lock was taken; otherwise there is nothing to join.
    if (writer.joinable()) writer.join();
    Sync();
    EXPECT_EQ(BestBlockRecord(), recorded->GetBlockHash());
    EXPECT_EQ(Node().exit_code.load(), 1);
    Node().exit_code = 0;
}

// --- removal and debits -----------------------------------------------------------------

TEST_F(WalletTxsTest, RemoveWalletTxs)
{
    CBlockIndex* tip{Fund(2)};
    const Txid cb{Block(tip).vtx[0]->GetHash()};
    const CTransactionRef spend{Pay(Coinbase(tip->nHeight), COIN)};
    ASSERT_TRUE(Add(spend, TxStateInMempool{}));
    LOCK(W().m_wallet_mutex);
    // Nothing to remove counts as success.
    EXPECT_TRUE(W().RemoveWalletTxs({}));

    const size_t records{W().mapWallet.size()};
    // The list has one known and one unknown txid. The unknown one fails the whole call, and the
    // known one must keep its record and its spend.
    const auto bad{W().RemoveWalletTxs({spend->GetHash(), Txid::FromUint256(U(5))})};
    ASSERT_FALSE(bad);
    EXPECT_EQ(util::ErrorString(bad).original,
              "Transaction " + Txid::FromUint256(U(5)).GetHex() + " does not belong to this wallet");
    EXPECT_EQ(W().mapWallet.size(), records);
    EXPECT_TRUE(W().IsOutpointSpent(Coinbase(tip->nHeight)));

    ChangeLog log{W()};
    ASSERT_TRUE(W().RemoveWalletTxs({spend->GetHash()}));
    // The record is listed in several places, and the checks go through them: the map, the order
    // index, the spend index and the owned outputs. The coin it spent is free again and still
    // owned.
    EXPECT_FALSE(W().GetWalletTx(spend->GetHash()));
    EXPECT_EQ(W().m_tx_order.size(), records - 1);
    EXPECT_FALSE(W().IsOutpointSpent(Coinbase(tip->nHeight)));
    EXPECT_EQ(W().m_spends.count(Coinbase(tip->nHeight)), 0U);
    EXPECT_FALSE(W().FindOwnedOutput({spend->GetHash(), 0}));
    EXPECT_TRUE(W().FindOwnedOutput({cb, 0}));
    EXPECT_EQ(log.Take(), (std::vector<Change>{{spend->GetHash(), CT_DELETED}}));
}

TEST_F(WalletTxsTest, RemovalIsAllOrNothingOnDisk)
{
    CBlockIndex* tip{Fund(2)};
    const Txid kept{Block(tip).vtx[0]->GetHash()};
    {
        LOCK(W().m_wallet_mutex);
        // The first call fails on the unknown txid and may not remove the good one from the file
        // either. The second shows that a valid removal does reach it.
        ASSERT_FALSE(W().RemoveWalletTxs({kept, Txid::FromUint256(U(5))}));
        ASSERT_TRUE(W().RemoveWalletTxs({Block(tip->pprev).vtx[0]->GetHash()}));
    }
    Reload();
    ASSERT_TRUE(m_wallet);
    EXPECT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(kept) != nullptr));
    EXPECT_FALSE(WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(Block(tip->pprev).vtx[0]->GetHash()) != nullptr));
}

TEST_F(MockWalletTest, RemovalFailures)
{
    const auto [pay, spend]{Pair(1)};
    ASSERT_TRUE(m_mock->AddToWallet(pay, TxStateInactive{}));
    ASSERT_TRUE(m_mock->AddToWallet(spend, TxStateInactive{}));
    LOCK(m_mock->m_wallet_mutex);
    struct Case {
        MockCall call;
        std::vector<std::byte> prefix;
        std::string error;
    };
    // One case per step that can fail: the erasure of a record, the start of the database
    // transaction and its commit. The erase error names the spend, as it is first in the list
    // given.
    const Case cases[] = {
        {MockCall::ERASE, PrefixBytes("tx"), "Failure removing transaction: " + spend->GetHash().GetHex()},
        {MockCall::TXN_BEGIN, {}, "Error starting/committing db txn for wallet transactions removal process"},
        {MockCall::TXN_COMMIT, {}, "Error starting/committing db txn for wallet transactions removal process"},
    };
    // A full copy of the stored records. After a failed removal the database must be equal to it,
    // with any erasure already made rolled back.
    const MockableData before{m_db->m_records};
    for (const Case& c : cases) {
        m_db->Refuse(c.call, c.prefix);
        const auto result{m_mock->RemoveWalletTxs({spend->GetHash(), pay->GetHash()})};
        // Lifted before the checks, so an assertion that leaves the test does not leave the
        // refusal behind for later calls.
        m_db->Allow(c.call);
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, c.error);
        EXPECT_EQ(m_mock->mapWallet.size(), 2U);
        EXPECT_EQ(m_mock->m_tx_order.size(), 2U);
        EXPECT_EQ(m_db->m_records, before);
    }
    // This overload works in the caller's transaction. The batch has not begun one, so the call is
    // refused before it removes anything.
    WalletBatch outside{m_mock->GetDatabase()};
    EXPECT_EQ(util::ErrorString(m_mock->RemoveWalletTxs(outside, {pay->GetHash()})).original,
              "The transactions removal process can only be executed within a db txn");
}

TEST_F(MockWalletTest, DebitsAndSpendsFromWallet)
{
    const auto [pay, spend]{Pair(1)};
    ASSERT_TRUE(m_mock->AddToWallet(pay, TxStateInactive{}));
    // The debit is the sum of the inputs that spend the wallet's own outputs. Inputs it does not
    // know add 0, and a transaction without inputs spends nothing.
    EXPECT_EQ(m_mock->GetDebit(*spend), COIN);
    EXPECT_TRUE(m_mock->SpendsFromWallet(*spend));
    EXPECT_EQ(m_mock->GetDebit(*Foreign(3)), 0);
    EXPECT_FALSE(m_mock->SpendsFromWallet(*Foreign(3)));
    CMutableTransaction none;
    EXPECT_FALSE(m_mock->SpendsFromWallet(CTransaction{none}));

    // Two own outputs of the whole money supply: the sum leaves the range.
    CMutableTransaction big;
    big.vin.emplace_back(COutPoint{Txid::FromUint256(U(0x33)), 0});
    big.vout.emplace_back(MAX_MONEY, m_to);
    big.vout.emplace_back(MAX_MONEY, m_to);
    const CTransactionRef big_tx{MakeTx(big)};
    ASSERT_TRUE(m_mock->AddToWallet(big_tx, TxStateInactive{}));
    CMutableTransaction both;
    both.vin.emplace_back(COutPoint{big_tx->GetHash(), 0});
    // One output of MAX_MONEY is the highest sum allowed. With the second input the sum is twice
    // that, and GetDebit throws instead of returning it.
    EXPECT_EQ(m_mock->GetDebit(CTransaction{both}), MAX_MONEY);
    both.vin.emplace_back(COutPoint{big_tx->GetHash(), 1});
    try {
        m_mock->GetDebit(CTransaction{both});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetDebit: value out of range");
    }
}

// --- reuse marks ---------------------------------------------------------------------

TEST_F(MockWalletTest, ReuseMarks)
{
    const auto [pay, spend]{Pair(1)};
    ASSERT_TRUE(m_mock->AddToWallet(pay, TxStateInactive{}));
    // Two inputs that must give no mark: one spends a transaction the wallet does not have, the
    // other a stored one whose output has no address.
    CMutableTransaction foreign_spend;
    foreign_spend.vin.emplace_back(COutPoint{Foreign(2)->GetHash(), 0});
    // A transaction with an output without a destination, spent as well.
    CMutableTransaction scriptless;
    scriptless.vin.emplace_back(COutPoint{Txid::FromUint256(U(0x44)), 0});
    scriptless.vout.emplace_back(COIN, CScript{} << OP_RETURN);
    ASSERT_TRUE(m_mock->AddToWallet(MakeTx(scriptless), TxStateInactive{}));
    foreign_spend.vin.emplace_back(COutPoint{MakeTx(scriptless)->GetHash(), 0});
    foreign_spend.vout.emplace_back(1, testlib::kTrue);
    ASSERT_TRUE(m_mock->AddToWallet(MakeTx(foreign_spend), TxStateInactive{}));
    const auto destdata{[&] {
        size_t n{0};
        const auto prefix{PrefixBytes("destdata")};
        for (const auto& [key, _] : m_db->m_records) {
            // The size is tested first, because std::equal would read past the end of a key
            // shorter than the prefix.
            n += key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
        }
        return n;
    }};
    EXPECT_EQ(destdata(), 0U);

    LOCK(m_mock->m_wallet_mutex);
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(m_to, dest));
    // Marked as filled to show that marking the address empties the cache of the transaction that
    // paid it.
    m_mock->mapWallet.at(pay->GetHash()).m_cache_empty = false;
    ASSERT_TRUE(m_mock->AddToWallet(spend, TxStateInactive{}));
    EXPECT_TRUE(m_mock->IsAddressMarkedSpent(dest));
    EXPECT_EQ(destdata(), 1U);
    EXPECT_TRUE(m_mock->mapWallet.at(pay->GetHash()).m_cache_empty);
    // Marked once: the second addition writes no mark.
    m_db->Refuse(MockCall::WRITE, PrefixBytes("destdata"));
    EXPECT_TRUE(m_mock->AddToWallet(spend, TxStateInMempool{}));

    // A failed mark write fails the addition.
    const auto [pay2, spend2]{Pair(5)};
    // A new address is needed, as the one in m_to is marked already and would not be written
    // again.
    const CScript other_to{GetScriptForDestination(*m_mock->GetNewDestination(OutputType::BECH32, ""))};
    CMutableTransaction pay_other{*pay2};
    pay_other.vout[0].scriptPubKey = other_to;
    m_db->Allow(MockCall::WRITE);
    ASSERT_TRUE(m_mock->AddToWallet(MakeTx(pay_other), TxStateInactive{}));
    CMutableTransaction spend_other;
    spend_other.vin.emplace_back(COutPoint{MakeTx(pay_other)->GetHash(), 0});
    spend_other.vout.emplace_back(1, testlib::kTrue);
    m_db->Refuse(MockCall::WRITE, PrefixBytes("destdata"));
    EXPECT_FALSE(m_mock->AddToWallet(MakeTx(spend_other), TxStateInactive{}));
    // Nor does memory hold the mark the file lacks.
    CTxDestination other_dest;
    ASSERT_TRUE(ExtractDestination(other_to, other_dest));
    EXPECT_FALSE(m_mock->IsAddressMarkedSpent(other_dest));
    m_db->Allow(MockCall::WRITE);

    // Without the flag nothing is marked.
    m_mock->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    const auto [pay3, spend3]{Pair(6)};
    CMutableTransaction pay_third{*pay3};
    // A third address without a mark, so the unchanged count below is due to the cleared flag and
    // not to an earlier mark.
    const CScript third_to{GetScriptForDestination(*m_mock->GetNewDestination(OutputType::BECH32, ""))};
    pay_third.vout[0].scriptPubKey = third_to;
    ASSERT_TRUE(m_mock->AddToWallet(MakeTx(pay_third), TxStateInactive{}));
    CMutableTransaction spend_third;
    spend_third.vin.emplace_back(COutPoint{MakeTx(pay_third)->GetHash(), 0});
    spend_third.vout.emplace_back(1, testlib::kTrue);
    const size_t marks{destdata()};
    ASSERT_TRUE(m_mock->AddToWallet(MakeTx(spend_third), TxStateInactive{}));
    EXPECT_EQ(destdata(), marks);

    // An output index past the parent's outputs reads nothing.
    std::set<CTxDestination> changed;
    WalletBatch batch{m_mock->GetDatabase()};
    // The parent has one output, so index 7 names none. That is not an error: the call returns
    // true and adds no destination.
    EXPECT_TRUE(m_mock->SetSpentDestinationState(batch, pay->GetHash(), 7, true, changed));
    EXPECT_TRUE(changed.empty());
}

// --- -walletnotify ------------------------------------------------------------------

TEST_F(WalletTxsTest, WalletNotifyCommand)
{
    testlib::TempDir dir;
    const fs::path out{dir.path() / "notified.txt"};
    const fs::path script{dir.path() / "notify.sh"};
    {
        // In a scope of its own, so the script is closed before it is run: a file still open for
        // writing cannot be executed on Linux.
        std::ofstream f{script};
        f << "#!/bin/sh\necho \"$@\" >> '" << fs::PathToUtf8(out) << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    // The txid is asked for twice to show that repeated placeholders are replaced too. The
    // expected lines end in %w, which comes out as it was put in.
    W().m_wallet_notify_command = fs::PathToUtf8(script) + " %s %b %h %s %w";
    // Funding runs the command as well, so the file holds more lines than the two looked for, in
    // whatever order the shells finish. That is why the test searches the text and does not
    // compare it whole.
    CBlockIndex* tip{Fund(2)};
    const CTransactionRef tx{Pay(Coinbase(tip->nHeight), COIN)};
    ASSERT_TRUE(Add(tx, TxStateInMempool{}));
    ASSERT_TRUE(Add(Block(tip).vtx[0], TxStateConfirmed{tip->GetBlockHash(), tip->nHeight, 0}));
    // A transaction without a block gives the word unconfirmed for %b and -1 for %h.
    const std::string unconfirmed{tx->GetHash().GetHex() + " unconfirmed -1 " + tx->GetHash().GetHex() + " %w"};
    const std::string confirmed{Block(tip).vtx[0]->GetHash().GetHex() + " " + tip->GetBlockHash().GetHex() + " " +
                                std::to_string(tip->nHeight) + " " + Block(tip).vtx[0]->GetHash().GetHex() + " %w"};
    // The commands are shells on threads of their own, which a loaded machine
    // may start late: a poll of a minute or more guards only against a hang.
    std::string text;
    // 12000 tries with 5 ms of sleep make at least 60 s, and the loop ends as soon as both lines
    // are seen.
    for (int i = 0; i < 12000; ++i) {
        // Opened anew on each try to see what the shells have appended since. Until the first of
        // them has run the file does not exist, and the text is empty.
        std::ifstream in{out};
        text.assign(std::istreambuf_iterator<char>{in}, {});
        if (text.find(unconfirmed) != std::string::npos && text.find(confirmed) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    EXPECT_NE(text.find(unconfirmed + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(confirmed + "\n"), std::string::npos) << text;
}

} // namespace
