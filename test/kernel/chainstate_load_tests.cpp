// Start-up over a real data directory: the chain state comes back from disk
// at the same tip with the same coins, a coins flush cut short by a crash is
// replayed, the block database check passes on a good chain and names the
// block whose record was damaged, and a killed node restarts into the
// state of a clean run.
#include "node_fixture.h"

#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <logging.h>
#include <random.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

using namespace testlib;
using node::ChainstateLoadStatus;

namespace {

ChainstateLoadStatus Status(const node::ChainstateLoadResult& r) { return std::get<0>(r); }
std::string Message(const node::ChainstateLoadResult& r) { return std::get<1>(r).original; }

TEST(ChainstateLoadTest, RestartKeepsTipAndCoins)
{
    TempDir dir;
    uint256 tip_hash, utxo_hash;
    {
        DiskNode node{{.datadir = dir.path()}};
        ASSERT_TRUE(node.Ok());
        EXPECT_EQ(node.Height(), 0); // empty directory: genesis stored and connected
        node.Extend(130);
        tip_hash = node.Tip()->GetBlockHash();
        utxo_hash = node.UtxoHash();
    }
    DiskNode node{{.datadir = dir.path(), .check_level = 4, .check_blocks = 0}};
    ASSERT_TRUE(node.Ok()) << Message(node.load) << Message(node.verify);
    EXPECT_EQ(node.Height(), 130);
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    EXPECT_EQ(node.UtxoHash(), utxo_hash);
    // The chain from disk holds the lowest sequence ids.
    EXPECT_EQ(WITH_LOCK(cs_main, return node.Tip()->nSequenceId), 0);
    node.Extend(2);
    EXPECT_EQ(node.Height(), 132);
}

TEST(ChainstateLoadTest, RefusesUnpruning)
{
    TempDir dir;
    { DiskNode node{{.datadir = dir.path()}}; ASSERT_TRUE(node.Ok()); }
    // Once pruned, a start without pruning needs a reindex.
    {
        DiskNode node{{.datadir = dir.path()}, false};
        node.chainman->m_blockman.m_block_tree_db->WriteFlag("prunedblockfiles", true);
    }
    DiskNode node{{.datadir = dir.path()}};
    EXPECT_EQ(Status(node.load), ChainstateLoadStatus::FAILURE);
    EXPECT_EQ(Message(node.load), "You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload the entire blockchain");
}

TEST(ChainstateLoadTest, TipFromTheFuture)
{
    TempDir dir;
    int64_t tip_time;
    {
        DiskNode node{{.datadir = dir.path()}};
        node.Extend(3);
        tip_time = node.Tip()->nTime;
    }
    for (const auto& [ahead, ok] : {std::pair{7200, true}, std::pair{7201, false}}) {
        DiskNode node{{.datadir = dir.path()}, false};
        ASSERT_EQ(Status(node.load), ChainstateLoadStatus::SUCCESS);
        SetMockTime(tip_time - ahead);
        const auto result = node::VerifyLoadedChainstate(*node.chainman, {});
        EXPECT_EQ(Status(result) == ChainstateLoadStatus::SUCCESS, ok) << ahead;
        if (!ok) {
            EXPECT_NE(Message(result).find("appears to be from the future"), std::string::npos);
        }
    }
}

// Damages one byte inside a record of the blk or rev file.
void FlipByte(const fs::path& file, uint32_t offset)
{
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    const int c = std::fgetc(f);
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    std::fputc(c ^ 0x20, f);
    std::fclose(f);
}

TEST(ChainstateLoadTest, VerifyLevelsAndDamage)
{
    TempDir dir;
    const int damaged_height{118};
    uint256 damaged_hash;
    uint32_t data_pos{0}, undo_pos{0};
    {
        DiskNode node{{.datadir = dir.path()}};
        node.Extend(120);
        LOCK(cs_main);
        const CBlockIndex* pindex = node.Tip()->GetAncestor(damaged_height);
        damaged_hash = pindex->GetBlockHash();
        data_pos = pindex->nDataPos;
        undo_pos = pindex->nUndoPos;
        ASSERT_EQ(pindex->nFile, 0);

        // Every level passes on a good chain; the check leaves the caches alone.
        const uint256 best = node.Active().CoinsTip().GetBestBlock();
        for (int level = -1; level <= 7; ++level) {
            EXPECT_EQ(CVerifyDB(node.notifications).VerifyDB(node.Active(), node.chainman->GetConsensus(), node.Active().CoinsTip(), level, 10),
                      VerifyDBResult::SUCCESS) << level;
        }
        EXPECT_EQ(node.Active().CoinsTip().GetBestBlock(), best);
        // A coins cache budget too small for level 3 skips it.
        const size_t budget = std::exchange(node.Active().m_coinstip_cache_size_bytes, 0);
        EXPECT_EQ(CVerifyDB(node.notifications).VerifyDB(node.Active(), node.chainman->GetConsensus(), node.Active().CoinsTip(), 4, 10),
                  VerifyDBResult::SKIPPED_L3_CHECKS);
        node.Active().m_coinstip_cache_size_bytes = budget;
    }
    {
        // Explicit verification may not skip levels; the default may.
        DiskNode node{{.datadir = dir.path(), .coins_cache = 1}, false};
        EXPECT_EQ(Status(node.verify), ChainstateLoadStatus::FAILURE_INSUFFICIENT_DBCACHE);
        EXPECT_EQ(Status(node::VerifyLoadedChainstate(*node.chainman, {.require_full_verification = false})), ChainstateLoadStatus::SUCCESS);
    }

    struct Case {
        const char* file;
        uint32_t offset;
        int level;
        const char* error;
    };
    // A transaction byte of the block breaks its merkle root; a byte of the
    // undo record breaks its checksum.
    const Case cases[] = {
        {"rev00000.dat", undo_pos + 4, 2, "Verification error: found bad undo data at %d, hash=%s"},
        {"blk00000.dat", data_pos + 100, 1, "Verification error: found bad block at %d, hash=%s"},
    };
    for (const Case& c : cases) {
        FlipByte(dir.path() / "blocks" / c.file, c.offset);
        {
            // Below the damaged record's level the damage goes unseen.
            DiskNode node{{.datadir = dir.path(), .check_level = c.level - 1, .check_blocks = 10}, false};
            EXPECT_EQ(Status(node.verify), ChainstateLoadStatus::SUCCESS) << c.file;
        }
        LogCapture capture;
        {
            DiskNode node{{.datadir = dir.path(), .check_level = c.level, .check_blocks = 10}, false};
            EXPECT_EQ(Status(node.verify), ChainstateLoadStatus::FAILURE) << c.file;
            EXPECT_EQ(Message(node.verify), "Corrupted block database detected");
        }
        const std::string want = tinyformat::format(c.error, damaged_height, damaged_hash.ToString());
        EXPECT_NE(capture.Take().find(want), std::string::npos) << want;
        FlipByte(dir.path() / "blocks" / c.file, c.offset);
    }
}

// The child of the kill test runs in a fresh image of this binary (a forked
// copy would inherit LevelDB's background thread state without the thread).
// It connects the blocks of a file from its node's tip on, with a forced
// coins write every 5 blocks, one byte to the parent per block, and 'd' when
// all are in. The parent kills it by SIGKILL after some bytes, or the crash
// ratio ends it inside a coins write.
TEST(ChainstateLoadTest, DISABLED_KillChild)
{
    const char* dir{std::getenv("VELTRIX_KILL_DIR")};
    if (!dir) GTEST_SKIP();
    const int fd{std::atoi(std::getenv("VELTRIX_KILL_FD"))};
    std::vector<CBlock> blocks;
    {
        AutoFile file{fsbridge::fopen(std::getenv("VELTRIX_KILL_BLOCKS"), "rb")};
        file >> TX_SER_WITH_WITNESS(blocks);
    }
    {
        DiskNode node{{.datadir = fs::PathFromUtf8(dir), .crash_ratio = std::atoi(std::getenv("VELTRIX_KILL_RATIO")), .batch_bytes = 1, .check_blocks = 3}};
        if (!node.Ok()) _exit(2);
        for (int h = node.Height() + 1; h <= int(blocks.size()); ++h) {
            if (!node.chainman->ProcessNewBlock(std::make_shared<const CBlock>(blocks[h - 1]), true, true, nullptr)) _exit(3);
            if (h % 5 == 0) WITH_LOCK(cs_main, node.Active().ForceFlushStateToDisk(/*wipe_cache=*/false));
            const char b{'b'};
            if (write(fd, &b, 1) != 1) _exit(4);
        }
    }
    const char d{'d'};
    (void)!write(fd, &d, 1);
    _exit(0);
}

struct ChildRun {
    bool killed{false};
    bool finished{false};
};

ChildRun RunChild(const fs::path& dir, const fs::path& blocks_file, int crash_ratio, int kill_after)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        setenv("VELTRIX_KILL_DIR", fs::PathToUtf8(dir).c_str(), 1);
        setenv("VELTRIX_KILL_BLOCKS", fs::PathToUtf8(blocks_file).c_str(), 1);
        setenv("VELTRIX_KILL_RATIO", std::to_string(crash_ratio).c_str(), 1);
        setenv("VELTRIX_KILL_FD", std::to_string(fds[1]).c_str(), 1);
        execl("/proc/self/exe", "kernel_tests", "--gtest_filter=ChainstateLoadTest.DISABLED_KillChild",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        _exit(5);
    }
    close(fds[1]);
    ChildRun run;
    int seen{0};
    char c;
    while (read(fds[0], &c, 1) == 1) {
        if (c == 'd') run.finished = true;
        if (++seen == kill_after && !run.finished) {
            kill(pid, SIGKILL);
            run.killed = true;
            break;
        }
    }
    close(fds[0]);
    int status{0};
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (!run.killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    return run;
}

TEST(ChainstateLoadTest, KilledAndRestartedMatchesCleanRun)
{
    // The clean run: the blocks and the coins hash at every height.
    std::vector<std::shared_ptr<CBlock>> blocks;
    std::vector<uint256> clean_hash;
    {
        TempDir clean;
        DiskNode node{{.datadir = clean.path()}};
        clean_hash.push_back(node.UtxoHash());
        for (int i = 0; i < 300; ++i) {
            blocks.push_back(node.Extend(1)[0]);
            clean_hash.push_back(node.UtxoHash());
        }
    }

    TempDir dir;
    const fs::path blocks_file{dir.path() / "blocks.bin"};
    {
        std::vector<CBlock> plain;
        for (const auto& b : blocks) plain.push_back(*b);
        AutoFile file{fsbridge::fopen(blocks_file, "wb")};
        file << TX_SER_WITH_WITNESS(plain);
        ASSERT_EQ(file.fclose(), 0);
    }
    const fs::path node_dir{dir.path() / "node"};
    FastRandomContext rng{/*fDeterministic=*/true};
    int kills{0}, crashes{0}, replays{0}, runs{0};
    bool done{false};
    while (!done) {
        ASSERT_LT(++runs, 400);
        // Every third run dies by the crash ratio, inside a coins write.
        const bool by_ratio{runs % 3 == 0};
        const ChildRun run = RunChild(node_dir, blocks_file, by_ratio ? 40 : 0, by_ratio ? 0 : 1 + int(rng.RandRange(9)));
        kills += run.killed;
        crashes += (by_ratio && !run.finished);
        LogCapture capture;
        {
            DiskNode node{{.datadir = node_dir, .check_level = 4, .check_blocks = 10}};
            ASSERT_TRUE(node.Ok()) << Message(node.load) << Message(node.verify);
            const int height = node.Height();
            ASSERT_EQ(node.Tip()->GetBlockHash(), height ? blocks[height - 1]->GetHash() : node.params.GetConsensus().hashGenesisBlock);
            ASSERT_EQ(node.UtxoHash(), clean_hash[height]) << "height " << height << " after run " << runs;
            done = run.finished && height == int(blocks.size()) && kills >= 50;
            if (run.finished && !done) {
                // Start over so the kills keep landing in work.
                node.chainman.reset();
                node.load = {};
                fs::remove_all(node_dir);
            }
        }
        replays += capture.Take().find("Replaying blocks") != std::string::npos;
    }
    EXPECT_GE(kills, 50);
    EXPECT_GT(crashes, 0);
    EXPECT_GT(replays, 0);
    std::printf("[kill test] %d runs: %d SIGKILLs, %d crash-ratio exits, %d flush replays\n", runs, kills, crashes, replays);
}

} // namespace
