#include "index_fixture.h"

#include "mining_fixture.h"

#include <kernel/mempool_fixture.h>

#include <blockfilter.h>
#include <chain.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <node/mini_miner.h>
#include <node/transaction.h>
#include <interfaces/chain.h>
#include <json/univalue.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/fs.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using indextest::IndexFixture;
using interfaces::FoundBlock;

constexpr int kHeight{110};
const uint256 kUnknown{*uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ff")};

class ChainInterfaceTest : public ::testing::Test, public IndexFixture
{
protected:
    ChainInterfaceTest()
    {
        blocks = chain->Extend(chain->Tip(), kHeight);
        // A one-block fork off height 100, never active.
        fork = chain->Mine(Index(100));
        EXPECT_TRUE(chain->chainman->ProcessNewBlock(fork, true, true, nullptr));
        iface = Chain();
    }

    CBlockIndex* Index(int height) { return WITH_LOCK(cs_main, return chain->chainman->ActiveChain()[height]); }
    uint256 Hash(int height) { return Index(height)->GetBlockHash(); }

    std::vector<std::shared_ptr<CBlock>> blocks;
    std::shared_ptr<CBlock> fork;
    std::unique_ptr<interfaces::Chain> iface;
};

// The block's own data is marked gone, as pruning leaves it.
struct PrunedMark {
    CBlockIndex* index;
    ChainstateManager& chainman;
    PrunedMark(CBlockIndex* index, ChainstateManager& chainman) : index{index}, chainman{chainman}
    {
        LOCK(cs_main);
        index->nStatus &= ~BLOCK_HAVE_DATA;
        chainman.m_blockman.m_have_pruned = true;
    }
    ~PrunedMark()
    {
        LOCK(cs_main);
        index->nStatus |= BLOCK_HAVE_DATA;
        chainman.m_blockman.m_have_pruned = false;
    }
};

TEST_F(ChainInterfaceTest, FindBlockFillsEachRequestedItem)
{
    const uint256 tip{Hash(kHeight)};
    const int64_t genesis_time{Index(0)->nTime};
    {
        uint256 hash;
        int height{-1};
        int64_t time{0}, max_time{0}, mtp{0};
        bool active{false};
        CBlockLocator locator;
        FoundBlock found;
        EXPECT_TRUE(iface->findBlock(tip, found.hash(hash).height(height).time(time).maxTime(max_time).mtpTime(mtp)
                                              .inActiveChain(active).locator(locator)));
        EXPECT_TRUE(found.found);
        EXPECT_EQ(hash, tip);
        EXPECT_EQ(height, kHeight);
        EXPECT_EQ(time, genesis_time + kHeight);
        EXPECT_EQ(max_time, genesis_time + kHeight);
        // Eleven increasing times: the sixth from the top.
        EXPECT_EQ(mtp, genesis_time + kHeight - 5);
        EXPECT_TRUE(active);
        ASSERT_FALSE(locator.vHave.empty());
        EXPECT_EQ(locator.vHave.front(), tip);
        EXPECT_EQ(locator.vHave.back(), Hash(0));
    }
    struct MtpCase {
        int height;
        int64_t mtp;
    };
    // Genesis has only itself; height 5 the median of six times (index 3).
    for (const MtpCase c : {MtpCase{0, genesis_time}, MtpCase{5, genesis_time + 3}}) {
        int64_t mtp{0};
        EXPECT_TRUE(iface->findBlock(Hash(c.height), FoundBlock().mtpTime(mtp)));
        EXPECT_EQ(mtp, c.mtp) << c.height;
    }
    struct NextCase {
        std::string name;
        uint256 hash;
        bool next_found;
        int next_height;
    };
    const NextCase next_cases[] = {
        {"inside", Hash(5), true, 6},
        {"tip", tip, false, -1},
        {"off the chain", fork->GetHash(), false, -1},
    };
    for (const auto& c : next_cases) {
        int next_height{-1};
        bool active{true};
        FoundBlock next{FoundBlock().height(next_height)};
        FoundBlock outer;
        EXPECT_TRUE(iface->findBlock(c.hash, outer.inActiveChain(active).nextBlock(next))) << c.name;
        EXPECT_TRUE(outer.found) << c.name;
        EXPECT_EQ(next.found, c.next_found) << c.name;
        EXPECT_EQ(next_height, c.next_height) << c.name;
        EXPECT_EQ(active, c.name != "off the chain") << c.name;
    }
    {
        CBlock data;
        EXPECT_TRUE(iface->findBlock(Hash(7), FoundBlock().data(data)));
        EXPECT_EQ(data.GetHash(), blocks[6]->GetHash());
        EXPECT_EQ(data.vtx.size(), 1u);
    }
    {
        PrunedMark pruned{Index(7), *chain->chainman};
        CBlock data{*blocks[6]};
        FoundBlock found;
        EXPECT_TRUE(iface->findBlock(Hash(7), found.data(data)));
        EXPECT_TRUE(found.found);
        EXPECT_TRUE(data.IsNull());
        EXPECT_TRUE(data.vtx.empty());
    }
    {
        int height{-7};
        FoundBlock found;
        EXPECT_FALSE(iface->findBlock(kUnknown, found.height(height)));
        EXPECT_FALSE(found.found);
        EXPECT_EQ(height, -7);
    }
}

TEST_F(ChainInterfaceTest, AncestorAndTimeSearches)
{
    const int64_t genesis_time{Index(0)->nTime};
    const uint256 tip{Hash(kHeight)}, unknown{kUnknown};
    struct Case {
        std::string name;
        std::function<bool(const FoundBlock&)> call;
        std::optional<int> height;
    };
    const Case cases[] = {
        {"first at time", [&](const FoundBlock& b) { return iface->findFirstBlockWithTimeAndHeight(genesis_time + 50, 0, b); }, 50},
        {"first at height", [&](const FoundBlock& b) { return iface->findFirstBlockWithTimeAndHeight(genesis_time + 50, 60, b); }, 60},
        {"first after tip", [&](const FoundBlock& b) { return iface->findFirstBlockWithTimeAndHeight(genesis_time + kHeight + 1, 0, b); }, std::nullopt},
        {"by height", [&](const FoundBlock& b) { return iface->findAncestorByHeight(tip, 5, b); }, 5},
        {"by height above", [&](const FoundBlock& b) { return iface->findAncestorByHeight(Hash(5), 6, b); }, std::nullopt},
        {"by height negative", [&](const FoundBlock& b) { return iface->findAncestorByHeight(tip, -1, b); }, std::nullopt},
        {"by height unknown", [&](const FoundBlock& b) { return iface->findAncestorByHeight(unknown, 0, b); }, std::nullopt},
        {"by hash", [&](const FoundBlock& b) { return iface->findAncestorByHash(tip, Hash(5), b); }, 5},
        {"by hash itself", [&](const FoundBlock& b) { return iface->findAncestorByHash(tip, tip, b); }, kHeight},
        {"by hash not descending", [&](const FoundBlock& b) { return iface->findAncestorByHash(fork->GetHash(), Hash(101), b); }, std::nullopt},
        {"by hash block unknown", [&](const FoundBlock& b) { return iface->findAncestorByHash(unknown, Hash(5), b); }, std::nullopt},
        {"by hash ancestor unknown", [&](const FoundBlock& b) { return iface->findAncestorByHash(tip, unknown, b); }, std::nullopt},
    };
    for (const auto& c : cases) {
        int height{-1};
        FoundBlock found;
        EXPECT_EQ(c.call(found.height(height)), c.height.has_value()) << c.name;
        EXPECT_EQ(found.found, c.height.has_value()) << c.name;
        EXPECT_EQ(height, c.height.value_or(-1)) << c.name;
    }

    int ancestor{-1}, height1{-1}, height2{-1};
    EXPECT_TRUE(iface->findCommonAncestor(tip, fork->GetHash(), FoundBlock().height(ancestor),
                                          FoundBlock().height(height1), FoundBlock().height(height2)));
    EXPECT_EQ(ancestor, 100);
    EXPECT_EQ(height1, kHeight);
    EXPECT_EQ(height2, 101);

    // One unknown hash: no ancestor, yet the known block is still filled.
    ancestor = height1 = height2 = -1;
    FoundBlock known;
    EXPECT_FALSE(iface->findCommonAncestor(unknown, Hash(9), FoundBlock().height(ancestor),
                                           FoundBlock().height(height1), known.height(height2)));
    EXPECT_EQ(ancestor, -1);
    EXPECT_EQ(height1, -1);
    EXPECT_TRUE(known.found);
    EXPECT_EQ(height2, 9);
}

TEST_F(ChainInterfaceTest, BlockDataPresence)
{
    const uint256 tip{Hash(kHeight)};
    EXPECT_EQ(iface->getHeight(), kHeight);
    EXPECT_TRUE(iface->hasBlocks(tip, 0));
    EXPECT_TRUE(iface->haveBlockOnDisk(50));
    EXPECT_FALSE(iface->haveBlockOnDisk(kHeight + 1));
    EXPECT_FALSE(iface->hasBlocks(kUnknown, 0));
    EXPECT_FALSE(iface->havePruned());

    PrunedMark pruned{Index(50), *chain->chainman};
    struct Case {
        int min_height;
        std::optional<int> max_height;
        bool result;
    };
    const Case cases[] = {
        {0, std::nullopt, false}, {50, std::nullopt, false}, {51, std::nullopt, true},
        {-5, 49, true},           {0, 50, false},            {0, kHeight + 10, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iface->hasBlocks(tip, c.min_height, c.max_height), c.result)
            << c.min_height << ".." << c.max_height.value_or(-1);
    }
    EXPECT_FALSE(iface->haveBlockOnDisk(50));
    EXPECT_TRUE(iface->haveBlockOnDisk(51));
    EXPECT_TRUE(iface->havePruned());
}

TEST_F(ChainInterfaceTest, BlockFilterMatchesAny)
{
    const uint256 block{Hash(20)};
    const GCSFilter::ElementSet paid_script{GCSFilter::Element(testlib::kTrue.begin(), testlib::kTrue.end())};
    EXPECT_FALSE(iface->hasBlockFilterIndex(BlockFilterType::BASIC));
    EXPECT_EQ(iface->blockFilterMatchesAny(BlockFilterType::BASIC, block, paid_script), std::nullopt);

    ASSERT_TRUE(InitBlockFilterIndex([this] { return Chain(); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
    BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    indextest::WaitSynced(index);

    const GCSFilter::ElementSet other{GCSFilter::Element(32, 0xab)};
    EXPECT_TRUE(iface->hasBlockFilterIndex(BlockFilterType::BASIC));
    EXPECT_EQ(iface->blockFilterMatchesAny(BlockFilterType::BASIC, block, paid_script), true);
    EXPECT_EQ(iface->blockFilterMatchesAny(BlockFilterType::BASIC, block, other), false);
    EXPECT_EQ(iface->blockFilterMatchesAny(BlockFilterType::BASIC, kUnknown, paid_script), std::nullopt);
    index.Stop();
    DestroyAllBlockFilterIndexes();
}

TEST_F(ChainInterfaceTest, NeutralAnswersWithoutMempoolOrEstimator)
{
    unsigned int ancestors{0}, descendants{0};
    iface->getPackageLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, 25u);
    EXPECT_EQ(descendants, 25u);
    struct Rate {
        std::string name;
        CFeeRate rate;
        CAmount per_kvb;
    };
    const Rate rates[] = {
        {"relay", iface->relayMinFee(), 100},
        {"incremental", iface->relayIncrementalFee(), 100},
        {"dust", iface->relayDustFee(), 3000},
        {"mempool min", iface->mempoolMinFee(), 0},
        {"smart", iface->estimateSmartFee(6, true), 0},
    };
    for (const auto& r : rates) EXPECT_EQ(r.rate.GetFeePerKvB(), r.per_kvb) << r.name;
    EXPECT_EQ(iface->estimateMaxBlocks(), 0u);
    const Txid txid{blocks[0]->vtx[0]->GetHash()};
    EXPECT_FALSE(iface->isInMempool(txid));
    EXPECT_FALSE(iface->hasDescendantsInMempool(txid));
    size_t count{9}, cluster{9};
    iface->getTransactionAncestry(txid, count, cluster);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cluster, 0u);
    EXPECT_TRUE(iface->checkChainLimits(blocks[0]->vtx[0]));
    // One zero per distinct outpoint, confirmed or not.
    const COutPoint a{txid, 0}, b{Txid::FromUint256(kUnknown), 1};
    const CFeeRate target{CAmount{5000}};
    EXPECT_EQ(iface->calculateIndividualBumpFees({a, b, a}, target), (std::map<COutPoint, CAmount>{{a, 0}, {b, 0}}));
    EXPECT_EQ(iface->calculateCombinedBumpFee({a, b}, target), 0);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}

TEST_F(ChainInterfaceTest, ReadWriteSettingsFollowTheirAction)
{
    ArgsManager& args{*Node().args};
    args.SelectConfigNetwork("regtest");
    fs::path path;
    ASSERT_TRUE(args.GetSettingsPath(&path));
    fs::create_directories(path.parent_path());
    using interfaces::SettingsAction;

    EXPECT_TRUE(iface->overwriteRwSetting("wallet", UniValue{"a"}, SettingsAction::WRITE));
    EXPECT_NE(ReadFile(path).find("\"a\""), std::string::npos);

    EXPECT_TRUE(iface->overwriteRwSetting("wallet", UniValue{"b"}, SettingsAction::SKIP_WRITE));
    EXPECT_EQ(iface->getRwSetting("wallet").get_str(), "b");
    EXPECT_EQ(ReadFile(path).find("\"b\""), std::string::npos);

    // No action: the change stays in memory only, and the answer is false.
    EXPECT_FALSE(iface->updateRwSetting("wallet", [](UniValue& value) -> std::optional<SettingsAction> {
        value = UniValue{"c"};
        return std::nullopt;
    }));
    EXPECT_EQ(iface->getRwSetting("wallet").get_str(), "c");
    EXPECT_NE(ReadFile(path).find("\"a\""), std::string::npos);

    EXPECT_TRUE(iface->deleteRwSettings("wallet", SettingsAction::WRITE));
    EXPECT_TRUE(iface->getRwSetting("wallet").is_null());
    EXPECT_EQ(ReadFile(path).find("wallet"), std::string::npos);

    // Deleting an absent setting stores nothing but still writes the file.
    fs::remove(path);
    EXPECT_TRUE(iface->deleteRwSettings("absent", SettingsAction::WRITE));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(iface->getRwSetting("absent").is_null());

    // A failed write answers false and keeps the good file and the new value.
    fs::path tmp;
    ASSERT_TRUE(args.GetSettingsPath(&tmp, /*temp=*/true));
    fs::create_directories(tmp / "blocker");
    const std::string before{ReadFile(path)};
    EXPECT_FALSE(iface->overwriteRwSetting("wallet", UniValue{"d"}, SettingsAction::WRITE));
    EXPECT_EQ(iface->getRwSetting("wallet").get_str(), "d");
    EXPECT_EQ(ReadFile(path), before);
}

} // namespace

namespace {

// The mempool calls over a pool of the kernel fixture; no chain state.
struct PoolChain : testlib::PoolFixture {
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> iface;
    explicit PoolChain(kernel::MemPoolOptions opts) : PoolFixture(opts)
    {
        node.mempool.reset(pool.get());
        iface = interfaces::MakeChain(node);
    }
    ~PoolChain() { (void)node.mempool.release(); }
};

struct Collector : interfaces::Chain::Notifications {
    std::vector<Txid> txids;
    void transactionAddedToMempool(const CTransactionRef& tx) override { txids.push_back(tx->GetHash()); }
};

TEST(ChainInterfaceMempoolTest, AnswersFromThePool)
{
    kernel::MemPoolOptions opts;
    opts.cluster_count_limit = 2;
    opts.ancestor_count_limit = 7;
    opts.descendant_count_limit = 9;
    PoolChain f{opts};
    // Entered first, mined last: its fee rate is the lowest.
    const auto cheap{f.Tx({f.Confirmed(100'000)}, {99'500})};
    f.Add(cheap);
    const auto parent{f.Tx({f.Confirmed(100'000)}, {99'000})};
    f.Add(parent);
    const auto child{f.Tx({{parent->GetHash(), 0}}, {97'000})};
    f.Add(child);

    Collector collector;
    f.iface->requestMempoolTransactions(collector);
    // parent+child as one chunk (3000 over two) beats cheap (500).
    EXPECT_EQ(collector.txids, (std::vector<Txid>{parent->GetHash(), child->GetHash(), cheap->GetHash()}));

    const auto grandchild{f.Tx({{child->GetHash(), 0}}, {96'000})};
    const auto result{f.iface->checkChainLimits(grandchild)};
    ASSERT_FALSE(result);
    EXPECT_EQ(util::ErrorString(result).original, "too many unconfirmed transactions in cluster");
    EXPECT_EQ(util::ErrorString(result).translated, "too many unconfirmed transactions in cluster");
    EXPECT_TRUE(f.iface->checkChainLimits(f.Tx({f.Confirmed()}, {1000})));

    unsigned int ancestors{0}, descendants{0};
    f.iface->getPackageLimits(ancestors, descendants);
    EXPECT_EQ(ancestors, 7u);
    EXPECT_EQ(descendants, 9u);
    EXPECT_TRUE(f.iface->isInMempool(child->GetHash()));
    EXPECT_FALSE(f.iface->isInMempool(grandchild->GetHash()));
    EXPECT_TRUE(f.iface->hasDescendantsInMempool(parent->GetHash()));
    EXPECT_FALSE(f.iface->hasDescendantsInMempool(child->GetHash()));
    size_t count{0}, cluster{0};
    f.iface->getTransactionAncestry(child->GetHash(), count, cluster);
    EXPECT_EQ(count, 2u);
}

TEST(ChainInterfaceMempoolTest, BumpFeesForAnUnconfirmedParent)
{
    PoolChain f{kernel::MemPoolOptions{}};
    const auto parent{f.Tx({f.Confirmed(100'000)}, {99'900})};
    f.Add(parent);
    const int64_t vsize{WITH_LOCK(f.pool->m_pool_mutex, return f.pool->GetEntry(parent->GetHash())->GetVirtualSize())};
    // 20 tovins per vbyte for the parent's size, less the 100 it paid.
    const CAmount want{(20 * vsize) - 100};
    const COutPoint out{parent->GetHash(), 0};
    const CFeeRate target{CAmount{20'000}};
    EXPECT_EQ(f.iface->calculateIndividualBumpFees({out}, target), (std::map<COutPoint, CAmount>{{out, want}}));
    EXPECT_EQ(f.iface->calculateCombinedBumpFee({out}, target), want);
}

// More transactions than the mempool gathers at once: eight chains of 63 and
// a parent with two children, 507 in all. Each output is priced from its own
// cluster, and the total counts the shared parent once.
TEST(ChainInterfaceMempoolTest, BumpFeesPastTheGatheringLimit)
{
    PoolChain f{kernel::MemPoolOptions{}};
    // 100 tovins each, far below the target: nothing is mined, so the total
    // is the target's fee for every transaction less what they all paid.
    int64_t vsize{0};
    CAmount paid{0};
    const auto add = [&](const CTransactionRef& tx) {
        const auto it{f.Add(tx)};
        vsize += it->GetVirtualSize();
        paid += it->GetFee();
    };
    std::vector<COutPoint> outpoints;
    for (int c = 0; c < 8; ++c) {
        COutPoint prev{f.Confirmed(1'000'000)};
        CAmount value{1'000'000};
        for (int i = 0; i < 63; ++i) {
            value -= 100;
            const auto tx{f.Tx({prev}, {value})};
            add(tx);
            prev = COutPoint{tx->GetHash(), 0};
        }
        outpoints.push_back(prev);
    }
    const auto parent{f.Tx({f.Confirmed(100'000)}, {49'950, 49'950})};
    add(parent);
    for (uint32_t n = 0; n < 2; ++n) {
        const auto child{f.Tx({{parent->GetHash(), n}}, {49'850})};
        add(child);
        outpoints.emplace_back(child->GetHash(), 0);
    }
    const COutPoint confirmed{f.Confirmed()};
    outpoints.push_back(confirmed);
    // A fraction of a tovin per vbyte: adding fees rounded per cluster would
    // not give the fee of the whole.
    const CFeeRate target{CAmount{20'001}};

    std::map<COutPoint, CAmount> alone;
    for (const COutPoint& out : outpoints) alone.merge(node::MiniMiner{*f.pool, {out}}.CalculateBumpFees(target));
    ASSERT_EQ(alone.size(), outpoints.size());
    EXPECT_EQ(alone.at(confirmed), 0);
    EXPECT_EQ(f.iface->calculateIndividualBumpFees(outpoints, target), alone);
    EXPECT_EQ(f.iface->calculateCombinedBumpFee(outpoints, target), target.GetFee(static_cast<int32_t>(vsize)) - paid);
}

} // namespace

namespace {

TEST(ChainInterfaceBroadcastTest, TrueOnlyForAcceptance)
{
    miningtest::MiningSetup f{101};
    auto iface{interfaces::MakeChain(f.node)};
    const auto tx{f.PayFrom(1, 3000)};
    std::string error;
    // Over the fee limit: refused before acceptance.
    EXPECT_FALSE(iface->broadcastTransaction(tx, 2999, node::TxBroadcastMethod::MEMPOOL_NO_RELAY, error));
    EXPECT_FALSE(f.InPool(tx));
    EXPECT_TRUE(iface->broadcastTransaction(tx, 3000, node::TxBroadcastMethod::MEMPOOL_NO_RELAY, error));
    EXPECT_TRUE(f.InPool(tx));
    // A confirmed transaction's outputs are already in the coins set.
    const CTransactionRef confirmed{[&] {
        CBlock block;
        EXPECT_TRUE(WITH_LOCK(cs_main, return f.chainman->m_blockman.ReadBlock(block, *f.Tip())));
        return block.vtx[0];
    }()};
    EXPECT_FALSE(iface->broadcastTransaction(confirmed, 0, node::TxBroadcastMethod::MEMPOOL_NO_RELAY, error));
    // A double spend is refused with the pool's reason.
    error.clear();
    const auto conflict{f.PayFrom(1, 2000)};
    EXPECT_FALSE(iface->broadcastTransaction(conflict, 0, node::TxBroadcastMethod::MEMPOOL_NO_RELAY, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
