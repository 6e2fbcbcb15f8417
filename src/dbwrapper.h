// CDBWrapper is the one way the node opens a LevelDB database (coins,
// block tree, indexes). It fixes the LevelDB options, serializes keys and
// values, stores every value XORed with the database's own 8-byte key (kept
// in a record of its own, created once when the database is new), and turns
// every LevelDB failure into dbwrapper_error after logging it. A record that
// is missing or does not decode is a false result, never an exception.
//
// Writes go through CDBBatch (applied atomically), walks through CDBIterator;
// neither may outlive its wrapper. The wrapper holds no lock: concurrent use
// relies on LevelDB's own thread safety, and a batch or iterator belongs to
// one thread at a time. The owner decides which lock serializes writes.
#ifndef VELTRIX_DBWRAPPER_H
#define VELTRIX_DBWRAPPER_H

#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/obfuscation.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

static const size_t DBWRAPPER_PREALLOC_KEY_SIZE = 64;
static const size_t DBWRAPPER_PREALLOC_VALUE_SIZE = 1024;

// Options from the command line.
struct DBUserOptions {
    // Compact the whole database right after opening.
    bool force_compact = false;
};

// How to open one database.
struct DBParams {
    fs::path path;
    size_t cache_bytes;
    // Keep everything in memory; nothing touches the disk.
    bool in_memory = false;
    // Destroy an existing database at path first.
    bool wipe_existing = false;
    // Create a random value key when the database is new.
    bool obfuscate_values = false;
    DBUserOptions db_options = {};
};

class dbwrapper_error : public std::runtime_error
{
public:
    explicit dbwrapper_error(const std::string& msg) : std::runtime_error(msg) {}
};

class CDBWrapper;

namespace leveldb {
class Logger;
class Status;
class Iterator;
class WriteBatch;
} // namespace leveldb

namespace dbwrapper_private {
// Logs and throws dbwrapper_error unless the status is OK.
void HandleError(const leveldb::Status& status);
// The bridge that forwards LevelDB's own lines into our log.
std::unique_ptr<leveldb::Logger> MakeLevelDBLogger();
} // namespace dbwrapper_private
using dbwrapper_private::HandleError;

// The wrapper's value key, for code that decodes raw values itself.
const Obfuscation& GetObfuscation(const CDBWrapper& w);

// Destroys the database at path; true on success. Logs and throws nothing.
bool DestroyDatabase(const std::string& path_utf8);

class CDBBatch
{
    friend class CDBWrapper;

private:
    const CDBWrapper& parent;

    struct WriteBatchImpl;
    const std::unique_ptr<WriteBatchImpl> m_impl_batch;

    DataStream ssKey{};
    DataStream ssValue{};

    void WriteImpl(std::span<const std::byte> key, DataStream& value);
    void EraseImpl(std::span<const std::byte> key);

public:
    explicit CDBBatch(const CDBWrapper& _parent);
    ~CDBBatch();
    void Clear();

    template <typename K, typename V>
    void Write(const K& key, const V& value)
    {
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssValue.reserve(DBWRAPPER_PREALLOC_VALUE_SIZE);
        ssKey << key;
        ssValue << value;
        WriteImpl(ssKey, ssValue);
        ssKey.clear();
        ssValue.clear();
    }

    template <typename K>
    void Erase(const K& key)
    {
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        EraseImpl(ssKey);
        ssKey.clear();
    }

    // LevelDB's approximate size of the batch contents in bytes.
    size_t ApproximateSize() const;
};

class CDBIterator
{
public:
    struct IteratorImpl;

private:
    const CDBWrapper& parent;
    const std::unique_ptr<IteratorImpl> m_impl_iter;

    void SeekImpl(std::span<const std::byte> key);
    std::span<const std::byte> GetKeyImpl() const;
    std::span<const std::byte> GetValueImpl() const;

public:
    CDBIterator(const CDBWrapper& _parent, std::unique_ptr<IteratorImpl> _piter);
    ~CDBIterator();

    bool Valid() const;
    void SeekToFirst();

    template <typename K>
    void Seek(const K& key)
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        SeekImpl(ssKey);
    }

    void Next();

    template <typename K>
    bool GetKey(K& key)
    {
        try {
            DataStream ssKey{GetKeyImpl()};
            ssKey >> key;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    template <typename V>
    bool GetValue(V& value)
    {
        try {
            DataStream ssValue{GetValueImpl()};
            GetObfuscation(parent)(std::span{ssValue.data(), ssValue.size()});
            ssValue >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
};

struct LevelDBContext;

class CDBWrapper
{
    friend const Obfuscation& GetObfuscation(const CDBWrapper& w);

private:
    // Reached only through DBContext().
    std::unique_ptr<LevelDBContext> m_db_context;
    // The last path component without extension ("chainstate", "index").
    std::string m_name;
    // Applied to every stored value; inactive until loaded or created.
    Obfuscation m_obfuscation;
    // A write failed: LevelDB's log writer may count bytes that never
    // reached the file, so the next write starts a new log first.
    std::atomic<bool> m_log_suspect{false};

    // The key of the obfuscation record: a zero byte, then "obfuscate_key",
    // so it sorts before every record whose key begins with a letter.
    static const std::string OBFUSCATION_KEY;

    std::optional<std::string> ReadImpl(std::span<const std::byte> key) const;
    bool ExistsImpl(std::span<const std::byte> key) const;
    size_t EstimateSizeImpl(std::span<const std::byte> key1, std::span<const std::byte> key2) const;
    auto& DBContext() const { return *Assert(m_db_context); }
    void Open(const DBParams& params, const std::string& path_text);
    void Close() noexcept;

public:
    explicit CDBWrapper(const DBParams& params);
    ~CDBWrapper();

    CDBWrapper(const CDBWrapper&) = delete;
    CDBWrapper& operator=(const CDBWrapper&) = delete;

    template <typename K, typename V>
    bool Read(const K& key, V& value) const
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        return ReadSerializedKey(ssKey, value);
    }

    // Read with a key already in its stored form, for a hot path that
    // builds it without a stream.
    template <typename V>
    bool ReadSerializedKey(std::span<const std::byte> key, V& value) const
    {
        std::optional<std::string> strValue{ReadImpl(key)};
        if (!strValue) return false;
        try {
            std::span<std::byte> bytes{reinterpret_cast<std::byte*>(strValue->data()), strValue->size()};
            m_obfuscation(bytes);
            SpanReader{bytes} >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    template <typename K, typename V>
    void Write(const K& key, const V& value, bool fSync = false)
    {
        CDBBatch batch(*this);
        batch.Write(key, value);
        WriteBatch(batch, fSync);
    }

    template <typename K>
    bool Exists(const K& key) const
    {
        DataStream ssKey{};
        ssKey.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey << key;
        return ExistsImpl(ssKey);
    }

    template <typename K>
    void Erase(const K& key, bool fSync = false)
    {
        CDBBatch batch(*this);
        batch.Erase(key);
        WriteBatch(batch, fSync);
    }

    void WriteBatch(CDBBatch& batch, bool fSync = false);

    // LevelDB's estimate of its memory use; 0 when it cannot say.
    size_t DynamicMemoryUsage() const;

    // Owned by the caller; must not outlive the wrapper.
    CDBIterator* NewIterator();

    // True when the database holds no record at all.
    bool IsEmpty();

    // Approximate stored size of the keys in [key_begin, key_end).
    template <typename K>
    size_t EstimateSize(const K& key_begin, const K& key_end) const
    {
        DataStream ssKey1{}, ssKey2{};
        ssKey1.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey2.reserve(DBWRAPPER_PREALLOC_KEY_SIZE);
        ssKey1 << key_begin;
        ssKey2 << key_end;
        return EstimateSizeImpl(ssKey1, ssKey2);
    }
};

#endif // VELTRIX_DBWRAPPER_H
