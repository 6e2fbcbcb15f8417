/*
 * Wraps LevelDB behind typed reads, batches and iterators. The header's templates serialize keys
 * and values, and the functions here hand the bytes to LevelDB as slices. Once a value key is
 * active, values are XORed with it as they enter a batch and again after they are fetched, so
 * ReadImpl and GetValueImpl return the masked form. The constructor fixes the options, opens the
 * database and settles that key before a caller can write. Failed statuses from opening, reading
 * and writing end in HandleError, which throws.
 */
#include <dbwrapper.h>

#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

static auto CharCast(const std::byte* data) { return reinterpret_cast<const char*>(data); }

namespace dbwrapper_private {
// Returns only for an OK status, so code after a call may use the result without a check of its
// own.
void HandleError(const leveldb::Status& status)
{
    if (status.ok()) return;
    const std::string errmsg = "Fatal LevelDB error: " + status.ToString();
    LogError("%s", errmsg);
    LogInfo("You can use -debug=leveldb to get more complete diagnostic messages");
    throw dbwrapper_error(errmsg);
}
} // namespace dbwrapper_private

// Uses default options, so it acts on files on disk, and folds every failure into false, unlike
// the wipe in Open(), which throws.
bool DestroyDatabase(const std::string& path_utf8)
{
    return leveldb::DestroyDB(path_utf8, {}).ok();
}

// Forwards LevelDB's own lines into our log under "leveldb". Most lines fit
// the small stack buffer; longer ones get one heap buffer and are cut to
// 29999 characters there.

class CVeltrixLevelDBLogger : public leveldb::Logger
{
public:
    void Logv(const char* format, va_list ap) override
    {
        // Tested first, so that no line is formatted when the category is off.
        if (!LogAcceptCategory(VeltrixLog::LEVELDB, VeltrixLog::Level::Debug)) return;
        constexpr size_t SMALL{500}, LARGE{30000};
        char small_buf[SMALL];
        std::unique_ptr<char[]> large_buf;
        char* buf{small_buf};
        size_t capacity{SMALL};
        size_t len{Format(buf, capacity, format, ap)};
        // Format reports the full length even when the text was cut. A 499-character line fits
        // with its terminator; a 700-character line returns 700 here and is formatted again into
        // the heap buffer.
        if (len >= SMALL) {
            large_buf = std::make_unique<char[]>(LARGE);
            buf = large_buf.get();
            capacity = LARGE;
            len = std::min(Format(buf, capacity, format, ap), LARGE - 1);
        }
        // At most capacity - 1 characters fit with the terminator; one
        // trailing newline is dropped, the log line adds its own.
        std::string_view text{buf, std::min(len, capacity - 1)};
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        LogDebug(VeltrixLog::LEVELDB, "%s\n", std::string{text});
    }

private:
    // vsnprintf's would-be length (0 on an encoding error); the buffer is
    // always terminated.
    static size_t Format(char* buf, size_t capacity, const char* format, va_list ap)
    {
        // vsnprintf uses up the list it is given, and Logv may format the same arguments twice, so
        // each pass works on a copy.
        va_list copy;
        va_copy(copy, ap);
        const int n{vsnprintf(buf, capacity, format, copy)};
        va_end(copy);
        return n < 0 ? 0 : size_t(n);
    }
};

std::unique_ptr<leveldb::Logger> dbwrapper_private::MakeLevelDBLogger()
{
    return std::make_unique<CVeltrixLevelDBLogger>();
}

static void SetMaxOpenFiles(leveldb::Options* options)
{
    // LevelDB's default of 1000 is kept; the line records the value used.
    LogDebug(VeltrixLog::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n",
             options->max_open_files, leveldb::Options{}.max_open_files);
}

// The cache, filter policy and logger are raw pointers that LevelDB does not take over; copies of
// the returned options share them, and Close() must delete them once.
static leveldb::Options GetOptions(size_t nCacheSize)
{
    leveldb::Options options;
    // LevelDB can hold two write buffers at once, one filling and one being flushed, so the budget
    // adds up: 8 MiB gives a 4 MiB block cache and two buffers of 2 MiB.
    options.block_cache = leveldb::NewLRUCache(nCacheSize / 2);
    options.write_buffer_size = nCacheSize / 4;
    options.filter_policy = leveldb::NewBloomFilterPolicy(10);
    options.compression = leveldb::kNoCompression;
    options.info_log = new CVeltrixLevelDBLogger();
    // Fewer, larger table files than LevelDB's default.
    options.max_file_size = std::max(options.max_file_size, size_t{32} << 20);
    SetMaxOpenFiles(&options);
    return options;
}

struct CDBBatch::WriteBatchImpl {
    leveldb::WriteBatch batch;
};

CDBBatch::CDBBatch(const CDBWrapper& _parent) : parent{_parent}, m_impl_batch{std::make_unique<CDBBatch::WriteBatchImpl>()}
{
    Clear();
}

// Defined here because the header only declares WriteBatchImpl, and unique_ptr needs the complete
// type to delete it.
CDBBatch::~CDBBatch() = default;

void CDBBatch::Clear()
{
    m_impl_batch->batch.Clear();
}

// Masks the value in place, so the caller's stream no longer holds the plain bytes afterwards. Put
// copies both slices into the batch, which lets CDBBatch::Write clear its streams at once. The key
// applied is the one active now, not at commit time.
void CDBBatch::WriteImpl(std::span<const std::byte> key, DataStream& value)
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    GetObfuscation(parent)(std::span{value.data(), value.size()});
    leveldb::Slice slValue(CharCast(value.data()), value.size());
    m_impl_batch->batch.Put(slKey, slValue);
}

void CDBBatch::EraseImpl(std::span<const std::byte> key)
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    m_impl_batch->batch.Delete(slKey);
}

size_t CDBBatch::ApproximateSize() const
{
    return m_impl_batch->batch.ApproximateSize();
}

// Holds plain pointers with no destructor of its own; CDBWrapper::Close() does the freeing.
// Options must stay alive as long as the database, since both use the same cache, filter, logger
// and environment.
struct LevelDBContext {
    // Present only for an in-memory database.
    leveldb::Env* penv;
    leveldb::Options options;
    leveldb::ReadOptions readoptions;
    leveldb::ReadOptions iteroptions;
    leveldb::WriteOptions writeoptions;
    leveldb::WriteOptions syncoptions;
    leveldb::DB* pdb;
};

// The explicit length, one zero byte plus 13 characters, is needed because a plain C string would
// end at the leading zero.
const std::string CDBWrapper::OBFUSCATION_KEY{"\000obfuscate_key", 14};

CDBWrapper::CDBWrapper(const DBParams& params)
    : m_db_context{std::make_unique<LevelDBContext>()}, m_name{fs::PathToUtf8(params.path.stem())}
{
    DBContext().penv = nullptr;
    DBContext().readoptions.verify_checksums = true;
    DBContext().iteroptions.verify_checksums = true;
    // A long walk would otherwise push the blocks that point reads rely on out of the cache.
    DBContext().iteroptions.fill_cache = false;
    // Writes with these options return only after the log has been flushed to disk; writeoptions
    // keeps LevelDB's default, which does not wait.
    DBContext().syncoptions.sync = true;
    DBContext().options = GetOptions(params.cache_bytes);
    DBContext().options.create_if_missing = true;
    DBContext().options.paranoid_checks = true;
    // Stays null until DB::Open succeeds, so Close() can delete it whichever step of Open()
    // throws.
    DBContext().pdb = nullptr;
    const std::string path_text{fs::PathToUtf8(params.path)};
    try {
        Open(params, path_text);
    } catch (...) {
        // The destructor does not run for a half-made wrapper.
        Close();
        throw;
    }
}

void CDBWrapper::Open(const DBParams& params, const std::string& path_text)
{
    if (params.in_memory) {
        DBContext().penv = leveldb::NewMemEnv(leveldb::Env::Default());
        // Must be set before DB::Open. The path is then only a name inside the memory environment,
        // and wipe_existing has no effect.
        DBContext().options.env = DBContext().penv;
    } else {
        if (params.wipe_existing) {
            LogInfo("Wiping LevelDB in %s", path_text);
            leveldb::Status result = leveldb::DestroyDB(path_text, DBContext().options);
            HandleError(result);
        }
        // Follows the wipe because DestroyDB also tries to remove the directory itself.
        TryCreateDirectories(params.path);
        LogInfo("Opening LevelDB in %s", path_text);
    }
    leveldb::Status status = leveldb::DB::Open(DBContext().options, path_text, &DBContext().pdb);
    HandleError(status);
    LogInfo("Opened LevelDB successfully");

    if (params.db_options.force_compact) {
        LogInfo("Starting database compaction of %s", path_text);
        // Two null bounds mean the whole key range; the constructor does not return until this is
        // done.
        DBContext().pdb->CompactRange(nullptr, nullptr);
        LogInfo("Finished database compaction of %s", path_text);
    }

    if (!Read(OBFUSCATION_KEY, m_obfuscation) && params.obfuscate_values && IsEmpty()) {
        // Only a new, empty database gets a key: existing values stay as written.
        std::array<std::byte, Obfuscation::KEY_SIZE> key;
        FastRandomContext{}.FillBytes(key);
        Assert(!m_obfuscation);
        Write(OBFUSCATION_KEY, Obfuscation{key});
        m_obfuscation = Obfuscation{key};
        LogInfo("Wrote new obfuscation key for %s: %s", path_text, m_obfuscation.HexKey());
    }
    LogInfo("Using obfuscation key for %s: %s", path_text, m_obfuscation.HexKey());
}

void CDBWrapper::Close() noexcept
{
    // The database first, then what its options own.
    delete DBContext().pdb;
    DBContext().pdb = nullptr;
    delete DBContext().options.filter_policy;
    DBContext().options.filter_policy = nullptr;
    delete DBContext().options.info_log;
    DBContext().options.info_log = nullptr;
    delete DBContext().options.block_cache;
    DBContext().options.block_cache = nullptr;
    delete DBContext().penv;
    DBContext().penv = nullptr;
    // For a database on disk this pointed to LevelDB's shared default environment, which is not
    // ours to delete.
    DBContext().options.env = nullptr;
}

CDBWrapper::~CDBWrapper()
{
    Close();
}

// The batch is not cleared, so a caller that reuses it must call Clear() or the same records are
// applied again.
void CDBWrapper::WriteBatch(CDBBatch& batch, bool fSync)
{
    const bool log_memory = LogAcceptCategory(VeltrixLog::LEVELDB, VeltrixLog::Level::Debug);
    double mem_before = 0;
    if (log_memory) mem_before = DynamicMemoryUsage() / 1024.0 / 1024;
    // The exchange clears the flag as it tests it, so of several concurrent writers only one
    // starts the log change.
    if (m_log_suspect.exchange(false)) {
        // A record appended after a failed one would read back as a corrupt
        // log at the next open. A memtable compaction moves the writes on to
        // a new log file; when it cannot write either, LevelDB fails every
        // write from then on, this one included.
        const leveldb::Slice none;
        DBContext().pdb->CompactRange(&none, &none);
    }
    leveldb::Status status = DBContext().pdb->Write(fSync ? DBContext().syncoptions : DBContext().writeoptions, &batch.m_impl_batch->batch);
    // Set before HandleError, which throws and would skip it.
    if (!status.ok()) m_log_suspect = true;
    HandleError(status);
    if (log_memory) {
        double mem_after = DynamicMemoryUsage() / 1024.0 / 1024;
        LogDebug(VeltrixLog::LEVELDB, "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n",
                 m_name, mem_before, mem_after);
    }
}

size_t CDBWrapper::DynamicMemoryUsage() const
{
    std::string memory;
    std::optional<size_t> parsed;
    if (DBContext().pdb->GetProperty("leveldb.approximate-memory-usage", &memory)) {
        parsed = ToIntegral<size_t>(memory);
    }
    // Empty both when LevelDB lacks the property and when its text is not a number.
    if (!parsed) {
        LogDebug(VeltrixLog::LEVELDB, "Failed to get approximate-memory-usage property\n");
        return 0;
    }
    return *parsed;
}

// Returns the bytes as stored; ReadSerializedKey unmasks them. Only a missing key gives nullopt,
// since other failures throw.
std::optional<std::string> CDBWrapper::ReadImpl(std::span<const std::byte> key) const
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    std::string strValue;
    leveldb::Status status = DBContext().pdb->Get(DBContext().readoptions, slKey, &strValue);
    if (!status.ok()) {
        if (status.IsNotFound()) return std::nullopt;
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return strValue;
}

// Fetches the whole value, so it costs as much as a read. The value is not decoded: a record that
// Read rejects as malformed still exists here.
bool CDBWrapper::ExistsImpl(std::span<const std::byte> key) const
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    std::string strValue;
    leveldb::Status status = DBContext().pdb->Get(DBContext().readoptions, slKey, &strValue);
    if (!status.ok()) {
        if (status.IsNotFound()) return false;
        LogError("LevelDB read failure: %s", status.ToString());
        HandleError(status);
    }
    return true;
}

// Counts space in table files, so records still in the write buffer may be left out.
size_t CDBWrapper::EstimateSizeImpl(std::span<const std::byte> key1, std::span<const std::byte> key2) const
{
    leveldb::Slice slKey1(CharCast(key1.data()), key1.size());
    leveldb::Slice slKey2(CharCast(key2.data()), key2.size());
    uint64_t size = 0;
    leveldb::Range range(slKey1, slKey2);
    DBContext().pdb->GetApproximateSizes(&range, 1, &size);
    return size;
}

bool CDBWrapper::IsEmpty()
{
    std::unique_ptr<CDBIterator> it(NewIterator());
    it->SeekToFirst();
    return !(it->Valid());
}

struct CDBIterator::IteratorImpl {
    const std::unique_ptr<leveldb::Iterator> iter;

    explicit IteratorImpl(leveldb::Iterator* _iter) : iter{_iter} {}
};

CDBIterator::CDBIterator(const CDBWrapper& _parent, std::unique_ptr<IteratorImpl> _piter)
    : parent(_parent), m_impl_iter(std::move(_piter)) {}

// A LevelDB iterator sees the database as it was when created; later writes do not show up in the
// walk.
CDBIterator* CDBWrapper::NewIterator()
{
    return new CDBIterator{*this, std::make_unique<CDBIterator::IteratorImpl>(DBContext().pdb->NewIterator(DBContext().iteroptions))};
}

// Lands on the first key at or after the target: with keys b and d, seeking c stops at d. Callers
// check Valid() and then the key itself.
void CDBIterator::SeekImpl(std::span<const std::byte> key)
{
    leveldb::Slice slKey(CharCast(key.data()), key.size());
    m_impl_iter->iter->Seek(slKey);
}

// The span points into the iterator's memory and holds only until it moves; GetKey copies it into
// a stream first.
std::span<const std::byte> CDBIterator::GetKeyImpl() const
{
    const leveldb::Slice k{m_impl_iter->iter->key()};
    return {reinterpret_cast<const std::byte*>(k.data()), k.size()};
}

// Still masked, and as short-lived as the key; GetValue unmasks its own copy.
std::span<const std::byte> CDBIterator::GetValueImpl() const
{
    const leveldb::Slice v{m_impl_iter->iter->value()};
    return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

CDBIterator::~CDBIterator() = default;
bool CDBIterator::Valid() const { return m_impl_iter->iter->Valid(); }
void CDBIterator::SeekToFirst() { m_impl_iter->iter->SeekToFirst(); }
void CDBIterator::Next() { m_impl_iter->iter->Next(); }

const Obfuscation& GetObfuscation(const CDBWrapper& w)
{
    return w.m_obfuscation;
}
