// The wallet's payment requests, made on the receive page and kept in the
// wallet as byte records that only this model writes and reads.
#ifndef VELTRIX_QT_RECENTREQUESTSTABLEMODEL_H
#define VELTRIX_QT_RECENTREQUESTSTABLEMODEL_H

#include <qt/sendcoinsrecipient.h>
#include <serialize.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QStringList>

#include <cstdint>
#include <string>

class WalletModel;

// One listed request. Stored as version, id, the creation time as 32 bits of
// seconds since the epoch, then the recipient's own stored form.
class ReceiveRequestRecord
{
public:
    int32_t version{1};
    int64_t id{0};
    QDateTime date;
    SendCoinsRecipient recipient;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, version);
        ::Serialize(s, id);
        ::Serialize(s, static_cast<uint32_t>(date.toSecsSinceEpoch()));
        ::Serialize(s, recipient);
    }

    // Field by field, so that a record cut short keeps what came before.
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, version);
        ::Unserialize(s, id);
        uint32_t secs;
        ::Unserialize(s, secs);
        date = QDateTime::fromSecsSinceEpoch(qint64{secs});
        ::Unserialize(s, recipient);
    }
};

// Whether a goes before b for one column and order.
class ReceiveRequestOrder
{
public:
    ReceiveRequestOrder(int column, Qt::SortOrder order) : column{column}, order{order} {}
    bool operator()(const ReceiveRequestRecord& a, const ReceiveRequestRecord& b) const;

private:
    int column;
    Qt::SortOrder order;
};

class RecentRequestsTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit RecentRequestsTableModel(WalletModel* parent);

    enum ColumnIndex {
        Date = 0,
        Label = 1,
        Message = 2,
        Amount = 3,
        NUMBER_OF_COLUMNS
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    const ReceiveRequestRecord& requestAt(int row) const { return list[row]; }
    void storeNewRequest(const SendCoinsRecipient& recipient);
    // One stored value. A value that does not decode is logged and skipped;
    // false then.
    bool loadRequest(const std::string& stored);
    int64_t highestRequestId() const { return nReceiveRequestsMaxId; }

public Q_SLOTS:
    void updateDisplayUnit();

private:
    void addNewRequest(const ReceiveRequestRecord& record);
    void updateAmountColumnTitle();
    QString amountColumnTitle() const;

    WalletModel* walletModel;
    QStringList columns;
    QList<ReceiveRequestRecord> list;
    int64_t nReceiveRequestsMaxId{0};
};

#endif // VELTRIX_QT_RECENTREQUESTSTABLEMODEL_H
