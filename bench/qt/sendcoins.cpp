// The send page's coin control and send preparation over real wallets of
// made-up confirmed coins, each beside a ref_ row from the same run:
// - opening the coin control dialog over 5000 coins, in list and in tree
//   mode, against listCoins and isLockedCoin for the same coins (target: at
//   most 2x); summaries_per_open counts the summaries computed, one;
// - the summary of 5000 selected coins against getCoins and one
//   getMinimumFee for them (at most 1.5x); "(un)select all" over the 5000
//   rows, with summaries_per_click, one;
// - preparing a send to 50 recipients from 3000 coins through the page, up
//   to the confirmation, against createTransaction alone with the same
//   recipients and coin control (at most 1.2x).
// The rows run inside the GUI benchmarks' application (walletmenu.cpp).
#include "../wallet_bench.h"
#include "qt/forwardingwallet.h"
#include "qt/guitest.h"

#include <common/args.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/veltrix.h>
#include <qt/veltrixamountfield.h>
#include <qt/walletmodel.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A wallet of count confirmed coins spread over 50 own addresses, half of
// them labelled, made once per run.
std::unique_ptr<interfaces::Wallet> CoinWallet(interfaces::Node& node, const std::string& name, int count,
                                               unsigned char tag)
{
    for (auto& w : node.walletLoader().getWallets()) {
        if (w->getWalletName() == name) return std::move(w);
    }
    std::vector<bilingual_str> warnings;
    auto made{node.walletLoader().createWallet(name, {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    if (!made) return nullptr;
    std::vector<CScript> scripts;
    for (int i{0}; i < 50; ++i) {
        const auto dest{(*made)->getNewDestination(OutputType::BECH32, i % 2 ? "" : "payer " + std::to_string(i))};
        if (!dest) return nullptr;
        scripts.push_back(GetScriptForDestination(*dest));
    }
    wallet::CWallet& cwallet{*(*made)->wallet()};
    const uint256 tip{node.getBestBlockHash()};
    const int height{node.getNumBlocks()};
    for (int i{0}; i < count; ++i) {
        if (!cwallet.AddToWallet(benchutil::MadeUpPayment(i, tag, 1'000'000 + 37 * i, scripts[i % scripts.size()]),
                                 wallet::TxStateConfirmed{tip, height, i})) {
            return nullptr;
        }
    }
    return std::move(*made);
}

struct Fixture {
    std::unique_ptr<ClientModel> client;
    guitest::SummaryCountingWallet* counted{nullptr};
    std::unique_ptr<WalletModel> coins5000;
    std::unique_ptr<WalletModel> coins3000;
    const PlatformStyle* style;

    Fixture()
    {
        auto* app{qobject_cast<VeltrixApplication*>(qApp)};
        interfaces::Node& node{app->node()};
        style = app->getPlatformStyle();
        client = std::make_unique<ClientModel>(node, app->getOptionsModel());
        // The fill writes each coin on its own: without waiting for the disk.
        g_args.ForceSetArg("-unsafesqlitesync", "1");
        auto five{CoinWallet(node, "coins5000", 5000, 0x51)};
        auto three{CoinWallet(node, "coins3000", 3000, 0x52)};
        g_args.ForceSetArg("-unsafesqlitesync", "0");
        if (!five || !three) std::abort();
        auto owned{std::make_unique<guitest::SummaryCountingWallet>(std::move(five))};
        counted = owned.get();
        coins5000 = std::make_unique<WalletModel>(std::move(owned), *client, style);
        coins3000 = std::make_unique<WalletModel>(std::move(three), *client, style);
        // The node has no estimates and no fallback fee: the page pays a custom rate.
        QSettings settings;
        settings.setValue("nFeeRadio", 1);
        settings.setValue("nTransactionFee", qint64{10000});
        // The page checks a payment against the model's cached balance.
        coins3000->pollBalanceChanged();
        if (coins3000->getCachedBalance().balance <= 0) std::abort();
    }
    ~Fixture()
    {
        coins3000.reset();
        coins5000.reset();
        client->stop();
    }
};

std::unique_ptr<Fixture> g_fixture;

void SetUp(const benchmark::State&) { g_fixture = std::make_unique<Fixture>(); }
// Before the node shuts down, which waits for every wallet handle.
void TearDown(const benchmark::State&) { g_fixture.reset(); }

void SetListMode(bool list) { QSettings{}.setValue("nCoinControlMode", list); }

void OpenCoinControl(benchmark::State& state, bool list)
{
    Fixture& f{*g_fixture};
    wallet::CCoinControl cc;
    const int64_t calls_before{f.counted->get_coins_calls};
    for (auto _ : state) {
        state.PauseTiming();
        SetListMode(list);
        state.ResumeTiming();
        auto dialog{std::make_unique<CoinControlDialog>(cc, f.coins5000.get(), f.style)};
        state.PauseTiming();
        dialog.reset();
        state.ResumeTiming();
    }
    state.counters["summaries_per_open"] =
        static_cast<double>(f.counted->get_coins_calls - calls_before) / static_cast<double>(state.iterations());
}

void CoinControlOpenList5000(benchmark::State& state) { OpenCoinControl(state, true); }
void CoinControlOpenTree5000(benchmark::State& state) { OpenCoinControl(state, false); }

void ref_ListCoinsLocked5000(benchmark::State& state)
{
    interfaces::Wallet& wallet{g_fixture->coins5000->wallet()};
    for (auto _ : state) {
        int locked{0};
        for (const auto& [dest, coins] : wallet.listCoins()) {
            for (const auto& [outpoint, out] : coins) locked += wallet.isLockedCoin(outpoint);
        }
        benchmark::DoNotOptimize(locked);
    }
}

// Every coin of the 5000 selected.
wallet::CCoinControl AllSelected(interfaces::Wallet& wallet)
{
    wallet::CCoinControl cc;
    for (const auto& [dest, coins] : wallet.listCoins()) {
        for (const auto& [outpoint, out] : coins) cc.Select(outpoint);
    }
    return cc;
}

void CoinControlSummary5000(benchmark::State& state)
{
    Fixture& f{*g_fixture};
    wallet::CCoinControl cc{AllSelected(f.coins5000->wallet())};
    CoinControlDialog dialog{cc, f.coins5000.get(), f.style};
    CoinControlDialog::recipientAmounts = {COIN};
    for (auto _ : state) CoinControlDialog::updateSummaryLabels(cc, f.coins5000.get(), &dialog);
    CoinControlDialog::recipientAmounts.clear();
    if (cc.ListSelected().size() != 5000) state.SkipWithError("selection changed");
}

void ref_GetCoinsMinimumFee5000(benchmark::State& state)
{
    interfaces::Wallet& wallet{g_fixture->coins5000->wallet()};
    const wallet::CCoinControl cc{AllSelected(wallet)};
    for (auto _ : state) {
        const std::vector<interfaces::WalletTxOut> coins{wallet.getCoins(cc.ListSelected())};
        CAmount amount{0};
        for (const auto& out : coins) amount += out.txout.nValue;
        benchmark::DoNotOptimize(amount);
        benchmark::DoNotOptimize(wallet.getMinimumFee(static_cast<unsigned>(68 * coins.size() + 80), cc, nullptr, nullptr));
    }
}

void CoinControlSelectAll5000(benchmark::State& state)
{
    Fixture& f{*g_fixture};
    SetListMode(true);
    wallet::CCoinControl cc;
    CoinControlDialog dialog{cc, f.coins5000.get(), f.style};
    auto* button{dialog.findChild<QPushButton*>("pushButtonSelectAll")};
    const int64_t calls_before{f.counted->get_coins_calls};
    for (auto _ : state) button->click();
    state.counters["summaries_per_click"] =
        static_cast<double>(f.counted->get_coins_calls - calls_before) / static_cast<double>(state.iterations());
}

constexpr int kRecipients{50};

std::string Payee(int i)
{
    uint160 hash;
    hash.data()[0] = static_cast<unsigned char>(i);
    hash.data()[19] = 0x3c;
    return EncodeDestination(WitnessV0KeyHash{hash});
}

CAmount PayeeAmount(int i) { return 200'000 + 1000 * i; }

// The send page of the 3000-coin wallet with its 50 recipients filled in.
struct SendPage {
    SendCoinsDialog page;
    explicit SendPage(Fixture& f) : page{f.style}
    {
        page.setClientModel(f.client.get());
        page.setModel(f.coins3000.get());
        for (int i{0}; i < kRecipients; ++i) {
            SendCoinsEntry* entry{i == 0 ? page.entryList().at(0) : page.addEntry()};
            entry->form().payTo->setText(QString::fromStdString(Payee(i)));
            entry->form().payAmount->setValue(PayeeAmount(i));
        }
    }
    // Up to the confirmation, which is cancelled as soon as it shows.
    bool Prepare()
    {
        bool asked{false};
        guitest::AnswerNextBox([&asked](QMessageBox& box) {
            asked = true;
            return box.button(QMessageBox::Cancel);
        }, 0);
        page.form().sendButton->click();
        return asked;
    }
};

void PrepareSend50From3000(benchmark::State& state)
{
    SendPage s{*g_fixture};
    for (auto _ : state) {
        if (!s.Prepare()) state.SkipWithError("no confirmation");
    }
}

void ref_CreateTransaction50From3000(benchmark::State& state)
{
    SendPage s{*g_fixture};
    // The coin control the page hands over, its fee choices applied.
    if (!s.Prepare()) state.SkipWithError("no confirmation");
    wallet::CCoinControl cc{s.page.coinControlOptions()};
    cc.m_add_inputs = true;
    std::vector<wallet::CRecipient> recipients;
    for (int i{0}; i < kRecipients; ++i) recipients.push_back({DecodeDestination(Payee(i)), PayeeAmount(i), false});
    interfaces::Wallet& wallet{g_fixture->coins3000->wallet()};
    for (auto _ : state) {
        auto tx{wallet.createTransaction(recipients, cc, /*sign=*/true, std::nullopt)};
        if (!tx) state.SkipWithError("not created");
    }
}

BENCHMARK(CoinControlOpenList5000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(CoinControlOpenTree5000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(ref_ListCoinsLocked5000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(CoinControlSummary5000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(ref_GetCoinsMinimumFee5000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(CoinControlSelectAll5000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(PrepareSend50From3000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);
BENCHMARK(ref_CreateTransaction50From3000)->Unit(benchmark::kMillisecond)->Setup(SetUp)->Teardown(TearDown);

} // namespace
