/*
 * Stores blocks and undo data in numbered files, keeps the in-memory index of where they lie and
 * persists that index in a database. A write reserves space in a file record under
 * cs_LastBlockFile, writes the bytes and marks what changed as dirty; WriteBlockIndexDB later
 * saves the marked items in one batch. A read takes a position from the index, and ReadBlock and
 * ReadBlockUndo verify what they find there. Pruning clears index entries and file records first,
 * and the files are deleted in a separate step. Start-up loads the index, and ImportBlocks replays
 * the block files when the reindex marker is set.
 */
#include <node/blockstorage.h>

#include <consensus/validation.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <pow.h>
#include <random.h>
#include <signet.h>
#include <tinyformat.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/syserror.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

namespace {
// Record prefixes of the block tree database.
constexpr uint8_t DB_BLOCK_FILES{'f'};
// Followed by the block hash in the key, so the index entries lie next to each other and
// LoadBlockIndexGuts can stop at the first key with another prefix.
constexpr uint8_t DB_BLOCK_INDEX{'b'};
// Differs from the prefix of the file records only in case. Keys are compared byte by byte, so the
// two kinds do not mix.
constexpr uint8_t DB_FLAG{'F'};
constexpr uint8_t DB_REINDEX_FLAG{'R'};
// A key of its own with nothing after it, since there is a single last file number.
constexpr uint8_t DB_LAST_BLOCK{'l'};

// Where the entry's data and undo data are, null when they are not stored.
FlatFilePos DataPos(const CBlockIndex& index)
{
    // The status bit decides, not the position fields. Pruning sets those to zero, which would
    // otherwise read as a position in file 0.
    if (index.nStatus & BLOCK_HAVE_DATA) return {index.nFile, index.nDataPos};
    return {};
}
FlatFilePos UndoPos(const CBlockIndex& index)
{
    // There is one file number for both kinds of data: the undo record of a block in blk00007.dat
    // is in rev00007.dat. That is what lets the two files be pruned as a pair.
    if (index.nStatus & BLOCK_HAVE_UNDO) return {index.nFile, index.nUndoPos};
    return {};
}

// Reads undo data and hashes every byte read after the previous block's
// hash, so the stored checksum can be compared without a second pass.
class UndoVerifier
{
    // Held by reference, so the reader must outlive this object. ReadBlockUndo also goes on using
    // it directly afterwards, to fetch the stored checksum.
    BufferedReader& m_source;
    HashWriter m_hasher;

public:
    // Starts the hash with the previous block's hash because WriteBlockUndo does the same. Another
    // order would give another checksum for intact data.
    UndoVerifier(BufferedReader& source, const uint256& prev_hash) : m_source{source} { m_hasher << prev_hash; }

    void read(std::span<std::byte> dst)
    {
        m_source.read(dst);
        m_hasher.write(dst);
    }
    // Skipped bytes belong to the checksum as well, so they are read and hashed rather than jumped
    // over. With the 1024-byte buffer, skipping 2500 bytes takes steps of 1024, 1024 and 452.
    void ignore(size_t n)
    {
        std::byte buf[1024];
        while (n > 0) {
            const size_t now{std::min(n, sizeof(buf))};
            read(std::span{buf, now});
            n -= now;
        }
    }
    template <typename T>
    UndoVerifier& operator>>(T&& obj)
    {
        // Passing this object as the stream sends each nested read through read() above, so the
        // hash covers the bytes that were deserialized and no others.
        Unserialize(*this, obj);
        return *this;
    }
    uint256 GetHash() const { return m_hasher.GetHash(); }
};
} // namespace

std::string CBlockFileInfo::ToString() const
{
    return tinyformat::format("CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)", nBlocks, nSize,
                              nHeightFirst, nHeightLast, FormatISO8601Date(nTimeFirst), FormatISO8601Date(nTimeLast));
}

// Puts the header back together from the stored fields and hashes it. The previous hash comes from
// the record itself, so this works before the parent's entry has been loaded.
uint256 CStoredBlockIndex::ConstructBlockHash() const
{
    CBlockHeader block;
    block.nVersion = nVersion;
    block.hashPrevBlock = hashPrev;
    block.hashMerkleRoot = hashMerkleRoot;
    block.nTime = nTime;
    block.nBits = nBits;
    block.nNonce = nNonce;
    return block.GetHash();
}

namespace kernel {

void BlockTreeDB::WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& fileInfo, int nLastFile,
                                 const std::vector<const CBlockIndex*>& blockinfo)
{
    // One batch for the file records, the last file number and the index entries: they reach the
    // database together or not at all, so a crash cannot leave entries that point into files whose
    // records are older.
    CDBBatch batch(*this);
    for (const auto& [file, info] : fileInfo) {
        batch.Write(std::make_pair(DB_BLOCK_FILES, file), *info);
    }
    batch.Write(DB_LAST_BLOCK, nLastFile);
    for (const CBlockIndex* bi : blockinfo) {
        // Copying the entry into its stored form reads status and position fields that cs_main
        // guards. The lock is taken for each entry, and the one taken here is released again
        // before the write.
        LOCK(::cs_main);
        batch.Write(std::make_pair(DB_BLOCK_INDEX, bi->GetBlockHash()), CStoredBlockIndex{*bi});
    }
    // The second argument asks for a synced write. WriteBlockIndexDB clears its dirty marks as
    // soon as this returns, so the data must be on disk by then.
    WriteBatch(batch, true);
}

bool BlockTreeDB::ReadBlockFileInfo(int nFile, CBlockFileInfo& info)
{
    // A record that does not decode leaves the caller's value alone.
    CBlockFileInfo read;
    if (!Read(std::make_pair(DB_BLOCK_FILES, nFile), read)) return false;
    info = read;
    return true;
}

bool BlockTreeDB::ReadLastBlockFile(int& nFile)
{
    return Read(DB_LAST_BLOCK, nFile);
}

void BlockTreeDB::WriteReindexing(bool fReindexing)
{
    if (fReindexing) {
        Write(DB_REINDEX_FLAG, uint8_t{'1'});
    } else {
        // Readers look only at whether the key exists, so false has to remove the record. Storing
        // a '0' would still count as reindexing.
        Erase(DB_REINDEX_FLAG);
    }
}

void BlockTreeDB::ReadReindexing(bool& fReindexing)
{
    fReindexing = Exists(DB_REINDEX_FLAG);
}

void BlockTreeDB::WriteFlag(const std::string& name, bool fValue)
{
    // False is stored as '0' instead of being erased, so ReadFlag can tell a flag that is off from
    // one that was never written.
    Write(std::make_pair(DB_FLAG, name), fValue ? uint8_t{'1'} : uint8_t{'0'});
}

bool BlockTreeDB::ReadFlag(const std::string& name, bool& fValue)
{
    uint8_t ch;
    // A flag that was never written leaves fValue as the caller set it. LoadBlockIndexDB relies on
    // this to keep the initial value of m_have_pruned.
    if (!Read(std::make_pair(DB_FLAG, name), ch)) return false;
    fValue = ch == uint8_t{'1'};
    return true;
}

// Fills the in-memory index from the stored entries. insertBlockIndex has to return the entry for
// a hash, making an empty one when it is new. False means an interrupt, an unreadable record or
// failed proof of work, and the entries made up to then stay in the index.
bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& consensusParams,
                                     std::function<CBlockIndex*(const uint256&)> insertBlockIndex,
                                     const util::SignalInterrupt& interrupt)
{
    std::unique_ptr<CDBIterator> pcursor(NewIterator());
    // Keys sort by prefix and then by the bytes of the hash, so the null hash is the lowest key of
    // this kind and the scan begins at the first entry.
    pcursor->Seek(std::make_pair(DB_BLOCK_INDEX, uint256()));

    while (pcursor->Valid()) {
        if (interrupt) return false;
        std::pair<uint8_t, uint256> key;
        // Reaching another kind of record is the normal end of the scan and leads to the
        // successful return below.
        if (!pcursor->GetKey(key) || key.first != DB_BLOCK_INDEX) break;
        CStoredBlockIndex diskindex;
        if (!pcursor->GetValue(diskindex)) {
            LogError("%s: failed to read value\n", __func__);
            return false;
        }
        // Filed under the hash of the stored header, not the key's.
        CBlockIndex* pindexNew = insertBlockIndex(diskindex.ConstructBlockHash());
        // Records come in hash order, not in height order, so the parent may not have been read
        // yet. In that case an empty entry is made now and filled in when the parent's own record
        // turns up.
        pindexNew->pprev = insertBlockIndex(diskindex.hashPrev);
        pindexNew->nHeight = diskindex.nHeight;
        pindexNew->nFile = diskindex.nFile;
        pindexNew->nDataPos = diskindex.nDataPos;
        pindexNew->nUndoPos = diskindex.nUndoPos;
        pindexNew->nVersion = diskindex.nVersion;
        pindexNew->hashMerkleRoot = diskindex.hashMerkleRoot;
        pindexNew->nTime = diskindex.nTime;
        pindexNew->nBits = diskindex.nBits;
        pindexNew->nNonce = diskindex.nNonce;
        pindexNew->nStatus = diskindex.nStatus;
        pindexNew->nTx = diskindex.nTx;

        // The hash was computed from the stored fields, so a damaged header field changes it and
        // will almost certainly fail here.
        if (!CheckProofOfWork(pindexNew->GetBlockHash(), pindexNew->nBits, consensusParams)) {
            LogError("%s: CheckProofOfWork failed: %s\n", __func__, pindexNew->ToString());
            return false;
        }
        pcursor->Next();
    }
    return true;
}

} // namespace kernel

namespace node {

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::NORMAL: os << "normal"; break;
    case BlockfileType::ASSUMED: os << "assumed"; break;
    // A value outside the enumeration marks the stream as failed rather than printing a misleading
    // name.
    default: os.setstate(std::ios_base::failbit);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor)
{
    os << tinyformat::format("BlockfileCursor(file_num=%d, undo_height=%d)", cursor.file_num, cursor.undo_height);
    return os;
}

// Blocks of equal height compare as equivalent, so their order after std::sort is unspecified.
// LoadBlockIndex needs no more than parents before children, which height alone gives.
bool CBlockIndexHeightOnlyComparator::operator()(const CBlockIndex* pa, const CBlockIndex* pb) const
{
    return pa->nHeight < pb->nHeight;
}

size_t BlockHasher::operator()(const uint256& hash) const
{
    // Block hashes are already evenly spread, so eight of their bytes serve as the table hash.
    // These are the first bytes in memory; the zeros that proof of work forces sit at the other
    // end.
    return static_cast<size_t>(ReadLE64(hash.data()));
}

// Settles the key for block and undo files: a stored xor.dat is read, otherwise the key chosen
// here is stored so that later starts use the same one. Throws when the file cannot be written out
// or when the options contradict the stored key.
Obfuscation InitBlocksdirXorKey(const BlockManager::Options& opts)
{
    // A blocks directory with nothing but dot-files (a lock file) is new.
    bool first_run{true};
    // Comes before the loop because iterating over a directory that does not exist throws.
    fs::create_directories(opts.blocks_dir);
    for (const auto& entry : fs::directory_iterator{opts.blocks_dir}) {
        const std::string name{fs::PathToUtf8(entry.path().filename())};
        if (!entry.is_regular_file() || !name.starts_with('.')) {
            first_run = false;
            break;
        }
    }

    std::array<std::byte, Obfuscation::KEY_SIZE> obfuscation{};
    if (opts.use_xor && first_run) {
        // Only a new directory gets a random key; older block files stay
        // readable in the clear.
        FastRandomContext{}.FillBytes(obfuscation);
    }

    const fs::path xor_key_path{opts.blocks_dir / "xor.dat"};
    // xor.dat is not a dot-file, so a directory that holds it was not taken for a new one above
    // and no random key was drawn that this read would throw away.
    if (fs::exists(xor_key_path)) {
        AutoFile xor_key_file{fsbridge::fopen(xor_key_path, "rb")};
        xor_key_file.read(obfuscation);
    } else {
        AutoFile xor_key_file{fsbridge::fopen(xor_key_path, "wb")};
        if (xor_key_file.IsNull()) {
            throw std::runtime_error{tinyformat::format("Error creating XOR key file %s: %s", fs::PathToUtf8(xor_key_path), SysErrorString(errno))};
        }
        xor_key_file.write(obfuscation);
        // Synced: block files written under a key that a power cut lost
        // could never be read again.
        const bool committed{xor_key_file.Commit()};
        // fclose stands first in the condition so that the file is closed even when the commit has
        // failed.
        if (xor_key_file.fclose() != 0 || !committed) {
            throw std::runtime_error{tinyformat::format("Error closing XOR key file %s: %s", fs::PathToUtf8(xor_key_path), SysErrorString(errno))};
        }
    }
    const Obfuscation key{obfuscation};
    // Files already written under the stored key would be misread without it, so switching the
    // option off stops the start-up instead of being ignored.
    if (!opts.use_xor && key) {
        throw std::runtime_error{tinyformat::format(
            "The blocksdir XOR-key can not be disabled when a random key was already stored! "
            "Stored key: '%s', stored path: '%s'.",
            key.HexKey(), fs::PathToUtf8(xor_key_path))};
    }
    LogInfo("Using obfuscation key for blocksdir *.dat files (%s): '%s'\n", fs::PathToUtf8(opts.blocks_dir), key.HexKey());
    return key;
}

// The first two initializers read opts and the later ones m_opts. The members must therefore stay
// declared in this order: if opts were moved away earlier, InitBlocksdirXorKey would see an
// emptied path.
BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_prune_mode{opts.prune_target > 0},
      m_obfuscation{InitBlocksdirXorKey(opts)},
      m_opts{std::move(opts)},
      m_block_file_seq{FlatFileSeq(m_opts.blocks_dir, "blk", m_opts.fast_prune ? FASTPRUNE_BLOCKFILE_CHUNK_SIZE : BLOCKFILE_CHUNK_SIZE)},
      m_undo_file_seq{FlatFileSeq(m_opts.blocks_dir, "rev", UNDOFILE_CHUNK_SIZE)},
      m_interrupt{interrupt}
{
    m_block_tree_db = std::make_unique<kernel::BlockTreeDB>(m_opts.block_tree_db_params);
    if (m_opts.block_tree_db_params.wipe_existing) {
        // Written into the freshly wiped database at once. If the process dies before ImportBlocks
        // has finished, LoadBlockIndexDB finds the marker at the next start and the block files
        // are replayed again.
        m_block_tree_db->WriteReindexing(true);
        m_blockfiles_indexed = false;
        // A pruned node can replay only the gap-free run of block files.
        if (m_prune_mode) CleanupBlockRevFiles();
    }
}

BlockfileType BlockManager::BlockfileTypeForHeight(int height)
{
    if (!m_snapshot_height) return BlockfileType::NORMAL;
    // The snapshot height itself counts as assumed. With a snapshot at 800, block 799 goes to a
    // normal file and block 800 to an assumed one.
    return (height >= *m_snapshot_height) ? BlockfileType::ASSUMED : BlockfileType::NORMAL;
}

int BlockManager::MaxBlockfileNum() const
{
    // FindNextBlockPos and others call this while they hold the same lock, so cs_LastBlockFile has
    // to be a recursive mutex.
    LOCK(cs_LastBlockFile);
    // Without any cursor the answer is 0, the same as with a single cursor on file 0.
    int max{0};
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) max = std::max(max, cursor->file_num);
    }
    return max;
}

std::vector<CBlockIndex*> BlockManager::GetAllBlockIndices()
{
    std::vector<CBlockIndex*> rv;
    rv.reserve(m_block_index.size());
    for (auto& [_, block_index] : m_block_index) rv.push_back(&block_index);
    return rv;
}

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    BlockMap::iterator it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const
{
    BlockMap::const_iterator it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

CBlockIndex* BlockManager::AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header)
{
    return AddToBlockIndex(block, block.GetHash(), best_header);
}

// Takes the hash from the caller so that it need not be computed twice. It must be the hash of
// this header, as nothing here checks that.
CBlockIndex* BlockManager::AddToBlockIndex(const CBlockHeader& block, const uint256& hash, CBlockIndex*& best_header)
{
    auto [mi, inserted] = m_block_index.try_emplace(hash, block);
    // A known header changes nothing: neither best_header nor the dirty set is touched.
    if (!inserted) return &mi->second;
    CBlockIndex* pindexNew = &(*mi).second;
    // Sequence ids of blocks loaded or added later are assigned by validation.
    pindexNew->nSequenceId = SEQ_ID_INIT_FROM_DISK;
    // Points at the key inside the map, and pprev points at a neighbouring value. The map must
    // therefore keep its elements in place while it grows.
    pindexNew->phashBlock = &((*mi).first);
    BlockMap::iterator miPrev = m_block_index.find(block.hashPrevBlock);
    // A header whose parent is unknown is still added, with a null pprev and only its own work.
    // That suits the genesis block; for other headers the parent has to be in the index first.
    if (miPrev != m_block_index.end()) {
        pindexNew->pprev = &(*miPrev).second;
        pindexNew->nHeight = pindexNew->pprev->nHeight + 1;
        // Needs pprev and nHeight, which is why both are set just before.
        pindexNew->BuildSkip();
    }
    // The highest time on the path down to this block, so it does not fall with height: block
    // times 100, 130 and 120 give 100, 130 and 130.
    pindexNew->nTimeMax = (pindexNew->pprev ? std::max(pindexNew->pprev->nTimeMax, pindexNew->nTime) : pindexNew->nTime);
    pindexNew->nChainWork = (pindexNew->pprev ? pindexNew->pprev->nChainWork : 0) + GetBlockProof(*pindexNew);
    pindexNew->RaiseValidity(BLOCK_VALID_TREE);
    // A strict comparison: among headers of equal work the one added first stays the best.
    if (best_header == nullptr || best_header->nChainWork < pindexNew->nChainWork) best_header = pindexNew;
    m_dirty_blockindex.insert(pindexNew);
    return pindexNew;
}

CBlockIndex* BlockManager::GetOrInsertBlockIndex(const uint256& hash)
{
    // The genesis block names a null previous hash. It gets no entry, so the pprev of the genesis
    // block becomes null.
    if (hash.IsNull()) return nullptr;
    const auto [mi, inserted]{m_block_index.try_emplace(hash)};
    CBlockIndex* pindex = &(*mi).second;
    // A new entry knows no more than its hash at this point; LoadBlockIndexGuts fills in the
    // header fields, the height and the positions.
    if (inserted) {
        pindex->nSequenceId = SEQ_ID_INIT_FROM_DISK;
        pindex->phashBlock = &((*mi).first);
    }
    return pindex;
}

// Reads the stored entries and then derives in one pass what the records do not carry: chain work,
// highest time, transaction totals and skip pointers. False means a failed read, an interrupt, an
// unknown snapshot or a gap in the heights.
bool BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    if (!m_block_tree_db->LoadBlockIndexGuts(
            GetConsensus(), [this](const uint256& hash) { return this->GetOrInsertBlockIndex(hash); }, m_interrupt)) {
        return false;
    }

    if (snapshot_blockhash) {
        const std::optional<AssumeutxoData> maybe_au_data = GetParams().GetAssumeutxoForBlockhash(*snapshot_blockhash);
        if (!maybe_au_data) {
            m_opts.notifications.fatalError(tinyformat::format(_("Assumeutxo data not found for the given blockhash '%s'."), snapshot_blockhash->ToString()));
            return false;
        }
        const AssumeutxoData& au_data = *Assert(maybe_au_data);
        // Set before the pass below, which needs it to recognise the snapshot base.
        m_snapshot_height = au_data.height;
        CBlockIndex* base{LookupBlockIndex(*snapshot_blockhash)};
        // Without its entry there is nothing to attach the count to.
        if (!base) {
            LogError("[snapshot] snapshot base block %s is not in the block index", snapshot_blockhash->ToString());
            return false;
        }
        // The blocks under the base may not have been stored yet, so their transactions cannot be
        // added up. Blocks above the base build on this count instead.
        base->m_chain_tx_count = au_data.m_chain_tx_count;
        LogInfo("[snapshot] set m_chain_tx_count=%d for %s", au_data.m_chain_tx_count, snapshot_blockhash->ToString());
    } else {
        m_snapshot_height.reset();
    }
    Assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());

    std::vector<CBlockIndex*> vSortedByHeight{GetAllBlockIndices()};
    // Each derived value starts from the parent's, so parents have to be visited first. Height
    // order ensures that.
    std::sort(vSortedByHeight.begin(), vSortedByHeight.end(), CBlockIndexHeightOnlyComparator());

    CBlockIndex* previous_index{nullptr};
    for (CBlockIndex* pindex : vSortedByHeight) {
        if (m_interrupt) return false;
        // Heights may repeat, as forks do, but not skip. The sequence 5, 5, 6 passes, while 5, 7
        // is reported with height 6 missing.
        if (previous_index && pindex->nHeight > previous_index->nHeight + 1) {
            LogError("%s: block index is non-contiguous, index of height %d missing\n", __func__, previous_index->nHeight + 1);
            return false;
        }
        previous_index = pindex;
        pindex->nChainWork = (pindex->pprev ? pindex->pprev->nChainWork : 0) + GetBlockProof(*pindex);
        pindex->nTimeMax = (pindex->pprev ? std::max(pindex->pprev->nTimeMax, pindex->nTime) : pindex->nTime);

        if (pindex->nTx > 0) {
            if (pindex->pprev) {
                if (m_snapshot_height && pindex->nHeight == *m_snapshot_height &&
                    pindex->GetBlockHash() == *snapshot_blockhash) {
                    // The snapshot base took its count from the chain parameters.
                    Assert(pindex->m_chain_tx_count > 0);
                } else if (pindex->pprev->m_chain_tx_count > 0) {
                    // A running total over the chain: a parent at 100 and a block of 7
                    // transactions give 107.
                    pindex->m_chain_tx_count = pindex->pprev->m_chain_tx_count + pindex->nTx;
                } else {
                    // Zero says that the transactions of some ancestor are still missing. The pair
                    // is keyed by the parent, so that the waiting children can be found once the
                    // parent's data is there.
                    pindex->m_chain_tx_count = 0;
                    m_blocks_unlinked.insert(std::make_pair(pindex->pprev, pindex));
                }
            } else {
                pindex->m_chain_tx_count = pindex->nTx;
            }
        }
        // Comes before the test of the parent's flag below: a parent converted in this pass
        // already carries BLOCK_FAILED_VALID when its children are visited.
        if (pindex->nStatus & BLOCK_FAILED_CHILD_LEGACY) {
            // Older data marked descendants of failed blocks separately.
            pindex->nStatus = (pindex->nStatus & ~BLOCK_FAILED_CHILD_LEGACY) | BLOCK_FAILED_VALID;
            m_dirty_blockindex.insert(pindex);
        }
        // One pass is enough for a whole branch because parents come first. If block 10 has
        // failed, block 11 takes the flag from 10 and block 12 takes it from 11.
        if (!(pindex->nStatus & BLOCK_FAILED_VALID) && pindex->pprev && (pindex->pprev->nStatus & BLOCK_FAILED_VALID)) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_dirty_blockindex.insert(pindex);
        }
        if (pindex->pprev) pindex->BuildSkip();
    }
    return true;
}

void BlockManager::WriteBlockIndexDB()
{
    // Held until the batch is written, because vFiles points into m_blockfile_info and growing
    // that container meanwhile could move its elements.
    LOCK(cs_LastBlockFile);
    std::vector<std::pair<int, const CBlockFileInfo*>> vFiles;
    vFiles.reserve(m_dirty_fileinfo.size());
    for (int file : m_dirty_fileinfo) vFiles.emplace_back(file, &m_blockfile_info[file]);
    std::vector<const CBlockIndex*> vBlocks;
    vBlocks.reserve(m_dirty_blockindex.size());
    for (const CBlockIndex* entry : m_dirty_blockindex) vBlocks.push_back(entry);
    m_block_tree_db->WriteBatchSync(vFiles, MaxBlockfileNum(), vBlocks);
    // Only a write that went through clears the marks; a failed one throws
    // and leaves them for the next attempt.
    m_dirty_fileinfo.clear();
    m_dirty_blockindex.clear();
}

// The index is loaded first because the later steps use it: the presence check takes its file
// numbers from the entries, and the cursors need the snapshot height.
bool BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    if (!LoadBlockIndex(snapshot_blockhash)) return false;
    int max_blockfile_num{0};

    // The starting value 0 covers a database that has no such record yet; the table then begins
    // with a single empty file record.
    m_block_tree_db->ReadLastBlockFile(max_blockfile_num);
    m_blockfile_info.resize(max_blockfile_num + 1);
    LogInfo("Loading block index db: last block file = %i", max_blockfile_num);
    for (int nFile = 0; nFile <= max_blockfile_num; nFile++) {
        m_block_tree_db->ReadBlockFileInfo(nFile, m_blockfile_info[nFile]);
    }
    LogInfo("Loading block index db: last block file info: %s", m_blockfile_info[max_blockfile_num].ToString());
    // File records beyond the stored last number are taken in as well, up to the first number
    // without one.
    for (int nFile = max_blockfile_num + 1; true; nFile++) {
        CBlockFileInfo info;
        if (m_block_tree_db->ReadBlockFileInfo(nFile, info)) {
            m_blockfile_info.push_back(info);
        } else {
            break;
        }
    }

    LogInfo("Checking all blk files are present...");
    std::set<int> setBlkDataFiles;
    for (const auto& [_, block_index] : m_block_index) {
        // Collects only files that some entry claims to have data in, so pruned files are not
        // missed. The set lets each file be opened once, however many blocks it holds.
        if (block_index.nStatus & BLOCK_HAVE_DATA) setBlkDataFiles.insert(block_index.nFile);
    }
    for (const int i : setBlkDataFiles) {
        FlatFilePos pos(i, 0);
        if (OpenBlockFile(pos, /*fReadOnly=*/true).IsNull()) return false;
    }

    {
        // Each cursor ends on the highest-numbered file of its type.
        LOCK(cs_LastBlockFile);
        for (int i = 0; i < static_cast<int>(m_blockfile_info.size()); ++i) {
            // The highest block decides the type of a file. If files 0 to 4 end below the snapshot
            // height and file 5 ends above it, the normal cursor stops on 4 and the assumed one on
            // 5.
            const BlockfileType type{m_snapshot_height && static_cast<int>(m_blockfile_info[i].nHeightLast) >= *m_snapshot_height
                                         ? BlockfileType::ASSUMED
                                         : BlockfileType::NORMAL};
            m_blockfile_cursors[size_t(type)] = BlockfileCursor{i};
        }
    }

    m_block_tree_db->ReadFlag("prunedblockfiles", m_have_pruned);
    if (m_have_pruned) LogInfo("Loading block index db: Block files have previously been pruned");

    bool fReindexing = false;
    m_block_tree_db->ReadReindexing(fReindexing);
    if (fReindexing) m_blockfiles_indexed = false;
    return true;
}

bool BlockManager::IsBlockPruned(const CBlockIndex& block) const
{
    // Pruning clears BLOCK_HAVE_DATA but keeps nTx, which tells a pruned block from one whose data
    // never arrived.
    return m_have_pruned && !(block.nStatus & BLOCK_HAVE_DATA) && (block.nTx > 0);
}

// Walks down from upper_block while the parent has all bits of status_mask and returns the lowest
// block of that unbroken run, or lower_block as soon as it is met. If blocks 5 to 10 have the bits
// and block 4 does not, starting at 10 gives 5, or 7 when lower_block is 7.
const CBlockIndex* BlockManager::GetFirstBlock(const CBlockIndex& upper_block, uint32_t status_mask, const CBlockIndex* lower_block) const
{
    const CBlockIndex* last_block = &upper_block;
    Assert((last_block->nStatus & status_mask) == status_mask);
    while (last_block->pprev && ((last_block->pprev->nStatus & status_mask) == status_mask)) {
        if (lower_block) {
            if (last_block == lower_block) return lower_block;
            // The lower block must be met on the way down.
            Assert(last_block->nHeight >= lower_block->nHeight);
        }
        last_block = last_block->pprev;
    }
    return last_block;
}

bool BlockManager::CheckBlockDataAvailability(const CBlockIndex& upper_block, const CBlockIndex& lower_block, uint32_t status_mask)
{
    if (!(upper_block.nStatus & status_mask)) return false;
    const auto& first_block = GetFirstBlock(upper_block, status_mask, &lower_block);
    // The genesis block never has undo data.
    if (lower_block.nHeight == 0 && (status_mask & BLOCK_HAVE_UNDO) && first_block->nHeight == 1) {
        // With data and undo both asked for, the run ends at block 1. The genesis block is then
        // judged by the remaining bits, here its data alone.
        status_mask &= ~BLOCK_HAVE_UNDO;
        return first_block->pprev && (first_block->pprev->nStatus & status_mask);
    }
    // Any other block means that the run broke off above lower_block, so something in between is
    // missing.
    return first_block == &lower_block;
}

uint64_t BlockManager::CalculateCurrentUsage()
{
    LOCK(cs_LastBlockFile);
    uint64_t retval = 0;
    // Adds up the bytes in use, not the space allocated ahead in chunks. FindFilesToPrune adds
    // head room for that.
    for (const CBlockFileInfo& file : m_blockfile_info) retval += file.nSize + file.nUndoSize;
    return retval;
}

CBlockFileInfo* BlockManager::GetBlockFileInfo(size_t n)
{
    LOCK(cs_LastBlockFile);
    // Throws std::out_of_range for an unknown file. The pointer leads into the table itself, so it
    // must not be kept across a change of the table's size.
    return &m_blockfile_info.at(n);
}

bool BlockManager::FlushUndoFile(int block_file, bool finalize)
{
    FlatFilePos undo_pos_old(block_file, m_blockfile_info[block_file].nUndoSize);
    if (!m_undo_file_seq.Flush(undo_pos_old, finalize)) {
        m_opts.notifications.flushError(_("Flushing undo file to disk failed. This is likely the result of an I/O error."));
        return false;
    }
    return true;
}

// Without fFinalize both files are flushed and stay open for more. With it the block file is
// finished, and the undo file either is finished too or is left alone, depending on finalize_undo.
bool BlockManager::FlushBlockFile(int blockfile_num, bool fFinalize, bool finalize_undo)
{
    bool success = true;
    LOCK(cs_LastBlockFile);
    // Before the first block there is nothing to flush, which counts as success.
    if (m_blockfile_info.empty()) return true;
    Assert(static_cast<int>(m_blockfile_info.size()) > blockfile_num);

    FlatFilePos block_pos_old(blockfile_num, m_blockfile_info[blockfile_num].nSize);
    if (!m_block_file_seq.Flush(block_pos_old, fFinalize)) {
        m_opts.notifications.flushError(_("Flushing block file to disk failed. This is likely the result of an I/O error."));
        // Noted rather than returned, so that the undo file still gets its turn.
        success = false;
    }
    // A block file left before its last undo record arrived keeps its undo
    // file open; WriteBlockUndo finalizes it later.
    if (!fFinalize || finalize_undo) {
        if (!FlushUndoFile(blockfile_num, finalize_undo)) success = false;
    }
    return success;
}

bool BlockManager::FlushChainstateBlockFile(int tip_height)
{
    LOCK(cs_LastBlockFile);
    auto& cursor = m_blockfile_cursors[size_t(BlockfileTypeForHeight(tip_height))];
    // Flushes the current file of the tip's own type and leaves the other type's file alone. A
    // type with no file yet counts as success.
    if (cursor) return FlushBlockFile(cursor->file_num, /*fFinalize=*/false, /*finalize_undo=*/false);
    return true;
}

// Reserves nAddSize bytes at the end of the current file for blocks of this type and returns where
// they start, moving on to a new file when the current one is full. The bytes themselves are
// written by the caller. A null position means that the disk is full, which has been reported as a
// fatal error by then.
FlatFilePos BlockManager::FindNextBlockPos(unsigned int nAddSize, unsigned int nHeight, uint64_t nTime)
{
    LOCK(cs_LastBlockFile);

    const BlockfileType chain_type = BlockfileTypeForHeight(nHeight);
    if (!m_blockfile_cursors[size_t(chain_type)]) {
        // The first block at or above the snapshot height opens a new file.
        Assert(chain_type == BlockfileType::ASSUMED);
        const BlockfileCursor new_cursor{MaxBlockfileNum() + 1};
        m_blockfile_cursors[size_t(chain_type)] = new_cursor;
        LogDebug(VeltrixLog::BLOCKSTORAGE, "[%s] initializing blockfile cursor to %s\n", chain_type, new_cursor);
    }
    const int last_blockfile = m_blockfile_cursors[size_t(chain_type)]->file_num;
    int nFile = last_blockfile;
    if (static_cast<int>(m_blockfile_info.size()) <= nFile) m_blockfile_info.resize(nFile + 1);

    bool finalize_undo = false;
    unsigned int max_blockfile_size{MAX_BLOCKFILE_SIZE};
    if (m_opts.fast_prune) {
        max_blockfile_size = FASTPRUNE_MAX_BLOCKFILE_SIZE;
        // A block too large for the small limit raises it to one more than its own size. An empty
        // file can then take it, and the loop below comes to an end.
        if (nAddSize >= max_blockfile_size) max_blockfile_size = nAddSize + 1;
    }
    Assert(nAddSize < max_blockfile_size);

    // The sum is made in 64 bits so that it cannot wrap. A file stays strictly below the limit:
    // with a limit of 100 and 90 bytes used, 9 more fit, while 10 more go to the next file.
    while (uint64_t{m_blockfile_info[nFile].nSize} + nAddSize >= max_blockfile_size) {
        // The undo file is complete when it holds the undo record of the
        // highest block of this block file.
        finalize_undo = (static_cast<int>(m_blockfile_info[nFile].nHeightLast) ==
                         Assert(m_blockfile_cursors[size_t(chain_type)])->undo_height);
        // The next number not claimed by either cursor.
        nFile = MaxBlockfileNum() + 1;
        // Moved inside the loop because MaxBlockfileNum reads the cursors; with an old cursor the
        // next round would be given the same number again.
        m_blockfile_cursors[size_t(chain_type)] = BlockfileCursor{nFile};
        if (static_cast<int>(m_blockfile_info.size()) <= nFile) m_blockfile_info.resize(nFile + 1);
    }
    FlatFilePos pos;
    pos.nFile = nFile;
    pos.nPos = m_blockfile_info[nFile].nSize;

    if (nFile != last_blockfile) {
        LogDebug(VeltrixLog::BLOCKSTORAGE, "Leaving block file %i: %s (onto %i) (height %i)\n",
                 last_blockfile, m_blockfile_info[last_blockfile].ToString(), nFile, nHeight);
        // A failed flush of the old file is reported and logged but does not keep the new block
        // from getting its place.
        if (!FlushBlockFile(last_blockfile, /*fFinalize=*/true, finalize_undo)) {
            LogWarning("Failed to flush previous block file %05i (finalize=1, finalize_undo=%i) before opening new block file %05i\n",
                       last_blockfile, finalize_undo, nFile);
        }
        m_blockfile_cursors[size_t(chain_type)] = BlockfileCursor{nFile};
    }

    bool out_of_space;
    size_t bytes_allocated = m_block_file_seq.Allocate(pos, nAddSize, out_of_space);
    if (out_of_space) {
        m_opts.notifications.fatalError(_("Disk space is too low!"));
        return {};
    }
    // Space is allocated in chunks, so many blocks fit without any new allocation. Disk use
    // changes only when a chunk is added, and only then is a look at pruning due.
    if (bytes_allocated != 0 && IsPruneMode()) m_check_for_pruning = true;
    // Counted only once the space is there, so a refused block leaves no
    // phantom bytes in the file's record.
    m_blockfile_info[nFile].AddBlock(nHeight, nTime);
    m_blockfile_info[nFile].nSize += nAddSize;

    m_dirty_fileinfo.insert(nFile);
    return pos;
}

// Records a block that already lies at pos without writing it. pos is the start of the block data,
// after the storage header.
void BlockManager::UpdateBlockInfo(const CBlock& block, unsigned int nHeight, const FlatFilePos& pos)
{
    LOCK(cs_LastBlockFile);
    const BlockfileType chain_type = BlockfileTypeForHeight(nHeight);
    auto& cursor{m_blockfile_cursors[size_t(chain_type)]};
    // The cursor only moves up, so a block found in an earlier file does not pull later writes
    // back into it.
    if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile};
    const unsigned int added_size = ::GetSerializeSize(TX_SER_WITH_WITNESS(block));
    const int nFile = pos.nFile;
    if (static_cast<int>(m_blockfile_info.size()) <= nFile) m_blockfile_info.resize(nFile + 1);
    m_blockfile_info[nFile].AddBlock(nHeight, int64_t{block.nTime});
    // Takes the furthest end seen, not a sum, because pos already says where the block lies. A
    // block of 300 bytes at 500 leaves a file of 1000 bytes at 1000, and one at 900 raises it to
    // 1200.
    m_blockfile_info[nFile].nSize = std::max(pos.nPos + added_size, m_blockfile_info[nFile].nSize);
    m_dirty_fileinfo.insert(nFile);
}

bool BlockManager::FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, unsigned int nAddSize)
{
    pos.nFile = nFile;
    LOCK(cs_LastBlockFile);
    // Undo records are appended in the order they are written, which need not be the order of the
    // blocks in the block file. That is why each index entry has its own nUndoPos.
    pos.nPos = m_blockfile_info[nFile].nUndoSize;

    bool out_of_space;
    size_t bytes_allocated = m_undo_file_seq.Allocate(pos, nAddSize, out_of_space);
    if (out_of_space) return FatalError(m_opts.notifications, state, _("Disk space is too low!"));
    if (bytes_allocated != 0 && IsPruneMode()) m_check_for_pruning = true;
    m_blockfile_info[nFile].nUndoSize += nAddSize;
    m_dirty_fileinfo.insert(nFile);
    return true;
}

AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool fReadOnly) const
{
    // The key goes along with each file opened here, so reading and writing through the result
    // apply it in the same way.
    return AutoFile{m_block_file_seq.Open(pos, fReadOnly), m_obfuscation};
}

BlockFileHandle::~BlockFileHandle()
{
    // Runs when the last shared pointer goes. A reader that still holds the handle can finish its
    // read after the cache has let go of the file.
    close(m_fd);
}

namespace {
#ifdef __linux__
// File systems whose files change only through this kernel, which then
// reports every change: no file server or backing store changes them unseen.
bool ChangesAreReported(int fd)
{
    struct statfs fs;
    // Not knowing counts as no. The file then gets no watch, which costs an fstat for each later
    // hit.
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
        return true;
    default:
        return false;
    }
}
#endif

bool StillNamed(int fd)
{
    struct stat st;
    // A descriptor goes on working after its file has been deleted, so reading would not show it.
    // A link count of zero does.
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}
} // namespace

// A capacity above CAPACITY is cut down to it. If inotify cannot be set up the descriptor is -1,
// and the cache then asks fstat on each hit.
BlockFileCache::BlockFileCache(const FlatFileSeq& seq, size_t capacity)
    : m_seq{seq}, m_capacity{std::min(capacity, CAPACITY)},
#ifdef __linux__
      m_notify_fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)}
#else
      m_notify_fd{-1}
#endif
{
}

BlockFileCache::~BlockFileCache()
{
    // Closing the inotify descriptor also ends its watches, so they need not be removed one by
    // one.
    if (m_notify_fd >= 0) close(m_notify_fd);
}

// Takes waiting inotify events and clears the named mark of the entries concerned, so that Get
// looks at those files again before using them. Get calls it with m_mutex held.
void BlockFileCache::TakeReports()
{
#ifdef __linux__
    if (m_notify_fd < 0) return;
    int pending{0};
    // Asks how many bytes are waiting, which spares the read when nothing has been reported.
    const bool looked{ioctl(m_notify_fd, FIONREAD, &pending) == 0};
    if (looked && pending == 0) return;
    // Any report, or a failed look, sends the files concerned back to fstat.
    alignas(inotify_event) std::array<char, 4096> buf;
    bool all{!looked};
    for (;;) {
        const ssize_t got{read(m_notify_fd, buf.data(), buf.size())};
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            // EAGAIN means the queue is empty and is the normal end. After any other failure
            // events may have been missed, so all entries come into doubt.
            if (got < 0 && errno != EAGAIN) all = true;
            break;
        }
        // Events vary in length, since event.len bytes of name may follow the fixed part. The
        // position therefore advances by the size of each event and not by a fixed step.
        for (ssize_t at{0}; at + ssize_t(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buf.data() + at, sizeof(event));
            at += ssize_t(sizeof(inotify_event) + event.len);
            // The kernel had to discard events, so there is no telling which files they were
            // about.
            if (event.mask & IN_Q_OVERFLOW) all = true;
            for (Entry& entry : m_entries) {
                if (entry.watch != event.wd) continue;
                entry.named = false;
                // The kernel has already removed this watch. Forgetting its number keeps Erase
                // from removing it a second time and sends later hits to fstat.
                if (event.mask & IN_IGNORED) entry.watch = -1;
            }
        }
    }
    if (all) {
        for (Entry& entry : m_entries) entry.named = false;
    }
#endif
}

std::vector<BlockFileCache::Entry>::iterator BlockFileCache::Erase(std::vector<Entry>::iterator it)
{
#ifdef __linux__
    // Otherwise the kernel would go on watching a file that no entry stands for.
    if (it->watch >= 0) inotify_rm_watch(m_notify_fd, it->watch);
#endif
    return m_entries.erase(it);
}

// Returns a shared handle for the block file, or null when it cannot be opened. A hit is served
// under the lock. A miss opens the file without it, then takes the lock again to decide whether
// the new handle may be kept.
std::shared_ptr<const BlockFileHandle> BlockFileCache::Get(int file_num)
{
    uint64_t drops;
    {
        LOCK(m_mutex);
        TakeReports();
        for (auto it{m_entries.begin()}; it != m_entries.end(); ++it) {
            if (it->file_num != file_num) continue;
            // A file deleted behind the node's back has no name left: it is
            // not read, as if it had been opened anew. Stated after its
            // watch was set, a file needs no new look until a report.
            if (it->named || StillNamed(it->handle->Fd())) {
                // Only a file with a watch may skip the next look; without one the mark stays
                // false.
                it->named = it->watch >= 0;
                // The clock counts uses, not time. The entry with the smallest value is the one
                // that has gone unused the longest.
                it->last_use = ++m_clock;
                return it->handle;
            }
            Erase(it);
            break;
        }
        // Read under the same lock as the miss, so any drop that happens while the file is being
        // opened shows as a different count below.
        drops = m_drops;
    }
    // Opened without the lock, so that a slow open holds up no other reader.
    const int fd{open(fs::PathToUtf8(m_seq.FileName(FlatFilePos{file_num, 0})).c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd < 0) return nullptr;
    // From here on the handle owns the descriptor, so each return below closes it once the caller
    // is done.
    auto handle{std::make_shared<const BlockFileHandle>(fd)};
    LOCK(m_mutex);
    // A drop since the miss may have deleted the file just opened: this
    // handle serves the one read and is not kept.
    if (drops != m_drops || m_capacity == 0) return handle;
    for (const Entry& entry : m_entries) {
        // Another reader was faster with the same file. Its entry stays, and this handle lives
        // only as long as its caller needs it.
        if (entry.file_num == file_num) return handle;
    }
    if (m_entries.size() >= m_capacity) {
        const auto oldest{std::min_element(m_entries.begin(), m_entries.end(),
                                           [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; })};
        // Removes the entry, not necessarily the descriptor: a reader still using the handle keeps
        // it open.
        Erase(oldest);
    }
    int watch{-1};
#ifdef __linux__
    // Set through the descriptor, so that it is this file that is watched
    // even if the name has since been taken by another.
    if (m_notify_fd >= 0 && ChangesAreReported(fd)) {
        watch = inotify_add_watch(m_notify_fd, ("/proc/self/fd/" + util::ToString(fd)).c_str(), IN_ATTRIB);
    }
#endif
    // Starts with named false. A deletion between the open and the setting of the watch would go
    // unreported, so the first hit still has to ask fstat.
    m_entries.push_back(Entry{file_num, handle, ++m_clock, watch, false});
    return handle;
}

void BlockFileCache::Drop(const std::set<int>& file_nums)
{
    LOCK(m_mutex);
    // Counted even when no entry matches, because a reader may have opened one of these files and
    // not yet entered it. The changed count makes Get leave that handle out.
    ++m_drops;
    for (auto it{m_entries.begin()}; it != m_entries.end();) {
        if (file_nums.contains(it->file_num)) {
            it = Erase(it);
        } else {
            ++it;
        }
    }
}

void BlockFileCache::DropAll()
{
    LOCK(m_mutex);
    ++m_drops;
    while (!m_entries.empty()) Erase(m_entries.begin());
}

size_t BlockFileCache::Size()
{
    LOCK(m_mutex);
    return m_entries.size();
}

// Reads from offset until dst is full or the file ends and then applies the key. A count below
// dst.size() means the end of the file was reached; no value means that there is no file, the
// range is out of bounds or a read failed.
std::optional<size_t> BlockFileReader::Read(uint64_t offset, std::span<std::byte> dst) const
{
    // Written as a subtraction because offset plus size could wrap, and a position beyond off_t
    // cannot be passed to pread.
    if (!m_file || offset > uint64_t(std::numeric_limits<off_t>::max()) - dst.size()) return std::nullopt;
    size_t done{0};
    while (done < dst.size()) {
        const std::optional<size_t> got{ReadSome(offset + done, dst.subspan(done))};
        if (!got) return std::nullopt;
        if (*got == 0) break;
        done += *got;
    }
    // The key is applied by position in the file, so the starting offset goes along. ReadSome
    // returns the bytes as they are on disk, which leaves one pass over the whole range to do
    // here.
    Deobfuscate(dst.first(done), offset);
    return done;
}

std::optional<size_t> BlockFileReader::ReadSome(uint64_t offset, std::span<std::byte> dst) const
{
    if (!m_file || offset > uint64_t(std::numeric_limits<off_t>::max()) - dst.size()) return std::nullopt;
    for (;;) {
        // pread takes its position as an argument and leaves the descriptor's own alone, so
        // readers sharing a cached descriptor do not disturb each other.
        const ssize_t got{pread(m_file->Fd(), dst.data(), dst.size(), off_t(offset))};
        if (got >= 0) return size_t(got);
        // A read cut off by a signal is tried again; other errors end it.
        if (errno != EINTR) return std::nullopt;
    }
}

BlockFileReader BlockManager::OpenBlockFileReader(const FlatFilePos& pos) const
{
    // Failure gives a reader without a file, here as well as below, so callers have to ask IsOpen
    // before reading.
    if (pos.IsNull()) return BlockFileReader{nullptr, m_obfuscation};
    auto file{m_block_files.Get(pos.nFile)};
    if (!file) LogError("Unable to open file %s", fs::PathToUtf8(m_block_file_seq.FileName(pos)));
    return BlockFileReader{std::move(file), m_obfuscation};
}

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool fReadOnly) const
{
    return AutoFile{m_undo_file_seq.Open(pos, fReadOnly), m_obfuscation};
}

fs::path BlockManager::GetBlockPosFilename(const FlatFilePos& pos) const
{
    return m_block_file_seq.FileName(pos);
}

// Writes the storage header, which is the message start and the block size, followed by the block.
// The result is the position of the block data after that header, the form ReadRawBlockInto
// expects, or a null position on failure.
FlatFilePos BlockManager::WriteBlock(const CBlock& block, int nHeight)
{
    const unsigned int block_size{static_cast<unsigned int>(GetSerializeSize(TX_SER_WITH_WITNESS(block)))};
    FlatFilePos pos{FindNextBlockPos(block_size + STORAGE_HEADER_BYTES, nHeight, int64_t{block.nTime})};
    if (pos.IsNull()) {
        LogError("FindNextBlockPos failed for %s while writing block", pos.ToString());
        return FlatFilePos();
    }
    AutoFile file{OpenBlockFile(pos, /*fReadOnly=*/false)};
    if (file.IsNull()) {
        LogError("OpenBlockFile failed for %s while writing block", pos.ToString());
        m_opts.notifications.fatalError(_("Failed to write block."));
        return FlatFilePos();
    }
    {
        BufferedWriter fileout{file};
        fileout << GetParams().GetMessageStart() << block_size;
        // The file was opened at the header, but the index keeps the start of the block. With a
        // header of 8 bytes, a record reserved at 1000 is returned as 1008.
        pos.nPos += STORAGE_HEADER_BYTES;
        fileout << TX_SER_WITH_WITNESS(block);
        // Flushed here, so a failed write throws instead of being lost in
        // the destructor.
        fileout.flush();
    }
    // Closing may be the first call to report that earlier output did not reach the file, so its
    // result decides whether the block counts as written.
    if (file.fclose() != 0) {
        LogError("Failed to close block file %s: %s", pos.ToString(), SysErrorString(errno));
        m_opts.notifications.fatalError(_("Failed to close file when writing block."));
        return FlatFilePos();
    }
    return pos;
}

// Appends the undo record to the undo file with the block's own file number and then enters its
// position in the index. The block must be stored already and must have a parent, so this is not
// for the genesis block.
bool BlockManager::WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
{
    const BlockfileType type = BlockfileTypeForHeight(block.nHeight);
    auto& cursor = *Assert(WITH_LOCK(cs_LastBlockFile, return &m_blockfile_cursors[size_t(type)]));

    // Undo data is written once per block.
    if (block.nStatus & BLOCK_HAVE_UNDO && block.nFile != -1) return true;

    const unsigned int blockundo_size{static_cast<unsigned int>(GetSerializeSize(blockundo))};
    FlatFilePos pos;
    // The reserved size must match what is written below: the storage header, the undo data and
    // the checksum.
    if (!FindUndoPos(state, block.nFile, pos, blockundo_size + UNDO_DATA_DISK_OVERHEAD)) {
        LogError("FindUndoPos failed for %s while writing block undo", pos.ToString());
        return false;
    }
    AutoFile file{OpenUndoFile(pos)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while writing block undo", pos.ToString());
        return FatalError(m_opts.notifications, state, _("Failed to write undo data."));
    }
    {
        BufferedWriter fileout{file};
        fileout << GetParams().GetMessageStart() << blockundo_size;
        pos.nPos += STORAGE_HEADER_BYTES;
        {
            // The checksum binds the undo data to the block it undoes.
            HashWriter hasher{};
            hasher << Assert(block.pprev)->GetBlockHash() << blockundo;
            fileout << blockundo << hasher.GetHash();
        }
        fileout.flush();
    }
    if (file.fclose() != 0) {
        LogError("Failed to close block undo file %s: %s", pos.ToString(), SysErrorString(errno));
        return FatalError(m_opts.notifications, state, _("Failed to close block undo file."));
    }

    // An undo file whose block file was already left is complete once the
    // undo record of that file's highest block is in.
    if (pos.nFile < cursor->file_num && static_cast<uint32_t>(block.nHeight) == m_blockfile_info[pos.nFile].nHeightLast) {
        if (!FlushUndoFile(pos.nFile, true)) LogWarning("Failed to flush undo file %05i\n", pos.nFile);
    } else if (pos.nFile == cursor->file_num && block.nHeight > cursor->undo_height) {
        // FindNextBlockPos compares this with the highest block of the file when it moves on, to
        // see whether the undo file can be finished along with the block file.
        cursor->undo_height = block.nHeight;
    }
    block.nUndoPos = pos.nPos;
    // Position and status are set only after the file has been closed without error, so a failed
    // write leaves the entry without undo data.
    block.nStatus |= BLOCK_HAVE_UNDO;
    m_dirty_blockindex.insert(&block);
    return true;
}

bool BlockManager::ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const
{
    // The position is copied under cs_main because pruning can change it; the read that follows
    // does not need the lock taken here.
    const FlatFilePos pos{WITH_LOCK(::cs_main, return UndoPos(index))};
    AutoFile file{OpenUndoFile(pos, true)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while reading block undo", pos.ToString());
        return false;
    }
    BufferedReader filein{file};
    try {
        UndoVerifier verifier{filein, Assert(index.pprev)->GetBlockHash()};
        verifier >> blockundo;
        uint256 hashChecksum;
        // Read from the source itself and not through the verifier, because the stored checksum is
        // not part of what it covers.
        filein >> hashChecksum;
        if (hashChecksum != verifier.GetHash()) {
            LogError("Checksum mismatch at %s while reading block undo", pos.ToString());
            // The caller's object is already filled at this point, so its contents mean nothing
            // when false is returned.
            return false;
        }
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block undo", e.what(), pos.ToString());
        return false;
    }
    return true;
}

bool BlockManager::ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash) const
{
    // Emptied first, so no part of an earlier block survives. After a failure it may still hold a
    // block that was decoded but refused.
    block = CBlock{};
    const auto block_data{ReadRawBlock(pos)};
    if (!block_data) return false;
    try {
        SpanReader{*block_data} >> TX_SER_WITH_WITNESS(block);
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block", e.what(), pos.ToString());
        return false;
    }
    const auto block_hash{block.GetHash()};
    // Needs nothing but the block itself, so it catches a damaged header even when the caller has
    // no hash to compare with.
    if (!CheckProofOfWork(block_hash, block.nBits, GetConsensus())) {
        LogError("Errors in block header at %s while reading block", pos.ToString());
        return false;
    }
    if (GetConsensus().fSignetBlocks && !CheckSignetBlockSolution(block, GetConsensus())) {
        LogError("Errors in block solution at %s while reading block", pos.ToString());
        return false;
    }
    // Catches what the checks above cannot: a valid block that is not the one the index entry
    // stands for.
    if (expected_hash && block_hash != *expected_hash) {
        LogError("GetHash() doesn't match index at %s while reading block (%s != %s)",
                 pos.ToString(), block_hash.ToString(), expected_hash->ToString());
        return false;
    }
    return true;
}

bool BlockManager::ReadBlock(CBlock& block, const CBlockIndex& index) const
{
    const FlatFilePos block_pos{WITH_LOCK(cs_main, return DataPos(index))};
    return ReadBlock(block, block_pos, index.GetBlockHash());
}

BlockManager::ReadRawBlockResult BlockManager::ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<uint64_t, uint64_t>> block_part) const
{
    RawBlockBytes data;
    // The callback sizes the vector once the length is known, and the bytes are read straight into
    // it. A value in the result is an error.
    if (const auto error{ReadRawBlockInto(pos, block_part, [&](size_t size) {
            data.resize(size);
            return std::span{data};
        })}) {
        return util::Unexpected{*error};
    }
    return data;
}

bool BlockManager::ReadRawBlock(const FlatFilePos& pos, std::vector<unsigned char>& out) const
{
    std::vector<unsigned char> data;
    // The result holds a value only on an error, so the true branch is the failure.
    if (ReadRawBlockInto(pos, std::nullopt, [&](size_t size) {
            data.resize(size);
            return std::as_writable_bytes(std::span{data});
        })) {
        return false;
    }
    // The bytes are moved over only after a complete read, so out keeps its old contents on
    // failure.
    out = std::move(data);
    return true;
}

// Shared by both forms of ReadRawBlock: it checks the storage header, settles how many bytes are
// wanted and asks size_buffer for room for just that many. The buffer type is thus left to the
// caller. The result is empty on success.
std::optional<ReadRawError> BlockManager::ReadRawBlockInto(const FlatFilePos& pos,
                                                           std::optional<std::pair<uint64_t, uint64_t>> block_part,
                                                           const std::function<std::span<std::byte>(size_t)>& size_buffer) const
{
    // The position lies after the header, so a smaller one cannot be right, and the subtraction
    // below would wrap.
    if (pos.nPos < STORAGE_HEADER_BYTES) {
        LogError("Failed for %s while reading raw block storage header", pos.ToString());
        return ReadRawError::IO_ERROR;
    }
    const BlockFileReader filein{OpenBlockFileReader(pos)};
    if (!filein.IsOpen()) {
        LogError("OpenBlockFile failed for %s while reading raw block", pos.ToString());
        return ReadRawError::IO_ERROR;
    }
    try {
        std::array<std::byte, STORAGE_HEADER_BYTES> header;
        // The header lies directly in front of the block: with 8 bytes of header, a block at 1008
        // has it at 1000.
        if (!filein.ReadExact(pos.nPos - STORAGE_HEADER_BYTES, header)) throw std::ios_base::failure{"storage header not read"};
        MessageStartChars blk_start;
        unsigned int blk_size;
        SpanReader{header} >> blk_start >> blk_size;
        if (blk_start != GetParams().GetMessageStart()) {
            LogError("Block magic mismatch for %s: %s versus expected %s while reading raw block",
                     pos.ToString(), HexStr(blk_start), HexStr(GetParams().GetMessageStart()));
            return ReadRawError::IO_ERROR;
        }
        // Checked before any memory is asked for, because a damaged length could otherwise call
        // for a huge buffer.
        if (blk_size > MAX_SERIALIZED_LENGTH) {
            LogError("Block data is larger than maximum deserialization size for %s: %s versus %s while reading raw block",
                     pos.ToString(), blk_size, MAX_SERIALIZED_LENGTH);
            return ReadRawError::IO_ERROR;
        }
        uint64_t offset{0};
        if (block_part) {
            const auto [part_offset, size]{*block_part};
            // The second test keeps the sum in the third from wrapping. In a block of 100 bytes,
            // offset 90 with size 10 is accepted and offset 91 with size 10 is not; an empty part
            // is refused as well.
            if (size == 0 || part_offset > std::numeric_limits<uint64_t>::max() - size || part_offset + size > blk_size) {
                return ReadRawError::BAD_PART_RANGE;
            }
            offset = part_offset;
            // The size is 64 bits wide but fits, as the test above has limited it to the block's
            // length.
            blk_size = size;
        }
        if (!filein.ReadExact(pos.nPos + offset, size_buffer(blk_size))) throw std::ios_base::failure{"block data not read"};
        return std::nullopt;
    } catch (const std::exception& e) {
        LogError("Read from block file failed: %s for %s while reading raw block", e.what(), pos.ToString());
        return ReadRawError::IO_ERROR;
    }
}

} // namespace node

namespace node {

// Clears the index entries and the record of one file pair in memory and marks them dirty. The
// files are left on disk for UnlinkPrunedFiles.
void BlockManager::PruneOneBlockFile(const int fileNumber)
{
    LOCK(cs_LastBlockFile);
    for (auto& [_, entry] : m_block_index) {
        CBlockIndex* pindex = &entry;
        // Entries pruned earlier carry file number 0 too, so pruning file 0 visits them again and
        // clears what is already clear.
        if (pindex->nFile != fileNumber) continue;
        pindex->nStatus &= ~BLOCK_HAVE_DATA;
        pindex->nStatus &= ~BLOCK_HAVE_UNDO;
        pindex->nFile = 0;
        pindex->nDataPos = 0;
        pindex->nUndoPos = 0;
        m_dirty_blockindex.insert(pindex);
        // A pruned child can no longer be linked in when its parent arrives.
        auto range = m_blocks_unlinked.equal_range(pindex->pprev);
        while (range.first != range.second) {
            // The iterator is advanced before the erase, which invalidates only the one erased.
            auto it = range.first++;
            if (it->second == pindex) m_blocks_unlinked.erase(it);
        }
    }
    // An empty record, with size 0, is how the search functions and UnlinkAlreadyPrunedFiles
    // recognise a file that has been pruned.
    m_blockfile_info.at(fileNumber) = CBlockFileInfo{};
    m_dirty_fileinfo.insert(fileNumber);
}

void BlockManager::FindFilesToPruneManual(std::set<int>& setFilesToPrune, int nManualPruneHeight, const Chainstate& chain)
{
    assert(IsPruneMode() && nManualPruneHeight > 0);
    LOCK(::cs_main);
    LOCK(cs_LastBlockFile);
    if (chain.m_chain.Height() < 0) return;
    const auto [min_block_to_prune, last_block_can_prune] = chain.GetPruneRange(nManualPruneHeight);
    int count{0};
    // Stops short of the highest file in use, which may still receive blocks.
    for (int fileNumber = 0; fileNumber < MaxBlockfileNum(); fileNumber++) {
        const CBlockFileInfo& fileinfo = m_blockfile_info[fileNumber];
        // A file goes as a whole or not at all, so its lowest and highest block must both be in
        // range. With a range of 1 to 500, a file holding blocks 400 to 520 stays.
        if (fileinfo.nSize == 0 || fileinfo.nHeightLast > uint32_t(last_block_can_prune) ||
            fileinfo.nHeightFirst < uint32_t(min_block_to_prune)) {
            continue;
        }
        PruneOneBlockFile(fileNumber);
        setFilesToPrune.insert(fileNumber);
        count++;
    }
    LogInfo("[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs", chain.GetRole(), last_block_can_prune, count);
}

void BlockManager::FindFilesToPrune(std::set<int>& setFilesToPrune, int last_prune, const Chainstate& chain, ChainstateManager& chainman)
{
    LOCK(::cs_main);
    LOCK(cs_LastBlockFile);
    // While a background chain state still validates, both chain states
    // share the target.
    bool background_at_work{false};
    for (const auto& cs : chainman.m_chainstates) {
        if (cs->m_assumeutxo != Assumeutxo::INVALID && cs->m_target_blockhash && !cs->m_target_utxohash) background_at_work = true;
    }
    const uint64_t divisor{background_at_work ? 2U : 1U};
    // The share of each chain state does not go below the minimum: with a minimum of 550 MiB, a
    // target of 900 MiB halved to 450 MiB is raised to 550 MiB.
    const uint64_t target = std::max(GetPruneTarget() / divisor, MIN_DISK_SPACE_FOR_BLOCK_FILES);
    const uint64_t target_sync_height = chainman.m_best_header ? uint64_t(chainman.m_best_header->nHeight) : 0;

    // Without a tip, or up to and including the network's prune start height, no file is chosen
    // however much space is in use.
    if (chain.m_chain.Tip() == nullptr || uint64_t(chain.m_chain.Height()) <= GetParams().GetPruneStartHeight()) return;

    const auto [min_block_to_prune, last_block_can_prune] = chain.GetPruneRange(last_prune);

    uint64_t nCurrentUsage = CalculateCurrentUsage();
    // One block-file chunk plus one undo-file chunk of head room.
    const uint64_t nBuffer = BLOCKFILE_CHUNK_SIZE + UNDOFILE_CHUNK_SIZE;
    uint64_t nBytesToPrune;
    int count = 0;

    if (nCurrentUsage + nBuffer >= target) {
        uint64_t buffer = nBuffer;
        // While catching up, leave room for the blocks still to come.
        if (chainman.IsInitialBlockDownload() && target_sync_height > uint64_t(chain.m_chain.Height())) {
            // Counts 1000000 bytes for each block still missing, so being 50 blocks behind adds
            // 50000000 bytes to the head room.
            buffer += 1000000 * (target_sync_height - uint64_t(chain.m_chain.Height()));
        }
        for (int fileNumber = 0; fileNumber < MaxBlockfileNum(); fileNumber++) {
            const CBlockFileInfo& fileinfo = m_blockfile_info[fileNumber];
            // Taken before PruneOneBlockFile empties the record that fileinfo refers to; read
            // afterwards it would be zero and the usage would not go down.
            nBytesToPrune = uint64_t{fileinfo.nSize} + fileinfo.nUndoSize;
            if (fileinfo.nSize == 0) continue;
            // Files are tried from the lowest number up, and the search ends as soon as usage plus
            // head room is below the target.
            if (nCurrentUsage + buffer < target) break;
            // Files holding blocks the chain state must keep are skipped; a
            // later file can still qualify.
            if (fileinfo.nHeightLast > uint32_t(last_block_can_prune) || fileinfo.nHeightFirst < uint32_t(min_block_to_prune)) continue;
            PruneOneBlockFile(fileNumber);
            setFilesToPrune.insert(fileNumber);
            nCurrentUsage -= nBytesToPrune;
            count++;
        }
    }

    // The difference is taken in signed numbers because usage can stay above the target when no
    // further file qualifies.
    LogDebug(VeltrixLog::PRUNE, "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev pairs\n",
             chain.GetRole(), target / 1024 / 1024, nCurrentUsage / 1024 / 1024,
             (int64_t(target) - int64_t(nCurrentUsage)) / 1024 / 1024,
             min_block_to_prune, last_block_can_prune, count);
}

void BlockManager::UnlinkPrunedFiles(const std::set<int>& setFilesToPrune) const
{
    // Dropped before, so that no descriptor of ours holds a file being
    // deleted, and after, for one a reader opened meanwhile.
    m_block_files.Drop(setFilesToPrune);
    std::error_code ec;
    for (const int fileNumber : setFilesToPrune) {
        const FlatFilePos pos(fileNumber, 0);
        // With an error code the call does not throw, and for a file that is not there it returns
        // false. One missing half of a pair therefore does not stop the rest.
        const bool removed_blockfile{fs::remove(m_block_file_seq.FileName(pos), ec)};
        const bool removed_undofile{fs::remove(m_undo_file_seq.FileName(pos), ec)};
        if (removed_blockfile || removed_undofile) {
            LogDebug(VeltrixLog::BLOCKSTORAGE, "Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles", fileNumber);
        }
    }
    m_block_files.Drop(setFilesToPrune);
}

// Deletes files whose records are already empty but which may still be on disk, as after a stop
// between pruning and deletion.
void BlockManager::UnlinkAlreadyPrunedFiles()
{
    const int max_blockfile{MaxBlockfileNum()};
    if (!m_have_pruned) return;
    std::set<int> block_files_to_prune;
    {
        LOCK(cs_LastBlockFile);
        for (int file_number = 0; file_number < max_blockfile; file_number++) {
            if (m_blockfile_info[file_number].nSize == 0) block_files_to_prune.insert(file_number);
        }
    }
    UnlinkPrunedFiles(block_files_to_prune);
}

void BlockManager::CleanupBlockRevFiles() const
{
    std::map<std::string, fs::path> mapBlockFiles;
    LogInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune");
    for (fs::directory_iterator it(m_opts.blocks_dir); it != fs::directory_iterator(); it++) {
        const std::string path = fs::PathToUtf8(it->path().filename());
        // Matches names such as blk00012.dat: three letters, five characters of number and a
        // four-character ending make 12.
        if (fs::is_regular_file(*it) && path.length() == 12 && path.substr(8, 4) == ".dat") {
            if (path.substr(0, 3) == "blk") {
                mapBlockFiles[path.substr(3, 5)] = it->path();
            } else if (path.substr(0, 3) == "rev") {
                // Undo files go whatever their number, since the wiped index has no positions into
                // them any more.
                fs::remove(it->path());
            }
        }
    }
    // Only a run without gaps from blk00000.dat can be replayed.
    int nContigCounter = 0;
    for (const auto& [number, path] : mapBlockFiles) {
        // The map sorts the five-digit numbers in ascending order. With 00000, 00001 and 00003
        // present the counter stops at 2, so 00003 and everything after it is removed.
        if (LocaleIndependentAtoi<int>(number) == nContigCounter) {
            nContigCounter++;
            continue;
        }
        fs::remove(path);
    }
    m_block_files.DropAll();
}

} // namespace node

namespace node {

namespace {

// Activation refuses to run after a fatal error; that refusal is no second
// error, and the first message stays the one the user is shown last.
bool ActivateAfterImport(ChainstateManager& chainman)
{
    auto result{chainman.ActivateBestChains()};
    if (!result && !chainman.GetNotifications().FatalErrorRaised()) {
        chainman.GetNotifications().fatalError(util::ErrorString(result));
    }
    return bool{result};
}

} // namespace

// Replays the node's own block files if a reindex is due, then loads the given files and activates
// the best chain at the end. An interrupt or a failure on the way returns early and skips the
// later steps.
void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths)
{
    ImportingNow imp{chainman.m_blockman.m_importing};

    if (!chainman.m_blockman.m_blockfiles_indexed) {
        int total_files{0};
        while (fs::exists(chainman.m_blockman.GetBlockPosFilename(FlatFilePos(total_files, 0)))) total_files++;

        // Kept across all files, because the parent of a block may turn up only in a later file.
        std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
        for (int nFile{0}; nFile < total_files; ++nFile) {
            FlatFilePos pos(nFile, 0);
            AutoFile file{chainman.m_blockman.OpenBlockFile(pos, /*fReadOnly=*/true)};
            if (file.IsNull()) {
                // Finishing here would drop every block of the later files
                // while calling the reindex done; the marker stays instead.
                chainman.GetNotifications().fatalError(tinyformat::format(
                    _("Failed to open block file %s during reindex"), fs::PathToUtf8(chainman.m_blockman.GetBlockPosFilename(pos))));
                return;
            }
            LogInfo("Reindexing block file blk%05u.dat (%d%% complete)...", (unsigned int)nFile, nFile * 100 / total_files);
            chainman.LoadExternalBlockFile(file, &pos, &blocks_with_unknown_parent);
            if (chainman.m_interrupt) {
                LogInfo("Interrupt requested. Exit reindexing.");
                // Returning here leaves the reindex marker in the database, so the next start
                // begins the replay again.
                return;
            }
            if (file.fclose() != 0) LogError("Failed to close file: %s", SysErrorString(errno));
        }
        {
            LOCK(::cs_main);
            // The index the replay rebuilt is still in memory. Without the
            // marker a crash would leave an empty index over full block
            // files, and new blocks would be written over the old ones: the
            // index goes to disk first, and a failed write keeps the marker.
            BlockValidationState state;
            if (!chainman.ActiveChainstate().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC)) return;
            chainman.m_blockman.m_block_tree_db->WriteReindexing(false);
        }
        chainman.m_blockman.m_blockfiles_indexed = true;
        LogInfo("Reindexing finished");
        // The block files may have lacked it.
        chainman.ActiveChainstate().LoadGenesisBlock();
    }

    // Connect the genesis block before any imported one: a file without it
    // would otherwise add blocks to an index whose chain is still empty.
    if (!import_paths.empty() && WITH_LOCK(::cs_main, return chainman.ActiveChain().Tip() == nullptr)) {
        if (!ActivateAfterImport(chainman)) return;
    }

    for (const fs::path& path : import_paths) {
        AutoFile file{fsbridge::fopen(path, "rb")};
        if (!file.IsNull()) {
            LogInfo("Importing blocks file %s...", fs::PathToUtf8(path));
            chainman.LoadExternalBlockFile(file);
            if (chainman.m_interrupt) {
                LogInfo("Interrupt requested. Exit block importing.");
                return;
            }
            if (file.fclose() != 0) LogError("Failed to close file: %s", SysErrorString(errno));
        } else {
            // A file that cannot be opened is passed over, and the remaining ones are still
            // imported.
            LogWarning("Could not open blocks file %s", fs::PathToUtf8(path));
        }
    }

    // Runs even when no import files were given, so the best chain is also activated after a
    // reindex or a plain start.
    ActivateAfterImport(chainman);
}

} // namespace node
