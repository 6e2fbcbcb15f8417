// A stored payment request, and a recipient's stored form alone, decoded
// from arbitrary bytes as the request list reads them from a wallet. No
// crash; the decoder agrees with a plain field-by-field reading of the same
// bytes; a record that decodes writes back to the same leading bytes, or,
// where a text was not UTF-8, to a record that decodes to the same values.
#include <qt/recentrequeststablemodel.h>
#include <qt/sendcoinsrecipient.h>
#include <streams.h>

#include <QStringDecoder>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "fuzz.h"

namespace {

struct RawRecipient {
    int32_t version;
    std::string address, label;
    int64_t amount;
    std::string message, payment_request, merchant;
};

template <typename Stream>
RawRecipient ReadRaw(Stream& s)
{
    RawRecipient r;
    s >> r.version >> r.address >> r.label >> r.amount >> r.message >> r.payment_request >> r.merchant;
    return r;
}

// The bytes as UTF-8 text, leading U+FEFF kept; nullopt when they are not
// UTF-8.
std::optional<QString> Utf8(const std::string& text)
{
    QStringDecoder decoder{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom};
    const QString decoded{decoder(QByteArrayView{text.data(), static_cast<qsizetype>(text.size())})};
    if (decoder.hasError()) return std::nullopt;
    return decoded;
}

// The decoded fields against the plain reading; true when every text was
// UTF-8, so that writing back must give the same bytes.
bool Agrees(const SendCoinsRecipient& r, const RawRecipient& raw)
{
    assert(r.version == raw.version);
    assert(r.amount == raw.amount);
    assert(r.paymentRequest == raw.payment_request);
    assert(!r.subtractFeeFromAmount);
    bool utf8{true};
    for (const auto& [text, bytes] : {std::pair{&r.address, &raw.address}, std::pair{&r.label, &raw.label},
                                      std::pair{&r.message, &raw.message}, std::pair{&r.merchant, &raw.merchant}}) {
        const auto decoded{Utf8(*bytes)};
        if (decoded) {
            assert(*text == *decoded);
        } else {
            utf8 = false;
        }
    }
    return utf8;
}

bool SameRecipient(const SendCoinsRecipient& a, const SendCoinsRecipient& b)
{
    return a.version == b.version && a.address == b.address && a.label == b.label && a.amount == b.amount &&
           a.message == b.message && a.paymentRequest == b.paymentRequest && a.merchant == b.merchant;
}

template <typename T>
std::string Write(const T& value)
{
    DataStream s;
    s << value;
    return s.str();
}

template <typename T>
std::optional<T> Decode(std::span<const std::byte> bytes, size_t& used)
{
    SpanReader reader{bytes};
    T value;
    try {
        reader >> value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    used = bytes.size() - reader.size();
    return value;
}

void CheckRecord(std::span<const std::byte> bytes)
{
    std::optional<RawRecipient> raw;
    int32_t version{0};
    int64_t id{0};
    uint32_t secs{0};
    size_t raw_used{0};
    try {
        SpanReader reader{bytes};
        reader >> version >> id >> secs;
        raw = ReadRaw(reader);
        raw_used = bytes.size() - reader.size();
    } catch (const std::exception&) {
    }
    size_t used{0};
    const auto rec{Decode<ReceiveRequestRecord>(bytes, used)};
    assert(rec.has_value() == raw.has_value());
    if (!rec) return;
    assert(used == raw_used);
    assert(rec->version == version && rec->id == id);
    // Never a date before 1970: the 32 bits are unsigned.
    assert(rec->date.toSecsSinceEpoch() == static_cast<int64_t>(secs));
    const std::string again{Write(*rec)};
    if (Agrees(rec->recipient, *raw)) {
        assert(again == std::string(reinterpret_cast<const char*>(bytes.data()), used));
    } else {
        size_t used_again{0};
        const auto back{Decode<ReceiveRequestRecord>(std::as_bytes(std::span{again}), used_again)};
        assert(back && used_again == again.size());
        assert(back->id == rec->id && back->version == rec->version && back->date == rec->date);
        assert(SameRecipient(back->recipient, rec->recipient));
    }
}

void CheckRecipient(std::span<const std::byte> bytes)
{
    std::optional<RawRecipient> raw;
    size_t raw_used{0};
    try {
        SpanReader reader{bytes};
        raw = ReadRaw(reader);
        raw_used = bytes.size() - reader.size();
    } catch (const std::exception&) {
    }
    size_t used{0};
    const auto r{Decode<SendCoinsRecipient>(bytes, used)};
    assert(r.has_value() == raw.has_value());
    if (!r) return;
    assert(used == raw_used);
    if (Agrees(*r, *raw)) assert(Write(*r) == std::string(reinterpret_cast<const char*>(bytes.data()), used));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto bytes{std::as_bytes(std::span{data, size})};
    CheckRecord(bytes);
    CheckRecipient(bytes);
    return 0;
}
