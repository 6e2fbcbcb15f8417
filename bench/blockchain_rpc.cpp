// Blockchain RPC. GETBLOCK_HEX runs getblock at verbosity 0 through the
// command table over a stored block of 2000 transactions; its ref_ row reads
// the block's bytes from the file and hex-encodes them. GETBLOCK_JSON_V2 and
// _V3 render the same block as JSON text; their ref_ row serializes the
// decoded block.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct QuietNotifications : kernel::Notifications {
};

// A regtest node whose block index holds one stored block on genesis. The
// block is never connected, so it needs no valid spends.
struct Env {
    fs::path dir;
    QuietNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    node::NodeContext node;
    CRPCTable table;
    CBlock block;
    FlatFilePos pos;

    Env()
    {
        SelectParams(ChainType::REGTEST);
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = *params, .datadir = dir, .notifications = notifications},
            node::BlockManager::Options{.chainparams = *params,
                                        .blocks_dir = dir / "blocks",
                                        .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        {
            LOCK(cs_main);
            Chainstate& cs = node.chainman->InitializeChainstate(nullptr);
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(1 << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        if (!node.chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();
        RegisterBlockchainRPCCommands(table);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();

        const CBlockIndex* genesis{WITH_LOCK(cs_main, return node.chainman->ActiveTip())};
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig = CScript() << OP_1 << OP_0;
        cb.vout.emplace_back(50 * COIN, CScript() << OP_1);
        block.vtx.push_back(std::make_shared<const CTransaction>(cb));
        for (uint32_t t = 0; t < 2000; ++t) {
            CMutableTransaction tx;
            for (uint32_t i = 0; i < 2; ++i) {
                uint256 h;
                std::memcpy(h.data(), &t, sizeof(t));
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(h), i});
                tx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 2)};
            }
            for (uint32_t o = 0; o < 2; ++o) tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, o));
            block.vtx.push_back(std::make_shared<const CTransaction>(tx));
        }
        block.nVersion = 4;
        block.hashPrevBlock = genesis->GetBlockHash();
        block.nTime = genesis->nTime + 1;
        block.nBits = GetNextWorkRequired(genesis, block, node.chainman->GetConsensus());
        block.hashMerkleRoot = BlockMerkleRoot(block);
        while (!CheckProofOfWork(block.GetHash(), block.nBits, node.chainman->GetConsensus())) ++block.nNonce;
        const CBlockHeader header{block};
        if (!node.chainman->ProcessNewBlockHeaders({&header, 1}, true, state)) std::abort();
        pos = node.chainman->m_blockman.WriteBlock(block, 1);
        if (pos.IsNull()) std::abort();
        LOCK(cs_main);
        CBlockIndex* index{node.chainman->m_blockman.LookupBlockIndex(block.GetHash())};
        index->nFile = pos.nFile;
        index->nDataPos = pos.nPos;
        index->nStatus |= BLOCK_HAVE_DATA;
    }
    ~Env()
    {
        node.chainman.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Aborts with the error text when the call fails.
    UniValue Call(const JSONRPCRequest& req) const
    {
        try {
            return table.execute(req);
        } catch (const UniValue& e) {
            fprintf(stderr, "%s\n", e.write().c_str());
            std::abort();
        }
    }
    JSONRPCRequest Request(int verbosity)
    {
        JSONRPCRequest req;
        req.method = "getblock";
        req.params.read("[\"" + block.GetHash().GetHex() + "\", " + std::to_string(verbosity) + "]");
        req.context = &node;
        return req;
    }
};

void GetBlockJson(benchmark::State& state, int verbosity)
{
    Env env;
    const JSONRPCRequest req{env.Request(verbosity)};
    for (auto _ : state) {
        std::string text{env.Call(req).write()};
        benchmark::DoNotOptimize(text);
    }
}

void GETBLOCK_HEX(benchmark::State& state)
{
    Env env;
    const JSONRPCRequest req{env.Request(0)};
    for (auto _ : state) {
        UniValue hex{env.Call(req)};
        benchmark::DoNotOptimize(hex);
    }
}

void ref_GETBLOCK_HEX(benchmark::State& state)
{
    Env env;
    for (auto _ : state) {
        auto data{env.node.chainman->m_blockman.ReadRawBlock(env.pos)};
        std::string hex{HexStr(std::span{reinterpret_cast<const uint8_t*>(data->data()), data->size()})};
        benchmark::DoNotOptimize(hex);
    }
}

void GETBLOCK_JSON_V2(benchmark::State& state) { GetBlockJson(state, 2); }
void GETBLOCK_JSON_V3(benchmark::State& state) { GetBlockJson(state, 3); }

void ref_GETBLOCK_JSON(benchmark::State& state)
{
    Env env;
    for (auto _ : state) {
        DataStream ss;
        ss << TX_SER_WITH_WITNESS(env.block);
        benchmark::DoNotOptimize(ss);
    }
}

} // namespace

BENCHMARK(GETBLOCK_HEX);
BENCHMARK(ref_GETBLOCK_HEX);
BENCHMARK(GETBLOCK_JSON_V2);
BENCHMARK(GETBLOCK_JSON_V3);
BENCHMARK(ref_GETBLOCK_JSON);
