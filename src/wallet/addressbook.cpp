// The wallet's address book (labels, purposes, spent-from marks and receive
// requests) and its locked outputs.
#include <wallet/wallet.h>

#include <key_io.h>
#include <veltrix-build-config.h>
#include <wallet/walletdb.h>

namespace wallet {

// The match is exact and case-sensitive; any other text, the empty one included, gives nullopt.
std::optional<AddressPurpose> ParseAddressPurpose(std::string_view text)
{
    if (text == "receive") return AddressPurpose::RECEIVE;
    if (text == "send") return AddressPurpose::SEND;
    if (text == "refund") return AddressPurpose::REFUND;
    return std::nullopt;
}

// The pointer leads into m_address_book, so it must not be used after the entry is erased. An
// entry without a label counts as change and is hidden unless allow_change is set; an empty label
// is still a label.
const AddressBookEntry* CWallet::LookupAddressBookEntry(const CTxDestination& dest, bool allow_change) const
{
    const auto it{m_address_book.find(dest)};
    if (it == m_address_book.end()) return nullptr;
    if (!allow_change && !it->second.m_label) return nullptr;
    return &it->second;
}

bool CWallet::SetAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                                   std::optional<AddressPurpose> purpose)
{
    // Declared outside the locked block so that the notification can use them after the lock is
    // released.
    bool updated;
    bool is_mine;
    std::optional<AddressPurpose> entry_purpose;
    {
        // Under the lock throughout: the entry is changed after its records
        // are written, and a purpose written before a failed name stays, on
        // a change entry when there was none.
        LOCK(m_wallet_mutex);
        const std::string address{EncodeDestination(dest)};
        // Without a purpose nothing is written here, and a purpose the entry already has stays as
        // it is.
        if (purpose && !batch.WritePurpose(address, PurposeToString(*purpose))) {
            WalletLogPrintf("Error: fail to write address book 'purpose' entry\n");
            return false;
        }
        if (!batch.WriteName(address, label)) {
            if (purpose) m_address_book[dest].m_purpose = purpose;
            WalletLogPrintf("Error: fail to write address book 'name' entry\n");
            return false;
        }
        AddressBookEntry& entry{m_address_book[dest]};
        if (purpose) entry.m_purpose = purpose;
        // Labelling a change entry makes a new entry as far as listeners know.
        updated = entry.m_label.has_value();
        entry.m_label = label;
        is_mine = IsMine(dest);
        entry_purpose = entry.m_purpose;
    }
    // Sent after this function has released its lock, from values gathered under it. The fallback
    // purpose, receive for an own address and send for others, is only reported and not stored.
    NotifyAddressBookEntryChanged(dest, label, is_mine,
                                  entry_purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND),
                                  updated ? CT_UPDATED : CT_NEW);
    return true;
}

bool CWallet::SetAddressBook(const CTxDestination& dest, const std::string& label, std::optional<AddressPurpose> purpose)
{
    WalletBatch batch{GetDatabase()};
    return SetAddressBookWithDB(batch, dest, label, purpose);
}

// Within a transaction, true means that the erasures are queued with it; the entry leaves memory
// only on commit.
bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest)
{
    const std::string address{EncodeDestination(dest)};
    // Takes dest by value because it may run as a commit listener after this function has
    // returned. It locks for the erase alone and notifies afterwards.
    const auto forget{[this, dest] {
        WITH_LOCK(m_wallet_mutex, m_address_book.erase(dest));
        NotifyAddressBookEntryChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
    }};
    {
        LOCK(m_wallet_mutex);
        if (IsMine(dest)) {
            WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n",
                            "DelAddressBookWithDB", PACKAGE_BUGREPORT);
            return false;
        }
        // The three erasures come before any change in memory, so a failure in one of them leaves
        // the entry in place. A caller that needs them to succeed or fail together supplies a
        // transaction, as DelAddressBook does.
        if (!batch.EraseAddressData(dest)) {
            WalletLogPrintf("Error: cannot erase address book entry data\n");
            return false;
        }
        if (!batch.ErasePurpose(address)) {
            WalletLogPrintf("Error: cannot erase address book entry purpose\n");
            return false;
        }
        if (!batch.EraseName(address)) {
            WalletLogPrintf("Error: cannot erase address book entry name\n");
            return false;
        }
        // An aborted or failed commit puts the records back: the entry must
        // stay in memory then, and nobody may hear of a deletion.
        if (batch.HasActiveTxn()) {
            // Nothing in memory has changed yet, so an abort has nothing to undo.
            batch.AddTxnListener({.on_commit = forget, .on_abort = {}});
            return true;
        }
    }
    // Reached only without an active transaction, when the records have already been erased.
    forget();
    return true;
}

// DelAddressBookWithDB takes m_wallet_mutex again while it is held here, so the mutex has to allow
// recursive locking.
bool CWallet::DelAddressBook(const CTxDestination& dest)
{
    // The transaction begins under the wallet lock; see the lock order.
    LOCK(m_wallet_mutex);
    return RunWithinTxn(GetDatabase(), "address book entry removal",
                        [&](WalletBatch& batch) { return DelAddressBookWithDB(batch, dest); });
}

// The callback runs while the live map is being iterated, so it must not add or remove entries.
// The bool tells a change entry from one whose label is the empty string, since both pass "".
void CWallet::ForEachAddressBookEntry(const std::function<void(const CTxDestination&, const std::string&, bool,
                                                               const std::optional<AddressPurpose>&)>& fn) const
{
    for (const auto& [dest, entry] : m_address_book) {
        fn(dest, entry.m_label.value_or(""), !entry.m_label.has_value(), entry.m_purpose);
    }
}

std::set<std::string> CWallet::ListAddrBookLabels(std::optional<AddressPurpose> purpose) const
{
    std::set<std::string> labels;
    for (const auto& [dest, entry] : m_address_book) {
        if (!entry.m_label) continue;
        // An entry with no purpose does not match when one is asked for.
        if (purpose && entry.m_purpose != purpose) continue;
        labels.insert(*entry.m_label);
    }
    return labels;
}

std::vector<CTxDestination> CWallet::ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const
{
    const AddrBookFilter f{filter.value_or(AddrBookFilter{})};
    std::vector<CTxDestination> result;
    for (const auto& [dest, entry] : m_address_book) {
        if (!entry.m_label && f.ignore_change) continue;
        // A change entry compares as the empty label here, so with ignore_change off a filter for
        // "" returns it along with entries labelled "".
        if (f.m_label && entry.m_label.value_or("") != *f.m_label) continue;
        result.push_back(dest);
    }
    return result;
}

bool CWallet::IsAddressPreviouslySpent(const CTxDestination& dest) const
{
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.m_previously_spent;
}

bool CWallet::IsDestinationReused(const CScript& script) const
{
    CTxDestination dest;
    // The order matters: dest holds a usable value only once the extraction has succeeded.
    return ExtractDestination(script, dest) && IsAddressPreviouslySpent(dest);
}

// The record is written first and memory follows only on success, so a failed write leaves the old
// request in both. Reusing an id replaces its request.
bool CWallet::SetAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id,
                                       const std::string& request)
{
    if (!batch.WriteAddressReceiveRequest(dest, id, request)) return false;
    // An unknown destination gets a new entry without a label, which the lookups above treat as
    // change.
    m_address_book[dest].m_receive_requests[id] = request;
    return true;
}

bool CWallet::EraseAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id)
{
    if (!batch.EraseAddressReceiveRequest(dest, id)) return false;
    m_address_book[dest].m_receive_requests.erase(id);
    return true;
}

std::vector<std::string> CWallet::ListReceiveRequests() const
{
    std::vector<std::string> requests;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, request] : entry.m_receive_requests) requests.push_back(request);
    }
    return requests;
}

// --- locked outputs ----------------------------------------------------------

bool CWallet::LockOutput(const COutPoint& output, bool persist)
{
    // An output that is already locked keeps its flag, so locking it again with persist off does
    // not make the wallet forget that a record exists.
    const auto it{m_locked_outputs.try_emplace(output, persist).first};
    if (!persist) return true;
    // A lock held in memory that gains its record must lose the record when
    // it is unlocked.
    it->second = true;
    return WalletBatch{GetDatabase()}.WriteLockedUTXO(output);
}

bool CWallet::UnlockOutput(const COutPoint& output)
{
    const auto it{m_locked_outputs.find(output)};
    // Unlocking an output that is not locked counts as success.
    if (it == m_locked_outputs.end()) return true;
    // Copied before the erase, which invalidates the iterator; only a lock that has a record needs
    // the database at all.
    const bool persisted{it->second};
    m_locked_outputs.erase(it);
    return !persisted || WalletBatch{GetDatabase()}.EraseLockedUTXO(output);
}

bool CWallet::UnlockAllOutputs()
{
    WalletBatch batch{GetDatabase()};
    bool ok{true};
    // The loop header has no increment because erase already returns the next position; advancing
    // after it would skip a lock.
    for (auto it{m_locked_outputs.begin()}; it != m_locked_outputs.end();) {
        // Locks held only in memory never reach the database call and are dropped directly.
        if (it->second && !batch.EraseLockedUTXO(it->first)) {
            // Its record is still there, so is its lock.
            ok = false;
            ++it;
        } else {
            it = m_locked_outputs.erase(it);
        }
    }
    return ok;
}

bool CWallet::IsOutputLocked(const COutPoint& output) const { return m_locked_outputs.contains(output); }

// Appends to outputs without clearing what the caller already has there.
void CWallet::ListLockedOutputs(std::vector<COutPoint>& outputs) const
{
    for (const auto& [output, persisted] : m_locked_outputs) outputs.push_back(output);
}

} // namespace wallet
