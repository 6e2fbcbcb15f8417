// Re-indexing and importing block files: a reindex rebuilds the same chain
// and coins from the node's own files, children stored before their parent
// included; an imported file with garbage, implausible lengths, a child
// before its parent and a truncated last record yields every block that can
// be connected; the clean-up before a pruned reindex keeps only the
// gap-free run of block files.
#include "node_fixture.h"

#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <logging.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace testlib;

namespace {

TEST(BlockImportTest, ReindexRebuildsChainAndCoins)
{
    TempDir dir;
    uint256 tip_hash, utxo_hash;
    {
        DiskNode node{{.datadir = dir.path()}};
        node.Extend(120);
        // A child stored before its parent: both headers known, the child's
        // data arrives first.
        auto parent = node.Mine(node.Tip());
        BlockValidationState state;
        ASSERT_TRUE(node.chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{*parent}, true, state));
        CBlockIndex* parent_index = WITH_LOCK(cs_main, return node.chainman->m_blockman.LookupBlockIndex(parent->GetHash()));
        auto child = node.Mine(parent_index);
        ASSERT_TRUE(node.chainman->ProcessNewBlock(child, true, true, nullptr));
        ASSERT_TRUE(node.chainman->ProcessNewBlock(parent, true, true, nullptr));
        ASSERT_EQ(node.Height(), 122);
        node.Extend(5);
        tip_hash = node.Tip()->GetBlockHash();
        utxo_hash = node.UtxoHash();
    }
    LogCapture capture;
    LogInstance().EnableCategory(VeltrixLog::REINDEX);
    {
        DiskNode node{{.datadir = dir.path(), .reindex = true}};
        ASSERT_TRUE(node.Ok());
        EXPECT_TRUE(node.chainman->m_blockman.m_blockfiles_indexed);
        EXPECT_EQ(node.Height(), 127);
        EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
        EXPECT_EQ(node.UtxoHash(), utxo_hash);
    }
    LogInstance().DisableCategory(VeltrixLog::REINDEX);
    const std::string log = capture.Take();
    EXPECT_NE(log.find("Reindexing block file blk00000.dat (0% complete)..."), std::string::npos);
    EXPECT_NE(log.find("Out of order block"), std::string::npos);
    EXPECT_NE(log.find("Processing out of order child"), std::string::npos);
    EXPECT_NE(log.find("Reindexing finished"), std::string::npos);
    // The marker is gone: the next start loads the index as usual.
    DiskNode node{{.datadir = dir.path()}};
    EXPECT_TRUE(node.chainman->m_blockman.m_blockfiles_indexed);
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
}

TEST(BlockImportTest, ReindexStopsAtUnreadableFile)
{
    TempDir dir;
    {
        DiskNode node{{.datadir = dir.path()}};
        node.Extend(3);
    }
    // A socket under a block file's name exists but cannot be opened.
    // Bound through the directory's descriptor, so the tree's depth never
    // meets sun_path's length limit.
    const int dirfd = open((dir.path() / "blocks").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    const std::string name{"/proc/self/fd/" + std::to_string(dirfd) + "/blk00001.dat"};
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, name.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
    close(dirfd);
    ASSERT_TRUE(fs::is_socket(dir.path() / "blocks" / "blk00001.dat"));

    DiskNode node{{.datadir = dir.path(), .reindex = true}};
    // The later files' blocks would be lost: the reindex is not called done.
    ASSERT_EQ(node.notifications.fatal_errors.size(), 1u);
    EXPECT_NE(node.notifications.fatal_errors[0].find("Failed to open block file"), std::string::npos);
    EXPECT_FALSE(node.chainman->m_blockman.m_blockfiles_indexed);
    bool reindexing{false};
    node.chainman->m_blockman.m_block_tree_db->ReadReindexing(reindexing);
    EXPECT_TRUE(reindexing);
}

void PutRecord(std::vector<std::byte>& out, const CChainParams& params, const CBlock& block, size_t keep = SIZE_MAX)
{
    DataStream body;
    body << TX_SER_WITH_WITNESS(block);
    DataStream rec;
    rec << params.GetMessageStart() << uint32_t(body.size());
    rec.write(std::span{body});
    out.insert(out.end(), rec.begin(), rec.begin() + std::min(keep, rec.size()));
}
void PutHeader(std::vector<std::byte>& out, const CChainParams& params, uint32_t length)
{
    DataStream rec;
    rec << params.GetMessageStart() << length;
    out.insert(out.end(), rec.begin(), rec.end());
}
void Write(const fs::path& path, const std::vector<std::byte>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) { ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()); }
    std::fclose(f);
}

TEST(BlockImportTest, LoadBlockSkipsDamage)
{
    TempDir src_dir, dir;
    std::vector<std::shared_ptr<CBlock>> b;
    {
        DiskNode src{{.datadir = src_dir.path()}};
        b = src.Extend(12);
    }
    const CChainParams& params{RegtestParams()};
    std::vector<std::byte> bytes(37, std::byte{0xf9}); // leading garbage, magic-like
    PutRecord(bytes, params, *b[0]);
    PutHeader(bytes, params, 79);
    PutRecord(bytes, params, *b[1]);
    bytes.insert(bytes.end(), 11, std::byte{0x00});
    PutHeader(bytes, params, 4000001);
    for (int i = 2; i < 8; ++i) PutRecord(bytes, params, *b[i]);
    // A record of junk: its header names no known parent, so the scan skips it whole.
    PutHeader(bytes, params, 200);
    bytes.insert(bytes.end(), 200, std::byte{0xff});
    PutRecord(bytes, params, *b[9]); // child before its parent: skipped
    PutRecord(bytes, params, *b[8]);
    PutRecord(bytes, params, *b[10], 150); // truncated
    const fs::path first{dir.path() / "first.dat"};
    Write(first, bytes);
    std::vector<std::byte> rest;
    PutRecord(rest, params, *b[9]);
    PutRecord(rest, params, *b[10]);
    PutRecord(rest, params, *b[11]);
    const fs::path second{dir.path() / "second.dat"};
    Write(second, rest);

    DiskNode node{{.datadir = dir.path() / "node"}};
    LogCapture capture;
    const fs::path missing{dir.path() / "missing.dat"};
    node::ImportBlocks(*node.chainman, std::vector<fs::path>{first, missing});
    EXPECT_EQ(node.Height(), 9);
    EXPECT_EQ(node.Tip()->GetBlockHash(), b[8]->GetHash());
    // A second import of the same file finds the child's parent now; the
    // next file brings the rest.
    node::ImportBlocks(*node.chainman, std::vector<fs::path>{first, second});
    EXPECT_EQ(node.Height(), 12);
    EXPECT_EQ(node.Tip()->GetBlockHash(), b[11]->GetHash());
    const std::string log = capture.Take();
    EXPECT_NE(log.find("Loaded 9 blocks from external file"), std::string::npos) << log;
    EXPECT_NE(log.find("Could not open blocks file " + fs::PathToUtf8(missing)), std::string::npos);
    EXPECT_NE(log.find("Loaded 1 blocks from external file"), std::string::npos);
    EXPECT_NE(log.find("Loaded 2 blocks from external file"), std::string::npos);
    EXPECT_FALSE(node.chainman->m_blockman.m_importing);

    // An empty file ends at once.
    const fs::path empty{dir.path() / "empty.dat"};
    Write(empty, {});
    node::ImportBlocks(*node.chainman, std::vector<fs::path>{empty});
    EXPECT_NE(capture.Take().find("Loaded 0 blocks from external file"), std::string::npos);
}

// A fresh node whose first import file lacks the genesis block: the blocks
// still connect on top of it, with the index check running on each.
TEST(BlockImportTest, FileWithoutGenesisOnAFreshNode)
{
    TempDir src_dir, dir;
    std::vector<std::shared_ptr<CBlock>> b;
    {
        DiskNode src{{.datadir = src_dir.path()}};
        b = src.Extend(3);
    }
    std::vector<std::byte> bytes;
    for (const auto& block : b) PutRecord(bytes, RegtestParams(), *block);
    const fs::path file{dir.path() / "nogenesis.dat"};
    Write(file, bytes);

    DiskNode node{{.datadir = dir.path() / "node"}, /*activate=*/false};
    ASSERT_EQ(node.Height(), -1);
    node::ImportBlocks(*node.chainman, std::vector<fs::path>{file});
    EXPECT_EQ(node.Height(), 3);
    EXPECT_EQ(node.Tip()->GetBlockHash(), b[2]->GetHash());
}

TEST(BlockImportTest, CleanupKeepsGapFreeRun)
{
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {{"blk00000.dat", "blk00001.dat", "blk00003.dat", "rev00000.dat", "rev00001.dat", "blk100000.dat"},
         {"blk00000.dat", "blk00001.dat", "blk100000.dat"}},
        {{"blk00001.dat", "rev00001.dat"}, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path blocks{dir.path() / "blocks"};
        fs::create_directories(blocks / "blk00005.dat"); // a directory: left alone
        for (const auto& f : c.files) Write(blocks / fs::PathFromUtf8(f), {std::byte{1}});
        RecordingNotifications notifications;
        util::SignalInterrupt interrupt;
        // Building a pruned block manager for a reindex runs the clean-up.
        node::BlockManager bm{interrupt, {.chainparams = RegtestParams(), .prune_target = node::PRUNE_TARGET_MANUAL,
                                          .blocks_dir = blocks, .notifications = notifications,
                                          .block_tree_db_params = DBParams{.path = blocks / "index", .cache_bytes = 1 << 20, .in_memory = true, .wipe_existing = true}}};
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(blocks)) {
            if (entry.is_regular_file() && entry.path().filename() != "xor.dat") left.push_back(fs::PathToUtf8(entry.path().filename()));
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.kept);
        EXPECT_TRUE(fs::is_directory(blocks / "blk00005.dat"));
    }
}

} // namespace
