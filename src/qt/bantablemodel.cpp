#include <qt/bantablemodel.h>

#include <interfaces/node.h>
#include <util/check.h>

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <limits>
#include <map>

class BanTableCache
{
public:
    QList<BanTableEntry> m_entries;
    int m_sort_column{-1};
    Qt::SortOrder m_sort_order{Qt::AscendingOrder};

    void reload(interfaces::Node& node)
    {
        banmap_t bans;
        node.getBanned(bans);
        m_entries.clear();
        m_entries.reserve(static_cast<qsizetype>(bans.size()));
        for (const auto& [subnet, entry] : bans) m_entries.append(BanTableEntry{subnet, entry});
        if (m_sort_column < 0) return;
        const int column{m_sort_column};
        const Qt::SortOrder order{m_sort_order};
        std::stable_sort(m_entries.begin(), m_entries.end(), [column, order](const BanTableEntry& l, const BanTableEntry& r) {
            const BanTableEntry& a{order == Qt::DescendingOrder ? r : l};
            const BanTableEntry& b{order == Qt::DescendingOrder ? l : r};
            switch (column) {
            case BanTableModel::Address: return a.m_subnet.ToString().compare(b.m_subnet.ToString()) < 0;
            case BanTableModel::BannedUntil: return a.m_ban_entry.nBanUntil < b.m_ban_entry.nBanUntil;
            }
            assert(false);
            return false;
        });
    }
};

BanTableModel::BanTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node{node}, m_columns{tr("IP/Netmask"), tr("Banned Until")},
      m_cache{std::make_unique<BanTableCache>()}
{
    refresh();
}

BanTableModel::~BanTableModel() = default;

int BanTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return static_cast<int>(m_cache->m_entries.size());
}

int BanTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return static_cast<int>(m_columns.size());
}

QVariant BanTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    const auto* rec{static_cast<const BanTableEntry*>(index.internalPointer())};
    switch (index.column()) {
    case Address: return QString::fromStdString(rec->m_subnet.ToString());
    case BannedUntil: {
        const int64_t until{rec->m_ban_entry.nBanUntil};
        QDateTime date;
        if (until <= std::numeric_limits<int64_t>::max() / 1000 && until >= std::numeric_limits<int64_t>::min() / 1000) {
            date = QDateTime::fromMSecsSinceEpoch(0).addSecs(until);
        }
        return QLocale::system().toString(date, QLocale::LongFormat);
    }
    }
    assert(false);
    return {};
}

QVariant BanTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) {
        return m_columns[section];
    }
    return {};
}

Qt::ItemFlags BanTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

QModelIndex BanTableModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || row >= rowCount()) return {};
    return createIndex(row, column, const_cast<BanTableEntry*>(&m_cache->m_entries[row]));
}

void BanTableModel::refresh()
{
    Q_EMIT layoutAboutToBeChanged();
    // Each persistent index follows its subnet to the subnet's new row.
    const QModelIndexList old_indexes{persistentIndexList()};
    std::vector<std::pair<CSubNet, int>> old_places;
    old_places.reserve(static_cast<size_t>(old_indexes.size()));
    for (const QModelIndex& i : old_indexes) {
        old_places.emplace_back(m_cache->m_entries[i.row()].m_subnet, i.column());
    }
    m_cache->reload(m_node);
    std::map<CSubNet, int> rows;
    for (int row{0}; row < m_cache->m_entries.size(); ++row) rows.emplace(m_cache->m_entries[row].m_subnet, row);
    QModelIndexList new_indexes;
    new_indexes.reserve(old_indexes.size());
    for (const auto& [subnet, column] : old_places) {
        const auto it{rows.find(subnet)};
        new_indexes.append(it == rows.end() ? QModelIndex() : index(it->second, column));
    }
    changePersistentIndexList(old_indexes, new_indexes);
    Q_EMIT layoutChanged();
}

void BanTableModel::sort(int column, Qt::SortOrder order)
{
    m_cache->m_sort_column = column;
    m_cache->m_sort_order = order;
    refresh();
}

bool BanTableModel::shouldShow() const { return rowCount() > 0; }

bool BanTableModel::unban(const QModelIndex& index)
{
    const auto* entry{static_cast<const BanTableEntry*>(index.internalPointer())};
    if (!entry) return false;
    return m_node.unban(entry->m_subnet);
}
