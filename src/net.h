// The transports of a peer connection. A transport turns the socket's byte
// stream into whole messages and whole messages into bytes for the socket;
// it never touches the socket itself.
//
// Transport is the interface the connection drives; V1Transport is the
// plaintext framing (24-byte header in front of each payload); V2Transport
// is BIP324's encrypted transport, which carries a V1Transport to fall back
// on when a peer turns out to speak v1.
//
// Calling contract: the receive operations (ReceivedMessageComplete,
// ReceivedBytes, GetReceivedMessage) come from the socket reader and GetInfo
// from the statistics copy, both under the connection's receive lock; the
// send operations (SetMessageToSend .. GetSendMemoryUsage) under its send
// lock. Each transport also takes its own lock per side, so either side may
// run while the other does. Lock order: v2 receive, v2 send, then the
// fallback's lock of the same side.
//
// Memory: buffers grow at most 256 KiB ahead of the bytes that arrived and
// are released when a message is done, so an idle transport holds almost
// nothing and a peer announcing a large message cannot make us reserve it.
#ifndef VELTRIX_NET_H
#define VELTRIX_NET_H

#include <bip324.h>
#include <hash.h>
#include <i2p.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <addrman.h>
#include <crypto/siphash.h>
#include <netbase.h>
#include <util/translation.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <netgroup.h>
#include <util/fs.h>
#include <util/semaphore.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>
#include <util/time.h>
#include <util/vector.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string_view>
#include <unordered_set>
#include <thread>
#include <unordered_map>

#include <array>
#include <map>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

using NodeId = int64_t;

// ==== Local addresses ====
// The process-wide table of the node's own reachable addresses, each with a
// score and the port to advertise, plus the -listen / -discover switches.
// The table lock is a leaf lock: nothing else is taken while it is held.

// Accept incoming connections (-listen) and look for / advertise our own
// addresses (-discover). Written by start-up before the network threads run.
extern bool g_listen;
extern bool g_discover;

enum {
    LOCAL_SCORE_INTERFACE = 1, // a network interface address
    LOCAL_SCORE_BIND = 2,      // an address a listening socket is bound to
    LOCAL_SCORE_MAPPED = 3,    // the external address from port mapping
    LOCAL_SCORE_MANUAL = 4,    // -externalip, our onion service, our I2P address
};

struct LocalAddressInfo {
    int score{0};
    uint16_t port{0};
};

// The port is not part of the key.
using LocalAddressTable = std::map<CNetAddr, LocalAddressInfo>;

// Whether the address is in the table after the call.
bool AddLocal(const CService& addr, int score);
bool AddLocal(const CNetAddr& addr, int score);
void RemoveLocal(const CService& addr);
// Raises the score of a known address by one; false when unknown.
bool SeenLocal(const CService& addr);
// The table holds the address (not CNetAddr::IsLocal, the loopback test).
bool IsLocal(const CService& addr);
LocalAddressTable CopyLocalAddressTable();

class CNode;

// The best table entry for the peer, or "::" with the listen port.
CService GetBestLocalAddress(const CNode& peer);
// The address to advertise to the peer, or nothing.
std::optional<CService> GetLocalAddrForPeer(const CNode& peer);
// Adds the interface addresses at LOCAL_SCORE_INTERFACE (when -discover).
void Discover();
// The first -bind port, else the first -whitebind port without noban, else
// -port or the chain's default port.
uint16_t GetListenPort();

// ==== End of local addresses ====

// The largest payload a v1 header may announce (not 4 MiB).
static constexpr unsigned int MAX_PAYLOAD_SIZE = 4000000;

// A message ready to be sent: type name and payload. Move-only; Clone makes
// the copy a multi-peer send needs.
struct CSerializedNetMsg {
    CSerializedNetMsg() = default;
    CSerializedNetMsg(CSerializedNetMsg&&) = default;
    CSerializedNetMsg& operator=(CSerializedNetMsg&&) = default;
    CSerializedNetMsg(const CSerializedNetMsg&) = delete;
    CSerializedNetMsg& operator=(const CSerializedNetMsg&) = delete;

    CSerializedNetMsg Clone() const
    {
        CSerializedNetMsg copy;
        copy.m_data = m_data;
        copy.m_type = m_type;
        return copy;
    }

    // The record, the payload's capacity and the type's heap block if any.
    size_t GetMemoryUsage() const noexcept;

    std::vector<unsigned char> m_data;
    std::string m_type;
};

// One received message as handed to message processing.
class CNetMessage
{
public:
    explicit CNetMessage(DataStream&& payload) : m_payload{std::move(payload)} {}
    CNetMessage(CNetMessage&&) = default;
    CNetMessage& operator=(CNetMessage&&) = default;
    CNetMessage(const CNetMessage&) = delete;
    CNetMessage& operator=(const CNetMessage&) = delete;

    size_t GetMemoryUsage() const noexcept;

    DataStream m_payload;
    std::chrono::microseconds m_received_time{0};
    uint32_t m_payload_size{0};
    uint32_t m_wire_size{0};
    std::string m_type;
};

struct TransportInfo {
    TransportProtocol transport_type;
    // Only for an established v2 session.
    std::optional<uint256> session_id;
};

class Transport
{
public:
    virtual ~Transport() = default;

    virtual TransportInfo GetInfo() const noexcept = 0;

    // A whole message waits to be taken with GetReceivedMessage.
    virtual bool ReceivedMessageComplete() const = 0;
    // Consumes bytes from the front of msg_bytes (perhaps not all of them:
    // the caller loops). False on a protocol error: drop the connection.
    virtual bool ReceivedBytes(std::span<const uint8_t>& msg_bytes) = 0;
    // Only after ReceivedMessageComplete. reject: drop the message, keep the
    // connection; a rejected message still carries its sizes.
    virtual CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject_message) = 0;

    // Takes msg (moving its payload out) when the transport can accept a
    // message now; false leaves msg untouched for the caller's queue.
    virtual bool SetMessageToSend(CSerializedNetMsg& msg) noexcept = 0;
    // The bytes to write next, whether more will follow once they are
    // written (given whether the caller has another message queued), and the
    // type of the message they belong to. The span and the text stay valid
    // until the next send operation.
    using BytesToSend = std::tuple<std::span<const uint8_t>, bool, const std::string&>;
    virtual BytesToSend GetBytesToSend(bool have_next_message) const noexcept = 0;
    virtual void MarkBytesSent(size_t bytes_sent) noexcept = 0;
    virtual size_t GetSendMemoryUsage() const noexcept = 0;

    // Whether a closed connection should be retried with v1.
    virtual bool ShouldReconnectV1() const noexcept = 0;
};

// The bytes of one message or packet as they arrive. They go into parts
// allocated no further ahead of what has arrived than the receive rules
// allow; a full part is set aside, not copied into a larger one, so growing
// costs nothing until the whole is taken.
class ReceiveParts
{
public:
    // Appends bytes; total is the announced size, which no part exceeds.
    void Append(std::span<const std::byte> bytes, size_t total);
    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    // Heap held by the parts.
    size_t GetMemoryUsage() const noexcept;
    // Everything in one stream: the only part itself, or the parts joined.
    DataStream Take();
    void clear() noexcept;

private:
    std::vector<DataStream> m_full;
    DataStream m_part;
    size_t m_part_capacity{0};
    size_t m_size{0};
};

class V1Transport final : public Transport
{
public:
    explicit V1Transport(NodeId node_id) noexcept;

    TransportInfo GetInfo() const noexcept override;
    bool ReceivedMessageComplete() const override;
    bool ReceivedBytes(std::span<const uint8_t>& msg_bytes) override;
    CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject_message) override;
    bool SetMessageToSend(CSerializedNetMsg& msg) noexcept override;
    BytesToSend GetBytesToSend(bool have_next_message) const noexcept override;
    void MarkBytesSent(size_t bytes_sent) noexcept override;
    size_t GetSendMemoryUsage() const noexcept override;
    bool ShouldReconnectV1() const noexcept override { return false; }

    // Heap held by the receive side (header and payload buffers), for the
    // memory checks of tests and fuzzing.
    size_t GetReceiveMemoryUsage() const;

private:
    const MessageStartChars m_network_magic;
    const NodeId m_peer_id;

    mutable Mutex m_receive_mutex;
    mutable CHash256 m_payload_hasher;
    mutable uint256 m_payload_hash;
    bool m_in_payload{false};
    DataStream m_header_buffer;
    CMessageHeader m_header;
    ReceiveParts m_payload;
    uint32_t m_header_bytes{0};
    uint32_t m_payload_bytes{0};

    mutable Mutex m_send_mutex;
    std::vector<uint8_t> m_send_header;
    CSerializedNetMsg m_send_message;
    bool m_sending_header{false};
    size_t m_send_offset{0};

    // Receive lock held.
    void ResetReceive() noexcept;
    bool CompleteInternal() const noexcept { return m_in_payload && m_payload_bytes == m_header.nMessageSize; }
    const uint256& GetMessageHash() const;
    int readHeader(std::span<const uint8_t> msg_bytes);
    int readData(std::span<const uint8_t> msg_bytes);
};

// BIP324 short message-type ids: index 0 announces the long form, 1 to 28
// the standard's types, 29 to 32 are unassigned (the empty name).
extern const std::array<std::string, 33> V2_SHORT_IDS;
// The id of a type name, or none for types sent in the long form.
std::optional<uint8_t> V2ShortIdOf(const std::string& type);

class V2Transport final : public Transport
{
public:
    static constexpr uint32_t MAX_GARBAGE_BYTES{4095};
    static constexpr size_t V1_PREFIX_BYTES{16};
    static constexpr uint32_t MAX_CONTENTS_BYTES{1 + CMessageHeader::MESSAGE_TYPE_SIZE + MAX_PAYLOAD_SIZE};

    // Fresh key, entropy and random garbage.
    V2Transport(NodeId node_id, bool initiating) noexcept;
    // Given key, entropy and garbage (at most MAX_GARBAGE_BYTES), for tests.
    V2Transport(NodeId node_id, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                std::vector<uint8_t> garbage) noexcept;

    TransportInfo GetInfo() const noexcept override;
    bool ReceivedMessageComplete() const override;
    bool ReceivedBytes(std::span<const uint8_t>& msg_bytes) override;
    CNetMessage GetReceivedMessage(std::chrono::microseconds time, bool& reject_message) override;
    bool SetMessageToSend(CSerializedNetMsg& msg) noexcept override;
    BytesToSend GetBytesToSend(bool have_next_message) const noexcept override;
    void MarkBytesSent(size_t bytes_sent) noexcept override;
    size_t GetSendMemoryUsage() const noexcept override;
    bool ShouldReconnectV1() const noexcept override;

    // Heap held by the receive side (also the fallback's), for the memory
    // checks of tests and fuzzing.
    size_t GetReceiveMemoryUsage() const;

private:
    V2Transport(NodeId node_id, bool initiating, std::pair<CKey, std::array<std::byte, 32>> key_ent,
                std::vector<uint8_t> garbage) noexcept;

    enum class ReceiveState : uint8_t { DETECT, KEY, GARBAGE, VERSION, APP, APP_READY, V1 };
    enum class SendState : uint8_t { UNDECIDED, HANDSHAKE, READY, V1 };

    BIP324Cipher m_cipher;
    const bool m_initiator;
    const NodeId m_peer_id;
    V1Transport m_v1_fallback;

    mutable Mutex m_receive_mutex;
    uint32_t m_receive_length{0};
    std::vector<uint8_t> m_receive_buffer;
    std::vector<uint8_t> m_receive_aad;
    // A packet's bytes after its length.
    ReceiveParts m_receive_packet;
    DataStream m_receive_contents;
    ReceiveState m_receive_state;

    mutable Mutex m_send_mutex;
    // Sized without a zero fill: a packet is written over it whole.
    UninitializedVector<uint8_t> m_send_buffer;
    uint32_t m_send_offset{0};
    std::vector<uint8_t> m_send_garbage;
    std::string m_send_type;
    SendState m_send_state;
    bool m_sent_enough_for_v1{false};

    // Receive lock held (the ones that change the send side take it).
    size_t GetMaxBytesToProcess() const noexcept;
    void ProcessReceivedMaybeV1Bytes() noexcept;
    bool ProcessReceivedKeyBytes() noexcept;
    bool ProcessReceivedGarbageBytes() noexcept;
    bool ProcessReceivedPacketBytes() noexcept;
    // Send lock held: our key and garbage into the send buffer.
    void StartSendingHandshake() noexcept;
};


// ---------------------------------------------------------------------------
// Peer connections and the connection manager.
//
// Threads: "net" does all socket I/O (send, receive, accept, disconnect);
// "msghand" runs message processing, serialised under
// NetEventsInterface::g_processing_mutex; the outbound threads open
// connections. Lock order: m_nodes_mutex, then a peer's m_send_lock or
// m_receive_lock, then its m_socket_lock; m_total_bytes_mutex,
// m_msgproc_mutex and m_reconnect_queue_mutex are leaves.
// ---------------------------------------------------------------------------

class AddrMan;
class BanMan;
class CChainParams;
class CNode;
class CScheduler;
class UIInterface;

// Message processing as the connection manager sees it.
class NetEventsInterface
{
public:
    // Held by "msghand" for its whole life.
    static Mutex g_processing_mutex;

    virtual void InitializeNode(const CNode& node, ServiceFlags our_services) = 0;
    virtual void FinalizeNode(const CNode& node) = 0;
    virtual bool HasAllDesirableServiceFlags(ServiceFlags services) const = 0;
    // True when more work is pending for the peer.
    virtual bool ProcessMessages(CNode* pnode, std::atomic<bool>& interrupt) = 0;
    virtual bool SendMessages(CNode* pnode) = 0;

protected:
    ~NetEventsInterface() = default;
};

struct CNodeStats {
    NodeId m_id{0};
    std::chrono::seconds m_last_send_time{0};
    std::chrono::seconds m_last_receive_time{0};
    std::chrono::seconds m_last_tx_time{0};
    std::chrono::seconds m_last_block_time{0};
    std::chrono::seconds m_connected_time{0};
    std::string m_connection_name;
    int m_version{0};
    std::string m_clean_user_agent;
    bool m_inbound{false};
    bool m_bip152_hb_to{false};
    bool m_bip152_hb_from{false};
    uint64_t m_bytes_sent{0};
    std::map<std::string, uint64_t> m_bytes_sent_per_type;
    uint64_t m_bytes_received{0};
    std::map<std::string, uint64_t> m_bytes_received_per_type;
    NetPermissionFlags m_permissions{NetPermissionFlags::None};
    std::chrono::microseconds m_last_ping_time{0};
    std::chrono::microseconds m_min_ping_time{0};
    std::string m_local_address_text;
    CAddress m_address;
    CService m_bind_address;
    Network m_network{NET_UNROUTABLE};
    uint32_t m_mapped_as{0};
    ConnectionType m_conn_type{ConnectionType::INBOUND};
    TransportProtocol m_transport_type{TransportProtocol::V1};
    std::string m_session_id;
};

struct CNodeOptions {
    NetPermissionFlags permissions{NetPermissionFlags::None};
    std::unique_ptr<i2p::sam::Session> i2p_session{};
    bool prefer_evict{false};
    size_t receive_flood_size{5000 * 1000};
    bool use_v2_transport{false};
};

class CNode
{
public:
    const std::unique_ptr<Transport> m_transport;
    const NetPermissionFlags m_permissions;

    // Shared so that a thread waiting on the socket keeps it alive while
    // another closes the connection.
    std::shared_ptr<Sock> m_socket;
    size_t m_send_memusage{0};
    uint64_t m_bytes_sent{0};
    std::deque<CSerializedNetMsg> m_send_queue;
    Mutex m_send_lock;
    Mutex m_socket_lock;
    Mutex m_receive_lock;
    uint64_t m_bytes_received{0};

    std::atomic<std::chrono::seconds> m_last_send_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_receive_time{std::chrono::seconds{0}};
    const std::chrono::seconds m_connected_time;
    const CAddress m_address;
    const CService m_bind_address;
    const std::string m_connection_name;
    const std::string m_destination;
    const bool m_inbound_onion;
    std::atomic<int> m_version{0};
    Mutex m_user_agent_lock;
    std::string m_clean_user_agent;
    const bool m_prefer_evict;
    std::atomic_bool m_fully_connected{false};
    std::atomic_bool m_disconnect{false};
    SemaphoreGrant m_outbound_grant;
    std::atomic<int> nRefCount{0};
    const uint64_t m_keyed_net_group;
    std::atomic_bool m_pause_receive{false};
    std::atomic_bool m_pause_send{false};
    const uint64_t m_network_key;
    const ConnectionType m_conn_type;
    std::atomic<bool> m_bip152_hb_to{false};
    std::atomic<bool> m_bip152_hb_from{false};
    std::atomic_bool m_relevant_services{false};
    std::atomic_bool m_relays_txs{false};
    std::atomic_bool m_bloom_filter{false};
    std::atomic<std::chrono::seconds> m_last_block_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::seconds> m_last_tx_time{std::chrono::seconds{0}};
    std::atomic<std::chrono::microseconds> m_last_ping_time{std::chrono::microseconds{0}};
    std::atomic<std::chrono::microseconds> m_min_ping_time{std::chrono::microseconds::max()};
    const NodeId m_id;
    const uint64_t m_local_host_nonce;
    std::atomic<int> m_common_version{209};
    const size_t m_receive_flood_size;
    // Only the "net" thread touches it.
    std::list<CNetMessage> m_received_messages;
    Mutex m_process_queue_lock;
    std::list<CNetMessage> m_process_queue;
    size_t m_process_queue_size{0};
    Mutex m_local_address_lock;
    CService m_local_address;
    std::map<std::string, uint64_t> mapSendBytesPerMsgType;
    std::map<std::string, uint64_t> mapRecvBytesPerMsgType;
    // Guarded by m_socket_lock; ends with the connection.
    std::unique_ptr<i2p::sam::Session> m_i2p_session;

    CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group,
          uint64_t local_host_nonce, const CService& addr_bind, const std::string& addr_name,
          ConnectionType conn_type, bool inbound_onion, uint64_t network_key, CNodeOptions&& node_opts = {});
    ~CNode();
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    NodeId GetId() const { return m_id; }
    bool IsInboundConn() const { return m_conn_type == ConnectionType::INBOUND; }
    bool IsOutboundOrBlockRelayConn() const
    {
        return m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY || m_conn_type == ConnectionType::BLOCK_RELAY;
    }
    bool IsFullOutboundConn() const { return m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY; }
    bool IsManualConn() const { return m_conn_type == ConnectionType::MANUAL; }
    bool IsBlockOnlyConn() const { return m_conn_type == ConnectionType::BLOCK_RELAY; }
    bool IsFeelerConn() const { return m_conn_type == ConnectionType::FEELER; }
    bool IsAddrFetchConn() const { return m_conn_type == ConnectionType::ADDR_FETCH; }
    bool IsPrivateBroadcastConn() const { return m_conn_type == ConnectionType::PRIVATE_BROADCAST; }

    CNode* AddRef()
    {
        nRefCount++;
        return this;
    }
    void Release();
    int GetRefCount() const { return nRefCount.load(); }

    bool ReceiveMsgBytes(std::span<const uint8_t> msg_bytes, bool& complete);
    void MarkReceivedMsgsForProcessing();
    std::optional<std::pair<CNetMessage, bool>> PollMessage();
    void CloseSocketDisconnect();
    std::string LogIP(bool log_ip) const;
    std::string DisconnectMsg(bool log_ip) const;
    void CopyStats(CNodeStats& stats);
    void SetAddrLocal(const CService& addr_local);
    CService GetAddrLocal() const;
    Network ConnectedThroughNetwork() const;
    bool IsConnectedThroughPrivacyNet() const;
    // A measured ping round trip.
    void PongReceived(std::chrono::microseconds ping_time)
    {
        m_last_ping_time = ping_time;
        auto min = m_min_ping_time.load();
        while (ping_time < min && !m_min_ping_time.compare_exchange_weak(min, ping_time)) {
        }
    }
};


// Writes one message to the peer's capture file; throws on an I/O error.
void WriteMessageCapture(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data,
                         bool is_incoming);
using CaptureMessageFn = std::function<void(const CAddress&, const std::string&, std::span<const unsigned char>, bool)>;
extern CaptureMessageFn g_capture_message;
// The data directory that holds "message_capture".
extern fs::path g_capture_root;

struct ListenSocket {
    std::shared_ptr<Sock> sock;
    NetPermissionFlags m_permissions;
    ListenSocket(std::shared_ptr<Sock> s, NetPermissionFlags permissions) : sock{std::move(s)}, m_permissions{permissions} {}
};

// The chain's fixed seed list (BIP155 address, big-endian port, back to
// back) as addresses with services 9 and an age of one to two weeks. Throws
// std::ios_base::failure on a truncated record.
std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> seeds);

struct ReconnectionEntry {
    CAddress addr_connect;
    SemaphoreGrant grant;
    std::string destination;
    ConnectionType conn_type;
    bool use_v2transport;
};

class CConnman
{
public:
    struct Options {
        ServiceFlags local_services{ServiceFlags(0)};
        int max_automatic_connections{0};
        UIInterface* client_interface{nullptr};
        NetEventsInterface* msgproc{nullptr};
        BanMan* banman{nullptr};
        unsigned int send_buffer_max_size{0};
        unsigned int receive_flood_size{0};
        uint64_t max_outbound_limit{0};
        int64_t peer_connect_timeout{60};
        std::vector<std::string> seed_nodes;
        std::vector<NetWhitelistPermissions> whitelist_incoming;
        std::vector<NetWhitelistPermissions> whitelist_outgoing;
        std::vector<NetWhitebindPermissions> white_binds;
        std::vector<CService> binds;
        std::vector<CService> onion_binds;
        bool bind_on_any{false};
        bool use_addrman_outgoing{true};
        std::vector<std::string> specified_outgoing;
        std::vector<std::string> added_nodes;
        bool i2p_accept_incoming{false};
        bool whitelist_forcerelay{false};
        bool whitelist_relay{true};
        bool capture_messages{false};
        // The "-listen", "-dnsseed" and "-privatebroadcast" switches.
        bool listen{true};
        bool dns_seed{true};
        bool private_broadcast{false};
    };

    // An added peer as the user wrote it (host name or address, optional
    // port) and whether to connect to it with the v2 transport.
    struct AddedNodeEntry {
        std::string m_added_node;
        bool m_use_v2transport;
        bool operator==(const AddedNodeEntry&) const = default;
    };
    // One row of GetAddedNodeInfo; the resolved service and the direction
    // mean something only while connected.
    struct AddedNodeStatus {
        AddedNodeEntry m_params;
        CService resolved_address;
        bool connected{false};
        bool inbound{false};
    };

    static constexpr int BIND_REPORT_ERROR = 1;
    static constexpr int BIND_NO_ADVERTISE = 2;
    static constexpr std::chrono::seconds MAX_UPLOAD_TIMEFRAME{86400};

    CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
             const CChainParams& params, bool network_active = true,
             std::shared_ptr<CThreadInterrupt> interrupt_net = std::make_shared<CThreadInterrupt>());
    ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    void Init(const Options& connOptions);
    bool Start(CScheduler& scheduler, const Options& options);
    void Interrupt();
    void StopThreads();
    void StopNodes();

    void SetNetworkActive(bool active);
    bool GetNetworkActive() const { return m_network_active; }
    ServiceFlags GetLocalServices() const { return m_local_services; }
    // One atomic OR: network threads see the flags before or after, never torn.
    void AddLocalServices(ServiceFlags services)
    {
        ServiceFlags old{m_local_services.load()};
        while (!m_local_services.compare_exchange_weak(old, ServiceFlags(old | services))) {
        }
    }
    void RemoveLocalServices(ServiceFlags services)
    {
        ServiceFlags old{m_local_services.load()};
        while (!m_local_services.compare_exchange_weak(old, ServiceFlags(old & ~services))) {
        }
    }
    uint16_t GetDefaultPort(Network net) const;
    uint16_t GetDefaultPort(const std::string& addr) const;

    bool OpenNetworkConnection(const CAddress& addrConnect, bool fCountFailure, SemaphoreGrant&& grant_outbound,
                               const char* pszDest, ConnectionType conn_type, bool use_v2transport,
                               const std::optional<Proxy>& proxy_override = std::nullopt);
    // at_capacity, when given, is set when the refusal was for want of an
    // outbound unit or a slot of the type (not for a failed open).
    bool AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport,
                       bool* at_capacity = nullptr);

    void PushMessage(CNode* pnode, CSerializedNetMsg&& msg);
    // Send lock held.
    std::pair<size_t, bool> SocketSendData(CNode& node) const;

    using NodeFn = std::function<void(CNode*)>;
    void ForEachNode(const NodeFn& func);
    bool ForNode(NodeId id, std::function<bool(CNode* pnode)> func);
    static bool NodeFullyConnected(const CNode* pnode);

    size_t GetNodeCount(ConnectionDirection flags) const;
    void GetNodeStats(std::vector<CNodeStats>& vstats) const;
    bool DisconnectNode(const std::string& node);
    bool DisconnectNode(const CSubNet& subnet);
    bool DisconnectNode(const CNetAddr& addr);
    bool DisconnectNode(NodeId id);
    bool CheckIncomingNonce(uint64_t nonce);
    int GetExtraFullOutboundCount() const;
    int GetExtraBlockRelayCount() const;
    int CountFullOutboundConnected() const;
    bool IsConnectedToService(const CService& addr) const;
    bool IsConnectedToAddress(const CNetAddr& addr) const;
    bool IsConnectedToHostName(const std::string& host) const;
    std::vector<CAddress> CurrentBlockRelayOnlyAddresses() const;
    bool HasMultipleOutboundOnNetwork(Network net) const;
    void SetTryNewOutboundPeer(bool flag);
    bool GetTryNewOutboundPeer() const { return m_try_another_outbound_peer; }
    void StartExtraBlockRelayPeers();
    // Whether extra block-relay-only connections are allowed.
    bool GetStartExtraBlockRelayPeers() const { return m_start_extra_block_relay_peers; }
    // Whether "opencon" picks outbound peers from the address book.
    bool GetUseAddrmanOutgoing() const { return m_use_addrman_outgoing; }
    // The "-listen" setting: whether we accept incoming connections.
    bool GetListen() const { return m_listen; }
    // A SipHash keyed with this manager's two seeds, the purpose id written.
    CSipHasher GetKeyedHasher(uint64_t id) const { return MakeKeyedHasher(id); }
    uint32_t GetMappedAS(const CNetAddr& addr) const;

    void RecordBytesRecv(uint64_t bytes);
    void RecordBytesSent(uint64_t bytes);
    uint64_t GetTotalBytesRecv() const;
    uint64_t GetTotalBytesSent() const;
    uint64_t GetMaxOutboundTarget() const;
    std::chrono::seconds GetMaxOutboundTimeframe() const { return MAX_UPLOAD_TIMEFRAME; }
    std::chrono::seconds GetMaxOutboundTimeLeftInCycle() const;
    uint64_t GetOutboundTargetBytesLeft() const;
    bool OutboundTargetReached(bool historicalBlockServingLimit) const;

    void WakeMessageHandler();
    // Ends the socket handler's current wait, so bytes queued or a receive
    // unpaused from another thread are handled now rather than at the
    // poll timeout.
    void WakeSocketHandler() const;

    // Address answers for a peer, cached per network key.
    std::vector<CAddress> GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered = true) const;
    std::vector<CAddress> GetAddresses(CNode& requestor, size_t max_addresses, size_t max_pct);
    void DumpAddresses();
    void ASMapHealthCheck();

    // ---- Outbound policy, DNS seeds, added nodes, private broadcast ----
    // Private broadcast connections still wanted. Adding wakes the
    // "privbcast" thread; subtracting stops at 0 and returns the new count.
    void AddPrivateBroadcastToOpen(size_t n);
    size_t SubtractPrivateBroadcastToOpen(size_t n);
    size_t PrivateBroadcastToOpen() const { return m_private_broadcast_to_open; }
    size_t GetPrivateBroadcastToOpen() const { return PrivateBroadcastToOpen(); }
    // The network of the next private-broadcast connection and, for IPv4
    // or IPv6 (reached through Tor), the proxy to use.
    std::optional<Network> PickPrivateBroadcastNetwork(std::optional<Proxy>& proxy) const;

    // The added-node list ("addcon" keeps these peers connected).
    bool AddNode(const AddedNodeEntry& add);
    bool RemoveAddedNode(std::string_view node);
    std::vector<AddedNodeStatus> GetAddedNodeInfo(bool include_connected) const;

    void QueueAddrFetch(const std::string& str_dest);
    std::vector<std::string> QueuedAddrFetches() const
    {
        LOCK(m_addr_fetch_queue_mutex);
        return {m_addr_fetch_queue.begin(), m_addr_fetch_queue.end()};
    }
    void RunPendingReconnections();

    // The steps of one "opencon" pass. Only that thread calls them (or a
    // test while the thread does not run): the anchors are its own.
    // Connection counts of one outbound pass.
    struct OutboundCounts {
        int full_relay{0};
        int block_relay{0};
        int privacy_net{0};
        std::set<std::vector<unsigned char>> groups;
    };
    // The timers of the automatic outbound mode, per "opencon" run.
    struct OutboundTimers {
        std::chrono::microseconds next_feeler{0};
        std::chrono::microseconds next_extra_block_relay{0};
        std::chrono::microseconds next_extra_network{0};
    };
    struct OutboundChoice {
        ConnectionType conn_type;
        bool anchor{false};
        bool feeler{false};
        std::optional<Network> network{};
    };
    struct OutboundSelection {
        CAddress addr; // invalid when nothing qualified
        int tries{0};
    };
    OutboundCounts CountOutbound() const;
    std::optional<OutboundChoice> ChooseOutboundType(OutboundTimers& timers, const OutboundCounts& counts,
                                                     std::chrono::microseconds now, FastRandomContext& rng);
    // Consumes anchors in anchor mode.
    OutboundSelection SelectOutboundAddress(const OutboundChoice& choice, const OutboundCounts& counts,
                                            const std::unordered_set<Network>& reachable, NodeClock::time_point now);
    std::unordered_set<Network> ReachableNetworksWithoutAddresses() const;
    bool PickExtraNetwork(std::optional<Network>& network) const;
    bool IsAddedNodeAddress(const CAddress& addr) const;
    void SetAnchors(std::vector<CAddress> anchors) { m_anchors = std::move(anchors); }
    size_t AnchorCount() const { return m_anchors.size(); }

    // Pauses of the network threads; tests change them before Start.
    struct ThreadPauses {
        std::chrono::milliseconds pass{500};        // between "opencon" passes and added-node attempts
        std::chrono::milliseconds addcon_idle{2000}; // no added node to connect
        std::chrono::milliseconds addcon_round{60000};
        std::chrono::milliseconds privbcast_retry{5000};
        std::chrono::milliseconds msghand_idle{100}; // the message handler with nothing to do
    };
    ThreadPauses m_pauses;

    // Budget, for queries and tests.
    int MaxOutboundFullRelay() const { return m_max_outbound_full_relay; }
    int MaxOutboundBlockRelay() const { return m_max_outbound_block_relay; }
    int MaxAutomaticOutbound() const { return m_max_automatic_outbound; }
    int MaxInbound() const { return m_max_inbound; }
    int OutboundSemaphoreUnits() const { return m_outbound_semaphore ? m_outbound_semaphore->value() : -1; }
    int AddnodeSemaphoreUnits() const { return m_addnode_semaphore ? m_addnode_semaphore->value() : -1; }
    CSemaphore* OutboundSemaphore() { return m_outbound_semaphore.get(); }
    std::vector<CService> GetListenAddresses() const;
    std::vector<std::string> JoinedThreadOrder() const
    {
        LOCK(m_join_log_mutex);
        return m_join_log;
    }

    // One socket handler iteration, also for benchmarks.
    void SocketHandler();
    bool InactivityCheck(const CNode& node, std::chrono::microseconds now) const;
    // Whether the connection is old enough for inactivity checks (pings too).
    bool InactivityChecksDue(const CNode& node, std::chrono::microseconds now) const;
    bool AttemptToEvictConnection();
    void CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                      const CService& addr_bind, const CService& addr);
    void DisconnectNodes();

    // Peers kept alive while held: every reference is released with the
    // snapshot.
    class NodesSnapshot
    {
    public:
        NodesSnapshot(const CConnman& connman, bool shuffle);
        ~NodesSnapshot();
        NodesSnapshot(const NodesSnapshot&) = delete;
        NodesSnapshot& operator=(const NodesSnapshot&) = delete;
        const std::vector<CNode*>& Nodes() const { return m_nodes_copy; }

    private:
        std::vector<CNode*> m_nodes_copy;
    };

private:
    struct CachedAddrResponse {
        std::vector<CAddress> m_addrs_response_cache;
        std::chrono::microseconds m_cache_entry_expiration{0};
    };

    bool BindListenPort(const CService& addrBind, bilingual_str& strError, NetPermissionFlags permissions);
    bool BindListenAddress(const CService& addr, unsigned int flags, NetPermissionFlags permissions);
    bool BindConfiguredAddresses(const Options& options);
    void DeleteNode(CNode* pnode);
    CNode* ConnectNode(CAddress addrConnect, const char* pszDest, bool fCountFailure, ConnectionType conn_type,
                       bool use_v2transport, const std::optional<Proxy>& proxy_override);

    void ThreadSocketHandler();
    void ThreadMessageHandler();
    void ThreadOpenConnections(std::vector<std::string> connect, std::span<const std::string> seed_nodes);
    void ThreadDNSAddressSeed();
    void ThreadOpenAddedConnections();
    void ThreadPrivateBroadcast();
    void ThreadI2PAcceptIncoming();
    void OpenQueuedAddrFetch();
    bool AddFixedSeedsIfDue(std::chrono::microseconds start, bool dnsseed, bool have_seed_nodes);

    Sock::EventsPerSock BuildWaitSet(std::span<CNode* const> nodes);
    void SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events_per_sock);
    void SocketHandlerListening(const Sock::EventsPerSock& events_per_sock);
    void AcceptConnection(const ListenSocket& hListenSocket);
    void ApplyWhitelistPermissions(NetPermissionFlags& flags, std::optional<CNetAddr> addr,
                                   const std::vector<NetWhitelistPermissions>& ranges) const;
    void NotifyNumConnectionsChanged();
    CSipHasher MakeKeyedHasher(uint64_t id) const;
    uint64_t KeyedNetGroup(const CNetAddr& address) const;
    uint64_t NetworkKey(Network net_class, const CService& bind, bool with_port) const;
    fs::path DataDir() const;

    const uint64_t m_seed0, m_seed1;
    AddrMan& m_addrman;
    const NetGroupManager& m_netgroupman;
    const CChainParams& m_params;
    const std::shared_ptr<CThreadInterrupt> m_interrupt_net;

    std::vector<CNode*> m_nodes;
    std::list<CNode*> m_nodes_disconnected;
    mutable RecursiveMutex m_nodes_mutex;
    std::atomic<NodeId> m_last_node_id{0};
    unsigned int m_prev_node_count{0};
    std::array<int, NET_MAX> m_network_conn_counts{};

    std::vector<ListenSocket> m_listen_sockets;
    std::vector<CService> m_onion_binds;
    std::unique_ptr<i2p::sam::Session> m_i2p_sam_session;

    std::atomic<ServiceFlags> m_local_services{ServiceFlags(0)};
    int m_max_automatic_connections{0};
    int m_max_outbound_full_relay{0};
    int m_max_outbound_block_relay{0};
    int m_max_addnode{8};
    int m_max_feeler{1};
    int m_max_automatic_outbound{0};
    int m_max_inbound{0};
    bool m_use_addrman_outgoing{false};
    std::unique_ptr<CSemaphore> m_outbound_semaphore;
    std::unique_ptr<CSemaphore> m_addnode_semaphore;

    std::vector<NetWhitelistPermissions> m_whitelist_incoming;
    std::vector<NetWhitelistPermissions> m_whitelist_outgoing;
    bool m_whitelist_forcerelay{false};
    bool m_whitelist_relay{false};

    unsigned int m_send_buffer_max_size{0};
    unsigned int m_receive_flood_size{0};
    std::chrono::seconds m_peer_connect_timeout{60};

    UIInterface* m_client_interface{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_banman{nullptr};

    std::atomic<bool> m_network_active{true};
    bool m_addresses_initialized{false};
    std::atomic<bool> m_try_another_outbound_peer{false};
    std::atomic<bool> m_start_extra_block_relay_peers{false};
    bool m_capture_messages{false};
    bool m_listen{true};
    bool m_dns_seed{true};
    bool m_private_broadcast{false};

    mutable Mutex m_total_bytes_mutex;
    std::atomic<uint64_t> m_total_bytes_recv{0};
    uint64_t m_total_bytes_sent{0};
    uint64_t m_cycle_bytes_sent{0};
    std::chrono::seconds m_cycle_start{0};
    uint64_t m_max_outbound_limit{0};

    Mutex m_msgproc_mutex;
    std::condition_variable m_msgproc_cond;
    bool m_msgproc_wake{false};
    // An eventfd in every wait set of the socket handler (null if none could be made).
    std::shared_ptr<Sock> m_wake_sock;
    std::atomic<bool> m_interrupt_msgproc{false};

    std::thread threadSocketHandler;
    std::thread threadDNSAddressSeed;
    std::thread threadOpenAddedConnections;
    std::thread threadOpenConnections;
    std::thread threadMessageHandler;
    std::thread threadI2PAcceptIncoming;
    std::thread threadPrivateBroadcast;
    mutable Mutex m_join_log_mutex;
    std::vector<std::string> m_join_log;

    std::vector<CAddress> m_anchors;
    mutable Mutex m_addr_fetch_queue_mutex;
    std::deque<std::string> m_addr_fetch_queue;
    mutable Mutex m_added_nodes_mutex;
    std::vector<AddedNodeEntry> m_added_nodes;
    mutable Mutex m_addr_answer_mutex;
    std::map<uint64_t, CachedAddrResponse> m_addr_answer_caches;
    Mutex m_reconnect_queue_mutex;
    std::list<ReconnectionEntry> m_reconnect_queue;
    std::atomic<bool> m_private_broadcast_onion_ok{false};
    CSemaphore m_private_broadcast_semaphore{64};
    std::atomic<size_t> m_private_broadcast_to_open{0};

    // Transient I2P sessions kept for reuse by outbound connections.
    Mutex m_unused_i2p_sessions_mutex;
    std::queue<std::unique_ptr<i2p::sam::Session>> m_unused_i2p_sessions;
};

#endif // VELTRIX_NET_H
