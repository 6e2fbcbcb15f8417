// The window in which the user picks by hand the outputs that fund the send
// page's next transaction, locks and unlocks outputs, and sees what the picked
// inputs add up to. It edits the send page's CCoinControl in place; nothing is
// handed back on close. The wallet model is held through a guarded pointer:
// when the model goes the dialog closes and from then on never touches the
// coin control again (the page that owns it may be gone too).
//
// updateSummaryLabels is the one computation of the summary figures, shared
// with the send page, which fills recipientAmounts and fRecipientPaysFee
// before each of its calls. It throws std::runtime_error for an input it
// cannot size ("Trying to spend future segwit version script") before it has
// written any label; callers catch it. GUI thread only, the statics too.
#ifndef VELTRIX_QT_COINCONTROLDIALOG_H
#define VELTRIX_QT_COINCONTROLDIALOG_H

#include <consensus/amount.h>

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QTreeWidgetItem>

#include <memory>

class CoinControlTreeWidget;
class PlatformStyle;
class QAbstractButton;
class QAction;
class QEvent;
class QMenu;
class QPoint;
class WalletModel;
namespace wallet {
class CCoinControl;
} // namespace wallet

// One row of the tree: amount, date and confirmations sort by the number held
// under Qt::UserRole, the other columns by their text.
class CCoinControlWidgetItem : public QTreeWidgetItem
{
public:
    explicit CCoinControlWidgetItem(int type = Type) : QTreeWidgetItem(type) {}
    explicit CCoinControlWidgetItem(QTreeWidget* parent, int type = Type) : QTreeWidgetItem(parent, type) {}
    explicit CCoinControlWidgetItem(QTreeWidgetItem* parent, int type = Type) : QTreeWidgetItem(parent, type) {}

    bool operator<(const QTreeWidgetItem& other) const override;
};

class CoinControlDialog : public QDialog
{
    Q_OBJECT

public:
    enum Column {
        ColumnCheckbox = 0,
        ColumnAmount,
        ColumnLabel,
        ColumnAddress,
        ColumnDate,
        ColumnConfirmations,
    };
    // Roles on the address column of an output row.
    enum {
        OutpointTxidRole = Qt::UserRole,
        OutpointIndexRole,
    };

    explicit CoinControlDialog(wallet::CCoinControl& coin_control, WalletModel* model,
                               const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~CoinControlDialog() override;

    // Writes the summary figures of the selection into the labels of that
    // name below dialog; may unselect outputs found spent.
    static void updateSummaryLabels(wallet::CCoinControl& coin_control, WalletModel* model, QDialog* dialog);

    static QList<CAmount> recipientAmounts;
    static bool fRecipientPaysFee;

    void updateCoinTree();
    void sortCoinTree(int column, Qt::SortOrder order);

protected:
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void showMenu(const QPoint& point);
    void copyAmount();
    void copyLabel();
    void copyAddress();
    void copyTransactionOutpoint();
    void lockCoin();
    void unlockCoin();
    void clipboardQuantity();
    void clipboardAmount();
    void clipboardFee();
    void clipboardAfterFee();
    void clipboardBytes();
    void clipboardChange();
    void radioTreeMode(bool checked);
    void radioListMode(bool checked);
    void viewItemChanged(QTreeWidgetItem* item, int column);
    void headerSectionClicked(int logical_index);
    void buttonBoxClicked(QAbstractButton* button);
    void buttonSelectAllClicked();
    void updateLabelLocked();

private:
    struct Form;
    // The summary on this dialog; an input it cannot size leaves the labels
    // as they were and is logged.
    void updateSummary();

    std::unique_ptr<Form> ui;
    wallet::CCoinControl& m_coin_control;
    QPointer<WalletModel> model;
    const PlatformStyle* platformStyle;
    int sortColumn{ColumnAmount};
    Qt::SortOrder sortOrder{Qt::DescendingOrder};
    QMenu* contextMenu;
    QTreeWidgetItem* contextMenuItem{nullptr};
    QAction* copyTransactionOutpointAction;
    QAction* lockAction;
    QAction* unlockAction;
};

#endif // VELTRIX_QT_COINCONTROLDIALOG_H
