/*
 * Orders peer rows by fetching both whole records from the source model through StatsRole and
 * comparing the field that belongs to the sorted column.
 */
#include <qt/peertablesortproxy.h>

#include <qt/peertablemodel.h>
#include <util/check.h>

PeerTableSortProxy::PeerTableSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

// Both indexes are the source model's and share a column, so the left one's decides. Equal values
// give false in both directions, as a sort requires. A null record stops the program at the
// Assert.
bool PeerTableSortProxy::lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const
{
    const CNodeStats& left_stats{
        Assert(sourceModel()->data(left_index, PeerTableModel::StatsRole).value<CNodeCombinedStats*>())->m_node_stats};
    const CNodeStats& right_stats{
        Assert(sourceModel()->data(right_index, PeerTableModel::StatsRole).value<CNodeCombinedStats*>())->m_node_stats};

    switch (static_cast<PeerTableModel::Column>(left_index.column())) {
    case PeerTableModel::Peer: return left_stats.m_id < right_stats.m_id;
    // The younger connection first.
    case PeerTableModel::Age: return left_stats.m_connected_time > right_stats.m_connected_time;
    case PeerTableModel::Address: return left_stats.m_connection_name.compare(right_stats.m_connection_name) < 0;
    // True ranks above false, so with this reversed comparison inbound peers come first in
    // ascending order.
    case PeerTableModel::Direction: return left_stats.m_inbound > right_stats.m_inbound;
    // Type and network follow the order of their enum values, not of the names shown.
    case PeerTableModel::Type: return left_stats.m_conn_type < right_stats.m_conn_type;
    case PeerTableModel::Network: return left_stats.m_network < right_stats.m_network;
    case PeerTableModel::Ping: return left_stats.m_min_ping_time < right_stats.m_min_ping_time;
    case PeerTableModel::Sent: return left_stats.m_bytes_sent < right_stats.m_bytes_sent;
    case PeerTableModel::Received: return left_stats.m_bytes_received < right_stats.m_bytes_received;
    case PeerTableModel::UserAgent: return left_stats.m_clean_user_agent.compare(right_stats.m_clean_user_agent) < 0;
    }
    assert(false);
    return false;
}
