// Blockchain RPC. GETBLOCK_HEX runs getblock at verbosity 0 through the
// command table over a stored block of 2000 transactions; its ref_ row reads
// the block's bytes from the file and hex-encodes them. GETBLOCK_JSON_V2 and
// _V3 render the same block as JSON text; their ref_ row serializes the
// decoded block. GETCHAINTIPS lists the tips of a block index of 100000
// entries with 1000 one-block side branches; its ref_ row walks the same
// index once without building anything.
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
#include <vector>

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

// Genesis, a main chain up to height 98999 and 1000 one-block side
// branches, one every 98 heights: 100000 entries. Hashes are counters,
// never checked.
struct TipsEnv : benchnode::RegtestNode {
    CRPCTable table;
    CBlockIndex* genesis;
    std::vector<uint256> added;

    TipsEnv()
    {
        RegisterBlockchainRPCCommands(table);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        LOCK(cs_main);
        auto& index{node.chainman->m_blockman.m_block_index};
        genesis = node.chainman->ActiveTip();
        uint64_t counter{0};
        const auto add = [&](CBlockIndex* prev) {
            uint256 hash;
            ++counter;
            std::memcpy(hash.data(), &counter, sizeof(counter));
            added.push_back(hash);
            CBlockIndex& entry{index.try_emplace(hash).first->second};
            entry.phashBlock = &index.find(hash)->first;
            entry.pprev = prev;
            entry.nHeight = prev->nHeight + 1;
            entry.nChainWork = prev->nChainWork + 2;
            entry.m_chain_tx_count = prev->m_chain_tx_count + 1;
            entry.nStatus = BLOCK_HAVE_DATA;
            entry.RaiseValidity(BLOCK_VALID_SCRIPTS);
            entry.BuildSkip();
            return &entry;
        };
        CBlockIndex* tip{genesis};
        for (int h = 1; h < 99000; ++h) {
            tip = add(tip);
            if (h % 98 == 0 && h <= 98000) add(tip->pprev);
        }
        if (index.size() != 100000) std::abort();
        node.chainman->ActiveChain().SetTip(*tip);
    }
    ~TipsEnv()
    {
        LOCK(cs_main);
        node.chainman->ActiveChain().SetTip(*genesis);
        for (const uint256& hash : added) node.chainman->m_blockman.m_block_index.erase(hash);
    }
};

void GETCHAINTIPS(benchmark::State& state)
{
    TipsEnv env;
    JSONRPCRequest req;
    req.method = "getchaintips";
    req.params.read("[]");
    req.context = &env.node;
    for (auto _ : state) {
        UniValue tips{env.table.execute(req)};
        if (tips.size() != 1001) std::abort();
        benchmark::DoNotOptimize(tips);
    }
}

void ref_GETCHAINTIPS(benchmark::State& state)
{
    TipsEnv env;
    for (auto _ : state) {
        LOCK(cs_main);
        const CChain& active{env.node.chainman->ActiveChain()};
        size_t off_chain{0};
        for (const auto& [_, block] : env.node.chainman->m_blockman.m_block_index) off_chain += !active.Contains(&block);
        benchmark::DoNotOptimize(off_chain);
    }
}

} // namespace

BENCHMARK(GETBLOCK_HEX);
BENCHMARK(ref_GETBLOCK_HEX);
BENCHMARK(GETBLOCK_JSON_V2);
BENCHMARK(GETBLOCK_JSON_V3);
BENCHMARK(ref_GETBLOCK_JSON);
BENCHMARK(GETCHAINTIPS);
BENCHMARK(ref_GETCHAINTIPS);
