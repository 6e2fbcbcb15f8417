/*
 * Checks how a transaction is broadcast and looked up by the node, against a regtest chain and a
 * real mempool. The fixture lends its chain, pool and signals to a node context, and recorders
 * stand in for the peer-to-peer side, turning each relay call into a string. Broadcast tests run
 * table rows through BroadcastTransaction and compare return code, error text, pool contents and
 * recorded strings. The lookup test runs the same kind of table twice, before and after a
 * transaction index exists. Rows share one pool, so in several tables their order is part of the
 * test.
 */
#include <kernel/mempool_accept_fixture.h>
#include <lib/signing.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <index/txindex.h>
#include <lib/tempdir.h>
#include <interfaces/chain.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/transaction.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using common::TransactionError;
using node::TxBroadcastMethod;
using testlib::AcceptSetup;
using testlib::Utxo;

namespace {

// A fixed nonzero hash with two uses: as the txid of a parent that does not exist, and as a
// starting value that shows whether an output parameter was written.
uint256 Sentinel() { return *uint256::FromUserHex("1"); }

// Records into strings instead of sending. The layout must match what Relayed and Private in the
// fixture build, since the tests compare whole vectors of these strings, which checks order and
// number of calls too.
struct RecordingRelay : node::TxRelay {
    std::vector<std::string> calls;
    void RelayTransaction(const Txid& txid, const Wtxid& wtxid) override
    {
        calls.push_back("relay " + txid.ToString() + " " + wtxid.ToString());
    }
    void InitiateTxBroadcastPrivate(const CTransactionRef& tx) override
    {
        calls.push_back("private " + tx->GetWitnessHash().ToString());
    }
};

// The node's peer manager as BroadcastTransaction sees it: only the two
// relay calls do anything, and they are recorded.
struct RecordingPeerManager final : PeerManager {
    std::vector<std::string> calls;
    void RelayTransaction(const Txid& txid, const Wtxid& wtxid) override
    {
        calls.push_back("relay " + txid.ToString() + " " + wtxid.ToString());
    }
    void InitiateTxBroadcastPrivate(const CTransactionRef& tx) override
    {
        calls.push_back("private " + tx->GetWitnessHash().ToString());
    }
    util::Expected<void, std::string> FetchBlock(NodeId, const CBlockIndex&) override { return {}; }
    void StartScheduledTasks(CScheduler&) override {}
    bool GetNodeStateStats(NodeId, CNodeStateStats&) const override { return false; }
    PeerManagerInfo GetInfo() const override { return {}; }
    void SendPings() override {}
    void SetBestBlock(int, std::chrono::seconds) override {}
    void UnitTestMisbehaving(NodeId) override {}
    ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const override { return services; }
    std::chrono::seconds GetBlockStallingTimeout() const override { return {}; }
    void CheckInvariants() const override {}
    std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256&) override { return {}; }
    std::vector<PrivateBroadcastQueue::TxBroadcastInfo> GetPrivateBroadcastInfo() const override { return {}; }
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }
};

// Owns the chain fixture and a node context that only borrows from it. SetUp and TearDown must
// mirror each other: whatever is put into the context by raw pointer has to be released there
// again.
class TransactionTest : public testlib::SigningContextTest
{
protected:
    std::unique_ptr<AcceptSetup> s;
    testlib::TempDir datadir;
    ArgsManager args;
    node::NodeContext node;
    RecordingRelay relay;

    void SetUp() override
    {
        // Ten mature coinbases.
        s = std::make_unique<AcceptSetup>(testlib::CheckedOptions(), 110);
        SelectBaseParams(ChainType::REGTEST);
        args.ForceSetArg("-datadir", fs::PathToUtf8(datadir.path()));
        node.args = &args;
        // These three smart pointers now hold objects that s still owns, so for the length of a
        // test each object has two apparent owners. TearDown breaks that up before either side can
        // delete.
        node.chainman.reset(s->chainman.get());
        node.mempool.reset(s->pool.get());
        node.validation_signals.reset(&s->signals);
    }
    void TearDown() override
    {
        // Borrowed from the fixture.
        (void)node.chainman.release();
        (void)node.mempool.release();
        (void)node.validation_signals.release();
        // Must come after the releases above, otherwise the context would later delete objects
        // that went away with s.
        s.reset();
    }

    // Uses the overload that takes the relay explicitly, so node.peerman can stay null. A
    // fee_limit of 0 means no limit: the tables send a fee of 10,000 with limit 0 and expect OK.
    TransactionError Broadcast(const CTransactionRef& tx, TxBroadcastMethod method, std::string& error_text,
                               CAmount fee_limit = 0)
    {
        return node::BroadcastTransaction(node, &relay, tx, error_text, fee_limit, method, /*wait_for_listeners=*/true);
    }
    // Carries txid and witness hash, so a test can tell which of two copies with the same txid was
    // announced.
    std::string Relayed(const CTransactionRef& tx) const
    {
        return "relay " + tx->GetHash().ToString() + " " + tx->GetWitnessHash().ToString();
    }
    std::string Private(const CTransactionRef& tx) const { return "private " + tx->GetWitnessHash().ToString(); }
    size_t PoolSize() const { return s->pool->size(); }
    // The pool's unbroadcast set is keyed by txid, so copies that differ only in the witness give
    // the same answer.
    bool Unbroadcast(const CTransactionRef& tx) const { return s->pool->GetUnbroadcastTxs().count(tx->GetHash()) > 0; }
};

// Each row states the full outcome of one call. The setup prepares one transaction per situation:
// confirmed with an unspent output, confirmed with its output spent, unknown input, zero fee, and
// a plain valid one.
TEST_F(TransactionTest, BroadcastByMethodAndCase)
{
    const Utxo coin = s->coinbases[0];
    const CTransactionRef fresh = s->Pay(coin, 10'000);

    // Mined with its output unspent; then a second mined transaction whose
    // only output is spent by a third one.
    const CTransactionRef confirmed = s->Pay(s->coinbases[1], 10'000);
    const CTransactionRef spent_parent = s->Pay(s->coinbases[2], 10'000);
    // Spends the only output of spent_parent in the same block, so it has to follow its parent in
    // the list given to MineBlock. Afterwards spent_parent has nothing left in the UTXO set to
    // show that it was mined.
    const CTransactionRef spender = s->Pay(AcceptSetup::Out(spent_parent, 0), 10'000);
    s->MineBlock({confirmed, spent_parent, spender});

    CMutableTransaction unknown_in;
    unknown_in.version = 2;
    // No transaction has the sentinel as its txid, so this input cannot be found in the pool or in
    // the chain.
    unknown_in.vin.emplace_back(COutPoint{Txid::FromUint256(Sentinel()), 0});
    unknown_in.vout.push_back(s->P2W(1000));
    const CTransactionRef missing = std::make_shared<const CTransaction>(std::move(unknown_in));
    const CTransactionRef no_fee = s->Pay(s->coinbases[3], 0);

    struct Case {
        const char* name;
        CTransactionRef tx;
        TxBroadcastMethod method;
        // The highest fee accepted, 0 for no limit. The fee of fresh is 10,000: a limit of 9,999
        // refuses it and 10,000 lets it pass.
        CAmount fee_limit;
        TransactionError code;
        std::string error_prefix; // "" when error_text must stay untouched
        bool enters_pool;
        std::vector<std::string> calls;
    };
    const auto ALL = TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL;
    const auto NO_RELAY = TxBroadcastMethod::MEMPOOL_NO_RELAY;
    const auto PRIVATE = TxBroadcastMethod::PRIVATE_NO_MEMPOOL;
    // The rows using fresh depend on it being absent from the pool, since a transaction already
    // there takes another path. Only the last row lets it in. The spent_parent row ends in missing
    // inputs because, with no output left to recognise it by, it is validated like a new
    // transaction whose coin is gone.
    const std::vector<Case> cases{
        {"output in utxo set, all", confirmed, ALL, 0, TransactionError::OUTPUTS_ALREADY_IN_UTXO_SET, "", false, {}},
        {"output in utxo set, private", confirmed, PRIVATE, 0, TransactionError::OUTPUTS_ALREADY_IN_UTXO_SET, "", false, {}},
        {"all outputs spent goes on to acceptance", spent_parent, NO_RELAY, 0, TransactionError::INPUTS_MISSING_OR_SPENT,
         "bad-txns-inputs-missingorspent", false, {}},
        {"missing inputs, reason only", missing, ALL, 0, TransactionError::INPUTS_MISSING_OR_SPENT,
         "bad-txns-inputs-missingorspent", false, {}},
        {"rejected, reason and debug", no_fee, ALL, 0, TransactionError::REJECTED_BY_MEMPOOL, "min relay fee not met, 0 < ",
         false, {}},
        {"rejected in the test run", no_fee, PRIVATE, 0, TransactionError::REJECTED_BY_MEMPOOL, "min relay fee not met, 0 < ",
         false, {}},
        {"fee above the limit", fresh, ALL, 9'999, TransactionError::FEE_EXCEEDS_MAXIMUM, "", false, {}},
        {"private leaves the pool alone", fresh, PRIVATE, 0, TransactionError::OK, "", false, {Private(fresh)}},
        {"private with a fee limit", fresh, PRIVATE, 10'000, TransactionError::OK, "", false, {Private(fresh)}},
        {"no relay", fresh, NO_RELAY, 0, TransactionError::OK, "", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.calls.clear();
        // A marker rather than an empty string, so that clearing the text would also count as
        // touching it.
        std::string error_text = "untouched";
        const size_t before = PoolSize();
        EXPECT_EQ(Broadcast(c.tx, c.method, error_text, c.fee_limit), c.code);
        if (c.error_prefix.empty()) {
            EXPECT_EQ(error_text, "untouched");
        } else {
            EXPECT_EQ(error_text.substr(0, c.error_prefix.size()), c.error_prefix) << error_text;
            // A prefix ending in a space is followed by a figure the table does not fix, as in
            // "min relay fee not met, 0 < ", so only the start is compared. Any other text, such
            // as "bad-txns-inputs-missingorspent", has to match in full.
            if (c.error_prefix.back() != ' ') {
                EXPECT_EQ(error_text, c.error_prefix);
            }
        }
        EXPECT_EQ(PoolSize(), before + (c.enters_pool ? 1 : 0));
        EXPECT_EQ(s->pool->exists(c.tx->GetHash()), c.enters_pool);
        // Holds for the "no relay" row too: entering the pool does not by itself mark a
        // transaction as unbroadcast.
        EXPECT_FALSE(Unbroadcast(c.tx));
        EXPECT_EQ(relay.calls, c.calls);
        if (c.enters_pool) {
            // Leave the pool as the next case expects it.
            LOCK(s->pool->m_pool_mutex);
            // Needs the pool mutex taken above. Without the removal, the relay-to-all check after
            // the loop would find fresh already in the pool, where the fee limit is not applied.
            s->pool->removeRecursive(*c.tx, MemPoolRemovalReason::REPLACED);
        }
    }

    // Relay to all: the limit equal to the fee passes, the pool takes it and
    // marks it unbroadcast.
    relay.calls.clear();
    std::string error_text = "untouched";
    EXPECT_EQ(Broadcast(fresh, ALL, error_text, 10'000), TransactionError::OK);
    EXPECT_EQ(error_text, "untouched");
    EXPECT_TRUE(s->pool->exists(fresh->GetHash()));
    EXPECT_TRUE(Unbroadcast(fresh));
    EXPECT_EQ(relay.calls, std::vector<std::string>{Relayed(fresh)});
}

// Offers a copy with the pool transaction's txid but another witness. Relay to all must announce
// the witness hash of the copy in the pool, while the private method passes on the copy it was
// given.
TEST_F(TransactionTest, BroadcastOfAPoolTransactionAnnouncesThePoolCopy)
{
    const CTransactionRef in_pool = s->Pay(s->coinbases[0], 10'000);
    ASSERT_EQ(s->Submit(in_pool).m_result_type, MempoolAcceptResult::ResultType::VALID);
    CMutableTransaction other{*in_pool};
    // The txid does not cover the witness, so one more stack item changes the witness hash and
    // nothing else. The two assertions below confirm this before the test relies on it.
    other.vin[0].scriptWitness.stack.push_back({0x01});
    const CTransactionRef malleated = std::make_shared<const CTransaction>(std::move(other));
    ASSERT_EQ(malleated->GetHash(), in_pool->GetHash());
    ASSERT_NE(malleated->GetWitnessHash(), in_pool->GetWitnessHash());

    for (const auto method : {TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, TxBroadcastMethod::MEMPOOL_NO_RELAY,
                              TxBroadcastMethod::PRIVATE_NO_MEMPOOL}) {
        SCOPED_TRACE(int(method));
        relay.calls.clear();
        std::string error_text = "untouched";
        // Even a fee limit below the fee is not checked again.
        EXPECT_EQ(Broadcast(malleated, method, error_text, 1), TransactionError::OK);
        EXPECT_EQ(error_text, "untouched");
        // Stays at 1 through all three methods, so the iterations do not influence each other.
        EXPECT_EQ(PoolSize(), 1u);
        EXPECT_EQ(s->pool->get(in_pool->GetHash())->GetWitnessHash(), in_pool->GetWitnessHash());
        // Stays empty for MEMPOOL_NO_RELAY, which must make no call at all.
        std::vector<std::string> expected;
        if (method == TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL) expected = {Relayed(in_pool)};
        if (method == TxBroadcastMethod::PRIVATE_NO_MEMPOOL) expected = {Private(malleated)};
        EXPECT_EQ(relay.calls, expected);
    }
}

// Covers the overload without a relay argument, which has to find its way to node.peerman by
// itself.
TEST_F(TransactionTest, NodeBroadcastRelaysThroughItsPeerManager)
{
    const CTransactionRef first = s->Pay(s->coinbases[0], 10'000);
    const CTransactionRef second = s->Pay(s->coinbases[1], 10'000);
    const CTransactionRef third = s->Pay(s->coinbases[2], 10'000);
    CMutableTransaction other{*first};
    other.vin[0].scriptWitness.stack.push_back({0x01});
    const CTransactionRef malleated = std::make_shared<const CTransaction>(std::move(other));

    RecordingPeerManager* peers = new RecordingPeerManager;
    // The context owns the recorder from here; peers is kept only to read the calls and is valid
    // until node.peerman is reset.
    node.peerman.reset(peers);
    struct Case {
        const char* name;
        CTransactionRef tx;
        TxBroadcastMethod method;
        CAmount fee_limit;
        TransactionError code;
        // Pool size after the row, counted over all rows so far, since nothing is removed in
        // between. The sizes run 1, 1, 2, 2, 2: the malleated copy adds nothing, and third is
        // first refused by the limit and then sent privately.
        size_t pool_size;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {"relay to all", first, TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, 0, TransactionError::OK, 1, {Relayed(first)}},
        {"pool copy's witness is announced", malleated, TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, 0,
         TransactionError::OK, 1, {Relayed(first)}},
        {"no relay", second, TxBroadcastMethod::MEMPOOL_NO_RELAY, 0, TransactionError::OK, 2, {}},
        {"fee limit", third, TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, 9'999, TransactionError::FEE_EXCEEDS_MAXIMUM,
         2, {}},
        {"private", third, TxBroadcastMethod::PRIVATE_NO_MEMPOOL, 0, TransactionError::OK, 2, {Private(third)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peers->calls.clear();
        std::string error_text;
        EXPECT_EQ(node::BroadcastTransaction(node, c.tx, error_text, c.fee_limit, c.method, true), c.code);
        EXPECT_EQ(PoolSize(), c.pool_size);
        EXPECT_EQ(peers->calls, c.calls);
    }

    // Without a peer manager the pool side still runs.
    node.peerman.reset();
    std::string error_text;
    EXPECT_EQ(node::BroadcastTransaction(node, third, error_text, 0, TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, true),
              TransactionError::OK);
    // The pool held first and second; third, kept out by both earlier rows, is now the third
    // entry.
    EXPECT_EQ(PoolSize(), 3u);
}

// Fixes the order of sources. With a block given, only that block counts; without one the pool is
// asked first, then the index if there is one.
TEST_F(TransactionTest, LookupAsksPoolThenIndexAndAGivenBlockDecides)
{
    const CTransactionRef first = s->Pay(s->coinbases[0], 10'000);
    const CTransactionRef second = s->Pay(s->coinbases[1], 10'000);
    const CBlockIndex* block_a = s->MineBlock({first});
    const CBlockIndex* block_b = s->MineBlock({second});
    const CTransactionRef pooled = s->Pay(s->coinbases[2], 10'000);
    ASSERT_EQ(s->Submit(pooled).m_result_type, MempoolAcceptResult::ResultType::VALID);
    const node::BlockManager& blockman = s->chainman->m_blockman;
    const uint256 sentinel = Sentinel();

    auto lookup = [&](const CBlockIndex* block, const CTxMemPool* pool, const CTransactionRef& tx, uint256& found) {
        return node::GetTransaction(block, pool, tx->GetHash(), blockman, found);
    };

    struct Case {
        const char* name;
        const CBlockIndex* block;
        bool with_pool;
        CTransactionRef tx;
        bool found;
        // Independent of found: a pool hit returns the transaction but names no block, so its row
        // has found true and null here.
        const CBlockIndex* found_in; // null: found_block_hash untouched
    };
    auto run = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            uint256 found_hash = sentinel;
            const CTransactionRef got = lookup(c.block, c.with_pool ? s->pool.get() : nullptr, c.tx, found_hash);
            if (!c.found) {
                EXPECT_EQ(got, nullptr);
            } else {
                // A failed assertion leaves only this lambda, so the remaining rows of the current
                // table are skipped while the test itself goes on.
                ASSERT_NE(got, nullptr);
                // The lookup goes by txid alone; comparing witness hashes shows that the complete
                // transaction came back.
                EXPECT_EQ(got->GetWitnessHash(), c.tx->GetWitnessHash());
            }
            EXPECT_EQ(found_hash, c.found_in ? c.found_in->GetBlockHash() : sentinel);
        }
    };

    // Without an index: the pool, or a block that holds the transaction.
    run({
        {"pool", nullptr, true, pooled, true, nullptr},
        {"a block ignores the pool", block_a, true, pooled, false, nullptr},
        {"in the given block", block_a, true, first, true, block_a},
        {"not in the given block", block_b, false, first, false, nullptr},
        {"confirmed, no block, no index", nullptr, true, first, false, nullptr},
    });

    // A global that GetTransaction consults without being passed it, so setting it changes what
    // the same lookup calls return.
    g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(node), 1 << 20, /*f_memory=*/true);
    ASSERT_TRUE(g_transaction_index->Init());
    // Syncing runs in the background, so the loop below waits until the index has reached the
    // current tip. Otherwise the row that expects second in block_b could run too early.
    ASSERT_TRUE(g_transaction_index->StartBackgroundSync());
    while (!g_transaction_index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
    run({
        {"index, no block", nullptr, false, second, true, block_b},
        {"pool before index", nullptr, true, pooled, true, nullptr},
        {"index and the matching block", block_a, false, first, true, block_a},
        {"index knows another block: the given one decides", block_b, false, first, false, nullptr},
    });
    // Stopped before it is destroyed, and both before TearDown, because the index works on the
    // chain reached through node. Clearing the global also leaves later tests in this process
    // without an index.
    g_transaction_index->Stop();
    g_transaction_index.reset();
}

} // namespace
