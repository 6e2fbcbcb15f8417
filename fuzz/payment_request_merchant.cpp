// The merchant name of a stored payment request on arbitrary bytes: it
// agrees with the rules read one byte at a time with every index checked,
// and reads nothing outside the input (the input is the fuzzer's own
// buffer, so the sanitizer sees any read past it).
#include <qt/transactiondesc.h>

#include <QString>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.h"

namespace {

std::optional<size_t> Find(const uint8_t* data, size_t size, std::string_view needle, size_t from)
{
    for (size_t at = from; at + needle.size() <= size; ++at) {
        size_t i{0};
        while (i < needle.size() && data[at + i] == static_cast<uint8_t>(needle[i])) ++i;
        if (i == needle.size()) return at;
    }
    return std::nullopt;
}

std::optional<std::string> SlowMerchant(const uint8_t* data, size_t size)
{
    using namespace std::string_view_literals;
    if (!Find(data, size, "\x12\x0bx509+sha256"sv, 0) && !Find(data, size, "\x12\x09x509+sha1"sv, 0)) return {};
    const auto issuer{Find(data, size, "\x06\x03\x55\x04\x03"sv, 0)};
    if (!issuer) return {};
    const auto subject{Find(data, size, "\x06\x03\x55\x04\x03"sv, *issuer + 5)};
    if (!subject) return {};
    size_t at{*subject + 5};
    if (at >= size || (data[at] != 0x13 && data[at] != 0x0C)) return {};
    if (++at >= size) return {};
    const size_t length{data[at]};
    if (length >= 0x80) return {};
    std::string name;
    for (size_t i = 0; i < length; ++i) {
        if (++at >= size) return {};
        name.push_back(static_cast<char>(data[at]));
    }
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString merchant;
    const bool found{TransactionDesc::paymentRequestMerchant({reinterpret_cast<const char*>(data), size}, merchant)};
    const std::optional<std::string> expected{SlowMerchant(data, size)};
    assert(found == expected.has_value());
    if (found) assert(merchant == QString::fromUtf8(expected->data(), static_cast<qsizetype>(expected->size())));
    return 0;
}
