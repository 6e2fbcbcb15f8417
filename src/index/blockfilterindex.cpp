/*
 * Builds a filter for each block, appends it to numbered flat files and keeps a LevelDB record
 * with its hash, chained header and file position. The base class drives the writing: CustomInit
 * restores the write position and last header, CustomAppend extends both, CustomRemove rewinds one
 * block and CustomCommit makes the position durable. Records live under a height key while the
 * block holds that height, and are copied to a hash key before a rewind lets another block take
 * it. Lookups therefore compare the stored block hash first, then fall back to the hash key. One
 * index per filter type is held in a global map.
 */
#include <index/blockfilterindex.h>

#include <chain.h>
#include <hash.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

using blockfilterindex::DBVal;

constexpr uint8_t DB_FILTER_POS{'P'};

constexpr unsigned int MAX_FLTR_FILE_SIZE = 0x1000000; // 16 MiB
constexpr unsigned int FLTR_FILE_CHUNK_SIZE = 0x100000; // 1 MiB
constexpr int CF_HEADERS_CACHE_INTERVAL = 1000;
// At one header per 1000 blocks, 2000 entries cover a single branch from height 0 to 1,999,000.
// Once full, the cache takes no new entries and evicts none; later checkpoints are read from the
// database.
constexpr size_t CF_HEADERS_CACHE_MAX_SZ{2000};

// Atomic because the limit can be changed from one thread while the index's writing thread reads
// it.
static std::atomic<unsigned int> g_max_fltr_file_size{MAX_FLTR_FILE_SIZE};

void SetMaxFilterFileSizeForTesting(unsigned int size) { g_max_fltr_file_size = size; }
unsigned int MaxFilterFileSize() { return g_max_fltr_file_size; }

// Owns the indexes. Map nodes do not move, so a pointer handed out by GetBlockFilterIndex stays
// valid until that type is erased.
std::map<BlockFilterType, BlockFilterIndex> g_block_filter_indexes;

// The database sits in a "db" subdirectory beside the flat files, so both share one directory per
// filter type. An unknown type has an empty name and is rejected before any directory is created.
BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type,
                                   size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex(std::move(chain), BlockFilterTypeName(filter_type) + " block filter index"),
      m_filter_type(filter_type)
{
    const std::string& filter_name = BlockFilterTypeName(filter_type);
    if (filter_name.empty()) throw std::invalid_argument("unknown filter_type");

    const fs::path path = DataDir() / "indexes" / "blockfilter" / fs::u8path(filter_name);
    fs::create_directories(path);
    m_db = std::make_unique<BaseIndex::IndexDB>(path / "db", n_cache_size, f_memory, f_wipe, DatabaseOptions());
    m_filter_fileseq = std::make_unique<FlatFileSeq>(path, "fltr", FLTR_FILE_CHUNK_SIZE);
}

BlockFilterIndex::~BlockFilterIndex()
{
    // The framework must no longer call in before the members go.
    Interrupt();
    // Joins the sync thread while m_db and m_filter_fileseq still exist; the base destructor would
    // run only after they were destroyed.
    Stop();
}

// Restores the state that CustomAppend continues from. With no stored best block there is no
// header to load, and m_last_header keeps its initial value.
bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!m_db->Read(DB_FILTER_POS, m_next_filter_pos)) {
        // Read fails both for a missing key and for an undecodable value. Only a missing key means
        // a fresh index that may start at file 0, offset 0; starting there with an existing key
        // would overwrite stored filters.
        if (m_db->Exists(DB_FILTER_POS)) {
            LogError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        m_next_filter_pos = FlatFilePos{0, 0};
    }
    if (block) {
        const std::optional<uint256> header = ReadFilterHeader(block->height, block->hash);
        if (!header) {
            LogError("Cannot read last block filter header; index may be corrupted");
            return false;
        }
        m_last_header = *header;
    }
    return true;
}

// Flushes the current filter file before adding the position to the batch, so the position
// committed here does not run ahead of the filter data on disk. Earlier files were already flushed
// when WriteFilterToDisk moved past them.
bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    const FlatFilePos& pos = m_next_filter_pos;
    AutoFile file{m_filter_fileseq->Open(pos)};
    if (file.IsNull()) {
        LogError("Failed to open filter file %d", pos.nFile);
        return false;
    }
    if (!file.Commit()) {
        LogError("Failed to commit filter file %d", pos.nFile);
        (void)file.fclose();
        return false;
    }
    if (file.fclose() != 0) {
        LogError("Failed to close filter file %d after commit: %s", pos.nFile, SysErrorString(errno));
        return false;
    }
    batch.Write(DB_FILTER_POS, pos);
    return true;
}

bool blockfilterindex::ReadFilterRecord(AutoFile& file, const uint256& expected_hash, BlockFilterType filter_type,
                                        BlockFilter& filter)
{
    try {
        uint256 block_hash;
        std::vector<uint8_t> encoded_filter;
        file >> block_hash >> encoded_filter;
        // The checksum is taken before the bytes are moved into the filter, and compared with the
        // hash kept in the database record.
        if (Hash(encoded_filter) != expected_hash) {
            LogError("Checksum mismatch in filter decode.");
            return false;
        }
        // The hash matches what was written, so the stream is not decoded
        // again; a count that cannot be read still fails here.
        filter = BlockFilter(filter_type, block_hash, std::move(encoded_filter), /*skip_decode_check=*/true);
    } catch (const std::exception& e) {
        // A truncated or unreadable file makes the stream throw; turning that into false lets a
        // lookup fail without ending the caller.
        LogError("Failed to deserialize block filter from disk: %s", e.what());
        return false;
    }
    return true;
}

bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, BlockFilter& filter) const
{
    AutoFile filein{m_filter_fileseq->Open(pos, true)};
    if (filein.IsNull()) return false;
    return blockfilterindex::ReadFilterRecord(filein, hash, GetFilterType(), filter);
}

// Returns the bytes written, or 0 on failure. It may move pos to the start of the next file but
// does not advance it past the record; Write does that once the database record exists.
size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    Assert(filter.GetFilterType() == GetFilterType());

    // The size covers the block hash, the length prefix and the filter bytes: a 1000-byte filter
    // takes 32 + 3 + 1000 = 1035 bytes.
    const size_t data_size = GetSerializeSize(filter.GetBlockHash()) + GetSerializeSize(filter.GetEncodedFilter());

    // A record never spans two files: finish the current one first, cutting
    // the pre-allocated space and any stale tail left by a crash.
    if (pos.nPos + data_size > MaxFilterFileSize()) {
        AutoFile last_file{m_filter_fileseq->Open(pos)};
        if (last_file.IsNull()) {
            LogError("Failed to open filter file %d", pos.nFile);
            return 0;
        }
        // With the default limit of 16,777,216 and nPos at 16,777,000, a 300-byte record would end
        // at 16,777,300, so the file is cut at 16,777,000 and the record starts the next file at
        // 0.
        if (!last_file.Truncate(pos.nPos)) {
            LogError("Failed to truncate filter file %d", pos.nFile);
            (void)last_file.fclose();
            return 0;
        }
        // This file must be flushed now, because CustomCommit opens only the file that the write
        // position currently names.
        if (!last_file.Commit()) {
            LogError("Failed to commit filter file %d", pos.nFile);
            (void)last_file.fclose();
            return 0;
        }
        if (last_file.fclose() != 0) {
            LogError("Failed to close filter file %d after commit: %s", pos.nFile, SysErrorString(errno));
            return 0;
        }
        pos.nFile++;
        pos.nPos = 0;
    }

    bool out_of_space;
    m_filter_fileseq->Allocate(pos, data_size, out_of_space);
    if (out_of_space) {
        LogError("out of disk space");
        return 0;
    }

    AutoFile fileout{m_filter_fileseq->Open(pos)};
    if (fileout.IsNull()) {
        LogError("Failed to open filter file %d", pos.nFile);
        return 0;
    }
    fileout << filter.GetBlockHash() << filter.GetEncodedFilter();
    // Buffered bytes may reach the file only at close, so a failed close counts as a failed write.
    if (fileout.fclose() != 0) {
        LogError("Failed to close filter file %d: %s", pos.nFile, SysErrorString(errno));
        return 0;
    }
    return data_size;
}

// Finds the header that a following block's header is chained to. The height record counts only if
// it names the expected block; otherwise the hash key is tried, and nullopt means neither has it.
std::optional<uint256> BlockFilterIndex::ReadFilterHeader(int height, const uint256& expected_block_hash)
{
    std::pair<uint256, DBVal> read_out;
    if (!m_db->Read(index_util::HeightKey(height), read_out)) {
        // The height key may belong to another block since a reorganisation
        // after the last commit; the block's own record is then under its hash.
        DBVal entry;
        if (m_db->Read(index_util::HashKey(expected_block_hash), entry)) return entry.header;
        return std::nullopt;
    }
    if (read_out.first != expected_block_hash) {
        DBVal entry;
        if (m_db->Read(index_util::HashKey(expected_block_hash), entry)) return entry.header;
        LogError("previous block header belongs to unexpected block %s; expected %s", read_out.first.ToString(),
                 expected_block_hash.ToString());
        return std::nullopt;
    }
    return read_out.second.header;
}

bool BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    // Stands in when the block comes without undo data, so the filter is then built from the block
    // alone.
    static const CBlockUndo kEmptyUndo;
    const CBlockUndo& block_undo = block.undo_data ? *block.undo_data : kEmptyUndo;
    const BlockFilter filter(m_filter_type, *Assert(block.data), block_undo);
    const uint256 header = filter.ComputeHeader(m_last_header);
    const bool res = Write(filter, block.height, header);
    // Each header commits to the one before it, so the stored header moves on only after the
    // block's record is written.
    if (res) m_last_header = header;
    return res;
}

bool BlockFilterIndex::Write(const BlockFilter& filter, uint32_t block_height, const uint256& filter_header)
{
    // This call may roll over to a new file, so the position stored in the record below must be
    // read after it returns.
    const size_t bytes_written = WriteFilterToDisk(m_next_filter_pos, filter);
    if (bytes_written == 0) return false;

    std::pair<uint256, DBVal> value;
    value.first = filter.GetBlockHash();
    value.second.hash = filter.GetHash();
    value.second.header = filter_header;
    value.second.pos = m_next_filter_pos;
    CDBBatch batch(*m_db);
    // Replaces whatever record the height key held. A block removed from this height was already
    // copied to its hash key by CustomRemove.
    batch.Write(index_util::HeightKey(block_height), value);
    m_db->WriteBatch(batch);

    m_next_filter_pos.nPos += bytes_written;
    return true;
}

// Undoes one block by copying its record to the hash key and stepping m_last_header back to the
// parent's header. The height key is not deleted; it stays until another block is appended at that
// height.
bool BlockFilterIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch(*m_db);
    std::unique_ptr<CDBIterator> db_it(m_db->NewIterator());
    // The removed block stays readable under its hash.
    if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, GetName(), block.height)) return false;
    // The records now under hash keys stay where they are: the write
    // position does not move back.
    batch.Write(DB_FILTER_POS, m_next_filter_pos);
    // The hash record and the write position go in one batch. The copied record may point beyond
    // the last committed position, and resuming from that older position after a crash would
    // overwrite its filter.
    m_db->WriteBatch(batch);

    const std::optional<uint256> prev_header = ReadFilterHeader(block.height - 1, *Assert(block.prev_hash));
    if (!prev_header) {
        LogError("Cannot read previous block filter header of %s; index may be corrupted", GetName());
        return false;
    }
    m_last_header = *prev_header;
    return true;
}

// The record of one block: under its height when it still holds that
// height, else under its hash.
static bool LookupOne(const CDBWrapper& db, const CBlockIndex* block_index, DBVal& result)
{
    std::pair<uint256, DBVal> read_out;
    // Rewinding leaves height keys in place, so a missing one means no block was indexed at this
    // height and there is no hash record to try.
    if (!db.Read(index_util::HeightKey(block_index->nHeight), read_out)) return false;
    if (read_out.first == block_index->GetBlockHash()) {
        result = std::move(read_out.second);
        return true;
    }
    return db.Read(index_util::HashKey(block_index->GetBlockHash()), result);
}

// Collects the records from start_height up to stop_index along that block's own branch, lowest
// height first. It fails as a whole if one record is missing, for example when the index has not
// reached the stop height.
static bool LookupRange(CDBWrapper& db, const std::string& index_name, int start_height, const CBlockIndex* stop_index,
                        std::vector<DBVal>& results)
{
    if (start_height < 0) {
        LogError("start height (%d) is negative", start_height);
        return false;
    }
    if (start_height > stop_index->nHeight) {
        LogError("start height (%d) is greater than stop height (%d)", start_height, stop_index->nHeight);
        return false;
    }

    // Both ends are included: start 5 and stop 8 give 4 slots, with height 8 in slot 3.
    const size_t results_size = static_cast<size_t>(stop_index->nHeight - start_height + 1);
    std::vector<std::pair<uint256, DBVal>> values(results_size);

    const index_util::HeightKey key(start_height);
    std::unique_ptr<CDBIterator> db_it(db.NewIterator());
    // Height keys are big-endian, so one seek followed by Next visits the heights in order. The
    // iterator reads a fixed snapshot, so blocks written meanwhile do not mix into these values.
    db_it->Seek(key);
    for (int height = start_height; height <= stop_index->nHeight; ++height) {
        index_util::HeightKey read_key;
        if (!db_it->Valid() || !db_it->GetKey(read_key) || read_key.height != height) return false;
        const size_t i = static_cast<size_t>(height - start_height);
        if (!db_it->GetValue(values[i])) {
            LogError("unable to read value in %s at key (%c, %d)", index_name, 't', height);
            return false;
        }
        db_it->Next();
    }

    results.resize(results_size);
    // Heights where the stop block's branch differs from the indexed chain
    // are served from the hash keys.
    for (const CBlockIndex* block_index = stop_index; block_index && block_index->nHeight >= start_height;
         block_index = block_index->pprev) {
        // Height keys cannot tell which branch was asked for, so the walk back through pprev
        // decides it block by block.
        const uint256 block_hash = block_index->GetBlockHash();
        const size_t i = static_cast<size_t>(block_index->nHeight - start_height);
        if (block_hash == values[i].first) {
            results[i] = std::move(values[i].second);
            continue;
        }
        if (!db.Read(index_util::HashKey(block_hash), results[i])) {
            LogError("unable to read value in %s at key (%c, %s)", index_name, 's', block_hash.ToString());
            return false;
        }
    }
    return true;
}

bool BlockFilterIndex::LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const
{
    DBVal entry;
    if (!LookupOne(*m_db, block_index, entry)) return false;
    return ReadFilterFromDisk(entry.pos, entry.hash, filter_out);
}

bool BlockFilterIndex::LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const
{
    // The lock also covers the database read, so a checkpoint missing from the cache is looked up
    // and added by one thread at a time.
    LOCK(m_cs_headers_cache);
    const bool is_checkpoint{block_index->nHeight % CF_HEADERS_CACHE_INTERVAL == 0};
    if (is_checkpoint) {
        // Keyed by block hash and not by height, so an entry stays right after a reorganisation.
        const auto header = m_headers_cache.find(block_index->GetBlockHash());
        if (header != m_headers_cache.end()) {
            header_out = header->second;
            return true;
        }
    }
    DBVal entry;
    if (!LookupOne(*m_db, block_index, entry)) return false;
    if (is_checkpoint && m_headers_cache.size() < CF_HEADERS_CACHE_MAX_SZ) {
        m_headers_cache.emplace(block_index->GetBlockHash(), entry.header);
    }
    header_out = entry.header;
    return true;
}

bool BlockFilterIndex::LookupFilterRange(int start_height, const CBlockIndex* stop_index,
                                         std::vector<BlockFilter>& filters_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_db, GetName(), start_height, stop_index, entries)) return false;
    filters_out.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // On failure filters_out is already resized and partly filled, so callers must use it only
        // when the result is true.
        if (!ReadFilterFromDisk(entries[i].pos, entries[i].hash, filters_out[i])) return false;
    }
    return true;
}

bool BlockFilterIndex::LookupFilterHashRange(int start_height, const CBlockIndex* stop_index,
                                             std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    if (!LookupRange(*m_db, GetName(), start_height, stop_index, entries)) return false;
    hashes_out.clear();
    hashes_out.reserve(entries.size());
    // The hashes come straight from the database records, so no filter file is opened.
    for (const DBVal& entry : entries) hashes_out.push_back(entry.hash);
    return true;
}

BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type)
{
    const auto it = g_block_filter_indexes.find(filter_type);
    return it != g_block_filter_indexes.end() ? &it->second : nullptr;
}

void ForEachBlockFilterIndex(std::function<void(BlockFilterIndex&)> fn)
{
    for (auto& entry : g_block_filter_indexes) fn(entry.second);
}

bool InitBlockFilterIndex(std::function<std::unique_ptr<interfaces::Chain>()> make_chain, BlockFilterType filter_type,
                          size_t n_cache_size, bool f_memory, bool f_wipe)
{
    std::unique_ptr<interfaces::Chain> chain = make_chain();
    // A second object of a type would open the same database; refuse before
    // constructing it.
    if (g_block_filter_indexes.contains(filter_type)) return false;
    // Constructed in place because an index can be neither copied nor moved. The constructor may
    // throw, in which case nothing is added to the map.
    g_block_filter_indexes.emplace(std::piecewise_construct, std::forward_as_tuple(filter_type),
                                   std::forward_as_tuple(std::move(chain), filter_type, n_cache_size, f_memory, f_wipe));
    return true;
}

bool DestroyBlockFilterIndex(BlockFilterType filter_type)
{
    // Erasing runs the destructor, which stops the index first. Pointers obtained earlier for this
    // type dangle afterwards.
    return g_block_filter_indexes.erase(filter_type) > 0;
}

void DestroyAllBlockFilterIndexes()
{
    g_block_filter_indexes.clear();
}
