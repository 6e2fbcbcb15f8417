// Tor control client: publishes the node as an onion service through a local
// Tor daemon's control port and takes Tor's SOCKS listener as the onion
// proxy. Runs on the "torcontrol" thread's libevent loop.
#ifndef VELTRIX_TORCONTROL_H
#define VELTRIX_TORCONTROL_H

#include <netaddress.h>
#include <util/fs.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <event2/util.h>

struct event_base;
struct evbuffer;
struct bufferevent;
struct event;

inline constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
inline constexpr uint16_t DEFAULT_TOR_SOCKS_PORT{9050};
inline constexpr bool DEFAULT_LISTEN_ONION{true};
// Bytes a control port may make us buffer without a complete line.
inline constexpr size_t TOR_MAX_LINE_LENGTH{100000};
std::string DefaultTorControl();

void StartTorControl(CService onion_service_target);
void InterruptTorControl();
void StopTorControl();
CService DefaultOnionServiceTarget(uint16_t port);

class TorControlReply
{
public:
    int code{0};
    std::vector<std::string> lines;
    void Clear()
    {
        code = 0;
        lines.clear();
    }
};

class TorControlConnection
{
public:
    using ConnectionCB = std::function<void(TorControlConnection&)>;
    using ReplyHandlerCB = std::function<void(TorControlConnection&, const TorControlReply&)>;

    explicit TorControlConnection(struct event_base* base);
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    // Starts a non-blocking connect; the outcome arrives through the callbacks.
    bool Connect(const std::string& tor_control_center, const ConnectionCB& connected, const ConnectionCB& disconnected);
    // Closes the connection without calling the disconnected callback.
    void Disconnect();
    // Pipelined: replies go to handlers strictly in the order sent.
    bool SendCommand(const std::string& cmd, const ReplyHandlerCB& reply_handler);

    // Parses input bytes as they arrive; exposed so the fuzz target can feed
    // a reply stream without a socket. False when the connection was closed
    // (an overlong line, or by a handler): the buffer is gone then.
    bool ProcessInput(struct evbuffer* input);

private:
    std::function<void(TorControlConnection&)> m_connected;
    std::function<void(TorControlConnection&)> m_disconnected;
    struct event_base* m_base;
    struct bufferevent* m_conn{nullptr};
    TorControlReply m_message;
    std::deque<ReplyHandlerCB> m_reply_handlers;
    uint64_t m_generation{0}; // raised by every Disconnect

    static void readcb(struct bufferevent* bev, void* ctx);
    static void eventcb(struct bufferevent* bev, short what, void* ctx);

    friend class TorControlConnectionTester;
};

class TorController
{
public:
    TorController(struct event_base* base, const std::string& tor_control_center, const CService& target);
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    fs::path GetPrivateKeyFile();
    void Reconnect();

    // The delay after the current one: x1.5 in 32-bit float, capped at 600 s.
    static float NextReconnectDelay(float delay);

    const CService& AdvertisedService() const { return m_service; }
    const std::string& ServiceId() const { return m_service_id; }
    float ReconnectDelay() const { return m_reconnect_timeout; }

private:
    struct event_base* m_base;
    const std::string m_tor_control_center;
    TorControlConnection m_conn;
    std::string m_private_key;
    std::string m_service_id;
    bool m_reconnect{true};
    struct event* m_reconnect_ev{nullptr};
    float m_reconnect_timeout;
    CService m_service;
    const CService m_target;
    std::vector<uint8_t> m_cookie;
    std::vector<uint8_t> m_client_nonce;

public:
    void get_socks_cb(TorControlConnection& conn, const TorControlReply& reply);
    void add_onion_cb(TorControlConnection& conn, const TorControlReply& reply);
    void auth_cb(TorControlConnection& conn, const TorControlReply& reply);
    void authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply);
    void protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply);
    void connected_cb(TorControlConnection& conn);
    void disconnected_cb(TorControlConnection& conn);

private:
    static void reconnect_cb(evutil_socket_t fd, short what, void* arg);
};

// Before the first space, and after it (empty when there is none).
std::pair<std::string, std::string> SplitReplyLine(const std::string& s);
// KEY=VALUE pairs; values bare or double-quoted with C escapes. Empty on a
// malformed text; stops at the first word that is not a pair.
std::map<std::string, std::string> ParseReplyMapping(const std::string& s);
std::vector<uint8_t> ComputeSafeCookieHash(const std::string& key, const std::vector<uint8_t>& cookie,
                                           const std::vector<uint8_t>& client_nonce,
                                           const std::vector<uint8_t>& server_nonce);
// The password in double quotes for AUTHENTICATE, with backslash and double
// quote escaped; nullopt when it holds a CR or LF (it would end the command).
std::optional<std::string> QuoteTorPassword(const std::string& password);
// Writes the key 0600 through a temporary file, fsync and rename.
bool WriteTorPrivateKeyFile(const fs::path& path, const std::string& key);

#endif // VELTRIX_TORCONTROL_H
