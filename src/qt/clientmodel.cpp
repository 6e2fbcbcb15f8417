#include <qt/clientmodel.h>

#include <common/args.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <net_permissions.h>
#include <netbase.h>
#include <qt/guiutil.h>
#include <validation.h>

#include <chrono>

namespace {

// When the last throttled tip signal of each kind was emitted; header
// presync and header sync share one.
std::atomic<std::chrono::steady_clock::time_point> g_last_block_tip_signal{};
std::atomic<std::chrono::steady_clock::time_point> g_last_header_tip_signal{};

} // namespace

ClientModel::ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent)
    : QObject(parent), m_node{node}, m_options_model{options_model}
{
    subscribeToCoreSignals();
}

ClientModel::~ClientModel() { stop(); }

void ClientModel::stop() { m_handlers.clear(); }

void ClientModel::subscribeToCoreSignals()
{
    m_handlers.push_back(m_node.handleShowProgress([this](const std::string& title, int progress, bool) {
        Q_EMIT showProgress(QString::fromStdString(title), progress);
    }));
    m_handlers.push_back(m_node.handleNotifyNumConnectionsChanged(
        [this](int new_num_connections) { Q_EMIT numConnectionsChanged(new_num_connections); }));
    m_handlers.push_back(m_node.handleNotifyNetworkActiveChanged(
        [this](bool network_active) { Q_EMIT networkActiveChanged(network_active); }));
    m_handlers.push_back(m_node.handleNotifyBlockTip(
        [this](SynchronizationState state, interfaces::BlockTip tip, double verification_progress) {
            tipChanged(state, tip, verification_progress, SyncType::BlockSync);
        }));
    m_handlers.push_back(
        m_node.handleNotifyHeaderTip([this](SynchronizationState state, interfaces::BlockTip tip, bool presync) {
            tipChanged(state, tip, 0.0, presync ? SyncType::HeaderPresync : SyncType::HeaderSync);
        }));
}

void ClientModel::tipChanged(SynchronizationState state, const interfaces::BlockTip& tip,
                             double verification_progress, SyncType synctype)
{
    if (synctype == SyncType::HeaderSync) {
        m_cached_header_height = tip.block_height;
        m_cached_header_time = tip.block_time;
    } else if (synctype == SyncType::BlockSync) {
        m_cached_block_height = tip.block_height;
    }
    const bool throttle{synctype == SyncType::BlockSync ? state != SynchronizationState::POST_INIT
                                                        : state == SynchronizationState::INIT_REINDEX};
    auto& last{synctype == SyncType::BlockSync ? g_last_block_tip_signal : g_last_header_tip_signal};
    std::chrono::steady_clock::time_point now{};
    if (throttle) {
        now = std::chrono::steady_clock::now();
        if (now < last.load() + std::chrono::milliseconds{MODEL_UPDATE_INTERVAL}) return;
    }
    Q_EMIT numBlocksChanged(tip.block_height, QDateTime::fromSecsSinceEpoch(tip.block_time), verification_progress,
                            synctype, state);
    last.store(now);
}

int ClientModel::getNumConnections(unsigned int flags) const
{
    ConnectionDirection direction{ConnectionDirection::NONE};
    if (flags == CONNECTIONS_IN) direction = ConnectionDirection::IN;
    else if (flags == CONNECTIONS_OUT) direction = ConnectionDirection::OUT;
    else if (flags == CONNECTIONS_ALL) direction = ConnectionDirection::BOTH;
    return static_cast<int>(m_node.getNodeCount(direction));
}

int ClientModel::getNumBlocks() const
{
    if (m_cached_block_height == -1) m_cached_block_height = m_node.getNumBlocks();
    return m_cached_block_height;
}

int ClientModel::getHeaderTipHeight() const
{
    if (m_cached_header_height == -1) {
        int height;
        int64_t block_time;
        if (m_node.getHeaderTip(height, block_time)) {
            m_cached_header_height = height;
            m_cached_header_time = block_time;
        }
    }
    return m_cached_header_height;
}

int64_t ClientModel::getHeaderTipTime() const
{
    if (m_cached_header_time == -1) {
        int height;
        int64_t block_time;
        if (m_node.getHeaderTip(height, block_time)) {
            m_cached_header_height = height;
            m_cached_header_time = block_time;
        }
    }
    return m_cached_header_time;
}

BlockSource ClientModel::getBlockSource() const
{
    if (m_node.isLoadingBlocks()) return BlockSource::Disk;
    if (getNumConnections() > 0) return BlockSource::Network;
    return BlockSource::None;
}

bool ClientModel::getProxyInfo(std::string& ip_port) const
{
    Proxy ipv4, ipv6;
    if (m_node.getProxy(NET_IPV4, ipv4) && m_node.getProxy(NET_IPV6, ipv6)) {
        ip_port = ipv4.m_service.ToStringAddrPort();
        return true;
    }
    return false;
}

QString ClientModel::dataDir() const { return GUIUtil::PathToQString(g_args.GetDataDirNet()); }
