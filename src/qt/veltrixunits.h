// The display units of amounts and the one place where amounts become text
// and text becomes amounts. Formatting never uses the system locale: "." is
// the decimal mark and U+2009 THIN SPACE the group separator. The static
// functions are stateless and safe on any thread; the object is a list model
// of the units for the unit selectors (GUI thread).
#ifndef VELTRIX_QT_VELTRIXUNITS_H
#define VELTRIX_QT_VELTRIXUNITS_H

#include <consensus/amount.h>

#include <QAbstractListModel>
#include <QDataStream>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <cstdint>

class VeltrixUnits : public QAbstractListModel
{
    Q_OBJECT

public:
    // The values are the units' stored ids.
    enum class Unit { VTR = 0, mVTR = 1, uVTR = 2, TOV = 3 };
    Q_ENUM(Unit)
    enum class SeparatorStyle { Never = 0, Standard = 1, Always = 2 };

    enum RoleIndex { UnitRole = Qt::UserRole };

    explicit VeltrixUnits(QObject* parent);

    static QList<Unit> availableUnits();
    static int64_t factor(Unit unit);
    static int decimals(Unit unit);
    static QString longName(Unit unit);
    static QString shortName(Unit unit);
    static QString description(Unit unit);
    static QString format(Unit unit, const CAmount& amount, bool plussign = false,
                          SeparatorStyle separators = SeparatorStyle::Standard, bool justify = false);
    static QString formatWithUnit(Unit unit, const CAmount& amount, bool plussign = false,
                                  SeparatorStyle separators = SeparatorStyle::Standard);
    // Keeps the amount and its unit on one line in rich text.
    static QString formatHtmlWithUnit(Unit unit, const CAmount& amount, bool plussign = false,
                                      SeparatorStyle separators = SeparatorStyle::Standard);
    // Justified; with privacy a mask of the same shape. amount must not be
    // negative.
    static QString formatWithPrivacy(Unit unit, const CAmount& amount, SeparatorStyle separators, bool privacy);
    // No range check: negative amounts and amounts above maxMoney parse.
    // val_out is written only when the text has the shape of an amount.
    static bool parse(Unit unit, const QString& value, CAmount* val_out);
    static QString getAmountColumnTitle(Unit unit);
    static CAmount maxMoney();

    int rowCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<Unit> unitlist;
};

using VeltrixUnit = VeltrixUnits::Unit;

// The stored form: one signed byte, the unit's id. Reading any other byte, or
// past the end, leaves the unit unchanged and marks the stream
// ReadCorruptData.
QDataStream& operator<<(QDataStream& out, const VeltrixUnit& unit);
QDataStream& operator>>(QDataStream& in, VeltrixUnit& unit);

#endif // VELTRIX_QT_VELTRIXUNITS_H
