// The transaction request tracker's whole cycle: 100000 announcements (25000
// hashes, each from 4 of 125 peers) added, selected, requested and answered
// until the tracker is empty. The ref_ row inserts the same (hash, peer)
// keys into one std::map and erases them again.
#include <random.h>
#include <txrequest.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

namespace {

constexpr NodeId PEERS{125};
constexpr int HASHES{25000};
constexpr int ANNOUNCERS{4};

const std::vector<std::pair<uint256, NodeId>>& Announcements()
{
    static const auto anns{[] {
        FastRandomContext rng{true};
        std::vector<std::pair<uint256, NodeId>> ret;
        for (int i = 0; i < HASHES; ++i) {
            const uint256 h{rng.Rand256()};
            for (int j = 0; j < ANNOUNCERS; ++j) ret.emplace_back(h, (i + j * 31) % PEERS);
        }
        return ret;
    }()};
    return anns;
}

void TXREQUEST_ADD_SELECT_REQUEST_RESPOND(benchmark::State& state)
{
    using namespace std::chrono_literals;
    const auto& anns{Announcements()};
    for (auto _ : state) {
        TxAnnouncementTracker tracker{true};
        // The first eight peers stand for the preferred outbound ones.
        for (const auto& [hash, peer] : anns) tracker.AddAnnouncement(peer, Txid::FromUint256(hash), peer < 8, 0us);
        while (tracker.Size() > 0) {
            for (NodeId peer = 0; peer < PEERS; ++peer) {
                for (const GenTxid& gtxid : tracker.SelectRequestable(peer, 1s)) {
                    tracker.MarkRequested(peer, gtxid.ToUint256(), 61s);
                    tracker.MarkResponded(peer, gtxid.ToUint256());
                }
            }
        }
        benchmark::DoNotOptimize(tracker.Size());
    }
    state.SetItemsProcessed(state.iterations() * anns.size());
}

void ref_TXREQUEST_ADD_SELECT_REQUEST_RESPOND(benchmark::State& state)
{
    const auto& anns{Announcements()};
    for (auto _ : state) {
        std::map<std::pair<uint256, NodeId>, int> map;
        for (const auto& key : anns) map.emplace(key, 0);
        for (const auto& key : anns) map.erase(key);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * anns.size());
}

} // namespace

BENCHMARK(TXREQUEST_ADD_SELECT_REQUEST_RESPOND)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_TXREQUEST_ADD_SELECT_REQUEST_RESPOND)->Unit(benchmark::kMillisecond);
