// The peer and ban tables over crafted statistics of a fake node: row-level
// refreshes that keep selections, the sort of every column, the cells, and
// a ban-table refresh that keeps each selection on its subnet.
#include "fakenode.h"
#include "guitest.h"

#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>

#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using guitest::FakeNode;

CNodeStats Peer(NodeId id)
{
    CNodeStats s;
    s.m_id = id;
    s.m_connection_name = "127.0.0.1:" + std::to_string(18000 + id);
    s.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    s.m_network = NET_IPV4;
    s.m_connected_time = std::chrono::seconds{1700000000};
    return s;
}

// Replaces the node's whole list under its mutex. A model that already exists does not show the
// new list until its refresh() is called.
void SetPeers(FakeNode& node, const std::vector<CNodeStats>& peers)
{
    std::lock_guard lock{node.mutex};
    node.stats.clear();
    for (const CNodeStats& p : peers) node.stats.emplace_back(p, true, CNodeStateStats{});
}

// Reads through the general model interface, so it gives the shown order of the table model and of
// the sort proxy alike.
std::vector<NodeId> Ids(const QAbstractItemModel& model)
{
    std::vector<NodeId> ids;
    for (int row{0}; row < model.rowCount(); ++row) {
        ids.push_back(model.data(model.index(row, PeerTableModel::Peer)).toLongLong());
    }
    return ids;
}

// A selection model follows its rows through persistent indexes, which survive row inserts and
// removals but not a model reset. The test therefore checks the signals of each refresh as well as
// the resulting rows.
TEST(PeerTableTests, RefreshesRowByRowAndKeepsTheSelection)
{
    guitest::App();
    FakeNode node;
    SetPeers(node, {Peer(1), Peer(2), Peer(3)});
    PeerTableModel model{node, nullptr};
    // Watches the model's signals and indexes for the whole test and reports broken model rules as
    // Qt warnings.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Warning};
    ASSERT_EQ(Ids(model), (std::vector<NodeId>{1, 2, 3}));
    QItemSelectionModel selection{&model};
    // Row 2 is peer 3, which stays connected in the next two lists while its row number changes.
    selection.select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    // The spies are attached after the constructor has loaded the first list, so they count just
    // what the refreshes emit.
    QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    QSignalSpy reset{&model, &QAbstractItemModel::modelReset};
    SetPeers(node, {Peer(1), Peer(3)});
    model.refresh();
    ASSERT_EQ(removed.count(), 1);
    // Arguments 1 and 2 of the signal are the first and last row. Both are 1, so peer 2 alone was
    // removed and the rows around it were left in place.
    EXPECT_EQ(removed.at(0).at(1).toInt(), 1);
    EXPECT_EQ(removed.at(0).at(2).toInt(), 1);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(Ids(model), (std::vector<NodeId>{1, 3}));
    ASSERT_EQ(selection.selectedRows().size(), 1);
    // Peer 3 moved up from row 2 to row 1 and took the selection with it.
    EXPECT_EQ(selection.selectedRows().at(0).row(), 1);

    // Restarts the count for the second refresh, which must remove nothing.
    removed.clear();
    SetPeers(node, {Peer(1), Peer(3), Peer(4), Peer(5)});
    model.refresh();
    EXPECT_EQ(removed.count(), 0);
    // Peers 4 and 5 arrive together as one insert of rows 2 to 3, not as two signals.
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 2);
    EXPECT_EQ(inserted.at(0).at(2).toInt(), 3);
    EXPECT_EQ(Ids(model), (std::vector<NodeId>{1, 3, 4, 5}));
    EXPECT_EQ(selection.selectedRows().at(0).row(), 1);
    EXPECT_EQ(model.data(selection.selectedRows().at(0)).toLongLong(), 3);

    // A failed fetch empties the table; the repaint then spans rows 0 to -1.
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
    // The node's list still holds four peers here, so it is the failed fetch that empties the
    // table and not an empty list.
    node.stats_ok = false;
    model.refresh();
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_EQ(changed.count(), 1);
    // With no rows left there is no valid index for row 0, so receivers of this signal have to
    // cope with an invalid top-left index.
    EXPECT_FALSE(changed.at(0).at(0).toModelIndex().isValid());
    // Covers all three refreshes: even emptying the table must go through row removal instead of a
    // reset.
    EXPECT_EQ(reset.count(), 0);
}

TEST(PeerTableTests, CellsAndAlignment)
{
    guitest::App();
    FakeNode node;
    CNodeStats in{Peer(7)};
    in.m_inbound = true;
    in.m_conn_type = ConnectionType::INBOUND;
    in.m_clean_user_agent = "/Veltrix:1.0/<b>&amp;</b>";
    // A minimum ping of zero is shown as "N/A" instead of "0 ms", while the 12345 microseconds of
    // the other peer become "12 ms".
    in.m_min_ping_time = std::chrono::microseconds{0};
    in.m_bytes_sent = 2048;
    CNodeStats out{Peer(8)};
    out.m_min_ping_time = std::chrono::microseconds{12345};
    SetPeers(node, {in, out});
    PeerTableModel model{node, nullptr};
    const auto cell{[&](int row, int column, int role = Qt::DisplayRole) { return model.data(model.index(row, column), role); }};
    EXPECT_EQ(cell(0, PeerTableModel::Direction).toString(), "Inbound");
    // The type cell of an inbound peer is empty; the direction column already says what there is
    // to say.
    EXPECT_EQ(cell(0, PeerTableModel::Type).toString(), "");
    EXPECT_EQ(cell(1, PeerTableModel::Direction).toString(), "Outbound");
    EXPECT_EQ(cell(1, PeerTableModel::Type).toString(), "Full Relay");
    EXPECT_EQ(cell(0, PeerTableModel::Ping).toString(), "N/A");
    EXPECT_EQ(cell(1, PeerTableModel::Ping).toString(), "12 ms");
    EXPECT_EQ(cell(0, PeerTableModel::Network).toString(), "IPv4");
    EXPECT_EQ(cell(0, PeerTableModel::Sent).toString(), "2 kB");
    EXPECT_EQ(cell(0, PeerTableModel::Address).toString(), "127.0.0.1:18007");
    // The cleaned agent is data, never markup.
    EXPECT_EQ(cell(0, PeerTableModel::UserAgent).toString(), "/Veltrix:1.0/<b>&amp;</b>");
    EXPECT_EQ(cell(0, PeerTableModel::Peer).toLongLong(), 7);
    EXPECT_EQ(cell(0, PeerTableModel::Ping, Qt::TextAlignmentRole).toInt(), int{Qt::AlignRight | Qt::AlignVCenter});
    EXPECT_EQ(cell(0, PeerTableModel::Network, Qt::TextAlignmentRole).toInt(), int{Qt::AlignCenter});
    // Address has no alignment of its own: the invalid value leaves the choice to the view. Ping
    // is right-aligned and Network is centred.
    EXPECT_FALSE(cell(0, PeerTableModel::Address, Qt::TextAlignmentRole).isValid());
    // The role gives a pointer to the row's full statistics, whichever column is asked; here it is
    // Age and not the id column.
    EXPECT_EQ(cell(1, PeerTableModel::Age, PeerTableModel::StatsRole).value<CNodeCombinedStats*>()->m_node_stats.m_id, 8);
    // There are two rows and ten columns, so row 2 and column 10 are the first ones past the end.
    EXPECT_FALSE(model.index(2, 0).isValid());
    EXPECT_FALSE(model.index(0, 10).isValid());
    EXPECT_EQ(model.headerData(9, Qt::Horizontal).toString(), "User Agent");
    EXPECT_FALSE(model.headerData(10, Qt::Horizontal).isValid());
}

// Each setter changes the one field its column sorts by. The pointers are plain function pointers,
// so the lambdas in the table must not capture anything.
struct SortCase {
    PeerTableModel::Column column;
    void (*first)(CNodeStats&);  // makes a peer that sorts first in ascending order
    void (*second)(CNodeStats&); // and one that sorts after it
};

// Several pairs would come out the other way round under a different comparison. As text, "1000"
// sorts before "999" and "10" before "9", so the byte counts must be compared as numbers. "/B:1/"
// before "/a:1/" needs a case-sensitive comparison, and Direction puts true before false.
const SortCase SORT_CASES[]{
    {PeerTableModel::Peer, [](CNodeStats& s) { s.m_id = 1; }, [](CNodeStats& s) { s.m_id = 2; }},
    // The younger connection comes first.
    {PeerTableModel::Age, [](CNodeStats& s) { s.m_connected_time = std::chrono::seconds{2000}; },
     [](CNodeStats& s) { s.m_connected_time = std::chrono::seconds{1000}; }},
    // Byte order: "10..." before "9...".
    {PeerTableModel::Address, [](CNodeStats& s) { s.m_connection_name = "10.0.0.1:1"; },
     [](CNodeStats& s) { s.m_connection_name = "9.0.0.1:1"; }},
    {PeerTableModel::Direction, [](CNodeStats& s) { s.m_inbound = true; }, [](CNodeStats& s) { s.m_inbound = false; }},
    {PeerTableModel::Type, [](CNodeStats& s) { s.m_conn_type = ConnectionType::INBOUND; },
     [](CNodeStats& s) { s.m_conn_type = ConnectionType::BLOCK_RELAY; }},
    {PeerTableModel::Network, [](CNodeStats& s) { s.m_network = NET_IPV4; },
     [](CNodeStats& s) { s.m_network = NET_ONION; }},
    {PeerTableModel::Ping, [](CNodeStats& s) { s.m_min_ping_time = std::chrono::microseconds{5}; },
     [](CNodeStats& s) { s.m_min_ping_time = std::chrono::microseconds{900000}; }},
    {PeerTableModel::Sent, [](CNodeStats& s) { s.m_bytes_sent = 999; },
     [](CNodeStats& s) { s.m_bytes_sent = 1000; }},
    {PeerTableModel::Received, [](CNodeStats& s) { s.m_bytes_received = 9; },
     [](CNodeStats& s) { s.m_bytes_received = 10; }},
    {PeerTableModel::UserAgent, [](CNodeStats& s) { s.m_clean_user_agent = "/B:1/"; },
     [](CNodeStats& s) { s.m_clean_user_agent = "/a:1/"; }},
};

TEST(PeerTableTests, TheProxySortsEveryColumnByValueAndStably)
{
    guitest::App();
    for (const SortCase& c : SORT_CASES) {
        // Adds the column number to a failure message, since all columns share the same checks.
        SCOPED_TRACE(c.column);
        // Source order: a "second" (id 11), then two "first" rows (ids 12
        // and 13) that compare equal and keep their order.
        FakeNode node;
        std::vector<CNodeStats> peers{Peer(11), Peer(12), Peer(13)};
        c.second(peers[0]);
        c.first(peers[1]);
        c.first(peers[2]);
        // Ids are what the checks identify rows by, and the setters would have made them 2, 1 and
        // 1. This column therefore gets three distinct ids, in an order that is neither ascending
        // nor descending.
        if (c.column == PeerTableModel::Peer) {
            peers = {Peer(13), Peer(11), Peer(12)};
        }
        SetPeers(node, peers);
        PeerTableModel model{node, nullptr};
        PeerTableSortProxy proxy;
        proxy.setSourceModel(&model);
        proxy.sort(c.column, Qt::AscendingOrder);
        const std::vector<NodeId> ascending{Ids(proxy)};
        proxy.sort(c.column, Qt::DescendingOrder);
        const std::vector<NodeId> descending{Ids(proxy)};
        if (c.column == PeerTableModel::Peer) {
            EXPECT_EQ(ascending, (std::vector<NodeId>{11, 12, 13}));
            EXPECT_EQ(descending, (std::vector<NodeId>{13, 12, 11}));
        } else {
            EXPECT_EQ(ascending, (std::vector<NodeId>{12, 13, 11}));
            // Rows 12 and 13 are equal and keep their order in this direction too. Just reversing
            // the ascending result would give 11, 13, 12.
            EXPECT_EQ(descending, (std::vector<NodeId>{11, 12, 13}));
        }
    }
}

// The time is in seconds since the epoch; the other fields of the entry keep their defaults.
CBanEntry Until(int64_t until)
{
    CBanEntry e;
    e.nBanUntil = until;
    return e;
}

std::vector<std::string> Subnets(const BanTableModel& model)
{
    std::vector<std::string> out;
    for (int row{0}; row < model.rowCount(); ++row) {
        out.push_back(model.data(model.index(row, BanTableModel::Address), Qt::DisplayRole).toString().toStdString());
    }
    return out;
}

TEST(BanTableTests, SortsByTextAndByExpiryStably)
{
    guitest::App();
    FakeNode node;
    node.bans = {{LookupSubNet("9.0.0.1"), Until(300)},
                 {LookupSubNet("10.0.0.1"), Until(100)},
                 {LookupSubNet("11.0.0.0/8"), Until(300)},
                 {LookupSubNet("12.0.0.1"), Until(200)}};
    BanTableModel model{node, nullptr};
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Warning};
    // Unsorted: the ban map's own order.
    EXPECT_EQ(Subnets(model), (std::vector<std::string>{"9.0.0.1/32", "10.0.0.1/32", "11.0.0.0/8", "12.0.0.1/32"}));
    model.sort(BanTableModel::Address, Qt::AscendingOrder);
    EXPECT_EQ(Subnets(model), (std::vector<std::string>{"10.0.0.1/32", "11.0.0.0/8", "12.0.0.1/32", "9.0.0.1/32"}));
    // Equal expiries keep map order; sort fetches the list again.
    node.bans.emplace(LookupSubNet("8.0.0.1"), Until(50));
    model.sort(BanTableModel::BannedUntil, Qt::DescendingOrder);
    EXPECT_EQ(Subnets(model),
              (std::vector<std::string>{"9.0.0.1/32", "11.0.0.0/8", "12.0.0.1/32", "10.0.0.1/32", "8.0.0.1/32"}));
    // The cell follows the system locale and time zone, so the expected text is computed the same
    // way instead of being written out.
    EXPECT_EQ(model.data(model.index(0, BanTableModel::BannedUntil), Qt::DisplayRole).toString(),
              QLocale::system().toString(QDateTime::fromSecsSinceEpoch(300), QLocale::LongFormat));
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.index(5, 0).isValid());
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "IP/Netmask");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Banned Until");
}

TEST(BanTableTests, EmptyListsAndAMissingBanManager)
{
    guitest::App();
    FakeNode node;
    BanTableModel model{node, nullptr};
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.shouldShow());
    // An invalid index, as a view gives when nothing is selected, is refused before any subnet
    // reaches the node.
    EXPECT_FALSE(model.unban(QModelIndex()));
    EXPECT_TRUE(node.unbanned.empty());

    node.bans.emplace(LookupSubNet("10.0.0.1"), Until(100));
    model.refresh();
    // Whether the table should be shown follows from its rows, so the new ban counts once
    // refresh() has fetched it.
    EXPECT_TRUE(model.shouldShow());
    node.has_banman = false;
    QSignalSpy layout{&model, &QAbstractItemModel::layoutChanged};
    // Without a ban manager nothing can be lifted: the call returns false, emits no layout change
    // and keeps the row, so the table does not claim that the ban is gone.
    EXPECT_FALSE(model.unban(model.index(0, 0)));
    EXPECT_EQ(layout.count(), 0);
    EXPECT_EQ(model.rowCount(), 1);
}

// A ban added before the selected row while a menu is open: the selection
// stays on its subnet, and unbanning it lifts exactly that subnet.
TEST(BanTableTests, ARefreshKeepsTheSelectionOnItsSubnet)
{
    guitest::App();
    FakeNode node;
    node.bans = {{LookupSubNet("10.0.0.2"), Until(100)}, {LookupSubNet("10.0.0.3"), Until(100)}};
    BanTableModel model{node, nullptr};
    QItemSelectionModel selection{&model};
    selection.select(model.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    {
        // The inner block releases the mutex before refresh() asks the node for its bans.
        std::lock_guard lock{node.mutex};
        node.bans.emplace(LookupSubNet("10.0.0.1"), Until(100));
    }
    model.refresh();
    const QModelIndexList rows{selection.selectedRows()};
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).row(), 2);
    EXPECT_EQ(model.data(rows.at(0), Qt::DisplayRole).toString(), "10.0.0.3/32");
    EXPECT_TRUE(model.unban(rows.at(0)));
    ASSERT_EQ(node.unbanned.size(), 1U);
    EXPECT_EQ(node.unbanned[0].ToString(), "10.0.0.3/32");

    // A selected subnet that goes away leaves no selection behind.
    model.refresh();
    // The index of the lifted subnet has to become invalid; if it moved to a remaining row
    // instead, the next unban would hit a subnet the user never chose.
    EXPECT_TRUE(selection.selectedRows().empty());
    EXPECT_EQ(Subnets(model), (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32"}));
}

} // namespace
