// Amount text in every display unit: parsing agrees with the reading rules
// done the slow way, an amount that parses inside the money range formats
// (grouped) back to the same amount, and any 64-bit value formats.
#include <consensus/amount.h>
#include <qt/veltrixunits.h>

#include <QString>
#include <QStringList>

#include <cassert>
#include <cstdint>
#include <string>

#include "fuzz.h"

namespace {

// The rules as written: drop the two spaces, split at the point, fill the
// decimals, at most 18 characters, then QString's integer conversion.
bool SlowParse(VeltrixUnit unit, const QString& value, CAmount* out)
{
    if (value.isEmpty()) return false;
    const int decimals{VeltrixUnits::decimals(unit)};
    QString cleaned{value};
    cleaned.remove(QChar{' '});
    cleaned.remove(QChar{0x2009});
    const QStringList parts{cleaned.split('.', Qt::KeepEmptyParts)};
    if (parts.size() > 2) return false;
    const QString frac{parts.size() > 1 ? parts[1] : QString{}};
    if (frac.size() > decimals) return false;
    const QString str{parts[0] + frac.leftJustified(decimals, '0')};
    if (str.size() > 18) return false;
    bool ok{false};
    *out = str.toLongLong(&ok, 10);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const auto unit{static_cast<VeltrixUnit>(in.IntegralInRange<int>(0, 3))};
    const auto style{static_cast<VeltrixUnits::SeparatorStyle>(in.IntegralInRange<int>(0, 2))};
    const bool plus{in.Bool()};
    const bool justify{in.Bool()};
    const CAmount any{in.Integral<int64_t>()};
    const QString formatted{VeltrixUnits::format(unit, any, plus, style, justify)};
    assert(!formatted.isEmpty());
    if (!justify) {
        CAmount back{0};
        // Outside 18 digits the text is refused, never misread.
        if (VeltrixUnits::parse(unit, formatted, &back)) assert(back == any);
    }

    const std::string bytes{in.RemainingString()};
    const QString text{QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))};
    for (const VeltrixUnit u : VeltrixUnits::availableUnits()) {
        CAmount value{-1};
        CAmount slow{-1};
        const bool ok{VeltrixUnits::parse(u, text, &value)};
        assert(ok == SlowParse(u, text, &slow));
        assert(value == slow);
        if (!ok || !MoneyRange(value)) continue;
        const QString again{VeltrixUnits::format(u, value, false, VeltrixUnits::SeparatorStyle::Always)};
        CAmount back{-1};
        assert(VeltrixUnits::parse(u, again, &back));
        assert(back == value);
    }
    return 0;
}
