// The orphanage under a flood: 100000 AddTx calls from 125 peers with the
// default limits, so nearly every call past the first few thousand evicts
// (one call in four re-announces the previous call's orphan from another
// peer). The ref_ row keeps the same (wtxid, peer) announcements in one
// std::set and evicts the oldest past the same 3000 announcements: the least
// any bounded announcement store must do.
#include <node/txorphanage.h>

#include "lib/rawtx.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr int kCalls{100000};
constexpr NodeId kPeers{125};

struct Flood {
    std::vector<CTransactionRef> txs;
    std::vector<NodeId> peers;
};

const Flood& GetFlood()
{
    static const Flood flood{[] {
        Flood f;
        for (int i = 0; i < kCalls; ++i) {
            const bool reannounce{i % 4 == 3};
            f.txs.push_back(reannounce ? f.txs.back() : testlib::MakeTx({COutPoint{testlib::FakeTxid(uint64_t(i)), 0}}));
            f.peers.push_back(NodeId{i % kPeers});
        }
        return f;
    }()};
    return flood;
}

void TxOrphanageAddTx(benchmark::State& state)
{
    const Flood& flood{GetFlood()};
    for (auto _ : state) {
        auto orphanage{node::CreateTxOrphanage()};
        for (int i = 0; i < kCalls; ++i) orphanage->AddTx(flood.txs[i], flood.peers[i]);
        benchmark::DoNotOptimize(orphanage->TotalAnnouncements());
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(TxOrphanageAddTx)->Unit(benchmark::kMillisecond);

void ref_TxOrphanageAddTx(benchmark::State& state)
{
    const Flood& flood{GetFlood()};
    for (auto _ : state) {
        std::set<std::pair<Wtxid, NodeId>> announcements;
        std::deque<std::pair<Wtxid, NodeId>> by_age;
        for (int i = 0; i < kCalls; ++i) {
            const std::pair key{flood.txs[i]->GetWitnessHash(), flood.peers[i]};
            if (!announcements.insert(key).second) continue;
            by_age.push_back(key);
            if (announcements.size() > node::DEFAULT_ORPHAN_LATENCY_LIMIT) {
                announcements.erase(by_age.front());
                by_age.pop_front();
            }
        }
        benchmark::DoNotOptimize(announcements.size());
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(ref_TxOrphanageAddTx)->Unit(benchmark::kMillisecond);

} // namespace
