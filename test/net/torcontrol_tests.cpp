// The Tor control client against a control port scripted by the tests on
// loopback. The test thread drives both sides: it runs the event loop
// without blocking between its own reads and writes on the server socket.
#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <net.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <crypto/hex_base.h>
#include <netbase.h>
#include <util/strencodings.h>

#include <lib/logcapture.h>
#include <lib/ports.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <event2/buffer.h>
#include <event2/event.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// A valid v3 service id (public key 00 01 .. 1f).
const std::string SERVICE_ID{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead"};

// Holds the state of a test: the event base, the listening socket, at most one accepted connection
// and the bytes read from it but not yet handed out as lines. Clients built on m_base run their
// callbacks only inside event_base_loop, on the test's own thread, so nothing here is locked. A
// test usually builds a controller, calls Accept and then alternates ReadCommand and Send.
class TorControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        g_args.ForceSetArg("-datadir", m_dir.text());
        g_args.ClearCachedPaths();
        fs::create_directories(m_dir.path() / "regtest");
        LogInstance().EnableCategory(VeltrixLog::TOR);
        m_base = event_base_new();
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(m_listen, 4), 0);
        socklen_t len{sizeof(a)};
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_control = "127.0.0.1:" + util::ToString(ntohs(a.sin_port));
    }
    void TearDown() override
    {
        if (m_conn >= 0) close(m_conn);
        close(m_listen);
        // Controllers and connections of a test are locals of its body, so they are gone before
        // their event base is freed.
        event_base_free(m_base);
        LogInstance().DisableCategory(VeltrixLog::TOR);
        // g_args outlives the fixture, so options set by one test would reach the next.
        for (const char* arg : {"-torpassword", "-onion", "-onlynet"}) g_args.ForceSetArg(arg, "");
        g_args.ClearCachedPaths();
    }

    // One turn of both sides.
    void Pump()
    {
        // Reads reach the callbacks one loop turn after the socket wakes.
        for (int i = 0; i < 3; ++i) event_base_loop(m_base, EVLOOP_NONBLOCK);
        // Watches the connection if there is one and the listener otherwise, so the turn sleeps
        // only until the client acts, at most a millisecond.
        pollfd p{m_conn >= 0 ? m_conn : m_listen, POLLIN, 0};
        poll(&p, 1, 1);
        for (int i = 0; i < 3; ++i) event_base_loop(m_base, EVLOOP_NONBLOCK);
    }

    // A turn waits up to a millisecond on the socket. TURNS bounds what the
    // pumps themselves bring about; what another thread, process or a timer
    // of real time does gets about a minute, as a busy machine stalls them.
    static constexpr int TURNS{2000};
    static constexpr int OTHER_PROCESS_TURNS{60000};

    template <typename Pred>
    bool PumpUntil(Pred pred, int turns = TURNS)
    {
        // pred is tried before each turn and once more at the end, so after success it runs twice
        // and must still return true.
        for (int i = 0; i < turns && !pred(); ++i) Pump();
        return pred();
    }

    // The log up to the line holding what (or all of it after the wait).
    std::string WaitLog(const std::string& what, int turns = TURNS)
    {
        std::string log;
        PumpUntil([&] {
            // Text gathers over the turns, so a phrase that arrives in parts is still found. Later
            // calls of Take no longer see it.
            log += m_log.Take();
            return log.find(what) != std::string::npos;
        }, turns);
        return log;
    }

    // Also the controller's reconnect, a one-second timer of real time.
    bool Accept()
    {
        // Does nothing while m_conn is set: a second connection needs CloseServerSide first.
        // accept4 gives -1 as long as no client waits, which keeps the loop going.
        for (int i = 0; i < OTHER_PROCESS_TURNS && m_conn < 0; ++i) {
            Pump();
            m_conn = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK);
        }
        // Bytes of the previous connection must not be read as commands of the new one.
        m_in.clear();
        return m_conn >= 0;
    }

    // The next command line the client sent, without its CRLF; "" on a
    // closed connection or when nothing came.
    std::string ReadCommand()
    {
        for (int i = 0; i < 2000; ++i) {
            // The buffer is searched before the socket is read, as one recv may bring several
            // commands: when ONE and TWO arrive together, the first call returns ONE and leaves
            // TWO for the second.
            if (const size_t end{m_in.find("\r\n")}; end != std::string::npos) {
                std::string line{m_in.substr(0, end)};
                m_in.erase(0, end + 2);
                return line;
            }
            Pump();
            char buf[4096];
            const ssize_t n{recv(m_conn, buf, sizeof(buf), 0)};
            // Zero means that the client closed. A negative result is taken as nothing there yet
            // and costs one more turn.
            if (n == 0) return "";
            if (n > 0) m_in.append(buf, size_t(n));
        }
        return "";
    }

    void Send(const std::string& s)
    {
        size_t done{0};
        while (done < s.size()) {
            const ssize_t n{send(m_conn, s.data() + done, s.size() - done, MSG_NOSIGNAL)};
            // A full socket buffer empties only when the client reads, and the client reads only
            // while the loop runs, hence the Pump.
            if (n > 0) done += size_t(n); else Pump();
        }
        // Gives the client time to handle the text and answer. An empty string skips the sending
        // and just runs these turns.
        for (int i = 0; i < 5; ++i) Pump();
    }

    // Whether the client closed the connection.
    bool ClientClosed()
    {
        for (int i = 0; i < 2000; ++i) {
            Pump();
            char buf[4096];
            const ssize_t n{recv(m_conn, buf, sizeof(buf), 0)};
            if (n == 0) return true;
            // Errors such as a reset count as closed too; EAGAIN only means that nothing has
            // arrived yet. Bytes that do arrive are thrown away.
            if (n < 0 && errno != EAGAIN) return true;
        }
        return false;
    }

    void CloseServerSide()
    {
        close(m_conn);
        // Makes Pump watch the listener again and lets Accept take a new connection; the turns
        // after it let the client notice the loss.
        m_conn = -1;
        for (int i = 0; i < 20; ++i) Pump();
    }

    fs::path KeyFile() const { return m_dir.path() / "regtest" / "onion_v3_private_key"; }

    testlib::TempDir m_dir;
    testlib::LogCapture m_log;
    event_base* m_base{nullptr};
    int m_listen{-1};
    int m_conn{-1};
    std::string m_in;
    std::string m_control;
    const CService m_target{DefaultOnionServiceTarget(18445)};
};

// Offers NULL as the only method, so the controller goes on with a bare AUTHENTICATE. A dash after
// the code announces more lines, a space marks the last.
const std::string PROTOCOLINFO_NULL{"250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"0.4.8.9\"\r\n250 OK\r\n"};

} // namespace

TEST_F(TorControlTest, RepliesGoToTheirHandlersInOrder)
{
    TorControlConnection conn{m_base};
    std::vector<TorControlReply> first, second;
    ASSERT_TRUE(conn.Connect(
        m_control,
        [&](TorControlConnection& c) {
            // Both commands go out before any reply. Replies carry no identifier, so only their
            // order ties them to a handler.
            c.SendCommand("ONE", [&](TorControlConnection&, const TorControlReply& r) { first.push_back(r); });
            c.SendCommand("TWO", [&](TorControlConnection&, const TorControlReply& r) { second.push_back(r); });
        },
        [](TorControlConnection&) {}));
    ASSERT_TRUE(Accept());
    EXPECT_EQ(ReadCommand(), "ONE");
    EXPECT_EQ(ReadCommand(), "TWO");
    // A three-line reply, an asynchronous event between two replies, a line
    // too short to count, and bare line feeds.
    Send("250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"0.4.8.9\"\r\n250 OK\r\n");
    // The 650 lines form one event and must not use up TWO's handler. "xy" is shorter than a code
    // and its separator and is skipped. "2x0 OK" has a space in fourth place, so it completes a
    // reply.
    Send("650-CIRC 1 BUILT\r\n650 STREAM 2\r\nxy\n2x0 OK\n");
    ASSERT_TRUE(PumpUntil([&] { return !second.empty(); }));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].code, 250);
    EXPECT_EQ(first[0].lines, (std::vector<std::string>{"AUTH METHODS=NULL", "VERSION Tor=\"0.4.8.9\"", "OK"}));
    ASSERT_EQ(second.size(), 1u);
    // "2x0" is not a number, so the code becomes 0, yet the reply is still delivered.
    EXPECT_EQ(second[0].code, 0);
    EXPECT_EQ(second[0].lines, (std::vector<std::string>{"OK"}));
    // No command outstanding: logged and dropped.
    Send("250 OK\n");
    EXPECT_NE(WaitLog("Received unexpected sync reply 250").find("Received unexpected sync reply 250"), std::string::npos);
}

TEST_F(TorControlTest, OverlongLineClosesWithoutReconnecting)
{
    TorController ctrl{m_base, m_control, m_target};
    ASSERT_TRUE(Accept());
    EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
    // 100000 bytes without a line end are still accepted; the single byte sent next crosses the
    // limit.
    Send(std::string(100000, 'a'));
    EXPECT_EQ(m_log.Take().find("MAX_LINE_LENGTH"), std::string::npos);
    Send("b");
    EXPECT_TRUE(ClientClosed());
    const std::string log{m_log.Take()};
    EXPECT_NE(log.find("[warning] tor: Disconnecting because MAX_LINE_LENGTH exceeded"), std::string::npos);
    EXPECT_EQ(log.find("retrying"), std::string::npos);
}

TEST_F(TorControlTest, NullAuthAddOnionAndKeyFile)
{
    TorController ctrl{m_base, m_control, m_target};
    ASSERT_TRUE(Accept());
    EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
    Send(PROTOCOLINFO_NULL);
    EXPECT_EQ(ReadCommand(), "AUTHENTICATE");
    Send("250 OK\r\n");
    // GETINFO and ADD_ONION are sent together after the login, so both are read before either is
    // answered, and the answers keep that order.
    EXPECT_EQ(ReadCommand(), "GETINFO net/listeners/socks");
    // Without a key file the controller asks for a NEW key. 18444 is the port of the onion
    // service, 18445 the local target from m_target.
    EXPECT_EQ(ReadCommand(), "ADD_ONION NEW:ED25519-V3 Port=18444,127.0.0.1:18445");
    Send("250-net/listeners/socks=\"[::1]:9050\" \"127.0.0.1:9150\"\r\n250 OK\r\n");
    Send("250-ServiceID=" + SERVICE_ID + "\r\n250-PrivateKey=ED25519-V3:c2VjcmV0\r\n250 OK\r\n");
    ASSERT_TRUE(PumpUntil([&] { return ctrl.AdvertisedService().IsValid(); }));
    const std::string log{m_log.Take()};
    EXPECT_NE(log.find("Connected to Tor version 0.4.8.9"), std::string::npos) << log;
    EXPECT_NE(log.find("Configuring onion proxy for 127.0.0.1:9150"), std::string::npos);
    EXPECT_NE(log.find("Got tor service ID " + SERVICE_ID + ", advertising service " + SERVICE_ID + ".onion:18444"),
              std::string::npos) << log;
    EXPECT_TRUE(ctrl.AdvertisedService().IsTor());
    EXPECT_EQ(ctrl.AdvertisedService().GetPort(), 18444);
    const auto table{CopyLocalAddressTable()};
    const auto entry{table.find(ctrl.AdvertisedService())};
    ASSERT_NE(entry, table.end());
    EXPECT_EQ(entry->second.score, LOCAL_SCORE_MANUAL);
    // Copied now, because the controller's own address becomes invalid once the control port is
    // lost.
    const CService advertised{ctrl.AdvertisedService()};

    std::ifstream f{KeyFile(), std::ios::binary};
    std::string key((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The file holds the PrivateKey value as it came, type prefix included and with no line end.
    EXPECT_EQ(key, "ED25519-V3:c2VjcmV0");
    struct stat st;
    ASSERT_EQ(stat(fs::PathToUtf8(KeyFile()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(fs::PathFromUtf8(fs::PathToUtf8(KeyFile()) + ".tmp")));

    // Losing the control port withdraws the service and schedules a retry.
    CloseServerSide();
    ASSERT_TRUE(PumpUntil([&] { return !ctrl.AdvertisedService().IsValid(); }));
    EXPECT_FALSE(IsLocal(advertised));
    EXPECT_NE(WaitLog("retrying in").find("Not connected to Tor control port " + m_control + ", retrying in 1.00 s"),
              std::string::npos);
    // The wait just scheduled is the logged 1.00 s; the stored delay has already moved on to the
    // next one, 1.0 * 1.5.
    EXPECT_EQ(ctrl.ReconnectDelay(), 1.5f);
    // The timer brings the controller back after that second, and a
    // connection resets the delay.
    ASSERT_TRUE(Accept());
    EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
    EXPECT_EQ(ctrl.ReconnectDelay(), 1.0f);
}

TEST_F(TorControlTest, StoredKeyIsSentBackAndRewritten)
{
    {
        // Written before the controller exists, so that ADD_ONION carries this key in place of a
        // request for a NEW one.
        std::ofstream f{KeyFile(), std::ios::binary};
        f << "ED25519-V3:b2xka2V5";
    }
    g_args.ForceSetArg("-onion", "127.0.0.1:9050");
    TorController ctrl{m_base, m_control, m_target};
    ASSERT_TRUE(Accept());
    EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
    Send(PROTOCOLINFO_NULL);
    EXPECT_EQ(ReadCommand(), "AUTHENTICATE");
    Send("250 OK\r\n");
    // -onion set: no GETINFO.
    EXPECT_EQ(ReadCommand(), "ADD_ONION ED25519-V3:b2xka2V5 Port=18444,127.0.0.1:18445");
    // No PrivateKey line comes back for a key that the client supplied, so the controller has to
    // keep the one it loaded.
    Send("250-ServiceID=" + SERVICE_ID + "\r\n250 OK\r\n");
    ASSERT_TRUE(PumpUntil([&] { return ctrl.AdvertisedService().IsValid(); }));
    std::ifstream f{KeyFile(), std::ios::binary};
    std::string key((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(key, "ED25519-V3:b2xka2V5");
    EXPECT_EQ(m_log.Take().find("Configuring onion proxy"), std::string::npos);
}

TEST_F(TorControlTest, HashedPasswordIsEscapedAndNeverLogged)
{
    // Holds a quote and a backslash, which must each gain a backslash, and a space, which may stay
    // because the whole is quoted.
    const std::string password{"pa\"ss\\wo rd"};
    g_args.ForceSetArg("-torpassword", password);
    TorController ctrl{m_base, m_control, m_target};
    ASSERT_TRUE(Accept());
    EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
    Send("250-AUTH METHODS=HASHEDPASSWORD,NULL\r\n250 OK\r\n");
    EXPECT_EQ(ReadCommand(), "AUTHENTICATE \"pa\\\"ss\\\\wo rd\"");
    Send("515 Authentication failed\r\n");
    const std::string log{WaitLog("tor: Authentication failed")};
    EXPECT_NE(log.find("[warning] tor: Authentication failed"), std::string::npos);
    EXPECT_EQ(log.find("pa\"ss"), std::string::npos);
    // This part holds nothing to escape, so it would show up whether the password was logged raw
    // or quoted.
    EXPECT_EQ(log.find("wo rd"), std::string::npos);
}

TEST_F(TorControlTest, PasswordRefusals)
{
    struct Case {
        std::string password;
        std::string methods;
        std::string warning;
    };
    // A line break inside the password would end the command early, so such passwords are refused.
    // A password without HASHEDPASSWORD on offer does not fall back to NULL. Plain COOKIE counts
    // as no supported method.
    const Case cases[]{
        {"line\nbreak", "HASHEDPASSWORD", "holds a line break"},
        {"carriage\rreturn", "HASHEDPASSWORD", "holds a line break"},
        {"secret", "NULL,SAFECOOKIE", "Password provided with -torpassword, but HASHEDPASSWORD authentication is not available"},
        {"", "HASHEDPASSWORD", "The only supported authentication mechanism left is password"},
        {"", "COOKIE", "No supported authentication method"},
    };
    for (const Case& c : cases) {
        g_args.ForceSetArg("-torpassword", c.password);
        TorController ctrl{m_base, m_control, m_target};
        ASSERT_TRUE(Accept());
        EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
        Send("250-AUTH METHODS=" + c.methods + "\r\n250 OK\r\n");
        const std::string log{WaitLog(c.warning)};
        Send("");
        EXPECT_EQ(m_in, "") << c.methods; // nothing more sent
        EXPECT_NE(log.find("[warning] tor: " ), std::string::npos);
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        // Searching for an empty string matches at position 0 of any text, so the check makes
        // sense only for a real password.
        if (!c.password.empty()) { EXPECT_EQ(log.find(c.password), std::string::npos); }
        CloseServerSide();
    }
}

TEST_F(TorControlTest, SafeCookieFiles)
{
    struct Case {
        size_t size;
        bool challenge;
        std::string warning;
    };
    // Only the first 32 bytes of a longer cookie count, so 40 passes and gives the same hash as
    // 32; 31 is too short. Size 0 stands for a file that is never created.
    const Case cases[]{{40, true, ""}, {32, true, ""}, {31, false, "is not exactly 32 bytes"}, {0, false, "could not be opened"}};
    for (const Case& c : cases) {
        const fs::path cookie{m_dir.path() / fs::PathFromUtf8("cookie" + util::ToString(c.size))};
        if (c.size > 0) {
            std::ofstream f{cookie, std::ios::binary};
            f << std::string(c.size, '\x11');
        }
        TorController ctrl{m_base, m_control, m_target};
        ASSERT_TRUE(Accept());
        EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
        Send("250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"" + fs::PathToUtf8(cookie) + "\"\r\n250 OK\r\n");
        if (c.challenge) {
            const std::string cmd{ReadCommand()};
            ASSERT_EQ(cmd.substr(0, 25), "AUTHCHALLENGE SAFECOOKIE ");
            const std::vector<uint8_t> client_nonce{ParseHex(cmd.substr(25))};
            ASSERT_EQ(client_nonce.size(), 32u);
            const std::vector<uint8_t> cookie_bytes(32, 0x11), server_nonce(32, 0x33);
            // The two hashes cover the same cookie and nonces and differ only in the key text. The
            // test learns the client's nonce from the command, so the expected values are computed
            // here instead of being fixed.
            const auto server_hash{ComputeSafeCookieHash("Tor safe cookie authentication server-to-controller hash",
                                                         cookie_bytes, client_nonce, server_nonce)};
            Send("250 AUTHCHALLENGE SERVERHASH=" + HexStr(server_hash) + " SERVERNONCE=" + HexStr(server_nonce) + "\r\n");
            const auto client_hash{ComputeSafeCookieHash("Tor safe cookie authentication controller-to-server hash",
                                                         cookie_bytes, client_nonce, server_nonce)};
            EXPECT_EQ(ReadCommand(), "AUTHENTICATE " + HexStr(client_hash));
        } else {
            EXPECT_NE(WaitLog(c.warning).find(c.warning), std::string::npos);
            Send("");
            EXPECT_EQ(m_in, "");
        }
        CloseServerSide();
    }
}

TEST_F(TorControlTest, WrongServerHashRefused)
{
    const fs::path cookie{m_dir.path() / "cookie"};
    {
        std::ofstream f{cookie, std::ios::binary};
        f << std::string(32, '\x11');
    }
    TorController ctrl{m_base, m_control, m_target};
    ASSERT_TRUE(Accept());
    EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
    Send("250-AUTH METHODS=SAFECOOKIE COOKIEFILE=\"" + fs::PathToUtf8(cookie) + "\"\r\n250 OK\r\n");
    ASSERT_EQ(ReadCommand().substr(0, 25), "AUTHCHALLENGE SAFECOOKIE ");
    // Sixty-four digits make 32 bytes, so both values have the right length and only the
    // comparison of the hash can fail.
    Send("250 AUTHCHALLENGE SERVERHASH=" + std::string(64, '0') + " SERVERNONCE=" + std::string(64, '3') + "\r\n");
    EXPECT_NE(WaitLog("[warning] tor: ServerHash 0000").find("[warning] tor: ServerHash 0000"), std::string::npos);
    Send("");
    EXPECT_EQ(m_in, "");
    // Malformed challenges: a short nonce, unparsable parameters, another verb.
    for (const char* bad : {"250 AUTHCHALLENGE SERVERHASH=00 SERVERNONCE=01\r\n",
                                   "250 AUTHCHALLENGE SERVERHASH=\"\x1b[31m\r\n", "250 NOTCHALLENGE\r\n"}) {
        CloseServerSide();
        TorController fresh{m_base, m_control, m_target};
        ASSERT_TRUE(Accept());
        EXPECT_EQ(ReadCommand(), "PROTOCOLINFO 1");
        Send("250-AUTH METHODS=SAFECOOKIE COOKIEFILE=\"" + fs::PathToUtf8(cookie) + "\"\r\n250 OK\r\n");
        ASSERT_EQ(ReadCommand().substr(0, 25), "AUTHCHALLENGE SAFECOOKIE ");
        Send(bad);
        const std::string log{WaitLog("[warning] tor: ")};
        EXPECT_NE(log.find("[warning] tor: "), std::string::npos) << bad;
        // The second reply carries a terminal escape sequence, whose escape character must not
        // reach the log.
        EXPECT_EQ(log.find('\x1b'), std::string::npos);
    }
}

TEST(TorControl, SafeCookieHashKnownAnswer)
{
    // HMAC-SHA256 computed independently with Python's hmac module.
    const std::vector<uint8_t> cookie(32, 0x11), client(32, 0x22), server(32, 0x33);
    // The cookie tests above use this same function on both sides, where a mistake in it would
    // cancel out; fixed digests catch it.
    EXPECT_EQ(HexStr(ComputeSafeCookieHash("Tor safe cookie authentication server-to-controller hash", cookie, client, server)),
              "fc0b2c069db253f5ce08d7867c520d1e2b64f18d81fcf888802a89ec5f097874");
    EXPECT_EQ(HexStr(ComputeSafeCookieHash("Tor safe cookie authentication controller-to-server hash", cookie, client, server)),
              "e20ab915df5b06ca94b1f465770a1f2d3d3171e5a035f406761b24b74adb0368");
}

TEST_F(TorControlTest, SocksListenerChoiceAndReachability)
{
    struct Case {
        std::string line;
        std::string proxy;
    };
    const Case cases[]{
        {"net/listeners/socks=\"[::1]:9050\" \"127.0.0.1:9150\"", "127.0.0.1:9150"},
        {"net/listeners/socks=\"127.0.0.1:9150\" \"127.0.0.1:9250\"", "127.0.0.1:9150"},
        {"net/listeners/socks=\"[::1]:9050\"", "[::1]:9050"},
        {"net/listeners/socks=", "127.0.0.1:9050"},
        {"net/listeners/socks=\"unix:/run/tor/socks\"", "127.0.0.1:9050"},
        {"net/listeners/socks=\"\" ''", "127.0.0.1:9050"},
    };
    // The event loop is never run here, so no connection gets handled; the test calls the callback
    // itself with handmade replies.
    TorController ctrl{m_base, "127.0.0.1:1", m_target};
    TorControlConnection conn{m_base};
    for (const Case& c : cases) {
        TorControlReply reply;
        reply.code = 250;
        reply.lines = {c.line, "OK"};
        m_log.Take();
        ctrl.get_socks_cb(conn, reply);
        EXPECT_NE(m_log.Take().find("Configuring onion proxy for " + c.proxy + "\n"), std::string::npos) << c.line;
    }
    TorControlReply reply;
    reply.code = 510;
    ctrl.get_socks_cb(conn, reply);
    EXPECT_NE(m_log.Take().find("upgrade Tor"), std::string::npos);

    // Taken out first, so that the two checks show what the callback does: -onlynet=ipv4 keeps
    // onion out, -onlynet=onion puts it in, even though the reply is still the 510 one.
    g_reachable_nets.Remove(NET_ONION);
    g_args.ForceSetArg("-onlynet", "ipv4");
    ctrl.get_socks_cb(conn, reply);
    EXPECT_FALSE(g_reachable_nets.Contains(NET_ONION));
    g_args.ForceSetArg("-onlynet", "onion");
    ctrl.get_socks_cb(conn, reply);
    EXPECT_TRUE(g_reachable_nets.Contains(NET_ONION));
}

TEST_F(TorControlTest, AddOnionFailures)
{
    TorController ctrl{m_base, "127.0.0.1:1", m_target};
    TorControlConnection conn{m_base};
    TorControlReply reply;
    reply.code = 250;
    reply.lines = {"Foo=\x1b[2Jbar", "OK"};
    ctrl.add_onion_cb(conn, reply);
    std::string log{m_log.Take()};
    EXPECT_NE(log.find("tor: Error parsing ADD_ONION parameters:"), std::string::npos);
    // The line parsed but had no ServiceID, so it is logged as an error. Logging drops the escape
    // character, the equals sign and the bracket, which leaves Foo2Jbar.
    EXPECT_NE(log.find("[warning]     Foo2Jbar\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_FALSE(ctrl.AdvertisedService().IsValid());
    reply.code = 510;
    ctrl.add_onion_cb(conn, reply);
    reply.code = 552;
    ctrl.add_onion_cb(conn, reply);
    log = m_log.Take();
    EXPECT_NE(log.find("tor: Add onion failed with unrecognized command"), std::string::npos);
    EXPECT_NE(log.find("tor: Add onion failed; error code 552"), std::string::npos);
}

TEST(TorControl, ReconnectDelays)
{
    // Each delay is 1.5 times the one before: 2.25 gives 3.375, shown as 3.38. After 437.89 the
    // product would be about 656.84, so the cap of 600 applies, and the second 600.00 shows that
    // it stays.
    const char* const want[]{"1.00", "1.50", "2.25", "3.38", "5.06", "7.59", "11.39", "17.09", "25.63",
                             "38.44", "57.67", "86.50", "129.75", "194.62", "291.93", "437.89", "600.00", "600.00"};
    float delay{1.0f};
    for (const char* w : want) {
        EXPECT_EQ(tinyformat::format("%.2f", delay), w);
        delay = TorController::NextReconnectDelay(delay);
    }
}

TEST(TorControl, SplitReplyLine)
{
    EXPECT_EQ(SplitReplyLine("AUTHCHALLENGE SERVERHASH=AB"), (std::pair<std::string, std::string>{"AUTHCHALLENGE", "SERVERHASH=AB"}));
    EXPECT_EQ(SplitReplyLine("OK"), (std::pair<std::string, std::string>{"OK", ""}));
    EXPECT_EQ(SplitReplyLine("A  B"), (std::pair<std::string, std::string>{"A", " B"}));
}

TEST(TorControl, ParseReplyMapping)
{
    using M = std::map<std::string, std::string>;
    // In quoted values, octal \101 is 65, the letter A; \400 would be 256 and not fit a byte, so
    // only \40, a space, is taken and the 0 stays as text; 8 is no octal digit and stands for
    // itself. A quoted value that never closes yields nothing. A word without an equals sign ends
    // the parsing but keeps the earlier pairs, and a repeated key takes the last value. The
    // expected string that starts with a null byte needs its explicit length of 4.
    const std::pair<std::string, M> cases[]{
        {"A=1 B=2", {{"A", "1"}, {"B", "2"}}},
        {"COOKIEFILE=\"C:\\\\Users\\\\tor\\\\cookie\"", {{"COOKIEFILE", "C:\\Users\\tor\\cookie"}}},
        {"A=\"\\\"\"", {{"A", "\""}}},
        {"A=\"\\101\"", {{"A", "A"}}},
        {"A=\"\\400\"", {{"A", " 0"}}},
        {"A=\"\\8\"", {{"A", "8"}}},
        {"A=\"\\n\\t\\r\\x\"", {{"A", "\n\t\rx"}}},
        {"A=\"\\\\\\101\"", {{"A", "\\A"}}},
        {"A=\"\\0\\07\\377x\"", {{"A", std::string{"\0\7\377x", 4}}}},
        {"A=\"unterminated", {}},
        {"A=\"ends in backslash\\\"", {}},
        {"nokey", {}},
        {"A=1 FLAG B=2", {{"A", "1"}}},
        {"A=1 A=2", {{"A", "2"}}},
        {"A=", {{"A", ""}}},
        {"", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseReplyMapping(text), want) << text;
}

TEST(TorControl, PasswordQuoting)
{
    EXPECT_EQ(QuoteTorPassword("plain"), "\"plain\"");
    EXPECT_EQ(QuoteTorPassword("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(QuoteTorPassword("a\nb"), std::nullopt);
    EXPECT_EQ(QuoteTorPassword("a\rb"), std::nullopt);
}

TEST_F(TorControlTest, ThreadStartsConnectsAndStops)
{
    g_args.ForceSetArg("-torcontrol", m_control);
    // This controller runs on its own thread and event loop, so the test neither uses m_base nor
    // calls Pump.
    StartTorControl(m_target);
    // The "torcontrol" thread's controller connects and asks first.
    for (int i = 0; i < OTHER_PROCESS_TURNS && m_conn < 0; ++i) {
        pollfd p{m_listen, POLLIN, 0};
        poll(&p, 1, 1);
        // Without SOCK_NONBLOCK the accepted socket blocks, so the recv calls below wait for the
        // other thread.
        m_conn = accept4(m_listen, nullptr, nullptr, 0);
    }
    ASSERT_GE(m_conn, 0);
    char buf[64];
    std::string got;
    while (got.find("\r\n") == std::string::npos) {
        const ssize_t n{recv(m_conn, buf, sizeof(buf), 0)};
        ASSERT_GT(n, 0);
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "PROTOCOLINFO 1\r\n");
    InterruptTorControl();
    StopTorControl();
    // The controller's end closed the control connection.
    EXPECT_EQ(recv(m_conn, buf, sizeof(buf), 0), 0);
    g_args.ForceSetArg("-torcontrol", DefaultTorControl());
    // Stopped twice, or never started: nothing happens.
    InterruptTorControl();
    StopTorControl();
}

using testlib::ClaimPort;

// Debian's tor, started offline (DisableNetwork: no circuit is needed for
// these commands) with its own data directory and loopback ports.
TEST_F(TorControlTest, RealTorOffline)
{
    const char* const tor_bin{"/usr/sbin/tor"};
    if (access(tor_bin, X_OK) != 0) GTEST_SKIP() << "no " << tor_bin;
    const fs::path tor_dir{m_dir.path() / "tor"};
    fs::create_directories(tor_dir);
    fs::permissions(tor_dir, fs::perms::owner_all, fs::perm_options::replace);
    const uint16_t control_port{ClaimPort()}, socks_port{ClaimPort()};
    const std::string torrc{fs::PathToUtf8(m_dir.path() / "torrc")};
    {
        std::ofstream f{torrc};
        f << "DataDirectory " << fs::PathToUtf8(tor_dir) << "\nDisableNetwork 1\nControlPort 127.0.0.1:" << control_port
          << "\nSocksPort 127.0.0.1:" << socks_port << "\nCookieAuthentication 1\nLog err stderr\n";
    }
    const pid_t pid{fork()};
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // execl returns only when it fails; _exit then leaves without running the test program's
        // exit handlers.
        execl(tor_bin, tor_bin, "-f", torrc.c_str(), "--ignore-missing-torrc", "--quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until tor's control port accepts (or tor has ended): its start-up
    // writes its data directory, which a busy disk may hold for seconds.
    bool up{false}, ended{false};
    int status{0};
    // 1200 tries with 50 ms between them make about a minute.
    for (int i = 0; i < 1200 && !up && !ended; ++i) {
        const int fd{socket(AF_INET, SOCK_STREAM, 0)};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(control_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        // Notices a tor that ended early, and reaps it at the same time.
        if (!up) ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!up && !ended) poll(nullptr, 0, 50);
    }
    std::string first_id;
    if (up) {
        const std::string control{"127.0.0.1:" + util::ToString(control_port)};
        // Both runs use the same tor. The first controller is destroyed at the end of its round,
        // which closes its connection, and tor drops an onion service with the connection that
        // added it; so the second can add the same key again.
        for (int run = 0; run < 2; ++run) {
            TorController ctrl{m_base, control, m_target};
            ASSERT_TRUE(PumpUntil([&] { return ctrl.AdvertisedService().IsValid(); }, OTHER_PROCESS_TURNS)) << m_log.Take();
            EXPECT_TRUE(ctrl.AdvertisedService().IsTor());
            EXPECT_EQ(ctrl.AdvertisedService().GetPort(), 18444);
            const auto table{CopyLocalAddressTable()};
            const auto entry{table.find(ctrl.AdvertisedService())};
            ASSERT_NE(entry, table.end());
            EXPECT_EQ(entry->second.score, LOCAL_SCORE_MANUAL);
            struct stat st;
            ASSERT_EQ(stat(fs::PathToUtf8(KeyFile()).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            if (run == 0) {
                first_id = ctrl.ServiceId();
                const std::string log{WaitLog("Configuring onion proxy for ", OTHER_PROCESS_TURNS)};
                EXPECT_NE(log.find("Using SAFECOOKIE authentication"), std::string::npos);
                // Offline, tor opens no SOCKS listener: the proxy falls back to 9050.
                EXPECT_NE(log.find("Configuring onion proxy for 127.0.0.1:9050"), std::string::npos) << log;
                EXPECT_TRUE(g_reachable_nets.Contains(NET_ONION));
            } else {
                // The stored key gives the same address after a restart.
                EXPECT_EQ(ctrl.ServiceId(), first_id);
            }
        }
    }
    // After a waitpid that already reaped the child, its number may belong to another process, so
    // only a running tor gets the signal.
    if (!ended) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    // Its own error is above, on the test's standard error.
    EXPECT_FALSE(ended) << "tor exited with status " << status << " before opening its control port";
    EXPECT_TRUE(up || ended) << "tor did not open its control port on " << control_port;
}
