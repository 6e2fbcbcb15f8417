/*
 * Exercises the commands that write the UTXO set to a snapshot file and load one back, calling
 * them through an RPC table against an in-process test chain. The first test carries a dump from
 * one chainstate into a second that knows just the block headers. The tests after it ask for dumps
 * at an older block, which makes the node disconnect blocks, and check that tip, block flags,
 * network switch and on-disk record are as before after success, interruption or refusal. The last
 * test hands such a record to the start-up recovery. The connection manager must be released
 * before the parts it was built from.
 */
#include "index_fixture.h"
#include "rpc_call.h"

#include <addrman.h>
#include <chain.h>
#include <consensus/tx_verify.h>
#include <net.h>
#include <netgroup.h>
#include <node/utxo_snapshot.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_snapshot.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/fs_helpers.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using rpctest::Q;

// Chain parameters that can learn a snapshot at run time. The entry has to match a file the test
// has just dumped, so it cannot be part of the fixed regtest parameters.
struct SnapshotParams : CChainParams {
    explicit SnapshotParams(const CChainParams& base) : CChainParams(base) {}
    void AddSnapshot(const AssumeutxoData& entry) { assumeutxoData.push_back(entry); }
};

std::string ReadFile(const fs::path& path)
{
    // A file that cannot be opened yields an empty string rather than an error, so callers notice
    // a missing file through the size or content they check.
    std::ifstream f{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(f), {}};
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    // Truncation matters when a test writes the same path repeatedly: a shorter record must not
    // keep the tail of a longer one.
    std::ofstream f{path, std::ios::binary | std::ios::trunc};
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

uint64_t HeaderCoinCount(const std::string& file)
{
    // The coin count is the eight bytes at offsets 43 to 50, hence the minimum size of 51. It is
    // copied instead of read through a cast pointer because offset 43 is not aligned for a
    // uint64_t.
    uint64_t count{0};
    EXPECT_GE(file.size(), 51u);
    std::memcpy(&count, file.data() + 43, sizeof(count));
    return count;
}

// A connection manager that is never started: the commands only flip its
// network switch and its service flags.
struct Connman {
    // Declaration order counts: addrman is constructed from netgroup, and the managers returned by
    // Make refer to both, so this object must outlive them.
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CConnman> Make(const CChainParams& params)
    {
        return std::make_unique<CConnman>(1, 2, addrman, netgroup, params);
    }
};

class BlockchainSnapshotRpcTest : public ::testing::Test, public indextest::IndexFixture
{
protected:
    BlockchainSnapshotRpcTest()
    {
        RegisterBlockchainRPCCommands(table);
        // The warm-up state belongs to the process, not to the table. The first fixture ends it
        // and later ones in the same run find it already ended.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        Node().connman = connman_parts.Make(chain->chainman->GetParams());
        fs::create_directories(NetDir());
    }
    // Members of this class are destroyed before the fixture base that provides Node(). Without
    // the reset the connection manager would outlive connman_parts, to which it refers.
    ~BlockchainSnapshotRpcTest() override { Node().connman.reset(); }

    UniValue Call(const std::string& method, const std::string& params, node::NodeContext* node = nullptr)
    {
        return rpctest::Call(table, method, params, node ? node : &Node());
    }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params, node::NodeContext* node = nullptr)
    {
        return rpctest::Error(table, method, params, node ? node : &Node());
    }
    // The target is pasted in as raw JSON: a height is passed as "2", while a block hash has to be
    // wrapped with Q first to become a JSON string.
    static std::string Rollback(const std::string& file, const std::string& target)
    {
        return "[" + Q(file) + ", \"\", {\"rollback\": " + target + "}]";
    }
    // Nothing of a refused rollback may remain: same tip, no block marked,
    // network on, no record.
    void ExpectUntouched(const CBlockIndex* tip)
    {
        EXPECT_EQ(chain->Tip(), tip);
        LOCK(cs_main);
        // Walking from the tip down to genesis covers the block just above the rollback target,
        // wherever that was. Successful rollback dumps are held to the same check, since they must
        // restore the chain too.
        for (const CBlockIndex* b{tip}; b; b = b->pprev) EXPECT_FALSE(b->nStatus & BLOCK_FAILED_VALID) << b->nHeight;
        EXPECT_TRUE(Node().connman->GetNetworkActive());
        EXPECT_FALSE(fs::exists(SnapshotRollbackRecordPath(NetDir())));
    }

    Connman connman_parts;
    CRPCTable table;
};

// A full round trip: dump at the tip, register the result as a known snapshot, give a second node
// the headers, then load the file there. The steps depend on this order, because the parameters of
// the second node are made from the result of the dump.
TEST_F(BlockchainSnapshotRpcTest, DumpedSnapshotLoadsIntoSecondChainstate)
{
    // With 101 blocks on the chain, the coinbase of block 1 is deep enough to be spent in block
    // 102, whose inputs must be at least 100 blocks old if they are coinbases.
    std::vector<std::shared_ptr<CBlock>> blocks{chain->Extend(chain->Tip(), COINBASE_MATURITY + 1)};
    // Three outputs of one transaction form one group of the file.
    const CTransactionRef first_cb{[&] {
        CBlock block;
        EXPECT_TRUE(chain->chainman->m_blockman.ReadBlock(block, *WITH_LOCK(cs_main, return chain->chainman->ActiveChain()[1])));
        return block.vtx[0];
    }()};
    // The outputs leave out 1000 of the input, and the same 1000 is passed to Mine below as the
    // block's fees.
    auto spend{testlib::SpendTrue(COutPoint{first_cb->GetHash(), 0}, first_cb->vout[0].nValue - 1000, 3)};
    auto block{chain->Mine(chain->Tip(), {spend}, 1000)};
    ASSERT_TRUE(chain->chainman->ProcessNewBlock(block, true, true, nullptr));
    blocks.push_back(block);

    const UniValue dump{Call("dumptxoutset", R"(["utxo.dat", "latest"])")};
    const fs::path file{NetDir() / "utxo.dat"};
    EXPECT_EQ(dump["path"].get_str(), fs::PathToUtf8(file));
    const std::string bytes{ReadFile(file)};
    // 102 coinbase outputs, one of them spent into 3.
    EXPECT_EQ(dump["coins_written"].get_int<uint64_t>(), 104u);
    // The count in the file header must agree with the reported one: 102 - 1 + 3 = 104. The
    // genesis output is not part of the UTXO set and so is not counted.
    EXPECT_EQ(HeaderCoinCount(bytes), 104u);
    const int base_height{dump["base_height"].get_int<int>()};
    EXPECT_EQ(base_height, COINBASE_MATURITY + 2);

    SnapshotParams params{*CChainParams::RegTest({})};
    // Height, set hash, transaction count and block hash all come from the dump itself. Loading
    // checks the file against this entry, so a file whose content differs from what the dump
    // reported would be refused.
    params.AddSnapshot({base_height, *uint256::FromHex(dump["txoutset_hash"].get_str()),
                        dump["nchaintx"].get_int<uint64_t>(), *uint256::FromHex(dump["base_hash"].get_str())});
    testlib::ChainSetup other{0, nullptr, params};
    // Declared before other_node so that it is destroyed after it: the connection manager stored
    // in that node later refers to these parts.
    Connman parts;
    std::unique_ptr<ValidationSignals> no_signals;
    indextest::TestNode other_node{*other.chainman, no_signals};
    {
        // Only headers are passed on. The base block must be in the block index for the snapshot
        // to attach to it, while the absent block data keeps the node's own chainstate at genesis.
        std::vector<CBlockHeader> headers;
        for (const auto& b : blocks) headers.push_back(b->GetBlockHeader());
        BlockValidationState state;
        ASSERT_TRUE(other.chainman->ProcessNewBlockHeaders(headers, true, state));
    }
    const std::string load{"[" + Q(fs::PathToUtf8(file)) + "]"};

    // Without a connection manager the flags could not change afterwards.
    EXPECT_EQ(Error("loadtxoutset", load, &other_node.node),
              std::make_pair(-31, std::string{"Error: Peer-to-peer functionality missing or disabled"}));
    // The refusal has to come before activation. A chainstate left behind here would make the real
    // load below fail, as a snapshot can be activated just once.
    EXPECT_EQ(WITH_LOCK(cs_main, return other.chainman->m_chainstates.size()), 1u);

    other_node.node.connman = parts.Make(params);
    // The flag is set by hand so that its removal by the load can be seen further down.
    other_node.node.connman->AddLocalServices(NODE_NETWORK);
    const UniValue loaded{Call("loadtxoutset", load, &other_node.node)};
    // Comparing the written text also fixes the order of the keys and the absence of further ones.
    EXPECT_EQ(loaded.write(), UniValue{[&] {
                                  UniValue o{UniValue::VType::Object};
                                  o.push_kv("coins_loaded", HeaderCoinCount(bytes));
                                  o.push_kv("tip_hash", dump["base_hash"].get_str());
                                  o.push_kv("base_height", base_height);
                                  o.push_kv("path", fs::PathToUtf8(file));
                                  return o;
                              }()}.write());

    // The chainstate without a snapshot hash comes first and is still at height 0; the one built
    // from the file follows and already stands at the base height.
    const UniValue states{Call("getchainstates", "[]", &other_node.node)["chainstates"]};
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(rpctest::Has(states[0], "snapshot_blockhash"));
    EXPECT_EQ(states[0]["blocks"].get_int<int>(), 0);
    EXPECT_EQ(states[1]["snapshot_blockhash"].get_str(), dump["base_hash"].get_str());
    EXPECT_EQ(states[1]["blocks"].get_int<int>(), base_height);
    const ServiceFlags services{other_node.node.connman->GetLocalServices()};
    EXPECT_FALSE(services & NODE_NETWORK);
    EXPECT_TRUE(services & NODE_NETWORK_LIMITED);

    EXPECT_EQ(Error("loadtxoutset", load, &other_node.node),
              std::make_pair(-32603, "Unable to load UTXO snapshot: Can't activate a snapshot-based chainstate more than once. (" +
                                         fs::PathToUtf8(file) + ")"));
}

// The temporary file carries the suffix .incomplete until a dump succeeds. A failed dump leaves it
// in place but must still bring the chain back to its old tip.
TEST_F(BlockchainSnapshotRpcTest, FailedRollbackDumpRollsForwardAndKeepsTheTemporaryFile)
{
    chain->Extend(chain->Tip(), 5);
    const CBlockIndex* tip{chain->Tip()};
    const fs::path incomplete{NetDir() / "cut.dat.incomplete"};

    // Every type needs the connection manager, after the file was made.
    auto connman{std::move(Node().connman)};
    EXPECT_EQ(Error("dumptxoutset", R"(["cut.dat", "latest"])"),
              std::make_pair(-31, std::string{"Error: Peer-to-peer functionality missing or disabled"}));
    EXPECT_TRUE(fs::exists(incomplete));
    Node().connman = std::move(connman);

    // A shutdown while the rolled-back state is read.
    int calls{0};
    // Runs inside the dump, so it sees the state in between: blocks 3 to 5 disconnected, network
    // off and the record on disk. The first call passes and the second throws, which puts the
    // failure in the middle of the work.
    Node().rpc_interruption_point = [&] {
        EXPECT_EQ(chain->Height(), 2);
        EXPECT_FALSE(Node().connman->GetNetworkActive());
        EXPECT_TRUE(fs::exists(SnapshotRollbackRecordPath(NetDir())));
        if (++calls == 2) throw JSONRPCError(RPC_ERR_UNAVAILABLE, "Shutting down");
    };
    EXPECT_EQ(Error("dumptxoutset", Rollback("cut.dat", "2")), std::make_pair(-9, std::string{"Shutting down"}));
    EXPECT_EQ(calls, 2);
    // The exception must not skip the way back: the blocks are connected again, the network is on
    // and the record is gone.
    ExpectUntouched(tip);
    EXPECT_TRUE(fs::exists(incomplete));
    EXPECT_FALSE(fs::exists(NetDir() / "cut.dat"));

    // The next attempt writes over the left-over file.
    Node().rpc_interruption_point = [] {};
    const UniValue dump{Call("dumptxoutset", Rollback("cut.dat", "2"))};
    EXPECT_EQ(dump["base_height"].get_int<int>(), 2);
    EXPECT_FALSE(fs::exists(incomplete));
    // At height 2 the set holds the coinbase outputs of blocks 1 and 2, hence two coins, although
    // the chain itself is back at height 5.
    EXPECT_EQ(HeaderCoinCount(ReadFile(NetDir() / "cut.dat")), 2u);
    ExpectUntouched(tip);
}

// Two known blocks that are not on the active chain: one at the tip's own height, and one above
// the tip of which only the header is known.
TEST_F(BlockchainSnapshotRpcTest, TargetOffTheActiveChainChangesNothing)
{
    chain->Extend(chain->Tip(), 3);
    const CBlockIndex* tip{chain->Tip()};
    // Built on the tip's parent, it has the same work as the tip. The tip was there first and
    // stays active, which the assertion further down confirms.
    auto stale{chain->Mine(tip->pprev)};
    ASSERT_TRUE(chain->chainman->ProcessNewBlock(stale, true, true, nullptr));
    auto above{chain->Mine(tip)};
    {
        BlockValidationState state;
        const std::vector<CBlockHeader> header{above->GetBlockHeader()};
        ASSERT_TRUE(chain->chainman->ProcessNewBlockHeaders(header, true, state));
    }
    ASSERT_EQ(chain->Tip(), tip);
    for (const auto& block : {stale, above}) {
        EXPECT_EQ(Error("dumptxoutset", Rollback("off.dat", Q(block->GetHash().GetHex()))),
                  std::make_pair(-8, std::string{"Block is not in main chain"}));
        ExpectUntouched(tip);
        // The target is checked before the output file is opened, unlike the missing connection
        // manager, which is noticed only afterwards.
        EXPECT_FALSE(fs::exists(NetDir() / "off.dat.incomplete"));
    }
}

TEST_F(BlockchainSnapshotRpcTest, PrunedNodeRefusesBeforeAnythingChanges)
{
    // The fixture's chain state again, over a block manager that prunes.
    chain->chainman.reset();
    // The new manager keeps its block files in a directory of their own, apart from those already
    // written by the fixture. A prune target other than zero is what turns prune mode on; 550 <<
    // 20 is 576716800 bytes.
    chain->chainman = std::make_unique<ChainstateManager>(
        chain->interrupt,
        ChainstateManager::Options{.chainparams = testlib::RegtestParams(), .datadir = chain->dir.path(),
                                   .check_block_index = 0, .notifications = chain->notifications, .signals = signals.get()},
        node::BlockManager::Options{.chainparams = testlib::RegtestParams(), .prune_target = 550ull << 20,
                                    .blocks_dir = chain->dir.path() / "pruned",
                                    .notifications = chain->notifications,
                                    .block_tree_db_params = DBParams{.path = chain->dir.path() / "pruned" / "index", .cache_bytes = 1 << 20, .in_memory = true}});
    {
        LOCK(cs_main);
        // Database, cache and genesis block have to be set up in this order, since the cache sits
        // on the database and loading genesis needs the chainstate.
        Chainstate& cs = chain->chainman->InitializeChainstate(nullptr);
        cs.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        cs.InitCoinsCache(1 << 22);
        ASSERT_TRUE(cs.LoadGenesisBlock());
    }
    BlockValidationState state;
    // Loading genesis only stores the block; this call makes it the tip. It runs outside the block
    // above because it takes cs_main itself.
    ASSERT_TRUE(chain->Active().ActivateBestChain(state));
    (void)Node().chainman.release();
    // The manager is owned by chain->chainman, and the node merely points at the same object. The
    // release above therefore dropped the old pointer without deleting what had already been
    // destroyed.
    Node().chainman.reset(chain->chainman.get());
    ASSERT_TRUE(chain->chainman->m_blockman.IsPruneMode());
    chain->Extend(chain->Tip(), 5);
    const CBlockIndex* tip{chain->Tip()};
    {
        // Blocks 1 to 3 as pruning leaves them.
        LOCK(cs_main);
        for (int h = 1; h <= 3; ++h) chain->chainman->ActiveChain()[h]->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    }
    const std::pair<int, std::string> pruned{-1, "Could not roll back to requested height since necessary block data is already pruned."};
    // The lowest block still stored is 4. Height 3 is refused even though only blocks 4 and 5
    // would be disconnected, and height 4 is the lowest target accepted.
    EXPECT_EQ(Error("dumptxoutset", Rollback("p.dat", "3")), pruned);
    ExpectUntouched(tip);
    EXPECT_EQ(Call("dumptxoutset", Rollback("p4.dat", "4"))["base_height"].get_int<int>(), 4);
    ExpectUntouched(tip);

    // A tip without undo data: refused, never the walk's assertion.
    WITH_LOCK(cs_main, chain->chainman->ActiveTip()->nStatus &= ~BLOCK_HAVE_UNDO);
    // Going back to height 4 means disconnecting block 5, which is impossible without its undo
    // data, so the same message is expected as for pruned blocks.
    EXPECT_EQ(Error("dumptxoutset", Rollback("p5.dat", "4")), pruned);
    ExpectUntouched(tip);
}

// Recreates what a node finds after stopping in the middle of a rollback: the block above the
// target marked invalid, and a record naming it.
TEST_F(BlockchainSnapshotRpcTest, StartUpUndoesARecordedRollback)
{
    chain->Extend(chain->Tip(), 4);
    CBlockIndex* tip{chain->Tip()};
    CBlockIndex* successor{WITH_LOCK(cs_main, return chain->chainman->ActiveChain()[3])};
    const fs::path record{SnapshotRollbackRecordPath(NetDir())};
    // The record is the 32 raw bytes of the hash in the order they are kept in memory, not its hex
    // text.
    const std::string hash_bytes{reinterpret_cast<const char*>(successor->GetBlockHash().data()), 32};

    // Marking block 3 invalid takes the tip back to height 2; the recovery must clear the mark and
    // connect blocks 3 and 4 again.
    Invalidate(successor);
    WriteFile(record, hash_bytes);
    UndoInterruptedSnapshotRollback(*chain->chainman, NetDir());
    EXPECT_EQ(chain->Tip(), tip);
    EXPECT_FALSE(fs::exists(record));

    // Records that name nothing usable are dropped and change nothing.
    for (const std::string& bad : {hash_bytes.substr(0, 5), std::string(32, '\x01'), hash_bytes + "x"}) {
        WriteFile(record, bad);
        UndoInterruptedSnapshotRollback(*chain->chainman, NetDir());
        EXPECT_EQ(chain->Tip(), tip);
        EXPECT_FALSE(fs::exists(record)) << bad.size();
    }
    // No record: nothing to do.
    UndoInterruptedSnapshotRollback(*chain->chainman, NetDir());
    EXPECT_EQ(chain->Tip(), tip);
}

} // namespace
