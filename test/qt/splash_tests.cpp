// The splash screen: its picture and window, the shutdown keys, the start-up
// messages through the node's notifications, and its deletion while other
// threads still notify.
#include "apprig.h"
#include "guitest.h"

#include <interfaces/wallet.h>
#include <node/interface_ui.h>
#include <qt/networkstyle.h>
#include <qt/splashscreen.h>
#include <qt/walletmodel.h>
#include <util/chaintype.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Exercises the splash screen at three levels: as a plain widget drawn from a network style,
// attached to a node whose notifications become its messages, and inside the running application
// while wallets load. Keys are delivered to the widget synchronously, without focus or a visible
// window, whereas node notifications reach the message only after a turn of the event loop, so the
// tests call processEvents before they look. Where a node is needed, the rig is built before the
// splash and so outlives it. Cases that exit or abort the process run in a child through
// GoogleTest's death tests.
std::unique_ptr<const NetworkStyle> Style(ChainType chain) { return std::unique_ptr<const NetworkStyle>{NetworkStyle::instantiate(chain)}; }

void PressKey(QWidget& w, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    // sendEvent handles the event before it returns and does not take ownership, so the event can
    // live on the stack; postEvent would need one from the heap.
    QKeyEvent press{QEvent::KeyPress, key, modifiers};
    QApplication::sendEvent(&w, &press);
}

TEST(SplashTests, DrawsThePictureAndPlacesTheWindow)
{
    guitest::App();
    InitGuiResources();
    const auto regtest{Style(ChainType::REGTEST)};
    SplashScreen splash{regtest.get()};
    EXPECT_EQ(splash.picture().size(), QSize(480, 320));
    EXPECT_EQ(splash.size(), QSize(480, 320));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(splash.minimumSize(), splash.maximumSize());
    EXPECT_EQ(splash.windowTitle(), "Veltrix [regtest]");
    EXPECT_EQ(splash.layout().title_size, 33);
    EXPECT_EQ(splash.layout().version_size, 15);
    EXPECT_EQ(splash.layout().version_y, 67);
    EXPECT_EQ(splash.layout().small_size, 10);
    EXPECT_TRUE(splash.layout().network_drawn);
    const QPoint c{QGuiApplication::primaryScreen()->geometry().center()};
    // The centre of a 480x320 rectangle at the origin is (239, 159) in QRect's integer arithmetic.
    // On an 800x600 screen at the origin the centre is (399, 299), which puts the top left corner
    // at (160, 140).
    EXPECT_EQ(splash.pos(), c - QPoint(239, 159));
    // The copyright line names the years of the build and the holders.
    const SplashScreen::Texts texts{SplashScreen::DefaultTexts()};
    EXPECT_EQ(texts.title, "Veltrix");
    EXPECT_TRUE(texts.copyright.startsWith(QString::fromUtf8("\xc2\xa9 ")));
    EXPECT_TRUE(texts.copyright.contains("Veltrix")) << texts.copyright.toStdString();
    // The picture is not blank where the title stands (top right).
    const QImage image{splash.picture().toImage()};
    bool inked{false};
    // One dark pixel in the rows 20 to 49 is enough, so the check does not depend on the shapes of
    // the font's glyphs; both loops stop at the first hit.
    for (int x{splash.layout().title_x}; x < 430 && !inked; ++x) {
        for (int y{20}; y < 50 && !inked; ++y) inked = image.pixelColor(x, y).red() < 200;
    }
    EXPECT_TRUE(inked);

    const auto main{Style(ChainType::MAIN)};
    SplashScreen on_main{main.get()};
    // The main network adds no text of its own, but the space that separates it from the name
    // stays.
    EXPECT_EQ(on_main.windowTitle(), "Veltrix ");
    EXPECT_FALSE(on_main.layout().network_drawn);

    splash.showMessage("Loading block index…", Qt::AlignBottom | Qt::AlignHCenter, QColor(55, 55, 55));
    guitest::SaveScreenshot(splash, "splash_regtest_message");
}

// One factor shrinks every size when the title is too wide; a version far
// wider than the title drops to the small size and moves up.
TEST(SplashTests, SizesFollowTheTitleAndVersionRules)
{
    guitest::App();
    InitGuiResources();
    const auto regtest{Style(ChainType::REGTEST)};
    const SplashScreen wide{regtest.get(), SplashScreen::Texts{"Veltrix Veltrix Veltrix", "v1", "c"}};
    const int shrunk{wide.layout().title_size};
    EXPECT_LT(shrunk, 33);
    // The shrunk title gives the factor that the other sizes must share. With a title size of 22
    // it is 0.67, so the small size must lie within one of 6.7; the tolerance covers the
    // conversion to whole numbers.
    const float factor{shrunk / 33.0f};
    EXPECT_NEAR(wide.layout().small_size, 10 * factor, 1.0);
    // Needed beside the tolerance above: at a title size of 30 the expected value is 9.1, and an
    // unshrunk 10 would still pass as near.
    EXPECT_LT(wide.layout().small_size, 10);
    EXPECT_EQ(wide.layout().version_y, 67);

    const SplashScreen long_version{regtest.get(),
                                    SplashScreen::Texts{"Veltrix", "v1.0.0-a-very-long-version-text-indeed", "c"}};
    // The title itself fits and keeps its full size; only the version changes, from 15 to 10, and
    // its line moves from 67 up to 62.
    EXPECT_EQ(long_version.layout().title_size, 33);
    EXPECT_EQ(long_version.layout().version_size, 10);
    EXPECT_EQ(long_version.layout().version_y, 62);
}

TEST(SplashTests, AtRatioTwoThePictureHasTwiceThePixels)
{
    // Qt reads this variable when the application object is made, so it must be set before App().
    // The assertion on the ratio below stops the test if the setting came too late.
    setenv("QT_SCALE_FACTOR", "2", 1);
    guitest::App();
    InitGuiResources();
    ASSERT_EQ(qApp->devicePixelRatio(), 2.0);
    const auto regtest{Style(ChainType::REGTEST)};
    const SplashScreen splash{regtest.get()};
    // The pixmap counts device pixels, 480 x 2 by 320 x 2, while the window's size and position
    // stay in logical units and match those at ratio one.
    EXPECT_EQ(splash.picture().size(), QSize(960, 640));
    EXPECT_EQ(splash.size(), QSize(480, 320));
    const QPoint c{QGuiApplication::primaryScreen()->geometry().center()};
    EXPECT_EQ(splash.pos(), c - QPoint(239, 159));
}

// Q in any form before the node is attached asks once, at attachment; after
// it at once. Closing asks too and leaves the splash open.
TEST(SplashTests, QAndCloseRequestShutdown)
{
    for (const Qt::KeyboardModifiers modifiers : {Qt::KeyboardModifiers{Qt::NoModifier},
                                                  Qt::KeyboardModifiers{Qt::ShiftModifier},
                                                  Qt::KeyboardModifiers{Qt::ControlModifier}}) {
        // Each modifier gets its own child process, which reports by exit code: 2 if shutdown was
        // requested before the node was attached, 3 if attaching did not request it, 0 if both
        // steps went right. The extra parentheses keep the commas in the lambda from splitting the
        // macro's arguments.
        EXPECT_EXIT(
            ([&] {
                guitest::AppRig rig{{}, /*make_window=*/false};
                SplashScreen splash{rig.network_style.get()};
                PressKey(splash, Qt::Key_A, Qt::NoModifier);
                PressKey(splash, Qt::Key_Q, modifiers);
                if (rig.node().shutdownRequested()) std::exit(2);
                splash.setNode(rig.node());
                std::exit(rig.node().shutdownRequested() ? 0 : 3);
            }()),
            testing::ExitedWithCode(0), "");
    }
    guitest::AppRig rig{{}, /*make_window=*/false};
    SplashScreen splash{rig.network_style.get()};
    splash.setNode(rig.node());
    // Another key is tried with the node attached, when a wrong request would show at once.
    PressKey(splash, Qt::Key_W, Qt::NoModifier);
    EXPECT_FALSE(rig.node().shutdownRequested());
    splash.show();
    // close() returns false when the widget ignores the close event, so the window stays visible
    // although shutdown has been requested.
    EXPECT_FALSE(splash.close());
    EXPECT_TRUE(splash.isVisible());
    EXPECT_TRUE(rig.node().shutdownRequested());
}

TEST(SplashTests, ShowsTheNodesMessagesAndProgress)
{
    guitest::AppRig rig{{}, /*make_window=*/false};
    SplashScreen splash{rig.network_style.get()};
    splash.setNode(rig.node());
    g_ui_interface.InitMessage("Loading wallet…");
    // Queued: nothing before the event loop turns.
    EXPECT_TRUE(splash.message().isEmpty());
    QApplication::processEvents();
    EXPECT_EQ(splash.message(), "Loading wallet…");
    EXPECT_EQ(splash.messageAlignment(), Qt::AlignBottom | Qt::AlignHCenter);
    EXPECT_EQ(splash.messageColor(), QColor(55, 55, 55));
    g_ui_interface.ShowProgress("Verifying blocks…", 45, true);
    QApplication::processEvents();
    // The flag passed as true selects the hint that work can continue later; with false, as below,
    // only the plain hint appears. Title, hint and percentage each take a line.
    EXPECT_EQ(splash.message(), "Verifying blocks…\n(press q to shutdown and continue later)\n45%");
    SplashShowProgress(&splash, "[default wallet] Rescanning…", 10, false);
    QApplication::processEvents();
    EXPECT_EQ(splash.message(), "[default wallet] Rescanning…\npress q to shutdown\n10%");
}

// Wallets load and other threads notify while the GUI thread deletes the
// splash: nothing crashes, and no message arrives after the deletion.
TEST(SplashTests, DeletionWhileWalletsLoadAndThreadsNotify)
{
    guitest::AppRig rig;
    VeltrixApplication& app{*rig.app};
    int next_wallet{0};
    // Connected before the application starts, so that the rounds run on the GUI thread from
    // inside exec().
    QObject::connect(&app, &VeltrixApplication::windowShown, [&] {
        for (int round{0}; round < 4; ++round) {
            auto* splash{new SplashScreen{rig.network_style.get()}};
            bool deleted{false};
            // A connection without a context object runs directly in the emitting thread, so the
            // flag is already set when delete returns.
            QObject::connect(splash, &QObject::destroyed, [&] { deleted = true; });
            splash->setNode(rig.node());
            // As the node's announcement of the wallet stage does.
            splash->handleLoadWallet();
            std::atomic<bool> stop{false};
            std::atomic<int> loaded{0};
            std::vector<std::thread> threads;
            // The first wallet number is copied when the thread is created, because next_wallet
            // moves on at once in this thread. Round 0 creates w0 and w1, round 1 creates w2 and
            // w3.
            threads.emplace_back([&, first = next_wallet] {
                for (int w{first}; w < first + 2; ++w) {
                    std::vector<bilingual_str> warnings;
                    auto wallet{rig.node().walletLoader().createWallet("w" + std::to_string(w), {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
                    EXPECT_TRUE(wallet) << util::ErrorString(wallet).original;
                    // Counted even when the creation failed, as EXPECT does not return; otherwise
                    // the GUI thread could wait for ever.
                    ++loaded;
                }
            });
            next_wallet += 2;
            for (int t{0}; t < 3; ++t) {
                // t is captured by value since the loop changes it; the other captures are
                // references, so the threads must be joined before the round ends.
                threads.emplace_back([&, t] {
                    while (!stop) {
                        if (t == 0) g_ui_interface.InitWallet();
                        g_ui_interface.InitMessage("m");
                        g_ui_interface.ShowProgress("p", 1, false);
                    }
                });
            }
            while (loaded < 1) QApplication::processEvents();
            // At least one wallet is done here, the second may still be loading, and the three
            // notifying threads are stopped only after the deletion.
            delete splash;
            EXPECT_TRUE(deleted);
            stop = true;
            for (std::thread& t : threads) t.join();
            // Calls posted to the splash died with it (ASan sees any that
            // did not).
            QApplication::processEvents();
        }
        rig.node().startShutdown();
    });
    ASSERT_TRUE(app.baseInitialize());
    app.requestInitialize();
    EXPECT_EQ(app.exec(), 0);
    // Four rounds of two wallets: the handler ran through exactly once.
    EXPECT_EQ(next_wallet, 8);
}

// Without wallets the wallet stage subscribes to nothing (there is no
// wallet loader to ask); node messages still arrive.
TEST(SplashTests, WithoutWalletsOnlyNodeMessages)
{
    guitest::AppRig rig{{"-disablewallet"}, /*make_window=*/false};
    ASSERT_FALSE(WalletModel::isWalletEnabled());
    SplashScreen splash{rig.network_style.get()};
    splash.setNode(rig.node());
    // The wallet stage is tried both ways, through the node's signal and by a direct call.
    g_ui_interface.InitWallet();
    splash.handleLoadWallet();
    g_ui_interface.InitMessage("Loading block index…");
    QApplication::processEvents();
    EXPECT_EQ(splash.message(), "Loading block index…");
}

TEST(SplashDeathTest, ASecondSplashIsAnInternalError)
{
    // The threadsafe style starts the test binary afresh for the child instead of only forking, so
    // threads of the parent cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is searched for in the child's error output, so the child must die on this very
    // assertion and not for some other reason.
    EXPECT_DEATH(
        ([] {
            guitest::AppRig rig{{}, /*make_window=*/false};
            rig.app->createSplashScreen(rig.network_style.get());
            rig.app->createSplashScreen(rig.network_style.get());
        }()),
        "!m_splash");
    EXPECT_DEATH(
        ([] {
            guitest::AppRig rig{{}, /*make_window=*/false};
            SplashScreen splash{rig.network_style.get()};
            splash.setNode(rig.node());
            splash.setNode(rig.node());
        }()),
        "!m_node");
}

} // namespace
