#include <dbwrapper.h>
#include <logging.h>
#include <uint256.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <leveldb/db.h>
#include <leveldb/env.h>

#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The length is given because the name starts with a zero byte, which would end a plain C string:
// 1 zero byte + 13 characters = 14.
const std::string kObfKey{"\000obfuscate_key", 14};

DBParams Params(const fs::path& path, bool obfuscate, size_t cache = 1 << 20)
{
    return DBParams{.path = path, .cache_bytes = cache, .obfuscate_values = obfuscate};
}

// The stored bytes of a record, read with LevelDB directly.
std::optional<std::string> RawValue(const fs::path& path, std::span<const unsigned char> key)
{
    // Default options do not create a database, so a missing path gives nullopt. The caller must
    // have closed its own wrapper first, or the lock makes Open fail.
    leveldb::DB* db{nullptr};
    if (!leveldb::DB::Open({}, fs::PathToUtf8(path), &db).ok()) return std::nullopt;
    std::string value;
    const bool ok{db->Get({}, leveldb::Slice{reinterpret_cast<const char*>(key.data()), key.size()}, &value).ok()};
    delete db;
    if (!ok) return std::nullopt;
    return value;
}

TEST(DBWrapperTests, NewDatabaseGetsKeyAndValuesAreXoredFromOffsetZero)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    std::string key_hex;
    const std::vector<uint8_t> value{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    {
        testlib::LogCapture log;
        CDBWrapper db{Params(path, true)};
        const Obfuscation& obf{GetObfuscation(db)};
        ASSERT_TRUE(obf);
        key_hex = obf.HexKey();
        db.Write(uint8_t{'k'}, value);
        std::vector<uint8_t> back;
        ASSERT_TRUE(db.Read(uint8_t{'k'}, back));
        EXPECT_EQ(back, value);
        const std::string lines{log.Take()};
        EXPECT_NE(lines.find("Wrote new obfuscation key for " + fs::PathToUtf8(path) + ": " + key_hex), std::string::npos);
        EXPECT_NE(lines.find("Using obfuscation key for " + fs::PathToUtf8(path) + ": " + key_hex), std::string::npos);
        EXPECT_NE(lines.find("Opening LevelDB in"), std::string::npos);
    }
    // The key record: 15-byte key, value 08 and the 8 key bytes in the clear.
    const std::vector<unsigned char> key_record{0x0e, 0x00, 'o', 'b', 'f', 'u', 's', 'c', 'a', 't', 'e', '_', 'k', 'e', 'y'};
    // In the record's key 0x0e is the length 14, followed by the zero byte and the 13 characters
    // of the name.
    const auto stored_key{RawValue(path, key_record)};
    ASSERT_TRUE(stored_key);
    ASSERT_EQ(stored_key->size(), 9u);
    EXPECT_EQ((*stored_key)[0], '\x08');
    EXPECT_EQ(HexStr(std::span{reinterpret_cast<const uint8_t*>(stored_key->data()) + 1, 8}), key_hex);
    // Value bytes: compact size 12 then the 12 bytes, byte i XOR key[i % 8].
    const unsigned char k{'k'};
    const auto stored{RawValue(path, std::span{&k, 1})};
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 13u);
    for (size_t i{0}; i < stored->size(); ++i) {
        const uint8_t clear{i == 0 ? uint8_t{12} : value[i - 1]};
        // Two hex digits make a key byte. For i = 9 the index wraps to 1, digits 2 and 3 are
        // parsed, and the clear byte is value[8] = 8; counting starts at the length byte, not at
        // the first element.
        const uint8_t key_byte{static_cast<uint8_t>(std::stoul(key_hex.substr(2 * (i % 8), 2), nullptr, 16))};
        EXPECT_EQ(uint8_t((*stored)[i]), clear ^ key_byte) << i;
    }
    // Reopening loads the same key and writes none.
    testlib::LogCapture log;
    CDBWrapper db{Params(path, true)};
    EXPECT_EQ(GetObfuscation(db).HexKey(), key_hex);
    const std::string lines{log.Take()};
    EXPECT_EQ(lines.find("Wrote new obfuscation key"), std::string::npos);
    EXPECT_NE(lines.find("Using obfuscation key for " + fs::PathToUtf8(path) + ": " + key_hex), std::string::npos);
}

TEST(DBWrapperTests, ExistingDataWithoutKeyStaysInTheClear)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        CDBWrapper db{Params(path, false)};
        EXPECT_FALSE(GetObfuscation(db));
        db.Write(uint8_t{'a'}, uint32_t{7});
    }
    testlib::LogCapture log;
    CDBWrapper db{Params(path, true)};
    EXPECT_FALSE(GetObfuscation(db));
    EXPECT_NE(log.Take().find(": 0000000000000000"), std::string::npos);
    uint32_t v{0};
    EXPECT_TRUE(db.Read(uint8_t{'a'}, v));
    EXPECT_EQ(v, 7u);
}

TEST(DBWrapperTests, ShortKeyRecordLoadsNoKeyAndCreatesNone)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        CDBWrapper db{Params(path, false)};
        // Stores 7 bytes under the key's own name, one fewer than a key has. The record makes the
        // database non-empty, so the next open neither accepts it nor writes a new one.
        db.Write(kObfKey, std::vector<uint8_t>(7, 0x55));
    }
    CDBWrapper db{Params(path, true)};
    EXPECT_FALSE(GetObfuscation(db));
}

TEST(DBWrapperTests, ReadExistsEraseBatchAndIterate)
{
    testlib::TempDir dir;
    CDBWrapper db{Params(dir.path() / "db", true)};
    CDBBatch batch{db};
    for (uint8_t i{0}; i < 10; ++i) batch.Write(std::pair{uint8_t{'x'}, i}, uint256{std::vector<unsigned char>(32, i)});
    // A batch is applied in order, so this erase removes the entry 3 written just above it.
    batch.Erase(std::pair{uint8_t{'x'}, uint8_t{3}});
    EXPECT_GT(batch.ApproximateSize(), 10 * 32u);
    db.WriteBatch(batch, true);
    EXPECT_TRUE(db.Exists(std::pair{uint8_t{'x'}, uint8_t{2}}));
    EXPECT_FALSE(db.Exists(std::pair{uint8_t{'x'}, uint8_t{3}}));
    // A value shorter than the type reads false, never throws.
    db.Write(uint8_t{'s'}, uint8_t{1});
    uint256 big;
    EXPECT_FALSE(db.Read(uint8_t{'s'}, big));
    // A missing record reads false as well, so the result alone does not tell it from one that is
    // too short.
    EXPECT_FALSE(db.Read(uint8_t{'m'}, big));
    db.Erase(uint8_t{'s'});
    EXPECT_FALSE(db.Exists(uint8_t{'s'}));

    std::unique_ptr<CDBIterator> it{db.NewIterator()};
    std::vector<uint8_t> seen;
    for (it->Seek(std::pair{uint8_t{'x'}, uint8_t{0}}); it->Valid(); it->Next()) {
        std::pair<uint8_t, uint8_t> key;
        ASSERT_TRUE(it->GetKey(key));
        uint256 value;
        ASSERT_TRUE(it->GetValue(value));
        EXPECT_EQ(value, uint256{std::vector<unsigned char>(32, key.second)});
        seen.push_back(key.second);
    }
    EXPECT_EQ(seen, (std::vector<uint8_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(db.IsEmpty());
}

TEST(DBWrapperTests, InMemoryTouchesNoDisk)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "mem"};
    testlib::LogCapture log;
    {
        DBParams params{Params(path, true)};
        params.in_memory = true;
        CDBWrapper db{params};
        EXPECT_TRUE(GetObfuscation(db));
        db.Write(uint8_t{1}, uint8_t{2});
        uint8_t v{0};
        EXPECT_TRUE(db.Read(uint8_t{1}, v));
    }
    const std::string lines{log.Take()};
    EXPECT_EQ(lines.find("Opening LevelDB in"), std::string::npos);
    EXPECT_NE(lines.find("Opened LevelDB successfully"), std::string::npos);
    EXPECT_FALSE(fs::exists(path));
}

TEST(DBWrapperTests, WipeAndForceCompact)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        CDBWrapper db{Params(path, false)};
        db.Write(uint8_t{1}, uint8_t{2});
    }
    {
        DBParams params{Params(path, false)};
        params.db_options.force_compact = true;
        testlib::LogCapture log;
        CDBWrapper db{params};
        EXPECT_TRUE(db.Exists(uint8_t{1}));
        EXPECT_NE(log.Take().find("Finished database compaction of " + fs::PathToUtf8(path)), std::string::npos);
    }
    DBParams params{Params(path, false)};
    params.wipe_existing = true;
    CDBWrapper db{params};
    EXPECT_TRUE(db.IsEmpty());
}

// Flips bytes in the middle of every table file: the paranoid, checksummed
// reads must surface as dbwrapper_error ("Fatal LevelDB error: ..."), never a
// crash or a silently wrong value.
TEST(DBWrapperTests, CorruptedTableIsAFatalDatabaseError)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        CDBWrapper db{Params(path, true)};
        CDBBatch batch{db};
        // Values repeat the low byte of i, for example 44 for i = 300, so neighbouring records
        // differ and a mixed-up read shows.
        for (uint32_t i{0}; i < 2000; ++i) batch.Write(std::pair{uint8_t{'c'}, i}, std::vector<uint8_t>(100, uint8_t(i)));
        db.WriteBatch(batch, true);
    }
    {
        // Reopen and compact so the data lands in a table file.
        DBParams params{Params(path, true)};
        params.db_options.force_compact = true;
        CDBWrapper db{params};
    }
    size_t tables{0};
    for (const auto& entry : fs::directory_iterator{path}) {
        if (entry.path().extension() != ".ldb") continue;
        ++tables;
        std::fstream f{entry.path(), std::ios::in | std::ios::out | std::ios::binary};
        const auto size{fs::file_size(entry.path())};
        // Every 97th byte from a quarter to half of the file: 25000 up to 50000 in a file of
        // 100000 bytes. The index and footer of a LevelDB table lie at its end and stay intact, so
        // the damage is met when data blocks are read.
        for (uint64_t off{size / 4}; off < size / 2; off += 97) {
            f.seekg(off);
            const char c = static_cast<char>(f.get());
            // get() moved the shared file position on by one, so it is set back before the write;
            // a stream also needs a seek between reading and writing.
            f.seekp(off);
            f.put(static_cast<char>(c ^ 0x5a));
        }
    }
    ASSERT_GT(tables, 0u);
    testlib::LogCapture log;
    bool failed{false};
    try {
        CDBWrapper db{Params(path, true)};
        std::vector<uint8_t> v;
        for (uint32_t i{0}; i < 2000; ++i) {
            if (db.Read(std::pair{uint8_t{'c'}, i}, v)) {
                EXPECT_EQ(v, std::vector<uint8_t>(100, uint8_t(i)));
            }
        }
        std::unique_ptr<CDBIterator> it{db.NewIterator()};
        for (it->SeekToFirst(); it->Valid(); it->Next()) {}
        // The iterator's own status is not surfaced; reads must have failed.
    } catch (const dbwrapper_error& e) {
        failed = true;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(std::string{e.what()}.rfind("Fatal LevelDB error: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(failed);
    EXPECT_NE(log.Take().find("Fatal LevelDB error: "), std::string::npos);
}

TEST(DBWrapperTests, OpenFailureThrows)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "db"};
    CDBWrapper first{Params(path, false)};
    // LevelDB's own lock refuses a second open of the same directory.
    EXPECT_THROW(CDBWrapper(Params(path, false)), dbwrapper_error);
}

TEST(DBWrapperTests, LevelDBLinesAreForwarded)
{
    testlib::TempDir dir;
    LogInstance().EnableCategory(VeltrixLog::LEVELDB);
    {
        testlib::LogCapture log;
        CDBWrapper db{Params(dir.path() / "db", false)};
        db.Write(uint8_t{1}, uint8_t{2});
        const std::string lines{log.Take()};
        EXPECT_NE(lines.find("LevelDB using max_open_files=1000 (default=1000)"), std::string::npos);
        EXPECT_NE(lines.find("WriteBatch memory usage: db=db, before="), std::string::npos);
    }
    LogInstance().DisableCategory(VeltrixLog::LEVELDB);
}

// Logv takes a va_list, so this helper turns an ordinary variadic call into one.
void LogThrough(leveldb::Logger& logger, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    logger.Logv(format, ap);
    va_end(ap);
}

TEST(DBWrapperTests, LevelDBLoggerCutsLongLines)
{
    const auto bridge{dbwrapper_private::MakeLevelDBLogger()};
    LogInstance().EnableCategory(VeltrixLog::LEVELDB);
    struct Case {
        size_t length;
        size_t kept;
    };
    // Up to 29999 characters arrive whole; 40000 are cut to 29999.
    for (const Case c : {Case{10, 10}, Case{499, 499}, Case{500, 500}, Case{29999, 29999}, Case{40000, 29999}}) {
        testlib::LogCapture log;
        LogThrough(*bridge, "%s", std::string(c.length, 'x').c_str());
        const std::string lines{log.Take()};
        // One line: the text, then the newline the logger adds.
        const size_t start{lines.find('x')};
        ASSERT_NE(start, std::string::npos);
        // The run of x is measured from its first to one past its last, so text logged ahead of it
        // must not hold an x. For length 10, end - start is 10 and only the newline remains.
        const size_t end{lines.find_first_not_of('x', start)};
        EXPECT_EQ(end - start, c.kept) << c.length;
        EXPECT_EQ(lines.substr(end), "\n") << c.length;
    }
    LogInstance().DisableCategory(VeltrixLog::LEVELDB);
}

TEST(DBWrapperTests, DestroyDatabase)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        CDBWrapper db{Params(path, false)};
        db.Write(uint8_t{1}, uint8_t{2});
    }
    EXPECT_TRUE(DestroyDatabase(fs::PathToUtf8(path)));
    CDBWrapper db{Params(path, false)};
    EXPECT_TRUE(db.IsEmpty());
}

} // namespace

#include <common/args.h>
#include <node/database_args.h>

namespace {
TEST(DBWrapperTests, ApplyDatabaseArgs)
{
    struct Case {
        std::vector<const char*> argv;
        bool before, after;
    };
    // An absent option keeps the earlier setting, whether true or false; the bare option turns it
    // on, and both the -no form and =0 turn it off.
    const Case cases[] = {
        {{"x"}, true, true},
        {{"x"}, false, false},
        {{"x", "-forcecompactdb"}, false, true},
        {{"x", "-noforcecompactdb"}, true, false},
        {{"x", "-forcecompactdb=0"}, true, false},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        args.AddArg("-forcecompactdb", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        std::string error;
        // The first argument stands for the program name and is not parsed as an option.
        ASSERT_TRUE(args.ParseParameters(int(c.argv.size()), c.argv.data(), error)) << error;
        DBUserOptions options{.force_compact = c.before};
        node::ApplyDatabaseArgs(args, options);
        EXPECT_EQ(options.force_compact, c.after) << c.argv.back();
    }
}
} // namespace
