/*
 * Speaks the SAM line protocol with an I2P bridge and turns its answers into addresses and
 * sockets. A session lives as long as its control socket; Listen and Connect create it on demand
 * and then open a further connection for each stream. SamRequest carries every exchange and
 * reports trouble by throwing std::runtime_error, which the public calls turn into a log line and
 * false. The mutex guards the control socket, session id, key and own address. A session found
 * dead is only torn down, and the next Listen or Connect builds a new one.
 */
#include <i2p.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace i2p {

namespace {
// The destination structure: 384 bytes of keys, then a certificate whose
// 16-bit length sits at 385..386.
constexpr size_t DEST_LEN_BASE{387};
// Byte 384 is the certificate's type, so the length follows at 385 and the certificate's payload
// starts at 387, which is DEST_LEN_BASE.
constexpr size_t CERT_LEN_POS{385};
constexpr auto SEND_TIMEOUT{1000ms};
// Three minutes for each reply line. Session creation runs its requests under the session's mutex,
// so other callers may wait that long for the lock.
constexpr auto RECV_TIMEOUT{180000ms};
// Serves twice in Accept: as the polling step between looks at the interrupt, and as the limit for
// reading the peer's line once data has arrived.
constexpr auto ACCEPT_WAIT{1000ms};

// Writes the key 0600 through a temporary file, fsync and rename, so a
// crash leaves the old file or the new one, never a torn or readable one.
bool WritePrivateKeyFile(const fs::path& path, const Binary& key)
{
    const fs::path tmp{path + ".tmp"};
    const std::string tmp_str{fs::PathToUtf8(tmp)};
    // A leftover from an interrupted run has to go first, because O_EXCL below refuses an existing
    // file. The mode 0600 applies only to a file that open creates, so reusing an old one would
    // keep its permissions.
    if (unlink(tmp_str.c_str()) != 0 && errno != ENOENT) return false;
    const int fd{open(tmp_str.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (fd < 0) return false;
    bool ok{true};
    size_t done{0};
    // write may take only part of the data or be stopped by a signal: done advances by what was
    // accepted, and EINTR just repeats the call.
    while (ok && done < key.size()) {
        const ssize_t n{write(fd, key.data() + done, key.size() - done)};
        if (n < 0) {
            if (errno != EINTR) ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The contents must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial key.
    ok = ok && fsync(fd) == 0;
    // close stands on the left of the && so that the descriptor is released even when an earlier
    // step failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp_str.c_str(), fs::PathToUtf8(path).c_str()) == 0;
    if (!ok) {
        unlink(tmp_str.c_str());
        return false;
    }
    // Make the rename itself durable.
    const fs::path dir{path.has_parent_path() ? path.parent_path() : fs::path{"."}};
    // Failures here are ignored: the complete key already has its final name, and only the
    // durability of the rename is at stake.
    if (const int dfd{open(fs::PathToUtf8(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// Replaces every occurrence of secret in text.
void Redact(std::string& text, const std::string& secret)
{
    // An empty search string matches at every position, so the loop below would insert dots
    // without end.
    if (secret.empty()) return;
    // The search resumes three characters on, after the dots just written, so a secret that itself
    // matches dots cannot be found again in its own replacement.
    for (size_t pos{text.find(secret)}; pos != std::string::npos; pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "...");
    }
}
} // namespace

// Swapping in both directions makes the function its own inverse: "a-b~" becomes "a+b/", and a
// second pass restores it. Each character is looked at once, so a '-' turned into '+' is not
// turned back.
std::string SwapBase64(const std::string& from)
{
    std::string to{from};
    for (char& c : to) {
        switch (c) {
        case '-': c = '+'; break;
        case '~': c = '/'; break;
        case '+': c = '-'; break;
        case '/': c = '~'; break;
        default: break;
        }
    }
    return to;
}

Binary DecodeI2PBase64(const std::string& i2p_b64)
{
    const auto decoded{DecodeBase64(SwapBase64(i2p_b64))};
    if (!decoded) throw std::runtime_error{tinyformat::format("Cannot decode Base64: \"%s\"", SanitizeString(i2p_b64))};
    return *decoded;
}

// The address is the unpadded Base32 of the destination's SHA-256: 32 bytes give 52 characters, 60
// with the suffix. The input must be exactly the destination, since trailing private key bytes
// would give another hash; OwnDestination cuts them off.
CNetAddr DestBinToAddr(const Binary& dest)
{
    std::array<unsigned char, CSHA256::OUTPUT_SIZE> hash;
    CSHA256{}.Write(dest.data(), dest.size()).Finalize(hash.data());
    const std::string addr_str{EncodeBase32(hash, /*pad=*/false) + ".b32.i2p"};
    CNetAddr addr;
    if (!addr.SetSpecial(addr_str)) throw std::runtime_error{tinyformat::format("Cannot parse I2P address: \"%s\"", addr_str)};
    return addr;
}

CNetAddr DestB64ToAddr(const std::string& dest)
{
    return DestBinToAddr(DecodeI2PBase64(dest));
}

namespace sam {

// A word without '=' counts as missing, like an absent key. The error text quotes request and
// full, which are the loggable forms, and not the raw values in keys.
std::string SamReply::Get(const std::string& key) const
{
    const auto it{keys.find(key)};
    if (it == keys.end() || !it->second.has_value()) {
        throw std::runtime_error{tinyformat::format("Missing %s= in the reply to \"%s\": \"%s\"", key, request, full)};
    }
    return *it->second;
}

// The line feed ends the command, so request must not contain one. Pass check_result as false when
// the caller wants to tell results apart itself, as for STREAM CONNECT, or when the reply is
// judged by another key, as PRIV for DEST GENERATE.
SamReply SamRequest(const Sock& sock, const std::string& request, bool check_result, CThreadInterrupt& interrupt)
{
    sock.SendComplete(std::span<const char>{request + "\n"}, SEND_TIMEOUT, interrupt);

    SamReply reply;
    const bool session_create{request.starts_with("SESSION CREATE")};
    reply.request = session_create ? "SESSION CREATE ..." : request;

    // Bridge text goes into errors and so into the log: sanitized (F8).
    std::string line{sock.RecvUntilTerminator('\n', RECV_TIMEOUT, interrupt, MAX_MSG_SIZE)};
    if (session_create) {
        // A bridge echoing our key must not put it into an error text.
        for (const std::string_view word : util::Split<std::string_view>(request, " ")) {
            // Only a real key is hidden; the word TRANSIENT is no secret. The prefix is 12
            // characters long, hence the substr. This runs before the parsing, so neither keys nor
            // full can hold the echoed key.
            if (word.starts_with("DESTINATION=") && word != "DESTINATION=TRANSIENT") {
                Redact(line, std::string{word.substr(12)});
            }
        }
    }
    // "HELLO REPLY RESULT=OK VERSION=3.1" yields HELLO and REPLY without values, RESULT as "OK"
    // and VERSION as "3.1". The split is at the first '=', so Base64 padding at the end of a value
    // is kept.
    for (const std::string_view word : util::Split<std::string_view>(line, " ")) {
        const auto eq{word.find('=')};
        if (eq == std::string_view::npos) {
            reply.keys.emplace(std::string{word}, std::nullopt);
        } else {
            reply.keys.emplace(std::string{word.substr(0, eq)}, std::string{word.substr(eq + 1)});
        }
    }
    // Sanitized after the parsing, so the values in keys stay exactly as received. Use full, not
    // keys, for anything that is printed.
    reply.full = SanitizeString(line);

    if (check_result && reply.Get("RESULT") != "OK") {
        throw std::runtime_error{tinyformat::format("Unexpected reply to \"%s\": \"%s\"", reply.request, reply.full)};
    }
    return reply;
}

// Nothing is sent yet: the bridge is first contacted, and the key file first read, when Listen or
// Connect needs a session.
Session::Session(const fs::path& key_file, const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_key_file{key_file}, m_sam_proxy{control_host}, m_interrupt{std::move(interrupt)}, m_transient{false}
{
}

Session::Session(const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt)
    : m_sam_proxy{control_host}, m_interrupt{std::move(interrupt)}, m_transient{true}
{
}

Session::~Session()
{
    LOCK(m_mutex);
    Disconnect();
}

// On success conn.socket is a stream waiting for a peer, and the same conn is then passed to
// Accept.
bool Session::Listen(Connection& conn)
{
    try {
        LOCK(m_mutex);
        CreateIfNotCreatedAlready();
        conn.local_address = m_own_address;
        conn.socket = SendStreamAccept();
        return true;
    } catch (const std::runtime_error& e) {
        LogError("Couldn't listen: %s\n", e.what());
        // The lock belongs to the try block and is released before this handler runs;
        // CheckControlSock takes it again itself.
        CheckControlSock();
    }
    return false;
}

// Waits on the socket from Listen until the bridge writes the line naming the peer. After false
// the socket is spent, and a new Listen is needed before the next attempt.
bool Session::Accept(Connection& conn)
{
    std::string error;
    bool disconnect{false};
    while (!*m_interrupt) {
        Sock::Event occurred;
        if (!conn.socket->Wait(ACCEPT_WAIT, Sock::RECV, &occurred)) {
            error = "wait on socket failed";
            break;
        }
        // No event means that the wait timed out; going round again lets the loop notice an
        // interrupt.
        if (occurred == 0) continue;
        std::string line;
        try {
            line = conn.socket->RecvUntilTerminator('\n', ACCEPT_WAIT, *m_interrupt, MAX_MSG_SIZE);
        } catch (const std::runtime_error& e) {
            error = e.what();
            break;
        }
        try {
            // With SILENT=false the bridge sends the peer's destination as one Base64 line. An
            // error line in its place fails to decode and lands in the handler below.
            conn.peer_address = CService{DestB64ToAddr(line), 0};
            return true;
        } catch (const std::runtime_error& e) {
            if (line.find("RESULT=I2P_ERROR") != std::string::npos) {
                error = tinyformat::format("unexpected reply that hints the session is unusable: %s", SanitizeString(line));
                disconnect = true;
            } else {
                error = e.what();
            }
            break;
        }
    }
    if (*m_interrupt) {
        LogDebug(VeltrixLog::I2P, "Accept was interrupted\n");
    } else {
        LogDebug(VeltrixLog::I2P, "Error accepting%s: %s\n", disconnect ? " (will close the session)" : "", error);
    }
    // CheckControlSock locks the mutex itself, so it belongs in the other branch and not inside
    // this locked scope.
    if (disconnect) {
        LOCK(m_mutex);
        Disconnect();
    } else {
        CheckControlSock();
    }
    return false;
}

bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    // SAM 3.1 streams have no ports and addresses here use port 0. Any other port is refused
    // before the bridge is contacted, which is why the proxy is not blamed.
    if (to.GetPort() != 0) {
        LogDebug(VeltrixLog::I2P, "Error connecting to %s, connection refused due to arbitrary port %s\n",
                 to.ToStringAddrPort(), to.GetPort());
        proxy_error = false;
        return false;
    }
    // Blame stays with the proxy unless the bridge itself names the peer as the cause; exceptions
    // from the handshake or the lookup therefore leave it true.
    proxy_error = true;
    conn.peer_address = to;
    try {
        std::unique_ptr<Sock> sock;
        std::string session_id;
        {
            // Only session creation and the handshake need the lock. The id is copied so that the
            // lookup and the connect, which can each wait minutes, do not block other threads; if
            // the session is replaced meanwhile, the bridge can answer INVALID_ID.
            LOCK(m_mutex);
            CreateIfNotCreatedAlready();
            session_id = m_session_id;
            conn.local_address = m_own_address;
            sock = SendHello();
        }
        const SamReply lookup{SamRequest(*sock, tinyformat::format("NAMING LOOKUP NAME=%s", to.ToStringAddr()), true,
                                         *m_interrupt)};
        const std::string dest{lookup.Get("VALUE")};
        const SamReply reply{SamRequest(
            *sock, tinyformat::format("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, dest), false,
            *m_interrupt)};
        const std::string result{reply.Get("RESULT")};
        if (result == "OK") {
            conn.socket = std::move(sock);
            return true;
        }
        if (result == "INVALID_ID") {
            LOCK(m_mutex);
            Disconnect();
            throw std::runtime_error{"Invalid session id"};
        }
        // These two results concern the peer, so the caller can tell them from a failing bridge.
        // Other results keep proxy_error true.
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT") proxy_error = false;
        throw std::runtime_error{tinyformat::format("\"%s\"", reply.full)};
    } catch (const std::runtime_error& e) {
        LogDebug(VeltrixLog::I2P, "Error connecting to %s: %s\n", to.ToStringAddrPort(), e.what());
        CheckControlSock();
        return false;
    }
}

std::unique_ptr<Sock> Session::SendHello() const
{
    auto sock{m_sam_proxy.Connect()};
    if (!sock) throw std::runtime_error{tinyformat::format("Cannot connect to %s", m_sam_proxy.ToString())};
    // The handshake has to be the first exchange on each connection. Fixing the version at 3.1
    // matters to Accept, which decodes the whole peer line: from 3.2 on, the protocol adds port
    // fields to it.
    SamRequest(*sock, "HELLO VERSION MIN=3.1 MAX=3.1", true, *m_interrupt);
    return sock;
}

// Takes the mutex, so it must not be called with it held. Drops the session when its control
// socket has died; otherwise changes nothing.
void Session::CheckControlSock()
{
    LOCK(m_mutex);
    std::string errmsg;
    if (m_control_socket && !m_control_socket->IsConnected(errmsg)) {
        LogDebug(VeltrixLog::I2P, "Control socket error: %s\n", errmsg);
        Disconnect();
    }
}

// The key is saved before CreateIfNotCreatedAlready uses it for a session, so a failed save stops
// the creation instead of giving an address that would be lost at the next start.
void Session::CreateAndSaveKey(const Sock& sock)
{
    const SamReply reply{SamRequest(sock, "DEST GENERATE SIGNATURE_TYPE=7", false, *m_interrupt)};
    m_private_key = DecodeI2PBase64(reply.Get("PRIV"));
    if (!WritePrivateKeyFile(m_key_file, m_private_key)) {
        const std::string path{fs::PathToUtf8(m_key_file)};
        throw std::runtime_error{tinyformat::format("Cannot save I2P private key to %s", fs::quoted(path))};
    }
}

Binary Session::OwnDestination() const
{
    if (m_private_key.size() < DEST_LEN_BASE) {
        throw std::runtime_error{
            tinyformat::format("The private key is too short (%d < %d)", m_private_key.size(), DEST_LEN_BASE)};
    }
    // The length is big-endian: bytes 0x01 and 0x02 give 258. The size check above makes both
    // positions readable.
    const size_t cert_len{(size_t{m_private_key[CERT_LEN_POS]} << 8) | m_private_key[CERT_LEN_POS + 1]};
    if (DEST_LEN_BASE + cert_len > m_private_key.size()) {
        throw std::runtime_error{tinyformat::format(
            "Certificate length (%d) designates that the private key should be %d bytes, but it is only %d bytes",
            cert_len, DEST_LEN_BASE + cert_len, m_private_key.size())};
    }
    // The key blob starts with the public destination, followed by the private parts. A
    // certificate length of 4 gives a destination of 387 + 4 = 391 bytes.
    return Binary{m_private_key.begin(), m_private_key.begin() + DEST_LEN_BASE + cert_len};
}

// Call with the mutex held. The id and the control socket are assigned only after every request
// has succeeded, so a throw on the way closes the new connection and leaves no half-made session
// behind.
void Session::CreateIfNotCreatedAlready()
{
    std::string errmsg;
    if (m_control_socket && m_control_socket->IsConnected(errmsg)) return;

    const std::string type{m_transient ? "transient" : "persistent"};
    std::array<unsigned char, 32> rand;
    GetRandBytes(rand);
    // Ten hex digits, 40 random bits: session ids must be unique at the bridge, which other
    // clients may share.
    const std::string session_id{HexStr(rand).substr(0, 10)};
    LogDebug(VeltrixLog::I2P, "Creating %s I2P SAM session %s with %s\n", type, session_id, m_sam_proxy.ToString());

    auto sock{SendHello()};
    if (m_transient) {
        const SamReply reply{SamRequest(
            *sock,
            tinyformat::format("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
                        "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
                        session_id),
            true, *m_interrupt)};
        // For a transient session the bridge makes the key and returns it, private parts included,
        // in DESTINATION.
        m_private_key = DecodeI2PBase64(reply.Get("DESTINATION"));
    } else {
        if (const auto [read, data]{ReadBinaryFile(m_key_file)}; read) {
            m_private_key.assign(data.begin(), data.end());
        } else {
            CreateAndSaveKey(*sock);
        }
        const std::string key_b64{SwapBase64(EncodeBase64(m_private_key))};
        SamRequest(*sock,
                   tinyformat::format("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=%s "
                               "i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3",
                               session_id, key_b64),
                   true, *m_interrupt);
    }

    m_own_address = CService{DestBinToAddr(OwnDestination()), 0};
    m_session_id = session_id;
    // Holding a connected control socket is what marks the session as created. Closing it ends the
    // session at the bridge.
    m_control_socket = std::move(sock);

    LogInfo("%s I2P SAM session %s created, my address=%s", Capitalize(type), m_session_id,
            m_own_address.ToStringAddrPort());
}

// Needs the mutex held and a session created. The returned connection is the one on which the
// bridge later announces the peer and carries the stream.
std::unique_ptr<Sock> Session::SendStreamAccept()
{
    auto sock{SendHello()};
    const SamReply reply{
        SamRequest(*sock, tinyformat::format("STREAM ACCEPT ID=%s SILENT=false", m_session_id), false, *m_interrupt)};
    const std::string result{reply.Get("RESULT")};
    if (result == "OK") return sock;
    // The bridge no longer knows the session, so it is dropped here; the next Listen then creates
    // a fresh one.
    if (result == "INVALID_ID") Disconnect();
    throw std::runtime_error{tinyformat::format("\"%s\"", reply.full)};
}

// Call with the mutex held; repeating it does no harm. The key and own address keep their old
// values until the next creation overwrites them.
void Session::Disconnect()
{
    if (m_control_socket) {
        if (m_session_id.empty()) {
            LogInfo("Destroying incomplete I2P SAM session");
        } else {
            LogInfo("Destroying I2P SAM session %s", m_session_id);
        }
        m_control_socket.reset();
    }
    m_session_id.clear();
}

} // namespace sam
} // namespace i2p
