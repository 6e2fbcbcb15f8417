// The message layer end to end: a test peer on loopback serves a node 100
// blocks of about 1 MB each (headers sync, requests, transfer, validation),
// and one "headers" message of 2000 headers from the committed fixture. The
// ref_ rows do the validation alone on the same bytes in-process
// (ProcessNewBlock, ProcessNewBlockHeaders), so each ratio is what the
// network path adds.
#include "bench_skip.h"
#include "bench_globals.h"
#include "p2p_bench.h"
#include "node/p2p_rig.h"

#include <key.h>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

const p2ptest::NodeOptions kNodeOptions{.check_block_index = 0};

// 100 blocks whose coinbase carries an unspendable 990 kB output.
const std::vector<std::shared_ptr<CBlock>>& BigBlocks()
{
    static const auto blocks{[] {
        testlib::ChainSetup miner;
        const CScript big{CScript() << OP_RETURN << std::vector<unsigned char>(990'000, 0x5a)};
        std::vector<std::shared_ptr<CBlock>> out;
        for (int i = 0; i < 100; ++i) {
            auto block{miner.Build(miner.Tip(), {}, 0, big)};
            testlib::ChainSetup::Finish(*block);
            miner.chainman->ProcessNewBlock(block, true, true, nullptr);
            out.push_back(block);
        }
        return out;
    }()};
    return blocks;
}

size_t TotalBytes(const std::vector<std::shared_ptr<CBlock>>& blocks)
{
    size_t n{0};
    for (const auto& b : blocks) n += GetSerializeSize(TX_SER_WITH_WITNESS(*b));
    return n;
}

void P2PDownload100Blocks(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    const auto& blocks{BigBlocks()};
    for (auto _ : state) {
        state.PauseTiming();
        SetMockTime(blocks.back()->nTime + 60);
        auto node{std::make_unique<p2ptest::TestP2PNode>(kNodeOptions)};
        auto peer{std::make_unique<p2ptest::TestPeer>(5)};
        peer->proc.SetChain(blocks);
        peer->proc.serve_headers = true;
        peer->proc.serve_blocks = true;
        state.ResumeTiming();
        peer->Dial(*node);
        if (!peer->proc.WaitFor([&] { return node->Height() == 100; })) {
            state.SkipWithError("sync did not finish");
            break;
        }
        state.PauseTiming();
        peer.reset();
        node.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TotalBytes(blocks)));
}

void ref_P2PDownload100Blocks(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    const auto& blocks{BigBlocks()};
    std::vector<std::vector<unsigned char>> wire;
    for (const auto& b : blocks) wire.push_back(p2ptest::Ser(TX_SER_WITH_WITNESS(*b)));
    for (auto _ : state) {
        state.PauseTiming();
        SetMockTime(blocks.back()->nTime + 60);
        auto node{std::make_unique<p2ptest::TestP2PNode>(kNodeOptions)};
        state.ResumeTiming();
        for (const auto& bytes : wire) {
            DataStream s{bytes};
            auto block{std::make_shared<CBlock>()};
            s >> TX_SER_WITH_WITNESS(*block);
            node->chainman->ProcessNewBlock(block, true, true, nullptr);
        }
        node->signals.SyncWithValidationInterfaceQueue();
        if (node->Height() != 100) {
            state.SkipWithError("blocks not connected");
            break;
        }
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TotalBytes(blocks)));
}

std::vector<CBlockHeader> FixtureHeaders()
{
    std::vector<CBlockHeader> out;
    const auto& chain{p2ptest::Fixture2100()};
    for (size_t i = 0; i < chain.size() && i < 2000; ++i) out.push_back(*chain[i]);
    return out;
}

void P2PHeaders2000(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    const auto headers{FixtureHeaders()};
    if (headers.size() != 2000) {
        benchutil::SkipRow(state, "fixture missing");
        return;
    }
    // The test peer's framing and checksum are made once, outside the timing.
    const auto wire{nettest::V1Wire(NetMsgType::HEADERS, p2ptest::HeadersPayload(headers))};
    for (auto _ : state) {
        state.PauseTiming();
        SetMockTime(p2ptest::Fixture2100().back()->nTime + 60);
        auto node{std::make_unique<p2ptest::TestP2PNode>(kNodeOptions)};
        auto peer{std::make_unique<p2ptest::TestPeer>(6)};
        const NodeId id{peer->Dial(*node)};
        peer->WaitHandshake(id);
        peer->proc.WaitCount(id, NetMsgType::GETHEADERS, 1);
        state.ResumeTiming();
        if (!peer->SendWire(id, wire)) {
            state.SkipWithError("send failed");
            break;
        }
        // A full batch is answered at once with the next getheaders: that
        // message, not a poll, ends the timing.
        peer->proc.WaitCount(id, NetMsgType::GETHEADERS, 2);
        state.PauseTiming();
        if (WITH_LOCK(cs_main, return node->chainman->m_best_header->nHeight) != 2000) {
            state.SkipWithError("headers not stored");
            break;
        }
        state.ResumeTiming();
        state.PauseTiming();
        peer.reset();
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * headers.size()));
}

void ref_P2PHeaders2000(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    const auto headers{FixtureHeaders()};
    if (headers.size() != 2000) {
        benchutil::SkipRow(state, "fixture missing");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        SetMockTime(p2ptest::Fixture2100().back()->nTime + 60);
        auto node{std::make_unique<p2ptest::TestP2PNode>(kNodeOptions)};
        state.ResumeTiming();
        BlockValidationState vstate;
        if (!node->chainman->ProcessNewBlockHeaders(headers, true, vstate)) {
            state.SkipWithError("headers refused");
            break;
        }
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * headers.size()));
}

// The peer manager's heap per inbound full-relay peer after its version
// (relay on): the peer records, the node state and the transaction relay
// state with its 50000-entry inventory filter. The connections are records
// without sockets, made before the count starts.
// Heap in use, including the blocks large enough to be mapped on their own.
size_t HeapInUse()
{
    const struct mallinfo2 m{mallinfo2()};
    return m.uordblks + m.hblkhd;
}

void P2PMemoryPerFullRelayPeer(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    constexpr int kPeers{20};
    for (auto _ : state) {
        SetMockTime(Params().GetGenesisBlock().nTime + 1000);
        p2ptest::TestP2PNode node{kNodeOptions};
        std::vector<std::unique_ptr<CNode>> peers;
        for (int i = 0; i < kPeers; ++i) {
            peers.push_back(std::make_unique<CNode>(1000 + i, nullptr, CAddress{}, 0, 0, CService{}, "",
                                                    ConnectionType::INBOUND, false, 0, CNodeOptions{}));
        }
        const auto version{p2ptest::VersionPayload({})};
        const size_t before{HeapInUse()};
        for (auto& peer : peers) {
            node.peerman->InitializeNode(*peer, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
            CNetMessage msg{DataStream{std::as_bytes(std::span{version})}};
            msg.m_type = NetMsgType::VERSION;
            peer->m_received_messages.push_back(std::move(msg));
            peer->MarkReceivedMsgsForProcessing();
            std::atomic<bool> interrupt{false};
            while (node.peerman->ProcessMessages(peer.get(), interrupt)) {
            }
            // Our answers sit unsent in the record: not the manager's.
            LOCK(peer->m_send_lock);
            peer->m_send_queue.clear();
        }
        const size_t after{HeapInUse()};
        CNodeStateStats stats;
        const bool relay{node.peerman->GetNodeStateStats(1000, stats) && stats.m_relay_txs};
        for (auto& peer : peers) node.peerman->FinalizeNode(*peer);
        if (!relay) {
            state.SkipWithError("no transaction relay");
            break;
        }
        state.counters["bytes_per_peer"] = double(after - before) / kPeers;
    }
}

} // namespace

BENCHMARK(P2PMemoryPerFullRelayPeer)->Iterations(1);
BENCHMARK(P2PDownload100Blocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ref_P2PDownload100Blocks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(P2PHeaders2000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(ref_P2PHeaders2000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
