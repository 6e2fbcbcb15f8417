/*
 * Checks the commands that report statistics on blocks, the chain and the UTXO set, along with the
 * helpers for fee rate percentiles and hash type names. Plain tests cover the helpers; the fixture
 * tests send JSON parameters through an RPC table to a test chain and compare results or exact
 * error pairs. Several tests fix the order in which a command does its work, by making two things
 * wrong at once or by watching whether the coins database was flushed. Some edit block index
 * entries or flags directly and do so under cs_main. The coin statistics index is a global, so the
 * fixture clears it after a test.
 */
#include "index_fixture.h"
#include "rpc_call.h"

#include <chain.h>
#include <index/coinstatsindex.h>
#include <json/univalue.h>
#include <kernel/coinstats.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_stats.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <txdb.h>
#include <undo.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using rpctest::Q;

// The five results belong to 10, 25, 50, 75 and 90 percent of the total weight. Walking up from
// the lowest rate, a percentile takes the first rate at which the summed weight reaches its
// threshold.
TEST(FeeRatePercentilesTest, WeightedThresholds)
{
    struct Case {
        std::vector<std::pair<CAmount, int64_t>> scores;
        // Given separately from the scores, so that a case can claim more weight than its pairs
        // add up to.
        int64_t total_weight;
        std::array<CAmount, 5> expected;
    };
    std::vector<std::pair<CAmount, int64_t>> ten;
    // Ten rates of weight 10, listed from high to low, so the function has to order them itself.
    // The 25 percent threshold of 25 is first reached at a sum of 30, with rate 3; the one of 75
    // at 80, with rate 8.
    for (CAmount rate = 10; rate >= 1; --rate) ten.emplace_back(rate, 10);
    std::vector<Case> cases{
        {{}, 0, {0, 0, 0, 0, 0}},
        // Half the weight reached exactly satisfies the median threshold.
        {{{9, 400}, {1, 400}}, 800, {1, 1, 1, 9, 9}},
        {{{5, 561}}, 561, {5, 5, 5, 5, 5}},
        {ten, 100, {1, 3, 5, 8, 9}},
        // Percentiles the walk never reached take the highest rate.
        {{{2, 10}, {7, 10}}, 1000, {7, 7, 7, 7, 7}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(WeightedFeeRatePercentiles(c.scores, c.total_weight), c.expected) << c.scores.size() << " pairs";
    }
}

TEST(CoinStatsHashTypeTest, ExactTextsOnly)
{
    EXPECT_EQ(ParseCoinStatsHashType("hash_serialized_3"), kernel::CoinStatsHashType::SERIALIZED_HASH);
    EXPECT_EQ(ParseCoinStatsHashType("muhash"), kernel::CoinStatsHashType::MU_HASH);
    EXPECT_EQ(ParseCoinStatsHashType("none"), kernel::CoinStatsHashType::NO_HASH);
    // The last text is built with an explicit length of 5 and so keeps its NUL byte. It is refused
    // only if the whole string is compared and not just the part up to the terminator.
    for (const std::string& text : std::vector<std::string>{"MUHASH", "MuHash", "Muhash", "hash_serialized_2", "hash_serialized", "None", "",
                                   "none ", std::string{"none\0", 5}}) {
        // Errors are thrown as JSON objects, so the code and the message are read from the caught
        // value. The message repeats the text unchanged.
        try {
            ParseCoinStatsHashType(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const UniValue& e) {
            EXPECT_EQ(e.find_value("code").get_int<int>(), RPC_ERR_PARAMETER);
            EXPECT_EQ(e.find_value("message").get_str(), "'" + text + "' is not a valid hash_type");
        }
    }
}

// A coins database that was never written has no best block to describe.
TEST(EmptyCoinsDatabaseTest, UtxoStatisticsGiveNoValue)
{
    testlib::ChainSetup chain;
    CCoinsViewDB empty{DBParams{.path = chain.dir.path() / "empty", .cache_bytes = 1 << 20, .in_memory = true}, {}};
    // The outcome must be the same whether or not a hash over the coins was asked for.
    for (const auto type : {kernel::CoinStatsHashType::SERIALIZED_HASH, kernel::CoinStatsHashType::MU_HASH,
                            kernel::CoinStatsHashType::NO_HASH}) {
        EXPECT_FALSE(GetUTXOStats(&empty, chain.chainman->m_blockman, type, {}, nullptr, false).has_value())
            << static_cast<int>(type);
    }
}

// Fixture for the tests that go through the command table. It has no connection manager and, as
// the last test relies on, no mempool.
class BlockchainStatsRpcTest : public ::testing::Test, public indextest::IndexFixture
{
protected:
    BlockchainStatsRpcTest()
    {
        RegisterBlockchainRPCCommands(table);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    ~BlockchainStatsRpcTest() override
    {
        // The index works on the fixture's chain, so it must be stopped and destroyed before the
        // base class takes that chain down. Left in the global, it would also answer the calls of
        // the next test.
        if (g_coin_statistics_index) g_coin_statistics_index->Stop();
        g_coin_statistics_index.reset();
    }

    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        return rpctest::Call(table, method, params, &Node());
    }
    // Takes the context as std::any so that a test can pass an empty one or a node without its
    // components; the overload below fills in the fixture's node.
    std::pair<int, std::string> Error(const std::string& method, const std::string& params, std::any context)
    {
        return rpctest::Error(table, method, params, std::move(context));
    }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params)
    {
        return Error(method, params, &Node());
    }
    // Asks the database beneath the coins cache. It lags behind the tip until a flush, which lets
    // a test tell whether a command has flushed.
    uint256 CoinsDbBest() { return WITH_LOCK(cs_main, return chain->Active().CoinsDB().GetBestBlock()); }

    CRPCTable table;
};

// With both a missing block and an unknown statistic in one request, the error shows which is
// looked at first.
TEST_F(BlockchainStatsRpcTest, PrunedBlockFailsBeforeTheSelectionIsChecked)
{
    chain->Extend(chain->Tip(), 3);
    CBlockIndex* block{chain->Tip()->pprev};
    // The opening of the parameter list only; the calls append a selection and the closing
    // bracket. Height 2 here gives "[2, " followed for example by "[]]".
    const std::string at{"[" + std::to_string(block->nHeight) + ", "};
    EXPECT_EQ(Error("getblockstats", at + R"(["height", "nosuch"]])"),
              std::make_pair(int{RPC_ERR_PARAMETER}, std::string{"Invalid selected statistic 'nosuch'"}));

    node::BlockManager& blockman{chain->chainman->m_blockman};
    // Kept so that the cases start from the same flags and the block can be put back at the end.
    const uint32_t saved{WITH_LOCK(cs_main, return block->nStatus)};
    struct Case {
        bool have_pruned;
        uint32_t cleared;
        std::string message;
    };
    // Missing block data is reported as pruned only if the node has pruned before, otherwise as
    // not fully downloaded. If just the undo data is gone, it has a message of its own.
    const std::vector<Case> cases{
        {true, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO, "Block not available (pruned data)"},
        {true, BLOCK_HAVE_UNDO, "Undo data not available"},
        {false, BLOCK_HAVE_DATA, "Block not available (not fully downloaded)"},
    };
    for (const auto& c : cases) {
        WITH_LOCK(cs_main, blockman.m_have_pruned = c.have_pruned; block->nStatus = saved & ~c.cleared);
        // The unknown name, a statistic that needs no spent coins and an empty selection all give
        // the same error, since block and undo data are read before the selection matters.
        for (const char* stats : {R"(["height", "nosuch"]])", R"(["txs"]])", "[]]"}) {
            EXPECT_EQ(Error("getblockstats", at + stats), std::make_pair(int{RPC_ERR_GENERAL}, c.message)) << stats;
        }
    }
    WITH_LOCK(cs_main, blockman.m_have_pruned = false; block->nStatus = saved);
    // With the flags restored the same block answers again, so the failures above came from the
    // flags alone.
    EXPECT_EQ(Call("getblockstats", at + R"(["height"]])").write(), R"({"height":)" + std::to_string(block->nHeight) + "}");
}

// A block stored beside the tip with undo data that does not fit it.
TEST_F(BlockchainStatsRpcTest, UndoDataThatDoesNotFitTheBlockFails)
{
    chain->Extend(chain->Tip(), 2);
    // The spent output does not exist. This goes unnoticed because the block ends up beside the
    // active chain and is stored without being connected, so its inputs are not looked up.
    const CTransactionRef spend{testlib::SpendTrue(COutPoint{Txid::FromUint256(uint256::FromHex(std::string(64, '1')).value()), 0}, 5000)};
    // Built on the tip's parent, it ties with the tip in work and does not replace it.
    auto side_block{chain->Mine(chain->Tip()->pprev, {spend})};
    ASSERT_TRUE(chain->chainman->ProcessNewBlock(side_block, true, true, nullptr));
    CBlockIndex* side{chain->Lookup(side_block->GetHash())};
    ASSERT_NE(side, chain->Tip());

    const std::string at{"[" + Q(side->GetBlockHash().GetHex()) + ", "};
    // Holds no records, whereas the block has one transaction besides the coinbase and would need
    // one.
    CBlockUndo undo;
    {
        LOCK(cs_main);
        BlockValidationState state;
        ASSERT_TRUE(chain->chainman->m_blockman.WriteBlockUndo(undo, state, *side));
    }
    const auto [code, message] = Error("getblockstats", at + "[]]");
    EXPECT_EQ(code, RPC_ERR_GENERAL);
    EXPECT_EQ(message, "Undo data holds 0 records, none for transaction 1 of the block");
    // Statistics that need no spent coins never look at the undo data.
    const size_t outs{side_block->vtx[0]->vout.size() + spend->vout.size()};
    EXPECT_EQ(Call("getblockstats", at + R"(["txs", "total_size", "outs"]])").write(),
              R"({"outs":)" + std::to_string(outs) + R"(,"total_size":)" + std::to_string(spend->GetTotalSize()) + R"(,"txs":2})");

    // Spent coins worth less than the outputs: a negative fee.
    undo.vtxundo.emplace_back();
    // One record with one coin of 4999, which now matches the shape of the spend. Its outputs are
    // worth 5000, so the fee works out as -1.
    undo.vtxundo.back().vprevout.emplace_back(CTxOut{4999, testlib::kTrue}, 1, false);
    {
        LOCK(cs_main);
        // Undo data is written only for a block that has none recorded. With the flag still set,
        // the second write would leave the empty record in use.
        side->nStatus &= ~BLOCK_HAVE_UNDO;
        BlockValidationState state;
        ASSERT_TRUE(chain->chainman->m_blockman.WriteBlockUndo(undo, state, *side));
    }
    const auto [fee_code, fee_message] = Error("getblockstats", at + R"(["totalfee"]])");
    EXPECT_EQ(fee_code, RPC_ERR_GENERAL);
    // Only the start of the message is compared, because an internal error goes on with details of
    // where it was raised.
    EXPECT_EQ(fee_message.rfind("Internal bug detected: MoneyRange(txfee)", 0), 0u) << fee_message;
}

// Index entries without blocks: height h has time genesis + 600 h and h * h
// + 1 transactions up to it, so each window has its own count.
TEST_F(BlockchainStatsRpcTest, ChainTxStatsDefaultWindowIsAMonthWithinTheChain)
{
    ChainstateManager& chainman{*chain->chainman};
    CBlockIndex* genesis{chain->Tip()};
    std::vector<uint256> added;
    {
        LOCK(cs_main);
        auto& index{chainman.m_blockman.m_block_index};
        CBlockIndex* tip{genesis};
        for (uint64_t h = 1; h <= 10000; ++h) {
            uint256 hash;
            // The height fills the first eight bytes, which makes the 10000 hashes distinct.
            std::memcpy(hash.data(), &h, sizeof(h));
            hash.data()[31] = 0xee;
            added.push_back(hash);
            CBlockIndex& entry{index.try_emplace(hash).first->second};
            // Points at the key inside the map itself. This works because entries keep their
            // address while the map grows, and the pprev links depend on the same property.
            entry.phashBlock = &index.find(hash)->first;
            entry.pprev = tip;
            entry.nHeight = static_cast<int>(h);
            entry.nTime = genesis->nTime + 600 * h;
            entry.nChainWork = tip->nChainWork + 2;
            // Genesis fits the formula with 0 * 0 + 1 = 1. A window from height s to h then
            // contains h * h - s * s transactions.
            entry.m_chain_tx_count = h * h + 1;
            // Has to follow pprev and nHeight, from which the skip pointer is worked out.
            entry.BuildSkip();
            tip = &entry;
        }
        chainman.ActiveChain().SetTip(*tip);
    }
    struct Case {
        std::string params;
        int height;
        int window;
        int64_t interval;
    };
    // Heights start at 1 and the vector at 0, hence the shift by one.
    const auto hash_at = [&](int h) { return Q(added[h - 1].GetHex()); };
    // A month of 30 days at 600 seconds per block is 4320 blocks. At height 3000 that would reach
    // below the chain, so the window shrinks to height - 1 = 2999. Where both ends lie above
    // height 10, the median shifts them equally and the interval is simply 600 times the window.
    const std::vector<Case> cases{
        {"[]", 10000, 4320, 600 * 4320},
        {"[null, " + hash_at(5000) + "]", 5000, 4320, 600 * 4320},
        // Windows from height 1, whose median time past is its own time;
        // above height 10 it is the time of the block five below.
        {"[null, " + hash_at(3000) + "]", 3000, 2999, 600 * (2995 - 1)},
        {"[9999]", 10000, 9999, 600 * (9995 - 1)},
    };
    for (const auto& c : cases) {
        const UniValue r{Call("getchaintxstats", c.params)};
        const uint64_t start{static_cast<uint64_t>(c.height - c.window)};
        EXPECT_EQ(r.find_value("window_final_block_height").get_int<int>(), c.height) << c.params;
        EXPECT_EQ(r.find_value("window_block_count").get_int<int>(), c.window) << c.params;
        EXPECT_EQ(r.find_value("window_interval").get_int<int64_t>(), c.interval) << c.params;
        // For height 5000 and the default window the start is 680, which gives 25000000 - 462400 =
        // 24537600 transactions.
        EXPECT_EQ(r.find_value("window_tx_count").get_int<uint64_t>(),
                  uint64_t(c.height) * c.height - start * start) << c.params;
        EXPECT_EQ(r.find_value("txcount").get_int<uint64_t>(), uint64_t(c.height) * c.height + 1);
    }
    // The chain is 10000 high, so 9999 from the case above is the largest window allowed and 10000
    // is one too many.
    EXPECT_EQ(Error("getchaintxstats", "[10000]").second, "Invalid block count: should be between 0 and the block's height - 1");

    LOCK(cs_main);
    // The active chain must let go of the made-up entries before they are erased, or it would keep
    // pointers to freed ones while the fixture is torn down.
    chainman.ActiveChain().SetTip(*genesis);
    for (const uint256& hash : added) chainman.m_blockman.m_block_index.erase(hash);
}

// Compares the best block of the coins database before and after two bad requests: the first must
// leave it alone, the second moves it to the tip.
TEST_F(BlockchainStatsRpcTest, UnknownHashTypeIsRefusedBeforeTheFlush)
{
    chain->Extend(chain->Tip(), 2);
    const uint256 tip{chain->Tip()->GetBlockHash()};
    const uint256 before{CoinsDbBest()};
    // If the database were already at the tip, a flush would change nothing and the checks below
    // could not fail.
    ASSERT_NE(before, tip) << "the database already holds the tip";
    EXPECT_EQ(Error("gettxoutsetinfo", R"(["MUHASH"])"),
              std::make_pair(int{RPC_ERR_PARAMETER}, std::string{"'MUHASH' is not a valid hash_type"}));
    EXPECT_EQ(CoinsDbBest(), before);
    // A request refused after the flush still flushed.
    EXPECT_EQ(Error("gettxoutsetinfo", R"(["none", 1])"),
              std::make_pair(int{RPC_ERR_PARAMETER}, std::string{"Querying specific block heights requires coinstatsindex"}));
    EXPECT_EQ(CoinsDbBest(), tip);
}

// The interruption hook is called during the scan of the coins, and an exception thrown from it
// must end the scan for the three hash types alike.
TEST_F(BlockchainStatsRpcTest, ShutdownDuringAFullScanEndsIt)
{
    chain->Extend(chain->Tip(), 6);
    int calls{0};
    Node().rpc_interruption_point = [&] {
        // The server is not running here, so this is a shutdown in progress.
        if (++calls == 3) RpcInterruptionPoint();
    };
    for (const char* type : {"hash_serialized_3", "muhash", "none"}) {
        calls = 0;
        EXPECT_EQ(Error("gettxoutsetinfo", std::string{"[\""} + type + "\"]"),
                  std::make_pair(int{RPC_ERR_UNAVAILABLE}, std::string{"Shutting down"}));
        // Exactly three calls: the scan did get going, and nothing went on after the throw.
        EXPECT_EQ(calls, 3) << type;
    }
    Node().rpc_interruption_point = [] {};
    // One coinbase output for each of the six blocks, so a scan left to finish still sees the
    // whole set.
    EXPECT_EQ(Call("gettxoutsetinfo", R"(["none"])").find_value("txouts").get_int<int>(), 6);
}

// The index stands at height 10 and the chain at 15. Requests the index can serve are answered up
// to 10 and fail beyond it, while requests that bypass it scan the coins at the tip.
TEST_F(BlockchainStatsRpcTest, IndexBehindTheChainAnswersOnlyUpToItsHeight)
{
    chain->Extend(chain->Tip(), 10);
    {
        // Lives in its own scope so that it has closed its database before a second index opens
        // the same one below.
        CoinStatsIndex index{Chain(), 0};
        ASSERT_TRUE(index.Init());
        ASSERT_TRUE(index.StartBackgroundSync());
        indextest::WaitSynced(index);
        chain->UtxoHash(); // the flush commits the index at the tip
        Sync();
        index.Stop();
    }
    chain->Extend(chain->Tip(), 5);
    // Initialised but never told to sync, so it stays at the height committed by the first index
    // while the chain is five blocks ahead.
    g_coin_statistics_index = std::make_unique<CoinStatsIndex>(Chain(), 0);
    ASSERT_TRUE(g_coin_statistics_index->Init());
    ASSERT_EQ(g_coin_statistics_index->GetSummary().best_block_height, 10);

    for (int height : {0, 8, 10}) {
        const UniValue r{Call("gettxoutsetinfo", R"(["muhash", )" + std::to_string(height) + "]")};
        EXPECT_EQ(r.find_value("height").get_int<int>(), height);
        // The block_info part is present only when the index gave the answer, which is how the
        // checks here and below tell the two sources apart.
        EXPECT_TRUE(rpctest::Has(r, "block_info"));
    }
    EXPECT_EQ(Error("gettxoutsetinfo", R"(["none", 11])"),
              std::make_pair(int{RPC_ERR_INTERNAL}, std::string{"Unable to get data because coinstatsindex is still syncing. Current height: 10"}));
    // No height means the tip at 15, which the index has not reached. The command then fails
    // instead of falling back to a scan.
    EXPECT_EQ(Error("gettxoutsetinfo", R"(["muhash"])"),
              std::make_pair(int{RPC_ERR_INTERNAL}, std::string{"Unable to read UTXO set"}));
    // Without the index the tip is scanned.
    for (const char* params : {R"(["muhash", null, false])", R"(["hash_serialized_3"])"}) {
        const UniValue r{Call("gettxoutsetinfo", params)};
        EXPECT_EQ(r.find_value("height").get_int<int>(), 15) << params;
        EXPECT_EQ(r.find_value("txouts").get_int<int>(), 15) << params;
        EXPECT_FALSE(rpctest::Has(r, "block_info")) << params;
    }
}

// Takes away the node, then its chainstate manager, then the mempool, and checks that the commands
// answer with an error naming what is absent.
TEST_F(BlockchainStatsRpcTest, MissingNodeComponents)
{
    chain->Extend(chain->Tip(), 2);
    const CBlockIndex* first{chain->Tip()->pprev};
    // A block hash stands in the place of a transaction id, which is enough because these calls
    // fail before looking anything up. The closing bracket is added by the user of the string.
    const std::string some_out{"[" + Q(first->GetBlockHash().GetHex()) + ", 0"};
    node::NodeContext empty_node;
    // Two different gaps: a context that holds nothing at all, and one that holds a node whose
    // members were not filled in.
    const std::any none;
    const std::any empty{&empty_node};
    const std::pair<int, std::string> no_context{RPC_ERR_INTERNAL, "Node context not found"};
    const std::pair<int, std::string> no_chainman{RPC_ERR_INTERNAL, "Node chainman not found"};
    const std::vector<std::pair<std::string, std::string>> calls{
        {"getblockstats", "[1]"}, {"getchaintxstats", "[]"}, {"gettxoutsetinfo", "[]"}, {"gettxout", some_out + "]"}};
    for (const auto& [method, params] : calls) {
        EXPECT_EQ(Error(method, params, none), no_context) << method;
        EXPECT_EQ(Error(method, params, empty), no_chainman) << method;
    }
    // The hash type is read before the node is reached.
    EXPECT_EQ(Error("gettxoutsetinfo", R"(["MUHASH"])", none).first, RPC_ERR_PARAMETER);

    // The fixture's node has no mempool: only the lookup without it works.
    EXPECT_EQ(Error("gettxout", some_out + "]"),
              std::make_pair(int{RPC_ERR_NO_MEMPOOL}, std::string{"Mempool disabled or instance not found"}));
    const CTransactionRef coinbase{GetBlockChecked(chain->chainman->m_blockman, *first).vtx[0]};
    const UniValue out{Call("gettxout", "[" + Q(coinbase->GetHash().GetHex()) + ", 0, false]")};
    EXPECT_EQ(out.get_keys(), (std::vector<std::string>{"bestblock", "confirmations", "value", "scriptPubKey", "coinbase"}));
    // The output was created at height 1 and the tip is at 2; the block itself counts, so there
    // are 2 - 1 + 1 = 2 confirmations.
    EXPECT_EQ(out.find_value("confirmations").get_int<int>(), 2);
    EXPECT_TRUE(out.find_value("coinbase").get_bool());
    EXPECT_EQ(out.find_value("bestblock").get_str(), chain->Tip()->GetBlockHash().GetHex());
    // The coinbase has a single output, so index 1 finds nothing. The answer to that is a null
    // result, not an error.
    EXPECT_TRUE(Call("gettxout", "[" + Q(coinbase->GetHash().GetHex()) + ", 1, false]").is_null());
}

} // namespace
