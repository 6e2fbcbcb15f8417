// Compact blocks: rebuilding a 2500-transaction block from a 50000-entry
// mempool (ref_: SipHash-2-4 of the 50000 wtxids alone, the floor of any
// matching), and serving a 1 MB witness block by getdata to a peer on
// loopback (ref_: reading the stored bytes and framing them as a v1 message),
// and the early push of a new block to three high-bandwidth peers.
#include "bench_skip.h"
#include "bench_globals.h"
#include "p2p_bench.h"
#include "node/p2p_rig.h"

#include <blockencodings.h>
#include <consensus/merkle.h>
#include <crypto/siphash.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <txmempool.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

namespace {

struct PoolAndBlock {
    bilingual_str error;
    std::unique_ptr<CTxMemPool> pool;
    CBlock block;
    CBlockHeaderAndShortTxIDs cmpct;
};

const PoolAndBlock& Fixture()
{
    static const auto fixture{[] {
        auto f{std::make_unique<PoolAndBlock>()};
        f->pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{.max_pool_bytes = int64_t{1} << 32}, f->error);
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{});
        coinbase.vin[0].scriptSig = CScript() << OP_0 << OP_0;
        coinbase.vout.emplace_back(50, CScript() << OP_1);
        f->block.vtx.push_back(std::make_shared<const CTransaction>(std::move(coinbase)));
        LOCK(f->pool->m_pool_mutex);
        for (uint32_t i = 0; i < 50000; ++i) {
            CMutableTransaction tx;
            uint256 prev;
            std::memcpy(prev.data(), &i, sizeof(i));
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x11));
            const auto ref{std::make_shared<const CTransaction>(std::move(tx))};
            auto changeset{f->pool->OpenChangeSet()};
            changeset->StageNewEntry(ref, 200, 0, 1, f->pool->GetSequenceNumber(), false, 4, LockPoints{});
            changeset->Commit();
            if (i % 20 == 7) f->block.vtx.push_back(ref);
        }
        f->block.nBits = 0x207fffff;
        f->block.hashMerkleRoot = BlockMerkleRoot(f->block);
        f->cmpct = CBlockHeaderAndShortTxIDs{f->block, 42};
        return f;
    }()};
    return *fixture;
}

void CompactBlockRebuild2500From50000(benchmark::State& state)
{
    const auto& f{Fixture()};
    for (auto _ : state) {
        PartiallyDownloadedBlock partial{f.pool.get()};
        if (partial.InitData(f.cmpct, {}) != ReadStatus::Ok) {
            state.SkipWithError("init");
            break;
        }
        CBlock out;
        if (partial.FillBlock(out, {}, false) != ReadStatus::Ok) {
            state.SkipWithError("fill");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void ref_CompactBlockRebuild2500From50000(benchmark::State& state)
{
    const auto& f{Fixture()};
    const PresaltedSipHasher hasher{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    for (auto _ : state) {
        uint64_t acc{0};
        LOCK(f.pool->m_pool_mutex);
        for (const auto& [wtxid, entry] : f.pool->GetWtxidVector()) acc ^= hasher(wtxid.ToUint256());
        benchmark::DoNotOptimize(acc);
    }
}

// One block of about 1 MB with witness data, on a node with a peer.
struct ServingSetup {
    std::shared_ptr<CBlock> block;
    std::unique_ptr<p2ptest::TestP2PNode> node;
    std::unique_ptr<p2ptest::TestPeer> peer;
    NodeId id{-1};
};

// About 1 MB: a coinbase with a 990 kB unspendable output; its witness
// reserved value makes the two block forms differ.
std::shared_ptr<CBlock> BigWitnessBlock(testlib::ChainSetup& miner)
{
    const CScript big{CScript() << OP_RETURN << std::vector<unsigned char>(990'000, 0x5a)};
    auto block{miner.Build(miner.Tip(), {}, 0, big)};
    testlib::ChainSetup::Finish(*block);
    return block;
}

void CompactBlockServeWitnessBlock(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    testlib::ChainSetup miner;
    auto big{BigWitnessBlock(miner)};
    // Loaded while the node is in initial download: served from disk, not
    // from the most-recent-block cache.
    SetMockTime(big->nTime + 3 * 24 * 60 * 60);
    p2ptest::TestP2PNode node{p2ptest::NodeOptions{.check_block_index = 0}};
    node.chainman->ProcessNewBlock(big, true, true, nullptr);
    if (node.Height() != 1) {
        benchutil::SkipRow(state, "big block not connected");
        return;
    }
    p2ptest::TestPeer peer{9};
    const NodeId id{peer.Dial(node)};
    peer.WaitHandshake(id);
    const auto getdata{p2ptest::Ser(std::vector<CInv>{{MSG_WITNESS_BLOCK, big->GetHash()}})};
    for (auto _ : state) {
        peer.Send(id, NetMsgType::GETDATA, getdata);
        if (!peer.proc.WaitCount(id, NetMsgType::BLOCK, 1)) {
            state.SkipWithError("no answer");
            break;
        }
        // The peer keeps what it receives: drop it, or memory grows by a
        // megabyte an iteration.
        peer.proc.Clear(id);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(GetSerializeSize(TX_SER_WITH_WITNESS(*big))));
}

void ref_CompactBlockServeWitnessBlock(benchmark::State& state)
{
    benchp2p::Setup();
    testlib::ChainSetup miner;
    auto big{BigWitnessBlock(miner)};
    miner.chainman->ProcessNewBlock(big, true, true, nullptr);
    const CBlockIndex* index{miner.Lookup(big->GetHash())};
    const FlatFilePos pos{WITH_LOCK(cs_main, return FlatFilePos(index->nFile, index->nDataPos))};
    for (auto _ : state) {
        auto raw{miner.chainman->m_blockman.ReadRawBlock(pos)};
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::BLOCK;
        msg.m_data.assign(UCharCast(raw->data()), UCharCast(raw->data()) + raw->size());
        V1Transport transport{0};
        transport.SetMessageToSend(msg);
        size_t sent{0};
        for (;;) {
            const auto [bytes, more, type] = transport.GetBytesToSend(false);
            if (bytes.empty()) break;
            sent += bytes.size();
            transport.MarkBytesSent(bytes.size());
        }
        benchmark::DoNotOptimize(sent);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(GetSerializeSize(TX_SER_WITH_WITNESS(*big))));
}

// A new block pushed to the 3 high-bandwidth peers among 100 connections
// (ref_: building and serializing its compact form once). Each round takes
// a new index one above the last, so the once-per-height rule lets it pass.
void CompactBlockPush3Of100(benchmark::State& state)
{
    const benchutil::MockTimeScope clock;
    benchp2p::Setup();
    const auto& f{Fixture()};
    const auto chain{p2ptest::MineChain(1)};
    SetMockTime(chain.back()->nTime + 60);
    p2ptest::TestP2PNode node{p2ptest::NodeOptions{.check_block_index = 0}};
    node.chainman->ProcessNewBlock(chain.back(), true, true, nullptr);
    std::vector<std::unique_ptr<p2ptest::TestPeer>> peers;
    for (int i = 0; i < 100; ++i) {
        auto& peer{*peers.emplace_back(std::make_unique<p2ptest::TestPeer>(1000 + i))};
        const NodeId id{peer.Dial(node)};
        peer.WaitHandshake(id);
        if (i % 33 == 0) peer.Send(id, NetMsgType::SENDCMPCT, p2ptest::Ser(true, uint64_t{2}));
        peer.Send(id, NetMsgType::HEADERS, p2ptest::HeadersPayload({*chain.back()}));
        peer.Settle(id);
    }
    std::deque<CBlockIndex> indexes;
    const CBlockIndex* prev{WITH_LOCK(cs_main, return node.chainman->ActiveTip())};
    const auto block{std::make_shared<const CBlock>(f.block)};
    for (auto _ : state) {
        state.PauseTiming();
        CBlockIndex& next{indexes.emplace_back()};
        next.nHeight = prev->nHeight + 1;
        next.pprev = const_cast<CBlockIndex*>(prev);
        next.BuildSkip();
        prev = &next;
        state.ResumeTiming();
        node.signals.NewPoWValidBlock(&next, block);
    }
}

void ref_CompactBlockPush3Of100(benchmark::State& state)
{
    const auto& f{Fixture()};
    uint64_t nonce{0};
    for (auto _ : state) {
        const CBlockHeaderAndShortTxIDs cmpct{f.block, ++nonce};
        DataStream s;
        s << cmpct;
        benchmark::DoNotOptimize(s);
    }
}

} // namespace

BENCHMARK(CompactBlockRebuild2500From50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_CompactBlockRebuild2500From50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(CompactBlockServeWitnessBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ref_CompactBlockServeWitnessBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(CompactBlockPush3Of100)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(ref_CompactBlockPush3Of100)->Unit(benchmark::kMicrosecond);
