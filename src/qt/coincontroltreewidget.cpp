#include <qt/coincontroltreewidget.h>

#include <qt/coincontroldialog.h>

#include <QDialog>
#include <QKeyEvent>

CoinControlTreeWidget::CoinControlTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

void CoinControlTreeWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space) {
        event->ignore();
        if (QTreeWidgetItem* item{currentItem()}) {
            const int col{CoinControlDialog::ColumnCheckbox};
            item->setCheckState(col, item->checkState(col) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    } else if (event->key() == Qt::Key_Escape) {
        // Taken here: passed on, the dialog's own Escape would turn the
        // accepted end into a rejected one.
        event->accept();
        if (auto* dialog{qobject_cast<QDialog*>(window())}) dialog->done(QDialog::Accepted);
    } else {
        QTreeWidget::keyPressEvent(event);
    }
}
