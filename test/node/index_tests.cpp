#include "index_fixture.h"

#include <kernel/node_fixture.h>

#include <blockfilter.h>
#include <chain.h>
#include <crypto/sha256.h>
#include <dbwrapper.h>
#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <index/txospenderindex.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <txmempool.h>
#include <util/time.h>
#include <undo.h>
#include <validation.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace indextest;
using testlib::kTrue;

namespace {

constexpr size_t CACHE = 1 << 20;

// The P2WSH output whose witness script is OP_1.
CScript WitnessTrue()
{
    const CScript witness_script = CScript() << OP_1;
    uint256 program;
    CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(program.begin());
    return CScript() << OP_0 << std::vector<unsigned char>(program.begin(), program.end());
}

CScript LongScript(size_t size)
{
    const std::vector<unsigned char> bytes(size, OP_1);
    return CScript(bytes.begin(), bytes.end());
}

// What the chain holds, recorded while it is mined.
struct ChainRecord {
    std::map<COutPoint, Txid> spender; // outpoint -> txid spending it in a block
    std::vector<COutPoint> unspent;
    int height_252{-1};
    int height_253{-1};
};

class IndexTest : public ::testing::Test, public IndexFixture
{
protected:
    ChainRecord record;

    CBlockIndex* MineBlock(std::vector<CTransactionRef> txs, CAmount fees = 0)
    {
        auto block = chain->Build(chain->Tip(), std::move(txs), fees);
        testlib::ChainSetup::Finish(*block);
        EXPECT_TRUE(chain->chainman->ProcessNewBlock(block, true, true, nullptr));
        return chain->Lookup(block->GetHash());
    }

    CTransactionRef ReadCoinbase(int height)
    {
        CBlock block;
        EXPECT_TRUE(chain->chainman->m_blockman.ReadBlock(block, *WITH_LOCK(cs_main, return chain->chainman->ActiveChain()[height])));
        return block.vtx.at(0);
    }

    // Heights 1..110: a fan-out with OP_RETURN, 10000- and 10001-byte and
    // empty scripts and an unclaimed fee, blocks of 252 and 253 transactions
    // (one with a witness spend first), then plain blocks.
    void BuildChain()
    {
        chain->Extend(chain->Tip(), 101);
        const CTransactionRef cb1 = ReadCoinbase(1);
        CMutableTransaction fan;
        fan.vin.emplace_back(COutPoint{cb1->GetHash(), 0});
        constexpr int kPlain = 502;
        for (int i = 0; i < kPlain; ++i) fan.vout.emplace_back(COIN / 100, kTrue);
        fan.vout.emplace_back(COIN / 100, WitnessTrue());                        // 502
        fan.vout.emplace_back(1000, CScript() << OP_RETURN << std::vector<unsigned char>{1, 2}); // 503
        fan.vout.emplace_back(2000, LongScript(10000));                       // 504: spendable
        fan.vout.emplace_back(3000, LongScript(10001));                       // 505: unspendable
        fan.vout.emplace_back(4000, CScript());                                  // 506
        CAmount out_total = 0;
        for (const auto& o : fan.vout) out_total += o.nValue;
        const CAmount fee = cb1->vout[0].nValue - out_total;
        const CTransactionRef fan_tx = std::make_shared<const CTransaction>(std::move(fan));
        record.spender[COutPoint{cb1->GetHash(), 0}] = fan_tx->GetHash();
        MineBlock({fan_tx}, fee - 500); // 500 left unclaimed

        std::vector<CTransactionRef> txs;
        for (uint32_t i = 0; i < 251; ++i) {
            txs.push_back(testlib::SpendTrue(COutPoint{fan_tx->GetHash(), i}, COIN / 100));
            record.spender[COutPoint{fan_tx->GetHash(), i}] = txs.back()->GetHash();
        }
        record.height_252 = MineBlock(txs)->nHeight;

        txs.clear();
        CMutableTransaction wspend;
        wspend.vin.emplace_back(COutPoint{fan_tx->GetHash(), 502});
        wspend.vin[0].scriptWitness.stack = {{OP_1}};
        wspend.vout.emplace_back(COIN / 100, kTrue);
        txs.push_back(std::make_shared<const CTransaction>(std::move(wspend)));
        record.spender[COutPoint{fan_tx->GetHash(), 502}] = txs.back()->GetHash();
        for (uint32_t i = 251; i < 502; ++i) {
            txs.push_back(testlib::SpendTrue(COutPoint{fan_tx->GetHash(), i}, COIN / 100));
            record.spender[COutPoint{fan_tx->GetHash(), i}] = txs.back()->GetHash();
        }
        record.height_253 = MineBlock(txs)->nHeight;
        for (uint32_t i = 503; i <= 506; ++i) record.unspent.push_back(COutPoint{fan_tx->GetHash(), i});
        record.unspent.push_back(COutPoint{txs.back()->GetHash(), 0});
        chain->Extend(chain->Tip(), 6);
        ASSERT_EQ(chain->Height(), 110);
    }

    std::vector<const CBlockIndex*> ActiveBlocks()
    {
        LOCK(cs_main);
        std::vector<const CBlockIndex*> out;
        for (const CBlockIndex* i = chain->Tip(); i; i = i->pprev) out.insert(out.begin(), i);
        return out;
    }

    CBlock Read(const CBlockIndex* index)
    {
        CBlock block;
        EXPECT_TRUE(chain->chainman->m_blockman.ReadBlock(block, *index));
        return block;
    }

    BlockFilter ExpectedFilter(const CBlockIndex* index)
    {
        CBlockUndo undo;
        if (index->nHeight > 0) {
            EXPECT_TRUE(chain->chainman->m_blockman.ReadBlockUndo(undo, *index));
        }
        return BlockFilter{BlockFilterType::BASIC, Read(index), undo};
    }

    // The statistics of an independent walk of the coins database.
    kernel::CCoinsStats ScanCoins()
    {
        {
            LOCK(cs_main);
            BlockValidationState state;
            EXPECT_TRUE(chain->Active().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
        }
        auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MU_HASH, &chain->Active().CoinsDB(),
                                              chain->chainman->m_blockman);
        EXPECT_TRUE(stats.has_value());
        return *stats;
    }

    void ExpectStatsMatchScan(const CoinStatsIndex& index)
    {
        const kernel::CCoinsStats scan = ScanCoins();
        Sync();
        const auto stats = index.LookUpStats(*chain->Tip());
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->utxo_hash, scan.utxo_hash) << "height " << chain->Height();
        EXPECT_EQ(stats->txouts, scan.txouts);
        EXPECT_EQ(stats->bogosize, scan.bogosize);
        EXPECT_EQ(stats->total_amount, scan.total_amount);
    }

    // subsidies + spent = new outputs + coinbase + the unspendable totals.
    void ExpectIdentity(const CoinStatsIndex& index)
    {
        for (const CBlockIndex* block : ActiveBlocks()) {
            const auto s = index.LookUpStats(*block);
            ASSERT_TRUE(s.has_value()) << block->nHeight;
            const arith_uint256 in = s->prevout_spent_total + arith_uint256(static_cast<uint64_t>(s->subsidy_total));
            const arith_uint256 out = s->new_outputs_ex_coinbase_total + s->coinbase_total +
                                      arith_uint256(static_cast<uint64_t>(s->unspendables_genesis_block + s->unspendables_bip30 +
                                                                          s->unspendables_scripts + s->unspendables_unclaimed_rewards));
            EXPECT_EQ(in, out) << "height " << block->nHeight;
        }
    }

    void ExpectFiltersMatch(const BlockFilterIndex& index)
    {
        uint256 header;
        for (const CBlockIndex* block : ActiveBlocks()) {
            const BlockFilter expected = ExpectedFilter(block);
            header = expected.ComputeHeader(header);
            BlockFilter got;
            ASSERT_TRUE(index.LookupFilter(block, got)) << block->nHeight;
            EXPECT_EQ(got.GetEncodedFilter(), expected.GetEncodedFilter()) << block->nHeight;
            EXPECT_EQ(got.GetBlockHash(), block->GetBlockHash());
            uint256 got_header;
            ASSERT_TRUE(index.LookupFilterHeader(block, got_header));
            EXPECT_EQ(got_header, header) << block->nHeight;
        }
    }

    void ExpectTxIndexComplete(const TxIndex& index)
    {
        for (const CBlockIndex* block : ActiveBlocks()) {
            const CBlock data = Read(block);
            for (const auto& tx : data.vtx) {
                uint256 block_hash;
                CTransactionRef found;
                const bool ok = index.FindTx(tx->GetHash(), block_hash, found);
                if (block->nHeight == 0) {
                    EXPECT_FALSE(ok);
                    continue;
                }
                ASSERT_TRUE(ok) << block->nHeight;
                EXPECT_EQ(block_hash, block->GetBlockHash());
                EXPECT_EQ(*found, *tx);
            }
        }
    }

    void ExpectSpenders(const TxoSpenderIndex& index)
    {
        for (const auto& [outpoint, txid] : record.spender) {
            const auto found = index.FindSpender(outpoint);
            ASSERT_TRUE(found.has_value());
            ASSERT_TRUE(found->has_value()) << outpoint.ToString();
            EXPECT_EQ((*found)->tx->GetHash(), txid);
        }
        for (const COutPoint& outpoint : record.unspent) {
            const auto found = index.FindSpender(outpoint);
            ASSERT_TRUE(found.has_value());
            EXPECT_FALSE(found->has_value()) << outpoint.ToString();
        }
        // Coinbase inputs add no record.
        const auto null_prevout = index.FindSpender(COutPoint{});
        ASSERT_TRUE(null_prevout.has_value());
        EXPECT_FALSE(null_prevout->has_value());
    }
};

template <typename Index>
void StartAndSync(Index& index)
{
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitSynced(index);
}

TEST_F(IndexTest, AllIndexesAnswerFromTheChain)
{
    BuildChain();
    auto txindex = std::make_unique<TxIndex>(Chain(), CACHE);
    TxoSpenderIndex spenders{Chain(), CACHE};
    CoinStatsIndex coinstats{Chain(), 0};
    BlockFilterIndex filters{Chain(), BlockFilterType::BASIC, CACHE};
    StartAndSync(*txindex);
    StartAndSync(spenders);
    StartAndSync(coinstats);
    StartAndSync(filters);

    ExpectTxIndexComplete(*txindex);
    ExpectSpenders(spenders);
    ExpectFiltersMatch(filters);
    ExpectStatsMatchScan(coinstats);
    ExpectIdentity(coinstats);

    // Genesis: no outputs in the set, its subsidy counted as unspendable.
    const auto genesis = coinstats.LookUpStats(*ActiveBlocks()[0]);
    ASSERT_TRUE(genesis.has_value());
    EXPECT_EQ(genesis->txouts, 0u);
    EXPECT_EQ(genesis->unspendables_genesis_block, genesis->subsidy_total);
    const auto fan_block = coinstats.LookUpStats(*ActiveBlocks()[102]);
    const auto before_fan = coinstats.LookUpStats(*ActiveBlocks()[101]);
    ASSERT_TRUE(fan_block && before_fan);
    // OP_RETURN and the 10001-byte script are unspendable; the 10000-byte
    // and empty scripts are counted.
    EXPECT_EQ(fan_block->unspendables_scripts - before_fan->unspendables_scripts, 1000 + 3000);
    EXPECT_EQ(fan_block->unspendables_unclaimed_rewards - before_fan->unspendables_unclaimed_rewards, 500);
    EXPECT_EQ(fan_block->txouts - before_fan->txouts, 502 + 1 + 2 - 1 + 1);

    // The summary names the tip; tip checks return at once.
    const IndexSummary summary = filters.GetSummary();
    EXPECT_EQ(summary.name, "basic block filter index");
    EXPECT_TRUE(summary.synced);
    EXPECT_EQ(summary.best_block_height, 110);
    EXPECT_EQ(summary.best_block_hash, chain->Tip()->GetBlockHash());

    // Ranges.
    const auto blocks = ActiveBlocks();
    std::vector<BlockFilter> range;
    ASSERT_TRUE(filters.LookupFilterRange(100, blocks[110], range));
    ASSERT_EQ(range.size(), 11u);
    for (size_t i = 0; i < range.size(); ++i) EXPECT_EQ(range[i].GetBlockHash(), blocks[100 + i]->GetBlockHash());
    std::vector<uint256> hashes;
    ASSERT_TRUE(filters.LookupFilterHashRange(7, blocks[7], hashes));
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], ExpectedFilter(blocks[7]).GetHash());
    {
        testlib::LogCapture log;
        EXPECT_FALSE(filters.LookupFilterHashRange(-1, blocks[7], hashes));
        EXPECT_NE(log.Take().find("start height (-1) is negative"), std::string::npos);
        EXPECT_FALSE(filters.LookupFilterRange(9, blocks[8], range));
        EXPECT_NE(log.Take().find("start height (9) is greater than stop height (8)"), std::string::npos);
    }

    // Prune locks follow the best block of the indexes that allow pruning.
    {
        LOCK(cs_main);
        const auto& locks = chain->chainman->m_blockman.m_prune_locks;
        EXPECT_EQ(locks.at("coinstatsindex").height_first, 110);
        EXPECT_EQ(locks.at("basic block filter index").height_first, 110);
        EXPECT_FALSE(locks.contains("txindex"));
        EXPECT_FALSE(locks.contains("txospenderindex"));
    }
    for (BaseIndex* index : std::initializer_list<BaseIndex*>{txindex.get(), &spenders, &coinstats, &filters}) index->Stop();

    // Offsets: the first transaction follows the transaction count's
    // CompactSize (1 byte for 252 transactions, 3 for 253).
    txindex.reset();
    CDBWrapper raw{DBParams{.path = NetDir() / "indexes" / "txindex", .cache_bytes = CACHE}};
    for (const auto& [height, offset] : {std::pair{record.height_252, 1u}, std::pair{record.height_253, 3u}}) {
        const CBlock block = Read(blocks[height]);
        ASSERT_EQ(block.vtx.size(), height == record.height_252 ? 252u : 253u);
        TxDiskPos pos;
        ASSERT_TRUE(raw.Read(std::make_pair(uint8_t{'t'}, block.vtx[0]->GetHash().ToUint256()), pos));
        EXPECT_EQ(pos.nTxOffset, offset);
        // The transaction after the witness spend starts after its witness.
        ASSERT_TRUE(raw.Read(std::make_pair(uint8_t{'t'}, block.vtx[2]->GetHash().ToUint256()), pos));
        EXPECT_EQ(pos.nTxOffset, offset + block.vtx[0]->GetTotalSize() + block.vtx[1]->GetTotalSize());
    }
}


// A database key written as its bare bytes.
struct RawBytes {
    std::string bytes;
    RawBytes(const char* s, size_t n) : bytes(s, n) {}
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{bytes}));
    }
};

// Access to the protected parts for the tests that damage or probe them.
struct FilterProbe : BlockFilterIndex {
    using BlockFilterIndex::BlockFilterIndex;
    using BlockFilterIndex::GetDB;
};
struct StatsProbe : CoinStatsIndex {
    using CoinStatsIndex::CoinStatsIndex;
    using CoinStatsIndex::CustomAppend;
    using CoinStatsIndex::CustomRemove;
};

// A spend the pool holds is no spender: the index answers only for blocks,
// and finds the same spend once it is mined.
TEST_F(IndexTest, SpendOnlyInTheMempoolHasNoSpender)
{
    BuildChain();
    TxoSpenderIndex spenders{Chain(), CACHE};
    StartAndSync(spenders);
    kernel::MemPoolOptions opts;
    opts.signals = signals.get();
    opts.reject_nonstandard = false;
    bilingual_str error;
    CTxMemPool pool{opts, error};
    ASSERT_TRUE(error.original.empty());
    const COutPoint outpoint = record.unspent.back();
    const CTransactionRef tx = testlib::SpendTrue(outpoint, COIN / 100 - 10000, 2);
    {
        LOCK(cs_main);
        chain->Active().m_mempool = &pool;
        const MempoolAcceptResult result = AcceptToMemoryPool(chain->Active(), tx, GetTime(), false, false);
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
    }
    Sync();
    ASSERT_TRUE(pool.exists(tx->GetHash()));
    ASSERT_TRUE(spenders.BlockUntilSyncedToCurrentChain());
    auto found = spenders.FindSpender(outpoint);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());

    const CBlockIndex* mined = MineBlock({tx}, 10000);
    Sync();
    ASSERT_TRUE(spenders.BlockUntilSyncedToCurrentChain());
    EXPECT_FALSE(pool.exists(tx->GetHash()));
    found = spenders.FindSpender(outpoint);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->tx->GetHash(), tx->GetHash());
    EXPECT_EQ((*found)->block_hash, mined->GetBlockHash());
    WITH_LOCK(cs_main, chain->Active().m_mempool = nullptr);
}

TEST_F(IndexTest, FilterHeaderCacheServesCheckpoints)
{
    chain->Extend(chain->Tip(), 6);
    FilterProbe filters{Chain(), BlockFilterType::BASIC, CACHE};
    StartAndSync(filters);
    const auto blocks = ActiveBlocks();
    uint256 genesis_header, header;
    ASSERT_TRUE(filters.LookupFilterHeader(blocks[0], genesis_header));
    CDBBatch batch(filters.GetDB());
    batch.Erase(index_util::HeightKey(0));
    batch.Erase(index_util::HeightKey(5));
    filters.GetDB().WriteBatch(batch);
    // Height 0 is a checkpoint: served from the cache; height 5 is not.
    ASSERT_TRUE(filters.LookupFilterHeader(blocks[0], header));
    EXPECT_EQ(header, genesis_header);
    EXPECT_FALSE(filters.LookupFilterHeader(blocks[5], header));
}

TEST_F(IndexTest, ReorganisationsWhileSyncedAndWhileSyncing)
{
    BuildChain();
    TxoSpenderIndex spenders{Chain(), CACHE};
    CoinStatsIndex coinstats{Chain(), 0};
    BlockFilterIndex filters{Chain(), BlockFilterType::BASIC, CACHE};
    TxIndex txindex{Chain(), CACHE};
    StartAndSync(spenders);
    StartAndSync(coinstats);
    StartAndSync(filters);
    StartAndSync(txindex);

    // While synced: drop 104 (the 253-transaction block) and its child, then
    // mine a longer branch.
    const auto old_blocks = ActiveBlocks();
    const CBlockIndex* removed = old_blocks[record.height_253];
    const CBlock removed_block = Read(removed);
    const BlockFilter removed_filter = ExpectedFilter(removed);
    const auto removed_stats = coinstats.LookUpStats(*removed);
    ASSERT_TRUE(removed_stats.has_value());
    Invalidate(const_cast<CBlockIndex*>(old_blocks[109]));
    Invalidate(const_cast<CBlockIndex*>(removed));
    ASSERT_EQ(chain->Height(), record.height_253 - 1);
    chain->Extend(chain->Tip(), 8);
    ASSERT_TRUE(filters.BlockUntilSyncedToCurrentChain());
    ASSERT_TRUE(coinstats.BlockUntilSyncedToCurrentChain());
    ASSERT_TRUE(spenders.BlockUntilSyncedToCurrentChain());

    ExpectFiltersMatch(filters);
    ExpectStatsMatchScan(coinstats);
    ExpectIdentity(coinstats);
    // The removed block stays readable under its hash key.
    BlockFilter got;
    ASSERT_TRUE(filters.LookupFilter(removed, got));
    EXPECT_EQ(got.GetEncodedFilter(), removed_filter.GetEncodedFilter());
    const auto again = coinstats.LookUpStats(*removed);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->utxo_hash, removed_stats->utxo_hash);
    // A range whose stop block is on the side branch is served from hash keys.
    std::vector<uint256> hashes;
    ASSERT_TRUE(filters.LookupFilterHashRange(record.height_253 - 1, removed, hashes));
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[1], removed_filter.GetHash());
    // Spends in the removed block are gone; the transactions stay findable
    // with the dropped block's hash.
    for (size_t i = 1; i < removed_block.vtx.size(); ++i) {
        const auto found = spenders.FindSpender(removed_block.vtx[i]->vin[0].prevout);
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->has_value());
    }
    uint256 block_hash;
    CTransactionRef tx;
    ASSERT_TRUE(txindex.FindTx(removed_block.vtx[1]->GetHash(), block_hash, tx));
    EXPECT_EQ(block_hash, removed->GetBlockHash());

    // While syncing: stop, reorganise back to the first branch, restart from
    // the stored (now stale) best block.
    for (BaseIndex* index : std::initializer_list<BaseIndex*>{&spenders, &coinstats, &filters, &txindex}) index->Stop();
    Reconsider(const_cast<CBlockIndex*>(removed));
    chain->Extend(old_blocks[110], 4);
    ASSERT_EQ(chain->Tip()->GetAncestor(record.height_253), removed);
    StartAndSync(spenders);
    StartAndSync(coinstats);
    StartAndSync(filters);
    ExpectFiltersMatch(filters);
    ExpectStatsMatchScan(coinstats);
    ExpectSpenders(spenders);
}

TEST_F(IndexTest, RestartResumesFromTheStoredLocator)
{
    chain->Extend(chain->Tip(), 20);
    {
        CoinStatsIndex coinstats{Chain(), 0};
        BlockFilterIndex filters{Chain(), BlockFilterType::BASIC, CACHE};
        StartAndSync(coinstats);
        StartAndSync(filters);
        // A flush commits the position reached by notifications.
        chain->Extend(chain->Tip(), 2);
        ScanCoins();
        Sync();
        coinstats.Stop();
        filters.Stop();
    }
    chain->Extend(chain->Tip(), 5);
    CoinStatsIndex coinstats{Chain(), 0};
    BlockFilterIndex filters{Chain(), BlockFilterType::BASIC, CACHE};
    ASSERT_TRUE(coinstats.Init());
    ASSERT_TRUE(filters.Init());
    EXPECT_EQ(coinstats.GetSummary().best_block_height, 22);
    EXPECT_EQ(filters.GetSummary().best_block_height, 22);
    EXPECT_FALSE(filters.GetSummary().synced);
    EXPECT_FALSE(filters.BlockUntilSyncedToCurrentChain());
    ASSERT_TRUE(coinstats.StartBackgroundSync());
    ASSERT_TRUE(filters.StartBackgroundSync());
    WaitSynced(coinstats);
    WaitSynced(filters);
    ExpectFiltersMatch(filters);
    ExpectStatsMatchScan(coinstats);
}

TEST_F(IndexTest, RestartAfterAnUncommittedReorganisation)
{
    chain->Extend(chain->Tip(), 10);
    const CBlockIndex* committed = chain->Tip();
    {
        CoinStatsIndex coinstats{Chain(), 0};
        BlockFilterIndex filters{Chain(), BlockFilterType::BASIC, CACHE};
        StartAndSync(coinstats);
        StartAndSync(filters);
        ScanCoins(); // the flush commits the tip
        Sync();
        // The tip is replaced; its height keys are overwritten, nothing commits.
        Invalidate(const_cast<CBlockIndex*>(committed));
        chain->Extend(chain->Tip(), 1);
        Sync();
        coinstats.Stop();
        filters.Stop();
    }
    CoinStatsIndex coinstats{Chain(), 0};
    BlockFilterIndex filters{Chain(), BlockFilterType::BASIC, CACHE};
    // Both start from the committed block, found under its hash key.
    ASSERT_TRUE(filters.Init());
    ASSERT_TRUE(coinstats.Init());
    EXPECT_EQ(filters.GetSummary().best_block_hash, committed->GetBlockHash());
    ASSERT_TRUE(filters.StartBackgroundSync());
    ASSERT_TRUE(coinstats.StartBackgroundSync());
    WaitSynced(filters);
    WaitSynced(coinstats);
    ExpectFiltersMatch(filters);
    ExpectStatsMatchScan(coinstats);
}

struct TxProbe : TxIndex {
    using TxIndex::TxIndex;
    using TxIndex::GetDB;
};
struct StatsDbProbe : CoinStatsIndex {
    using CoinStatsIndex::CoinStatsIndex;
    using CoinStatsIndex::GetDB;
};

TEST_F(IndexTest, DamagedRecordsFailWithTheirMessages)
{
    chain->Extend(chain->Tip(), 4);
    const auto blocks = ActiveBlocks();
    testlib::LogCapture log;
    {
        // A transaction position that points at another transaction.
        TxProbe txindex{Chain(), CACHE};
        StartAndSync(txindex);
        const Txid txid = Read(blocks[2]).vtx[0]->GetHash();
        TxDiskPos other;
        ASSERT_TRUE(txindex.GetDB().Read(std::make_pair(uint8_t{'t'}, Read(blocks[3]).vtx[0]->GetHash().ToUint256()), other));
        txindex.GetDB().Write(std::make_pair(uint8_t{'t'}, txid.ToUint256()), other);
        uint256 block_hash;
        CTransactionRef tx;
        EXPECT_FALSE(txindex.FindTx(txid, block_hash, tx));
        EXPECT_NE(log.Take().find("txid mismatch"), std::string::npos);
        // Never indexed: false without a line.
        EXPECT_FALSE(txindex.FindTx(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 5)}), block_hash, tx));
        EXPECT_EQ(log.Take(), "");
        txindex.Stop();
    }
    {
        // A flipped byte inside a stored filter.
        FilterProbe filters{Chain(), BlockFilterType::BASIC, CACHE};
        StartAndSync(filters);
        std::pair<uint256, blockfilterindex::DBVal> record;
        ASSERT_TRUE(filters.GetDB().Read(index_util::HeightKey(3), record));
        const fs::path file = NetDir() / "indexes" / "blockfilter" / "basic" / "fltr00000.dat";
        std::fstream f{file, std::ios::in | std::ios::out | std::ios::binary};
        f.seekp(record.second.pos.nPos + 32 + 1 + 1);
        f.put('\x7f');
        f.close();
        BlockFilter filter;
        EXPECT_FALSE(filters.LookupFilter(blocks[3], filter));
        EXPECT_NE(log.Take().find("Checksum mismatch in filter decode."), std::string::npos);
        EXPECT_TRUE(filters.LookupFilter(blocks[2], filter));
        // An unreadable next-write position refuses to start.
        filters.Stop();
        filters.GetDB().Write(uint8_t{'P'}, uint8_t{0x80});
        EXPECT_FALSE(filters.Init());
        EXPECT_NE(log.Take().find("Cannot read current basic block filter index state; index may be corrupted"), std::string::npos);
        filters.Stop();
    }
    {
        // An unreadable set hash refuses to start.
        StatsDbProbe stats{Chain(), 0};
        StartAndSync(stats);
        stats.Stop();
        stats.GetDB().Write(uint8_t{'M'}, std::vector<unsigned char>{1, 2, 3});
        EXPECT_FALSE(stats.Init());
        EXPECT_NE(log.Take().find("Cannot read current coinstatsindex state; index may be corrupted"), std::string::npos);
        stats.Stop();
    }
}

// A lookup reads the header and the transaction in one window when they lie
// close together, apart when they do not, and a wider window for a
// transaction longer than the first; a position past the file's end fails.
TEST_F(IndexTest, TransactionReadsNearAndFarFromTheHeader)
{
    BuildChain();
    TxProbe txindex{Chain(), CACHE};
    StartAndSync(txindex);
    // Every transaction, the 20 kB fan-out with its long scripts included.
    ExpectTxIndexComplete(txindex);

    const auto record = [&](const Txid& txid) {
        TxDiskPos pos;
        EXPECT_TRUE(txindex.GetDB().Read(std::make_pair(uint8_t{'t'}, txid.ToUint256()), pos));
        return pos;
    };
    const CBlockIndex* first{ActiveBlocks().at(1)};
    const TxDiskPos start{record(ReadCoinbase(1)->GetHash())};
    const CTransactionRef far_tx{ReadCoinbase(WITH_LOCK(cs_main, return chain->chainman->ActiveHeight()))};
    const TxDiskPos far{record(far_tx->GetHash())};
    ASSERT_EQ(far.nFile, start.nFile);
    // The same transaction through block 1's header, over 64 kB before it.
    const TxDiskPos through_first{start.nFile, start.nPos, far.nPos + far.nTxOffset - start.nPos};
    ASSERT_GT(through_first.nTxOffset, 64u * 1024);
    txindex.GetDB().Write(std::make_pair(uint8_t{'t'}, far_tx->GetHash().ToUint256()), through_first);
    uint256 block_hash;
    CTransactionRef tx;
    ASSERT_TRUE(txindex.FindTx(far_tx->GetHash(), block_hash, tx));
    EXPECT_EQ(*tx, *far_tx);
    EXPECT_EQ(block_hash, first->GetBlockHash());

    testlib::LogCapture log;
    txindex.GetDB().Write(std::make_pair(uint8_t{'t'}, far_tx->GetHash().ToUint256()), TxDiskPos{start.nFile, start.nPos, 1u << 30});
    EXPECT_FALSE(txindex.FindTx(far_tx->GetHash(), block_hash, tx));
    EXPECT_NE(log.Take().find("Deserialize or I/O error"), std::string::npos);
    txindex.Stop();
}

// A finalized block file ends with its last transaction, so the window over
// that transaction runs past the end: the short read still yields it, and a
// long transaction there still widens its window. A byte fewer cuts it off.
TEST_F(IndexTest, TransactionsAtTheEndOfTheBlockFile)
{
    chain->Extend(chain->Tip(), 101);
    const CTransactionRef cb1{ReadCoinbase(1)};
    CMutableTransaction wide;
    wide.vin.emplace_back(COutPoint{cb1->GetHash(), 0});
    wide.vout.emplace_back(cb1->vout[0].nValue / 2, kTrue);
    wide.vout.emplace_back(1000, LongScript(5000));
    const CTransactionRef big{std::make_shared<const CTransaction>(std::move(wide))};
    const CTransactionRef last{testlib::SpendTrue(COutPoint{big->GetHash(), 0}, COIN)};
    const CBlockIndex* tip{MineBlock({big, last})};
    TxProbe txindex{Chain(), CACHE};
    StartAndSync(txindex);

    const fs::path blk{chain->dir.path() / "blocks" / "blk00000.dat"};
    const uint64_t end{tip->nDataPos + GetSerializeSize(TX_SER_WITH_WITNESS(Read(tip)))};
    ASSERT_GT(fs::file_size(blk), end);
    fs::resize_file(blk, end);
    const auto find = [&](const CTransactionRef& want) {
        uint256 block_hash;
        CTransactionRef tx;
        if (!txindex.FindTx(want->GetHash(), block_hash, tx)) return false;
        EXPECT_EQ(*tx, *want);
        EXPECT_EQ(block_hash, tip->GetBlockHash());
        return true;
    };
    EXPECT_TRUE(find(last));
    EXPECT_TRUE(find(big));

    testlib::LogCapture log;
    fs::resize_file(blk, end - 1);
    EXPECT_FALSE(find(last));
    EXPECT_NE(log.Take().find("Deserialize or I/O error"), std::string::npos);
    EXPECT_TRUE(find(big));
    txindex.Stop();
}

// A lookup keeps the block file's descriptor for the next one, but never
// reads through it once the file is gone: removed, the lookup fails; replaced,
// the new file is read.
TEST_F(IndexTest, BlockFileRemovedOrReplacedUnderAKeptDescriptor)
{
    chain->Extend(chain->Tip(), 4);
    TxProbe txindex{Chain(), CACHE};
    StartAndSync(txindex);
    const CTransactionRef want{Read(ActiveBlocks()[2]).vtx[0]};
    const Txid txid{want->GetHash()};
    TxDiskPos pos;
    ASSERT_TRUE(txindex.GetDB().Read(std::make_pair(uint8_t{'t'}, txid.ToUint256()), pos));
    const fs::path blk{chain->dir.path() / "blocks" / "blk00000.dat"};
    const fs::path saved{chain->dir.path() / "blocks" / "saved.dat"};
    const fs::path altered{chain->dir.path() / "blocks" / "altered.dat"};
    fs::copy_file(blk, saved);
    fs::copy_file(blk, altered);
    {
        // A flipped bit in the lock time still decodes, under another txid.
        std::fstream f{altered, std::ios::in | std::ios::out | std::ios::binary};
        const std::streamoff at{std::streamoff(pos.nPos) + 80 + pos.nTxOffset + want->GetTotalSize() - 1};
        f.seekg(at);
        char byte{};
        f.read(&byte, 1);
        f.seekp(at);
        f.put(char(byte ^ 1));
    }
    uint256 block_hash;
    CTransactionRef tx;
    ASSERT_TRUE(txindex.FindTx(txid, block_hash, tx));

    testlib::LogCapture log;
    fs::remove(blk);
    EXPECT_FALSE(txindex.FindTx(txid, block_hash, tx));
    EXPECT_NE(log.Take().find("OpenBlockFile failed"), std::string::npos);
    fs::rename(saved, blk);
    // Used more than once, so that the file is kept past its first use.
    for (int use{0}; use < 3; ++use) {
        ASSERT_TRUE(txindex.FindTx(txid, block_hash, tx));
        EXPECT_EQ(tx->GetHash(), txid);
    }
    fs::rename(altered, blk);
    EXPECT_FALSE(txindex.FindTx(txid, block_hash, tx));
    EXPECT_NE(log.Take().find("txid mismatch"), std::string::npos);
    txindex.Stop();
}

TEST_F(IndexTest, StartUpFailures)
{
    chain->Extend(chain->Tip(), 3);
    const fs::path db_path = NetDir() / "indexes" / "blockfilter" / "basic" / "db";
    {
        CDBWrapper db{DBParams{.path = db_path, .cache_bytes = CACHE}};
        db.Write(uint8_t{'B'}, CBlockLocator{std::vector<uint256>{uint256{std::vector<unsigned char>(32, 7)}}});
    }
    MessageCapture messages;
    BlockFilterIndex filters{Chain(), BlockFilterType::BASIC, CACHE};
    EXPECT_FALSE(filters.Init());
    EXPECT_NE(messages.text.find("best block of basic block filter index not found. Please rebuild the index."), std::string::npos);
    EXPECT_THROW(filters.StartBackgroundSync(), std::logic_error);

    filters.Stop();
}

TEST_F(IndexTest, SpenderIndexNeverDrawsNewKeysOverOldRecords)
{
    BuildChain();
    const fs::path db_path = NetDir() / "indexes" / "txospenderindex" / "db";
    {
        TxoSpenderIndex spenders{Chain(), CACHE};
        StartAndSync(spenders);
        spenders.Stop();
    }
    {
        // Restart with the key: lookups of earlier spends still succeed.
        TxoSpenderIndex spenders{Chain(), CACHE};
        StartAndSync(spenders);
        ExpectSpenders(spenders);
        // A spender that cannot be read is an error, not "no spender".
        const fs::path blk = chain->dir.path() / "blocks" / "blk00000.dat";
        const fs::path away = chain->dir.path() / "blocks" / "blk00000.away";
        fs::rename(blk, away);
        testlib::LogCapture log;
        const COutPoint spent = record.spender.begin()->first;
        const auto found = spenders.FindSpender(spent);
        fs::rename(away, blk);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), tinyformat::format("IO error finding spending tx for outpoint %s:%d.", spent.hash.GetHex(), spent.n));
        EXPECT_NE(log.Take().find("Deserialize or I/O error - cannot open block"), std::string::npos);
        spenders.Stop();
    }
    {
        CDBWrapper db{DBParams{.path = db_path, .cache_bytes = CACHE}};
        db.Erase(RawBytes("siphash_key", 12));
    }
    MessageCapture messages;
    TxoSpenderIndex spenders{Chain(), CACHE};
    EXPECT_FALSE(spenders.Init());
    EXPECT_NE(messages.text.find("Please restart with -reindex to rebuild the index."), std::string::npos);
    spenders.Stop();
}


// A bare index that records what the framework hands it and can interrupt
// itself or wait at a chosen height.
class RecordingIndex : public BaseIndex
{
    std::unique_ptr<BaseIndex::IndexDB> m_db;
    bool AllowPrune() const override { return true; }

public:
    std::vector<int> appended, removed;
    int interrupt_at{-1};
    // The names of the threads that appended blocks.
    std::set<std::string> thread_names;

    RecordingIndex(std::unique_ptr<interfaces::Chain> chain, const fs::path& path, std::string name = "recordingindex")
        : BaseIndex(std::move(chain), std::move(name)),
          m_db(std::make_unique<BaseIndex::IndexDB>(path, CACHE))
    {
    }
    ~RecordingIndex() override
    {
        Interrupt();
        Stop();
    }
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        EXPECT_NE(block.data, nullptr);
        appended.push_back(block.height);
        char buf[64] = {};
        if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) == 0) thread_names.insert(buf);
        if (block.height == interrupt_at) Interrupt();
        return true;
    }
    bool CustomRemove(const interfaces::BlockInfo& block) override
    {
        removed.push_back(block.height);
        return true;
    }
    BaseIndex::IndexDB& GetDB() const override { return *m_db; }
    using BaseIndex::BlockConnected;
    using BaseIndex::ChainStateFlushed;
};

TEST_F(IndexTest, InterruptDuringTheWalkCommitsAndRunsTwice)
{
    chain->Extend(chain->Tip(), 12);
    // No notification of these blocks may reach the index after its walk.
    Sync();
    const fs::path path = NetDir() / "indexes" / "recording";
    RecordingIndex index{Chain(), path};
    index.interrupt_at = 5;
    testlib::LogCapture log;
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    index.Stop();
    std::string lines = log.Take();
    EXPECT_NE(lines.find("recordingindex: m_interrupt set; exiting ThreadSync"), std::string::npos);
    EXPECT_EQ(lines.find("recordingindex is enabled"), std::string::npos);
    EXPECT_EQ(index.appended, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(index.GetSummary().best_block_height, 5);
    EXPECT_FALSE(index.GetSummary().synced);

    // Again, as the snapshot restart does: resume after the committed block.
    index.interrupt_at = -1;
    ASSERT_TRUE(index.Init());
    EXPECT_EQ(index.GetSummary().best_block_height, 5);
    ASSERT_TRUE(index.StartBackgroundSync());
    WaitSynced(index);
    index.Interrupt();
    index.Stop();
    lines = log.Take();
    EXPECT_NE(lines.find("recordingindex is enabled at height 12"), std::string::npos);
    EXPECT_EQ(index.appended.size(), 13u);
    EXPECT_EQ(index.appended.back(), 12);
    EXPECT_TRUE(index.removed.empty());
}

TEST_F(IndexTest, LongNamesAreCutOnlyForTheSystemThreadName)
{
    chain->Extend(chain->Tip(), 2);
    // The blocks' notifications are delivered first, so the walk has them
    // all to append; a late one may still be appended by another thread.
    Sync();
    testlib::LogCapture log;
    RecordingIndex index{Chain(), NetDir() / "indexes" / "recording", "basic block filter index"};
    StartAndSync(index);
    index.Stop();
    EXPECT_TRUE(index.thread_names.contains("basic block fil"));
    EXPECT_FALSE(index.thread_names.contains("basic block filter index"));
    EXPECT_NE(log.Take().find("basic block filter index is enabled at height 2"), std::string::npos);
}

TEST_F(IndexTest, FlushAndConnectEdgeCases)
{
    chain->Extend(chain->Tip(), 3);
    // A notification of these blocks still queued once the walk is done
    // would rewind the index to its parent and append again.
    Sync();
    RecordingIndex index{Chain(), NetDir() / "indexes" / "recording"};
    StartAndSync(index);
    testlib::LogCapture log;
    // An empty locator does nothing (no crash, no fatal error).
    index.ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{});
    EXPECT_EQ(test_node->node.exit_code.load(), 0);
    // A locator of a block the index has not reached writes nothing.
    const auto blocks = chain->Extend(chain->Tip(), 1);
    const CBlockIndex* ahead = chain->Lookup(blocks[0]->GetHash());
    Sync();
    const auto side = chain->Mine(chain->Lookup(blocks[0]->GetHash())->pprev);
    ASSERT_TRUE(chain->chainman->ProcessNewBlock(side, true, true, nullptr));
    CBlockIndex* side_index = chain->Lookup(side->GetHash());
    index.ChainStateFlushed(kernel::ChainstateRole{}, GetLocator(side_index));
    EXPECT_NE(log.Take().find("not on known best chain"), std::string::npos);
    // A block that does not connect to the index's chain is ignored.
    // Only its header is known, so it does not become the tip.
    const auto side_child = chain->Mine(side_index);
    BlockValidationState header_state;
    const std::vector<CBlockHeader> headers{side_child->GetBlockHeader()};
    ASSERT_TRUE(chain->chainman->ProcessNewBlockHeaders(headers, true, header_state));
    Sync();
    index.BlockConnected(kernel::ChainstateRole{}, side_child, chain->Lookup(side_child->GetHash()));
    EXPECT_NE(log.Take().find("does not connect to an ancestor of known best chain"), std::string::npos);
    EXPECT_EQ(index.GetSummary().best_block_hash, ahead->GetBlockHash());
    EXPECT_EQ(test_node->node.exit_code.load(), 0);
    // Genesis's own notification, still queued when the walk reached the
    // tip, arrives late: nothing to rewind to, nothing to add.
    const std::vector<int> appended{index.appended};
    const CBlock& genesis{testlib::RegtestParams().GetGenesisBlock()};
    index.BlockConnected(kernel::ChainstateRole{}, std::make_shared<const CBlock>(genesis), chain->Lookup(genesis.GetHash()));
    EXPECT_EQ(index.GetSummary().best_block_hash, ahead->GetBlockHash());
    EXPECT_EQ(index.appended, appended);
    EXPECT_TRUE(index.removed.empty());
    EXPECT_EQ(test_node->node.exit_code.load(), 0);
    // A locator naming an unknown block is fatal.
    MessageCapture messages;
    index.ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{std::vector<uint256>{uint256{std::vector<unsigned char>(32, 9)}}});
    EXPECT_EQ(test_node->node.exit_code.load(), 1);
    EXPECT_NE(messages.text.find("A fatal internal error occurred, see debug.log for details: First block (hash="), std::string::npos);
    EXPECT_EQ(test_node->shutdown_requests.load(), 1);
    index.Stop();
}

// Holds the scheduler inside the first BlockConnected until released.
struct QueueGate : CValidationInterface {
    std::promise<void> entered, release;
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<bool> armed{true};
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&, const CBlockIndex*) override
    {
        if (!armed.exchange(false)) return;
        entered.set_value();
        released.wait();
    }
};

TEST_F(IndexTest, NotificationsQueuedBeforeTheLatchAreReplayed)
{
    chain->Extend(chain->Tip(), 5);
    Sync();
    QueueGate gate;
    signals->RegisterValidationInterface(&gate);
    // Two blocks keep the held queue below the length at which block
    // connection waits for it.
    chain->Extend(chain->Tip(), 2);
    gate.entered.get_future().wait();

    RecordingIndex index{Chain(), NetDir() / "indexes" / "recording"};
    BlockFilterIndex filters{Chain(), BlockFilterType::BASIC, CACHE};
    ASSERT_TRUE(index.Init());
    ASSERT_TRUE(filters.Init());
    ASSERT_TRUE(index.StartBackgroundSync());
    ASSERT_TRUE(filters.StartBackgroundSync());
    // The walks reach the tip and latch while the notifications still wait.
    while (!index.GetSummary().synced || !filters.GetSummary().synced) std::this_thread::yield();
    gate.release.set_value();
    // The indexes already hold the tip, so only the queue tells when the
    // held notifications have arrived.
    Sync();
    signals->UnregisterValidationInterface(&gate);

    // The replays rewound one block and appended it again; the index ends
    // where a clean build ends.
    EXPECT_EQ(index.GetSummary().best_block_height, 7);
    EXPECT_EQ(index.removed, (std::vector<int>{7, 6}));
    EXPECT_EQ(index.appended, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 6, 7}));
    ExpectFiltersMatch(filters);
    index.Stop();
    filters.Stop();
}

TEST(IndexNoTipTest, SyncedWithoutBestBlockWaitsForTheQueue)
{
    SelectBaseParams(ChainType::REGTEST);
    CScheduler scheduler;
    auto signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
    {
        testlib::TempDir dir;
        testlib::RecordingNotifications notifications;
        util::SignalInterrupt interrupt;
        const CChainParams& params = testlib::RegtestParams();
        auto chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = params, .datadir = dir.path(), .notifications = notifications, .signals = signals.get()},
            node::BlockManager::Options{.chainparams = params,
                                        .blocks_dir = dir.path() / "blocks",
                                        .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir.path() / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        {
            LOCK(cs_main);
            Chainstate& cs = chainman->InitializeChainstate(nullptr);
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(1 << 20);
        }
        TestNode test_node{*chainman, signals};
        // Registered first, so it holds the genesis event before the index sees it.
        QueueGate gate;
        signals->RegisterValidationInterface(&gate);
        BlockFilterIndex filters{test_node.Chain(), BlockFilterType::BASIC, CACHE};
        ASSERT_TRUE(filters.Init());
        // No tip at all: nothing to wait for.
        EXPECT_TRUE(filters.BlockUntilSyncedToCurrentChain());
        {
            LOCK(cs_main);
            ASSERT_TRUE(chainman->ActiveChainstate().LoadGenesisBlock());
        }
        BlockValidationState state;
        ASSERT_TRUE(chainman->ActiveChainstate().ActivateBestChain(state));
        gate.entered.get_future().wait();
        // The genesis notification is queued: the index has no best block yet.
        std::thread reader{[&] { EXPECT_TRUE(filters.BlockUntilSyncedToCurrentChain()); }};
        gate.release.set_value();
        reader.join();
        BlockFilter filter;
        EXPECT_TRUE(filters.LookupFilter(WITH_LOCK(cs_main, return chainman->ActiveTip()), filter));
        signals->UnregisterValidationInterface(&gate);
        filters.Stop();
        signals->SyncWithValidationInterfaceQueue();
    }
    scheduler.stop();
    signals->FlushBackgroundCallbacks();
}

TEST_F(IndexTest, CoinStatsRefusesUndoDataShorterThanTheBlock)
{
    BuildChain();
    const CBlockIndex* block_index = ActiveBlocks()[record.height_252];
    Invalidate(const_cast<CBlockIndex*>(ActiveBlocks()[record.height_252 + 1]));
    StatsProbe stats{Chain(), 0};
    StartAndSync(stats);
    stats.Stop();
    const CBlock block = Read(block_index);
    CBlockUndo undo, short_undo;
    ASSERT_TRUE(chain->chainman->m_blockman.ReadBlockUndo(undo, *block_index));
    short_undo = undo;
    short_undo.vtxundo.pop_back();
    interfaces::BlockInfo info = kernel::MakeBlockInfo(block_index, &block);
    testlib::LogCapture log;
    // Both directions refuse without throwing, and leave the state usable.
    info.undo_data = &short_undo;
    EXPECT_FALSE(stats.CustomRemove(info));
    EXPECT_NE(log.Take().find("does not match its transactions"), std::string::npos);
    info.undo_data = &undo;
    ASSERT_TRUE(stats.CustomRemove(info));
    info.undo_data = &short_undo;
    EXPECT_FALSE(stats.CustomAppend(info));
    EXPECT_NE(log.Take().find("does not match its transactions"), std::string::npos);
    info.undo_data = &undo;
    EXPECT_TRUE(stats.CustomAppend(info));
}


// Forces a commit after commit_at (the walk commits every 30 s of node time)
// and kills the process with SIGKILL right after the records of kill_at are
// written, before anything commits them.
template <typename Index>
struct KilledAt : Index {
    using Index::Index;
    int commit_at{-1};
    int kill_at{-1};
    bool CustomAppend(const interfaces::BlockInfo& block) override
    {
        const bool ok = Index::CustomAppend(block);
        if (block.height == commit_at) SetMockTime(GetMockTime() + std::chrono::seconds{31});
        if (block.height == kill_at) raise(SIGKILL);
        return ok;
    }
};

std::string FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

class CrashTest : public IndexTest
{
protected:
    static constexpr int kCommitAt = 60;
    static constexpr int kKillAt = 105;

    // Builds the index in a child that dies at kKillAt; checks that it did.
    template <typename Index, typename... Args>
    void BuildInKilledChild(Args... args)
    {
        Sync();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            KilledAt<Index> index{Chain(), args...};
            index.commit_at = kCommitAt;
            index.kill_at = kKillAt;
            if (index.Init() && index.StartBackgroundSync()) index.Stop();
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // The restarted index resumes from the commit, not from scratch.
    template <typename Index>
    void Resume(Index& index)
    {
        ASSERT_TRUE(index.Init());
        EXPECT_EQ(index.GetSummary().best_block_height, kCommitAt);
        ASSERT_TRUE(index.StartBackgroundSync());
        WaitSynced(index);
    }
};

TEST_F(CrashTest, FilterIndexResumesAcrossFileChangesByteIdentical)
{
    BuildChain();
    SetMaxFilterFileSizeForTesting(1000);
    BuildInKilledChild<BlockFilterIndex>(BlockFilterType::BASIC, CACHE, false, false);
    const fs::path dir = NetDir() / "indexes" / "blockfilter" / "basic";
    ASSERT_TRUE(fs::exists(dir / "fltr00003.dat")); // the child crossed file changes
    BlockFilterIndex resumed{Chain(), BlockFilterType::BASIC, CACHE};
    Resume(resumed);

    auto clean_node = ExtraDataDir();
    BlockFilterIndex clean{clean_node->Chain(), BlockFilterType::BASIC, CACHE};
    StartAndSync(clean);
    SetMaxFilterFileSizeForTesting(16777216);

    for (const CBlockIndex* block : ActiveBlocks()) {
        BlockFilter a, b;
        ASSERT_TRUE(resumed.LookupFilter(block, a));
        ASSERT_TRUE(clean.LookupFilter(block, b));
        EXPECT_EQ(a.GetEncodedFilter(), b.GetEncodedFilter());
        uint256 ha, hb;
        ASSERT_TRUE(resumed.LookupFilterHeader(block, ha));
        ASSERT_TRUE(clean.LookupFilterHeader(block, hb));
        EXPECT_EQ(ha, hb) << block->nHeight;
    }
    ExpectFiltersMatch(resumed);
    const fs::path clean_dir = clean_node->args.GetDataDirNet() / "indexes" / "blockfilter" / "basic";
    for (int n = 0; fs::exists(clean_dir / fs::PathFromUtf8(tinyformat::format("fltr%05d.dat", n))); ++n) {
        const fs::path name = fs::PathFromUtf8(tinyformat::format("fltr%05d.dat", n));
        EXPECT_EQ(FileBytes(dir / name), FileBytes(clean_dir / name)) << fs::PathToUtf8(name);
    }
    // Every finished file was cut at the start of the record that moved on.
    EXPECT_LE(fs::file_size(dir / "fltr00000.dat"), 1000u);
}

TEST_F(CrashTest, CoinStatsTxAndSpenderIndexesResume)
{
    BuildChain();
    BuildInKilledChild<CoinStatsIndex>(size_t{0}, false, false);
    BuildInKilledChild<TxIndex>(CACHE, false, false);
    BuildInKilledChild<TxoSpenderIndex>(CACHE, false, false);

    CoinStatsIndex stats{Chain(), 0};
    TxIndex txindex{Chain(), CACHE};
    TxoSpenderIndex spenders{Chain(), CACHE};
    Resume(stats);
    Resume(txindex);
    Resume(spenders);
    ExpectTxIndexComplete(txindex);
    ExpectSpenders(spenders);

    auto clean_node = ExtraDataDir();
    CoinStatsIndex clean{clean_node->Chain(), 0};
    StartAndSync(clean);
    for (const CBlockIndex* block : ActiveBlocks()) {
        const auto a = stats.LookUpStats(*block);
        const auto b = clean.LookUpStats(*block);
        ASSERT_TRUE(a && b) << block->nHeight;
        EXPECT_EQ(a->utxo_hash, b->utxo_hash) << block->nHeight;
        EXPECT_EQ(a->txouts, b->txouts);
        EXPECT_EQ(a->bogosize, b->bogosize);
        EXPECT_EQ(a->total_amount, b->total_amount);
        EXPECT_EQ(a->unspendables_unclaimed_rewards, b->unspendables_unclaimed_rewards);
        EXPECT_EQ(a->prevout_spent_total, b->prevout_spent_total);
    }
    ExpectStatsMatchScan(stats);
}

// Every block above `height` still has its data and undo data.
void ExpectKeptAbove(testlib::DiskNode& node, int height)
{
    LOCK(cs_main);
    for (const CBlockIndex* p = node.Tip(); p && p->nHeight > height; p = p->pprev) {
        ASSERT_TRUE(p->nStatus & BLOCK_HAVE_DATA) << p->nHeight;
        ASSERT_TRUE(p->nStatus & BLOCK_HAVE_UNDO) << p->nHeight;
    }
}

bool HaveBlockFile(const fs::path& datadir, int n)
{
    return fs::exists(datadir / "blocks" / fs::PathFromUtf8(tinyformat::format("blk%05u.dat", n)));
}

// The filter and statistics indexes on a pruned node: the prune locks they
// leave behind keep every block they have not yet processed, so they catch
// up after a restart although older files are gone.
TEST(IndexPruneTest, FilterAndStatsLocksKeepTheBlocksTheyNeed)
{
    SelectBaseParams(ChainType::REGTEST);
    static const auto params{CChainParams::RegTest({.fast_prune = true})};
    CScheduler scheduler;
    auto signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
    {
        testlib::TempDir dir;
        testlib::DiskNode node{{.datadir = dir.path(),
                                .params = params.get(),
                                .prune_target = node::PRUNE_TARGET_MANUAL,
                                .fast_prune = true,
                                .signals = signals.get()}};
        ASSERT_TRUE(node.Ok());
        TestNode test_node{*node.chainman, signals};
        node.Extend(250);
        {
            BlockFilterIndex filters{test_node.Chain(), BlockFilterType::BASIC, CACHE};
            CoinStatsIndex stats{test_node.Chain(), CACHE};
            StartAndSync(filters);
            StartAndSync(stats);
            filters.Stop();
            stats.Stop();
        }
        // About 208 blocks fill a file: 0..232, 233..440, 441..648, 649..
        // Without the locks at 250 the first two would go (760 - 288 = 472).
        node.Extend(510);
        PruneBlockFilesManual(node.Active(), 1000);
        EXPECT_FALSE(HaveBlockFile(dir.path(), 0));
        EXPECT_TRUE(HaveBlockFile(dir.path(), 1));
        ExpectKeptAbove(node, 250);

        BlockFilterIndex filters{test_node.Chain(), BlockFilterType::BASIC, CACHE};
        CoinStatsIndex stats{test_node.Chain(), CACHE};
        ASSERT_TRUE(filters.Init());
        ASSERT_TRUE(stats.Init());
        EXPECT_EQ(filters.GetSummary().best_block_height, 250);
        EXPECT_EQ(stats.GetSummary().best_block_height, 250);
        ASSERT_TRUE(filters.StartBackgroundSync());
        ASSERT_TRUE(stats.StartBackgroundSync());
        WaitSynced(filters);
        WaitSynced(stats);
        signals->SyncWithValidationInterfaceQueue();

        const CBlockIndex* tip = node.Tip();
        ASSERT_EQ(tip->nHeight, 760);
        CBlock block;
        CBlockUndo undo;
        ASSERT_TRUE(node.chainman->m_blockman.ReadBlock(block, *tip));
        ASSERT_TRUE(node.chainman->m_blockman.ReadBlockUndo(undo, *tip));
        BlockFilter filter;
        ASSERT_TRUE(filters.LookupFilter(tip, filter));
        EXPECT_EQ(filter.GetEncodedFilter(), (BlockFilter{BlockFilterType::BASIC, block, undo}.GetEncodedFilter()));
        {
            LOCK(cs_main);
            node.Active().ForceFlushStateToDisk(/*wipe_cache=*/false);
        }
        const auto scan = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MU_HASH, &node.Active().CoinsDB(), node.chainman->m_blockman);
        ASSERT_TRUE(scan.has_value());
        const auto indexed = stats.LookUpStats(*tip);
        ASSERT_TRUE(indexed.has_value());
        EXPECT_EQ(indexed->utxo_hash, scan->utxo_hash);
        EXPECT_EQ(indexed->txouts, scan->txouts);
        EXPECT_EQ(indexed->total_amount, scan->total_amount);
        // A pruned block's records stay readable from the index.
        const CBlockIndex* old_block = tip->GetAncestor(100);
        EXPECT_TRUE(WITH_LOCK(cs_main, return node.chainman->m_blockman.IsBlockPruned(*old_block)));
        EXPECT_TRUE(filters.LookupFilter(old_block, filter));
        EXPECT_TRUE(stats.LookUpStats(*old_block).has_value());

        // Caught up, the locks move to the tip and free the second file.
        PruneBlockFilesManual(node.Active(), 1000);
        EXPECT_FALSE(HaveBlockFile(dir.path(), 1));
        EXPECT_TRUE(HaveBlockFile(dir.path(), 2));
        filters.Stop();
        stats.Stop();
        signals->SyncWithValidationInterfaceQueue();
    }
    scheduler.stop();
    signals->FlushBackgroundCallbacks();
}

} // namespace
