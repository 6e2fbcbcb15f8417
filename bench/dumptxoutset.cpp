// dumptxoutset "latest" over a chain state of 1M coins (two outputs per
// transaction), through the command table as a client calls it: flush,
// statistics walk with the serialized hash, the cursor walk writing the
// file, sync and rename. ref_DumpTxOutSetBareWalks is the floor: one bare
// cursor walk hashing the serialized coin records and one writing the same
// file bytes, synced the same way. DumpTxOutSetLocked is the part done
// under cs_main (flush, statistics walk, cursor), which blocks validation.
#include "coin_fixture.h"

#include "regtest_node.h"

#include <addrman.h>
#include <common/args.h>
#include <kernel/coinstats.h>
#include <net.h>
#include <netgroup.h>
#include <node/utxo_snapshot.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_snapshot.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

using benchcoins::NthCoin;
using benchcoins::NthOutpoint;

// Must be a multiple of the 100000-coin batch used to fill the database. With 1050000 the last
// batch would still be written whole, leaving 1100000 coins, and the count check in DumpTxOutSet
// would stop the row.
constexpr uint32_t NUM_COINS{1'000'000};

// A regtest node with its coins database filled and the blockchain commands registered, shared by
// all three rows. The address manager refers to netgroup, so netgroup has to be declared before
// it.
struct DumpEnv : benchnode::RegtestNode {
    ArgsManager args;
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CRPCTable table;

    DumpEnv()
    {
        args.ForceSetArg("-datadir", fs::PathToUtf8(dir));
        node.args = &args;
        // The dump is written straight into this directory, so it has to exist before the first
        // call.
        fs::create_directories(args.GetDataDirNet());
        node.connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, *params);
        RegisterBlockchainRPCCommands(table);
        // The command table refuses calls during warmup. That state belongs to the whole process,
        // so it is ended only if nothing else has done so yet.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        LOCK(cs_main);
        Chainstate& cs{node.chainman->ActiveChainstate()};
        for (uint32_t from{0}; from < NUM_COINS; from += 100000) {
            // A new cache per batch limits the memory held to 100000 coins at a time; ten batches
            // fill the database.
            CCoinsViewCache cache{&cs.CoinsDB()};
            for (uint32_t i{from}; i < from + 100000; ++i) cache.AddCoin(NthOutpoint(i), NthCoin(i), false);
            // Flush hands the best block down together with the coins, so it is set to the tip
            // first to keep the database in step with the chain.
            cache.SetBestBlock(cs.m_chain.Tip()->GetBlockHash());
            cache.Flush();
        }
    }
    // The connection manager refers to addrman and netgroup, which are destroyed before the base
    // part that holds node, so it has to go first.
    ~DumpEnv() { node.connman.reset(); }

    // Must name the same file as the relative path in the request, or RemoveOutput would leave the
    // old dump in place.
    fs::path File() { return args.GetDataDirNet() / "bench.dat"; }
};

DumpEnv& Env()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    // Built on the first call and kept until exit, so the million coins are written once and not
    // for every row.
    static DumpEnv env;
    return env;
}

// Deletes the last dump off the clock, since dumptxoutset refuses to overwrite a file. The error
// code makes a missing file, as on the first run, harmless.
void RemoveOutput(benchmark::State& state, const fs::path& file)
{
    state.PauseTiming();
    std::error_code ec;
    fs::remove(file, ec);
    state.ResumeTiming();
}

void DumpTxOutSet(benchmark::State& state)
{
    DumpEnv& env{Env()};
    for (auto _ : state) {
        RemoveOutput(state, env.File());
        JSONRPCRequest req;
        req.method = "dumptxoutset";
        req.params.read(R"(["bench.dat", "latest"])");
        req.context = &env.node;
        const UniValue reply{env.table.execute(req)};
        if (reply["coins_written"].get_int<uint32_t>() != NUM_COINS) {
            state.SkipWithError("short dump");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

void DumpTxOutSetLocked(benchmark::State& state)
{
    DumpEnv& env{Env()};
    for (auto _ : state) {
        // Declared before prepared, so the cursor inside prepared is released while the lock is
        // still held.
        LOCK(cs_main);
        PreparedUTXOSnapshot prepared{PrepareUTXOSnapshot(env.node.chainman->ActiveChainstate(), [] {})};
        benchmark::DoNotOptimize(prepared.stats.utxo_hash);
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

void ref_DumpTxOutSetBareWalks(benchmark::State& state)
{
    DumpEnv& env{Env()};
    // The lock covers only fetching the reference; std::ref carries it out of the macro without
    // copying the database object. The walks below run without cs_main.
    CCoinsViewDB& db{WITH_LOCK(cs_main, return std::ref(env.node.chainman->ActiveChainstate().CoinsDB())).get()};
    const fs::path file{env.File()};
    for (auto _ : state) {
        RemoveOutput(state, file);
        bool good{true};
        HashWriter hasher;
        for (auto cursor{db.Cursor()}; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) {
                good = false;
                break;
            }
            kernel::SerializeCoinForHash(hasher, key, coin);
        }
        if (!good) {
            state.SkipWithError("bad record");
            break;
        }
        benchmark::DoNotOptimize(hasher.GetHash());

        AutoFile out{fsbridge::fopen(file, "wb")};
        // The null hash stands where the base block hash goes, so the header keeps its length.
        out << node::SnapshotMetadata{env.params->GetMessageStart(), uint256{}, NUM_COINS};
        Txid last;
        // Outputs of the current transaction. The cursor returns keys ordered by txid, so those
        // sharing one arrive together.
        std::vector<std::pair<uint32_t, Coin>> group;
        for (auto cursor{db.Cursor()}; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) {
                good = false;
                break;
            }
            // With keys A:0, A:1, B:0 nothing is written until B:0 arrives; then A, the count 2
            // and both coins go out. The empty check stops the first key from writing a group for
            // the null txid.
            if (key.hash != last && !group.empty()) {
                out << last;
                WriteCompactSize(out, group.size());
                for (const auto& [n, c] : group) {
                    WriteCompactSize(out, n);
                    out << c;
                }
                group.clear();
            }
            last = key.hash;
            group.emplace_back(key.n, std::move(coin));
        }
        // The break above leaves only the cursor loop, so the flag carries the failure out to the
        // benchmark loop.
        if (!good) {
            state.SkipWithError("bad record");
            break;
        }
        // No later txid follows the last group to trigger its write, so it is written here.
        out << last;
        WriteCompactSize(out, group.size());
        for (const auto& [n, c] : group) {
            WriteCompactSize(out, n);
            out << c;
        }
        // Commit syncs the data to disk inside the timed part, and the close is checked because it
        // can also report a failed write.
        if (!out.Commit() || out.fclose() != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

} // namespace

BENCHMARK(DumpTxOutSet)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_DumpTxOutSetBareWalks)->Unit(benchmark::kMillisecond);
BENCHMARK(DumpTxOutSetLocked)->Unit(benchmark::kMillisecond);
