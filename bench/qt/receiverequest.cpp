// Stored payment requests and their QR images. The request list built from
// 5000 stored records against ref_ decoding the same records without the
// model (target: at most 1.5x), and setCodeText of a 255-unit URI against
// ref_ libqrencode's encoder alone on the same text (target: at most 3x).
// The rows run inside the GUI benchmarks' application (walletmenu.cpp).
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/qrimagewidget.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int N_REQUESTS{5000};
std::unique_ptr<WalletModel> g_requests_model;

void RecentRequestsList5000(benchmark::State& state)
{
    for (auto _ : state) {
        RecentRequestsTableModel list{g_requests_model.get()};
        if (list.rowCount() != N_REQUESTS) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(list.highestRequestId());
    }
    state.SetItemsProcessed(state.iterations() * N_REQUESTS);
}
BENCHMARK(RecentRequestsList5000)->Unit(benchmark::kMillisecond);

void ref_DecodeRequests5000(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<ReceiveRequestRecord> records;
        for (const std::string& stored : g_requests_model->wallet().getAddressReceiveRequests()) {
            SpanReader reader{std::as_bytes(std::span{stored})};
            reader >> records.emplace_back();
        }
        if (records.size() != N_REQUESTS) state.SkipWithError("records missing");
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * N_REQUESTS);
}
BENCHMARK(ref_DecodeRequests5000)->Unit(benchmark::kMillisecond);

// A payment URI of exactly the longest encoded length.
QString Uri255()
{
    QString uri{"vtr:BCRT1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KYGT080?amount=12.5&label="};
    while (uri.size() < QR_MAX_TEXT_LENGTH) uri += 'x';
    return uri;
}

void QRSetCodeText255(benchmark::State& state)
{
    const QString uri{Uri255()};
    QRImageWidget widget;
    for (auto _ : state) {
        if (!widget.setCodeText(uri, "bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080")) state.SkipWithError("not encoded");
    }
}
BENCHMARK(QRSetCodeText255)->Unit(benchmark::kMicrosecond);

void ref_QRcodeEncodeString255(benchmark::State& state)
{
    const QByteArray utf8{Uri255().toUtf8()};
    for (auto _ : state) {
        QRcode* code{QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)};
        if (!code) state.SkipWithError("not encoded");
        benchmark::DoNotOptimize(code->data);
        QRcode_free(code);
    }
}
BENCHMARK(ref_QRcodeEncodeString255)->Unit(benchmark::kMicrosecond);

} // namespace

// A wallet with N_REQUESTS stored requests and its model.
bool SetUpReceiveRequestBench(interfaces::Node& node, ClientModel& client, const PlatformStyle* style)
{
    std::vector<bilingual_str> warnings;
    auto wallet{node.walletLoader().createWallet("requests5000", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    if (!wallet) return false;
    auto dest{(*wallet)->getNewDestination(OutputType::BECH32, "")};
    if (!dest) return false;
    ReceiveRequestRecord rec;
    rec.date = QDateTime::currentDateTime();
    rec.recipient.address = QString::fromStdString(EncodeDestination(*dest));
    rec.recipient.amount = 150000000;
    rec.recipient.message = "Invoice for services";
    for (int id{1}; id <= N_REQUESTS; ++id) {
        rec.id = id;
        rec.recipient.label = QString("Customer %1").arg(id);
        DataStream s;
        s << rec;
        if (!(*wallet)->setAddressReceiveRequest(*dest, std::to_string(id), s.str())) return false;
    }
    g_requests_model = std::make_unique<WalletModel>(std::move(*wallet), client, style);
    return g_requests_model->getRecentRequestsTableModel()->rowCount() == N_REQUESTS;
}

void TearDownReceiveRequestBench() { g_requests_model.reset(); }
