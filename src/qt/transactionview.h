// The transaction history page of one wallet: a row of filters (date, type,
// search text, minimum amount), a date-range row shown only for "Range…",
// and the wallet's transaction table through a filter proxy the view owns.
// Its context menu copies row data, opens details windows, bumps the fee of
// or abandons a transaction, edits the address label and opens configured
// explorer pages; the page exports the filtered rows to CSV. The wallet view
// owns it and sets its model once. Details windows have no parent: the view
// closes them when it is destroyed. GUI thread only.
#ifndef VELTRIX_QT_TRANSACTIONVIEW_H
#define VELTRIX_QT_TRANSACTIONVIEW_H

#include <util/transaction_identifier.h>

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QWidget>

#include <optional>
#include <utility>

class PlatformStyle;
class QAction;
class QComboBox;
class QDateTimeEdit;
class QFrame;
class QLineEdit;
class QMenu;
class QModelIndex;
class QTableView;
class QTimer;
class TransactionDescDialog;
class TransactionFilterProxy;
class WalletModel;

class TransactionView : public QWidget
{
    Q_OBJECT

public:
    explicit TransactionView(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~TransactionView() override;

    void setModel(WalletModel* model);

    // The data values of the date choice box.
    enum DateEnum {
        All,
        Today,
        ThisWeek,
        ThisMonth,
        LastMonth,
        ThisYear,
        Range,
    };

    using DateRange = std::pair<std::optional<QDateTime>, std::optional<QDateTime>>;
    // The range a date choice sets, for the given local date; Range takes
    // the editors' dates, the to-date included whole.
    static DateRange DateChoiceRange(int choice, const QDate& today, const QDate& range_from, const QDate& range_to);

    // Widths of the columns when no header state is stored.
    enum ColumnWidths {
        STATUS_COLUMN_WIDTH = 30,
        DATE_COLUMN_WIDTH = 120,
        TYPE_COLUMN_WIDTH = 113,
        AMOUNT_MINIMUM_COLUMN_WIDTH = 120,
        MINIMUM_COLUMN_WIDTH = 23,
    };

    // The settings key of the table's header state.
    static constexpr const char* HEADER_STATE_KEY{"TransactionViewHeaderState-2025"};

Q_SIGNALS:
    void doubleClicked(const QModelIndex& index);
    void message(const QString& title, const QString& message, unsigned int style);
    void bumpedFee(const Txid& txid);

private Q_SLOTS:
    void contextualMenu(const QPoint& point);
    void dateRangeChanged();
    void showDetails();
    void copyAddress();
    void editLabel();
    void copyLabel();
    void copyAmount();
    void copyTxID();
    void copyTxHex();
    void copyTxPlainText();
    void openThirdPartyTxUrl(QString url);
    void abandonTx();
    void bumpFee(bool checked);

public Q_SLOTS:
    void chooseDate(int idx);
    void chooseType(int idx);
    void changedAmount();
    void changedSearch();
    void exportClicked();
    void closeOpenedDialogs();
    void focusTransaction(const QModelIndex& index);
    void focusTransaction(const Txid& txid);

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    QWidget* createDateRangeWidget();
    // The first selected row's transaction id, if it parses.
    std::optional<Txid> selectedTxid() const;

    WalletModel* model{nullptr};
    TransactionFilterProxy* transactionProxyModel{nullptr};
    QTableView* transactionView{nullptr};

    QComboBox* dateWidget{nullptr};
    QComboBox* typeWidget{nullptr};
    QLineEdit* search_widget{nullptr};
    QLineEdit* amountWidget{nullptr};

    QMenu* contextMenu{nullptr};

    QFrame* dateRangeWidget{nullptr};
    QDateTimeEdit* dateFrom{nullptr};
    QDateTimeEdit* dateTo{nullptr};
    QAction* abandonAction{nullptr};
    QAction* bumpFeeAction{nullptr};
    QAction* copyAddressAction{nullptr};
    QAction* copyLabelAction{nullptr};

    const PlatformStyle* m_platform_style;

    QList<TransactionDescDialog*> m_opened_dialogs;
    QTimer* m_amount_typing_delay{nullptr};
    QTimer* m_search_typing_delay{nullptr};
};

#endif // VELTRIX_QT_TRANSACTIONVIEW_H
