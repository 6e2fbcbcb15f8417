// The wallet balance: ComputeBalance over a wallet of 5000 confirmed owned
// outputs and 200 own unconfirmed transactions in the mempool (20 chains of
// 10, each spending the one before into change), against ref_ a bare walk
// of the owned-output index adding the values.
#include <lib/tempdir.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <wallet/receive.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_skip.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

// Builds a wallet from transactions that all pay one of its own scripts, then times adding up its
// outputs. The BalanceWallet constructor adds the confirmed transactions first, hangs the mempool
// chains on the earliest of them, and sets ok only if the owned-output index has the expected
// size. Both rows share that wallet through Wallet() and skip when ok is false.
constexpr int CONFIRMED{5000};
constexpr int CHAINS{20};
constexpr int CHAIN_LENGTH{10};
constexpr int TIP_HEIGHT{1000};

CTransactionRef Pay(const COutPoint& in, CAmount value, const CScript& to)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(in);
    mtx.vout.emplace_back(value, to);
    return std::make_shared<const CTransaction>(std::move(mtx));
}

struct BalanceWallet {
    testlib::TempDir dir;
    std::shared_ptr<CWallet> w;
    bool ok{false};

    BalanceWallet()
    {
        w = benchutil::SetUpBenchWallet(dir.path(), benchutil::WalletMasterKey(), 100);
        if (!w) return;
        const CScript mine{benchutil::FirstReceiveScript(*w)};
        LOCK(w->m_wallet_mutex);
        uint256 tip;
        tip.data()[0] = 0xbb;
        // Depths are counted from this tip: the block heights 1 to 200 used below give 1000 down
        // to 801 confirmations.
        w->UpdateLastBlockProcessedInMemory(tip, TIP_HEIGHT);
        std::vector<COutPoint> confirmed;
        for (int i = 0; i < CONFIRMED; ++i) {
            uint256 prev;
            // Distinct previous outputs keep these transactions from conflicting with one another;
            // two bytes of i are enough for 5000.
            prev.data()[0] = static_cast<unsigned char>(i);
            prev.data()[1] = static_cast<unsigned char>(i >> 8);
            prev.data()[2] = 7;
            const CTransactionRef tx{Pay(COutPoint{Txid::FromUint256(prev), 0}, 100000 + i, mine)};
            uint256 block;
            // Hash and height both follow i % 200, so transactions in the same block agree on its
            // height: i = 450 gives byte 50 and height 51.
            block.data()[0] = static_cast<unsigned char>(i % 200);
            block.data()[1] = 0xcc;
            if (!w->AddToWallet(tx, TxStateConfirmed{block, 1 + i % 200, 1})) return;
            confirmed.emplace_back(tx->GetHash(), 0);
        }
        for (int c = 0; c < CHAINS; ++c) {
            COutPoint in{confirmed[c]};
            CAmount value{100000 + c};
            for (int i = 0; i < CHAIN_LENGTH; ++i) {
                // Each link leaves 100 as fee: chain 3 starts from 100003 and its tenth output
                // holds 99003.
                value -= 100;
                const CTransactionRef tx{Pay(in, value, mine)};
                if (!w->AddToWallet(tx, TxStateInMempool{})) return;
                in = COutPoint{tx->GetHash(), 0};
            }
        }
        // Spent outputs count here too: 5000 + 200 are expected although the chains spend 200 of
        // them.
        ok = w->m_owned_outputs.size() == CONFIRMED + CHAINS * CHAIN_LENGTH;
    }
};

BalanceWallet& Wallet()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static BalanceWallet wallet;
    return wallet;
}

void WALLET_COMPUTE_BALANCE(benchmark::State& state)
{
    BalanceWallet& bw{Wallet()};
    if (!bw.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        const Balance balance{ComputeBalance(*bw.w, /*min_depth=*/0, /*avoid_reuse=*/true)};
        benchmark::DoNotOptimize(balance);
        // The mempool transactions spend only the wallet's own outputs, so none of their value
        // should count as untrusted.
        if (balance.m_untrusted_pending != 0 || balance.m_trusted == 0) state.SkipWithError("wrong balance");
    }
}

void ref_WALLET_COMPUTE_BALANCE(benchmark::State& state)
{
    BalanceWallet& bw{Wallet()};
    if (!bw.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        LOCK(bw.w->m_wallet_mutex);
        CAmount sum{0};
        // Spent outputs are added as well, so this sum is larger than the balance; only the cost
        // of the walk matters.
        for (const auto& [_, owned] : bw.w->m_owned_outputs) sum += owned.txout.nValue;
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

BENCHMARK(WALLET_COMPUTE_BALANCE)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_WALLET_COMPUTE_BALANCE)->Unit(benchmark::kMicrosecond);
