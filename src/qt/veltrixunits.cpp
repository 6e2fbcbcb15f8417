/*
 * Converts amounts, held as whole numbers of the smallest unit, to display text and back with
 * integer arithmetic. The formatting functions share one routine that fills a stack buffer, and
 * then add a unit name, rich text or a privacy mask. Reading takes one pass over ordinary text and
 * falls back to a string-based routine for unexpected characters. Both directions rest on the
 * per-unit tables near the top, and the same units are offered as list rows and stored in streams
 * as one-byte ids.
 */
#include <qt/veltrixunits.h>

#include <QChar>
#include <QStringList>

#include <cassert>
#include <charconv>
#include <cstdlib>

namespace {

constexpr QChar THIN_SP{0x2009};
// Digits a justified amount is padded to, whole and decimal parts together: 8 whole digits for VTR
// with its 8 decimals, 16 for TOV with none.
constexpr int MAX_DIGITS_VTR{16};

} // namespace

VeltrixUnits::VeltrixUnits(QObject* parent) : QAbstractListModel(parent), unitlist(availableUnits()) {}

QList<VeltrixUnit> VeltrixUnits::availableUnits()
{
    // The order here is the row order of the model. Stored ids come from the enum values, so they
    // do not depend on it.
    return {Unit::VTR, Unit::mVTR, Unit::uVTR, Unit::TOV};
}

// Must stay ten to the power of decimals(): formatting divides by this factor, while parsing
// scales by the decimals, so a mismatch would stop a written amount from reading back.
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
    // The hex escape ends at the V only because V is no hex digit; a following letter from A to F
    // would be taken into it.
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

QString VeltrixUnits::description(Unit unit)
{
    switch (unit) {
    case Unit::VTR: return QString{"Veltrixs"};
    case Unit::mVTR: return QString::fromUtf8("Milli-Veltrixs (1 / 1\u2009000)");
    case Unit::uVTR: return QString::fromUtf8("Micro-Veltrixs (bits) (1 / 1\u2009000\u2009000)");
    case Unit::TOV: return QString::fromUtf8("Tovin (tov) (1 / 100\u2009000\u2009000)");
    }
    assert(false);
}

namespace {

// Room for a sign, 20 digits or 16 fill characters with their group gaps, the
// point, eight decimals and a space with the longest short name.
constexpr size_t FORMAT_BUFFER{80};

// Writes the amount text to out (no terminator) and returns its length. The
// text is built in place: the history formats one per visible cell.
size_t FormatChars(VeltrixUnit unit, CAmount n, bool plus, VeltrixUnits::SeparatorStyle separators, bool justify,
                   char16_t* out)
{
    const uint64_t coin{static_cast<uint64_t>(VeltrixUnits::factor(unit))};
    const int num_decimals{VeltrixUnits::decimals(unit)};
    // The magnitude of INT64_MIN does not fit in a signed value.
    const uint64_t n_abs{n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n)};
    // Splitting the magnitude keeps the sign of small negative amounts: -1 in VTR has quotient 0
    // and remainder 1, and the separate sign gives -0.00000001.
    const uint64_t quotient{n_abs / coin};
    const uint64_t remainder{n_abs % coin};

    char digits[24];
    const size_t num_digits{static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), quotient).ptr - digits)};
    const size_t fill{justify && num_digits < size_t(MAX_DIGITS_VTR - num_decimals) ?
                          size_t(MAX_DIGITS_VTR - num_decimals) - num_digits :
                          0};
    const size_t len{fill + num_digits};
    // Standard leaves four digits together, so 1234 stays whole and 12345 gets a gap after 12. The
    // length includes the fill, so a justified VTR amount of 1 is grouped as eight digits.
    const bool group{(separators == VeltrixUnits::SeparatorStyle::Always && len > 3) ||
                     (separators == VeltrixUnits::SeparatorStyle::Standard && len > 4)};

    size_t pos{0};
    // The sign goes before any fill, so it stands at the left edge of a justified amount. Zero
    // gets no plus.
    if (n < 0) {
        out[pos++] = u'-';
    } else if (plus && n > 0) {
        out[pos++] = u'+';
    }
    // The fill spaces count as digits for the groups.
    for (size_t i{0}; i < len; ++i) {
        // A gap falls where the digits still to come are a multiple of three: with eight places,
        // before the third and the sixth.
        if (group && i > 0 && (len - i) % 3 == 0) out[pos++] = THIN_SP.unicode();
        out[pos++] = i < fill ? u' ' : char16_t(digits[i - fill]);
    }
    if (num_decimals > 0) {
        out[pos++] = u'.';
        char frac[24];
        const size_t num_frac{static_cast<size_t>(std::to_chars(frac, frac + sizeof(frac), remainder).ptr - frac)};
        // to_chars drops leading zeros, so they are put back first: a remainder of 5 in uVTR
        // becomes 05. A zero remainder gives one digit and is padded the same way.
        for (size_t i{num_frac}; i < size_t(num_decimals); ++i) out[pos++] = u'0';
        for (size_t i{0}; i < num_frac; ++i) out[pos++] = char16_t(frac[i]);
    }
    return pos;
}

} // namespace

QString VeltrixUnits::format(Unit unit, const CAmount& nIn, bool fPlus, SeparatorStyle separators, bool justify)
{
    char16_t buf[FORMAT_BUFFER];
    const size_t len{FormatChars(unit, nIn, fPlus, separators, justify, buf)};
    // The length is passed because the buffer has no terminator; a QChar holds exactly one UTF-16
    // unit, which permits the cast.
    return QString{reinterpret_cast<const QChar*>(buf), static_cast<qsizetype>(len)};
}

QString VeltrixUnits::formatWithUnit(Unit unit, const CAmount& amount, bool plussign, SeparatorStyle separators)
{
    char16_t buf[FORMAT_BUFFER];
    size_t len{FormatChars(unit, amount, plussign, separators, false, buf)};
    buf[len++] = u' ';
    const char* name{nullptr};
    // These names repeat shortName() so that the text can be finished in the same buffer; change
    // both together.
    switch (unit) {
    case Unit::VTR: name = "VTR"; break;
    case Unit::mVTR: name = "mVTR"; break;
    case Unit::uVTR: name = "bits"; break;
    case Unit::TOV: name = "tov"; break;
    }
    assert(name);
    for (; *name; ++name) buf[len++] = char16_t(*name);
    return QString{reinterpret_cast<const QChar*>(buf), static_cast<qsizetype>(len)};
}

QString VeltrixUnits::formatHtmlWithUnit(Unit unit, const CAmount& amount, bool plussign, SeparatorStyle separators)
{
    QString str{formatWithUnit(unit, amount, plussign, separators)};
    // Each thin space becomes an ordinary space in a small font, which keeps the group gap narrow.
    str.replace(THIN_SP, QString{"<span style='white-space: nowrap; font-size: 6pt'> </span>"});
    return QString{"<span style='white-space: nowrap;'>%1</span>"}.arg(str);
}

QString VeltrixUnits::formatWithPrivacy(Unit unit, const CAmount& amount, SeparatorStyle separators, bool privacy)
{
    assert(amount >= 0);
    QString value;
    if (privacy) {
        // The mask is built from zero, not from the amount, so it reveals no digits or magnitude.
        // In VTR it is the fill, one #, the point and eight more.
        value = format(unit, 0, false, separators, true).replace('0', '#');
    } else {
        value = format(unit, amount, false, separators, true);
    }
    return value + QString{" "} + shortName(unit);
}

namespace {

// The general reading, character for character as the rules say.
bool ParseGeneral(VeltrixUnit unit, const QString& value, CAmount* val_out)
{
    const int num_decimals{VeltrixUnits::decimals(unit)};
    QString cleaned{value};
    cleaned.remove(QChar{' '});
    cleaned.remove(THIN_SP);
    const QStringList parts{cleaned.split('.', Qt::KeepEmptyParts)};
    if (parts.size() > 2) return false;
    const QString& whole{parts[0]};
    const QString decimals_str{parts.size() > 1 ? parts[1] : QString{}};
    if (decimals_str.size() > num_decimals) return false;

    // Padding the decimals on the right turns the text into a count of the smallest unit: 1.5 in
    // uVTR becomes 150.
    const QString str{whole + decimals_str.leftJustified(num_decimals, '0')};
    // More digits could overflow 63 bits.
    if (str.size() > 18) return false;
    bool ok{false};
    const CAmount retvalue{str.toLongLong(&ok, 10)};
    if (val_out) *val_out = retvalue;
    return ok;
}

} // namespace

bool VeltrixUnits::parse(Unit unit, const QString& value, CAmount* val_out)
{
    if (value.isEmpty()) return false;
    const int num_decimals{decimals(unit)};

    // The texts this program writes (digits, the two spaces, one point and a
    // leading sign) are read in one pass without copies; anything else takes
    // the general reading, which gives the same answers.
    int sign{0};
    bool seen_char{false};
    bool point{false};
    int whole_digits{0};
    int frac_digits{0};
    uint64_t acc{0};
    for (const QChar qc : value) {
        const char16_t c{qc.unicode()};
        // Spaces are skipped wherever they stand, as the general reading removes them, so grouped
        // and justified text reads back.
        if (c == u' ' || c == THIN_SP.unicode()) continue;
        if (c >= u'0' && c <= u'9') {
            if (point) {
                if (++frac_digits > num_decimals) return false;
            } else {
                // Beyond 18 the text is refused below; stop the value from wrapping.
                if (++whole_digits > 18) return false;
            }
            acc = acc * 10 + uint64_t(c - u'0');
        } else if (c == u'.' && !point) {
            point = true;
        } else if (c == u'.') {
            return false;
        } else if ((c == u'-' || c == u'+') && !seen_char) {
            // A sign counts only before the first digit or point. A later one goes to the general
            // reading, where the conversion fails.
            sign = c == u'-' ? -1 : 1;
        } else {
            return ParseGeneral(unit, value, val_out);
        }
        seen_char = true;
    }
    const int length{(sign ? 1 : 0) + whole_digits + num_decimals};
    // The limit counts the sign and the full decimals, typed or not: VTR allows ten whole digits,
    // or nine with a sign. What passes is below 10^18 and fits a CAmount, so the scaling and casts
    // below cannot overflow. A value that wrapped while being gathered is refused here.
    if (length > 18) return false;
    if (whole_digits + num_decimals == 0) {
        // Nothing to convert ("." or a bare sign in tovins).
        if (val_out) *val_out = 0;
        return false;
    }
    // Supplies the decimals left out: 1.5 in mVTR has gathered 15 with one decimal, and four more
    // steps give 150000.
    for (int i{frac_digits}; i < num_decimals; ++i) acc *= 10;
    if (val_out) *val_out = sign < 0 ? -static_cast<CAmount>(acc) : static_cast<CAmount>(acc);
    return true;
}

QString VeltrixUnits::getAmountColumnTitle(Unit unit)
{
    return QObject::tr("Amount") + QString{" ("} + shortName(unit) + QString{")"};
}

CAmount VeltrixUnits::maxMoney() { return MAX_MONEY; }

int VeltrixUnits::rowCount(const QModelIndex& /*parent*/) const { return static_cast<int>(unitlist.size()); }

QVariant VeltrixUnits::data(const QModelIndex& index, int role) const
{
    const int row{index.row()};
    // An invalid index has row -1 and gets an empty value.
    if (row < 0 || row >= unitlist.size()) return {};
    const Unit unit{unitlist.at(row)};
    switch (role) {
    case Qt::EditRole:
    case Qt::DisplayRole: return longName(unit);
    case Qt::ToolTipRole: return description(unit);
    // Gives selectors the unit itself, so they need not derive it from the row or the translated
    // text.
    case UnitRole: return QVariant::fromValue(unit);
    }
    return {};
}

QDataStream& operator<<(QDataStream& out, const VeltrixUnit& unit)
{
    const int id{static_cast<int>(unit)};
    // A new unit needs this bound and the one in the reading operator raised together, or its id
    // is rejected.
    assert(id >= 0 && id <= 3);
    return out << qint8(id);
}

QDataStream& operator>>(QDataStream& in, VeltrixUnit& unit)
{
    qint8 id{-1};
    in >> id;
    // The status is checked along with the id, because a failed read may still leave a number that
    // looks like a valid unit.
    if (in.status() != QDataStream::Ok || id < 0 || id > 3) {
        // A damaged or hand-edited store: no unit comes out of it.
        in.resetStatus();
        // setStatus() does nothing while an earlier error stands, hence the reset before it;
        // without that, reading past the end would keep its own status.
        in.setStatus(QDataStream::ReadCorruptData);
        return in;
    }
    unit = static_cast<VeltrixUnit>(id);
    return in;
}
