#include <consensus/validation.h>
#include <hash.h>
#include <node/blockstorage.h>
#include <undo.h>
#include <validation.h>

#include <kernel/storage_fixture.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

using node::BlockManager;
using node::ReadRawError;
using testlib::MakeBlock;
using testlib::StorageSetup;

namespace {

std::vector<uint8_t> FileBytes(const fs::path& path)
{
    std::ifstream f{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(f), {}};
}

void PatchFile(const fs::path& path, uint64_t offset, uint8_t xor_mask)
{
    std::fstream f{path, std::ios::in | std::ios::out | std::ios::binary};
    f.seekg(offset);
    const char c = static_cast<char>(f.get());
    f.seekp(offset);
    f.put(static_cast<char>(c ^ xor_mask));
}

std::vector<std::byte> Serialized(const CBlock& block)
{
    DataStream s;
    s << TX_SER_WITH_WITNESS(block);
    return {s.begin(), s.end()};
}

std::vector<std::byte> Plain(const node::RawBlockBytes& bytes) { return {bytes.begin(), bytes.end()}; }

bool Contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

TEST(BlockStorageTests, XorKeyFileLifecycle)
{
    testlib::TempDir dir;
    Obfuscation first_key;
    {
        StorageSetup setup{dir.path()};
        first_key = setup.manager->GetObfuscation();
        EXPECT_TRUE(first_key);
        const auto stored{FileBytes(setup.blocks_dir / "xor.dat")};
        ASSERT_EQ(stored.size(), 8u);
        EXPECT_EQ(HexStr(stored), first_key.HexKey());
    }
    {
        // The stored key wins over a new draw.
        StorageSetup setup{dir.path()};
        EXPECT_EQ(setup.manager->GetObfuscation().HexKey(), first_key.HexKey());
    }
    // Disabling a stored random key is refused, naming the key.
    try {
        StorageSetup setup{dir.path(), /*use_xor=*/false};
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(Contains(e.what(), "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '" + first_key.HexKey() + "'")) << e.what();
    }
    {
        testlib::TempDir other;
        StorageSetup setup{other.path(), /*use_xor=*/false};
        EXPECT_FALSE(setup.manager->GetObfuscation());
        EXPECT_EQ(FileBytes(setup.blocks_dir / "xor.dat"), std::vector<uint8_t>(8, 0));
    }
    {
        // Existing block files without a key file stay in the clear.
        testlib::TempDir other;
        fs::create_directories(other.path() / "blocks");
        testlib::WriteText(other.path() / "blocks" / "blk00000.dat", "x");
        testlib::WriteText(other.path() / "blocks" / ".lock", "");
        StorageSetup setup{other.path()};
        EXPECT_FALSE(setup.manager->GetObfuscation());
    }
    {
        // A short key file fails the start.
        testlib::TempDir other;
        fs::create_directories(other.path() / "blocks");
        testlib::WriteText(other.path() / "blocks" / "xor.dat", "1234567");
        EXPECT_THROW(StorageSetup{other.path()}, std::ios_base::failure);
    }
}

// Blocks of odd sizes, so records start at offsets that are not multiples
// of 8; every stored byte is XORed by its absolute file offset.
TEST(BlockStorageTests, BlocksRoundTripObfuscatedByAbsolutePosition)
{
    testlib::TempDir dir;
    StorageSetup setup{dir.path()};
    BlockManager& blockman{*setup.manager};
    const auto key{blockman.GetObfuscation().KeyBytes()};
    std::vector<CBlock> blocks;
    std::vector<FlatFilePos> positions;
    uint256 prev;
    for (int i{0}; i < 6; ++i) {
        blocks.push_back(MakeBlock(prev, 1000 + i, 100 + 13 * i, uint8_t(i + 1)));
        prev = blocks.back().GetHash();
        LOCK(cs_main);
        positions.push_back(blockman.WriteBlock(blocks.back(), i));
        ASSERT_FALSE(positions.back().IsNull());
    }
    EXPECT_NE(positions[1].nPos % 8, 0u);
    EXPECT_TRUE(blockman.FlushBlockFile(0, false, false));
    const auto file{FileBytes(blockman.GetBlockPosFilename(positions[0]))};
    for (size_t i{0}; i < blocks.size(); ++i) {
        const auto expected{Serialized(blocks[i])};
        const uint32_t start{positions[i].nPos - 8};
        std::vector<uint8_t> clear(8 + expected.size());
        for (size_t j{0}; j < clear.size(); ++j) clear[j] = file[start + j] ^ uint8_t(key[(start + j) % 8]);
        const auto magic{testlib::RegtestParams().GetMessageStart()};
        EXPECT_TRUE(std::equal(magic.begin(), magic.end(), clear.begin()));
        EXPECT_EQ(clear[4] | clear[5] << 8 | clear[6] << 16 | clear[7] << 24, int(expected.size()));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const std::byte*>(clear.data() + 8)));

        CBlock back;
        ASSERT_TRUE(blockman.ReadBlock(back, positions[i], blocks[i].GetHash()));
        EXPECT_EQ(back.GetHash(), blocks[i].GetHash());
        EXPECT_EQ(Serialized(back), expected);
        const auto raw{blockman.ReadRawBlock(positions[i])};
        ASSERT_TRUE(raw);
        EXPECT_EQ(Plain(*raw), expected);
        // The same bytes straight into a message payload.
        std::vector<unsigned char> payload;
        ASSERT_TRUE(blockman.ReadRawBlock(positions[i], payload));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const std::byte*>(payload.data()),
                               reinterpret_cast<const std::byte*>(payload.data() + payload.size())));
        // A byte range read through the key at its own offset.
        const auto part{blockman.ReadRawBlock(positions[i], std::pair<uint64_t, uint64_t>{3, 11})};
        ASSERT_TRUE(part);
        EXPECT_EQ(Plain(*part), std::vector<std::byte>(expected.begin() + 3, expected.begin() + 14));
        const auto to_end{blockman.ReadRawBlock(positions[i], std::pair<uint64_t, uint64_t>{5, expected.size() - 5})};
        ASSERT_TRUE(to_end);
        EXPECT_EQ(to_end->size(), expected.size() - 5);
        EXPECT_EQ(blockman.ReadRawBlock(positions[i], std::pair<uint64_t, uint64_t>{5, 0}).error(), ReadRawError::BAD_PART_RANGE);
        EXPECT_EQ(blockman.ReadRawBlock(positions[i], std::pair<uint64_t, uint64_t>{5, expected.size() - 4}).error(), ReadRawError::BAD_PART_RANGE);
        EXPECT_EQ(blockman.ReadRawBlock(positions[i], std::pair<uint64_t, uint64_t>{~uint64_t{0}, 2}).error(), ReadRawError::BAD_PART_RANGE);
    }
    testlib::LogCapture log;
    EXPECT_EQ(blockman.ReadRawBlock(FlatFilePos{0, 7}).error(), ReadRawError::IO_ERROR);
    EXPECT_TRUE(Contains(log.Take(), "Failed for FlatFilePos(nFile=0, nPos=7) while reading raw block storage header"));
    // A failed read leaves the payload as it was.
    std::vector<unsigned char> kept{1, 2, 3};
    EXPECT_FALSE(blockman.ReadRawBlock(FlatFilePos{0, 7}, kept));
    EXPECT_EQ(kept, (std::vector<unsigned char>{1, 2, 3}));
    log.Take();
    CBlock back;
    EXPECT_FALSE(blockman.ReadBlock(back, positions[1], blocks[0].GetHash()));
    EXPECT_TRUE(Contains(log.Take(), "GetHash() doesn't match index at"));
    // The file record counts what was stored.
    const CBlockFileInfo* info{blockman.GetBlockFileInfo(0)};
    EXPECT_EQ(info->nBlocks, 6u);
    EXPECT_EQ(info->nHeightFirst, 0u);
    EXPECT_EQ(info->nHeightLast, 5u);
    EXPECT_EQ(info->nSize, positions[5].nPos + Serialized(blocks[5]).size());
    EXPECT_EQ(blockman.CalculateCurrentUsage(), info->nSize);
    EXPECT_THROW(blockman.GetBlockFileInfo(1), std::out_of_range);
}

TEST(BlockStorageTests, ClearKeyStoresTheClearFormat)
{
    testlib::TempDir dir;
    StorageSetup setup{dir.path(), /*use_xor=*/false};
    const CBlock block{MakeBlock({}, 1, 50)};
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = setup.manager->WriteBlock(block, 0);
    }
    const auto file{FileBytes(setup.manager->GetBlockPosFilename(pos))};
    const auto expected{Serialized(block)};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const std::byte*>(file.data() + pos.nPos)));
}

// Each damage gives its own error line and a false result, never a crash.
TEST(BlockStorageTests, DamagedBlockFiles)
{
    testlib::TempDir dir;
    const CBlock block{MakeBlock({}, 1, 3000)};
    FlatFilePos pos;
    fs::path file;
    {
        StorageSetup setup{dir.path()};
        LOCK(cs_main);
        pos = setup.manager->WriteBlock(block, 0);
        ASSERT_TRUE(setup.manager->FlushBlockFile(0, /*fFinalize=*/true, false));
        file = setup.manager->GetBlockPosFilename(pos);
    }
    EXPECT_EQ(fs::file_size(file), pos.nPos + Serialized(block).size());
    testlib::LogCapture log;
    CBlock back;
    {
        StorageSetup setup{dir.path()};
        // An index entry pointing past the end of the file.
        EXPECT_FALSE(setup.manager->ReadBlock(back, FlatFilePos{0, pos.nPos + 100000}, std::nullopt));
        EXPECT_TRUE(Contains(log.Take(), "while reading raw block"));
        EXPECT_FALSE(setup.manager->ReadBlock(back, FlatFilePos{5, 8}, std::nullopt));
        EXPECT_TRUE(Contains(log.Take(), "OpenBlockFile failed for FlatFilePos(nFile=5, nPos=8) while reading raw block"));
        ASSERT_TRUE(setup.manager->ReadBlock(back, pos, block.GetHash()));
    }
    // A truncated block file.
    fs::resize_file(file, fs::file_size(file) - 100);
    {
        StorageSetup setup{dir.path()};
        EXPECT_FALSE(setup.manager->ReadBlock(back, pos, block.GetHash()));
        EXPECT_TRUE(Contains(log.Take(), "Read from block file failed: "));
        // The raw forms fail on the short read too, whatever it brought in:
        // a served payload is never the cut-off bytes.
        const auto raw{setup.manager->ReadRawBlock(pos)};
        ASSERT_FALSE(raw);
        EXPECT_EQ(raw.error(), ReadRawError::IO_ERROR);
        std::vector<unsigned char> payload{7};
        EXPECT_FALSE(setup.manager->ReadRawBlock(pos, payload));
        EXPECT_EQ(payload, std::vector<unsigned char>{7});
        EXPECT_TRUE(Contains(log.Take(), "Read from block file failed: "));
    }
    // A different key in xor.dat: the magic no longer matches.
    const auto key{FileBytes(dir.path() / "blocks" / "xor.dat")};
    std::vector<uint8_t> other_key{key};
    other_key[0] ^= 0xff;
    testlib::WriteText(dir.path() / "blocks" / "xor.dat", std::string(other_key.begin(), other_key.end()));
    {
        StorageSetup setup{dir.path()};
        EXPECT_FALSE(setup.manager->ReadBlock(back, pos, block.GetHash()));
        EXPECT_TRUE(Contains(log.Take(), "Block magic mismatch for "));
    }
    // A record from another network.
    testlib::WriteText(dir.path() / "blocks" / "xor.dat", std::string(key.begin(), key.end()));
    PatchFile(file, pos.nPos - 8, 0x01);
    {
        StorageSetup setup{dir.path()};
        EXPECT_FALSE(setup.manager->ReadBlock(back, pos, block.GetHash()));
        EXPECT_TRUE(Contains(log.Take(), "Block magic mismatch for "));
    }
    // A length field past the largest object.
    PatchFile(file, pos.nPos - 8, 0x01);
    PatchFile(file, pos.nPos - 1, 0x10);
    {
        StorageSetup setup{dir.path()};
        EXPECT_EQ(setup.manager->ReadRawBlock(pos).error(), ReadRawError::IO_ERROR);
        EXPECT_TRUE(Contains(log.Take(), "Block data is larger than maximum deserialization size"));
        std::vector<unsigned char> payload{7};
        EXPECT_FALSE(setup.manager->ReadRawBlock(pos, payload));
        EXPECT_EQ(payload, std::vector<unsigned char>{7});
        EXPECT_TRUE(Contains(log.Take(), "Block data is larger than maximum deserialization size"));
    }
}

CBlockUndo MakeUndo(int n)
{
    CBlockUndo undo;
    for (int t{0}; t < n; ++t) {
        CTxUndo tx;
        for (int i{0}; i < 3; ++i) {
            const std::vector<unsigned char> script(20 + t + i, uint8_t(t));
            tx.vprevout.emplace_back(CTxOut{CAmount(1000 * (t + 1) + i), CScript(script.begin(), script.end())}, t + i, i == 0);
        }
        undo.vtxundo.push_back(tx);
    }
    return undo;
}

TEST(BlockStorageTests, UndoRoundTripAndChecksum)
{
    testlib::TempDir dir;
    StorageSetup setup{dir.path()};
    BlockManager& blockman{*setup.manager};
    LOCK(cs_main);
    CBlockIndex* best{nullptr};
    const CBlock genesis{MakeBlock({}, 1, 10)};
    const CBlock child{MakeBlock(genesis.GetHash(), 2, 10)};
    blockman.AddToBlockIndex(genesis, best);
    CBlockIndex* index{blockman.AddToBlockIndex(child, best)};
    const FlatFilePos pos{blockman.WriteBlock(child, 1)};
    index->nFile = pos.nFile;
    index->nDataPos = pos.nPos;
    index->nStatus |= BLOCK_HAVE_DATA;
    const CBlockUndo undo{MakeUndo(4)};
    BlockValidationState state;
    ASSERT_TRUE(blockman.WriteBlockUndo(undo, state, *index));
    EXPECT_TRUE(index->nStatus & BLOCK_HAVE_UNDO);
    const uint32_t undo_pos{index->nUndoPos};
    EXPECT_EQ(undo_pos, 8u);
    // Written once: a second call stores nothing.
    ASSERT_TRUE(blockman.WriteBlockUndo(MakeUndo(1), state, *index));
    EXPECT_EQ(blockman.GetBlockFileInfo(0)->nUndoSize, GetSerializeSize(undo) + 40);

    CBlockUndo back;
    ASSERT_TRUE(blockman.ReadBlockUndo(back, *index));
    ASSERT_EQ(back.vtxundo.size(), 4u);
    for (size_t t{0}; t < 4; ++t) {
        for (size_t i{0}; i < 3; ++i) {
            EXPECT_EQ(back.vtxundo[t].vprevout[i].out, undo.vtxundo[t].vprevout[i].out);
            EXPECT_EQ(back.vtxundo[t].vprevout[i].nHeight, undo.vtxundo[t].vprevout[i].nHeight);
            EXPECT_EQ(back.vtxundo[t].vprevout[i].fCoinBase, undo.vtxundo[t].vprevout[i].fCoinBase);
        }
    }
    // The checksum covers the previous block's hash.
    EXPECT_TRUE(blockman.FlushUndoFile(0));
    const fs::path rev{dir.path() / "blocks" / "rev00000.dat"};
    const size_t payload{GetSerializeSize(undo)};
    testlib::LogCapture log;
    // The length field of the header is not read.
    PatchFile(rev, undo_pos - 2, 0x40);
    EXPECT_TRUE(blockman.ReadBlockUndo(back, *index));
    // One flipped bit anywhere in the payload or the checksum is caught.
    for (const uint64_t offset : {uint64_t{undo_pos + 1}, uint64_t{undo_pos + payload - 1}, uint64_t{undo_pos + payload + 31}}) {
        PatchFile(rev, offset, 0x04);
        EXPECT_FALSE(blockman.ReadBlockUndo(back, *index)) << offset;
        PatchFile(rev, offset, 0x04);
        EXPECT_TRUE(blockman.ReadBlockUndo(back, *index)) << offset;
    }
    EXPECT_TRUE(Contains(log.Take(), "Checksum mismatch at FlatFilePos(nFile=0, nPos=8) while reading block undo"));
    // No undo data recorded: the null position.
    CBlockIndex other;
    other.pprev = index->pprev;
    EXPECT_FALSE(blockman.ReadBlockUndo(back, other));
    EXPECT_TRUE(Contains(log.Take(), "OpenUndoFile failed for FlatFilePos(nFile=-1, nPos=0) while reading block undo"));
}

TEST(BlockStorageTests, SpentCoinPlaceholderByte)
{
    DataStream s;
    CTxUndo undo;
    undo.vprevout.emplace_back(CTxOut{1, CScript()}, 0, true);
    undo.vprevout.emplace_back(CTxOut{1, CScript()}, 1, false);
    s << undo;
    // count 2; coin 1: code 01, amount 01, script 06; coin 2: code 02, 00, 01, 06.
    EXPECT_EQ(HexStr(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()}), "02010106" "02000106");
}

// Real sizes: a record goes into the current file only when the used size
// plus the record stays below 128 MiB; the left file is finalized.
TEST(BlockStorageTests, FileSwitchAtTheRealLimit)
{
    testlib::TempDir dir;
    StorageSetup setup{dir.path()};
    BlockManager& blockman{*setup.manager};
    std::vector<CBlock> blocks;
    std::vector<FlatFilePos> positions;
    uint256 prev;
    constexpr size_t BIG{30'000'000};
    for (int i{0}; i < 5; ++i) {
        blocks.push_back(MakeBlock(prev, 100 + i, BIG, uint8_t(0x60 + i)));
        prev = blocks.back().GetHash();
        LOCK(cs_main);
        positions.push_back(blockman.WriteBlock(blocks.back(), i));
    }
    for (int i{0}; i < 4; ++i) EXPECT_EQ(positions[i].nFile, 0);
    EXPECT_EQ(positions[4].nFile, 1);
    EXPECT_EQ(positions[4].nPos, 8u);
    const CBlockFileInfo info0{*blockman.GetBlockFileInfo(0)};
    EXPECT_EQ(fs::file_size(blockman.GetBlockPosFilename(positions[0])), info0.nSize);
    EXPECT_EQ(info0.nBlocks, 4u);
    for (int i : {3, 4}) {
        CBlock back;
        ASSERT_TRUE(blockman.ReadBlock(back, positions[i], blocks[i].GetHash()));
        const auto tail{blockman.ReadRawBlock(positions[i], std::pair<uint64_t, uint64_t>{BIG, 20})};
        ASSERT_TRUE(tail);
    }
}

// A read keeps its file's descriptor open for the next one; a file that
// pruning or the reindex clean-up deletes must not be read through it.
TEST(BlockStorageTests, DeletedFileIsNotReadThroughAKeptDescriptor)
{
    enum class Deletion { PRUNE, REINDEX_CLEANUP };
    for (const Deletion deletion : {Deletion::PRUNE, Deletion::REINDEX_CLEANUP}) {
        testlib::TempDir dir;
        StorageSetup setup{dir.path(), true, /*fast_prune=*/true};
        BlockManager& blockman{*setup.manager};
        std::vector<FlatFilePos> positions;
        uint256 prev;
        for (int i{0}; i < 3; ++i) {
            // One block per 64 KiB file.
            const CBlock block{MakeBlock(prev, 100 + i, 40000, uint8_t(i + 1))};
            prev = block.GetHash();
            LOCK(cs_main);
            positions.push_back(blockman.WriteBlock(block, i));
            ASSERT_EQ(positions.back().nFile, i);
        }
        for (const auto& pos : positions) ASSERT_TRUE(blockman.ReadRawBlock(pos));
        int gone;
        if (deletion == Deletion::PRUNE) {
            gone = 1;
            LOCK(cs_main);
            blockman.PruneOneBlockFile(gone);
            blockman.UnlinkPrunedFiles({gone});
        } else {
            // A gap at file 1: the clean-up deletes file 2 after it.
            gone = 2;
            fs::remove(blockman.GetBlockPosFilename(positions[1]));
            blockman.CleanupBlockRevFiles();
        }
        ASSERT_FALSE(fs::exists(blockman.GetBlockPosFilename(positions[gone])));
        testlib::LogCapture log;
        EXPECT_EQ(blockman.ReadRawBlock(positions[gone]).error(), ReadRawError::IO_ERROR) << int(deletion);
        EXPECT_TRUE(Contains(log.Take(), "OpenBlockFile failed")) << int(deletion);
        EXPECT_TRUE(blockman.ReadRawBlock(positions[0])) << int(deletion);
    }
}

// A directory of small files whose first byte is their number.
struct NumberedFiles {
    testlib::TempDir dir;
    FlatFileSeq seq{dir.path(), "blk", 1};
    explicit NumberedFiles(int count)
    {
        for (int n{0}; n < count; ++n) testlib::WriteText(seq.FileName(FlatFilePos{n, 0}), std::string(16, char(n)));
    }
};

int FirstByte(const node::BlockFileHandle& handle)
{
    unsigned char c{0xff};
    return pread(handle.Fd(), &c, 1, 0) == 1 ? c : -1;
}

TEST(BlockFileCacheTests, KeepsAtMostCapacityAndEvictionSparesHeldHandles)
{
    constexpr int FILES{int(node::BlockFileCache::CAPACITY) + 4};
    NumberedFiles files{FILES};
    node::BlockFileCache cache{files.seq};
    const auto first{cache.Get(0)};
    ASSERT_TRUE(first);
    for (int n{1}; n < FILES; ++n) {
        const auto handle{cache.Get(n)};
        ASSERT_TRUE(handle);
        EXPECT_EQ(FirstByte(*handle), n);
        EXPECT_LE(cache.Size(), node::BlockFileCache::CAPACITY);
    }
    // File 0 was evicted first, yet the handle still held reads it.
    EXPECT_EQ(FirstByte(*first), 0);
    EXPECT_NE(cache.Get(0), first);
    // A hit refreshes its entry: the most recent file stays through a run of misses.
    const auto recent{cache.Get(FILES - 1)};
    for (int n{0}; n < int(node::BlockFileCache::CAPACITY) - 1; ++n) {
        ASSERT_TRUE(cache.Get(n));
        EXPECT_EQ(cache.Get(FILES - 1), recent);
    }
    // A missing file gives null and takes no place.
    const size_t size{cache.Size()};
    EXPECT_FALSE(cache.Get(FILES));
    EXPECT_EQ(cache.Size(), size);
    cache.Drop({FILES - 1});
    EXPECT_NE(cache.Get(FILES - 1), recent);
    cache.DropAll();
    EXPECT_EQ(cache.Size(), 0u);

    // A smaller capacity (what the descriptor budget leaves) holds; 0 keeps nothing.
    for (const size_t capacity : {size_t{0}, size_t{3}}) {
        node::BlockFileCache small{files.seq, capacity};
        for (int n{0}; n < FILES; ++n) {
            const auto handle{small.Get(n)};
            ASSERT_TRUE(handle);
            EXPECT_EQ(FirstByte(*handle), n);
            EXPECT_LE(small.Size(), capacity);
        }
        EXPECT_EQ(small.Size(), capacity);
    }
}

// A kept descriptor serves its file, however often it was used, only while
// the file has a name: removed or replaced from outside, the next use opens
// the path anew; a change that leaves a name (permissions, a second link)
// keeps it.
TEST(BlockFileCacheTests, OutsideChangesAfterRepeatedUse)
{
    struct Case {
        const char* name;
        void (*change)(const fs::path& file, const fs::path& dir);
        int first_byte; // of the file read after the change; -1: none, 0: the kept one
    };
    const Case cases[]{
        {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }, -1},
        {"renamed over", [](const fs::path& f, const fs::path& d) {
             testlib::WriteText(d / "other", std::string(16, char(7)));
             fs::rename(d / "other", f);
         }, 7},
        {"removed and written again", [](const fs::path& f, const fs::path&) {
             fs::remove(f);
             testlib::WriteText(f, std::string(16, char(8)));
         }, 8},
        {"permissions changed", [](const fs::path& f, const fs::path&) {
             fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
         }, 0},
        {"linked, then the other name removed", [](const fs::path& f, const fs::path& d) {
             fs::create_hard_link(f, d / "link");
             fs::remove(d / "link");
         }, 0},
    };
    for (const Case& c : cases) {
        NumberedFiles files{1};
        node::BlockFileCache cache{files.seq};
        const auto kept{cache.Get(0)};
        ASSERT_TRUE(kept) << c.name;
        for (int use{0}; use < 3; ++use) ASSERT_EQ(cache.Get(0), kept) << c.name;
        c.change(files.seq.FileName(FlatFilePos{0, 0}), files.dir.path());
        const auto after{cache.Get(0)};
        if (c.first_byte < 0) {
            EXPECT_FALSE(after) << c.name;
        } else if (c.first_byte == 0) {
            EXPECT_EQ(after, kept) << c.name;
        } else {
            ASSERT_TRUE(after) << c.name;
            EXPECT_NE(after, kept) << c.name;
            EXPECT_EQ(FirstByte(*after), c.first_byte) << c.name;
            // The new file is kept in turn, and watched like the first.
            for (int use{0}; use < 3; ++use) EXPECT_EQ(cache.Get(0), after) << c.name;
            fs::remove(files.seq.FileName(FlatFilePos{0, 0}));
            EXPECT_FALSE(cache.Get(0)) << c.name;
        }
    }
}

// Readers on several threads over more files than the cache holds, while
// another thread deletes and recreates one of them with other contents:
// every read gets the right file, and once the drop after a deletion is
// done, no reader's earlier open of the old file is handed out again.
TEST(BlockFileCacheTests, ConcurrentReadersAndDrops)
{
    constexpr int FILES{int(node::BlockFileCache::CAPACITY) + 3};
    NumberedFiles files{FILES};
    node::BlockFileCache cache{files.seq};
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (int t{0}; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int i{0}; i < 3000; ++i) {
                const int n{(i * 7 + t) % FILES};
                const auto handle{cache.Get(n)};
                // File 0 changes under the readers: any of its versions, or none.
                if (n != 0 && (!handle || FirstByte(*handle) != n)) failed = true;
            }
        });
    }
    const fs::path path0{files.seq.FileName(FlatFilePos{0, 0})};
    for (int round{1}; round <= 200; ++round) {
        fs::remove(path0);
        testlib::WriteText(path0, std::string(16, char(100 + round % 100)));
        cache.Drop({0});
        const auto handle{cache.Get(0)};
        if (!handle || FirstByte(*handle) != 100 + round % 100) failed = true;
    }
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(failed);
    EXPECT_LE(cache.Size(), node::BlockFileCache::CAPACITY);
}

TEST(BlockStorageTests, FastPruneSizesAndCursors)
{
    testlib::TempDir dir;
    StorageSetup setup{dir.path(), true, /*fast_prune=*/true};
    BlockManager& blockman{*setup.manager};
    // A 70000-byte record fits an empty file; the next one goes to a new file.
    EXPECT_EQ(blockman.FindNextBlockPos(70000, 0, 1), (FlatFilePos{0, 0}));
    EXPECT_EQ(blockman.FindNextBlockPos(100, 1, 1), (FlatFilePos{1, 0}));
    EXPECT_EQ(fs::file_size(dir.path() / "blocks" / "blk00000.dat"), 70000u);
    // Chunks of 16 KiB.
    EXPECT_EQ(fs::file_size(dir.path() / "blocks" / "blk00001.dat"), 16384u);
    // The first block at the snapshot height opens an ASSUMED cursor above
    // every file; a full NORMAL file then moves past both.
    blockman.m_snapshot_height = 10;
    EXPECT_EQ(blockman.FindNextBlockPos(100, 10, 1), (FlatFilePos{2, 0}));
    EXPECT_EQ(blockman.GetBlockfileCursor(node::BlockfileType::ASSUMED)->file_num, 2);
    EXPECT_EQ(blockman.FindNextBlockPos(65500, 2, 1), (FlatFilePos{3, 0}));
    EXPECT_EQ(blockman.GetBlockfileCursor(node::BlockfileType::NORMAL)->file_num, 3);
    EXPECT_EQ(blockman.MaxBlockfileNum(), 3);
    std::ostringstream text;
    text << node::BlockfileType::ASSUMED << " " << *blockman.GetBlockfileCursor(node::BlockfileType::NORMAL);
    EXPECT_EQ(text.str(), "assumed BlockfileCursor(file_num=3, undo_height=0)");
}


// Leaving a block file finalizes its undo file too only when that already
// holds the undo record of the file's highest block; otherwise the undo
// file is finalized when that record arrives.
TEST(BlockStorageTests, UndoFilesAreFinalizedWithTheirLastRecord)
{
    for (const bool undo_before_switch : {true, false}) {
        testlib::TempDir dir;
        StorageSetup setup{dir.path(), true, /*fast_prune=*/true};
        BlockManager& blockman{*setup.manager};
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        std::vector<CBlockIndex*> entries;
        uint256 prev;
        auto store = [&](int height) {
            const CBlock block{MakeBlock(prev, 10 + height, 30000, uint8_t(height + 1))};
            prev = block.GetHash();
            CBlockIndex* index{blockman.AddToBlockIndex(block, best)};
            const FlatFilePos pos{blockman.WriteBlock(block, height)};
            index->nFile = pos.nFile;
            index->nDataPos = pos.nPos;
            index->nStatus |= BLOCK_HAVE_DATA;
            entries.push_back(index);
        };
        BlockValidationState state;
        // A header-only parent, so every stored block has a predecessor.
        const CBlock genesis{MakeBlock({}, 1, 10)};
        blockman.AddToBlockIndex(genesis, best);
        prev = genesis.GetHash();
        store(1);
        store(2);
        ASSERT_TRUE(blockman.WriteBlockUndo(MakeUndo(2), state, *entries[0]));
        CBlockIndex* second{entries[1]};
        if (undo_before_switch) {
            ASSERT_TRUE(blockman.WriteBlockUndo(MakeUndo(3), state, *second));
        }
        // Block 3 overflows file 0 and moves to file 1.
        store(3);
        ASSERT_EQ(entries[2]->nFile, 1);
        const fs::path rev0{dir.path() / "blocks" / "rev00000.dat"};
        const fs::path blk0{dir.path() / "blocks" / "blk00000.dat"};
        EXPECT_EQ(fs::file_size(blk0), blockman.GetBlockFileInfo(0)->nSize);
        if (undo_before_switch) {
            EXPECT_EQ(fs::file_size(rev0), blockman.GetBlockFileInfo(0)->nUndoSize);
        } else {
            // Still pre-allocated: its last record is missing.
            EXPECT_EQ(fs::file_size(rev0), node::UNDOFILE_CHUNK_SIZE);
            ASSERT_TRUE(blockman.WriteBlockUndo(MakeUndo(3), state, *second));
            EXPECT_EQ(fs::file_size(rev0), blockman.GetBlockFileInfo(0)->nUndoSize);
        }
        CBlockUndo back;
        EXPECT_TRUE(blockman.ReadBlockUndo(back, *second));
    }
}


TEST(BlockStorageTests, DataAvailabilityAndPruneQueries)
{
    testlib::TempDir dir;
    StorageSetup setup{dir.path()};
    BlockManager& blockman{*setup.manager};
    LOCK(cs_main);
    CBlockIndex* best{nullptr};
    std::vector<CBlockIndex*> chain;
    uint256 prev;
    for (int h{0}; h < 6; ++h) {
        const CBlock block{MakeBlock(prev, 10 + h, 10, uint8_t(h))};
        prev = block.GetHash();
        chain.push_back(blockman.AddToBlockIndex(block, best));
        chain.back()->nStatus |= BLOCK_HAVE_DATA | (h > 0 ? uint32_t{BLOCK_HAVE_UNDO} : 0u);
        chain.back()->nTx = 1;
    }
    const uint32_t both{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
    // The genesis block is judged without undo data.
    EXPECT_TRUE(blockman.CheckBlockDataAvailability(*chain[5], *chain[0], both));
    EXPECT_TRUE(blockman.CheckBlockDataAvailability(*chain[5], *chain[0], BLOCK_HAVE_DATA));
    EXPECT_EQ(blockman.GetFirstBlock(*chain[5], BLOCK_HAVE_DATA), chain[0]);
    EXPECT_EQ(blockman.GetFirstBlock(*chain[5], BLOCK_HAVE_DATA, chain[2]), chain[2]);
    // A gap at height 3.
    chain[3]->nStatus &= ~BLOCK_HAVE_DATA;
    EXPECT_FALSE(blockman.CheckBlockDataAvailability(*chain[5], *chain[0], BLOCK_HAVE_DATA));
    EXPECT_TRUE(blockman.CheckBlockDataAvailability(*chain[5], *chain[4], BLOCK_HAVE_DATA));
    EXPECT_EQ(blockman.GetFirstBlock(*chain[5], BLOCK_HAVE_DATA), chain[4]);
    EXPECT_FALSE(blockman.CheckBlockDataAvailability(*chain[3], *chain[0], BLOCK_HAVE_DATA));
    // Pruned means: the node pruned, the data is gone, and there was data.
    EXPECT_FALSE(blockman.IsBlockPruned(*chain[3]));
    blockman.m_have_pruned = true;
    EXPECT_TRUE(blockman.IsBlockPruned(*chain[3]));
    chain[3]->nTx = 0;
    EXPECT_FALSE(blockman.IsBlockPruned(*chain[3]));
    EXPECT_FALSE(blockman.IsBlockPruned(*chain[4]));

    // A block found already stored (as by an import) is only recorded.
    const CBlock block{MakeBlock({}, 77, 100)};
    blockman.UpdateBlockInfo(block, 9, FlatFilePos{2, 1000});
    EXPECT_EQ(blockman.GetBlockfileCursor(node::BlockfileType::NORMAL)->file_num, 2);
    const CBlockFileInfo* info{blockman.GetBlockFileInfo(2)};
    EXPECT_EQ(info->nBlocks, 1u);
    EXPECT_EQ(info->nSize, 1000 + GetSerializeSize(TX_SER_WITH_WITNESS(block)));
    EXPECT_EQ(info->nHeightFirst, 9u);
    EXPECT_EQ(info->nTimeLast, 77u);
    EXPECT_FALSE(fs::exists(dir.path() / "blocks" / "blk00002.dat"));
    // Flushing before any record is stored touches nothing.
    testlib::TempDir empty;
    StorageSetup fresh{empty.path()};
    EXPECT_TRUE(fresh.manager->FlushBlockFile(0, true, true));
    EXPECT_FALSE(fs::exists(empty.path() / "blocks" / "blk00000.dat"));
}

} // namespace
