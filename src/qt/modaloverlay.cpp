/*
 * Covers its parent widget with a panel that reports how far the block chain has synced. tipUpdate
 * keeps a history of progress samples and derives speed and time left from it, while
 * setKnownBestHeight records the best header, which decides whether a count of remaining blocks
 * can be shown at all. showHide slides the panel in and out, and layerIsVisible and userClosed
 * keep an automatic request from bringing it back after the user has closed it. The event filter
 * keeps the panel fitted to the parent and on top.
 */
#include <qt/modaloverlay.h>

#include <chainparams.h>
#include <qt/guiutil.h>

#include <QCoreApplication>
#include <QEasingCurve>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <limits>

namespace {
// Serves Form as well, which is no QObject and has no tr of its own.
QString Tr(const char* text) { return QCoreApplication::translate("ModalOverlay", text); }
} // namespace

// Pointers to widgets that their Qt parents own: a dimmed backdrop filling the overlay, with a
// light card inside it.
struct ModalOverlay::Form {
    QWidget* bgWidget;
    QWidget* contentWidget;
    QPushButton* warningIcon;
    QLabel* infoText;
    QLabel* infoTextStrong;
    QLabel* numberOfBlocksLeft;
    QLabel* newestBlockDate;
    QLabel* percentageProgress;
    QLabel* progressIncreasePerH;
    QLabel* expectedTimeLeft;
    QPushButton* closeButton;

    explicit Form(QWidget* overlay)
    {
        overlay->setWindowTitle(Tr("Form"));
        overlay->resize(640, 385);
        auto* outer{new QVBoxLayout(overlay)};
        outer->setContentsMargins(0, 0, 0, 0);
        bgWidget = new QWidget(overlay);
        bgWidget->setObjectName("bgWidget");
        bgWidget->setStyleSheet("#bgWidget { background: rgba(0,0,0,220); }");
        outer->addWidget(bgWidget);
        auto* bg_layout{new QVBoxLayout(bgWidget)};
        bg_layout->setContentsMargins(60, 60, 60, 60);
        contentWidget = new QWidget(bgWidget);
        contentWidget->setObjectName("contentWidget");
        contentWidget->setStyleSheet("#contentWidget { background: rgba(255,255,255,240); border-radius: 6px; }\n\n"
                                     "QLabel { color: rgb(40,40,40);  }");
        bg_layout->addWidget(contentWidget);
        auto* content{new QVBoxLayout(contentWidget)};
        content->setContentsMargins(10, 10, 10, 10);

        auto* top{new QHBoxLayout()};
        warningIcon = new QPushButton(contentWidget);
        warningIcon->setObjectName("warningIcon");
        warningIcon->setFlat(true);
        QIcon icon;
        icon.addFile(":/icons/warning", QSize(), QIcon::Normal, QIcon::Off);
        icon.addFile(":/icons/warning", QSize(), QIcon::Disabled, QIcon::Off);
        warningIcon->setIcon(icon);
        warningIcon->setIconSize(QSize(48, 48));
        top->addWidget(warningIcon, 0, Qt::AlignTop);
        auto* texts{new QVBoxLayout()};
        infoText = new QLabel(
            Tr("Recent transactions may not yet be visible, and therefore your wallet's balance might be incorrect. "
               "This information will be correct once your wallet has finished synchronizing with the veltrix "
               "network, as detailed below."),
            contentWidget);
        infoText->setObjectName("infoText");
        infoTextStrong = new QLabel(
            Tr("Attempting to spend veltrixs that are affected by not-yet-displayed transactions will not be "
               "accepted by the network."),
            contentWidget);
        infoTextStrong->setObjectName("infoTextStrong");
        QFont bold{infoTextStrong->font()};
        bold.setWeight(QFont::Bold);
        infoTextStrong->setFont(bold);
        for (QLabel* label : {infoText, infoTextStrong}) {
            label->setTextFormat(Qt::RichText);
            label->setWordWrap(true);
            texts->addWidget(label);
        }
        top->addLayout(texts, 1);
        content->addLayout(top);

        auto* form{new QFormLayout()};
        // Adds a bold caption with its value label and returns the value label, so that later
        // updates can rewrite it. The caption is translated here, while value_text must come ready
        // to show.
        const auto row{[&](const char* label_name, const char* label_text, const char* value_name,
                           const QString& value_text) {
            auto* label{new QLabel(Tr(label_text), contentWidget)};
            label->setObjectName(label_name);
            QFont f{label->font()};
            f.setWeight(QFont::Bold);
            label->setFont(f);
            auto* value{new QLabel(value_text, contentWidget)};
            value->setObjectName(value_name);
            form->addRow(label, value);
            return value;
        }};
        numberOfBlocksLeft = row("labelNumberOfBlocksLeft", "Number of blocks left", "numberOfBlocksLeft",
                                 Tr("Unknown…"));
        newestBlockDate = row("labelLastBlockTime", "Last block time", "newestBlockDate", Tr("Unknown…"));
        percentageProgress = row("labelSyncDone", "Progress", "percentageProgress", "~");
        progressIncreasePerH = row("labelProgressIncrease", "Progress increase per hour", "progressIncreasePerH",
                                   Tr("calculating…"));
        expectedTimeLeft = row("labelEstimatedTimeLeft", "Estimated time left until synced", "expectedTimeLeft",
                               Tr("calculating…"));
        content->addLayout(form);
        content->addStretch(1);

        auto* bottom{new QHBoxLayout()};
        bottom->addStretch(1);
        closeButton = new QPushButton(Tr("Hide"), contentWidget);
        closeButton->setObjectName("closeButton");
        // Lets the keyboard close the panel.
        closeButton->setShortcut(QKeySequence(Tr("Esc")));
        closeButton->setFocusPolicy(Qt::StrongFocus);
        closeButton->setDefault(true);
        bottom->addWidget(closeButton);
        content->addLayout(bottom);
    }
};

ModalOverlay::ModalOverlay(bool enable_wallet, QWidget* parent)
    : QWidget(parent), ui{std::make_unique<Form>(this)}
{
    connect(ui->closeButton, &QPushButton::clicked, this, &ModalOverlay::closeClicked);
    // Watching the parent is how the overlay learns of size changes and new children.
    if (parent) {
        parent->installEventFilter(this);
        raise();
    }
    ui->closeButton->installEventFilter(this);
    blockProcessTime.clear();
    setVisible(false);
    // Without a wallet there is no balance to warn about, so the second label carries a general
    // sync note instead.
    if (!enable_wallet) {
        ui->infoText->setVisible(false);
        ui->infoTextStrong->setText(Tr("%1 is currently syncing.  It will download headers and blocks from peers "
                                       "and validate them until reaching the tip of the block chain.")
                                        .arg("Veltrix"));
    }
    // The slide moves the whole widget through its pos property, between y 0 and y equal to its
    // height.
    m_animation.setTargetObject(this);
    m_animation.setPropertyName("pos");
    m_animation.setDuration(300);
    m_animation.setEasingCurve(QEasingCurve::OutQuad);
}

// Defaulted here, where Form is a complete type that unique_ptr can delete.
ModalOverlay::~ModalOverlay() = default;

// Watches without consuming: the events go on to the base class.
bool ModalOverlay::eventFilter(QObject* obj, QEvent* ev)
{
    if (obj == parent()) {
        if (ev->type() == QEvent::Resize) {
            const QResizeEvent* rev{static_cast<QResizeEvent*>(ev)};
            resize(rev->size());
            // A hidden panel is parked just below the parent's visible area, using the height set
            // by the resize above.
            if (!layerIsVisible) setGeometry(0, height(), width(), height());
            // After a hide the end point must follow the new height: a slide due to end at 400
            // ends at 600 if the parent grows to that, or part of the panel would stay in view. An
            // end value not yet set reads as 0 and is left alone.
            if (m_animation.endValue().toPoint().y() > 0) m_animation.setEndValue(QPoint(0, height()));
        } else if (ev->type() == QEvent::ChildAdded) {
            // A new child is stacked above its siblings and would cover the panel.
            raise();
        }
    }
    if (obj == ui->closeButton && ev->type() == QEvent::FocusOut && layerIsVisible) {
        // Takes the focus back, so that keys do not go to the widgets underneath.
        ui->closeButton->setFocus(Qt::OtherFocusReason);
    }
    return QWidget::eventFilter(obj, ev);
}

// Moves the event filter along when the panel gets another parent. parent() is still the old one
// at the first event and already the new one at the second.
bool ModalOverlay::event(QEvent* ev)
{
    if (ev->type() == QEvent::ParentAboutToChange) {
        if (parent()) parent()->removeEventFilter(this);
    } else if (ev->type() == QEvent::ParentChange) {
        if (parent()) {
            parent()->installEventFilter(this);
            raise();
        }
    }
    return QWidget::event(ev);
}

// Estimates from the age of a header how many are still to come. With a spacing of 600 seconds, a
// header one day old gives 86400 / 600 = 144.
int64_t ModalOverlay::estimatedHeadersLeft(const QDateTime& header_time) const
{
    const int64_t spacing{Params().GetConsensus().nPowTargetSpacing};
    return static_cast<int>(header_time.secsTo(m_clock()) / spacing);
}

// Extends the recent speed in a straight line: at p 0.5, a gain of 0.01 in 60000 ms leaves 0.5 /
// 0.01 * 60000 = 3000000 ms. The caller shows a negative result as unknown.
int64_t ModalOverlay::RemainingMsec(double p, double delta_progress, int64_t delta_ms)
{
    // Written as a negation so that NaN is turned away too, like the test against -limit further
    // down.
    if (!(delta_progress > 0)) return -1;
    const double remaining{(1 - p) / delta_progress * static_cast<double>(delta_ms)};
    // 2^63 is the first double past the range; a tiny step gives a huge
    // quotient, which must not reach the conversion.
    constexpr double limit{9223372036854775808.0};
    if (remaining >= limit) return std::numeric_limits<int64_t>::max();
    if (!(remaining > -limit)) return -1;
    return static_cast<int64_t>(remaining);
}

void ModalOverlay::tipUpdate(int count, const QDateTime& blockDate, double nVerificationProgress)
{
    const int64_t now{m_clock().toMSecsSinceEpoch()};
    // Newest first, so the back holds the oldest sample.
    blockProcessTime.insert(blockProcessTime.begin(), {now, nVerificationProgress});
    if (blockProcessTime.size() >= 2) {
        auto picked{blockProcessTime.back()};
        // Takes the newest sample more than 500 seconds old, or the oldest there is if none
        // qualifies. With samples 200, 510 and 900 seconds old it takes the one at 510.
        for (size_t i{1}; i < blockProcessTime.size(); ++i) {
            if (blockProcessTime[i].first < now - 500000) {
                picked = blockProcessTime[i];
                break;
            }
        }
        const double delta_progress{blockProcessTime[0].second - picked.second};
        const int64_t delta_ms{blockProcessTime[0].first - picked.first};
        double per_hour{0};
        int64_t remaining{-1};
        if (delta_progress > 0) {
            // From a fraction per millisecond to percent per hour: 0.001 in 600000 ms gives 0.60%.
            per_hour = delta_progress / static_cast<double>(delta_ms) * 1000 * 3600 * 100;
            remaining = RemainingMsec(nVerificationProgress, delta_progress, delta_ms);
        }
        ui->progressIncreasePerH->setText(QString::number(per_hour, 'f', 2) + "%");
        ui->expectedTimeLeft->setText(remaining >= 0
                                          ? GUIUtil::formatNiceTimeOffset(static_cast<int64_t>(remaining / 1000.0))
                                          : QCoreApplication::translate("QObject", "unknown"));
        // Drops the oldest samples from the back, so the history stays bounded.
        if (blockProcessTime.size() > 5000) blockProcessTime.resize(5000);
    }
    ui->newestBlockDate->setText(blockDate.toString());
    ui->percentageProgress->setText(QString::number(nVerificationProgress * 100, 'f', 2) + "%");
    if (bestHeaderDate.isValid()) {
        // An old best header, or one below the tip, means the end of the chain is not known yet,
        // so no block count is possible. With a 600 second spacing, more than 23 means a header at
        // least four hours old.
        if (estimatedHeadersLeft(bestHeaderDate) > 23 || bestHeaderHeight < count) {
            UpdateHeaderSyncLabel();
            // Must come after the estimate set above, which it replaces.
            ui->expectedTimeLeft->setText(Tr("Unknown…"));
        } else {
            ui->numberOfBlocksLeft->setText(QString::number(bestHeaderHeight - count));
        }
    }
}

// Presync heights change only the label and are not stored as the best header. Otherwise only a
// greater height counts; an equal or lower one is ignored.
void ModalOverlay::setKnownBestHeight(int count, const QDateTime& blockDate, bool presync)
{
    if (presync) {
        UpdateHeaderPresyncLabel(count, blockDate);
        return;
    }
    if (count > bestHeaderHeight) {
        bestHeaderHeight = count;
        bestHeaderDate = blockDate;
        UpdateHeaderSyncLabel();
    }
}

// Shows the known headers as a share of the expected total: 600000 known and 200000 estimated to
// come give 75.0%.
void ModalOverlay::UpdateHeaderSyncLabel()
{
    const int64_t est{estimatedHeadersLeft(bestHeaderDate)};
    ui->numberOfBlocksLeft->setText(Tr("Unknown. Syncing Headers (%1, %2%)…")
                                        .arg(bestHeaderHeight)
                                        .arg(QString::number(100.0 / static_cast<double>(bestHeaderHeight + est) *
                                                                 bestHeaderHeight,
                                                             'f', 1)));
}

// The same sum as for the header sync, but taken from the arguments and leaving the best header as
// it is.
void ModalOverlay::UpdateHeaderPresyncLabel(int height, const QDateTime& blockDate)
{
    const int64_t est{estimatedHeadersLeft(blockDate)};
    ui->numberOfBlocksLeft->setText(
        Tr("Unknown. Pre-syncing Headers (%1, %2%)…")
            .arg(height)
            .arg(QString::number(100.0 / static_cast<double>(height + est) * height, 'f', 1)));
}

// Passing the current visibility as hide reverses it, and userRequested lets the panel open even
// after a close. Closing it this way sets userClosed, as the button does.
void ModalOverlay::toggleVisibility()
{
    showHide(layerIsVisible, true);
    if (!layerIsVisible) userClosed = true;
}

// Does nothing if the panel is already in the wanted state, or if an automatic show follows a
// close by the user.
void ModalOverlay::showHide(bool hide, bool userRequested)
{
    if ((layerIsVisible && !hide) || (!layerIsVisible && hide) || (!hide && userClosed && !userRequested)) return;
    // Sent before layerIsVisible changes, so a directly connected receiver still finds the old
    // state.
    Q_EMIT triggered(hide);
    // Hiding only slides the widget out of view, so this matters for the first show after
    // construction.
    if (!isVisible() && !hide) setVisible(true);
    m_animation.setStartValue(QPoint(0, hide ? 0 : height()));
    m_animation.setEndValue(QPoint(0, hide ? height() : 0));
    // The animation is a member reused for each slide, so it must not be deleted when it stops.
    m_animation.start(QAbstractAnimation::KeepWhenStopped);
    layerIsVisible = !hide;
    if (!hide) ui->closeButton->setFocus(Qt::OtherFocusReason);
}

void ModalOverlay::closeClicked()
{
    showHide(true);
    userClosed = true;
}
