#include <qt/clientmodel.h>

#include <clientversion.h>
#include <common/args.h>
#include <common/system.h>
#include <init_network.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <net_permissions.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <validation.h>

#include <QDebug>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>

#include <time.h>

namespace {

// When the last throttled tip signal of each kind was emitted; header
// presync and header sync share one.
std::atomic<std::chrono::steady_clock::time_point> g_last_block_tip_signal{};
std::atomic<std::chrono::steady_clock::time_point> g_last_header_tip_signal{};

// Whether the throttle interval has passed since `last`. Reading the clock
// costs more than the rest of a tip, and during a catch-up nearly every tip
// falls well inside the interval: the kernel's coarse clock, which runs on
// the same time line and is never ahead of the fine one (it lags by a tick
// of a few ms), settles those. Near the end of the interval the fine clock
// decides, so the answer is the fine clock's.
bool ThrottleIntervalPassed(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point& now)
{
    const auto due{last + std::chrono::milliseconds{MODEL_UPDATE_INTERVAL}};
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
    constexpr std::chrono::milliseconds COARSE_MARGIN{50};
    timespec coarse{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) == 0) {
        const std::chrono::steady_clock::time_point coarse_now{std::chrono::duration_cast<
            std::chrono::steady_clock::duration>(std::chrono::seconds{coarse.tv_sec} +
                                                 std::chrono::nanoseconds{coarse.tv_nsec})};
        if (coarse_now + COARSE_MARGIN < due) return false;
    }
#endif
    now = std::chrono::steady_clock::now();
    return now >= due;
}

} // namespace

ClientModel::ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent)
    : QObject(parent), m_node{node}, m_options_model{options_model}, m_poll_thread{new QThread(this)}
{
    m_peer_table_model = new PeerTableModel(m_node, this);
    m_peer_sort_proxy = new PeerTableSortProxy(this);
    m_peer_sort_proxy->setSourceModel(m_peer_table_model);
    m_ban_table_model = new BanTableModel(m_node, this);

    auto* timer{new QTimer()};
    timer->setInterval(MODEL_UPDATE_INTERVAL);
    // Direct, so the poll runs in the timer's thread, never on the GUI's.
    connect(timer, &QTimer::timeout, timer, [this] { pollNode(); }, Qt::DirectConnection);
    // The thread's last act, on the thread itself: the timer goes, then the
    // flag that stop() waits for. QThread::wait synchronises inside Qt,
    // out of ThreadSanitizer's sight; this mutex makes everything the poll
    // did visibly happen before stop() returns.
    connect(
        m_poll_thread, &QThread::finished, m_poll_thread,
        [this, timer] {
            delete timer;
            // Notified under the lock: once stop() sees the flag, this
            // thread touches nothing of the model any more.
            LOCK(m_poll_mutex);
            m_poll_finished = true;
            m_poll_finished_cv.notify_all();
        },
        Qt::DirectConnection);
    connect(
        m_poll_thread, &QThread::started, timer,
        [timer] {
            util::ThreadRename("qt-clientmodl");
            timer->start();
        },
        Qt::DirectConnection);
    timer->moveToThread(m_poll_thread);
    m_poll_thread->start();

    subscribeToCoreSignals();
}

ClientModel::~ClientModel() { stop(); }

void ClientModel::stop()
{
    unsubscribeFromCoreSignals();
    m_poll_thread->quit();
    m_poll_thread->wait();
    UniqueLock lock{m_poll_mutex};
    m_poll_finished_cv.wait(lock, [this] { return m_poll_finished; });
}

void ClientModel::pollNode()
{
    Q_EMIT mempoolSizeChanged(static_cast<long>(m_node.getMempoolSize()), m_node.getMempoolDynamicUsage(),
                              static_cast<size_t>(m_node.getMempoolMaxUsage()));
    Q_EMIT bytesChanged(static_cast<quint64>(m_node.getTotalBytesRecv()),
                        static_cast<quint64>(m_node.getTotalBytesSent()));
}

void ClientModel::subscribeToCoreSignals()
{
    m_handlers.push_back(m_node.handleShowProgress([this](const std::string& title, int progress, bool) {
        Q_EMIT showProgress(QString::fromStdString(title), progress);
    }));
    m_handlers.push_back(m_node.handleNotifyNumConnectionsChanged(
        [this](int new_num_connections) { Q_EMIT numConnectionsChanged(new_num_connections); }));
    m_handlers.push_back(m_node.handleNotifyNetworkActiveChanged(
        [this](bool network_active) { Q_EMIT networkActiveChanged(network_active); }));
    m_handlers.push_back(m_node.handleNotifyAlertChanged([this] {
        qDebug() << "ClientModel: NotifyAlertChanged";
        Q_EMIT alertsChanged(getStatusBarWarnings());
    }));
    m_handlers.push_back(m_node.handleBannedListChanged([this] {
        qDebug().noquote() << "ClienModel: Requesting update for peer banlist";
        // Queued to the table's own thread: never refreshed on a node thread.
        QMetaObject::invokeMethod(m_ban_table_model, [this] { m_ban_table_model->refresh(); });
    }));
    m_handlers.push_back(m_node.handleNotifyBlockTip(
        [this](SynchronizationState state, interfaces::BlockTip tip, double verification_progress) {
            tipChanged(state, tip, verification_progress, SyncType::BlockSync);
        }));
    m_handlers.push_back(
        m_node.handleNotifyHeaderTip([this](SynchronizationState state, interfaces::BlockTip tip, bool presync) {
            tipChanged(state, tip, 0.0, presync ? SyncType::HeaderPresync : SyncType::HeaderSync);
        }));
}

void ClientModel::unsubscribeFromCoreSignals() { m_handlers.clear(); }

void ClientModel::tipChanged(SynchronizationState state, const interfaces::BlockTip& tip,
                             double verification_progress, SyncType synctype)
{
    // Each cache is read on its own, so release order is enough and spares
    // the full barrier of a sequentially consistent store on every tip.
    if (synctype == SyncType::HeaderSync) {
        m_cached_header_height.store(tip.block_height, std::memory_order_release);
        m_cached_header_time.store(tip.block_time, std::memory_order_release);
    } else if (synctype == SyncType::BlockSync) {
        m_cached_block_height.store(tip.block_height, std::memory_order_release);
        LOCK(m_tip_mutex);
        m_cached_tip_hash = tip.block_hash;
    }
    const bool throttle{synctype == SyncType::BlockSync ? state != SynchronizationState::POST_INIT
                                                        : state == SynchronizationState::INIT_REINDEX};
    auto& last{synctype == SyncType::BlockSync ? g_last_block_tip_signal : g_last_header_tip_signal};
    // An unthrottled signal stores the zero time point, so the next
    // throttled one passes.
    std::chrono::steady_clock::time_point now{};
    if (throttle && !ThrottleIntervalPassed(last.load(), now)) return;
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

uint256 ClientModel::getBestBlockHash()
{
    uint256 tip;
    {
        LOCK(m_tip_mutex);
        tip = m_cached_tip_hash;
    }
    if (!tip.IsNull()) return tip;
    // The node takes its main lock, which comes before m_tip_mutex: ask it
    // without holding ours.
    const uint256 answer{m_node.getBestBlockHash()};
    LOCK(m_tip_mutex);
    // A block-tip notification may have stored a newer hash meanwhile.
    if (m_cached_tip_hash.IsNull()) m_cached_tip_hash = answer;
    return m_cached_tip_hash;
}

BlockSource ClientModel::getBlockSource() const
{
    if (m_node.isLoadingBlocks()) return BlockSource::Disk;
    if (getNumConnections() > 0) return BlockSource::Network;
    return BlockSource::None;
}

QString ClientModel::getStatusBarWarnings() const { return QString::fromStdString(m_node.getWarnings().translated); }

bool ClientModel::getProxyInfo(std::string& ip_port) const
{
    Proxy ipv4, ipv6;
    if (m_node.getProxy(NET_IPV4, ipv4) && m_node.getProxy(NET_IPV6, ipv6)) {
        ip_port = ipv4.m_service.ToStringAddrPort();
        return true;
    }
    return false;
}

LocalAddressTable ClientModel::getNetLocalAddresses() const { return m_node.getNetLocalAddresses(); }

QString ClientModel::formatFullVersion() const { return QString::fromStdString(FormatFullVersion()); }

QString ClientModel::formatSubVersion() const { return QString::fromStdString(strSubVersion); }

QString ClientModel::formatClientStartupTime() const
{
    const auto uptime{std::chrono::duration_cast<std::chrono::seconds>(GetUptime())};
    return QDateTime::currentDateTime().addSecs(-uptime.count()).toString(Qt::TextDate);
}

QString ClientModel::dataDir() const { return GUIUtil::PathToQString(g_args.GetDataDirNet()); }

QString ClientModel::blocksDir() const { return GUIUtil::PathToQString(g_args.GetBlocksDirPath()); }
