#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <logging.h>
#include <netbase.h>
#include <net.h>
#include <random.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/thread.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int TOR_REPLY_OK{250};
constexpr int TOR_REPLY_UNRECOGNIZED{510};
constexpr int TOR_REPLY_SYNC_MAX{599};
constexpr size_t TOR_COOKIE_SIZE{32};
constexpr size_t TOR_NONCE_SIZE{32};
constexpr float RECONNECT_TIMEOUT_START{1.0f};
constexpr float RECONNECT_TIMEOUT_EXP{1.5f};
constexpr float RECONNECT_TIMEOUT_MAX{600.0f};
const std::string TOR_SAFE_SERVERKEY{"Tor safe cookie authentication server-to-controller hash"};
const std::string TOR_SAFE_CLIENTKEY{"Tor safe cookie authentication controller-to-server hash"};

struct event_base* gBase{nullptr};
std::thread torControlThread;

void RunTorControl(CService onion_service_target)
{
    TorController ctrl(gBase, g_args.GetArg("-torcontrol", DefaultTorControl()), onion_service_target);
    event_base_dispatch(gBase);
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

} // namespace

std::string DefaultTorControl() { return "127.0.0.1:" + util::ToString(DEFAULT_TOR_CONTROL_PORT); }

TorControlConnection::TorControlConnection(struct event_base* base) : m_base{base} {}

TorControlConnection::~TorControlConnection()
{
    if (m_conn) bufferevent_free(m_conn);
}

bool TorControlConnection::ProcessInput(struct evbuffer* input)
{
    size_t n_read_out{0};
    char* line;
    while ((line = evbuffer_readln(input, &n_read_out, EVBUFFER_EOL_CRLF)) != nullptr) {
        std::string s(line, n_read_out);
        free(line);
        if (s.size() < 4) continue; // too short to be a reply line
        // Status code, then '-' (more lines follow), '+' (data) or ' ' (last line).
        char* end{nullptr};
        const std::string code_text{s.substr(0, 3)};
        const long code{std::strtol(code_text.c_str(), &end, 10)};
        m_message.code = end == code_text.c_str() + 3 ? int(code) : 0;
        m_message.lines.push_back(s.substr(4));
        if (s[3] == ' ') {
            if (m_message.code <= TOR_REPLY_SYNC_MAX) {
                if (!m_reply_handlers.empty()) {
                    // Take the handler first: it may send commands or close us.
                    ReplyHandlerCB handler{std::move(m_reply_handlers.front())};
                    m_reply_handlers.pop_front();
                    const TorControlReply reply{std::move(m_message)};
                    m_message.Clear();
                    const uint64_t generation{m_generation};
                    handler(*this, reply);
                    // A handler that closed the connection freed the buffer too.
                    if (generation != m_generation) return false;
                    continue;
                }
                LogDebug(VeltrixLog::TOR, "Received unexpected sync reply %i\n", m_message.code);
            }
            m_message.Clear();
        }
    }
    if (evbuffer_get_length(input) > TOR_MAX_LINE_LENGTH) {
        LogWarning("tor: Disconnecting because MAX_LINE_LENGTH exceeded\n");
        Disconnect();
        return false;
    }
    return true;
}

void TorControlConnection::readcb(struct bufferevent* bev, void* ctx)
{
    TorControlConnection* self{static_cast<TorControlConnection*>(ctx)};
    self->ProcessInput(bufferevent_get_input(bev));
}

void TorControlConnection::eventcb(struct bufferevent*, short what, void* ctx)
{
    TorControlConnection* self{static_cast<TorControlConnection*>(ctx)};
    if (what & BEV_EVENT_CONNECTED) {
        LogDebug(VeltrixLog::TOR, "Successfully connected!\n");
        self->m_connected(*self);
    } else if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        if (what & BEV_EVENT_ERROR) {
            LogDebug(VeltrixLog::TOR, "Error connecting to Tor control socket\n");
        } else {
            LogDebug(VeltrixLog::TOR, "End of stream\n");
        }
        self->Disconnect();
        self->m_disconnected(*self);
    }
}

bool TorControlConnection::Connect(const std::string& tor_control_center, const ConnectionCB& connected,
                                   const ConnectionCB& disconnected)
{
    if (m_conn) Disconnect();
    const std::optional<CService> control_service{Lookup(tor_control_center, DEFAULT_TOR_CONTROL_PORT, g_allow_name_lookup)};
    if (!control_service.has_value()) {
        LogWarning("tor: Failed to look up control center %s\n", SanitizeString(tor_control_center));
        return false;
    }
    struct sockaddr_storage control_address;
    socklen_t control_address_len = sizeof(control_address);
    if (!control_service->GetSockAddr(reinterpret_cast<struct sockaddr*>(&control_address), &control_address_len)) {
        LogWarning("tor: Error parsing socket address %s\n", SanitizeString(tor_control_center));
        return false;
    }
    m_conn = bufferevent_socket_new(m_base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!m_conn) return false;
    bufferevent_setcb(m_conn, TorControlConnection::readcb, nullptr, TorControlConnection::eventcb, this);
    bufferevent_enable(m_conn, EV_READ | EV_WRITE);
    m_connected = connected;
    m_disconnected = disconnected;
    if (bufferevent_socket_connect(m_conn, reinterpret_cast<struct sockaddr*>(&control_address), control_address_len) < 0) {
        LogWarning("tor: Error connecting to address %s\n", SanitizeString(tor_control_center));
        return false;
    }
    return true;
}

void TorControlConnection::Disconnect()
{
    ++m_generation;
    if (m_conn) bufferevent_free(m_conn);
    m_conn = nullptr;
}

bool TorControlConnection::SendCommand(const std::string& cmd, const ReplyHandlerCB& reply_handler)
{
    if (!m_conn) return false;
    struct evbuffer* buf = bufferevent_get_output(m_conn);
    if (!buf) return false;
    evbuffer_add(buf, cmd.data(), cmd.size());
    evbuffer_add(buf, "\r\n", 2);
    m_reply_handlers.push_back(reply_handler);
    return true;
}

std::pair<std::string, std::string> SplitReplyLine(const std::string& s)
{
    size_t ptr{0};
    std::string type;
    while (ptr < s.size() && s[ptr] != ' ') {
        type.push_back(s[ptr]);
        ++ptr;
    }
    if (ptr < s.size()) ++ptr; // skip the space
    return {type, s.substr(ptr)};
}

std::map<std::string, std::string> ParseReplyMapping(const std::string& s)
{
    std::map<std::string, std::string> mapping;
    size_t ptr{0};
    while (ptr < s.size()) {
        std::string key, value;
        while (ptr < s.size() && s[ptr] != '=' && s[ptr] != ' ') {
            key.push_back(s[ptr]);
            ++ptr;
        }
        if (ptr == s.size()) return {}; // unexpected end of line
        if (s[ptr] == ' ') break;       // the rest is not a mapping
        ++ptr;                          // skip '='
        if (ptr < s.size() && s[ptr] == '"') {
            ++ptr; // skip the opening quote
            bool escape_next{false};
            while (ptr < s.size() && (escape_next || s[ptr] != '"')) {
                // A backslash escapes the next character, unless it is itself escaped.
                escape_next = s[ptr] == '\\' && !escape_next;
                value.push_back(s[ptr]);
                ++ptr;
            }
            if (ptr == s.size()) return {}; // no closing quote
            ++ptr;                          // skip the closing quote
            std::string escaped_value;
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\') {
                    ++i;
                    if (i >= value.size()) break; // cannot happen: the quote would have been escaped
                    if (value[i] == 'n') {
                        escaped_value.push_back('\n');
                    } else if (value[i] == 't') {
                        escaped_value.push_back('\t');
                    } else if (value[i] == 'r') {
                        escaped_value.push_back('\r');
                    } else if (IsOctal(value[i])) {
                        size_t j{1};
                        while (j < 3 && i + j < value.size() && IsOctal(value[i + j])) ++j;
                        // Three digits only from a first digit of 0 to 3, so the value fits in a byte.
                        if (j == 3 && value[i] > '3') j = 2;
                        escaped_value.push_back(char(std::strtol(value.substr(i, j).c_str(), nullptr, 8) & 0xff));
                        i += j - 1;
                    } else {
                        escaped_value.push_back(value[i]);
                    }
                } else {
                    escaped_value.push_back(value[i]);
                }
            }
            value = escaped_value;
        } else {
            while (ptr < s.size() && s[ptr] != ' ') {
                value.push_back(s[ptr]);
                ++ptr;
            }
        }
        if (ptr < s.size() && s[ptr] == ' ') ++ptr; // skip the separating space
        mapping[key] = value;
    }
    return mapping;
}

std::vector<uint8_t> ComputeSafeCookieHash(const std::string& key, const std::vector<uint8_t>& cookie,
                                           const std::vector<uint8_t>& client_nonce,
                                           const std::vector<uint8_t>& server_nonce)
{
    CHMAC_SHA256 computeHash(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    std::vector<uint8_t> computedHash(CHMAC_SHA256::OUTPUT_SIZE, 0);
    computeHash.Write(cookie.data(), cookie.size());
    computeHash.Write(client_nonce.data(), client_nonce.size());
    computeHash.Write(server_nonce.data(), server_nonce.size());
    computeHash.Finalize(computedHash.data());
    return computedHash;
}

std::optional<std::string> QuoteTorPassword(const std::string& password)
{
    if (password.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    std::string escaped{password};
    ReplaceAll(escaped, "\\", "\\\\");
    ReplaceAll(escaped, "\"", "\\\"");
    return "\"" + escaped + "\"";
}

bool WriteTorPrivateKeyFile(const fs::path& path, const std::string& key)
{
    const fs::path tmp{fs::PathFromUtf8(fs::PathToUtf8(path) + ".tmp")};
    const std::string tmp_text{fs::PathToUtf8(tmp)};
    ::unlink(tmp_text.c_str());
    const int fd{::open(tmp_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600)};
    if (fd < 0) return false;
    size_t done{0};
    bool ok{true};
    while (ok && done < key.size()) {
        const ssize_t n{::write(fd, key.data() + done, key.size() - done)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false; else done += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tmp_text.c_str(), fs::PathToUtf8(path).c_str()) == 0;
    if (!ok) {
        ::unlink(tmp_text.c_str());
        return false;
    }
    CommitDirectory(path.parent_path());
    return true;
}

TorController::TorController(struct event_base* base, const std::string& tor_control_center, const CService& target)
    : m_base{base}, m_tor_control_center{tor_control_center}, m_conn{base},
      m_reconnect_timeout{RECONNECT_TIMEOUT_START}, m_target{target}
{
    m_reconnect_ev = event_new(m_base, -1, 0, reconnect_cb, this);
    if (!m_reconnect_ev) LogWarning("tor: Failed to create event for reconnection: out of memory?\n");
    if (!m_conn.Connect(m_tor_control_center, std::bind_front(&TorController::connected_cb, this),
                        std::bind_front(&TorController::disconnected_cb, this))) {
        LogWarning("tor: Initiating connection to Tor control port %s failed\n", SanitizeString(m_tor_control_center));
    }
    // The connection completes inside the event loop, after the key is read.
    const std::pair<bool, std::string> pkf{ReadBinaryFile(GetPrivateKeyFile())};
    if (pkf.first) {
        LogDebug(VeltrixLog::TOR, "Reading cached private key from %s\n", SanitizeString(fs::PathToUtf8(GetPrivateKeyFile())));
        m_private_key = pkf.second;
    }
}

TorController::~TorController()
{
    if (m_reconnect_ev) {
        event_free(m_reconnect_ev);
        m_reconnect_ev = nullptr;
    }
    if (m_service.IsValid()) RemoveLocal(m_service);
}

float TorController::NextReconnectDelay(float delay)
{
    return std::min(delay * RECONNECT_TIMEOUT_EXP, RECONNECT_TIMEOUT_MAX);
}

void TorController::get_socks_cb(TorControlConnection&, const TorControlReply& reply)
{
    std::string socks_location;
    if (reply.code == TOR_REPLY_OK) {
        for (const auto& line : reply.lines) {
            if (line.starts_with("net/listeners/socks=")) {
                const std::string port_list_str{line.substr(20)};
                for (auto portstr : util::Split(port_list_str, " ")) {
                    if (portstr.empty()) continue;
                    if ((portstr[0] == '"' || portstr[0] == '\'') && portstr.size() >= 2 && portstr.back() == portstr[0]) {
                        portstr = portstr.substr(1, portstr.size() - 2);
                        if (portstr.empty()) continue;
                    }
                    socks_location = portstr;
                    if (portstr.starts_with("127.0.0.1:")) break; // a loopback IPv4 listener wins
                }
            }
        }
        if (!socks_location.empty()) {
            LogDebug(VeltrixLog::TOR, "Get SOCKS port command yielded %s\n", SanitizeString(socks_location));
        } else {
            LogWarning("tor: Get SOCKS port command returned nothing\n");
        }
    } else if (reply.code == TOR_REPLY_UNRECOGNIZED) {
        LogWarning("tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)\n");
    } else {
        LogWarning("tor: Get SOCKS port command failed; error code %d\n", reply.code);
    }

    CService resolved;
    Assume(!resolved.IsValid());
    if (!socks_location.empty()) resolved = LookupNumeric(socks_location, DEFAULT_TOR_SOCKS_PORT);
    if (!resolved.IsValid()) resolved = LookupNumeric("127.0.0.1", DEFAULT_TOR_SOCKS_PORT);
    LogDebug(VeltrixLog::TOR, "Configuring onion proxy for %s\n", resolved.ToStringAddrPort());
    Proxy addrOnion{resolved, /*stream_isolation=*/true};
    SetProxy(NET_ONION, addrOnion);

    const auto onlynets{g_args.GetArgs("-onlynet")};
    const bool onion_allowed_by_onlynet{onlynets.empty() || std::any_of(onlynets.begin(), onlynets.end(), [](const auto& n) {
                                            return ParseNetwork(n) == NET_ONION;
                                        })};
    if (onion_allowed_by_onlynet) g_reachable_nets.Add(NET_ONION);
}

void TorController::add_onion_cb(TorControlConnection&, const TorControlReply& reply)
{
    if (reply.code == TOR_REPLY_OK) {
        LogDebug(VeltrixLog::TOR, "ADD_ONION successful\n");
        for (const std::string& s : reply.lines) {
            std::map<std::string, std::string> m{ParseReplyMapping(s)};
            if (auto i = m.find("ServiceID"); i != m.end()) m_service_id = i->second;
            if (auto i = m.find("PrivateKey"); i != m.end()) m_private_key = i->second;
        }
        if (m_service_id.empty()) {
            LogWarning("tor: Error parsing ADD_ONION parameters:\n");
            for (const std::string& s : reply.lines) LogWarning("    %s\n", SanitizeString(s));
            return;
        }
        m_service = LookupNumeric(std::string(m_service_id + ".onion"), Params().GetDefaultP2PPort());
        LogInfo("Got tor service ID %s, advertising service %s\n", SanitizeString(m_service_id), m_service.ToStringAddrPort());
        if (WriteTorPrivateKeyFile(GetPrivateKeyFile(), m_private_key)) {
            LogDebug(VeltrixLog::TOR, "Cached service private key to %s\n", SanitizeString(fs::PathToUtf8(GetPrivateKeyFile())));
        } else {
            LogWarning("tor: Error writing service private key to %s\n", SanitizeString(fs::PathToUtf8(GetPrivateKeyFile())));
        }
        AddLocal(m_service, LOCAL_SCORE_MANUAL);
    } else if (reply.code == TOR_REPLY_UNRECOGNIZED) {
        LogWarning("tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)\n");
    } else {
        LogWarning("tor: Add onion failed; error code %d\n", reply.code);
    }
}

void TorController::auth_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != TOR_REPLY_OK) {
        LogWarning("tor: Authentication failed\n");
        return;
    }
    LogDebug(VeltrixLog::TOR, "Authentication successful\n");
    if (g_args.GetArg("-onion", "").empty()) {
        conn.SendCommand("GETINFO net/listeners/socks", std::bind_front(&TorController::get_socks_cb, this));
    }
    if (m_private_key.empty()) m_private_key = "NEW:ED25519-V3";
    conn.SendCommand(tinyformat::format("ADD_ONION %s Port=%i,%s", m_private_key, Params().GetDefaultP2PPort(), m_target.ToStringAddrPort()),
                     std::bind_front(&TorController::add_onion_cb, this));
}

void TorController::authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != TOR_REPLY_OK) {
        LogWarning("tor: SAFECOOKIE authentication challenge failed\n");
        return;
    }
    LogDebug(VeltrixLog::TOR, "SAFECOOKIE authentication challenge successful\n");
    if (reply.lines.empty()) {
        LogWarning("tor: Invalid reply to AUTHCHALLENGE\n");
        return;
    }
    const std::pair<std::string, std::string> l{SplitReplyLine(reply.lines[0])};
    if (l.first != "AUTHCHALLENGE") {
        LogWarning("tor: Invalid reply to AUTHCHALLENGE\n");
        return;
    }
    std::map<std::string, std::string> m{ParseReplyMapping(l.second)};
    if (m.empty()) {
        LogWarning("tor: Error parsing AUTHCHALLENGE parameters: %s\n", SanitizeString(l.second));
        return;
    }
    const std::vector<uint8_t> server_hash{ParseHex(m["SERVERHASH"])};
    const std::vector<uint8_t> server_nonce{ParseHex(m["SERVERNONCE"])};
    LogDebug(VeltrixLog::TOR, "AUTHCHALLENGE ServerHash %s ServerNonce %s\n", HexStr(server_hash), HexStr(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogWarning("tor: ServerNonce is not 32 bytes\n");
        return;
    }
    const std::vector<uint8_t> computed_server_hash{ComputeSafeCookieHash(TOR_SAFE_SERVERKEY, m_cookie, m_client_nonce, server_nonce)};
    if (computed_server_hash != server_hash) {
        LogWarning("tor: ServerHash %s does not match expected ServerHash %s\n", HexStr(server_hash), HexStr(computed_server_hash));
        return;
    }
    const std::vector<uint8_t> client_hash{ComputeSafeCookieHash(TOR_SAFE_CLIENTKEY, m_cookie, m_client_nonce, server_nonce)};
    conn.SendCommand("AUTHENTICATE " + HexStr(client_hash), std::bind_front(&TorController::auth_cb, this));
}

void TorController::protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != TOR_REPLY_OK) {
        LogWarning("tor: Requesting protocol info failed\n");
        return;
    }
    std::set<std::string> methods;
    std::string cookiefile;
    for (const std::string& s : reply.lines) {
        const std::pair<std::string, std::string> l{SplitReplyLine(s)};
        if (l.first == "AUTH") {
            std::map<std::string, std::string> m{ParseReplyMapping(l.second)};
            if (auto i = m.find("METHODS"); i != m.end()) {
                for (const auto& method : util::Split(i->second, ",")) methods.insert(std::string(method));
            }
            if (auto i = m.find("COOKIEFILE"); i != m.end()) cookiefile = i->second;
        } else if (l.first == "VERSION") {
            std::map<std::string, std::string> m{ParseReplyMapping(l.second)};
            if (auto i = m.find("Tor"); i != m.end()) {
                LogDebug(VeltrixLog::TOR, "Connected to Tor version %s\n", SanitizeString(i->second));
            }
        }
    }
    for (const std::string& s : methods) LogDebug(VeltrixLog::TOR, "Supported authentication method: %s\n", SanitizeString(s));

    const std::string torpassword{g_args.GetArg("-torpassword", "")};
    if (!torpassword.empty()) {
        if (methods.contains("HASHEDPASSWORD")) {
            const std::optional<std::string> quoted{QuoteTorPassword(torpassword)};
            if (!quoted) {
                LogWarning("tor: Password provided with -torpassword holds a line break and cannot be sent\n");
                return;
            }
            LogDebug(VeltrixLog::TOR, "Using HASHEDPASSWORD authentication\n");
            conn.SendCommand("AUTHENTICATE " + *quoted, std::bind_front(&TorController::auth_cb, this));
        } else {
            LogWarning("tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available\n");
        }
    } else if (methods.contains("NULL")) {
        LogDebug(VeltrixLog::TOR, "Using NULL authentication\n");
        conn.SendCommand("AUTHENTICATE", std::bind_front(&TorController::auth_cb, this));
    } else if (methods.contains("SAFECOOKIE")) {
        LogDebug(VeltrixLog::TOR, "Using SAFECOOKIE authentication, reading cookie authentication from %s\n",
                 SanitizeString(cookiefile));
        const std::pair<bool, std::string> status_cookie{ReadBinaryFile(fs::PathFromUtf8(cookiefile), TOR_COOKIE_SIZE)};
        if (status_cookie.first && status_cookie.second.size() == TOR_COOKIE_SIZE) {
            m_cookie = std::vector<uint8_t>(status_cookie.second.begin(), status_cookie.second.end());
            m_client_nonce = std::vector<uint8_t>(TOR_NONCE_SIZE, 0);
            GetRandBytes(m_client_nonce);
            conn.SendCommand("AUTHCHALLENGE SAFECOOKIE " + HexStr(m_client_nonce),
                             std::bind_front(&TorController::authchallenge_cb, this));
        } else if (status_cookie.first) {
            LogWarning("tor: Authentication cookie %s is not exactly %i bytes\n",
                       SanitizeString(cookiefile), TOR_COOKIE_SIZE);
        } else {
            LogWarning("tor: Authentication cookie %s could not be opened (check permissions)\n", SanitizeString(cookiefile));
        }
    } else if (methods.contains("HASHEDPASSWORD")) {
        LogWarning("tor: The only supported authentication mechanism left is password, but no password provided with -torpassword\n");
    } else {
        LogWarning("tor: No supported authentication method\n");
    }
}

void TorController::connected_cb(TorControlConnection& conn)
{
    m_reconnect_timeout = RECONNECT_TIMEOUT_START;
    if (!conn.SendCommand("PROTOCOLINFO 1", std::bind_front(&TorController::protocolinfo_cb, this))) {
        LogWarning("tor: Error sending initial protocolinfo command\n");
    }
}

void TorController::disconnected_cb(TorControlConnection&)
{
    if (m_service.IsValid()) RemoveLocal(m_service);
    m_service = CService();
    if (!m_reconnect) return;
    LogDebug(VeltrixLog::TOR, "Not connected to Tor control port %s, retrying in %.2f s\n",
             SanitizeString(m_tor_control_center), m_reconnect_timeout);
    if (m_reconnect_ev) {
        const int64_t ms{int64_t(double(m_reconnect_timeout) * 1000.0)};
        struct timeval time{};
        time.tv_sec = ms / 1000;
        time.tv_usec = (ms % 1000) * 1000;
        event_add(m_reconnect_ev, &time);
    }
    m_reconnect_timeout = NextReconnectDelay(m_reconnect_timeout);
}

void TorController::Reconnect()
{
    if (!m_conn.Connect(m_tor_control_center, std::bind_front(&TorController::connected_cb, this),
                        std::bind_front(&TorController::disconnected_cb, this))) {
        LogWarning("tor: Re-initiating connection to Tor control port %s failed\n", SanitizeString(m_tor_control_center));
    }
}

fs::path TorController::GetPrivateKeyFile()
{
    return g_args.GetDataDirNet() / "onion_v3_private_key";
}

void TorController::reconnect_cb(evutil_socket_t, short, void* arg)
{
    static_cast<TorController*>(arg)->Reconnect();
}

void StartTorControl(CService onion_service_target)
{
    assert(!gBase);
    // Other threads post to the loop (InterruptTorControl): libevent's locking
    // must be on before the base is made.
    evthread_use_pthreads();
    gBase = event_base_new();
    if (!gBase) {
        LogWarning("tor: Unable to create event_base\n");
        return;
    }
    torControlThread = std::thread(&util::TraceThread, "torcontrol", [onion_service_target] { RunTorControl(onion_service_target); });
}

void InterruptTorControl()
{
    if (gBase) {
        LogInfo("tor: Thread interrupt\n");
        event_base_once(gBase, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) { event_base_loopbreak(gBase); }, nullptr, nullptr);
    }
}

void StopTorControl()
{
    if (gBase) {
        torControlThread.join();
        event_base_free(gBase);
        gBase = nullptr;
    }
}

CService DefaultOnionServiceTarget(uint16_t port)
{
    struct in_addr onion_service_target;
    onion_service_target.s_addr = htonl(INADDR_LOOPBACK);
    return {onion_service_target, port};
}
