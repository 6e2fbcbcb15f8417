// The node window: information, console, network traffic and peers tabs.
// For now the tabs are empty pages; the model and wallet operations only
// keep what they are given. GUI thread only.
#ifndef VELTRIX_QT_RPCCONSOLE_H
#define VELTRIX_QT_RPCCONSOLE_H

#include <QKeySequence>
#include <QString>
#include <QWidget>

#include <vector>

class ClientModel;
class PlatformStyle;
class QTabWidget;
class WalletModel;
namespace interfaces {
class Node;
} // namespace interfaces

class RPCConsole : public QWidget
{
    Q_OBJECT

public:
    explicit RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent);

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

public Q_SLOTS:
    void setTabFocus(enum TabTypes tab_type);
    void setCurrentWallet(WalletModel* wallet_model);

private:
    QTabWidget* m_tabs;
    ClientModel* m_client_model{nullptr};
};

#endif // VELTRIX_QT_RPCCONSOLE_H
