#include <wallet/migrate.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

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

} // namespace

void BDBPageStream::read(std::span<std::byte> dst)
{
    if (dst.size() > m_page.size() - m_pos) Fail("Read beyond the end of the page");
    if (dst.empty()) return;
    std::memcpy(dst.data(), m_page.data() + m_pos, dst.size());
    m_pos += dst.size();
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
            rec.data.data.resize(rh.len);
            file.read(rec.data.data);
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
    PageReader(AutoFile& file, uint32_t page_size, uint32_t last_page)
        : m_file{file}, m_page_size{page_size}, m_last_page{last_page}, m_seen(size_t{last_page} + 1), m_page(page_size) {}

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

    // Reads the page whole and its header; the stream is left behind the header.
    BDBPageHeader Header(uint32_t page, bool other_endian)
    {
        Claim(page);
        m_file.seek(int64_t{page} * m_page_size, SEEK_SET);
        m_file.read(m_page);
        m_stream = BDBPageStream{m_page};
        BDBPageHeader header{page, other_endian};
        header.ReadBDBPageHeader(m_stream);
        return header;
    }

    BDBPageStream& Stream() { return m_stream; }

    SerializeData Overflow(const BDBOverflowRecord& ref, bool other_endian)
    {
        SerializeData data;
        for (uint32_t page{ref.page_number}; page != 0;) {
            const BDBPageHeader header{Header(page, other_endian)};
            if (header.type != OVERFLOW_PAGE) Fail("Bad overflow record page type");
            if (BDBPageHeader::SIZE + int64_t{header.hf_offset} > int64_t{m_page_size}) Fail("Overflow page data does not fit in page");
            if (data.size() + header.hf_offset > ref.item_len) Fail("Overflow chain is longer than its record");
            const size_t old_size{data.size()};
            data.resize(old_size + header.hf_offset);
            m_stream.read(std::span{data}.subspan(old_size));
            page = header.next_page;
        }
        return data;
    }

    AutoFile& m_file;
    const uint32_t m_page_size;
    const uint32_t m_last_page;
    std::vector<bool> m_seen;
    // The page being parsed; wiped when freed, as it holds key bytes.
    SerializeData m_page;
    BDBPageStream m_stream{{}};
};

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

    // In one sequential pass over the pages.
    file.seek(0, SEEK_SET);
    SerializeData page_bytes(page_size);
    for (uint32_t page{0}; page < outer.last_page; ++page) {
        file.read(page_bytes);
        const uint32_t lsn_file{Get32(page_bytes.data(), outer.other_endian)};
        const uint32_t lsn_offset{Get32(page_bytes.data() + 4, outer.other_endian)};
        if (lsn_file != 0 || lsn_offset != 1) {
            Fail("LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a version that has BDB support");
        }
    }

    PageReader reader{file, page_size, outer.last_page};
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
            BDBRecordsPage page{header, page_size};
            page.ReadBDBRecordsPage(reader.Stream());
            if (page.records.size() % 2 != 0) Fail("Records page has odd number of records");
            bool have_key{false};
            SerializeData key;
            for (const auto& rec : page.records) {
                if (rec.Deleted()) continue;
                SerializeData data{rec.overflow ? reader.Overflow(rec.ovf, sub.other_endian) : rec.data.data};
                if (!have_key) {
                    key = std::move(data);
                    have_key = true;
                } else {
                    m_records.try_emplace(std::move(key), std::move(data));
                    key.clear();
                    have_key = false;
                }
            }
        } else {
            Fail("Unexpected page type");
        }
    }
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
    fs::copy_file(m_filepath, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        LogWarning("error copying %s to %s - %s\n", src_text, dst_text, ec.message());
        return false;
    }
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
    const SerializeData k{key.begin(), key.end()};
    const auto it{m_database.m_records.find(k)};
    if (it == m_database.m_records.end()) return false;
    value.clear();
    value.write(it->second);
    return true;
}

bool BerkeleyROBatch::HasKey(DataStream&& key)
{
    const SerializeData k{key.begin(), key.end()};
    return m_database.m_records.contains(k);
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
