// The GUI's model of the running node: node notifications become Qt
// signals, block and header tips are throttled to one signal per 250 ms
// while the node catches up, and the tip caches let the GUI read the tip
// without the node's main lock. It owns the peer and ban tables, and a
// thread of its own polls the mempool figures and byte totals. Created on
// the GUI thread; the handlers run on node threads and reach GUI receivers
// as queued signals.
#ifndef VELTRIX_QT_CLIENTMODEL_H
#define VELTRIX_QT_CLIENTMODEL_H

#include <QDateTime>
#include <QObject>
#include <QString>

#include <net.h>
#include <sync.h>
#include <uint256.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class BanTableModel;
class OptionsModel;
class PeerTableModel;
class PeerTableSortProxy;
class QThread;
enum class SynchronizationState;
namespace interfaces {
class Handler;
class Node;
struct BlockTip;
} // namespace interfaces

enum class SyncType {
    HeaderPresync = 0,
    HeaderSync = 1,
    BlockSync = 2,
};

enum class BlockSource {
    None = 0,
    Disk = 1,
    Network = 2,
};

enum NumConnections {
    CONNECTIONS_NONE = 0,
    CONNECTIONS_IN = (1U << 0),
    CONNECTIONS_OUT = (1U << 1),
    CONNECTIONS_ALL = (CONNECTIONS_IN | CONNECTIONS_OUT),
};

// Poll period and minimum gap between throttled tip signals.
inline constexpr int MODEL_UPDATE_INTERVAL{250};

class ClientModel : public QObject
{
    Q_OBJECT

public:
    explicit ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent = nullptr);
    ~ClientModel() override;

    // Releases every node subscription, then ends the poll thread and
    // waits for it; a second call returns at once.
    void stop();

    interfaces::Node& node() const { return m_node; }
    OptionsModel* getOptionsModel() const { return m_options_model; }
    PeerTableModel* getPeerTableModel() const { return m_peer_table_model; }
    PeerTableSortProxy* peerTableSortProxy() const { return m_peer_sort_proxy; }
    BanTableModel* getBanTableModel() const { return m_ban_table_model; }

    int getNumConnections(unsigned int flags = CONNECTIONS_ALL) const;
    int getNumBlocks() const;
    int getHeaderTipHeight() const;
    int64_t getHeaderTipTime() const;
    uint256 getBestBlockHash();
    BlockSource getBlockSource() const;
    QString getStatusBarWarnings() const;
    // True with the IPv4 proxy's address and port when both the IPv4 and
    // the IPv6 proxy are configured.
    bool getProxyInfo(std::string& ip_port) const;
    LocalAddressTable getNetLocalAddresses() const;
    QString formatFullVersion() const;
    QString formatSubVersion() const;
    bool isReleaseVersion() const { return true; }
    QString formatClientStartupTime() const;
    QString dataDir() const;
    QString blocksDir() const;

Q_SIGNALS:
    void numConnectionsChanged(int count);
    void numBlocksChanged(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType header,
                          SynchronizationState sync_state);
    void mempoolSizeChanged(long count, size_t mempoolSizeInBytes, size_t mempoolMaxSizeInBytes);
    void networkActiveChanged(bool networkActive);
    void alertsChanged(const QString& warnings);
    void bytesChanged(quint64 totalBytesIn, quint64 totalBytesOut);
    // Not emitted by the model; listeners connect to it.
    void message(const QString& title, const QString& message, unsigned int style);
    void showProgress(const QString& title, int nProgress);

private:
    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();
    void pollNode();
    void tipChanged(SynchronizationState state, const interfaces::BlockTip& tip, double verification_progress,
                    SyncType synctype);

    mutable std::atomic<int> m_cached_header_height{-1};
    mutable std::atomic<int64_t> m_cached_header_time{-1};
    mutable std::atomic<int> m_cached_block_height{-1};
    // Guards m_cached_tip_hash only; never held across a node call.
    Mutex m_tip_mutex;
    uint256 m_cached_tip_hash;
    interfaces::Node& m_node;
    std::vector<std::unique_ptr<interfaces::Handler>> m_handlers;
    OptionsModel* m_options_model;
    PeerTableModel* m_peer_table_model;
    PeerTableSortProxy* m_peer_sort_proxy;
    BanTableModel* m_ban_table_model;
    QThread* m_poll_thread;
    // Set by the poll thread when it has finished; stop() waits for it.
    Mutex m_poll_mutex;
    std::condition_variable m_poll_finished_cv;
    bool m_poll_finished{false};
};

#endif // VELTRIX_QT_CLIENTMODEL_H
