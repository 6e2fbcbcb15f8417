// Transaction relay end to end: 2000 signed P2WPKH transactions submitted on
// one node reach a second node over loopback (trickled inv, getdata, tx,
// validation). The ref_ row has the same two pools accept the same
// transactions in-process, so the ratio is what announcement and download
// add to validating twice.
//
// One trickle: a peer with 5000 queued wtxids against a pool of 50000, from
// the moment the trickle is due until the peer holds its inv. The ref_ row
// builds the same heap over the same entries keyed by mining-order
// positions worked out beforehand, and pops as many.
#include "bench_skip.h"
#include "bench_globals.h"
#include "p2p_bench.h"
#include "node/tx_relay_util.h"

#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/hasher.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kTxs{2000};

struct Fixture {
    std::unique_ptr<p2ptest::Wallet> wallet;
    std::vector<CTransactionRef> txs;
};

const Fixture& Txs()
{
    static const Fixture f{[] {
        benchp2p::Setup();
        Fixture out;
        out.wallet = std::make_unique<p2ptest::Wallet>();
        const CTransactionRef fan{out.wallet->FanOut(kTxs, 1'000'000, 0)};
        for (uint32_t i = 0; i < kTxs; ++i) out.txs.push_back(out.wallet->Pay(testlib::AcceptSetup::Out(fan, i), 1000 + i));
        return out;
    }()};
    return f;
}

p2ptest::NodeOptions Options(NetPermissionFlags whitelist)
{
    p2ptest::NodeOptions o{p2ptest::RelayNode()};
    o.check_block_index = 0;
    // The receiver as a noban peer is announced to in every send cycle, so
    // the trickle's random delays stay out of the figure.
    o.whitelist = whitelist;
    return o;
}

void TxRelay2000(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    const Fixture& f{Txs()};
    // The fixture is made once; rows run between may select another chain.
    benchp2p::Setup();
    for (auto _ : state) {
        state.PauseTiming();
        SetMockTime(int64_t{f.wallet->Tip()->nTime} + 1000);
        auto a{std::make_unique<p2ptest::TestP2PNode>(Options(NetPermissionFlags::NoBan))};
        auto b{std::make_unique<p2ptest::TestP2PNode>(Options(NetPermissionFlags::None))};
        if (!p2ptest::Load(*a, *f.wallet) || !p2ptest::Load(*b, *f.wallet)) {
            state.SkipWithError("chain not loaded");
            break;
        }
        const std::string dest{p2ptest::ListenAddr(*a->net.connman).ToStringAddrPort()};
        b->net.connman->OpenNetworkConnection(CAddress{}, false, {}, dest.c_str(), ConnectionType::MANUAL, false);
        p2ptest::ScriptedPeer clock;
        clock.WaitFor([&] {
            size_t full{0};
            a->ForAll([&](CNode& n) { full += n.m_fully_connected; });
            b->ForAll([&](CNode& n) { full += n.m_fully_connected; });
            return full == 2;
        });
        state.ResumeTiming();
        for (const auto& tx : f.txs) {
            p2ptest::Submit(*a, tx);
            a->peerman->RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
        }
        // Announcements that arrive while 100 requests are in flight wait
        // two seconds: the clock moves on while the transfer runs.
        if (!clock.WaitFor([&] {
                if (b->mempool->size() == kTxs) return true;
                SetMockTime(GetTime() + 1);
                return false;
            })) {
            state.SkipWithError(("relay did not finish: " + std::to_string(a->mempool->size()) + " " +
                                 std::to_string(b->mempool->size())).c_str());
            break;
        }
        state.PauseTiming();
        b.reset();
        a.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kTxs));
}

void ref_TxRelay2000(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    const Fixture& f{Txs()};
    // The fixture is made once; rows run between may select another chain.
    benchp2p::Setup();
    for (auto _ : state) {
        state.PauseTiming();
        SetMockTime(int64_t{f.wallet->Tip()->nTime} + 1000);
        auto a{std::make_unique<p2ptest::TestP2PNode>(Options(NetPermissionFlags::None))};
        auto b{std::make_unique<p2ptest::TestP2PNode>(Options(NetPermissionFlags::None))};
        if (!p2ptest::Load(*a, *f.wallet) || !p2ptest::Load(*b, *f.wallet)) {
            state.SkipWithError("chain not loaded");
            break;
        }
        state.ResumeTiming();
        for (const auto& tx : f.txs) {
            p2ptest::Submit(*a, tx);
            p2ptest::Submit(*b, tx);
        }
        if (b->mempool->size() != kTxs) {
            state.SkipWithError("not accepted");
            break;
        }
        state.PauseTiming();
        b.reset();
        a.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kTxs));
}

constexpr size_t kPool{50'000};
constexpr size_t kQueued{5000};

// A pool of kPool unrelated transactions entered directly (their inputs
// exist nowhere: nothing here checks them), each with its own fee. Queue
// order: position k of the queue holds transaction (k * 104729) % kPool, an
// order unrelated to the fees.
struct TricklePool {
    std::unique_ptr<p2ptest::Wallet> wallet;
    std::unique_ptr<p2ptest::TestP2PNode> node;
    std::vector<CTransactionRef> queue;
};

std::unique_ptr<TricklePool> MakeTricklePool()
{
    benchp2p::Setup();
    auto out{std::make_unique<TricklePool>()};
    out->wallet = std::make_unique<p2ptest::Wallet>();
    p2ptest::NodeOptions o{p2ptest::RelayNode()};
    o.check_block_index = 0;
    out->node = std::make_unique<p2ptest::TestP2PNode>(o);
    if (!p2ptest::Load(*out->node, *out->wallet)) return nullptr;
    std::vector<CTransactionRef> txs;
    txs.reserve(kPool);
    FastRandomContext rng{/*deterministic=*/true};
    CTxMemPool& pool{*out->node->mempool};
    for (size_t i = 0; i < kPool; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(rng.Rand256()), 0});
        mtx.vout.emplace_back(1000, CScript{} << OP_1);
        txs.push_back(std::make_shared<const CTransaction>(std::move(mtx)));
        LOCK(pool.m_pool_mutex);
        auto changeset{pool.OpenChangeSet()};
        changeset->StageNewEntry(txs.back(), 1000 + CAmount((i * 7919) % kPool), GetTime(), 1,
                                 pool.GetSequenceNumber(), false, 4, LockPoints{});
        changeset->Commit();
    }
    if (pool.size() != kPool) return nullptr;
    for (size_t k = 0; k < kPool; ++k) out->queue.push_back(txs[(k * 104729) % kPool]);
    return out;
}

// Dials the node and sends wtxidrelay before verack; the peer-side id.
NodeId ConnectWtxid(p2ptest::TestPeer& peer, p2ptest::TestP2PNode& node)
{
    peer.proc.auto_handshake = false;
    const NodeId id{peer.Dial(node)};
    peer.Send(id, NetMsgType::VERSION, p2ptest::VersionPayload(peer.proc.version));
    peer.Send(id, NetMsgType::WTXIDRELAY);
    peer.Send(id, NetMsgType::VERACK);
    if (!peer.WaitHandshake(id)) return -1;
    peer.Settle(id);
    return id;
}

size_t InvEntries(const p2ptest::Received& r)
{
    DataStream s{r.payload};
    std::vector<CInv> invs;
    s >> invs;
    return invs.size();
}

// 70 + 5 per thousand queued.
constexpr size_t kAnnounced{95};

void Trickle5000Of50000(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    auto f{MakeTricklePool()};
    if (!f) {
        benchutil::SkipRow(state, "pool not filled");
        return;
    }
    p2ptest::TestP2PNode& node{*f->node};
    p2ptest::TestPeer peer{51};
    const NodeId id{ConnectWtxid(peer, node)};
    if (id < 0) {
        benchutil::SkipRow(state, "no handshake");
        return;
    }
    // Each trickle announces kAnnounced; as many new ones keep the queue
    // at kQueued.
    size_t next{0};
    size_t top_up{kQueued};
    for (auto _ : state) {
        state.PauseTiming();
        if (next + top_up > f->queue.size()) {
            state.SkipWithError("queue used up");
            break;
        }
        for (size_t i = 0; i < top_up; ++i, ++next) {
            node.peerman->RelayTransaction(f->queue[next]->GetHash(), f->queue[next]->GetWitnessHash());
        }
        const size_t before{peer.proc.Count(id, NetMsgType::INV)};
        state.ResumeTiming();
        // Far past any inbound schedule (mean 5 s).
        SetMockTime(GetTime() + 300);
        node.Wake();
        if (!peer.proc.WaitCount(id, NetMsgType::INV, before + 1)) {
            state.SkipWithError("no trickle");
            break;
        }
        state.PauseTiming();
        top_up = InvEntries(peer.proc.Of(id, NetMsgType::INV).back());
        if (top_up != kAnnounced) {
            state.SkipWithError(("announced " + std::to_string(top_up)).c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kAnnounced));
}

void ref_Trickle5000Of50000(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    auto f{MakeTricklePool()};
    if (!f) {
        benchutil::SkipRow(state, "pool not filled");
        return;
    }
    std::unordered_map<uint256, uint32_t, SaltedUint256Hasher> rank;
    {
        const std::vector<TxMempoolInfo> sorted{f->node->mempool->GetSortedTxInfos()};
        for (uint32_t r = 0; r < sorted.size(); ++r) rank.emplace(sorted[r].m_tx->GetWitnessHash().ToUint256(), r);
    }
    std::vector<uint32_t> queue;
    for (const auto& tx : f->queue) queue.push_back(rank.at(tx->GetWitnessHash().ToUint256()));
    f.reset();
    // The same queue as the row above, trickle by trickle.
    std::vector<uint32_t> to_send(queue.begin(), queue.begin() + kQueued);
    size_t next{kQueued};
    std::vector<uint32_t> heap;
    std::vector<uint32_t> announced;
    for (auto _ : state) {
        heap.assign(to_send.begin(), to_send.end());
        announced.clear();
        std::make_heap(heap.begin(), heap.end(), std::greater<>{});
        while (!heap.empty() && announced.size() < kAnnounced) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
            announced.push_back(heap.back());
            heap.pop_back();
        }
        benchmark::DoNotOptimize(announced.data());
        state.PauseTiming();
        std::sort(announced.begin(), announced.end());
        std::erase_if(to_send, [&](uint32_t r) { return std::binary_search(announced.begin(), announced.end(), r); });
        if (next + kAnnounced > queue.size()) {
            state.SkipWithError("queue used up");
            break;
        }
        to_send.insert(to_send.end(), queue.begin() + next, queue.begin() + next + kAnnounced);
        next += kAnnounced;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kAnnounced));
}

} // namespace

BENCHMARK(TxRelay2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ref_TxRelay2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Trickle5000Of50000)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();
BENCHMARK(ref_Trickle5000Of50000)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();
