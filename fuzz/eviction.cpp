// SelectNodeToEvict on input-chosen candidate lists: the answer is none or
// the id of an inbound candidate without noban, and there is always none
// when no such candidate exists. The ratio step protects exactly half.
#include <node/eviction.h>
#include <util/check.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "fuzz.h"

// Builds up to 200 candidates from the input and puts them through two separate checks. The ratio
// step shortens the list it is given, so it runs on its own copy. The selection consumes the
// original, so a second copy stays behind to look up the chosen id.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    std::vector<NodeEvictionCandidate> candidates;
    const size_t n{in.IntegralInRange<size_t>(0, 200)};
    // Input that runs dry ends the list early. A candidate cut off before its noban field reads 0
    // there, and 0 == 0 makes it noban.
    for (size_t i = 0; i < n && !in.empty(); ++i) {
        constexpr Network nets[] = {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL};
        candidates.push_back(NodeEvictionCandidate{
            .m_node_id = in.Integral<NodeId>(),
            .m_connected_time = std::chrono::seconds{in.IntegralInRange<int64_t>(0, 100)},
            .m_min_ping = std::chrono::microseconds{in.Bool() ? std::numeric_limits<int64_t>::max() : in.IntegralInRange<int64_t>(0, 100)},
            .m_last_block = std::chrono::seconds{in.IntegralInRange<int64_t>(0, 10)},
            .m_last_tx = std::chrono::seconds{in.IntegralInRange<int64_t>(0, 10)},
            .m_has_wanted_services = in.Bool(),
            .m_tx_relay = in.Bool(),
            .m_bloom_loaded = in.Bool(),
            .m_keyed_group = in.IntegralInRange<uint64_t>(0, 12),
            .m_evict_first = in.Bool(),
            .m_local_addr = in.Bool(),
            .m_net = in.Pick(nets),
            .m_noban_permission = in.IntegralInRange<int>(0, 7) == 0,
            .m_type = static_cast<ConnectionType>(in.IntegralInRange<int>(0, 6)),
        });
    }

    auto ratio = candidates;
    ProtectEvictionCandidatesByRatio(ratio);
    // An odd count leaves the larger half: 7 candidates lose 7 / 2 = 3 and 4 remain.
    Assert(ratio.size() == candidates.size() - candidates.size() / 2);

    const auto is_eligible = [](const NodeEvictionCandidate& c) {
        return c.m_type == ConnectionType::INBOUND && !c.m_noban_permission;
    };
    const bool any_eligible{std::any_of(candidates.begin(), candidates.end(), is_eligible)};
    const auto copy = candidates;
    const auto chosen = SelectNodeToEvict(std::move(candidates));
    if (!any_eligible) Assert(!chosen);
    if (chosen) {
        // Ids come from the input and can repeat, so a single entry has to carry the chosen id and
        // be eligible; another entry with the same id may not be.
        Assert(std::any_of(copy.begin(), copy.end(),
                           [&](const NodeEvictionCandidate& c) { return c.m_node_id == *chosen && is_eligible(c); }));
    }
    return 0;
}
