// The main window's open-wallet submenu refilled for a wallet directory of
// 1000 wallets, as at every show on the GUI thread. ref_ListWalletDir1000 is
// the controller's listing alone, which the refill starts with; the refill
// should cost at most 1.2 times that.
#include "qt/apprig.h"

#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/walletcontroller.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include <QAction>
#include <QMenu>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Brings up one offscreen GUI node with a regtest wallet directory, runs all registered benchmarks
// inside it and takes it down in a fixed order. main fills the two globals here once the window,
// client model and controller exist, and the rows only read them, so no row may run earlier. The
// setup functions of the other benchmark sources borrow the same node, client model, controller or
// wallet directory, and their teardown functions run before those objects go away.
QMenu* g_menu{nullptr};
WalletController* g_controller{nullptr};

void OpenWalletMenuRefill1000(benchmark::State& state)
{
    for (auto _ : state) {
        // Emitting the signal by hand runs the connected slots without showing a menu. Slots
        // connected directly have finished when the emit returns, so the actions counted next are
        // the refilled ones.
        Q_EMIT g_menu->aboutToShow();
        benchmark::DoNotOptimize(g_menu->actions().size());
    }
}

void ref_ListWalletDir1000(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(g_controller->listWalletDir().size());
}

BENCHMARK(OpenWalletMenuRefill1000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_ListWalletDir1000)->Unit(benchmark::kMillisecond);

} // namespace

// These are declared by hand, not through a header, so a changed signature at a definition must be
// repeated here or the link fails. A false result makes main return 1.
bool SetUpWalletOpenBench(WalletController& controller, const std::filesystem::path& wallet_dir);
bool SetUpReceiveRequestBench(interfaces::Node& node, ClientModel& client, const PlatformStyle* style);
void TearDownReceiveRequestBench();
bool SetUpPSBTSignBench(interfaces::Node& node, ClientModel& client, const PlatformStyle* style,
                        const std::filesystem::path& wallet_dir);
void TearDownPSBTSignBench();
void TearDownTransactionViewBench();

// The one main of the GUI benchmarks (the amount rows need no rig).
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // An overwrite of 0 keeps a platform the caller has already chosen. The variables must be set
    // before the rig creates the application. home is declared outside the inner block, so its
    // directory outlives the rig.
    setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    testlib::TempDir home;
    const std::string config{home.text() + "/.config"};
    setenv("HOME", home.text().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.text().c_str(), 1);
    {
        guitest::AppRig rig;
        interfaces::BlockAndHeaderTipInfo tip;
        if (!rig.app->baseInitialize() || !rig.node().appInitMain(&tip)) return 1;
        auto client{std::make_unique<ClientModel>(rig.node(), rig.app->getOptionsModel())};
        rig.window().setClientModel(client.get(), &tip);
        auto controller{std::make_unique<WalletController>(*client, rig.app->getPlatformStyle(), nullptr)};
        rig.window().setWalletController(controller.get(), false);
        std::vector<bilingual_str> warnings;
        if (!rig.node().walletLoader().createWallet("seed", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)) return 1;
        // Copies of one real wallet file: the listing reads each header.
        const std::filesystem::path wallets{std::filesystem::path{rig.datadir} / "regtest" / "wallets"};
        // Makes w0001 to w0999, which with "seed" gives 1000 wallets.
        for (int i{1}; i < 1000; ++i) {
            char name[16];
            std::snprintf(name, sizeof(name), "w%04d", i);
            std::filesystem::create_directory(wallets / name);
            std::filesystem::copy_file(wallets / "seed" / "wallet.dat", wallets / name / "wallet.dat");
        }
        g_controller = controller.get();
        g_menu = rig.window().actionForTest("Open Wallet")->menu();
        // The count has to be checked before the setups below, because SetUpWalletOpenBench writes
        // two more wallets into the same directory.
        if (!g_menu || g_controller->listWalletDir().size() != 1000) return 1;
        if (!SetUpWalletOpenBench(*controller, wallets)) return 1;
        if (!SetUpReceiveRequestBench(rig.node(), *client, rig.app->getPlatformStyle())) return 1;
        if (!SetUpPSBTSignBench(rig.node(), *client, rig.app->getPlatformStyle(), wallets)) return 1;
        benchmark::RunSpecifiedBenchmarks();
        TearDownPSBTSignBench();
        TearDownReceiveRequestBench();
        TearDownTransactionViewBench();
        rig.window().unsubscribeFromCoreSignals();
        rig.node().startShutdown();
        client->stop();
        rig.window().setClientModel(nullptr);
        // The controller was built on a reference to the client model, so it goes first. The
        // window has let go of the model by then, and the node shuts down last.
        controller.reset();
        client.reset();
        rig.node().appShutdown();
    }
    benchmark::Shutdown();
    return 0;
}
