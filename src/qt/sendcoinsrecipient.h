// One payment recipient: the address with the amount to pay and the texts
// that go with it. A plain copyable value.
#ifndef VELTRIX_QT_SENDCOINSRECIPIENT_H
#define VELTRIX_QT_SENDCOINSRECIPIENT_H

#include <consensus/amount.h>

#include <QString>

#include <string>

class SendCoinsRecipient
{
public:
    QString address;
    QString label;
    CAmount amount{0};
    QString message;
    // A serialized payment request, kept so that storing the record is
    // lossless.
    std::string paymentRequest;
    QString merchant;
    // In memory only.
    bool subtractFeeFromAmount{false};
    int version{1};
};

#endif // VELTRIX_QT_SENDCOINSRECIPIENT_H
