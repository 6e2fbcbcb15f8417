// The GUI's model of the running node: node notifications become Qt
// signals, block and header tips are throttled to one signal per 250 ms
// while the node catches up, and the tip caches let the GUI read heights
// without the node's main lock. The peer and ban tables, the poll thread
// and the warnings and ban-list subscriptions are not built yet. Created on
// the GUI thread; the handlers run on node threads and reach GUI receivers
// as queued signals.
#ifndef VELTRIX_QT_CLIENTMODEL_H
#define VELTRIX_QT_CLIENTMODEL_H

#include <QDateTime>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OptionsModel;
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

    // Releases every node subscription; a second call does nothing.
    void stop();

    interfaces::Node& node() const { return m_node; }
    OptionsModel* getOptionsModel() const { return m_options_model; }

    int getNumConnections(unsigned int flags = CONNECTIONS_ALL) const;
    int getNumBlocks() const;
    int getHeaderTipHeight() const;
    int64_t getHeaderTipTime() const;
    BlockSource getBlockSource() const;
    // True with the IPv4 proxy's address and port when both the IPv4 and
    // the IPv6 proxy are configured.
    bool getProxyInfo(std::string& ip_port) const;
    QString dataDir() const;

Q_SIGNALS:
    void numConnectionsChanged(int count);
    void numBlocksChanged(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType header,
                          SynchronizationState sync_state);
    void networkActiveChanged(bool networkActive);
    // Not emitted by the model; listeners connect to it.
    void message(const QString& title, const QString& message, unsigned int style);
    void showProgress(const QString& title, int nProgress);

private:
    void subscribeToCoreSignals();
    void tipChanged(SynchronizationState state, const interfaces::BlockTip& tip, double verification_progress,
                    SyncType synctype);

    mutable std::atomic<int> m_cached_header_height{-1};
    mutable std::atomic<int64_t> m_cached_header_time{-1};
    mutable std::atomic<int> m_cached_block_height{-1};
    interfaces::Node& m_node;
    std::vector<std::unique_ptr<interfaces::Handler>> m_handlers;
    OptionsModel* m_options_model;
};

#endif // VELTRIX_QT_CLIENTMODEL_H
