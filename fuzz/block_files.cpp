// Damaged block and undo files: the input becomes the bytes of blk00000.dat
// or rev00000.dat, then a block (whole or a byte range) or an undo record is
// read at a chosen position. Reads must fail cleanly, never crash.
#include <chain.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <undo.h>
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
// One BlockManager serves the whole process while the file under it is replaced for each input.
// The first input values choose the kind of record, the position and the range, and the rest
// becomes the file. Blocks are read by file position, undo data through a hand-made index entry.
// The members that blockman is built from are declared before it, so they would outlive it.
struct Env {
    fs::path dir;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<node::BlockManager> blockman;
};
Env* g_env{nullptr};

// Truncating removes what a longer earlier input left behind. The stream closes on return, so the
// bytes are in the file before the reader opens it.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f{path, std::ios::binary | std::ios::trunc};
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Assigned before the manager is made, because its options refer to members of this object.
    g_env = new Env{};
    g_env->dir = FuzzTempDir("veltrix_fuzz");
    g_env->blockman = std::make_unique<node::BlockManager>(
        g_env->interrupt,
        node::BlockManager::Options{
            .chainparams = *g_env->params,
            .use_xor = false,
            .blocks_dir = g_env->dir / "blocks",
            .notifications = g_env->notifications,
            .block_tree_db_params = DBParams{.path = g_env->dir / "index", .cache_bytes = 1 << 16, .in_memory = true},
        });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_env) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    const bool undo{in.Bool()};
    // The position may lie past the end of a short file, which the reader has to refuse.
    const uint32_t pos{in.IntegralInRange<uint32_t>(0, 4096)};
    const bool ranged{in.Bool()};
    const uint64_t offset{in.Integral<uint16_t>()};
    const uint64_t length{in.Integral<uint16_t>()};
    const auto bytes{in.RemainingBytes()};
    node::BlockManager& blockman{*g_env->blockman};
    if (!undo) {
        WriteFile(g_env->dir / "blocks" / "blk00000.dat", bytes);
        CBlock block;
        (void)blockman.ReadBlock(block, FlatFilePos{0, pos}, std::nullopt);
        if (ranged) (void)blockman.ReadRawBlock(FlatFilePos{0, pos}, std::pair{offset, length});
        return 0;
    }
    WriteFile(g_env->dir / "blocks" / "rev00000.dat", bytes);
    // Reading undo data needs a block with a parent, as the parent's hash goes into the checksum.
    // phashBlock only points at the hash, so parent_hash has to live through the read.
    CBlockIndex parent;
    const uint256 parent_hash{};
    parent.phashBlock = &parent_hash;
    CBlockIndex entry;
    entry.pprev = &parent;
    // Without this flag the entry reports no undo position and the file would not be read. File
    // number 0 matches rev00000.dat.
    entry.nStatus = BLOCK_HAVE_UNDO;
    entry.nFile = 0;
    entry.nUndoPos = pos;
    CBlockUndo blockundo;
    (void)blockman.ReadBlockUndo(blockundo, entry);
    return 0;
}
