// Pruning: the -prune option's limits; manual pruning removes the oldest
// block and undo files but never one within the last 288 blocks, under a
// prune lock or the newest file; automatic pruning removes oldest first
// only until usage is back under the target; files a crash left behind
// between the index write and their deletion go at the next start; a pruned
// node keeps validating.
#include "node_fixture.h"

#include <common/args.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <logging.h>
#include <node/blockmanager_args.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

using namespace testlib;
using node::PRUNE_TARGET_MANUAL;

namespace {

TEST(PruneTest, PruneOption)
{
    struct Case {
        std::vector<const char*> argv;
        std::optional<uint64_t> target; // nothing: an error
        const char* error;
    };
    const Case cases[] = {
        {{"x"}, 7, ""}, // absent: unchanged
        {{"x", "-prune=0"}, 0, ""},
        {{"x", "-prune=1"}, PRUNE_TARGET_MANUAL, ""},
        {{"x", "-prune=549"}, std::nullopt, "Prune configured below the minimum of 550 MiB.  Please use a higher number."},
        {{"x", "-prune=550"}, 576716800, ""},
        {{"x", "-prune=-1"}, std::nullopt, "Prune cannot be configured with a negative value."},
        // Saturates short of the manual value instead of wrapping.
        {{"x", "-prune=9223372036854775807"}, PRUNE_TARGET_MANUAL - 1, ""},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        for (const char* name : {"-prune", "-fastprune", "-blocksxor", "-forcecompactdb"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        }
        std::string error;
        ASSERT_TRUE(args.ParseParameters(int(c.argv.size()), c.argv.data(), error)) << error;
        RecordingNotifications notifications;
        node::BlockManager::Options opts{.chainparams = RegtestParams(), .prune_target = 7, .blocks_dir = "x", .notifications = notifications,
                                         .block_tree_db_params = DBParams{.path = "x", .cache_bytes = 0}};
        const auto result = node::ApplyArgsManOptions(args, opts);
        ASSERT_EQ(bool(result), c.target.has_value()) << c.argv.back();
        if (c.target) {
            EXPECT_EQ(opts.prune_target, *c.target) << c.argv.back();
        } else {
            EXPECT_EQ(util::ErrorString(result).original, c.error);
        }
    }
    ArgsManager args;
    for (const char* name : {"-fastprune", "-blocksxor", "-forcecompactdb"}) args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
    const char* argv[] = {"x", "-fastprune", "-blocksxor=0", "-forcecompactdb"};
    std::string error;
    ASSERT_TRUE(args.ParseParameters(4, argv, error));
    RecordingNotifications notifications;
    node::BlockManager::Options opts{.chainparams = RegtestParams(), .blocks_dir = "x", .notifications = notifications,
                                     .block_tree_db_params = DBParams{.path = "x", .cache_bytes = 0}};
    ASSERT_TRUE(node::ApplyArgsManOptions(args, opts));
    EXPECT_TRUE(opts.fast_prune);
    EXPECT_FALSE(opts.use_xor);
    EXPECT_TRUE(opts.block_tree_db_params.db_options.force_compact);
}

const CChainParams& FastPruneParams()
{
    static const auto params{CChainParams::RegTest({.fast_prune = true})};
    return *params;
}

bool HaveFile(const fs::path& dir, const char* prefix, int n)
{
    return fs::exists(dir / "blocks" / fs::PathFromUtf8(tinyformat::format("%s%05u.dat", prefix, n)));
}

// Every block above `height` still has its data and undo data.
void ExpectKeptAbove(DiskNode& node, int height)
{
    LOCK(cs_main);
    for (const CBlockIndex* p = node.Tip(); p && p->nHeight > height; p = p->pprev) {
        ASSERT_TRUE(p->nStatus & BLOCK_HAVE_DATA) << p->nHeight;
        ASSERT_TRUE(p->nStatus & BLOCK_HAVE_UNDO) << p->nHeight;
    }
}

TEST(PruneTest, ManualPruneKeepsWindowAndLocks)
{
    TempDir dir;
    const NodeConfig cfg{.datadir = dir.path(), .params = &FastPruneParams(), .prune_target = PRUNE_TARGET_MANUAL, .fast_prune = true};
    {
        DiskNode node{cfg};
        ASSERT_TRUE(node.Ok());
        // About 208 blocks fill a file: 0..232, 233..440, 441..648, 649..
        node.Extend(760);
        auto& bm = node.chainman->m_blockman;
        const int files = WITH_LOCK(cs_main, return bm.MaxBlockfileNum()) + 1;
        ASSERT_EQ(files, 4);
        EXPECT_FALSE(WITH_LOCK(cs_main, return bm.IsBlockPruned(*node.Tip()->GetAncestor(1))));

        // An index that still needs height 250 holds pruning at 239: only
        // the first file lies below.
        WITH_LOCK(cs_main, bm.UpdatePruneLock("txindex", {250}));
        PruneBlockFilesManual(node.Active(), 1000);
        EXPECT_FALSE(HaveFile(dir.path(), "blk", 0));
        EXPECT_FALSE(HaveFile(dir.path(), "rev", 0));
        EXPECT_TRUE(HaveFile(dir.path(), "blk", 1));
        ExpectKeptAbove(node, 232);
        EXPECT_TRUE(WITH_LOCK(cs_main, return bm.IsBlockPruned(*node.Tip()->GetAncestor(1))));
        EXPECT_TRUE(bm.m_have_pruned);
        bool flag{false};
        EXPECT_TRUE(bm.m_block_tree_db->ReadFlag("prunedblockfiles", flag) && flag);

        // Without the lock the last 288 blocks and the newest file remain.
        WITH_LOCK(cs_main, bm.UpdatePruneLock("txindex", {}));
        PruneBlockFilesManual(node.Active(), 1000);
        // 760 - 288 = 472 lies inside the third file, which stays.
        ExpectKeptAbove(node, 760 - 288);
        EXPECT_TRUE(HaveFile(dir.path(), "blk", 2));
        EXPECT_TRUE(HaveFile(dir.path(), "blk", 3));
        int pruned{0};
        for (int f = 0; f < files; ++f) {
            if (!HaveFile(dir.path(), "blk", f)) {
                ++pruned;
                EXPECT_EQ(WITH_LOCK(cs_main, return bm.GetBlockFileInfo(f)->nSize), 0u) << f;
            }
        }
        EXPECT_EQ(pruned, 2);

        // Still validating: new blocks connect, recent blocks verify, a
        // deeper check stops at the pruned data.
        node.Extend(5);
        LOCK(cs_main);
        EXPECT_EQ(CVerifyDB(node.notifications).VerifyDB(node.Active(), node.chainman->GetConsensus(), node.Active().CoinsTip(), 4, 6),
                  VerifyDBResult::SUCCESS);
        EXPECT_EQ(CVerifyDB(node.notifications).VerifyDB(node.Active(), node.chainman->GetConsensus(), node.Active().CoinsTip(), 3, 0),
                  VerifyDBResult::SKIPPED_MISSING_BLOCKS);
    }
    // A crash between the index write and the deletion left a file behind.
    std::fclose(std::fopen((dir.path() / "blocks" / "blk00000.dat").c_str(), "wb"));
    DiskNode node{cfg};
    ASSERT_TRUE(node.Ok());
    EXPECT_TRUE(node.chainman->m_blockman.m_have_pruned);
    EXPECT_FALSE(HaveFile(dir.path(), "blk", 0));
    EXPECT_EQ(node.Height(), 765);
}

TEST(PruneTest, AutomaticPruneStopsUnderTarget)
{
    TempDir dir;
    const NodeConfig cfg{.datadir = dir.path(), .params = &FastPruneParams(), .prune_target = node::MIN_DISK_SPACE_FOR_BLOCK_FILES, .fast_prune = true};
    int files{0};
    {
        DiskNode node{cfg};
        node.Extend(700);
        files = WITH_LOCK(cs_main, return node.chainman->m_blockman.MaxBlockfileNum()) + 1;
        // The real files are far below the target: nothing goes, the pass
        // still reports its figures.
        LogCapture capture;
        LogInstance().EnableCategory(VeltrixLog::PRUNE);
        node.Active().PruneAndFlush();
        LogInstance().DisableCategory(VeltrixLog::PRUNE);
        EXPECT_NE(capture.Take().find("target=550MiB actual=0MiB diff=549MiB min_height=0 max_prune_height=412 removed 0 blk/rev pairs"), std::string::npos);
        EXPECT_TRUE(HaveFile(dir.path(), "blk", 0));
    }
    ASSERT_GE(files, 4);
    {
        // Make every file count 150 MiB more: 600 MiB of files against a
        // 550 MiB target.
        kernel::BlockTreeDB db{DBParams{.path = dir.path() / "blocks" / "index", .cache_bytes = 1 << 20}};
        std::vector<CBlockFileInfo> infos(files);
        std::vector<std::pair<int, const CBlockFileInfo*>> records;
        for (int f = 0; f < files; ++f) {
            ASSERT_TRUE(db.ReadBlockFileInfo(f, infos[f]));
            infos[f].nSize += 150 << 20;
            records.emplace_back(f, &infos[f]);
        }
        db.WriteBatchSync(records, files - 1, {});
    }
    DiskNode node{cfg};
    ASSERT_TRUE(node.Ok());
    node.Active().PruneAndFlush();
    // The oldest file takes usage to 450 MiB plus head room, under the target.
    EXPECT_FALSE(HaveFile(dir.path(), "blk", 0));
    EXPECT_TRUE(HaveFile(dir.path(), "blk", 1));
    ExpectKeptAbove(node, 700 - 288);
    node.Extend(3);
    EXPECT_EQ(node.Height(), 703);
}

} // namespace
