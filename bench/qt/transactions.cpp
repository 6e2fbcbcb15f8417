// The transaction table's hot paths, each beside a ref_ row from the same run:
// - the table built from 100000 records served by a fake wallet interface,
//   against decomposing the same records into a vector (target: at most
//   1.3x); the row reports the heap bytes the table keeps per row;
// - the table of a real wallet of 5000 transactions, against getWalletTxs
//   alone on that wallet (at most 1.5x);
// - a refilter of 100000 rows for a search text, against testing the same
//   three texts of each row without the proxy (at most 3x); LabelLookups100k
//   is the label share of it, each lookup going to the wallet;
// - sorting 100000 rows by date, against sorting the precomputed keys (at
//   most 3x);
// - the history page selecting the rows of one transaction id among 100000,
//   against a linear scan of the same txid texts (at most 3x); the row
//   reports the status updates each selection causes, and
//   TableModelMatchTxid100000 is the table model's match alone;
// - the page's export of 100000 rows, against writing the same field texts
//   with the same quoting through std::ofstream (at most 2x).
// The rows run inside the GUI benchmarks' application (walletmenu.cpp),
// which tears the page down before the application goes.
#include "../wallet_bench.h"
#include "qt/fakenode.h"
#include "qt/txfakewallet.h"

#include <interfaces/wallet.h>
#include <lib/tempdir.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/veltrix.h>
#include <qt/walletmodel.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QModelIndexList>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRecords{100000};

CTxDestination Dest(int n)
{
    uint160 h;
    for (int i = 0; i < 4; ++i) h.begin()[i] = static_cast<unsigned char>(n >> (8 * i));
    return PKHash{h};
}

uint256 TipHash() { return uint256::FromHex(std::string(63, '0') + "9").value(); }

// kRecords received payments, a tenth of their addresses labelled, with
// statuses at the fake node's tip.
void FillRecords(guitest::TxFakeWallet& fake)
{
    for (int i = 0; i < kRecords; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid{}, static_cast<uint32_t>(i)});
        mtx.vout.emplace_back(COIN + i, CScript{} << OP_1);
        interfaces::WalletTx wtx;
        wtx.tx = std::make_shared<const CTransaction>(mtx);
        wtx.input_is_mine = {false};
        wtx.output_is_mine = {true};
        wtx.output_is_change = {false};
        wtx.output_address = {Dest(i)};
        wtx.output_address_is_mine = {true};
        wtx.credit = COIN + i;
        wtx.time = 1700000000 + (i * 7919) % kRecords;
        interfaces::WalletTxStatus st;
        st.block_height = 100 + i % 50;
        st.depth = 1 + i % 10;
        st.time_received = static_cast<unsigned>(wtx.time);
        st.is_trusted = true;
        fake.statuses[wtx.tx->GetHash()] = st;
        if (i % 10 == 0) fake.labels[EncodeDestination(Dest(i))] = "Label " + std::to_string(i);
        fake.txs.insert(std::move(wtx));
    }
}

// A fake wallet of those records; one wallet model over it.
struct FakeTable {
    guitest::FakeNode node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::instantiate("other")};
    guitest::TxFakeWallet* fake;
    std::unique_ptr<WalletModel> wallet_model;

    FakeTable()
    {
        SelectParams(ChainType::REGTEST);
        node.best_block_hash = TipHash();
        client = std::make_unique<ClientModel>(node, nullptr);
        auto owned{std::make_unique<guitest::TxFakeWallet>()};
        fake = owned.get();
        // The wallet model builds its own table: over an empty wallet.
        wallet_model = std::make_unique<WalletModel>(std::move(owned), *client, style.get());
        FillRecords(*fake);
    }
    ~FakeTable()
    {
        wallet_model.reset();
        client->stop();
    }
};

FakeTable& Fake()
{
    static FakeTable table;
    return table;
}

void TransactionTableBuild100000(benchmark::State& state)
{
    FakeTable& f{Fake()};
    size_t per_row{0};
    for (auto _ : state) {
        // Small blocks and the mapped large ones (the row list).
        const auto in_use{[] { const auto m{mallinfo2()}; return m.uordblks + m.hblkhd; }};
        const size_t before{in_use()};
        auto model{std::make_unique<TransactionTableModel>(f.style.get(), f.wallet_model.get())};
        const size_t after{in_use()};
        per_row = (after - before) / static_cast<size_t>(model->rowCount());
        benchmark::DoNotOptimize(model->rowCount());
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_row"] = static_cast<double>(per_row);
}

void ref_TransactionTableBuild100000(benchmark::State& state)
{
    FakeTable& f{Fake()};
    for (auto _ : state) {
        std::vector<TransactionRecord> rows;
        for (const auto& wtx : f.fake->getWalletTxs()) {
            for (auto& rec : TransactionRecord::decomposeTransaction(wtx)) rows.push_back(std::move(rec));
        }
        benchmark::DoNotOptimize(rows.data());
    }
}

// A proxy over a table of the fake wallet, every row's status computed.
struct ProxyTable {
    std::unique_ptr<TransactionTableModel> model;
    TransactionFilterProxy proxy;
    ProxyTable()
    {
        FakeTable& f{Fake()};
        model = std::make_unique<TransactionTableModel>(f.style.get(), f.wallet_model.get());
        for (int r = 0; r < model->rowCount(); ++r) model->index(r, 0);
        proxy.setSourceModel(model.get());
        proxy.setSortRole(Qt::EditRole);
    }
};

ProxyTable& Proxy()
{
    static ProxyTable table;
    return table;
}

void TransactionRefilter100000(benchmark::State& state)
{
    ProxyTable& p{Proxy()};
    // Unsorted whichever row ran before, so that the filter alone is timed.
    p.proxy.sort(-1);
    bool flip{false};
    for (auto _ : state) {
        // Two texts in turn, so that every iteration refilters.
        p.proxy.setSearchString(flip ? "label 9" : "LABEL 9");
        flip = !flip;
        benchmark::DoNotOptimize(p.proxy.rowCount());
    }
}

void ref_TransactionRefilter100000(benchmark::State& state)
{
    ProxyTable& p{Proxy()};
    const QString search{"label 9"};
    for (auto _ : state) {
        int shown{0};
        for (int r = 0; r < p.model->rowCount(); ++r) {
            const QModelIndex i{p.model->index(r, 0)};
            if (i.data(TransactionTableModel::AddressRole).toString().contains(search, Qt::CaseInsensitive) ||
                i.data(TransactionTableModel::LabelRole).toString().contains(search, Qt::CaseInsensitive) ||
                i.data(TransactionTableModel::TxIdRole).toString().contains(search, Qt::CaseInsensitive)) {
                ++shown;
            }
        }
        benchmark::DoNotOptimize(shown);
    }
}

void LabelLookups100000(benchmark::State& state)
{
    ProxyTable& p{Proxy()};
    for (auto _ : state) {
        for (int r = 0; r < p.model->rowCount(); ++r) {
            benchmark::DoNotOptimize(p.model->index(r, 0).data(TransactionTableModel::LabelRole));
        }
    }
}

void TransactionSortByDate100000(benchmark::State& state)
{
    ProxyTable& p{Proxy()};
    p.proxy.setSearchString("");
    for (auto _ : state) {
        // From the source order each time: the proxy skips a repeated sort.
        state.PauseTiming();
        p.proxy.sort(-1);
        state.ResumeTiming();
        p.proxy.sort(TransactionTableModel::DateColumn, Qt::DescendingOrder);
    }
}

void ref_TransactionSortByDate100000(benchmark::State& state)
{
    ProxyTable& p{Proxy()};
    std::vector<QString> keys;
    for (int r = 0; r < p.model->rowCount(); ++r) {
        keys.push_back(p.model->index(r, TransactionTableModel::DateColumn).data(Qt::EditRole).toString());
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<QString> sorted{keys};
        state.ResumeTiming();
        std::stable_sort(sorted.begin(), sorted.end(), std::greater<>{});
        benchmark::DoNotOptimize(sorted.data());
    }
}

// The history page of a wallet model whose table holds the records from the
// start, with the application's options (the export asks them for the unit).
struct FakeView {
    guitest::FakeNode node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletModel> wallet_model;
    std::unique_ptr<TransactionView> view;
    testlib::TempDir dir;
    guitest::TxFakeWallet* fake;

    FakeView()
    {
        auto* app{qobject_cast<VeltrixApplication*>(qApp)};
        node.best_block_hash = TipHash();
        client = std::make_unique<ClientModel>(node, app->getOptionsModel());
        auto owned{std::make_unique<guitest::TxFakeWallet>()};
        fake = owned.get();
        FillRecords(*fake);
        wallet_model = std::make_unique<WalletModel>(std::move(owned), *client, app->getPlatformStyle());
        view = std::make_unique<TransactionView>(app->getPlatformStyle());
        view->setModel(wallet_model.get());
        view->resize(800, 600);
        view->show();
    }
    ~FakeView()
    {
        GUIUtil::g_get_save_file_name = nullptr;
        view.reset();
        wallet_model.reset();
        client->stop();
    }

    TransactionTableModel& table() const { return *wallet_model->getTransactionTableModel(); }
    Txid TxidAt(int row) const
    {
        return Txid::FromHex(table().index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString()).value();
    }
};

std::unique_ptr<FakeView> g_view;

FakeView& View()
{
    if (!g_view) g_view = std::make_unique<FakeView>();
    return *g_view;
}

QModelIndexList MatchTxid(const TransactionTableModel& table, const Txid& txid)
{
    return table.match(table.index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(txid.ToString()), -1);
}

void TransactionViewFocusTransaction100000(benchmark::State& state)
{
    FakeView& v{View()};
    // Two transactions in turn, so that every iteration moves the selection.
    const Txid txids[]{v.TxidAt(kRecords / 3), v.TxidAt(2 * kRecords / 3)};
    // The fake wallet's status calls: a row's status is asked at most once
    // per tip, so rows the page already showed at this tip cost none.
    const int calls_before{v.fake->status_calls.load()};
    bool flip{false};
    for (auto _ : state) {
        v.view->focusTransaction(txids[flip]);
        flip = !flip;
    }
    state.counters["status_updates_per_focus"] = static_cast<double>(v.fake->status_calls.load() - calls_before) /
                                                 static_cast<double>(state.iterations());
}

void ref_TransactionViewFocusTransaction100000(benchmark::State& state)
{
    FakeView& v{View()};
    std::vector<QString> texts;
    texts.reserve(kRecords);
    for (int r = 0; r < v.table().rowCount(); ++r) {
        texts.push_back(v.table().index(r, 0).data(TransactionTableModel::TxIdRole).toString());
    }
    const QString wanted[]{texts[kRecords / 3], texts[2 * kRecords / 3]};
    bool flip{false};
    for (auto _ : state) {
        int found{0};
        for (const QString& text : texts) found += text == wanted[flip];
        if (found != 1) state.SkipWithError("row missing");
        flip = !flip;
    }
}

void TableModelMatchTxid100000(benchmark::State& state)
{
    FakeView& v{View()};
    const Txid txids[]{v.TxidAt(kRecords / 3), v.TxidAt(2 * kRecords / 3)};
    bool flip{false};
    for (auto _ : state) {
        const QModelIndexList found{MatchTxid(v.table(), txids[flip])};
        if (found.size() != 1) state.SkipWithError("row missing");
        flip = !flip;
    }
}

void TransactionViewExport100000(benchmark::State& state)
{
    FakeView& v{View()};
    const QString file{QString::fromStdString(v.dir.text() + "/history.csv")};
    GUIUtil::g_get_save_file_name = [&](QWidget*, const QString&, const QString&, const QString&, QString*) {
        return file;
    };
    bool ok{false};
    const QMetaObject::Connection reported{QObject::connect(
        v.view.get(), &TransactionView::message, [&](const QString& title, const QString&, unsigned int) {
            ok = title == "Exporting Successful";
        })};
    for (auto _ : state) {
        ok = false;
        v.view->exportClicked();
        if (!ok) state.SkipWithError("not written");
    }
    QObject::disconnect(reported);
    GUIUtil::g_get_save_file_name = nullptr;
}

bool IsPlainNumber(const std::string& value)
{
    size_t i{value.empty() || (value[0] != '-' && value[0] != '+') ? 0u : 1u};
    bool digits{false}, point{false};
    for (; i < value.size(); ++i) {
        if (value[i] >= '0' && value[i] <= '9') {
            digits = true;
        } else if (value[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

// The CSV writer's quoting: a formula-like text gets a leading quote, and a
// quote inside is doubled.
void WriteQuoted(std::ofstream& out, const std::string& value)
{
    out << '"';
    const bool formula{!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@') &&
                       !IsPlainNumber(value)};
    if (formula) out << '\'';
    for (const char c : value) {
        if (c == '"') out << '"';
        out << c;
    }
    out << '"';
}

void ref_TransactionViewExport100000(benchmark::State& state)
{
    FakeView& v{View()};
    const std::vector<std::string> titles{"Confirmed", "Date", "Type", "Label", "Address", "Amount (VTR)", "ID"};
    const int cols[]{0, 0, TransactionTableModel::TypeColumn, 0, 0, 0, 0};
    const int roles[]{TransactionTableModel::ConfirmedRole, TransactionTableModel::DateRole, Qt::EditRole,
                      TransactionTableModel::LabelRole, TransactionTableModel::AddressRole,
                      TransactionTableModel::FormattedAmountRole, TransactionTableModel::TxIdRole};
    std::vector<std::string> cells;
    cells.reserve(static_cast<size_t>(kRecords) * titles.size());
    for (int r = 0; r < v.table().rowCount(); ++r) {
        for (size_t c = 0; c < titles.size(); ++c) {
            cells.push_back(v.table().index(r, cols[c]).data(roles[c]).toString().toStdString());
        }
    }
    const std::string file{v.dir.text() + "/ref.csv"};
    for (auto _ : state) {
        std::ofstream out{file, std::ios::trunc};
        for (size_t c = 0; c < titles.size(); ++c) {
            if (c) out << ',';
            WriteQuoted(out, titles[c]);
        }
        out << '\n';
        for (size_t i = 0; i < cells.size(); ++i) {
            WriteQuoted(out, cells[i]);
            out << ((i + 1) % titles.size() ? ',' : '\n');
        }
        out.close();
        if (!out) state.SkipWithError("not written");
    }
}

// A real wallet (SQLite, no chain) holding 5000 received payments.
struct RealWallet {
    testlib::TempDir dir;
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> cwallet;
    guitest::FakeNode node;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::instantiate("other")};
    std::unique_ptr<WalletModel> wallet_model;

    RealWallet()
    {
        cwallet = benchutil::SetUpBenchWallet(dir.path(), benchutil::WalletMasterKey(), 10);
        const CScript mine{benchutil::FirstReceiveScript(*cwallet)};
        LOCK(cwallet->m_wallet_mutex);
        for (int i = 0; i < 5000; ++i) {
            cwallet->AddToWallet(benchutil::MadeUpPayment(i, 1, COIN + i, mine), wallet::TxStateInactive{});
        }
        node.best_block_hash = uint256::FromHex(std::string(63, '0') + "3").value();
        client = std::make_unique<ClientModel>(node, nullptr);
        wallet_model = std::make_unique<WalletModel>(interfaces::MakeWallet(context, cwallet), *client, style.get());
    }
    ~RealWallet()
    {
        wallet_model.reset();
        client->stop();
    }
};

RealWallet& Real()
{
    static RealWallet w;
    return w;
}

void TransactionTableRealWallet5000(benchmark::State& state)
{
    RealWallet& w{Real()};
    for (auto _ : state) {
        TransactionTableModel model{w.style.get(), w.wallet_model.get()};
        if (model.rowCount() != 5000) state.SkipWithError("rows missing");
    }
}

void ref_TransactionTableRealWallet5000(benchmark::State& state)
{
    RealWallet& w{Real()};
    for (auto _ : state) benchmark::DoNotOptimize(w.wallet_model->wallet().getWalletTxs().size());
}

} // namespace

BENCHMARK(TransactionTableBuild100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_TransactionTableBuild100000)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionTableRealWallet5000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_TransactionTableRealWallet5000)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionRefilter100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_TransactionRefilter100000)->Unit(benchmark::kMillisecond);
BENCHMARK(LabelLookups100000)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionSortByDate100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_TransactionSortByDate100000)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionViewFocusTransaction100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_TransactionViewFocusTransaction100000)->Unit(benchmark::kMillisecond);
BENCHMARK(TableModelMatchTxid100000)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionViewExport100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_TransactionViewExport100000)->Unit(benchmark::kMillisecond);

void TearDownTransactionViewBench() { g_view.reset(); }
