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

#include "regtest_node.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The stored block of 2000 transactions, with the blockchain commands.
struct Env : benchnode::StoredBlockNode {
    CRPCTable table;

    Env() : StoredBlockNode(2000)
    {
        RegisterBlockchainRPCCommands(table);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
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
