// Inbound peer eviction: when every inbound slot is taken and another
// inbound connection arrives, pick one inbound peer to disconnect, or none.
//
// A pure function over the caller's private copy of the candidates (one per
// connected peer not already marked for disconnection, outbound and
// privileged peers included). Fixed protection steps take out peers in a few
// keyed network groups, the fastest pingers, recent providers of new
// transactions and blocks, block-relay peers, peers on disadvantaged
// networks and the longest-connected; of what remains, the newest peer of
// the network group holding the most is chosen. No state, no locks.
#ifndef VELTRIX_NODE_EVICTION_H
#define VELTRIX_NODE_EVICTION_H

#include <netaddress.h>
#include <node/connection_types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

using NodeId = int64_t;

struct NodeEvictionCandidate {
    NodeId m_node_id;
    std::chrono::seconds m_connected_time;
    // The largest value while no ping has been measured.
    std::chrono::microseconds m_min_ping;
    // 0 when never.
    std::chrono::seconds m_last_block;
    std::chrono::seconds m_last_tx;
    bool m_has_wanted_services;
    bool m_tx_relay;
    bool m_bloom_loaded;
    uint64_t m_keyed_group;
    bool m_evict_first;
    bool m_local_addr;
    Network m_net;
    bool m_noban_permission;
    ConnectionType m_type;
};

// The inbound peer to disconnect, or none.
std::optional<NodeId> SelectNodeToEvict(std::vector<NodeEvictionCandidate>&& candidates);

// Removes the candidates it protects: up to a quarter of them on
// disadvantaged networks (CJDNS, I2P, local, Tor), then the longest-connected
// up to half in all. Leaves the rest newest first.
void ProtectEvictionCandidatesByRatio(std::vector<NodeEvictionCandidate>& eviction_candidates);

#endif // VELTRIX_NODE_EVICTION_H
