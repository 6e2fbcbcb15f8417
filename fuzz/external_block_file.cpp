// Block files from outside (-loadblock) and the node's own files during a
// reindex: the input becomes the file, read by LoadExternalBlockFile into a
// fresh regtest chain state. Garbage, bad lengths and undecodable records
// must be skipped; nothing may crash, and the block index must stay
// consistent (checked after every acceptance).
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "fuzz.h"
#include "temp_dir.h"

namespace {
struct Env {
    fs::path dir;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    kernel::Notifications notifications;
};
Env* g_env{nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_env = new Env{};
    g_env->dir = FuzzTempDir("veltrix_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_env) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    const bool reindex{in.Bool()};
    const auto bytes{in.RemainingBytes()};
    std::error_code ec;
    fs::remove_all(g_env->dir / "blocks", ec);
    fs::create_directories(g_env->dir / "blocks");

    util::SignalInterrupt interrupt;
    ChainstateManager chainman{interrupt,
                               ChainstateManager::Options{.chainparams = *g_env->params, .datadir = g_env->dir, .check_block_index = 1,
                                                          .notifications = g_env->notifications},
                               node::BlockManager::Options{.chainparams = *g_env->params, .use_xor = false,
                                                           .blocks_dir = g_env->dir / "blocks", .notifications = g_env->notifications,
                                                           .block_tree_db_params = DBParams{.path = g_env->dir / "index", .cache_bytes = 1 << 16, .in_memory = true}}};
    {
        LOCK(cs_main);
        Chainstate& cs = chainman.InitializeChainstate(nullptr);
        cs.InitCoinsDB(1 << 16, /*in_memory=*/true, /*should_wipe=*/false);
        cs.InitCoinsCache(1 << 20);
        if (!cs.LoadGenesisBlock()) __builtin_trap();
    }
    // A reindex reads one of the node's own files in place.
    const fs::path path{reindex ? g_env->dir / "blocks" / "blk00009.dat" : g_env->dir / "import.dat"};
    {
        std::ofstream f{path, std::ios::binary | std::ios::trunc};
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    if (file.IsNull()) __builtin_trap();
    if (reindex) {
        FlatFilePos pos{9, 0};
        std::multimap<uint256, FlatFilePos> unknown_parent;
        chainman.LoadExternalBlockFile(file, &pos, &unknown_parent);
    } else {
        chainman.LoadExternalBlockFile(file);
    }
    return 0;
}
