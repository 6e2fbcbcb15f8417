// ModalOverlay: the translucent panel over the main window's central area
// while the node catches up. It shows the blocks left (or the header
// progress), the last block's time, the verification progress, the gain per
// hour and the time left, estimated from its own history of (time, progress)
// samples. It slides in and out over its parent and follows the parent's
// size. GUI thread only.
#ifndef VELTRIX_QT_MODALOVERLAY_H
#define VELTRIX_QT_MODALOVERLAY_H

#include <QDateTime>
#include <QPropertyAnimation>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;

class ModalOverlay : public QWidget
{
    Q_OBJECT

public:
    explicit ModalOverlay(bool enable_wallet, QWidget* parent);
    ~ModalOverlay() override;

    void tipUpdate(int count, const QDateTime& blockDate, double nVerificationProgress);
    void setKnownBestHeight(int count, const QDateTime& blockDate, bool presync);
    bool isLayerVisible() const { return layerIsVisible; }

    // The clock of the estimates; tests set their own.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }
    size_t sampleCount() const { return blockProcessTime.size(); }
    const QPropertyAnimation& animation() const { return m_animation; }

    // The time left in milliseconds for progress p after a gain of
    // delta_progress over delta_ms, clamped to the 64-bit range; -1 when
    // nothing was gained.
    static int64_t RemainingMsec(double p, double delta_progress, int64_t delta_ms);

public Q_SLOTS:
    void toggleVisibility();
    // hide: slide out; userRequested: also when the user closed it.
    void showHide(bool hide = false, bool userRequested = false);
    void closeClicked();

Q_SIGNALS:
    void triggered(bool hidden);

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    bool event(QEvent* ev) override;

private:
    struct Form;
    int64_t estimatedHeadersLeft(const QDateTime& header_time) const;
    void UpdateHeaderSyncLabel();
    void UpdateHeaderPresyncLabel(int height, const QDateTime& blockDate);

    std::unique_ptr<Form> ui;
    int bestHeaderHeight{0};
    QDateTime bestHeaderDate;
    // Newest first: (milliseconds since the epoch, verification progress).
    std::vector<std::pair<int64_t, double>> blockProcessTime;
    bool layerIsVisible{false};
    bool userClosed{false};
    QPropertyAnimation m_animation;
    Clock m_clock{[] { return QDateTime::currentDateTime(); }};
};

#endif // VELTRIX_QT_MODALOVERLAY_H
