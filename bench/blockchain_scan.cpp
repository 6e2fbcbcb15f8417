// The long scans, run through the command table. SCANTXOUTSET looks for
// 1000 scripts among 1000000 coins; its ref_ row walks the same coins
// database with a bare cursor, decoding every record. SCANBLOCKS looks for
// 100 scripts in the basic filters of a chain of 10001 blocks; its ref_ row
// reads the same filters from the index in the same batches and matches
// the same element set against them.
#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <coins.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <txdb.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scan_chain.h"

namespace {

// Measures two RPC scans against direct reads of the data they search. Env builds a regtest node
// in a temporary directory; CoinsEnv fills its coins database and FilterEnv mines a chain and
// indexes its filters. Each of these two is built once per process, on first use, and shared by an
// RPC row and its reference. Both sides derive their scripts from CoinScript, so the expected
// matches are known and a wrong result aborts the program. The filter index runs only between
// Start and Stop, which each filter row calls around its loop.
constexpr uint32_t NUM_COINS{1'000'000};
// Must not exceed NUM_COINS: the stride between wanted coins would become 0, the scripts would
// repeat and the count check would fail.
constexpr uint32_t NUM_WANTED{1000};
constexpr int CHAIN_HEIGHT{10000};
constexpr int OUTPUTS_PER_BLOCK{20};
constexpr int FILTER_WANTED{100};

// Runs each callback on the calling thread before insert returns, so nothing is ever queued and an
// empty flush and a size of 0 are accurate.
struct InlineRunner : util::TaskRunnerInterface {
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

struct QuietNotifications : kernel::Notifications {
};

// The chainstate manager is given references to params, notifications and interrupt. They are
// declared before node so that they outlive it.
struct Env {
    fs::path dir;
    ArgsManager args;
    QuietNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    node::NodeContext node;
    CRPCTable table;

    Env()
    {
        SelectParams(ChainType::REGTEST);
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        // mkdtemp replaces the X characters inside templ itself, so templ holds the real path only
        // from here on.
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        args.ForceSetArg("-datadir", templ);
        node.args = &args;
        // Must exist before the chainstate manager, whose options take a raw pointer to it.
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = *params, .datadir = dir, .notifications = notifications, .signals = node.validation_signals.get()},
            node::BlockManager::Options{.chainparams = *params,
                                        .blocks_dir = dir / "blocks",
                                        .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        {
            LOCK(cs_main);
            Chainstate& cs = node.chainman->InitializeChainstate(nullptr);
            // The coins go to disk, unlike the block tree database above, so both coin rows read
            // through a real on-disk database.
            cs.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            cs.InitCoinsCache(8 << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        // Loading the genesis block only stores it; this step connects it and gives the node an
        // active tip.
        if (!node.chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();
        RegisterBlockchainRPCCommands(table);
        // The warm-up state is process-wide and a second Env may be built later, so it is ended
        // only if still on.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    ~Env()
    {
        // Closes the databases before their directory is removed.
        node.chainman.reset();
        // With an error code the removal does not throw, so a failed clean-up is ignored.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    UniValue Call(const std::string& method, const std::string& params)
    {
        JSONRPCRequest req;
        req.method = method;
        req.params.read(params);
        req.context = &node;
        // RPC errors are thrown as UniValue objects; their text is printed before the abort.
        try {
            return table.execute(req);
        } catch (const UniValue& e) {
            fprintf(stderr, "%s\n", e.write().c_str());
            std::abort();
        }
    }
};

// A version 0 witness program of 20 bytes: i fills the first four and 0x42 the rest, so different
// numbers give different scripts.
CScript CoinScript(uint32_t i)
{
    std::vector<unsigned char> program(20, 0x42);
    std::memcpy(program.data(), &i, sizeof(i));
    return CScript() << OP_0 << program;
}

std::string RawObjects(const std::vector<CScript>& scripts)
{
    std::string objects{"["};
    // The size is above 1 once something follows the opening bracket, so the first object gets no
    // comma. An empty list gives "[]".
    for (const CScript& s : scripts) objects += std::string{objects.size() > 1 ? "," : ""} + "\"raw(" + HexStr(s) + ")\"";
    return objects + "]";
}

struct CoinsEnv : Env {
    CoinsEnv()
    {
        LOCK(cs_main);
        Chainstate& cs{node.chainman->ActiveChainstate()};
        // Flushing after every 100000 coins keeps the cache from holding all of them at once.
        // NUM_COINS must be a multiple of the batch, or the last batch would add too many.
        for (uint32_t from{0}; from < NUM_COINS; from += 100000) {
            for (uint32_t i{from}; i < from + 100000; ++i) {
                uint256 txid;
                std::memcpy(txid.data(), &i, sizeof(i));
                // Keeps the txid of coin 0 from being all zeros.
                txid.data()[31] = 0x5a;
                cs.CoinsTip().AddCoin(COutPoint{Txid::FromUint256(txid), i % 3}, Coin{CTxOut{546 + i, CoinScript(i)}, 0, false}, false);
            }
            // The reference row's cursor reads the database, not the cache above it, so the last
            // batch has to be flushed too.
            cs.ForceFlushStateToDisk();
        }
    }
};

CoinsEnv& TheCoins()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    // The library may call a row several times to settle its iteration count; the static keeps
    // those calls from rebuilding a million coins.
    static CoinsEnv env;
    return env;
}

void SCANTXOUTSET(benchmark::State& state)
{
    CoinsEnv& env{TheCoins()};
    std::vector<CScript> wanted;
    // The stride is 1000, so the wanted coins are 0, 1000 and so on up to 999000, spread evenly
    // over the index range.
    for (uint32_t k{0}; k < NUM_WANTED; ++k) wanted.push_back(CoinScript(k * (NUM_COINS / NUM_WANTED)));
    const std::string params{"[\"start\"," + RawObjects(wanted) + "]"};
    for (auto _ : state) {
        const UniValue result{env.Call("scantxoutset", params)};
        // Each wanted script belongs to exactly one coin, so the match count is exact; the second
        // check proves that the whole set was walked.
        if (result["unspents"].size() != NUM_WANTED || result["txouts"].get_int<uint32_t>() != NUM_COINS) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

void ref_SCANTXOUTSET(benchmark::State& state)
{
    CoinsEnv& env{TheCoins()};
    // The lock covers only fetching the reference, which stays valid because the static
    // environment keeps the chainstate alive.
    CCoinsViewDB& db{*WITH_LOCK(cs_main, return &env.node.chainman->ActiveChainstate().CoinsDB())};
    for (auto _ : state) {
        uint32_t count{0};
        for (auto cursor{db.Cursor()}; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) std::abort();
            benchmark::DoNotOptimize(coin);
            ++count;
        }
        if (count != NUM_COINS) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

// 10001 blocks whose coinbases pay to 20 scripts each, with the basic
// filter index synchronised over them.
struct FilterEnv : Env {
    // Set by Start; the reference row uses it only before its Stop.
    BlockFilterIndex* index{nullptr};

    FilterEnv()
    {
        // Puts the clock 100000 seconds past the end time computed for the chain while the blocks
        // are mined; the real clock returns afterwards.
        SetMockTime(benchutil::ScanChainEndTime(*params, CHAIN_HEIGHT) + 100'000);
        uint32_t next_script{0};
        std::vector<CScript> payees(OUTPUTS_PER_BLOCK);
        for (int h = 1; h <= CHAIN_HEIGHT; ++h) {
            // Block h pays to scripts (h - 1) * 20 to h * 20 - 1, and no script is used twice.
            for (CScript& payee : payees) payee = CoinScript(next_script++);
            benchutil::MineOnTip(*node.chainman, h, payees);
        }
        SetMockTime(0);
        // Built once here; the filters stay on disk between rows.
        Start();
        Stop();
    }
    // Runs before the base destructor, so the index is stopped while the chainstate manager still
    // exists.
    ~FilterEnv() { Stop(); }

    void Start() { index = benchutil::StartBasicFilters(node); }
    void Stop() { benchutil::StopBasicFilters(index); }

    // Scripts of one coinbase output in every hundredth block.
    static std::vector<CScript> Wanted()
    {
        std::vector<CScript> wanted;
        // Steps of 2000 scripts: k = 1 gives script 2000, the first payee of block 101, and k = 99
        // gives script 198000, in block 9901.
        for (int k = 0; k < FILTER_WANTED; ++k) wanted.push_back(CoinScript(uint32_t(k * (CHAIN_HEIGHT / FILTER_WANTED) * OUTPUTS_PER_BLOCK)));
        return wanted;
    }
};

FilterEnv& TheFilters()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static FilterEnv env;
    return env;
}

void SCANBLOCKS(benchmark::State& state)
{
    FilterEnv& env{TheFilters()};
    env.Start();
    const std::string params{"[\"start\"," + RawObjects(FilterEnv::Wanted()) + "]"};
    for (auto _ : state) {
        const UniValue result{env.Call("scanblocks", params)};
        // Basic filters can match falsely but never miss an element, so more than 100 blocks may
        // be reported, but not fewer.
        if (result["relevant_blocks"].size() < FILTER_WANTED || !result["completed"].get_bool()) std::abort();
    }
    env.Stop();
    // The extra one is the genesis block.
    state.SetItemsProcessed(state.iterations() * (CHAIN_HEIGHT + 1));
}

void ref_SCANBLOCKS(benchmark::State& state)
{
    FilterEnv& env{TheFilters()};
    env.Start();
    GCSFilter::ElementSet elements;
    for (const CScript& s : FilterEnv::Wanted()) elements.emplace(s.begin(), s.end());
    const CChain& chain{*WITH_LOCK(cs_main, return &env.node.chainman->ActiveChain())};
    std::vector<BlockFilter> filters;
    for (auto _ : state) {
        size_t matches{0};
        // Heights are taken in ranges of 10001. With a top height of 10000 the loop runs once,
        // from 0 to 10000; the min matters only for chains whose last range is shorter.
        for (int first = 0; first <= CHAIN_HEIGHT; first += 10001) {
            const CBlockIndex* last{WITH_LOCK(cs_main, return chain[std::min(first + 10000, CHAIN_HEIGHT)])};
            if (!env.index->LookupFilterRange(first, last, filters)) std::abort();
            // Elements are raw script bytes, and a block counts once however many of them its
            // filter matches.
            for (const BlockFilter& f : filters) matches += f.GetFilter().MatchAny(elements);
        }
        if (matches < FILTER_WANTED) std::abort();
    }
    env.Stop();
    state.SetItemsProcessed(state.iterations() * (CHAIN_HEIGHT + 1));
}

} // namespace

BENCHMARK(SCANTXOUTSET)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_SCANTXOUTSET)->Unit(benchmark::kMillisecond);
BENCHMARK(SCANBLOCKS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_SCANBLOCKS)->Unit(benchmark::kMillisecond);
