// The optional indexes. COINSTATS_APPEND appends a block of 2000 spends and
// 4000 new outputs to the coin statistics index; its ref_ row is the same
// number of bare MuHash3072 insertions and removals plus one Finalize.
// TXINDEX_FINDTX looks a transaction up with a warm cache; its ref_ row is a
// bare LevelDB read of the same key plus a pread of the same byte range.
// SYNC_<index> builds each index from scratch over a chain of 30 blocks of
// 1000 transactions; its ref_ row reads the same blocks (and their undo data
// for the indexes that need it).
#include <chainparams.h>
#include <consensus/merkle.h>
#include <index/blockfilterindex.h>
#include <index/txospenderindex.h>
#include <pow.h>
#include <util/time.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/muhash.h>
#include <index/coinstatsindex.h>
#include <index/txindex.h>
#include <kernel/chain.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <streams.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <validation.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// Times the optional indexes at three levels: appending one block, looking up one transaction, and
// syncing over a whole chain. Env supplies a throwaway regtest node; TxEnv and ChainEnv build on
// it, while BigBlock is synthetic data that never goes through validation. The append and lookup
// rows call protected index methods through small subclasses, and the sync rows share one chain
// that is built on first use. Validation callbacks run directly on the calling thread through
// InlineRunner, so no scheduler thread is needed.
struct InlineRunner : util::TaskRunnerInterface {
    // Runs the callback before returning. Nothing is ever queued, which is why flush has no work
    // and size is zero.
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

struct QuietNotifications : kernel::Notifications {
};

// A regtest node at genesis with its data directory in a temporary folder.
struct Env {
    fs::path dir;
    ArgsManager args;
    QuietNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    // Declared after params, notifications and interrupt, which the chain manager in it is given
    // to use; members are destroyed in reverse order, so those outlive it.
    node::NodeContext node;

    Env()
    {
        SelectBaseParams(ChainType::REGTEST);
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        // mkdtemp replaces the trailing XXXXXX in place, so templ holds the real directory name
        // from here on.
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        args.ForceSetArg("-datadir", templ);
        node.args = &args;
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = *params, .datadir = dir, .notifications = notifications, .signals = node.validation_signals.get()},
            node::BlockManager::Options{.chainparams = *params,
                                        .blocks_dir = dir / "blocks",
                                        .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        {
            // The lock covers only this inner scope and is released before ActivateBestChain is
            // called below.
            LOCK(cs_main);
            Chainstate& cs = node.chainman->InitializeChainstate(nullptr);
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(1 << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        if (!node.chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();
    }
    ~Env()
    {
        // Taken down by hand so that the chain manager lets go of its files before the directory
        // is deleted.
        node.chainman.reset();
        // The error_code overload reports a failure instead of throwing, which a destructor must
        // not do.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A named object because BlockInfo is given its address as prev_hash; a temporary would leave that
// pointer dangling.
const uint256 kZero{};

// Coinbase plus 1000 transactions of 2 inputs and 4 outputs, and its undo
// data: 2000 spends, 4000 new outputs.
struct BigBlock {
    CBlock block;
    CBlockUndo undo;

    BigBlock()
    {
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vout.emplace_back(50 * COIN, CScript() << OP_1);
        // The coinbase takes slot 0 and has no undo entry, so the undo data of vtx[t] is at
        // vtxundo[t - 1].
        block.vtx.push_back(std::make_shared<const CTransaction>(cb));
        for (uint32_t t = 0; t < 1000; ++t) {
            CMutableTransaction tx;
            CTxUndo tx_undo;
            for (uint32_t i = 0; i < 2; ++i) {
                uint256 h;
                // The counter fills the first four bytes of the made-up txid and 0x77 the last
                // one. Together with index i this gives 2000 distinct outpoints, for example
                // outputs 0 and 1 of the txid made from t = 5.
                std::memcpy(h.data(), &t, sizeof(t));
                h.data()[31] = 0x77;
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(h), i});
                // One spent coin per input, in input order, as the undo format requires: value
                // 2000, height 1, not from a coinbase.
                tx_undo.vprevout.emplace_back(CTxOut{2000, CScript() << OP_0 << std::vector<unsigned char>(20, 1)}, 1, false);
            }
            for (uint32_t o = 0; o < 4; ++o) tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, o));
            block.vtx.push_back(std::make_shared<const CTransaction>(tx));
            undo.vtxundo.push_back(std::move(tx_undo));
        }
    }
};

// The using declarations inherit the constructors and make CustomAppend public, so the benchmark
// can feed blocks without a sync thread.
struct StatsIndex : CoinStatsIndex {
    using CoinStatsIndex::CoinStatsIndex;
    using CoinStatsIndex::CustomAppend;
};

void COINSTATS_APPEND(benchmark::State& state)
{
    Env env;
    BigBlock big;
    StatsIndex index{interfaces::MakeChain(env.node), 0};
    if (!index.Init()) std::abort();
    // A block whose hash and parent are both zero can be appended again and
    // again: the index's last block stays the zero hash.
    interfaces::BlockInfo info{kZero};
    info.prev_hash = &kZero;
    info.height = 1;
    // BlockInfo holds plain pointers to the block and its undo data, so big must outlive the loop.
    info.data = &big.block;
    info.undo_data = &big.undo;
    for (auto _ : state) {
        if (!index.CustomAppend(info)) std::abort();
    }
    index.Stop();
}

// Serializes the coins before the timed loop, leaving only the MuHash arithmetic to be measured.
void ref_COINSTATS_APPEND(benchmark::State& state)
{
    BigBlock big;
    std::vector<std::vector<unsigned char>> added, spent;
    // Starts at 1 to leave out the coinbase. The other 1000 transactions give 4000 added and 2000
    // spent entries.
    for (size_t t = 1; t < big.block.vtx.size(); ++t) {
        const CTransaction& tx = *big.block.vtx[t];
        for (uint32_t o = 0; o < tx.vout.size(); ++o) {
            DataStream s;
            kernel::SerializeCoinForHash(s, COutPoint{tx.GetHash(), o}, Coin{tx.vout[o], 1, false});
            added.emplace_back(UCharCast(s.data()), UCharCast(s.data()) + s.size());
        }
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            DataStream s;
            // Shifted by one because the coinbase has no undo entry: transaction 1 pairs with
            // vtxundo[0].
            kernel::SerializeCoinForHash(s, tx.vin[i].prevout, big.undo.vtxundo[t - 1].vprevout[i]);
            spent.emplace_back(UCharCast(s.data()), UCharCast(s.data()) + s.size());
        }
    }
    // Lives across iterations and is not reset. The set it stands for keeps changing, but the
    // number of insertions and removals per iteration stays the same.
    MuHash3072 acc;
    for (auto _ : state) {
        for (const auto& a : added) acc.Insert(a);
        for (const auto& s : spent) acc.Remove(s);
        uint256 out;
        acc.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}

// Opens up CustomAppend, to index a block by hand, and GetDB, so that the ref_ row can read the
// very same database.
struct LookupIndex : TxIndex {
    using TxIndex::TxIndex;
    using TxIndex::CustomAppend;
    using TxIndex::GetDB;
};

// A block of 100 transactions written to the block files and indexed.
struct TxEnv {
    Env env;
    CBlock block;
    FlatFilePos pos;
    // Declared after env, so the index is destroyed while the node it was created on still exists.
    std::unique_ptr<LookupIndex> index;

    TxEnv()
    {
        for (int t = 0; t < 100; ++t) {
            CMutableTransaction tx;
            tx.vin.resize(1);
            // A different prevout index for each t, along with the differing output value, gives
            // the 100 transactions distinct txids.
            tx.vin[0].prevout.n = static_cast<uint32_t>(t);
            tx.vout.emplace_back(1000 + t, CScript() << OP_0 << std::vector<unsigned char>(20, 3));
            block.vtx.push_back(std::make_shared<const CTransaction>(tx));
        }
        // The returned position is needed twice: the index stores it with the transactions, and
        // the ref_ row reads the file there. A null position means the write failed.
        pos = env.node.chainman->m_blockman.WriteBlock(block, 1);
        if (pos.IsNull()) std::abort();
        index = std::make_unique<LookupIndex>(interfaces::MakeChain(env.node), size_t{8} << 20);
        if (!index->Init()) std::abort();
        const uint256 hash = block.GetHash();
        interfaces::BlockInfo info{hash};
        info.height = 1;
        // File number and offset must be those of the block just written, since FindTx later reads
        // the transaction from that place on disk.
        info.file_number = pos.nFile;
        info.data_pos = pos.nPos;
        info.data = &block;
        if (!index->CustomAppend(info)) std::abort();
    }
    // Stops the index before the members, and with them the node, are destroyed.
    ~TxEnv() { index->Stop(); }
};

// Looks up the same transaction, number 50 of 100, in every iteration, so after the first lookup
// the data comes from warm caches.
void TXINDEX_FINDTX(benchmark::State& state)
{
    TxEnv tx_env;
    const Txid txid = tx_env.block.vtx[50]->GetHash();
    for (auto _ : state) {
        uint256 block_hash;
        CTransactionRef tx;
        if (!tx_env.index->FindTx(txid, block_hash, tx)) std::abort();
        benchmark::DoNotOptimize(tx);
    }
}

// Repeats by hand the steps of a lookup: one database read for the position, one read of the block
// header, one read of the transaction. Path, descriptor and buffer are prepared outside the loop.
void ref_TXINDEX_FINDTX(benchmark::State& state)
{
    TxEnv tx_env;
    const Txid txid = tx_env.block.vtx[50]->GetHash();
    const fs::path file = tx_env.env.node.chainman->m_blockman.GetBlockPosFilename(tx_env.pos);
    const int fd = open(fs::PathToUtf8(file).c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    const size_t tx_size = tx_env.block.vtx[50]->GetTotalSize();
    // Room for the 80-byte block header followed by the transaction.
    std::vector<unsigned char> buf(80 + tx_size);
    for (auto _ : state) {
        TxDiskPos pos;
        // The key is the letter 't' followed by the txid, the form in which the index stores its
        // records.
        if (!tx_env.index->GetDB().Read(std::make_pair(uint8_t{'t'}, txid.ToUint256()), pos)) std::abort();
        if (pread(fd, buf.data(), 80, pos.nPos) != 80) std::abort();
        // nTxOffset counts from the end of the header. With nPos 1000 and nTxOffset 1, the read
        // starts at byte 1081.
        if (pread(fd, buf.data() + 80, tx_size, pos.nPos + 80 + pos.nTxOffset) != static_cast<ssize_t>(tx_size)) std::abort();
        benchmark::DoNotOptimize(buf.data());
    }
    close(fd);
}

// A chain of 101 coinbase-only blocks, ten fan-outs of 3000 outputs, then
// 30 blocks of 1000 one-input transactions.
struct ChainEnv {
    Env env;

    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return env.node.chainman->ActiveTip()); }

    // Builds a block on the current tip, solves its proof of work and submits it. The coinbase is
    // returned so that the caller can spend it later.
    CTransactionRef Mine(std::vector<CTransactionRef> txs)
    {
        ChainstateManager& chainman = *env.node.chainman;
        const CBlockIndex* prev = Tip();
        auto block = std::make_shared<CBlock>();
        block->nVersion = 4;
        block->hashPrevBlock = prev->GetBlockHash();
        // One second after the parent keeps block times strictly rising, and therefore above the
        // median of the preceding blocks.
        block->nTime = prev->nTime + 1;
        CMutableTransaction cb;
        cb.vin.resize(1);
        // The height must come first in the coinbase script and makes each coinbase unique. The
        // extra zero keeps the script at the two-byte minimum for heights 1 to 16, whose push is a
        // single byte.
        cb.vin[0].scriptSig = CScript().PushInt64(prev->nHeight + 1).PushInt64(0);
        cb.vout.emplace_back(GetBlockSubsidy(prev->nHeight + 1, chainman.GetConsensus()), CScript() << OP_1);
        block->vtx.push_back(std::make_shared<const CTransaction>(cb));
        for (auto& tx : txs) block->vtx.push_back(tx);
        // Must come before the merkle root, because the commitment adds an output to the coinbase
        // and so changes its txid.
        chainman.GenerateCoinbaseCommitment(*block, prev);
        block->nBits = GetNextWorkRequired(prev, *block, chainman.GetConsensus());
        block->hashMerkleRoot = BlockMerkleRoot(*block);
        while (!CheckProofOfWork(block->GetHash(), block->nBits, chainman.GetConsensus())) ++block->nNonce;
        if (!chainman.ProcessNewBlock(block, true, true, nullptr)) std::abort();
        // Taken from the block rather than from cb, whose txid no longer matches once the
        // commitment has been added.
        return block->vtx[0];
    }

    ChainEnv()
    {
        // Block times rise by one second from genesis, so a clock 100,000 seconds ahead keeps them
        // from lying in the future.
        SetMockTime(int64_t{env.params->GetGenesisBlock().nTime} + 100'000);
        std::vector<CTransactionRef> coinbases;
        for (int i = 0; i < 101; ++i) coinbases.push_back(Mine({}));
        std::vector<CTransactionRef> fans;
        for (int f = 0; f < 10; ++f) {
            CMutableTransaction fan;
            fan.vin.emplace_back(COutPoint{coinbases[f]->GetHash(), 0});
            for (int o = 0; o < 3000; ++o) fan.vout.emplace_back(COIN / 1000, CScript() << OP_1);
            fans.push_back(std::make_shared<const CTransaction>(fan));
        }
        Mine(fans);
        for (int b = 0; b < 30; ++b) {
            std::vector<CTransactionRef> txs;
            for (int t = 0; t < 1000; ++t) {
                // Numbers the spends 0 to 29,999 so that no fan-out output is used twice. For b =
                // 3 and t = 5, n is 3005, which is output 5 of fan 1.
                const int n = b * 1000 + t;
                CMutableTransaction tx;
                tx.vin.emplace_back(COutPoint{fans[n / 3000]->GetHash(), static_cast<uint32_t>(n % 3000)});
                tx.vout.emplace_back(COIN / 1000, CScript() << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(t)));
                txs.push_back(std::make_shared<const CTransaction>(tx));
            }
            Mine(txs);
        }
        // The clock is needed only while mining; later rows run on their own.
        SetMockTime(0);
    }
};

ChainEnv& SharedChain()
{
    // Other rows select other chains: use the one this was built on.
    SelectBaseParams(ChainType::REGTEST);
    // Built on the first call and kept until the process ends, so the cost of mining is paid once
    // for the sync rows and their ref_ rows.
    static ChainEnv chain;
    return chain;
}

// Times a complete sync of one index type. The pack carries the constructor arguments that differ
// between indexes; the two flags after it are common to them.
template <typename Index, typename... Args>
void SyncIndex(benchmark::State& state, Args... args)
{
    ChainEnv& chain = SharedChain();
    for (auto _ : state) {
        // Wiping and opening the database is start-up work, not sync work.
        state.PauseTiming();
        auto index = std::make_unique<Index>(interfaces::MakeChain(chain.env.node), args..., false, /*f_wipe=*/true);
        if (!index->Init()) std::abort();
        state.ResumeTiming();
        // Returns while the sync is still running on its own thread. The loop below polls until
        // the index reports that it has caught up.
        if (!index->StartBackgroundSync()) std::abort();
        while (!index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
        state.PauseTiming();
        // Guards the result: an index that stopped short of the tip would otherwise show up as a
        // fast sync.
        if (index->GetSummary().best_block_height != chain.Tip()->nHeight) std::abort();
        // Ends the sync thread before the object is destroyed, and closes the database so that the
        // next iteration can open it again.
        index->Stop();
        index.reset();
        state.ResumeTiming();
    }
    // Height plus one, because genesis at height 0 is also a block: a tip at height 9 means 10
    // blocks.
    state.counters["blocks"] = benchmark::Counter(static_cast<double>(chain.Tip()->nHeight + 1) * state.iterations(), benchmark::Counter::kIsRate);
}

// Walks from the tip back to genesis through pprev, whose null value at genesis ends the loop.
void ReadBlocks(benchmark::State& state, bool with_undo)
{
    ChainEnv& chain = SharedChain();
    const node::BlockManager& blockman = chain.env.node.chainman->m_blockman;
    for (auto _ : state) {
        for (const CBlockIndex* index = chain.Tip(); index; index = index->pprev) {
            CBlock block;
            if (!blockman.ReadBlock(block, *index)) std::abort();
            // Genesis is skipped here because no undo data is written for it.
            if (with_undo && index->nHeight > 0) {
                CBlockUndo undo;
                if (!blockman.ReadBlockUndo(undo, *index)) std::abort();
            }
        }
    }
    state.counters["blocks"] = benchmark::Counter(static_cast<double>(chain.Tip()->nHeight + 1) * state.iterations(), benchmark::Counter::kIsRate);
}

void SYNC_TXINDEX(benchmark::State& state) { SyncIndex<TxIndex>(state, size_t{8} << 20); }
void SYNC_TXOSPENDERINDEX(benchmark::State& state) { SyncIndex<TxoSpenderIndex>(state, size_t{8} << 20); }
void SYNC_COINSTATSINDEX(benchmark::State& state) { SyncIndex<CoinStatsIndex>(state, size_t{0}); }
// The only row with two leading arguments: the filter type goes before the cache size, as that
// constructor expects.
void SYNC_BLOCKFILTERINDEX(benchmark::State& state) { SyncIndex<BlockFilterIndex>(state, BlockFilterType::BASIC, size_t{8} << 20); }
void ref_SYNC_READ_BLOCKS(benchmark::State& state) { ReadBlocks(state, false); }
void ref_SYNC_READ_BLOCKS_AND_UNDO(benchmark::State& state) { ReadBlocks(state, true); }

// The sync runs on a background thread, so CPU time of the benchmark thread would miss most of the
// work.
BENCHMARK(SYNC_TXINDEX)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SYNC_TXOSPENDERINDEX)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SYNC_COINSTATSINDEX)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SYNC_BLOCKFILTERINDEX)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ref_SYNC_READ_BLOCKS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ref_SYNC_READ_BLOCKS_AND_UNDO)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(COINSTATS_APPEND)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_COINSTATS_APPEND)->Unit(benchmark::kMillisecond);
BENCHMARK(TXINDEX_FINDTX);
BENCHMARK(ref_TXINDEX_FINDTX);

} // namespace
