// A PSBT from a file or the clipboard on arbitrary bytes. File contents are
// decoded as Base64 exactly when they are Base64 after their trailing white
// space is dropped, else taken raw; clipboard text is never trimmed. Every
// PSBT accepted writes back to bytes that decode to the same bytes.
#include <psbt.h>
#include <qt/walletframe.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QString>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"

namespace {

bool IsWhiteSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<unsigned char> Written(const PartiallySignedTransaction& psbt)
{
    DataStream ss;
    ss << psbt;
    const auto* begin{reinterpret_cast<const unsigned char*>(ss.data())};
    return {begin, begin + ss.size()};
}

void CheckStable(const PartiallySignedTransaction& psbt)
{
    const std::vector<unsigned char> bytes{Written(psbt)};
    PartiallySignedTransaction again;
    std::string error;
    assert(DecodeRawPSBT(again, bytes, error));
    assert(Written(again) == bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const unsigned char> contents{data, size};

    size_t end{size};
    while (end > 0 && IsWhiteSpace(data[end - 1])) --end;
    const auto decoded{DecodeBase64({reinterpret_cast<const char*>(data), end})};
    const std::vector<unsigned char> bytes{WalletFrame::PSBTFileBytes(contents)};
    assert(bytes == (decoded ? *decoded : std::vector<unsigned char>(contents.begin(), contents.end())));

    PartiallySignedTransaction from_file;
    QString file_error;
    const bool file_ok{WalletFrame::PSBTFromFile(contents, from_file, file_error)};
    PartiallySignedTransaction direct;
    std::string parser_error;
    assert(file_ok == DecodeRawPSBT(direct, bytes, parser_error));
    if (file_ok) {
        assert(Written(from_file) == Written(direct));
        CheckStable(from_file);
    } else {
        assert(file_error == "Unable to decode PSBT\n" + QString::fromStdString(parser_error));
    }

    const QString text{QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))};
    PartiallySignedTransaction from_clipboard;
    QString clipboard_error;
    const bool clipboard_ok{WalletFrame::PSBTFromClipboard(text, from_clipboard, clipboard_error)};
    const bool has_space{std::string_view{reinterpret_cast<const char*>(data), size}.find_first_of(" \t\n\r\f\v") !=
                         std::string_view::npos};
    if (has_space) {
        assert(!clipboard_ok && clipboard_error == "Unable to decode PSBT from clipboard (invalid base64)");
    }
    if (clipboard_ok) CheckStable(from_clipboard);
    return 0;
}
