// The address book: purposes, labels and their notifications, deletion in
// one transaction (refused for own destinations, kept whole when any step
// fails), listings and filters, receive requests and the spent-from mark,
// on real SQLite files (the mock database only for refused calls), and
// deletions killed by SIGKILL in a child process.
#include <wallet/wallet.h>

#include <chainparams.h>
#include <key_io.h>
#include <random.h>
#include <script/script.h>
#include <veltrix-build-config.h>
#include <wallet/walletdb.h>

#include <lib/child.h>
#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>

#include "mockdb.h"
#include "wallet_load_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <tuple>

using namespace wallet;
using namespace wallettest;

namespace {

// One address book notification with its arguments in signal order. The defaulted comparison lets
// whole lists of them be compared at once.
struct Notified {
    CTxDestination dest;
    std::string label;
    bool is_mine;
    AddressPurpose purpose;
    ChangeType status;
    bool operator==(const Notified&) const = default;
};

// A key-hash destination whose hash starts with b: such destinations sort
// by b.
CTxDestination Dest(unsigned char b)
{
    uint160 hash;
    // The remaining bytes stay zero and hashes are compared from the first byte on, so this byte
    // alone decides the order.
    hash.data()[0] = b;
    return WitnessV0KeyHash{hash};
}

// These helpers build the serialized record keys: a record type followed by the encoded address.
// Destination data adds a sub-key, such as "used" for the spent-from mark or "rr1" for the receive
// request with id 1.
std::string NameKey(const CTxDestination& d) { return Ser(std::string{"name"}, EncodeDestination(d)); }
std::string PurposeKey(const CTxDestination& d) { return Ser(std::string{"purpose"}, EncodeDestination(d)); }
std::string DataKey(const CTxDestination& d, const std::string& sub)
{
    return Ser(std::string{"destdata"}, EncodeDestination(d), sub);
}

std::vector<std::byte> KeyBytes(const std::string& key)
{
    // The mock database matches refused keys as std::byte vectors, while the key helpers return
    // strings.
    const auto b{Bytes(key)};
    return {b.begin(), b.end()};
}

// Each test gets its own directory and its own list of notifications. The wallets are made inside
// the tests, on a real file or on the mock database as the case requires.
class AddressBookTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }

    // A seeded wallet on a real file.
    std::shared_ptr<CWallet> SeededWallet()
    {
        WriteWallet(m_dir.path());
        Loaded loaded{LoadWalletDir(m_dir.path())};
        // A failed load is reported here but does not stop the helper, which still returns
        // whatever wallet the load gave.
        EXPECT_EQ(loaded.result, DBErrors::LOADED);
        return loaded.wallet;
    }

    static CTxDestination OwnUnlabelled(CWallet& w)
    {
        LOCK(w.m_wallet_mutex);
        // Asks the manager directly instead of the wallet, so the address belongs to the wallet
        // without getting an address book entry.
        auto dest{w.FindActiveScriptPubKeyMan(OutputType::BECH32, false)->GetNewDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        return *dest;
    }

    // Looks in the database through a new batch, not in the wallet's memory. The key is already
    // serialized and is passed on as it is.
    static bool Has(CWallet& w, const std::string& key) { return w.GetDatabase().MakeBatch()->HasKey(Stream(key)); }

    void Listen(CWallet& w)
    {
        // Assigning to the scoped connection cuts the previous one, so a test that loops over
        // several wallets listens to the latest only.
        m_conn = w.NotifyAddressBookEntryChanged.connect(
            [this](const CTxDestination& d, const std::string& l, bool m, AddressPurpose p, ChangeType s) {
                m_notified.push_back({d, l, m, p, s});
            });
    }

    testlib::TempDir m_dir;
    std::vector<Notified> m_notified;
    // Declared after m_notified and therefore destroyed before it, so the callback is disconnected
    // while the vector it appends to still exists.
    boost::signals2::scoped_connection m_conn;
};

TEST(AddressPurposeTest, ParsesOnlyTheExactTexts)
{
    // The last text is built with an explicit length so that its NUL byte is part of it. A
    // comparison that stopped at the NUL would wrongly take it for "send".
    const std::vector<std::pair<std::string, std::optional<AddressPurpose>>> cases{
        {"receive", AddressPurpose::RECEIVE}, {"send", AddressPurpose::SEND}, {"refund", AddressPurpose::REFUND},
        {"Send", std::nullopt}, {"sending", std::nullopt}, {"", std::nullopt}, {"send ", std::nullopt},
        {std::string{"send\0", 5}, std::nullopt}};
    for (const auto& [text, purpose] : cases) EXPECT_EQ(ParseAddressPurpose(text), purpose) << text;
}

TEST_F(AddressBookTest, LabelWritesAndNotifications)
{
    auto w{SeededWallet()};
    Listen(*w);
    const CTxDestination own{OwnUnlabelled(*w)};
    const CTxDestination foreign{Dest(1)};
    const CTxDestination change{Dest(2)};
    // This sets the spent-from mark without a label. An entry without a label counts as change,
    // which is the starting point for the third case.
    WITH_LOCK(w->m_wallet_mutex, w->LoadAddressPreviouslySpent(change));

    struct Case {
        CTxDestination dest;
        std::string label;
        std::optional<AddressPurpose> purpose;
        Notified expect;
        // Whether the database holds a purpose record after the call. A purpose worked out from
        // ownership is notified but not stored.
        bool purpose_record;
    };
    // The rows run in order on one wallet and build on each other: the foreign address gets an
    // empty label, then a label with a purpose, then a new label that leaves the recorded purpose
    // alone.
    const std::vector<Case> cases{
        // New labels without a purpose: only the name, purpose by ownership.
        {own, "me", std::nullopt, {own, "me", true, AddressPurpose::RECEIVE, CT_NEW}, false},
        {foreign, "", std::nullopt, {foreign, "", false, AddressPurpose::SEND, CT_NEW}, false},
        // A change entry gaining a label is new, and keeps its mark.
        {change, "c", std::nullopt, {change, "c", false, AddressPurpose::SEND, CT_NEW}, false},
        // The empty label was a label: relabelling updates.
        {foreign, "them", AddressPurpose::REFUND, {foreign, "them", false, AddressPurpose::REFUND, CT_UPDATED}, true},
        // The recorded purpose is notified, not the one ownership suggests.
        {foreign, "again", std::nullopt, {foreign, "again", false, AddressPurpose::REFUND, CT_UPDATED}, true},
    };
    for (const Case& c : cases) {
        m_notified.clear();
        ASSERT_TRUE(w->SetAddressBook(c.dest, c.label, c.purpose)) << c.label;
        // Comparing the whole list also catches a second notification for the same call.
        EXPECT_EQ(m_notified, std::vector<Notified>{c.expect}) << c.label;
        EXPECT_TRUE(Has(*w, NameKey(c.dest))) << c.label;
        EXPECT_EQ(Has(*w, PurposeKey(c.dest)), c.purpose_record) << c.label;
    }
    EXPECT_TRUE(w->m_address_book.at(change).m_previously_spent);

    // Releases the wallet and its database before the same file is opened again.
    w.reset();
    Loaded again{LoadWalletDir(m_dir.path())};
    const AddressBookEntry* entry{again.wallet->LookupAddressBookEntry(foreign)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_label, "again");
    EXPECT_EQ(entry->m_purpose, AddressPurpose::REFUND);
    // After the reload the purpose is still absent, although RECEIVE was notified for this
    // address.
    EXPECT_EQ(again.wallet->LookupAddressBookEntry(own)->m_purpose, std::nullopt);
}

TEST_F(AddressBookTest, FailedLabelWriteLeavesMemoryAsTheFileHasItAndNotifiesNothing)
{
    const CTxDestination dest{Dest(1)};
    struct Case {
        std::string name;
        std::optional<std::string> label_before; // no entry when absent
        std::string refused;
        std::string log;
    };
    // The purpose is written before the name, so the refused key decides what remains. For a
    // relabel from "old" with RECEIVE, refusing the purpose keeps both, while refusing the name
    // leaves "old" together with the new SEND.
    const std::vector<Case> cases{
        {"new, purpose", std::nullopt, PurposeKey(dest), "Error: fail to write address book 'purpose' entry"},
        // The purpose written before the name stays, on a change entry.
        {"new, name", std::nullopt, NameKey(dest), "Error: fail to write address book 'name' entry"},
        {"relabel, purpose", "old", PurposeKey(dest), "Error: fail to write address book 'purpose' entry"},
        {"relabel, name", "old", NameKey(dest), "Error: fail to write address book 'name' entry"},
    };
    for (const Case& c : cases) {
        auto owned_db{std::make_unique<MockableDatabase>()};
        // The reference is taken before ownership moves into the wallet. It stays valid because
        // the object itself does not move, but only as long as the wallet lives.
        MockableDatabase& db{*owned_db};
        auto w{MakeLoadWallet("m", std::move(owned_db))};
        if (c.label_before) {
            ASSERT_TRUE(w->SetAddressBook(dest, *c.label_before, AddressPurpose::RECEIVE)) << c.name;
        }
        // Refusals start after the earlier label is stored, so that the setup itself can succeed.
        db.Refuse(MockCall::WRITE, KeyBytes(c.refused));
        Listen(*w);
        m_notified.clear();
        testlib::LogCapture log;
        // The new purpose differs from the earlier RECEIVE, so a purpose write that went through
        // can be seen in the comparison below.
        EXPECT_FALSE(w->SetAddressBook(dest, "l", AddressPurpose::SEND)) << c.name;
        EXPECT_NE(log.Take().find(c.log), std::string::npos) << c.name;
        EXPECT_TRUE(m_notified.empty()) << c.name;

        // What a load of the records gives.
        auto loaded{MakeLoadWallet("m", std::make_unique<MockableDatabase>(db.m_records))};
        {
            LOCK(loaded->m_wallet_mutex);
            // The records are loaded into a second wallet made from a copy of the data. Its
            // address book is the standard that the first wallet's memory must match.
            ASSERT_EQ(LoadAddressBookRecords(loaded.get(), *loaded->GetDatabase().MakeBatch()), DBErrors::LOADED);
        }
        ASSERT_EQ(w->m_address_book.contains(dest), loaded->m_address_book.contains(dest)) << c.name;
        // In the first case nothing was written, so neither wallet has an entry and at() below
        // would throw.
        if (!loaded->m_address_book.contains(dest)) continue;
        const AddressBookEntry& entry{w->m_address_book.at(dest)};
        const AddressBookEntry& file{loaded->m_address_book.at(dest)};
        EXPECT_EQ(std::tie(entry.m_label, entry.m_purpose), std::tie(file.m_label, file.m_purpose)) << c.name;
        // For the new addresses label_before is empty, so this demands an entry without a label,
        // not one with an empty label.
        EXPECT_EQ(entry.m_label, c.label_before) << c.name;
    }
}

TEST_F(AddressBookTest, DeletingOwnAddressIsRefusedAndTouchesNothing)
{
    auto w{SeededWallet()};
    // Unlike OwnUnlabelled, this goes through the wallet, which also writes the name and purpose
    // records checked at the end.
    const auto own{w->GetNewDestination(OutputType::BECH32, "mine")};
    ASSERT_TRUE(own);
    {
        // The scope ends both the lock and the batch before the deletion is tried.
        LOCK(w->m_wallet_mutex);
        WalletBatch batch{w->GetDatabase()};
        ASSERT_TRUE(w->SetAddressReceiveRequest(batch, *own, "1", "req"));
    }
    Listen(*w);
    testlib::LogCapture log;
    EXPECT_FALSE(w->DelAddressBook(*own));
    EXPECT_NE(log.Take().find(std::string{"DelAddressBookWithDB called with IsMine address, NOT SUPPORTED. Please report this bug! "} +
                              PACKAGE_BUGREPORT + "\n"),
              std::string::npos);
    EXPECT_TRUE(m_notified.empty());
    const AddressBookEntry* entry{w->LookupAddressBookEntry(*own)};
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_label, "mine");
    EXPECT_EQ(entry->m_receive_requests.size(), 1u);
    // The refusal must come before the first erase, so name, purpose and the request with id 1 are
    // all still on file.
    for (const auto& key : {NameKey(*own), PurposeKey(*own), DataKey(*own, "rr1")}) EXPECT_TRUE(Has(*w, key));
}

// A send entry with a label, a purpose, a spent-from mark and a request.
void AddSendEntry(CWallet& w, const CTxDestination& dest)
{
    // Together the steps leave four records: name, purpose, "used" and "rr7". Later tests rely on
    // that number. A failed assertion returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(w.SetAddressBook(dest, "shop", AddressPurpose::SEND));
    LOCK(w.m_wallet_mutex);
    WalletBatch batch{w.GetDatabase()};
    // The batch call writes the record and the call after it sets the mark in memory. Both are
    // needed for the file and the wallet to agree.
    ASSERT_TRUE(batch.WriteAddressPreviouslySpent(dest, true));
    w.LoadAddressPreviouslySpent(dest);
    ASSERT_TRUE(w.SetAddressReceiveRequest(batch, dest, "7", "request"));
}

TEST_F(AddressBookTest, DeletingSendAddressRemovesEveryRecordAndNotifies)
{
    auto w{SeededWallet()};
    const CTxDestination gone{Dest(1)}, kept{Dest(2)};
    AddSendEntry(*w, gone);
    // A second entry with the same kinds of records, to show that erasing by prefix stops at the
    // deleted address.
    AddSendEntry(*w, kept);
    Listen(*w);
    ASSERT_TRUE(w->DelAddressBook(gone));
    // The notification carries an empty label, as the entry is gone, but still the purpose it had.
    EXPECT_EQ(m_notified, (std::vector<Notified>{{gone, "", false, AddressPurpose::SEND, CT_DELETED}}));
    EXPECT_FALSE(w->m_address_book.contains(gone));
    for (const auto& key : {NameKey(gone), PurposeKey(gone), DataKey(gone, "used"), DataKey(gone, "rr7")}) {
        EXPECT_FALSE(Has(*w, key));
    }
    for (const auto& key : {NameKey(kept), PurposeKey(kept), DataKey(kept, "used"), DataKey(kept, "rr7")}) {
        EXPECT_TRUE(Has(*w, key));
    }

    // The file must give the same picture as memory did, so the wallet is released and loaded
    // again.
    w.reset();
    Loaded again{LoadWalletDir(m_dir.path())};
    EXPECT_FALSE(again.wallet->m_address_book.contains(gone));
    EXPECT_TRUE(again.wallet->IsAddressPreviouslySpent(kept));
}

TEST_F(AddressBookTest, FailedDeletionKeepsEntryRecordsAndSilence)
{
    const CTxDestination dest{Dest(1)};
    const std::string address{EncodeDestination(dest)};
    struct Case {
        std::string name;
        MockCall call;
        std::string refused; // key prefix, empty for every key
        std::string log;
    };
    // The rows follow the order of a deletion: begin, destination data, purpose, name, commit. A
    // later row therefore has more erased records that must come back.
    const std::vector<Case> cases{
        {"begin", MockCall::TXN_BEGIN, "", ""},
        {"data", MockCall::ERASE_PREFIX, Ser(std::string{"destdata"}, address), "Error: cannot erase address book entry data\n"},
        {"purpose", MockCall::ERASE, PurposeKey(dest), "Error: cannot erase address book entry purpose\n"},
        {"name", MockCall::ERASE, NameKey(dest), "Error: cannot erase address book entry name\n"},
        // Every record was erased when the commit fails.
        {"commit", MockCall::TXN_COMMIT, "", ""},
    };
    for (const Case& c : cases) {
        auto owned_db{std::make_unique<MockableDatabase>()};
        MockableDatabase& db{*owned_db};
        auto w{MakeLoadWallet("m", std::move(owned_db))};
        AddSendEntry(*w, dest);
        const MockableData before{db.m_records};
        // The mock database starts without records, so these four are the ones AddSendEntry wrote.
        ASSERT_EQ(before.size(), 4u);
        // A copy and not a reference, since a reference would follow the very changes this test
        // looks for.
        const AddressBookEntry entry_before{w->m_address_book.at(dest)};
        db.Refuse(c.call, KeyBytes(c.refused));
        Listen(*w);
        m_notified.clear();
        testlib::LogCapture log;
        EXPECT_FALSE(w->DelAddressBook(dest)) << c.name;
        // The begin and commit rows expect no particular message.
        if (!c.log.empty()) {
            EXPECT_NE(log.Take().find(c.log), std::string::npos) << c.name;
        }
        EXPECT_TRUE(m_notified.empty()) << c.name;
        // The erases done before the refused step must have been rolled back, which leaves the
        // records exactly as they were.
        EXPECT_EQ(db.m_records, before) << c.name;
        // No snapshot means that no transaction is left open, which could otherwise swallow later
        // writes.
        EXPECT_FALSE(db.m_txn_snapshot) << c.name;
        // The entry in memory may go only once the commit has succeeded, so after a failure it is
        // still there with its four fields unchanged.
        ASSERT_TRUE(w->m_address_book.contains(dest)) << c.name;
        const AddressBookEntry& entry{w->m_address_book.at(dest)};
        EXPECT_EQ(std::tie(entry.m_label, entry.m_purpose, entry.m_previously_spent, entry.m_receive_requests),
                  std::tie(entry_before.m_label, entry_before.m_purpose, entry_before.m_previously_spent,
                           entry_before.m_receive_requests))
            << c.name;
    }
}

TEST_F(AddressBookTest, DeletionOutsideATransactionTakesEffectAtOnce)
{
    auto w{MakeLoadWallet("m", std::make_unique<MockableDatabase>())};
    const CTxDestination dest{Dest(1)};
    AddSendEntry(*w, dest);
    Listen(*w);
    WalletBatch batch{w->GetDatabase()};
    // The caller's batch has no transaction open, so there is no commit to wait for: the entry
    // goes and the notification is sent during the call itself.
    ASSERT_TRUE(w->DelAddressBookWithDB(batch, dest));
    EXPECT_FALSE(w->m_address_book.contains(dest));
    EXPECT_EQ(m_notified.size(), 1u);
}

TEST_F(AddressBookTest, ListingsAndFilters)
{
    auto w{MakeLoadWallet("m", std::make_unique<MockableDatabase>())};
    // The numbers fix the order of the entries, so the expected lists below can be written out in
    // that order.
    const CTxDestination empty{Dest(1)}, send_x{Dest(2)}, recv_x{Dest(3)}, bare_y{Dest(4)}, change{Dest(5)};
    ASSERT_TRUE(w->SetAddressBook(empty, "", std::nullopt));
    ASSERT_TRUE(w->SetAddressBook(send_x, "x", AddressPurpose::SEND));
    ASSERT_TRUE(w->SetAddressBook(recv_x, "x", AddressPurpose::RECEIVE));
    ASSERT_TRUE(w->SetAddressBook(bare_y, "y", std::nullopt));
    LOCK(w->m_wallet_mutex);
    // A request on a destination without an entry makes a change entry.
    WalletBatch batch{w->GetDatabase()};
    // Id "b" is stored before "a", so the listing at the end shows that requests come sorted by id
    // and not by time of insertion.
    ASSERT_TRUE(w->SetAddressReceiveRequest(batch, change, "b", "second"));
    ASSERT_TRUE(w->SetAddressReceiveRequest(batch, change, "a", "first"));
    // Puts the request into memory without a batch, on an entry that already has an empty label.
    w->LoadAddressReceiveRequest(empty, "z", "zero");

    using Labels = std::set<std::string>;
    EXPECT_EQ(w->ListAddrBookLabels(std::nullopt), (Labels{"", "x", "y"}));
    // The entries labelled "" and "y" have no recorded purpose and so match no purpose filter,
    // even though a notification would have derived one for them.
    EXPECT_EQ(w->ListAddrBookLabels(AddressPurpose::SEND), Labels{"x"});
    EXPECT_EQ(w->ListAddrBookLabels(AddressPurpose::REFUND), Labels{});

    using Filter = CWallet::AddrBookFilter;
    using Dests = std::vector<CTxDestination>;
    // A missing label is treated as an empty one once change is included: the filter on "" then
    // finds the change entry too. With no filter, change is left out.
    const std::vector<std::pair<std::optional<Filter>, Dests>> filters{
        {std::nullopt, {empty, send_x, recv_x, bare_y}},
        {Filter{.m_label = "", .ignore_change = true}, {empty}},
        {Filter{.m_label = "", .ignore_change = false}, {empty, change}},
        {Filter{.m_label = "x", .ignore_change = true}, {send_x, recv_x}},
        {Filter{.m_label = std::nullopt, .ignore_change = false}, {empty, send_x, recv_x, bare_y, change}},
        {Filter{.m_label = "none", .ignore_change = false}, {}},
    };
    for (size_t i{0}; i < filters.size(); ++i) EXPECT_EQ(w->ListAddrBookAddresses(filters[i].first), filters[i].second) << i;

    std::vector<std::tuple<CTxDestination, std::string, bool, std::optional<AddressPurpose>>> seen;
    w->ForEachAddressBookEntry([&](const CTxDestination& d, const std::string& l, bool is_change,
                                   const std::optional<AddressPurpose>& p) { seen.emplace_back(d, l, is_change, p); });
    ASSERT_EQ(seen.size(), 5u);
    // An empty label is still a label, so this entry is not change. The last entry reports the
    // same empty text but with the change flag set.
    EXPECT_EQ(seen[0], std::make_tuple(empty, std::string{}, false, std::optional<AddressPurpose>{}));
    EXPECT_EQ(seen[2], std::make_tuple(recv_x, std::string{"x"}, false, std::optional{AddressPurpose::RECEIVE}));
    EXPECT_EQ(seen[4], std::make_tuple(change, std::string{}, true, std::optional<AddressPurpose>{}));

    // A plain lookup hides change entries. Allowing change reveals this one, but does not create
    // an entry for an unknown destination.
    EXPECT_EQ(w->LookupAddressBookEntry(change), nullptr);
    EXPECT_NE(w->LookupAddressBookEntry(change, /*allow_change=*/true), nullptr);
    EXPECT_NE(w->LookupAddressBookEntry(empty), nullptr);
    EXPECT_EQ(w->LookupAddressBookEntry(Dest(9), true), nullptr);
    // Entries in destination order, ids ascending within one.
    EXPECT_EQ(w->ListReceiveRequests(), (std::vector<std::string>{"zero", "first", "second"}));
}

TEST_F(AddressBookTest, ReceiveRequestsAndSpentMarkOnDisk)
{
    const CTxDestination dest{Dest(1)}, bare{Dest(2)};
    {
        // The block closes this wallet before the file is read directly and opened a second time.
        auto w{MakeLoadWallet("w", OpenWallet(m_dir.path()))};
        LOCK(w->m_wallet_mutex);
        WalletBatch batch{w->GetDatabase()};
        ASSERT_TRUE(w->SetAddressReceiveRequest(batch, dest, "1", "one"));
        ASSERT_TRUE(w->SetAddressReceiveRequest(batch, dest, "2", "two"));
        // The same id again replaces the earlier text, so one record with "uno" remains.
        ASSERT_TRUE(w->SetAddressReceiveRequest(batch, dest, "1", "uno"));
        ASSERT_TRUE(w->EraseAddressReceiveRequest(batch, dest, "2"));
        // Erasing on a destination without an entry leaves an empty change entry.
        ASSERT_TRUE(w->EraseAddressReceiveRequest(batch, bare, "1"));
        EXPECT_TRUE(w->m_address_book.at(bare).m_receive_requests.empty());
        EXPECT_FALSE(w->m_address_book.at(bare).m_label);
        // Writes only the record. The mark is first seen in memory when the second wallet loads
        // it.
        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(dest, true));
    }
    const auto records{BareRecords(m_dir.path() / "wallet.dat")};
    EXPECT_EQ(records.at(DataKey(dest, "rr1")), Ser(std::string{"uno"}));
    EXPECT_FALSE(records.contains(DataKey(dest, "rr2")));

    auto w{MakeLoadWallet("w", OpenWallet(m_dir.path()))};
    LOCK(w->m_wallet_mutex);
    ASSERT_EQ(LoadAddressBookRecords(w.get(), *w->GetDatabase().MakeBatch()), DBErrors::LOADED);
    EXPECT_EQ(w->ListReceiveRequests(), std::vector<std::string>{"uno"});
    // The destination has a request and a mark but no label, so after loading it is a change
    // entry, which a plain lookup does not return.
    EXPECT_EQ(w->LookupAddressBookEntry(dest), nullptr);
    EXPECT_TRUE(w->IsAddressPreviouslySpent(dest));
    // Without records nothing about this destination is loaded, and a destination without an entry
    // counts as unspent.
    EXPECT_FALSE(w->IsAddressPreviouslySpent(bare));
    EXPECT_TRUE(w->IsDestinationReused(GetScriptForDestination(dest)));
    EXPECT_FALSE(w->IsDestinationReused(GetScriptForDestination(Dest(3))));
    // This script has no destination to look up, so the answer is false.
    EXPECT_FALSE(w->IsDestinationReused(CScript{} << OP_RETURN));
}

TEST_F(AddressBookTest, FailedReceiveRequestWriteChangesNothing)
{
    const CTxDestination dest{Dest(1)};
    auto owned_db{std::make_unique<MockableDatabase>()};
    MockableDatabase& db{*owned_db};
    auto w{MakeLoadWallet("m", std::move(owned_db))};
    LOCK(w->m_wallet_mutex);
    WalletBatch batch{w->GetDatabase()};
    ASSERT_TRUE(w->SetAddressReceiveRequest(batch, dest, "1", "one"));
    // Refused without a key, so no write gets through from here on. The request stored above is
    // what must survive.
    db.Refuse(MockCall::WRITE);
    db.Refuse(MockCall::ERASE);
    EXPECT_FALSE(w->SetAddressReceiveRequest(batch, dest, "1", "changed"));
    // The destination has no entry yet. The failed write must not leave an empty one behind, which
    // the last line checks.
    EXPECT_FALSE(w->SetAddressReceiveRequest(batch, Dest(2), "1", "new"));
    EXPECT_FALSE(w->EraseAddressReceiveRequest(batch, dest, "1"));
    EXPECT_EQ(w->ListReceiveRequests(), std::vector<std::string>{"one"});
    EXPECT_FALSE(w->m_address_book.contains(Dest(2)));
}

// --- deletions killed in a child --------------------------------------------

constexpr int kEntries{120};

// Runs deletions until killed, acknowledging each commit with 'd'. With
// stop_at 1 or 2 the deletion after `first` commits stops with its
// transaction begun (1) or its records erased (2), says 's' and waits.
int DeleteLoop(const fs::path& dir, int first, int stop_at, int out)
{
    try {
        // Runs in the child process, which opens the wallet for itself. The differing return codes
        // tell which step failed if the child ends without being killed.
        Loaded loaded{LoadWalletDir(dir)};
        if (loaded.result != DBErrors::LOADED) return 2;
        CWallet& w{*loaded.wallet};
        for (int i{0}; i < kEntries; ++i) {
            // The numbers run from 1 to 120, so they fit in a byte and do not wrap.
            const CTxDestination dest{Dest(static_cast<unsigned char>(i + 1))};
            // Skips what earlier rounds removed. Deletions go in ascending order, so the missing
            // entries form a prefix and `first` works as an index: with 5 gone and 2 more to
            // commit it is 7, and the loop deletes 5 and 6 and stops at 7.
            if (!w.m_address_book.contains(dest)) continue;
            if (i >= first && stop_at > 0) {
                LOCK(w.m_wallet_mutex);
                WalletBatch batch{w.GetDatabase()};
                if (!batch.TxnBegin()) return 3;
                if (stop_at == 2 && !w.DelAddressBookWithDB(batch, dest)) return 4;
                // Written with the transaction still open, so once the parent reads it, the kill
                // is sure to hit that state.
                if (!testlib::Put(out, 's')) return 5;
                pause();
                return 6;
            }
            if (!w.DelAddressBook(dest)) return 7;
            // The acknowledgement follows the commit. A kill between the two leaves one deletion
            // on file that the parent never heard of.
            if (!testlib::Put(out, 'd')) return 8;
        }
        // If the entries run out, the child waits for its kill instead of exiting, since the
        // parent expects it to die by the signal.
        pause();
        return 9;
    } catch (const std::exception&) {
        return 10;
    }
}

TEST_F(AddressBookTest, KilledDeletionsHappenWholeOrNotAtAll)
{
    {
        // The scope closes this wallet before the first child opens the same file.
        WriteWallet(m_dir.path(), {.blank = true});
        Loaded loaded{LoadWalletDir(m_dir.path())};
        ASSERT_EQ(loaded.result, DBErrors::LOADED);
        for (int i{0}; i < kEntries; ++i) AddSendEntry(*loaded.wallet, Dest(static_cast<unsigned char>(i + 1)));
    }
    FastRandomContext rng;
    // The number of entries missing from the file so far. All rounds work on one file, so each
    // child starts from what the previous kill left.
    int deleted{0};
    std::string outcomes;
    // Kill points: with a transaction just begun, with the records erased
    // but not committed, and at a random moment of a stream of deletions.
    const std::vector<int> rounds{1, 2, 0, 1, 2, 0, 0, 2, 0};
    for (size_t round{0}; round < rounds.size(); ++round) {
        const int stop_at{rounds[round]};
        // RandRange(3) gives 0 to 2, so one to three commits are awaited before the kill point.
        const int acks_wanted{1 + static_cast<int>(rng.RandRange(3))};
        int acks{0};
        {
            // The inner scope ends the child before the file is examined.
            testlib::Child child{[&](int, int out) { return DeleteLoop(m_dir.path(), deleted + acks_wanted, stop_at, out); }};
            for (int i{0}; i < acks_wanted; ++i) ASSERT_EQ(child.Receive(), 'd') << "round " << round;
            acks = acks_wanted;
            if (stop_at > 0) {
                ASSERT_EQ(child.Receive(), 's') << "round " << round;
            } else {
                // Places the kill within the deletions that follow; waits for nothing.
                std::this_thread::sleep_for(std::chrono::microseconds{rng.RandRange(5000)});
            }
            child.Signal(SIGKILL);
            // The expected result is -1 and not one of the child's own codes 2 to 10, which would
            // mean it ended before the signal.
            EXPECT_EQ(child.Wait(), -1);
            // Counts acknowledgements that were sent after the last one read but before the kill.
            // They too stand for finished commits.
            for (const char c : child.ReceiveAll()) acks += c == 'd';
        }
        const fs::path file{m_dir.path() / "wallet.dat"};
        EXPECT_EQ(BareValue(file, "PRAGMA integrity_check"), "ok") << "round " << round;
        // Records are read and judged before the wallet loads the file, so loading cannot
        // influence the counts.
        const auto records{BareRecords(file)};
        int gone{0};
        for (int i{0}; i < kEntries; ++i) {
            const CTxDestination d{Dest(static_cast<unsigned char>(i + 1))};
            // Adds up the four records of an entry. A sum of 1 to 3 would be a deletion torn apart
            // by the kill.
            const int present{int{records.contains(NameKey(d))} + records.contains(PurposeKey(d)) +
                              records.contains(DataKey(d, "used")) + records.contains(DataKey(d, "rr7"))};
            EXPECT_TRUE(present == 0 || present == 4) << "round " << round << " entry " << i << ": " << present;
            gone += present == 0;
        }
        Loaded loaded{LoadWalletDir(m_dir.path())};
        EXPECT_EQ(loaded.result, DBErrors::LOADED) << "round " << round;
        EXPECT_EQ(loaded.wallet->m_address_book.size(), static_cast<size_t>(kEntries - gone)) << "round " << round;
        // Releases the file before the next round's child opens it.
        loaded.wallet.reset();
        // Every acknowledged deletion stayed, and at most one more landed.
        EXPECT_GE(gone, deleted + acks) << "round " << round;
        // With 10 gone earlier and 3 acknowledged, 13 must be missing. A fourteenth is accepted
        // only for the random kill, which can fall between a commit and its acknowledgement. At
        // the fixed points the open transaction must have been undone.
        EXPECT_LE(gone, deleted + acks + (stop_at == 0 ? 1 : 0)) << "round " << round;
        outcomes += " " + std::to_string(stop_at) + ":" + std::to_string(gone - deleted - acks);
        // Takes the count from the file and not from the acknowledgements, so an unacknowledged
        // commit does not shift the next round's bounds.
        deleted = gone;
        // Leaves at least six entries, more than the four a round may need: up to three to commit
        // and one to stop at.
        ASSERT_LT(deleted + 5, kEntries);
    }
    // Per kill, kill point and deletions found beyond the acknowledged ones.
    RecordProperty("kills", static_cast<int>(rounds.size()));
    RecordProperty("outcomes", outcomes);
    std::printf("%zu kills, %d deletions; point:unacknowledged per kill:%s\n", rounds.size(), deleted, outcomes.c_str());
}

} // namespace
