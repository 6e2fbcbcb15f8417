// The transaction request tracker: who is asked for an announced hash and
// when, through readiness, priority, requests, expiry, answers, departures
// and a clock that goes backwards; then long random operation sequences
// against a brute-force model.
#include "txrequest_model.h"

#include <random.h>
#include <txrequest.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

using namespace std::chrono_literals;
using std::chrono::microseconds;

namespace {

using Expired = std::vector<std::pair<NodeId, GenTxid>>;

// Bytes 1 to 30 stay zero, so tests control both ends of the hash. TestHash(0) is still not the
// all-zero hash, because the last byte defaults to 0x5a; tests that want zero use uint256{}.
uint256 TestHash(uint8_t first, uint8_t last = 0x5a)
{
    uint256 h;
    h.data()[0] = first;
    h.data()[31] = last;
    return h;
}
// Tx and Wtx wrap the same 256 bits as different kinds. Giving two announcements of one hash
// different kinds lets a test see which of them came back.
GenTxid Tx(const uint256& h) { return Txid::FromUint256(h); }
GenTxid Wtx(const uint256& h) { return Wtxid::FromUint256(h); }

// Priorities as the deterministic tracker must compute them.
const TxRequestModel g_keys00{0, 0};

// SelectRequestable followed by both invariant checks, as every test step.
std::vector<GenTxid> Select(TxAnnouncementTracker& t, NodeId peer, microseconds now, Expired* expired = nullptr)
{
    // The checks run before the result is returned, so a caller that only wants to move time and
    // discards the result still gets them. Both must follow the select directly, with the same
    // now.
    auto ret{t.SelectRequestable(peer, now, expired)};
    t.CheckInvariants();
    t.CheckTimeInvariants(now);
    return ret;
}

std::vector<NodeId> Candidates(const TxAnnouncementTracker& t, const uint256& h)
{
    // ListCandidatePeers appends, so the list has to start empty for callers to compare it whole.
    std::vector<NodeId> out;
    t.ListCandidatePeers(h, out);
    return out;
}

} // namespace

TEST(TxRequestTest, RequestTimeDecidesWhenTheAnnouncementIsReturned)
{
    struct Case {
        microseconds reqtime_offset;
        bool ready;
    };
    // The middle row pins the boundary: a request time equal to now is ready, while one
    // microsecond later is not.
    constexpr Case cases[] = {{-1s, true}, {0us, true}, {1us, false}};
    constexpr microseconds now{1000s};
    for (const auto& c : cases) {
        TxAnnouncementTracker t{true};
        t.AddAnnouncement(1, Tx(TestHash(1)), false, now + c.reqtime_offset);
        // No select has run yet, and the announcement already counts as unrequested.
        EXPECT_EQ(t.CountUnrequested(1), 1u);
        // Another peer's select moves time for everyone, and returns nothing
        // of peer 1's.
        EXPECT_TRUE(Select(t, 2, now).empty());
        const std::vector<GenTxid> want{c.ready ? std::vector{Tx(TestHash(1))} : std::vector<GenTxid>{}};
        EXPECT_EQ(Select(t, 1, now), want) << c.reqtime_offset.count();
        // The peer is listed in all three cases, since a waiting announcement is a candidate too.
        EXPECT_EQ(Candidates(t, TestHash(1)), std::vector<NodeId>{1});
    }
}

TEST(TxRequestTest, PreferenceThenKeyedHashChoosesTheAnnouncer)
{
    // With two non-preferred peers each wins on some hashes: the keyed hash,
    // not the peer id, decides. A later-ready better candidate takes over;
    // a later-ready worse one does not.
    struct Case {
        // When staggered is set, peer 2's request time is 2 s instead of 1 s, so peer 1 is
        // selected alone first and peer 2 then competes with a selection already in place.
        bool pref1, pref2, staggered;
    };
    constexpr Case cases[] = {{true, false, false}, {false, true, false}, {false, false, false}, {true, true, false},
                              {true, false, true},  {false, true, true},  {false, false, true}};
    // Indexed by peer id, so slot 0 stays unused.
    std::array<int, 3> wins{};
    for (const auto& c : cases) {
        for (uint8_t i = 0; i < 16; ++i) {
            const uint256 h{TestHash(i)};
            TxAnnouncementTracker t{true};
            t.AddAnnouncement(1, Tx(h), c.pref1, 1s);
            t.AddAnnouncement(2, Wtx(h), c.pref2, c.staggered ? 2s : 1s);
            if (c.staggered) {
                // At 1 s peer 1 is the only ready announcer and is selected whatever the
                // preferences say, even in the row where peer 2 is the preferred one.
                EXPECT_EQ(Select(t, 1, 1s), std::vector{Tx(h)});
                EXPECT_TRUE(Select(t, 2, 1s).empty());
            }
            // Correct as it stands only when the preferences differ. With equal preferences the
            // next line replaces it by comparing keyed hashes, where the equal top bit cancels
            // out.
            NodeId want{c.pref1 && !c.pref2 ? 1 : 2};
            if (c.pref1 == c.pref2) want = g_keys00.Priority(h, 1, c.pref1) > g_keys00.Priority(h, 2, c.pref2) ? 1 : 2;
            if (c.pref1 == c.pref2) ++wins[want];
            EXPECT_EQ(Select(t, want, 2s), std::vector{want == 1 ? Tx(h) : Wtx(h)}) << int{i};
            // 3 - want turns 1 into 2 and 2 into 1, naming the loser.
            EXPECT_TRUE(Select(t, 3 - want, 2s).empty()) << int{i};
            // Both are ready at 2 s, so the loser comes first and the selected peer last.
            EXPECT_EQ(Candidates(t, h), (std::vector<NodeId>{3 - want, want}));
        }
    }
    // Three of the seven rows have equal preferences, giving 48 counted outcomes. If one peer took
    // them all, the loop could not tell the keyed hash from a fixed choice by peer id.
    EXPECT_GT(wins[1], 0);
    EXPECT_GT(wins[2], 0);
}

TEST(TxRequestTest, PriorityIsTheKeyedHashUnderThePreferredBit)
{
    const TxAnnouncementTracker det{true}, det2{true}, rnd1{false}, rnd2{false};
    // The negative id matters because the model casts the id to uint64_t before hashing; -1
    // becomes 2^64 - 1, and the tracker has to feed the hash the same value.
    for (const NodeId peer : {NodeId{0}, NodeId{7}, NodeId{-1}}) {
        for (const bool pref : {false, true}) {
            const uint256 h{TestHash(0x33, 0x44)};
            EXPECT_EQ(det.CalculatePriority(h, peer, pref), g_keys00.Priority(h, peer, pref));
            EXPECT_EQ(det.CalculatePriority(h, peer, pref), det2.CalculatePriority(h, peer, pref));
            // The hash is shifted right by one to free bit 63 for the preference. Any preferred
            // priority is therefore at least 2^63 and any other is below it, whatever the keys
            // are.
            EXPECT_EQ(rnd1.CalculatePriority(h, peer, pref) >> 63, uint64_t{pref});
            // Random keys: neither predictable nor shared.
            EXPECT_NE(rnd1.CalculatePriority(h, peer, pref), det.CalculatePriority(h, peer, pref));
            EXPECT_NE(rnd1.CalculatePriority(h, peer, pref), rnd2.CalculatePriority(h, peer, pref));
        }
    }
}

TEST(TxRequestTest, SelectKeepsThePeersAnnouncementOrder)
{
    TxAnnouncementTracker t{true};
    // The first bytes run f0, 10, 80, 01, 00, neither ascending nor descending, so a result in
    // hash order would not pass for announcement order.
    const std::vector<GenTxid> order{Tx(TestHash(0xf0)), Wtx(TestHash(0x10)), Tx(TestHash(0x80)), Wtx(TestHash(0x01)),
                                     Tx(uint256{})};
    for (const GenTxid& g : order) {
        t.AddAnnouncement(1, g, false, 0us);
        // Peer 2's announcements are interleaved with peer 1's, so neither peer's sequence is
        // contiguous. Its hashes start with 0x77 and differ in the last byte, so no hash is shared
        // and neither peer can block the other.
        t.AddAnnouncement(2, Tx(TestHash(0x77, g.ToUint256().data()[0])), false, 0us);
    }
    EXPECT_EQ(Select(t, 1, 1s), order);
    EXPECT_EQ(Select(t, 2, 1s).size(), order.size());
}

TEST(TxRequestTest, RepeatedAnnouncementChangesNothing)
{
    // The repeat comes with the other kind, preference on and a request
    // time in the past, whatever state the first announcement is in.
    enum class First { Delayed, Best, Requested, Completed };
    for (const First first : {First::Delayed, First::Best, First::Requested, First::Completed}) {
        TxAnnouncementTracker t{true};
        const uint256 h{TestHash(9)};
        t.AddAnnouncement(1, Tx(h), false, first == First::Delayed ? 100s : 0us);
        // Peer 2 waits until 50 s and keeps the hash alive. Without it, completing peer 1's
        // announcement would forget the hash, and the repeat would count as a new announcement.
        t.AddAnnouncement(2, Tx(h), false, 50s);
        // Moves time to 1 s, which makes peer 1's announcement the selected one unless it waits
        // until 100 s. The two marks below start from that state.
        Select(t, 1, 1s);
        if (first == First::Requested) t.MarkRequested(1, h, 30s);
        if (first == First::Completed) t.MarkResponded(1, h);

        t.AddAnnouncement(1, Wtx(h), true, 0us);
        t.CheckInvariants();
        EXPECT_EQ(t.Size(), 2u);
        EXPECT_EQ(t.Count(1), 1u);
        const auto got{Select(t, 1, 1s)};
        // Had the repeat taken effect, the Best case would return the Wtx kind, and the Delayed
        // case would return something because its request time would be 0.
        EXPECT_EQ(got, first == First::Best ? std::vector{Tx(h)} : std::vector<GenTxid>{}) << int(first);
        EXPECT_EQ(t.CountRequested(1), first == First::Requested ? 1u : 0u);
        if (first == First::Completed) {
            // Still completed: once peer 2 answers, the hash is gone.
            t.MarkResponded(2, h);
            EXPECT_EQ(t.Size(), 0u);
        }
    }
}

TEST(TxRequestTest, ExpiredRequestGoesToTheNextAnnouncer)
{
    TxAnnouncementTracker t{true};
    const uint256 h{TestHash(2)};
    t.AddAnnouncement(1, Tx(h), true, 0us);
    t.AddAnnouncement(2, Wtx(h), false, 0us);
    ASSERT_EQ(Select(t, 1, 1s), std::vector{Tx(h)});
    t.MarkRequested(1, h, 10s);
    EXPECT_EQ(t.CountRequested(1), 1u);

    // Starts with an unrelated entry to show that the select clears the list instead of appending
    // to it.
    Expired expired{{7, Tx(TestHash(7))}};
    // One microsecond before the expiry the request still holds the hash, so peer 2 gets nothing
    // although it is ready.
    EXPECT_TRUE(Select(t, 2, 10s - 1us, &expired).empty());
    EXPECT_TRUE(expired.empty());
    // The expiry is inclusive, and a single call does both steps: it completes peer 1's request
    // and then offers the hash to peer 2.
    EXPECT_EQ(Select(t, 2, 10s, &expired), std::vector{Wtx(h)});
    EXPECT_EQ(expired, (Expired{{1, Tx(h)}}));
    // The timed-out announcement stays as completed while peer 2 is still live, so it shows in
    // Count but in neither of the other two counts. That record is what keeps peer 1 from being
    // asked again.
    EXPECT_EQ(t.Count(1), 1u);
    EXPECT_EQ(t.CountRequested(1), 0u);
    EXPECT_EQ(t.CountUnrequested(1), 0u);
    EXPECT_TRUE(Select(t, 1, 11s).empty());

    // Peer 2 times out too: the hash is forgotten, and only a new
    // announcement brings it back.
    t.MarkRequested(2, h, 20s);
    // With peer 2 expired as well, only completed announcements of the hash are left, and the
    // select drops them all, peer 1's included.
    EXPECT_TRUE(Select(t, 1, 25s, &expired).empty());
    EXPECT_EQ(expired, (Expired{{2, Wtx(h)}}));
    EXPECT_EQ(t.Size(), 0u);
    EXPECT_EQ(t.Count(1), 0u);
    t.AddAnnouncement(1, Tx(h), false, 0us);
    EXPECT_EQ(Select(t, 1, 25s), std::vector{Tx(h)});
}

TEST(TxRequestTest, RequestingOneAnnouncementAbandonsTheOtherSelection)
{
    const uint256 h{TestHash(3)};
    {
        // Peer 2 is still delayed, yet requested: peer 1's outstanding
        // request is abandoned, not reported as expired.
        TxAnnouncementTracker t{true};
        t.AddAnnouncement(1, Tx(h), false, 0us);
        t.AddAnnouncement(2, Tx(h), false, 50s);
        Select(t, 1, 1s);
        t.MarkRequested(1, h, 100s);
        // A waiting announcement may be requested directly. A hash has at most one outstanding
        // request, so this completes peer 1's.
        t.MarkRequested(2, h, 200s);
        t.CheckInvariants();
        EXPECT_EQ(t.CountRequested(1), 0u);
        EXPECT_EQ(t.Count(1), 1u);
        EXPECT_EQ(t.CountRequested(2), 1u);
        Expired expired;
        // 100 s is the expiry peer 1's request had. It was completed earlier, so there is nothing
        // left to time out.
        Select(t, 1, 100s, &expired);
        EXPECT_TRUE(expired.empty());
        Select(t, 1, 200s, &expired);
        EXPECT_EQ(expired, (Expired{{2, Tx(h)}}));
        // Peer 2's expiry leaves two completed announcements and no live one, so the hash is
        // forgotten.
        EXPECT_EQ(t.Size(), 0u);
    }
    {
        // Peer 1 is the best candidate when peer 2 (ready, worse or not) is
        // requested; after peer 2's notfound, peer 1 is best again.
        TxAnnouncementTracker t{true};
        t.AddAnnouncement(1, Tx(h), true, 0us);
        t.AddAnnouncement(2, Tx(h), false, 0us);
        ASSERT_EQ(Select(t, 1, 1s), std::vector{Tx(h)});
        // Requesting the worse announcement takes the selection from peer 1 but leaves it ready,
        // not completed, as the unrequested count below shows.
        t.MarkRequested(2, h, 100s);
        EXPECT_TRUE(Select(t, 1, 1s).empty());
        EXPECT_EQ(t.CountUnrequested(1), 1u);
        t.MarkResponded(2, h);
        EXPECT_EQ(Select(t, 1, 1s), std::vector{Tx(h)});
    }
    {
        // Requests that do not apply: unknown pair, already requested (the
        // expiry stays), completed.
        TxAnnouncementTracker t{true};
        t.AddAnnouncement(1, Tx(h), false, 0us);
        t.AddAnnouncement(2, Tx(h), false, 0us);
        Select(t, 1, 1s);
        t.MarkRequested(3, h, 100s);
        t.MarkRequested(1, TestHash(4), 100s);
        EXPECT_EQ(t.Size(), 2u);
        EXPECT_EQ(t.CountRequested(1) + t.CountRequested(2), 0u);
        t.MarkRequested(1, h, 10s);
        t.MarkRequested(1, h, 500s);
        Expired expired;
        // Expiring at 10 s proves that the second request, with 500 s, did not extend the first.
        Select(t, 2, 10s, &expired);
        EXPECT_EQ(expired, (Expired{{1, Tx(h)}}));
        // Peer 1's announcement is completed now but still held, because peer 2 is live. Asking
        // for it again must not revive it.
        t.MarkRequested(1, h, 500s);
        EXPECT_EQ(t.CountRequested(1), 0u);
        EXPECT_EQ(Select(t, 2, 10s), std::vector{Tx(h)});
    }
}

TEST(TxRequestTest, AnswerOrDepartureHandsTheHashOn)
{
    const uint256 h{TestHash(5)};
    for (const bool disconnect : {false, true}) {
        TxAnnouncementTracker t{true};
        t.AddAnnouncement(1, Tx(h), true, 0us);
        t.AddAnnouncement(2, Tx(h), false, 0us);
        t.AddAnnouncement(3, Tx(h), false, 0us);
        ASSERT_EQ(Select(t, 1, 1s), std::vector{Tx(h)});
        t.MarkRequested(1, h, 60s);
        // A peer that never announced it answers: nothing changes.
        t.MarkResponded(9, h);
        EXPECT_EQ(t.CountRequested(1), 1u);

        if (disconnect) {
            t.RemovePeer(1);
        } else {
            t.MarkResponded(1, h);
        }
        t.CheckInvariants();
        // This is the one difference between the two ways out: a departure erases the
        // announcement, while an answer leaves it completed as long as others are live.
        EXPECT_EQ(t.Count(1), disconnect ? 0u : 1u);
        // Peers 2 and 3 are both non-preferred, so the keyed hash decides. Below, 5 - next names
        // the other one: 5 - 2 = 3 and 5 - 3 = 2.
        const NodeId next{g_keys00.Priority(h, 2, false) > g_keys00.Priority(h, 3, false) ? NodeId{2} : NodeId{3}};
        EXPECT_EQ(Select(t, next, 1s), std::vector{Tx(h)});
        EXPECT_TRUE(Select(t, 5 - next, 1s).empty());

        if (disconnect) {
            t.RemovePeer(next);
        } else {
            t.MarkResponded(next, h);
        }
        EXPECT_EQ(Select(t, 5 - next, 1s), std::vector{Tx(h)});
        // Removes the last live announcer. In the answered case the completed announcements of the
        // other two peers have to go with it, or Size would not reach 0.
        t.RemovePeer(5 - next);
        t.CheckInvariants();
        EXPECT_EQ(t.Size(), 0u);
        EXPECT_EQ(t.Count(1) + t.Count(2) + t.Count(3), 0u);
    }
}

TEST(TxRequestTest, RemovePeerClearsEveryStateAndReselects)
{
    // Peer 1 holds hashes in every state, some shared with peer 2, one of
    // them the all-zero hash (the lowest key a walk can start from).
    TxAnnouncementTracker t{true};
    const uint256 zero{}, best{TestHash(1)}, requested{TestHash(2)}, delayed{TestHash(3)}, done{TestHash(4)},
        alone{TestHash(5)};
    for (const uint256& h : {zero, best, requested, done, alone}) t.AddAnnouncement(1, Tx(h), true, 0us);
    t.AddAnnouncement(1, Tx(delayed), true, 50s);
    for (const uint256& h : {zero, best, requested, delayed, done}) t.AddAnnouncement(2, Tx(h), false, 0us);
    // The sixth announcement, with request time 50 s, is not ready yet.
    ASSERT_EQ(Select(t, 1, 1s).size(), 5u);
    t.MarkRequested(1, requested, 60s);
    t.MarkResponded(1, done);
    // Peer 2 gets the hash peer 1 is still waiting on, despite peer 1's preference, and the one
    // peer 1 has answered. Peer 1 holds the other three as selected or requested.
    EXPECT_EQ(Select(t, 2, 1s), (std::vector{Tx(delayed), Tx(done)}));

    t.RemovePeer(1);
    t.CheckInvariants();
    EXPECT_EQ(t.Count(1), 0u);
    EXPECT_EQ(t.Size(), 5u);
    EXPECT_TRUE(Candidates(t, alone).empty());
    // All five fall to peer 2 in the order it announced them, whichever state peer 1's
    // announcement was in.
    EXPECT_EQ(Select(t, 2, 1s), (std::vector{Tx(zero), Tx(best), Tx(requested), Tx(delayed), Tx(done)}));
    t.RemovePeer(1);
    EXPECT_EQ(t.Size(), 5u);
}

TEST(TxRequestTest, ClockGoingBackwardsDelaysAgain)
{
    const uint256 h{TestHash(6)};
    TxAnnouncementTracker t{true};
    t.AddAnnouncement(1, Tx(h), false, 10s);
    t.AddAnnouncement(2, Tx(h), false, 5s);
    t.AddAnnouncement(3, Tx(TestHash(7)), false, 1s);
    const bool one_better{g_keys00.Priority(h, 1, false) > g_keys00.Priority(h, 2, false)};
    EXPECT_EQ(Select(t, one_better ? 1 : 2, 10s), std::vector{Tx(h)});
    // The expiry lies before the 10 s of the last select. Marking does not look at the time; only
    // the next select compares the expiry with its own now.
    t.MarkRequested(3, TestHash(7), 8s);
    // Back to 7 s: peer 1 waits again and peer 2 is the best; peer 3's
    // request, expiring at 8 s, is outstanding again.
    Expired expired;
    // At 7 s peer 1's request time of 10 s is in the future again, while peer 2's 5 s has passed,
    // so peer 2 is selected even if its priority is lower.
    EXPECT_EQ(Select(t, 2, 7s, &expired), std::vector{Tx(h)});
    EXPECT_TRUE(Select(t, 1, 7s).empty());
    EXPECT_EQ(Candidates(t, h), (std::vector<NodeId>{1, 2}));
    EXPECT_TRUE(expired.empty());
    EXPECT_EQ(t.CountRequested(3), 1u);
    // Back to 4 s: nothing is requestable.
    EXPECT_TRUE(Select(t, 1, 4s).empty());
    EXPECT_TRUE(Select(t, 2, 4s).empty());
    // Forward again.
    EXPECT_EQ(Select(t, one_better ? 1 : 2, 10s, &expired), std::vector{Tx(h)});
    // The 8 s expiry has passed at 10 s, so the request is reported now, once the clock has really
    // gone beyond it.
    EXPECT_EQ(expired, (Expired{{3, Tx(TestHash(7))}}));
}

TEST(TxRequestTest, CountsFollowTheStates)
{
    TxAnnouncementTracker t{true};
    t.AddAnnouncement(1, Tx(TestHash(1)), false, 0us);   // will be best
    t.AddAnnouncement(2, Tx(TestHash(1)), true, 100s);   // delayed
    t.AddAnnouncement(1, Tx(TestHash(2)), false, 0us);   // will be ready behind peer 3
    t.AddAnnouncement(3, Tx(TestHash(2)), true, 0us);
    t.AddAnnouncement(1, Tx(TestHash(3)), false, 100s);  // delayed
    EXPECT_EQ(t.CountUnrequested(1), 3u);
    Select(t, 1, 1s);
    // The select turned the three into one selected, one ready and one waiting announcement;
    // CountUnrequested covers all three states.
    EXPECT_EQ(t.CountUnrequested(1), 3u);
    EXPECT_EQ(t.CountRequested(1), 0u);

    t.MarkRequested(1, TestHash(1), 60s);
    // This one is still waiting until 100 s; requesting it early moves it to the requested count
    // all the same.
    t.MarkRequested(1, TestHash(3), 60s);
    EXPECT_EQ(t.CountUnrequested(1), 1u);
    EXPECT_EQ(t.CountRequested(1), 2u);
    EXPECT_EQ(t.Count(1), 3u);

    // Completed while peer 2 still holds the hash: counted only in Count.
    t.MarkResponded(1, TestHash(1));
    EXPECT_EQ(t.CountRequested(1), 1u);
    EXPECT_EQ(t.Count(1), 3u);
    // Drops every peer's announcement of the hash whatever its state: here peer 1's completed one
    // and peer 2's waiting one.
    t.RemoveTxHash(TestHash(1));
    EXPECT_EQ(t.Count(1), 2u);
    EXPECT_EQ(t.Count(2), 0u);
    EXPECT_EQ(t.CountUnrequested(2), 0u);
    EXPECT_EQ(t.Count(99), 0u);
    t.CheckInvariants();
}

TEST(TxRequestTest, CandidatesListWaitingThenReadyThenSelected)
{
    const uint256 h{TestHash(8)};
    TxAnnouncementTracker t{true};
    t.AddAnnouncement(1, Tx(h), false, 100s);
    t.AddAnnouncement(2, Tx(h), false, 0us);
    t.AddAnnouncement(3, Tx(h), false, 0us);
    t.AddAnnouncement(4, Tx(h), false, 0us);
    t.AddAnnouncement(5, Tx(h), false, 0us);
    Select(t, 1, 1s);
    t.MarkRequested(4, h, 60s);
    t.MarkRequested(5, h, 60s); // peer 4's request is abandoned: completed, not listed
    std::vector<NodeId> ready{2, 3};
    // Ready peers are listed by ascending priority, so the better one goes second.
    if (g_keys00.Priority(h, 2, false) > g_keys00.Priority(h, 3, false)) std::swap(ready[0], ready[1]);

    // The leading 99 must survive, which shows that the list is appended to.
    std::vector<NodeId> out{99};
    t.ListCandidatePeers(h, out);
    EXPECT_EQ(out, (std::vector<NodeId>{99, 1, ready[0], ready[1], 5}));
    t.ListCandidatePeers(TestHash(0x42), out);
    // An unknown hash appends nothing, so the five entries from before remain.
    EXPECT_EQ(out.size(), 5u);

    t.RemoveTxHash(h);
    t.CheckInvariants();
    EXPECT_EQ(t.Size(), 0u);
    EXPECT_TRUE(Candidates(t, h).empty());
}

TEST(TxRequestTest, RandomOperationsMatchTheModel)
{
    // Few peers and hashes so that announcements collide; times in small
    // steps so that equal times are common; the clock goes back one step
    // in four.
    const std::vector<NodeId> peers{0, 1, 2, 3, 4};
    // Includes the all-zero hash, one with 0xff at both ends, and two that share the first byte
    // and differ only in the last, to exercise lookups between close neighbours.
    const std::vector<uint256> hashes{uint256{},      TestHash(1),          TestHash(2),
                                      TestHash(0x80), TestHash(0xff, 0xff), TestHash(1, 1)};
    for (uint8_t seed = 0; seed < 12; ++seed) {
        // Seeding from the loop counter makes each run repeatable, so the seed and step in a
        // failure message are enough to reach it again.
        FastRandomContext rng{TestHash(seed)};
        TxAnnouncementTracker tracker{true};
        // The keys have to be those of the deterministic tracker, or the two would choose
        // different announcers.
        TxRequestModel model{0, 0};
        microseconds now{100us};
        for (int step = 0; step < 3000; ++step) {
            const NodeId peer{peers[rng.RandRange(peers.size())]};
            const uint256& hash{hashes[rng.RandRange(hashes.size())]};
            // Announcing, selecting and requesting each get two of the eight values, answers get
            // one, and the last is split evenly between removing a peer and removing a hash.
            switch (rng.RandRange(8)) {
            case 0:
            case 1: {
                const GenTxid g{rng.RandBool() ? Tx(hash) : Wtx(hash)};
                const bool pref{rng.RandBool()};
                // Ranges from 3 us before now to 3 us after. The cast comes before the subtraction
                // so that a draw of 0 gives -3 and does not wrap around.
                const microseconds reqtime{now + microseconds{int64_t(rng.RandRange(7)) - 3}};
                tracker.AddAnnouncement(peer, g, pref, reqtime);
                model.Add(peer, g, pref, reqtime);
                break;
            }
            case 2:
            case 3: {
                // Moves by -3 to 0 us on a quarter of the draws and by 0 to 3 us on the rest, so
                // time drifts forward by 0.75 us per select on average and often stands still.
                now += microseconds{rng.RandRange(4) == 0 ? -int64_t(rng.RandRange(4)) : int64_t(rng.RandRange(4))};
                Expired got;
                std::vector<TxRequestModel::Expired> want;
                const auto sel{tracker.SelectRequestable(peer, now, &got)};
                // The time invariants are checked here and not after every step, because this is
                // the operation that brings the states in line with now.
                tracker.CheckTimeInvariants(now);
                // The model's select must run exactly once per step, since it changes state, and
                // before the next assertion, which reads the want list it fills.
                ASSERT_EQ(sel, model.Select(peer, now, want)) << int{seed} << " step " << step;
                ASSERT_TRUE(TxRequestModel::ExpiredMatches(got, want)) << int{seed} << " step " << step;
                break;
            }
            case 4:
            case 5: {
                // Ranges from 1 us before now to 4 us after, so some requests are already due when
                // made and expire at the next select unless the clock goes back.
                const microseconds expiry{now + microseconds{int64_t(rng.RandRange(6)) - 1}};
                // The pair is often unknown, already requested or completed. Both sides must then
                // ignore the call, which the comparison after the switch verifies.
                tracker.MarkRequested(peer, hash, expiry);
                model.MarkRequested(peer, hash, expiry);
                break;
            }
            case 6:
                tracker.MarkResponded(peer, hash);
                model.MarkResponded(peer, hash);
                break;
            case 7:
                if (rng.RandBool()) {
                    tracker.RemovePeer(peer);
                    model.RemovePeer(peer);
                } else {
                    tracker.RemoveTxHash(hash);
                    model.RemoveTxHash(hash);
                }
                break;
            }
            tracker.CheckInvariants();
            // Compare names the first count or list that differs. The assertion ends the test
            // there, since after one divergence the later steps would only report its
            // consequences.
            ASSERT_EQ(model.Compare(tracker, peers, hashes), "") << int{seed} << " step " << step;
        }
    }
}
