#include <qt/rpcconsole.h>

#include <util/check.h>

#include <QTabWidget>
#include <QVBoxLayout>

RPCConsole::RPCConsole(interfaces::Node&, const PlatformStyle*, QWidget* parent)
    : QWidget(parent), m_tabs{new QTabWidget(this)}
{
    setWindowTitle(tr("Node window"));
    auto* layout{new QVBoxLayout(this)};
    layout->addWidget(m_tabs);
    for (const TabTypes tab : tabs()) m_tabs->addTab(new QWidget(m_tabs), tabTitle(tab));
}

QString RPCConsole::tabTitle(TabTypes tab_type) const
{
    switch (tab_type) {
    case TabTypes::INFO: return tr("&Information");
    case TabTypes::CONSOLE: return tr("&Console");
    case TabTypes::GRAPH: return tr("&Network Traffic");
    case TabTypes::PEERS: return tr("&Peers");
    }
    Assume(false);
    return {};
}

QKeySequence RPCConsole::tabShortcut(TabTypes tab_type) const
{
    switch (tab_type) {
    case TabTypes::INFO: return QKeySequence(tr("Ctrl+I"));
    case TabTypes::CONSOLE: return QKeySequence(tr("Ctrl+T"));
    case TabTypes::GRAPH: return QKeySequence(tr("Ctrl+N"));
    case TabTypes::PEERS: return QKeySequence(tr("Ctrl+P"));
    }
    Assume(false);
    return {};
}

void RPCConsole::setClientModel(ClientModel* model, int, int64_t, double) { m_client_model = model; }

void RPCConsole::addWallet(WalletModel*) {}

void RPCConsole::removeWallet(WalletModel*) {}

void RPCConsole::setCurrentWallet(WalletModel*) {}

void RPCConsole::setTabFocus(enum TabTypes tab_type) { m_tabs->setCurrentIndex(static_cast<int>(tab_type)); }

int RPCConsole::currentTabIndex() const { return m_tabs->currentIndex(); }
