#include <qt/paymentserver.h>

#include <strings.h>

namespace {

QStringList& SavedPaymentRequests()
{
    static QStringList saved;
    return saved;
}

} // namespace

void PaymentServer::ipcParseCommandLine(int argc, char* argv[])
{
    for (int i{1}; i < argc; ++i) {
        const char* arg{argv[i]};
        if (arg[0] == '-') continue;
        if (strncasecmp(arg, "vtr:", 4) == 0) {
            const QString uri{QString::fromLocal8Bit(arg)};
            if (!SavedPaymentRequests().contains(uri)) SavedPaymentRequests().append(uri);
        }
    }
}

bool PaymentServer::ipcSendCommandLine() { return false; }

const QStringList& PaymentServer::savedPaymentRequests() { return SavedPaymentRequests(); }

PaymentServer::PaymentServer(QObject* parent, bool) : QObject(parent) {}

void PaymentServer::uiReady() {}

void PaymentServer::handleURIOrFile(const QString&) {}
