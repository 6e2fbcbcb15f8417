// WalletBatch: transactions with their listeners, the multi-step key
// writers, and the detections. Real SQLite files, except where a fault is
// injected through the tests' database.
#include <lib/logcapture.h>
#include <logging.h>
#include <primitives/block.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>

#include "mockdb.h"
#include "wallet_load_fixture.h"
#include "walletrec_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// A compressed public key of 33 bytes. In record keys it is serialized with its length in front,
// which is why "21" (hex for 33) comes before PUB wherever a key is spelled out below.
const std::string PUB{"0349f49fbf265da4d4d59f0de786351d040c895c2a9dc6ca7422a40958e1d71baa"};
const CPubKey kPub{std::span<const unsigned char>{FromHex(PUB)}};
const std::string ID{"d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1"};
const uint256 kId{std::span<const unsigned char>{FromHex(ID)}};
// The whole record key as hex: length byte 13 (19 letters) and the type, 32 raw id bytes without a
// length, then 21 and the public key. The encrypted form differs in its type alone, so for one id
// and public key both records can exist side by side.
const std::string DESCRIPTORKEY{"1377616c6c657464657363726970746f726b6579" + ID + "21" + PUB};
const std::string DESCRIPTORCKEY{"1477616c6c657464657363726970746f72636b6579" + ID + "21" + PUB};

// Turns hex into the byte string that Refuse() matches on. The span only views the local vector,
// so the bytes are copied into the returned vector before that local goes away.
std::vector<std::byte> Prefix(const std::string& hex)
{
    const auto bytes{FromHex(hex)};
    const auto as{std::as_bytes(std::span{bytes})};
    return {as.begin(), as.end()};
}


// Gives the mock's records the same hex form as those read back from a file, so the constants
// above can be looked up in either. Record keys are unique in the mock, so emplace drops nothing.
std::map<std::string, std::string> MockHex(const MockableDatabase& db)
{
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : db.m_records) out.emplace(ToHex(k), ToHex(v));
    return out;
}

// Copies the bytes into the private key container without parsing them. Short dummy values such as
// 3003020101 work because the writers under test store them as they come.
CPrivKey Der(const std::string& hex)
{
    const auto bytes{FromHex(hex)};
    return CPrivKey(bytes.begin(), bytes.end());
}

class WalletBatchTest : public SQLiteWalletTest
{
};

// Delegates to another batch; its prefix cursors fail on their first step.
class FailingCursorBatch : public DatabaseBatch
{
public:
    explicit FailingCursorBatch(std::unique_ptr<DatabaseBatch> inner) : m_inner{std::move(inner)} {}
    bool ReadKey(DataStream&& key, DataStream& value) override { return m_inner->ReadKey(std::move(key), value); }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        return m_inner->WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool EraseKey(DataStream&& key) override { return m_inner->EraseKey(std::move(key)); }
    bool HasKey(DataStream&& key) override { return m_inner->HasKey(std::move(key)); }
    void Close() override { m_inner->Close(); }
    bool ErasePrefix(std::span<const std::byte> prefix) override { return m_inner->ErasePrefix(prefix); }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override { return m_inner->GetNewCursor(); }
    // The caller does get a cursor, whatever prefix it asks for, and meets the failure at the
    // first Next(). That is a different case from the database refusing to open a cursor, and
    // HasLegacyRecords answers the two differently.
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte>) override
    {
        struct Failing : DatabaseCursor {
            Status Next(DataStream&, DataStream&) override { return Status::FAIL; }
        };
        return std::make_unique<Failing>();
    }
    bool TxnBegin() override { return m_inner->TxnBegin(); }
    bool TxnCommit() override { return m_inner->TxnCommit(); }
    bool TxnAbort() override { return m_inner->TxnAbort(); }
    bool HasActiveTxn() override { return m_inner->HasActiveTxn(); }

private:
    std::unique_ptr<DatabaseBatch> m_inner;
};

} // namespace

TEST_F(WalletBatchTest, CommitAndAbortRunListenersInOrder)
{
    std::string ran;
    auto batch{std::make_unique<WalletBatch>(*m_db)};
    // A transaction without listeners must commit as well. It also leaves "a" in the file as a
    // record that the later abort must not touch.
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->WriteName("a", "1"));
    ASSERT_TRUE(batch->TxnCommit());

    // Committing first and aborting second also checks that the commit emptied the list: listeners
    // left over from the first round would run their abort callbacks again and give "a1a4a1a4".
    for (const bool commit : {true, false}) {
        ran.clear();
        ASSERT_TRUE(batch->TxnBegin());
        batch->AddTxnListener({[&] { ran += "c1"; }, [&] { ran += "a1"; }});
        // Empty callbacks are skipped; the others still run.
        batch->AddTxnListener({nullptr, nullptr});
        batch->AddTxnListener({[&] { ran += "c3"; }, nullptr});
        batch->AddTxnListener({nullptr, [&] { ran += "a4"; }});
        ASSERT_TRUE(batch->WriteName(commit ? "b" : "c", "2"));
        ASSERT_TRUE(commit ? batch->TxnCommit() : batch->TxnAbort());
        // Listeners run in the order they were added. On commit the second and fourth have nothing
        // to call, which leaves c1 and c3; on abort the second and third have nothing, which
        // leaves a1 and a4.
        EXPECT_EQ(ran, commit ? "c1c3" : "a1a4");
    }
    // The list was emptied: a later commit runs nothing.
    ran.clear();
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->TxnCommit());
    EXPECT_EQ(ran, "");

    // The batch works on the fixture's database, so it has to be gone before CloseAndReadHex()
    // closes that database and reads the file.
    batch.reset();
    // The aborted write of "c" is gone, the committed ones stay.
    EXPECT_EQ(CloseAndReadHex(), (Records{{"046e616d65" "0161", "0131"}, {"046e616d65" "0162", "0132"}}));
}

TEST(WalletBatchFaultTests, FailedCommitKeepsListeners)
{
    MockableDatabase db;
    WalletBatch batch{db};
    std::string ran;
    ASSERT_TRUE(batch.TxnBegin());
    batch.AddTxnListener({[&] { ran += "commit"; }, [&] { ran += "abort"; }});
    // Just the commit is refused, so the abort below still works. A failed commit must leave the
    // transaction open and both callbacks pending, because the caller may yet abort, and the
    // listeners then have to hear of that abort and not of a commit.
    db.Refuse(MockCall::TXN_COMMIT);
    EXPECT_FALSE(batch.TxnCommit());
    EXPECT_EQ(ran, "");
    EXPECT_TRUE(batch.HasActiveTxn());
    ASSERT_TRUE(batch.TxnAbort());
    EXPECT_EQ(ran, "abort");
}

TEST(WalletBatchDeathTest, ListenerNeedsTransaction)
{
    MockableDatabase db;
    WalletBatch batch{db};
    // An empty listener is enough, since the check is about the open transaction and not about the
    // callbacks. The pattern is a regular expression matched against the error output, hence the
    // escaped parentheses.
    EXPECT_DEATH(batch.AddTxnListener({}), "m_batch->HasActiveTxn\\(\\)");
}

TEST_F(WalletBatchTest, RunWithinTxnRollsBackAFailedFunction)
{
    testlib::LogCapture log;
    // The failure is reported under the WALLETDB category: the first round expects no such line
    // while the category is off, the second expects it once the category is on.
    for (const bool debug : {false, true}) {
        if (debug) LogInstance().EnableCategory(VeltrixLog::WALLETDB);
        // Both writes succeed and the function still answers false. Its answer alone decides, so
        // the name and the flags must both be rolled back.
        EXPECT_FALSE(RunWithinTxn(*m_db, "setup descriptors", [](WalletBatch& batch) {
            return batch.WriteName("a", "1") && batch.WriteWalletFlags(1) && false;
        }));
        const std::string lines{log.Take()};
        EXPECT_EQ(lines.find("Error: setup descriptors failed") != std::string::npos, debug) << lines;
    }
    // Log categories are global to the process, so the category is switched off again for the
    // tests that run after this one.
    LogInstance().DisableCategory(VeltrixLog::WALLETDB);
    EXPECT_TRUE(RunWithinTxn(*m_db, "ok", [](WalletBatch& batch) { return batch.WriteName("b", "2"); }));
    EXPECT_EQ(CloseAndReadHex(), (Records{{"046e616d65" "0162", "0132"}}));
}

// After a write fails on a full file SQLite ends the transaction by itself:
// the function's later writes and erasures must not then land one by one.
TEST_F(WalletBatchTest, NothingLandsAfterSQLiteEndedTheTransaction)
{
    const fs::path file{m_dir.path() / "wallet.dat"};
    // The database opened by the fixture is closed first, so that the wallet can be written into
    // the same directory and then opened afresh.
    m_db.reset();
    WriteWallet(m_dir.path());
    m_db = OpenWallet(m_dir.path());
    ASSERT_TRUE(WalletBatch{*m_db}.WriteName("kept", "k"));
    m_db.reset();
    // The snapshot is taken with the database closed and "kept" already stored. It is the state
    // the file must have again at the end.
    const auto before{BareRecords(file)};

    m_db = OpenWallet(m_dir.path());
    // The limit leaves room for the short "first" record but not for the value of 1 << 20 =
    // 1048576 bytes below, so the failure falls in the middle of the transaction.
    LimitFileGrowth(*m_db, 2);
    bool ended_by_sqlite{false};
    EXPECT_FALSE(RunWithinTxn(*m_db, "test", [&](WalletBatch& batch) {
        EXPECT_TRUE(batch.WriteName("first", "a"));
        EXPECT_FALSE(batch.WriteName("large", std::string(1 << 20, 'x')));
        // This has to be read inside the function. Once RunWithinTxn has returned, a missing
        // transaction would say nothing about who ended it.
        ended_by_sqlite = !m_db->HasActiveTxn();
        EXPECT_FALSE(batch.WriteName("later", "b"));
        EXPECT_FALSE(batch.EraseName("kept"));
        // As a caller that ignores what its writes answered.
        return true;
    }));
    EXPECT_TRUE(ended_by_sqlite);
    // The permit must be back at 1 even though the transaction did not end through the batch's own
    // commit or abort. Otherwise the next writer would wait for it.
    EXPECT_EQ(m_db->m_write_permit.value(), 1);
    m_db.reset();
    // "first" was accepted and must be gone, "later" must not be there, and "kept" must have
    // survived its erasure.
    EXPECT_EQ(BareRecords(file), before);
    const Loaded loaded{LoadWalletDir(m_dir.path())};
    EXPECT_EQ(loaded.result, DBErrors::LOADED) << loaded.error.original;
}

TEST_F(WalletBatchTest, DescriptorKeyIsNeverReplaced)
{
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.WriteDescriptorKey(kId, kPub, Der("3003020101")));
        // Same id and public key, so the same record key; the private key bytes differ in their
        // last byte, which tells below which write was kept.
        EXPECT_FALSE(batch.WriteDescriptorKey(kId, kPub, Der("3003020102")));
    }
    const Records records{CloseAndReadHex()};
    ASSERT_EQ(records.count(DESCRIPTORKEY), 1U);
    // Twelve hex digits are six bytes: the length 05 and the five key bytes of the first write.
    // The checksum that follows them is left out of the comparison.
    EXPECT_EQ(records.at(DESCRIPTORKEY).substr(0, 12), "053003020101");
}

TEST_F(WalletBatchTest, CryptedDescriptorKeyReplacesThePlainOne)
{
    // A second public key under the same descriptor id, to show that encrypting one key leaves the
    // records of another alone.
    const CPubKey other{GenerateRandomKey().GetPubKey()};
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.WriteDescriptorKey(kId, kPub, Der("3003020101")));
        ASSERT_TRUE(batch.WriteCryptedDescriptorKey(kId, kPub, {1, 2, 3}));
        // An encrypted record exists: refused, and the plain one stays.
        ASSERT_TRUE(batch.WriteDescriptorKey(kId, other, Der("3003020101")));
        ASSERT_TRUE(batch.WriteCryptedDescriptorKey(kId, other, {4}));
        // Writing the plain key again is accepted, because the plain record was erased when the
        // encrypted one was written and the two have different types.
        ASSERT_TRUE(batch.WriteDescriptorKey(kId, kPub, Der("3003020101")));
        EXPECT_FALSE(batch.WriteCryptedDescriptorKey(kId, kPub, {9, 9}));
    }
    const Records records{CloseAndReadHex()};
    EXPECT_EQ(records.at(DESCRIPTORCKEY), "03010203");
    EXPECT_EQ(records.count(DESCRIPTORKEY), 1U);
    // What remains is the encrypted record of kPub, its plain record written again, and the
    // encrypted record of the other key, whose plain record was erased.
    EXPECT_EQ(records.size(), 3U);
}

TEST(WalletBatchFaultTests, CryptedDescriptorKeyFailsWhenThePlainOneStays)
{
    MockableDatabase db;
    WalletBatch batch{db};
    ASSERT_TRUE(batch.WriteDescriptorKey(kId, kPub, Der("3003020101")));
    // Erasing the plain record is refused while writing the encrypted one is not. The writer must
    // then answer false, since an unencrypted key is still in the database.
    db.Refuse(MockCall::ERASE, Prefix(DESCRIPTORKEY));
    EXPECT_FALSE(batch.WriteCryptedDescriptorKey(kId, kPub, {1, 2, 3}));
    EXPECT_EQ(MockHex(db).count(DESCRIPTORKEY), 1U);
}

TEST_F(WalletBatchTest, CryptedKeyGainsTheChecksumOfItsStoredBytes)
{
    const std::string ckey{"04636b6579" "21" + PUB};
    const std::string key{"036b6579" "21" + PUB};
    // The stored secret, without a checksum, and a plain key beside it.
    WriteRecords(*m_db, RawRecords({{ckey, "03aabbcc"}, {key, "053003020101"}}));
    {
        WalletBatch batch{*m_db};
        // A creation time of 7 with the basic version gives a 12-byte value: four bytes of version
        // and eight of time, as checked at the end.
        CKeyMetadata meta{7};
        meta.version = CKeyMetadata::VERSION_BASIC;
        // The caller's secret 010203 differs from the stored aabbcc on purpose. The call succeeds
        // by adding a checksum to the stored secret, and the caller's bytes do not end up in the
        // record.
        EXPECT_TRUE(batch.WriteCryptedKey(kPub, {1, 2, 3}, meta));
    }
    const Records records{CloseAndReadHex()};
    // aabbcc and sha256(sha256(aabbcc)) (Python's hashlib).
    EXPECT_EQ(records.at(ckey), "03aabbcc" "d800abc43fad2ec5c8447eb0e1d3721bdd3bd24f0714d901ce6da50df8249184");
    EXPECT_EQ(records.count(key), 0U);
    EXPECT_EQ(records.at("076b65796d657461" "21" + PUB), "01000000" "0700000000000000");
}

TEST(WalletBatchFaultTests, BestBlockAnswersTheSecondWrite)
{
    const CBlockLocator locator{{uint256{}}};
    for (const bool refuse_nomerkle : {false, true}) {
        MockableDatabase db;
        WalletBatch batch{db};
        // The first of the two best block records is refused in both rounds. Its length byte 09
        // keeps this prefix from matching the second record, whose type starts with 12, so that
        // one is refused only when asked for.
        db.Refuse(MockCall::WRITE, Prefix("0962657374626c6f636b"));
        if (refuse_nomerkle) db.Refuse(MockCall::WRITE, Prefix("1262657374626c6f636b5f6e6f6d65726b6c65"));
        EXPECT_EQ(batch.WriteBestBlock(locator), !refuse_nomerkle);
        // With the second write let through there is one record and the answer is true; with both
        // refused there are none and the answer is false.
        EXPECT_EQ(db.m_records.size(), refuse_nomerkle ? 0U : 1U);
    }
}

TEST_F(WalletBatchTest, MasterKeyRecordDetection)
{
    {
        WalletBatch batch{*m_db};
        EXPECT_FALSE(HasMasterKeyRecord(batch));
        // A name record whose name is "mkey" has those letters inside its key, but behind the
        // type. It must not count, so the search has to compare the start of the key.
        ASSERT_TRUE(batch.WriteName("mkey", "x"));
        EXPECT_FALSE(HasMasterKeyRecord(batch));
        // The highest possible id, to show that the search covers the type's records up to the end
        // of the id range.
        ASSERT_TRUE(batch.WriteMasterKey(0xffffffff, CMasterKey{}));
        EXPECT_TRUE(HasMasterKeyRecord(batch));
    }
    MockableDatabase db;
    // Without a cursor the answer is false and nothing is thrown, unlike HasLegacyRecords below.
    db.Refuse(MockCall::CURSOR);
    WalletBatch batch{db};
    EXPECT_FALSE(HasMasterKeyRecord(batch));
}

TEST_F(WalletBatchTest, LegacyRecordDetection)
{
    {
        // Names, descriptor keys and master keys are no sign of a legacy wallet, so together they
        // must still give false.
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.WriteName("a", "b"));
        ASSERT_TRUE(batch.WriteDescriptorKey(kId, kPub, Der("3003020101")));
        ASSERT_TRUE(batch.WriteMasterKey(1, CMasterKey{}));
    }
    EXPECT_FALSE(HasLegacyRecords(nullptr, *m_db->MakeBatch()));
    WriteRecords(*m_db, RawRecords({{"04706f6f6c" "0100000000000000", "00"}}));
    EXPECT_TRUE(HasLegacyRecords(nullptr, *m_db->MakeBatch()));

    MockableDatabase db;
    FailingCursorBatch failing{db.MakeBatch()};
    // A cursor that fails while reading counts as "legacy records found". Callers must therefore
    // not take true as proof that such a record was seen.
    EXPECT_TRUE(HasLegacyRecords(nullptr, failing));
    db.Refuse(MockCall::CURSOR);
    try {
        HasLegacyRecords(nullptr, *db.MakeBatch());
        // Reached when nothing was thrown. Refusing the cursor itself must raise an error, because
        // neither true nor false could be given.
        ADD_FAILURE() << "no cursor, no answer";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string{e.what()}.find("Error getting database cursor for '"), 0U) << e.what();
    }
}

TEST_F(WalletBatchTest, LegacyErasureKeepsDescriptorRecords)
{
    // The descriptor types contain the letters of "key" and "ckey" but begin with their own length
    // bytes (13, 14, 15), so erasing by the legacy type prefixes must pass them by.
    const Records kept{{DESCRIPTORKEY, "00"},
                       {DESCRIPTORCKEY, "00"},
                       {"1577616c6c657464657363726970746f726361636865" + ID + "00000000", "00"},
                       {"046e616d65" "0161", "00"}};
    Records all{kept};
    all.emplace("036b6579" "21" + PUB, "00");
    all.emplace("076b65796d657461" "21" + PUB, "00");
    all.emplace("04706f6f6c" "0100000000000000", "00");
    all.emplace("076864636861696e", "00");
    WriteRecords(*m_db, RawRecords(all));
    {
        WalletBatch batch{*m_db};
        // An empty set erases nothing and still succeeds; the call after it removes the four
        // legacy records added above.
        EXPECT_TRUE(batch.ErasePrefixes({}));
        EXPECT_TRUE(batch.ErasePrefixes(LegacyRecordTypes));
    }
    EXPECT_EQ(CloseAndReadHex(), kept);
}

TEST(WalletBatchFaultTests, PrefixErasureStopsAtTheFirstFailure)
{
    MockableDatabase db;
    db.Refuse(MockCall::ERASE_PREFIX);
    WalletBatch batch{db};
    EXPECT_FALSE(batch.ErasePrefixes({"key", "pool"}));
}
