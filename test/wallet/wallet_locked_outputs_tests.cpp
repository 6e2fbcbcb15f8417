// Locked outputs: locks in memory and persisted ones, their records on a
// real SQLite file across reloads, and refused writes and erasures on the
// mock database.
#include <wallet/wallet.h>

#include <chainparams.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "mockdb.h"
#include "wallet_load_fixture.h"
#include "walletrec_fixture.h"

#include <gtest/gtest.h>

using namespace wallet;
using namespace wallettest;

namespace {

// Builds an outpoint whose txid is made from one small number. For b = 3 the txid's serialized
// bytes are 03 followed by 31 zeros, so outpoints sort by b and then by index.
COutPoint Out(unsigned char b, uint32_t n) { return COutPoint{Txid::FromUint256(HashOf(b)), n}; }

// Gives the database key of a lock record: the length-prefixed name, the txid and the index, which
// makes 1 + 10 + 32 + 4 = 47 bytes.
std::string LockKey(const COutPoint& out) { return Ser(std::string{"lockedutxo"}, out.hash, out.n); }

std::vector<std::byte> KeyBytes(const std::string& key)
{
    const auto b{Bytes(key)};
    return {b.begin(), b.end()};
}

class LockedOutputsTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        WriteWallet(m_dir.path(), {.blank = true});
    }
    // Opens the same directory afresh, so that only what reached the file comes back. The previous
    // wallet should be closed by then.
    Loaded Reload()
    {
        Loaded loaded{LoadWalletDir(m_dir.path())};
        EXPECT_EQ(loaded.result, DBErrors::LOADED);
        return loaded;
    }
    // Reads the lock records straight from the file, independent of what a wallet holds in memory.
    std::map<std::string, std::string> LockRecords() const
    {
        std::map<std::string, std::string> locks;
        for (const auto& [k, v] : BareRecords(m_dir.path() / "wallet.dat")) {
            if (k.starts_with(TypePrefix("lockedutxo"))) locks.emplace(k, v);
        }
        return locks;
    }

    testlib::TempDir m_dir;
};

TEST_F(LockedOutputsTest, LocksAndRecordsAcrossReloads)
{
    // The four bytes of the last index all differ, which makes their order in the record visible.
    const COutPoint memory{Out(1, 0)}, upgraded{Out(2, 1)}, persisted{Out(3, 0x01020304)};
    {
        Loaded loaded{Reload()};
        CWallet& w{*loaded.wallet};
        LOCK(w.m_wallet_mutex);
        EXPECT_TRUE(w.LockOutput(memory, false));
        EXPECT_TRUE(w.LockOutput(memory, false));
        EXPECT_TRUE(w.LockOutput(upgraded, false));
        // Upgrading an in-memory lock writes its record and marks it, so
        // unlocking it has the record erased.
        EXPECT_TRUE(w.LockOutput(upgraded, true));
        EXPECT_TRUE(w.LockOutput(persisted, true));
        // Locking persisted again keeps the mark.
        EXPECT_TRUE(w.LockOutput(persisted, false));
        // The flag tells whether a record exists for the lock. Locking the same output twice left
        // a single entry.
        EXPECT_EQ(w.m_locked_outputs, (std::map<COutPoint, bool>{{memory, false}, {upgraded, true}, {persisted, true}}));
        EXPECT_TRUE(w.UnlockOutput(upgraded));
        EXPECT_FALSE(w.IsOutputLocked(upgraded));
        EXPECT_TRUE(w.IsOutputLocked(memory));
    }
    // The txid's bytes, then the index little-endian; the value is '1'.
    EXPECT_EQ(LockRecords(), (std::map<std::string, std::string>{
                                 {Raw("0a6c6f636b65647574786f03" + std::string(62, '0') + "04030201"), "1"}}));

    Loaded loaded{Reload()};
    CWallet& w{*loaded.wallet};
    LOCK(w.m_wallet_mutex);
    EXPECT_EQ(w.m_locked_outputs, (std::map<COutPoint, bool>{{persisted, true}}));
    // The list starts with one element to show that ListLockedOutputs appends and does not clear
    // it. The locks follow in map order, so txid 0 comes before txid 3.
    std::vector<COutPoint> listed{memory};
    EXPECT_TRUE(w.LockOutput(Out(0, 5), false));
    w.ListLockedOutputs(listed);
    EXPECT_EQ(listed, (std::vector<COutPoint>{memory, Out(0, 5), persisted}));
    EXPECT_TRUE(w.UnlockAllOutputs());
    EXPECT_TRUE(w.m_locked_outputs.empty());
    loaded.wallet.reset();
    EXPECT_TRUE(LockRecords().empty());
}

class MockLockedOutputsTest : public ::testing::Test
{
protected:
    MockLockedOutputsTest()
    {
        auto db{std::make_unique<MockableDatabase>()};
        // The pointer is taken before the database moves into the wallet, which owns it from then
        // on. It stays usable only as long as m_wallet lives.
        m_db = db.get();
        m_wallet = MakeLoadWallet("m", std::move(db));
    }
    MockableDatabase* m_db;
    std::shared_ptr<CWallet> m_wallet;
};

// After one persisted and one in-memory lock are made, writes and erasures are refused, so an
// operation that still succeeds needed neither.
TEST_F(MockLockedOutputsTest, RefusedWritesAndWhatWritesNothing)
{
    CWallet& w{*m_wallet};
    LOCK(w.m_wallet_mutex);
    EXPECT_TRUE(w.UnlockAllOutputs());
    ASSERT_TRUE(w.LockOutput(Out(1, 0), true));
    ASSERT_TRUE(w.LockOutput(Out(2, 0), false));
    // A copy, not a reference, so that later changes to the records would show up in the
    // comparisons.
    const MockableData records{m_db->m_records};
    m_db->Refuse(MockCall::WRITE);
    m_db->Refuse(MockCall::ERASE);
    // None of these touches the database.
    EXPECT_TRUE(w.UnlockOutput(Out(3, 0)));
    EXPECT_TRUE(w.LockOutput(Out(2, 0), false));
    EXPECT_TRUE(w.UnlockOutput(Out(2, 0)));
    EXPECT_FALSE(w.IsOutputLocked(Out(2, 0)));
    EXPECT_EQ(m_db->m_records, records);

    // A persistent lock whose record cannot be written is reported as a failure.
    EXPECT_FALSE(w.LockOutput(Out(4, 0), true));
    // A failed erase unlocks in memory and leaves the record for the next
    // load.
    EXPECT_FALSE(w.UnlockOutput(Out(1, 0)));
    EXPECT_FALSE(w.IsOutputLocked(Out(1, 0)));
    EXPECT_EQ(m_db->m_records, records);
}

// Unlike unlocking a single output, unlocking all keeps a lock in memory when its record cannot be
// erased, so memory and file still agree.
TEST_F(MockLockedOutputsTest, UnlockAllKeepsExactlyTheLocksWhoseRecordsStay)
{
    CWallet& w{*m_wallet};
    LOCK(w.m_wallet_mutex);
    for (unsigned char b : {1, 2, 3}) ASSERT_TRUE(w.LockOutput(Out(b, 0), true));
    ASSERT_TRUE(w.LockOutput(Out(4, 0), false));
    // Only the erasure of the second output's record is refused; those of 1 and 3 go through,
    // leaving one record of three.
    m_db->Refuse(MockCall::ERASE, KeyBytes(LockKey(Out(2, 0))));
    EXPECT_FALSE(w.UnlockAllOutputs());
    EXPECT_EQ(w.m_locked_outputs, (std::map<COutPoint, bool>{{Out(2, 0), true}}));
    // The erasures after the refused one were still made.
    EXPECT_EQ(m_db->m_records.size(), 1u);
    const auto kept{KeyBytes(LockKey(Out(2, 0)))};
    EXPECT_TRUE(m_db->m_records.contains(SerializeData(kept.begin(), kept.end())));

    m_db->Allow(MockCall::ERASE);
    // The kept entry still carries its mark, so this second attempt knows that there is a record
    // to erase.
    EXPECT_TRUE(w.UnlockAllOutputs());
    EXPECT_TRUE(w.m_locked_outputs.empty());
    EXPECT_TRUE(m_db->m_records.empty());
}

} // namespace
