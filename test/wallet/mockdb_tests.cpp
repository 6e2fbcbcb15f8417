// The tests' in-memory database: refusals by call and key prefix, and
// transactions that an abort (or a close) undoes.
#include "mockdb.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

namespace wallet {
namespace {

using wallettest::Bytes;
using wallettest::Stream;

// Runs MockableDatabase through its batches and checks what a refused call leaves behind. The
// tests set refusals on the database while a batch is already open, act through that batch, and
// read the outcome back through it or straight from the public records and snapshot. A refusal
// stays in force until Allow lifts it, so each step depends on those set before it.
std::vector<std::byte> Vec(const std::string& s) { return {Bytes(s).begin(), Bytes(s).end()}; }

TEST(MockableDatabaseTest, RefusesChosenCallsByKeyPrefix)
{
    MockableDatabase db;
    auto batch{db.MakeBatch()};
    ASSERT_TRUE(batch->WriteKey(Stream("keep_a"), Stream("1")));
    ASSERT_TRUE(batch->WriteKey(Stream("drop_a"), Stream("2")));
    db.Refuse(MockCall::ERASE, Vec("keep"));
    db.Refuse(MockCall::WRITE, Vec("keep"));
    EXPECT_FALSE(batch->EraseKey(Stream("keep_a")));
    EXPECT_FALSE(batch->WriteKey(Stream("keep_b"), Stream("3")));
    EXPECT_TRUE(batch->EraseKey(Stream("drop_a")));
    EXPECT_TRUE(batch->WriteKey(Stream("other"), Stream("4")));
    // HasKey is not refused, so it can show that the failed erase kept keep_a and the failed write
    // stored no keep_b.
    EXPECT_TRUE(batch->HasKey(Stream("keep_a")));
    EXPECT_FALSE(batch->HasKey(Stream("keep_b")));
    db.Allow(MockCall::ERASE);
    EXPECT_TRUE(batch->EraseKey(Stream("keep_a")));

    // Both keep_a and drop_a are erased by now, so "other" is the only record and the very first
    // step meets the refusal.
    db.Refuse(MockCall::CURSOR_NEXT, Vec("other"));
    auto cursor{batch->GetNewCursor()};
    DataStream k, v;
    EXPECT_EQ(cursor->Next(k, v), DatabaseCursor::Status::FAIL);
    // The requested prefix "oth" begins with the refused "ot". The prefix "x" does not, and gets a
    // cursor although no record matches it.
    db.Refuse(MockCall::CURSOR, Vec("ot"));
    EXPECT_FALSE(batch->GetNewPrefixCursor(Bytes(std::string{"oth"})));
    EXPECT_TRUE(batch->GetNewPrefixCursor(Bytes(std::string{"x"})));
}

TEST(MockableDatabaseTest, TransactionsAndRefusedCommit)
{
    MockableDatabase db;
    auto batch{db.MakeBatch()};
    ASSERT_TRUE(batch->WriteKey(Stream("a"), Stream("1")));
    ASSERT_TRUE(batch->TxnBegin());
    // The snapshot belongs to the database, so a second batch cannot begin while the first has its
    // transaction open.
    EXPECT_FALSE(db.MakeBatch()->TxnBegin());
    ASSERT_TRUE(batch->WriteKey(Stream("b"), Stream("2")));
    ASSERT_TRUE(batch->EraseKey(Stream("a")));
    db.Refuse(MockCall::TXN_COMMIT);
    // A refused commit keeps the transaction open, so the abort below can still bring back a and
    // drop b, which leaves one record.
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_TRUE(batch->HasActiveTxn());
    ASSERT_TRUE(batch->TxnAbort());
    EXPECT_EQ(db.m_records.size(), 1U);
    EXPECT_TRUE(batch->HasKey(Stream("a")));

    // A batch closed with a transaction (its abort refused too) rolls back.
    db.Refuse(MockCall::TXN_ABORT);
    ASSERT_TRUE(batch->TxnBegin());
    ASSERT_TRUE(batch->WriteKey(Stream("c"), Stream("3")));
    batch.reset();
    EXPECT_FALSE(db.m_txn_snapshot);
    EXPECT_EQ(db.m_records.size(), 1U);
    EXPECT_EQ(db.Format(), "mock");
}

} // namespace
} // namespace wallet
