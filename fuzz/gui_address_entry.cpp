// The address field's entry validator on pasted text: what it accepts holds
// only the characters of an address, with every space and zero-width
// character gone.
#include <qt/veltrixaddressvalidator.h>

#include <QString>
#include <QValidator>

#include <cassert>
#include <cstdint>
#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes{reinterpret_cast<const char*>(data), size};
    const QString original{QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))};
    static VeltrixAddressEntryValidator validator{nullptr};
    QString text{original};
    int pos{0};
    const QValidator::State state{validator.validate(text, pos)};
    if (original.isEmpty()) {
        assert(state == QValidator::Intermediate);
        return 0;
    }
    for (const QChar c : text) assert(!c.isSpace() && c != QChar{0x200B} && c != QChar{0xFEFF});
    if (state == QValidator::Acceptable) {
        for (const QChar c : text) {
            const bool ok{(c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O')};
            assert(ok);
        }
    } else {
        assert(state == QValidator::Invalid);
    }
    // Cleaning twice changes nothing more.
    QString again{text};
    validator.validate(again, pos);
    assert(again == text);
    return 0;
}
