// The display units of amounts and the one place where amounts become text.
// Formatting never uses the system locale: "." is the decimal mark and
// U+2009 THIN SPACE the group separator. Stateless; any thread.
// The list model of the units for the selectors comes with the amount entry
// widgets; so do the HTML, privacy and parsing forms.
#ifndef VELTRIX_QT_VELTRIXUNITS_H
#define VELTRIX_QT_VELTRIXUNITS_H

#include <consensus/amount.h>

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>

class VeltrixUnits
{
public:
    // The values are the units' stored ids.
    enum class Unit { VTR = 0, mVTR = 1, uVTR = 2, TOV = 3 };
    enum class SeparatorStyle { Never = 0, Standard = 1, Always = 2 };

    static QList<Unit> availableUnits();
    static int64_t factor(Unit unit);
    static int decimals(Unit unit);
    static QString longName(Unit unit);
    static QString shortName(Unit unit);
    static QString format(Unit unit, const CAmount& amount, bool plussign = false,
                          SeparatorStyle separators = SeparatorStyle::Standard, bool justify = false);
    static QString formatWithUnit(Unit unit, const CAmount& amount, bool plussign = false,
                                  SeparatorStyle separators = SeparatorStyle::Standard);
    static CAmount maxMoney();
};

using VeltrixUnit = VeltrixUnits::Unit;
Q_DECLARE_METATYPE(VeltrixUnits::Unit)

#endif // VELTRIX_QT_VELTRIXUNITS_H
