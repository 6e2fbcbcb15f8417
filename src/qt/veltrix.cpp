/*
 * Takes the program from its command line to its exit code. GuiMain settles arguments,
 * translations, data directory and configuration in a fixed order, then has the application object
 * build splash screen, node, options model and window before the event loop starts. Node start-up
 * and shutdown are requested by signals to the executor, and their results come back as signals to
 * the application object. Every orderly end goes through requestShutdown, which takes down the GUI
 * models, and the loop ends once the executor reports the shutdown done. A runaway exception skips
 * all that and ends the process at once.
 */
#include <qt/veltrix.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <common/system.h>
#include <consensus/amount.h>
#include <init.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <noui.h>
#include <qt/clientmodel.h>
#include <qt/guiconstants.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/platformstyle.h>
#include <qt/splashscreen.h>
#include <qt/utilitydialog.h>
#include <qt/veltrixgui.h>
#include <qt/veltrixunits.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/exception.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <validation.h>
#include <veltrix-build-config.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include <boost/signals2/connection.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>


// Texts of the node core are translated in the context "veltrix"; without a
// catalogue Qt returns the text itself.
const TranslateFn G_TRANSLATION_FUN{[](const char* text) {
    // Looked up at each call, so a text requested after initTranslations uses the catalogues
    // installed by then.
    return QCoreApplication::translate("veltrix", text).toStdString();
}};

// Must run before the command line is checked. The defaults printed here are literals, while
// GuiMain and setupPlatformStyle name theirs again where they read the options: a changed default
// has to be changed in both places. The boolean ones print as 0 or 1.
void SetupUIArgs(ArgsManager& args)
{
    args.AddArg("-choosedatadir", tinyformat::format("Choose data directory on startup (default: %u)", false),
                ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-lang=<lang>", "Set language, for example \"de_DE\" (default: system locale)",
                ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-min", "Start minimized", ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-resetguisettings", "Reset all settings changed in the GUI", ArgsManager::ANY_VALUE,
                OptionsCategory::UI);
    args.AddArg("-splash", tinyformat::format("Show splash screen on startup (default: %u)", true),
                ArgsManager::ANY_VALUE, OptionsCategory::UI);
    args.AddArg("-uiplatform",
                tinyformat::format("Select platform to customize UI for (one of windows, macosx, other; default: %s)",
                                   "windows"),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP, OptionsCategory::UI);
}

void DebugMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    // Qt messages can quote outside text (file names, URIs): a line break in
    // one must not start a forged log line.
    const std::string text{SanitizeString(msg.toStdString())};
    // Debug messages appear only when the QT log category is enabled; information, warnings and
    // errors are logged regardless. The text is passed as an argument, not as the format, so a
    // percent sign in it does no harm.
    if (type == QtDebugMsg) {
        LogDebug(VeltrixLog::QT, "GUI: %s\n", text);
    } else {
        LogInfo("GUI: %s\n", text);
    }
}

// Picks the language and loads what catalogues exist for it. GuiMain calls it twice with the same
// translators, the second time after the application name, and with it the settings store, has
// changed to that of the network.
void initTranslations(QTranslator& qt_base, QTranslator& qt_full, QTranslator& base, QTranslator& full)
{
    // Takes out what an earlier call installed, so that no catalogue of the former language stays
    // active when its counterpart for the new one is not found. Removing a translator that is not
    // installed has no effect.
    for (QTranslator* t : {&qt_base, &qt_full, &base, &full}) QApplication::removeTranslator(t);

    QString lang_territory{QLocale::system().name()};
    // The system locale is the weakest source, the stored setting overrides it, and -lang
    // overrides both.
    const QString setting{QSettings{}.value("language", "").toString()};
    if (!setting.isEmpty()) lang_territory = setting;
    lang_territory = QString::fromStdString(g_args.GetArg("-lang", lang_territory.toStdString()));

    // No "_": no base language, and its two loads find nothing.
    const qsizetype cut{lang_territory.lastIndexOf('_')};
    // "de_DE" gives "de", so the candidates are qt_de, qt_de_DE, de and de_DE, in that order.
    // Plain "de" has no underscore and is tried only as the full name.
    const QString lang{cut < 0 ? QString{} : lang_territory.left(cut)};

    const QString qt_dir{QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    if (!lang.isEmpty() && qt_base.load("qt_" + lang, qt_dir)) QApplication::installTranslator(&qt_base);
    if (!lang_territory.isEmpty() && qt_full.load("qt_" + lang_territory, qt_dir)) {
        QApplication::installTranslator(&qt_full);
    }
    if (!lang.isEmpty() && base.load(lang, ":/translations/")) QApplication::installTranslator(&base);
    if (!lang_territory.isEmpty() && full.load(lang_territory, ":/translations/")) {
        QApplication::installTranslator(&full);
    }
}

namespace {

// Shared by both settings-file boxes. It has no parent because it is used before the main window
// exists, and it blocks until a button is chosen. The details become a list with one "- " line per
// entry.
QMessageBox::StandardButton SettingsErrorBox(const bilingual_str& error, const std::vector<std::string>& details,
                                             const QString& informative, QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton default_button)
{
    QMessageBox box(QMessageBox::Critical, "Veltrix", QString::fromStdString(tinyformat::format("%s.", error.translated)),
                    buttons, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setInformativeText(informative);
    QStringList lines;
    for (const std::string& d : details) lines << QString::fromStdString("- " + d);
    box.setDetailedText(lines.join("\n"));
    // The error may quote outside text such as a path, which must not be interpreted as markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

// Handed to InitConfig as the callback that asks the user what to do. Reset is the button Enter
// presses; dismissing the box with Escape counts as Abort, the one button with the reject role.
bool ErrorSettingsRead(const bilingual_str& error, const std::vector<std::string>& details)
{
    return SettingsErrorBox(error, details,
                            QObject::tr("Do you want to reset settings to default values, or to abort without making "
                                        "changes?"),
                            QMessageBox::Reset | QMessageBox::Abort, QMessageBox::Reset) == QMessageBox::Abort;
}

// Informs only, there is nothing to choose; GuiMain returns 1 afterwards.
void ErrorSettingsWrite(const bilingual_str& error, const std::vector<std::string>& details)
{
    SettingsErrorBox(error, details,
                     QObject::tr("A fatal error occurred. Check that settings file is writable, or try running with "
                                 "-nosettings."),
                     QMessageBox::Ok, QMessageBox::Ok);
}

namespace {

// Qt keeps a reference to the argument count and list for the life of the
// application; it never sees the real command line, whose options belong to
// the ArgsManager.
int g_qt_argc{1};
// A writable array, since QApplication takes char** and a string literal is const. The list ends
// in a null pointer like a real argv, which the count of 1 leaves out.
char g_qt_name[]{"veltrix-qt"};
char* g_qt_argv[]{g_qt_name, nullptr};

} // namespace

VeltrixApplication::VeltrixApplication() : QApplication(g_qt_argc, g_qt_argv)
{
    // Queued signals and calls copy their arguments through the meta-type system, so the types
    // they carry are registered before anything is connected. BlockAndHeaderTipInfo, for instance,
    // travels with initializeResult from the executor. The names given as strings are the
    // spellings used to look the types up.
    qRegisterMetaType<bool*>();
    qRegisterMetaType<SynchronizationState>();
    qRegisterMetaType<SyncType>();
    qRegisterMetaType<WalletModel*>();
    qRegisterMetaType<wallet::AddressPurpose>();
    qRegisterMetaType<CAmount>("CAmount");
    qRegisterMetaType<size_t>("size_t");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    qRegisterMetaType<QMessageBox::Icon>("QMessageBox::Icon");
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
    qRegisterMetaType<VeltrixUnit>("VeltrixUnits::Unit");
    // Only the shutdown sequence ends the event loop.
    setQuitOnLastWindowClosed(false);
    // Logging off or a system shutdown: the session manager asks the
    // application to save its data, which is the node's shutdown request.
    // The session manager speaks only while the event loop runs, and the
    // node exists by then.
    connect(this, &QGuiApplication::commitDataRequest, this, [this] { node().startShutdown(); });
}

VeltrixApplication::~VeltrixApplication()
{
    // The executor goes first because it works on the node and reports to this object. Splash
    // screen and window follow while the node still exists: m_node is a member and is destroyed
    // only after this body. The window takes its child pollShutdownTimer with it, and the style it
    // was built with is deleted after it.
    m_executor.reset();
    delete m_splash;
    m_splash = nullptr;
    delete window;
    window = nullptr;
    delete platformStyle;
    platformStyle = nullptr;
}

void VeltrixApplication::setupPlatformStyle()
{
    delete platformStyle;
    // An unknown -uiplatform value yields no style, and "other" stands in for it. The arguments
    // must have been parsed by now, and the style must exist before createWindow passes it on.
    platformStyle = PlatformStyle::instantiate(QString::fromStdString(g_args.GetArg("-uiplatform", "windows")));
    if (!platformStyle) platformStyle = PlatformStyle::instantiate("other");
    assert(platformStyle);
}

void VeltrixApplication::createPaymentServer() { paymentServer = new PaymentServer(this); }

void VeltrixApplication::parameterSetup()
{
    // The GUI has a window for its messages; the console stays quiet unless
    // asked.
    g_args.SoftSetBoolArg("-printtoconsole", false);
    // Comes after the soft default, which has to be in place when the logging set-up reads the
    // arguments; a value given by the user is left as it is.
    InitLogging(g_args);
    InitParameterInteraction(g_args);
}

void VeltrixApplication::createSplashScreen(const NetworkStyle* networkStyle)
{
    assert(!m_splash);
    // Owned through a raw pointer that is deleted on the first of a successful start-up,
    // requestShutdown or the destructor; each sets it to null so that the others can delete again.
    m_splash = new SplashScreen(networkStyle);
    m_splash->show();
}

void VeltrixApplication::createNode(interfaces::Init& init)
{
    assert(!m_node);
    m_node = init.makeNode();
    // The splash screen is already on show when the node is made, so it receives the node
    // afterwards. From here on node() may be called.
    if (m_splash) m_splash->setNode(*m_node);
}

// Needs the node. On failure it has already told the user, and GuiMain ends with 1.
bool VeltrixApplication::createOptionsModel(bool resetSettings)
{
    optionsModel = new OptionsModel(node(), this);
    // Before Init, so that Init works on the settings as they are after the reset.
    if (resetSettings) optionsModel->Reset();
    bilingual_str error;
    if (optionsModel->Init(error)) return true;
    fs::path settings_path;
    if (g_args.GetSettingsPath(&settings_path)) {
        error += Untranslated("\n");
        std::string quoted;
        // Puts the path in quotes with "&" as the escape character, so that Windows backslashes
        // are not doubled: C:\R&D\settings.json becomes "C:\R&&D\settings.json", and a quote
        // inside the path becomes &".
        for (const char c : fs::PathToUtf8(settings_path)) {
            if (c == '"' || c == '&') quoted += '&';
            quoted += c;
        }
        quoted = '"' + quoted + '"';
        error.original += tinyformat::format("Settings file %s might be corrupt or invalid.", quoted);
        error.translated +=
            tr("Settings file %1 might be corrupt or invalid.").arg(QString::fromStdString(quoted)).toStdString();
    }
    InitError(error);
    QMessageBox::critical(nullptr, CLIENT_NAME.c_str(), QString::fromStdString(error.translated));
    return false;
}

void VeltrixApplication::initPruneSetting(int64_t prune_MiB)
{
    // Adding 999999999 before the integer division rounds up. 2000 MiB are 2097152000 bytes and
    // give 3 GB; 953 MiB are 999292928 bytes and give 1; 0 stays 0. The options model must exist.
    optionsModel->forcePruneTargetGB((prune_MiB * 1048576 + 999999999) / 1000000000);
}

void VeltrixApplication::createWindow(const NetworkStyle* networkStyle)
{
    window = new VeltrixGUI(node(), platformStyle, networkStyle, nullptr);
    connect(window, &VeltrixGUI::quitRequested, this, &VeltrixApplication::requestShutdown);
    // Created stopped; initializeResult starts it. As a child of the window it cannot outlive the
    // pointer its lambda uses.
    pollShutdownTimer = new QTimer(window);
    connect(pollShutdownTimer, &QTimer::timeout, [this] {
        // Never close the windows under an open dialog; the next tick after
        // it closed does.
        if (!QApplication::activeModalWidget()) window->detectShutdown();
    });
}

// Runs in the calling thread, before startThread creates the executor; on false GuiMain returns 1
// without entering the event loop.
bool VeltrixApplication::baseInitialize() { return node().baseInitialize(); }

void VeltrixApplication::startThread()
{
    assert(!m_executor);
    m_executor.emplace(node());
    // All connections are made before the first request is emitted, so no result can be missed.
    // With this object as the context, the slots and the lambda run in the GUI thread even though
    // the executor works in its own. The exit call after shutdownResult is what makes exec() in
    // GuiMain return.
    connect(&m_executor.value(), &InitExecutor::initializeResult, this, &VeltrixApplication::initializeResult);
    connect(&m_executor.value(), &InitExecutor::shutdownResult, this, [] { QCoreApplication::exit(0); });
    connect(&m_executor.value(), &InitExecutor::runawayException, this, &VeltrixApplication::handleRunawayException);
    connect(this, &VeltrixApplication::requestedInitialize, &m_executor.value(), &InitExecutor::initialize);
    connect(this, &VeltrixApplication::requestedShutdown, &m_executor.value(), &InitExecutor::shutdown);
}

void VeltrixApplication::requestInitialize()
{
    qDebug() << __func__ << ": Requesting initialize";
    startThread();
    // Does not wait for the node: the outcome arrives in initializeResult once the event loop
    // runs.
    Q_EMIT requestedInitialize();
}

WId VeltrixApplication::getMainWinId() const { return window ? window->winId() : 0; }

interfaces::Node& VeltrixApplication::node() const
{
    // Callers must come after createNode.
    assert(m_node);
    return *m_node;
}

void VeltrixApplication::initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info)
{
    qDebug() << __func__ << ": Initialization result: " << success;
    // The second test also catches a start-up that succeeded after a shutdown was requested.
    // Without it, a late result would build new models and show the window in the middle of the
    // shutdown. If requestShutdown has already run, the call here has no effect.
    if (!success || node().shutdownRequested()) {
        requestShutdown();
        return;
    }
    delete m_splash;
    m_splash = nullptr;
    qInfo() << "Platform customization:" << platformStyle->getName();
    // The models are built only now that the node is up. The window gets the client model before
    // the wallet controller, which itself refers to that model.
    clientModel = new ClientModel(node(), optionsModel);
    window->setClientModel(clientModel, &tip_info);
    const bool start_minimized{g_args.GetBoolArg("-min", false)};
    if (WalletModel::isWalletEnabled()) {
        m_wallet_controller = new WalletController(*clientModel, platformStyle, this);
        window->setWalletController(m_wallet_controller, start_minimized);
        if (paymentServer) paymentServer->setOptionsModel(optionsModel);
    }
    // Minimized start has two forms: with minimize-to-tray set and a tray icon present the window
    // stays hidden, otherwise it is shown minimized. Both conditions are needed, since a hidden
    // window without an icon could not be reached by the user.
    if (!start_minimized) {
        window->show();
    } else if (clientModel->getOptionsModel()->getMinimizeToTray() && window->hasTrayIcon()) {
        // The tray icon stands for the hidden window.
    } else {
        window->showMinimized();
    }
    // Emitted in all three cases, so also when the window stays in the tray.
    Q_EMIT windowShown(window);
    // Null when wallets are disabled, as GuiMain then creates no payment server. The connections
    // come first and uiReady runs 100 ms later from the event loop, so what the server sends from
    // there finds the window listening.
    if (paymentServer) {
        connect(paymentServer, &PaymentServer::receivedPaymentRequest, window, &VeltrixGUI::handlePaymentRequest);
        connect(window, &VeltrixGUI::receivedURI, paymentServer, &PaymentServer::handleURIOrFile);
        connect(paymentServer, &PaymentServer::message, window,
                [this](const QString& title, const QString& message, unsigned int style) {
                    window->message(title, message, style);
                });
        QTimer::singleShot(100, paymentServer, &PaymentServer::uiReady);
    }
    // Looks for a shutdown request every 200 ms. Requests made before this point are caught by the
    // test at the top of this method.
    pollShutdownTimer->start(200);
}

void VeltrixApplication::requestShutdown()
{
    if (m_shutdown_requested) return;
    // Set before anything else, because the steps below can cause further calls.
    m_shutdown_requested = true;
    // Must precede the creation of the shutdown window, which is itself a top-level widget and
    // would be hidden too.
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    delete m_splash;
    m_splash = nullptr;
    // Also where start-up failed before the window existed.
    if (window) shutdownWindow.reset(ShutdownWindow::showShutdownWindow(window));
    qDebug() << __func__ << ": Requesting shutdown";
    // The order matters from here: the window stops listening to the node before the node is told
    // to stop, and lets go of the client model before that is deleted. The wallet controller was
    // built on the client model and so is deleted first.
    if (window) window->unsubscribeFromCoreSignals();
    node().startShutdown();
    if (clientModel) clientModel->stop();
    if (window) window->setClientModel(nullptr);
    if (pollShutdownTimer) pollShutdownTimer->stop();
    delete m_wallet_controller;
    m_wallet_controller = nullptr;
    delete clientModel;
    clientModel = nullptr;
    // Passes the slow part to the executor; the event loop keeps running, and the shutdown window
    // stays painted, until shutdownResult arrives.
    Q_EMIT requestedShutdown();
}

bool VeltrixApplication::event(QEvent* e)
{
    // Handled here and not passed on, because the default handling would end the event loop at
    // once, before the node has shut down.
    if (e->type() == QEvent::Quit) {
        requestShutdown();
        return true;
    }
    return QApplication::event(e);
}

// Reached through the executor's runawayException signal and from the catch blocks of GuiMain. The
// box blocks until the user closes it, then the process ends.
void VeltrixApplication::handleRunawayException(const QString& message)
{
    QMessageBox::critical(nullptr, tr("Runaway exception"),
                          tr("A fatal error occurred. %1 can no longer continue safely and will quit.")
                                  .arg(CLIENT_NAME.c_str()) +
                              QString("<br><br>") + GUIUtil::MakeHtmlLink(message, PACKAGE_BUGREPORT));
    // The node's threads may still run: no destructors, only the buffers.
    std::fflush(nullptr);
    std::_Exit(1);
}

void VeltrixApplication::handleNonFatalException(const QString& message)
{
    // Widgets may be used only in the GUI thread; a caller in another thread has to queue the
    // call.
    assert(QThread::currentThread() == thread());
    QMessageBox::warning(nullptr, tr("Internal error"),
                         tr("An internal error occurred. %1 will attempt to continue safely. This is an unexpected bug "
                            "which can be reported as described below.")
                                 .arg(CLIENT_NAME.c_str()) +
                             QString("<br><br>") + GUIUtil::MakeHtmlLink(message, PACKAGE_BUGREPORT));
}

void ApplyFirstRunPruneChoice(VeltrixApplication& app, const std::optional<int64_t>& prune_MiB)
{
    // No choice was made in the dialog, so the stored prune setting stays.
    if (!prune_MiB) return;
    // Only the command line was known to the dialog; a -prune of the
    // configuration file stands as well.
    if (g_args.IsArgSet("-prune")) {
        LogInfo("The first-run dialog's prune choice (%d MiB) is not applied: -prune=%s stays in force\n",
                *prune_MiB, g_args.GetArg("-prune", ""));
        return;
    }
    // Needs the options model, hence the call after createOptionsModel. A choice of 2000 MiB
    // arrives there as 3 GB.
    app.initPruneSetting(*prune_MiB);
}

int GuiMain(int argc, char* argv[])
{
    std::unique_ptr<interfaces::Init> init{interfaces::MakeGuiInit(argc, argv)};
    SetupEnvironment();
    util::ThreadSetInternalName("main");

    // Every box, question and init message of the node also reaches the log.
    boost::signals2::scoped_connection handler_message_box{
        g_ui_interface.ThreadSafeMessageBox_connect(noui_ThreadSafeMessageBox)};
    boost::signals2::scoped_connection handler_question{
        g_ui_interface.ThreadSafeQuestion_connect(noui_ThreadSafeQuestion)};
    boost::signals2::scoped_connection handler_init_message{g_ui_interface.InitMessage_connect(noui_InitMessage)};

    // Registers the compiled-in resources before the first ":/" path is opened. The application
    // object must exist before fonts are loaded or a box is shown.
    Q_INIT_RESOURCE(veltrix);
    VeltrixApplication app;
    GUIUtil::LoadFont(QStringLiteral(":/fonts/monospace"));

    SetupServerArgs(g_args, init->canListenIpc());
    SetupUIArgs(g_args);
    if (const GuiArgsCheck check{CheckGuiArguments(g_args, argc, argv)}; !check.ok) {
        InitError(Untranslated(check.init_error));
        // Fixed English: no catalogue is loaded yet.
        QMessageBox::critical(nullptr, CLIENT_NAME.c_str(), QString::fromStdString(check.box_text));
        return 1;
    }

    app.setupPlatformStyle();
    // QSettings without arguments finds its store by these names, so they are set before
    // initTranslations reads the language from it.
    QApplication::setOrganizationName(QAPP_ORG_NAME);
    QApplication::setOrganizationDomain(QUrl(PACKAGE_URL).host());
    QApplication::setApplicationName(QAPP_APP_NAME_DEFAULT);

    // Qt keeps pointers to installed translators, so they live here until GuiMain returns.
    QTranslator qtTranslatorBase, qtTranslator, translatorBase, translator;
    initTranslations(qtTranslatorBase, qtTranslator, translatorBase, translator);

    // Comes before the data directory and the configuration are touched, so help works without
    // either. With both options given, -version wins and the about variant is shown.
    if (HelpRequested(g_args) || g_args.GetBoolArg("-version", false)) {
        HelpMessageDialog help(nullptr, g_args.GetBoolArg("-version", false));
        help.showOrPrint();
        return 0;
    }

    app.installEventFilter(new GUIUtil::ToolTipToRichTextFilter(TOOLTIP_WRAP_THRESHOLD, &app));

    bool did_show_intro{false};
    std::optional<int64_t> prune_MiB;
    int intro_status{0};
    // Runs before InitConfig, so the dialog knows only the command line. Its prune choice waits in
    // prune_MiB until the options model exists; on false, intro_status becomes the exit code.
    if (!Intro::showIfNeeded(did_show_intro, prune_MiB, intro_status)) return intro_status;

    if (auto error{common::InitConfig(g_args, ErrorSettingsRead)}) {
        InitError(error->message, error->details);
        // A failed write gets its own box and other errors a general one. ABORTED gets none,
        // because the user has just chosen Abort in ErrorSettingsRead.
        if (error->kind == common::ConfigErrorKind::SETTINGS_WRITE_FAILED) {
            ErrorSettingsWrite(error->message, error->details);
        } else if (error->kind != common::ConfigErrorKind::ABORTED) {
            QMessageBox::critical(nullptr, CLIENT_NAME.c_str(),
                                  QObject::tr("Error: %1").arg(QString::fromStdString(error->message.translated)));
        }
        return 1;
    }

    PaymentServer::ipcParseCommandLine(argc, argv);

    // The network is known only once the configuration has been read.
    std::unique_ptr<const NetworkStyle> networkStyle{NetworkStyle::instantiate(Params().GetNetworkType())};
    assert(networkStyle);
    // Every network keeps its own GUI settings.
    QApplication::setApplicationName(networkStyle->getAppName());
    // Again, because the new application name selects another settings store, which may hold
    // another language.
    initTranslations(qtTranslatorBase, qtTranslator, translatorBase, translator);

    // Once the command line has been sent on, this process is finished, before it creates a
    // payment server or node of its own. std::exit does not unwind GuiMain, so the destructors of
    // its local objects do not run.
    if (PaymentServer::ipcSendCommandLine()) std::exit(0);
    if (WalletModel::isWalletEnabled()) app.createPaymentServer();

    app.installEventFilter(new GUIUtil::LabelOutOfFocusEventFilter(&app));
    qInstallMessageHandler(DebugMessageHandler);

    app.parameterSetup();
    GUIUtil::LogQtInfo();

    // A minimized start shows no splash screen, even with -splash set.
    if (g_args.GetBoolArg("-splash", DEFAULT_SPLASHSCREEN) && !g_args.GetBoolArg("-min", false)) {
        app.createSplashScreen(networkStyle.get());
    }
    // The order is fixed by what each step uses: the options model needs the node, the prune
    // choice needs the options model, and the window needs the node and the style.
    app.createNode(*init);
    if (!app.createOptionsModel(g_args.GetBoolArg("-resetguisettings", false))) return 1;
    ApplyFirstRunPruneChoice(app, prune_MiB);

    try {
        app.createWindow(networkStyle.get());
        if (!app.baseInitialize()) return 1;
        // Only queues the start-up; exec() then delivers the result and returns when the shutdown
        // is complete.
        app.requestInitialize();
        app.exec();
    } catch (const std::exception& e) {
        // Logs the exception first, since handleRunawayException does not return.
        PrintExceptionContinue(&e, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.node().getWarnings().translated));
    } catch (...) {
        PrintExceptionContinue(nullptr, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.node().getWarnings().translated));
    }
    // The node's own status is returned because the event loop ends with 0 even after a failed
    // start-up.
    return app.node().getExitStatus();
}
