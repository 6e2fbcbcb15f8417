// BlockFilterIndex: the compact filter of every block of one filter type,
// with its filter hash and BIP157 header.
//
// Filters are appended back to back to flat files fltr?????.dat (1 MiB
// pre-allocation, at most 16 MiB of records per file); the database maps
// 't' + big-endian height -> (block hash, DBVal) for the indexed chain and
// 's' + block hash -> DBVal for blocks rewound away, and 'P' to the next
// write position as of the last commit. After a crash the files may hold
// records past 'P'; they are overwritten, and the first file change truncates
// a stale tail.
//
// Thread-safety: only the index framework writes; lookups may run on any
// thread at once. The header cache has its own mutex.
#ifndef VELTRIX_INDEX_BLOCKFILTERINDEX_H
#define VELTRIX_INDEX_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <flatfile.h>
#include <index/base.h>
#include <streams.h>
#include <sync.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

static constexpr const char* DEFAULT_BLOCKFILTERINDEX{"0"};

// Records per filter file are capped at this size. Tests lower it to cross
// file changes with small chains.
void SetMaxFilterFileSizeForTesting(unsigned int size);
unsigned int MaxFilterFileSize();

namespace blockfilterindex {
// The record of one block.
struct DBVal {
    uint256 hash;
    uint256 header;
    FlatFilePos pos;

    SERIALIZE_METHODS(DBVal, obj) { READWRITE(obj.hash, obj.header, obj.pos); }
};

// Reads one filter file record (block hash, encoded filter) from file and
// checks it against the expected filter hash. Logs and returns false on a
// damaged record.
bool ReadFilterRecord(AutoFile& file, const uint256& expected_hash, BlockFilterType filter_type, BlockFilter& filter);

struct FilterHeaderHasher {
    size_t operator()(const uint256& hash) const { return ReadLE64(hash.begin()); }
};
} // namespace blockfilterindex

class BlockFilterIndex : public BaseIndex
{
private:
    BlockFilterType m_filter_type;
    std::unique_ptr<BaseIndex::IndexDB> m_db;
    FlatFilePos m_next_filter_pos;
    std::unique_ptr<FlatFileSeq> m_filter_fileseq;

    mutable Mutex m_cs_headers_cache;
    mutable std::unordered_map<uint256, uint256, blockfilterindex::FilterHeaderHasher> m_headers_cache;
    uint256 m_last_header;

    bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, BlockFilter& filter) const;
    size_t WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);
    std::optional<uint256> ReadFilterHeader(int height, const uint256& expected_block_hash);
    bool Write(const BlockFilter& filter, uint32_t block_height, const uint256& filter_header);

    bool AllowPrune() const override { return true; }

protected:
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    BaseIndex::IndexDB& GetDB() const override { return *m_db; }

public:
    // Throws std::invalid_argument "unknown filter_type".
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size,
                     bool f_memory = false, bool f_wipe = false);
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_filter_type; }

    bool LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const;
    bool LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const;
    // Every filter from start_height up to and including stop_index.
    bool LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const;
    bool LookupFilterHashRange(int start_height, const CBlockIndex* stop_index, std::vector<uint256>& hashes_out) const;

    IndexOptions CustomOptions() override { return {.connect_undo_data = true}; }
};

// The registry of running filter indexes, filled at start-up and emptied at
// shutdown while no reader runs; it has no lock.
extern std::map<BlockFilterType, BlockFilterIndex> g_block_filter_indexes;

BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type);
void ForEachBlockFilterIndex(std::function<void(BlockFilterIndex&)> fn);
// False when an index of that type is already registered.
bool InitBlockFilterIndex(std::function<std::unique_ptr<interfaces::Chain>()> make_chain, BlockFilterType filter_type,
                          size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
bool DestroyBlockFilterIndex(BlockFilterType filter_type);
void DestroyAllBlockFilterIndexes();

#endif // VELTRIX_INDEX_BLOCKFILTERINDEX_H
