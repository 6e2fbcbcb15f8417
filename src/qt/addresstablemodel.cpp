#include <qt/addresstablemodel.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>
#include <wallet/wallet.h>

#include <QDebug>
#include <QFont>
#include <QList>

#include <algorithm>
#include <cassert>

const QString AddressTableModel::Send = "S";
const QString AddressTableModel::Receive = "R";

struct AddressTableEntry {
    enum Type {
        Sending = 0,
        Receiving = 1,
        Hidden = 2,
    };

    Type type;
    QString label;
    QString address;
};

namespace {

AddressTableEntry::Type TypeFromPurpose(wallet::AddressPurpose purpose)
{
    switch (purpose) {
    case wallet::AddressPurpose::SEND: return AddressTableEntry::Sending;
    case wallet::AddressPurpose::RECEIVE: return AddressTableEntry::Receiving;
    case wallet::AddressPurpose::REFUND: return AddressTableEntry::Hidden;
    }
    assert(false);
    return AddressTableEntry::Hidden;
}

bool AddressLess(const AddressTableEntry& a, const AddressTableEntry& b) { return a.address < b.address; }

} // namespace

class AddressTablePriv
{
public:
    QList<AddressTableEntry> entries;
    AddressTableModel* parent;

    explicit AddressTablePriv(AddressTableModel* parent_in) : parent{parent_in} {}

    void load(interfaces::Wallet& wallet, bool pk_hash_only)
    {
        const std::vector<interfaces::WalletAddress> addresses{wallet.getAddresses()};
        QList<AddressTableEntry> loaded;
        loaded.reserve(static_cast<qsizetype>(addresses.size()));
        for (const auto& address : addresses) {
            if (pk_hash_only && !std::holds_alternative<PKHash>(address.dest)) continue;
            loaded.append(AddressTableEntry{TypeFromPurpose(address.purpose), QString::fromStdString(address.label),
                                            QString::fromStdString(EncodeDestination(address.dest))});
        }
        std::sort(loaded.begin(), loaded.end(), AddressLess);
        entries = std::move(loaded);
    }

    void updateEntry(const QString& address, const QString& label, wallet::AddressPurpose purpose, int status)
    {
        const AddressTableEntry key{AddressTableEntry::Hidden, {}, address};
        const auto lower{std::lower_bound(entries.begin(), entries.end(), key, AddressLess)};
        const auto upper{std::upper_bound(entries.begin(), entries.end(), key, AddressLess)};
        const int lower_index{static_cast<int>(lower - entries.begin())};
        const int upper_index{static_cast<int>(upper - entries.begin())};
        const bool in_model{lower != upper};
        const AddressTableEntry::Type new_type{TypeFromPurpose(purpose)};

        switch (status) {
        case wallet::CT_NEW:
            if (in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model";
                break;
            }
            parent->beginInsertRows(QModelIndex(), lower_index, lower_index);
            entries.insert(lower_index, AddressTableEntry{new_type, label, address});
            parent->endInsertRows();
            break;
        case wallet::CT_UPDATED:
            if (!in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model";
                break;
            }
            entries[lower_index].type = new_type;
            entries[lower_index].label = label;
            parent->emitDataChanged(lower_index);
            break;
        case wallet::CT_DELETED:
            if (!in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model";
                break;
            }
            parent->beginRemoveRows(QModelIndex(), lower_index, upper_index - 1);
            entries.erase(lower, upper);
            parent->endRemoveRows();
            break;
        default:
            break;
        }
    }

    int size() const { return static_cast<int>(entries.size()); }

    AddressTableEntry* index(int idx)
    {
        if (idx >= 0 && idx < size()) return &entries[idx];
        return nullptr;
    }
};

AddressTableModel::AddressTableModel(WalletModel* parent, bool pk_hash_only)
    : QAbstractTableModel(parent), walletModel{parent}, priv{std::make_unique<AddressTablePriv>(this)}
{
    columns << tr("Label") << tr("Address");
    priv->load(walletModel->wallet(), pk_hash_only);
}

AddressTableModel::~AddressTableModel() = default;

int AddressTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return priv->size();
}

int AddressTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    return static_cast<int>(columns.size());
}

QVariant AddressTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return QVariant();
    const auto* rec{static_cast<const AddressTableEntry*>(index.internalPointer())};
    const auto column{static_cast<ColumnIndex>(index.column())};

    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        switch (column) {
        case Label:
            if (rec->label.isEmpty() && role == Qt::DisplayRole) return tr("(no label)");
            return rec->label;
        case Address:
            return rec->address;
        }
        assert(false);
    } else if (role == Qt::FontRole) {
        switch (column) {
        case Label:
            return QFont();
        case Address:
            return GUIUtil::fixedPitchFont();
        }
        assert(false);
    } else if (role == TypeRole) {
        switch (rec->type) {
        case AddressTableEntry::Sending: return Send;
        case AddressTableEntry::Receiving: return Receive;
        case AddressTableEntry::Hidden: return QVariant();
        }
    }
    return QVariant();
}

bool AddressTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid()) return false;
    editStatus = OK;
    if (role != Qt::EditRole) return false;

    // A write made here comes back as a notification inside the wallet call
    // and may move the cached rows: copy what is needed first.
    const auto* rec{static_cast<const AddressTableEntry*>(index.internalPointer())};
    const AddressTableEntry::Type type{rec->type};
    const QString cached_label{rec->label};
    const CTxDestination curAddress{DecodeDestination(rec->address.toStdString())};
    interfaces::Wallet& wallet{walletModel->wallet()};

    if (index.column() == Label) {
        if (cached_label == value.toString()) {
            editStatus = NO_CHANGE;
            return false;
        }
        if (!wallet.setAddressBook(curAddress, value.toString().toStdString(),
                                   type == AddressTableEntry::Sending ? wallet::AddressPurpose::SEND
                                                                      : wallet::AddressPurpose::RECEIVE)) {
            editStatus = WRITE_FAILED;
            return false;
        }
        return true;
    }
    if (index.column() == Address) {
        const CTxDestination newAddress{DecodeDestination(value.toString().toStdString())};
        if (std::holds_alternative<CNoDestination>(newAddress)) {
            editStatus = INVALID_ADDRESS;
            return false;
        }
        if (newAddress == curAddress) {
            editStatus = NO_CHANGE;
            return false;
        }
        if (wallet.getAddress(newAddress, /*name=*/nullptr, /*purpose=*/nullptr)) {
            editStatus = DUPLICATE_ADDRESS;
            return false;
        }
        if (type == AddressTableEntry::Sending) {
            // New entry first: a crash in between leaves both, never neither.
            if (!wallet.setAddressBook(newAddress, cached_label.toStdString(), wallet::AddressPurpose::SEND)) {
                editStatus = WRITE_FAILED;
                return false;
            }
            if (!wallet.delAddressBook(curAddress)) {
                editStatus = WRITE_FAILED;
                return false;
            }
        }
        return true;
    }
    return true;
}

QVariant AddressTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns.size()) {
        return columns[section];
    }
    return QVariant();
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto* rec{static_cast<const AddressTableEntry*>(index.internalPointer())};
    Qt::ItemFlags retval{Qt::ItemIsSelectable | Qt::ItemIsEnabled};
    if (rec->type == AddressTableEntry::Sending ||
        (rec->type == AddressTableEntry::Receiving && index.column() == Label)) {
        retval |= Qt::ItemIsEditable;
    }
    return retval;
}

QModelIndex AddressTableModel::index(int row, int column, const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    AddressTableEntry* data{priv->index(row)};
    if (data) return createIndex(row, column, data);
    return QModelIndex();
}

void AddressTableModel::updateEntry(const QString& address, const QString& label, bool isMine,
                                    wallet::AddressPurpose purpose, int status)
{
    Q_UNUSED(isMine);
    priv->updateEntry(address, label, purpose, status);
}

QString AddressTableModel::addRow(const QString& type, const QString& label, const QString& address,
                                  OutputType address_type)
{
    const std::string strLabel{label.toStdString()};
    std::string strAddress{address.toStdString()};
    editStatus = OK;
    interfaces::Wallet& wallet{walletModel->wallet()};

    if (type == Send) {
        if (!walletModel->validateAddress(address)) {
            editStatus = INVALID_ADDRESS;
            return QString();
        }
        const CTxDestination dest{DecodeDestination(strAddress)};
        if (wallet.getAddress(dest, /*name=*/nullptr, /*purpose=*/nullptr)) {
            editStatus = DUPLICATE_ADDRESS;
            return QString();
        }
        if (!wallet.setAddressBook(dest, strLabel, wallet::AddressPurpose::SEND)) {
            editStatus = WRITE_FAILED;
            return QString();
        }
    } else if (type == Receive) {
        auto op_dest{wallet.getNewDestination(address_type, strLabel)};
        if (!op_dest) {
            const WalletModel::UnlockContext ctx{walletModel->requestUnlock()};
            if (!ctx.isValid()) {
                editStatus = UNLOCK_FAILED;
                return QString();
            }
            op_dest = wallet.getNewDestination(address_type, strLabel);
            if (!op_dest) {
                editStatus = KEY_GENERATION_FAILED;
                return QString();
            }
        }
        strAddress = EncodeDestination(*op_dest);
    } else {
        return QString();
    }
    return QString::fromStdString(strAddress);
}

bool AddressTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    Q_UNUSED(parent);
    const AddressTableEntry* rec{priv->index(row)};
    if (count != 1 || !rec || rec->type == AddressTableEntry::Receiving) return false;
    walletModel->wallet().delAddressBook(DecodeDestination(rec->address.toStdString()));
    return true;
}

QString AddressTableModel::labelForAddress(const QString& address) const
{
    std::string name;
    if (getAddressData(address, &name, /*purpose=*/nullptr)) return QString::fromStdString(name);
    return QString();
}

std::optional<wallet::AddressPurpose> AddressTableModel::purposeForAddress(const QString& address) const
{
    wallet::AddressPurpose purpose;
    if (getAddressData(address, /*name=*/nullptr, &purpose)) return purpose;
    return std::nullopt;
}

bool AddressTableModel::getAddressData(const QString& address, std::string* name,
                                       wallet::AddressPurpose* purpose) const
{
    const CTxDestination destination{DecodeDestination(address.toStdString())};
    return walletModel->wallet().getAddress(destination, name, purpose);
}

int AddressTableModel::lookupAddress(const QString& address) const
{
    const QModelIndexList lst{match(index(0, Address, QModelIndex()), Qt::EditRole, address, 1, Qt::MatchExactly)};
    if (lst.isEmpty()) return -1;
    return lst.at(0).row();
}

OutputType AddressTableModel::GetDefaultAddressType() const { return walletModel->wallet().getDefaultAddressType(); }

void AddressTableModel::emitDataChanged(int idx)
{
    Q_EMIT dataChanged(index(idx, 0, QModelIndex()), index(idx, static_cast<int>(columns.length()) - 1, QModelIndex()));
}

QString AddressTableModel::GetWalletDisplayName() const { return walletModel->getDisplayName(); }
