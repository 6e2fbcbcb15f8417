// Block storage: the numbered block (blk?????.dat) and undo (rev?????.dat)
// files of the blocks directory, their shared obfuscation key (xor.dat),
// where each new record goes and when files are made durable, and the
// block tree database ("blocks/index") that persists the in-memory block
// index and the per-file statistics.
//
// Every record starts with an 8-byte storage header: the network's four
// message-start bytes and the payload length (u32 LE). An undo record is
// followed by a 32-byte checksum: the double SHA-256 of the previous block's
// hash and the payload. Every byte the node writes into these files is XORed
// with key byte (absolute file offset mod 8).
//
// Locking: the block index, m_dirty_blockindex and m_blocks_unlinked need
// cs_main; the file records and cursors need cs_LastBlockFile (recursive,
// always taken after cs_main). Writers run under cs_main; readers may run on
// any thread with their own file handles, since complete records are never
// rewritten. Reads never throw: a damaged or missing record is one error
// line and a false (or IO_ERROR) result.
#ifndef VELTRIX_NODE_BLOCKSTORAGE_H
#define VELTRIX_NODE_BLOCKSTORAGE_H

#include <chain.h>
#include <dbwrapper.h>
#include <flatfile.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <util/expected.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/vector.h>

#include <array>
#include <cassert>
#include <span>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class BlockValidationState;
class CBlockUndo;
namespace Consensus {
struct Params;
}
namespace kernel {
class Notifications;
}
namespace util {
class SignalInterrupt;
}

// Statistics of one block file, stored in the block tree database.
class CBlockFileInfo
{
public:
    uint32_t nBlocks{};
    uint32_t nSize{};      // used bytes of the blk file, headers included
    uint32_t nUndoSize{};  // used bytes of the rev file of the same number
    uint32_t nHeightFirst{};
    uint32_t nHeightLast{};
    uint64_t nTimeFirst{};
    uint64_t nTimeLast{};

    SERIALIZE_METHODS(CBlockFileInfo, obj)
    {
        READWRITE(VARINT(obj.nBlocks), VARINT(obj.nSize), VARINT(obj.nUndoSize), VARINT(obj.nHeightFirst),
                  VARINT(obj.nHeightLast), VARINT(obj.nTimeFirst), VARINT(obj.nTimeLast));
    }

    CBlockFileInfo() = default;

    std::string ToString() const;

    void AddBlock(uint32_t nHeightIn, uint64_t nTimeIn)
    {
        if (nBlocks == 0 || nHeightFirst > nHeightIn) nHeightFirst = nHeightIn;
        if (nBlocks == 0 || nTimeFirst > nTimeIn) nTimeFirst = nTimeIn;
        nBlocks++;
        if (nHeightIn > nHeightLast) nHeightLast = nHeightIn;
        if (nTimeIn > nTimeLast) nTimeLast = nTimeIn;
    }
};

// The value of a block index record: the entry's own fields (file fields
// only when the status says the data or undo data is stored) and its
// 80-byte header. The block's hash is not stored; it is computed.
class CStoredBlockIndex : public CBlockIndex
{
public:
    // Written into every record; ignored when read.
    static constexpr int32_t DUMMY_VERSION{259900};

    uint256 hashPrev;

    CStoredBlockIndex() = default;
    explicit CStoredBlockIndex(const CBlockIndex& entry) : CBlockIndex(entry)
    {
        hashPrev = pprev ? pprev->GetBlockHash() : uint256{};
    }

    SERIALIZE_METHODS(CStoredBlockIndex, obj)
    {
        int32_t _nVersion = DUMMY_VERSION;
        READWRITE(VARINT(_nVersion));
        READWRITE(VARINT(obj.nHeight));
        READWRITE(VARINT(obj.nStatus));
        READWRITE(VARINT(obj.nTx));
        if (obj.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) READWRITE(VARINT(obj.nFile));
        if (obj.nStatus & BLOCK_HAVE_DATA) READWRITE(VARINT(obj.nDataPos));
        if (obj.nStatus & BLOCK_HAVE_UNDO) READWRITE(VARINT(obj.nUndoPos));
        READWRITE(obj.nVersion);
        READWRITE(obj.hashPrev);
        READWRITE(obj.hashMerkleRoot);
        READWRITE(obj.nTime);
        READWRITE(obj.nBits);
        READWRITE(obj.nNonce);
    }

    // The hash of the stored header.
    uint256 ConstructBlockHash() const;
};

namespace kernel {

// The block tree database: block index entries ('b'), file statistics
// ('f'), the highest file number ('l'), the reindex marker ('R') and named
// flags ('F'). Values are stored unobfuscated.
class BlockTreeDB : public CDBWrapper
{
public:
    using CDBWrapper::CDBWrapper;
    // One synchronous batch.
    void WriteBatchSync(const std::vector<std::pair<int, const CBlockFileInfo*>>& fileInfo, int nLastFile,
                        const std::vector<const CBlockIndex*>& blockinfo);
    bool ReadBlockFileInfo(int nFile, CBlockFileInfo& info);
    bool ReadLastBlockFile(int& nFile);
    void WriteReindexing(bool fReindexing);
    void ReadReindexing(bool& fReindexing);
    void WriteFlag(const std::string& name, bool fValue);
    bool ReadFlag(const std::string& name, bool& fValue);
    // Reads every 'b' record, filing each under its computed hash through
    // insertBlockIndex. False on an interrupt, an undecodable value or a
    // header that fails its proof of work. Requires cs_main.
    bool LoadBlockIndexGuts(const Consensus::Params& consensusParams,
                            std::function<CBlockIndex*(const uint256&)> insertBlockIndex,
                            const util::SignalInterrupt& interrupt);
};

} // namespace kernel

class Chainstate;
class ChainstateManager;

namespace node {

// Sizes of the block and undo files.
static constexpr unsigned int BLOCKFILE_CHUNK_SIZE{0x1000000}; // 16 MiB
static constexpr unsigned int FASTPRUNE_BLOCKFILE_CHUNK_SIZE{0x4000};
static constexpr unsigned int UNDOFILE_CHUNK_SIZE{0x100000}; // 1 MiB
static constexpr unsigned int MAX_BLOCKFILE_SIZE{0x8000000}; // 128 MiB
static constexpr unsigned int FASTPRUNE_MAX_BLOCKFILE_SIZE{0x10000};

// Magic and length in front of every record.
static constexpr uint32_t STORAGE_HEADER_BYTES{std::tuple_size_v<MessageStartChars> + sizeof(uint32_t)};
// Storage header and checksum of an undo record.
static constexpr uint32_t UNDO_DATA_DISK_OVERHEAD{STORAGE_HEADER_BYTES + uint256::size()};

static constexpr bool DEFAULT_XOR_BLOCKSDIR{true};
// Manual pruning only.
static constexpr uint64_t PRUNE_TARGET_MANUAL{std::numeric_limits<uint64_t>::max()};
// The smallest automatic prune target (550 MiB).
static constexpr uint64_t MIN_DISK_SPACE_FOR_BLOCK_FILES{550 * 1024 * 1024};

enum class BlockfileType {
    NORMAL = 0,
    ASSUMED = 1,
    NUM_TYPES = 2,
};

std::ostream& operator<<(std::ostream& os, const BlockfileType& type);

struct BlockfileCursor {
    // The block file currently appended to.
    int file_num{0};
    // Highest height whose undo record went into file_num's undo file while
    // it was current.
    int undo_height{0};
};

std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor);

enum class ReadRawError {
    IO_ERROR = 0,
    BAD_PART_RANGE = 1,
};

// Orders entries by height only, for the one-pass load.
struct CBlockIndexHeightOnlyComparator {
    bool operator()(const CBlockIndex* pa, const CBlockIndex* pb) const;
};

// The block index map hashes a block hash by its first eight bytes.
// The lowest block height an optional index still needs; the largest int
// constrains nothing.
struct PruneLockInfo {
    int height_first{std::numeric_limits<int>::max()};
};

struct BlockHasher {
    size_t operator()(const uint256& hash) const;
};

using BlockMap = std::unordered_map<uint256, CBlockIndex, BlockHasher>;

// The bytes of a stored block, left unset by sizing: the read fills them.
using RawBlockBytes = UninitializedBytes;

// A read-only descriptor of one block file, closed with its last user.
class BlockFileHandle
{
public:
    explicit BlockFileHandle(int fd) noexcept : m_fd{fd} {}
    ~BlockFileHandle();
    BlockFileHandle(const BlockFileHandle&) = delete;
    BlockFileHandle& operator=(const BlockFileHandle&) = delete;
    int Fd() const noexcept { return m_fd; }

private:
    const int m_fd;
};

// The descriptors of the block files read most recently, kept open so that
// a read needs no open and close of its own; at most CAPACITY, the least
// recently used closed first (capacity 0 keeps none). A reader keeps its handle for the length of a
// read, so eviction never closes a descriptor under it.
// A file is dropped here after it is deleted: a reader that opened it before
// the deletion finishes with the old bytes, but never stores its handle, and
// every later read opens the path anew. A kept file whose name is gone
// (deleted from outside) is dropped at its next use. On a local file system
// of Linux the kernel reports each change of a kept file's link count, so a
// use asks whether any report came instead of stating the file.
// Thread-safe.
class BlockFileCache
{
public:
    static constexpr size_t CAPACITY{8};
    explicit BlockFileCache(const FlatFileSeq& seq, size_t capacity = CAPACITY);
    ~BlockFileCache();
    BlockFileCache(const BlockFileCache&) = delete;
    BlockFileCache& operator=(const BlockFileCache&) = delete;
    // Null when the file cannot be opened (nothing is stored then).
    std::shared_ptr<const BlockFileHandle> Get(int file_num);
    // Closes the kept descriptors of these files, or of all files.
    void Drop(const std::set<int>& file_nums);
    void DropAll();
    size_t Size();

private:
    struct Entry {
        int file_num;
        std::shared_ptr<const BlockFileHandle> handle;
        uint64_t last_use;
        // The kernel's watch of the file's link count, or -1.
        int watch{-1};
        // Stated since the watch was set, with no report after: still named.
        bool named{false};
    };
    const FlatFileSeq& m_seq;
    const size_t m_capacity;
    // Where the watches report (inotify), or -1: every use states its file.
    const int m_notify_fd;
    Mutex m_mutex;
    std::vector<Entry> m_entries;
    // Both with m_mutex held.
    void TakeReports();
    std::vector<Entry>::iterator Erase(std::vector<Entry>::iterator it);
    uint64_t m_clock{0};
    // Moves at every drop: a handle opened across one is not stored.
    uint64_t m_drops{0};
};

// A block file opened for positioned reads: each Read is one pread at a
// given offset, deobfuscated, without a stdio buffer or a seek. Several
// threads may read through one reader at once.
class BlockFileReader
{
public:
    BlockFileReader(std::shared_ptr<const BlockFileHandle> file, const Obfuscation& obfuscation) noexcept
        : m_file{std::move(file)}, m_obfuscation{obfuscation} {}

    // False if the file could not be opened.
    bool IsOpen() const noexcept { return m_file != nullptr; }
    // Reads up to dst.size() bytes at offset (fewer only at the end of the
    // file); the count, or nullopt on a read error.
    std::optional<size_t> Read(uint64_t offset, std::span<std::byte> dst) const;
    // Reads exactly dst.size() bytes at offset.
    bool ReadExact(uint64_t offset, std::span<std::byte> dst) const { return Read(offset, dst) == dst.size(); }
    // One pread, the bytes left as stored for a caller that needs only some
    // of them: it Deobfuscates those, with the offset they were read from.
    // Fewer bytes than asked for at the end of the file, or rarely before it.
    std::optional<size_t> ReadSome(uint64_t offset, std::span<std::byte> dst) const;
    void Deobfuscate(std::span<std::byte> bytes, uint64_t offset) const
    {
        if (m_obfuscation) m_obfuscation(bytes, size_t(offset));
    }

private:
    const std::shared_ptr<const BlockFileHandle> m_file;
    const Obfuscation& m_obfuscation;
};

class BlockManager
{
public:
    struct Options {
        const CChainParams& chainparams;
        bool use_xor{DEFAULT_XOR_BLOCKSDIR};
        uint64_t prune_target{0};
        bool fast_prune{false};
        const fs::path blocks_dir;
        kernel::Notifications& notifications;
        DBParams block_tree_db_params;
        // Block file descriptors kept open between reads (at most
        // BlockFileCache::CAPACITY): the start-up sets what the descriptor
        // budget leaves over.
        size_t kept_block_files{BlockFileCache::CAPACITY};
    };

    using ReadRawBlockResult = util::Expected<RawBlockBytes, ReadRawError>;

private:
    const CChainParams& GetParams() const { return m_opts.chainparams; }
    // The checked read behind both ReadRawBlock forms: size_buffer gets the
    // length to read and returns where the bytes go.
    std::optional<ReadRawError> ReadRawBlockInto(const FlatFilePos& pos,
                                                 std::optional<std::pair<uint64_t, uint64_t>> block_part,
                                                 const std::function<std::span<std::byte>(size_t)>& size_buffer) const;
    const Consensus::Params& GetConsensus() const { return m_opts.chainparams.GetConsensus(); }

    bool LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash);

    mutable RecursiveMutex cs_LastBlockFile;
    // Indexed by BlockfileType; ASSUMED stays empty until used.
    std::array<std::optional<BlockfileCursor>, size_t(BlockfileType::NUM_TYPES)> m_blockfile_cursors{
        BlockfileCursor{},
        std::nullopt,
    };

    // Automatic pruning is due.
    bool m_check_for_pruning = false;
    const bool m_prune_mode;

    const Obfuscation m_obfuscation;

public:
    const Options m_opts;

private:
    const FlatFileSeq m_block_file_seq;
    const FlatFileSeq m_undo_file_seq;
    // Reads go through it; pruning and clean-up drop what they delete.
    mutable BlockFileCache m_block_files{m_block_file_seq, m_opts.kept_block_files};

protected:
    friend class ::Chainstate;
    friend class ::ChainstateManager;
    std::vector<CBlockFileInfo> m_blockfile_info;

    // Records changed since the block tree database last stored them.
    std::set<CBlockIndex*> m_dirty_blockindex;
    std::set<int> m_dirty_fileinfo;

public:
    const util::SignalInterrupt& m_interrupt;
    std::atomic<bool> m_importing{false};
    // False while a reindex from the block files is pending.
    std::atomic_bool m_blockfiles_indexed{true};

    BlockMap m_block_index;
    // (parent, child): the child's data is stored but the parent's chain
    // transaction count is not known yet.
    std::multimap<CBlockIndex*, CBlockIndex*> m_blocks_unlinked;
    std::unique_ptr<kernel::BlockTreeDB> m_block_tree_db;

    // Some block file was pruned at some time.
    bool m_have_pruned = false;
    // Index name to the blocks it still needs. Requires cs_main.
    std::unordered_map<std::string, PruneLockInfo> m_prune_locks;
    void UpdatePruneLock(const std::string& name, const PruneLockInfo& lock_info) { m_prune_locks[name] = lock_info; }
    // Base height of a loaded snapshot chain state.
    std::optional<int> m_snapshot_height;

    // Reads or creates xor.dat; opens (and for a reindex, wipes) the block
    // tree database. Throws on a key-file failure or a database error.
    explicit BlockManager(const util::SignalInterrupt& interrupt, Options opts);

    BlockfileType BlockfileTypeForHeight(int height);

    std::vector<CBlockIndex*> GetAllBlockIndices();

    // Writes every changed entry and file record in one synchronous batch.
    void WriteBlockIndexDB();
    bool LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash);

    // The entry of a header, created (with its parent linked when known)
    // when new; best_header moves to it when it has strictly more work.
    CBlockIndex* AddToBlockIndex(const CBlockHeader& block, CBlockIndex*& best_header);
    // The same, with block's hash already at hand.
    CBlockIndex* AddToBlockIndex(const CBlockHeader& block, const uint256& hash, CBlockIndex*& best_header);
    // Null for the zero hash; a default entry when the hash is unknown.
    CBlockIndex* GetOrInsertBlockIndex(const uint256& hash);

    CBlockIndex* LookupBlockIndex(const uint256& hash);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const;

    // Writes the undo record once per block; false with the state set by
    // FatalError on a storage failure. Caller holds cs_main.
    bool WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block);

    // Stores a block; the position of its data, or null on failure (the
    // fatal error has been notified). Write errors of the file throw.
    FlatFilePos WriteBlock(const CBlock& block, int nHeight);

    // Records a block already stored at pos (read back from a block file).
    void UpdateBlockInfo(const CBlock& block, unsigned int nHeight, const FlatFilePos& pos);

    bool IsPruneMode() const { return m_prune_mode; }
    uint64_t GetPruneTarget() const { return m_opts.prune_target; }

    // Pruning. The choosers mark the chosen files pruned in memory only; the
    // caller writes the block index and then unlinks the files, so a crash in
    // between leaves files whose records say they are empty, which
    // UnlinkAlreadyPrunedFiles removes at the next start.
    // Files whose blocks all lie in the chain state's prunable range, oldest
    // first, until usage plus head room is under the target. Takes cs_main.
    void FindFilesToPrune(std::set<int>& setFilesToPrune, int last_prune, const Chainstate& chain, ChainstateManager& chainman);
    // Every file whose blocks all lie at or below manual_prune_height (within
    // the chain state's range). Requires prune mode and a height above 0.
    void FindFilesToPruneManual(std::set<int>& setFilesToPrune, int nManualPruneHeight, const Chainstate& chain);
    // Forgets the data of file n in the index and its record. Requires cs_main.
    void PruneOneBlockFile(int fileNumber);
    // Deletes the blk and rev files; failures are ignored.
    void UnlinkPrunedFiles(const std::set<int>& setFilesToPrune) const;
    // After loading: deletes files that the records say were pruned.
    void UnlinkAlreadyPrunedFiles();
    // Keeps only the gap-free run blk00000.dat, blk00001.dat, ... and no rev
    // file, for a reindex in prune mode. Throws fs::filesystem_error.
    void CleanupBlockRevFiles() const;
    // Whether the entry's data was pruned away.
    bool IsBlockPruned(const CBlockIndex& block) const;

    // The earliest ancestor reachable through entries with every bit of
    // status_mask, not below lower_block.
    const CBlockIndex* GetFirstBlock(const CBlockIndex& upper_block, uint32_t status_mask,
                                     const CBlockIndex* lower_block = nullptr) const;
    // Whether every block from upper down to lower has status_mask's bits.
    bool CheckBlockDataAvailability(const CBlockIndex& upper_block, const CBlockIndex& lower_block, uint32_t status_mask);

    // Sum of the used sizes of all block and undo files.
    uint64_t CalculateCurrentUsage();

    // Throws std::out_of_range for a number past the records.
    CBlockFileInfo* GetBlockFileInfo(size_t n);

    AutoFile OpenBlockFile(const FlatFilePos& pos, bool fReadOnly) const;
    // Block file pos.nFile for positioned reads (pos.nPos is not used).
    BlockFileReader OpenBlockFileReader(const FlatFilePos& pos) const;
    fs::path GetBlockPosFilename(const FlatFilePos& pos) const;

    bool ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash) const;
    bool ReadBlock(CBlock& block, const CBlockIndex& index) const;
    // The stored bytes, whole or the (offset, size) part of them.
    ReadRawBlockResult ReadRawBlock(const FlatFilePos& pos, std::optional<std::pair<uint64_t, uint64_t>> block_part = std::nullopt) const;
    // The whole stored block read straight into out (a message payload), so
    // that serving it copies nothing. False, with out unchanged, on error.
    bool ReadRawBlock(const FlatFilePos& pos, std::vector<unsigned char>& out) const;

    bool ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const;

    bool IsLoadingBlocks() const { return m_importing || !m_blockfiles_indexed; }

    // Placement and flushing (cs_LastBlockFile inside).
    // Where a storage header and record of nAddSize bytes go; null (after
    // notifying the fatal "Disk space is too low!") when the disk is full.
    FlatFilePos FindNextBlockPos(unsigned int nAddSize, unsigned int nHeight, uint64_t nTime);
    bool FindUndoPos(BlockValidationState& state, int nFile, FlatFilePos& pos, unsigned int nAddSize);
    bool FlushBlockFile(int blockfile_num, bool fFinalize, bool finalize_undo);
    bool FlushUndoFile(int block_file, bool finalize = false);
    // Called before the block index is written (the chain-state flush, an
    // index's commit): commits the current block file and its undo file
    // without truncating them.
    bool FlushChainstateBlockFile(int tip_height);
    int MaxBlockfileNum() const;
    std::optional<BlockfileCursor> GetBlockfileCursor(BlockfileType type) const
    {
        LOCK(cs_LastBlockFile);
        return m_blockfile_cursors[size_t(type)];
    }

    AutoFile OpenUndoFile(const FlatFilePos& pos, bool fReadOnly = false) const;

    const Obfuscation& GetObfuscation() const { return m_obfuscation; }
};

// Marks an import running for its scope; imports never overlap.
class ImportingNow
{
    std::atomic<bool>& m_importing;

public:
    explicit ImportingNow(std::atomic<bool>& importing) : m_importing{importing}
    {
        assert(m_importing == false);
        m_importing = true;
    }
    ~ImportingNow()
    {
        assert(m_importing == true);
        m_importing = false;
    }
    ImportingNow(const ImportingNow&) = delete;
    ImportingNow& operator=(const ImportingNow&) = delete;
};

// Runs once at start-up on the "initload" thread: replays the node's own
// block files when a reindex is pending (an interrupt leaves the marker, so
// the next start resumes), then imports the -loadblock files in order, then
// activates the best chain of every chain state.
void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths);

// Reads xor.dat, or creates it: random when the blocks directory is new and
// use_xor is set, all zero otherwise. Throws std::runtime_error when the
// key cannot be stored or a stored random key would be disabled.
Obfuscation InitBlocksdirXorKey(const BlockManager::Options& opts);

} // namespace node

#endif // VELTRIX_NODE_BLOCKSTORAGE_H
