#include <qt/veltrixunits.h>

#include <QChar>

#include <cassert>
#include <cstdlib>

namespace {

constexpr QChar THIN_SP{0x2009};
constexpr int MAX_DIGITS_VTR{16};

} // namespace

QList<VeltrixUnit> VeltrixUnits::availableUnits()
{
    return {Unit::VTR, Unit::mVTR, Unit::uVTR, Unit::TOV};
}

int64_t VeltrixUnits::factor(Unit unit)
{
    switch (unit) {
    case Unit::VTR: return 100'000'000;
    case Unit::mVTR: return 100'000;
    case Unit::uVTR: return 100;
    case Unit::TOV: return 1;
    }
    assert(false);
}

int VeltrixUnits::decimals(Unit unit)
{
    switch (unit) {
    case Unit::VTR: return 8;
    case Unit::mVTR: return 5;
    case Unit::uVTR: return 2;
    case Unit::TOV: return 0;
    }
    assert(false);
}

QString VeltrixUnits::longName(Unit unit)
{
    switch (unit) {
    case Unit::VTR: return QString{"VTR"};
    case Unit::mVTR: return QString{"mVTR"};
    case Unit::uVTR: return QString::fromUtf8("\xc2\xb5VTR (micro)");
    case Unit::TOV: return QString{"Tovin (tov)"};
    }
    assert(false);
}

QString VeltrixUnits::shortName(Unit unit)
{
    switch (unit) {
    case Unit::VTR: return QString{"VTR"};
    case Unit::mVTR: return QString{"mVTR"};
    case Unit::uVTR: return QString{"bits"};
    case Unit::TOV: return QString{"tov"};
    }
    assert(false);
}

QString VeltrixUnits::format(Unit unit, const CAmount& nIn, bool fPlus, SeparatorStyle separators, bool justify)
{
    const int64_t coin{factor(unit)};
    const int num_decimals{decimals(unit)};
    // The magnitude of INT64_MIN does not fit: split before taking it.
    const uint64_t n_abs{nIn < 0 ? uint64_t(0) - uint64_t(nIn) : uint64_t(nIn)};
    const uint64_t quotient{n_abs / uint64_t(coin)};
    const uint64_t remainder{n_abs % uint64_t(coin)};
    QString quotient_str{QString::number(quotient)};
    if (justify) quotient_str = quotient_str.rightJustified(MAX_DIGITS_VTR - num_decimals, ' ');

    const qsizetype q_size{quotient_str.size()};
    if (separators == SeparatorStyle::Always || (separators == SeparatorStyle::Standard && q_size > 4)) {
        for (qsizetype i{3}; i < q_size; i += 3) quotient_str.insert(q_size - i, THIN_SP);
    }
    if (nIn < 0) {
        quotient_str.insert(0, '-');
    } else if (fPlus && nIn > 0) {
        quotient_str.insert(0, '+');
    }
    if (num_decimals > 0) {
        return quotient_str + QString{"."} + QString::number(remainder).rightJustified(num_decimals, '0');
    }
    return quotient_str;
}

QString VeltrixUnits::formatWithUnit(Unit unit, const CAmount& amount, bool plussign, SeparatorStyle separators)
{
    return format(unit, amount, plussign, separators) + QString{" "} + shortName(unit);
}

CAmount VeltrixUnits::maxMoney() { return MAX_MONEY; }
