// BaseIndex: the common frame of the optional indexes (transactions, block
// filters, coin statistics, spenders).
//
// An index keeps its own LevelDB database with a best-block locator ('B').
// After Init, a background thread ("sync", named after the index) walks the
// active chain from the stored best block and appends each block; once it
// reaches the tip it latches m_synced and the validation signals take over on
// the "scheduler" thread. A walk that finds the index on a stale branch first
// rewinds it (CustomRemove, newest block first). The index state and the
// locator are committed in one batch, after the block tree entries the
// locator names, so a crash resumes from a consistent point the node knows.
// Failures it cannot recover from stop the node (FatalError).
//
// Threads: the sync thread is the only writer until m_synced, the scheduler
// thread after. Readers call BlockUntilSyncedToCurrentChain (without cs_main)
// and then the index's lookups, which are safe alongside the writer.
#ifndef VELTRIX_INDEX_BASE_H
#define VELTRIX_INDEX_BASE_H

#include <crypto/common.h>
#include <dbwrapper.h>
#include <logging.h>
#include <interfaces/chain.h>
#include <primitives/block.h>
#include <tinyformat.h>
#include <util/threadinterrupt.h>
#include <validationinterface.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class CBlockIndex;
class Chainstate;

struct IndexSummary {
    std::string name;
    bool synced{false};
    int best_block_height{0};
    uint256 best_block_hash;
};

struct IndexOptions {
    bool connect_undo_data{false};
    bool disconnect_data{false};
    bool disconnect_undo_data{false};
};

class BaseIndex : public CValidationInterface
{
protected:
    // The index database: values unobfuscated, plus the 'B' locator.
    class IndexDB : public CDBWrapper
    {
    public:
        IndexDB(const fs::path& path, size_t n_cache_size, bool f_memory = false, bool f_wipe = false,
                const DBUserOptions& db_options = {});

        // The stored locator; empty when absent or unreadable.
        CBlockLocator ReadBestBlockLocator() const;
        void WriteBestBlockLocator(CDBBatch& batch, const CBlockLocator& locator);
    };

private:
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_synced{false};
    std::atomic<const CBlockIndex*> m_best_block{nullptr};
    std::thread m_sync_thread;
    CThreadInterrupt m_interrupt;

    void Sync();
    bool Commit();
    // Writes the block tree entries the locator may name; takes cs_main.
    bool WriteBlockTree() const;
    // Rewinds from current_tip down to new_tip, an ancestor of it.
    bool Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip);
    bool AppendBlock(const CBlockIndex& block, const CBlock* data);
    void SetBestBlock(const CBlockIndex* block);
    const CBlockIndex* NextBlockToSync(const CBlockIndex* prev) const;

    virtual bool AllowPrune() const = 0;

protected:
    std::unique_ptr<interfaces::Chain> m_chain;
    Chainstate* m_chainstate{nullptr};
    const std::string m_name;

    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* pindex) override;
    void ChainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator& locator) override;

    // Called with cs_main held; loads index state for block (none: empty).
    virtual bool CustomInit(const std::optional<interfaces::BlockRef>& /*block*/) { return true; }
    // Indexes block, whose parent is the last block processed.
    virtual bool CustomAppend(const interfaces::BlockInfo& /*block*/) { return true; }
    // Adds index state to the commit batch.
    virtual bool CustomCommit(CDBBatch& /*batch*/) { return true; }
    // Un-indexes block, the last block processed, during a rewind.
    virtual bool CustomRemove(const interfaces::BlockInfo& /*block*/) { return true; }

    virtual IndexDB& GetDB() const = 0;

    // Stops the node with message; always returns false.
    template <typename... Args>
    bool FatalError(const char* fmt, const Args&... args)
    {
        return FatalErrorMessage(tinyformat::format(fmt, args...));
    }
    bool FatalErrorMessage(const std::string& message);

    // The network data directory of the node behind m_chain.
    fs::path DataDir() const;
    DBUserOptions DatabaseOptions() const;

public:
    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name);
    virtual ~BaseIndex();

    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;

    const std::string& GetName() const { return m_name; }

    // False on failure, after an init error or the hook's log line.
    bool Init();
    // Throws std::logic_error unless Init succeeded.
    bool StartBackgroundSync();
    void Interrupt();
    // Unregisters from the validation signals, then joins the sync thread.
    void Stop();

    // False at once when not synced; otherwise waits until every queued
    // validation notification has reached the index. Not under cs_main.
    bool BlockUntilSyncedToCurrentChain() const;

    IndexSummary GetSummary() const;
    virtual IndexOptions CustomOptions() { return {}; }
};

namespace index_util {

// 't' and a 4-byte big-endian height: height keys sort by height.
struct HeightKey {
    int height;

    HeightKey() : height(0) {}
    explicit HeightKey(int h) : height(h) {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char buf[5] = {'t'};
        WriteBE32(buf + 1, static_cast<uint32_t>(height));
        s.write(std::as_bytes(std::span{buf}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const uint8_t prefix = ser_readdata8(s);
        if (prefix != 't') throw std::ios_base::failure("Invalid format for index DB height key");
        unsigned char buf[4];
        s.read(std::as_writable_bytes(std::span{buf}));
        height = static_cast<int>(ReadBE32(buf));
    }
};

// 's' and a 32-byte block hash.
struct HashKey {
    uint256 hash;

    explicit HashKey(const uint256& h) : hash(h) {}

    SERIALIZE_METHODS(HashKey, obj)
    {
        uint8_t prefix = 's';
        READWRITE(prefix);
        if (prefix != 's') throw std::ios_base::failure("Invalid format for index DB hash key");
        READWRITE(obj.hash);
    }
};

// Copies the record at height's key to the hash key of the block stored
// there, before that block is un-indexed. Logs and returns false on failure.
template <typename DBVal>
bool CopyHeightIndexToHashIndex(CDBIterator& db_it, CDBBatch& batch, const std::string& index_name, int height)
{
    const HeightKey key{height};
    db_it.Seek(key);
    HeightKey read_key;
    if (!db_it.GetKey(read_key) || read_key.height != height) {
        LogError("unexpected key in %s: expected (%c, %d)", index_name, 't', height);
        return false;
    }
    std::pair<uint256, DBVal> value;
    if (!db_it.GetValue(value)) {
        LogError("unable to read value in %s at key (%c, %d)", index_name, 't', height);
        return false;
    }
    batch.Write(HashKey{value.first}, value.second);
    return true;
}

} // namespace index_util

#endif // VELTRIX_INDEX_BASE_H
