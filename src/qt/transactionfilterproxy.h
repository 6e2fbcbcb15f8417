// Filters the transaction table's rows by status, type, date range, search
// text and minimum amount; sorting is the base class's. Reads rows through
// the table's roles, and the date sort texts straight from the table. GUI
// thread only.
#ifndef VELTRIX_QT_TRANSACTIONFILTERPROXY_H
#define VELTRIX_QT_TRANSACTIONFILTERPROXY_H

#include <consensus/amount.h>

#include <QDateTime>
#include <QSortFilterProxyModel>

#include <cstdint>
#include <optional>

class TransactionTableModel;

class TransactionFilterProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit TransactionFilterProxy(QObject* parent = nullptr);

    static constexpr quint32 AllTypes{0xFFFFFFFF};
    static quint32 typeMask(int type) { return 1u << type; }

    // Either end may be absent, which removes that bound.
    void setDateRange(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to);
    // The same text again changes nothing and does not refilter.
    void setSearchString(const QString& search_string);
    void setTypeFilter(quint32 modes);
    void setMinAmount(const CAmount& minimum);
    // Whether Conflicted rows are shown.
    void setShowInactive(bool show_inactive);

    void setSourceModel(QAbstractItemModel* source_model) override;

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    // The base class's order, with the date column's sort texts compared
    // without a variant per comparison.
    bool lessThan(const QModelIndex& source_left, const QModelIndex& source_right) const override;

private:
    // The source model when it is a transaction table, else null.
    const TransactionTableModel* m_table{nullptr};
    std::optional<QDateTime> m_date_from;
    std::optional<QDateTime> m_date_to;
    QString m_search_string;
    quint32 m_type_filter{AllTypes};
    CAmount m_min_amount{0};
    bool m_show_inactive{true};
};

#endif // VELTRIX_QT_TRANSACTIONFILTERPROXY_H
