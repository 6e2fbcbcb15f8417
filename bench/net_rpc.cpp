// GetRawAddrman runs getrawaddrman through the command table over an address
// book of 20000 entries (a few hundred of them tried); ref_ walks the same
// slots and copies every entry with its position, without JSON.
#include <addrman.h>
#include <addrman_impl.h>
#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <netgroup.h>
#include <node/context.h>
#include <random.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr size_t BOOK_SIZE{20000};

// netgroup is declared before node, so it outlives the address manager and connection manager that
// node owns.
struct AddrmanRig {
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    node::NodeContext node;
    CRPCTable table;
    // Its own: the global parameters are replaced whenever a row selects a chain.
    const std::unique_ptr<const CChainParams> params{CreateChainParams(g_args, ChainType::REGTEST)};

    AddrmanRig()
    {
        // The command table refuses to execute anything during warmup. The check comes first
        // because warmup may be ended only once in a process.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        node.addrman = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        node.connman = std::make_unique<CConnman>(1, 2, *node.addrman, netgroup, *params);
        FastRandomContext rng{/*fDeterministic=*/true};
        const NodeSeconds now{NodeSecondsNow()};
        // Counts what the book holds, not the attempts: Add turns down unroutable addresses such
        // as 10.x.x.x, and an address can also lose its slot to one already there.
        while (node.addrman->Size() < BOOK_SIZE) {
            // The first octet is 1 to 222, which stays below the multicast range; the other three
            // are random. The fixed generator yields the same sequence on each run.
            const uint32_t ip{static_cast<uint32_t>((1 + rng.RandRange(222)) << 24 | rng.RandBits(24))};
            const uint32_t src{static_cast<uint32_t>((1 + rng.RandRange(222)) << 24 | rng.RandBits(24))};
            in_addr a{htonl(ip)};
            in_addr s{htonl(src)};
            const CAddress addr{CService{CNetAddr{a}, 8333}, ServiceFlags{NODE_NETWORK | NODE_WITNESS}, now};
            // Only a newly added address draws the 1 in 50 chance of moving to the tried table, so
            // about 20000 / 50 = 400 end up there.
            if (node.addrman->Add({addr}, CNetAddr{s}) && rng.RandRange(50) == 0) node.addrman->Good(addr, now);
        }
        RegisterNetRPCCommands(table);
    }
};

AddrmanRig& Rig()
{
    SelectParams(ChainType::REGTEST);
    static AddrmanRig rig;
    return rig;
}

void GetRawAddrman(benchmark::State& state)
{
    AddrmanRig& rig{Rig()};
    JSONRPCRequest req;
    req.method = "getrawaddrman";
    // An empty array means a call without arguments.
    req.params.set_array();
    // The handler finds the address manager through this pointer, so it has to point to the
    // NodeContext itself.
    req.context = &rig.node;
    size_t entries{0};
    for (auto _ : state) {
        const UniValue reply{rig.table.execute(req)};
        // Overwritten on each pass; the counter reports the last reply.
        entries = reply["new"].size() + reply["tried"].size();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = double(entries);
}

void ref_GetRawAddrman(benchmark::State& state)
{
    AddrmanRig& rig{Rig()};
    size_t entries{0};
    for (auto _ : state) {
        std::vector<std::pair<AddrInfo, AddressPosition>> copied;
        for (const bool tried : {false, true}) {
            // GetEntries returns its own vector, so moving the entries out leaves the book
            // unchanged for the next pass. The new table is walked first, then the tried one.
            for (auto& entry : rig.node.addrman->GetEntries(tried)) copied.push_back(std::move(entry));
        }
        entries = copied.size();
        benchmark::DoNotOptimize(copied.data());
    }
    state.counters["entries"] = double(entries);
}

} // namespace

BENCHMARK(GetRawAddrman)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_GetRawAddrman)->Unit(benchmark::kMillisecond);
