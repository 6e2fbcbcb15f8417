// UTXO snapshot files: the input is read as a snapshot header, or as the
// coins section after a header naming a known base block, and loaded into
// an in-memory regtest node. Bad headers must throw their failure, bad coin
// data must be refused, and every refusal must leave the node with its one
// chain state; nothing may crash.
#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/utxo_snapshot.h>
#include <pow.h>
#include <streams.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz.h"
#include "temp_dir.h"

namespace {
struct SnapshotParams : CChainParams {
    explicit SnapshotParams(const CChainParams& base) : CChainParams(base) {}
    void SetEntry(const AssumeutxoData& entry) { assumeutxoData = {entry}; }
};

struct Env {
    fs::path dir;
    std::unique_ptr<SnapshotParams> params;
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<ChainstateManager> chainman;
    uint256 base;
};
Env* g_env{nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_env = new Env{};
    g_env->dir = FuzzTempDir("veltrix_fuzz");
    g_env->params = std::make_unique<SnapshotParams>(*CChainParams::RegTest({}));
    // The base: a header on genesis.
    const CBlock& genesis = g_env->params->GetGenesisBlock();
    CBlockHeader header;
    header.nVersion = 4;
    header.hashPrevBlock = genesis.GetHash();
    header.hashMerkleRoot = *uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001");
    header.nTime = genesis.nTime + 600;
    header.nBits = genesis.nBits;
    while (!CheckProofOfWork(header.GetHash(), header.nBits, g_env->params->GetConsensus())) ++header.nNonce;
    g_env->base = header.GetHash();
    g_env->params->SetEntry({1, header.hashMerkleRoot, 2, g_env->base});

    g_env->chainman = std::make_unique<ChainstateManager>(
        g_env->interrupt,
        ChainstateManager::Options{.chainparams = *g_env->params, .datadir = g_env->dir, .check_block_index = 1,
                                   .notifications = g_env->notifications},
        node::BlockManager::Options{.chainparams = *g_env->params, .use_xor = false, .blocks_dir = g_env->dir / "blocks",
                                    .notifications = g_env->notifications,
                                    .block_tree_db_params = DBParams{.path = g_env->dir / "index", .cache_bytes = 1 << 16, .in_memory = true}});
    {
        LOCK(cs_main);
        Chainstate& cs = g_env->chainman->InitializeChainstate(nullptr);
        cs.InitCoinsDB(1 << 16, /*in_memory=*/true, /*should_wipe=*/false);
        cs.InitCoinsCache(1 << 20);
        if (!cs.LoadGenesisBlock()) std::abort();
    }
    BlockValidationState state;
    if (!g_env->chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();
    if (!g_env->chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{header}, true, state)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_env) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    const bool raw_header{in.Bool()};
    const uint64_t coins_count{in.IntegralInRange<uint64_t>(0, 64)};
    const auto bytes{in.RemainingBytes()};
    const fs::path path{g_env->dir / "snapshot.dat"};
    {
        std::ofstream f{path, std::ios::binary | std::ios::trunc};
        if (!raw_header) {
            DataStream header;
            header << node::SnapshotMetadata{g_env->params->GetMessageStart(), g_env->base, coins_count};
            f.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        }
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    node::SnapshotMetadata metadata{g_env->params->GetMessageStart()};
    try {
        file >> metadata;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    // The entry's hash matches no coin set: every load must be refused.
    if (g_env->chainman->ActivateSnapshot(file, metadata, /*in_memory=*/true)) __builtin_trap();
    if (WITH_LOCK(cs_main, return g_env->chainman->m_chainstates.size()) != 1) __builtin_trap();
    return 0;
}
