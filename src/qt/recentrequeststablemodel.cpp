/*
 * Keeps the wallet's payment requests as table rows, in step with the stored copies. The
 * constructor tries to decode each stored value into the list; after that, storeNewRequest and
 * removeRows change the wallet first and the list only on success. New ids count up from the
 * highest one loaded, and an id together with the address names a record in the wallet. Sorting
 * reorders the list itself, so a row number holds only until the next insert, removal or sort.
 */
#include <qt/recentrequeststablemodel.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <logging.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/veltrixunits.h>
#include <qt/walletmodel.h>
#include <streams.h>
#include <util/strencodings.h>

#include <algorithm>
#include <exception>
#include <span>

RecentRequestsTableModel::RecentRequestsTableModel(WalletModel* parent)
    : QAbstractTableModel(parent), walletModel{parent}
{
    for (const std::string& stored : parent->wallet().getAddressReceiveRequests()) loadRequest(stored);

    // The order must match ColumnIndex, since headerData and updateAmountColumnTitle index this
    // list by column; without options the amount title is empty but still takes its place.
    columns << tr("Date") << tr("Label") << tr("Message") << amountColumnTitle();
    if (OptionsModel* options{parent->getOptionsModel()}) {
        connect(options, &OptionsModel::displayUnitChanged, this, &RecentRequestsTableModel::updateDisplayUnit);
    }
}

int RecentRequestsTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(list.size());
}

int RecentRequestsTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(NUMBER_OF_COLUMNS);
}

QVariant RecentRequestsTableModel::data(const QModelIndex& index, int role) const
{
    // index() builds an index for whatever row it is given, so the range is checked here before
    // the list is read.
    if (!index.isValid() || index.row() < 0 || index.row() >= list.size()) return {};
    const ReceiveRequestRecord& rec{list[index.row()]};

    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        switch (index.column()) {
        case Date:
            return GUIUtil::dateTimeStr(rec.date);
        case Label:
            // Only the display role gets placeholder text; the edit role returns the bare value,
            // here an empty string, and for amounts a number without digit separators.
            if (rec.recipient.label.isEmpty() && role == Qt::DisplayRole) return tr("(no label)");
            return rec.recipient.label;
        case Message:
            if (rec.recipient.message.isEmpty() && role == Qt::DisplayRole) return tr("(no message)");
            return rec.recipient.message;
        case Amount: {
            if (rec.recipient.amount == 0 && role == Qt::DisplayRole) return tr("(no amount requested)");
            const OptionsModel* options{walletModel->getOptionsModel()};
            const VeltrixUnit unit{options ? options->getDisplayUnit() : VeltrixUnit::VTR};
            return VeltrixUnits::format(unit, rec.recipient.amount, /*plussign=*/false,
                                        role == Qt::EditRole ? VeltrixUnits::SeparatorStyle::Never
                                                             : VeltrixUnits::SeparatorStyle::Standard);
        }
        default:
            return {};
        }
    }
    if (role == Qt::TextAlignmentRole) {
        if (index.column() == Amount) return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    return {};
}

bool RecentRequestsTableModel::setData(const QModelIndex&, const QVariant&, int)
{
    return true;
}

QVariant RecentRequestsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns.size()) {
        return columns[section];
    }
    return {};
}

QString RecentRequestsTableModel::amountColumnTitle() const
{
    const OptionsModel* options{walletModel->getOptionsModel()};
    if (!options) return {};
    return tr("Requested") + " (" + VeltrixUnits::shortName(options->getDisplayUnit()) + ")";
}

void RecentRequestsTableModel::updateAmountColumnTitle()
{
    columns[Amount] = amountColumnTitle();
    Q_EMIT headerDataChanged(Qt::Horizontal, Amount, Amount);
}

void RecentRequestsTableModel::updateDisplayUnit()
{
    updateAmountColumnTitle();
}

QModelIndex RecentRequestsTableModel::index(int row, int column, const QModelIndex&) const
{
    return createIndex(row, column);
}

bool RecentRequestsTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    // Written as a subtraction so that row + count cannot overflow. With 5 rows and a count of 2
    // the last accepted row is 3; a count of 6 makes the right side -1, which turns down every
    // row.
    if (count <= 0 || row < 0 || row > list.size() - count) return false;

    // The wallet may refuse any one erase; the rows erased before it are
    // gone from the wallet, so they leave the list too.
    int erased{0};
    for (; erased < count; ++erased) {
        const ReceiveRequestRecord& rec{list[row + erased]};
        if (!walletModel->wallet().setAddressReceiveRequest(DecodeDestination(rec.recipient.address.toStdString()),
                                                            std::to_string(rec.id), "")) {
            break;
        }
    }
    // Erasing stops at the first refusal, so the erased rows are contiguous: row 2, count 3 and a
    // refusal at the third removes rows 2 to 3 and returns false.
    if (erased > 0) {
        beginRemoveRows(parent, row, row + erased - 1);
        list.erase(list.begin() + row, list.begin() + row + erased);
        endRemoveRows();
    }
    return erased == count;
}

Qt::ItemFlags RecentRequestsTableModel::flags(const QModelIndex&) const
{
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void RecentRequestsTableModel::storeNewRequest(const SendCoinsRecipient& recipient)
{
    ReceiveRequestRecord rec;
    // The id is used up even when the wallet refuses the record; the next request then gets a
    // higher one.
    rec.id = ++nReceiveRequestsMaxId;
    rec.date = QDateTime::currentDateTime();
    rec.recipient = recipient;

    DataStream stream;
    stream << rec;
    if (!walletModel->wallet().setAddressReceiveRequest(DecodeDestination(recipient.address.toStdString()),
                                                        std::to_string(rec.id), stream.str())) {
        return;
    }
    addNewRequest(rec);
}

bool RecentRequestsTableModel::loadRequest(const std::string& stored)
{
    // Declared outside the try so that the warning can print the fields read before the failure;
    // those not reached keep their defaults, such as id 0.
    ReceiveRequestRecord rec;
    try {
        SpanReader reader{std::as_bytes(std::span{stored})};
        reader >> rec;
    } catch (const std::exception& e) {
        // One damaged record must not hide the others or the wallet.
        LogWarning("Skipping a stored payment request that does not decode (address \"%s\", id %s): %s\n",
                   SanitizeString(rec.recipient.address.toStdString()), SanitizeString(std::to_string(rec.id)),
                   e.what());
        return false;
    }
    // Decoded but not listed: storeNewRequest counts up before use, so its first id is 1 and 0
    // marks no request of its making.
    if (rec.id == 0) return true;
    nReceiveRequestsMaxId = std::max(nReceiveRequestsMaxId, rec.id);
    addNewRequest(rec);
    return true;
}

// Puts the record in row 0 whatever the current sort order, so after loading, the last value the
// wallet handed over is on top.
void RecentRequestsTableModel::addNewRequest(const ReceiveRequestRecord& record)
{
    beginInsertRows(QModelIndex(), 0, 0);
    list.prepend(record);
    endInsertRows();
}

void RecentRequestsTableModel::sort(int column, Qt::SortOrder order)
{
    std::sort(list.begin(), list.end(), ReceiveRequestOrder{column, order});
    if (!list.isEmpty()) Q_EMIT dataChanged(index(0, 0), index(list.size() - 1, NUMBER_OF_COLUMNS - 1));
}

// A descending sort swaps the two sides instead of negating the result. Negating would make equal
// records each go before the other, which std::sort does not allow.
bool ReceiveRequestOrder::operator()(const ReceiveRequestRecord& left, const ReceiveRequestRecord& right) const
{
    const ReceiveRequestRecord& a{order == Qt::AscendingOrder ? left : right};
    const ReceiveRequestRecord& b{order == Qt::AscendingOrder ? right : left};
    switch (column) {
    case RecentRequestsTableModel::Date:
        // Whole seconds, as in the stored form, so a fresh request whose date has milliseconds
        // compares as it will after a reload.
        return a.date.toSecsSinceEpoch() < b.date.toSecsSinceEpoch();
    case RecentRequestsTableModel::Label:
        return a.recipient.label < b.recipient.label;
    case RecentRequestsTableModel::Message:
        return a.recipient.message < b.recipient.message;
    case RecentRequestsTableModel::Amount:
        return a.recipient.amount < b.recipient.amount;
    default:
        return a.id < b.id;
    }
}
