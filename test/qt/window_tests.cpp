// The main window over a real node, attached to its node model as after
// start-up: the actions, menus, toolbar and status bar it builds, the
// synchronisation and connection display, the message boxes and
// notifications, the wallets appearing and leaving, and its events.
#include "apprig.h"

#include <lib/ports.h>

#include <interfaces/wallet.h>
#include <node/interface_ui.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/notificator.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <support/allocators/secure.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/walletutil.h>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTcpSocket>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::AppRig;

// AppRig with the node started on this thread and the node model attached
// to the window, as VeltrixApplication::initializeResult attaches it.
class WindowRig : public AppRig
{
public:
    // The order matters: appInitMain fills the tip that setClientModel then reads, and the model
    // can be built once the application has its options model. The checks are EXPECT because
    // gtest's ASSERT macros cannot be used in a constructor, so a failed start is recorded but
    // does not stop the test body. With show false the window stays hidden, for tests that look at
    // it before its first showing.
    explicit WindowRig(const std::vector<std::string>& extra = {}, bool show = true) : AppRig(extra)
    {
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
        window().setClientModel(client.get(), &tip);
        if (show) window().show();
    }

    // Takes the start-up apart in reverse. The window first stops listening to the node, then
    // shutdown is requested and the model stopped and detached. The controller was built on
    // *client, so it must go before the client does, and the node itself is shut down last, when
    // no model uses it any more.
    ~WindowRig()
    {
        window().unsubscribeFromCoreSignals();
        node().startShutdown();
        client->stop();
        window().setClientModel(nullptr);
        controller.reset();
        client.reset();
        node().appShutdown();
    }

    // Attaches a wallet controller whose models the test makes.
    WalletController& Controller()
    {
        // Made on first use, so a test without wallets has no controller at all. The window
        // accepts a controller once and aborts on a second one, as the death test at the end
        // shows, so later calls must return the one already attached.
        if (!controller) {
            controller = std::make_unique<WalletController>(*client, app->getPlatformStyle(), nullptr);
            window().setWalletController(controller.get(), false);
        }
        return *controller;
    }

    // A wallet made through the node's real wallet loader, and its model
    // announced as the controller announces one.
    WalletModel* AddWallet(const std::string& name, uint64_t flags = 0, const std::string& passphrase = "")
    {
        std::vector<bilingual_str> warnings;
        // The descriptor flag is added to whatever the caller passes, so a test names just the
        // extra flags. An empty passphrase gives an unencrypted wallet; with any other the wallet
        // starts out encrypted and locked.
        auto wallet{node().walletLoader().createWallet(name, SecureString{passphrase.begin(), passphrase.end()},
                                                       flags | wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        // A failure is recorded here with the node's own text, and the caller gets a null pointer,
        // which it has to check before using the model.
        if (!wallet) {
            ADD_FAILURE() << util::ErrorString(wallet).original;
            return nullptr;
        }
        // Ownership of the wallet moves into the model. The first call also attaches the
        // controller to the window, since Controller() makes it on demand.
        return Controller().getOrCreateWallet(std::move(*wallet));
    }

    // Written by appInitMain and read by setClientModel, both in the constructor.
    interfaces::BlockAndHeaderTipInfo tip;
    // The window is handed a raw pointer to this model, so the destructor detaches it from the
    // window before freeing it.
    std::unique_ptr<ClientModel> client;
    // Null until Controller() is first called. The death test reads it directly to offer the
    // window the same controller twice.
    std::unique_ptr<WalletController> controller;
};

// The label's picture against the resource drawn as the window draws it.
bool Shows(const QLabel* label, const PlatformStyle* style, const QString& resource)
{
    // A label without a picture counts as not showing the resource. Otherwise the two images are
    // compared pixel for pixel, so the style must be the window's own and the palette must not
    // have changed since the label was drawn.
    if (!GUIUtil::HasPixmap(label)) return false;
    return label->pixmap().toImage() ==
           style->SingleColorIcon(resource).pixmap(STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE).toImage();
}

QStringList Texts(const QMenu* menu)
{
    // Lists the entries in menu order with their ampersands, a separator as "-". Disabled and
    // hidden entries are listed as well, so a matching list says nothing about whether an entry
    // can be used.
    QStringList texts;
    for (const QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
    return texts;
}

QMenu* MenuTitled(QMenuBar* bar, const QString& title)
{
    // The title must match exactly, ampersand included. Without a match the result is null, and
    // Texts dereferences what it is given, so a renamed menu shows up as a crash rather than as a
    // failed comparison.
    for (QAction* a : bar->actions()) {
        if (a->text() == title) return a->menu();
    }
    return nullptr;
}

TEST(WindowTests, BuildsTheTwentySevenActions)
{
    // The window is left hidden because the enabled state before the first show is one of the
    // columns checked.
    WindowRig rig{{}, /*show=*/false};
    struct Row {
        const char* text;
        const char* tip;
        const char* shortcut;
        QAction::MenuRole role;
        bool checkable;
        bool before_show;
        bool after_show;
    };
    constexpr auto H{QAction::TextHeuristicRole};
    // The last two columns are the enabled state before and after the window is shown. Three rows
    // differ between them: "&About Veltrix", "&Options…" and "Node window". The wallet entries
    // stay off in both, as this rig has no wallet.
    const Row rows[]{
        {"&Overview", "Show general overview of wallet", "Alt+1", H, true, false, false},
        {"&Send", "Send coins to an Veltrix address", "Alt+2", H, true, false, false},
        {"&Receive", "Request payments (generates QR codes and vtr: URIs)", "Alt+3", H, true, false, false},
        {"&Transactions", "Browse transaction history", "Alt+4", H, true, false, false},
        {"E&xit", "Quit application", "Ctrl+Q", QAction::QuitRole, false, true, true},
        {"&About Veltrix", "Show information about Veltrix", "", QAction::AboutRole, false, false, true},
        {"About &Qt", "Show information about Qt", "", QAction::AboutQtRole, false, true, true},
        {"&Options…", "Modify configuration options for Veltrix", "", QAction::PreferencesRole, false, false, true},
        {"&Encrypt Wallet…", "Encrypt the private keys that belong to your wallet", "", H, true, false, false},
        {"&Backup Wallet…", "Backup wallet to another location", "", H, false, false, false},
        {"&Change Passphrase…", "Change the passphrase used for wallet encryption", "", H, false, false, false},
        {"Sign &message…", "Sign messages with your Veltrix addresses to prove you own them", "", H, false, false,
         false},
        {"&Verify message…", "Verify messages to ensure they were signed with specified Veltrix addresses", "", H,
         false, false, false},
        {"&Load PSBT from file…", "Load Partially Signed Veltrix Transaction", "", H, false, true, true},
        {"Load PSBT from &clipboard…", "Load Partially Signed Veltrix Transaction from clipboard", "", H, false,
         true, true},
        {"Node window", "Open node debugging and diagnostic console", "", H, false, false, true},
        {"&Sending addresses", "Show the list of used sending addresses and labels", "", H, false, false, false},
        {"&Receiving addresses", "Show the list of used receiving addresses and labels", "", H, false, false, false},
        {"Open &URI…", "Open an vtr: URI", "", H, false, false, false},
        {"Open Wallet", "Open a wallet", "", H, false, false, false},
        {"Close Wallet…", "Close wallet", "", H, false, false, false},
        {"Create Wallet…", "Create a new wallet", "", H, false, false, false},
        {"Restore Wallet…", "Restore a wallet from a backup file", "", H, false, false, false},
        {"Close All Wallets…", "Close all wallets", "", H, false, false, false},
        {"Migrate Wallet", "Migrate a wallet", "", H, false, false, false},
        {"&Command-line options",
         "Show the Veltrix help message to get a list with possible Veltrix command-line options", "",
         QAction::NoRole, false, true, true},
        {"&Mask values", "Mask the values in the Overview tab", "Ctrl+Shift+M", H, true, true, true},
    };
    // Filled in row order, and the ASSERT ends the test before a null could be skipped, so
    // actions[i] belongs to rows[i] in the second loop.
    std::vector<QAction*> actions;
    for (const Row& row : rows) {
        QAction* a{rig.window().actionForTest(row.text)};
        ASSERT_NE(a, nullptr) << row.text;
        actions.push_back(a);
        EXPECT_EQ(a->statusTip(), row.tip) << row.text;
        EXPECT_EQ(a->shortcut().toString(), row.shortcut) << row.text;
        EXPECT_EQ(a->menuRole(), row.role) << row.text;
        EXPECT_EQ(a->isCheckable(), row.checkable) << row.text;
        EXPECT_EQ(a->isEnabled(), row.before_show) << row.text;
    }
    // Without a tooltip of its own a QAction derives one from its text, which would give
    // "Overview" here. The comparison therefore proves that the tooltip was set explicitly.
    EXPECT_EQ(rig.window().actionForTest("&Overview")->toolTip(), "Show general overview of wallet");
    EXPECT_EQ(rig.window().actionForTest("Node window")->objectName(), "openRPCConsoleAction");
    // Showing the window is the one step between the two passes over the actions, so any
    // difference in the enabled state comes from it.
    rig.window().show();
    for (size_t i{0}; i < actions.size(); ++i) EXPECT_EQ(actions[i]->isEnabled(), rows[i].after_show) << rows[i].text;
}

TEST(WindowTests, MenusToolbarAndStatusBarWithWallets)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    QMenuBar* bar{w.menuBar()};
    QStringList titles;
    for (QAction* a : bar->actions()) titles << a->text();
    EXPECT_EQ(titles, (QStringList{"&File", "&Settings", "&Window", "&Help"}));
    EXPECT_EQ(Texts(MenuTitled(bar, "&File")),
              (QStringList{"Create Wallet…", "Open Wallet", "Close Wallet…", "Close All Wallets…", "Migrate Wallet",
                           "-", "&Backup Wallet…", "Restore Wallet…", "-", "Open &URI…", "Sign &message…",
                           "&Verify message…", "&Load PSBT from file…", "Load PSBT from &clipboard…", "-", "E&xit"}));
    EXPECT_EQ(Texts(MenuTitled(bar, "&Settings")), (QStringList{"&Encrypt Wallet…", "&Change Passphrase…", "-",
                                                                "&Mask values", "-", "&Options…"}));
    QMenu* window_menu{MenuTitled(bar, "&Window")};
    EXPECT_EQ(Texts(window_menu), (QStringList{"&Minimize", "-", "&Sending addresses", "&Receiving addresses", "-",
                                               "&Information", "&Console", "&Network Traffic", "&Peers"}));
    RPCConsole* console{w.rpcConsoleForTest()};
    // The console's tabs start at entry 5, after "&Minimize", a separator, the two address entries
    // and another separator. Tab 0 is thus entry 5 and tab 3, "&Peers", is entry 8.
    const QList<QAction*> entries{window_menu->actions()};
    for (int tab{0}; tab < 4; ++tab) {
        QAction* entry{entries[5 + tab]};
        const auto type{static_cast<RPCConsole::TabTypes>(tab)};
        EXPECT_EQ(entry->text(), console->tabTitle(type));
        EXPECT_EQ(entry->shortcut(), console->tabShortcut(type));
        // Triggering the entry has to do both things: bring the console up and turn it to the tab
        // that the entry names.
        entry->trigger();
        EXPECT_EQ(console->currentTabIndex(), tab);
        EXPECT_TRUE(console->isVisible());
    }
    EXPECT_EQ(entries[8]->shortcut().toString(), "Ctrl+P");
    EXPECT_EQ(Texts(MenuTitled(bar, "&Help")),
              (QStringList{"&Command-line options", "-", "&About Veltrix", "About &Qt"}));

    // The search goes through all descendants, so a second toolbar anywhere below the window would
    // be counted too.
    const QList<QToolBar*> toolbars{w.findChildren<QToolBar*>()};
    ASSERT_EQ(toolbars.size(), 1);
    EXPECT_EQ(toolbars[0]->windowTitle(), "Tabs toolbar");
    EXPECT_FALSE(toolbars[0]->isMovable());
    EXPECT_TRUE(w.overviewActionForTest()->isChecked());
    EXPECT_FALSE(w.walletSelectorActionForTest()->isVisible());
    EXPECT_EQ(w.centralWidget(), w.walletFrameForTest());

    // Right of the status bar, in order; the two wallet icons start hidden.
    QLayout* layout{w.connectionsControlForTest()->parentWidget()->layout()};
    // A stretch or spacer in the layout has no widget and is skipped, so the indices below count
    // widgets and not layout items.
    std::vector<QWidget*> order;
    for (int i{0}; i < layout->count(); ++i) {
        if (QWidget* item{layout->itemAt(i)->widget()}) order.push_back(item);
    }
    // Asserted rather than expected, because the lines below index up to order[5].
    ASSERT_EQ(order.size(), 6U);
    EXPECT_NE(qobject_cast<UnitDisplayStatusBarControl*>(order[0]), nullptr);
    EXPECT_EQ(order[1], w.encryptionIconForTest());
    EXPECT_EQ(order[2], w.hdIconForTest());
    EXPECT_EQ(order[3], w.proxyIconForTest());
    EXPECT_EQ(order[4], w.connectionsControlForTest());
    EXPECT_EQ(order[5], w.blocksIconForTest());
    EXPECT_FALSE(w.encryptionIconForTest()->isVisible());
    EXPECT_FALSE(w.hdIconForTest()->isVisible());
    // The offscreen platform's style is not the Windows one.
    EXPECT_TRUE(static_cast<QProgressBar*>(w.progressBarForTest())->styleSheet().isEmpty());
    // No tray on the offscreen platform, so no tray menu either.
    EXPECT_FALSE(w.hasTrayIcon());
    EXPECT_TRUE(w.trayMenuForTest()->isEmpty());
    EXPECT_FALSE(w.proxyIconForTest()->isVisible());

    // At shutdown the model goes and every menu with it.
    w.setClientModel(nullptr);
    // The rig's destructor passes a null model to the window once more, so this test also runs the
    // detaching twice in a row.
    EXPECT_TRUE(w.menuBar()->actions().isEmpty());
    EXPECT_TRUE(w.trayMenuForTest()->isEmpty());
}

TEST(WindowTests, WithoutWalletsTheNodeWindowIsCentral)
{
    // The same rig with wallets turned off. No controller is made, and the menus, toolbar and
    // status bar must leave out whatever needs a wallet.
    WindowRig rig{{"-disablewallet"}};
    VeltrixGUI& w{rig.window()};
    EXPECT_EQ(Texts(MenuTitled(w.menuBar(), "&File")), QStringList{"E&xit"});
    EXPECT_EQ(Texts(MenuTitled(w.menuBar(), "&Settings")), QStringList{"&Options…"});
    EXPECT_EQ(Texts(MenuTitled(w.menuBar(), "&Window")),
              (QStringList{"&Minimize", "-", "&Information", "&Console", "&Network Traffic", "&Peers"}));
    EXPECT_TRUE(w.findChildren<QToolBar*>().isEmpty());
    // With no wallet frame to fill the window, the console itself takes the central place instead
    // of being a window of its own.
    EXPECT_EQ(w.centralWidget(), w.rpcConsoleForTest());
    EXPECT_EQ(w.walletFrameForTest(), nullptr);
    QLayout* layout{w.connectionsControlForTest()->parentWidget()->layout()};
    std::vector<QWidget*> order;
    for (int i{0}; i < layout->count(); ++i) {
        if (QWidget* item{layout->itemAt(i)->widget()}) order.push_back(item);
    }
    // The unit control and the two wallet icons are gone, which leaves three of the six widgets
    // that the test with wallets finds, in the same order.
    EXPECT_EQ(order, (std::vector<QWidget*>{w.proxyIconForTest(), w.connectionsControlForTest(),
                                            w.blocksIconForTest()}));
    w.resize(850, 550);
    guitest::SaveScreenshot(w, "window_catching_up_disablewallet");
}

TEST(WindowTests, TheWindowsStyleGetsThePlainProgressBar)
{
    // No window is made yet: the style has to be in place before the window is built, so that the
    // progress bar is set up under it.
    AppRig rig{{}, /*make_window=*/false};
    QApplication::setStyle(QStyleFactory::create("Windows"));
    // QStyleFactory::create returns null for a style it does not know. Checking the class name
    // first keeps a Qt build without that style from looking like a wrong style sheet.
    ASSERT_STREQ(QApplication::style()->metaObject()->className(), "QWindowsStyle");
    rig.app->createWindow(rig.network_style.get());
    const QString sheet{static_cast<QProgressBar*>(rig.window().progressBarForTest())->styleSheet()};
    EXPECT_TRUE(sheet.startsWith("QProgressBar { background-color: #e8e8e8;")) << sheet.toStdString();
}

TEST(WindowTests, CentresTheFirstStartAndRestoresTheSavedGeometry)
{
    AppRig rig{{}, /*make_window=*/false};
    // A geometry left in the settings would be restored instead of the window being centred, so
    // the key must be absent before the first window is made.
    ASSERT_FALSE(QSettings{}.contains("MainWindowGeometry"));
    rig.app->createWindow(rig.network_style.get());
    const QPoint centre{QGuiApplication::primaryScreen()->availableGeometry().center()};
    const QPoint window_centre{rig.window().frameGeometry().center()};
    // Whole pixels cannot always be halved exactly, so the two centres may differ by up to 2
    // pixels, horizontal and vertical distance added together.
    EXPECT_LE((window_centre - centre).manhattanLength(), 2);
    {
        // The inner scope is what saves the geometry: the window writes it as it is destroyed, and
        // the key is looked for just after the closing brace.
        VeltrixGUI second{rig.node(), rig.app->getPlatformStyle(), rig.network_style.get()};
        second.setGeometry(31, 47, 640, 480);
    }
    ASSERT_TRUE(QSettings{}.contains("MainWindowGeometry"));
    // The off-centre position and the unusual size set on the second window let a restored
    // geometry be told from a freshly centred one.
    VeltrixGUI third{rig.node(), rig.app->getPlatformStyle(), rig.network_style.get()};
    EXPECT_EQ(third.geometry(), QRect(31, 47, 640, 480));
}

// A block update at a given age; retried when the clock's second turns
// between setting the time and the window reading it.
void SetBlocksAged(VeltrixGUI& w, int count, qint64 age, double progress = 0.5, SyncType type = SyncType::BlockSync)
{
    // Example: with an age of 5399 the block is one second short of counting as behind. If the
    // clock turned between the two readings the window would see 5400 and show the opposite, so
    // the update is sent again. A repeat is harmless to the spinner, which does not move for an
    // unchanged count.
    for (int attempt{0}; attempt < 5; ++attempt) {
        const QDateTime now{QDateTime::currentDateTime()};
        w.setNumBlocks(count, now.addSecs(-age), progress, type, SynchronizationState::INIT_DOWNLOAD);
        // Whole seconds are compared: if the second is the same before and after the call, the
        // window must have read that second too.
        if (now.toSecsSinceEpoch() == QDateTime::currentDateTime().toSecsSinceEpoch()) return;
    }
    ADD_FAILURE() << "the clock kept turning";
}

TEST(WindowTests, ShowsHowFarTheChainHasSynchronised)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    QLabel* label{w.progressLabelForTest()};
    auto* bar{static_cast<QProgressBar*>(w.progressBarForTest())};
    const PlatformStyle* style{rig.app->getPlatformStyle()};
    // No peer: the source is none, once the node's start-up import (which
    // counts as loading from disk) has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.client->getBlockSource() == BlockSource::None; }, 30000));

    // 5400 seconds are exactly 90 minutes, the youngest age that counts as behind. The bar runs to
    // 1000000000, so a progress of 0.5 stands at 500000000.
    SetBlocksAged(w, 1, 5400, 0.5);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "Connecting to peers…");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->format(), "90 minute(s) behind");
    EXPECT_EQ(bar->maximum(), 1000000000);
    EXPECT_EQ(bar->value(), 500000000);
    const QString catching_up{"<nobr>Catching up…<br>Processed 1 block(s) of transaction history.<br>Last received "
                              "block was generated 90 minute(s) ago.<br>Transactions after this will not yet be "
                              "visible.</nobr>"};
    EXPECT_EQ(w.blocksIconForTest()->toolTip(), catching_up);
    EXPECT_EQ(label->toolTip(), catching_up);
    EXPECT_EQ(bar->toolTip(), catching_up);
    w.resize(850, 550);
    guitest::SaveScreenshot(w, "window_catching_up");

    // Two days and a minute are shown as whole days. The progress times 1000000000 is 999999999.6,
    // and the bar must show 1000000000: the value is rounded, not cut off.
    SetBlocksAged(w, 2, 2 * 86400 + 60, 0.9999999996);
    EXPECT_EQ(bar->value(), 1000000000);
    EXPECT_EQ(bar->format(), "2 day(s) behind");

    // Without a source, header updates change nothing.
    label->setText("unchanged");
    // The text planted in the label would be overwritten by any update that got through, so
    // finding it intact shows that both kinds of header update were ignored.
    SetBlocksAged(w, 3, 5400, 0.5, SyncType::HeaderSync);
    SetBlocksAged(w, 3, 5400, 0.5, SyncType::HeaderPresync);
    EXPECT_EQ(label->text(), "unchanged");

    // One second younger than the 5400 above, which is enough to count as up to date: label and
    // bar go away and the icon changes to the tick.
    SetBlocksAged(w, 4, 5399);
    EXPECT_FALSE(label->isVisible());
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(Shows(w.blocksIconForTest(), style, ":/icons/synced"));
    EXPECT_EQ(w.blocksIconForTest()->toolTip(),
              "<nobr>Up to date.<br>Processed 4 block(s) of transaction history.</nobr>");
    guitest::SaveScreenshot(w, "window_up_to_date");

    // While the bar shows, action status tips never reach the status bar.
    SetBlocksAged(w, 5, 86400);
    // The same event is sent twice, first while the bar is visible and then after an update of age
    // 0 has hidden it. Only the second time may its text arrive.
    QStatusTipEvent tip{"a status tip"};
    QApplication::sendEvent(&w, &tip);
    EXPECT_TRUE(w.statusBar()->currentMessage().isEmpty());
    SetBlocksAged(w, 5, 0);
    QApplication::sendEvent(&w, &tip);
    EXPECT_EQ(w.statusBar()->currentMessage(), "a status tip");
}

// With a veltrixd connected the block source is the network: block updates
// show "Synchronizing with network…" unless enough headers are missing,
// and header updates show how far the headers are.
TEST(WindowTests, SynchronisingWithTheNetwork)
{
    // Declared before the process and the rig, so the directory is removed last, after the rig is
    // gone and the process object has been destroyed.
    const testlib::TempDir peer_dir;
    const uint16_t port{testlib::ClaimPort()};
    QProcess peer;
    // The peer listens on the claimed loopback port alone and has its means of finding other nodes
    // turned off, so the rig below is the one connection the test arranges.
    peer.start(VELTRIX_DAEMON_PATH, {"-regtest", "-datadir=" + QString::fromStdString(peer_dir.text()),
                                     QString("-bind=127.0.0.1:%1").arg(port), "-server=0", "-dnsseed=0",
                                     "-fixedseeds=0", "-natpmp=0", "-listenonion=0", "-printtoconsole=0"});
    ASSERT_TRUE(peer.waitForStarted());
    // The node under test is told to connect to that port. It may start trying before the peer
    // listens, which is why the connection is waited for below and not taken for granted.
    WindowRig rig{{QString("-connect=127.0.0.1:%1").arg(port).toStdString()}};
    // A bounded spin of processEvents returns at once while nothing is
    // queued, so wait on the clock.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rig.client->getNumConnections() > 0 || peer.state() == QProcess::NotRunning; }, 30000));
    // The wait above also ends when the peer has exited. Checking its state here reports the exit
    // code and error output at once, instead of a bare timeout after 30 seconds.
    ASSERT_EQ(peer.state(), QProcess::Running) << "veltrixd exited (" << peer.exitCode()
                                               << "): " << peer.readAllStandardError().toStdString();
    // The node's start-up import counts as loading from disk until it ends,
    // and a peer may connect before that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.client->getBlockSource() == BlockSource::Network; }, 30000))
        << "block source " << static_cast<int>(rig.client->getBlockSource());
    VeltrixGUI& w{rig.window()};
    QLabel* label{w.progressLabelForTest()};

    // The new count reaches the status bar through the model, queued.
    GUIUtil::ClickableLabel* control{w.connectionsControlForTest()};
    const QString one{"<nobr>1 active connection(s) to Veltrix network.<br>Click for more actions.</nobr>"};
    // The model may already count the peer while the status bar still shows the old number, so the
    // wait is on the tooltip itself. Both numbers are printed if it does not arrive.
    EXPECT_TRUE(QTest::qWaitFor([&] { return control->toolTip() == one; }, 30000))
        << control->toolTip().toStdString() << " with " << rig.client->getNumConnections() << " connection(s)";
    EXPECT_EQ(control->toolTip(), one);
    EXPECT_TRUE(Shows(control, rig.app->getPlatformStyle(), ":/icons/connect_1"));

    // The header tip is the genesis block: on the node's clock 24 spacings
    // after it no header text shows, 25 after it one does.
    const int64_t genesis_time{rig.client->getHeaderTipTime()};
    ASSERT_EQ(rig.client->getHeaderTipHeight(), 0);
    // 24 * 600 + 599 = 14999 seconds hold 24 whole spacings, since the started one does not count.
    // One second more makes 25, and that is the value set for the second header update.
    SetMockTime(genesis_time + 24 * 600 + 599);
    // This is a block update, not a header update. With 24 headers missing it still gives the
    // general network text; the header text would take its place if more were missing.
    SetBlocksAged(w, 1, 86400);
    EXPECT_EQ(label->text(), "Synchronizing with network…");
    label->setText("unchanged");
    SetBlocksAged(w, 1, 86400, 0.0, SyncType::HeaderSync);
    EXPECT_EQ(label->text(), "unchanged");
    SetMockTime(genesis_time + 25 * 600);
    SetBlocksAged(w, 1, 86400, 0.0, SyncType::HeaderSync);
    // The header height is 0 out of an estimated 0 + 25, hence 0.0%.
    EXPECT_EQ(label->text(), "Syncing Headers (0.0%)…");
    // Gives the node its real clock back, so that the mock time does not reach into the rest of
    // the test or later tests.
    SetMockTime(0);

    // Pre-sync counts on the wall clock from the given header time.
    label->setText("unchanged");
    // 14999 seconds again make 24 whole spacings, so the label must keep the planted text.
    SetBlocksAged(w, 100, 24 * 600 + 599, 0.0, SyncType::HeaderPresync);
    EXPECT_EQ(label->text(), "unchanged");
    SetBlocksAged(w, 100, 25 * 600, 0.0, SyncType::HeaderPresync);
    // The header time lies 25 * 600 seconds back, so 25 headers are estimated to be missing. With
    // 100 received that is 100 / 125 = 80.0%.
    EXPECT_EQ(label->text(), "Pre-syncing Headers (80.0%)…");
    w.resize(850, 550);
    guitest::SaveScreenshot(w, "window_presync");

    // The peer is asked to stop and given up to a minute to do so, so that it has finished with
    // its data directory before that is removed.
    peer.terminate();
    EXPECT_TRUE(peer.waitForFinished(60000));
}

// Keeps a named pipe open for writing: a node importing blocks from it
// reads until the last writer closes, so the import lasts exactly as long
// as this object.
class HeldPipe
{
public:
    // On Linux, opening a named pipe for both reading and writing returns at once. Opening it for
    // writing alone would block until a reader turned up, and the test would hang if the node had
    // not opened it yet. A failed open leaves -1, which ok() reports.
    explicit HeldPipe(const std::string& path) : m_fd{::open(path.c_str(), O_RDWR)} {}
    ~HeldPipe() { Release(); }
    bool ok() const { return m_fd >= 0; }
    void Release()
    {
        // May be called more than once: the descriptor is set to -1 after closing, so the
        // destructor does not close it again after an explicit release. A second close could hit a
        // descriptor that had been reused for something else.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    // -1 after a failed open and after Release.
    int m_fd;
};

// While the node loads blocks from a file the block source is the disk,
// whatever the peers: block updates say the blocks are processed, header
// updates that they are indexed. When the file ends the source is none.
TEST(WindowTests, BlocksLoadedFromDiskShowTheDiskTexts)
{
    const testlib::TempDir pipe_dir;
    const std::string pipe_path{pipe_dir.text() + "/blocks.pipe"};
    // The pipe must exist before the node starts, since the node is given its path as an argument.
    // HeldPipe opens the path but does not create it.
    ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
    WindowRig rig{{"-loadblock=" + pipe_path}};
    // Declared after the rig and so destroyed before it. If an assertion ends the test early the
    // pipe is still closed first, and the node is not left reading from it while the rig shuts it
    // down.
    HeldPipe pipe{pipe_path};
    ASSERT_TRUE(pipe.ok());
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.client->getBlockSource() == BlockSource::Disk; }, 30000));
    ASSERT_EQ(rig.client->getBlockSource(), BlockSource::Disk);
    VeltrixGUI& w{rig.window()};
    QLabel* label{w.progressLabelForTest()};
    const std::pair<SyncType, const char*> rows[]{
        {SyncType::BlockSync, "Processing blocks on disk…"},
        {SyncType::HeaderSync, "Indexing blocks on disk…"},
        {SyncType::HeaderPresync, "Indexing blocks on disk…"},
    };
    for (const auto& [type, text] : rows) {
        // Reset for each row, because the two header rows expect the same text: without it the
        // last row would pass even if its update did nothing.
        label->setText("unchanged");
        SetBlocksAged(w, 1, 86400, 0.5, type);
        EXPECT_EQ(label->text(), text) << static_cast<int>(type);
        EXPECT_TRUE(label->isVisible());
    }
    SetBlocksAged(w, 1, 86400);
    w.resize(850, 550);
    guitest::SaveScreenshot(w, "window_loading_from_disk");

    pipe.Release();
    // Closing the pipe ends the import, but the node needs time to notice, so its own state is
    // waited for. With no peer either, the source then falls back to none.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.node().isLoadingBlocks(); }, 30000));
    ASSERT_EQ(rig.client->getBlockSource(), BlockSource::None);
    SetBlocksAged(w, 1, 86400);
    EXPECT_EQ(label->text(), "Connecting to peers…");
}

TEST(WindowTests, TheSpinnerTurnsOneFramePerNewBlockCount)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    const PlatformStyle* style{rig.app->getPlatformStyle()};
    ASSERT_EQ(w.spinnerFrameForTest(), 0);
    // Pass i shows picture i and leaves the frame number at i + 1. After i = 35 that is 36 % 36 =
    // 0, so the next new count, 200, starts again at picture 000. The number is padded to three
    // digits, so 7 gives "spinner-007".
    for (int i{0}; i < 36; ++i) {
        SetBlocksAged(w, 100 + i, 86400);
        EXPECT_TRUE(Shows(w.blocksIconForTest(), style, QString(":/animation/spinner-%1").arg(i, 3, 10, QChar('0'))))
            << i;
        // The same count again keeps the frame.
        SetBlocksAged(w, 100 + i, 86400);
        EXPECT_EQ(w.spinnerFrameForTest(), (i + 1) % 36);
    }
    SetBlocksAged(w, 200, 86400);
    EXPECT_TRUE(Shows(w.blocksIconForTest(), style, ":/animation/spinner-000"));
}

TEST(WindowTests, ConnectionsAndTheNetworkMenu)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    const PlatformStyle* style{rig.app->getPlatformStyle()};
    GUIUtil::ClickableLabel* control{w.connectionsControlForTest()};
    EXPECT_TRUE(Shows(control, style, ":/icons/connect_0"));
    EXPECT_EQ(control->toolTip(),
              "<nobr>0 active connection(s) to Veltrix network.<br>Click for more actions.</nobr>");
    // The menu always has two entries here: entry 0 opens the peers tab and entry 1 switches the
    // network, with a text that depends on the current state. The test relies on these positions.
    QMenu* menu{w.networkContextMenuForTest()};
    EXPECT_EQ(Texts(menu), (QStringList{"Show Peers tab", "Disable network activity"}));
    menu->adjustSize();
    guitest::SaveScreenshot(*menu, "window_network_menu");

    menu->actions()[1]->trigger();
    // The node's own state changes within the trigger itself, while the menu text and the icon
    // follow later through the event loop. That is why this is checked directly and the text is
    // waited for.
    EXPECT_FALSE(rig.node().getNetworkActive());
    // The node's notification comes back through the model, queued.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Texts(menu).last() == "Enable network activity"; }, 10000));
    EXPECT_EQ(Texts(menu), (QStringList{"Show Peers tab", "Enable network activity"}));
    EXPECT_TRUE(Shows(control, style, ":/icons/network_disabled"));
    EXPECT_EQ(control->toolTip(), "<nobr>Network activity disabled.<br>Click for more actions.</nobr>");

    menu->actions()[0]->trigger();
    // Tab 3 is the peers tab, the same position the Window menu test finds for "&Peers".
    EXPECT_EQ(w.rpcConsoleForTest()->currentTabIndex(), 3);
    EXPECT_TRUE(w.rpcConsoleForTest()->isVisible());
    menu->actions()[1]->trigger();
    EXPECT_TRUE(rig.node().getNetworkActive());
}

// The icon by the real node's count, up through every band and down again:
// loopback connections to the node, each counted by its connection manager
// once accepted (they never finish a handshake, which the count ignores).
TEST(WindowTests, TheConnectionIconFollowsTheNodesCount)
{
    const uint16_t port{testlib::ClaimPort()};
    // The silent peers stay however long a loaded machine takes over the
    // rows: by default the node drops them a minute after they connected.
    WindowRig rig{{"-listen=1", QString("-bind=127.0.0.1:%1").arg(port).toStdString(), "-maxconnections=200",
                   "-peertimeout=3600"}};
    VeltrixGUI& w{rig.window()};
    const PlatformStyle* style{rig.app->getPlatformStyle()};
    GUIUtil::ClickableLabel* control{w.connectionsControlForTest()};
    // The sockets are owned here, and destroying one closes its connection. The size of the vector
    // is thus the number of connections the node should come to count.
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    // The bands are 1 to 3, 4 to 6, 7 to 9, and 10 or more, and the rows going up touch both ends
    // of the first three. 125 stays under the limit of 200 set above. The last two rows show that
    // the icon also goes down again, from 125 to 5 and then to none.
    const std::pair<size_t, const char*> rows[]{
        {1, "connect_1"}, {3, "connect_1"}, {4, "connect_2"}, {6, "connect_2"}, {7, "connect_3"},
        {9, "connect_3"}, {10, "connect_4"}, {125, "connect_4"}, {5, "connect_2"}, {0, "connect_0"},
    };
    for (const auto& [count, icon] : rows) {
        // This step can only shrink: without the minimum, growing would fill the vector with null
        // sockets and the loop below would find nothing to add. Going from 125 to 5 closes 120
        // connections, and from 5 to 0 the remaining ones.
        peers.resize(std::min(peers.size(), count));
        while (peers.size() < count) {
            auto peer{std::make_unique<QTcpSocket>()};
            peer->connectToHost(QHostAddress::LocalHost, port);
            ASSERT_TRUE(peer->waitForConnected(10000)) << peers.size();
            peers.push_back(std::move(peer));
        }
        const QString tip{
            QString("<nobr>%1 active connection(s) to Veltrix network.<br>Click for more actions.</nobr>").arg(count)};
        // The node notices a new or closed connection in its own time, and the tooltip follows
        // through the event loop. Once the tooltip has the right number, the count and the icon
        // can be checked directly.
        EXPECT_TRUE(QTest::qWaitFor([&] { return control->toolTip() == tip; }, 30000))
            << count << ": " << control->toolTip().toStdString();
        EXPECT_EQ(rig.client->getNumConnections(), static_cast<int>(count));
        EXPECT_TRUE(Shows(control, style, QString(":/icons/") + icon)) << count;
        if (count == 125) {
            w.resize(850, 550);
            guitest::SaveScreenshot(w, "window_125_connections");
        }
    }
}

TEST(WindowTests, ShowsAConfiguredProxy)
{
    WindowRig rig{{"-proxy=127.0.0.1:9050"}};
    GUIUtil::ClickableLabel* icon{rig.window().proxyIconForTest()};
    EXPECT_TRUE(icon->isVisible());
    EXPECT_TRUE(Shows(icon, rig.app->getPlatformStyle(), ":/icons/proxy"));
    EXPECT_EQ(icon->toolTip(), "Proxy is <b>enabled</b>: 127.0.0.1:9050");
}

TEST(WindowTests, MessagesBecomeBoxesOrNotifications)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    // The third row offers these two buttons. Its Yes gives the answer false, because the answer
    // is true for OK alone, whatever the other button means.
    constexpr unsigned YES_NO{UIInterface::BTN_YES | UIInterface::BTN_NO};
    struct Row {
        const char* title;
        unsigned style;
        const char* box_title;
        QMessageBox::Icon icon;
        const char* text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton press;
        bool answer;
    };
    // An error or warning puts its kind into the title and before the text, whereas a plain modal
    // message gets neither. The expected text keeps its tags, since the box must show them as
    // typed and not interpret them.
    const Row rows[]{
        {"", UIInterface::MSG_ERROR, "Veltrix - Error", QMessageBox::Critical, "Error: <b>it</b> failed",
         QMessageBox::Ok, QMessageBox::Ok, true},
        {"", UIInterface::MSG_WARNING, "Veltrix - Warning", QMessageBox::Warning, "Warning: <b>it</b> failed",
         QMessageBox::Ok, QMessageBox::Ok, true},
        {"Title", UIInterface::MODAL | YES_NO, "Veltrix - Title", QMessageBox::Information, "<b>it</b> failed",
         QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, false},
        {"", UIInterface::MODAL, "Veltrix", QMessageBox::Information, "<b>it</b> failed", QMessageBox::Ok,
         QMessageBox::Ok, true},
    };
    for (const Row& row : rows) {
        QMessageBox* seen{nullptr};
        // Set up before the message is sent, because a modal box does not return until it is
        // answered. The box is gone afterwards, so the pointer kept in seen is compared with null
        // but not followed.
        guitest::AnswerNextBox([&](QMessageBox& box) {
            seen = &box;
            EXPECT_EQ(box.windowTitle(), row.box_title);
            EXPECT_EQ(box.icon(), row.icon);
            EXPECT_EQ(box.text(), row.text);
            EXPECT_EQ(box.textFormat(), Qt::PlainText);
            EXPECT_EQ(box.standardButtons(), row.buttons);
            EXPECT_TRUE(box.detailedText().isEmpty());
            if (row.style == UIInterface::MSG_ERROR) guitest::SaveScreenshot(box, "window_error_box");
            return box.button(row.press);
        });
        // Starts as the opposite of the expected answer, so a box that failed to write its result
        // would be noticed.
        bool answer{!row.answer};
        w.message(row.title, "<b>it</b> failed", row.style, &answer);
        EXPECT_NE(seen, nullptr) << row.box_title;
        EXPECT_EQ(answer, row.answer) << row.box_title;
    }
    // Not modal: a notification; the stand-in notifier shows only critical
    // ones, as a box.
    bool untouched{true};
    // A message that is not modal asks nothing, so the flag passed in must keep the value it had.
    w.message("", "news", UIInterface::MSG_INFORMATION, &untouched);
    EXPECT_TRUE(untouched);
    // Bound as a reference, so after the next message it shows that one without being fetched
    // again.
    const auto& last{w.notificatorForTest()->lastNotification()};
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->cls, Notificator::Information);
    EXPECT_EQ(last->title, "Veltrix - Information");
    EXPECT_EQ(last->text, "news");
    // An icon alone is not one of the named kinds, so the title stays the bare application name
    // although the notification is a warning.
    w.message("", "warned", UIInterface::ICON_WARNING);
    EXPECT_EQ(last->cls, Notificator::Warning);
    EXPECT_EQ(last->title, "Veltrix");
}

// Node messages arrive on node threads: a modal one holds its thread until
// it is answered and is true only for OK; the details carry the untranslated
// text only when it differs; a secure message never reaches the log.
TEST(WindowTests, NodeMessagesFromAnotherThread)
{
    WindowRig rig;
    struct Row {
        bilingual_str message;
        unsigned style;
        QMessageBox::StandardButton press;
        bool answer;
        const char* details;
    };
    // The second row is the one with a translation, so it alone has details. The third is closed
    // with Cancel and must give false. The fourth carries a text that is looked for in the log at
    // the end.
    const Row rows[]{
        {Untranslated("same in both"), UIInterface::MSG_ERROR, QMessageBox::Ok, true, ""},
        {bilingual_str{"the original", "die Übersetzung"}, UIInterface::MSG_ERROR, QMessageBox::Ok, true,
         "Original message:\nthe original"},
        {Untranslated("closed otherwise"), UIInterface::MSG_WARNING | UIInterface::BTN_CANCEL, QMessageBox::Cancel,
         false, ""},
        {Untranslated("secret-4f1c9e"), UIInterface::MSG_ERROR | UIInterface::SECURE, QMessageBox::Ok, true, ""},
    };
    for (const Row& row : rows) {
        QString details, text;
        // Set by the node thread after its call has come back. The box handler reads it to prove
        // that the caller is still held, and the loop below runs until it changes.
        std::atomic<bool> returned{false};
        guitest::AnswerNextBox([&](QMessageBox& box) {
            // The node thread is still waiting for the answer.
            EXPECT_FALSE(returned.load());
            details = box.detailedText();
            text = box.text();
            return box.button(row.press);
        });
        bool answer{!row.answer};
        // This thread has to go on turning its event loop while the other one waits, because the
        // box is shown and answered here. Joining first would leave both waiting for each other.
        std::thread node_thread{[&] {
            answer = g_ui_interface.ThreadSafeMessageBox(row.message, row.style);
            returned = true;
        }};
        while (!returned) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The answer is a plain bool written by the other thread, so it may be read only after the
        // join.
        node_thread.join();
        EXPECT_EQ(answer, row.answer) << row.message.original;
        EXPECT_EQ(details, row.details) << row.message.original;
        EXPECT_TRUE(text.contains(QString::fromStdString(row.message.translated))) << text.toStdString();
    }
    // Not modal: back at once, false, and no box.
    std::thread node_thread{[] { EXPECT_FALSE(g_ui_interface.ThreadSafeMessageBox(Untranslated("fyi"), 0)); }};
    // Joining without turning the event loop works because this call does not wait for an answer.
    // The message is still queued at this point, and the processEvents after it delivers the
    // notification.
    node_thread.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.window().notificatorForTest()->lastNotification()->text, "fyi");
    // The secret text was shown in its box like the others, so its absence from the log is due to
    // the SECURE flag and not to the message having been lost.
    EXPECT_EQ(rig.Log().find("secret-4f1c9e"), std::string::npos);
}

TEST(WindowTests, IncomingTransactionNotifications)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    ASSERT_NE(rig.AddWallet("main"), nullptr);
    const auto& last{w.notificatorForTest()->lastNotification()};
    const QString amount{VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, 150000000, true)};
    // A wallet name is passed, but with a single wallet open the text leaves it out. The empty
    // label makes the address appear instead.
    w.incomingTransaction("2026-12-29", VeltrixUnit::VTR, 150000000, "Received with", "addr1", "", "w");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->title, "Veltrix - Incoming transaction");
    EXPECT_EQ(last->text, "Date: 2026-12-29\nAmount: " + amount + "\nType: Received with\nAddress: addr1\n");
    rig.AddWallet("w2");
    // With two wallets open the name is given, and the label takes the place of the address.
    w.incomingTransaction("2026-12-29", VeltrixUnit::VTR, 150000000, "Received with", "addr1", "alice", "w2");
    EXPECT_EQ(last->text, "Date: 2026-12-29\nAmount: " + amount + "\nWallet: w2\nType: Received with\nLabel: alice\n");
    // The negative amount alone turns the title to "Sent transaction". Two wallets are still open,
    // but the empty name leaves the wallet line out.
    w.incomingTransaction("2026-12-29", VeltrixUnit::VTR, -150000000, "Sent to", "addr1", "", "");
    EXPECT_EQ(last->title, "Veltrix - Sent transaction");
    EXPECT_FALSE(last->text.contains("Wallet:"));
}

TEST(WindowTests, WalletStatusIcons)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    const PlatformStyle* style{rig.app->getPlatformStyle()};
    GUIUtil::ThemedLabel* lock{w.encryptionIconForTest()};
    GUIUtil::ThemedLabel* hd{w.hdIconForTest()};
    QAction* encrypt{w.actionForTest("&Encrypt Wallet…")};
    QAction* change{w.actionForTest("&Change Passphrase…")};

    // An unencrypted wallet can still be encrypted but has no passphrase to change, so the first
    // action is on and the second off. The lock icon stays hidden.
    WalletModel* plain{rig.AddWallet("plain")};
    w.setCurrentWallet(plain);
    EXPECT_FALSE(lock->isVisible());
    EXPECT_TRUE(encrypt->isEnabled());
    EXPECT_FALSE(encrypt->isChecked());
    EXPECT_FALSE(change->isEnabled());
    EXPECT_TRUE(hd->isVisible());
    EXPECT_TRUE(Shows(hd, style, ":/icons/hd_enabled"));
    EXPECT_EQ(hd->toolTip(), "HD key generation is <b>enabled</b>");

    // Encrypted from the start, so the two actions swap: encrypting is ticked and turned off, and
    // changing the passphrase is turned on.
    WalletModel* crypted{rig.AddWallet("crypted", 0, "pass")};
    w.setCurrentWallet(crypted);
    ASSERT_EQ(crypted->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_TRUE(lock->isVisible());
    EXPECT_TRUE(Shows(lock, style, ":/icons/lock_closed"));
    EXPECT_EQ(lock->toolTip(), "Wallet is <b>encrypted</b> and currently <b>locked</b>");
    EXPECT_TRUE(encrypt->isChecked());
    EXPECT_FALSE(encrypt->isEnabled());
    EXPECT_TRUE(change->isEnabled());
    ASSERT_TRUE(crypted->wallet().unlock(SecureString{"pass"}));
    // The wallet was unlocked directly, not through the window, so the window is told to look at
    // its status again.
    w.updateWalletStatus();
    EXPECT_TRUE(Shows(lock, style, ":/icons/lock_open"));
    EXPECT_EQ(lock->toolTip(), "Wallet is <b>encrypted</b> and currently <b>unlocked</b>");

    // Without private keys there is nothing to encrypt. The action is off although no lock is
    // shown, and the key icon becomes an eye.
    WalletModel* watch{rig.AddWallet("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    w.setCurrentWallet(watch);
    EXPECT_FALSE(lock->isVisible());
    EXPECT_FALSE(encrypt->isEnabled());
    EXPECT_TRUE(Shows(hd, style, ":/icons/eye"));
    EXPECT_EQ(hd->toolTip(), "Private key <b>disabled</b>");
}

TEST(WindowTests, WalletsComingAndGoing)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    // The node is catching up, so the overlay covers the tabs; hide it.
    if (auto* overlay{w.findChild<ModalOverlay*>()}; overlay && overlay->isLayerVisible()) overlay->toggleVisibility();
    QAction* send{w.actionForTest("&Send")};
    // The baseline for the checks below: the tab actions are off until the first wallet arrives,
    // and off again once the last has gone.
    EXPECT_FALSE(send->isEnabled());

    WalletModel* first{rig.AddWallet("first")};
    ASSERT_NE(first, nullptr);
    // Attaching the controller started loading the wallets, not minimized.
    ASSERT_EQ(rig.Controller().findChildren<LoadWalletsActivity*>().size(), 1);
    auto* busy{w.findChild<QProgressDialog*>()};
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->windowTitle(), "Load Wallets");
    EXPECT_FALSE(busy->isMinimized());
    EXPECT_TRUE(send->isEnabled());
    EXPECT_FALSE(w.walletSelectorActionForTest()->isVisible());
    // The first wallet becomes the current one through the selector.
    EXPECT_EQ(w.windowTitle(), "Veltrix - first - [regtest]");
    // The selector appears with the second wallet, since there was nothing to choose between
    // before. The first keeps its place at index 0.
    WalletModel* second{rig.AddWallet("savings")};
    EXPECT_TRUE(w.walletSelectorActionForTest()->isVisible());
    EXPECT_EQ(w.walletSelectorForTest()->count(), 2);
    EXPECT_EQ(w.walletSelectorForTest()->itemText(0), "first");
    w.setCurrentWallet(second);
    EXPECT_EQ(w.windowTitle(), "Veltrix - savings - [regtest]");
    EXPECT_EQ(w.walletSelectorForTest()->currentIndex(), 1);
    // Announcing a model again adds no second view.
    Q_EMIT rig.Controller().walletAdded(second);
    EXPECT_EQ(w.walletSelectorForTest()->count(), 2);

    w.actionForTest("&Transactions")->trigger();
    EXPECT_TRUE(w.actionForTest("&Transactions")->isChecked());
    // Masking must not leave the transactions on view, so the window goes back to the overview by
    // itself and turns that tab off. Taking the mask away turns the tab on again.
    w.actionForTest("&Mask values")->setChecked(true);
    EXPECT_FALSE(w.actionForTest("&Transactions")->isEnabled());
    EXPECT_TRUE(w.overviewActionForTest()->isChecked());
    EXPECT_EQ(w.walletFrameForTest()->currentWalletView()->currentIndex(), 0);
    w.actionForTest("&Mask values")->setChecked(false);
    EXPECT_TRUE(w.actionForTest("&Transactions")->isEnabled());

    // Just the announcement is made, without unloading the wallet, so both model pointers remain
    // usable. With one wallet left the selector hides again.
    Q_EMIT rig.Controller().walletRemoved(second);
    EXPECT_FALSE(w.walletSelectorActionForTest()->isVisible());
    w.setCurrentWallet(first);
    EXPECT_EQ(w.windowTitle(), "Veltrix - first - [regtest]");
    // Leaves the overview on purpose: after the last wallet has gone the overview must be the
    // checked tab again, and it would prove nothing if it had been checked all along.
    w.actionForTest("&Receive")->trigger();
    Q_EMIT rig.Controller().walletRemoved(first);
    EXPECT_EQ(w.walletSelectorForTest()->count(), 0);
    EXPECT_FALSE(send->isEnabled());
    EXPECT_FALSE(w.actionForTest("Close Wallet…")->isEnabled());
    EXPECT_TRUE(w.overviewActionForTest()->isChecked());
}

// The unnamed wallet, a wallet.dat at the top of the wallet directory, is
// "[default wallet]" in the selector; the title names only a named wallet.
TEST(WindowTests, TheUnnamedWalletIsTheDefaultWallet)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    WalletModel* named{rig.AddWallet("named")};
    ASSERT_NE(named, nullptr);
    const std::string top{rig.node().walletLoader().getWalletDir() + "/wallet.dat"};
    // The copy of the named wallet, put at the top of the wallet directory, is what the empty name
    // loads two lines further down.
    ASSERT_TRUE(named->wallet().backupWallet(top));
    std::vector<bilingual_str> warnings;
    auto unnamed{rig.node().walletLoader().loadWallet("", warnings)};
    ASSERT_TRUE(unnamed) << util::ErrorString(unnamed).original;
    ASSERT_EQ((*unnamed)->getWalletName(), "");
    WalletModel* model{rig.Controller().getOrCreateWallet(std::move(*unnamed))};
    ASSERT_NE(model, nullptr);
    // The wallet's own name stays empty. The bracketed text exists for display, which is why the
    // title further down has no wallet part at all.
    EXPECT_EQ(model->getDisplayName(), "[default wallet]");
    QComboBox* selector{w.walletSelectorForTest()};
    ASSERT_EQ(selector->count(), 2);
    EXPECT_EQ(selector->itemText(1), "[default wallet]");
    EXPECT_TRUE(w.walletSelectorActionForTest()->isVisible());
    w.setCurrentWallet(model);
    EXPECT_EQ(selector->currentIndex(), 1);
    EXPECT_EQ(w.windowTitle(), "Veltrix - [regtest]");
    w.resize(850, 550);
    guitest::SaveScreenshot(w, "window_default_wallet");
    w.setCurrentWallet(named);
    EXPECT_EQ(w.windowTitle(), "Veltrix - named - [regtest]");
    // With the named wallet gone the unnamed one moves up to index 0 and becomes current by
    // itself, and the title drops the wallet part again.
    Q_EMIT rig.Controller().walletRemoved(named);
    EXPECT_EQ(selector->itemText(0), "[default wallet]");
    EXPECT_EQ(w.windowTitle(), "Veltrix - [regtest]");
}

TEST(WindowTests, DropsProgressAndShutdownDetection)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    QStringList uris;
    QObject::connect(&w, &VeltrixGUI::receivedURI, [&](const QString& uri) { uris << uri; });
    QMimeData data;
    // Two addresses in a single drop must give two signals, in the order of the list and with the
    // text unchanged.
    data.setUrls({QUrl("vtr:first?amount=1"), QUrl("vtr:second")});
    QDropEvent drop{QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier};
    EXPECT_TRUE(w.acceptDrops());
    // Straight to the window's handler: Qt delivers a drop only from a real
    // drag.
    static_cast<QObject&>(w).event(&drop);
    EXPECT_EQ(uris, (QStringList{"vtr:first?amount=1", "vtr:second"}));

    // The number steers the dialog: 0 opens it, values in between move it, and 100 closes it.
    w.showProgress("Verifying", 0);
    QProgressDialog* dialog{w.progressDialogForTest()};
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(), "Verifying");
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    w.showProgress("Verifying", 50);
    EXPECT_EQ(dialog->value(), 50);
    // A second start while the first is open reuses the dialog.
    w.showProgress("Rescanning", 0);
    EXPECT_EQ(w.progressDialogForTest(), dialog);
    EXPECT_EQ(dialog->labelText(), "Rescanning");
    w.showProgress("Rescanning", 100);
    EXPECT_EQ(w.progressDialogForTest(), nullptr);
    // The window has let go of the dialog, but the object itself waits for its deferred deletion.
    // Forcing that here makes the two searches below look at what really remains; the local dialog
    // pointer must not be used after this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.findChildren<QProgressDialog*>().isEmpty());
    for (QWidget* top : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<QProgressDialog*>(top), nullptr);

    int quits{0};
    QObject::connect(&w, &VeltrixGUI::quitRequested, [&] { ++quits; });
    // Called once before the shutdown request and once after. The first call must stay silent, so
    // the single signal counted comes from the second.
    w.detectShutdown();
    EXPECT_EQ(quits, 0);
    rig.node().startShutdown();
    w.detectShutdown();
    EXPECT_EQ(quits, 1);
}

TEST(WindowTests, APaletteChangeRecoloursTheTabIcons)
{
    // The platform style is fixed by an argument, so the outcome does not depend on the machine
    // the test runs on.
    WindowRig rig{{"-uiplatform=other"}};
    QAction* overview{rig.window().overviewActionForTest()};
    const QImage before{overview->icon().pixmap(16, 16).toImage()};
    QPalette dark{QApplication::palette()};
    // Both colours that could serve for the icons are changed, to different values. Whichever the
    // style picks, the icon has to look different afterwards.
    dark.setColor(QPalette::Highlight, QColor(10, 200, 30));
    dark.setColor(QPalette::HighlightedText, QColor(250, 250, 250));
    dark.setColor(QPalette::WindowText, QColor(5, 5, 5));
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    const QImage after{overview->icon().pixmap(16, 16).toImage()};
    EXPECT_NE(before, after);
    // Different is not enough: the icon must equal a fresh drawing by the style, which rules out a
    // recolouring that came out wrong.
    EXPECT_EQ(after, rig.app->getPlatformStyle()->SingleColorIcon(":/icons/overview").pixmap(16, 16).toImage());
}

// The closing actions ask about the wallet shown, over the window, and
// unload what the answer allows.
TEST(WindowTests, ClosingAsksAboutTheCurrentWalletOverTheWindow)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    WalletModel* one{rig.AddWallet("one")};
    WalletModel* two{rig.AddWallet("two")};
    ASSERT_TRUE(one && two);
    QStringList asked;
    // The button is captured by value because the inner function runs after this lambda has
    // returned. The list and the window outlive it and are captured by reference.
    const auto answer{[&](QMessageBox::StandardButton button) {
        guitest::AnswerNextBox([&asked, &w, button](QMessageBox& box) {
            EXPECT_EQ(box.parentWidget(), &w);
            asked << box.text();
            return box.button(button);
        });
    }};
    // Counts the models the controller still owns. They go away some time after the answer, so the
    // test waits on this number.
    const auto models{[&] { return rig.Controller().findChildren<WalletModel*>().size(); }};
    w.setCurrentWallet(two);
    // The cancelled question comes first. Had it unloaded its wallet anyway, none would be left
    // after the next answer, and the wait for one model and the count of one loaded wallet would
    // fail.
    answer(QMessageBox::Cancel);
    w.actionForTest("Close Wallet…")->trigger();
    w.setCurrentWallet(one);
    answer(QMessageBox::Yes);
    w.actionForTest("Close Wallet…")->trigger();
    EXPECT_TRUE(guitest::WaitUntil([&] { return models() == 1; }));
    EXPECT_EQ(rig.node().walletLoader().getWallets().size(), 1U);
    answer(QMessageBox::Yes);
    w.actionForTest("Close All Wallets…")->trigger();
    EXPECT_TRUE(guitest::WaitUntil([&] { return models() == 0; }));
    EXPECT_TRUE(rig.node().walletLoader().getWallets().empty());
    // The order of the questions shows that the closing action asked about the wallet shown at
    // that moment, not about the first or the newest one.
    EXPECT_EQ(asked, (QStringList{"Are you sure you wish to close the wallet <i>two</i>?",
                                  "Are you sure you wish to close the wallet <i>one</i>?",
                                  "Are you sure you wish to close all wallets?"}));
}

// The wallet an activity opened or restored becomes the shown one once the
// event loop turns (queued); a wallet restored and migrated becomes it at
// once.
TEST(WindowTests, ActivitiesShowTheirWalletQueuedOrAtOnce)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    WalletModel* one{rig.AddWallet("one")};
    WalletModel* two{rig.AddWallet("two")};
    ASSERT_TRUE(one && two);
    const GUIUtil::FileDialogFn saved{GUIUtil::g_get_open_file_name};
    // Takes the place of the file dialog for as long as the test runs and names a backup that does
    // not exist. The previous function is put back at the end.
    GUIUtil::g_get_open_file_name = [](QWidget*, const QString&, const QString&, const QString&, QString*) {
        return QString{"/backups/w.dat"};
    };
    // The argument is a null pointer that serves only to name the activity type. The result is the
    // last child of that type, or null if there is none.
    const auto newest{[&]<typename Activity>(Activity*) {
        const QList<Activity*> all{rig.Controller().findChildren<Activity*>()};
        return all.isEmpty() ? nullptr : all.last();
    }};
    // The name dialog blocks its caller until it is closed, so the answer must come from a timer
    // started beforehand. It looks every 5 milliseconds until an input dialog is the active modal
    // window. The timer has no parent and arranges its own deletion, and it stops before accepting
    // so that it does not fire again.
    const auto answer_name{[] {
        auto* timer{new QTimer()};
        QObject::connect(timer, &QTimer::timeout, timer, [timer] {
            auto* input{qobject_cast<QInputDialog*>(QApplication::activeModalWidget())};
            if (!input) return;
            timer->deleteLater();
            timer->stop();
            input->setTextValue("n");
            input->accept();
        });
        timer->start(5);
    }};

    // A wallet on disk but not loaded, opened from the menu.
    {
        WalletModel* three{rig.AddWallet("three")};
        ASSERT_NE(three, nullptr);
        // Unloads the wallet but leaves its files, so it can be offered in the menu for opening.
        // The wait makes sure its model has gone before the menu is filled.
        three->wallet().remove();
        EXPECT_TRUE(guitest::WaitUntil([&] { return rig.Controller().findChildren<WalletModel*>().size() == 2; }));
    }
    w.setCurrentWallet(one);
    QMenu* open{w.actionForTest("Open Wallet")->menu()};
    // The menu is filled when it is about to be shown, so the signal has to come before its
    // entries are looked at.
    Q_EMIT open->aboutToShow();
    ASSERT_EQ(open->actions().size(), 3);
    ASSERT_TRUE(open->actions()[1]->isEnabled());
    open->actions()[1]->trigger();
    ASSERT_NE(newest(static_cast<OpenWalletActivity*>(nullptr)), nullptr);
    // Opening was started but the event loop has not turned since, so the title must still name
    // the old wallet. The new one appears in the wait that follows.
    EXPECT_EQ(w.windowTitle(), "Veltrix - one - [regtest]");
    EXPECT_TRUE(guitest::WaitUntil([&] { return w.windowTitle() == "Veltrix - three - [regtest]"; }));

    answer_name();
    // The backup does not exist: the restore ends in its failure box.
    guitest::AnswerNextBox([](QMessageBox& box) { return box.button(QMessageBox::Ok); });
    w.actionForTest("Restore Wallet…")->trigger();
    auto* restoring{newest(static_cast<RestoreWalletActivity*>(nullptr))};
    ASSERT_NE(restoring, nullptr);
    // Becomes null when the activity is destroyed, which gives the wait further down something to
    // look at once the raw pointer may no longer be used.
    const QPointer<RestoreWalletActivity> restore_alive{restoring};
    // The real restore cannot succeed, so its success signal is sent by hand. The title must stay
    // as it was until processEvents delivers the queued call.
    Q_EMIT restoring->restored(one);
    EXPECT_EQ(w.windowTitle(), "Veltrix - three - [regtest]");
    QCoreApplication::processEvents();
    EXPECT_EQ(w.windowTitle(), "Veltrix - one - [regtest]");
    // The restore goes on to its failure box. Both answers below take the
    // first box they see: that box must be answered and the restore gone
    // first, or one answer can take the other's box and leave its own up.
    EXPECT_TRUE(guitest::WaitUntil([&] { return !restore_alive; }));

    QMenu* migrate{w.actionForTest("Migrate Wallet")->menu()};
    Q_EMIT migrate->aboutToShow();
    answer_name();
    // While its confirmation is up the activity stands; it ends on Cancel.
    QString title_at_once;
    // The signal is sent from inside the box, while the activity is still alive. The title is read
    // on the next line, with no turn of the event loop in between, so the change must have
    // happened directly.
    guitest::AnswerNextBox([&](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Restore and Migrate wallet");
        if (auto* migrating{newest(static_cast<MigrateWalletActivity*>(nullptr))}) {
            Q_EMIT migrating->migrated(two);
            title_at_once = w.windowTitle();
        }
        return box.button(QMessageBox::Cancel);
    });
    migrate->actions().last()->trigger();
    EXPECT_EQ(title_at_once, "Veltrix - two - [regtest]");
    // The last activity has to end before the original file dialog function is put back and the
    // rig goes away.
    EXPECT_TRUE(guitest::WaitUntil([&] { return rig.Controller().findChildren<WalletControllerActivity*>().empty(); }));
    GUIUtil::g_get_open_file_name = saved;
}

// The three message signals reach VeltrixGUI::message unchanged (not modal:
// as notifications), a new current wallet refreshes the status icons, and
// the proxy icon opens the options on their network tab.
TEST(WindowTests, RelaysAndTheProxyIcon)
{
    WindowRig rig{{"-proxy=127.0.0.1:9050"}};
    VeltrixGUI& w{rig.window()};
    WalletModel* crypted{rig.AddWallet("crypted", 0, "pass")};
    ASSERT_NE(crypted, nullptr);
    w.setCurrentWallet(crypted);
    // A reference to the window's last notification, so each relay below is seen through it
    // without asking again.
    const auto& last{w.notificatorForTest()->lastNotification()};
    struct Relay {
        std::function<void()> emit;
        const char* title;
        const char* text;
        Notificator::Class cls;
    };
    // One row for each sender: the node model, the wallet frame and the current wallet view. None
    // of the styles is modal, so every message ends as a notification, and differing titles and
    // texts keep one row from passing on the result of another.
    const std::vector<Relay> relays{
        {[&] { Q_EMIT rig.client->message("Node", "from the node", UIInterface::ICON_INFORMATION); },
         "Veltrix - Node", "from the node", Notificator::Information},
        {[&] { Q_EMIT w.walletFrameForTest()->message("Frame", "from the frame", UIInterface::ICON_WARNING); },
         "Veltrix - Frame", "from the frame", Notificator::Warning},
        {[&] {
             Q_EMIT w.walletFrameForTest()->currentWalletView()->message("View", "from the view",
                                                                         UIInterface::ICON_INFORMATION);
         },
         "Veltrix - View", "from the view", Notificator::Information},
    };
    for (const Relay& r : relays) {
        r.emit();
        ASSERT_TRUE(last.has_value()) << r.text;
        EXPECT_EQ(last->title, r.title);
        EXPECT_EQ(last->text, r.text);
        EXPECT_EQ(last->cls, r.cls) << r.text;
    }

    const PlatformStyle* style{rig.app->getPlatformStyle()};
    EXPECT_TRUE(Shows(w.encryptionIconForTest(), style, ":/icons/lock_closed"));
    // Unlocking behind the window's back leaves the icon as it was, since no event has been
    // handled yet. The closed lock is checked again to prove that the signal that follows is what
    // refreshes it.
    ASSERT_TRUE(crypted->wallet().unlock(SecureString{"pass"}));
    EXPECT_TRUE(Shows(w.encryptionIconForTest(), style, ":/icons/lock_closed"));
    Q_EMIT w.walletFrameForTest()->currentWalletSet();
    EXPECT_TRUE(Shows(w.encryptionIconForTest(), style, ":/icons/lock_open"));

    ASSERT_TRUE(w.proxyIconForTest()->isVisible());
    // No options dialog may exist yet, so the one found after the click must have been made by it.
    EXPECT_EQ(w.findChild<OptionsDialog*>(), nullptr);
    Q_EMIT w.proxyIconForTest()->clicked({});
    auto* dialog{w.findChild<OptionsDialog*>()};
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    auto* tabs{dialog->findChild<QTabWidget*>("tabWidget")};
    ASSERT_NE(tabs, nullptr);
    // The tab is recognised by its text and not by its index, so a change in the order of the tabs
    // would not break the test.
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), "&Network");
    dialog->reject();
}

// "&Minimize" minimizes the active window, and is on only for a focused
// window that is neither a dialog nor minimized.
TEST(WindowTests, MinimizeFollowsTheFocusWindow)
{
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    QMenu* menu{MenuTitled(w.menuBar(), "&Window")};
    ASSERT_NE(menu, nullptr);
    QAction* minimize{nullptr};
    for (QAction* a : menu->actions()) {
        if (a->text() == "&Minimize") minimize = a;
    }
    ASSERT_NE(minimize, nullptr);
    EXPECT_EQ(minimize->shortcut(), QKeySequence("Ctrl+M"));
    QDialog dialog{&w};
    dialog.show();
    // A widget has a window handle only after its native window was created, which showing it
    // does. The signals below need the handle of both windows.
    ASSERT_NE(dialog.windowHandle(), nullptr);
    QWindow* main{w.windowHandle()};
    // The focus signal is sent by hand, so the test does not depend on whether the platform really
    // moves the focus. Going through main, dialog, none and main again shows that the action can
    // also come back on.
    Q_EMIT qApp->focusWindowChanged(main);
    EXPECT_TRUE(minimize->isEnabled());
    Q_EMIT qApp->focusWindowChanged(dialog.windowHandle());
    EXPECT_FALSE(minimize->isEnabled());
    Q_EMIT qApp->focusWindowChanged(nullptr);
    EXPECT_FALSE(minimize->isEnabled());
    Q_EMIT qApp->focusWindowChanged(main);
    EXPECT_TRUE(minimize->isEnabled());
    dialog.hide();

    // The action minimizes the active window, not the one named in the last focus signal, so the
    // main window has to be made active first.
    QApplication::setActiveWindow(&w);
    ASSERT_EQ(QApplication::activeWindow(), &w);
    minimize->trigger();
    EXPECT_TRUE(w.isMinimized());
    // The same signal that turned the action on before now turns it off, because the window is
    // minimized.
    Q_EMIT qApp->focusWindowChanged(main);
    EXPECT_FALSE(minimize->isEnabled());
}

// Under Xvfb with a tray (test/qt/under_xvfb.py): the tray icon's tooltip
// and menu, whose first entry follows the window.
TEST(WindowTrayTests, TheTrayMenuFollowsTheWindow)
{
    const char* platform{std::getenv("QT_QPA_PLATFORM")};
    if (!platform || std::string{platform} != "xcb") GTEST_SKIP() << "needs a display with a tray";
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    ASSERT_TRUE(w.hasTrayIcon());
    EXPECT_EQ(w.trayIconForTest()->toolTip(), "Veltrix client [regtest]");
    EXPECT_TRUE(w.trayIconForTest()->isVisible());
    QMenu* menu{w.trayMenuForTest()};
    // The first entry has no text until the menu is about to be shown, since its wording depends
    // on the state of the window at that time.
    EXPECT_EQ(Texts(menu), (QStringList{"", "-", "&Send", "&Receive", "-", "Sign &message…", "&Verify message…", "-",
                                        "&Options…", "Node window", "-", "E&xit"}));
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(menu->actions()[0]->text(), "&Hide");
    EXPECT_FALSE(menu->actions()[2]->isEnabled()); // no wallet yet
    EXPECT_TRUE(menu->actions().last()->isEnabled());
    // One entry does both jobs: it hides a visible window and shows a hidden one. Its text is
    // refreshed by the signal, not by the click, so the signal is sent again before reading it.
    menu->actions()[0]->trigger();
    EXPECT_TRUE(w.isHidden());
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(menu->actions()[0]->text(), "S&how");
    menu->actions()[0]->trigger();
    EXPECT_TRUE(w.isVisible());
    w.setClientModel(nullptr);
    EXPECT_TRUE(menu->isEmpty());
}

// The tray icon's Trigger toggles the window, other reasons do nothing; the
// menu refresh turns every entry off under a modal dialog and leaves the
// menu alone once shutdown was requested.
TEST(WindowTrayTests, TriggerModalAndShutdown)
{
    const char* platform{std::getenv("QT_QPA_PLATFORM")};
    if (!platform || std::string{platform} != "xcb") GTEST_SKIP() << "needs a display with a tray";
    WindowRig rig;
    VeltrixGUI& w{rig.window()};
    ASSERT_TRUE(w.hasTrayIcon());
    QSystemTrayIcon* tray{w.trayIconForTest()};
    // The window must really be on the screen before the first Trigger, so that this finds a
    // visible window to hide.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w.isHidden());
    // The window is hidden here, so a reason wrongly treated as a toggle would show it again. Two
    // such reasons in a row could cancel out, but one alone would be seen.
    Q_EMIT tray->activated(QSystemTrayIcon::Context);
    Q_EMIT tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(w.isHidden());
    Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w.isVisible());

    QMenu* menu{w.trayMenuForTest()};
    // Leaves out the four separators, so the menu's twelve entries give eight values, in menu
    // order.
    const auto enabled{[&] {
        std::vector<bool> on;
        for (const QAction* a : menu->actions()) {
            if (!a->isSeparator()) on.push_back(a->isEnabled());
        }
        return on;
    }};
    QDialog modal{&w};
    // Modality is set before the dialog is shown, because Qt applies a change to a visible window
    // only once it has been hidden and shown again.
    modal.setWindowModality(Qt::ApplicationModal);
    modal.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &modal);
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(enabled(), std::vector<bool>(8, false));
    modal.hide();
    Q_EMIT menu->aboutToShow();
    // Show/hide, the wallet entries off without a wallet, options, node
    // window and exit on.
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false, false, true, true, true}));
    EXPECT_EQ(menu->actions()[0]->text(), "&Hide");

    // With the window hidden a refresh would change the first entry to "S&how". It still reads
    // "&Hide" afterwards, so the refresh did nothing once shutdown had been requested.
    w.hide();
    rig.node().startShutdown();
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(menu->actions()[0]->text(), "&Hide");
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false, false, true, true, true}));
}

TEST(WindowDeathTest, TheWalletControllerIsGivenOnceAndNotNull)
{
    // The node and Qt run threads of their own, and a plain fork would copy just the calling one.
    // In this style gtest starts the test program anew for the child and runs it up to the death
    // statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rig is built inside the statement, so it lives in the child process that is meant to
    // die. It is made with parentheses because the preprocessor would take a comma between braces
    // as the end of a macro argument. The pattern must appear in what the child prints as it
    // aborts, here the name of the null argument.
    EXPECT_DEATH(
        {
            WindowRig rig(std::vector<std::string>(), false);
            rig.window().setWalletController(nullptr, false);
        },
        "wallet_controller");
    // Controller() has already given the window its controller, so handing over the very same one
    // again is enough to abort: what counts is that one is set, not whether it differs.
    EXPECT_DEATH(
        {
            WindowRig rig(std::vector<std::string>(), false);
            rig.Controller();
            rig.window().setWalletController(rig.controller.get(), false);
        },
        "!m_wallet_controller");
}

} // namespace
