// One row per banned subnet, from the node's ban list. A refresh keeps each
// persistent index (a view's selection) on its subnet, so a refresh that
// moves rows never makes a selection point at another ban. GUI thread only.
#ifndef VELTRIX_QT_BANTABLEMODEL_H
#define VELTRIX_QT_BANTABLEMODEL_H

#include <addrdb.h>
#include <netaddress.h>

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

#include <memory>

namespace interfaces {
class Node;
} // namespace interfaces

struct BanTableEntry {
    CSubNet m_subnet;
    CBanEntry m_ban_entry;
};

class BanTableCache;

class BanTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit BanTableModel(interfaces::Node& node, QObject* parent);
    ~BanTableModel() override;

    enum ColumnIndex {
        Address = 0,
        BannedUntil = 1,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order) override;

    bool shouldShow() const;
    // Lifts the ban behind index; false without an entry or a ban manager.
    // Does not refresh.
    bool unban(const QModelIndex& index);

public Q_SLOTS:
    void refresh();

private:
    interfaces::Node& m_node;
    QStringList m_columns;
    std::unique_ptr<BanTableCache> m_cache;
};

#endif // VELTRIX_QT_BANTABLEMODEL_H
