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
#include <netaddress.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>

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

// What the local address choice needs of a peer: its address, the network it
// came through (onion for an onion bind, else the address's class), whether
// that is a privacy network, and (for GetLocalAddrForPeer) the address it
// says it sees us at, whether it is inbound and its id.
struct LocalAddrPeer {
    CNetAddr address;
    Network connected_through{NET_UNROUTABLE};
    bool privacy_net{false};
    CService addr_local;
    bool inbound{false};
    NodeId id{0};
};

// The best table entry for the peer, or "::" with the listen port.
CService GetBestLocalAddress(const LocalAddrPeer& peer);
// The address to advertise to the peer, or nothing.
std::optional<CService> GetLocalAddrForPeer(const LocalAddrPeer& peer);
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
    DataStream m_payload;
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
    DataStream m_receive_contents;
    ReceiveState m_receive_state;

    mutable Mutex m_send_mutex;
    std::vector<uint8_t> m_send_buffer;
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

#endif // VELTRIX_NET_H
