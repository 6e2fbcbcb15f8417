// One row per connected peer, from the node's peer statistics. A refresh
// matches the rows by node id and announces removals and insertions, never
// a reset, so selections survive the 250 ms refreshes. GUI thread only.
#ifndef VELTRIX_QT_PEERTABLEMODEL_H
#define VELTRIX_QT_PEERTABLEMODEL_H

#include <net.h>
#include <net_processing.h>

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

class QTimer;
namespace interfaces {
class Node;
} // namespace interfaces

struct CNodeCombinedStats {
    CNodeStats m_node_stats;
    CNodeStateStats m_state_stats;
    bool m_state_stats_available{false};
};
Q_DECLARE_METATYPE(CNodeCombinedStats*)

class PeerTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit PeerTableModel(interfaces::Node& node, QObject* parent);
    ~PeerTableModel() override;

    void startAutoRefresh();
    void stopAutoRefresh();

    enum Column {
        Peer = 0,
        Age,
        Address,
        Direction,
        Type,
        Network,
        Ping,
        Sent,
        Received,
        UserAgent,
    };

    static constexpr int StatsRole{Qt::UserRole};

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

public Q_SLOTS:
    void refresh();

private:
    QList<CNodeCombinedStats> m_peers_data;
    interfaces::Node& m_node;
    QStringList m_columns;
    QTimer* m_refresh_timer;
};

#endif // VELTRIX_QT_PEERTABLEMODEL_H
