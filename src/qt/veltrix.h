// The entry of veltrix-qt and the functions beside it: the check of the
// command line, Qt's message handler, the translators and the settings-file
// error boxes; and the application object, which owns the GUI's long-lived
// objects and runs the node's start-up and shutdown on the "qt-init" thread
// so the windows never freeze. GUI thread, except DebugMessageHandler (any
// thread that emits a Qt message).
#ifndef VELTRIX_QT_VELTRIX_H
#define VELTRIX_QT_VELTRIX_H

#include <interfaces/tipinfo.h>
#include <qt/guiargs.h>
#include <qt/initexecutor.h>
#include <util/translation.h>

#include <QApplication>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;
class ClientModel;
class NetworkStyle;
class OptionsModel;
class PaymentServer;
class PlatformStyle;
class QMessageLogContext;
class QTimer;
class QTranslator;
class SplashScreen;
class VeltrixGUI;
class WalletController;
namespace interfaces {
class Init;
class Node;
} // namespace interfaces

class VeltrixApplication : public QApplication
{
    Q_OBJECT

public:
    VeltrixApplication();
    ~VeltrixApplication() override;

    void setupPlatformStyle();
    void createPaymentServer();
    // Soft-sets -printtoconsole off, then the logging and parameter set-up.
    void parameterSetup();
    void createSplashScreen(const NetworkStyle* networkStyle);
    void createNode(interfaces::Init& init);
    bool createOptionsModel(bool resetSettings);
    // The first-run dialog's prune size, in MiB, as whole GB rounded up.
    void initPruneSetting(int64_t prune_MiB);
    void createWindow(const NetworkStyle* networkStyle);
    bool baseInitialize();
    void requestInitialize();
    WId getMainWinId() const;

    interfaces::Node& node() const;
    // What tests look at; null where the object does not exist (yet).
    VeltrixGUI* mainWindow() const { return window; }
    OptionsModel* getOptionsModel() const { return optionsModel; }
    ClientModel* getClientModel() const { return clientModel; }
    WalletController* getWalletController() const { return m_wallet_controller; }
    PaymentServer* getPaymentServer() const { return paymentServer; }
    const PlatformStyle* getPlatformStyle() const { return platformStyle; }
    QWidget* getShutdownWindow() const { return shutdownWindow.get(); }
    QTimer* getPollShutdownTimer() const { return pollShutdownTimer; }
    SplashScreen* getSplashScreen() const { return m_splash; }

    bool event(QEvent* e) override;

public Q_SLOTS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    // Runs once: later calls (a Quit event during the shutdown, the result
    // of a start-up that a Quit event already ended) do nothing.
    void requestShutdown();
    // Shows the fatal-error box and ends the process with 1.
    [[noreturn]] void handleRunawayException(const QString& message);
    void handleNonFatalException(const QString& message);

Q_SIGNALS:
    void requestedInitialize();
    void requestedShutdown();
    void windowShown(VeltrixGUI* window);

private:
    void startThread();

    std::optional<InitExecutor> m_executor;
    OptionsModel* optionsModel{nullptr};
    ClientModel* clientModel{nullptr};
    VeltrixGUI* window{nullptr};
    QTimer* pollShutdownTimer{nullptr};
    PaymentServer* paymentServer{nullptr};
    WalletController* m_wallet_controller{nullptr};
    const PlatformStyle* platformStyle{nullptr};
    std::unique_ptr<QWidget> shutdownWindow;
    SplashScreen* m_splash{nullptr};
    std::unique_ptr<interfaces::Node> m_node;
    bool m_shutdown_requested{false};
};

// After the configuration was read: the first-run dialog's prune choice
// goes to the options model unless the command line or the configuration
// file sets -prune, which then stays in force (logged).
void ApplyFirstRunPruneChoice(VeltrixApplication& app, const std::optional<int64_t>& prune_MiB);

// The whole life of veltrix-qt; returns the exit code.
int GuiMain(int argc, char* argv[]);

// The six options of the GUI, in the help category "UI Options:".
void SetupUIArgs(ArgsManager& args);

void DebugMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

// (Re)installs the four translators: Qt's base language and language with
// territory, then the program's; later ones take precedence.
void initTranslations(QTranslator& qt_base, QTranslator& qt_full, QTranslator& base, QTranslator& full);

// The box of an unreadable settings file; true: abort the start-up.
bool ErrorSettingsRead(const bilingual_str& error, const std::vector<std::string>& details);
// The box of a settings file that cannot be written.
void ErrorSettingsWrite(const bilingual_str& error, const std::vector<std::string>& details);

#endif // VELTRIX_QT_VELTRIX_H
