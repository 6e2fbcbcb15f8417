// One payment recipient: the address with the amount to pay and the texts
// that go with it. A plain copyable value.
#ifndef VELTRIX_QT_SENDCOINSRECIPIENT_H
#define VELTRIX_QT_SENDCOINSRECIPIENT_H

#include <consensus/amount.h>
#include <serialize.h>

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <cstdint>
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

    // The stored form, the tail of a stored payment request. Texts go as
    // UTF-8; paymentRequest goes as it is.
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, int32_t{version});
        ::Serialize(s, address.toStdString());
        ::Serialize(s, label.toStdString());
        ::Serialize(s, int64_t{amount});
        ::Serialize(s, message.toStdString());
        ::Serialize(s, paymentRequest);
        ::Serialize(s, merchant.toStdString());
    }

    // Fills the fields in stored order, so that a record that runs out of
    // bytes keeps what was read before the failure.
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        subtractFeeFromAmount = false;
        int32_t stored_version;
        ::Unserialize(s, stored_version);
        version = stored_version;
        address = ReadText(s);
        label = ReadText(s);
        int64_t stored_amount;
        ::Unserialize(s, stored_amount);
        amount = stored_amount;
        message = ReadText(s);
        ::Unserialize(s, paymentRequest);
        merchant = ReadText(s);
    }

private:
    template <typename Stream>
    static QString ReadText(Stream& s)
    {
        std::string text;
        ::Unserialize(s, text);
        // Unlike QString::fromStdString, keeps a leading U+FEFF, so that a
        // text comes back exactly as it was written.
        QStringDecoder decoder{QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom};
        return decoder(QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
    }
};

#endif // VELTRIX_QT_SENDCOINSRECIPIENT_H
