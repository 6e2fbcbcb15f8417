// The suggested name of a PSBT file, built from recipients whose labels come
// from payment URIs: it never holds a path separator or a control character
// and never begins with a dot, so it cannot leave the chosen directory.
// Input: UTF-8 fields separated by 0x1f, three per recipient (label,
// address, amount in tovins as decimal digits).
#include <qt/sendcoinsdialog.h>
#include <qt/veltrixunits.h>

#include <QString>
#include <QStringList>

#include <cassert>
#include <cstdint>
#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text{QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))};
    const QStringList fields{text.split(QChar{0x1f})};
    QList<SendCoinsRecipient> recipients;
    for (qsizetype i{0}; i + 1 < fields.size() && recipients.size() < 8; i += 3) {
        SendCoinsRecipient r;
        r.label = fields[i];
        r.address = fields[i + 1];
        r.amount = i + 2 < fields.size() ? fields[i + 2].toLongLong() : 0;
        recipients.append(r);
    }
    // A prepared transaction always pays someone.
    if (recipients.isEmpty()) return 0;
    for (const VeltrixUnit unit : VeltrixUnits::availableUnits()) {
        const QString name{SendCoinsDialog::suggestedPsbtFileName(recipients, unit)};
        assert(name.endsWith(".psbt"));
        assert(!name.startsWith('.'));
        for (const QChar c : name) {
            assert(c != '/' && c != '\\');
            assert(c.category() != QChar::Other_Control);
        }
    }
    return 0;
}
