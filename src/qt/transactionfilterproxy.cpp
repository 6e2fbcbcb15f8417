/*
 * Decides which transaction rows are shown and how two of them compare. The filter setters store a
 * criterion and invalidate the filter, which makes Qt call filterAcceptsRow again; a row must pass
 * every criterion. setSourceModel remembers a transaction table so that lessThan can compare its
 * date texts directly.
 */
#include <qt/transactionfilterproxy.h>

#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <cstdlib>

TransactionFilterProxy::TransactionFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

bool TransactionFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const
{
    // The roles are read through column 0, which stands for the whole row.
    const QModelIndex index{sourceModel()->index(source_row, 0, source_parent)};

    const int status{index.data(TransactionTableModel::StatusRole).toInt()};
    if (!m_show_inactive && status == TransactionStatus::Conflicted) return false;

    const int type{index.data(TransactionTableModel::TypeRole).toInt()};
    // A type outside the mask's 32 bits matches no filter but AllTypes.
    const bool type_in_range{type >= 0 && type < 32};
    // The range test must come first, since shifting by a negative count or by 32 or more is
    // undefined. Type 3 has mask 8, so a filter of 10 accepts it; type 5 has mask 32 and is
    // rejected.
    if (type_in_range ? !(typeMask(type) & m_type_filter) : m_type_filter != AllTypes) return false;

    const QDateTime datetime{index.data(TransactionTableModel::DateRole).toDateTime()};
    // Both ends are inclusive: a row dated exactly at a bound stays.
    if (m_date_from && datetime < *m_date_from) return false;
    if (m_date_to && datetime > *m_date_to) return false;

    const QString address{index.data(TransactionTableModel::AddressRole).toString()};
    const QString label{index.data(TransactionTableModel::LabelRole).toString()};
    const QString txid{index.data(TransactionTableModel::TxIdRole).toString()};
    // One match in any of the three texts is enough. An empty search string is contained in every
    // text, so it filters nothing.
    if (!address.contains(m_search_string, Qt::CaseInsensitive) &&
        !label.contains(m_search_string, Qt::CaseInsensitive) &&
        !txid.contains(m_search_string, Qt::CaseInsensitive)) {
        return false;
    }

    const qint64 amount{index.data(TransactionTableModel::AmountRole).toLongLong()};
    // A minimum of zero or less turns this test off.
    if (m_min_amount <= 0) return true;
    // The magnitude in unsigned arithmetic, so no amount is too negative.
    const uint64_t magnitude{amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount)};
    // The minimum is positive here, so the cast keeps its value. A minimum of 5 accepts both 7 and
    // -7.
    return magnitude >= static_cast<uint64_t>(m_min_amount);
}

void TransactionFilterProxy::setSourceModel(QAbstractItemModel* source_model)
{
    // Set before the base call, which may already compare rows of the new model. Another kind of
    // model gives null, and lessThan then leaves the order to the base class.
    m_table = qobject_cast<const TransactionTableModel*>(source_model);
    QSortFilterProxyModel::setSourceModel(source_model);
}

bool TransactionFilterProxy::lessThan(const QModelIndex& source_left, const QModelIndex& source_right) const
{
    // The base class compares two strings the same way, after building a
    // variant of each through data(): most of a large sort's time.
    // The texts are digits and dashes, so letter case plays no part.
    if (m_table && sortRole() == Qt::EditRole && !isSortLocaleAware() &&
        source_left.column() == TransactionTableModel::DateColumn &&
        source_right.column() == TransactionTableModel::DateColumn && source_left.model() == m_table &&
        source_right.model() == m_table) {
        // Row numbers are passed straight to the table, so both indexes must belong to it and not
        // to another model.
        return m_table->dateSortKey(source_left.row()) < m_table->dateSortKey(source_right.row());
    }
    return QSortFilterProxyModel::lessThan(source_left, source_right);
}

void TransactionFilterProxy::setDateRange(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to)
{
    m_date_from = from;
    m_date_to = to;
    invalidateRowsFilter();
}

void TransactionFilterProxy::setSearchString(const QString& search_string)
{
    if (m_search_string == search_string) return;
    m_search_string = search_string;
    invalidateRowsFilter();
}

void TransactionFilterProxy::setTypeFilter(quint32 modes)
{
    // A mask of 0 hides every row.
    m_type_filter = modes;
    invalidateRowsFilter();
}

void TransactionFilterProxy::setMinAmount(const CAmount& minimum)
{
    m_min_amount = minimum;
    invalidateRowsFilter();
}

void TransactionFilterProxy::setShowInactive(bool show_inactive)
{
    m_show_inactive = show_inactive;
    invalidateRowsFilter();
}
