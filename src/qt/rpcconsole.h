// The node window: the Information, Console, Network Traffic and Peers
// tabs. The console checks each line on the GUI thread and evaluates it on
// its own thread "qt-rpcconsole"; the arguments of sensitive calls (pass
// phrases, keys) are never shown or kept in the history. The peers tab
// lists peers and bans, with disconnect, ban and unban, and a detail panel
// for the one selected peer. GUI thread only, but for the executor.
#ifndef VELTRIX_QT_RPCCONSOLE_H
#define VELTRIX_QT_RPCCONSOLE_H

#include <QByteArray>
#include <QCompleter>
#include <QDateTime>
#include <QKeySequence>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTextCursor>
#include <QThread>
#include <QWidget>

#include <string>
#include <vector>

class ClientModel;
class PlatformStyle;
class QComboBox;
class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSlider;
class QSplitter;
class QTabWidget;
class QTableView;
class QTextEdit;
class QToolButton;
class TrafficGraphWidget;
class WalletModel;
enum class SyncType;
namespace interfaces {
class Node;
} // namespace interfaces

// Evaluates console lines on the console's worker thread.
class RPCExecutor : public QObject
{
    Q_OBJECT

public:
    explicit RPCExecutor(interfaces::Node& node) : m_node{node} {}

public Q_SLOTS:
    void request(const QString& command, const QString& wallet_name);

Q_SIGNALS:
    void reply(int category, const QString& command);

private:
    interfaces::Node& m_node;
};

class RPCConsole : public QWidget
{
    Q_OBJECT

public:
    explicit RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent);
    ~RPCConsole() override;

    // Runs or checks one console line: plain ("getblockhash 0") and nested
    // ("getblock(getblockhash(0) 1)[tx]") calls, with result queries.
    // execute false only checks the syntax. filtered receives the line with
    // the arguments of sensitive calls replaced by "(…)". False when the line
    // ends inside quotes or a result query; raises "Invalid Syntax",
    // "Invalid result query", and whatever a call raises. Keeps no state.
    static bool evaluateCommandLine(interfaces::Node* node, std::string& result, const std::string& line,
                                    bool execute, std::string* filtered = nullptr, const QString& walletName = {});

    enum MessageClass {
        MC_ERROR,
        MC_DEBUG,
        CMD_REQUEST,
        CMD_REPLY,
        CMD_ERROR,
    };

    enum class TabTypes {
        INFO = 0,
        CONSOLE = 1,
        GRAPH = 2,
        PEERS = 3,
    };
    std::vector<TabTypes> tabs() const { return {TabTypes::INFO, TabTypes::CONSOLE, TabTypes::GRAPH, TabTypes::PEERS}; }
    QString tabTitle(TabTypes tab_type) const;
    QKeySequence tabShortcut(TabTypes tab_type) const;

    void setClientModel(ClientModel* model = nullptr, int bestblock_height = 0, int64_t bestblock_date = 0,
                        double verification_progress = 0.0);
    void addWallet(WalletModel* wallet_model);
    void removeWallet(WalletModel* wallet_model);

    ClientModel* clientModel() const { return m_client_model; }
    int currentTabIndex() const;
    const QStringList& historyForTest() const { return m_history; }
    bool executingForTest() const { return m_is_executing; }
    int fontSizeForTest() const { return m_console_font_size; }

    struct FixedTexts {
        QString yes, no, to, from, ban_for, not_available, not_known;
    };

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* e) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private Q_SLOTS:
    void on_lineEdit_returnPressed();
    void on_tabWidget_currentChanged(int index);
    void on_openDebugLogfileButton_clicked();
    void on_sldGraphRange_valueChanged(int value);
    void updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut);
    void showPeersTableContextMenu(const QPoint& point);
    void showBanTableContextMenu(const QPoint& point);
    void showOrHideBanTableIfRequired();
    void clearSelectedNode();
    void updateDetailWidget();

public Q_SLOTS:
    void clear(bool keep_prompt = false);
    void fontBigger();
    void fontSmaller();
    void setFontSize(int newSize);
    void message(int category, const QString& msg) { message(category, msg, false); }
    void message(int category, const QString& message, bool html);
    void setNumConnections(int count);
    void setNetworkActive(bool networkActive);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype);
    void setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage);
    void browseHistory(int offset);
    void scrollToEnd();
    void disconnectSelectedNode();
    void banSelectedNode(int bantime);
    void unbanSelectedNode();
    void setTabFocus(enum TabTypes tab_type);
    void setCurrentWallet(WalletModel* wallet_model);
    void updateAlerts(const QString& warnings);

private:
    void buildForm();
    void startExecutor();
    void updateNetworkState();
    void setTrafficGraphRange(int mins);
    void updateWindowTitle();
    void registerCategoryImages();
    void replyArrived(int category, const QString& command);
    bool windowMode() const;

    FixedTexts m_texts;
    interfaces::Node& m_node;
    ClientModel* m_client_model{nullptr};
    const PlatformStyle* const m_platform_style;
    QMenu* m_peers_menu{nullptr};
    QMenu* m_bans_menu{nullptr};
    QByteArray m_peer_header_state;
    QByteArray m_ban_header_state;

    QStringList m_history;
    int m_history_ptr{0};
    QString m_cmd_before_browsing;
    bool m_is_executing{false};
    // The "Executing…" row of the line in flight; empty once the view was
    // cleared or rebuilt.
    QTextCursor m_executing_row;
    QPointer<WalletModel> m_last_wallet_model;
    bool m_last_wallet_announced{false};
    QCompleter* m_autocompleter{nullptr};
    QThread m_thread;
    RPCExecutor* m_executor{nullptr};
    int m_console_font_size{0};
    QString m_welcome_text;

    // The form.
    QLabel* label_alerts;
    QTabWidget* tabWidget;
    QLabel* clientVersion;
    QLabel* clientUserAgent;
    QLabel* dataDir;
    QLabel* blocksDir;
    QLabel* startupTime;
    QLabel* networkName;
    QLabel* numberOfConnections;
    QLabel* localAddresses;
    QLabel* numberOfBlocks;
    QLabel* lastBlockTime;
    QLabel* mempoolNumberTxs;
    QLabel* mempoolSize;
    QPushButton* openDebugLogfileButton;
    QLabel* WalletSelectorLabel;
    QComboBox* WalletSelector;
    QToolButton* fontSmallerButton;
    QToolButton* fontBiggerButton;
    QToolButton* clearButton;
    QTextEdit* messagesWidget;
    QPushButton* promptIcon;
    QLineEdit* lineEdit;
    TrafficGraphWidget* trafficGraph;
    QSlider* sldGraphRange;
    QLabel* lblGraphRange;
    QPushButton* btnClearTrafficGraph;
    QLabel* lblBytesIn;
    QLabel* lblBytesOut;
    QSplitter* splitter;
    QTableView* peerWidget;
    QLabel* banHeading;
    QTableView* banlistWidget;
    QWidget* peersTabRightPanel;
    QLabel* peerHeading;
    QToolButton* hidePeersDetailButton;
    QWidget* detailWidget;
    QLabel* peerSessionIdLabel;
    QLabel* peerConnectionTypeLabel;
    QLabel* peerTransportTypeLabel;
    QLabel* peerHighBandwidthLabel;
    // Value labels of the detail grid, by object name.
    QLabel* detailValue(const char* name) const;
};

#endif // VELTRIX_QT_RPCCONSOLE_H
