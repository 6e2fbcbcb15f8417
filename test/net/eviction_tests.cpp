#include <node/eviction.h>

#include <random.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;

NodeEvictionCandidate Candidate(NodeId id)
{
    return NodeEvictionCandidate{
        .m_node_id = id,
        .m_connected_time = std::chrono::seconds{1000 + id},
        .m_min_ping = std::chrono::microseconds{1000000 + id},
        .m_last_block = 0s,
        .m_last_tx = 0s,
        .m_has_wanted_services = true,
        .m_tx_relay = true,
        .m_bloom_loaded = false,
        .m_keyed_group = static_cast<uint64_t>(500 + id),
        .m_evict_first = false,
        .m_local_addr = false,
        .m_net = NET_IPV4,
        .m_noban_permission = false,
        .m_type = ConnectionType::INBOUND,
    };
}

// Every sort key that a step looks at is distinct, so the outcome cannot
// depend on the input order; each case is run on several shuffles.
template <typename F>
void ForShuffles(std::vector<NodeEvictionCandidate> c, F f)
{
    FastRandomContext rng{true};
    for (int i = 0; i < 10; ++i) {
        std::shuffle(c.begin(), c.end(), rng);
        f(c);
    }
}

// Each protection step's winners, made unambiguous: 0-3 highest keyed groups,
// 4-11 lowest pings, 12-15 latest transactions, 16-19 latest blocks.
std::vector<NodeEvictionCandidate> TwentyProtected()
{
    std::vector<NodeEvictionCandidate> c;
    for (NodeId id = 0; id < 20; ++id) {
        auto n = Candidate(id);
        if (id < 4) n.m_keyed_group = 1000 + id;
        else if (id < 12) n.m_min_ping = std::chrono::microseconds{id};
        else if (id < 16) n.m_last_tx = std::chrono::seconds{100 + id};
        else n.m_last_block = std::chrono::seconds{100 + id};
        c.push_back(n);
    }
    return c;
}

// Those 20, and 9 more: 20-23 the oldest connections, 24-25 in group 1,
// 26-28 in group 2.
std::vector<NodeEvictionCandidate> TwentyNine()
{
    auto c = TwentyProtected();
    for (NodeId id = 20; id < 29; ++id) {
        auto n = Candidate(id);
        if (id < 24) {
            n.m_connected_time = std::chrono::seconds{id};
            n.m_keyed_group = 3 + id;
        } else {
            n.m_connected_time = std::chrono::seconds{100 + id};
            n.m_keyed_group = id < 26 ? 1 : 2;
        }
        c.push_back(n);
    }
    return c;
}

std::set<NodeId> Ids(const std::vector<NodeEvictionCandidate>& c)
{
    std::set<NodeId> s;
    for (const auto& n : c) s.insert(n.m_node_id);
    return s;
}

TEST(EvictionTests, NothingToEvict)
{
    EXPECT_FALSE(SelectNodeToEvict({}));
    std::vector<NodeEvictionCandidate> outbound, noban;
    for (NodeId id = 0; id < 40; ++id) {
        auto n = Candidate(id);
        n.m_type = ConnectionType(1 + id % 6);
        outbound.push_back(n);
        auto m = Candidate(id);
        m.m_noban_permission = true;
        noban.push_back(m);
    }
    EXPECT_FALSE(SelectNodeToEvict(std::move(outbound)));
    EXPECT_FALSE(SelectNodeToEvict(std::move(noban)));
    ForShuffles(TwentyProtected(), [](auto c) { EXPECT_FALSE(SelectNodeToEvict(std::move(c))); });
}

TEST(EvictionTests, TwentyNineCandidates)
{
    // The 9 that the fixed steps leave go through the ratio step: no
    // disadvantaged network, so the 4 oldest (9 / 2) are protected by age.
    auto c = TwentyNine();
    std::vector<NodeEvictionCandidate> nine(c.begin() + 20, c.end());
    ForShuffles(nine, [](auto n) {
        ProtectEvictionCandidatesByRatio(n);
        EXPECT_EQ(Ids(n), (std::set<NodeId>{24, 25, 26, 27, 28}));
        EXPECT_TRUE(std::is_sorted(n.begin(), n.end(), [](const auto& a, const auto& b) {
            return a.m_connected_time > b.m_connected_time;
        }));
    });
    // Group 2 is the largest; its newest member goes.
    ForShuffles(c, [](auto n) { EXPECT_EQ(SelectNodeToEvict(std::move(n)), 28); });

    // Outbound and noban peers count for nothing.
    auto more = c;
    auto out = Candidate(99);
    out.m_type = ConnectionType::OUTBOUND_FULL_RELAY;
    out.m_keyed_group = 2;
    out.m_connected_time = 9999s;
    more.push_back(out);
    auto noban = out;
    noban.m_node_id = 98;
    noban.m_type = ConnectionType::INBOUND;
    noban.m_noban_permission = true;
    more.push_back(noban);
    ForShuffles(more, [](auto n) { EXPECT_EQ(SelectNodeToEvict(std::move(n)), 28); });
}

TEST(EvictionTests, PreferEvictAndGroupTies)
{
    auto c = TwentyNine();
    for (auto& n : c) {
        if (n.m_node_id == 24) n.m_evict_first = true;
    }
    // Only the marked peer is considered, though group 2 is larger.
    ForShuffles(c, [](auto n) { EXPECT_EQ(SelectNodeToEvict(std::move(n)), 24); });

    // Equal groups: the one whose newest member connected later.
    c = TwentyNine();
    for (auto& n : c) {
        if (n.m_node_id == 28) n.m_keyed_group = 3; // group 1: 24, 25; group 2: 26, 27
        if (n.m_node_id == 25) n.m_connected_time = 200s;
    }
    ForShuffles(c, [](auto n) { EXPECT_EQ(SelectNodeToEvict(std::move(n)), 25); });
}

TEST(EvictionTests, TorCandidatesAtTheRatioStep)
{
    // Tor 0, 1, 2 connected at 50, 10, 30; IPv4 3..7 at 5, 20, 40, 60, 70.
    const int64_t times[] = {50, 10, 30, 5, 20, 40, 60, 70};
    std::vector<NodeEvictionCandidate> c;
    for (NodeId id = 0; id < 8; ++id) {
        auto n = Candidate(id);
        n.m_connected_time = std::chrono::seconds{times[id]};
        if (id < 3) n.m_net = NET_ONION;
        c.push_back(n);
    }
    // 2 oldest Tor (1, 2), then the 2 oldest of the other 6 (3, 4).
    ForShuffles(c, [](auto n) {
        ProtectEvictionCandidatesByRatio(n);
        ASSERT_EQ(n.size(), 4u);
        EXPECT_EQ(n[0].m_node_id, 7);
        EXPECT_EQ(n[1].m_node_id, 6);
        EXPECT_EQ(n[2].m_node_id, 0);
        EXPECT_EQ(n[3].m_node_id, 5);
    });

    // A local peer reached through the onion listener counts for both
    // entries; the loop still ends and protects exactly half.
    for (auto& n : c) n.m_local_addr = n.m_net == NET_ONION;
    ForShuffles(c, [](auto n) {
        ProtectEvictionCandidatesByRatio(n);
        EXPECT_EQ(n.size(), 4u);
    });

    // Fewer than 4: no network protection, the older half only.
    std::vector<NodeEvictionCandidate> three(c.begin(), c.begin() + 3);
    ProtectEvictionCandidatesByRatio(three);
    EXPECT_EQ(Ids(three), (std::set<NodeId>{0, 2}));
}

} // namespace
