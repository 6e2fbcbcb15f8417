// The main window: menus, the tab toolbar with its wallet selector, the
// wallet area (or, without wallets, the node window), the status bar with
// its unit, wallet, proxy, connection and synchronisation indicators, the
// tray icon and its menu, and the hook-up to the node, its model and the
// wallet controller. Node messages arrive on node threads and reach the
// window only through its message slot, invoked by name. GUI thread
// otherwise.
#ifndef VELTRIX_QT_VELTRIXGUI_H
#define VELTRIX_QT_VELTRIXGUI_H

#include <consensus/amount.h>
#include <qt/optionsdialog.h>
#include <qt/veltrixunits.h>

#include <QDateTime>
#include <QLabel>
#include <QMainWindow>
#include <QPoint>
#include <QSystemTrayIcon>

#include <memory>

class ClientModel;
class HelpMessageDialog;
class ModalOverlay;
class NetworkStyle;
class Notificator;
class OptionsModel;
class PlatformStyle;
class RPCConsole;
class SendCoinsRecipient;
class UnitDisplayStatusBarControl;
class WalletController;
class WalletFrame;
class WalletModel;
enum class SyncType;
enum class SynchronizationState;
struct bilingual_str;

namespace GUIUtil {
class ClickableLabel;
class ClickableProgressBar;
class ThemedLabel;
} // namespace GUIUtil

namespace interfaces {
class Handler;
class Node;
struct BlockAndHeaderTipInfo;
} // namespace interfaces

QT_BEGIN_NAMESPACE
class QAction;
class QActionGroup;
class QComboBox;
class QMenu;
class QProgressDialog;
class QToolBar;
QT_END_NAMESPACE

class VeltrixGUI : public QMainWindow
{
    Q_OBJECT

public:
    explicit VeltrixGUI(interfaces::Node& node, const PlatformStyle* platformStyle, const NetworkStyle* networkStyle,
                        QWidget* parent = nullptr);
    ~VeltrixGUI() override;

    // Attaches the node model after a successful start-up; null detaches it
    // at shutdown.
    void setClientModel(ClientModel* clientModel = nullptr, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);
    // Once, with a controller; starts loading the wallets.
    void setWalletController(WalletController* wallet_controller, bool show_loading_minimized);
    WalletController* getWalletController() const { return m_wallet_controller; }

    bool hasTrayIcon() const { return trayIcon; }

    void unsubscribeFromCoreSignals();

    bool isPrivacyModeActivated() const;

    // For tests: the window's parts by their plain names.
    QAction* overviewActionForTest() const { return overviewAction; }
    QMenu* trayMenuForTest() const { return trayIconMenu.get(); }
    QMenu* networkContextMenuForTest() const { return m_network_context_menu; }
    QLabel* progressLabelForTest() const { return progressBarLabel; }
    QWidget* progressBarForTest() const;
    GUIUtil::ClickableLabel* blocksIconForTest() const { return labelBlocksIcon; }
    GUIUtil::ClickableLabel* connectionsControlForTest() const { return connectionsControl; }
    GUIUtil::ClickableLabel* proxyIconForTest() const { return labelProxyIcon; }
    GUIUtil::ThemedLabel* encryptionIconForTest() const { return labelWalletEncryptionIcon; }
    GUIUtil::ThemedLabel* hdIconForTest() const { return labelWalletHDStatusIcon; }
    QComboBox* walletSelectorForTest() const { return m_wallet_selector; }
    QAction* walletSelectorActionForTest() const { return m_wallet_selector_action; }
    QProgressDialog* progressDialogForTest() const { return progressDialog; }
    RPCConsole* rpcConsoleForTest() const { return rpcConsole; }
    WalletFrame* walletFrameForTest() const { return walletFrame; }
    QSystemTrayIcon* trayIconForTest() const { return trayIcon; }
    int spinnerFrameForTest() const { return spinnerFrame; }
    Notificator* notificatorForTest() const { return notificator; }
    QAction* actionForTest(const QString& text) const;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* e) override;

Q_SIGNALS:
    void quitRequested();
    void receivedURI(const QString& uri);
    void consoleShown(RPCConsole* console);
    void setPrivacy(bool privacy);

public Q_SLOTS:
    void setNumConnections(int count);
    void setNetworkActive(bool network_active);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype,
                      SynchronizationState sync_state);
    void createWallet();
    // style: the node's message flags. A modal box stores in ret whether OK
    // was pressed; any other style becomes a notification.
    void message(const QString& title, QString message, unsigned int style, bool* ret = nullptr,
                 const QString& detailed_message = QString());
    void setCurrentWallet(WalletModel* wallet_model);
    void setCurrentWalletBySelectorIndex(int index);
    void updateWalletStatus();
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void incomingTransaction(const QString& date, VeltrixUnit unit, const CAmount& amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    void gotoLoadPSBT(bool from_clipboard = false);
    void enableHistoryAction(bool privacy);
    void openClicked();
    void optionsClicked();
    void aboutClicked();
    void showDebugWindow();
    void showDebugWindowActivateConsole();
    void showHelpMessageClicked();
    void showNormalIfMinimized() { showNormalIfMinimized(false); }
    void showNormalIfMinimized(bool fToggleHidden);
    void toggleHidden();
    // Polled by the application: closes the GUI once the node asks to stop.
    void detectShutdown();
    void showProgress(const QString& title, int nProgress);
    void showModalOverlay();

private:
    void createActions();
    void createMenuBar();
    void createToolBars();
    void createTrayIcon();
    void createTrayIconMenu();
    void subscribeToCoreSignals();
    void updateNetworkState();
    void updateHeadersSyncProgressLabel();
    void updateHeadersPresyncProgressLabel(int64_t height, const QDateTime& blockDate);
    void updateProxyIcon();
    void updateWindowTitle();
    void setEncryptionStatus(int status);
    void setHDStatus(bool privkeyDisabled, bool hdEnabled);
    void setWalletActionsEnabled(bool enabled);
    void addWallet(WalletModel* walletModel);
    void removeWallet(WalletModel* walletModel);
    void removeAllWallets();
    void openOptionsDialogWithTab(OptionsDialog::Tab tab);
    void fillOpenWalletMenu();
    void fillMigrateWalletMenu();
    void restoreWalletFromBackup();
    void refreshTrayMenu();
    void showConsoleTab(int tab);
    // The body of the two node-message handlers; runs on node threads.
    bool relayNodeMessage(const bilingual_str& message, unsigned int style);

    const bool enableWallet;
    interfaces::Node& m_node;
    WalletController* m_wallet_controller{nullptr};
    std::unique_ptr<interfaces::Handler> m_handler_message_box;
    std::unique_ptr<interfaces::Handler> m_handler_question;
    ClientModel* clientModel{nullptr};
    WalletFrame* walletFrame{nullptr};

    UnitDisplayStatusBarControl* unitDisplayControl{nullptr};
    GUIUtil::ThemedLabel* labelWalletEncryptionIcon{nullptr};
    GUIUtil::ThemedLabel* labelWalletHDStatusIcon{nullptr};
    GUIUtil::ClickableLabel* labelProxyIcon{nullptr};
    GUIUtil::ClickableLabel* connectionsControl{nullptr};
    GUIUtil::ClickableLabel* labelBlocksIcon{nullptr};
    QLabel* progressBarLabel{nullptr};
    GUIUtil::ClickableProgressBar* progressBar{nullptr};
    QProgressDialog* progressDialog{nullptr};

    QMenuBar* appMenuBar{nullptr};
    QToolBar* appToolBar{nullptr};
    QAction* overviewAction{nullptr};
    QAction* historyAction{nullptr};
    QAction* quitAction{nullptr};
    QAction* sendCoinsAction{nullptr};
    QAction* usedSendingAddressesAction{nullptr};
    QAction* usedReceivingAddressesAction{nullptr};
    QAction* signMessageAction{nullptr};
    QAction* verifyMessageAction{nullptr};
    QAction* m_load_psbt_action{nullptr};
    QAction* m_load_psbt_clipboard_action{nullptr};
    QAction* aboutAction{nullptr};
    QAction* receiveCoinsAction{nullptr};
    QAction* optionsAction{nullptr};
    QAction* encryptWalletAction{nullptr};
    QAction* backupWalletAction{nullptr};
    QAction* changePassphraseAction{nullptr};
    QAction* aboutQtAction{nullptr};
    QAction* openRPCConsoleAction{nullptr};
    QAction* openAction{nullptr};
    QAction* showHelpMessageAction{nullptr};
    QAction* m_create_wallet_action{nullptr};
    QAction* m_open_wallet_action{nullptr};
    QMenu* m_open_wallet_menu{nullptr};
    QAction* m_restore_wallet_action{nullptr};
    QAction* m_close_wallet_action{nullptr};
    QAction* m_close_all_wallets_action{nullptr};
    QAction* m_migrate_wallet_action{nullptr};
    QMenu* m_migrate_wallet_menu{nullptr};
    QAction* m_wallet_selector_label_action{nullptr};
    QAction* m_wallet_selector_action{nullptr};
    QAction* m_mask_values_action{nullptr};
    QActionGroup* tabGroup{nullptr};

    QLabel* m_wallet_selector_label{nullptr};
    QComboBox* m_wallet_selector{nullptr};

    QSystemTrayIcon* trayIcon{nullptr};
    const std::unique_ptr<QMenu> trayIconMenu;
    Notificator* notificator{nullptr};
    RPCConsole* rpcConsole{nullptr};
    HelpMessageDialog* helpMessageDialog{nullptr};
    ModalOverlay* modalOverlay{nullptr};

    QMenu* m_network_context_menu;

    // Block count of the last catching-up update, and the spinner's next
    // frame (0 to 35).
    int prevBlocks{0};
    int spinnerFrame{0};

    const PlatformStyle* platformStyle;
    const NetworkStyle* const m_network_style;
};

// The unit selector of the status bar: shows the display unit's long name
// and opens a menu of the units on any mouse press.
class UnitDisplayStatusBarControl : public QLabel
{
    Q_OBJECT

public:
    explicit UnitDisplayStatusBarControl(const PlatformStyle* platformStyle);
    // A null model changes nothing.
    void setOptionsModel(OptionsModel* optionsModel);
    QMenu* menuForTest() const { return menu; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    OptionsModel* optionsModel{nullptr};
    QMenu* menu{nullptr};
    const PlatformStyle* m_platform_style;

    void onDisplayUnitsClicked(const QPoint& point);
    void createContextMenu();

private Q_SLOTS:
    void updateDisplayUnit(VeltrixUnit newUnits);
    void onMenuSelection(QAction* action);
};

#endif // VELTRIX_QT_VELTRIXGUI_H
