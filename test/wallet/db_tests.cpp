// Backend selection, format detection and the wallet-directory scan, on real
// files in temporary directories.
#include "sqlite_files.h"

#include <chainparams.h>
#include <common/args.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>
#include <wallet/db.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace wallet {
namespace {

using namespace wallettest;

// The right-hand sides are literal numbers, so inserting or reordering an enumerator fails here
// even though code that uses the names still compiles.
TEST(DatabaseStatusTest, NumbersAreFixed)
{
    EXPECT_EQ(static_cast<int>(DatabaseStatus::OK), 0);
    EXPECT_EQ(static_cast<int>(DatabaseStatus::LEGACY_NOT_SUPPORTED), 3);
    EXPECT_EQ(static_cast<int>(DatabaseStatus::LOAD_FAILED), 8);
    EXPECT_EQ(static_cast<int>(DatabaseStatus::VERIFY_FAILED), 9);
    EXPECT_EQ(static_cast<int>(DatabaseStatus::BACKUP_NOT_FOUND), 11);
    EXPECT_EQ(static_cast<int>(DatabaseStatus::EMPTY_NAME), 12);
}

class WalletFilesTest : public ::testing::Test
{
protected:
    // Which SQLite files count as wallets depends on the selected chain, which is global to the
    // process. Starting on the main chain fixes what the helpers write, and resetting it
    // afterwards keeps the switch to regtest in one test from reaching the next.
    void SetUp() override { SelectParams(ChainType::MAIN); }
    void TearDown() override { SelectParams(ChainType::MAIN); }

    fs::path Path(const std::string& rel) const { return m_dir.path() / fs::PathFromUtf8(rel); }

    // A real SQLite wallet of the main chain in directory rel.
    void MakeSQLiteWallet(const std::string& rel) { OpenWallet(Path(rel)).reset(); }
    // A file with the btree magic at offset 12 in the given byte order.
    void MakeBDBFile(const fs::path& file, size_t size = 4096, bool big_endian = false)
    {
        // Apart from the four magic bytes the file is all zeros, so nothing else in it can
        // identify a format. The size must be at least 16: replacing at offset 12 would lengthen a
        // string of 12 to 15 bytes and throw on a shorter one.
        std::string bytes(size, '\0');
        // The explicit length 4 is needed because both forms contain a zero byte. Built from a
        // plain literal, the big-endian form would be empty and the other would lose its last
        // byte.
        const std::string magic{big_endian ? std::string{"\x00\x05\x31\x62", 4} : std::string{"\x62\x31\x05\x00", 4}};
        bytes.replace(12, 4, magic);
        fs::create_directories(file.parent_path());
        testlib::WriteText(file, bytes);
    }

    testlib::TempDir m_dir;
};

TEST_F(WalletFilesTest, FormatTestSizeLimits)
{
    // These two files differ by one trailing zero byte, so their opposite results put the smallest
    // accepted Berkeley DB file at exactly 4096 bytes.
    MakeBDBFile(Path("bdb4095"), 4095);
    MakeBDBFile(Path("bdb4096"), 4096);
    MakeBDBFile(Path("bdb_be"), 4096, true);
    EXPECT_FALSE(IsBDBFile(Path("bdb4095")));
    EXPECT_TRUE(IsBDBFile(Path("bdb4096")));
    EXPECT_TRUE(IsBDBFile(Path("bdb_be")));
    EXPECT_FALSE(IsSQLiteFile(Path("bdb4096")));
    EXPECT_FALSE(IsBDBFile(Path("absent")));

    MakeSQLiteWallet("w");
    // The header comes from a real wallet, so its magic and application id are valid and only the
    // length separates the two copies. 512 bytes are enough to be recognized although the rest of
    // the database is gone.
    const std::string header{testlib::ReadText(Path("w/wallet.dat")).substr(0, 512)};
    testlib::WriteText(Path("sqlite511"), header.substr(0, 511));
    testlib::WriteText(Path("sqlite512"), header);
    EXPECT_FALSE(IsSQLiteFile(Path("sqlite511")));
    EXPECT_TRUE(IsSQLiteFile(Path("sqlite512")));
    EXPECT_FALSE(IsBDBFile(Path("w/wallet.dat")));

    // The bytes of the file stay as they were and only the selected chain changes, so the refusal
    // comes from the main chain's id stored in the header.
    SelectParams(ChainType::REGTEST);
    EXPECT_FALSE(IsSQLiteFile(Path("sqlite512")));
}

TEST_F(WalletFilesTest, MakeDatabaseTable)
{
    MakeSQLiteWallet("sqlite");
    MakeSQLiteWallet("otherchain");
    {
        // Another chain's message start in the application id field.
        std::fstream f{Path("otherchain/wallet.dat"), std::ios::in | std::ios::out | std::ios::binary};
        // Opening for both reading and writing overwrites in place, where output alone would
        // truncate the file. The four bytes at 68 to 71 change and the SQLite magic at the front
        // stays, so the file fails on its chain and not on its type.
        f.seekp(68);
        // Building the regtest parameters directly leaves the main chain selected, which is what
        // MakeDatabase compares with below.
        const auto regtest{CChainParams::RegTest({})};
        const auto& start{regtest->GetMessageStart()};
        f.write(reinterpret_cast<const char*>(start.data()), start.size());
    }
    // Legacy data appears in both shapes a wallet path can have: a directory holding wallet.dat,
    // and a plain file.
    MakeBDBFile(Path("bdb/wallet.dat"));
    MakeBDBFile(Path("old.dat"));
    fs::create_directories(Path("empty"));

    const std::string legacy{"Failed to open database path '%s'. The wallet appears to be a Legacy wallet, please use the wallet migration tool (migratewallet RPC or the GUI option)."};
    // 300 characters exceed the 255-byte limit on a file name common to Linux file systems, so the
    // path fails on access and not as merely missing.
    const std::string long_name(300, 'n');
    struct Case {
        std::string path;
        bool must_exist, must_create;
        std::optional<WalletDatabaseFormat> format;
        DatabaseStatus status;
        std::string message; // %s is the path
    };
    // The rows share one directory and run in order. A row that succeeds on a missing or empty
    // path leaves a database behind, so such a name cannot be used again as missing. The "bdb"
    // rows also fix precedence: must_create reports the existing database before its legacy format
    // matters, and requiring SQLite still gives the legacy message, not BAD_FORMAT.
    const Case cases[]{
        {"missing1", true, false, {}, DatabaseStatus::NOT_FOUND, "Failed to load database path '%s'. Path does not exist."},
        {"missing2", false, false, {}, DatabaseStatus::OK, ""},
        {"missing3", false, true, {}, DatabaseStatus::OK, ""},
        {"empty", false, false, {}, DatabaseStatus::OK, ""},
        {"sqlite", false, true, {}, DatabaseStatus::ALREADY_EXISTS, "Failed to create database path '%s'. Database already exists."},
        {"sqlite", false, false, WalletDatabaseFormat::BDB_RO, DatabaseStatus::BAD_FORMAT, "Failed to load database path '%s'. Data is not in required format."},
        {"sqlite", true, false, WalletDatabaseFormat::SQLITE, DatabaseStatus::OK, ""},
        {"otherchain", true, false, {}, DatabaseStatus::BAD_FORMAT, "Failed to load database path '%s'. Data is not in recognized format."},
        {"bdb", false, true, {}, DatabaseStatus::ALREADY_EXISTS, "Failed to create database path '%s'. Database already exists."},
        {"bdb", false, false, {}, DatabaseStatus::LEGACY_NOT_SUPPORTED, legacy},
        {"bdb", false, false, WalletDatabaseFormat::SQLITE, DatabaseStatus::LEGACY_NOT_SUPPORTED, legacy},
        // Only the read-only reader opens a legacy file; this one has no valid meta page.
        {"bdb", false, false, WalletDatabaseFormat::BDB_RO, DatabaseStatus::LOAD_FAILED, "Unsupported BDB data file version number"},
        {"old.dat", true, false, {}, DatabaseStatus::LEGACY_NOT_SUPPORTED, legacy},
        {long_name, false, false, {}, DatabaseStatus::BAD_PATH, "Failed to access database path '%s': File name too long"},
    };
    for (const auto& c : cases) {
        DatabaseOptions options{TestOptions()};
        options.must_exist = c.must_exist;
        options.must_create = c.must_create;
        options.required_format = c.format;
        // No row expects CREATE_FAILED, so a call that left the status unset would fail even in
        // the rows that expect OK.
        DatabaseStatus status{DatabaseStatus::CREATE_FAILED};
        bilingual_str error;
        // The handle is released at the end of each pass, before a later row opens the same path
        // again.
        auto db{MakeDatabase(Path(c.path), options, status, error)};
        const std::string label{c.path.substr(0, 20) + " exist=" + std::to_string(c.must_exist) + " create=" + std::to_string(c.must_create)};
        EXPECT_EQ(status, c.status) << label;
        EXPECT_EQ(db != nullptr, c.status == DatabaseStatus::OK) << label;
        std::string expected{c.message};
        // Messages without a placeholder, such as the empty one and the version error, are
        // compared as they stand. The others must name the path as it was passed in, not the
        // wallet.dat inside it.
        if (const auto pos{expected.find("%s")}; pos != std::string::npos) expected.replace(pos, 2, fs::PathToUtf8(Path(c.path)));
        EXPECT_EQ(error.original, expected) << label;
        if (db) {
            EXPECT_EQ(db->Format(), "sqlite");
            // The path given is a directory, and for the missing names both it and the data file
            // in it must have been created by the call.
            EXPECT_TRUE(fs::exists(Path(c.path) / "wallet.dat")) << label;
        }
    }
}

using Listing = std::set<std::pair<fs::path, std::string>>;

// Directory iteration has no fixed order, hence the comparison as sets. A set hides duplicates,
// which is why the fixture tree test also checks the size of the list.
Listing AsSet(const std::vector<std::pair<fs::path, std::string>>& list) { return {list.begin(), list.end()}; }

TEST_F(WalletFilesTest, ListDatabasesFixtureTree)
{
    MakeSQLiteWallet("a");
    MakeSQLiteWallet("b/c");
    fs::create_directories(Path("d"));
    // A wallet.dat directly in the scanned directory is listed under the empty path. The same
    // bytes under the name x.dat are not listed at all.
    fs::copy_file(Path("a/wallet.dat"), Path("wallet.dat"));
    fs::copy_file(Path("a/wallet.dat"), Path("x.dat"));
    MakeBDBFile(Path("old.dat"));
    // Its bytes equal those of old.dat, so only the name can be the reason that it is left out.
    MakeBDBFile(Path("old.dat.bak"));
    // A Berkeley DB file below the top is never examined.
    MakeBDBFile(Path("d/deep.dat"));
    const auto list{ListDatabases(m_dir.path())};
    EXPECT_EQ(list.size(), 4U);
    EXPECT_EQ(AsSet(list), (Listing{{Path("a").lexically_relative(m_dir.path()), "sqlite"},
                                    {fs::PathFromUtf8("b") / "c", "sqlite"},
                                    {fs::path{}, "sqlite"},
                                    {fs::PathFromUtf8("old.dat"), "bdb"}}));
}

TEST_F(WalletFilesTest, ListDatabasesLinksErrorsAndMissingDirectory)
{
    MakeSQLiteWallet("real");
    MakeSQLiteWallet("real/inner");
    MakeBDBFile(Path("legacy.dat"));
    // The link to a directory is listed as a wallet of its own but not descended into, so there is
    // no "linked/inner". The link to the legacy file is not listed.
    fs::create_directory_symlink(Path("real"), Path("linked"));
    fs::create_symlink(Path("legacy.dat"), Path("linked.dat"));
    // Examining "bad" throws: its wallet.dat is a loop of links.
    fs::create_directories(Path("bad"));
    // A relative target is resolved from the directory of the link, so this link points to itself.
    fs::create_symlink(fs::PathFromUtf8("wallet.dat"), Path("bad/wallet.dat"));

    testlib::LogCapture log;
    const auto list{ListDatabases(m_dir.path())};
    // The failing entry costs only itself: the other wallets are still returned, and the log names
    // the directory "bad".
    EXPECT_EQ(AsSet(list), (Listing{{fs::PathFromUtf8("real"), "sqlite"},
                                    {fs::PathFromUtf8("real") / "inner", "sqlite"},
                                    {fs::PathFromUtf8("linked"), "sqlite"},
                                    {fs::PathFromUtf8("legacy.dat"), "bdb"}}));
    const std::string lines{log.Take()};
    EXPECT_NE(lines.find("Error while scanning wallet dir item: "), std::string::npos) << lines;
    EXPECT_NE(lines.find(" [" + fs::PathToUtf8(Path("bad")) + "]."), std::string::npos) << lines;

    const auto missing{ListDatabases(Path("nowhere"))};
    EXPECT_TRUE(missing.empty());
    const std::string missing_lines{log.Take()};
    const std::string expected{"Error scanning directory entries under " + fs::PathToUtf8(Path("nowhere")) + ": No such file or directory"};
    const auto first{missing_lines.find(expected)};
    EXPECT_NE(first, std::string::npos) << missing_lines;
    // The error must be logged once. Had the first search failed, first + 1 would wrap to 0 and
    // this would simply search the whole text again.
    EXPECT_EQ(missing_lines.find(expected, first + 1), std::string::npos);
}

TEST(ApplyDatabaseArgsTest, NegatedUnsafeSyncWins)
{
    struct Case {
        std::vector<const char*> argv;
        bool in, out;
    };
    // With the option given, the incoming value is the opposite of the expected one, so the change
    // is visible. Without it, both values must come through unchanged.
    const Case cases[]{
        {{"prog", "-nounsafesqlitesync"}, true, false},
        {{"prog", "-unsafesqlitesync"}, false, true},
        {{"prog"}, true, true},
        {{"prog"}, false, false},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        // Parsing rejects options that are not registered, so this has to come first.
        args.AddArg("-unsafesqlitesync", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL);
        std::string error;
        ASSERT_TRUE(args.ParseParameters(static_cast<int>(c.argv.size()), c.argv.data(), error)) << error;
        DatabaseOptions options;
        options.unsafe_sync = c.in;
        ApplyDatabaseArgs(args, options);
        EXPECT_EQ(options.unsafe_sync, c.out) << c.argv.size() << c.in;
    }
}

TEST(KeyPrefixTest, EveryKeyWithThePrefixIsEquivalent)
{
    const std::set<std::string, std::less<>> keys_text{"a", "ab", "abc", "abd", "ac", "b"};
    std::map<std::vector<std::byte>, int, std::less<>> keys;
    // The two iterators come from separate calls, so Bytes has to return a view of k and not a
    // container of its own.
    for (const auto& k : keys_text) keys.emplace(std::vector<std::byte>{Bytes(k).begin(), Bytes(k).end()}, 0);
    // Without is_transparent the map offers no equal_range for a type other than its key. Both
    // mixed overloads are needed, since one end of the range is found by asking key < prefix and
    // the other by prefix < key.
    struct Cmp {
        using is_transparent = void;
        bool operator()(const std::vector<std::byte>& a, const std::vector<std::byte>& b) const { return a < b; }
        bool operator()(KeyPrefix a, const std::vector<std::byte>& b) const { return a < std::span<const std::byte>{b}; }
        bool operator()(const std::vector<std::byte>& a, KeyPrefix b) const { return std::span<const std::byte>{a} < b; }
    };
    std::map<std::vector<std::byte>, int, Cmp> map;
    for (const auto& [k, v] : keys) map.emplace(k, v);
    const auto in_range{[&](const std::string& prefix) {
        std::set<std::string> found;
        const auto [first, last]{map.equal_range(KeyPrefix{Bytes(prefix)})};
        for (auto it{first}; it != last; ++it) found.emplace(reinterpret_cast<const char*>(it->first.data()), it->first.size());
        return found;
    }};
    // "a" is too short to have the prefix and sorts before it, and "ac" sorts after it, so the
    // range is the run between them.
    EXPECT_EQ(in_range("ab"), (std::set<std::string>{"ab", "abc", "abd"}));
    EXPECT_EQ(in_range("a"), (std::set<std::string>{"a", "ab", "abc", "abd", "ac"}));
    EXPECT_EQ(in_range("abz"), std::set<std::string>{});
    // The empty prefix is equivalent to each key, so the range is the whole map of six.
    EXPECT_EQ(in_range("").size(), keys_text.size());
}

} // namespace
} // namespace wallet
