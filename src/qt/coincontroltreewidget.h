// The list of outputs in the coin control dialog. Space toggles the current
// row's check box (a partially checked group becomes checked), Escape ends
// the dialog as accepted, as OK does. GUI thread only.
#ifndef VELTRIX_QT_COINCONTROLTREEWIDGET_H
#define VELTRIX_QT_COINCONTROLTREEWIDGET_H

#include <QTreeWidget>

class QKeyEvent;

class CoinControlTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit CoinControlTreeWidget(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

#endif // VELTRIX_QT_COINCONTROLTREEWIDGET_H
