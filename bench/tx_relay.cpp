// Transaction relay end to end: 2000 signed P2WPKH transactions submitted on
// one node reach a second node over loopback (trickled inv, getdata, tx,
// validation). The ref_ row has the same two pools accept the same
// transactions in-process, so the ratio is what announcement and download
// add to validating twice.
#include "node/tx_relay_util.h"

#include <benchmark/benchmark.h>

#include <memory>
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
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        SelectParams(ChainType::REGTEST);
        auto& logger{LogInstance()};
        logger.m_print_to_console = false;
        logger.m_print_to_file = false;
        logger.StartLogging();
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
    const Fixture& f{Txs()};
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
    const Fixture& f{Txs()};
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

} // namespace

BENCHMARK(TxRelay2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ref_TxRelay2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
