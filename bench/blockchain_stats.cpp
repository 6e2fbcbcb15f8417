// Block statistics. GETBLOCKSTATS runs getblockstats with every statistic
// through the command table over a stored block of 2000 transactions with
// two witness inputs each and its undo data; its ref_ row reads and decodes
// the same block and undo data, the part of the work no statistic can skip.
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <undo.h>

#include "regtest_node.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Env : benchnode::RegtestNode {
    CRPCTable table;
    CBlock block;
    FlatFilePos pos;
    CBlockIndex* index;

    Env()
    {
        CBlockUndo undo;
        index = StoreFullBlock(block, pos, &undo);
        RegisterBlockchainRPCCommands(table);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
};

void GETBLOCKSTATS(benchmark::State& state)
{
    Env env;
    JSONRPCRequest req;
    req.method = "getblockstats";
    req.params.read("[\"" + env.block.GetHash().GetHex() + "\"]");
    req.context = &env.node;
    for (auto _ : state) {
        try {
            UniValue stats{env.table.execute(req)};
            if (stats.find_value("ins").get_int<int>() != 4000) std::abort();
            benchmark::DoNotOptimize(stats);
        } catch (const UniValue& e) {
            fprintf(stderr, "%s\n", e.write().c_str());
            std::abort();
        }
    }
}

void ref_GETBLOCKSTATS(benchmark::State& state)
{
    Env env;
    const node::BlockManager& blockman{env.node.chainman->m_blockman};
    for (auto _ : state) {
        CBlock block;
        CBlockUndo undo;
        if (!blockman.ReadBlock(block, *env.index) || !blockman.ReadBlockUndo(undo, *env.index)) std::abort();
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(undo);
    }
}

} // namespace

BENCHMARK(GETBLOCKSTATS)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_GETBLOCKSTATS)->Unit(benchmark::kMillisecond);
