#include <wallet/migrate.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <ios>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace wallet {
namespace {

constexpr uint32_t BTREE_MAGIC{0x00053162};
constexpr uint32_t BTREE_MAGIC_OE{0x62310500};
constexpr uint32_t BDB_VERSION{9};
constexpr uint32_t SUBDATABASE_FLAG{0x20};
constexpr uint8_t BTREE_META{9};
constexpr uint8_t BTREE_INTERNAL{3};
constexpr uint8_t BTREE_LEAF{5};
constexpr uint8_t OVERFLOW_PAGE{7};
constexpr size_t META_SIZE{512};
constexpr uint32_t LSN_CHUNK_BYTES{256 * 1024};

uint32_t Get32(const std::byte* p, bool other_endian)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return other_endian ? __builtin_bswap32(v) : v;
}

uint16_t Get16(const std::byte* p, bool other_endian)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return other_endian ? __builtin_bswap16(v) : v;
}

template <size_t N, typename Stream>
std::array<std::byte, N> ReadBytes(Stream& s)
{
    std::array<std::byte, N> buf;
    s.read(buf);
    return buf;
}

uint16_t Read16(BDBPageStream& s, bool other_endian) { return Get16(ReadBytes<2>(s).data(), other_endian); }
uint32_t Read32(BDBPageStream& s, bool other_endian) { return Get32(ReadBytes<4>(s).data(), other_endian); }
uint8_t Read8(BDBPageStream& s) { return std::to_integer<uint8_t>(ReadBytes<1>(s)[0]); }

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

void CheckLSN(const std::byte* page, bool other_endian)
{
    if (Get32(page, other_endian) != 0 || Get32(page + 4, other_endian) != 1) {
        Fail("LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a version that has BDB support");
    }
}

// Positioned read straight into dst: no stream buffer and no seek call per
// page. Fails like AutoFile::read on a short or failed read.
void ReadAt(int fd, std::span<std::byte> dst, int64_t offset)
{
    while (!dst.empty()) {
        const ssize_t got{::pread(fd, dst.data(), dst.size(), off_t(offset))};
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::ios_base::failure{"AutoFile::read: fread failed"};
        if (got == 0) throw std::ios_base::failure{"AutoFile::read: end of file"};
        dst = dst.subspan(size_t(got));
        offset += got;
    }
}

// The index walk shared by leaf and internal pages: checks that the index
// fits in the page and that entry i points behind the index entries read so
// far, and positions the stream at the record. Returns the skip.
int64_t SeekToRecord(BDBPageStream& file, const BDBPageHeader& header, uint32_t page_size, std::vector<uint16_t>& indexes, size_t i, const char* position_error)
{
    if (i == 0 && BDBPageHeader::SIZE + 2 * int64_t{header.entries} > int64_t{page_size}) Fail("Page index does not fit in page");
    const uint16_t index{Read16(file, header.other_endian)};
    indexes.push_back(index);
    const int64_t pos{BDBPageHeader::SIZE + 2 * int64_t(i + 1)};
    const int64_t skip{int64_t{index} - pos};
    if (skip < 0) Fail(position_error);
    // The 3 bytes of length and type must lie in the page before they are read.
    if (int64_t{index} + 3 > int64_t{page_size}) Fail("Record does not fit in page");
    file.ignore(size_t(skip));
    return skip;
}

void CheckFits(uint16_t index, int64_t length, uint32_t page_size)
{
    if (int64_t{index} + length > int64_t{page_size}) Fail("Record does not fit in page");
}

// Room for every entry at once when the index fits; otherwise the walk fails
// at the first entry anyway.
template <typename Records>
void ReserveEntries(const BDBPageHeader& header, uint32_t page_size, std::vector<uint16_t>& indexes, Records& records)
{
    if (BDBPageHeader::SIZE + 2 * int64_t{header.entries} > int64_t{page_size}) return;
    indexes.reserve(header.entries);
    records.reserve(header.entries);
}

} // namespace

void BDBPageStream::read(std::span<std::byte> dst)
{
    if (dst.size() > m_page.size() - m_pos) Fail("Read beyond the end of the page");
    if (dst.empty()) return;
    std::memcpy(dst.data(), m_page.data() + m_pos, dst.size());
    m_pos += dst.size();
}

BDBBytes BDBPageStream::take(size_t n)
{
    if (n > m_page.size() - m_pos) Fail("Read beyond the end of the page");
    const BDBBytes bytes{m_page.subspan(m_pos, n)};
    m_pos += n;
    return bytes;
}

void BDBPageStream::ignore(size_t n)
{
    if (n > m_page.size() - m_pos) Fail("Read beyond the end of the page");
    m_pos += n;
}

void BDBPageStream::seek(int64_t offset, int origin)
{
    if (origin != SEEK_CUR || (offset < 0 && size_t(-offset) > m_pos) || (offset > 0 && size_t(offset) > m_page.size() - m_pos)) {
        Fail("Seek beyond the page");
    }
    m_pos = size_t(int64_t(m_pos) + offset);
}

void BDBMetaPage::ReadBDBMetaPage(AutoFile& file)
{
    const auto buf{ReadBytes<META_SIZE>(file)};
    other_endian = Get32(buf.data() + 12, false) == BTREE_MAGIC_OE;
    const auto f32{[&](size_t off) { return Get32(buf.data() + off, other_endian); }};
    lsn_file = f32(0);
    lsn_offset = f32(4);
    page_num = f32(8);
    magic = f32(12);
    version = f32(16);
    pagesize = f32(20);
    encrypt_algo = std::to_integer<uint8_t>(buf[24]);
    type = std::to_integer<uint8_t>(buf[25]);
    metaflags = std::to_integer<uint8_t>(buf[26]);
    free_list = f32(28);
    last_page = f32(32);
    partitions = f32(36);
    key_count = f32(40);
    record_count = f32(44);
    flags = f32(48);
    minkey = f32(76);
    re_len = f32(80);
    re_pad = f32(84);
    root = f32(88);
    crypto_magic = f32(460);

    if (page_num != expected_page_num) Fail("Meta page number mismatch");
    if (magic != BTREE_MAGIC) Fail("Not a BDB file");
    if (version != BDB_VERSION) Fail("Unsupported BDB data file version number");
    if (pagesize < 512 || pagesize > 65536 || (pagesize & (pagesize - 1)) != 0) Fail("Bad page size");
    if (type != BTREE_META) Fail("Unexpected page type, should be 9 (BTree Metadata)");
    if (flags != SUBDATABASE_FLAG) Fail("Unexpected database flags, should only be 0x20 (subdatabases)");
}

void BDBPageHeader::ReadBDBPageHeader(BDBPageStream& file)
{
    const auto buf{ReadBytes<SIZE>(file)};
    lsn_file = Get32(buf.data(), other_endian);
    lsn_offset = Get32(buf.data() + 4, other_endian);
    page_num = Get32(buf.data() + 8, other_endian);
    prev_page = Get32(buf.data() + 12, other_endian);
    next_page = Get32(buf.data() + 16, other_endian);
    entries = Get16(buf.data() + 20, other_endian);
    hf_offset = Get16(buf.data() + 22, other_endian);
    level = std::to_integer<uint8_t>(buf[24]);
    type = std::to_integer<uint8_t>(buf[25]);

    if (page_num != expected_page_num) Fail("Page number mismatch");
    if ((type == OVERFLOW_PAGE) != (level == 0)) Fail("Bad btree level");
}

void BDBRecordsPage::ReadBDBRecordsPage(BDBPageStream& file)
{
    const bool oe{m_header.other_endian};
    ReserveEntries(m_header, m_page_size, indexes, records);
    for (size_t i{0}; i < m_header.entries; ++i) {
        const int64_t skip{SeekToRecord(file, m_header, m_page_size, indexes, i, "Data record position not in page")};
        const uint16_t index{indexes.back()};
        BDBRecordHeader rh;
        rh.len = Read16(file, oe);
        const uint8_t type{Read8(file)};
        rh.type = BDBRecordType(type & 0x7f);
        rh.deleted = (type & 0x80) != 0;
        Record& rec{records.emplace_back()};
        int64_t consumed{0};
        if (rh.type == BDBRecordType::KEYDATA) {
            CheckFits(index, 3 + int64_t{rh.len}, m_page_size);
            rec.data.header = rh;
            rec.data.data = file.take(rh.len);
            consumed = skip + 3 + rh.len;
        } else if (rh.type == BDBRecordType::OVERFLOW_DATA) {
            CheckFits(index, 12, m_page_size);
            rec.overflow = true;
            rec.ovf.header = rh;
            rec.ovf.unused = Read8(file);
            rec.ovf.page_number = Read32(file, oe);
            rec.ovf.item_len = Read32(file, oe);
            consumed = skip + 12;
        } else {
            Fail("Unknown record type in records page");
        }
        file.seek(-consumed, SEEK_CUR);
    }
}

void BDBInternalPage::ReadBDBInternalPage(BDBPageStream& file)
{
    const bool oe{m_header.other_endian};
    ReserveEntries(m_header, m_page_size, indexes, records);
    for (size_t i{0}; i < m_header.entries; ++i) {
        const int64_t skip{SeekToRecord(file, m_header, m_page_size, indexes, i, "Internal record position not in page")};
        const uint16_t index{indexes.back()};
        BDBInternalRecord& rec{records.emplace_back()};
        rec.header.len = Read16(file, oe);
        const uint8_t type{Read8(file)};
        rec.header.type = BDBRecordType(type & 0x7f);
        rec.header.deleted = (type & 0x80) != 0;
        if (rec.header.type != BDBRecordType::KEYDATA) Fail("Unknown record type in internal page");
        CheckFits(index, 12 + int64_t{rec.header.len}, m_page_size);
        rec.unused = Read8(file);
        rec.page_num = Read32(file, oe);
        rec.records = Read32(file, oe);
        rec.data.resize(rec.header.len);
        file.read(rec.data);
        file.seek(-(skip + 12 + int64_t{rec.header.len}), SEEK_CUR);
    }
}

BDBBytes BDBByteStore::Keep(BDBBytes bytes)
{
    // Blocks of a mebibyte at least: few allocations, little left unused.
    constexpr size_t BLOCK_SIZE{1 << 20};
    if (bytes.empty()) return {};
    if (m_blocks.empty() || m_blocks.back().get_deleter().size - m_used < bytes.size()) {
        const size_t size{std::max(BLOCK_SIZE, bytes.size())};
        std::unique_ptr<std::byte[], Wipe> block{zero_after_free_allocator<std::byte>{}.allocate(size), Wipe{size}};
        m_blocks.push_back(std::move(block));
        m_used = 0;
    }
    std::byte* const dst{m_blocks.back().get() + m_used};
    std::memcpy(dst, bytes.data(), bytes.size());
    m_used += bytes.size();
    return {dst, bytes.size()};
}

BerkeleyRODatabase::BerkeleyRODatabase(const fs::path& filepath, bool open) : m_filepath{filepath}
{
    if (open) Open();
}

namespace {

// Every page of the file is read at most once, so a loop in the tree or in an
// overflow chain ends the walk and the data read never exceeds the file.
class PageReader
{
public:
    PageReader(int fd, uint32_t page_size, uint32_t last_page, bool lsn_other_endian)
        : m_fd{fd}, m_page_size{page_size}, m_last_page{last_page}, m_lsn_other_endian{lsn_other_endian},
          m_seen(size_t{last_page} + 1), m_lsn_checked(last_page), m_page(page_size), m_overflow_page(page_size) {}

    // Every page but the last must have its log sequence number reset, and
    // that fault is reported before any other. The walk checks the pages it
    // reads; this reads the rest, many pages per call.
    void CheckRemainingLSNs()
    {
        const uint32_t chunk_pages{std::max<uint32_t>(1, LSN_CHUNK_BYTES / m_page_size)};
        SerializeData chunk;
        for (uint32_t page{0}; page < m_last_page;) {
            if (m_lsn_checked[page]) {
                ++page;
                continue;
            }
            uint32_t count{1};
            while (count < chunk_pages && page + count < m_last_page && !m_lsn_checked[page + count]) ++count;
            if (chunk.size() < size_t{count} * m_page_size) chunk.resize(size_t{count} * m_page_size);
            const std::span<std::byte> bytes{std::span{chunk}.first(size_t{count} * m_page_size)};
            ReadAt(m_fd, bytes, int64_t{page} * m_page_size);
            for (uint32_t i{0}; i < count; ++i) CheckLSN(bytes.data() + size_t{i} * m_page_size, m_lsn_other_endian);
            page += count;
        }
    }

    void CheckInFile(uint32_t page) const
    {
        if (page > m_last_page) Fail("Page number is greater than database last page");
    }

    void Claim(uint32_t page)
    {
        CheckInFile(page);
        if (m_seen[page]) Fail(tinyformat::format("Page %u is reached twice, the database has a cycle", page));
        m_seen[page] = true;
    }

    // Reads a tree page whole and its header; Stream() is left behind the
    // header. Records parsed from it stay valid until the next tree page.
    BDBPageHeader Header(uint32_t page, bool other_endian) { return Read(page, other_endian, m_page, m_stream); }

    BDBPageStream& Stream() { return m_stream; }

    BDBBytes Overflow(const BDBOverflowRecord& ref, bool other_endian)
    {
        // Gathered in a buffer kept across records, so the value is
        // allocated once at its final size.
        size_t size{0};
        for (uint32_t page{ref.page_number}; page != 0;) {
            const BDBPageHeader header{Read(page, other_endian, m_overflow_page, m_overflow_stream)};
            if (header.type != OVERFLOW_PAGE) Fail("Bad overflow record page type");
            if (BDBPageHeader::SIZE + int64_t{header.hf_offset} > int64_t{m_page_size}) Fail("Overflow page data does not fit in page");
            if (size + header.hf_offset > ref.item_len) Fail("Overflow chain is longer than its record");
            if (m_overflow.size() < size + header.hf_offset) m_overflow.resize(std::max(size + header.hf_offset, 2 * m_overflow.size()));
            m_overflow_stream.read(std::span{m_overflow}.subspan(size, header.hf_offset));
            size += header.hf_offset;
            page = header.next_page;
        }
        return std::span{m_overflow}.first(size);
    }

private:
    BDBPageHeader Read(uint32_t page, bool other_endian, SerializeData& buffer, BDBPageStream& stream)
    {
        Claim(page);
        ReadAt(m_fd, buffer, int64_t{page} * m_page_size);
        if (page < m_last_page) {
            CheckLSN(buffer.data(), m_lsn_other_endian);
            m_lsn_checked[page] = true;
        }
        stream = BDBPageStream{buffer};
        BDBPageHeader header{page, other_endian};
        header.ReadBDBPageHeader(stream);
        return header;
    }

public:

    const int m_fd;
    const uint32_t m_page_size;
    const uint32_t m_last_page;
    const bool m_lsn_other_endian;
    std::vector<bool> m_seen;
    std::vector<bool> m_lsn_checked;
    // The tree page being parsed, the overflow page and the overflow value
    // being gathered; wiped when freed, as they hold key bytes.
    SerializeData m_page;
    SerializeData m_overflow_page;
    SerializeData m_overflow;
    BDBPageStream m_stream{{}};
    BDBPageStream m_overflow_stream{{}};
};

// Reads the names page, the subdatabase and its tree into records.
void ReadTree(PageReader& reader, AutoFile& file, const BDBMetaPage& outer, BerkeleyROData& records, BDBByteStore& bytes)
{
    const uint32_t page_size{outer.pagesize};
    reader.Claim(0);
    const BDBPageHeader outer_root{reader.Header(outer.root, outer.other_endian)};
    if (outer_root.type != BTREE_LEAF) Fail("Unexpected outer database root page type");
    if (outer_root.entries != 2) Fail("Unexpected number of entries in outer database root page");
    BDBRecordsPage names{outer_root, page_size};
    names.ReadBDBRecordsPage(reader.Stream());
    const auto& name{names.records[0]};
    if (name.overflow || name.data.data.size() != 4 || std::memcmp(name.data.data.data(), "main", 4) != 0) Fail("Subdatabase has an unexpected name");
    const auto& number{names.records[1]};
    if (number.overflow || number.data.header.len != 4) Fail("Subdatabase page number has unexpected length");
    // Stored big-endian whatever the file's byte order.
    uint32_t sub_page{0};
    for (const std::byte b : number.data.data) sub_page = (sub_page << 8) | std::to_integer<uint32_t>(b);

    if (sub_page > outer.last_page) Fail("Page number is greater than database last page");
    reader.Claim(sub_page);
    file.seek(int64_t{sub_page} * page_size, SEEK_SET);
    BDBMetaPage sub{sub_page};
    sub.ReadBDBMetaPage(file);
    if (sub.pagesize != page_size) Fail("Unexpected page size");
    if (sub.last_page > outer.last_page) Fail("Subdatabase last page is greater than database last page");
    if (sub.encrypt_algo != 0) Fail("BDB builtin encryption is not supported");

    struct Pending {
        uint32_t page;
        size_t depth;
    };
    std::vector<Pending> stack{{sub.root, 1}};
    // A leaf's pairs come in key order and the walk takes the leaves from the
    // right, so the front of the map and then the slot after the last
    // insertion are usually right and save the search.
    auto hint{records.end()};
    // One page's parse reused, so its record list is not allocated per page.
    BDBRecordsPage leaf{BDBPageHeader{0, sub.other_endian}, page_size};
    while (!stack.empty()) {
        const Pending cur{stack.back()};
        stack.pop_back();
        if (cur.depth > BDB_MAX_DEPTH) Fail(tinyformat::format("Btree is deeper than %u levels", BDB_MAX_DEPTH));
        const BDBPageHeader header{reader.Header(cur.page, sub.other_endian)};
        if (header.type == BTREE_INTERNAL) {
            BDBInternalPage page{header, page_size};
            page.ReadBDBInternalPage(reader.Stream());
            for (const auto& rec : page.records) {
                if (rec.header.deleted) continue;
                reader.CheckInFile(rec.page_num);
                stack.push_back({rec.page_num, cur.depth + 1});
            }
        } else if (header.type == BTREE_LEAF) {
            leaf.m_header = header;
            leaf.indexes.clear();
            leaf.records.clear();
            leaf.ReadBDBRecordsPage(reader.Stream());
            if (leaf.records.size() % 2 != 0) Fail("Records page has odd number of records");
            bool have_key{false};
            BDBBytes key;
            hint = records.begin();
            for (auto& rec : leaf.records) {
                if (rec.Deleted()) continue;
                const BDBBytes data{bytes.Keep(rec.overflow ? reader.Overflow(rec.ovf, sub.other_endian) : rec.data.data)};
                if (!have_key) {
                    key = data;
                    have_key = true;
                } else {
                    // The first of equal keys stays.
                    hint = std::next(records.try_emplace(hint, key, data));
                    have_key = false;
                }
            }
        } else {
            Fail("Unexpected page type");
        }
    }
}

} // namespace

void BerkeleyRODatabase::Open()
{
    std::FILE* raw{fsbridge::fopen(m_filepath, "rb")};
    if (raw == nullptr) Fail("BerkeleyRODatabase: Failed to open database file");
    // Unbuffered: pages are read whole into storage that is wiped when freed,
    // so no stream buffer keeps key bytes behind.
    std::setvbuf(raw, nullptr, _IONBF, 0);
    AutoFile file{raw};

    BDBMetaPage outer{0};
    outer.ReadBDBMetaPage(file);
    const uint32_t page_size{outer.pagesize};
    const int64_t file_size{file.size()};
    // Compared in 64 bits: a huge file must not wrap around to a match.
    if (uint64_t(file_size) / page_size != uint64_t{outer.last_page} + 1) Fail("Last page number could not fit in file");
    if (outer.encrypt_algo != 0) Fail("BDB builtin encryption is not supported");

    // Every page is read once: the walk checks the log sequence numbers of
    // the pages it reads and the rest are read after it, also when it fails,
    // so unflushed files get that message whatever else is wrong with them.
    PageReader reader{::fileno(raw), page_size, outer.last_page, outer.other_endian};
    try {
        ReadTree(reader, file, outer, m_records, m_bytes);
    } catch (...) {
        reader.CheckRemainingLSNs();
        throw;
    }
    reader.CheckRemainingLSNs();
}

bool BerkeleyRODatabase::Backup(const std::string& dest) const
{
    fs::path dst{fs::PathFromUtf8(dest)};
    std::error_code ec;
    if (fs::is_directory(dst, ec)) dst = BDBDataFilePath(dst);
    const std::string src_text{SanitizeString(fs::PathToUtf8(m_filepath))};
    const std::string dst_text{SanitizeString(fs::PathToUtf8(dst))};
    if (fs::exists(dst, ec) && fs::equivalent(dst, m_filepath, ec)) {
        LogWarning("cannot backup to wallet source file %s\n", dst_text);
        return false;
    }
    ec.clear();
    // Copied beside the destination and renamed over it once on disk: a
    // copy stopped half way never stands at the destination, where an empty
    // or cut file would pass for a backup.
    const fs::path temp{dst + ".tmp"};
    const auto fail{[&](const std::string& why) {
        LogWarning("error copying %s to %s - %s\n", src_text, dst_text, why);
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }};
    fs::copy_file(m_filepath, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    FILE* copy{fsbridge::fopen(temp, "rb+")};
    if (!copy) return fail(SysErrorString(errno));
    const bool committed{FileCommit(copy)};
    if (std::fclose(copy) != 0 || !committed) return fail("the copy could not be written to disk");
    if (!RenameOver(temp, dst)) return fail("the copy could not be renamed into place");
    CommitDirectory(dst.parent_path().empty() ? fs::path{"."} : dst.parent_path());
    LogInfo("copied %s to %s\n", src_text, dst_text);
    return true;
}

std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::MakeBatch()
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

BerkeleyROCursor::BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix)
{
    std::tie(m_cursor, m_cursor_end) = database.m_records.equal_range(KeyPrefix{prefix});
}

DatabaseCursor::Status BerkeleyROCursor::Next(DataStream& key, DataStream& value)
{
    if (m_cursor == m_cursor_end) return Status::DONE;
    key.clear();
    value.clear();
    key.write(m_cursor->first);
    value.write(m_cursor->second);
    ++m_cursor;
    return Status::MORE;
}

bool BerkeleyROBatch::ReadKey(DataStream&& key, DataStream& value)
{
    const auto it{m_database.m_records.find(BDBBytes{key.data(), key.size()})};
    if (it == m_database.m_records.end()) return false;
    value.clear();
    value.write(it->second);
    return true;
}

bool BerkeleyROBatch::HasKey(DataStream&& key)
{
    return m_database.m_records.contains(BDBBytes{key.data(), key.size()});
}

std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions&, DatabaseStatus& status, bilingual_str& error)
{
    try {
        auto db{std::make_unique<BerkeleyRODatabase>(BDBDataFilePath(path))};
        status = DatabaseStatus::OK;
        return db;
    } catch (const std::exception& e) {
        error = Untranslated(e.what());
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
}

} // namespace wallet
