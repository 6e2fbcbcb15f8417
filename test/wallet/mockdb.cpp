/*
 * Keeps wallet records in memory and lets a test make chosen database calls fail. The records, the
 * refusals and the transaction snapshot live in the database object, while batches and cursors
 * hold references to it, so it must outlive them. Writes go straight into the shared records, even
 * during a transaction, and other batches see them at once. Beginning a transaction copies the
 * records; committing drops that copy and aborting moves it back.
 */
#include "mockdb.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace wallet {
namespace {

std::span<const std::byte> Bytes(const SerializeData& v) { return {v.data(), v.size()}; }
std::span<const std::byte> Bytes(const DataStream& s) { return {s.data(), s.size()}; }

// The size test must come first, since std::equal reads prefix.size() bytes from s. An empty
// prefix matches every key.
bool StartsWith(std::span<const std::byte> s, std::span<const std::byte> prefix)
{
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

class MockableCursor : public DatabaseCursor
{
public:
    MockableCursor(MockableDatabase& db, std::span<const std::byte> prefix) : m_db{db}, m_prefix{prefix.begin(), prefix.end()} {}

    Status Next(DataStream& key, DataStream& value) override
    {
        // Found again by key each step, so records may change in between.
        auto it{m_last ? m_db.m_records.upper_bound(*m_last) : m_db.m_records.lower_bound(m_prefix)};
        // The first step may land on a key equal to the prefix; later steps go strictly past the
        // last key. With prefix 02 and keys 01, 0205, 0209 and 03, it returns 0205 and 0209, then
        // stops at 03.
        if (it == m_db.m_records.end() || !StartsWith(Bytes(it->first), m_prefix)) return Status::DONE;
        // Checked before m_last moves, so a later call tries the same record again.
        if (m_db.Refused(MockCall::CURSOR_NEXT, Bytes(it->first))) return Status::FAIL;
        key.clear();
        value.clear();
        key.write(Bytes(it->first));
        value.write(Bytes(it->second));
        m_last = it->first;
        return Status::MORE;
    }

private:
    MockableDatabase& m_db;
    SerializeData m_prefix;
    std::optional<SerializeData> m_last;
};

class MockableBatch : public DatabaseBatch
{
public:
    explicit MockableBatch(MockableDatabase& db) : m_db{db} {}
    ~MockableBatch() override { Close(); }

    // False means either refused or not found, and value keeps its old content in both cases.
    bool ReadKey(DataStream&& key, DataStream& value) override
    {
        if (m_db.Refused(MockCall::READ, Bytes(key))) return false;
        const auto it{m_db.m_records.find(SerializeData{key.begin(), key.end()})};
        if (it == m_db.m_records.end()) return false;
        value.clear();
        value.write(Bytes(it->second));
        return true;
    }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        if (m_db.Refused(MockCall::WRITE, Bytes(key))) return false;
        SerializeData k{key.begin(), key.end()};
        const auto it{m_db.m_records.find(k)};
        if (it != m_db.m_records.end()) {
            // Without overwrite, an existing record stays as it is and the write reports failure.
            if (!overwrite) return false;
            it->second.assign(value.begin(), value.end());
            return true;
        }
        m_db.m_records.emplace(std::move(k), SerializeData{value.begin(), value.end()});
        return true;
    }
    // Erasing a key that has no record still succeeds.
    bool EraseKey(DataStream&& key) override
    {
        if (m_db.Refused(MockCall::ERASE, Bytes(key))) return false;
        m_db.m_records.erase(SerializeData{key.begin(), key.end()});
        return true;
    }
    bool HasKey(DataStream&& key) override
    {
        if (m_db.Refused(MockCall::HAS, Bytes(key))) return false;
        return m_db.m_records.contains(SerializeData{key.begin(), key.end()});
    }
    // A refused abort still rolls back, as a reset connection would.
    void Close() override
    {
        // TxnAbort() normally does the whole rollback. The body runs only when a transaction is
        // open and its abort was refused, so the snapshot is there to restore.
        if (m_txn && !TxnAbort()) {
            m_db.m_records = std::move(*m_db.m_txn_snapshot);
            m_db.m_txn_snapshot.reset();
            m_txn = false;
        }
    }
    bool ErasePrefix(std::span<const std::byte> prefix) override
    {
        // The refusal is matched against the prefix itself, not against the keys of the records to
        // be erased.
        if (m_db.Refused(MockCall::ERASE_PREFIX, prefix)) return false;
        std::erase_if(m_db.m_records, [&](const auto& r) { return StartsWith(Bytes(r.first), prefix); });
        return true;
    }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override { return GetNewPrefixCursor({}); }
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte> prefix) override
    {
        if (m_db.Refused(MockCall::CURSOR, prefix)) return nullptr;
        return std::make_unique<MockableCursor>(m_db, prefix);
    }
    bool TxnBegin() override
    {
        // m_txn covers this batch and the snapshot covers the others, so the database has one
        // transaction at a time.
        if (m_txn || m_db.m_txn_snapshot || m_db.Refused(MockCall::TXN_BEGIN)) return false;
        m_db.m_txn_snapshot = m_db.m_records;
        m_txn = true;
        return true;
    }
    bool TxnCommit() override
    {
        // A refused commit leaves the transaction open, so it can still be retried or aborted.
        if (!m_txn || m_db.Refused(MockCall::TXN_COMMIT)) return false;
        m_db.m_txn_snapshot.reset();
        m_txn = false;
        return true;
    }
    bool TxnAbort() override
    {
        if (!m_txn || m_db.Refused(MockCall::TXN_ABORT)) return false;
        // Restores the whole map, which also undoes changes other batches made since the
        // transaction began.
        m_db.m_records = std::move(*m_db.m_txn_snapshot);
        m_db.m_txn_snapshot.reset();
        m_txn = false;
        return true;
    }
    bool HasActiveTxn() override { return m_txn; }

private:
    MockableDatabase& m_db;
    bool m_txn{false};
};

} // namespace

void MockableDatabase::Refuse(MockCall call, std::vector<std::byte> key_prefix)
{
    m_refusals.emplace(call, std::move(key_prefix));
}

// Drops every refusal for this call, whatever its prefix.
void MockableDatabase::Allow(MockCall call) { m_refusals.erase(call); }

// One matching prefix is enough: a refusal for 0102 stops key 010203 but not 0103. An empty key is
// matched only by an empty prefix.
bool MockableDatabase::Refused(MockCall call, std::span<const std::byte> key) const
{
    const auto [first, last]{m_refusals.equal_range(call)};
    return std::any_of(first, last, [&](const auto& r) { return StartsWith(key, r.second); });
}

std::unique_ptr<DatabaseBatch> MockableDatabase::MakeBatch() { return std::make_unique<MockableBatch>(*this); }

} // namespace wallet
