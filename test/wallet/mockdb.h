// Test-only in-memory wallet database (format "mock") that can be told to
// refuse chosen calls, for the fault-injection cases of unit tests. Every
// other test uses real SQLite files.
//
//   auto db{std::make_unique<wallet::MockableDatabase>()};
//   db->Refuse(wallet::MockCall::ERASE, prefix);     // erases of keys that begin with prefix fail
//   db->Refuse(wallet::MockCall::TXN_COMMIT);        // every commit fails
//   db->Allow(wallet::MockCall::TXN_COMMIT);
//
// A refused call returns false (a cursor step FAIL, a cursor request null)
// and changes nothing. Records are kept in key order. A transaction is a
// snapshot of the records taken at its begin, put back by an abort; one
// transaction at a time per database. Single-threaded use only.
#ifndef VELTRIX_TEST_WALLET_MOCKDB_H
#define VELTRIX_TEST_WALLET_MOCKDB_H

#include <wallet/db.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wallet {

using MockableData = std::map<SerializeData, SerializeData>;

enum class MockCall {
    READ,         // ReadKey
    WRITE,        // WriteKey
    ERASE,        // EraseKey
    HAS,          // HasKey
    ERASE_PREFIX, // ErasePrefix
    CURSOR,       // GetNewCursor and GetNewPrefixCursor (by the prefix)
    CURSOR_NEXT,  // DatabaseCursor::Next (by the key it would deliver)
    TXN_BEGIN,
    TXN_COMMIT,
    TXN_ABORT,
};

class MockableDatabase : public WalletDatabase
{
public:
    explicit MockableDatabase(MockableData records = {}) : m_records{std::move(records)} {}

    // Refuses the call for keys (or prefixes) that begin with key_prefix; an
    // empty key_prefix refuses it for every key (and is the only way to
    // refuse the transaction calls, which have no key).
    void Refuse(MockCall call, std::vector<std::byte> key_prefix = {});
    // Lifts every refusal of the call.
    void Allow(MockCall call);
    bool Refused(MockCall call, std::span<const std::byte> key = {}) const;

    void Open() override {}
    bool Rewrite() override { return true; }
    bool Backup(const std::string&) const override { return true; }
    void Close() override {}
    std::string Filename() override { return "mockable"; }
    std::vector<fs::path> Files() override { return {}; }
    std::string Format() override { return "mock"; }
    std::unique_ptr<DatabaseBatch> MakeBatch() override;

    MockableData m_records;
    // The records as they were when the open transaction began.
    std::optional<MockableData> m_txn_snapshot;

private:
    std::multimap<MockCall, std::vector<std::byte>> m_refusals;
};

} // namespace wallet

#endif // VELTRIX_TEST_WALLET_MOCKDB_H
