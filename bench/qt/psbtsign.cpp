// "Sign Tx" pressed in the PSBT dialog on a 200-input P2WPKH PSBT of the
// dialog's wallet, each input to its own receiving address, against ref_ the
// wallet's fillPSBT with signing alone on the same PSBT (target: at most
// 1.5x). The press's row counts the wallet fills one press makes. The rows
// run inside the GUI benchmarks' application (walletmenu.cpp).
#include "../wallet_bench.h"
#include "qt/forwardingwallet.h"

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/walletmodel.h>
#include <util/result.h>
#include <util/translation.h>

#include <QPushButton>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int INPUTS{200};
const std::string kName{"psbt200"};

std::unique_ptr<WalletModel> g_psbt_model;
guitest::FillCountingWallet* g_counting{nullptr};
std::unique_ptr<PSBTOperationsDialog> g_psbt_dialog;
PartiallySignedTransaction g_unsigned;
// The unsigned PSBT as the dialog holds it once opened: what its press signs.
PartiallySignedTransaction g_opened;

void PSBTDialogSignTx200(benchmark::State& state)
{
    auto* button{g_psbt_dialog->findChild<QPushButton*>("signTransactionButton")};
    int fills{0};
    for (auto _ : state) {
        state.PauseTiming();
        g_psbt_dialog->openWithPSBT(g_unsigned);
        const int before{g_counting->fills};
        state.ResumeTiming();
        button->click();
        state.PauseTiming();
        fills = g_counting->fills - before;
        if (CountUnsignedPSBTInputs(g_psbt_dialog->workingPsbt()) != 0) {
            state.SkipWithError("not signed");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["fills"] = fills;
}

void ref_FillPSBTSign200(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        PartiallySignedTransaction psbt{g_opened};
        state.ResumeTiming();
        bool complete{false};
        int n_signed{0};
        const auto err{g_psbt_model->wallet().fillPSBT(std::nullopt, /*sign=*/true, /*bip32derivs=*/true, &n_signed,
                                                       psbt, complete)};
        if (err || !complete) {
            state.SkipWithError("not signed");
            break;
        }
        benchmark::DoNotOptimize(psbt.inputs.data());
    }
}

BENCHMARK(PSBTDialogSignTx200)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_FillPSBTSign200)->Unit(benchmark::kMillisecond);

} // namespace

// Writes a wallet paid once at each of its first INPUTS receiving addresses,
// loads it and opens the dialog on the transaction spending every payment.
bool SetUpPSBTSignBench(interfaces::Node& node, ClientModel& client, const PlatformStyle* style,
                        const std::filesystem::path& wallet_dir)
{
    CMutableTransaction spend;
    {
        std::shared_ptr<wallet::CWallet> w{
            benchutil::SetUpBenchWallet(wallet_dir / kName, benchutil::WalletMasterKey(), INPUTS)};
        if (!w) return false;
        LOCK(w->m_wallet_mutex);
        auto* spkm{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(
            w->FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
        if (!spkm) return false;
        const wallet::WalletDescriptor desc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
        for (int i = 0; i < INPUTS; ++i) {
            std::vector<CScript> out;
            FlatSigningProvider keys;
            if (!desc.descriptor->ExpandFromCache(i, desc.cache, out, keys) || out.size() != 1) return false;
            const CTransactionRef prev{benchutil::MadeUpPayment(i, 0x70, 100000 + 11 * i, out[0])};
            if (!w->AddToWallet(prev, wallet::TxStateInactive{})) return false;
            spend.vin.emplace_back(COutPoint{prev->GetHash(), 0});
            if (i == 0) spend.vout.emplace_back(INPUTS * 100000, out[0]);
        }
    }
    std::vector<bilingual_str> warnings;
    auto wallet{node.walletLoader().loadWallet(kName, warnings)};
    if (!wallet) {
        std::fprintf(stderr, "%s\n", util::ErrorString(wallet).original.c_str());
        return false;
    }
    auto counting{std::make_unique<guitest::FillCountingWallet>(std::move(*wallet))};
    g_counting = counting.get();
    g_psbt_model = std::make_unique<WalletModel>(std::move(counting), client, style);
    g_psbt_dialog = std::make_unique<PSBTOperationsDialog>(nullptr, g_psbt_model.get(), &client);
    g_unsigned = PartiallySignedTransaction{spend};
    g_psbt_dialog->openWithPSBT(g_unsigned);
    g_opened = g_psbt_dialog->workingPsbt();
    return g_psbt_dialog->findChild<QPushButton*>("signTransactionButton")->isEnabled();
}

void TearDownPSBTSignBench()
{
    g_psbt_dialog.reset();
    g_psbt_model.reset();
    g_counting = nullptr;
}
