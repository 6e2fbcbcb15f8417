/*
 * Copies the node's peer statistics into a list and serves that list to Qt views as a flat table.
 * refresh() is its one writer: it fetches a new list, removes the rows that no longer match, then
 * swaps the new list in and announces the rest. An index made by index() carries a pointer to its
 * row's record, which data() reads without looking the row up. These pointers lead into the
 * current list, so an index or a StatsRole value is to be used before the next refresh, not kept
 * across it.
 */
#include <qt/peertablemodel.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <util/check.h>

#include <QTimer>

// The header texts stand in the order of the Column enum, because headerData() uses the section
// number as a position in this list. The refresh at the end fills the table before the timer is
// ever started.
PeerTableModel::PeerTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node{node},
      m_columns{tr("Peer"),    tr("Age"),  tr("Address"), tr("Direction"), tr("Type"),
                tr("Network"), tr("Ping"), tr("Sent"),    tr("Received"),  tr("User Agent")},
      m_refresh_timer{new QTimer(this)}
{
    m_refresh_timer->setInterval(MODEL_UPDATE_INTERVAL);
    connect(m_refresh_timer, &QTimer::timeout, this, &PeerTableModel::refresh);
    refresh();
}

PeerTableModel::~PeerTableModel() = default;

// The first automatic refresh comes one interval after this call, not at once.
void PeerTableModel::startAutoRefresh() { m_refresh_timer->start(); }

void PeerTableModel::stopAutoRefresh() { m_refresh_timer->stop(); }

int PeerTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent asks for the children of a cell, and a flat table has none. index() relies on
    // this zero to refuse such a parent.
    if (parent.isValid()) return 0;
    return static_cast<int>(m_peers_data.size());
}

int PeerTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return static_cast<int>(m_columns.size());
}

QVariant PeerTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return {};
    const auto* rec{static_cast<const CNodeCombinedStats*>(index.internalPointer())};
    const CNodeStats& stats{rec->m_node_stats};
    const auto column{static_cast<Column>(index.column())};
    if (role == Qt::DisplayRole) {
        switch (column) {
        case Peer: return QVariant::fromValue<qint64>(stats.m_id);
        case Age: return GUIUtil::FormatPeerAge(stats.m_connected_time);
        case Address: return QString::fromStdString(stats.m_connection_name);
        case Direction: return stats.m_inbound ? tr("Inbound") : tr("Outbound");
        case Type: return GUIUtil::ConnectionTypeToQString(stats.m_conn_type, /*prepend_direction=*/false);
        case Network: return GUIUtil::NetworkToQString(stats.m_network);
        case Ping: return GUIUtil::formatPingTime(stats.m_min_ping_time);
        case Sent: return GUIUtil::formatBytes(stats.m_bytes_sent);
        case Received: return GUIUtil::formatBytes(stats.m_bytes_received);
        case UserAgent: return QString::fromStdString(stats.m_clean_user_agent);
        }
        assert(false);
    } else if (role == Qt::TextAlignmentRole) {
        switch (column) {
        case Peer:
        case Age:
        case Ping:
        case Sent:
        case Received: return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        case Direction:
        case Type:
        case Network: return QVariant(Qt::AlignCenter);
        case Address:
        case UserAgent: return {};
        }
        assert(false);
    } else if (role == StatsRole) {
        // The metatype is declared for the non-const pointer, hence the cast.
        return QVariant::fromValue(const_cast<CNodeCombinedStats*>(rec));
    }
    return {};
}

QVariant PeerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) {
        return m_columns[section];
    }
    return {};
}

Qt::ItemFlags PeerTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

QModelIndex PeerTableModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || row >= rowCount(parent) || column < 0 || column >= columnCount(parent)) return {};
    return createIndex(row, column, const_cast<CNodeCombinedStats*>(&m_peers_data[row]));
}

void PeerTableModel::refresh()
{
    interfaces::Node::NodesStats nodes_stats;
    // A failed fetch counts as no peers, so the loop below empties the table.
    if (!m_node.getNodesStats(nodes_stats)) nodes_stats.clear();
    QList<CNodeCombinedStats> new_peers_data;
    new_peers_data.reserve(static_cast<qsizetype>(nodes_stats.size()));
    for (auto& [node_stats, available, state_stats] : nodes_stats) {
        new_peers_data.append(CNodeCombinedStats{std::move(node_stats), std::move(state_stats), available});
    }

    // Rows that no longer match their place go, one removal each; the peers
    // that stay keep their rows.
    for (int i{0}; i < m_peers_data.size();) {
        // Old ids 1, 2, 3 against new ids 1, 3, 4: 2 meets 3 and goes, 3 moves up to row 1 and
        // matches, and 4 is left to insert. After a removal i stays, since the next row has moved
        // into its place.
        if (i < new_peers_data.size() && m_peers_data[i].m_node_stats.m_id == new_peers_data[i].m_node_stats.m_id) {
            ++i;
            continue;
        }
        beginRemoveRows(QModelIndex(), i, i);
        m_peers_data.removeAt(i);
        endRemoveRows();
    }
    // Each row left now matches the new list at its place, so the new peers are a tail: row 2
    // alone in the example. The swap stands between begin and end because rowCount() reads the
    // list's size.
    if (m_peers_data.size() < new_peers_data.size()) {
        beginInsertRows(QModelIndex(), static_cast<int>(m_peers_data.size()),
                        static_cast<int>(new_peers_data.size()) - 1);
        m_peers_data.swap(new_peers_data);
        endInsertRows();
    } else {
        // The same peers in the same rows; only their statistics are newer.
        m_peers_data.swap(new_peers_data);
    }
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}
