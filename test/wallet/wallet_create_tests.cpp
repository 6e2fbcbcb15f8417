// Wallet names to paths, and creating, loading and restoring wallets in a
// regtest node's wallet context, on real files.
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <wallet/wallet.h>

#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include "mockdb.h"
#include "node_wallet_fixture.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

// These tests take wallet names through path resolution and then through creation, loading and
// restoring in the fixture's context, comparing status, error text, loaded wallets and files left
// on disk. Most outcomes are tables of cases run in a loop, sharing one wallet directory, so a
// name used by one case exists for those after it. Load callbacks that throw serve to break an
// operation after the wallet is attached. The later tests add descriptors to a wallet and check
// that a refused or failed add changes nothing, the last of them by refusing single writes of a
// mock database.
const std::string SIGNER{std::string("python3 ") + VELTRIX_TEST_DATA_DIR + "/external_signer/signer.py"};

class WalletCreateTest : public NodeWalletTest
{
};

TEST_F(WalletCreateTest, ResolveWalletPath)
{
    // The directory is given one entry of each kind the cases need: a file at the top, a file one
    // level down, and a symbolic link to a directory and to a file.
    const fs::path dir{WalletDir()};
    fs::create_directories(dir / "sub");
    std::ofstream{fs::PathToUtf8(dir / "plain.dat")} << "x";
    std::ofstream{fs::PathToUtf8(dir / "sub" / "inner.dat")} << "x";
    fs::create_directory_symlink(dir / "sub", dir / "dirlink");
    fs::create_symlink(dir / "plain.dat", dir / "filelink");
    const testlib::TempDir outside;

    struct Case {
        std::string name;
        // When set, the exact path expected, compared element by element.
        std::optional<fs::path> path; // none: refused
    };
    // A name may be new, nested, absolute or lead upwards, and "../up" keeps its dots in the
    // result. An existing data file is accepted by its bare name directly in the wallet directory,
    // but not one level down and not through a link, although the link's target is accepted
    // itself. The last name is built with its length, 2 + 1 + 4 = 7, so that the zero byte and the
    // tail stay in it.
    const Case cases[]{
        {"w1", dir / "w1"},
        {"a/b", dir / "a" / "b"},
        {fs::PathToUtf8(outside.path() / "abs"), outside.path() / "abs"},
        {"../up", dir / ".." / "up"},
        {"plain.dat", dir / "plain.dat"},
        {"sub/inner.dat", std::nullopt},
        {"dirlink", dir / "dirlink"},
        {"filelink", std::nullopt},
        {std::string("w1\0tail", 7), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto result{ResolveWalletPath(*m_args, c.name)};
        // An assertion, because the branches below read the value or the error according to the
        // expectation.
        ASSERT_EQ(bool(result), c.path.has_value()) << c.name;
        if (c.path) {
            EXPECT_EQ(*result, *c.path) << c.name;
        } else {
            EXPECT_EQ(util::ErrorString(result).original,
                      "Invalid -wallet path '" + c.name +
                          "'. -wallet path should point to a directory where wallet.dat and database/log.?????????? "
                          "files can be stored, a location where such a directory could be created, or (for "
                          "backwards compatibility) the name of an existing data file in -walletdir (\"" +
                          fs::PathToUtf8(dir) + "\")")
                << c.name;
        }
    }

    // Quotes and ampersands of the directory are escaped with an ampersand.
    const fs::path odd{outside.path() / "a\"b&c"};
    fs::create_directories(odd / "d");
    std::ofstream{fs::PathToUtf8(odd / "d" / "f")} << "x";
    // From here on the wallet directory is the oddly named one, for the zero-byte name further
    // down as well.
    m_args->ForceSetArg("-walletdir", fs::PathToUtf8(odd));
    // A nested data file is refused, as in the table, and its message quotes the wallet directory.
    const auto refused{ResolveWalletPath(*m_args, "d/f")};
    ASSERT_FALSE(refused);
    const std::string text{util::ErrorString(refused).original};
    EXPECT_NE(text.find("(\"" + fs::PathToUtf8(outside.path()) + "/a&\"b&&c\")"), std::string::npos) << text;

    // The zero-byte name opens nothing and creates nothing.
    DatabaseOptions options;
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_EQ(OpenWalletDatabase(*m_args, std::string("z\0y", 3), options, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::BAD_PATH);
    // A name cut at its zero byte would be "z", so this is the path that would appear if the tail
    // were dropped.
    EXPECT_FALSE(fs::exists(odd / "z"));
}

TEST_F(WalletCreateTest, CreateWalletOutcomes)
{
    // The "signer" case obtains its descriptors from this command, so it must be set before the
    // loop.
    m_args->ForceSetArg("-signer", SIGNER + " descriptors");
    // Gives the "existing" case a database to collide with.
    ASSERT_TRUE(Create("existing"));
    struct Case {
        std::string name;
        uint64_t flags;
        std::string passphrase;
        DatabaseStatus status;
        std::string error;           // failures
        // Eight stands for four address types, each with a receive and a change manager.
        size_t managers;             // successes
        bool encrypted;
    };
    constexpr uint64_t DISABLE{WALLET_FLAG_DISABLE_PRIVATE_KEYS}, BLANK{WALLET_FLAG_BLANK},
        SIGNER_FLAG{WALLET_FLAG_EXTERNAL_SIGNER};
    const std::string exists_path{fs::PathToUtf8(WalletDir() / "existing")};
    // Managers and encryption are independent: "enc" has both, "encblank" is encrypted without a
    // manager, and "signer" has eight managers although its private keys are disabled. "nokeys" is
    // not marked blank and still gets none, having no source of keys.
    const Case cases[]{
        {"", 0, "", DatabaseStatus::EMPTY_NAME, "Wallet name cannot be empty", 0, false},
        {"s1", SIGNER_FLAG, "", DatabaseStatus::CREATE_FAILED, "Private keys must be disabled when using an external signer", 0, false},
        {"p1", DISABLE, "pass", DatabaseStatus::CREATE_FAILED,
         "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so "
         "cannot be used for wallets with private keys disabled.", 0, false},
        {"existing", 0, "", DatabaseStatus::VERIFY_FAILED,
         "Wallet file verification failed. Failed to create database path '" + exists_path + "'. Database already exists.", 0, false},
        {"enc", 0, "pass", DatabaseStatus::OK, "", 8, true},
        {"encblank", BLANK, "pass", DatabaseStatus::OK, "", 0, true},
        {"signer", SIGNER_FLAG | DISABLE, "", DatabaseStatus::OK, "", 8, false},
        {"nokeys", DISABLE, "", DatabaseStatus::OK, "", 0, false},
        {"blank", BLANK, "", DatabaseStatus::OK, "", 0, false},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so a line logged for an earlier wallet cannot satisfy the
        // checks below.
        testlib::LogCapture log;
        DatabaseOptions options;
        options.must_create = true;
        options.creation_flags = c.flags | WALLET_FLAG_DESCRIPTORS;
        options.creation_passphrase = c.passphrase.c_str();
        // Starts at a value that no case expects, so a matching status shows that the call set it.
        DatabaseStatus status{DatabaseStatus::LOAD_FAILED};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto wallet{CreateWallet(m_context, c.name, std::nullopt, options, status, error, warnings)};
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(error.original, c.error) << c.name;
        // The remaining checks use the wallet, which a failed creation does not return.
        if (c.status != DatabaseStatus::OK) {
            EXPECT_FALSE(wallet) << c.name;
            continue;
        }
        ASSERT_TRUE(wallet) << c.name;
        EXPECT_EQ(wallet->m_spk_managers.size(), c.managers) << c.name;
        EXPECT_EQ(wallet->HasMasterKeys(), c.encrypted) << c.name;
        // A wallet created with a passphrase comes back locked; the caller has to unlock it before
        // using its keys.
        EXPECT_EQ(wallet->IsLocked(), c.encrypted) << c.name;
        EXPECT_EQ(FindLoadedWallet(m_context, c.name), wallet) << c.name;
        const std::string lines{log.Take()};
        const std::string prefix{"[" + c.name + "] "};
        // The key pool line is matched without its number, which differs between blank wallets and
        // those with managers.
        for (const std::string& line : {std::string{"init message: Creating wallet…"}, prefix + "setKeyPool.size() = ",
                                        prefix + "mapWallet.size() = 0", prefix + "m_address_book.size() = 0"}) {
            EXPECT_NE(lines.find(line), std::string::npos) << c.name << ": " << line;
        }
    }
}

TEST_F(WalletCreateTest, FailedCreationIsDetachedAndReleased)
{
    // A load callback that throws: the created, attached wallet must be
    // detached and released, and its file free for another process.
    auto handler{HandleLoadWallet(m_context, [](std::unique_ptr<interfaces::Wallet>) {
        throw std::runtime_error("refused");
    })};
    testlib::LogCapture log;
    DatabaseOptions options;
    options.must_create = true;
    options.creation_flags = WALLET_FLAG_DESCRIPTORS;
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    // The callback's exception reaches the caller; creation does not turn it into an error text,
    // in contrast to LoadWallet, which does so for a runtime error.
    EXPECT_THROW(CreateWallet(m_context, "dropped", std::nullopt, options, status, error, warnings), std::runtime_error);
    EXPECT_NE(log.Take().find("[dropped] Releasing wallet dropped.."), std::string::npos);
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());
    // Another process cannot read the file of a loaded wallet, as the test on restoring from a
    // live file asserts, so a successful read shows that the database was closed.
    EXPECT_TRUE(OtherProcessCanRead(WalletDir() / "dropped" / "wallet.dat"));
}

TEST_F(WalletCreateTest, LoadWalletGuardsTheName)
{
    ASSERT_TRUE(Create("w1"));
    // The file must exist but not be loaded, or the loads below would be refused for another
    // reason.
    Unload(FindLoadedWallet(m_context, "w1"));

    // A second load of a name being loaded fails at once.
    {
        LOCK(g_loading_wallets_mutex);
        // Entering the name by hand puts the guard in the state of a load in progress without
        // needing a second thread.
        g_loading_wallets.insert("w1");
    }
    DatabaseOptions options;
    options.must_exist = true;
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_FALSE(LoadWallet(m_context, "w1", std::nullopt, options, status, error, warnings));
    EXPECT_EQ(error.original, "Wallet already loading.");
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    {
        LOCK(g_loading_wallets_mutex);
        // The test entered the name, so the test takes it out; otherwise both threads below would
        // be refused.
        g_loading_wallets.erase("w1");
    }

    // Two threads: exactly one loads, the other is refused or finds it
    // loaded already; either way the name is free afterwards.
    auto load{[&] {
        // Outputs are local to the call, so the two threads do not write to the same variables.
        // The returned pointer is dropped here and the context keeps the wallet loaded.
        DatabaseStatus s;
        bilingual_str e;
        std::vector<bilingual_str> w;
        return LoadWallet(m_context, "w1", std::nullopt, options, s, e, w) != nullptr;
    }};
    auto a{std::async(std::launch::async, load)};
    auto b{std::async(std::launch::async, load)};
    // Either order of events gives one success: the later call meets the guard while the first is
    // loading, or the loaded wallet once it is done. The sum would be 2 if both got through.
    EXPECT_EQ(int(a.get()) + int(b.get()), 1);
    EXPECT_FALSE(WITH_LOCK(g_loading_wallets_mutex, return g_loading_wallets.contains("w1")));

    // A thrown error of another kind still frees the name.
    auto handler{HandleLoadWallet(m_context, [](std::unique_ptr<interfaces::Wallet>) { throw std::logic_error("x"); })};
    // The wallet left loaded by the threads has to go first, so that the next load reaches the
    // callback.
    Unload(FindLoadedWallet(m_context, "w1"));
    EXPECT_THROW(LoadWallet(m_context, "w1", std::nullopt, options, status, error, warnings), std::logic_error);
    EXPECT_FALSE(WITH_LOCK(g_loading_wallets_mutex, return g_loading_wallets.contains("w1")));
    // The callback is unregistered before the next one is added; left in place it would throw its
    // logic error again and the runtime error would not be the one observed.
    handler.reset();

    // A runtime error gives its text and status 8.
    auto thrower{HandleLoadWallet(m_context, [](std::unique_ptr<interfaces::Wallet>) { throw std::runtime_error("boom"); })};
    // The status still holds a failure from earlier calls, so it is reset to show that this load
    // sets it.
    status = DatabaseStatus::OK;
    EXPECT_FALSE(LoadWallet(m_context, "w1", std::nullopt, options, status, error, warnings));
    EXPECT_EQ(error.original, "boom");
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
    thrower.reset();

    // A failed load carries the prefix.
    const fs::path file{WalletDir() / "w1" / "wallet.dat"};
    // One record is deleted directly in the file, which is possible because the failed load above
    // has closed it. The wallet that remains opens as a database but cannot be loaded.
    BareRows(file, "DELETE FROM main WHERE key = x'05666c616773'");
    EXPECT_FALSE(LoadWallet(m_context, "w1", std::nullopt, options, status, error, warnings));
    // A reverse search limited to position 0 tests for a prefix; the rest of the message is left
    // open.
    EXPECT_EQ(error.original.rfind("Wallet loading failed. ", 0), 0U) << error.original;
    EXPECT_EQ(status, DatabaseStatus::LOAD_FAILED);
}

TEST_F(WalletCreateTest, RestoreWalletOutcomes)
{
    auto source{Create("source")};
    ASSERT_TRUE(source);
    const testlib::TempDir backups;
    const fs::path backup{backups.path() / "source.bak"};
    // The backup is a complete file of its own, so the cases can restore from it while the source
    // wallet stays loaded.
    ASSERT_TRUE(source->BackupWallet(fs::PathToUtf8(backup)));

    const fs::path dir{WalletDir()};
    // Three destinations that already exist: a plain file, a directory with a wallet file in it,
    // and an empty directory. The first two block a restore, the third does not.
    std::ofstream{fs::PathToUtf8(dir / "afile")} << "x";
    fs::create_directories(dir / "full");
    std::ofstream{fs::PathToUtf8(dir / "full" / "wallet.dat")} << "x";
    fs::create_directories(dir / "emptydir");

    // A backup of another chain: a file that loads nowhere here.
    const fs::path foreign{backups.path() / "foreign.bak"};
    fs::copy_file(backup, foreign);
    // The copy is altered and not the backup itself, which the later cases still have to restore.
    BareRows(foreign, "PRAGMA application_id = 1");

    struct Case {
        std::string name;
        fs::path backup;
        bool load;
        DatabaseStatus status;
        // Compared as a beginning only, since verification failures carry further detail after it.
        std::string error_start;
        // Separate from the status because "kept" succeeds without returning a wallet.
        bool wallet;
    };
    // Name, backup and destination are refused before a file is placed. The two foreign cases fail
    // only when the copied file is opened, so they are the ones that have something to clean up,
    // once in a directory the restore made and once in one it found.
    const Case cases[]{
        {"", backup, true, DatabaseStatus::EMPTY_NAME, "Wallet name cannot be empty", false},
        {"r0", backups.path() / "missing", true, DatabaseStatus::BACKUP_NOT_FOUND, "Backup file does not exist", false},
        {"afile", backup, true, DatabaseStatus::ALREADY_EXISTS,
         "Failed to restore wallet. Database file exists '" + fs::PathToUtf8(dir / "afile") + "'.", false},
        {"full", backup, true, DatabaseStatus::ALREADY_EXISTS,
         "Failed to restore wallet. Database file exists in '" + fs::PathToUtf8(dir / "full" / "wallet.dat") + "'.", false},
        {"newdir", foreign, true, DatabaseStatus::BAD_FORMAT, "Wallet file verification failed.", false},
        {"emptydir", foreign, true, DatabaseStatus::BAD_FORMAT, "Wallet file verification failed.", false},
        {"kept", backup, false, DatabaseStatus::OK, "", false},
        {"loaded", backup, true, DatabaseStatus::OK, "", true},
    };
    for (const Case& c : cases) {
        DatabaseStatus status{DatabaseStatus::OK};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto wallet{RestoreWallet(m_context, c.backup, c.name, std::nullopt, status, error, warnings, c.load)};
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(error.original.substr(0, c.error_start.size()), c.error_start) << c.name << ": " << error.original;
        EXPECT_EQ(bool(wallet), c.wallet) << c.name;
    }
    // A failed load leaves no trace in a directory it made, and keeps one
    // that was there.
    EXPECT_FALSE(fs::exists(dir / "newdir"));
    // The copied file was removed again, but the directory belonged to the user before the restore
    // and must survive it.
    EXPECT_TRUE(fs::is_directory(dir / "emptydir"));
    EXPECT_TRUE(fs::is_empty(dir / "emptydir"));
    // Without loading the file stays for the caller.
    EXPECT_TRUE(fs::exists(dir / "kept" / "wallet.dat"));
    EXPECT_EQ(FindLoadedWallet(m_context, "kept"), nullptr);
    auto loaded{FindLoadedWallet(m_context, "loaded")};
    ASSERT_TRUE(loaded);
    // The same eight managers as in a newly created wallet, so the contents came over and not just
    // the file.
    EXPECT_EQ(loaded->m_spk_managers.size(), 8U);

    // An exception (a directory given as the backup fails to copy) is
    // appended to what the error held, and the new directory goes again.
    DatabaseStatus status{DatabaseStatus::OK};
    // Filled in beforehand to show that the exception's text is appended after a line break
    // instead of replacing it.
    bilingual_str error{Untranslated("earlier")};
    std::vector<bilingual_str> warnings;
    // The backup path exists, so it passes the check that stops "missing", and the failure comes
    // from the copy itself.
    EXPECT_FALSE(RestoreWallet(m_context, backups.path(), "clash2", std::nullopt, status, error, warnings));
    EXPECT_NE(error.original.find("earlier\nUnexpected exception: "), std::string::npos) << error.original;
    EXPECT_FALSE(fs::exists(dir / "clash2"));
}

TEST_F(WalletCreateTest, RestoreFromALoadedWalletsOwnFileKeepsItsLock)
{
    auto source{Create("live")};
    ASSERT_TRUE(source);
    const fs::path live_file{WalletDir() / "live" / "wallet.dat"};
    // The precondition for the last check: without a lock held now, finding it held afterwards
    // would mean nothing.
    ASSERT_FALSE(OtherProcessCanRead(live_file));
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    // POSIX record locks belong to the process, and closing any descriptor of a file drops all the
    // locks the process holds on it. Copying a loaded wallet's file by opening and closing it in
    // this process could therefore unlock the live database without a sign of it.
    auto copy{RestoreWallet(m_context, live_file, "copy", std::nullopt, status, error, warnings)};
    ASSERT_TRUE(copy) << error.original;
    EXPECT_EQ(copy->m_spk_managers.size(), source->m_spk_managers.size());
    // Asked again after the copy is finished and loaded, when any descriptor used for copying has
    // been closed.
    EXPECT_FALSE(OtherProcessCanRead(live_file));
}

TEST_F(WalletCreateTest, CollectWalletFilesForCleanup)
{
    auto wallet{Create("tidy", WALLET_FLAG_BLANK)};
    ASSERT_TRUE(wallet);
    std::set<fs::path> files, dirs;
    // The name passed is that of the wallet being migrated. It differs from this wallet's own name
    // here, so the directory is collected along with the file.
    CollectWalletFilesForCleanup(*wallet, files, "migrating", dirs);
    EXPECT_TRUE(files.contains(WalletDir() / "tidy" / "wallet.dat"));
    EXPECT_EQ(dirs, (std::set<fs::path>{WalletDir() / "tidy"}));
    // The wallet being migrated keeps its directory.
    std::set<fs::path> own_files, own_dirs;
    CollectWalletFilesForCleanup(*wallet, own_files, "tidy", own_dirs);
    // The name affects the directories alone; the files collected are the same in both calls.
    EXPECT_EQ(own_files, files);
    EXPECT_TRUE(own_dirs.empty());
}

TEST_F(WalletCreateTest, GetNewDestination)
{
    auto wallet{Create("dest")};
    ASSERT_TRUE(wallet);
    {
        // Held just for the deactivation; the scope ends before addresses are requested.
        LOCK(wallet->m_wallet_mutex);
        ScriptPubKeyMan* legacy_spkm{wallet->FindActiveScriptPubKeyMan(OutputType::LEGACY, false)};
        ASSERT_NE(legacy_spkm, nullptr);
        // Taking the legacy manager out of use leaves the other address types active, so one
        // wallet shows both the refusal and the success.
        wallet->DeactivateScriptPubKeyMan(legacy_spkm->GetID(), OutputType::LEGACY, false);
    }
    const auto legacy{wallet->GetNewDestination(OutputType::LEGACY, "x")};
    ASSERT_FALSE(legacy);
    EXPECT_EQ(util::ErrorString(legacy).original, "Error: No legacy addresses available.");
    // The label "x" was passed to the failing call and must not have been stored.
    EXPECT_TRUE(wallet->m_address_book.empty());

    const auto dest{wallet->GetNewDestination(OutputType::BECH32, "lbl")};
    ASSERT_TRUE(dest);
    const AddressBookEntry* entry{wallet->LookupAddressBookEntry(*dest)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_label, "lbl");
    EXPECT_EQ(entry->m_purpose, AddressPurpose::RECEIVE);
    // Both records reached the file.
    const std::string address{EncodeDestination(*dest)};
    // The wallet is unloaded so that its file can be read from outside. After this line entry
    // points into a wallet that is gone, while address was copied beforehand and stays usable.
    Unload(std::move(wallet));
    const fs::path file{WalletDir() / "dest" / "wallet.dat"};
    for (const std::string type : {"name", "purpose"}) {
        // The record key is the type followed by the address as a serialized string. One length
        // byte is enough for strings shorter than 253 bytes.
        const std::string key{TypePrefix(type) + char(address.size()) + address};
        // The key is passed as a hexadecimal blob literal, since its length bytes are not
        // printable text.
        const std::string value{BareValue(file, "SELECT value FROM main WHERE key = x'" + HexStr(std::span{reinterpret_cast<const uint8_t*>(key.data()), key.size()}) + "'")};
        // The first byte of the value is its length and is skipped.
        EXPECT_EQ(value.substr(1), type == "name" ? "lbl" : "receive");
    }
}

TEST_F(WalletCreateTest, AddWalletDescriptor)
{
    auto wallet{Create("desc", WALLET_FLAG_BLANK)};
    ASSERT_TRUE(wallet);
    LOCK(wallet->m_wallet_mutex);
    // Parses the text anew on each call, because the descriptor is moved into the WalletDescriptor
    // and can be used once. The private keys found while parsing travel separately, in keys.
    const auto add{[&](const std::string& text, const std::string& label, bool internal, int32_t range_end = 0) {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1U) << error;
        // Creation time 0, range from 0 up to range_end, next index 0.
        WalletDescriptor desc{std::move(parsed.at(0)), 0, 0, range_end, 0};
        return wallet->AddWalletDescriptor(desc, keys, label, internal);
    }};
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{7});
    // A fixed seed gives the same master key on every run.
    master.SetSeed(seed);
    const std::string ranged{"wpkh(" + EncodeExtKey(master) + "/0/*)"};
    testlib::LogCapture log;
    {
        auto added{add(ranged, "r", false)};
        ASSERT_TRUE(added) << util::ErrorString(added).original;
    }
    EXPECT_EQ(wallet->m_spk_managers.size(), 1U);
    // The same descriptor again, its range covering the topped-up one.
    ASSERT_TRUE(add(ranged, "r", false, 5000));
    // Still one manager: the second add found the descriptor and widened its range in place, as
    // the log line confirms.
    EXPECT_EQ(wallet->m_spk_managers.size(), 1U);
    EXPECT_NE(log.Take().find("Update existing descriptor: "), std::string::npos);
    // A ranged descriptor has no single address to label, so "r" was ignored in both adds.
    EXPECT_TRUE(wallet->m_address_book.empty());

    CKey key;
    key.MakeNewKey(/*compressed=*/true);
    const std::string single{"wpkh(" + EncodeSecret(key) + ")"};
    // The closing bracket of wpkh(KEY) is cut off and two are added, which gives sh(wpkh(KEY)). It
    // is added as internal, and change addresses get no label.
    ASSERT_TRUE(add("sh(" + single.substr(0, single.size() - 1) + "))", "in", true));
    EXPECT_TRUE(wallet->m_address_book.empty());
    // Neither ranged nor internal, so this is the one add whose label reaches the address book.
    ASSERT_TRUE(add(single, "lab", false));
    ASSERT_EQ(wallet->m_address_book.size(), 1U);
    EXPECT_EQ(wallet->m_address_book.begin()->second.m_label, "lab");
}

// A real descriptor that expands to no script at all.
class ScriptlessDescriptor final : public Descriptor
{
public:
    // Takes over the parsed descriptor; the questions about its form and keys are passed on to it,
    // so the wallet sees an ordinary descriptor until it asks for scripts.
    explicit ScriptlessDescriptor(std::unique_ptr<Descriptor> real) : m_real{std::move(real)} {}
    bool IsRange() const override { return m_real->IsRange(); }
    bool IsSolvable() const override { return m_real->IsSolvable(); }
    std::string ToString(bool compat_format) const override { return m_real->ToString(compat_format); }
    bool IsSingleType() const override { return m_real->IsSingleType(); }
    bool HavePrivateKeys(const SigningProvider& provider) const override { return m_real->HavePrivateKeys(provider); }
    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override
    {
        return m_real->ToPrivateString(provider, out);
    }
    bool ToNormalizedString(const SigningProvider& provider, std::string& out,
                            const DescriptorCache* cache) const override
    {
        return m_real->ToNormalizedString(provider, out, cache);
    }
    // Reports success and leaves the output vector as it was. Returning false would make the
    // caller stop at the expansion and not at the missing scripts.
    bool Expand(int, const SigningProvider&, std::vector<CScript>&, FlatSigningProvider&,
                DescriptorCache*) const override
    {
        return true;
    }
    // Matches Expand, so the cached route yields no script either.
    bool ExpandFromCache(int, const DescriptorCache&, std::vector<CScript>&, FlatSigningProvider&) const override
    {
        return true;
    }
    // There are no scripts to sign for, so no keys are handed out.
    void ExpandPrivate(int, const SigningProvider&, FlatSigningProvider&) const override {}
    std::optional<OutputType> GetOutputType() const override { return m_real->GetOutputType(); }
    std::optional<int64_t> ScriptSize() const override { return m_real->ScriptSize(); }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        return m_real->MaxSatisfactionWeight(use_max_sig);
    }
    std::optional<int64_t> MaxSatisfactionElems() const override { return m_real->MaxSatisfactionElems(); }
    void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const override
    {
        m_real->GetPubKeys(pubkeys, ext_pubs);
    }
    std::vector<std::string> Warnings() const override { return m_real->Warnings(); }
    uint32_t GetMaxKeyExpr() const override { return m_real->GetMaxKeyExpr(); }
    size_t GetKeyCount() const override { return m_real->GetKeyCount(); }

private:
    std::unique_ptr<Descriptor> m_real;
};

// Each refusal leaves the wallet as it was: no manager, no label.
TEST_F(WalletCreateTest, AddWalletDescriptorErrors)
{
    auto wallet{Create("desc_errors", WALLET_FLAG_BLANK)};
    ASSERT_TRUE(wallet);
    LOCK(wallet->m_wallet_mutex);
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{8});
    master.SetSeed(seed);
    CKey key;
    key.MakeNewKey(/*compressed=*/true);
    struct Case {
        std::string text;
        // When set, the parsed descriptor is wrapped in ScriptlessDescriptor before it is added.
        bool scriptless;
        std::string error;
    };
    // The two cases fail at different points. The first has no private key, as Neuter keeps the
    // public half alone, so deriving the scripts fails. The second passes that stage because the
    // wrapper reports success, and is refused for having produced no script.
    const Case cases[]{
        // A hardened step below a public key cannot be derived.
        {"wpkh(" + EncodeExtPubKey(master.Neuter()) + "/0h/*)", false, "Could not top up scriptPubKeys"},
        {"wpkh(" + EncodeSecret(key) + ")", true, "Could not generate scriptPubKeys (cache is empty)"},
    };
    // Both cases use the same wallet, so the second also shows that the first left nothing behind
    // that gets in its way.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(c.text, keys, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1U) << error;
        // Taken out of the vector so that the wrapper can assume ownership if the case asks for
        // it.
        std::unique_ptr<Descriptor> descriptor{std::move(parsed.at(0))};
        if (c.scriptless) descriptor = std::make_unique<ScriptlessDescriptor>(std::move(descriptor));
        WalletDescriptor desc{std::move(descriptor), 0, 0, 0, 0};
        auto added{wallet->AddWalletDescriptor(desc, keys, "label", /*internal=*/false)};
        ASSERT_FALSE(added);
        EXPECT_EQ(util::ErrorString(added).original, c.error);
        EXPECT_TRUE(wallet->m_spk_managers.empty());
        // A manager can register its scripts before the add fails, so this cache is checked as
        // well as the list of managers.
        EXPECT_TRUE(wallet->m_spkm_script_cache.empty());
        EXPECT_TRUE(wallet->m_address_book.empty());
    }
}

// What an add may change, as a wallet on the mock database shows it.
struct AddedView {
    // Per manager id: descriptor text, range start and end, next index,
    // whether it holds private keys.
    std::map<uint256, std::tuple<std::string, int32_t, int32_t, int32_t, bool>> managers;
    // Per script, the ids of the managers it is cached for ("gone" for one
    // the wallet no longer holds).
    std::map<CScript, std::set<std::string>> scripts;
    // Keyed by encoded address. The label is optional, because an address book entry can exist
    // without one.
    std::map<std::string, std::optional<std::string>> labels;
    int64_t birth_time;
    // A full copy of the database contents, which ties the state in memory to the state on file in
    // one comparison.
    MockableData records;
    // Compares all members, so a leftover in any one of them makes two views differ.
    bool operator==(const AddedView&) const = default;
};

// Copies everything out, so a view stays as it was when the wallet changes later.
AddedView ViewOf(CWallet& wallet, const MockableDatabase& db)
{
    // The test that calls this already holds the mutex on the same thread, so it is locked a
    // second time here and has to be recursive.
    LOCK(wallet.m_wallet_mutex);
    AddedView view{.managers = {}, .scripts = {}, .labels = {}, .birth_time = wallet.GetBirthTime(),
                   .records = db.m_records};
    for (const auto& [id, spkm] : wallet.m_spk_managers) {
        // A cast to a reference throws if a manager is of another kind, so a manager that cannot
        // be described is not passed over.
        const auto& desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan&>(*spkm)};
        const WalletDescriptor desc{desc_spkm.GetWalletDescriptor()};
        view.managers[id] = {desc.descriptor->ToString(), desc.range_start, desc.range_end, desc.next_index,
                             desc_spkm.HavePrivateKeys()};
    }
    for (const auto& [script, owners] : wallet.m_spkm_script_cache) {
        for (const ScriptPubKeyMan* owner : owners) {
            // The owner is looked up by address and not dereferenced, so a pointer to a manager
            // already destroyed shows up as "gone" without being followed.
            const auto held{std::find_if(wallet.m_spk_managers.begin(), wallet.m_spk_managers.end(),
                                         [&](const auto& entry) { return entry.second.get() == owner; })};
            view.scripts[script].insert(held == wallet.m_spk_managers.end() ? "gone" : held->first.ToString());
        }
    }
    for (const auto& [dest, entry] : wallet.m_address_book) view.labels[EncodeDestination(dest)] = entry.m_label;
    return view;
}

// A write that fails at any step of the add, the commit included, leaves
// the wallet in memory as the file still has it: a new manager gone with
// its scripts, an updated one back at its old range, labels and the birth
// time as they were.
TEST_F(WalletCreateTest, AddWalletDescriptorFailedWrites)
{
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{9});
    master.SetSeed(seed);
    CKey key;
    key.MakeNewKey(/*compressed=*/true);
    // Hardened steps are cached, one record each.
    const std::string ranged{"wpkh(" + EncodeExtKey(master) + "/0/*h)"};
    const std::string single{"wpkh(" + EncodeSecret(key) + ")"};
    namespace K = WalletRecordKeys;
    // The refused call and record type pick the step that fails; the update flag decides whether
    // the descriptor is already in the wallet by then.
    struct Case {
        std::string text;
        bool update;
        MockCall call;
        std::string type;
        std::string error;
    };
    // Set before the text of an exception, to keep a thrown error apart from one returned as a
    // result. The table needs both: a failed descriptor record is returned, while failed key,
    // cache, address book and commit steps throw.
    const std::string thrown{"thrown: "};
    // The ranged descriptor reaches the cache writes and the single key the address book writes,
    // so between them each kind of record is refused once for a new descriptor. An update is
    // refused at the cache, at the descriptor record and at the commit.
    const Case cases[]{
        {ranged, false, MockCall::WRITE, K::WALLETDESCRIPTORKEY, thrown + "AddDescriptorKey: writing descriptor private key failed"},
        {ranged, false, MockCall::WRITE, K::WALLETDESCRIPTORCACHE, thrown + "TopUpWithDB: writing cache items failed"},
        {ranged, false, MockCall::WRITE, K::WALLETDESCRIPTOR, "Could not top up scriptPubKeys"},
        {ranged, false, MockCall::TXN_COMMIT, "", thrown + "AddWalletDescriptor: committing the descriptor failed"},
        {ranged, true, MockCall::WRITE, K::WALLETDESCRIPTORCACHE, thrown + "TopUpWithDB: writing cache items failed"},
        {ranged, true, MockCall::WRITE, K::WALLETDESCRIPTOR, "Could not top up scriptPubKeys"},
        {ranged, true, MockCall::TXN_COMMIT, "", thrown + "AddWalletDescriptor: committing the descriptor failed"},
        {single, false, MockCall::WRITE, K::WALLETDESCRIPTORKEY, thrown + "AddDescriptorKey: writing descriptor private key failed"},
        {single, false, MockCall::WRITE, K::PURPOSE, thrown + "AddWalletDescriptor: writing the address book failed"},
        {single, false, MockCall::WRITE, K::NAME, thrown + "AddWalletDescriptor: writing the address book failed"},
        {single, false, MockCall::TXN_COMMIT, "", thrown + "AddWalletDescriptor: committing the descriptor failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + (c.update ? " (update)" : " (new)") + " " + c.type);
        // Every case gets its own database and wallet, so a refusal or a partial result cannot
        // carry over to the next.
        auto owned_db{std::make_unique<MockableDatabase>()};
        MockableDatabase& db{*owned_db};
        std::shared_ptr<CWallet> wallet(new CWallet(nullptr, "mock", std::move(owned_db)), ReleaseWallet);
        LOCK(wallet->m_wallet_mutex);
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK);
        // A small pool keeps a top-up to a few scripts and cache records.
        wallet->m_key_pool_target = 3;
        // Reads the text of the current case, so the same call serves as the first add, the
        // failing one and the retry.
        const auto add{[&](int32_t range_end, int64_t time) {
            FlatSigningProvider keys;
            std::string error;
            auto parsed{ParseDescriptor(c.text, keys, error, /*require_checksum=*/false)};
            EXPECT_EQ(parsed.size(), 1U) << error;
            WalletDescriptor desc{std::move(parsed.at(0)), time, 0, range_end, 0};
            return wallet->AddWalletDescriptor(desc, keys, "lbl", /*internal=*/false);
        }};
        // The wallet's own label on the single key's address, which the
        // add would replace.
        FlatSigningProvider unused;
        std::string error;
        std::vector<CScript> scripts;
        // The single key's descriptor is used even in ranged cases. Its one script, at position 0,
        // leads to the address that a successful add of the single key relabels as "lbl".
        ParseDescriptor(single, unused, error, false).at(0)->Expand(0, unused, scripts, unused);
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(scripts.at(0), dest));
        ASSERT_TRUE(wallet->SetAddressBook(dest, "old", AddressPurpose::SEND));
        if (c.update) {
            // The first add ends at 5 with time 2000, the failing one at 50 with time 1000. A
            // range or a birth time left over from the failure would therefore differ from the
            // view taken next.
            ASSERT_TRUE(add(5, 2000));
        }
        // Taken after the preparation and before the refusal is set, so it contains the old label
        // and, for an update, the first range.
        const AddedView before{ViewOf(*wallet, db)};

        db.Refuse(c.call, c.type.empty() ? std::vector<std::byte>{} : TypeBytes(c.type));
        std::string outcome;
        try {
            // For a new descriptor the range end is 0 and the top-up sets the range itself.
            auto added{add(c.update ? 50 : 0, 1000)};
            outcome = added ? "added" : util::ErrorString(added).original;
        } catch (const std::runtime_error& e) {
            outcome = thrown + e.what();
        }
        // Lifted before the comparison and the retry, both of which need the database to behave
        // normally again.
        db.Allow(c.call);
        EXPECT_EQ(outcome, c.error);
        // After a failed commit too, the records must be those from before, so memory and file
        // still agree.
        EXPECT_TRUE(ViewOf(*wallet, db) == before);
        // The same add with the write allowed goes through.
        ASSERT_TRUE(add(c.update ? 50 : 0, 1000));
        // Shows that a successful add does change the view, so the equality above was not met
        // merely because the view misses what an add does.
        EXPECT_FALSE(ViewOf(*wallet, db) == before);
    }
}

} // namespace
