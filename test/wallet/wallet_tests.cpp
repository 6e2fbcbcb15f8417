// The wallet object: its defaults and lifetime, the flag word and its
// tables, the master-key lock state and records, and ownership through the
// key managers, on fake managers over real SQLite files (refused writes on
// the mock database).
#include <wallet/wallet.h>

#include <chainparams.h>
#include <key.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>

#include <lib/hex.h>
#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "mockdb.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<CWallet> MakeWallet(const std::string& name, std::unique_ptr<WalletDatabase> db,
                                    interfaces::Chain* chain = nullptr)
{
    // Built with new because make_shared cannot take a deleter. With ReleaseWallet as deleter,
    // dropping the last reference runs the release path, which the tests on the log line and on
    // the waiter depend on.
    return std::shared_ptr<CWallet>(new CWallet(chain, name, std::move(db)), ReleaseWallet);
}

// The serialized type prefix of a database key, in the form Refuse takes, so that a test can make
// the writes of one record type fail and leave the others working.
std::vector<std::byte> KeyBytes(const std::string& type)
{
    const std::string prefix{TypePrefix(type)};
    const auto bytes{Bytes(prefix)};
    // Copied into a vector of its own, since prefix ends with this function.
    return {bytes.begin(), bytes.end()};
}

// A manager that owns a fixed script set and reports it as derived.
class FakeSpkm : public ScriptPubKeyMan
{
public:
    // Registers nothing by itself: a test has to store the manager in the wallet and call Report
    // for its scripts.
    FakeSpkm(WalletStorage& storage, uint8_t id_byte, int64_t first_key = 0) : ScriptPubKeyMan{storage}, m_first_key{first_key}
    {
        // The same layout as Id(n), so a manager made with n reports the id it is stored under.
        m_id.data()[0] = id_byte;
    }
    uint256 GetID() const override { return m_id; }
    int64_t GetTimeFirstKey() const override { return m_first_key; }
    // Looks at m_mine alone. The wallet hears of scripts through Report, so the two can be made to
    // disagree on purpose.
    bool IsMine(const CScript& script) const override { return m_mine.count(script) > 0; }
    bool HaveCryptedKeys() const override { return m_crypted; }
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript&) const override
    {
        // An empty provider for whatever script. A result that is not null shows that the wallet
        // picked a manager, not that the script can be solved.
        return std::make_unique<FlatSigningProvider>();
    }
    // The call a manager makes on its storage after deriving scripts. It is how the wallet learns
    // which managers to ask about a script.
    void Report(const std::set<CScript>& scripts) { m_storage.TopUpCallback(scripts, this); }

    uint256 m_id;
    int64_t m_first_key;
    // Public, so a test can change what the manager claims after the wallet has already recorded
    // its scripts.
    std::set<CScript> m_mine;
    bool m_crypted{false};
};

uint256 Id(uint8_t n)
{
    uint256 id;
    id.data()[0] = n;
    return id;
}

// One script for each n, with no key behind it. Ownership is decided by set membership here, so
// nothing has to be spendable.
CScript Script(uint8_t n) { return CScript() << OP_RETURN << std::vector<unsigned char>{n}; }

class WalletTest : public testlib::SigningContextTest
{
protected:
    // The chain parameters are chosen before a test body creates its first wallet.
    void SetUp() override { SelectParams(ChainType::REGTEST); }
    // A wallet on a real database file below m_dir. Two calls with the same name open the same
    // path, so the first wallet must be gone by then.
    std::shared_ptr<CWallet> SqliteWallet(const std::string& name = "w1")
    {
        return MakeWallet(name, OpenWallet(m_dir.path() / fs::PathFromUtf8(name)));
    }
    // A member, so it outlives the wallets local to a test body, and the files are closed before
    // the directory is removed.
    testlib::TempDir m_dir;
};

TEST_F(WalletTest, ConstructionSetsTheDefaultsAndWritesNothing)
{
    auto db{std::make_unique<MockableDatabase>()};
    // Taken before the database moves into the wallet. The pointer stays valid for as long as the
    // wallet owns it.
    auto* records{&db->m_records};
    // Read on both sides of the construction, because the resubmit time is drawn from the clock in
    // between.
    const auto before{NodeClock::now()};
    auto w{MakeWallet("", std::move(db))};
    const auto after{NodeClock::now()};
    EXPECT_TRUE(records->empty());

    LOCK(w->m_wallet_mutex);
    // The largest int64: no birth time known yet, and whatever a manager reports later is earlier.
    EXPECT_EQ(w->GetBirthTime(), 9223372036854775807);
    EXPECT_EQ(w->m_last_block_processed_height, -1);
    EXPECT_TRUE(w->m_last_block_processed_hash.IsNull());
    EXPECT_EQ(w->m_tx_confirm_target, 6u);
    EXPECT_EQ(w->m_key_pool_target, 1000);
    EXPECT_EQ(w->m_address_type, OutputType::BECH32);
    EXPECT_FALSE(w->m_change_type.has_value());
    EXPECT_EQ(w->m_max_tx_fee, 10000000);
    EXPECT_EQ(w->m_min_tx_fee, CFeeRate{1000});
    EXPECT_EQ(w->m_discard_fee_rate, CFeeRate{10000});
    EXPECT_EQ(w->m_consolidate_fee_rate, CFeeRate{10000});
    EXPECT_EQ(w->m_fallback_fee_rate, CFeeRate{0});
    EXPECT_TRUE(w->m_fallback_fee_enabled);
    EXPECT_FALSE(w->m_broadcast_transactions);
    EXPECT_TRUE(w->m_spend_unconfirmed_change);
    EXPECT_TRUE(w->m_signal_replaceable);
    EXPECT_EQ(w->m_max_partial_spend_fee, 0);
    EXPECT_EQ(w->GetWalletFlags(), 0u);
    EXPECT_FALSE(w->HasMasterKeys());
    // The delay is random between 12 and 36 hours. The lower bound counts from before construction
    // and the upper from after it, so a slow run cannot break either.
    EXPECT_GE(w->m_next_resubmit, before + 12h);
    EXPECT_LT(w->m_next_resubmit, after + 36h);
}

TEST_F(WalletTest, DisplayNameAndReleaseLogLine)
{
    struct Case {
        std::string name, display, line;
    };
    // The bracketed prefix uses the display name, while the message itself prints the raw name.
    // For the unnamed wallet nothing stands between "wallet " and the dots.
    const Case cases[]{{"w1", "w1", "[w1] Releasing wallet w1.."}, {"", "default wallet", "[default wallet] Releasing wallet .."}};
    for (const auto& c : cases) {
        testlib::LogCapture log;
        auto w{MakeWallet(c.name, std::make_unique<MockableDatabase>())};
        EXPECT_EQ(w->GetDisplayName(), c.display);
        // The last reference, so ReleaseWallet runs here, inside the life of the log capture.
        w.reset();
        const std::string lines{log.Take()};
        EXPECT_NE(lines.find(c.line + "\n"), std::string::npos) << lines;
    }
}

// The process-wide logger writing to a debug file under a rate limiter of
// max_bytes per location; back to buffering, unlimited, afterwards.
class RateLimitedLog
{
public:
    RateLimitedLog(const fs::path& file, uint64_t max_bytes) : m_file{file}
    {
        auto& logger{LogInstance()};
        logger.m_print_to_console = false;
        logger.m_print_to_file = true;
        // Path and file flag must be set before StartLogging, which opens the file.
        logger.m_file_path = file;
        EXPECT_TRUE(logger.StartLogging());
        // The window is an hour long, so a budget that is used up is not refilled while the test
        // runs.
        logger.SetRateLimiting(std::make_shared<VeltrixLog::LogRateLimiter>(max_bytes, 3600s));
    }
    ~RateLimitedLog()
    {
        // Undone in this order: the limiter goes first, then the logger is disconnected, and its
        // file settings are cleared last. The logger is shared by the whole process, so later
        // tests would inherit whatever is left here.
        auto& logger{LogInstance()};
        logger.SetRateLimiting(nullptr);
        logger.Disconnect();
        logger.m_print_to_file = false;
        logger.m_file_path.clear();
    }
    std::string File() const { return testlib::ReadText(m_file); }

private:
    const fs::path m_file;
};

// Every call site of the wallet's and its managers' log helpers has a budget
// of its own: a busy line does not silence the others.
TEST_F(WalletTest, LogHelpersAreRateLimitedPerCallSite)
{
    auto w{MakeWallet("w1", std::make_unique<MockableDatabase>())};
    // Not stored in the wallet. It needs the wallet merely as its storage, which supplies the name
    // in the log prefix.
    FakeSpkm spkm{*w, 1};
    const std::string filler(100, 'x');
    std::string file;
    int wallet_line, manager_line;
    {
        // A 120-byte line fits the budget once; the second runs over it and
        // is the last that site writes.
        RateLimitedLog log{m_dir.path() / "debug.log", 200};
        // The prefix "[w1] wallet busy 0 " has 19 characters, and with the filler and the newline
        // that makes 120. Two lines come to 240, over the budget of 200. The loop has to stay on
        // one line, since the limiter tells sites apart by file and line.
        for (int i = 0; i < 3; ++i) w->WalletLogPrintf("wallet busy %d %s", i, filler);
        // Must stay directly below the loop, as the line number is counted back from here.
        wallet_line = __LINE__ - 1;
        w->WalletLogPrintf("wallet quiet");
        for (int i = 0; i < 3; ++i) spkm.WalletLogPrintf("manager busy %d %s", i, filler);
        manager_line = __LINE__ - 1;
        spkm.WalletLogPrintf("manager quiet");
        // Read while the limiter scope is still open. Only the string is used after the logger has
        // been reset.
        file = log.File();
    }
    for (const char* line :
         {"[w1] wallet busy 1 ", "[w1] wallet quiet\n", "[w1] manager busy 1 ", "[w1] manager quiet\n"}) {
        EXPECT_NE(file.find(line), std::string::npos) << line << " missing from\n" << file;
    }
    for (const char* line : {"wallet busy 2", "manager busy 2"}) {
        EXPECT_EQ(file.find(line), std::string::npos) << line << " in\n" << file;
    }
    for (const int line : {wallet_line, manager_line}) {
        // The notice names the file, line and function of the silenced site. TestBody is the
        // function into which googletest puts a test's code.
        const std::string site{"Excessive logging detected from " + std::string{__FILE__} + ":" + std::to_string(line) +
                               " (TestBody)"};
        EXPECT_NE(file.find(site), std::string::npos) << site << " missing from\n" << file;
    }
}

TEST_F(WalletTest, ReleaseWakesAWaiterForItsNameOnly)
{
    auto w{MakeWallet("waited", std::make_unique<MockableDatabase>())};
    {
        LOCK(g_releasing_wallets_mutex);
        g_releasing_wallets.insert("waited");
        // A second name that is not being released, to show that the release takes out its own
        // name and leaves the rest.
        g_releasing_wallets.insert("other");
    }
    auto waiter{std::async(std::launch::async, [] {
        std::unique_lock lock{g_releasing_wallets_mutex};
        // The condition is tested before sleeping. If the release comes before this thread gets
        // here, the name is gone already and no wake-up is missed.
        g_wallet_released_cv.wait(lock, [] { return g_releasing_wallets.count("waited") == 0; });
        return g_releasing_wallets.count("other");
    })};
    w.reset();
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1u);
    LOCK(g_releasing_wallets_mutex);
    // The set is global, so the leftover name must not reach other tests.
    g_releasing_wallets.erase("other");
}

TEST_F(WalletTest, TipNotificationStoresTheTime)
{
    auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
    SetMockTime(1700000000);
    w->updatedBlockTip();
    // Back to the real clock before anything is checked, so a failure cannot leave the mock time
    // behind.
    SetMockTime(0);
    EXPECT_EQ(w->m_tip_received_time, 1700000000);
}

TEST_F(WalletTest, AddWalletTwiceKeepsOneEntry)
{
    WalletContext context;
    auto w{SqliteWallet()};
    int availability{0};
    // Connected before the first call, so the signal sent while the wallet is added is seen as
    // well.
    w->NotifyAddressAvailabilityChanged.connect([&] { ++availability; });
    EXPECT_TRUE(AddWallet(context, w));
    EXPECT_FALSE(AddWallet(context, w));
    EXPECT_EQ(context.wallets.size(), 1u);
    // The refused second call sends no signal.
    EXPECT_EQ(availability, 1);
    // Drops the context's reference, which leaves w as the owner that releases the wallet.
    context.wallets.clear();
}

TEST(WalletDeathTest, UnloadSubscriberLeftAtDestruction)
{
    // The block runs in a child process, which is expected to die on an assertion about the
    // subscriber that is still connected. The pattern is a regular expression matched against what
    // the child prints.
    EXPECT_DEATH(
        {
            auto w{MakeWallet("w", std::make_unique<MockableDatabase>())};
            w->NotifyUnload.connect([] {});
            w.reset();
        },
        "NotifyUnload.empty\\(\\)");
}

TEST_F(WalletTest, BirthTimeTakesTheEarliestManagerAndOnlyActiveOnesAreConnected)
{
    // The same two times in both orders: the result must be the minimum, not the first or the last
    // value stored.
    for (const auto& order : {std::pair<int64_t, int64_t>{500, 300}, {300, 500}}) {
        auto w{SqliteWallet()};
        LOCK(w->m_wallet_mutex);
        w->StoreScriptPubKeyMan(Id(1), std::make_unique<FakeSpkm>(*w, 1, order.first));
        w->StoreScriptPubKeyMan(Id(2), std::make_unique<FakeSpkm>(*w, 2, order.second));
        EXPECT_EQ(w->GetBirthTime(), 300);
    }

    auto w{SqliteWallet("w2")};
    WalletContext context;
    LOCK(w->m_wallet_mutex);
    w->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
    auto active{std::make_unique<FakeSpkm>(*w, 1, 1000)};
    auto idle{std::make_unique<FakeSpkm>(*w, 2, 1000)};
    // Ownership moves into the wallet below, so raw pointers are kept for raising the signals
    // later.
    auto* active_ptr{active.get()};
    auto* idle_ptr{idle.get()};
    w->StoreScriptPubKeyMan(Id(1), std::move(active));
    w->StoreScriptPubKeyMan(Id(2), std::move(idle));
    // Has to come before AddWallet, which connects the wallet to the managers that are active at
    // that moment.
    w->LoadActiveScriptPubKeyMan(active_ptr->GetID(), OutputType::BECH32, false);
    ASSERT_TRUE(AddWallet(context, w));
    int availability{0};
    // Connected after AddWallet, whose own signal would otherwise add one to the count.
    w->NotifyAddressAvailabilityChanged.connect([&] { ++availability; });
    // 100 is earlier than the present 1000, so it would lower the birth time if the idle manager
    // were connected.
    idle_ptr->NotifyKeyBirthTimeChanged(idle_ptr, 100);
    idle_ptr->NotifyAddressAvailabilityChanged();
    EXPECT_EQ(w->GetBirthTime(), 1000);
    EXPECT_EQ(availability, 0);
    // The connected manager's report goes through: 1000 becomes 200, and its availability signal
    // is passed on to the wallet's subscribers.
    active_ptr->NotifyKeyBirthTimeChanged(active_ptr, 200);
    active_ptr->NotifyAddressAvailabilityChanged();
    EXPECT_EQ(w->GetBirthTime(), 200);
    EXPECT_EQ(availability, 1);
    // A later time never raises it.
    active_ptr->NotifyKeyBirthTimeChanged(active_ptr, 400);
    EXPECT_EQ(w->GetBirthTime(), 200);
    context.wallets.clear();
}

// --- flags ------------------------------------------------------------------

TEST_F(WalletTest, LoadWalletFlagsRefusesUntoleratedBits)
{
    struct Case {
        uint64_t word;
        bool loads;
    };
    // An unknown bit in the lower half of the word is tolerated, up to bit 31 (0x80000000). An
    // unknown bit in the upper half, such as 36 or 63, refuses the load.
    const Case cases[]{{0x8, true}, {0x1000000000, false}, {KNOWN_WALLET_FLAGS, true}, {0x80000000, true},
                       {0x8000000000000000, false}};
    for (const auto& c : cases) {
        auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
        // A first word that differs from all the cases, so a refused load can be seen to leave it
        // in place.
        ASSERT_TRUE(w->LoadWalletFlags(0x4));
        EXPECT_EQ(w->LoadWalletFlags(c.word), c.loads) << std::hex << c.word;
        EXPECT_EQ(w->GetWalletFlags(), c.loads ? c.word : 0x4) << std::hex << c.word;
    }
    // Bits 0 to 2 and 32 to 35, seven flags in all.
    EXPECT_EQ(KNOWN_WALLET_FLAGS, 0xF00000007u);
}

TEST_F(WalletTest, InitWalletFlagsWritesBeforeItStores)
{
    auto db{std::make_unique<MockableDatabase>()};
    auto* mock{db.get()};
    // Set up before the database moves into the wallet. The mock pointer is used again below to
    // lift the refusal.
    mock->Refuse(MockCall::WRITE, KeyBytes("flags"));
    auto w{MakeWallet("", std::move(db))};
    try {
        w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "InitWalletFlags: writing wallet flags failed");
    }
    // The write comes first, so memory stays at zero when it fails, and the same call can be made
    // again. SetWalletFlag works the other way round, as
    // RefusedFlagWriteThrowsAndMemoryKeepsTheChange shows.
    EXPECT_EQ(w->GetWalletFlags(), 0u);
    mock->Allow(MockCall::WRITE);
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    EXPECT_EQ(w->GetWalletFlags(), WALLET_FLAG_DESCRIPTORS);
}

TEST_F(WalletTest, SetAndUnsetWriteTheWholeWord)
{
    auto db{std::make_unique<MockableDatabase>()};
    auto* records{&db->m_records};
    auto w{MakeWallet("", std::move(db))};
    const std::string key{TypePrefix("flags")};
    // Gives the flag record as hex, or "absent", so a write that did not happen differs from one
    // that stored zero.
    auto stored = [&] {
        const auto it{records->find(SerializeData(Bytes(key).begin(), Bytes(key).end()))};
        return it == records->end() ? std::string{"absent"} : HexStr(MakeUCharSpan(it->second));
    };
    // An unknown but tolerated bit. It must still be there in each word written below.
    ASSERT_TRUE(w->LoadWalletFlags(0x8));
    w->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    // Eight bytes, least significant first: 0x8 from the load plus 0x1 from the flag gives 09.
    EXPECT_EQ(stored(), "0900000000000000");
    w->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(stored(), "0800000000000000");
    // Clearing a flag that is not set still writes.
    records->clear();
    w->UnsetWalletFlag(WALLET_FLAG_BLANK);
    EXPECT_EQ(stored(), "0800000000000000");
}

TEST_F(WalletTest, RefusedFlagWriteThrowsAndMemoryKeepsTheChange)
{
    struct Case {
        bool set;
        const char* error;
    };
    for (const Case c : {Case{true, "SetWalletFlagWithDB: writing wallet flags failed"},
                         Case{false, "UnsetWalletFlagWithDB: writing wallet flags failed"}}) {
        auto db{std::make_unique<MockableDatabase>()};
        db->Refuse(MockCall::WRITE, KeyBytes("flags"));
        auto w{MakeWallet("", std::move(db))};
        // Each case starts from the opposite of what it asks for, so the check at the end can tell
        // a changed word from an untouched one.
        ASSERT_TRUE(w->LoadWalletFlags(c.set ? uint64_t{0} : uint64_t{WALLET_FLAG_AVOID_REUSE}));
        try {
            if (c.set) {
                w->SetWalletFlag(WALLET_FLAG_AVOID_REUSE);
            } else {
                w->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
            }
            FAIL() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // Memory is changed before the write is tried, so after the exception the wallet runs with
        // the new flag while the database lacks it.
        EXPECT_EQ(w->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE), c.set);
    }
}

TEST_F(WalletTest, FlagQueries)
{
    auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
    ASSERT_TRUE(w->LoadWalletFlags(WALLET_FLAG_BLANK));
    // The query masks the word and asks whether something is left, so with an empty mask the
    // answer is false.
    EXPECT_FALSE(w->IsWalletFlagSet(0));
    // One matching bit is enough: BLANK is set and AVOID_REUSE is not, yet the answer is true. A
    // caller who needs several flags at once must ask for each separately.
    EXPECT_TRUE(w->IsWalletFlagSet(WALLET_FLAG_BLANK | WALLET_FLAG_AVOID_REUSE));
    EXPECT_FALSE(w->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE));
    EXPECT_TRUE(w->CanGrindLowR());
    // With every other known flag set the answer stays true, so disabled private keys are the one
    // flag that matters here.
    ASSERT_TRUE(w->LoadWalletFlags(KNOWN_WALLET_FLAGS & ~WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    EXPECT_TRUE(w->CanGrindLowR());
    ASSERT_TRUE(w->LoadWalletFlags(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    EXPECT_FALSE(w->CanGrindLowR());
}

TEST(WalletFlagTablesTest, NamesCaveatsAndListing)
{
    ASSERT_EQ(WalletFlagNames::NAME_BY_FLAG.size(), 7u);
    ASSERT_EQ(WalletFlagNames::FLAG_BY_NAME.size(), 7u);
    uint64_t all{0};
    for (const auto& [flag, name] : WalletFlagNames::NAME_BY_FLAG) {
        // Together with the equal sizes this shows that the two tables are inverses of each other.
        // A flag added to one of them alone fails here.
        EXPECT_EQ(WalletFlagNames::FLAG_BY_NAME.at(name), flag) << name;
        all |= flag;
    }
    // The table covers the known mask exactly, with no flag lacking a name and no name for an
    // unknown bit.
    EXPECT_EQ(all, KNOWN_WALLET_FLAGS);
    EXPECT_EQ(WalletFlagNames::FLAG_BY_NAME.at("descriptor_wallet"), 0x400000000u);
    EXPECT_EQ(WalletFlagNames::FLAG_BY_NAME.at("external_signer"), 0x800000000u);
    // Listed from the lowest bit up: 0, 3, 34, 40. Bits without a name are given by their
    // position, in the upper half too.
    EXPECT_EQ(ListWalletFlags(0x8 | WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_DESCRIPTORS | (1ULL << 40)),
              (std::vector<std::string>{"avoid_reuse", "unknown_flag_3", "descriptor_wallet", "unknown_flag_40"}));
}

// --- lock state and master keys ---------------------------------------------

TEST_F(WalletTest, LockStates)
{
    struct Case {
        const char* state;
        bool master_key;
        bool unlocked;
        bool has_master_keys, locked;
    };
    const Case cases[]{{"not encrypted", false, false, false, false},
                       {"encrypted and locked", true, false, true, true},
                       {"encrypted and unlocked", true, true, true, false}};
    for (const auto& c : cases) {
        auto w{MakeWallet("", std::make_unique<MockableDatabase>())};
        LOCK(w->m_wallet_mutex);
        // An empty record is enough: the wallet counts as encrypted as soon as a master key is
        // present, whatever it contains.
        if (c.master_key) w->LoadMasterKey(1, CMasterKey{});
        // The key is put in place directly, without a passphrase or a derivation.
        if (c.unlocked) w->m_master_key_material.assign(32, 0x11);
        EXPECT_EQ(w->HasMasterKeys(), c.has_master_keys) << c.state;
        EXPECT_EQ(w->IsLocked(), c.locked) << c.state;
        // Neither 0 nor 32, so a callback that was not run would show. In the two states without a
        // key it is still called, with an empty one.
        size_t seen{99};
        EXPECT_TRUE(w->WithEncryptionKey([&](const CKeyingMaterial& key) {
            seen = key.size();
            return true;
        }));
        EXPECT_EQ(seen, c.unlocked ? 32u : 0u) << c.state;
    }
}

TEST_F(WalletTest, HaveCryptedKeysAsksTheManagers)
{
    auto w{SqliteWallet()};
    LOCK(w->m_wallet_mutex);
    EXPECT_FALSE(w->HaveCryptedKeys());
    auto plain{std::make_unique<FakeSpkm>(*w, 1)};
    auto crypted{std::make_unique<FakeSpkm>(*w, 2)};
    crypted->m_crypted = true;
    w->StoreScriptPubKeyMan(Id(1), std::move(plain));
    // A manager without encrypted keys does not change the answer; a single one with them does.
    EXPECT_FALSE(w->HaveCryptedKeys());
    w->StoreScriptPubKeyMan(Id(2), std::move(crypted));
    EXPECT_TRUE(w->HaveCryptedKeys());
}

// A clock that advances by the given steps, one per reading after the first.
MasterKeyClock SteppingClock(std::vector<std::chrono::nanoseconds> steps)
{
    // Shared, because copies of the clock must go on from the same state. The pair holds the
    // present time and the number of readings so far.
    auto state{std::make_shared<std::pair<std::chrono::nanoseconds, size_t>>(0ns, 0)};
    return [state, steps] {
        // Saved before the step, so a step shows up in the next reading. Steps of 50 ms and 100 ms
        // give the readings 0, 50, 50 and 150 ms.
        const auto now{state->first};
        // Readings come in pairs: start, then end of one derivation.
        if (state->second % 2 == 0 && state->second / 2 < steps.size()) state->first += steps[state->second / 2];
        ++state->second;
        return now;
    };
}

TEST(MasterKeyTest, IterationCountFollowsTheMeasurements)
{
    struct Case {
        uint32_t start;
        std::chrono::nanoseconds first, second;
        uint32_t count;
    };
    // The count is half of I2, so the first case gives 50000 and the second 45000. In the last
    // two, 25000 rounds took longer than the 100 ms aimed at, and the scaled count falls below the
    // floor of 25000.
    const Case cases[]{
        // I1 = 25000 × 100 ms / 50 ms = 50000; I2 = 50000 + 50000 × 100 / 100 = 100000.
        {25000, 50ms, 100ms, 50000},
        // I1 = 40000; I2 = 40000 + 40000 × 100 / 80 = 90000.
        {20000, 50ms, 80ms, 45000},
        // Measurements below 25000 give exactly 25000.
        {25000, 200ms, 200ms, 25000},
        {25000, 1000ms, 1000ms, 25000},
    };
    const SecureString passphrase{"correct horse"};
    CKeyingMaterial plain(32, 0x5a);
    for (const auto& c : cases) {
        CMasterKey record;
        record.vchKeySalt.assign(8, 0x42);
        record.nDeriveIterations = c.start;
        // The final count is written back into the record, replacing the start value.
        ASSERT_TRUE(EncryptMasterKey(passphrase, plain, record, SteppingClock({c.first, c.second})));
        EXPECT_EQ(record.nDeriveIterations, c.count) << c.first.count();
        CKeyingMaterial out;
        // Decryption reads the count from the record, so success shows that the key was encrypted
        // with the count that was stored.
        ASSERT_TRUE(DecryptMasterKey(passphrase, record, out));
        EXPECT_EQ(out, plain);
        CKeyingMaterial wrong;
        // Salt, key and clock are fixed, so this outcome is the same in every run.
        EXPECT_FALSE(DecryptMasterKey("incorrect horse", record, wrong));
    }
}

TEST(MasterKeyTest, ScaleIsFiniteAndClampedForTinyDurations)
{
    struct Case {
        uint32_t count;
        std::chrono::nanoseconds elapsed;
        uint32_t scaled;
    };
    // The count is multiplied by 100 ms in nanoseconds and divided by the time taken, rounding
    // down: 4294967295 rounds in 200 ms give 2147483647. Results above the uint32 range are cut to
    // its maximum, not wrapped.
    const Case cases[]{
        {25000, 0ns, 4294967295u},          // zero counts as 1 ns: 2.5e12, clamped
        {25000, 1ns, 4294967295u},
        {25000, 600ns, 4166666666u},        // 25000 × 1e8 / 600, just inside
        {4294967295u, 100ms, 4294967295u},  // the product needs 64 bits
        {4294967295u, 200ms, 2147483647u},
        {25000, -5ns, 4294967295u},         // a clock that went back
        {25000, 100ms, 25000},
    };
    for (const auto& c : cases) EXPECT_EQ(ScaleDeriveIterations(c.count, c.elapsed), c.scaled) << c.elapsed.count();
}

// Known answer, from Python's hashlib (SHA-512 rounds) and cryptography
// (AES-256-CBC, PKCS#7): master key 00..1f, salt 0102030405060708,
// passphrase "veltrix test passphrase", 25000 rounds.
TEST(MasterKeyTest, KnownAnswerRecordDecrypts)
{
    CMasterKey record;
    record.vchKeySalt = ParseHex("0102030405060708");
    record.nDeriveIterations = 25000;
    // 48 bytes: the 32 of the key and a full block of padding, which PKCS#7 adds when the data
    // already ends on a block boundary.
    record.vchEncryptedKey = ParseHex("a4e1eeaf98daa3a9f55c21406953775f8ff87a39ad43a5d4f0997d7f49d0dab6"
                                      "025ddab12337302b8662d00e57e72405");
    CKeyingMaterial key;
    ASSERT_TRUE(DecryptMasterKey("veltrix test passphrase", record, key));
    const auto expected{ParseHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")};
    EXPECT_EQ(std::vector<unsigned char>(key.begin(), key.end()), expected);
    // The last letter differs by one, which is enough for the decryption to fail.
    EXPECT_FALSE(DecryptMasterKey("veltrix test passphrasf", record, key));
}

// --- ownership -----------------------------------------------------------------

class OwnershipTest : public WalletTest
{
protected:
    void SetUp() override
    {
        WalletTest::SetUp();
        auto db{std::make_unique<MockableDatabase>()};
        // Kept so that a test can compare the stored records before and after a call.
        m_records = &db->m_records;
        m_wallet = MakeWallet("w1", std::move(db));
        LOCK(m_wallet->m_wallet_mutex);
        m_wallet->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
        auto a{std::make_unique<FakeSpkm>(*m_wallet, 1)};
        auto b{std::make_unique<FakeSpkm>(*m_wallet, 2)};
        m_a = a.get();
        m_b = b.get();
        // Stored but neither active nor reported, so each test decides which scripts and roles the
        // two managers get.
        m_wallet->StoreScriptPubKeyMan(Id(1), std::move(a));
        m_wallet->StoreScriptPubKeyMan(Id(2), std::move(b));
    }
    std::shared_ptr<CWallet> m_wallet;
    MockableData* m_records{nullptr};
    // Owned by the wallet. The pointer is dead once another manager has been stored under the same
    // id.
    FakeSpkm* m_a{nullptr};
    FakeSpkm* m_b{nullptr};
};

TEST_F(OwnershipTest, OnlyReportedScriptsAreMine)
{
    LOCK(m_wallet->m_wallet_mutex);
    const CScript unreported{Script(1)}, shared{Script(2)}, unknown{Script(3)};
    // a could sign for it, but never reported it.
    m_a->m_mine = {unreported, shared};
    m_b->m_mine = {shared};
    m_a->Report({shared});
    m_b->Report({shared});
    // The wallet asks only the managers recorded for a script. Nobody was recorded for this one,
    // so m_a is not asked, although it would say yes.
    EXPECT_FALSE(m_wallet->IsMine(unreported));
    EXPECT_TRUE(m_wallet->IsMine(shared));
    m_a->m_mine.clear();
    // Listed for both: the second says yes.
    EXPECT_TRUE(m_wallet->IsMine(shared));
    // The record keeps both managers even though m_a no longer claims the script. It follows the
    // reports and not the present answers.
    EXPECT_EQ(m_wallet->GetScriptPubKeyMansForScript(shared), (std::set<ScriptPubKeyMan*>{m_a, m_b}));
    EXPECT_NE(m_wallet->GetSolvingProvider(shared), nullptr);
    EXPECT_TRUE(m_wallet->GetScriptPubKeyMansForScript(unknown).empty());
    EXPECT_EQ(m_wallet->GetSolvingProvider(unknown), nullptr);
    EXPECT_FALSE(m_wallet->IsMine(unknown));
    // A descriptor wallet has no legacy manager, and the create variant does not make one either.
    EXPECT_EQ(m_wallet->FindLegacyDataSPKM(), nullptr);
    EXPECT_EQ(m_wallet->GetOrCreateLegacyDataSPKM(), nullptr);
}

// Replacing a manager under its id leaves no pointer to the destroyed one.
TEST_F(OwnershipTest, ReplacedManagerLeavesNoDanglingPointer)
{
    LOCK(m_wallet->m_wallet_mutex);
    const CScript script{Script(5)};
    m_a->m_mine = {script};
    m_a->Report({script});
    // Gives the wallet a second place, besides the script record, that points at the manager about
    // to be destroyed.
    m_wallet->LoadActiveScriptPubKeyMan(m_a->GetID(), OutputType::BECH32, false);
    auto replacement{std::make_unique<FakeSpkm>(*m_wallet, 1)};
    auto* fresh{replacement.get()};
    fresh->m_mine = {script};
    // The old manager is destroyed here, and m_a must not be used from this point on.
    m_wallet->StoreScriptPubKeyMan(Id(1), std::move(replacement));
    // The active role passes to the replacement, as it has the same id.
    EXPECT_EQ(m_wallet->FindActiveScriptPubKeyMan(OutputType::BECH32, false), fresh);
    // The script record is dropped and not handed over. The new manager claims the script already
    // but has to report it before the wallet counts it as its own.
    EXPECT_TRUE(m_wallet->GetScriptPubKeyMansForScript(script).empty());
    EXPECT_FALSE(m_wallet->IsMine(script));
    fresh->Report({script});
    EXPECT_TRUE(m_wallet->IsMine(script));
}

TEST_F(OwnershipTest, OutpointsAndOwnedOutputs)
{
    LOCK(m_wallet->m_wallet_mutex);
    const CScript mine{Script(7)}, other{Script(8)};
    m_a->m_mine = {mine};
    m_a->Report({mine});
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    // Index 0 is foreign, 1 and 2 are the wallet's. The values differ, so a lookup can be told by
    // its amount.
    mtx.vout = {CTxOut{1, other}, CTxOut{2, mine}, CTxOut{3, mine}};
    const CTransactionRef tx{std::make_shared<const CTransaction>(mtx)};
    // Put straight into the map, because the outpoint queries look the transaction up by its txid.
    auto& wtx{m_wallet->mapWallet.emplace(tx->GetHash(), CWalletTx{tx, TxStateInactive{}}).first->second};
    const Txid txid{tx->GetHash()};
    EXPECT_TRUE(m_wallet->IsMine(*tx));
    EXPECT_FALSE(m_wallet->IsMine(COutPoint{txid, 0}));
    EXPECT_TRUE(m_wallet->IsMine(COutPoint{txid, 2}));
    // One past the last output: the answer is no, not an error. An unknown txid is answered the
    // same way.
    EXPECT_FALSE(m_wallet->IsMine(COutPoint{txid, 3}));
    EXPECT_FALSE(m_wallet->IsMine(COutPoint{Txid{}, 1}));

    m_wallet->RecordOwnedOutputs(wtx);
    // A second recording of the same transaction must not add to the two outputs already there.
    m_wallet->RecordOwnedOutputs(wtx);
    EXPECT_EQ(m_wallet->m_owned_outputs.size(), 2u);
    const auto found{m_wallet->FindOwnedOutput(COutPoint{txid, 2})};
    ASSERT_TRUE(found);
    EXPECT_EQ(found->txout.nValue, 3);
    EXPECT_FALSE(m_wallet->FindOwnedOutput(COutPoint{txid, 0}));
}

// --- activation ------------------------------------------------------------------

TEST_F(OwnershipTest, ActivationSidesAndDeactivation)
{
    LOCK(m_wallet->m_wallet_mutex);
    int availability{0};
    m_wallet->NotifyAddressAvailabilityChanged.connect([&] { ++availability; });

    m_wallet->AddActiveScriptPubKeyMan(m_a->GetID(), OutputType::BECH32, false);
    // For one type a manager is active on one side at a time. Making m_a the internal one takes it
    // off the external side, which is then empty.
    m_wallet->AddActiveScriptPubKeyMan(m_a->GetID(), OutputType::BECH32, true);
    EXPECT_EQ(m_wallet->FindActiveScriptPubKeyMan(OutputType::BECH32, false), nullptr);
    EXPECT_EQ(m_wallet->FindActiveScriptPubKeyMan(OutputType::BECH32, true), m_a);

    m_wallet->AddActiveScriptPubKeyMan(m_b->GetID(), OutputType::BECH32, false);
    EXPECT_EQ(m_wallet->FindActiveScriptPubKeyMan(OutputType::BECH32, false), m_b);
    EXPECT_EQ(m_wallet->FindActiveScriptPubKeyMan(OutputType::BECH32, true), m_a);
    EXPECT_EQ(m_wallet->CollectActiveScriptPubKeyMans(), (std::set<ScriptPubKeyMan*>{m_a, m_b}));
    // One signal for each of the three activations.
    EXPECT_EQ(availability, 3);

    const MockableData before{*m_records};
    {
        testlib::LogCapture log;
        // Neither call matches: m_a is active on the internal side alone, and m_b for BECH32 and
        // not BECH32M. Records, roles and log stay as they were, but each call still sends its
        // signal, which takes the count from 3 to 5.
        m_wallet->DeactivateScriptPubKeyMan(m_a->GetID(), OutputType::BECH32, false);
        m_wallet->DeactivateScriptPubKeyMan(m_b->GetID(), OutputType::BECH32M, false);
        EXPECT_EQ(log.Take(), "");
    }
    EXPECT_EQ(*m_records, before);
    EXPECT_EQ(availability, 5);
    EXPECT_EQ(m_wallet->FindActiveScriptPubKeyMan(OutputType::BECH32, false), m_b);

    m_wallet->DeactivateScriptPubKeyMan(m_b->GetID(), OutputType::BECH32, false);
    EXPECT_EQ(m_wallet->FindActiveScriptPubKeyMan(OutputType::BECH32, false), nullptr);
    // Deactivating erases the one record that named m_b as the external manager.
    EXPECT_EQ(m_records->size(), before.size() - 1);
    // Still stored, just not active.
    EXPECT_EQ(m_wallet->FindScriptPubKeyMan(m_b->GetID()), m_b);

    // An id that is not stored throws and does not leave an empty role behind it.
    EXPECT_THROW(m_wallet->LoadActiveScriptPubKeyMan(Id(9), OutputType::LEGACY, false), std::out_of_range);
}

TEST_F(WalletTest, RefusedActiveRecordWriteLeavesTheManagerInactive)
{
    auto db{std::make_unique<MockableDatabase>()};
    // Refuses the record of the external side, the one that the activation below writes.
    db->Refuse(MockCall::WRITE, KeyBytes("activeexternalspk"));
    auto w{MakeWallet("", std::move(db))};
    LOCK(w->m_wallet_mutex);
    ASSERT_TRUE(w->LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
    auto spkm{std::make_unique<FakeSpkm>(*w, 1)};
    // Read before the move, after which spkm is empty.
    const uint256 id{spkm->GetID()};
    w->StoreScriptPubKeyMan(id, std::move(spkm));
    try {
        w->AddActiveScriptPubKeyMan(id, OutputType::LEGACY, false);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed");
    }
    // The record is written before the role is taken in memory, so a refused write leaves both
    // without the manager.
    EXPECT_EQ(w->FindActiveScriptPubKeyMan(OutputType::LEGACY, false), nullptr);
}

} // namespace
