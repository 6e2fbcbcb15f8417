// Text handed to the payment server by other programs, file-open events and
// a second instance: it never crashes, and every payment request it passes on
// came from a "vtr:" URI and pays an address of the selected network, an
// amount within the money range.
#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <key_io.h>
#include <lib/tempdir.h>
#include <qt/paymentserver.h>
#include <qt/sendcoinsrecipient.h>

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz.h"

namespace {

struct Setup {
    testlib::TempDir dir;
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<PaymentServer> server;
    std::vector<SendCoinsRecipient> requests;

    Setup()
    {
        // The server clears a stale socket of its data directory: only ever
        // one of this scratch directory.
        setenv("HOME", dir.text().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.text().c_str(), 1);
        static int argc{1};
        static char name[]{"fuzz_payment_server_uri"};
        static char* argv[]{name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        g_args.ForceSetArg("-datadir", dir.text());
        g_args.ForceSetArg("-regtest", "1");
        g_args.SelectConfigNetwork("regtest");
        SelectParams(ChainType::REGTEST);
        server = std::make_unique<PaymentServer>(nullptr, /*startLocalServer=*/false);
        QObject::connect(server.get(), &PaymentServer::receivedPaymentRequest,
                         [this](const SendCoinsRecipient& r) { requests.push_back(r); });
        // Past start-up: texts are handled, not held.
        server->uiReady();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    setup.requests.clear();
    const QString text{QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))};
    setup.server->handleURIOrFile(text);

    assert(setup.requests.size() <= 1);
    for (const SendCoinsRecipient& r : setup.requests) {
        assert(text.startsWith(QStringLiteral("vtr:"), Qt::CaseInsensitive));
        assert(IsValidDestinationString(r.address.toStdString()));
        assert(MoneyRange(r.amount));
    }
    return 0;
}
