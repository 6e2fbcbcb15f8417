/*
 * Checks that the block index survives being written to disk and loaded by a later run. The usual
 * pattern is a scope in which one StorageSetup fills the index and calls WriteBlockIndexDB,
 * followed by a second StorageSetup on the same directory that calls LoadBlockIndexDB. Entries
 * belong to the manager that made them, so what must outlive a scope is carried over as hashes or
 * copied values, not as pointers. Other tests pin the byte layout of records and keys, and check
 * that flags, file records and the reindex marker persist.
 */
#include <node/blockstorage.h>
#include <random.h>
#include <validation.h>

#include <kernel/storage_fixture.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using node::BlockManager;
using testlib::StorageSetup;

namespace {

bool Contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Builds a header with valid regtest proof of work. The low 24 bits of salt go into the merkle
// root, so siblings with the same parent and time still get different hashes as long as their
// salts differ below 2^24. Equal arguments must give the same header again, which LoadEdgeCases
// relies on to re-add a known block. Solve comes last because a change to any field afterwards
// would change the hash and undo the work.
CBlockHeader Header(const uint256& prev, uint32_t time, uint32_t salt)
{
    CBlockHeader h;
    h.nVersion = 4;
    h.hashPrevBlock = prev;
    h.nTime = time;
    h.nBits = 0x207fffff;
    h.hashMerkleRoot.data()[0] = uint8_t(salt);
    h.hashMerkleRoot.data()[1] = uint8_t(salt >> 8);
    h.hashMerkleRoot.data()[2] = uint8_t(salt >> 16);
    testlib::Solve(h, testlib::RegtestParams().GetConsensus());
    return h;
}

// A copy of one entry's values, with parent and skip pointer held as hashes. The pointers
// themselves would dangle once the first manager is gone, and the loaded tree has entries at other
// addresses. An all-zero prev or skip stands for a null pointer.
struct Expected {
    uint256 prev, skip;
    int height;
    arith_uint256 work;
    uint32_t time_max, status, ntx, data_pos;
    uint64_t chain_tx;
};

// A tree written by one run is loaded by the next in one pass: parents,
// skip pointers, chain work, time maxima and chain transaction counts match
// the tree as it was built in memory.
TEST(BlockIndexTests, LoadsA100000EntryTreeLikeTheInMemoryBuild)
{
    testlib::TempDir dir;
    std::map<uint256, Expected> expected;
    constexpr int N{100000};
    {
        StorageSetup setup{dir.path()};
        BlockManager& blockman{*setup.manager};
        LOCK(cs_main);
        // One stored block, so entries with data point at an existing file.
        const FlatFilePos data_pos{blockman.WriteBlock(testlib::MakeBlock({}, 1, 10), 0)};
        // A deterministic generator gives the same tree on each run, so a failure can be
        // reproduced.
        FastRandomContext rng{/*fDeterministic=*/true};
        std::vector<CBlockIndex*> entries;
        CBlockIndex* best{nullptr};
        entries.push_back(blockman.AddToBlockIndex(Header({}, 1000, 0), best));
        for (int i{1}; i < N; ++i) {
            // Mostly a chain, with side branches off recent entries.
            CBlockIndex* parent{entries[i - 1]};
            // Every tenth entry picks its parent among the last 50 or fewer. For i = 10 the draw
            // is 0 to 9 and the index runs from 9 down to 0; for i = 100 it runs from 99 down to
            // 50. Capping the range at i keeps the subtraction from going below zero.
            if (i % 10 == 0) parent = entries[i - 1 - rng.RandRange(std::min<uint64_t>(i, 50))];
            // Times go up and down, so the maximum matters.
            const uint32_t time{uint32_t(1000 + i + (i % 7 == 0 ? 5000 : 0))};
            CBlockIndex* entry{blockman.AddToBlockIndex(Header(parent->GetBlockHash(), time, i), best)};
            ASSERT_EQ(entry->pprev, parent);
            // A zero nTx on every 97th entry breaks the chain of transaction counts there, so
            // entries that descend from it have no known total. The others get 1 to 3
            // transactions.
            entry->nTx = (i % 97 == 0) ? 0 : 1 + i % 3;
            if (i % 1000 == 0) {
                entry->nStatus |= BLOCK_HAVE_DATA;
                entry->nFile = data_pos.nFile;
                entry->nDataPos = data_pos.nPos;
            }
            entries.push_back(entry);
        }
        // The root needs a count of its own, as the loop above starts at 1. Without it no entry
        // would have a chain total.
        entries[0]->nTx = 1;
        // Chain transaction counts as validation keeps them.
        for (CBlockIndex* entry : entries) {
            // Entries are visited in creation order, so a parent is final before its children are
            // reached. An entry without transactions keeps a total of 0, and so does each entry
            // whose parent's total is 0: entry 97 has nTx 0, so entry 98, its child, stays at 0
            // despite its 3 transactions.
            if (entry->nTx == 0) continue;
            if (!entry->pprev) {
                entry->m_chain_tx_count = entry->nTx;
            } else if (entry->pprev->m_chain_tx_count > 0) {
                entry->m_chain_tx_count = entry->pprev->m_chain_tx_count + entry->nTx;
            }
        }
        for (const CBlockIndex* e : entries) {
            expected[e->GetBlockHash()] = Expected{e->pprev ? e->pprev->GetBlockHash() : uint256{},
                                                   e->pskip ? e->pskip->GetBlockHash() : uint256{},
                                                   e->nHeight, e->nChainWork, e->nTimeMax, e->nStatus, e->nTx,
                                                   e->nDataPos, e->m_chain_tx_count};
        }
        // The write follows all the direct edits to the entries, so the stored records carry the
        // final status, counts and positions.
        blockman.WriteBlockIndexDB();
    }
    StorageSetup setup{dir.path()};
    BlockManager& blockman{*setup.manager};
    LOCK(cs_main);
    ASSERT_TRUE(blockman.LoadBlockIndexDB(std::nullopt));
    // An exact size also rules out surplus entries, such as placeholders made for parents that
    // have no record.
    ASSERT_EQ(blockman.m_block_index.size(), size_t(N));
    size_t unlinked{0};
    for (const auto& [hash, want] : expected) {
        const CBlockIndex* e{blockman.LookupBlockIndex(hash)};
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->GetBlockHash(), hash);
        ASSERT_EQ(e->pprev ? e->pprev->GetBlockHash() : uint256{}, want.prev);
        ASSERT_EQ(e->pskip ? e->pskip->GetBlockHash() : uint256{}, want.skip);
        ASSERT_EQ(e->nHeight, want.height);
        ASSERT_EQ(e->nChainWork, want.work);
        ASSERT_EQ(e->nTimeMax, want.time_max);
        ASSERT_EQ(e->nStatus, want.status);
        ASSERT_EQ(e->nTx, want.ntx);
        ASSERT_EQ(e->m_chain_tx_count, want.chain_tx);
        // The data position is stored only for entries flagged as having data, so it can be
        // compared only for those.
        if (e->nStatus & BLOCK_HAVE_DATA) {
            ASSERT_EQ(e->nDataPos, want.data_pos);
        }
        if (e->nTx > 0 && e->m_chain_tx_count == 0) ++unlinked;
    }
    // Entries whose parent's count is unknown wait in the unlinked map.
    EXPECT_EQ(blockman.m_blocks_unlinked.size(), unlinked);
    // Guards against a vacuous match of 0 with 0. Entry 98 alone ensures at least one such entry.
    EXPECT_GT(unlinked, 0u);
}

TEST(BlockIndexTests, LoadEdgeCases)
{
    testlib::TempDir dir;
    {
        // An empty database loads.
        StorageSetup setup{dir.path()};
        LOCK(cs_main);
        EXPECT_TRUE(setup.manager->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(setup.manager->m_block_index.empty());
        EXPECT_EQ(setup.manager->CalculateCurrentUsage(), 0u);
        EXPECT_EQ(setup.manager->GetBlockFileInfo(0)->nBlocks, 0u);
        // With no reindex marker in the database, a new and empty index does not count as still
        // loading.
        EXPECT_FALSE(setup.manager->IsLoadingBlocks());
    }
    std::vector<uint256> hashes;
    {
        StorageSetup setup{dir.path()};
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        CBlockIndex* prev{nullptr};
        for (int i{0}; i < 4; ++i) {
            // Makes a plain chain of heights 0 to 3, with times 10 to 13 and the height as salt,
            // while best follows the tip.
            prev = setup.manager->AddToBlockIndex(Header(prev ? prev->GetBlockHash() : uint256{}, 10 + i, i), best);
            hashes.push_back(prev->GetBlockHash());
        }
        // An old-style failure mark on block 1; block 2 descends from it.
        setup.manager->LookupBlockIndex(hashes[1])->nStatus |= BLOCK_FAILED_CHILD_LEGACY;
        // Adding a known header changes nothing.
        CBlockIndex* other_best{nullptr};
        // These are the arguments that made block 2: parent 1, time 12, salt 2. The known entry
        // must come back, and other_best must stay null because nothing new was added.
        EXPECT_EQ(setup.manager->AddToBlockIndex(Header(hashes[1], 12, 2), other_best),
                  setup.manager->LookupBlockIndex(hashes[2]));
        EXPECT_EQ(other_best, nullptr);
        EXPECT_EQ(best->GetBlockHash(), hashes[3]);
        setup.manager->WriteBlockIndexDB();
    }
    {
        StorageSetup setup{dir.path()};
        LOCK(cs_main);
        ASSERT_TRUE(setup.manager->LoadBlockIndexDB(std::nullopt));
        const CBlockIndex* b1{setup.manager->LookupBlockIndex(hashes[1])};
        // Masking both bits and comparing for equality checks two things at once: the legacy mark
        // is gone and the current one has taken its place.
        EXPECT_EQ(b1->nStatus & (BLOCK_FAILED_VALID | BLOCK_FAILED_CHILD_LEGACY), uint32_t{BLOCK_FAILED_VALID});
        // Block 3 was never marked itself, so its failure must have been passed down from block 1
        // through block 2 during the load. Block 0, an ancestor, stays unmarked.
        EXPECT_TRUE(setup.manager->LookupBlockIndex(hashes[3])->nStatus & BLOCK_FAILED_VALID);
        EXPECT_FALSE(setup.manager->LookupBlockIndex(hashes[0])->nStatus & BLOCK_FAILED_VALID);
        // The converted marks are written back.
        setup.manager->WriteBlockIndexDB();
    }
    {
        StorageSetup setup{dir.path()};
        LOCK(cs_main);
        ASSERT_TRUE(setup.manager->LoadBlockIndexDB(std::nullopt));
        EXPECT_FALSE(setup.manager->LookupBlockIndex(hashes[1])->nStatus & BLOCK_FAILED_CHILD_LEGACY);
        // Remove block 2's record: block 3 brings a placeholder parent of
        // height 0, so height 2 is missing.
        setup.manager->m_block_tree_db->Erase(std::make_pair(uint8_t{'b'}, hashes[2]));
        // A snapshot base the chain parameters do not know.
        testlib::LogCapture log;
        // The map is emptied so that the second load in this scope starts from the database
        // records alone. Entry pointers obtained before this are no longer valid.
        setup.manager->m_block_index.clear();
        // Block 2's record is already erased, yet the snapshot failure is the one reported. The
        // index is not written again in this scope, so the gap is still in the database for the
        // next one.
        EXPECT_FALSE(setup.manager->LoadBlockIndexDB(hashes[0]));
        ASSERT_EQ(setup.notifications.fatal_errors.size(), 1u);
        EXPECT_EQ(setup.notifications.fatal_errors[0], "Assumeutxo data not found for the given blockhash '" + hashes[0].ToString() + "'.");
    }
    {
        StorageSetup setup{dir.path()};
        testlib::LogCapture log;
        LOCK(cs_main);
        // Without a snapshot hash the load gets as far as the height check. The heights present
        // are 0, 0 for the placeholder, 1 and 3, and the step from 1 to 3 is the reported gap.
        EXPECT_FALSE(setup.manager->LoadBlockIndexDB(std::nullopt));
        EXPECT_TRUE(Contains(log.Take(), "LoadBlockIndex: block index is non-contiguous, index of height 2 missing"));
    }
}

TEST(BlockIndexTests, MissingBlockFileFailsTheLoad)
{
    testlib::TempDir dir;
    {
        StorageSetup setup{dir.path()};
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        CBlockIndex* e{setup.manager->AddToBlockIndex(Header({}, 1, 0), best)};
        e->nStatus |= BLOCK_HAVE_DATA;
        // File 3 was never created. The data flag is what makes the loader look for it, and a file
        // that cannot be opened must fail the whole load.
        e->nFile = 3;
        e->nDataPos = 8;
        setup.manager->WriteBlockIndexDB();
    }
    StorageSetup setup{dir.path()};
    testlib::LogCapture log;
    LOCK(cs_main);
    EXPECT_FALSE(setup.manager->LoadBlockIndexDB(std::nullopt));
    EXPECT_TRUE(Contains(log.Take(), "Unable to open file"));
}

TEST(BlockIndexTests, RecordEncodings)
{
    CBlockIndex parent;
    uint256 parent_hash;
    parent_hash.data()[0] = 1;
    // phashBlock points at a local variable, which has to outlive each use of entry, since the
    // stored form takes the parent's hash through pprev.
    parent.phashBlock = &parent_hash;
    CBlockIndex entry;
    entry.pprev = &parent;
    entry.nHeight = 5;
    entry.nTx = 2;
    entry.nStatus = BLOCK_VALID_TREE;
    entry.nFile = 7;
    entry.nUndoPos = 300;
    entry.nDataPos = 99;
    // Keeps the first 20 hex digits, which is ten bytes: enough for the variable-length fields and
    // the start of the header.
    auto hex = [](const CStoredBlockIndex& value) {
        DataStream s;
        s << value;
        return HexStr(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()}).substr(0, 20);
    };
    // version 259900, height 5, status 2, nTx 2, then the header.
    EXPECT_EQ(hex(CStoredBlockIndex{entry}), "8eed3c05020200000000");
    // Undo data without block data: nFile and nUndoPos, no nDataPos.
    entry.nStatus = BLOCK_HAVE_UNDO;
    // Status 0x10 is the undo flag, then nTx 2, file 7 and undo position 300 as 81 2c. Each
    // continued byte adds one before the shift, so 81 2c decodes as (1 + 1) * 128 + 44 = 300.
    EXPECT_EQ(hex(CStoredBlockIndex{entry}), "8eed3c05100207812c00");
    // Round trip keeps the parent hash.
    DataStream s;
    s << CStoredBlockIndex{entry};
    CStoredBlockIndex back;
    s >> back;
    EXPECT_EQ(back.hashPrev, parent_hash);
    EXPECT_EQ(back.nUndoPos, 300u);
    // The entry held 99, but without the data flag the position was not written, so reading back
    // leaves it at zero.
    EXPECT_EQ(back.nDataPos, 0u);

    // Key of the file record of file 5 and of the pruned flag.
    DataStream key;
    key << std::make_pair(uint8_t{'f'}, int32_t{5});
    // The tag 'f' is 0x66, and the file number follows as four little-endian bytes.
    EXPECT_EQ(HexStr(std::span{reinterpret_cast<const uint8_t*>(key.data()), key.size()}), "6605000000");
}

TEST(BlockIndexTests, FlagsReindexMarkerAndFileRecords)
{
    testlib::TempDir dir;
    {
        // Opening with wipe starts a reindex and leaves its marker in the database. Nothing in
        // this scope clears it, so the next plain open must find it.
        StorageSetup setup{dir.path(), true, false, /*wipe=*/true};
        EXPECT_FALSE(setup.manager->m_blockfiles_indexed);
        EXPECT_TRUE(setup.manager->IsLoadingBlocks());
        setup.manager->m_block_tree_db->WriteFlag("prunedblockfiles", true);
        CBlockFileInfo info;
        info.AddBlock(10, 500);
        info.AddBlock(3, 700);
        // Blocks are added with the higher one first, so both ends of the height range are seen to
        // widen. Size stays 0 because AddBlock does not count bytes, and both times, 500 and 700
        // seconds, fall on the first day of 1970.
        EXPECT_EQ(info.ToString(), "CBlockFileInfo(blocks=2, size=0, heights=3...10, time=1970-01-01...1970-01-01)");
        setup.manager->m_block_tree_db->WriteBatchSync({{0, &info}, {1, &info}}, 1, {});
    }
    StorageSetup setup{dir.path()};
    testlib::LogCapture log;
    LOCK(cs_main);
    ASSERT_TRUE(setup.manager->LoadBlockIndexDB(std::nullopt));
    // An interrupted reindex resumes.
    EXPECT_FALSE(setup.manager->m_blockfiles_indexed);
    EXPECT_TRUE(setup.manager->m_have_pruned);
    EXPECT_EQ(setup.manager->GetBlockFileInfo(1)->nBlocks, 2u);
    // The write position is taken up again from the stored last file number, 1.
    EXPECT_EQ(setup.manager->GetBlockfileCursor(node::BlockfileType::NORMAL)->file_num, 1);
    EXPECT_TRUE(Contains(log.Take(), "Loading block index db: Block files have previously been pruned"));
    setup.manager->m_block_tree_db->WriteReindexing(false);
    // Starting from true shows that ReadReindexing really stores false once the marker is cleared,
    // rather than leaving its argument alone.
    bool reindexing{true};
    setup.manager->m_block_tree_db->ReadReindexing(reindexing);
    EXPECT_FALSE(reindexing);
}

} // namespace
