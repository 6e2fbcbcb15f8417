// The read-only reader of legacy Berkeley DB wallet files: files packed by
// Berkeley DB's own db_load (several page sizes, both byte orders, overflow
// values, three tree levels) must parse to exactly the records written, and
// damaged or hostile files built page by page here must fail with their
// message, in bounded time and memory.
#include <lib/child.h>
#include <lib/sanitizers.h>
#include <lib/tempdir.h>
#include <wallet/migrate.h>

#include "bdb_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace wallet;

namespace {

using wallettest::DbLoad;
using wallettest::Records;

// Walks a fresh cursor to its end and copies each record out. Any status other than MORE ends the
// loop, so a cursor that failed midway would show as a short result, which the caller's comparison
// or count has to catch.
Records ReadAll(WalletDatabase& db)
{
    Records out;
    auto batch{db.MakeBatch()};
    auto cursor{batch->GetNewCursor()};
    DataStream k, v;
    while (cursor->Next(k, v) == DatabaseCursor::Status::MORE) out.emplace(k.str(), v.str());
    return out;
}

// Opens the file in a child under an address-space limit and a watchdog;
// returns "OK <records>" or the error text.
std::string OpenInChild(const fs::path& file)
{
    // The work runs in a child because the alarm and the address-space limit hold for a whole
    // process and would otherwise stay on the test program for the tests that follow.
    testlib::Child child{[&](int, int out) {
        // SIGALRM is left uncaught and so ends the process: a reader stuck in a loop is cut off
        // after ten seconds, and the parent sees a failed Wait instead of hanging itself.
        alarm(10);
#ifndef VELTRIX_TEST_ASAN
        // 1 << 30 bytes is 1 GiB, soft and hard limit alike, so a huge allocation made from a
        // damaged length fails instead of draining the machine. AddressSanitizer reserves far more
        // address space than that for its shadow memory, so its builds go without the limit.
        const rlimit limit{1u << 30, 1u << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
        DatabaseStatus status;
        bilingual_str error;
        auto db{MakeBerkeleyRODatabase(file, {}, status, error)};
        // The records are read here too, while the limits still hold, and just their number is
        // sent back. Without a database the untranslated error text is sent.
        const std::string result{db ? "OK " + std::to_string(ReadAll(*db).size()) : error.original};
        // A failed or short write gives exit code 1, so a cut-off message fails the Wait check in
        // the parent.
        return write(out, result.data(), result.size()) == ssize_t(result.size()) ? 0 : 1;
    }};
    // Everything is received before Wait, so the child cannot block on unread output while the
    // parent waits for it to exit.
    const std::string result{child.ReceiveAll()};
    EXPECT_EQ(child.Wait(), 0) << "the reader crashed or hung on " << fs::PathToUtf8(file);
    return result;
}

// Writes Berkeley DB pages directly, for the files db_load cannot make.
class PageWriter
{
public:
    // Both values are fixed for the writer's life: pages are allotted with P bytes each and
    // numbers are stored in one byte order, so a later change would leave a mixed file.
    PageWriter(uint32_t page_size, bool big_endian) : P{page_size}, be{big_endian} {}

    const uint32_t P;
    const bool be;
    // The index is the page number. Bytes joins the pages in this order, so page n starts at file
    // offset n * P.
    std::vector<std::vector<uint8_t>> pages;

    // The Put methods do not check the offset; the caller must keep the whole field inside the P
    // bytes of the page.
    void Put8(uint32_t pn, size_t off, uint8_t v) { Page(pn)[off] = v; }
    // A big-endian file stores 0x0102 as 01 02, a little-endian one as 02 01.
    void Put16(uint32_t pn, size_t off, uint16_t v)
    {
        auto& p{Page(pn)};
        p[off + (be ? 1 : 0)] = uint8_t(v);
        p[off + (be ? 0 : 1)] = uint8_t(v >> 8);
    }
    void Put32(uint32_t pn, size_t off, uint32_t v)
    {
        auto& p{Page(pn)};
        for (int i{0}; i < 4; ++i) p[off + (be ? 3 - i : i)] = uint8_t(v >> (8 * i));
    }
    // Pages up to pn are made on demand and filled with zeros, so a field that no builder writes
    // reads as 0. Adding pages can move the ones already there, so a returned reference must not
    // be kept across a call that names a page not yet made.
    std::vector<uint8_t>& Page(uint32_t pn)
    {
        if (pages.size() <= pn) pages.resize(pn + 1, std::vector<uint8_t>(P));
        return pages[pn];
    }

    // Fills in a metadata page, used for the outer database as well as the subdatabase. The last
    // page number at offset 32 stays 0 for Bytes to set, because the page count is not known until
    // the case has been built.
    void Meta(uint32_t pn, uint32_t root)
    {
        // Together with the zero word at offset 0 this is the log sequence number the reader
        // accepts as reset. The LSN cases further down change one of these two words.
        Put32(pn, 4, 1);
        Put32(pn, 8, pn);
        // The Btree magic number. Going through Put32, its bytes reveal the order of the file: 62
        // 31 05 00 or 00 05 31 62.
        Put32(pn, 12, 0x00053162);
        Put32(pn, 16, 9);
        Put32(pn, 20, P);
        Put8(pn, 25, 9);
        Put32(pn, 48, 0x20);
        Put32(pn, 88, root);
    }
    // Common start of leaf, internal and overflow pages. It ends with the type at byte 25, so the
    // index or the overflow data begins at 26. The hf_offset field carries the data length on
    // overflow pages and is left 0 on the others.
    void Header(uint32_t pn, uint8_t type, uint8_t level, uint16_t entries, uint16_t hf_offset = 0, uint32_t next = 0)
    {
        Put32(pn, 4, 1);
        Put32(pn, 8, pn);
        Put32(pn, 16, next);
        Put16(pn, 20, entries);
        Put16(pn, 22, hf_offset);
        Put8(pn, 24, level);
        Put8(pn, 25, type);
    }

    // One item of a leaf page, either a key or a value. Type 1 keeps its bytes in data; type 3
    // leaves data empty and points to an overflow chain through ovf_page and ovf_len. Bit 0x80 of
    // the type marks the item as deleted.
    struct Rec {
        uint8_t type{1};
        std::string data;
        uint32_t ovf_page{0};
        uint32_t ovf_len{0};
    };
    static Rec D(std::string s) { return {1, std::move(s)}; }
    // 0x81 is the inline type 1 with the deleted bit set; the bytes are still written to the page.
    static Rec Deleted(std::string s) { return {0x81, std::move(s)}; }
    // The length is that of the whole value over all pages of its chain. It is not compared with
    // the pages here, which lets a case claim too much or too little.
    static Rec Ovf(uint32_t page, uint32_t len) { return {3, {}, page, len}; }

    // Records from the end of the page down; returns their offsets.
    std::vector<uint16_t> Leaf(uint32_t pn, const std::vector<Rec>& recs)
    {
        // Type 5 at level 1 is a leaf, the lowest tree level. The count covers keys and values
        // separately, so one record makes two entries.
        Header(pn, 5, 1, uint16_t(recs.size()));
        std::vector<uint16_t> offsets;
        size_t pos{P};
        for (size_t i{0}; i < recs.size(); ++i) {
            const Rec& r{recs[i]};
            // An inline item needs 3 bytes before its data, an overflow reference 12 in all. On a
            // 512-byte page "a" takes 4 bytes and lands at 508, a following "1" at 504. The
            // position is unsigned, so the items must fit into the page or it would wrap around.
            pos -= (r.type & 0x7f) == 3 ? 12 : 3 + r.data.size();
            Put16(pn, pos, uint16_t(r.data.size()));
            Put8(pn, pos + 2, r.type);
            if ((r.type & 0x7f) == 3) {
                Put32(pn, pos + 4, r.ovf_page);
                Put32(pn, pos + 8, r.ovf_len);
            } else {
                std::copy(r.data.begin(), r.data.end(), Page(pn).begin() + pos + 3);
            }
            // Slot i of the index, two bytes each from offset 26. The index keeps the order of the
            // items, although the items themselves lie back to front in the page.
            Put16(pn, 26 + 2 * i, uint16_t(pos));
            offsets.push_back(uint16_t(pos));
        }
        return offsets;
    }
    // Each entry is 12 bytes with a key length of 0, the child's page number at its offset 4. They
    // are laid from the page end down: child 0 at P - 12, child 1 at P - 24. Cases that damage an
    // entry count on these places.
    void Internal(uint32_t pn, uint8_t level, const std::vector<uint32_t>& children)
    {
        Header(pn, 3, level, uint16_t(children.size()));
        size_t pos{P};
        for (size_t i{0}; i < children.size(); ++i) {
            pos -= 12;
            Put8(pn, pos + 2, 1);
            Put32(pn, pos + 4, children[i]);
            Put16(pn, 26 + 2 * i, uint16_t(pos));
        }
    }
    // The header's hf_offset field holds the number of bytes on this page and next links to the
    // following one, 0 ending the chain. A page has room for P - 26 bytes, 486 at a page size of
    // 512.
    void Overflow(uint32_t pn, const std::string& data, uint32_t next)
    {
        Header(pn, 7, 0, 0, uint16_t(data.size()), next);
        std::copy(data.begin(), data.end(), Page(pn).begin() + 26);
    }

    // The outer database (meta page 0, root leaf 1 naming "main" at page 2),
    // the subdatabase meta page 2 with its root at page 3.
    void Wallet()
    {
        Meta(0, 1);
        // The page number of the subdatabase is record data, not a page field: it is big-endian in
        // both kinds of file, so it does not go through Put32.
        Leaf(1, {D("main"), D(std::string{"\0\0\0\2", 4})});
        Meta(2, 3);
    }

    // Completes the metadata and joins the pages into the file image. At least one page must
    // exist, as the last page number is the count less one: four pages give 3.
    std::string Bytes()
    {
        const uint32_t last{uint32_t(pages.size() - 1)};
        // A value other than 0 was put there by a case that wants a wrong last page, so it is
        // kept.
        if (Get32(0, 32) == 0) Put32(0, 32, last);
        // Page 2 is completed just while it carries the magic of a metadata page. The size test
        // has to come first, because Get32 goes through Page and would add the missing page to a
        // shorter file.
        if (pages.size() > 2 && Get32(2, 32) == 0 && Get32(2, 12) == 0x00053162) Put32(2, 32, last);
        std::string out;
        for (const auto& p : pages) out.append(p.begin(), p.end());
        return out;
    }
    uint32_t Get32(uint32_t pn, size_t off)
    {
        uint32_t v{0};
        for (int i{0}; i < 4; ++i) v |= uint32_t(Page(pn)[off + (be ? 3 - i : i)]) << (8 * i);
        return v;
    }
};

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before anyone opens the returned path. A file already there under the name is replaced.
fs::path WriteFile(const fs::path& dir, const std::string& name, const std::string& bytes)
{
    const fs::path file{dir / fs::PathFromUtf8(name)};
    std::ofstream{file, std::ios::binary}.write(bytes.data(), std::streamsize(bytes.size()));
    return file;
}

// Each call overwrites the same case.dat. ShortAndMissingFiles relies on the last content still
// being there afterwards.
std::string OpenBytes(const fs::path& dir, const std::string& bytes)
{
    return OpenInChild(WriteFile(dir, "case.dat", bytes));
}

} // namespace

// For each page size and byte order the raw pages are inspected first, to prove that the file has
// the intended shape; then it is parsed and the records are compared.
TEST(BerkeleyROTests, DbLoadFilesParseToTheRecordsWritten)
{
    testlib::TempDir dir;
    // 512 and 65536 are the outermost sizes the reader takes; the damaged files show 256 and
    // 131072 being refused.
    for (const uint32_t page_size : {512u, 4096u, 65536u}) {
        Records records;
        for (int i{0}; i < 2000; ++i) {
            // 7919 and 10007 have no common factor, so the 2000 keys are all different and come in
            // scattered order: i = 1 gives key7919, i = 2 gives key5831. The value lengths run
            // from 0 to 36, so empty values occur as well.
            records.emplace("key" + std::to_string(i * 7919 % 10007), std::string(size_t(i % 37), char('a' + i % 26)));
        }
        // Values over three pages and more, and keys of unusual bytes.
        for (int i{0}; i < 3; ++i) records.emplace(std::string{"big\0", 4} + char(i), std::string(3 * page_size + 100 * i + 1, char(0xf0 + i)));
        // The explicit length keeps the NUL byte in the key; a plain literal would end before it.
        records.emplace(std::string{"\xff\x00", 2}, "");
        records.emplace("", "empty key");
        // More than a mebibyte in one value and in all: records are kept in
        // blocks of that size, and neither may overrun one.
        records.emplace("huge", std::string((5u << 20) / 4, '\x5a'));
        for (const bool big_endian : {false, true}) {
            SCOPED_TRACE(testing::Message() << "page size " << page_size << (big_endian ? " big-endian" : " little-endian"));
            const fs::path file{DbLoad(dir.path(), "w.dat", records, page_size, big_endian)};
            const std::string bytes{testlib::ReadText(file)};
            // The length of 4 is needed because both constants contain a NUL. The comparison
            // proves that db_load really wrote the byte order asked for.
            const std::string magic{big_endian ? std::string{"\x00\x05\x31\x62", 4} : std::string{"\x62\x31\x05\x00", 4}};
            ASSERT_EQ(bytes.substr(12, 4), magic);
            // The fixture really holds overflow chains and, at 512 bytes, a
            // tree of three levels.
            int overflow_pages{0}, top_level{0};
            // Starts behind the outer metadata page. Type and level are at bytes 25 and 24 of a
            // page, the same places PageWriter::Header uses.
            for (size_t p{1}; p * page_size < bytes.size(); ++p) {
                const uint8_t type{uint8_t(bytes[p * page_size + 25])};
                if (type == 7) ++overflow_pages;
                if (type == 3) top_level = std::max(top_level, int{uint8_t(bytes[p * page_size + 24])});
            }
            // Three of the values are longer than three whole pages each, so even without counting
            // page headers they need 3 x 3 overflow pages.
            EXPECT_GE(overflow_pages, 9);
            if (page_size == 512) {
                // Leaves are level 1, so 3 means internal pages that lead to other internal pages.
                EXPECT_GE(top_level, 3);
            }

            DatabaseStatus status;
            bilingual_str error;
            auto db{MakeBerkeleyRODatabase(file, {}, status, error)};
            ASSERT_TRUE(db) << error.original;
            EXPECT_EQ(status, DatabaseStatus::OK);
            EXPECT_EQ(ReadAll(*db), records);
            // The reader is closed before its file goes, and the next round loads the same name
            // with no earlier file in place.
            db.reset();
            fs::remove(file);
        }
    }
}

// Drives the database interface on one small wallet: opening by directory, changes that must have
// no effect, lookups, a prefix cursor and backups.
TEST(BerkeleyROTests, BatchCursorAndBackup)
{
    testlib::TempDir dir;
    // "kex" sorts just before the prefix "key" and "kez" just after its last match, so a prefix
    // range that is off at either end shows up.
    const Records records{{"key", "1"}, {"keya", "2"}, {"kex", "3"}, {"keyz", "4"}, {"kez", "5"}, {"name", "6"}};
    const fs::path wallet_dir{dir.path() / "w"};
    fs::create_directories(wallet_dir);
    const fs::path file{DbLoad(wallet_dir, "wallet.dat", records, 4096, false)};

    DatabaseStatus status;
    bilingual_str error;
    // The directory is passed instead of the file; Filename below shows that wallet.dat inside it
    // was opened.
    auto db{MakeBerkeleyRODatabase(wallet_dir, {}, status, error)};
    ASSERT_TRUE(db) << error.original;
    EXPECT_EQ(db->Format(), "bdb_ro");
    EXPECT_EQ(db->Filename(), fs::PathToUtf8(file));
    EXPECT_EQ(db->Files(), std::vector<fs::path>{file});
    EXPECT_FALSE(db->Rewrite());

    auto batch{db->MakeBatch()};
    // Writes report success but store nothing, while erases and transactions report failure.
    // Reading all records afterwards proves that none of these calls changed anything.
    EXPECT_TRUE(batch->WriteKey(DataStream{std::as_bytes(std::span{"key", 3})}, DataStream{std::as_bytes(std::span{"X", 1})}));
    EXPECT_TRUE(batch->WriteKey(DataStream{std::as_bytes(std::span{"new", 3})}, DataStream{std::as_bytes(std::span{"X", 1})}));
    EXPECT_FALSE(batch->EraseKey(DataStream{std::as_bytes(std::span{"key", 3})}));
    EXPECT_FALSE(batch->ErasePrefix({}));
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());
    EXPECT_FALSE(batch->HasActiveTxn());
    EXPECT_EQ(ReadAll(*db), records);

    // The lookup key is the unread part of the stream; the value stream is replaced.
    DataStream key{std::as_bytes(std::span{"xkeya", 5})};
    // Skips the "x", which leaves "keya" as the unread part.
    key.ignore(1);
    DataStream value{std::as_bytes(std::span{"old", 3})};
    EXPECT_TRUE(batch->ReadKey(std::move(key), value));
    EXPECT_EQ(value.str(), "2");
    // WriteKey accepted "new" above, yet the same batch does not find it.
    EXPECT_FALSE(batch->ReadKey(DataStream{std::as_bytes(std::span{"new", 3})}, value));
    EXPECT_TRUE(batch->HasKey(DataStream{std::as_bytes(std::span{"kez", 3})}));
    // "ke" begins several keys but equals none: a lookup needs the whole key.
    EXPECT_FALSE(batch->HasKey(DataStream{std::as_bytes(std::span{"ke", 2})}));

    // A prefix cursor: matching keys in key order, then DONE; each Next
    // replaces what the streams held.
    auto cursor{batch->GetNewPrefixCursor(std::as_bytes(std::span{"key", 3}))};
    DataStream k{std::as_bytes(std::span{"junk", 4})}, v{std::as_bytes(std::span{"junk", 4})};
    std::vector<std::pair<std::string, std::string>> seen;
    while (cursor->Next(k, v) == DatabaseCursor::Status::MORE) seen.emplace_back(k.str(), v.str());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"key", "1"}, {"keya", "2"}, {"keyz", "4"}}));
    // The loop has already met the end once; asking again gives DONE again.
    EXPECT_EQ(cursor->Next(k, v), DatabaseCursor::Status::DONE);

    // Backup: never onto the source (by file or by its directory), else a copy.
    const std::string original{testlib::ReadText(file)};
    EXPECT_FALSE(db->Backup(fs::PathToUtf8(file)));
    // A directory stands for wallet.dat inside it, which here is the source itself.
    EXPECT_FALSE(db->Backup(fs::PathToUtf8(wallet_dir)));
    // A refusal must come before the target is opened for writing, or the wallet would be emptied
    // by its own backup.
    EXPECT_EQ(testlib::ReadText(file), original);
    const fs::path other{dir.path() / "other"};
    fs::create_directories(other);
    EXPECT_TRUE(db->Backup(fs::PathToUtf8(other / "copy.bak")));
    EXPECT_EQ(testlib::ReadText(other / "copy.bak"), original);
    EXPECT_TRUE(db->Backup(fs::PathToUtf8(other)));
    EXPECT_EQ(testlib::ReadText(other / "wallet.dat"), original);
}

// Files that are valid but unusual, in both byte orders.
TEST(BerkeleyROTests, GeneratedFilesEdgeCases)
{
    testlib::TempDir dir;
    using W = PageWriter;
    struct Case {
        const char* name;
        std::function<void(W&)> build;
        Records expected;
        // Bytes appended behind the last page, so that the file size is no multiple of the page
        // size.
        std::string extra{};
    };
    const std::vector<Case> cases{
        {"plain", [](W& w) { w.Wallet(); w.Leaf(3, {W::D("a"), W::D("1"), W::D("b"), W::D("2")}); }, {{"a", "1"}, {"b", "2"}}},
        {"partial page at the end", [](W& w) { w.Wallet(); w.Leaf(3, {W::D("a"), W::D("1")}); }, {{"a", "1"}}, std::string(100, 'x')},
        {"second of four deleted pairs first and third", [](W& w) { w.Wallet(); w.Leaf(3, {W::D("a"), W::Deleted("x"), W::D("1"), W::D("pending")}); }, {{"a", "1"}}},
        {"first visited of two leaves wins", [](W& w) {
             w.Wallet();
             // Both leaves hold the key "k". Expecting "right" fixes the order of the walk: the
             // last child is visited first, and a later duplicate does not replace its record.
             w.Internal(3, 2, {4, 5});
             w.Leaf(4, {W::D("k"), W::D("left")});
             w.Leaf(5, {W::D("k"), W::D("right")});
         }, {{"k", "right"}}},
        {"deleted child is not visited", [](W& w) {
             w.Wallet();
             // Page 9 does not exist, so following the deleted entry would fail the opening.
             w.Internal(3, 2, {4, 9});
             // The second entry starts at 512 - 24 = 488 and its type is two bytes further, at
             // 490.
             w.Put8(3, w.P - 24 + 2, 0x81);
             w.Leaf(4, {W::D("k"), W::D("v")});
         }, {{"k", "v"}}},
        {"overflow chain of three pages", [](W& w) {
             w.Wallet();
             // The length of 9 is the sum of the three pages with three bytes each.
             w.Leaf(3, {W::D("k"), W::Ovf(4, 9)});
             w.Overflow(4, "abc", 5);
             w.Overflow(5, "def", 6);
             w.Overflow(6, "ghi", 0);
         }, {{"k", "abcdefghi"}}},
        {"overflow page 0 is empty", [](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(0, 0)}); }, {{"k", ""}}},
        {"index entry of 28", [](W& w) {
             w.Wallet();
             w.Header(3, 3, 2, 1);
             // 28 is the first byte behind an index of one slot (26 + 2), the lowest place an
             // entry can have. Internal fills from the page end, so the entry is written by hand:
             // type at 30, child page at 32.
             w.Put16(3, 26, 28);
             w.Put8(3, 30, 1);
             w.Put32(3, 32, 4);
             w.Leaf(4, {W::D("k"), W::D("v")});
         }, {{"k", "v"}}},
        {"last page LSN not reset", [](W& w) { w.Wallet(); w.Leaf(3, {W::D("a"), W::D("1")}); w.Put32(3, 0, 7); }, {{"a", "1"}}},
    };
    for (const bool be : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (be ? " big-endian" : ""));
            W w{512, be};
            c.build(w);
            const fs::path file{WriteFile(dir.path(), "edge.dat", w.Bytes() + c.extra)};
            DatabaseStatus status;
            bilingual_str error;
            auto db{MakeBerkeleyRODatabase(file, {}, status, error)};
            ASSERT_TRUE(db) << error.original;
            EXPECT_EQ(ReadAll(*db), c.expected);
        }
    }
}

// Every fault ends the opening with its message, within the watchdog and
// the address-space limit of the child that opens the file.
TEST(BerkeleyROTests, DamagedFilesFailWithTheirMessage)
{
    testlib::TempDir dir;
    using W = PageWriter;
    // The smallest valid wallet, four pages with one record. Cases start from it and then
    // overwrite single fields, so the damage is the one difference from a file that opens.
    const auto base{[](W& w) { w.Wallet(); w.Leaf(3, {W::D("a"), W::D("1")}); }};
    struct Case {
        const char* name;
        std::function<void(W&)> build;
        std::string message;
    };
    const std::string no_fit{"Record does not fit in page"};
    const std::string beyond{"Page number is greater than database last page"};
    const std::string lsn{"LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a version that has BDB support"};
    // Several cases break two things at once to show which check comes first: version 8 is paired
    // with page size 3000, and the version message must win.
    const std::vector<Case> cases{
        // The meta page, in the order of its checks.
        {"meta page number", [&](W& w) { base(w); w.Put32(0, 8, 1); w.Put32(0, 12, 0); }, "Meta page number mismatch"},
        {"magic", [&](W& w) { base(w); w.Put32(0, 12, 0x00053161); w.Put32(0, 16, 0); }, "Not a BDB file"},
        {"version", [&](W& w) { base(w); w.Put32(0, 16, 8); w.Put32(0, 20, 3000); }, "Unsupported BDB data file version number"},
        {"page size 256", [&](W& w) { base(w); w.Put32(0, 20, 256); w.Put8(0, 25, 0); }, "Bad page size"},
        {"page size 131072", [&](W& w) { base(w); w.Put32(0, 20, 131072); }, "Bad page size"},
        {"page size 4097", [&](W& w) { base(w); w.Put32(0, 20, 4097); }, "Bad page size"},
        {"meta page type", [&](W& w) { base(w); w.Put8(0, 25, 8); w.Put32(0, 48, 0); }, "Unexpected page type, should be 9 (BTree Metadata)"},
        {"flags 0", [&](W& w) { base(w); w.Put32(0, 48, 0); }, "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {"flags 0x21", [&](W& w) { base(w); w.Put32(0, 48, 0x21); }, "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {"last page beyond file", [&](W& w) { base(w); w.Put32(0, 32, 4); }, "Last page number could not fit in file"},
        {"last page short of file", [&](W& w) { base(w); w.Put32(0, 32, 2); }, "Last page number could not fit in file"},
        {"encryption", [&](W& w) { base(w); w.Put8(0, 24, 1); }, "BDB builtin encryption is not supported"},
        {"LSN not reset", [&](W& w) { base(w); w.Put32(1, 4, 2); }, lsn},
        // Pages the tree walk does not read, and an unflushed file whose tree is damaged as well.
        {"LSN not reset on the outer meta page", [&](W& w) { base(w); w.Put32(0, 4, 2); }, lsn},
        {"LSN not reset on the subdatabase meta page", [&](W& w) { base(w); w.Put32(2, 0, 1); }, lsn},
        {"LSN not reset on an unreached page", [&](W& w) { base(w); w.Put32(4, 4, 2); w.Leaf(5, {}); }, lsn},
        {"LSN not reset behind a damaged tree", [&](W& w) { base(w); w.Put8(3, 25, 6); w.Put32(4, 4, 2); w.Leaf(5, {}); }, lsn},
        {"LSN not reset behind a cycle", [&](W& w) { w.Wallet(); w.Internal(3, 2, {4, 3}); w.Leaf(4, {}); w.Put32(4, 0, 3); w.Leaf(5, {}); }, lsn},
        // The outer database.
        {"outer root type", [&](W& w) { base(w); w.Put8(1, 25, 3); }, "Unexpected outer database root page type"},
        {"outer root entries", [&](W& w) { w.Meta(0, 1); w.Leaf(1, {W::D("main"), W::D(std::string{"\0\0\0\2", 4}), W::D("x")}); w.Meta(2, 3); w.Leaf(3, {}); }, "Unexpected number of entries in outer database root page"},
        {"subdatabase name", [&](W& w) { w.Meta(0, 1); w.Leaf(1, {W::D("mein"), W::D(std::string{"\0\0\0\2", 4})}); w.Meta(2, 3); w.Leaf(3, {}); }, "Subdatabase has an unexpected name"},
        {"subdatabase number length", [&](W& w) { w.Meta(0, 1); w.Leaf(1, {W::D("main"), W::D(std::string{"\0\0\0\0\0\0\0\2", 8})}); w.Meta(2, 3); w.Leaf(3, {}); }, "Subdatabase page number has unexpected length"},
        {"subdatabase number beyond", [&](W& w) { w.Meta(0, 1); w.Leaf(1, {W::D("main"), W::D(std::string{"\0\0\0\x09", 4})}); w.Meta(2, 3); w.Leaf(3, {}); }, beyond},
        {"sub meta page size", [&](W& w) { base(w); w.Put32(2, 20, 1024); }, "Unexpected page size"},
        {"sub meta last page", [&](W& w) { base(w); w.Put32(2, 32, 4); }, "Subdatabase last page is greater than database last page"},
        {"sub meta encryption", [&](W& w) { base(w); w.Put8(2, 24, 2); }, "BDB builtin encryption is not supported"},
        // Tree pages.
        {"page number mismatch", [&](W& w) { base(w); w.Put32(3, 8, 2); }, "Page number mismatch"},
        {"tree page type", [&](W& w) { base(w); w.Put8(3, 25, 6); }, "Unexpected page type"},
        {"leaf level 0", [&](W& w) { base(w); w.Put8(3, 24, 0); }, "Bad btree level"},
        {"odd records", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("a"), W::D("1"), W::D("b")}); }, "Records page has odd number of records"},
        {"odd with one deleted", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("a"), W::Deleted("x"), W::D("1")}); }, "Records page has odd number of records"},
        {"data record position 27", [&](W& w) { base(w); w.Put16(3, 26, 27); }, "Data record position not in page"},
        {"records page type", [&](W& w) { base(w); w.Put8(3, w.P - 4 + 2, 2); }, "Unknown record type in records page"},
        {"internal record position 27", [&](W& w) { w.Wallet(); w.Internal(3, 2, {4}); w.Leaf(4, {}); w.Put16(3, 26, 27); }, "Internal record position not in page"},
        {"internal page type", [&](W& w) { w.Wallet(); w.Internal(3, 2, {4}); w.Leaf(4, {}); w.Put8(3, w.P - 12 + 2, 3); }, "Unknown record type in internal page"},
        {"overflow onto a leaf", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(4, 3)}); w.Leaf(4, {}); }, "Bad overflow record page type"},
        {"overflow level 1", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(4, 3)}); w.Overflow(4, "abc", 0); w.Put8(4, 24, 1); }, "Bad btree level"},
        // Offsets, lengths and counts against the page.
        {"index entry beyond page", [&](W& w) { base(w); w.Put16(3, 26, uint16_t(w.P - 2)); }, no_fit},
        {"record length beyond page", [&](W& w) { base(w); w.Put16(3, w.P - 4, 200); }, no_fit},
        {"overflow reference beyond page", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(0, 0)}); w.Put16(3, 28, uint16_t(w.P - 10)); w.Put8(3, w.P - 8, 3); }, no_fit},
        {"internal key beyond page", [&](W& w) { w.Wallet(); w.Internal(3, 2, {4}); w.Leaf(4, {}); w.Put16(3, w.P - 12, 40); }, no_fit},
        {"entry count beyond page", [&](W& w) { base(w); w.Put16(3, 20, 300); }, "Page index does not fit in page"},
        {"overflow data beyond page", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(4, 60000)}); w.Overflow(4, "abc", 0); w.Put16(4, 22, 500); }, "Overflow page data does not fit in page"},
        // Page numbers against the file, and cycles.
        {"sub root beyond", [&](W& w) { base(w); w.Put32(2, 88, 40); }, beyond},
        {"child beyond", [&](W& w) { w.Wallet(); w.Internal(3, 2, {4, 77}); w.Leaf(4, {}); }, beyond},
        {"overflow first page beyond", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(70, 3)}); }, beyond},
        {"overflow next beyond", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(4, 6)}); w.Overflow(4, "abc", 99); }, beyond},
        {"child is itself", [&](W& w) { w.Wallet(); w.Internal(3, 2, {3}); }, "Page 3 is reached twice, the database has a cycle"},
        {"child is an ancestor", [&](W& w) { w.Wallet(); w.Internal(3, 3, {4}); w.Internal(4, 2, {3}); }, "Page 3 is reached twice, the database has a cycle"},
        {"child is a meta page", [&](W& w) { w.Wallet(); w.Internal(3, 2, {2}); }, "Page 2 is reached twice, the database has a cycle"},
        {"overflow loop", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(4, 60000)}); w.Overflow(4, "abc", 5); w.Overflow(5, "def", 4); }, "Page 4 is reached twice, the database has a cycle"},
        {"overflow longer than record", [&](W& w) { w.Wallet(); w.Leaf(3, {W::D("k"), W::Ovf(4, 5)}); w.Overflow(4, "abc", 5); w.Overflow(5, "def", 0); }, "Overflow chain is longer than its record"},
        {"tree deeper than the bound", [&](W& w) {
             w.Wallet();
             // Pages 3 to 258 each have the next page as their one child, and the leaf is page
             // 259. No page repeats, so the cycle check stays quiet, and all carry level 2, so the
             // message must come from the depth of the walk.
             for (uint32_t i{0}; i < 256; ++i) w.Internal(3 + i, 2, {4 + i});
             w.Leaf(259, {});
         }, "Btree is deeper than 255 levels"},
    };
    for (const bool be : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (be ? " big-endian" : ""));
            W w{512, be};
            c.build(w);
            // The whole text is compared, so an opening that succeeds fails here with its "OK" and
            // record count.
            EXPECT_EQ(OpenBytes(dir.path(), w.Bytes()), c.message);
        }
    }
}

TEST(BerkeleyROTests, ShortAndMissingFiles)
{
    testlib::TempDir dir;
    // The file stream's own end-of-file error.
    EXPECT_TRUE(OpenBytes(dir.path(), "").starts_with("AutoFile::read: end of file"));
    // Zeros would also fail the magic check; getting the read error instead shows that the file
    // ended before its fields were judged.
    EXPECT_TRUE(OpenBytes(dir.path(), std::string(100, '\0')).starts_with("AutoFile::read: end of file"));
    EXPECT_EQ(OpenInChild(dir.path() / "missing.dat"), "BerkeleyRODatabase: Failed to open database file");

    Records records;
    // The values alone take 50 x 40 = 2000 bytes, so the file needs more than the two pages of 512
    // bytes kept by the cut below.
    for (int i{0}; i < 50; ++i) records.emplace("k" + std::to_string(i), std::string(40, 'v'));
    const fs::path file{DbLoad(dir.path(), "w.dat", records, 512, false)};
    const std::string bytes{testlib::ReadText(file)};
    // The uncut file must open first, so that the next failure is due to the cut alone.
    EXPECT_EQ(OpenInChild(file), "OK 50");
    EXPECT_EQ(OpenBytes(dir.path(), bytes.substr(0, 1024)), "Last page number could not fit in file");

    DatabaseStatus status;
    bilingual_str error;
    // Opens the cut file left in case.dat once more, in this process, because OpenInChild does not
    // pass the status on.
    EXPECT_FALSE(MakeBerkeleyRODatabase(dir.path() / "case.dat", {}, status, error));
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(error.original, "Last page number could not fit in file");
}
