/*
 * Keeps the node's listening port mapped on the default gateways from one background thread. Each
 * round asks the IPv4 gateway for one mapping and the IPv6 gateway for one per routable local IPv6
 * address, and registers each granted external address as a local address. After a success the
 * thread sleeps for part of the shortest granted lifetime and renews; after a round without one it
 * leaves the inner loop and starts over five minutes later. One interrupt object cuts short both
 * the sleeps and the requests, so shutdown must fire it before joining the thread.
 */
#include <mapport.h>

#include <common/pcp.h>
#include <logging.h>
#include <netaddress.h>
#include <common/netif.h>
#include <net.h>
#include <random.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>

#include <algorithm>
#include <cassert>
#include <thread>
#include <variant>

namespace {

CThreadInterrupt g_mapport_interrupt;
std::thread g_mapport_thread;

constexpr uint32_t PORT_MAPPING_REANNOUNCE_LIFETIME{2400};
constexpr int NUM_TRIES{3};
constexpr std::chrono::milliseconds TIMEOUT_PER_TRY{1000};
constexpr auto PORT_MAPPING_RETRY_PERIOD{std::chrono::minutes{5}};
constexpr uint32_t MIN_LIFETIME{30};

void ProcessPCP()
{
    // One nonce serves every renewal in this call, since PCP matches a renewal to its existing
    // mapping by nonce.
    PCPMappingNonce nonce;
    GetRandBytes(nonce);
    const uint16_t private_port{GetListenPort()};
    bool renew{true};
    while (renew) {
        // Starts at the requested lifetime and can only shrink, so the renewal suits the mapping
        // that expires first: grants of 2400 and 600 seconds give 600.
        uint32_t actual_lifetime{PORT_MAPPING_REANNOUNCE_LIFETIME};
        bool ret{false};
        bool no_resources{false};
        auto handle = [&](const std::variant<MappingResult, MappingError>& res) {
            if (const auto* mapping{std::get_if<MappingResult>(&res)}) {
                LogInfo("portmap: Added mapping %s\n", mapping->ToString());
                AddLocal(mapping->external, LOCAL_SCORE_MAPPED);
                ret = true;
                actual_lifetime = std::min(actual_lifetime, mapping->lifetime);
            } else if (std::get<MappingError>(res) == MappingError::NO_RESOURCES) {
                no_resources = true;
            }
        };

        if (const auto gateway4{QueryDefaultGateway(NET_IPV4)}) {
            LogDebug(VeltrixLog::NET, "portmap: gateway [IPv4]: %s\n", gateway4->ToStringAddr());
            in_addr any{};
            auto res{PCPRequestPortMap(nonce, *gateway4, CNetAddr{any}, private_port, PORT_MAPPING_REANNOUNCE_LIFETIME,
                                       g_mapport_interrupt, NUM_TRIES, TIMEOUT_PER_TRY)};
            if (const auto* err{std::get_if<MappingError>(&res)}; err && *err == MappingError::UNSUPP_VERSION) {
                LogDebug(VeltrixLog::NET, "portmap: Got unsupported PCP version response, falling back to NAT-PMP\n");
                // Replaces the PCP error before handle() runs, so the round counts just the
                // NAT-PMP outcome.
                res = NATPMPRequestPortMap(*gateway4, private_port, PORT_MAPPING_REANNOUNCE_LIFETIME, g_mapport_interrupt,
                                           NUM_TRIES, TIMEOUT_PER_TRY);
            }
            handle(res);
        } else {
            LogDebug(VeltrixLog::NET, "portmap: Could not determine IPv4 default gateway\n");
        }

        if (const auto gateway6{QueryDefaultGateway(NET_IPV6)}) {
            LogDebug(VeltrixLog::NET, "portmap: gateway [IPv6]: %s\n", gateway6->ToStringAddr());
            for (const CNetAddr& addr : GetLocalAddresses()) {
                if (!addr.IsRoutable() || !addr.IsIPv6()) continue;
                handle(PCPRequestPortMap(nonce, *gateway6, addr, private_port, PORT_MAPPING_REANNOUNCE_LIFETIME,
                                         g_mapport_interrupt, NUM_TRIES, TIMEOUT_PER_TRY));
            }
        } else {
            LogDebug(VeltrixLog::NET, "portmap: Could not determine IPv6 default gateway\n");
        }

        // Checked after both families, so several refusals in one round give a single warning.
        if (no_resources) {
            LogWarning("portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates that the "
                       "port is already used on the router. If this is the only instance of veltrix running on the network, "
                       "this will resolve itself automatically. Otherwise, you might want to choose a different P2P port to "
                       "prevent this conflict.\n");
        }
        if (actual_lifetime < MIN_LIFETIME) {
            LogWarning("portmap: Got impossibly short mapping lifetime of %d seconds\n", actual_lifetime);
            return;
        }
        FastRandomContext rng;
        const auto delay{PortMapRenewalDelay(actual_lifetime, rng)};
        // Without a mapping, ret short-circuits the sleep and the loop ends at once, leaving the
        // wait to ThreadMapPort(). An interrupted sleep ends it too.
        renew = ret && g_mapport_interrupt.sleep_for(delay);
    }
}

void ThreadMapPort()
{
    do {
        ProcessPCP();
    } while (g_mapport_interrupt.sleep_for(PORT_MAPPING_RETRY_PERIOD));
}

void StartThreadMapPort()
{
    // A thread that was interrupted but not yet joined is still joinable, so a start at that point
    // does nothing.
    if (!g_mapport_thread.joinable()) {
        assert(!g_mapport_interrupt);
        g_mapport_thread = std::thread(&util::TraceThread, "mapport", &ThreadMapPort);
    }
}

} // namespace

// Picks a random delay from 1/2 to 5/8 of the lifetime: 2400 seconds gives 1200 to 1500 seconds.
// The 64-bit product keeps large lifetimes from wrapping. Lifetimes of 1 to 4 seconds round to an
// empty range, which skips RandRange().
std::chrono::milliseconds PortMapRenewalDelay(uint32_t lifetime_s, FastRandomContext& rng)
{
    const auto min_ms{std::chrono::milliseconds{std::chrono::seconds{lifetime_s / 2}}};
    const auto max_ms{std::chrono::milliseconds{std::chrono::seconds{uint64_t{lifetime_s} * 5 / 8}}};
    const uint64_t range{uint64_t(max_ms.count() - min_ms.count())};
    return min_ms + std::chrono::milliseconds{range == 0 ? 0 : int64_t(rng.RandRange(range))};
}

void StartMapPort(bool enable)
{
    if (enable) {
        StartThreadMapPort();
    } else {
        InterruptMapPort();
        StopMapPort();
    }
}

void InterruptMapPort()
{
    if (g_mapport_thread.joinable()) g_mapport_interrupt();
}

// Blocks until the thread exits, so InterruptMapPort() must come first. The reset follows the
// join, so the old thread cannot miss the signal and a later start passes its assertion.
void StopMapPort()
{
    if (g_mapport_thread.joinable()) {
        g_mapport_thread.join();
        g_mapport_interrupt.reset();
    }
}
