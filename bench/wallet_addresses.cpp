// getaddressesbylabel of a label that 20000 address-book entries carry,
// against ref_ a walk of the same address book encoding each address
// without building JSON: the ratio shows that the reply is built without a
// search per member.
#include <key_io.h>
#include <lib/tempdir.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <wallet/context.h>
#include <wallet/rpc/addresses.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_skip.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

// Fills one wallet with ENTRIES addresses under a single label, then times collecting them again.
// The LabelWallet constructor writes the entries and registers the wallet in context, where the
// RPC command finds it; the reference reads m_address_book of the same wallet directly. Both rows
// get the wallet from Wallet() and must check ok first, since a failed set-up leaves it false.
constexpr int ENTRIES{20000};

// Members are destroyed in reverse order, so w and context let go of the wallet before dir goes.
struct LabelWallet {
    testlib::TempDir dir;
    WalletContext context;
    std::shared_ptr<CWallet> w;
    bool ok{false};

    LabelWallet()
    {
        w = benchutil::SetUpBenchWallet(dir.path(), benchutil::WalletMasterKey(), 10);
        if (!w) return;
        ok = RunWithinTxn(w->GetDatabase(), "labels", [&](WalletBatch& batch) {
            for (int i = 0; i < ENTRIES; ++i) {
                uint160 program;
                // Two bytes of i keep the 20000 programs distinct (i = 300 gives 44 and 1); a
                // repeated program would land on an existing entry and leave the count short.
                program.data()[0] = static_cast<unsigned char>(i);
                program.data()[1] = static_cast<unsigned char>(i >> 8);
                program.data()[2] = 0x55;
                if (!w->SetAddressBookWithDB(batch, WitnessV0KeyHash{program}, "tabby", AddressPurpose::SEND)) {
                    return false;
                }
            }
            return true;
        });
        ok = ok && AddWallet(context, w);
    }
    ~LabelWallet()
    {
        LOCK(context.wallets_lock);
        context.wallets.clear();
    }
};

LabelWallet& Wallet()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static LabelWallet wallet;
    return wallet;
}

void WALLET_GETADDRESSESBYLABEL(benchmark::State& state)
{
    LabelWallet& lw{Wallet()};
    if (!lw.ok) return benchutil::SkipRow(state, "set-up failed");
    const RPCHelpMan command{getaddressesbylabel()};
    JSONRPCRequest request;
    request.context = &lw.context;
    // The command picks the wallet by the name in this path.
    request.uri = "/wallet/bench";
    request.params = UniValue{UniValue::VType::Array};
    request.params.push_back("tabby");
    for (auto _ : state) {
        const UniValue result{command.HandleRequest(request)};
        // A reply with fewer members would mean less work was timed than the row stands for.
        if (result.size() != ENTRIES) state.SkipWithError("wrong member count");
        benchmark::DoNotOptimize(result);
    }
}

void ref_WALLET_GETADDRESSESBYLABEL(benchmark::State& state)
{
    LabelWallet& lw{Wallet()};
    if (!lw.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        LOCK(lw.w->m_wallet_mutex);
        size_t count{0};
        for (const auto& [dest, entry] : lw.w->m_address_book) {
            // The label is tested for first, since it is optional and an empty one must not be
            // dereferenced.
            if (!entry.m_label || *entry.m_label != "tabby") continue;
            const std::string address{EncodeDestination(dest)};
            benchmark::DoNotOptimize(address);
            ++count;
        }
        if (count != ENTRIES) state.SkipWithError("wrong entry count");
    }
}

} // namespace

BENCHMARK(WALLET_GETADDRESSESBYLABEL)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_GETADDRESSESBYLABEL)->Unit(benchmark::kMillisecond);
