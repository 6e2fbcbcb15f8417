// The read-only reader of legacy Berkeley DB wallet files, which migration
// opens. No Berkeley DB library is used: the btree file (one "main"
// subdatabase, either byte order) is parsed page by page into an in-memory
// map once, when the database is made, and served read-only afterwards.
//
// The file is untrusted: every offset, length, count and page number is
// checked against the page and the file, every page is read at most once
// (a tree or overflow chain that loops is refused) and the tree walk is
// bounded in depth, so a damaged file ends the opening with a message and
// never reads or holds more than the file itself.
//
// Thread-safety: after construction the map is only read; batches and
// cursors need no locks.
#ifndef VELTRIX_WALLET_MIGRATE_H
#define VELTRIX_WALLET_MIGRATE_H

#include <streams.h>
#include <wallet/db.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace wallet {

using BDBBytes = std::span<const std::byte>;

// Bytewise order of keys, searchable by KeyPrefix.
struct BDBKeyLess {
    using is_transparent = void;
    bool operator()(BDBBytes a, BDBBytes b) const { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }
    bool operator()(KeyPrefix a, BDBBytes b) const { return a < b; }
    bool operator()(BDBBytes a, KeyPrefix b) const { return a < b; }
};
// Keys and values are views of the database's BDBByteStore.
using BerkeleyROData = std::map<BDBBytes, BDBBytes, BDBKeyLess>;

// Copies of record bytes in large blocks that never move, so a record costs
// no allocation of its own; wiped when freed.
class BDBByteStore
{
    struct Wipe {
        size_t size;
        void operator()(std::byte* p) const noexcept { zero_after_free_allocator<std::byte>{}.deallocate(p, size); }
    };
    // Left uninitialized: only the bytes written are read.
    std::vector<std::unique_ptr<std::byte[], Wipe>> m_blocks;
    size_t m_used{0};

public:
    BDBBytes Keep(BDBBytes bytes);
};

// The 512-byte btree metadata page.
struct BDBMetaPage {
    uint32_t lsn_file{0};
    uint32_t lsn_offset{0};
    uint32_t page_num{0};
    uint32_t magic{0};
    uint32_t version{0};
    uint32_t pagesize{0};
    uint8_t encrypt_algo{0};
    uint8_t type{0};
    uint8_t metaflags{0};
    uint32_t free_list{0};
    uint32_t last_page{0};
    uint32_t partitions{0};
    uint32_t key_count{0};
    uint32_t record_count{0};
    uint32_t flags{0};
    uint32_t minkey{0};
    uint32_t re_len{0};
    uint32_t re_pad{0};
    uint32_t root{0};
    uint32_t crypto_magic{0};

    bool other_endian{false};
    uint32_t expected_page_num{0};

    explicit BDBMetaPage(uint32_t expected) : expected_page_num{expected} {}
    // From the stream position (the start of the page).
    void ReadBDBMetaPage(AutoFile& file);
};

// One page held in memory, read by the page parsers with the operations of a
// file stream. A read beyond the page throws.
class BDBPageStream
{
    std::span<const std::byte> m_page;
    size_t m_pos{0};

public:
    explicit BDBPageStream(std::span<const std::byte> page) : m_page{page} {}
    void read(std::span<std::byte> dst);
    // The next n bytes of the page, without a copy.
    BDBBytes take(size_t n);
    void ignore(size_t n);
    // Only SEEK_CUR.
    void seek(int64_t offset, int origin);
    size_t tell() const { return m_pos; }
};

// The 26-byte header of every page but a metadata page.
struct BDBPageHeader {
    uint32_t lsn_file{0};
    uint32_t lsn_offset{0};
    uint32_t page_num{0};
    uint32_t prev_page{0};
    uint32_t next_page{0};
    uint16_t entries{0};
    uint16_t hf_offset{0};
    uint8_t level{0};
    uint8_t type{0};

    uint32_t expected_page_num;
    bool other_endian;

    static constexpr int64_t SIZE{26};
    BDBPageHeader(uint32_t expected, bool other) : expected_page_num{expected}, other_endian{other} {}
    // From the start of the page.
    void ReadBDBPageHeader(BDBPageStream& page);
};

enum class BDBRecordType : uint8_t {
    KEYDATA = 1,
    OVERFLOW_DATA = 3,
};

struct BDBRecordHeader {
    uint16_t len{0};
    BDBRecordType type{0};
    bool deleted{false};
};

// The data is a view of the page it was read from.
struct BDBDataRecord {
    BDBRecordHeader header;
    BDBBytes data;
};

struct BDBOverflowRecord {
    BDBRecordHeader header;
    uint8_t unused{0};
    uint32_t page_number{0};
    uint32_t item_len{0};
};

struct BDBInternalRecord {
    BDBRecordHeader header;
    uint8_t unused{0};
    uint32_t page_num{0};
    uint32_t records{0};
    SerializeData data;
};

// A leaf page: data records and overflow references in index order. The
// header is read first; the parser starts right behind it.
struct BDBRecordsPage {
    BDBPageHeader m_header;
    uint32_t m_page_size;
    std::vector<uint16_t> indexes;
    struct Record {
        bool overflow{false};
        BDBDataRecord data;
        BDBOverflowRecord ovf;
        bool Deleted() const { return overflow ? ovf.header.deleted : data.header.deleted; }
    };
    std::vector<Record> records;

    BDBRecordsPage(const BDBPageHeader& header, uint32_t page_size) : m_header{header}, m_page_size{page_size} {}
    void ReadBDBRecordsPage(BDBPageStream& page);
};

// An internal page: one child reference per entry.
struct BDBInternalPage {
    BDBPageHeader m_header;
    uint32_t m_page_size;
    std::vector<uint16_t> indexes;
    std::vector<BDBInternalRecord> records;

    BDBInternalPage(const BDBPageHeader& header, uint32_t page_size) : m_header{header}, m_page_size{page_size} {}
    void ReadBDBInternalPage(BDBPageStream& page);
};

// The deepest tree the reader walks; the level of a page is one byte.
inline constexpr size_t BDB_MAX_DEPTH{255};

class BerkeleyRODatabase : public WalletDatabase
{
public:
    BDBByteStore m_bytes;
    BerkeleyROData m_records;
    const fs::path m_filepath;

    // Opens and reads the file at once; throws std::runtime_error with the
    // message of the first fault found.
    explicit BerkeleyRODatabase(const fs::path& filepath, bool open = true);
    ~BerkeleyRODatabase() override = default;

    void Open() override;
    bool Rewrite() override { return false; }
    bool Backup(const std::string& dest) const override;
    void Close() override {}
    std::string Filename() override { return fs::PathToUtf8(m_filepath); }
    std::vector<fs::path> Files() override { return {m_filepath}; }
    std::string Format() override { return "bdb_ro"; }
    std::unique_ptr<DatabaseBatch> MakeBatch() override;
};

class BerkeleyROCursor : public DatabaseCursor
{
    BerkeleyROData::const_iterator m_cursor;
    BerkeleyROData::const_iterator m_cursor_end;

public:
    BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix = {});
    Status Next(DataStream& key, DataStream& value) override;
};

// Writes are dropped and reported done; erasures and transactions fail.
class BerkeleyROBatch : public DatabaseBatch
{
    const BerkeleyRODatabase& m_database;

public:
    explicit BerkeleyROBatch(const BerkeleyRODatabase& database) : m_database{database} {}

    bool ReadKey(DataStream&& key, DataStream& value) override;
    bool WriteKey(DataStream&&, DataStream&&, bool = true) override { return true; }
    bool EraseKey(DataStream&&) override { return false; }
    bool HasKey(DataStream&& key) override;
    void Close() override {}
    bool ErasePrefix(std::span<const std::byte>) override { return false; }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override { return std::make_unique<BerkeleyROCursor>(m_database); }
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override { return std::make_unique<BerkeleyROCursor>(m_database, prefix); }
    bool TxnBegin() override { return false; }
    bool TxnCommit() override { return false; }
    bool TxnAbort() override { return false; }
    bool HasActiveTxn() override { return false; }
};

std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);

} // namespace wallet

#endif // VELTRIX_WALLET_MIGRATE_H
