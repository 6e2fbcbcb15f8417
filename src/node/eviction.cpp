/*
 * Chooses an inbound peer to disconnect by whittling down a list: a protection step sorts the list
 * so that the peers it favours come last, then erases some from the end. A peer erased by one step
 * is gone for the later ones, so the order of steps decides who is left. SelectNodeToEvict runs
 * the fixed steps first and hands the rest to ProtectEvictionCandidatesByRatio, whose final sort
 * leaves the newest peer in front. The choice of group at the end relies on that order.
 */
#include <node/eviction.h>

#include <util/check.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>

namespace {

// Descending, so the lowest pings end up at the back, where RemoveLastMatching takes them. An
// unmeasured ping holds the largest value and sorts to the front, unprotected.
bool ReverseCompareMinPing(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_min_ping > b.m_min_ping;
}

// The latest connection comes first and the longest-connected last.
bool ReverseCompareConnectedTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_connected_time > b.m_connected_time;
}

bool CompareKeyedNetGroup(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    return a.m_keyed_group < b.m_keyed_group;
}

bool CompareLastTxTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    // Ties are common, as peers that never sent a transaction all hold 0. Among equals, peers that
    // relay transactions and have no bloom filter loaded sort later, and so are protected first.
    if (a.m_last_tx != b.m_last_tx) return a.m_last_tx < b.m_last_tx;
    if (a.m_tx_relay != b.m_tx_relay) return b.m_tx_relay;
    if (a.m_bloom_loaded != b.m_bloom_loaded) return a.m_bloom_loaded;
    return a.m_connected_time > b.m_connected_time;
}

// Block-relay-only peers that recently gave us blocks go last.
bool CompareBlockRelayOnlyTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    // Peers that relay transactions sort to the front, so the protected tail fills with
    // block-relay-only peers first.
    if (a.m_tx_relay != b.m_tx_relay) return a.m_tx_relay;
    if (a.m_last_block != b.m_last_block) return a.m_last_block < b.m_last_block;
    if (a.m_has_wanted_services != b.m_has_wanted_services) return b.m_has_wanted_services;
    return a.m_connected_time > b.m_connected_time;
}

bool CompareLastBlockTime(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b)
{
    if (a.m_last_block != b.m_last_block) return a.m_last_block < b.m_last_block;
    if (a.m_has_wanted_services != b.m_has_wanted_services) return b.m_has_wanted_services;
    return a.m_connected_time > b.m_connected_time;
}

// Members of the entry's network (or local ones) last, longest-connected last.
struct CompareNetworkThenAge {
    const bool m_is_local;
    const Network m_network;
    CompareNetworkThenAge(bool is_local, Network network) : m_is_local{is_local}, m_network{network} {}
    bool operator()(const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) const
    {
        if (m_is_local && a.m_local_addr != b.m_local_addr) return b.m_local_addr;
        if ((a.m_net == m_network) != (b.m_net == m_network)) return b.m_net == m_network;
        return a.m_connected_time > b.m_connected_time;
    }
};

// Sorts by comparator, then removes those of the last k that match.
template <typename T, typename Comparator>
void RemoveLastMatching(std::vector<T>& elements, Comparator comparator, size_t k,
                        std::function<bool(const NodeEvictionCandidate&)> predicate = [](const NodeEvictionCandidate&) { return true; })
{
    // The sort runs even when k is 0, and ProtectEvictionCandidatesByRatio counts on that for its
    // final order.
    std::sort(elements.begin(), elements.end(), comparator);
    // Only the last k are examined: with k = 8 and five elements, all five are. One that fails the
    // predicate stays, and no earlier element takes its place.
    const size_t eraseSize = std::min(k, elements.size());
    elements.erase(std::remove_if(elements.end() - eraseSize, elements.end(), predicate), elements.end());
}

} // namespace

void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& eviction_candidates)
{
    const size_t initial_size = eviction_candidates.size();
    const size_t total_protect_size{initial_size / 2};

    struct ProtectedNetwork {
        bool is_local;
        Network id;
        size_t count;
    };
    // The local entry is matched by is_local alone, so its NET_MAX is not used for counting.
    // Entries with equal counts keep this order through the stable sort.
    std::array<ProtectedNetwork, 4> networks{
        {{false, NET_CJDNS, 0}, {false, NET_I2P, 0}, {true, NET_MAX, 0}, {false, NET_ONION, 0}}};
    // A local peer that is also on one of the listed networks counts in both entries.
    for (ProtectedNetwork& n : networks) {
        n.count = std::count_if(eviction_candidates.cbegin(), eviction_candidates.cend(),
                                [&n](const NodeEvictionCandidate& c) {
                                    return n.is_local ? c.m_local_addr : c.m_net == n.id;
                                });
    }
    // Networks with fewer candidates get the first chance at spare slots.
    std::stable_sort(networks.begin(), networks.end(), [](const ProtectedNetwork& a, const ProtectedNetwork& b) { return a.count < b.count; });

    const size_t max_protect_by_network{total_protect_size / 2};
    size_t num_protected{0};

    // Example with 20 candidates, none counted twice: 10 are to be protected, up to 5 by network.
    // With 1 I2P, 3 local and 8 onion peers, the first round gives 5 / 3 = 1 to each, the second 2
    // / 2 = 1 to local and onion, which makes 5. The last step then protects 5 more by age.
    while (num_protected < max_protect_by_network) {
        const size_t num_networks = std::count_if(networks.begin(), networks.end(), [](const ProtectedNetwork& n) { return n.count; });
        if (num_networks == 0) break;
        const size_t disadvantaged_to_protect{max_protect_by_network - num_protected};
        // At least one per network, or the share could round down to 0 with fewer slots than
        // networks. The break below then stops at the limit, so num_protected cannot exceed it.
        const size_t protect_per_network{std::max(disadvantaged_to_protect / num_networks, size_t{1})};
        bool protected_at_least_one{false};

        for (ProtectedNetwork& n : networks) {
            if (n.count == 0) continue;
            const size_t before = eviction_candidates.size();
            RemoveLastMatching(eviction_candidates, CompareNetworkThenAge(n.is_local, n.id), protect_per_network,
                               [&n](const NodeEvictionCandidate& c) { return n.is_local ? c.m_local_addr : c.m_net == n.id; });
            const size_t after = eviction_candidates.size();
            if (before > after) {
                protected_at_least_one = true;
                const size_t delta{before - after};
                num_protected += delta;
                if (num_protected >= max_protect_by_network) break;
                n.count -= delta;
            }
        }
        // A count can be stale when another entry already removed the same peer. Without this exit
        // such a count would keep the loop going for ever.
        if (!protected_at_least_one) break;
    }

    Assert(num_protected == initial_size - eviction_candidates.size());
    const size_t remaining_to_protect{total_protect_size - num_protected};
    RemoveLastMatching(eviction_candidates, ReverseCompareConnectedTime, remaining_to_protect);
}

std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates)
{
    // Both filters come before the protection steps, so that peers which can never be evicted use
    // up no protected slot.
    std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return c.m_noban_permission; });
    std::erase_if(candidates, [](const NodeEvictionCandidate& c) { return c.m_type != ConnectionType::INBOUND; });

    // Groups an attacker cannot choose (the key is ours).
    RemoveLastMatching(candidates, CompareKeyedNetGroup, 4);
    // Lowest pings: hard to fake from far away.
    RemoveLastMatching(candidates, ReverseCompareMinPing, 8);
    // Recent novel transactions.
    RemoveLastMatching(candidates, CompareLastTxTime, 4);
    // Block-relay-only peers with recent novel blocks.
    RemoveLastMatching(candidates, CompareBlockRelayOnlyTime, 8,
                       [](const NodeEvictionCandidate& n) { return !n.m_tx_relay && n.m_has_wanted_services; });
    // Recent novel blocks.
    RemoveLastMatching(candidates, CompareLastBlockTime, 4);

    ProtectEvictionCandidatesByRatio(candidates);

    // Up to 16 remaining inbound peers are all taken by the first three steps (4 + 8 + 4), which
    // leaves nobody to evict.
    if (candidates.empty()) return std::nullopt;

    // Applied after the protection steps, so a peer that earned protection is not chosen despite
    // this flag.
    if (std::any_of(candidates.begin(), candidates.end(),
                    [](const NodeEvictionCandidate& n) { return n.m_evict_first; })) {
        std::erase_if(candidates, [](const NodeEvictionCandidate& n) { return !n.m_evict_first; });
    }

    // The newest member of the largest group; on equal sizes the group whose
    // newest member is newer.
    uint64_t most_connections_group{0};
    std::chrono::seconds most_connections_time{0};
    size_t most_connections{0};
    std::map<uint64_t, std::vector<NodeEvictionCandidate>> groups;
    // The list is newest first, so group[0] is the newest of its group. With connection times B
    // 110, A 100, A 90, B 80, A leads at two members until B's second arrives; 110 > 100 then
    // gives B the tie, and its peer of 110 is returned.
    for (const NodeEvictionCandidate& node : candidates) {
        std::vector<NodeEvictionCandidate>& group = groups[node.m_keyed_group];
        group.push_back(node);
        const std::chrono::seconds grouptime{group[0].m_connected_time};
        if (group.size() > most_connections || (group.size() == most_connections && grouptime > most_connections_time)) {
            most_connections = group.size();
            most_connections_time = grouptime;
            most_connections_group = node.m_keyed_group;
        }
    }
    candidates = std::move(groups[most_connections_group]);
    return candidates.front().m_node_id;
}
