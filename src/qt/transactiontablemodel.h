// The transaction history of one wallet as a table: one row per
// TransactionRecord, loaded once from the wallet and kept current by its
// transaction notifications. Owned by the wallet model.
// Threads: everything runs on the GUI thread except the two wallet handlers,
// which run on the wallet's notification thread and only queue or post
// calls; the rows are changed only on the GUI thread.
#ifndef VELTRIX_QT_TRANSACTIONTABLEMODEL_H
#define VELTRIX_QT_TRANSACTIONTABLEMODEL_H

#include <qt/veltrixunits.h>
#include <util/transaction_identifier.h>

#include <QAbstractTableModel>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class PlatformStyle;
class TransactionRecord;
class TransactionTablePriv;
class WalletModel;
namespace interfaces {
class Handler;
} // namespace interfaces

class TransactionTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    // Loads the rows; an exception from the wallet leaves no subscription
    // behind and passes on.
    explicit TransactionTableModel(const PlatformStyle* platform_style, WalletModel* parent);
    ~TransactionTableModel() override;

    enum ColumnIndex {
        StatusColumn = 0,
        DateColumn = 1,
        TypeColumn = 2,
        AddressColumn = 3,
        AmountColumn = 4,
    };

    enum RoleIndex {
        TypeRole = Qt::UserRole,
        DateRole,
        DetailsHtmlRole,
        AddressRole,
        LabelRole,
        AmountRole,
        TxIdRole,
        TxHexRole,
        PlainTextRole,
        ConfirmedRole,
        FormattedAmountRole,
        StatusRole,
        RawDecorationRole,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Refreshes the row's status when the table's tip moved or the wallet
    // reported a change, without waiting for the wallet's lock.
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    // The first column of every row of one transaction, in row order: what
    // a match on TxIdRole finds, by binary search instead of a scan.
    QModelIndexList rowsOfTransaction(const Txid& hash) const;

    // The date column's Qt::EditRole text of a row, packed into 32 bytes: a
    // sort reads two of them per comparison, so their size sets its speed.
    // The text holds only digits and dashes, two to a byte, coded so that
    // comparing the bytes orders them as comparing the texts does (a text
    // that ends reads as below any character).
    struct DateSortKey {
        static constexpr size_t kMaxLength{62};
        // Nibbles: 0 the end, 1 '-', 2 to 11 the digits.
        std::array<uint8_t, kMaxLength / 2> packed{};
        // 0: not made yet.
        uint8_t made{0};

        // text: at most kMaxLength digits and dashes.
        static DateSortKey FromText(const QString& text);
        QString toString() const;
        friend bool operator<(const DateSortKey& a, const DateSortKey& b) { return a.packed < b.packed; }
    };
    // row must be valid.
    const DateSortKey& dateSortKey(int row) const;

    bool processingQueuedTransactions() const { return m_processing_queued; }

public Q_SLOTS:
    // hash: 64 hex digits, as the model posts them.
    void updateTransaction(const QString& hash, int status, bool show_transaction);
    // Moves the table's tip to the node's and announces every row's status.
    void updateConfirmations();
    void updateDisplayUnit();
    void updateAmountColumnTitle();
    void setProcessingQueuedTransactions(bool value) { m_processing_queued = value; }

private:
    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();

    QString lookupAddress(const std::string& address, bool tooltip) const;
    QString formatTxStatus(const TransactionRecord* wtx) const;
    QString formatTxDate(const TransactionRecord* wtx) const;
    QString formatTxType(const TransactionRecord* wtx) const;
    QString formatTxToAddress(const TransactionRecord* wtx, bool tooltip) const;
    QString formatTxAmount(const TransactionRecord* wtx, bool show_unconfirmed,
                           VeltrixUnits::SeparatorStyle separators) const;
    QString formatTooltip(const TransactionRecord* rec) const;
    QVariant txStatusDecoration(const TransactionRecord* wtx) const;
    QVariant txAddressDecoration(const TransactionRecord* wtx) const;
    QVariant addressColor(const TransactionRecord* wtx) const;
    VeltrixUnit displayUnit() const;

    WalletModel* m_wallet_model;
    std::unique_ptr<interfaces::Handler> m_handler_transaction_changed;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    QStringList m_columns;
    std::unique_ptr<TransactionTablePriv> m_priv;
    bool m_processing_queued{false};
    const PlatformStyle* m_platform_style;

    friend class TransactionTablePriv;
};

#endif // VELTRIX_QT_TRANSACTIONTABLEMODEL_H
