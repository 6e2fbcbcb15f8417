// One address selection of the outbound policy on a book of 60000 addresses
// in 5000 network groups, 10 of them already connected; the ref_ row is the
// bare AddrMan::Select the selection is built on, once per pass (a pass
// needs about 1.002 selections here, reported as "tries").
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <netgroup.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_set>

namespace {
// 60000 addresses over 5000 groups make 12 addresses in each group.
constexpr int NUM_ADDRS{60000};
constexpr int NUM_GROUPS{5000};

// The answer from HasAllDesirableServiceFlags must stay true: a false there could rule candidates
// out by their services and change what the row measures.
class AcceptAll final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }
};

// Takes v in host byte order, so the top byte is the first octet: 0x0B000001 becomes 11.0.0.1.
CNetAddr V4(uint32_t v)
{
    in_addr a;
    a.s_addr = htonl(v);
    return CNetAddr{a};
}

// Members are built in declaration order and destroyed in reverse, so netgroup exists before
// addrman takes it, and connman goes before the address book, msgproc and params it was given.
// Keep that order.
struct SelectionBook {
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    AcceptAll msgproc;
    // Its own: the global parameters are replaced whenever a row selects a chain.
    const std::unique_ptr<const CChainParams> params{CreateChainParams(g_args, ChainType::MAIN)};
    std::unique_ptr<CConnman> connman;
    CConnman::OutboundCounts counts;
    SelectionBook()
    {
        for (int i = 0; i < NUM_ADDRS; ++i) {
            const int g{i % NUM_GROUPS};
            // The top 16 bits name the group and the low 16 the address within it. For i = 5251, g
            // is 251, giving 12.1, and i / 5000 is 1, giving 258 or .1.2, so the address is
            // 12.1.1.2. The largest low part is 11 * 257 + 1 = 2828, which cannot spill into the
            // group bits.
            const uint32_t v{(uint32_t(11 + g / 250) << 24) | (uint32_t(g % 250) << 16) | uint32_t((i / NUM_GROUPS) * 257 + 1)};
            // Cycles through 600 sources, since the source's group helps to pick the bucket in the
            // new table. For i = 160 the source is 30.1.1.1.
            const CNetAddr source{V4((uint32_t(20 + i % 150) << 24) | (uint32_t(i % 600 / 150) << 16) | 0x0101)};
            addrman.Add({CAddress{CService{V4(v), 8333}, ServiceFlags(NODE_NETWORK | NODE_WITNESS), NodeSecondsNow()}}, source);
        }
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, *params);
        CConnman::Options o;
        o.max_automatic_connections = 125;
        o.msgproc = &msgproc;
        connman->Init(o);
        // Marks 11.0 to 11.9 as connected, which are groups 0 to 9 of the book. That is 10 of
        // 5000, so about one draw in 500 lands in a used group and is repeated: 1 / (1 - 0.002) is
        // about 1.002.
        for (int g = 0; g < 10; ++g) counts.groups.insert(netgroup.GetGroup(V4((uint32_t(11) << 24) | (uint32_t(g) << 16) | 1)));
    }
};

SelectionBook& Book()
{
    // Runs on every call, while the static book below is filled only on the first. Both rows share
    // that book and fetch it before their timed loops.
    SelectParams(ChainType::MAIN);
    static SelectionBook book;
    return book;
}

void OutboundSelectionPass(benchmark::State& state)
{
    SelectionBook& b{Book()};
    const CConnman::OutboundChoice choice{ConnectionType::OUTBOUND_FULL_RELAY, false, false, {}};
    const std::unordered_set<Network> reachable{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    const auto now{NodeClock::now()};
    int64_t tries{0};
    for (auto _ : state) {
        const auto sel{b.connman->SelectOutboundAddress(choice, b.counts, reachable, now)};
        tries += sel.tries;
        benchmark::DoNotOptimize(sel);
    }
    // kAvgIterations divides the sum by the number of passes, so the counter shows tries per
    // selection.
    state.counters["tries"] = benchmark::Counter(static_cast<double>(tries), benchmark::Counter::kAvgIterations);
}

void ref_OutboundSelectionPass(benchmark::State& state)
{
    SelectionBook& b{Book()};
    const std::unordered_set<Network> reachable{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    for (auto _ : state) benchmark::DoNotOptimize(b.addrman.Select(/*new_only=*/false, reachable));
}
} // namespace

BENCHMARK(OutboundSelectionPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_OutboundSelectionPass)->Unit(benchmark::kMicrosecond);
