// The synchronisation overlay above the main window's central widget. For
// now it stays hidden and inert: it takes the tip updates and never slides
// in, so it never emits triggered.
#ifndef VELTRIX_QT_MODALOVERLAY_H
#define VELTRIX_QT_MODALOVERLAY_H

#include <QDateTime>
#include <QWidget>

class ModalOverlay : public QWidget
{
    Q_OBJECT

public:
    explicit ModalOverlay(bool enable_wallet, QWidget* parent);

    void tipUpdate(int count, const QDateTime& blockDate, double nVerificationProgress);
    void setKnownBestHeight(int count, const QDateTime& blockDate, bool presync);
    bool isLayerVisible() const { return layerIsVisible; }

public Q_SLOTS:
    void toggleVisibility();
    // hide: slide out; userRequested: also when the user closed it.
    void showHide(bool hide = false, bool userRequested = false);
    void closeClicked();

Q_SIGNALS:
    void triggered(bool hidden);

private:
    bool layerIsVisible{false};
};

#endif // VELTRIX_QT_MODALOVERLAY_H
