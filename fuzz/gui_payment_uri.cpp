// Payment URIs from web pages, QR codes and other programs: the reader never
// crashes, never hands on an amount outside the money range, and a recipient
// it accepts with a plain address is written and read back unchanged.
#include <chainparams.h>
#include <consensus/amount.h>
#include <qt/guiutil.h>
#include <qt/sendcoinsrecipient.h>

#include <QString>

#include <cassert>
#include <cstdint>
#include <string>

#include "fuzz.h"

namespace {

bool PlainAddress(const QString& address)
{
    for (const QChar c : address) {
        if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool selected{[] {
        SelectParams(ChainType::MAIN);
        return true;
    }()};
    (void)selected;
    const std::string bytes{reinterpret_cast<const char*>(data), size};
    const QString uri{QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))};

    SendCoinsRecipient r;
    if (!GUIUtil::parsePaymentURI(uri, &r)) return 0;
    assert(MoneyRange(r.amount));
    assert(r.version == 1 && r.merchant.isEmpty() && r.paymentRequest.empty() && !r.subtractFeeFromAmount);
    if (!PlainAddress(r.address)) return 0;

    const QString written{GUIUtil::formatPaymentURI(r)};
    SendCoinsRecipient back;
    assert(GUIUtil::parsePaymentURI(written, &back));
    assert(back.address.compare(r.address, Qt::CaseInsensitive) == 0);
    assert(back.amount == r.amount);
    assert(back.label == r.label);
    assert(back.message == r.message);
    // Written once more, it comes out the same.
    assert(GUIUtil::formatPaymentURI(back) == written);
    return 0;
}
