// The GUI's cached, sorted copy of one wallet's address book: one row per
// labelled entry, columns label and address. The cache changes only through
// the wallet's notifications (updateEntry); every edit goes to the wallet.
// GUI thread only.
#ifndef VELTRIX_QT_ADDRESSTABLEMODEL_H
#define VELTRIX_QT_ADDRESSTABLEMODEL_H

#include <outputtype.h>

#include <QAbstractTableModel>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

class AddressTablePriv;
class WalletModel;
namespace wallet {
enum class AddressPurpose;
} // namespace wallet

class AddressTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit AddressTableModel(WalletModel* parent, bool pk_hash_only = false);
    ~AddressTableModel() override;

    enum ColumnIndex {
        Label = 0,
        Address = 1,
    };

    enum RoleIndex {
        TypeRole = Qt::UserRole,
    };

    enum EditStatus {
        OK = 0,
        NO_CHANGE = 1,
        INVALID_ADDRESS = 2,
        DUPLICATE_ADDRESS = 3,
        UNLOCK_FAILED = 4,
        KEY_GENERATION_FAILED = 5,
        // The wallet refused to store the change.
        WRITE_FAILED = 6,
    };

    static const QString Send;
    static const QString Receive;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The stored or created address; empty on failure (see getEditStatus).
    QString addRow(const QString& type, const QString& label, const QString& address, OutputType address_type);
    // Row of the address, -1 when absent.
    int lookupAddress(const QString& address) const;
    // Both ask the wallet, not the cache.
    QString labelForAddress(const QString& address) const;
    std::optional<wallet::AddressPurpose> purposeForAddress(const QString& address) const;

    EditStatus getEditStatus() const { return editStatus; }
    OutputType GetDefaultAddressType() const;
    QString GetWalletDisplayName() const;

    void emitDataChanged(int index);

public Q_SLOTS:
    void updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose,
                     int status);

private:
    bool getAddressData(const QString& address, std::string* name, wallet::AddressPurpose* purpose) const;

    WalletModel* const walletModel;
    std::unique_ptr<AddressTablePriv> priv;
    QStringList columns;
    EditStatus editStatus{OK};

    friend class AddressTablePriv;
};

#endif // VELTRIX_QT_ADDRESSTABLEMODEL_H
