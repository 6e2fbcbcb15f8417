/*
 * Builds the main window and ties the node, the wallets and the node window to it. The constructor
 * makes the widgets in order of dependency; later setClientModel feeds the status bar and menus,
 * and setWalletController starts loading wallets, which arrive through addWallet. Node messages
 * enter by relayNodeMessage, which passes them to the GUI thread, where message shows them. The
 * wallet frame, the selector and the title follow one current wallet, kept in step by
 * setCurrentWallet. A null client model means shutdown. The status bar label at the end shows the
 * display unit and lets the user change it.
 */
#include <qt/veltrixgui.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <interfaces/handler.h>
#include <interfaces/tipinfo.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/interface_ui.h>
#include <qt/clientmodel.h>
#include <qt/guiconstants.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/notificator.h>
#include <qt/openuridialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/utilitydialog.h>
#include <qt/veltrixunits.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSizePolicy>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <string>

namespace {

constexpr const char* PROGRESS_BAR_STYLE_SHEET{
    "QProgressBar { background-color: #e8e8e8; border: 1px solid grey; border-radius: 7px; padding: 1px; "
    "text-align: center; } QProgressBar::chunk { background: QLinearGradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 "
    "#FF8000, stop: 1 orange); border-radius: 7px; margin: 0px; }"};

// Doubles every "&" so a wallet name never turns into a shortcut.
QString MenuText(QString text) { return text.replace('&', "&&"); }

} // namespace

// The order of the steps matters: createActions connects to modalOverlay, rpcConsole and
// walletFrame, and the menus and the toolbar then place the actions. Without wallet support
// walletFrame stays null, and that pointer is what the other methods test.
VeltrixGUI::VeltrixGUI(interfaces::Node& node, const PlatformStyle* _platformStyle,
                       const NetworkStyle* networkStyle, QWidget* parent)
    : QMainWindow(parent), enableWallet{WalletModel::isWalletEnabled()}, m_node{node},
      trayIconMenu{new QMenu()}, m_network_context_menu{new QMenu(this)}, platformStyle{_platformStyle},
      m_network_style{networkStyle}
{
    QSettings settings;
    // restoreGeometry returns false for an empty or malformed value, so the move below runs only
    // then. The destructor writes the same key.
    if (!restoreGeometry(settings.value("MainWindowGeometry").toByteArray())) {
        // First start, or an unreadable value: centre on the primary screen.
        move(QGuiApplication::primaryScreen()->availableGeometry().center() - frameGeometry().center());
    }
    // Otherwise a right click would open the menu QMainWindow offers by default, from which the
    // toolbar can be hidden.
    setContextMenuPolicy(Qt::PreventContextMenu);

    QApplication::setWindowIcon(m_network_style->getTrayAndWindowIcon());
    setWindowIcon(m_network_style->getTrayAndWindowIcon());
    // There is no wallet frame yet, so this title holds only the client name and the network text;
    // setCurrentWallet adds the wallet later.
    updateWindowTitle();

    // Made without a parent so that it can be a window of its own, which is why the destructor
    // deletes it. Without wallet support it becomes the central widget instead.
    rpcConsole = new RPCConsole(node, _platformStyle, nullptr);
    helpMessageDialog = new HelpMessageDialog(this, false);
    if (enableWallet) {
        walletFrame = new WalletFrame(_platformStyle, this);
        connect(walletFrame, &WalletFrame::createWalletButtonClicked, this, &VeltrixGUI::createWallet);
        connect(walletFrame, &WalletFrame::message, [this](const QString& title, const QString& message,
                                                           unsigned int style) { this->message(title, message, style); });
        // The encryption and HD icons describe the current wallet, so they must be read again when
        // another one is shown.
        connect(walletFrame, &WalletFrame::currentWalletSet, [this] { updateWalletStatus(); });
        setCentralWidget(walletFrame);
    } else {
        setCentralWidget(rpcConsole);
        // In this mode the console is on screen without a call of showDebugWindow, so the signal
        // is sent from here.
        Q_EMIT consoleShown(rpcConsole);
    }
    // Takes the central widget as its parent, so setCentralWidget has to come first.
    modalOverlay = new ModalOverlay(enableWallet, this->centralWidget());
    setAcceptDrops(true);

    createActions();
    createMenuBar();
    createToolBars();
    // On a desktop without a tray trayIcon stays null, and its later uses test for that.
    if (QSystemTrayIcon::isSystemTrayAvailable()) createTrayIcon();
    // Comes after createTrayIcon because it is given the tray icon, which may be null.
    notificator = new Notificator(QApplication::applicationName(), trayIcon, this);

    // Status bar.
    statusBar()->setSizeGripEnabled(false);
    auto* frameBlocks{new QFrame()};
    frameBlocks->setContentsMargins(0, 0, 0, 0);
    frameBlocks->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* frameBlocksLayout{new QHBoxLayout(frameBlocks)};
    frameBlocksLayout->setContentsMargins(3, 0, 3, 0);
    frameBlocksLayout->setSpacing(3);
    unitDisplayControl = new UnitDisplayStatusBarControl(platformStyle);
    labelWalletEncryptionIcon = new GUIUtil::ThemedLabel(platformStyle);
    labelWalletHDStatusIcon = new GUIUtil::ThemedLabel(platformStyle);
    labelProxyIcon = new GUIUtil::ClickableLabel(platformStyle);
    connectionsControl = new GUIUtil::ClickableLabel(platformStyle);
    labelBlocksIcon = new GUIUtil::ClickableLabel(platformStyle);
    if (enableWallet) {
        frameBlocksLayout->addStretch();
        frameBlocksLayout->addWidget(unitDisplayControl);
        frameBlocksLayout->addStretch();
        frameBlocksLayout->addWidget(labelWalletEncryptionIcon);
        // Hidden until updateWalletStatus has a wallet to describe.
        labelWalletEncryptionIcon->hide();
        frameBlocksLayout->addWidget(labelWalletHDStatusIcon);
        labelWalletHDStatusIcon->hide();
    } else {
        // Outside the layout they still need an owner, or they outlive the window.
        for (QWidget* unused : std::initializer_list<QWidget*>{unitDisplayControl, labelWalletEncryptionIcon,
                                                                labelWalletHDStatusIcon}) {
            unused->setParent(frameBlocks);
            unused->hide();
        }
    }
    frameBlocksLayout->addWidget(labelProxyIcon);
    frameBlocksLayout->addStretch();
    frameBlocksLayout->addWidget(connectionsControl);
    frameBlocksLayout->addStretch();
    frameBlocksLayout->addWidget(labelBlocksIcon);
    frameBlocksLayout->addStretch();

    progressBarLabel = new QLabel();
    progressBarLabel->setVisible(false);
    progressBar = new GUIUtil::ClickableProgressBar();
    progressBar->setAlignment(Qt::AlignCenter);
    // The bar and its label appear only when setNumBlocks finds the block tip to be behind.
    progressBar->setVisible(false);
    // The segmented bar of these styles cannot show text; draw a plain one.
    const QString curStyle{QApplication::style()->metaObject()->className()};
    if (curStyle == "QWindowsStyle" || curStyle == "QWindowsXPStyle") {
        progressBar->setStyleSheet(PROGRESS_BAR_STYLE_SHEET);
    }
    // Temporary status messages cover widgets added with addWidget, while the permanent ones on
    // the right stay visible.
    statusBar()->addWidget(progressBarLabel);
    statusBar()->addWidget(progressBar);
    statusBar()->addPermanentWidget(frameBlocks);

    // Keeps action status tips from overwriting the synchronisation text.
    this->installEventFilter(this);
    // Needs the actions made above. addWallet enables them with the first wallet.
    setWalletActionsEnabled(false);
    // Done only once the notificator exists, since from here on a node message may reach message,
    // which uses it.
    subscribeToCoreSignals();

    connect(labelProxyIcon, &GUIUtil::ClickableLabel::clicked,
            [this] { openOptionsDialogWithTab(OptionsDialog::TAB_NETWORK); });
    connect(labelBlocksIcon, &GUIUtil::ClickableLabel::clicked, this, &VeltrixGUI::showModalOverlay);
    connect(progressBar, &GUIUtil::ClickableProgressBar::clicked, this, &VeltrixGUI::showModalOverlay);

    GUIUtil::handleCloseWindowShortcut(this);
}

VeltrixGUI::~VeltrixGUI()
{
    // Goes first, so that the node stops calling into a window that is being taken apart.
    unsubscribeFromCoreSignals();
    QSettings settings;
    settings.setValue("MainWindowGeometry", saveGeometry());
    if (trayIcon) trayIcon->hide();
    // As the central widget it is a child of the window; deleting it here takes it out of its
    // parent, so it is not deleted twice.
    delete rpcConsole;
}

// The actions are children of the window and are shared by the menu bar and the toolbar; the tray
// menu triggers them through copies. The wallet actions are made even without wallet support,
// because setWalletActionsEnabled touches them, but they are connected only when there is a wallet
// frame.
void VeltrixGUI::createActions()
{
    // An action group is exclusive by default: checking one tab action unchecks the one checked
    // before.
    tabGroup = new QActionGroup(this);
    // The flag the overlay sends enables or disables all the tab actions at once.
    connect(modalOverlay, &ModalOverlay::triggered, tabGroup, &QActionGroup::setEnabled);

    const auto tab_action{[this](const QString& icon, const QString& text, const QString& tip, const char* key) {
        auto* action{new QAction(platformStyle->SingleColorIcon(icon), text, this)};
        action->setStatusTip(tip);
        action->setToolTip(tip);
        action->setShortcut(QKeySequence(key));
        action->setCheckable(true);
        tabGroup->addAction(action);
        return action;
    }};
    overviewAction = tab_action(":/icons/overview", tr("&Overview"), tr("Show general overview of wallet"), "Alt+1");
    sendCoinsAction = tab_action(":/icons/send", tr("&Send"), tr("Send coins to an Veltrix address"), "Alt+2");
    receiveCoinsAction = tab_action(":/icons/receiving_addresses", tr("&Receive"),
                                    tr("Request payments (generates QR codes and vtr: URIs)"), "Alt+3");
    historyAction = tab_action(":/icons/history", tr("&Transactions"), tr("Browse transaction history"), "Alt+4");

    // The tab actions bring the window up (without toggling) first.
    connect(overviewAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    connect(overviewAction, &QAction::triggered, this, &VeltrixGUI::gotoOverviewPage);
    connect(sendCoinsAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    // The lambda drops the bool that triggered carries, so that the page opens with its default
    // address argument.
    connect(sendCoinsAction, &QAction::triggered, [this] { gotoSendCoinsPage(); });
    connect(receiveCoinsAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    connect(receiveCoinsAction, &QAction::triggered, this, &VeltrixGUI::gotoReceiveCoinsPage);
    connect(historyAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    connect(historyAction, &QAction::triggered, this, &VeltrixGUI::gotoHistoryPage);

    const auto action{[this](const QString& text, const QString& tip) {
        auto* a{new QAction(text, this)};
        a->setStatusTip(tip);
        return a;
    }};
    quitAction = action(tr("E&xit"), tr("Quit application"));
    quitAction->setShortcut(QKeySequence(tr("Ctrl+Q")));
    // On macOS Qt moves actions with such a role into the application menu, where users expect
    // them.
    quitAction->setMenuRole(QAction::QuitRole);
    aboutAction = action(tr("&About %1").arg(CLIENT_NAME.c_str()), tr("Show information about %1").arg(CLIENT_NAME.c_str()));
    aboutAction->setMenuRole(QAction::AboutRole);
    // Stays disabled, like the options and the node window, until showEvent runs.
    aboutAction->setEnabled(false);
    aboutQtAction = action(tr("About &Qt"), tr("Show information about Qt"));
    aboutQtAction->setMenuRole(QAction::AboutQtRole);
    optionsAction = action(tr("&Options…"), tr("Modify configuration options for %1").arg(CLIENT_NAME.c_str()));
    optionsAction->setMenuRole(QAction::PreferencesRole);
    optionsAction->setEnabled(false);
    encryptWalletAction = action(tr("&Encrypt Wallet…"), tr("Encrypt the private keys that belong to your wallet"));
    // The check mark tells whether the current wallet is encrypted; setEncryptionStatus corrects
    // it for each wallet shown.
    encryptWalletAction->setCheckable(true);
    backupWalletAction = action(tr("&Backup Wallet…"), tr("Backup wallet to another location"));
    changePassphraseAction =
        action(tr("&Change Passphrase…"), tr("Change the passphrase used for wallet encryption"));
    signMessageAction =
        action(tr("Sign &message…"), tr("Sign messages with your Veltrix addresses to prove you own them"));
    verifyMessageAction = action(tr("&Verify message…"),
                                 tr("Verify messages to ensure they were signed with specified Veltrix addresses"));
    m_load_psbt_action = action(tr("&Load PSBT from file…"), tr("Load Partially Signed Veltrix Transaction"));
    m_load_psbt_clipboard_action = action(tr("Load PSBT from &clipboard…"),
                                          tr("Load Partially Signed Veltrix Transaction from clipboard"));
    openRPCConsoleAction = action(tr("Node window"), tr("Open node debugging and diagnostic console"));
    openRPCConsoleAction->setEnabled(false);
    // Lets the action be looked up by name with findChild, whatever the language of its text.
    openRPCConsoleAction->setObjectName("openRPCConsoleAction");
    usedSendingAddressesAction =
        action(tr("&Sending addresses"), tr("Show the list of used sending addresses and labels"));
    usedReceivingAddressesAction =
        action(tr("&Receiving addresses"), tr("Show the list of used receiving addresses and labels"));
    openAction = action(tr("Open &URI…"), tr("Open an vtr: URI"));
    m_open_wallet_action = action(tr("Open Wallet"), tr("Open a wallet"));
    // Waits for setWalletController, as do the create, restore and migrate actions.
    m_open_wallet_action->setEnabled(false);
    m_open_wallet_menu = new QMenu(this);
    m_close_wallet_action = action(tr("Close Wallet…"), tr("Close wallet"));
    m_create_wallet_action = action(tr("Create Wallet…"), tr("Create a new wallet"));
    m_create_wallet_action->setEnabled(false);
    m_restore_wallet_action = action(tr("Restore Wallet…"), tr("Restore a wallet from a backup file"));
    m_restore_wallet_action->setEnabled(false);
    m_close_all_wallets_action = action(tr("Close All Wallets…"), tr("Close all wallets"));
    m_migrate_wallet_action = action(tr("Migrate Wallet"), tr("Migrate a wallet"));
    m_migrate_wallet_action->setEnabled(false);
    m_migrate_wallet_menu = new QMenu(this);
    showHelpMessageAction = action(tr("&Command-line options"),
                                   tr("Show the %1 help message to get a list with possible Veltrix command-line options")
                                       .arg(CLIENT_NAME.c_str()));
    // Without this Qt may guess a role from the text on macOS and move the entry to another menu.
    showHelpMessageAction->setMenuRole(QAction::NoRole);
    m_mask_values_action = action(tr("&Mask values"), tr("Mask the values in the Overview tab"));
    m_mask_values_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    m_mask_values_action->setCheckable(true);

    connect(quitAction, &QAction::triggered, this, &VeltrixGUI::quitRequested);
    // Puts away a node window left open, so that nobody goes on using it while the program shuts
    // down.
    connect(quitAction, &QAction::triggered, rpcConsole, &QWidget::hide);
    connect(aboutAction, &QAction::triggered, this, &VeltrixGUI::aboutClicked);
    connect(aboutQtAction, &QAction::triggered, qApp, QApplication::aboutQt);
    connect(optionsAction, &QAction::triggered, this, &VeltrixGUI::optionsClicked);
    connect(showHelpMessageAction, &QAction::triggered, this, &VeltrixGUI::showHelpMessageClicked);
    connect(openRPCConsoleAction, &QAction::triggered, this, &VeltrixGUI::showDebugWindow);

    if (walletFrame) {
        connect(encryptWalletAction, &QAction::triggered, walletFrame, &WalletFrame::encryptWallet);
        connect(backupWalletAction, &QAction::triggered, walletFrame, &WalletFrame::backupWallet);
        connect(changePassphraseAction, &QAction::triggered, walletFrame, &WalletFrame::changePassphrase);
        connect(signMessageAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
        connect(signMessageAction, &QAction::triggered, [this] { gotoSignMessageTab(); });
        connect(verifyMessageAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
        connect(verifyMessageAction, &QAction::triggered, [this] { gotoVerifyMessageTab(); });
        connect(m_load_psbt_action, &QAction::triggered, [this] { walletFrame->gotoLoadPSBT(false); });
        connect(m_load_psbt_clipboard_action, &QAction::triggered, [this] { walletFrame->gotoLoadPSBT(true); });
        connect(usedSendingAddressesAction, &QAction::triggered, walletFrame, &WalletFrame::usedSendingAddresses);
        connect(usedReceivingAddressesAction, &QAction::triggered, walletFrame,
                &WalletFrame::usedReceivingAddresses);
        connect(openAction, &QAction::triggered, this, &VeltrixGUI::openClicked);
        connect(m_create_wallet_action, &QAction::triggered, this, &VeltrixGUI::createWallet);
        // After the controller is gone these find no controller and do nothing.
        connect(m_close_wallet_action, &QAction::triggered, [this] {
            if (m_wallet_controller) m_wallet_controller->closeWallet(walletFrame->currentWalletModel(), this);
        });
        connect(m_close_all_wallets_action, &QAction::triggered, [this] {
            if (m_wallet_controller) m_wallet_controller->closeAllWallets(this);
        });
        connect(m_restore_wallet_action, &QAction::triggered, [this] { restoreWalletFromBackup(); });
        // Both wallet menus are filled at the moment they open, so they show the wallet directory
        // as it is then.
        connect(m_open_wallet_menu, &QMenu::aboutToShow, [this] { fillOpenWalletMenu(); });
        connect(m_migrate_wallet_menu, &QMenu::aboutToShow, [this] { fillMigrateWalletMenu(); });
        // setPrivacy is a signal of this window, so the toggle is relayed to the wallet views that
        // addWallet connected to it.
        connect(m_mask_values_action, &QAction::toggled, this, &VeltrixGUI::setPrivacy);
        connect(m_mask_values_action, &QAction::toggled, this, &VeltrixGUI::enableHistoryAction);
    }

    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this), &QShortcut::activated, this,
            &VeltrixGUI::showDebugWindowActivateConsole);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), this), &QShortcut::activated, this,
            &VeltrixGUI::showDebugWindow);
}

void VeltrixGUI::fillOpenWalletMenu()
{
    // Cleared before the controller is tested, so that old entries do not survive once the
    // controller is gone.
    m_open_wallet_menu->clear();
    if (!m_wallet_controller) return;
    for (const auto& [path, info] : m_wallet_controller->listWalletDir()) {
        const auto& [loaded, format] = info;
        // A wallet named "A&B" becomes "A&&B" here, which the menu shows as "A&B".
        QString name{MenuText(GUIUtil::WalletDisplayName(path))};
        const bool needs_migration{format == "bdb"};
        if (needs_migration) name += QLatin1String(" (needs migration)");
        QAction* entry{m_open_wallet_menu->addAction(name)};
        // Wallets already loaded and wallets in the old format are listed in grey and get no
        // handler.
        if (loaded || needs_migration) {
            entry->setEnabled(false);
            continue;
        }
        // The path is copied, because the loop variable no longer exists when the entry is
        // clicked. By then the controller may have gone too, hence the second test.
        connect(entry, &QAction::triggered, [this, path = path] {
            if (!m_wallet_controller) return;
            auto* activity{new OpenWalletActivity(m_wallet_controller, this)};
            // Queued, so the switch of wallet runs from the event loop after the activity has
            // finished sending its signal.
            connect(activity, &OpenWalletActivity::opened, this, &VeltrixGUI::setCurrentWallet,
                    Qt::QueuedConnection);
            connect(activity, &OpenWalletActivity::opened, rpcConsole, &RPCConsole::setCurrentWallet,
                    Qt::QueuedConnection);
            activity->open(path);
        });
    }
    // A grey entry stands in for an empty list, which would otherwise open as a blank menu.
    if (m_open_wallet_menu->isEmpty()) m_open_wallet_menu->addAction(tr("No wallets available"))->setEnabled(false);
}

void VeltrixGUI::fillMigrateWalletMenu()
{
    m_migrate_wallet_menu->clear();
    if (!m_wallet_controller) return;
    for (const auto& [path, info] : m_wallet_controller->listWalletDir()) {
        // Offers exactly the format that fillOpenWalletMenu greys out, so a wallet that cannot be
        // opened there is found here.
        if (info.second != "bdb") continue;
        QAction* entry{m_migrate_wallet_menu->addAction(MenuText(GUIUtil::WalletDisplayName(path)))};
        connect(entry, &QAction::triggered, [this, path = path] {
            if (!m_wallet_controller) return;
            auto* activity{new MigrateWalletActivity(m_wallet_controller, this)};
            connect(activity, &MigrateWalletActivity::migrated, this, &VeltrixGUI::setCurrentWallet);
            activity->migrate(path);
        });
    }
    // Tested before the restore entry is added, since with that entry the menu would no longer
    // count as empty.
    if (m_migrate_wallet_menu->isEmpty()) {
        m_migrate_wallet_menu->addAction(tr("No wallets available"))->setEnabled(false);
    }
    m_migrate_wallet_menu->addSeparator();
    // Stays available even when no listed wallet needs migration, because the backup file can lie
    // outside the wallet directory.
    QAction* restore_migrate{m_migrate_wallet_menu->addAction(tr("Restore and Migrate Wallet File…"))};
    restore_migrate->setEnabled(true);
    connect(restore_migrate, &QAction::triggered, [this] {
        if (!m_wallet_controller) return;
        const QString name_filter{tr("Wallet Data") + QLatin1String(" (*.dat)")};
        const QString backup_file{GUIUtil::getOpenFileName(this, tr("Restore and Migrate Wallet Backup"), QString(),
                                                           name_filter, nullptr)};
        // An empty path means that the user cancelled the file dialog.
        if (backup_file.isEmpty()) return;
        bool ok{false};
        const QString wallet_name{QInputDialog::getText(this, tr("Restore and Migrate Wallet"), tr("Wallet Name"),
                                                        QLineEdit::Normal, "", &ok)};
        // A cancelled dialog, an empty name or a controller destroyed while the dialogs were open
        // ends the matter here without a message.
        if (!ok || wallet_name.isEmpty() || !m_wallet_controller) return;
        auto* activity{new MigrateWalletActivity(m_wallet_controller, this)};
        connect(activity, &MigrateWalletActivity::migrated, this, &VeltrixGUI::setCurrentWallet);
        // The node window has its own current wallet, so it is told separately.
        connect(activity, &MigrateWalletActivity::migrated, rpcConsole, &RPCConsole::setCurrentWallet);
        activity->restoreAndMigrate(GUIUtil::QStringToPath(backup_file), wallet_name.toStdString());
    });
}

// Asks for the file, then for the name, and only then starts the activity, so cancelling either
// question changes nothing.
void VeltrixGUI::restoreWalletFromBackup()
{
    if (!m_wallet_controller) return;
    const QString name_filter{tr("Wallet Data") + QLatin1String(" (*.dat)")};
    const QString backup_file{
        GUIUtil::getOpenFileName(this, tr("Load Wallet Backup"), QString(), name_filter, nullptr)};
    if (backup_file.isEmpty()) return;
    bool ok{false};
    const QString wallet_name{
        QInputDialog::getText(this, tr("Restore Wallet"), tr("Wallet Name"), QLineEdit::Normal, "", &ok)};
    // Cancelling is told apart from confirming an empty name: the first leaves silently, the
    // second gets an error box.
    if (!ok) return;
    if (wallet_name.isEmpty()) {
        QMessageBox::critical(nullptr, tr("Invalid Wallet Name"), tr("Wallet name cannot be empty"));
        return;
    }
    // The controller may have gone while the questions were open.
    if (!m_wallet_controller) return;
    auto* activity{new RestoreWalletActivity(m_wallet_controller, this)};
    // Queued for the same reason as in fillOpenWalletMenu. The restored wallet becomes current in
    // both windows.
    connect(activity, &RestoreWalletActivity::restored, this, &VeltrixGUI::setCurrentWallet, Qt::QueuedConnection);
    connect(activity, &RestoreWalletActivity::restored, rpcConsole, &RPCConsole::setCurrentWallet,
            Qt::QueuedConnection);
    activity->restore(GUIUtil::QStringToPath(backup_file), wallet_name.toStdString());
}

// Mostly places actions that createActions has made, and asks the node window for its tabs, so
// both must exist by now. Without a wallet frame the wallet entries are left out.
void VeltrixGUI::createMenuBar()
{
    appMenuBar = menuBar();
    QMenu* file{appMenuBar->addMenu(tr("&File"))};
    if (walletFrame) {
        file->addAction(m_create_wallet_action);
        file->addAction(m_open_wallet_action);
        file->addAction(m_close_wallet_action);
        file->addAction(m_close_all_wallets_action);
        file->addAction(m_migrate_wallet_action);
        file->addSeparator();
        file->addAction(backupWalletAction);
        file->addAction(m_restore_wallet_action);
        file->addSeparator();
        file->addAction(openAction);
        file->addAction(signMessageAction);
        file->addAction(verifyMessageAction);
        file->addAction(m_load_psbt_action);
        file->addAction(m_load_psbt_clipboard_action);
        file->addSeparator();
    }
    file->addAction(quitAction);

    QMenu* settings{appMenuBar->addMenu(tr("&Settings"))};
    if (walletFrame) {
        settings->addAction(encryptWalletAction);
        settings->addAction(changePassphraseAction);
        settings->addSeparator();
        settings->addAction(m_mask_values_action);
        settings->addSeparator();
    }
    settings->addAction(optionsAction);

    QMenu* window_menu{appMenuBar->addMenu(tr("&Window"))};
    QAction* minimize_action{window_menu->addAction(tr("&Minimize"))};
    minimize_action->setShortcut(QKeySequence(tr("Ctrl+M")));
    // Acts on whichever window is active, so it also minimizes the node window when that one has
    // the focus.
    connect(minimize_action, &QAction::triggered, [] {
        if (QWidget* w{QApplication::activeWindow()}) w->showMinimized();
    });
    // Qt::Dialog includes the bit of Qt::Window, so the masked value is compared with the whole
    // constant; a bare test of the mask would be true for ordinary windows too. A null window
    // means that no window of the program has the focus.
    connect(qApp, &QGuiApplication::focusWindowChanged, minimize_action, [minimize_action](QWindow* window) {
        minimize_action->setEnabled(window != nullptr && (window->flags() & Qt::Dialog) != Qt::Dialog &&
                                    window->windowState() != Qt::WindowMinimized);
    });
    if (walletFrame) {
        window_menu->addSeparator();
        window_menu->addAction(usedSendingAddressesAction);
        window_menu->addAction(usedReceivingAddressesAction);
    }
    window_menu->addSeparator();
    // The tab titles and shortcuts come from the node window, so a tab added there appears here
    // without a change.
    for (const RPCConsole::TabTypes tab : rpcConsole->tabs()) {
        QAction* tab_action{window_menu->addAction(rpcConsole->tabTitle(tab))};
        tab_action->setShortcut(rpcConsole->tabShortcut(tab));
        connect(tab_action, &QAction::triggered, [this, tab] { showConsoleTab(static_cast<int>(tab)); });
    }

    QMenu* help{appMenuBar->addMenu(tr("&Help"))};
    help->addAction(showHelpMessageAction);
    help->addSeparator();
    help->addAction(aboutAction);
    help->addAction(aboutQtAction);
}

void VeltrixGUI::showConsoleTab(int tab)
{
    // The tab is chosen before the window comes forward, so it opens on the right page.
    rpcConsole->setTabFocus(static_cast<RPCConsole::TabTypes>(tab));
    showDebugWindow();
}

void VeltrixGUI::createToolBars()
{
    // Without wallets there is no toolbar and no selector is made, so the methods that use the
    // selector return early when walletFrame is null.
    if (!walletFrame) return;
    QToolBar* toolbar{addToolBar(tr("Tabs toolbar"))};
    appToolBar = toolbar;
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->addAction(overviewAction);
    toolbar->addAction(sendCoinsAction);
    toolbar->addAction(receiveCoinsAction);
    toolbar->addAction(historyAction);
    overviewAction->setChecked(true);

    // An empty widget that takes all the free width pushes the wallet selector to the right edge.
    auto* spacer{new QWidget()};
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    toolbar->addWidget(spacer);

    m_wallet_selector = new QComboBox();
    m_wallet_selector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Connected while the selector is still empty, so the first wallet added already makes itself
    // current through this signal.
    connect(m_wallet_selector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &VeltrixGUI::setCurrentWalletBySelectorIndex);
    m_wallet_selector_label = new QLabel();
    m_wallet_selector_label->setText(tr("Wallet:") + " ");
    m_wallet_selector_label->setBuddy(m_wallet_selector);
    // A widget in a toolbar is shown and hidden through the action addWidget returns, so that
    // action is kept and not just the widget.
    m_wallet_selector_label_action = appToolBar->addWidget(m_wallet_selector_label);
    m_wallet_selector_action = appToolBar->addWidget(m_wallet_selector);
    // With a single wallet there is nothing to choose; addWallet shows the pair when the second
    // one arrives.
    m_wallet_selector_label_action->setVisible(false);
    m_wallet_selector_action->setVisible(false);
}

void VeltrixGUI::createTrayIcon()
{
    assert(QSystemTrayIcon::isSystemTrayAvailable());
    // The icon is not shown yet. setClientModel makes it visible if the options say so.
    trayIcon = new QSystemTrayIcon(m_network_style->getTrayAndWindowIcon(), this);
    trayIcon->setToolTip(tr("%1 client").arg(CLIENT_NAME.c_str()) + " " + m_network_style->getTitleAddText());
}

// Run only when a client model arrives, so the tray menu offers nothing before that. Its entries
// are copies of the window's actions: a click triggers the original, and the enabled state is
// taken over each time the menu opens.
void VeltrixGUI::createTrayIconMenu()
{
    if (!trayIcon) return;
    QAction* show_hide{trayIconMenu->addAction(QString(), this, &VeltrixGUI::toggleHidden)};
    trayIconMenu->addSeparator();
    // Pairs each copy with its original. The handler below gets its own copy of the list, since
    // this one ends with the method.
    QList<QPair<QAction*, QAction*>> copies;
    const auto copy{[&](QAction* original) {
        QAction* entry{trayIconMenu->addAction(original->text(), original, &QAction::trigger)};
        copies.append(qMakePair(entry, original));
        return entry;
    }};
    if (enableWallet) {
        copy(sendCoinsAction);
        copy(receiveCoinsAction);
        trayIconMenu->addSeparator();
        copy(signMessageAction);
        copy(verifyMessageAction);
        trayIconMenu->addSeparator();
    }
    copy(optionsAction)->setMenuRole(QAction::PreferencesRole);
    copy(openRPCConsoleAction);
    trayIconMenu->addSeparator();
    QAction* quit{trayIconMenu->addAction(quitAction->text(), quitAction, &QAction::trigger)};
    // The tray icon does not take ownership of the menu, which therefore has to live on in
    // trayIconMenu.
    trayIcon->setContextMenu(trayIconMenu.get());
    connect(trayIcon, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click. Other reasons, such as the request for the context menu,
        // must not hide the window.
        if (reason == QSystemTrayIcon::Trigger) toggleHidden();
    });
    connect(trayIconMenu.get(), &QMenu::aboutToShow, [this, show_hide, copies, quit] {
        // Once shutdown has begun the menu is left as it is.
        if (m_node.shutdownRequested()) return;
        // Tests the same three conditions as showNormalIfMinimized, so the text names what the
        // click will do.
        show_hide->setText(isHidden() || isMinimized() || GUIUtil::isObscured(this) ? tr("S&how") : tr("&Hide"));
        // While a modal dialog is open the whole menu is disabled, quitting included, so the tray
        // offers no way round the dialog.
        if (QApplication::activeModalWidget()) {
            for (QAction* a : trayIconMenu->actions()) a->setEnabled(false);
            return;
        }
        show_hide->setEnabled(true);
        // A copy has no link to the state of its original, so an action disabled since the last
        // opening is greyed out only here.
        for (const auto& [entry, original] : copies) entry->setEnabled(original->isEnabled());
        quit->setEnabled(true);
    });
}

// With a model, tip_info is read at once and must not be null; with a null model it is not touched
// and the method only clears up.
void VeltrixGUI::setClientModel(ClientModel* _clientModel, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    clientModel = _clientModel;
    if (!clientModel) {
        // Shutdown: the menus go, the views let the model go.
        trayIconMenu->clear();
        rpcConsole->setClientModel(nullptr);
        if (walletFrame) walletFrame->setClientModel(nullptr);
        appMenuBar->clear();
        return;
    }
    // Done this late so that the tray cannot trigger actions before the client is ready.
    createTrayIconMenu();
    // Connected before the first read: a change between the two would
    // otherwise leave the status bar on the old count for good.
    connect(clientModel, &ClientModel::numConnectionsChanged, this, &VeltrixGUI::setNumConnections);
    connect(clientModel, &ClientModel::networkActiveChanged, this, &VeltrixGUI::setNetworkActive);
    // Sets the icon, the tooltip and the context menu from the current state; the two signals
    // above report what changes later.
    setNetworkActive(m_node.getNetworkActive());
    connect(connectionsControl, &GUIUtil::ClickableLabel::clicked,
            [this] { GUIUtil::PopupMenu(m_network_context_menu, QCursor::pos()); });
    modalOverlay->setKnownBestHeight(tip_info->header_height, QDateTime::fromSecsSinceEpoch(tip_info->header_time),
                                     /*presync=*/false);
    // Fills the status bar and the overlay from the tip read at start, so they are not blank until
    // the next block arrives.
    setNumBlocks(tip_info->block_height, QDateTime::fromSecsSinceEpoch(tip_info->block_time),
                 tip_info->verification_progress, SyncType::BlockSync, SynchronizationState::INIT_DOWNLOAD);
    connect(clientModel, &ClientModel::numBlocksChanged, this, &VeltrixGUI::setNumBlocks);
    // A lambda is used because message has two more parameters, the answer and the detailed text,
    // which take their defaults here.
    connect(clientModel, &ClientModel::message,
            [this](const QString& title, const QString& message, unsigned int style) {
                this->message(title, message, style);
            });
    connect(clientModel, &ClientModel::showProgress, this, &VeltrixGUI::showProgress);
    rpcConsole->setClientModel(clientModel, tip_info->block_height, tip_info->block_time,
                               tip_info->verification_progress);
    updateProxyIcon();
    if (walletFrame) walletFrame->setClientModel(clientModel);
    OptionsModel* optionsModel{clientModel->getOptionsModel()};
    if (optionsModel) {
        unitDisplayControl->setOptionsModel(optionsModel);
        if (trayIcon) {
            connect(optionsModel, &OptionsModel::showTrayIconChanged, trayIcon, &QSystemTrayIcon::setVisible);
            // The signal above reports only changes, so the stored setting is applied once by
            // hand.
            trayIcon->setVisible(optionsModel->getOption(OptionsModel::ShowTrayIcon).toBool());
        }
        // If this changes the state, toggled carries it to the wallet views that exist already;
        // views made later are set by addWallet.
        m_mask_values_action->setChecked(optionsModel->getOption(OptionsModel::MaskValues).toBool());
    }
}

void VeltrixGUI::setWalletController(WalletController* wallet_controller, bool show_loading_minimized)
{
    // There can be only one controller at a time. A new one is accepted only after the old one has
    // been destroyed, which resets the pointer below.
    assert(!m_wallet_controller);
    assert(wallet_controller);
    m_wallet_controller = wallet_controller;
    m_create_wallet_action->setEnabled(true);
    m_open_wallet_action->setEnabled(true);
    // The menu is attached only now, so before this the entry has no submenu to open.
    m_open_wallet_action->setMenu(m_open_wallet_menu);
    m_restore_wallet_action->setEnabled(true);
    m_migrate_wallet_action->setEnabled(true);
    m_migrate_wallet_action->setMenu(m_migrate_wallet_menu);
    // The signals are connected before the load below starts, or wallets loaded by it would not
    // reach addWallet.
    GUIUtil::ExceptionSafeConnect(wallet_controller, &WalletController::walletAdded, this, &VeltrixGUI::addWallet);
    connect(wallet_controller, &WalletController::walletRemoved, this, &VeltrixGUI::removeWallet);
    // The many tests of m_wallet_controller rest on this reset. Without it they would see a
    // pointer to a destroyed object.
    connect(wallet_controller, &QObject::destroyed, this, [this] { m_wallet_controller = nullptr; });
    auto* activity{new LoadWalletsActivity(m_wallet_controller, this)};
    activity->load(show_loading_minimized);
}

// Gives the wallet a view, then registers it with the node window and last with the selector. The
// first wallet enables the wallet actions, and the second makes the selector visible.
void VeltrixGUI::addWallet(WalletModel* walletModel)
{
    if (!walletFrame || !m_wallet_controller) return;
    auto* wallet_view{new WalletView(walletModel, platformStyle, walletFrame)};
    // When the frame refuses the view, the node window, the actions and the selector are not told
    // of the wallet.
    if (!walletFrame->addView(wallet_view)) return;
    rpcConsole->addWallet(walletModel);
    // The new wallet is not yet in the selector: a count of 0 means that it is the first, 1 that
    // it is the second.
    if (m_wallet_selector->count() == 0) {
        setWalletActionsEnabled(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(true);
        m_wallet_selector_action->setVisible(true);
    }
    connect(wallet_view, &WalletView::outOfSyncWarningClicked, this, &VeltrixGUI::showModalOverlay);
    connect(wallet_view, &WalletView::transactionClicked, this, &VeltrixGUI::gotoHistoryPage);
    connect(wallet_view, &WalletView::coinsSent, this, &VeltrixGUI::gotoHistoryPage);
    connect(wallet_view, &WalletView::message,
            [this](const QString& title, const QString& message, unsigned int style) {
                this->message(title, message, style);
            });
    connect(wallet_view, &WalletView::encryptionStatusChanged, this, &VeltrixGUI::updateWalletStatus);
    connect(wallet_view, &WalletView::incomingTransaction, this, &VeltrixGUI::incomingTransaction);
    connect(this, &VeltrixGUI::setPrivacy, wallet_view, &WalletView::setPrivacy);
    // The connection above passes on only later toggles, so a new view is told the present state
    // directly; otherwise it would show amounts while they are masked elsewhere.
    Q_EMIT wallet_view->setPrivacy(isPrivacyModeActivated());
    const QString display_name{walletModel->getDisplayName()};
    // Must stay last. The first item added to an empty combo box becomes current at once, and its
    // signal runs setCurrentWallet, which needs the view to be in the frame and connected.
    m_wallet_selector->addItem(display_name, QVariant::fromValue(walletModel));
}

void VeltrixGUI::removeWallet(WalletModel* walletModel)
{
    if (!walletFrame) return;
    // The icons may describe the wallet that is leaving. If another one becomes current,
    // updateWalletStatus sets them afresh.
    labelWalletHDStatusIcon->hide();
    labelWalletEncryptionIcon->hide();
    const int index{m_wallet_selector->findData(QVariant::fromValue(walletModel))};
    // A wallet that was not found has index -1, which removeItem ignores. If the combo box then
    // picks another entry, its signal makes that wallet current.
    m_wallet_selector->removeItem(index);
    // Here the count is taken after the change, unlike in addWallet: 0 means that none is left, 1
    // that there is no longer a choice.
    if (m_wallet_selector->count() == 0) {
        setWalletActionsEnabled(false);
        overviewAction->setChecked(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(false);
        m_wallet_selector_action->setVisible(false);
    }
    // The wallet is taken out of the selector first, so it can no longer be picked there while its
    // view is removed.
    rpcConsole->removeWallet(walletModel);
    walletFrame->removeWallet(walletModel);
    updateWindowTitle();
}

void VeltrixGUI::removeAllWallets()
{
    if (!walletFrame) return;
    // The actions go off before the views do, so none can be triggered on a view that is being
    // removed.
    setWalletActionsEnabled(false);
    walletFrame->removeAllWallets();
}

// Moves the frame first, then the selector, then the title. The wallet may come from an activity
// or from the selector itself.
void VeltrixGUI::setCurrentWallet(WalletModel* wallet_model)
{
    if (!walletFrame || !m_wallet_controller) return;
    walletFrame->setCurrentWallet(wallet_model);
    for (int index{0}; index < m_wallet_selector->count(); ++index) {
        if (m_wallet_selector->itemData(index).value<WalletModel*>() == wallet_model) {
            // If this changes the index, the selector calls setCurrentWallet a second time with
            // the same wallet. That call finds the index already right, so no further signal
            // follows and the recursion ends.
            m_wallet_selector->setCurrentIndex(index);
            break;
        }
    }
    updateWindowTitle();
}

void VeltrixGUI::setCurrentWalletBySelectorIndex(int index)
{
    // For index -1, as when the last wallet has gone, itemData is empty and gives a null pointer,
    // which is ignored.
    WalletModel* wallet_model{m_wallet_selector->itemData(index).value<WalletModel*>()};
    if (wallet_model) setCurrentWallet(wallet_model);
}

void VeltrixGUI::createWallet()
{
    auto* activity{new CreateWalletActivity(m_wallet_controller, this)};
    // The new wallet becomes current here and in the node window once the activity reports it.
    connect(activity, &CreateWalletActivity::created, this, &VeltrixGUI::setCurrentWallet);
    connect(activity, &CreateWalletActivity::created, rpcConsole, &RPCConsole::setCurrentWallet);
    activity->create();
}

void VeltrixGUI::setWalletActionsEnabled(bool enabled)
{
    overviewAction->setEnabled(enabled);
    sendCoinsAction->setEnabled(enabled);
    receiveCoinsAction->setEnabled(enabled);
    // The history page stays closed while values are masked, even when the first wallet arrives
    // with masking already on.
    historyAction->setEnabled(enabled && !isPrivacyModeActivated());
    encryptWalletAction->setEnabled(enabled);
    backupWalletAction->setEnabled(enabled);
    changePassphraseAction->setEnabled(enabled);
    signMessageAction->setEnabled(enabled);
    verifyMessageAction->setEnabled(enabled);
    usedSendingAddressesAction->setEnabled(enabled);
    usedReceivingAddressesAction->setEnabled(enabled);
    openAction->setEnabled(enabled);
    m_close_wallet_action->setEnabled(enabled);
    m_close_all_wallets_action->setEnabled(enabled);
}

bool VeltrixGUI::isPrivacyModeActivated() const
{
    // The action is made in createActions, so this must not be called before that.
    assert(m_mask_values_action);
    return m_mask_values_action->isChecked();
}

void VeltrixGUI::updateWindowTitle()
{
    QString window_title{CLIENT_NAME.c_str()};
    if (walletFrame) {
        WalletModel* const wallet_model{walletFrame->currentWalletModel()};
        // A wallet with an empty name adds nothing. With a wallet shown as "w1" and the network
        // text "[test]", the title ends in " - w1 - [test]".
        if (wallet_model && !wallet_model->getWalletName().isEmpty()) {
            window_title += " - " + wallet_model->getDisplayName();
        }
    }
    if (!m_network_style->getTitleAddText().isEmpty()) window_title += " - " + m_network_style->getTitleAddText();
    setWindowTitle(window_title);
}

// The page methods check their tab action and then switch the frame, so the toolbar stays right
// when the page is opened by code and not by a click.
void VeltrixGUI::gotoOverviewPage()
{
    // setChecked does not emit triggered, so this does not call the method again.
    overviewAction->setChecked(true);
    if (walletFrame) walletFrame->gotoOverviewPage();
}

void VeltrixGUI::gotoHistoryPage()
{
    // Also reached after coins are sent and when a transaction is clicked on a wallet view.
    historyAction->setChecked(true);
    if (walletFrame) walletFrame->gotoHistoryPage();
}

void VeltrixGUI::gotoReceiveCoinsPage()
{
    receiveCoinsAction->setChecked(true);
    if (walletFrame) walletFrame->gotoReceiveCoinsPage();
}

void VeltrixGUI::gotoSendCoinsPage(QString addr)
{
    sendCoinsAction->setChecked(true);
    if (walletFrame) walletFrame->gotoSendCoinsPage(addr);
}

// Signing has no tab in the toolbar, so no action is checked; the same goes for verifying.
void VeltrixGUI::gotoSignMessageTab(QString addr)
{
    if (walletFrame) walletFrame->gotoSignMessageTab(addr);
}

void VeltrixGUI::gotoVerifyMessageTab(QString addr)
{
    if (walletFrame) walletFrame->gotoVerifyMessageTab(addr);
}

void VeltrixGUI::gotoLoadPSBT(bool from_clipboard)
{
    if (walletFrame) walletFrame->gotoLoadPSBT(from_clipboard);
}

void VeltrixGUI::enableHistoryAction(bool privacy)
{
    // Without a current wallet the action has to stay disabled whatever the masking;
    // setWalletActionsEnabled looks at the masking when a wallet arrives.
    if (walletFrame && walletFrame->currentWalletModel()) {
        historyAction->setEnabled(!privacy);
        // Disabling the action does not leave its page, so the list of amounts would stay on
        // screen without this move.
        if (historyAction->isChecked()) gotoOverviewPage();
    }
}

bool VeltrixGUI::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    // Returns true only if the frame took the request; otherwise the window is neither raised nor
    // moved to another page.
    if (walletFrame && walletFrame->handlePaymentRequest(recipient)) {
        showNormalIfMinimized();
        gotoSendCoinsPage();
        return true;
    }
    return false;
}

void VeltrixGUI::openClicked()
{
    OpenURIDialog dlg(platformStyle, this);
    // The text is not examined here. It leaves by the same signal as dropped links, so both are
    // handled in one place.
    if (dlg.exec()) Q_EMIT receivedURI(dlg.getURI());
}

void VeltrixGUI::optionsClicked() { openOptionsDialogWithTab(OptionsDialog::TAB_MAIN); }

void VeltrixGUI::openOptionsDialogWithTab(OptionsDialog::Tab tab)
{
    // The status bar can ask for this dialog before the models exist, and then nothing happens.
    if (!clientModel || !clientModel->getOptionsModel()) return;
    auto* dlg{new OptionsDialog(this, enableWallet)};
    // Resetting the options can call for a restart, and the quit takes the same path as the menu
    // entry.
    connect(dlg, &OptionsDialog::quitOnReset, this, &VeltrixGUI::quitRequested);
    dlg->setCurrentTab(tab);
    dlg->setClientModel(clientModel);
    dlg->setModel(clientModel->getOptionsModel());
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void VeltrixGUI::aboutClicked()
{
    if (!clientModel) return;
    GUIUtil::ShowModalDialogAsynchronously(new HelpMessageDialog(this, true));
}

void VeltrixGUI::showDebugWindow()
{
    GUIUtil::bringToFront(rpcConsole);
    Q_EMIT consoleShown(rpcConsole);
}

void VeltrixGUI::showDebugWindowActivateConsole()
{
    rpcConsole->setTabFocus(RPCConsole::TabTypes::CONSOLE);
    showDebugWindow();
}

void VeltrixGUI::showHelpMessageClicked() { GUIUtil::bringToFront(helpMessageDialog); }

// The number that comes with the signal is not used: updateNetworkState reads the count itself, so
// it can also serve setNetworkActive.
void VeltrixGUI::setNumConnections(int) { updateNetworkState(); }

void VeltrixGUI::updateNetworkState()
{
    if (!clientModel) return;
    const int count{clientModel->getNumConnections()};
    QString icon;
    // One icon stands for a range of counts: 8 peers show connect_3, and 10 or more show
    // connect_4.
    switch (count) {
    case 0: icon = ":/icons/connect_0"; break;
    case 1: case 2: case 3: icon = ":/icons/connect_1"; break;
    case 4: case 5: case 6: icon = ":/icons/connect_2"; break;
    case 7: case 8: case 9: icon = ":/icons/connect_3"; break;
    default: icon = ":/icons/connect_4"; break;
    }
    QString tooltip;
    if (m_node.getNetworkActive()) {
        //: A substring of the tooltip.
        tooltip = tr("%n active connection(s) to Veltrix network.", "", count);
    } else {
        //: A substring of the tooltip.
        tooltip = tr("Network activity disabled.");
        // Replaces the icon chosen by count, since peers may still be counted just after the
        // network was switched off.
        icon = ":/icons/network_disabled";
    }
    // The nobr tag stops Qt from wrapping the rich text, so that only the br breaks the line.
    tooltip = QLatin1String("<nobr>") + tooltip + QLatin1String("<br>") + tr("Click for more actions.") +
              QLatin1String("</nobr>");
    connectionsControl->setToolTip(tooltip);
    connectionsControl->setThemedPixmap(icon, STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
}

void VeltrixGUI::setNetworkActive(bool network_active)
{
    updateNetworkState();
    // Rebuilt at each change, because both the text and the captured state depend on it. While the
    // network is active the entry reads "Disable network activity" and passes false to the node.
    m_network_context_menu->clear();
    m_network_context_menu->addAction(tr("Show Peers tab"), [this] {
        rpcConsole->setTabFocus(RPCConsole::TabTypes::PEERS);
        showDebugWindow();
    });
    m_network_context_menu->addAction(
        network_active ? tr("Disable network activity") : tr("Enable network activity"),
        [this, new_state = !network_active] { m_node.setNetworkActive(new_state); });
}

// Needs a client model; setNumBlocks tests for one before it calls this.
void VeltrixGUI::updateHeadersSyncProgressLabel()
{
    const int64_t headersTipTime{clientModel->getHeaderTipTime()};
    const int headersTipHeight{clientModel->getHeaderTipHeight()};
    // The age of the best header divided by the target spacing estimates how many headers are
    // still to come: a tip 100 spacings old gives 100.
    const int estHeadersLeft{
        static_cast<int>((GetTime() - headersTipTime) / Params().GetConsensus().nPowTargetSpacing)};
    // Close to the tip the label is left alone and keeps the text the caller has set.
    if (estHeadersLeft > HEADER_HEIGHT_DELTA_SYNC) {
        // The share is the height over the expected final height: at height 600000 with 200000
        // left it is 75.0%.
        progressBarLabel->setText(
            tr("Syncing Headers (%1%)…")
                .arg(QString::number(100.0 / (headersTipHeight + estHeadersLeft) * headersTipHeight, 'f', 1)));
    }
}

void VeltrixGUI::updateHeadersPresyncProgressLabel(int64_t height, const QDateTime& blockDate)
{
    // The same estimate as for the header sync, but the height and time come from the arguments
    // and not from the model.
    const int estHeadersLeft{static_cast<int>(blockDate.secsTo(QDateTime::currentDateTime()) /
                                              Params().GetConsensus().nPowTargetSpacing)};
    if (estHeadersLeft > HEADER_HEIGHT_DELTA_SYNC) {
        // At height 300000 with 500000 headers left the label shows 37.5%.
        progressBarLabel->setText(tr("Pre-syncing Headers (%1%)…")
                                      .arg(QString::number(100.0 / (height + estHeadersLeft) * height, 'f', 1)));
    }
}

// Header notices from the network, or without a block source, end inside the switch after at most
// a new label text. The rest, from the tooltip on, describes how far the tip has come and is
// reached by block notices and by work on the disk.
void VeltrixGUI::setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress,
                              SyncType synctype, SynchronizationState)
{
    // The overlay is fed before the client model is tested, so it learns the heights even without
    // one.
    if (modalOverlay) {
        if (synctype == SyncType::BlockSync) {
            modalOverlay->tipUpdate(count, blockDate, nVerificationProgress);
        } else {
            modalOverlay->setKnownBestHeight(count, blockDate, synctype == SyncType::HeaderPresync);
        }
    }
    if (!clientModel) return;
    // Removes a leftover status tip, which would cover the label and the bar. eventFilter keeps
    // new ones away only while those are visible.
    statusBar()->clearMessage();

    switch (clientModel->getBlockSource()) {
    case BlockSource::Network:
        if (synctype == SyncType::HeaderPresync) {
            updateHeadersPresyncProgressLabel(count, blockDate);
            return;
        } else if (synctype == SyncType::HeaderSync) {
            updateHeadersSyncProgressLabel();
            return;
        }
        // Serves as the text when the headers are nearly up to date; if they are far behind, the
        // next call replaces it with a percentage.
        progressBarLabel->setText(tr("Synchronizing with network…"));
        updateHeadersSyncProgressLabel();
        break;
    case BlockSource::Disk:
        progressBarLabel->setText(synctype == SyncType::BlockSync ? tr("Processing blocks on disk…")
                                                                  : tr("Indexing blocks on disk…"));
        break;
    case BlockSource::None:
        // Without a source a header notice says nothing about the blocks, so the display is left
        // as it is.
        if (synctype != SyncType::BlockSync) return;
        progressBarLabel->setText(tr("Connecting to peers…"));
        break;
    }

    QString tooltip{tr("Processed %n block(s) of transaction history.", "", count)};
    const QDateTime currentDate{QDateTime::currentDateTime()};
    const qint64 secs{blockDate.secsTo(currentDate)};

    // The age of the tip decides, not its height, so no peer has to be asked what the best height
    // is.
    if (secs < MAX_BLOCK_AGE_UP_TO_DATE) {
        tooltip = tr("Up to date") + QString(".<br>") + tooltip;
        labelBlocksIcon->setThemedPixmap(QStringLiteral(":/icons/synced"), STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
        if (walletFrame) {
            walletFrame->showOutOfSyncWarning(false);
            modalOverlay->showHide(true, true);
        }
        progressBarLabel->setVisible(false);
        progressBar->setVisible(false);
    } else {
        const QString timeBehindText{GUIUtil::formatNiceTimeOffset(secs)};
        progressBarLabel->setVisible(true);
        progressBar->setFormat(tr("%1 behind").arg(timeBehindText));
        progressBar->setMaximum(1000000000);
        // The bar counts in whole numbers, so the progress from 0 to 1 is spread over a thousand
        // million steps, which still fits an int: 0.25 becomes 250000000. Adding 0.5 rounds to the
        // nearest step.
        progressBar->setValue(static_cast<int>(nVerificationProgress * 1000000000.0 + 0.5));
        progressBar->setVisible(true);
        tooltip = tr("Catching up…") + QString("<br>") + tooltip;
        // The spinner advances only when the height has changed, so a sync that has stalled shows
        // a still picture.
        if (count != prevBlocks) {
            // The frame number is padded to three digits: frame 7 loads spinner-007. After the
            // last frame the count returns to 0.
            labelBlocksIcon->setThemedPixmap(
                QString(":/animation/spinner-%1").arg(spinnerFrame, 3, 10, QChar('0')), STATUSBAR_ICONSIZE,
                STATUSBAR_ICONSIZE);
            spinnerFrame = (spinnerFrame + 1) % SPINNER_FRAMES;
        }
        prevBlocks = count;
        if (walletFrame) {
            walletFrame->showOutOfSyncWarning(true);
            modalOverlay->showHide();
        }
        // These lines are added only while catching up, because the wallet can lack transactions
        // from the blocks still to come.
        tooltip += QString("<br>");
        tooltip += tr("Last received block was generated %1 ago.").arg(timeBehindText);
        tooltip += QString("<br>");
        tooltip += tr("Transactions after this will not yet be visible.");
    }
    tooltip = QString("<nobr>") + tooltip + QString("</nobr>");
    labelBlocksIcon->setToolTip(tooltip);
    progressBarLabel->setToolTip(tooltip);
    progressBar->setToolTip(tooltip);
}

// A title given by the caller is used as it is; with an empty one the style supplies the title
// and, for errors and warnings, a prefix to the text. A modal style opens a box and reports the
// answer in ret. Any other style only sends a notification and leaves ret alone.
void VeltrixGUI::message(const QString& title, QString message, unsigned int style, bool* ret,
                         const QString& detailed_message)
{
    QString msgType;
    if (!title.isEmpty()) {
        msgType = title;
    } else {
        // Compares the whole style and not single bits, so a style with any extra bit set falls
        // through to the default and gets no type and no prefix.
        switch (style) {
        case UIInterface::MSG_ERROR:
            msgType = tr("Error");
            message = tr("Error: %1").arg(message);
            break;
        case UIInterface::MSG_WARNING:
            msgType = tr("Warning");
            message = tr("Warning: %1").arg(message);
            break;
        case UIInterface::MSG_INFORMATION:
            msgType = tr("Information");
            break;
        default:
            break;
        }
    }
    QString strTitle{CLIENT_NAME.c_str()};
    if (!msgType.isEmpty()) strTitle += " - " + msgType;

    QMessageBox::Icon nMBoxIcon{QMessageBox::Information};
    Notificator::Class nNotifyIcon{Notificator::Information};
    // Here single bits are tested, so the icon is right for combined styles too. Error wins when
    // both bits are set.
    if (style & UIInterface::ICON_ERROR) {
        nMBoxIcon = QMessageBox::Critical;
        nNotifyIcon = Notificator::Critical;
    } else if (style & UIInterface::ICON_WARNING) {
        nMBoxIcon = QMessageBox::Warning;
        nNotifyIcon = Notificator::Warning;
    }

    if (style & UIInterface::MODAL) {
        QMessageBox::StandardButtons buttons{style & UIInterface::BTN_MASK};
        // A style that names no button would leave the choice to Qt, so Ok is set explicitly.
        if (buttons == 0) buttons = QMessageBox::Ok;
        // Brings the window up first, so that the box does not open over a hidden or minimized
        // parent.
        showNormalIfMinimized();
        QMessageBox mBox(nMBoxIcon, strTitle, message, buttons, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        // Without this Qt guesses the format, and a message that contains tags would be shown as
        // rich text.
        mBox.setTextFormat(Qt::PlainText);
        mBox.setDetailedText(detailed_message);
        const int r{mBox.exec()};
        // Only Ok counts as yes. Another button, or closing the box, gives false.
        if (ret != nullptr) *ret = r == QMessageBox::Ok;
    } else {
        notificator->notify(nNotifyIcon, strTitle, message);
    }
}

void VeltrixGUI::incomingTransaction(const QString& date, VeltrixUnit unit, const CAmount& amount,
                                     const QString& type, const QString& address, const QString& label,
                                     const QString& walletName)
{
    QString msg{tr("Date: %1\n").arg(date)};
    msg += tr("Amount: %1\n").arg(VeltrixUnits::formatWithUnit(unit, amount, true));
    // The wallet is named only when more than one is loaded, since otherwise the line would tell
    // the user nothing.
    if (m_node.walletLoader().getWallets().size() > 1 && !walletName.isEmpty()) {
        msg += tr("Wallet: %1\n").arg(walletName);
    }
    msg += tr("Type: %1\n").arg(type);
    // A label is preferred to the address. When both are empty the line is left out.
    if (!label.isEmpty()) {
        msg += tr("Label: %1\n").arg(label);
    } else if (!address.isEmpty()) {
        msg += tr("Address: %1\n").arg(address);
    }
    // A negative amount is a spend; 0 counts as incoming. As a title is given, message puts no
    // prefix before the text.
    message(amount < 0 ? tr("Sent transaction") : tr("Incoming transaction"), msg,
            UIInterface::MSG_INFORMATION);
}

bool VeltrixGUI::eventFilter(QObject* object, QEvent* event)
{
    // Status tips would overwrite the synchronisation display.
    if (event->type() == QEvent::StatusTip && (progressBarLabel->isVisible() || progressBar->isVisible())) {
        // Returning true ends the handling of the event, so QMainWindow does not show the tip.
        return true;
    }
    return QMainWindow::eventFilter(object, event);
}

void VeltrixGUI::closeEvent(QCloseEvent* event)
{
    // Without a client model the event stays accepted and the window simply closes.
    if (clientModel && clientModel->getOptionsModel()) {
        if (!clientModel->getOptionsModel()->getMinimizeOnClose()) {
            // Closes the node window as well, or it would stay on screen during shutdown.
            rpcConsole->close();
            Q_EMIT quitRequested();
        } else {
            QMainWindow::showMinimized();
            // The close request is turned down, so the minimized window stays open and the program
            // goes on.
            event->ignore();
        }
    }
}

void VeltrixGUI::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt delivers a drop only after the drag has been accepted, so dropEvent depends on this.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void VeltrixGUI::dropEvent(QDropEvent* event)
{
    if (event->mimeData()->hasUrls()) {
        // Each link is announced on its own and unchecked; judging it is left to the receiver of
        // the signal.
        for (const QUrl& uri : event->mimeData()->urls()) Q_EMIT receivedURI(uri.toString());
    }
    event->acceptProposedAction();
}

void VeltrixGUI::showEvent(QShowEvent* event)
{
    // The three actions were made disabled, so neither the menus nor the tray can open their
    // windows before the main window has been shown.
    openRPCConsoleAction->setEnabled(true);
    aboutAction->setEnabled(true);
    optionsAction->setEnabled(true);
    QMainWindow::showEvent(event);
}

void VeltrixGUI::changeEvent(QEvent* e)
{
    // The icons are drawn in one colour taken from the theme, so a change between light and dark
    // needs new pictures.
    if (e->type() == QEvent::PaletteChange) {
        overviewAction->setIcon(platformStyle->SingleColorIcon(QStringLiteral(":/icons/overview")));
        sendCoinsAction->setIcon(platformStyle->SingleColorIcon(QStringLiteral(":/icons/send")));
        receiveCoinsAction->setIcon(platformStyle->SingleColorIcon(QStringLiteral(":/icons/receiving_addresses")));
        historyAction->setIcon(platformStyle->SingleColorIcon(QStringLiteral(":/icons/history")));
    }
    QMainWindow::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && clientModel && clientModel->getOptionsModel() &&
        clientModel->getOptionsModel()->getMinimizeToTray()) {
        auto* wsevt{static_cast<QWindowStateChangeEvent*>(e)};
        // The old state is compared with the present one, so that only the step into the minimized
        // state hides the window, and not some other change while it is minimized.
        if (!(wsevt->oldState() & Qt::WindowMinimized) && isMinimized()) {
            // A timer of 0 puts the hiding off until the event loop runs again, after this state
            // change has been dealt with.
            QTimer::singleShot(0, this, &VeltrixGUI::hide);
            e->ignore();
        } else if ((wsevt->oldState() & Qt::WindowMinimized) && !isMinimized()) {
            // The way back from the tray: a window that leaves the minimized state is shown again,
            // also after the current event.
            QTimer::singleShot(0, this, &VeltrixGUI::show);
            e->ignore();
        }
    }
}

// Keeps the icon, the check mark and the two actions in agreement. Encrypting can be chosen only
// for NotEncrypted, and changing the passphrase only for Unlocked and Locked. A status outside the
// four cases changes nothing.
void VeltrixGUI::setEncryptionStatus(int status)
{
    switch (status) {
    case WalletModel::NoPrivateKeys:
        labelWalletEncryptionIcon->hide();
        encryptWalletAction->setChecked(false);
        // Narrows what setWalletActionsEnabled has enabled for wallets in general, so it must run
        // after that; in addWallet it does.
        changePassphraseAction->setEnabled(false);
        encryptWalletAction->setEnabled(false);
        break;
    case WalletModel::NotEncrypted:
        labelWalletEncryptionIcon->hide();
        encryptWalletAction->setChecked(false);
        changePassphraseAction->setEnabled(false);
        encryptWalletAction->setEnabled(true);
        break;
    case WalletModel::Unlocked:
        labelWalletEncryptionIcon->show();
        labelWalletEncryptionIcon->setThemedPixmap(QStringLiteral(":/icons/lock_open"), STATUSBAR_ICONSIZE,
                                                   STATUSBAR_ICONSIZE);
        labelWalletEncryptionIcon->setToolTip(tr("Wallet is <b>encrypted</b> and currently <b>unlocked</b>"));
        encryptWalletAction->setChecked(true);
        changePassphraseAction->setEnabled(true);
        // A wallet that is already encrypted cannot be encrypted again, so the entry remains only
        // as a check mark.
        encryptWalletAction->setEnabled(false);
        break;
    case WalletModel::Locked:
        labelWalletEncryptionIcon->show();
        labelWalletEncryptionIcon->setThemedPixmap(QStringLiteral(":/icons/lock_closed"), STATUSBAR_ICONSIZE,
                                                   STATUSBAR_ICONSIZE);
        labelWalletEncryptionIcon->setToolTip(tr("Wallet is <b>encrypted</b> and currently <b>locked</b>"));
        encryptWalletAction->setChecked(true);
        changePassphraseAction->setEnabled(true);
        encryptWalletAction->setEnabled(false);
        break;
    }
}

void VeltrixGUI::setHDStatus(bool privkeyDisabled, bool hdEnabled)
{
    // Disabled private keys take precedence: the eye is shown whatever hdEnabled says.
    if (privkeyDisabled) {
        labelWalletHDStatusIcon->setThemedPixmap(QStringLiteral(":/icons/eye"), STATUSBAR_ICONSIZE,
                                                 STATUSBAR_ICONSIZE);
        labelWalletHDStatusIcon->setToolTip(tr("Private key <b>disabled</b>"));
    } else {
        labelWalletHDStatusIcon->setThemedPixmap(
            hdEnabled ? QStringLiteral(":/icons/hd_enabled") : QStringLiteral(":/icons/hd_disabled"),
            STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
        labelWalletHDStatusIcon->setToolTip(hdEnabled ? tr("HD key generation is <b>enabled</b>")
                                                      : tr("HD key generation is <b>disabled</b>"));
    }
    labelWalletHDStatusIcon->show();
}

void VeltrixGUI::updateWalletStatus()
{
    // The callers are signals of the frame and of its views, so without a frame this is not
    // reached.
    assert(walletFrame);
    WalletView* const walletView{walletFrame->currentWalletView()};
    // Without a current view the icons are left as they are; removeWallet has hidden them by then.
    if (!walletView) return;
    WalletModel* const walletModel{walletView->getWalletModel()};
    setEncryptionStatus(walletModel->getEncryptionStatus());
    setHDStatus(walletModel->wallet().privateKeysDisabled(), walletModel->wallet().hdEnabled());
}

void VeltrixGUI::updateProxyIcon()
{
    std::string ip_port;
    // The call also fills ip_port, which is used only when a proxy is in use.
    const bool proxy_enabled{clientModel->getProxyInfo(ip_port)};
    if (!proxy_enabled) {
        labelProxyIcon->hide();
        return;
    }
    // The picture and the tooltip are set the first time only; after that the label is just shown
    // again.
    if (!GUIUtil::HasPixmap(labelProxyIcon)) {
        const QString ip_port_q{QString::fromStdString(ip_port)};
        labelProxyIcon->setThemedPixmap(QStringLiteral(":/icons/proxy"), STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
        labelProxyIcon->setToolTip(tr("Proxy is <b>enabled</b>: %1").arg(ip_port_q));
    }
    labelProxyIcon->show();
}

// With the default argument this only brings the window up. With true it hides a window that is
// fully in view, while one that is hidden, minimized or covered still comes forward.
void VeltrixGUI::showNormalIfMinimized(bool fToggleHidden)
{
    if (!clientModel) return;
    // A window covered by others counts as not seen, so a click on the tray raises it before a
    // second click hides it.
    if (!isHidden() && !isMinimized() && !GUIUtil::isObscured(this) && fToggleHidden) {
        hide();
    } else {
        GUIUtil::bringToFront(this);
    }
}

void VeltrixGUI::toggleHidden() { showNormalIfMinimized(true); }

// Asks the node and is not told by it, so it must be called repeatedly to notice a shutdown that
// began elsewhere.
void VeltrixGUI::detectShutdown()
{
    if (m_node.shutdownRequested()) {
        if (rpcConsole) rpcConsole->hide();
        Q_EMIT quitRequested();
    }
}

// Runs one dialog through its life: 0 opens it or starts it again with a new title, the values
// between move it, and 100 closes it.
void VeltrixGUI::showProgress(const QString& title, int nProgress)
{
    if (nProgress == 0) {
        // A second start while one dialog is open reuses it: a dialog that
        // nobody closes would stay modal on screen for ever.
        if (!progressDialog) {
            // A null text for the cancel button leaves the button out, since the work cannot be
            // stopped from here.
            progressDialog = new QProgressDialog(title, QString(), 0, 100);
            GUIUtil::PolishProgressDialog(progressDialog);
            progressDialog->setWindowModality(Qt::ApplicationModal);
            // Closing is left to the branch for 100, which also drops the pointer.
            progressDialog->setAutoClose(false);
        } else {
            progressDialog->setLabelText(title);
        }
        progressDialog->setValue(0);
    } else if (nProgress == 100) {
        if (progressDialog) {
            progressDialog->close();
            // Deleted from the event loop and not at once, because the dialog may still have
            // events to handle. The pointer is reset so that the next 0 makes a new one.
            progressDialog->deleteLater();
            progressDialog = nullptr;
        }
    } else if (progressDialog) {
        // A value that arrives with no dialog open matches no branch and is ignored.
        progressDialog->setValue(nProgress);
    }
}

void VeltrixGUI::showModalOverlay()
{
    // Opens the overlay only while the progress bar is visible, so on a synced client a click does
    // nothing; an overlay that is already open can still be closed.
    if (modalOverlay && (progressBar->isVisible() || modalOverlay->isLayerVisible())) {
        modalOverlay->toggleVisibility();
    }
}

QWidget* VeltrixGUI::progressBarForTest() const { return progressBar; }

QAction* VeltrixGUI::actionForTest(const QString& text) const
{
    // Looks only at direct children, which the actions of createActions are; entries that a menu
    // made for itself are not found. The text must match with its "&" and in the current language.
    for (QAction* a : findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

// Carries a message from the node, which may call from any thread, to message on the GUI thread. A
// modal message blocks the caller until the user answers and returns that answer; any other
// returns false at once.
bool VeltrixGUI::relayNodeMessage(const bilingual_str& message, unsigned int style)
{
    const bool modal{(style & UIInterface::MODAL) != 0};
    // The GUI gives the secure bit no meaning; the console handler already
    // kept the text out of the log.
    style &= ~UIInterface::SECURE;
    QString detailed_message;
    // The original text is attached only when it differs from the translation, so that a user of
    // another language can still quote it.
    if (message.original != message.translated) {
        detailed_message = tr("Original message:") + "\n" +
                           QString::fromStdString(message.original);
    }
    // For a queued call this variable is gone by the time message runs. That works only because
    // message writes through the pointer solely for modal styles, and those take the blocking
    // connection.
    bool ret{false};
    // The method is looked up by name at run time, so the name and the argument types here must
    // match its declaration. The empty title makes message choose one from the style.
    const bool invoked{QMetaObject::invokeMethod(
        this, "message", modal ? GUIUtil::blockingGUIThreadConnection() : Qt::QueuedConnection,
        Q_ARG(QString, QString()), Q_ARG(QString, QString::fromStdString(message.translated)),
        Q_ARG(unsigned int, style), Q_ARG(bool*, &ret), Q_ARG(QString, detailed_message))};
    // Fails if the lookup finds no such method, for instance after a change of its parameters.
    assert(invoked);
    return ret;
}

void VeltrixGUI::subscribeToCoreSignals()
{
    // The handlers capture this window, so they must be kept and disconnected before it goes.
    m_handler_message_box = m_node.handleMessageBox(
        [this](const bilingual_str& message, unsigned int style) { return relayNodeMessage(message, style); });
    // The second text that comes with a question is not used; the GUI shows the first one, as for
    // a message.
    m_handler_question = m_node.handleQuestion(
        [this](const bilingual_str& message, const std::string&, unsigned int style) {
            return relayNodeMessage(message, style);
        });
}

void VeltrixGUI::unsubscribeFromCoreSignals()
{
    m_handler_message_box->disconnect();
    m_handler_question->disconnect();
}

namespace {
QString UnitStyleSheet(const PlatformStyle* style)
{
    // %1 receives the colour in the form #rrggbb, taken from the platform style at the time of the
    // call.
    return QString{"QLabel { color : %1 }"}.arg(style->SingleColor().name(QColor::HexRgb));
}
} // namespace

UnitDisplayStatusBarControl::UnitDisplayStatusBarControl(const PlatformStyle* platformStyle)
    : m_platform_style{platformStyle}
{
    createContextMenu();
    setToolTip(tr("Unit to show amounts in. Click to select another unit."));
    int max_width{0};
    const QFontMetrics fm{font()};
    for (const VeltrixUnit unit : VeltrixUnits::availableUnits()) {
        max_width = std::max(max_width, GUIUtil::TextWidth(fm, VeltrixUnits::longName(unit)));
    }
    // Wide enough for the longest unit name, so the icons beside it do not shift when the unit
    // changes.
    setMinimumSize(max_width, 0);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setStyleSheet(UnitStyleSheet(m_platform_style));
}

void UnitDisplayStatusBarControl::mousePressEvent(QMouseEvent* event)
{
    // The button is not examined, so a right click opens the menu as well.
    onDisplayUnitsClicked(event->position().toPoint());
}

void UnitDisplayStatusBarControl::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        // Built anew from the current colour, since the old style sheet still names the one from
        // before the change.
        const QString style{UnitStyleSheet(m_platform_style)};
        // Setting a style sheet sends another palette change.
        if (style != styleSheet()) setStyleSheet(style);
    }
    QLabel::changeEvent(e);
}

void UnitDisplayStatusBarControl::createContextMenu()
{
    menu = new QMenu(this);
    for (const VeltrixUnit u : VeltrixUnits::availableUnits()) {
        auto* menu_action{new QAction(VeltrixUnits::longName(u), this)};
        // The unit travels as the data of the action, so onMenuSelection does not have to read it
        // back from the text.
        menu_action->setData(QVariant::fromValue(u));
        menu->addAction(menu_action);
    }
    connect(menu, &QMenu::triggered, this, &UnitDisplayStatusBarControl::onMenuSelection);
}

void UnitDisplayStatusBarControl::setOptionsModel(OptionsModel* _optionsModel)
{
    if (!_optionsModel) return;
    optionsModel = _optionsModel;
    // The signal reports changes from any source, the options dialog included; the call below sets
    // the unit in force now.
    connect(optionsModel, &OptionsModel::displayUnitChanged, this, &UnitDisplayStatusBarControl::updateDisplayUnit);
    updateDisplayUnit(optionsModel->getOption(OptionsModel::DisplayUnit).value<VeltrixUnit>());
}

void UnitDisplayStatusBarControl::updateDisplayUnit(VeltrixUnit newUnits)
{
    setText(VeltrixUnits::longName(newUnits));
}

void UnitDisplayStatusBarControl::onDisplayUnitsClicked(const QPoint& point)
{
    // The result is not needed here: a choice arrives through the triggered signal, and a
    // cancelled menu sends none.
    menu->exec(mapToGlobal(point));
}

void UnitDisplayStatusBarControl::onMenuSelection(QAction* action)
{
    // The label is not set here. The model takes the new unit, and its displayUnitChanged signal
    // then updates the text, so the label shows what the model holds.
    if (action && optionsModel) optionsModel->setDisplayUnit(action->data());
}
