// The synchronisation overlay: its estimates from the sample history, the
// header texts, the slide in and out, and its form.
#include "guitest.h"

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <util/chaintype.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Drives ModalOverlay through its public calls and reads the results back from its child labels,
// found by object name. Rig supplies a parent widget, an overlay and a clock the tests control;
// Rig::At feeds samples through tipUpdate as if they had arrived in the past. The estimate tests
// check label texts worked out from such samples, and the later ones follow the slide state
// through the triggered signal, the animation's end value and the geometry. The application object
// and the chain parameters must be set up before an overlay is built.
QString Text(const ModalOverlay& overlay, const char* name)
{
    const auto* label{overlay.findChild<QLabel*>(name)};
    EXPECT_NE(label, nullptr) << name;
    // EXPECT_NE records a failure but does not stop the test, so a missing label has to yield an
    // empty string here instead of a null dereference.
    return label ? label->text() : QString{};
}

// An overlay whose clock the test moves.
struct Rig {
    // Members are initialised in declaration order, not in the order written here: the application
    // comes first, then the clock values, the parent and last the overlay. Destruction runs
    // backwards, so the overlay leaves its parent before the parent goes and is not deleted as its
    // child.
    Rig() : overlay{true, &parent}
    {
        parent.resize(800, 600);
        // The lambda holds this Rig's address and reads now at each call, so changing now moves
        // the overlay's time. A Rig must therefore stay where it was built.
        overlay.setClock([this] { return now; });
    }
    // Sends one tip update with the clock set back secs_ago from base, then restores the clock.
    // The block date equals the sample time, so calls for one history must run oldest first.
    // Fractions count down to a millisecond: 0.001 becomes 1 ms.
    void At(double secs_ago, double progress, int height = 1)
    {
        const QDateTime saved{now};
        now = base.addMSecs(static_cast<int64_t>(-secs_ago * 1000));
        overlay.tipUpdate(height, now, progress);
        now = saved;
    }
    // Before any widget.
    const bool ready{[] {
        guitest::App();
        SelectParams(ChainType::REGTEST);
        return true;
    }()};
    const QDateTime base{QDateTime::fromSecsSinceEpoch(1'700'000'000)};
    QDateTime now{base};
    QWidget parent;
    ModalOverlay overlay;
};

// The rate is the gain since the compared sample, scaled to an hour. In the first case 0.01 in 100
// s gives 36% per hour, and the remaining 0.59 takes 5900 s; no sample is 500 s old there, so the
// oldest one serves.
TEST(OverlayTests, EstimatesFromTheSampleAboutFiveHundredSecondsOld)
{
    struct Case {
        std::vector<std::pair<double, double>> samples; // seconds ago, progress; oldest first
        QString per_hour;
        QString time_left;
    };
    const QString unknown{QCoreApplication::translate("QObject", "unknown")};
    const std::vector<Case> cases{
        {{{100, 0.40}, {0, 0.41}}, "36.00%", GUIUtil::formatNiceTimeOffset(5900)},
        // The 300 s sample is too young; the 600 s one is compared.
        {{{600, 0.25}, {300, 0.45}, {0, 0.50}}, "150.00%", GUIUtil::formatNiceTimeOffset(1200)},
        {{{100, 0.50}, {0, 0.50}}, "0.00%", unknown},
        {{{0, 0.50}}, "calculating…", "calculating…"},
        // A tiny gain: a very long time, never an overflowing conversion.
        {{{0.001, 0.0}, {0, 1e-18}}, "0.00%", GUIUtil::formatNiceTimeOffset(1'000'000'000'000'000)},
        {{{100, 0.0}, {0, 1e-18}}, "0.00%",
         GUIUtil::formatNiceTimeOffset(std::numeric_limits<int64_t>::max() / 1000)},
    };
    for (const Case& c : cases) {
        // A new Rig for each case keeps one history from leaking into the next.
        Rig rig;
        for (const auto& [ago, p] : c.samples) rig.At(ago, p);
        EXPECT_EQ(Text(rig.overlay, "progressIncreasePerH"), c.per_hour) << c.samples.size();
        EXPECT_EQ(Text(rig.overlay, "expectedTimeLeft"), c.time_left) << c.per_hour.toStdString();
        EXPECT_EQ(Text(rig.overlay, "percentageProgress"),
                  QString::number(c.samples.back().second * 100, 'f', 2) + "%");
    }
}

// The arguments are the progress, the gain and the milliseconds that gain took: 0.59 / 0.01 *
// 100000 is 5900000. Results beyond int64_t stop at its maximum, as 1e23 does, and a zero or
// negative gain returns -1.
TEST(OverlayTests, RemainingTimeIsClampedBeforeConversion)
{
    constexpr int64_t max{std::numeric_limits<int64_t>::max()};
    EXPECT_EQ(ModalOverlay::RemainingMsec(0.41, 0.01, 100000), 5900000);
    EXPECT_EQ(ModalOverlay::RemainingMsec(0.0, 1e-18, 100000), max);
    EXPECT_EQ(ModalOverlay::RemainingMsec(0.0, 1e-300, 1), max);
    EXPECT_EQ(ModalOverlay::RemainingMsec(0.5, 0.0, 1000), -1);
    EXPECT_EQ(ModalOverlay::RemainingMsec(0.5, -0.1, 1000), -1);
}

TEST(OverlayTests, HeaderTextsFollowTheBestHeader)
{
    // Params() needs a selected chain, and this runs before the first Rig selects one.
    const int64_t spacing{[] {
        SelectParams(ChainType::REGTEST);
        return Params().GetConsensus().nPowTargetSpacing;
    }()};
    {
        // Until a header is known the blocks-left label keeps its text.
        Rig rig;
        rig.At(0, 0.5, 10);
        EXPECT_EQ(Text(rig.overlay, "numberOfBlocksLeft"), "Unknown…");
        EXPECT_EQ(Text(rig.overlay, "newestBlockDate"), rig.base.toString());
    }
    {
        Rig rig;
        // A best header 24 block spacings old still counts as syncing: 100 of an estimated 124
        // headers, or 80.6%. The next block uses 23 spacings, which is recent enough to show a
        // plain count.
        rig.overlay.setKnownBestHeight(100, rig.now.addSecs(-24 * spacing), false);
        rig.At(0, 0.5, 60);
        EXPECT_EQ(Text(rig.overlay, "numberOfBlocksLeft"),
                  "Unknown. Syncing Headers (100, " + QString::number(100.0 / 124 * 100, 'f', 1) + "%)…");
        EXPECT_EQ(Text(rig.overlay, "expectedTimeLeft"), "Unknown…");
    }
    {
        Rig rig;
        rig.overlay.setKnownBestHeight(100, rig.now.addSecs(-23 * spacing), false);
        rig.At(0, 0.5, 60);
        EXPECT_EQ(Text(rig.overlay, "numberOfBlocksLeft"), "40");
        // A late header report: the block is above the best header.
        rig.At(0, 0.5, 101);
        EXPECT_TRUE(Text(rig.overlay, "numberOfBlocksLeft").startsWith("Unknown. Syncing Headers (100, "));
        // Presync rewrites only the label; a lower header changes nothing.
        rig.overlay.setKnownBestHeight(500, rig.now, true);
        EXPECT_EQ(Text(rig.overlay, "numberOfBlocksLeft"), "Unknown. Pre-syncing Headers (500, 100.0%)…");
        rig.overlay.setKnownBestHeight(90, rig.now, false);
        rig.At(0, 0.5, 70);
        // 100 - 70 = 30 shows that the best height is still 100; keeping the presync height would
        // give 430, and taking the lower header 20.
        EXPECT_EQ(Text(rig.overlay, "numberOfBlocksLeft"), "30");
    }
}

TEST(OverlayTests, KeepsFiveThousandSamples)
{
    Rig rig;
    // Samples run from 5001 s ago to 1 s ago, one more than the limit.
    for (int i{0}; i < 5001; ++i) rig.At(5001 - i, i / 10000.0);
    EXPECT_EQ(rig.overlay.sampleCount(), 5000u);
}

TEST(OverlayTests, ShowHideEmitsOnlyForRealSlides)
{
    Rig rig;
    // A child widget is visible, and can take focus, only while its parent is shown.
    rig.parent.show();
    QSignalSpy spy{&rig.overlay, &ModalOverlay::triggered};
    auto* hide_button{rig.overlay.findChild<QPushButton*>("closeButton")};
    ASSERT_NE(hide_button, nullptr);

    rig.overlay.showHide(true, false); // already hidden
    EXPECT_EQ(spy.count(), 0);
    rig.overlay.showHide(false, false);
    ASSERT_EQ(spy.count(), 1);
    // The signal carries true for hiding and false for showing. takeFirst also empties the spy, so
    // the next count starts from zero.
    EXPECT_FALSE(spy.takeFirst().at(0).toBool());
    EXPECT_TRUE(rig.overlay.isLayerVisible());
    EXPECT_TRUE(rig.overlay.isVisible());
    EXPECT_EQ(rig.overlay.animation().endValue().toPoint(), QPoint(0, 0));
    rig.parent.activateWindow();
    QApplication::processEvents();
    EXPECT_TRUE(hide_button->hasFocus());
    rig.overlay.showHide(false, false); // already shown
    EXPECT_EQ(spy.count(), 0);

    // Esc is the Hide button: a user close.
    QKeyEvent esc{QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier};
    QApplication::sendEvent(hide_button, &esc);
    hide_button->click();
    EXPECT_FALSE(rig.overlay.isLayerVisible());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.takeFirst().at(0).toBool());
    // The widget stays visible, slid just below the parent.
    EXPECT_TRUE(rig.overlay.isVisible());
    EXPECT_EQ(rig.overlay.animation().endValue().toPoint(), QPoint(0, rig.overlay.height()));

    // After a user close automatic showing is refused; the toggle works.
    rig.overlay.showHide(false, false);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(rig.overlay.isLayerVisible());
    rig.overlay.toggleVisibility();
    EXPECT_TRUE(rig.overlay.isLayerVisible());
    EXPECT_EQ(spy.count(), 1);
    rig.overlay.toggleVisibility();
    EXPECT_FALSE(rig.overlay.isLayerVisible());
    EXPECT_EQ(spy.count(), 2);
}

TEST(OverlayTests, FollowsTheParentsSize)
{
    Rig rig;
    rig.parent.resize(700, 500);
    QApplication::sendPostedEvents();
    rig.parent.show();
    // Qt holds back a hidden widget's resize event until it is shown, so the geometry is checked
    // only after this. The hidden overlay waits at y = 500, one parent height down.
    QApplication::processEvents();
    EXPECT_EQ(rig.overlay.size(), QSize(700, 500));
    EXPECT_EQ(rig.overlay.pos(), QPoint(0, 500));
    rig.parent.resize(720, 540);
    QApplication::processEvents();
    EXPECT_EQ(rig.overlay.geometry(), QRect(0, 540, 720, 540));

    rig.overlay.showHide(false, false);
    rig.overlay.showHide(true, true);
    rig.parent.resize(720, 400);
    QApplication::processEvents();
    // The running slide out now ends below the new height.
    EXPECT_EQ(rig.overlay.animation().endValue().toPoint(), QPoint(0, 400));
}

TEST(OverlayTests, TheFormsTextsAndTheWalletlessVariant)
{
    guitest::App();
    SelectParams(ChainType::REGTEST);
    ModalOverlay with_wallet{true, nullptr};
    EXPECT_EQ(with_wallet.windowTitle(), "Form");
    EXPECT_EQ(Text(with_wallet, "percentageProgress"), "~");
    EXPECT_EQ(Text(with_wallet, "progressIncreasePerH"), "calculating…");
    EXPECT_EQ(Text(with_wallet, "labelEstimatedTimeLeft"), "Estimated time left until synced");
    EXPECT_EQ(with_wallet.findChild<QWidget*>("bgWidget")->styleSheet(), "#bgWidget { background: rgba(0,0,0,220); }");
    EXPECT_EQ(with_wallet.findChild<QWidget*>("contentWidget")->styleSheet(),
              "#contentWidget { background: rgba(255,255,255,240); border-radius: 6px; }\n\nQLabel { color: rgb(40,40,40);  }");
    auto* hide_button{with_wallet.findChild<QPushButton*>("closeButton")};
    EXPECT_EQ(hide_button->text(), "Hide");
    EXPECT_EQ(hide_button->shortcut(), QKeySequence("Esc"));
    EXPECT_TRUE(hide_button->isDefault());
    // isHidden tells whether the label itself was hidden; isVisible would be false for both
    // variants, as neither overlay is shown.
    EXPECT_FALSE(with_wallet.findChild<QLabel*>("infoText")->isHidden());
    EXPECT_FALSE(with_wallet.isVisible());

    ModalOverlay walletless{false, nullptr};
    EXPECT_TRUE(walletless.findChild<QLabel*>("infoText")->isHidden());
    EXPECT_EQ(Text(walletless, "infoTextStrong"),
              "Veltrix is currently syncing.  It will download headers and blocks from peers and validate them "
              "until reaching the tip of the block chain.");

    QWidget parent;
    parent.resize(640, 385);
    ModalOverlay over{true, &parent};
    over.resize(640, 385);
    over.setClock([] { return QDateTime::fromSecsSinceEpoch(1'700'000'000); });
    over.tipUpdate(1000, QDateTime::fromSecsSinceEpoch(1'699'000'000), 0.25);
    over.showHide(false, false);
    // Puts the overlay at the slide's end point directly, so the picture does not depend on how
    // far the animation has run.
    over.move(0, 0);
    guitest::SaveScreenshot(over, "overlay_catching_up");
}

} // namespace
