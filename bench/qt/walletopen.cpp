// Opening a wallet of 5000 transactions through the open activity, from
// open() to opened, against ref_ the worker's loadWallet alone on the same
// wallet (target: at most 1.5x). The difference is the model built on the
// GUI thread. The rows run inside the GUI benchmarks' application
// (walletmenu.cpp), which hands its controller over.
#include "../wallet_bench.h"

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <util/result.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

WalletController* g_open_controller{nullptr};
// Two copies of one wallet, one per row, so that a row never meets the
// other's wallet still being released.
const std::string kOpened{"big5000"};
const std::string kLoaded{"big5000ref"};

bool Loaded(const std::string& name)
{
    for (const auto& w : g_open_controller->node().walletLoader().getWallets()) {
        if (w->getWalletName() == name) return true;
    }
    return false;
}

// Unloads the wallet and lets its model go.
void Unload(benchmark::State& state, const std::string& name)
{
    for (const auto& w : g_open_controller->node().walletLoader().getWallets()) {
        if (w->getWalletName() == name) w->remove();
    }
    for (int i{0}; i < 100000 && (Loaded(name) || !g_open_controller->findChildren<WalletModel*>().isEmpty()); ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (Loaded(name)) state.SkipWithError("still loaded");
}

void OpenWalletActivity5000(benchmark::State& state)
{
    for (auto _ : state) {
        auto* activity{new OpenWalletActivity(g_open_controller, nullptr)};
        QEventLoop loop;
        WalletModel* model{nullptr};
        QObject::connect(activity, &OpenWalletActivity::opened, [&](WalletModel* m) { model = m; });
        QObject::connect(activity, &WalletControllerActivity::finished, &loop, &QEventLoop::quit);
        activity->open(kOpened);
        loop.exec();
        if (!model) {
            state.SkipWithError("not opened");
            break;
        }
        state.PauseTiming();
        Unload(state, kOpened);
        state.ResumeTiming();
    }
}

void ref_LoadWallet5000(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<bilingual_str> warnings;
        auto wallet{g_open_controller->node().walletLoader().loadWallet(kLoaded, warnings)};
        if (!wallet) {
            std::fprintf(stderr, "%s\n", util::ErrorString(wallet).original.c_str());
            state.SkipWithError("not loaded");
            break;
        }
        state.PauseTiming();
        if (wallet) wallet->reset();
        Unload(state, kLoaded);
        state.ResumeTiming();
    }
}

BENCHMARK(OpenWalletActivity5000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_LoadWallet5000)->Unit(benchmark::kMillisecond);

} // namespace

// Writes the wallet of 5000 received payments into the wallet directory.
bool SetUpWalletOpenBench(WalletController& controller, const std::filesystem::path& wallet_dir)
{
    g_open_controller = &controller;
    {
        std::shared_ptr<wallet::CWallet> w{
            benchutil::SetUpBenchWallet(wallet_dir / kOpened, benchutil::WalletMasterKey(), 10)};
        if (!w) return false;
        const CScript mine{benchutil::FirstReceiveScript(*w)};
        LOCK(w->m_wallet_mutex);
        for (int i = 0; i < 5000; ++i) {
            w->AddToWallet(benchutil::MadeUpPayment(i, 1, COIN + i, mine), wallet::TxStateInactive{});
        }
    }
    std::filesystem::create_directory(wallet_dir / kLoaded);
    std::filesystem::copy_file(wallet_dir / kOpened / "wallet.dat", wallet_dir / kLoaded / "wallet.dat");
    return true;
}
