/*
 * Drives the peer address book through its public calls and compares the results with known slots,
 * boundary values and the book's own consistency check. An address enters the new table through
 * Add, moves to the tried table through Good, and waits as a recorded collision when its tried
 * slot is occupied, until ResolveCollisions decides. The fixture pins the mock clock, on which the
 * age rules depend, and builds books with a deterministic key. Some tests use that key to compute
 * slots themselves and search for addresses that compete for one.
 */
#include <addrman.h>
#include <addrman_impl.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <streams.h>
#include <util/asmap.h>
#include <util/time.h>

#include "net_test_util.h"
#include <lib/csv.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

// Reaches the book's internals for the tests.
class AddrManTestAccess
{
public:
    // Zero means the book is consistent; the tests compare against 0 and treat everything else as
    // a failure.
    static int Check(const AddrMan& a) { return Impl(a).CheckAddrman(); }
    static const uint256& Key(const AddrMan& a) { return Impl(a).nKey; }
    // The callers dereference the result directly, so the address must be in the book. They look
    // it up again after each operation instead of keeping the pointer, because an entry may be
    // removed in between.
    static AddrInfo* Find(AddrMan& a, const CService& s) { return Impl(a).Find(s); }
    static size_t Collisions(const AddrMan& a) { return Impl(a).setTriedCollisions.size(); }

private:
    struct Peek : AddrMan {
        static AddrManImpl& Get(const AddrMan& a) { return *static_cast<const Peek&>(a).m_impl; }
    };
    static AddrManImpl& Impl(const AddrMan& a) { return Peek::Get(a); }
};

namespace {
// Both the mock clock and the default timestamp of A(), so an address made without an explicit
// time has age zero.
constexpr int64_t kNow{1'700'000'000};

CService S(const std::string& s, uint16_t port = 8333) { return LookupNumeric(s, port); }
// The false argument rules out DNS lookups; value() throws if the text is not a numeric address.
CNetAddr N(const std::string& s) { return LookupHost(s, false).value(); }
CAddress A(const std::string& s, uint16_t port = 8333, int64_t time = kNow)
{
    return CAddress{S(s, port), NODE_NETWORK, NodeSeconds{std::chrono::seconds{time}}};
}

class AddrManTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(kNow); }
    // Zero hands time back to the real clock, so a pinned time does not leak into later tests of
    // the same process.
    void TearDown() override { SetMockTime(0); }
    // The true argument selects the deterministic key. Books made here therefore share one key,
    // and a slot computed with the key of one book is valid in another. The ratio sets how often
    // the book checks itself: 1 checks around every operation.
    std::unique_ptr<AddrMan> Make(int ratio = 1) { return std::make_unique<AddrMan>(m_netgroup, true, ratio); }

    // Used by the books and by the tests' own slot computations. Both must group addresses the
    // same way, or the computed slots would not match.
    NetGroupManager m_netgroup{NetGroupManager::NoAsmap()};
};
} // namespace

TEST_F(AddrManTest, EmptyBook)
{
    auto am = Make();
    EXPECT_EQ(am->Size(), 0u);
    // With nothing to choose from, the result is an invalid address and a zero time, which callers
    // must check for.
    const auto [addr, last_try] = am->Select();
    EXPECT_FALSE(addr.IsValid());
    EXPECT_EQ(last_try, NodeSeconds{0s});
    EXPECT_FALSE(am->SelectTriedCollision().first.IsValid());
    EXPECT_TRUE(am->GetAddr(0, 0, std::nullopt).empty());
    EXPECT_EQ(AddrManTestAccess::Check(*am), 0);
    // Deterministic does not mean zero: byte 0 of the key is 1.
    EXPECT_FALSE(AddrManTestAccess::Key(*am).IsNull());
}

TEST_F(AddrManTest, KnownBucketsAndPositions)
{
    // Computed with Python's hashlib from the bucketing byte layouts under the
    // deterministic key (byte 0 = 0x01, the rest zero).
    const auto rows = testlib::ReadCsv(VELTRIX_TEST_DATA_DIR "/net/addrman_buckets.csv");
    // Stops here if the table is missing or cut short; otherwise the loop could pass without
    // checking a thing.
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& r : rows) {
        // A new book for each row keeps earlier rows from occupying a slot, and lets the entry
        // count below be exactly 1.
        auto am = Make();
        const auto port = static_cast<uint16_t>(std::stoi(r[1]));
        const CAddress addr = A(r[0], port);
        ASSERT_TRUE(am->Add({addr}, N(r[2])));
        const auto pos_new = am->FindAddressEntry(addr);
        ASSERT_TRUE(pos_new);
        // Columns 5 and 6 hold the bucket and position in the new table, columns 3 and 4 those in
        // the tried table. The 1 is the number of slots that refer to the entry.
        EXPECT_EQ(*pos_new, AddressPosition(false, 1, std::stoi(r[5]), std::stoi(r[6]))) << r[0];
        ASSERT_TRUE(am->Good(addr));
        const auto pos_tried = am->FindAddressEntry(addr);
        ASSERT_TRUE(pos_tried);
        EXPECT_EQ(*pos_tried, AddressPosition(true, 1, std::stoi(r[3]), std::stoi(r[4]))) << r[0];
        const auto entries = am->GetEntries(true);
        ASSERT_EQ(entries.size(), 1u);
        // The table listing and the lookup by address must report the same slot.
        EXPECT_EQ(entries[0].second, *pos_tried);
    }
}

TEST_F(AddrManTest, AddRules)
{
    auto am = Make();
    // Penalty applies unless the address is its own source; never below zero.
    ASSERT_TRUE(am->Add({A("1.1.1.1", 1, kNow - 100)}, N("2.2.2.2"), 3600s));
    ASSERT_TRUE(am->Add({A("3.3.3.3", 1, kNow - 100)}, N("3.3.3.3"), 3600s));
    // 10 - 3600 would be negative, so the stored time below is 0.
    ASSERT_TRUE(am->Add({A("4.4.4.4", 1, 10)}, N("2.2.2.2"), 3600s));
    EXPECT_EQ(AddrManTestAccess::Find(*am, S("1.1.1.1", 1))->nTime.time_since_epoch().count(), kNow - 100 - 3600);
    // Source and address are equal here, so the 3600 s penalty is not taken off.
    EXPECT_EQ(AddrManTestAccess::Find(*am, S("3.3.3.3", 1))->nTime.time_since_epoch().count(), kNow - 100);
    EXPECT_EQ(AddrManTestAccess::Find(*am, S("4.4.4.4", 1))->nTime.time_since_epoch().count(), 0);

    // Not routable: not added.
    EXPECT_FALSE(am->Add({A("10.0.0.1"), A("127.0.0.1"), A("0.0.0.0")}, N("2.2.2.2")));
    EXPECT_EQ(am->Size(), 3u);

    // Re-announced no newer: false, but the services are merged.
    CAddress again = A("3.3.3.3", 1, kNow - 200);
    again.nServices = NODE_WITNESS;
    // The stored time is kNow - 100 and this one is kNow - 200. A false result does not mean that
    // the entry was left untouched.
    EXPECT_FALSE(am->Add({again}, N("3.3.3.3")));
    EXPECT_EQ(AddrManTestAccess::Find(*am, S("3.3.3.3", 1))->nServices, NODE_NETWORK | NODE_WITNESS);

    // At most 8 references, each further one with chance 2^-n.
    const CAddress popular = A("9.9.9.9");
    ASSERT_TRUE(am->Add({popular}, N("100.0.0.1")));
    for (int i = 0; i < 1200; ++i) {
        CAddress newer = popular;
        // Must be later than the stored time; an announcement that is no newer adds no reference.
        newer.nTime = NodeSeconds{std::chrono::seconds{kNow + 1 + i}};
        am->Add({newer}, N(tinyformat::format("%d.%d.1.1", 11 + i % 200, i / 200)));
    }
    const auto pos = am->FindAddressEntry(popular);
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->multiplicity, 8);
    EXPECT_EQ(AddrManTestAccess::Check(*am), 0);
}

TEST_F(AddrManTest, IsTerribleAndChance)
{
    const NodeSeconds now{std::chrono::seconds{kNow}};
    struct Case {
        int64_t last_try_ago;
        int64_t time_ahead; // nTime - now
        int64_t success_ago;  // -1: never
        int attempts;
        bool terrible;
    };
    // The rows mostly come in pairs on either side of a limit. Most use a last try 61 s ago, since
    // a try within the past 60 s would hide the rule being checked.
    const Case cases[] = {
        {60, 700, -1, 5, false},      // tried exactly 60 s ago: never terrible
        {61, 600, 10, 0, false},      // 600 s ahead is fine
        {61, 601, 10, 0, true},       // 601 s ahead is not
        {61, -2592000, 10, 0, false}, // exactly 30 days old
        {61, -2592001, 10, 0, true},
        {61, 0, -1, 2, false},
        {61, 0, -1, 3, true},         // never succeeded, 3 counted attempts
        {61, 0, 604801, 10, true},    // failing for over a week
        {61, 0, 604800, 10, false},
        {61, 0, 604801, 9, false},
    };
    for (const auto& c : cases) {
        AddrInfo info{A("8.8.8.8"), N("1.1.1.1")};
        info.nLastTry = now - std::chrono::seconds{c.last_try_ago};
        info.nTime = now + std::chrono::seconds{c.time_ahead};
        // A time of zero is how an entry records that it has not succeeded yet.
        info.nLastSuccess = c.success_ago < 0 ? NodeSeconds{0s} : now - std::chrono::seconds{c.success_ago};
        info.nAttempts = c.attempts;
        EXPECT_EQ(info.IsTerrible(now), c.terrible) << c.last_try_ago << " " << c.time_ahead << " " << c.attempts;
    }
    AddrInfo info{A("8.8.8.8"), N("1.1.1.1")};
    // Not tried so far, so nothing lowers the chance.
    EXPECT_DOUBLE_EQ(info.GetChance(now), 1.0);
    info.nLastTry = now - 599s;
    // A try less than 10 minutes ago multiplies the chance by 0.01; at exactly 600 s, below, that
    // factor is gone.
    EXPECT_DOUBLE_EQ(info.GetChance(now), 0.01);
    info.nLastTry = now - 600s;
    info.nAttempts = 12;
    // The exponent stops at 8, so 12 attempts give the same chance as 8, about 0.036.
    EXPECT_DOUBLE_EQ(info.GetChance(now), std::pow(0.66, 8));
}

TEST_F(AddrManTest, AttemptsGoodAndConnected)
{
    auto am = Make();
    const CAddress a = A("8.8.8.8");
    ASSERT_TRUE(am->Add({a}, N("1.1.1.1")));
    const NodeSeconds now{std::chrono::seconds{kNow}};
    am->Attempt(a, true, now);
    // Updates the last try but is not counted, as no Good call has happened since the attempt
    // counted at kNow.
    am->Attempt(a, true, now + 1s);
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nAttempts, 1); // one counted failure between two Good calls
    EXPECT_FALSE(am->Good(S("7.7.7.7"), now + 2s));           // unknown, but sets the last good time
    // Counts again: the previous counted attempt was at kNow, before the last good time of kNow +
    // 2.
    am->Attempt(a, true, now + 3s);
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nAttempts, 2);
    am->Attempt(a, false, now + 4s);
    // With the count flag false only the last try time moves.
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nAttempts, 2);
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nLastTry, now + 4s);

    ASSERT_TRUE(am->Good(a, now + 5s));
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nAttempts, 0);
    // False because nothing moves between tables, yet the success time is still refreshed.
    EXPECT_FALSE(am->Good(a, now + 6s)); // already tried
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nLastSuccess, now + 6s);

    const NodeSeconds stored = AddrManTestAccess::Find(*am, a)->nTime;
    am->Connected(a, stored + 1200s);
    // Connected changes the time only when it is more than 20 minutes newer, so exactly 1200 s is
    // ignored and 1201 s is stored.
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nTime, stored);
    am->Connected(a, stored + 1201s);
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nTime, stored + 1201s);
    am->SetServices(a, NODE_BLOOM);
    // SetServices replaces the flags, unlike Add, which merges them: NODE_NETWORK is gone.
    EXPECT_EQ(AddrManTestAccess::Find(*am, a)->nServices, NODE_BLOOM);

    // The second argument picks the table: false counts tried entries, true counts new ones.
    EXPECT_EQ(am->Size(NET_IPV4, false), 1u);
    EXPECT_EQ(am->Size(NET_IPV4, true), 0u);
    EXPECT_EQ(am->Size(NET_IPV6), 0u);
    const auto [sel, last_try] = am->Select();
    EXPECT_EQ(static_cast<const CService&>(sel), static_cast<const CService&>(a));
    // The only entry has moved to the tried table, so a choice limited to new entries finds
    // nothing.
    EXPECT_FALSE(am->Select(/*new_only=*/true).first.IsValid());
    EXPECT_FALSE(am->Select(false, {NET_IPV6}).first.IsValid());
    EXPECT_TRUE(am->Select(false, {NET_IPV4}).first.IsValid());
}

TEST_F(AddrManTest, GetAddrByNetworkClass)
{
    auto am = Make();
    ASSERT_TRUE(am->Add({A("8.8.8.8"), A("2002:102:304::1"), A("2a00::1"), A("9.9.9.9", 1, kNow + 700)}, N("1.1.1.1")));
    // Zero for the count or the percentage means no limit. The last argument turns on the filter
    // that leaves out terrible entries.
    EXPECT_EQ(am->GetAddr(0, 0, std::nullopt, false).size(), 4u);
    EXPECT_EQ(am->GetAddr(0, 0, std::nullopt, true).size(), 3u); // the one from the future is terrible
    // A percentage above 100 is held to the size of the book: 4 entries, not 6.
    EXPECT_EQ(am->GetAddr(0, 150, std::nullopt, false).size(), 4u);
    // 50 percent of 4 entries.
    EXPECT_EQ(am->GetAddr(0, 50, std::nullopt, false).size(), 2u);
    EXPECT_EQ(am->GetAddr(1, 0, std::nullopt, false).size(), 1u);
    const auto v4 = am->GetAddr(0, 0, NET_IPV4, true);
    std::set<std::string> got;
    for (const auto& a : v4) got.insert(a.ToStringAddr());
    EXPECT_EQ(got, (std::set<std::string>{"8.8.8.8", "2002:102:304::1"}));
    const auto v6 = am->GetAddr(0, 0, NET_IPV6, true);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].ToStringAddr(), "2a00::1");
}

TEST_F(AddrManTest, NewSlotCompetition)
{
    // Find two addresses from one source whose new slot coincides.
    auto probe = Make(0);
    const CNetAddr src = N("1.1.1.1");
    // Remembers the first address seen for each bucket and position; a second one for the same
    // slot gives the clash.
    std::map<std::pair<int, int>, CAddress> seen;
    std::optional<std::pair<CAddress, CAddress>> clash;
    for (int i = 0; i < 20000 && !clash; ++i) {
        // Gives a different address for each i; for example, i = 12345 gives 65.123.1.1.
        const CAddress a = A(tinyformat::format("%d.%d.%d.1", 20 + i % 100, (i / 100) % 250, i / 25000 + 1));
        AddrInfo info{a, src};
        const int b = info.GetNewBucket(AddrManTestAccess::Key(*probe), src, m_netgroup);
        // The true argument asks for a position in the new table. The position depends on the
        // bucket, so the bucket has to be computed first.
        const std::pair<int, int> slot{b, info.GetBucketPosition(AddrManTestAccess::Key(*probe), true, b)};
        if (auto it = seen.find(slot); it != seen.end()) {
            clash = std::make_pair(it->second, a);
        } else {
            seen.emplace(slot, a);
        }
    }
    ASSERT_TRUE(clash);
    auto am = Make();
    ASSERT_TRUE(am->Add({clash->first}, src));
    EXPECT_FALSE(am->Add({clash->second}, src)); // the occupant is fine: the newcomer is dropped
    EXPECT_EQ(am->Size(), 1u);
    EXPECT_FALSE(am->FindAddressEntry(clash->second));

    // A terrible occupant loses its slot.
    auto am2 = Make();
    CAddress old = clash->first;
    // One second past the 30-day limit, which is enough to make the occupant terrible.
    old.nTime = NodeSeconds{std::chrono::seconds{kNow - 2592001}};
    ASSERT_TRUE(am2->Add({old}, src));
    EXPECT_TRUE(am2->Add({clash->second}, src));
    // Still one entry: the old address lost its only reference and left the book altogether.
    EXPECT_EQ(am2->Size(), 1u);
    EXPECT_TRUE(am2->FindAddressEntry(clash->second));
    EXPECT_EQ(AddrManTestAccess::Check(*am2), 0);
}

TEST_F(AddrManTest, NewcomerTakesSlotOfAMultiplyReferencedEntry)
{
    auto am = Make();
    const CAddress x = A("9.9.9.9");
    ASSERT_TRUE(am->Add({x}, N("1.1.1.1")));
    // With one reference, an announcement has an even chance of adding the second. Stopping at two
    // matters, because the checks below expect exactly two slots.
    for (int i = 0; am->FindAddressEntry(x)->multiplicity < 2 && i < 200; ++i) {
        CAddress newer = x;
        newer.nTime = NodeSeconds{std::chrono::seconds{kNow + 1 + i}};
        am->Add({newer}, N(tinyformat::format("%d.3.1.1", 20 + i)));
    }
    ASSERT_EQ(am->FindAddressEntry(x)->multiplicity, 2);
    std::set<std::pair<int, int>> x_slots;
    // An entry is listed once for each slot that refers to it, so this gathers both slots.
    for (const auto& [info, pos] : am->GetEntries(false)) x_slots.emplace(pos.bucket, pos.position);
    ASSERT_EQ(x_slots.size(), 2u);

    // A fresh address whose slot is one of them: it may take it, the entry keeps one reference.
    const uint256& key = AddrManTestAccess::Key(*am);
    std::optional<std::pair<CAddress, CNetAddr>> found;
    for (int i = 0; i < 400000 && !found; ++i) {
        // The third octet moves on after 150 * 250 = 37500 values, so addresses do not repeat
        // within the loop.
        const CAddress y = A(tinyformat::format("%d.%d.%d.5", 30 + i % 150, (i / 150) % 250, 1 + i / 37500));
        const CNetAddr src = N(tinyformat::format("%d.4.1.1", 1 + i % 200));
        AddrInfo info{y, src};
        const int b = info.GetNewBucket(key, src, m_netgroup);
        if (x_slots.contains({b, info.GetBucketPosition(key, true, b)})) found = std::make_pair(y, src);
    }
    ASSERT_TRUE(found);
    // The entry in the slot is recent, so it does not yield because of age. It yields because it
    // has a second reference while the newcomer has none.
    EXPECT_TRUE(am->Add({found->first}, found->second));
    EXPECT_EQ(am->FindAddressEntry(x)->multiplicity, 1);
    EXPECT_TRUE(am->FindAddressEntry(found->first));
    EXPECT_EQ(AddrManTestAccess::Check(*am), 0);
}

TEST_F(AddrManTest, TriedCollisions)
{
    // Pairs of addresses sharing a tried slot, found from the bucketing hashes.
    const CNetAddr src = N("1.1.1.1");
    // Copied, not bound as a reference, because the temporary book is destroyed at the end of this
    // statement.
    const uint256 key = AddrManTestAccess::Key(*Make(0));
    // A slot has three states: empty optional for not seen, a valid address waiting for a partner,
    // and an invalid address once its pair has been taken.
    std::map<std::pair<int, int>, std::optional<CAddress>> slots;
    std::vector<std::pair<CAddress, CAddress>> pairs;
    // Eleven pairs are one more than the ten collisions that the book records.
    for (int i = 0; i < 20000 && pairs.size() < 11; ++i) {
        const CAddress a = A(tinyformat::format("%d.%d.7.7", 20 + i % 200, i / 200));
        AddrInfo info{a, src};
        const int b = info.GetTriedBucket(key, m_netgroup);
        auto& slot = slots[{b, info.GetBucketPosition(key, false, b)}];
        if (!slot.has_value()) {
            slot = a;
        } else if (slot->IsValid()) {
            pairs.emplace_back(*slot, a);
            slot = CAddress{}; // one pair per slot
        }
    }
    ASSERT_EQ(pairs.size(), 11u);
    auto am = Make();
    for (const auto& [occupant, newcomer] : pairs) {
        // Both enter the new table, but only the occupant is marked good, so it holds the tried
        // slot when the newcomer is marked good later.
        ASSERT_TRUE(am->Add({occupant, newcomer}, src));
        ASSERT_TRUE(am->Good(occupant));
    }
    std::vector<CAddress> collided;
    for (const auto& [occupant, newcomer] : pairs) {
        EXPECT_FALSE(am->Good(newcomer));
        collided.push_back(newcomer);
    }
    EXPECT_EQ(AddrManTestAccess::Collisions(*am), 10u); // the eleventh is not recorded
    EXPECT_EQ(AddrManTestAccess::Check(*am), 0);

    // The occupant succeeded just now: every collision is dropped, the old entries stay.
    am->ResolveCollisions();
    EXPECT_EQ(AddrManTestAccess::Collisions(*am), 0u);
    // Dropping a collision does not remove the newcomer, which stays in the new table.
    for (const auto& a : collided) EXPECT_FALSE(AddrManTestAccess::Find(*am, a)->fInTried);

    // Old entry neither successful nor tried for 4 h: replaced only after 40 minutes.
    const CAddress newcomer = collided[0];
    EXPECT_FALSE(am->Good(newcomer));
    ASSERT_EQ(AddrManTestAccess::Collisions(*am), 1u);
    // Returns the tried entry that is in the way, not the newcomer. Only one collision is
    // recorded, so the choice is certain.
    const CAddress occupant = am->SelectTriedCollision().first;
    ASSERT_TRUE(occupant.IsValid());
    // One second more than 4 hours after the occupant's last success at kNow, so that success no
    // longer protects it.
    SetMockTime(kNow + 4 * 3600 + 1);
    // Record the collision afresh now, so its 40-minute window starts here.
    EXPECT_FALSE(am->Good(newcomer));
    SetMockTime(kNow + 4 * 3600 + 1 + 2400);
    am->ResolveCollisions();
    // Exactly 40 minutes is not enough; the entry is replaced one second later.
    EXPECT_EQ(AddrManTestAccess::Collisions(*am), 1u);
    SetMockTime(kNow + 4 * 3600 + 1 + 2401);
    am->ResolveCollisions();
    EXPECT_EQ(AddrManTestAccess::Collisions(*am), 0u);
    EXPECT_TRUE(AddrManTestAccess::Find(*am, newcomer)->fInTried);
    // The displaced entry goes back to the new table and is not deleted, which lets it compete
    // again below.
    EXPECT_FALSE(AddrManTestAccess::Find(*am, occupant)->fInTried);

    // Old entry tried 30 s ago (after 4 h without success): pending; 61 s ago: replaced.
    const int64_t t0 = kNow + 12 * 3600;
    SetMockTime(t0);
    // The newcomer last succeeded at kNow + 14401, almost 8 hours before t0, so recent success
    // does not save it.
    EXPECT_FALSE(am->Good(occupant)); // now collides with the newcomer, which succeeded long ago
    ASSERT_EQ(AddrManTestAccess::Collisions(*am), 1u);
    am->Attempt(newcomer, false, NodeSeconds{std::chrono::seconds{t0 - 30}});
    am->ResolveCollisions();
    EXPECT_EQ(AddrManTestAccess::Collisions(*am), 1u);
    // Moves the last try back from 30 s to 61 s ago, past the 60 s an attempt is given to succeed.
    // The clock stays at t0, so the 40-minute window plays no part.
    am->Attempt(newcomer, false, NodeSeconds{std::chrono::seconds{t0 - 61}});
    am->ResolveCollisions();
    EXPECT_EQ(AddrManTestAccess::Collisions(*am), 0u);
    EXPECT_TRUE(AddrManTestAccess::Find(*am, occupant)->fInTried);
    EXPECT_EQ(AddrManTestAccess::Check(*am), 0);
}

TEST_F(AddrManTest, RandomOperationsStayConsistent)
{
    // Check ratio 1: every operation checks the whole book before and after.
    auto am = Make(1);
    // The fixed seed repeats the generator's stream, so a failing operation number can be
    // reproduced.
    FastRandomContext rng{true};
    std::vector<CAddress> known;
    for (int op = 0; op < 1200; ++op) {
        // The clock moves 37 s per operation, a little over 12 hours in all, so the time limits
        // come into play during the run.
        SetMockTime(kNow + op * 37);
        const auto choice = rng.RandRange(10);
        // Half of the choices add addresses. An empty list also forces an add, since the other
        // branch needs an element to pick.
        if (choice < 5 || known.empty()) {
            std::vector<CAddress> batch;
            for (int i = 0; i < 2; ++i) {
                const uint32_t v = rng.Rand32();
                const CAddress a = A(tinyformat::format("%d.%d.%d.%d", 1 + (v >> 24) % 223, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF),
                                     static_cast<uint16_t>(1 + rng.RandRange(3)), kNow + op * 37 - static_cast<int64_t>(rng.RandRange(100000)));
                batch.push_back(a);
                // Kept whether or not the book accepts it, so later operations may also meet
                // addresses that the book does not hold.
                known.push_back(a);
            }
            const CNetAddr src = N(tinyformat::format("%d.%d.1.1", 1 + rng.RandRange(200), rng.RandRange(60)));
            am->Add(batch, src, std::chrono::seconds{rng.RandRange(7200)});
        } else {
            const CAddress& a = known[rng.RandRange(known.size())];
            switch (choice) {
            case 5: am->Good(a); break;
            case 6: am->Attempt(a, rng.RandBool()); break;
            case 7: am->Select(rng.RandBool()); break;
            case 8: am->GetAddr(23, 0, std::nullopt); break;
            default: am->ResolveCollisions(); am->Connected(a); break;
            }
        }
        // Stops at the first inconsistency found, with the operation number.
        if (op % 100 == 0) { ASSERT_EQ(AddrManTestAccess::Check(*am), 0) << op; }
    }
    EXPECT_EQ(AddrManTestAccess::Check(*am), 0);
    EXPECT_GT(am->Size(std::nullopt, false), 0u);
    // Shows that the run really filled both tables, so the consistency checks did not pass on a
    // nearly empty book.
    EXPECT_GT(am->Size(std::nullopt, true), 100u);
}
