// Loading a UTXO snapshot of 200k coins: reading and checking the file,
// filling the coins cache, writing the snapshot database and hashing it,
// in coins per second. ref_SnapshotBareDbWrite puts the same coins from
// memory into a bare coins database: the floor of the load without the
// file, the checks and the hash.
#include "coin_fixture.h"

#include <coins.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/utxo_snapshot.h>
#include <pow.h>
#include <streams.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using benchcoins::NthOutpoint;

// Times the load of a generated snapshot file into a new chainstate, and the write of the same
// coins straight into a database. TheSetup() builds the shared state once: a temporary directory,
// regtest parameters, a mined header on top of genesis and the snapshot file. SnapshotLoad first
// runs an untimed probe to learn the content hash the parameters must hold, then loads into a new
// directory each round. The reference row generates its coins with NthOutpoint and NthCoin instead
// of reading the file.
constexpr uint32_t NUM_COINS{200'000};

struct SnapshotParams : CChainParams {
    explicit SnapshotParams(const CChainParams& base) : CChainParams(base) {}
    // Replaces the whole list, so a second call drops the earlier entry.
    void SetEntry(const AssumeutxoData& entry) { assumeutxoData = {entry}; }
};

Coin NthCoin(uint32_t i)
{
    CScript script;
    // The 20 program bytes all equal i modulo 256, so scripts repeat while amounts differ: coin
    // 300 has bytes of 44 and an amount of 846.
    script << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
    return Coin{CTxOut{546 + i, script}, 1, false};
}

struct Setup {
    fs::path dir;
    std::unique_ptr<SnapshotParams> params;
    CBlockHeader header;
    fs::path file;
    kernel::Notifications notifications;

    Setup()
    {
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        // mkdtemp replaces the X characters in place, so templ holds the real name afterwards.
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        params = std::make_unique<SnapshotParams>(*CChainParams::RegTest({}));
        const CBlock& genesis = params->GetGenesisBlock();
        // Only a header is made for height 1, with no block body behind it.
        header.nVersion = 4;
        header.hashPrevBlock = genesis.GetHash();
        header.nTime = genesis.nTime + 600;
        header.nBits = genesis.nBits;
        while (!CheckProofOfWork(header.GetHash(), header.nBits, params->GetConsensus())) ++header.nNonce;
        DataStream out;
        out << node::SnapshotMetadata{params->GetMessageStart(), header.GetHash(), NUM_COINS};
        // Each group is a txid, a coin count, then an index and a coin for each. Coins i and i + 1
        // go under one txid, so NthOutpoint must give both the same hash and NUM_COINS must be
        // even.
        for (uint32_t i = 0; i < NUM_COINS; i += 2) {
            out << NthOutpoint(i).hash;
            WriteCompactSize(out, 2);
            for (uint32_t j = i; j < i + 2; ++j) {
                WriteCompactSize(out, NthOutpoint(j).n);
                out << NthCoin(j);
            }
        }
        file = dir / "snapshot.dat";
        AutoFile f{fsbridge::fopen(file, "wb")};
        f.write(std::span{out});
        // Buffered data may be written only at close, so a full disk can first show up here.
        if (f.fclose() != 0) std::abort();
    }
    ~Setup()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }

    // A node with genesis and the base header; the result of one load.
    util::Result<CBlockIndex*> LoadOnce(const fs::path& datadir)
    {
        // Declared before chainman, which refers to it and must be destroyed first.
        util::SignalInterrupt interrupt;
        ChainstateManager chainman{interrupt,
                                   ChainstateManager::Options{.chainparams = *params, .datadir = datadir, .notifications = notifications},
                                   node::BlockManager::Options{.chainparams = *params, .blocks_dir = datadir / "blocks", .notifications = notifications,
                                                               .block_tree_db_params = DBParams{.path = datadir / "index", .cache_bytes = 1 << 20, .in_memory = true}}};
        {
            LOCK(cs_main);
            Chainstate& cs = chainman.InitializeChainstate(nullptr);
            cs.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/true);
            cs.InitCoinsCache(size_t{512} << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        chainman.ActiveChainstate().ActivateBestChain(state);
        // The snapshot names its base block by hash, and activation refuses it unless that header
        // is already in the block index.
        chainman.ProcessNewBlockHeaders(std::vector<CBlockHeader>{header}, true, state);
        AutoFile f{fsbridge::fopen(file, "rb")};
        node::SnapshotMetadata metadata{params->GetMessageStart()};
        // Leaves the file at the first coin, where ActivateSnapshot goes on reading.
        f >> metadata;
        // The block index belongs to chainman, which is gone after the return, so callers may only
        // test for success or read the error.
        return chainman.ActivateSnapshot(f, metadata, /*in_memory=*/false);
    }
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

void SnapshotLoad(benchmark::State& state)
{
    Setup& s{TheSetup()};
    // The hash of these coins is the one a refusal names; then the entry
    // holds it and every timed load succeeds.
    static bool entry_set{false};
    // The benchmark library can call this function several times while it picks an iteration
    // count; one probe is enough.
    if (!entry_set) {
        s.params->SetEntry({1, uint256{}, 2, s.header.GetHash()});
        const std::string error{util::ErrorString(s.LoadOnce(s.dir / "probe")).original};
        // Takes the last 64 characters, the hex form of a 32-byte hash, so this depends on the
        // error text ending with the computed hash.
        s.params->SetEntry({1, *uint256::FromHex(error.substr(error.size() - 64)), 2, s.header.GetHash()});
        entry_set = true;
    }
    int run{0};
    for (auto _ : state) {
        const fs::path datadir{s.dir / fs::PathFromUtf8("run" + std::to_string(run++))};
        if (!s.LoadOnce(datadir)) {
            state.SkipWithError("load failed");
            break;
        }
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(datadir, ec);
        state.ResumeTiming();
    }
    // kIsRate divides by the elapsed time: 5 loads in 2 seconds give 500,000 coins per second.
    state.counters["coins/s"] = benchmark::Counter(double(NUM_COINS) * state.iterations(), benchmark::Counter::kIsRate);
}

void ref_SnapshotBareDbWrite(benchmark::State& state)
{
    Setup& s{TheSetup()};
    int run{0};
    for (auto _ : state) {
        const fs::path path{s.dir / fs::PathFromUtf8("bare" + std::to_string(run++))};
        {
            // The inner block closes the database before its directory is removed, and the close
            // counts as measured time.
            CCoinsViewDB db{DBParams{.path = path, .cache_bytes = 8 << 20, .obfuscate_values = true}, CoinsDBOptions{}};
            CCoinsViewCache cache{&db};
            // Skips the check for an existing coin, so the outpoints must be distinct.
            for (uint32_t i = 0; i < NUM_COINS; ++i) cache.EmplaceCoinUnchecked(NthOutpoint(i), NthCoin(i));
            // Must come before Flush(), as the database write needs a best block hash.
            cache.SetBestBlock(s.header.GetHash());
            cache.Flush();
        }
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(path, ec);
        state.ResumeTiming();
    }
    state.counters["coins/s"] = benchmark::Counter(double(NUM_COINS) * state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(SnapshotLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_SnapshotBareDbWrite)->Unit(benchmark::kMillisecond);
