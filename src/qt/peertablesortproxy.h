// Sorts the peer table by any column with the peers' own values, not their
// display texts.
#ifndef VELTRIX_QT_PEERTABLESORTPROXY_H
#define VELTRIX_QT_PEERTABLESORTPROXY_H

#include <QSortFilterProxyModel>

class PeerTableSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit PeerTableSortProxy(QObject* parent = nullptr);

protected:
    bool lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const override;
};

#endif // VELTRIX_QT_PEERTABLESORTPROXY_H
