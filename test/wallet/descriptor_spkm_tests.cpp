// The descriptor key manager over a small fake wallet: the key pool and its
// top-ups, handing out and taking back addresses, used-address detection,
// the cache loader, descriptor updates, set-up from a master key, and the
// keys with their encryption. Real SQLite files, except where a fault is
// injected through the tests' database.
#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <lib/hex.h>
#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include "mockdb.h"
#include "spkm_fixture.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Three keys in the order the manager walks them (by key id).
std::vector<CKey> ThreeKeysInIdOrder()
{
    // Fresh random keys have no order of their own, so the tests that damage keys[1] depend on the
    // sort below: it puts an intact key both before and after the damaged one on the manager's
    // walk.
    std::vector<CKey> keys{GenerateRandomKey(), GenerateRandomKey(), GenerateRandomKey()};
    std::sort(keys.begin(), keys.end(),
              [](const CKey& a, const CKey& b) { return a.GetPubKey().GetID() < b.GetPubKey().GetID(); });
    return keys;
}

// Takes the mutex for the read and returns a copy, so a caller can compare fields after the lock
// is gone. The copy is a snapshot and does not follow later hand-outs or top-ups.
WalletDescriptor DescriptorOf(const DescriptorScriptPubKeyMan& spkm)
{
    LOCK(spkm.m_desc_mutex);
    return spkm.GetWalletDescriptor();
}

// Serialises type and id as one pair, the key under which the descriptor's record is stored.
// StoredDescriptor reads through it, and the ReturnDestination test erases through it.
DataStream RecordKey(const std::string& type, const uint256& id)
{
    DataStream key;
    key << std::make_pair(type, id);
    return key;
}

size_t CountRecords(WalletDatabase& db, const std::string& type)
{
    auto batch{db.MakeBatch()};
    // Kept in a named variable declared ahead of the cursor, so the text outlives the cursor
    // whether or not the cursor copies it.
    const std::string prefix{TypePrefix(type)};
    auto cursor{batch->GetNewPrefixCursor(Bytes(prefix))};
    size_t count{0};
    // Any status other than MORE ends the loop, so a cursor failure would look like the end of the
    // data and give a low count. The streams are emptied between records because they are reused.
    for (DataStream k, v; cursor->Next(k, v) == DatabaseCursor::Status::MORE; k.clear(), v.clear()) ++count;
    return count;
}

// Compared before and after a call to show that it added or removed nothing. A record rewritten in
// place leaves the count the same, so this alone does not prove that no write took place.
size_t CountAllRecords(WalletDatabase& db)
{
    auto batch{db.MakeBatch()};
    auto cursor{batch->GetNewCursor()};
    size_t count{0};
    for (DataStream k, v; cursor->Next(k, v) == DatabaseCursor::Status::MORE; k.clear(), v.clear()) ++count;
    return count;
}

// Reads the record back through a new batch, so the result is what the database holds and not what
// a manager has in memory. An absent record gives nullopt.
std::optional<WalletDescriptor> StoredDescriptor(WalletDatabase& db, const uint256& id)
{
    DataStream value;
    if (!db.MakeBatch()->ReadKey(RecordKey(WalletRecordKeys::WALLETDESCRIPTOR, id), value)) return std::nullopt;
    WalletDescriptor stored;
    value >> stored;
    return stored;
}

// The key of a "walletdescriptor" record alone, not of the cache or key
// records whose types begin with the same text.
std::vector<std::byte> DescriptorRecordPrefix() { return TypeBytes(WalletRecordKeys::WALLETDESCRIPTOR); }

// Gives each test its own directory, SQLite wallet and storage, with a fixed master key so that
// expected scripts can be computed by path. Tests that inject faults build a MockableDatabase with
// its own FakeStorage and leave m_db alone.
class DescriptorSpkmTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        // Has to come before any key is encoded or parsed: the text prefixes of extended keys
        // depend on the chain. Regtest is also why the default descriptors use coin type 1h, the
        // second step in ScriptAt.
        SelectParams(ChainType::REGTEST);
        m_db = OpenWallet(m_dir.path());
        m_storage = std::make_unique<FakeStorage>(*m_db);
    }

    // The receiving bech32 manager of the vector-1 master key, set up as a
    // new wallet does it: in one transaction.
    std::unique_ptr<DescriptorScriptPubKeyMan> SetupBech32(FakeStorage& storage, int64_t keypool_size = 1000)
    {
        auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(storage, keypool_size)};
        WalletBatch batch{storage.GetDatabase()};
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
        // compile in a function that returns one. A failure here is recorded and the helper goes
        // on.
        EXPECT_TRUE(batch.TxnBegin());
        EXPECT_TRUE(spkm->SetupDescriptorGeneration(batch, m_master, OutputType::BECH32, /*internal=*/false));
        EXPECT_TRUE(batch.TxnCommit());
        return spkm;
    }

    // The script at index i of m/84h/1h/0h/0/*, derived without descriptors.
    CScript ScriptAt(uint32_t i) const
    {
        // The fourth step, 0, is the receiving chain and matches internal=false in SetupBech32.
        // The first three steps are hardened and need the private master key; the last two are
        // not, which lets a manager go on from a cached public key.
        const CExtKey child{DerivePath(m_master, {84 | H, 1 | H, 0 | H, 0, i})};
        return GetScriptForDestination(WitnessV0KeyHash{child.key.GetPubKey()});
    }
    CTxDestination DestAt(uint32_t i) const
    {
        // Filled by ExtractDestination from the same script that IsMine is asked about, so
        // expected addresses and expected scripts cannot drift apart.
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(ScriptAt(i), dest));
        return dest;
    }

    // A watch-only ranged descriptor of unhardened steps: expands without
    // private keys, and so works on any database.
    std::unique_ptr<DescriptorScriptPubKeyMan> WatchOnly(FakeStorage& storage, int64_t keypool_size)
    {
        // The four zeros are creation time, range start, range end and next index. The range
        // starts out empty, so nothing is derived or written until a test calls TopUp, and with a
        // pool size of 0 a test can work on keys alone.
        const WalletDescriptor wd{Parse("wpkh(" + EncodeExtPubKey(m_master.Neuter()) + "/0/*)"), 0, 0, 0, 0};
        return std::make_unique<DescriptorScriptPubKeyMan>(storage, wd, keypool_size);
    }

    // Declaration order matters: members are destroyed in reverse, so the storage goes before the
    // database it refers to, and the database is closed before its directory is removed.
    testlib::TempDir m_dir;
    std::unique_ptr<SQLiteDatabase> m_db;
    std::unique_ptr<FakeStorage> m_storage;
    const CExtKey m_master{Bip32Vector1Master()};
};

// Follows a manager from set-up through its first hand-outs, comparing three views at each stage:
// the descriptor in memory, the cached range end and the record in the file. The pool size is the
// range end less the next index.
TEST_F(DescriptorSpkmTest, FreshManagerFillsItsPoolAndHandsOutInOrder)
{
    auto spkm{SetupBech32(*m_storage)};
    EXPECT_EQ(DescriptorOf(*spkm).range_end, 1000);
    EXPECT_EQ(DescriptorOf(*spkm).next_index, 0);
    EXPECT_EQ(spkm->GetCachedRangeEnd(), 1000);
    EXPECT_EQ(spkm->GetKeyPoolSize(), 1000U);
    // The range end is exclusive: with an end of 1000 the last script known is the one at index
    // 999.
    EXPECT_TRUE(spkm->IsMine(ScriptAt(999)));
    EXPECT_FALSE(spkm->IsMine(ScriptAt(1000)));
    // Each top-up reports its new scripts to the storage in one call, so set-up leaves a single
    // entry holding all 1000.
    EXPECT_EQ(m_storage->m_callbacks.size(), 1U);
    EXPECT_EQ(m_storage->m_callbacks.back().size(), 1000U);

    // Set-up stored the descriptor, its master key and the cache of the
    // last hardened key (the rest derives from it), and took the wallet out
    // of "blank".
    const auto stored{StoredDescriptor(*m_db, spkm->GetID())};
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->range_end, 1000);
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 1U);
    EXPECT_GE(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORCACHE), 1U);
    EXPECT_FALSE(m_storage->IsWalletFlagSet(FLAG_BLANK));
    EXPECT_TRUE(m_storage->IsWalletFlagSet(FLAG_DESCRIPTORS));

    const auto first{spkm->GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(first) << util::ErrorString(first).original;
    EXPECT_EQ(*first, DestAt(0));
    // The pool is refilled on the way into a hand-out, not after it. The first call found 1000
    // positions ready, added none and used one, leaving 1000 - 1 = 999.
    EXPECT_EQ(spkm->GetKeyPoolSize(), 999U);
    EXPECT_EQ(StoredDescriptor(*m_db, spkm->GetID())->next_index, 1);

    // Starts at a value no hand-out can give, so the 1 expected below must have been written by
    // the call.
    int64_t index{-1};
    const auto second{spkm->GetReservedDestination(OutputType::BECH32, /*internal=*/false, index)};
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, DestAt(1));
    EXPECT_EQ(index, 1);
    // This call began with next index 1, so its refill raised the end to 1 + 1000 = 1001 before
    // index 1 was taken.
    EXPECT_EQ(spkm->GetCachedRangeEnd(), 1001);
    EXPECT_TRUE(spkm->IsMine(ScriptAt(1000)));
    EXPECT_EQ(StoredDescriptor(*m_db, spkm->GetID())->range_end, 1001);

    // The inner handler checks the message and throws again, so that the outer macro can check the
    // type. Without the second throw EXPECT_THROW would fail.
    EXPECT_THROW(
        {
            try {
                spkm->GetNewDestination(OutputType::LEGACY);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "GetNewDestination: Types are inconsistent. Stored type does not match type of newly generated address");
                throw;
            }
        },
        std::runtime_error);

    // A manager that already has a descriptor is left alone.
    const size_t records{CountAllRecords(*m_db)};
    WalletBatch batch{*m_db};
    // Asks for a different type and the internal chain, so acting on any of it would show. The
    // batch has no open transaction, so a write would land in the file at once and change the
    // count.
    EXPECT_FALSE(spkm->SetupDescriptorGeneration(batch, m_master, OutputType::LEGACY, /*internal=*/true));
    EXPECT_EQ(CountAllRecords(*m_db), records);
    // Index 2 is next: neither the refused legacy request nor the refused set-up used up a
    // position.
    EXPECT_EQ(*spkm->GetNewDestination(OutputType::BECH32), DestAt(2));
}

TEST_F(DescriptorSpkmTest, TopUpWithinThePoolDerivesNothingButStillReports)
{
    auto spkm{SetupBech32(*m_storage)};
    // Marking index 9 uses up 0 to 9, ten addresses, and moves the next index to 10. The top-up
    // that follows raises the end to 10 + 1000 = 1010.
    EXPECT_TRUE(spkm->MarkUnusedAddresses(ScriptAt(9)).size() == 10);
    ASSERT_EQ(DescriptorOf(*spkm).next_index, 10);
    ASSERT_EQ(DescriptorOf(*spkm).range_end, 1010);
    int emitted{0};
    // Connected after set-up and marking, so the count starts at zero for the one top-up under
    // test.
    spkm->NotifyAddressAvailabilityChanged.connect([&] { ++emitted; });
    const size_t callbacks{m_storage->m_callbacks.size()};

    // The target is 10 + 5 = 15, well below the end of 1010. A smaller request never shrinks the
    // range; the storage still gets its call, with an empty set, and the signal still fires.
    EXPECT_TRUE(spkm->TopUp(5));
    EXPECT_EQ(spkm->GetCachedRangeEnd(), 1010);
    ASSERT_EQ(m_storage->m_callbacks.size(), callbacks + 1);
    EXPECT_TRUE(m_storage->m_callbacks.back().empty());
    EXPECT_EQ(emitted, 1);
}

TEST_F(DescriptorSpkmTest, NonRangedDescriptorIsPinnedToOneIndex)
{
    const CPubKey pubkey{GenerateRandomKey().GetPubKey()};
    const std::string text{"wpkh(" + testlib::ToHex(std::string(pubkey.begin(), pubkey.end())) + ")"};
    // A stored range wider than one index is pinned back by the top-up.
    DescriptorScriptPubKeyMan spkm{*m_storage, WalletDescriptor{Parse(text), 0, 3, 7, 0}, 1000};

    EXPECT_TRUE(spkm.TopUp());
    EXPECT_EQ(DescriptorOf(spkm).range_start, 0);
    EXPECT_EQ(DescriptorOf(spkm).range_end, 1);
    EXPECT_EQ(spkm.GetCachedRangeEnd(), 1);
    EXPECT_EQ(spkm.GetScriptPubKeys().size(), 1U);
    EXPECT_TRUE(spkm.IsMine(GetScriptForDestination(WitnessV0KeyHash{pubkey})));
    EXPECT_FALSE(spkm.IsHDEnabled());
    // The one script is watched but not handed out: without a range there is no next address, so
    // the request below fails even though the cache holds a script.
    EXPECT_FALSE(spkm.CanGetAddresses());
    const auto dest{spkm.GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(dest);
    EXPECT_EQ(util::ErrorString(dest).original, "No addresses available");
}

TEST_F(DescriptorSpkmTest, ReturnDestinationGivesBackOnlyTheLastIndex)
{
    auto spkm{SetupBech32(*m_storage)};
    ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));
    int emitted{0};
    // Connected after the two hand-outs, so their own top-ups do not count.
    spkm->NotifyAddressAvailabilityChanged.connect([&] { ++emitted; });

    struct Case {
        int64_t index;
        int32_t next_index;
    };
    // Index 0 is not the last one handed out; index 1 is.
    constexpr Case cases[]{{0, 2}, {5, 2}, {1, 1}, {1, 1}};
    int expected_emits{0};
    for (const auto& c : cases) {
        // The record is written in every case: remove it and see it back.
        ASSERT_TRUE(m_db->MakeBatch()->EraseKey(RecordKey(WalletRecordKeys::WALLETDESCRIPTOR, spkm->GetID())));
        spkm->ReturnDestination(c.index, /*internal=*/false, DestAt(static_cast<uint32_t>(c.index)));
        const auto stored{StoredDescriptor(*m_db, spkm->GetID())};
        ASSERT_TRUE(stored) << c.index;
        EXPECT_EQ(stored->next_index, c.next_index) << c.index;
        // The signal fires even when nothing was given back, once per call.
        EXPECT_EQ(emitted, ++expected_emits) << c.index;
    }
    // The returned address is the next one out, so a caller must not return an address that
    // somebody has already been given.
    EXPECT_EQ(*spkm->GetNewDestination(OutputType::BECH32), DestAt(1));
}

TEST_F(DescriptorSpkmTest, UsedScriptMarksEverythingBeforeItUsed)
{
    testlib::LogCapture log;
    auto spkm{SetupBech32(*m_storage)};
    for (int i{0}; i < 3; ++i) ASSERT_TRUE(spkm->GetNewDestination(OutputType::BECH32));

    // Asked first, the destinations are told and nothing is marked.
    const size_t told_callbacks{m_storage->m_callbacks.size()};
    // Takes the same walk as MarkUnusedAddresses without the change. The next index in memory and
    // in the file and the number of callbacks are all checked to be as before.
    const auto told{spkm->DestinationsMarkedBy(ScriptAt(7))};
    EXPECT_EQ(DescriptorOf(*spkm).next_index, 3);
    EXPECT_EQ(StoredDescriptor(*m_db, spkm->GetID())->next_index, 3);
    EXPECT_EQ(m_storage->m_callbacks.size(), told_callbacks);

    // Three addresses are already out, so the next index is 3 and a use at 7 marks 3, 4, 5, 6 and
    // 7: five entries. The next index becomes 8 and the pool end 8 + 1000 = 1008.
    const auto marked{spkm->MarkUnusedAddresses(ScriptAt(7))};
    ASSERT_EQ(marked.size(), 5U);
    ASSERT_EQ(told.size(), 5U);
    for (size_t i{0}; i < told.size(); ++i) EXPECT_EQ(told[i].dest, marked[i].dest) << i;
    // After marking, index 7 lies below the next index of 8, so the same question has nothing left
    // to list.
    EXPECT_TRUE(spkm->DestinationsMarkedBy(ScriptAt(7)).empty());
    for (size_t i{0}; i < marked.size(); ++i) {
        EXPECT_EQ(marked[i].dest, DestAt(static_cast<uint32_t>(3 + i))) << i;
        EXPECT_FALSE(marked[i].internal.has_value());
    }
    EXPECT_NE(log.Take().find("[keyman] MarkUnusedAddresses: Detected a used keypool item at index 7"), std::string::npos);
    EXPECT_EQ(spkm->GetCachedRangeEnd(), 1008);
    EXPECT_EQ(StoredDescriptor(*m_db, spkm->GetID())->next_index, 8);

    // Seen again: nothing to hand out, but the pool is still topped up.
    const size_t callbacks{m_storage->m_callbacks.size()};
    EXPECT_TRUE(spkm->MarkUnusedAddresses(ScriptAt(7)).empty());
    EXPECT_EQ(m_storage->m_callbacks.size(), callbacks + 1);
    EXPECT_TRUE(spkm->MarkUnusedAddresses(ScriptAt(2)).empty());
    EXPECT_EQ(m_storage->m_callbacks.size(), callbacks + 2);

    // A script of no index of ours triggers nothing.
    EXPECT_TRUE(spkm->MarkUnusedAddresses(ScriptAt(5000)).empty());
    EXPECT_EQ(m_storage->m_callbacks.size(), callbacks + 2);
    EXPECT_EQ(*spkm->GetNewDestination(OutputType::BECH32), DestAt(8));
}

TEST_F(DescriptorSpkmTest, LockedWalletCannotDeriveBeyondItsCache)
{
    testlib::LogCapture log;
    // Hardened to the last step: every new index needs the private key.
    DescriptorScriptPubKeyMan spkm{*m_storage, WalletDescriptor{Parse("wpkh(" + EncodeExtKey(m_master) + "/0h/*h)"), 0, 0, 0, 0}, 10};
    // Must come before the top-up: both steps are hardened, and without the private key not even
    // index 0 can be derived.
    spkm.AddKey(m_master.key.GetPubKey().GetID(), m_master.key);
    const auto script_at = [&](uint32_t i) {
        return GetScriptForDestination(WitnessV0KeyHash{DerivePath(m_master, {0 | H, i | H}).key.GetPubKey()});
    };
    ASSERT_TRUE(spkm.TopUp());
    EXPECT_TRUE(spkm.IsMine(script_at(9)));
    const CKeyingMaterial master_key{RandomMasterKey()};
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.TxnBegin());
        // The manager's keys are converted and committed before the storage is switched to
        // encrypted below. From then on the manager depends on the storage for the master key.
        ASSERT_TRUE(spkm.Encrypt(master_key, &batch));
        ASSERT_TRUE(batch.TxnCommit());
    }
    m_storage->Encrypt(master_key);
    m_storage->Lock();

    // The target is 0 + 20, past the end of 10, so indexes 10 to 19 would need the key that is now
    // locked away. The failure leaves the range at 10 in the cache and in the descriptor alike.
    EXPECT_FALSE(spkm.TopUp(20));
    EXPECT_EQ(spkm.GetCachedRangeEnd(), 10);
    EXPECT_EQ(DescriptorOf(spkm).range_end, 10);
    // The cached scripts still count and are marked, the failed top-up logged.
    EXPECT_EQ(spkm.MarkUnusedAddresses(script_at(9)).size(), 10U);
    EXPECT_NE(log.Take().find("[keyman] MarkUnusedAddresses: Topping up keypool failed (locked wallet)"), std::string::npos);
    // Marking moved the next index to 10, which equals the range end, so no cached address is left
    // and none can be made. This error differs from the one for a descriptor without a range.
    const auto dest{spkm.GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(dest);
    EXPECT_EQ(util::ErrorString(dest).original, "Error: Keypool ran out, please call keypoolrefill first");

    // Unlocked, it derives again.
    m_storage->Encrypt(master_key);
    // The target counts from the next index: 10 + 20 = 30.
    EXPECT_TRUE(spkm.TopUp(20));
    EXPECT_EQ(spkm.GetCachedRangeEnd(), 30);
    EXPECT_TRUE(spkm.IsMine(script_at(29)));
}

TEST_F(DescriptorSpkmTest, LoadCacheRebuildsTheStoredRange)
{
    auto source{SetupBech32(*m_storage, /*keypool_size=*/50)};
    WalletDescriptor stored{DescriptorOf(*source)};
    const DescriptorCache cache{stored.cache};
    // The cache is taken out and handed to LoadCache separately, so the loaded manager can know no
    // more than what that call gives it.
    stored.cache = DescriptorCache{};

    // A second storage over the same database starts with no callbacks, so the entry checked below
    // can only come from the load.
    FakeStorage storage{*m_db};
    DescriptorScriptPubKeyMan loaded{storage, stored, 50};
    loaded.LoadCache(cache);
    EXPECT_EQ(loaded.GetCachedRangeEnd(), 50);
    const auto sorted = [](const ScriptPubKeySet& set) { return std::set<CScript>{set.begin(), set.end()}; };
    EXPECT_EQ(sorted(loaded.GetScriptPubKeys()), sorted(source->GetScriptPubKeys()));
    ASSERT_EQ(storage.m_callbacks.size(), 1U);
    EXPECT_EQ(storage.m_callbacks[0].size(), 50U);
    // Indexes 45 to 49: the start is included and the range end of 50 is not.
    EXPECT_EQ(loaded.GetScriptPubKeysFrom(45).size(), 5U);
    EXPECT_TRUE(loaded.GetScriptPubKeysFrom(45).contains(ScriptAt(45)));

    // Loaded without its private key, it still hands out what is cached.
    EXPECT_EQ(*loaded.GetNewDestination(OutputType::BECH32), DestAt(0));

    const CPubKey pubkey{GenerateRandomKey().GetPubKey()};
    const std::string single{"wpkh(" + testlib::ToHex(std::string(pubkey.begin(), pubkey.end())) + ")"};
    struct Case {
        WalletDescriptor descriptor;
        DescriptorCache cache;
        std::string error;
    };
    // Both ranges must fail partway through the load. In the second, range 0 to 2, index 0 loads
    // and index 1 gives the same script again; accepting it would leave one script with two
    // indexes.
    const Case cases[]{
        // The hardened steps are not in an empty cache.
        {stored, DescriptorCache{}, "Error: Unable to expand wallet descriptor from cache"},
        // A fixed key gives the same script at every index.
        {WalletDescriptor{Parse(single), 0, 0, 2, 0}, DescriptorCache{},
         "Error: Already loaded script at index 1 as being at index 0"},
    };
    for (const auto& c : cases) {
        DescriptorScriptPubKeyMan spkm{storage, c.descriptor, 50};
        try {
            spkm.LoadCache(c.cache);
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.error);
        }
    }
}

TEST_F(DescriptorSpkmTest, LoadCacheRefusesARangeNoCommandMakes)
{
    auto source{SetupBech32(*m_storage, /*keypool_size=*/5)};
    const WalletDescriptor stored{DescriptorOf(*source)};
    const DescriptorCache cache{stored.cache};
    // A hardened last step cannot be derived from a public key, so the cache alone can supply
    // these positions.
    const auto hardened{Parse("wpkh(" + EncodeExtPubKey(m_master.Neuter()) + "/0/*h)")};
    constexpr int32_t MAX{std::numeric_limits<int32_t>::max()};

    struct Case {
        std::string name;
        int32_t start, end, next;
        bool hardened;
        bool refused;
    };
    // The limit of 1000000 applies to the positions from the next index to the end. So 3000000 -
    // 2000000 passes and 3000001 - 2000000 does not. The next index may equal the end, as in "pool
    // used up", but not exceed it. The flipped bit adds 134217728 to 1000. For the hardened rows
    // the end less one must be cached: 2000000 - 1 is, 1999999 - 1 is not.
    const Case cases[]{
        {"default pool", 0, 1000, 0, false, false},
        {"pool used up", 0, 1000, 1000, false, false},
        {"largest pool", 0, 1000000, 0, false, false},
        {"one past the largest pool", 0, 1000001, 0, false, true},
        {"1000 with bit 27 flipped", 0, 134218728, 0, false, true},
        {"used positions are no pool", 0, 3000000, 2000000, false, false},
        {"one past it after use", 0, 3000001, 2000000, false, true},
        {"largest import at the top", MAX - 1000000, MAX, MAX - 1000000, false, false},
        {"negative start", -1, 1000, 0, false, true},
        {"next index before the start", 10, 1000, 9, false, true},
        {"next index past the end", 0, 1000, 1001, false, true},
        // Every hardened position is cached as it is derived: the cache
        // backs a range of any size.
        {"hardened, last position cached", 0, 2000000, 0, true, false},
        {"hardened, last position not cached", 0, 1999999, 0, true, true},
    };
    for (const auto& c : cases) {
        WalletDescriptor wd{stored};
        DescriptorCache given{cache};
        if (c.hardened) {
            wd = WalletDescriptor{hardened, 0, 0, 0, 0};
            given = DescriptorCache{};
            // The cached key is not the one this position derives to. That does not matter here:
            // the load begins at position 0, which is not cached, and fails before it gets to this
            // one.
            given.CacheDerivedExtPubKey(0, 1999999, m_master.Neuter());
        }
        wd.range_start = c.start;
        wd.range_end = c.end;
        wd.next_index = c.next;
        FakeStorage storage{*m_db};
        // An accepted range loads whole when it is short, else is
        // interrupted at its first look.
        storage.m_interrupt_from = 1;
        DescriptorScriptPubKeyMan spkm{storage, wd, 1000};
        try {
            spkm.LoadCache(given);
            EXPECT_FALSE(c.refused) << c.name;
            // Getting here means the load was not interrupted, which a longer range would have
            // been.
            EXPECT_LE(int64_t{c.end} - c.start, 1000) << c.name;
            EXPECT_EQ(spkm.GetCachedRangeEnd(), c.end) << c.name;
            continue;
        } catch (const ImpossibleRangeError& e) {
            // Refused before deriving anything.
            EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
            EXPECT_EQ(storage.m_looks.load(), 0) << c.name;
            EXPECT_EQ(spkm.GetCachedRangeEnd(), 0) << c.name;
        } catch (const LoadInterruptedError&) {
            EXPECT_FALSE(c.refused) << c.name;
            EXPECT_EQ(storage.m_looks.load(), 1) << c.name;
        } catch (const std::runtime_error& e) {
            // The hardened cache holds the last position only: accepted, the
            // range fails at its first.
            EXPECT_TRUE(c.hardened && !c.refused) << c.name << ": " << e.what();
        }
    }

    // Repeats one refused row to pin the message, which gives the three stored numbers along with
    // the descriptor.
    WalletDescriptor flipped{stored};
    flipped.range_end = 134218728;
    DescriptorScriptPubKeyMan spkm{*m_storage, flipped, 1000};
    try {
        spkm.LoadCache(cache);
        ADD_FAILURE();
    } catch (const ImpossibleRangeError& e) {
        EXPECT_EQ(std::string{e.what()}, "Descriptor " + stored.descriptor->ToString() +
                                             " has a range no wallet command makes (start 0, end 134218728, next index 0)");
    }
}

TEST_F(DescriptorSpkmTest, LongDerivationsStopWhenInterrupted)
{
    auto source{SetupBech32(*m_storage, /*keypool_size=*/1000)};
    // A pool of the default size is made whole without a look.
    EXPECT_EQ(m_storage->m_looks.load(), 0);
    WalletDescriptor stored{DescriptorOf(*source)};
    // The cache still holds the parent public key and the last step is unhardened, so the wider
    // range can be derived without a private key.
    stored.range_end = 5000;

    // The load looks every 1000 positions past the first 1000 and stops at
    // the third look.
    FakeStorage storage{*m_db};
    storage.m_interrupt_from = 3;
    DescriptorScriptPubKeyMan loaded{storage, stored, 1000};
    try {
        loaded.LoadCache(stored.cache);
        ADD_FAILURE();
    } catch (const LoadInterruptedError& e) {
        EXPECT_EQ(std::string{e.what()}, "Wallet loading was interrupted");
    }
    // The looks come at 1000, 2000 and 3000 positions. The third says stop, and the positions made
    // by then stay in the cache, so the cached end is 3000 and not 5000.
    EXPECT_EQ(storage.m_looks.load(), 3);
    EXPECT_EQ(loaded.GetCachedRangeEnd(), 3000);

    // A top-up past the stored range ends where it stopped, and says so.
    m_storage->m_interrupt_from = 1;
    // The target is 0 + 5000 and the range ends at 1000. Positions 1000 to 1999 are derived, then
    // the first look stops the work. What was made is kept and stored with an end of 2000, so that
    // memory and file agree, while the return value reports the shortfall.
    EXPECT_FALSE(source->TopUp(5000));
    EXPECT_EQ(m_storage->m_looks.load(), 1);
    EXPECT_EQ(source->GetCachedRangeEnd(), 2000);
    EXPECT_EQ(DescriptorOf(*source).range_end, 2000);
    EXPECT_EQ(StoredDescriptor(*m_db, source->GetID())->range_end, 2000);
    EXPECT_TRUE(source->IsMine(ScriptAt(1999)));
    EXPECT_FALSE(source->IsMine(ScriptAt(2000)));
    // Still interrupted, the next 1000 positions come whole.
    EXPECT_TRUE(source->TopUp(3000));
    EXPECT_EQ(m_storage->m_looks.load(), 1);
    EXPECT_EQ(source->GetCachedRangeEnd(), 3000);
}

// A script used far into a pool larger than the default tops up past the
// stored range, where an interrupt can stop it; the log says so, not that
// the wallet is locked.
TEST_F(DescriptorSpkmTest, InterruptedTopUpAfterAUsedScriptIsLoggedAsSuch)
{
    auto spkm{SetupBech32(*m_storage, /*keypool_size=*/2000)};
    // Set after set-up on purpose: a first pool of 2000 passes a look at 1000 and would itself
    // have been cut short.
    m_storage->m_interrupt_from = 1;
    testlib::LogCapture log;
    // All of 0 to 1999 are marked, so the next index is 2000 and the target 2000 + 2000 = 4000.
    // Derivation starts at 2000 and the look after 1000 positions stops it at 3000. The marked
    // addresses are still returned in full.
    EXPECT_EQ(spkm->MarkUnusedAddresses(ScriptAt(1999)).size(), 2000U);
    const std::string text{log.Take()};
    EXPECT_NE(text.find("[keyman] MarkUnusedAddresses: Topping up keypool interrupted (shutdown requested)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("locked wallet"), std::string::npos) << text;
    EXPECT_EQ(spkm->GetCachedRangeEnd(), 3000);
}

TEST_F(DescriptorSpkmTest, CacheUpgradeAddsTheLastHardenedKeyOnce)
{
    auto source{SetupBech32(*m_storage, /*keypool_size=*/5)};
    WalletDescriptor stored{DescriptorOf(*source)};
    const DescriptorCache full{stored.cache};
    ASSERT_EQ(full.GetCachedLastHardenedExtPubKeys().size(), 1U);
    // A cache written before last-hardened keys were kept.
    DescriptorCache old;
    // Copies the parent keys and leaves the last hardened key out, which is the one entry the
    // upgrade has to add.
    for (const auto& [pos, xpub] : full.GetCachedParentExtPubKeys()) old.CacheParentExtPubKey(pos, xpub);
    stored.cache = DescriptorCache{};

    constexpr uint64_t FLAG_LAST_HARDENED_XPUB_CACHED{1ULL << 2};
    struct Case {
        std::string name;
        // A reference, so both caches must outlive the table. They are declared before it in the
        // same scope.
        const DescriptorCache& cache;
        bool flag;
        bool locked;
        size_t written;
    };
    // A row writes one record if the entry is missing, the flag is clear and the private key can
    // be used. Each of the other three rows takes away one of these conditions and expects no
    // write.
    const Case cases[]{
        {"old cache", old, false, false, 1},
        {"flag set", old, true, false, 0},
        {"locked", old, false, true, 0},
        {"already upgraded", full, false, false, 0},
    };
    for (const auto& c : cases) {
        // A new wallet for each row, so the record count starts at zero and an earlier row's
        // upgrade cannot be counted again.
        testlib::TempDir dir;
        auto db{OpenWallet(dir.path())};
        FakeStorage storage{*db};
        if (c.flag) storage.m_flags |= FLAG_LAST_HARDENED_XPUB_CACHED;
        DescriptorScriptPubKeyMan spkm{storage, stored, 5};
        // Loads the cache before the upgrade, which adds to what the manager already holds.
        spkm.LoadCache(c.cache);
        if (c.locked) {
            const CKeyingMaterial master_key{RandomMasterKey()};
            // The key goes in encrypted, and the storage is then encrypted and locked, so the
            // manager holds a key that it cannot use to derive the hardened steps.
            ASSERT_TRUE(spkm.AddCryptedKey(m_master.key.GetPubKey().GetID(), m_master.key.GetPubKey(), Crypted(master_key, m_master.key)));
            storage.Encrypt(master_key);
            storage.Lock();
        } else {
            spkm.AddKey(m_master.key.GetPubKey().GetID(), m_master.key);
        }
        spkm.UpgradeDescriptorCache();
        EXPECT_EQ(CountRecords(*db, WalletRecordKeys::WALLETDESCRIPTORLHCACHE), c.written) << c.name;
    }
}

TEST_F(DescriptorSpkmTest, UpdateKeepsTheIdAndNeverNarrowsTheRange)
{
    auto spkm{SetupBech32(*m_storage)};
    WalletDescriptor current{DescriptorOf(*spkm)};
    ASSERT_EQ(current.range_end, 1000);
    // The same master key but the internal chain, and so another descriptor. Sharing keys is not
    // enough to be taken as an update.
    const WalletDescriptor other{MakeDefaultDescriptor(m_master.Neuter(), OutputType::BECH32, /*internal=*/true)};

    // Changes just the range, so a refusal can have no other cause.
    const auto with_range = [&](int32_t start, int32_t end) {
        WalletDescriptor wd{current};
        wd.range_start = start;
        wd.range_end = end;
        return wd;
    };
    struct Case {
        WalletDescriptor update;
        std::string error;
    };
    // The message shows the last index included, 999, where the stored end is the exclusive 1000.
    // An update ending at 999 therefore loses one position, and one starting at 1 loses index 0.
    // The default-made descriptor has nothing to match and gets the same refusal as a foreign one.
    const Case refused[]{
        {other, "can only update matching descriptor"},
        {WalletDescriptor{}, "can only update matching descriptor"},
        {with_range(0, 999), "new range must include current range = [0,999]"},
        {with_range(1, 1000), "new range must include current range = [0,999]"},
    };
    for (const auto& c : refused) {
        const auto res{spkm->UpdateWalletDescriptor(c.update)};
        ASSERT_FALSE(res) << c.error;
        EXPECT_EQ(util::ErrorString(res).original, c.error);
        EXPECT_EQ(spkm->GetCachedRangeEnd(), 1000);
    }

    std::optional<int64_t> birth;
    spkm->NotifyKeyBirthTimeChanged.connect([&](const ScriptPubKeyMan* from, int64_t time) {
        EXPECT_EQ(from, spkm.get());
        birth = time;
    });
    WalletDescriptor wider{with_range(0, 1500)};
    // The creation time is the manager's birth time, so the update must both store it and announce
    // it through the signal.
    wider.creation_time = 42;
    ASSERT_TRUE(spkm->UpdateWalletDescriptor(wider));
    EXPECT_EQ(birth, 42);
    EXPECT_EQ(spkm->GetTimeFirstKey(), 42);
    // An accepted update empties the script cache along with the range end. Until the next TopUp
    // the manager does not recognise even its own first script, so the top-up has to follow.
    EXPECT_EQ(spkm->GetCachedRangeEnd(), 0);
    EXPECT_FALSE(spkm->IsMine(ScriptAt(0)));
    // The pool needs only 0 + 1000, but the stored end of 1500 is larger and is kept, so
    // everything up to 1500 is derived again.
    ASSERT_TRUE(spkm->TopUp());
    EXPECT_EQ(spkm->GetCachedRangeEnd(), 1500);
    EXPECT_TRUE(spkm->IsMine(ScriptAt(1499)));

    // A descriptor of one script has no range to keep.
    const CPubKey pubkey{GenerateRandomKey().GetPubKey()};
    const WalletDescriptor single{
        Parse("wpkh(" + testlib::ToHex(std::string(pubkey.begin(), pubkey.end())) + ")"), 0, 0, 1, 0};
    DescriptorScriptPubKeyMan fixed{*m_storage, single, 1000};
    WalletDescriptor narrower{single};
    // Start 5 and end 0 would fail the inclusion check of a ranged descriptor. Here it passes,
    // because that check is skipped.
    narrower.range_start = 5;
    narrower.range_end = 0;
    EXPECT_TRUE(fixed.UpdateWalletDescriptor(narrower));
}

TEST_F(DescriptorSpkmTest, TopUpFaults)
{
    struct Case {
        MockCall call;
        std::vector<std::byte> prefix;
        std::optional<std::string> thrown;
    };
    // A transaction that cannot begin is reported by returning false, as nothing has been done
    // yet. A failure after that point throws, with a message that tells a cache write from the
    // commit.
    const Case cases[]{
        {MockCall::TXN_BEGIN, {}, std::nullopt},
        {MockCall::TXN_COMMIT, {}, "Error during descriptors keypool top up. Cannot commit changes for wallet [keyman]"},
        {MockCall::WRITE, TypeBytes(WalletRecordKeys::WALLETDESCRIPTORCACHE), "TopUpWithDB: writing cache items failed"},
    };
    for (const auto& c : cases) {
        MockableDatabase db;
        FakeStorage storage{db};
        auto spkm{WatchOnly(storage, 3)};
        // Set after the manager is built, so the refusal meets the top-up and nothing before it.
        db.Refuse(c.call, c.prefix);
        if (c.thrown) {
            try {
                spkm->TopUp();
                ADD_FAILURE() << *c.thrown;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string{e.what()}, *c.thrown);
            }
        } else {
            EXPECT_FALSE(spkm->TopUp());
            EXPECT_EQ(spkm->GetCachedRangeEnd(), 0);
        }
        // Nothing of the failed top-up reached the file.
        EXPECT_TRUE(db.m_records.empty()) << c.thrown.value_or("no throw");
    }
}

// A failed write of the next index must not hand the address out: after a
// restart the stored index would give it to someone else again.
TEST_F(DescriptorSpkmTest, RefusedIndexWriteHandsOutNothing)
{
    MockableDatabase db;
    FakeStorage storage{db};
    auto spkm{WatchOnly(storage, 3)};
    // Fills the pool while writes still work, so that the refusal below meets the hand-out of a
    // ready address and not the making of the pool.
    ASSERT_TRUE(spkm->TopUp());

    db.Refuse(MockCall::WRITE, DescriptorRecordPrefix());
    const auto refused{spkm->GetNewDestination(OutputType::BECH32)};
    ASSERT_FALSE(refused);
    // The index is put back in memory too. Had it stayed at 1, the address at 0 would be skipped
    // and the pool would count 2 instead of 3.
    EXPECT_EQ(DescriptorOf(*spkm).next_index, 0);
    EXPECT_EQ(spkm->GetKeyPoolSize(), 3U);

    db.Allow(MockCall::WRITE);
    // With writes allowed again the same index 0 goes out. The path is m/0/0, as WatchOnly's
    // descriptor has no account steps.
    const auto dest{spkm->GetNewDestination(OutputType::BECH32)};
    ASSERT_TRUE(dest);
    const CExtKey child{DerivePath(m_master, {0, 0})};
    EXPECT_EQ(*dest, CTxDestination{WitnessV0KeyHash{child.key.GetPubKey()}});
}

TEST_F(DescriptorSpkmTest, AddDescriptorKeyStoresByEncryptionState)
{
    enum class State { PLAIN, UNLOCKED, LOCKED };
    struct Case {
        State state;
        bool ok;
        size_t plain_records;
        size_t crypted_records;
    };
    // An unlocked encrypted wallet writes the encrypted record and no plain one. A locked one has
    // no master key to encrypt with, so it must refuse; writing the key in plain instead would
    // expose it in the file.
    constexpr Case cases[]{
        {State::PLAIN, true, 1, 0},
        {State::UNLOCKED, true, 0, 1},
        {State::LOCKED, false, 0, 0},
    };
    for (const auto& c : cases) {
        testlib::TempDir dir;
        auto db{OpenWallet(dir.path())};
        FakeStorage storage{*db};
        const CKeyingMaterial master_key{RandomMasterKey()};
        if (c.state != State::PLAIN) storage.Encrypt(master_key);
        if (c.state == State::LOCKED) storage.Lock();
        auto spkm{WatchOnly(storage, 0)};
        const CKey key{GenerateRandomKey()};
        const CPubKey pubkey{key.GetPubKey()};

        // Held for the rest of the pass. These tests call AddDescriptorKeyWithDB, HasPrivateKey,
        // GetKey and GetKeys with this mutex taken.
        LOCK(spkm->m_desc_mutex);
        WalletBatch batch{*db};
        EXPECT_EQ(spkm->AddDescriptorKeyWithDB(batch, key, pubkey), c.ok);
        EXPECT_EQ(CountRecords(*db, WalletRecordKeys::WALLETDESCRIPTORKEY), c.plain_records);
        EXPECT_EQ(CountRecords(*db, WalletRecordKeys::WALLETDESCRIPTORCKEY), c.crypted_records);
        if (!c.ok) {
            // The refusal must leave memory unchanged too, or the manager would seem to hold a key
            // that the file lacks.
            EXPECT_FALSE(spkm->HavePrivateKeys());
            continue;
        }
        EXPECT_TRUE(spkm->HasPrivateKey(pubkey.GetID()));
        EXPECT_EQ(spkm->HaveCryptedKeys(), c.state == State::UNLOCKED);
        // Gives the original key in both accepted states; in the encrypted one it is decrypted on
        // the way with the storage's master key.
        EXPECT_EQ(spkm->GetKey(pubkey.GetID()), key);

        // Already held: true, and no second record (the writers never
        // replace one, so a write would fail).
        const size_t records{CountAllRecords(*db)};
        EXPECT_TRUE(spkm->AddDescriptorKeyWithDB(batch, key, pubkey));
        EXPECT_NO_THROW(spkm->AddDescriptorKey(key, pubkey));
        EXPECT_EQ(CountAllRecords(*db), records);
    }

    // The thrown form of a refusal.
    MockableDatabase db;
    FakeStorage storage{db};
    auto spkm{WatchOnly(storage, 0)};
    db.Refuse(MockCall::WRITE);
    const CKey key{GenerateRandomKey()};
    try {
        // The variant without a batch returns nothing, so it has to throw where
        // AddDescriptorKeyWithDB returns false.
        spkm->AddDescriptorKey(key, key.GetPubKey());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AddDescriptorKey: writing descriptor private key failed");
    }
}

TEST_F(DescriptorSpkmTest, SetupOnALockedWalletCannotStoreItsKey)
{
    m_storage->Encrypt(RandomMasterKey());
    m_storage->Lock();
    DescriptorScriptPubKeyMan spkm{*m_storage, 1000};
    WalletBatch batch{*m_db};
    try {
        // Throws instead of returning false: false is the answer for a manager that already has a
        // descriptor, while here set-up began and could not store its key.
        spkm.SetupDescriptorGeneration(batch, m_master, OutputType::BECH32, /*internal=*/false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SetupDescriptorGeneration: writing descriptor master private key failed");
    }
}

TEST_F(DescriptorSpkmTest, AddCryptedKeyRefusesBesidePlainKeys)
{
    auto spkm{WatchOnly(*m_storage, 0)};
    const CKey plain{GenerateRandomKey()};
    const CKey other{GenerateRandomKey()};
    EXPECT_TRUE(spkm->AddKey(plain.GetPubKey().GetID(), plain));
    // A manager holds either plain or encrypted keys. One plain key is enough to turn the
    // encrypted one away, and the checks below show that no trace of it stays behind.
    EXPECT_FALSE(spkm->AddCryptedKey(other.GetPubKey().GetID(), other.GetPubKey(), Crypted(RandomMasterKey(), other)));
    EXPECT_FALSE(spkm->HaveCryptedKeys());
    LOCK(spkm->m_desc_mutex);
    EXPECT_FALSE(spkm->HasPrivateKey(other.GetPubKey().GetID()));
}

TEST_F(DescriptorSpkmTest, EncryptReplacesPlainKeysInTheCallersTransaction)
{
    auto spkm{WatchOnly(*m_storage, 0)};
    const auto keys{ThreeKeysInIdOrder()};
    for (const CKey& key : keys) spkm->AddDescriptorKey(key, key.GetPubKey());
    const CKeyingMaterial master_key{RandomMasterKey()};

    // Aborted by the caller: the file keeps its plain keys.
    {
        // Encrypt also changes the keys in memory, and aborting the database transaction cannot
        // undo that. Running it on a copy with the same descriptor, and so the same record ids,
        // leaves spkm plain for the real run below.
        DescriptorScriptPubKeyMan copy{*m_storage, DescriptorOf(*spkm), 0};
        for (const CKey& key : keys) copy.AddKey(key.GetPubKey().GetID(), key);
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(copy.Encrypt(master_key, &batch));
        ASSERT_TRUE(batch.TxnAbort());
        EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 3U);
        EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORCKEY), 0U);
    }

    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.TxnBegin());
        ASSERT_TRUE(spkm->Encrypt(master_key, &batch));
        ASSERT_TRUE(batch.TxnCommit());
    }
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 0U);
    EXPECT_EQ(CountRecords(*m_db, WalletRecordKeys::WALLETDESCRIPTORCKEY), 3U);
    EXPECT_TRUE(spkm->HaveCryptedKeys());
    // The manager holds encrypted keys alone by now, so GetKeys needs the storage to have the
    // master key.
    m_storage->Encrypt(master_key);
    {
        LOCK(spkm->m_desc_mutex);
        const auto got{spkm->GetKeys()};
        ASSERT_EQ(got.size(), 3U);
        for (const CKey& key : keys) EXPECT_EQ(got.at(key.GetPubKey().GetID()), key);
    }

    // Once encrypted, a second run refuses and writes nothing.
    const size_t records{CountAllRecords(*m_db)};
    {
        WalletBatch batch{*m_db};
        // False here means already encrypted. Going ahead would have no plain keys to work from.
        EXPECT_FALSE(spkm->Encrypt(master_key, &batch));
    }
    EXPECT_EQ(CountAllRecords(*m_db), records);

    // Without keys there is nothing to do, every time.
    DescriptorScriptPubKeyMan empty{*m_storage, 0};
    WalletBatch batch{*m_db};
    // The refusal above depends on holding encrypted keys. A manager without any stays in its
    // first state, so a repeat succeeds as well.
    EXPECT_TRUE(empty.Encrypt(master_key, &batch));
    EXPECT_TRUE(empty.Encrypt(master_key, &batch));
    EXPECT_EQ(CountAllRecords(*m_db), records);
}

TEST_F(DescriptorSpkmTest, EncryptFailsWhenAKeyWriteFails)
{
    struct Case {
        MockCall call;
        std::string type;
    };
    // Encrypting a key takes two steps in the file: write the encrypted record and erase the plain
    // one. A missed erase has to count as failure too, or the plain key would remain in the file
    // of a wallet reported as encrypted.
    const Case cases[]{
        {MockCall::WRITE, WalletRecordKeys::WALLETDESCRIPTORCKEY},
        {MockCall::ERASE, WalletRecordKeys::WALLETDESCRIPTORKEY},
    };
    for (const auto& c : cases) {
        MockableDatabase db;
        FakeStorage storage{db};
        auto spkm{WatchOnly(storage, 0)};
        const CKey key{GenerateRandomKey()};
        spkm->AddDescriptorKey(key, key.GetPubKey());
        db.Refuse(c.call, TypeBytes(c.type));
        WalletBatch batch{db};
        EXPECT_FALSE(spkm->Encrypt(RandomMasterKey(), &batch)) << c.type;
    }
}

TEST_F(DescriptorSpkmTest, KeysFollowTheLockState)
{
    testlib::LogCapture log;
    const CKeyingMaterial master_key{RandomMasterKey()};
    const auto keys{ThreeKeysInIdOrder()};
    m_storage->Encrypt(master_key);
    auto spkm{WatchOnly(*m_storage, 0)};
    for (const CKey& key : keys) {
        ASSERT_TRUE(spkm->AddCryptedKey(key.GetPubKey().GetID(), key.GetPubKey(), Crypted(master_key, key)));
    }
    LOCK(spkm->m_desc_mutex);
    EXPECT_EQ(spkm->GetKeys().size(), 3U);
    EXPECT_EQ(spkm->GetKey(keys[1].GetPubKey().GetID()), keys[1]);

    m_storage->Lock();
    EXPECT_TRUE(spkm->GetKeys().empty());
    EXPECT_EQ(spkm->GetKey(keys[1].GetPubKey().GetID()), std::nullopt);
    // Holding keys and being able to use them are separate: the encrypted forms are still there
    // while the wallet is locked.
    EXPECT_TRUE(spkm->HavePrivateKeys());

    // A key that no longer decrypts is left out and reported, not handed
    // on as an empty key.
    m_storage->Encrypt(master_key);
    // Replaces the entry in memory with the same key encrypted under another master key, which the
    // storage's key cannot open.
    ASSERT_TRUE(spkm->AddCryptedKey(keys[1].GetPubKey().GetID(), keys[1].GetPubKey(), Crypted(RandomMasterKey(), keys[1])));
    // Drops what was logged so far, so the search below sees the output of GetKeys alone.
    log.Take();
    const auto got{spkm->GetKeys()};
    EXPECT_EQ(got.size(), 2U);
    EXPECT_FALSE(got.contains(keys[1].GetPubKey().GetID()));
    // keys[2] comes after the bad key in the walk, so finding it shows that the walk skips the
    // failure and goes on.
    EXPECT_EQ(got.at(keys[2].GetPubKey().GetID()), keys[2]);
    EXPECT_NE(log.Take().find("[keyman] GetKeys: Key " + HexStr(keys[1].GetPubKey().GetID()) + " fails to decrypt"),
              std::string::npos);
    EXPECT_EQ(spkm->GetKey(keys[1].GetPubKey().GetID()), std::nullopt);
}

TEST_F(DescriptorSpkmTest, CheckDecryptionKey)
{
    testlib::LogCapture log;
    const CKeyingMaterial master_key{RandomMasterKey()};
    const auto keys{ThreeKeysInIdOrder()};
    // Loads all three keys, the middle one under second_key. Passing the master key itself gives a
    // sound manager; passing a random one gives a mixed manager.
    const auto load = [&](DescriptorScriptPubKeyMan& spkm, const CKeyingMaterial& second_key) {
        for (size_t i{0}; i < keys.size(); ++i) {
            spkm.AddCryptedKey(keys[i].GetPubKey().GetID(), keys[i].GetPubKey(),
                               Crypted(i == 1 ? second_key : master_key, keys[i]));
        }
    };

    // Plain keys: never the right check.
    auto plain{WatchOnly(*m_storage, 0)};
    plain->AddKey(keys[0].GetPubKey().GetID(), keys[0]);
    EXPECT_FALSE(plain->CheckDecryptionKey(master_key));

    // Some decrypt, a later one does not.
    auto corrupt{WatchOnly(*m_storage, 0)};
    load(*corrupt, RandomMasterKey());
    log.Take();
    // A mix is not treated as a wrong password: the first key proves the master key right, so the
    // failure of a later one points to a damaged file and is thrown.
    try {
        corrupt->CheckDecryptionKey(master_key);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    EXPECT_NE(log.Take().find("The wallet is probably corrupted: Some keys decrypt but not all."), std::string::npos);

    // All good: the first check tests all three, later ones the first only.
    auto good{WatchOnly(*m_storage, 0)};
    load(*good, master_key);
    // No key decrypts, which is simply a wrong master key: false and no exception. It also does
    // not count as verified, so the next call still tests all keys.
    EXPECT_FALSE(good->CheckDecryptionKey(RandomMasterKey()));
    EXPECT_TRUE(good->CheckDecryptionKey(master_key));
    // Breaks the second key after a full check has passed. The check below still succeeds because
    // it stops at the first key, which is intact.
    good->AddCryptedKey(keys[1].GetPubKey().GetID(), keys[1].GetPubKey(), Crypted(RandomMasterKey(), keys[1]));
    EXPECT_TRUE(good->CheckDecryptionKey(master_key));

    // An empty manager passes and is verified from then on.
    auto empty{WatchOnly(*m_storage, 0)};
    EXPECT_TRUE(empty->CheckDecryptionKey(master_key));
    // The middle key is bad, just as in the manager that threw above. The result is true here
    // because the earlier pass with no keys already counted as the full check, leaving the first
    // key to be tested.
    load(*empty, RandomMasterKey());
    EXPECT_TRUE(empty->CheckDecryptionKey(master_key));
}

// Top-ups under the wallet's lock while another thread reads the cached
// range end without any lock, as a rescan does.
TEST_F(DescriptorSpkmTest, CachedRangeEndIsReadWhileTopUpsRun)
{
    auto spkm{WatchOnly(*m_storage, 0)};
    constexpr int32_t kFinal{400};
    std::atomic<bool> stop{false};
    auto reader{std::async(std::launch::async, [&] {
        bool monotonic{true};
        // Ends on seeing the final value or on the stop flag. The flag is needed in case a top-up
        // fails, since the final value would then never appear.
        for (int32_t last{0}; last < kFinal && !stop;) {
            const int32_t now{spkm->GetCachedRangeEnd()};
            // The end may be seen to stand still or grow, never to fall. Reading a value too low
            // would let a scan miss scripts already made.
            monotonic = monotonic && now >= last;
            last = now;
            std::this_thread::yield();
        }
        return monotonic;
    })};
    // Collects the result in a flag instead of asserting inside the loop. A fatal assertion would
    // return before stop is set, and the destructor of a future from std::async waits for its
    // thread, so the test could hang.
    bool topped_up{true};
    for (int32_t end{20}; end <= kFinal && topped_up; end += 20) {
        LOCK(m_storage->m_wallet_mutex);
        // The next index stays 0, so each argument is the new range end: 20, 40 and so on up to
        // 400, each a separate top-up under its own hold of the wallet's mutex.
        topped_up = spkm->TopUp(static_cast<unsigned int>(end));
    }
    // Must precede reader.get(), which waits for the thread to finish.
    stop = true;
    EXPECT_TRUE(topped_up);
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(spkm->GetCachedRangeEnd(), kFinal);
    EXPECT_EQ(StoredDescriptor(*m_db, spkm->GetID())->range_end, kFinal);
}

} // namespace
