// The application object over a real node: the way from start-up through
// the running window to the end of the event loop, the orderly shutdown that
// runs once whatever asks for it, a start-up that fails, and the boxes of the
// two exception handlers.
#include "apprig.h"

#include <interfaces/init.h>
#include <lib/child.h>
#include <json/univalue.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/utilitydialog.h>
#include <qt/walletcontroller.h>
#include <veltrix-build-config.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QMetaType>
#include <QProgressDialog>
#include <QSessionManager>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::AppRig;
using guitest::Count;

// The lines holding each text, in this order, each after the previous.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts)
{
    size_t pos{0};
    for (const std::string& text : texts) {
        const size_t at{log.find(text, pos)};
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << text << "\n" << log;
        pos = at + text.size();
    }
}

// Counts the widgets of one class shown at the top level now.
int TopLevelCount(const char* class_name)
{
    int n{0};
    for (QWidget* w : QApplication::topLevelWidgets()) n += w->inherits(class_name) && w->isVisible();
    return n;
}

TEST(AppTests, RunsFromStartUpThroughTheWindowToTheEndOfTheEventLoop)
{
    AppRig rig;
    VeltrixApplication& app{*rig.app};
    std::vector<std::string> seen;
    QObject::connect(&app, &VeltrixApplication::windowShown, [&](VeltrixGUI* w) {
        seen.push_back("windowShown");
        EXPECT_EQ(w, app.mainWindow());
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(w->isMinimized());
        ASSERT_NE(app.getClientModel(), nullptr);
        ASSERT_NE(app.getWalletController(), nullptr);
        EXPECT_EQ(w->getWalletController(), app.getWalletController());
        EXPECT_NE(app.getPaymentServer(), nullptr);
        QObject::connect(app.getWalletController(), &QObject::destroyed, [&] { seen.push_back("controller gone"); });
        QObject::connect(app.getClientModel(), &QObject::destroyed, [&] { seen.push_back("client model gone"); });
        // As `stop` or SIGTERM would: only the node's request; the poll timer
        // turns it into the orderly shutdown.
        QTimer::singleShot(0, [&] {
            EXPECT_TRUE(app.getPollShutdownTimer()->isActive());
            EXPECT_EQ(app.getPollShutdownTimer()->interval(), 200);
            rig.node().startShutdown();
        });
    });
    QObject::connect(&app, &VeltrixApplication::requestedShutdown, [&] {
        seen.push_back("requestedShutdown");
        EXPECT_EQ(app.getClientModel(), nullptr);
        EXPECT_EQ(app.getWalletController(), nullptr);
        EXPECT_FALSE(app.mainWindow()->isVisible());
        QWidget* shutdown_window{app.getShutdownWindow()};
        ASSERT_NE(shutdown_window, nullptr);
        EXPECT_TRUE(shutdown_window->isVisible());
        EXPECT_EQ(shutdown_window->windowTitle(), "Veltrix - [regtest]");
        guitest::SaveScreenshot(*shutdown_window, "app_shutdown_window");
    });
    ASSERT_TRUE(app.baseInitialize());
    app.requestInitialize();
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(rig.node().getExitStatus(), 0);
    // Both go before "qt-init" is asked to run Shutdown.
    EXPECT_EQ(seen, (std::vector<std::string>{"windowShown", "controller gone", "client model gone",
                                              "requestedShutdown"}));
    rig.app.reset();
    const std::string log{rig.Log()};
    ExpectInOrder(log, {"GUI: requestInitialize : Requesting initialize", "Running initialization in thread",
                        "Initialization result:  true", "Platform customization: windows",
                        "GUI: requestShutdown : Requesting shutdown", "Running Shutdown in thread", "Shutdown done",
                        "Shutdown finished", "Stopped thread"});
    for (const char* once : {"Requesting shutdown", "Running Shutdown in thread", "Shutdown finished",
                             "Shutdown done", "Stopped thread"}) {
        EXPECT_EQ(Count(log, once), 1) << once;
    }
}

// Logging off: Qt's session manager asks the application to commit its data
// (QGuiApplication emits commitDataRequest with the manager it made). That is
// only the node's shutdown request; the poll timer then runs the orderly
// shutdown, and the event loop ends with 0.
TEST(AppTests, ALogOffShutsTheNodeDownInOrder)
{
    AppRig rig;
    VeltrixApplication& app{*rig.app};
    auto* manager{app.findChild<QSessionManager*>()};
    ASSERT_NE(manager, nullptr);
    int shutdowns{0};
    QObject::connect(&app, &VeltrixApplication::requestedShutdown, [&] {
        ++shutdowns;
        ASSERT_NE(app.getShutdownWindow(), nullptr);
        EXPECT_TRUE(app.getShutdownWindow()->isVisible());
    });
    QObject::connect(&app, &VeltrixApplication::windowShown, [&] {
        QTimer::singleShot(0, [&] {
            EXPECT_FALSE(rig.node().shutdownRequested());
            Q_EMIT app.commitDataRequest(*manager);
            EXPECT_TRUE(rig.node().shutdownRequested());
            // Nothing more yet: the shutdown runs from the poll timer.
            EXPECT_EQ(shutdowns, 0);
            // Should the request be lost, end the loop all the same.
            if (!rig.node().shutdownRequested()) app.requestShutdown();
        });
    });
    ASSERT_TRUE(app.baseInitialize());
    app.requestInitialize();
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(rig.node().getExitStatus(), 0);
    EXPECT_EQ(shutdowns, 1);
    rig.app.reset();
    const std::string log{rig.Log()};
    ExpectInOrder(log, {"Requesting shutdown", "Running Shutdown in thread", "Shutdown done"});
    EXPECT_EQ(Count(log, "Running Shutdown in thread"), 1);
}

TEST(AppTests, StartsMinimizedWithMinAndNoTray)
{
    AppRig rig{{"-min"}};
    VeltrixApplication& app{*rig.app};
    bool shown{false};
    QObject::connect(&app, &VeltrixApplication::windowShown, [&](VeltrixGUI* w) {
        shown = true;
        EXPECT_FALSE(w->hasTrayIcon());
        EXPECT_TRUE(w->isMinimized());
        // The start-up wallet load's busy dialog, still up: the worker's
        // result waits for this turn of the GUI thread.
        const auto busy{w->findChildren<QProgressDialog*>()};
        ASSERT_EQ(busy.size(), 1);
        EXPECT_EQ(busy[0]->windowTitle(), "Load Wallets");
        EXPECT_TRUE(busy[0]->isMinimized());
        QTimer::singleShot(0, [&] { app.requestShutdown(); });
    });
    ASSERT_TRUE(app.baseInitialize());
    app.requestInitialize();
    EXPECT_EQ(app.exec(), 0);
    EXPECT_TRUE(shown);
}

// A Quit event while the node starts: the shutdown begins at once, the later
// start-up result adds nothing, and the main window is never shown.
TEST(AppTests, AQuitDuringStartUpGoesStraightToTheShutdown)
{
    AppRig rig;
    VeltrixApplication& app{*rig.app};
    int shows{0};
    QObject::connect(&app, &VeltrixApplication::windowShown, [&] { ++shows; });
    ASSERT_TRUE(app.baseInitialize());
    app.requestInitialize();
    // What QCoreApplication::quit does on the GUI thread; at the loop's first
    // turn "qt-init" is still in AppInitMain.
    QTimer::singleShot(0, [&] {
        QEvent quit{QEvent::Quit};
        EXPECT_TRUE(QCoreApplication::sendEvent(&app, &quit));
    });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(shows, 0);
    EXPECT_FALSE(app.mainWindow()->isVisible());
    EXPECT_EQ(app.getClientModel(), nullptr);
    rig.app.reset();
    const std::string log{rig.Log()};
    // The result is logged on the GUI thread, so it may come after the
    // Shutdown task's first line.
    ExpectInOrder(log, {"Requesting shutdown", "Running Shutdown in thread"});
    EXPECT_EQ(Count(log, "Initialization result:"), 1);
    EXPECT_EQ(Count(log, "Requesting shutdown"), 1);
    EXPECT_EQ(Count(log, "Running Shutdown in thread"), 1);
    EXPECT_EQ(Count(log, "Platform customization:"), 0);
}

// Two requests and a Quit event during the shutdown: one shutdown window, one
// Shutdown, one end of the event loop.
TEST(AppTests, TheShutdownRunsOnce)
{
    AppRig rig;
    VeltrixApplication& app{*rig.app};
    QWidget* first{nullptr};
    QObject::connect(&app, &VeltrixApplication::windowShown, [&] {
        QTimer::singleShot(0, [&] {
            app.requestShutdown();
            first = app.getShutdownWindow();
            app.requestShutdown();
            QEvent quit{QEvent::Quit};
            QCoreApplication::sendEvent(&app, &quit);
            QTimer::singleShot(0, [&] {
                EXPECT_EQ(app.getShutdownWindow(), first);
                EXPECT_EQ(TopLevelCount("ShutdownWindow"), 1);
            });
        });
    });
    ASSERT_TRUE(app.baseInitialize());
    app.requestInitialize();
    EXPECT_EQ(app.exec(), 0);
    EXPECT_NE(first, nullptr);
    rig.app.reset();
    const std::string log{rig.Log()};
    for (const char* once : {"Requesting shutdown", "Running Shutdown in thread", "Shutdown finished", "Stopped thread"}) {
        EXPECT_EQ(Count(log, once), 1) << once;
    }
}

// The node refuses to start in AppInitMain: its error box, then the shutdown
// window, and the node's exit status 1.
TEST(AppTests, AFailedStartUpShowsTheErrorThenShutsDown)
{
    AppRig rig{{"-server", "-rpcauth=nocolon"}};
    VeltrixApplication& app{*rig.app};
    int shows{0};
    QObject::connect(&app, &VeltrixApplication::windowShown, [&] { ++shows; });
    QString title, text;
    guitest::AnswerNextBox([&](QMessageBox& box) {
        title = box.windowTitle();
        text = box.text();
        return box.button(QMessageBox::Ok);
    });
    ASSERT_TRUE(app.baseInitialize());
    app.requestInitialize();
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(rig.node().getExitStatus(), 1);
    EXPECT_EQ(shows, 0);
    EXPECT_EQ(title, "Veltrix - Error");
    EXPECT_TRUE(text.startsWith("Error: ")) << text.toStdString();
    ASSERT_NE(app.getShutdownWindow(), nullptr);
    rig.app.reset();
    const std::string log{rig.Log()};
    ExpectInOrder(log, {"Initialization result:  false", "Requesting shutdown", "Running Shutdown in thread"});
    EXPECT_EQ(Count(log, "Running Shutdown in thread"), 1);
}

// The point of "qt-init": while the node starts and reindexes a chain (the
// blocks themselves are read on the node's load thread), the GUI thread
// keeps turning. A 20 ms timer records its largest wait (reported, not
// asserted) until the chain is back at 150 blocks.
TEST(AppTests, TheWindowStaysLiveWhileQtInitReindexes)
{
    const testlib::TempDir chain;
    {
        // A chain of 150 blocks, made by a node in a child process: the node
        // context exists once per process.
        testlib::Child child{[&](int, int) {
            AppRig maker{{}, /*make_window=*/false, chain.text()};
            if (!maker.app->baseInitialize() || !maker.node().appInitMain()) return 1;
            UniValue params{UniValue::VType::Array};
            params.push_back(150);
            params.push_back("raw(51)");
            maker.node().executeRpc("generatetodescriptor", params, "");
            const int height{maker.node().getNumBlocks()};
            maker.node().startShutdown();
            maker.node().appShutdown();
            return height == 150 ? 0 : 2;
        }};
        ASSERT_EQ(child.Wait(), 0);
    }
    AppRig rig{{"-reindex"}, /*make_window=*/true, chain.text()};
    VeltrixApplication& app{*rig.app};
    QElapsedTimer clock;
    qint64 last{0}, largest{0};
    int ticks{0};
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now{clock.elapsed()};
        largest = std::max(largest, now - last);
        last = now;
        ++ticks;
        if (app.getClientModel() && rig.node().getNumBlocks() == 150 && !rig.node().isLoadingBlocks()) {
            ticker.stop();
            app.requestShutdown();
        }
    });
    ASSERT_TRUE(app.baseInitialize());
    clock.start();
    ticker.start(20);
    app.requestInitialize();
    EXPECT_EQ(app.exec(), 0);
    EXPECT_GT(ticks, 0);
    RecordProperty("largest_gui_gap_ms", static_cast<int>(largest));
    std::printf("largest wait of the GUI thread during the reindex: %lld ms over %d ticks\n",
                static_cast<long long>(largest), ticks);
}

TEST(AppTests, RegistersTheValuesThatCrossThreads)
{
    VeltrixApplication app;
    for (const char* name : {"bool*", "SynchronizationState", "SyncType", "WalletModel*", "wallet::AddressPurpose",
                             "CAmount", "size_t", "std::function<void()>", "QMessageBox::Icon",
                             "interfaces::BlockAndHeaderTipInfo", "VeltrixUnits::Unit"}) {
        EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;
    }
    EXPECT_FALSE(QMetaType::fromName("VeltrixUnit").isValid());
    EXPECT_EQ(QMetaType::fromName("CAmount").sizeOf(), 8);
}

// Closing the last window must not end the event loop: only the shutdown
// sequence does (a Quit here would reach requestShutdown without a node).
TEST(AppTests, ClosingTheLastWindowEndsNothing)
{
    VeltrixApplication app;
    QWidget w;
    w.show();
    QTimer::singleShot(0, [&] {
        w.close();
        QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    });
    EXPECT_EQ(app.exec(), 7);
}

TEST(AppTests, ChoosesThePlatformStyleByName)
{
    VeltrixApplication app;
    app.setupPlatformStyle();
    EXPECT_EQ(app.getPlatformStyle()->getName(), "windows");
    for (const auto& [given, taken] : std::vector<std::pair<std::string, QString>>{
             {"macosx", "macosx"}, {"other", "other"}, {"Windows", "other"}, {"nosuch", "other"}}) {
        g_args.ForceSetArg("-uiplatform", given);
        app.setupPlatformStyle();
        EXPECT_EQ(app.getPlatformStyle()->getName(), taken) << given;
    }
}

TEST(AppTests, PassesThePruneSizeInWholeGigabytes)
{
    AppRig rig{{}, /*make_window=*/false};
    rig.app->initPruneSetting(550);
    EXPECT_EQ(g_args.GetIntArg("-prune", 0), 953); // 1 GB
    rig.app->initPruneSetting(1000);
    EXPECT_EQ(g_args.GetIntArg("-prune", 0), 1907); // 2 GB
}

TEST(AppTests, TheNonFatalHandlerShowsItsBoxAndGoesOn)
{
    VeltrixApplication app;
    QString title, text;
    guitest::AnswerNextBox([&](QMessageBox& box) {
        title = box.windowTitle();
        text = box.text();
        EXPECT_EQ(box.icon(), QMessageBox::Warning);
        guitest::SaveScreenshot(box, "app_internal_error_box");
        return box.button(QMessageBox::Ok);
    });
    app.handleNonFatalException("check failed; see " PACKAGE_BUGREPORT);
    EXPECT_EQ(title, "Internal error");
    EXPECT_EQ(text, "An internal error occurred. Veltrix will attempt to continue safely. This is an unexpected bug "
                    "which can be reported as described below.<br><br>check failed; see <a href=\"" PACKAGE_BUGREPORT
                    "\">" PACKAGE_BUGREPORT "</a>");
}

TEST(AppDeathTest, TheRunawayHandlerShowsItsBoxAndExitsWithOne)
{
    EXPECT_EXIT(
        {
            VeltrixApplication app;
            guitest::AnswerNextBox([](QMessageBox& box) {
                std::fprintf(stderr, "[%s|%d|%s]\n", box.windowTitle().toStdString().c_str(), int(box.icon()),
                             box.text().toStdString().c_str());
                guitest::SaveScreenshot(box, "app_runaway_box");
                return box.button(QMessageBox::Ok);
            });
            app.handleRunawayException("it broke; see " PACKAGE_BUGREPORT);
        },
        testing::ExitedWithCode(1),
        "\\[Runaway exception\\|3\\|A fatal error occurred\\. Veltrix can no longer continue safely and will "
        "quit\\.<br><br>it broke; see <a href=\"" PACKAGE_BUGREPORT "\">" PACKAGE_BUGREPORT "</a>\\]");
}

TEST(AppDeathTest, AssertionsGuardTheCallOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            VeltrixApplication app;
            app.node();
        },
        "m_node");
    EXPECT_DEATH(
        {
            const auto init{interfaces::MakeGuiInit(0, nullptr)};
            VeltrixApplication app;
            app.createNode(*init);
            app.createNode(*init);
        },
        "!m_node");
    EXPECT_DEATH(
        {
            AppRig rig;
            rig.app->baseInitialize();
            rig.app->requestInitialize();
            rig.app->requestInitialize();
        },
        "!m_executor");
    EXPECT_DEATH(
        {
            VeltrixApplication app;
            std::thread worker{[&] { app.handleNonFatalException("x"); }};
            worker.join();
        },
        "QThread::currentThread\\(\\) == thread\\(\\)");
}

} // namespace
