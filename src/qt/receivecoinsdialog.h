// The receive page of one wallet: a form for an optional label, amount,
// message and the address type, the button that has the wallet make a new
// receiving address and shows its payment request in a window of its own,
// and the list of the wallet's earlier requests with show, remove and copy
// actions. Embedded in the wallet view; Escape and Enter never close it.
// GUI thread only.
#ifndef VELTRIX_QT_RECEIVECOINSDIALOG_H
#define VELTRIX_QT_RECEIVECOINSDIALOG_H

#include <QDialog>
#include <QItemSelection>
#include <QModelIndex>
#include <QPoint>

class PlatformStyle;
class SendCoinsRecipient;
class WalletModel;

QT_BEGIN_NAMESPACE
class QAction;
class QMenu;
QT_END_NAMESPACE

namespace Ui {
class ReceiveCoinsDialog;
}

class ReceiveCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveCoinsDialog(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    // Saves the request table's header layout.
    ~ReceiveCoinsDialog() override;

    // Once, right after construction.
    void setModel(WalletModel* model);

public Q_SLOTS:
    void clear();
    void reject() override;
    void accept() override;

private Q_SLOTS:
    void on_receiveButton_clicked();
    void on_showRequestButton_clicked();
    void on_removeRequestButton_clicked();
    void on_recentRequestsView_doubleClicked(const QModelIndex& index);
    void recentRequestsView_selectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void updateDisplayUnit();
    void showMenu(const QPoint& point);
    void copyURI();
    void copyAddress();
    void copyLabel();
    void copyMessage();
    void copyAmount();

private:
    QModelIndex firstSelectedRow();
    // The request of the first selected row; null without one.
    const SendCoinsRecipient* selectedRecipient();
    void copyColumn(int column);
    // Each request window is a child of the page, deleted when closed.
    void showRequest(const SendCoinsRecipient& recipient);
    void restoreHeaderState();
    void updateReceiveButton();

    Ui::ReceiveCoinsDialog* ui;
    WalletModel* model{nullptr};
    QMenu* contextMenu;
    QAction* copyLabelAction;
    QAction* copyMessageAction;
    QAction* copyAmountAction;
    const PlatformStyle* platformStyle;
};

#endif // VELTRIX_QT_RECEIVECOINSDIALOG_H
