// One "addr" message of 1000 fresh entries from an inbound peer with the
// addr permission (so no entry is rate-limited): decoding, the shuffle, the
// known-address filter, the ban checks and the address book. The ref_ row
// hands the same entries straight to AddrMan::Add, so the ratio is what the
// message layer adds. Each iteration starts from an empty book.
#include "bench_globals.h"
#include "p2p_bench.h"
#include "node/p2p_rig.h"

#include <addrman.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <netinet/in.h>

namespace {

const p2ptest::NodeOptions kNodeOptions{.check_block_index = 0};

std::vector<CAddress> Entries(int64_t now)
{
    std::vector<CAddress> out;
    for (uint32_t n = 0; n < 1000; ++n) {
        in_addr a{};
        a.s_addr = htonl(((20 + n % 60) << 24) | ((n / 60) << 16) | 1);
        out.emplace_back(CService{a, 8333}, ServiceFlags(NODE_NETWORK | NODE_WITNESS), NodeSeconds{std::chrono::seconds{now}});
    }
    return out;
}

void Deliver(PeerManager& peerman, CNode& peer, const std::string& type, const std::vector<unsigned char>& payload)
{
    CNetMessage msg{DataStream{std::as_bytes(std::span{payload})}};
    msg.m_type = type;
    peer.m_received_messages.push_back(std::move(msg));
    peer.MarkReceivedMsgsForProcessing();
    std::atomic<bool> interrupt{false};
    while (peerman.ProcessMessages(&peer, interrupt)) {
    }
    // Our answers sit unsent in the record (no socket): dropped, so that the
    // record never pauses.
    LOCK(peer.m_send_lock);
    peer.m_send_queue.clear();
    peer.m_send_memusage = 0;
    peer.m_pause_send = false;
}

void AddrMessage1000Entries(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    SetMockTime(Params().GetGenesisBlock().nTime + 1000);
    const auto entries{Entries(GetTime())};
    const auto payload{p2ptest::Ser(CAddress::V1_NETWORK(entries))};
    for (auto _ : state) {
        state.PauseTiming();
        auto node{std::make_unique<p2ptest::TestP2PNode>(kNodeOptions)};
        CNodeOptions opts;
        opts.permissions = NetPermissionFlags::Addr;
        CNode peer{1000, nullptr, CAddress{}, 0, 0, CService{}, "", ConnectionType::INBOUND, false, 0, std::move(opts)};
        node->peerman->InitializeNode(peer, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
        Deliver(*node->peerman, peer, NetMsgType::VERSION, p2ptest::VersionPayload({}));
        Deliver(*node->peerman, peer, NetMsgType::VERACK, {});
        state.ResumeTiming();
        Deliver(*node->peerman, peer, NetMsgType::ADDR, payload);
        state.PauseTiming();
        const bool stored{node->net.addrman.Size() >= 800};
        node->peerman->FinalizeNode(peer);
        node.reset();
        if (!stored) {
            state.SkipWithError("entries not stored");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * entries.size()));
}

void ref_AddrMessage1000Entries(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    SetMockTime(Params().GetGenesisBlock().nTime + 1000);
    const auto entries{Entries(GetTime())};
    const NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    for (auto _ : state) {
        state.PauseTiming();
        auto book{std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0)};
        state.ResumeTiming();
        book->Add(entries, CNetAddr{}, std::chrono::hours{2});
        state.PauseTiming();
        const bool stored{book->Size() >= 800};
        book.reset();
        if (!stored) {
            state.SkipWithError("entries not stored");
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * entries.size()));
}

} // namespace

BENCHMARK(AddrMessage1000Entries)->Unit(benchmark::kMicrosecond)->Iterations(30)->UseRealTime();
BENCHMARK(ref_AddrMessage1000Entries)->Unit(benchmark::kMicrosecond)->Iterations(30)->UseRealTime();
