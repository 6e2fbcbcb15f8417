// The mining command table in-process: the rows that need a node component
// missing from the request, and the nonce loop's budget and nonce-space
// rules, which a daemon cannot show.
#include "mining_fixture.h"
#include "rpc_call.h"

#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/mining.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <streams.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

CRPCTable& Table()
{
    static CRPCTable t;
    return t;
}

// Filled before the first test: commands are only appended while the server
// is not marked running, which other suites leave behind, and not during
// static initialisation, since some definitions read the process arguments.
class RegisterMiningCommands : public ::testing::Environment
{
public:
    void SetUp() override { RegisterMiningRPCCommands(Table()); }
};
const auto* const g_registered = ::testing::AddGlobalTestEnvironment(new RegisterMiningCommands);

std::string Hex(const CBlock& block, bool header_only)
{
    DataStream ss;
    if (header_only) {
        ss << static_cast<const CBlockHeader&>(block);
    } else {
        ss << TX_SER_WITH_WITNESS(block);
    }
    return HexStr(std::span{reinterpret_cast<const uint8_t*>(ss.data()), ss.size()});
}

struct Row {
    std::string method;
    std::string params;
};

std::vector<Row> Rows(const CBlock& block)
{
    return {
        {"getnetworkhashps", "[]"},
        {"getmininginfo", "[]"},
        {"prioritisetransaction", "[\"" + std::string(64, 'a') + "\", 0, 1]"},
        {"getprioritisedtransactions", "[]"},
        {"submitblock", "[\"" + Hex(block, false) + "\"]"},
        {"submitheader", "[\"" + Hex(block, true) + "\"]"},
        {"generatetodescriptor", "[1, \"raw(51)\"]"},
        {"generateblock", "[\"raw(51)\", []]"},
    };
}

class MiningRpcTests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params, std::any context)
    {
        return rpctest::Error(Table(), method, params, std::move(context));
    }
};

TEST_F(MiningRpcTests, MissingComponentsFailInTheAccessors)
{
    miningtest::MiningSetup setup{1};
    const CBlock genesis{setup.chainman->GetParams().GetGenesisBlock()};

    // No node context in the request at all.
    for (const Row& row : Rows(genesis)) {
        EXPECT_EQ(Error(row.method, row.params, std::any{}), std::make_pair(-32603, std::string{"Node context not found"}))
            << row.method;
    }

    // A node context without chain state, mempool or miner: the first
    // component each body asks for is named.
    node::NodeContext empty;
    const std::map<std::string, std::pair<int, std::string>> expected{
        {"getnetworkhashps", {-32603, "Node chainman not found"}},
        {"getmininginfo", {-33, "Mempool disabled or instance not found"}},
        {"prioritisetransaction", {-33, "Mempool disabled or instance not found"}},
        {"getprioritisedtransactions", {-33, "Mempool disabled or instance not found"}},
        {"submitblock", {-32603, "Node chainman not found"}},
        {"submitheader", {-32603, "Node chainman not found"}},
        {"generatetodescriptor", {-32603, "Node miner not found"}},
        {"generateblock", {-32603, "Node miner not found"}},
    };
    for (const Row& row : Rows(genesis)) {
        EXPECT_EQ(Error(row.method, row.params, &empty), expected.at(row.method)) << row.method;
    }
}

TEST_F(MiningRpcTests, MempoolAndWarningsRowsOnARealChain)
{
    miningtest::MiningSetup setup{5};
    setup.node.mining_interface = setup.Mining();

    // Without the node's warnings object getmininginfo is an internal bug,
    // answered with -1 and the condition.
    const auto [code, message] = Error("getmininginfo", "[]", &setup.node);
    EXPECT_EQ(code, -1);
    EXPECT_NE(message.find("node.warnings"), std::string::npos) << message;
    setup.node.warnings = std::make_unique<node::Warnings>();
    EXPECT_EQ(Error("getmininginfo", "[]", &setup.node).first, 0);

    // Mempool missing: generateblock asks for it after the miner.
    CTxMemPool* pool{setup.node.mempool.release()};
    EXPECT_EQ(Error("generateblock", "[\"raw(51)\", []]", &setup.node),
              std::make_pair(-33, std::string{"Mempool disabled or instance not found"}));
    EXPECT_EQ(Error("getmininginfo", "[]", &setup.node),
              std::make_pair(-33, std::string{"Mempool disabled or instance not found"}));
    setup.node.mempool.reset(pool);

    // An interrupted node mines nothing: the multi-block commands answer the
    // empty list; generateblock gets no template, an internal check.
    const uint256 tip{setup.Tip()->GetBlockHash()};
    ASSERT_TRUE(setup.interrupt());
    EXPECT_EQ(rpctest::Call(Table(), "generatetodescriptor", "[3, \"raw(51)\"]", &setup.node).write(), "[]");
    const auto [bug_code, bug] = Error("generateblock", "[\"raw(51)\", []]", &setup.node);
    EXPECT_EQ(bug_code, -1);
    EXPECT_EQ(bug.rfind("Internal bug detected: block_template", 0), 0u) << bug;
    EXPECT_EQ(setup.Tip()->GetBlockHash(), tip);
    ASSERT_TRUE(setup.interrupt.reset());
    EXPECT_EQ(rpctest::Call(Table(), "generatetodescriptor", "[2, \"raw(51)\"]", &setup.node).size(), 2u);
}

// A header whose target only the hash 0 meets: every try fails.
CBlock Unminable(const miningtest::MiningSetup& setup, uint32_t nonce)
{
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = setup.chainman->ActiveTip()->GetBlockHash();
    block.nBits = 0x03000001;
    block.nNonce = nonce;
    CMutableTransaction cb;
    cb.vin.resize(1);
    cb.vout.emplace_back(0, CScript() << OP_1);
    block.vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
    return block;
}

TEST_F(MiningRpcTests, GrindBlockBudgetAndNonceSpace)
{
    miningtest::MiningSetup setup{1};
    ChainstateManager& chainman{*setup.chainman};
    struct Case {
        uint32_t start_nonce;
        uint64_t budget;
        bool result;
        uint64_t budget_left;
    };
    const Case cases[] = {
        // No budget: nothing hashed.
        {0, 0, false, 0},
        // Runs out after exactly its tries.
        {0, 5, false, 0},
        // Two nonces below the last: both fail, and the last is never hashed.
        {std::numeric_limits<uint32_t>::max() - 2, 10, true, 8},
        // The last nonce itself: no try at all, the space is spent.
        {std::numeric_limits<uint32_t>::max(), 10, true, 10},
        // The budget ends on the last try before the nonce space does.
        {std::numeric_limits<uint32_t>::max() - 2, 2, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t budget{c.budget};
        std::shared_ptr<const CBlock> out{std::make_shared<const CBlock>()};
        EXPECT_EQ(GrindBlock(chainman, Unminable(setup, c.start_nonce), budget, out, false), c.result) << c.start_nonce;
        EXPECT_EQ(budget, c.budget_left) << c.start_nonce << " " << c.budget;
        EXPECT_FALSE(out) << "no block may be reported";
    }

    // A nonce that meets the target at once costs nothing, and the found
    // block carries its merkle root.
    CBlock easy{Unminable(setup, 0)};
    easy.nBits = 0x207fffff;
    easy.hashMerkleRoot = BlockMerkleRoot(easy);
    while (!CheckProofOfWork(easy.GetHash(), easy.nBits, chainman.GetConsensus())) ++easy.nNonce;
    uint64_t budget{1};
    std::shared_ptr<const CBlock> out;
    CBlock copy{easy};
    copy.hashMerkleRoot = uint256{};
    EXPECT_TRUE(GrindBlock(chainman, std::move(copy), budget, out, false));
    EXPECT_EQ(budget, 1u);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetHash(), easy.GetHash());

    // Submitted, the same block is refused by validation (its coinbase
    // script is too short), which is an internal error of the command.
    const auto tip{setup.Tip()->GetBlockHash()};
    try {
        GrindBlock(chainman, CBlock{easy}, budget, out, true);
        ADD_FAILURE() << "a refused block must throw";
    } catch (const UniValue& e) {
        EXPECT_EQ(e.find_value("code").get_int<int>(), -32603);
        EXPECT_EQ(e.find_value("message").get_str(), "ProcessNewBlock, block not accepted");
    }
    EXPECT_EQ(setup.Tip()->GetBlockHash(), tip);
}

// Rows that need a broken node: no validation signals for the state
// catcher, and a blocks directory that takes no writes, which validation
// reports as an error state rather than an invalid block.
TEST_F(MiningRpcTests, SubmitblockWithoutSignalsOrWritableBlockFiles)
{
    {
        testlib::ChainSetup bare;
        node::NodeContext node;
        node.chainman.reset(bare.chainman.get());
        const auto block = bare.Mine(bare.Tip());
        const auto [code, message] = Error("submitblock", "[\"" + Hex(*block, false) + "\"]", &node);
        (void)node.chainman.release();
        EXPECT_EQ(code, -1);
        EXPECT_EQ(message.rfind("Internal bug detected: chainman.m_options.signals", 0), 0u) << message;
        EXPECT_EQ(bare.Height(), 0);
    }

    miningtest::MiningSetup setup{3};
    const CBlockIndex* tip{setup.Tip()};
    const auto block = setup.Mine(tip);
    const fs::path blocks{setup.dir.path() / "blocks"};
    const fs::path moved{setup.dir.path() / "blocks.moved"};
    fs::rename(blocks, moved);
    { std::ofstream{blocks} << "not a directory"; }
    const auto [code, message] = Error("submitblock", "[\"" + Hex(*block, false) + "\"]", &setup.node);
    fs::remove(blocks);
    fs::rename(moved, blocks);
    EXPECT_EQ(code, -25);
    EXPECT_EQ(message.rfind("System error while saving block to disk", 0), 0u) << message;
    EXPECT_EQ(setup.Tip(), tip);
}

} // namespace
