// The node window's hot paths, each beside a ref_ row from the same run:
// - the check of a console line at the input limit (16777216 characters of
//   nested calls) against sorting every byte of it into the parser's byte
//   classes (target: at most 4x);
// - a peer-table refresh over 1000 records against copying them into a
//   vector (at most 1.5x), and the proxy's sort by a column against
//   std::stable_sort with the same comparison (at most 2x);
// - 100000 block tips during initial download through the node model
//   against storing the three tip caches as often (at most 3x); the row
//   counts the signals that reach the GUI per second.
#include "qt/fakenode.h"

#include <qt/clientmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/rpcconsole.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One outermost call whose arguments are nested calls, to the input limit.
std::string LongLine()
{
    const std::string call{"getblock(getblockhash(0) 1)[tx][0] "};
    std::string line{"echo("};
    line.reserve(16777216);
    while (line.size() + call.size() < 16777216 - 2) line += call;
    line.resize(16777216 - 1, 'x');
    line += ')';
    return line;
}

void ConsoleCheckLongLine(benchmark::State& state)
{
    const std::string line{LongLine()};
    for (auto _ : state) {
        std::string result, filtered;
        benchmark::DoNotOptimize(RPCConsole::evaluateCommandLine(nullptr, result, line, false, &filtered));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

void ref_ConsoleCheckLongLine(benchmark::State& state)
{
    const std::string line{LongLine()};
    for (auto _ : state) {
        std::array<uint64_t, 8> classes{};
        for (const char c : line) {
            switch (c) {
            case '"': ++classes[0]; break;
            case '\'': ++classes[1]; break;
            case '\\': ++classes[2]; break;
            case '(':
            case ')':
            case '\n': ++classes[3]; break;
            case ' ':
            case ',':
            case '\t': ++classes[4]; break;
            case '[': ++classes[5]; break;
            case ']': ++classes[6]; break;
            default: ++classes[7];
            }
        }
        benchmark::DoNotOptimize(classes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

void FillPeers(guitest::FakeNode& node)
{
    for (int i{0}; i < 1000; ++i) {
        CNodeStats s;
        s.m_id = i;
        s.m_connection_name = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":18444";
        s.m_clean_user_agent = "/Veltrix:1.0/";
        s.m_bytes_sent = static_cast<uint64_t>(i * 7919 % 1000);
        s.m_bytes_sent_per_type = {{"inv", 10}, {"ping", 8}};
        node.stats.emplace_back(s, true, CNodeStateStats{});
    }
}

void PeerTableRefresh1000(benchmark::State& state)
{
    guitest::FakeNode node;
    FillPeers(node);
    PeerTableModel model{node, nullptr};
    for (auto _ : state) {
        model.refresh();
        benchmark::DoNotOptimize(model.rowCount());
    }
}

void ref_PeerTableRefresh1000(benchmark::State& state)
{
    guitest::FakeNode node;
    FillPeers(node);
    for (auto _ : state) {
        interfaces::Node::NodesStats stats;
        node.getNodesStats(stats);
        std::vector<CNodeCombinedStats> copy;
        copy.reserve(stats.size());
        for (auto& [n, ok, st] : stats) copy.push_back(CNodeCombinedStats{std::move(n), std::move(st), ok});
        benchmark::DoNotOptimize(copy.data());
    }
}

void PeerProxySortBySent(benchmark::State& state)
{
    guitest::FakeNode node;
    FillPeers(node);
    PeerTableModel model{node, nullptr};
    PeerTableSortProxy proxy;
    proxy.setSourceModel(&model);
    bool ascending{false};
    for (auto _ : state) {
        // Alternate the order so every round sorts.
        proxy.sort(PeerTableModel::Sent, (ascending = !ascending) ? Qt::AscendingOrder : Qt::DescendingOrder);
        benchmark::DoNotOptimize(proxy.rowCount());
    }
}

void ref_PeerProxySortBySent(benchmark::State& state)
{
    guitest::FakeNode node;
    FillPeers(node);
    PeerTableModel model{node, nullptr};
    bool ascending{false};
    for (auto _ : state) {
        std::vector<int> rows(1000);
        for (int i{0}; i < 1000; ++i) rows[i] = i;
        ascending = !ascending;
        std::stable_sort(rows.begin(), rows.end(), [&](int l, int r) {
            const auto* a{model.data(model.index(l, PeerTableModel::Sent), PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
            const auto* b{model.data(model.index(r, PeerTableModel::Sent), PeerTableModel::StatsRole).value<CNodeCombinedStats*>()};
            return ascending ? a->m_node_stats.m_bytes_sent < b->m_node_stats.m_bytes_sent
                             : b->m_node_stats.m_bytes_sent < a->m_node_stats.m_bytes_sent;
        });
        benchmark::DoNotOptimize(rows.data());
    }
}

void BlockTips100000InitialDownload(benchmark::State& state)
{
    guitest::FakeNode node;
    ClientModel model{node, nullptr};
    std::atomic<int64_t> signals{0};
    QObject::connect(&model, &ClientModel::numBlocksChanged, &model, [&] { ++signals; }, Qt::DirectConnection);
    const uint256 hash{uint256::FromHex(std::string(63, '0') + "1").value()};
    int64_t tips{0};
    for (auto _ : state) {
        for (int i{0}; i < 100000; ++i) {
            node.block_tip(SynchronizationState::INIT_DOWNLOAD, interfaces::BlockTip{i, 1700000000 + i, hash}, 0.5);
        }
        tips += 100000;
    }
    state.counters["signals_per_s"] = benchmark::Counter(static_cast<double>(signals), benchmark::Counter::kIsRate);
    state.counters["tips"] = static_cast<double>(tips);
    model.stop();
}

void ref_BlockTips100000InitialDownload(benchmark::State& state)
{
    std::atomic<int> height{-1};
    std::atomic<int64_t> time{-1};
    std::mutex mutex;
    uint256 tip;
    const uint256 hash{uint256::FromHex(std::string(63, '0') + "1").value()};
    for (auto _ : state) {
        for (int i{0}; i < 100000; ++i) {
            height = i;
            time = 1700000000 + i;
            std::lock_guard lock{mutex};
            tip = hash;
        }
        benchmark::DoNotOptimize(tip);
    }
}

BENCHMARK(ConsoleCheckLongLine)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_ConsoleCheckLongLine)->Unit(benchmark::kMillisecond);
BENCHMARK(PeerTableRefresh1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_PeerTableRefresh1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerProxySortBySent)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_PeerProxySortBySent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlockTips100000InitialDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_BlockTips100000InitialDownload)->Unit(benchmark::kMillisecond);

} // namespace
