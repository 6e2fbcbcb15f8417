/*
 * Exercises the getblocktemplate command through a private RPC table against a real chain and
 * mempool, checking template replies, block proposals, error order, the template cache and long
 * polling. Requests travel from a fixture helper through the table into the command, which reaches
 * the node by way of a wrapper around its mining interface. That wrapper forwards the real work,
 * but lets a test choose the network kind and download state and watch or cut short the tip waits.
 * The template cache, the long-poll intervals and the RPC running state outlive a single test, so
 * the fixture resets the first two before and after each one. The command has to be registered
 * before the server is started.
 */
#include "mining_fixture.h"
#include "rpc_call.h"

#include <addrman.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <hash.h>
#include <streams.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <net.h>
#include <netgroup.h>
#include <policy/feerate.h>
#include <rpc/mining.h>
#include <rpc/server.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using rpctest::Q;

// Built on the first call, which comes from the registration below during static initialization,
// and shared by the tests after that.
CRPCTable& Table()
{
    static CRPCTable t;
    return t;
}
// Appended at load time: the table takes commands only while the server
// is not marked running.
const bool g_registered = [] {
    // Static because the table is handed a pointer to it, which has to stay good for as long as
    // the table is used.
    static const CRPCCommand command{"mining", &getblocktemplate};
    Table().appendCommand("getblocktemplate", &command);
    return true;
}();

// The node's mining interface with the network kind and download state set
// by the test, and every tip wait recorded; with real_waits off a wait
// returns the current tip at once, as if its time had run out.
class TestMining final : public interfaces::Mining
{
public:
    // Takes ownership of the real interface, so the forwarding calls work for as long as this
    // wrapper lives.
    explicit TestMining(std::unique_ptr<interfaces::Mining> real) : m_real{std::move(real)} {}

    // With the default of true the command answers without peers and during initial download. The
    // error test switches it off to reach those two checks.
    bool test_chain{true};
    bool ibd{false};
    bool real_waits{true};
    // Timeouts in milliseconds, in call order. The length doubles as the number of the latest
    // wait, so a test that counts waits clears this first.
    std::vector<double> waits;
    // Runs before wait number n (from 1).
    std::function<void(size_t n)> before_wait;

    bool isTestChain() override { return test_chain; }
    bool isInitialBlockDownload() override { return ibd; }
    std::optional<interfaces::BlockRef> getTip() override { return m_real->getTip(); }
    std::optional<interfaces::BlockRef> waitTipChanged(uint256 current_tip, double timeout_ms) override
    {
        // Recorded before the callback runs, so the first wait sees size 1. The callback runs on
        // the thread that made the RPC call and finishes before the tip is looked at, so whatever
        // it changes is in place when the wait returns.
        waits.push_back(timeout_ms);
        if (before_wait) before_wait(waits.size());
        if (!real_waits) return m_real->getTip();
        return m_real->waitTipChanged(current_tip, timeout_ms);
    }
    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const node::BlockCreateOptions& options,
                                                              bool cooldown) override
    {
        return m_real->createNewBlock(options, cooldown);
    }
    void interrupt() override { m_real->interrupt(); }
    bool checkBlock(const CBlock& block, const node::BlockCheckOptions& options, std::string& reason,
                    std::string& debug) override
    {
        return m_real->checkBlock(block, options, reason, debug);
    }

private:
    std::unique_ptr<interfaces::Mining> m_real;
};

class BlockTemplateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Warmup ends once for the whole process while SetUp runs before each test, hence the
        // check first. The same goes for starting the server below.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        // The long poll runs only while the server runs.
        if (!IsRPCRunning()) StartRPC();
        // Every reply is checked against the command's documented result.
        g_args.ForceSetArg("-rpcdoccheck", "1");
        // A template cached by an earlier test could be less than five seconds old by the clock
        // and would otherwise be up for reuse here.
        ResetBlockTemplateCacheForTesting();
        SetLongPollWaitsForTesting({});
        auto mining = std::make_unique<TestMining>(setup.Mining());
        // The raw pointer is taken before the move, since the node owns the wrapper from then on
        // and the tests still need to reach its switches.
        miner = mining.get();
        setup.node.mining_interface = std::move(mining);
    }
    void TearDown() override
    {
        // The argument is global, so it is turned off again for tests outside this fixture.
        g_args.ForceSetArg("-rpcdoccheck", "0");
        SetLongPollWaitsForTesting({});
        ResetBlockTemplateCacheForTesting();
    }

    // Takes a single request object and wraps it in the parameter array. The default names the
    // segwit rule because a template request without it is refused.
    UniValue Gbt(const std::string& request = "{\"rules\": [\"segwit\"]}")
    {
        return rpctest::Call(Table(), "getblocktemplate", "[" + request + "]", &setup.node);
    }
    // Unlike Gbt, this takes the complete parameter array, brackets included, and returns the
    // error code with its message.
    std::pair<int, std::string> GbtError(const std::string& params)
    {
        return rpctest::Error(Table(), "getblocktemplate", params, &setup.node);
    }
    // ASSERT_EQ needs a void function and returns only from this helper, so after a failure the
    // calling test carries on with the transaction not accepted.
    void Accept(const CTransactionRef& tx)
    {
        ASSERT_EQ(setup.Submit(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
    }
    // Keeps the template's order, which the callers rely on for dependency positions and fee-rate
    // ranking.
    static std::vector<std::string> Txids(const UniValue& tmpl)
    {
        std::vector<std::string> out;
        for (const UniValue& tx : tmpl["transactions"].get_values()) out.push_back(tx["txid"].get_str());
        return out;
    }

    // Four mature coinbases.
    miningtest::MiningSetup setup{104};
    // Not owned. It dangles once node.mining_interface is reset, so a test that does that must not
    // use it afterwards.
    TestMining* miner{nullptr};
};

TEST_F(BlockTemplateTest, MembersInReplyOrderWithDependsFeesAndCommitment)
{
    // parent pays two outputs; child spends both; loner is on its own.
    const auto& cb1 = setup.coinbases.at(0);
    // Integer division may drop one tovin, so the fee is worked out from the outputs below instead
    // of being taken as 2000. An input of 5001 gives halves of 1500 and a fee of 2001.
    const CAmount half = (cb1.out.nValue - 2000) / 2;
    const CTransactionRef parent = setup.Spend({cb1}, {setup.P2W(half), setup.P2W(half)});
    const CAmount parent_fee = cb1.out.nValue - 2 * half;
    const CTransactionRef child = setup.Spend({testlib::AcceptSetup::Out(parent, 0), testlib::AcceptSetup::Out(parent, 1)},
                                              {setup.P2W(2 * half - 5000)});
    const CTransactionRef loner = setup.PayFrom(2, 3000);
    for (const auto& tx : {parent, child, loner}) Accept(tx);

    const UniValue tmpl = Gbt();
    EXPECT_EQ(tmpl.get_keys(), (std::vector<std::string>{
                                   "capabilities", "version", "rules", "vbavailable", "vbrequired",
                                   "previousblockhash", "transactions", "coinbaseaux", "coinbasevalue", "longpollid",
                                   "target", "mintime", "mutable", "noncerange", "sigoplimit", "sizelimit",
                                   "weightlimit", "curtime", "bits", "height", "default_witness_commitment"}));
    const CBlockIndex* tip = setup.Tip();
    EXPECT_EQ(tmpl["capabilities"].write(), "[\"proposal\"]");
    EXPECT_EQ(tmpl["rules"].write(), "[\"csv\",\"!segwit\",\"taproot\"]");
    EXPECT_EQ(tmpl["vbavailable"].write(), "{}");
    EXPECT_EQ(tmpl["vbrequired"].get_int<int>(), 0);
    EXPECT_EQ(tmpl["coinbaseaux"].write(), "{}");
    EXPECT_EQ(tmpl["mutable"].write(), "[\"time\",\"transactions\",\"prevblock\"]");
    EXPECT_EQ(tmpl["noncerange"].get_str(), "00000000ffffffff");
    EXPECT_EQ(tmpl["previousblockhash"].get_str(), tip->GetBlockHash().GetHex());
    EXPECT_EQ(tmpl["height"].get_int<int>(), tip->nHeight + 1);
    // The id is the tip's hash, 64 hex digits, followed directly by the mempool's update counter
    // in decimal. A long poll takes it apart again at that fixed length.
    EXPECT_EQ(tmpl["longpollid"].get_str(),
              tip->GetBlockHash().GetHex() + std::to_string(setup.pool->GetTransactionsUpdated()));
    EXPECT_EQ(tmpl["sigoplimit"].get_int<int>(), 80000);
    EXPECT_EQ(tmpl["sizelimit"].get_int<int>(), 4000000);
    EXPECT_EQ(tmpl["weightlimit"].get_int<int>(), 4000000);
    // A block's time must be greater than the median time past, so the earliest allowed time is
    // one second after it.
    EXPECT_EQ(tmpl["mintime"].get_int<int64_t>(), tip->GetMedianTimePast() + 1);
    EXPECT_EQ(tmpl["curtime"].get_int<int64_t>(), GetTime());
    const uint32_t bits = std::stoul(tmpl["bits"].get_str(), nullptr, 16);
    EXPECT_EQ(tmpl["bits"].get_str().size(), 8u);
    // Both members state the same threshold: bits is the compact form in eight hex digits, and
    // expanding it must give the full target.
    EXPECT_EQ(tmpl["target"].get_str(), arith_uint256().SetCompact(bits).GetHex());
    const CAmount fees = parent_fee + 5000 + 3000;
    EXPECT_EQ(tmpl["coinbasevalue"].get_int<int64_t>(),
              GetBlockSubsidy(tip->nHeight + 1, setup.chainman->GetConsensus()) + fees);
    EXPECT_EQ(tmpl["default_witness_commitment"].get_str().substr(0, 12), "6a24aa21a9ed");

    const std::vector<std::string> txids = Txids(tmpl);
    ASSERT_EQ(txids.size(), 3u);
    // Counts from 1, as the depends member does, so the row loop subtracts 1 to index the array.
    const auto position = [&](const CTransactionRef& tx) {
        return int64_t(std::find(txids.begin(), txids.end(), tx->GetHash().GetHex()) - txids.begin()) + 1;
    };
    ASSERT_LT(position(parent), position(child));
    struct Row {
        CTransactionRef tx;
        CAmount fee;
        int64_t sigops;
        std::string depends;
    };
    // The child lists its parent once for each output it spends. With the parent in first place
    // its depends member is [1,1], not [1]. Its two inputs also give it two sigops where the
    // others have one.
    const Row rows[]{{parent, parent_fee, 1, "[]"},
                     {child, 5000, 2, "[" + std::to_string(position(parent)) + "," + std::to_string(position(parent)) + "]"},
                     {loner, 3000, 1, "[]"}};
    for (const Row& row : rows) {
        const UniValue& entry = tmpl["transactions"][position(row.tx) - 1];
        EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"data", "txid", "hash", "depends", "fee", "sigops", "weight"}));
        EXPECT_EQ(entry["data"].get_str(), EncodeHexTx(*row.tx));
        EXPECT_EQ(entry["hash"].get_str(), row.tx->GetWitnessHash().GetHex());
        EXPECT_EQ(entry["depends"].write(), row.depends);
        EXPECT_EQ(entry["fee"].get_int<int64_t>(), row.fee);
        EXPECT_EQ(entry["sigops"].get_int<int64_t>(), row.sigops);
        EXPECT_EQ(entry["weight"].get_int<int64_t>(), GetTransactionWeight(*row.tx));
    }

    // The commitment of a block with exactly these transactions (the
    // coinbase's leaf counts as zero) and an all-zero reserved value.
    CBlock block;
    block.vtx.push_back(std::make_shared<const CTransaction>(CMutableTransaction{}));
    // Merkle roots depend on order, so the block is filled in the template's order and not in the
    // order of submission.
    for (const std::string& id : txids) {
        for (const auto& tx : {parent, child, loner}) {
            if (tx->GetHash().GetHex() == id) block.vtx.push_back(tx);
        }
    }
    const uint256 witness_root = BlockWitnessMerkleRoot(block);
    std::vector<unsigned char> commitment_input(witness_root.begin(), witness_root.end());
    // The 32-byte root is padded with 32 zero bytes, which stand for the reserved value, and the
    // 64 bytes are then double-hashed.
    commitment_input.resize(64, 0);
    uint256 commitment;
    CHash256().Write(commitment_input).Finalize(commitment);
    EXPECT_EQ(tmpl["default_witness_commitment"].get_str(), "6a24aa21a9ed" + HexStr(commitment));
}

// Each case sets the three assembly options, drops the cached template and compares the selection.
// The transactions stay in the mempool throughout, so the cases differ only in their options.
TEST_F(BlockTemplateTest, AssemblyOptionsLimitTheTemplate)
{
    // Three spends at 10, 5 and 2 tovins per virtual byte.
    std::vector<CTransactionRef> txs;
    // Measured on a spend that is not submitted. Multiplying the fee by this size gives exact
    // whole rates, which the boundary cases at 5000 and 5001 tovins per 1000 virtual bytes depend
    // on.
    const int64_t vsize = GetVirtualTransactionSize(*setup.PayFrom(1, 1000), 0, 0);
    for (int i = 0; i < 3; ++i) {
        txs.push_back(setup.PayFrom(i + 1, vsize * std::vector<int64_t>{10, 5, 2}[i]));
        Accept(txs.back());
    }
    const int64_t weight = GetTransactionWeight(*txs[0]);
    struct Case {
        CAmount min_fee_per_kvb;
        int64_t max_weight;
        int64_t reserved;
        size_t count;
    };
    // The weight limit includes the reserved part. In the fourth case 8000 + 2 * weight + 1 leaves
    // 2 * weight + 1 for transactions, so two fit with one unit to spare and a third does not. The
    // same limit with 20'000 reserved, or a reserve equal to the limit, leaves room for none.
    const Case cases[]{
        {1, 4'000'000, 8000, 3},
        // A fee rate exactly at the minimum is taken; one tovin below ends
        // the selection.
        {5 * 1000, 4'000'000, 8000, 2},
        {5 * 1000 + 1, 4'000'000, 8000, 1},
        // Room for two transactions beside the reserved weight.
        {1, 8000 + 2 * weight + 1, 8000, 2},
        {1, 8000 + 2 * weight + 1, 20'000, 0},
        {1, 4'000'000, 4'000'000, 0},
    };
    for (const Case& c : cases) {
        setup.args.ForceSetArg("-blockmintxfee", FormatMoney(c.min_fee_per_kvb));
        setup.args.ForceSetArg("-blockmaxweight", std::to_string(c.max_weight));
        setup.args.ForceSetArg("-blockreservedweight", std::to_string(c.reserved));
        // Without this the next call could return the previous case's template, since the clock
        // has not moved past the cache's five seconds.
        ResetBlockTemplateCacheForTesting();
        const std::vector<std::string> got = Txids(Gbt());
        ASSERT_EQ(got.size(), c.count) << c.min_fee_per_kvb << " " << c.max_weight << " " << c.reserved;
        // Highest fee rate first.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], txs[i]->GetHash().GetHex());
    }
}

// Help is rendered through the table like a user's request, so both the wording and its place
// directly before the arguments section are checked.
TEST_F(BlockTemplateTest, HelpNamesTheBipDocuments)
{
    JSONRPCRequest req;
    req.context = &setup.node;
    const std::string help{Table().help("getblocktemplate", req)};
    EXPECT_NE(help.find("see BIPs 22, 23, 9, and 145:\n"
                        "    BIP 22\n"
                        "    BIP 23\n"
                        "    BIP 9 (its getblocktemplate changes)\n"
                        "    BIP 145\n"
                        "\nArguments:\n"),
              std::string::npos)
        << help;
    // No web address in the description; the examples' curl line has one.
    EXPECT_EQ(help.substr(0, help.find("\nArguments:\n")).find("://"), std::string::npos) << help;
}

// Many requests here have more than one thing wrong, so the error returned shows which check comes
// first. Tip and mempool size are compared afterwards to show that refused requests leave no
// trace.
TEST_F(BlockTemplateTest, ErrorsComeInTheirOrderAndChangeNothing)
{
    Accept(setup.PayFrom(1, 1000));
    const uint256 tip = setup.Tip()->GetBlockHash();
    const std::string short_id = "abc";
    const std::string bad_hex(64, 'z');
    struct Case {
        std::string params;
        int code;
        std::string message;
    };
    const std::string segwit_rule =
        "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})";
    // Proposals without rules get as far as the data checks, so the segwit rule is asked of
    // template requests only. In the bad long-poll id, 65 characters long, just the first 64 are
    // read as the hash, and the message quotes those without the final 1. Rule names must match
    // exactly: neither Segwit nor !segwit counts as segwit.
    const Case cases[]{
        {"[{\"mode\": 5, \"rules\": [\"segwit\"]}]", -8, "Invalid mode"},
        {"[{\"mode\": \"proposal\"}]", -3, "Missing data String key for proposal"},
        {"[{\"mode\": \"proposal\", \"data\": 7}]", -3, "Missing data String key for proposal"},
        {"[{\"mode\": \"proposal\", \"data\": \"00\"}]", -22, "Block decode failed"},
        // Rules are read before the mode is checked.
        {"[{\"mode\": \"foo\", \"rules\": [1]}]", -3, "JSON value of type number is not of expected type string"},
        {"[{\"mode\": \"foo\"}]", -8, "Invalid mode"},
        // The long-poll id before the rules.
        {"[{\"longpollid\": \"abc\"}]", -8, "longpollid must be of length 64 (not 3, for 'abc')"},
        {"[{\"longpollid\": \"" + bad_hex + "1\"}]", -8, "longpollid must be hexadecimal string (not '" + bad_hex + "')"},
        {"[{}]", -8, segwit_rule},
        {"[{\"rules\": []}]", -8, segwit_rule},
        {"[{\"rules\": [\"Segwit\", \"!segwit\"]}]", -8, segwit_rule},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GbtError(c.params), std::make_pair(c.code, c.message)) << c.params;
    }
    EXPECT_EQ(setup.Tip()->GetBlockHash(), tip);
    EXPECT_EQ(setup.pool->size(), 1u);

    // Main network: peers first, then initial download; proposals need
    // neither.
    miner->test_chain = false;
    EXPECT_EQ(GbtError("[{\"rules\": [\"segwit\"]}]"),
              std::make_pair(-31, std::string{"Error: Peer-to-peer functionality missing or disabled"}));
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    // A connection manager that exists but has no peers moves the error on from -31 to -9.
    setup.node.connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, setup.chainman->GetParams());
    EXPECT_EQ(GbtError("[{\"rules\": [\"segwit\"]}]"), std::make_pair(-9, std::string{"Veltrix is not connected!"}));
    EXPECT_EQ(GbtError("[{\"mode\": \"proposal\", \"data\": \"00\"}]").first, -22);
    // The manager refers to the address manager and net groups, which are locals of this test,
    // while the node outlives the test body. It therefore has to go before they do.
    setup.node.connman.reset();

    miner->test_chain = true;
    miner->ibd = true;
    // Code 0 stands for no error: on a test chain the download flag does not hold back a template.
    EXPECT_EQ(GbtError("[{\"rules\": [\"segwit\"]}]").first, 0);

    // Missing components.
    (void)setup.node.mempool.release();
    // release() gives up the node's pointer without destroying the pool, which is why setup.pool
    // can still be read at the end of the test.
    EXPECT_EQ(GbtError("[{\"rules\": [\"segwit\"]}]"), std::make_pair(-33, std::string{"Mempool disabled or instance not found"}));
    // This destroys the wrapper, so miner is not used from here on. The mempool is still absent,
    // so the next error also shows that the miner is looked up before the mempool.
    setup.node.mining_interface.reset();
    EXPECT_EQ(GbtError("[{\"rules\": [\"segwit\"]}]"), std::make_pair(-32603, std::string{"Node miner not found"}));
    EXPECT_EQ(rpctest::Error(Table(), "getblocktemplate", "[{}]", std::any{}),
              std::make_pair(-32603, std::string{"Node context not found"}));
    EXPECT_EQ(setup.Tip()->GetBlockHash(), tip);
    EXPECT_EQ(setup.pool->size(), 1u);
}

// Each answer is the reply's JSON text: null for a block that would be accepted, otherwise a
// quoted reason. The cases go from fresh blocks to ones the block index already knows, where the
// answer comes from the stored state.
TEST_F(BlockTemplateTest, ProposalsAnswerInBip22Terms)
{
    const CBlockIndex* tip = setup.Tip();
    const auto proposal = [&](const CBlock& block) {
        DataStream ss;
        ss << TX_SER_WITH_WITNESS(block);
        return rpctest::Call(Table(), "getblocktemplate",
                             "[{\"mode\": \"proposal\", \"data\": " + Q(HexStr(MakeUCharSpan(ss))) + "}]", &setup.node)
            .write();
    };
    // No proof of work needed: the header's bits are not checked.
    const auto unsolved = [&](const CBlockIndex* prev) {
        auto block = setup.Build(prev, {}, 0, setup.p2wpkh);
        // The root is set by hand because these blocks skip the finishing step that the greedy
        // block below goes through. Without it a proposal would fail on its merkle root before
        // reaching the check under test.
        block->hashMerkleRoot = BlockMerkleRoot(*block);
        return block;
    };
    EXPECT_EQ(proposal(*unsolved(tip)), "null");
    {
        DataStream ss;
        ss << TX_SER_WITH_WITNESS(*unsolved(tip));
        // A valid block followed by one extra zero byte. The data must be used up entirely, so
        // even a good block is refused with leftovers.
        const std::string trailing{"[{\"mode\": \"proposal\", \"data\": " + Q(HexStr(MakeUCharSpan(ss)) + "00") + "}]"};
        EXPECT_EQ(rpctest::Error(Table(), "getblocktemplate", trailing, &setup.node),
                  std::make_pair(-22, std::string{"Block decode failed"}));
    }
    auto bad_merkle = unsolved(tip);
    // Flipping one bit is enough to make the header disagree with the transactions while the block
    // still decodes.
    bad_merkle->hashMerkleRoot.begin()[0] ^= 1;
    EXPECT_EQ(proposal(*bad_merkle), "\"bad-txnmrklroot\"");
    // Building on the tip's parent gives a block that does not extend the best chain, so it gets
    // an inconclusive answer and not a rejection.
    EXPECT_EQ(proposal(*unsolved(tip->pprev)), "\"inconclusive-not-best-prevblk\"");

    // Known blocks are not validated again.
    setup.MineBlock();
    CBlock connected;
    ASSERT_TRUE(setup.chainman->m_blockman.ReadBlock(connected, *setup.Tip()));
    EXPECT_EQ(proposal(connected), "\"duplicate\"");

    // A coinbase paying one tovin too much fails when connected.
    auto greedy = setup.Build(setup.Tip(), {}, 1, setup.p2wpkh);
    testlib::ChainSetup::Finish(*greedy);
    (void)setup.chainman->ProcessNewBlock(greedy, true, true, nullptr);
    // The block must have been indexed despite its failure. Otherwise the proposal would be
    // checked afresh and answered with the reason for rejection, not as a duplicate.
    ASSERT_NE(setup.Lookup(greedy->GetHash()), nullptr);
    EXPECT_EQ(proposal(*greedy), "\"duplicate-invalid\"");

    // A header known without its block.
    auto header_only = setup.Mine(setup.Tip());
    {
        BlockValidationState state;
        const CBlockHeader header{*header_only};
        // Only the header is handed over, so the index has an entry that is neither validated nor
        // marked failed. That is the state behind the inconclusive answer.
        ASSERT_TRUE(setup.chainman->ProcessNewBlockHeaders({&header, 1}, true, state));
    }
    EXPECT_EQ(proposal(*header_only), "\"duplicate-inconclusive\"");
}

// With the first template built at time T, a call at T+5 still reuses it and one at T+6 builds
// anew. The reuse at T+5 does not extend its life, or the call at T+6 would still be served the
// old one.
TEST_F(BlockTemplateTest, CacheKeepsTransactionsForFiveSecondsUnlessTheTipMoves)
{
    const UniValue first = Gbt();
    EXPECT_TRUE(Txids(first).empty());
    Accept(setup.PayFrom(1, 1000));
    SetMockTime(GetTime() + 5);
    const UniValue within = Gbt();
    EXPECT_TRUE(Txids(within).empty());
    // The long-poll id keeps the counter the template was built with.
    EXPECT_EQ(within["longpollid"].get_str(), first["longpollid"].get_str());
    // Only the transaction selection is cached; the current time is filled in for each reply.
    EXPECT_EQ(within["curtime"].get_int<int64_t>(), GetTime());

    SetMockTime(GetTime() + 1);
    const UniValue after = Gbt();
    EXPECT_EQ(Txids(after).size(), 1u);
    EXPECT_NE(after["longpollid"].get_str(), first["longpollid"].get_str());

    // Same second, new tip: always a new template.
    setup.MineBlock();
    const UniValue next = Gbt();
    EXPECT_EQ(next["previousblockhash"].get_str(), setup.Tip()->GetBlockHash().GetHex());
    EXPECT_EQ(next["height"].get_int<int>(), setup.Height() + 1);
}

// The poll waits once for the first interval and then repeatedly for the next one, and answers
// when the tip or the mempool counter has changed. Here the tip stays put, so the mempool change
// made during the third wait ends the poll with exactly three waits recorded.
TEST_F(BlockTemplateTest, LongPollLooksAtTheMempoolAfterItsWaits)
{
    const UniValue before = Gbt();
    const std::string id = before["longpollid"].get_str();
    struct Case {
        std::optional<LongPollWaits> injected;
        bool real_waits;
        std::string longpollid;
        std::vector<double> expected_waits;
    };
    const Case cases[]{
        // The daemon's intervals, with the waits cut short.
        {std::nullopt, false, Q(id), {60000, 10000, 10000}},
        // A number waits on the current tip and the cached counter.
        {std::nullopt, false, "1", {60000, 10000, 10000}},
        // Short real waits.
        {LongPollWaits{.first_ms = 3, .next_ms = 1}, true, Q(id), {3, 1, 1}},
    };
    // Each case spends a different coinbase, because the earlier transactions are still in the
    // mempool and would conflict.
    int spend_height{1};
    for (const Case& c : cases) {
        ResetBlockTemplateCacheForTesting();
        const std::string watched = Gbt()["longpollid"].get_str();
        SetLongPollWaitsForTesting(c.injected.value_or(LongPollWaits{}));
        // The callback acts on wait number 3, counted by this vector's length, so waits left from
        // the previous case would throw it off.
        miner->waits.clear();
        miner->real_waits = c.real_waits;
        // Q(id) in the table is only a marker for the string form. The mempool counter has moved
        // since id was taken, so the freshly read id is put in its place; the numeric case is
        // passed on as it is.
        const std::string request = "{\"rules\": [\"segwit\"], \"longpollid\": " +
                                    (c.longpollid == Q(id) ? Q(watched) : c.longpollid) + "}";
        const CTransactionRef tx = setup.PayFrom(spend_height++, 1000);
        // The mempool changes during the third wait, with the cache's five
        // seconds over.
        miner->before_wait = [&](size_t n) {
            // Waits 1 and 2 pass with nothing changed, so the poll must go on. Six seconds are
            // added because the template would still come from the cache at five, without the new
            // transaction.
            if (n != 3) return;
            Accept(tx);
            SetMockTime(GetTime() + 6);
        };
        const UniValue reply = Gbt(request);
        EXPECT_EQ(miner->waits, c.expected_waits) << c.longpollid;
        const std::vector<std::string> txids = Txids(reply);
        EXPECT_NE(std::find(txids.begin(), txids.end(), tx->GetHash().GetHex()), txids.end());
        EXPECT_NE(reply["longpollid"].get_str(), watched);
    }
}

// A tip change has to wake a poll that is already waiting, and a poll given an outdated id must
// not block at all.
TEST_F(BlockTemplateTest, LongPollEndsAtOnceOnANewBlock)
{
    // Waits long enough that only the new tip can end them.
    SetLongPollWaitsForTesting({.first_ms = 3.6e6, .next_ms = 3.6e6});
    const std::string id = Gbt()["longpollid"].get_str();
    // Needs its own thread: a deferred call would start only at get(), after the block is mined.
    // If the block happens to arrive before the poll starts waiting, the id already names an old
    // tip and the wait ends at once, so both orders give the same result.
    auto poll = std::async(std::launch::async, [&] {
        return Gbt("{\"rules\": [\"segwit\"], \"longpollid\": " + Q(id) + "}");
    });
    setup.MineBlock();
    // Joining here also makes it right to touch the recorded waits below, since the polling thread
    // is done writing them.
    const UniValue reply = poll.get();
    EXPECT_EQ(reply["previousblockhash"].get_str(), setup.Tip()->GetBlockHash().GetHex());

    // An id naming another block returns without waiting.
    miner->waits.clear();
    const UniValue stale = Gbt("{\"rules\": [\"segwit\"], \"longpollid\": " + Q(id) + "}");
    EXPECT_EQ(stale["height"].get_int<int>(), setup.Height() + 1);
    // One wait is still made, but it compares the old hash with the current tip, finds them
    // different and returns immediately. A second would mean that the change had gone unnoticed.
    EXPECT_EQ(miner->waits.size(), 1u);
}

} // namespace
