// The I2P SAM client against a bridge scripted on loopback.
#include <i2p.h>

#include <logging.h>
#include <net/net_test_util.h>
#include <net/sam_bridge.h>
#include <net/scripted_server.h>
#include <lib/tempdir.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using nettest::ReadLine;
using nettest::WriteAll;

using nettest::FakeBridge;
using nettest::I2PBase64;
using nettest::MakeKey;

// Shared set-up for tests that run a real SAM session against a scripted bridge and then judge it
// by return values, by the request lines the bridge recorded and by the captured log. GoogleTest
// builds a new fixture for each test, so the directory, log and interrupt start fresh; within one
// test the log keeps growing across loop cases, so each expected text must be distinct.
class I2PTest : public ::testing::Test
{
protected:
    // The logger is shared by the whole process, so the category is switched on here and off again
    // in TearDown().
    void SetUp() override { LogInstance().EnableCategory(VeltrixLog::I2P); }
    void TearDown() override { LogInstance().DisableCategory(VeltrixLog::I2P); }

    // Sessions hold this same object, so triggering it from a test body reaches them.
    std::shared_ptr<CThreadInterrupt> m_interrupt{std::make_shared<CThreadInterrupt>()};
    testlib::TempDir m_dir;
    nettest::CapturedLog m_log;
};

TEST_F(I2PTest, PersistentSessionGeneratesAndSavesItsKey)
{
    FakeBridge bridge;
    const fs::path key_file{m_dir.path() / "i2p_private_key"};
    const std::string key_b64{I2PBase64(bridge.m_key)};
    i2p::Connection conn;
    {
        // The inner scope matters: the session's destructor writes the "Destroying" line that is
        // checked further down.
        i2p::sam::Session session{key_file, bridge.Get(), m_interrupt};
        ASSERT_TRUE(session.Listen(conn));
        // The address comes from the public part of the key alone: 387 fixed bytes plus a 4-byte
        // certificate make 391, and the private bytes behind them must not enter it.
        const CNetAddr own{i2p::DestBinToAddr(i2p::Binary{bridge.m_key.begin(), bridge.m_key.begin() + 391})};
        EXPECT_EQ(conn.local_address, CService(own, 0));
        EXPECT_TRUE(own.ToStringAddr().ends_with(".b32.i2p"));
        ASSERT_TRUE(session.Accept(conn));
        EXPECT_EQ(conn.peer_address, CService(i2p::DestBinToAddr(MakeKey(9)), 0));
    }
    const auto requests{bridge.Stop()};
    // HELLO, DEST GENERATE and SESSION CREATE come first. SAM opens every new socket with a
    // handshake, so the accept's own HELLO takes index 3 and STREAM ACCEPT lands at 4.
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(requests[0], "HELLO VERSION MIN=3.1 MAX=3.1");
    EXPECT_EQ(requests[1], "DEST GENERATE SIGNATURE_TYPE=7");
    EXPECT_TRUE(requests[2].starts_with("SESSION CREATE STYLE=STREAM ID="));
    EXPECT_TRUE(requests[2].ends_with(" DESTINATION=" + key_b64 +
                                      " i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3"));
    // The prefix up to and including "ID=" is 31 characters long, and the id is the 10 that
    // follow.
    const std::string id{requests[2].substr(31, 10)};
    EXPECT_EQ(requests[4], "STREAM ACCEPT ID=" + id + " SILENT=false");

    struct stat st;
    ASSERT_EQ(stat(fs::PathToUtf8(key_file).c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(key_file + ".tmp"));
    const auto [read, data]{ReadBinaryFile(key_file)};
    ASSERT_TRUE(read);
    // The file holds the raw key bytes, not the Base64 text sent to the bridge.
    EXPECT_EQ(data, std::string(bridge.m_key.begin(), bridge.m_key.end()));

    EXPECT_TRUE(m_log.Contains("Persistent I2P SAM session " + id + " created, my address="));
    EXPECT_TRUE(m_log.Contains("Destroying I2P SAM session " + id));
    EXPECT_FALSE(m_log.Contains(key_b64));

    // The saved key is used again; nothing is generated.
    FakeBridge again;
    {
        i2p::sam::Session session{key_file, again.Get(), m_interrupt};
        EXPECT_TRUE(session.Listen(conn));
    }
    EXPECT_FALSE(again.Saw("DEST GENERATE"));
    EXPECT_TRUE(again.Saw("SESSION CREATE STYLE=STREAM ID="));
}

// A failed SESSION CREATE is reported without quoting the request, because that request carries
// the private key.
TEST_F(I2PTest, RefusedSessionKeepsTheKeyOutOfErrorsAndTheLog)
{
    FakeBridge bridge;
    const std::string key_b64{I2PBase64(bridge.m_key)};
    // A bridge that echoes the key back in its refusal.
    bridge.m_session_reply = "SESSION STATUS RESULT=DUPLICATED_DEST DESTINATION=" + key_b64;
    i2p::sam::Session session{m_dir.path() / "key", bridge.Get(), m_interrupt};
    i2p::Connection conn;
    EXPECT_FALSE(session.Listen(conn));
    bool proxy_error{false};
    EXPECT_FALSE(session.Connect(CService{i2p::DestBinToAddr(MakeKey(5)), 0}, conn, proxy_error));
    // No session means no peer was tried, so the failure counts against the proxy.
    EXPECT_TRUE(proxy_error);
    bridge.Stop();
    EXPECT_TRUE(m_log.Contains("Couldn't listen: Unexpected reply to \"SESSION CREATE ...\""));
    EXPECT_FALSE(m_log.Contains(key_b64));
    // A 40-character prefix also catches a key that was cut short or had characters dropped
    // further along, which the full comparison would miss.
    EXPECT_FALSE(m_log.Contains(key_b64.substr(0, 40)));
}

// Each block breaks a different stage: loading the key, parsing the key from the bridge, saving a
// new key, and reaching the bridge at all.
TEST_F(I2PTest, BadKeysAndUnreachableBridges)
{
    {
        FakeBridge bridge;
        const fs::path key_file{m_dir.path() / "short_key"};
        ASSERT_TRUE(WriteBinaryFile(key_file, std::string(300, 'k')));
        i2p::sam::Session session{key_file, bridge.Get(), m_interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
        EXPECT_TRUE(m_log.Contains("The private key is too short (300 < 387)"));
    }
    {
        FakeBridge bridge;
        // Byte 386 is the low byte of the two-byte certificate length. With 200 there the key
        // would need 387 + 200 = 587 bytes, but it has 431.
        bridge.m_key[386] = 200; // certificate past the end
        i2p::sam::Session session{bridge.Get(), m_interrupt};
        i2p::Connection conn;
        bool proxy_error{false};
        EXPECT_FALSE(session.Connect(CService{i2p::DestBinToAddr(MakeKey(5)), 0}, conn, proxy_error));
        EXPECT_TRUE(m_log.Contains("Certificate length (200) designates that the private key should be 587 bytes, "
                                   "but it is only 431 bytes"));
    }
    {
        FakeBridge bridge;
        // The parent directory is missing, so a key is generated but can't be written, and
        // Listen() must fail.
        const fs::path key_file{m_dir.path() / "no_such_dir" / "key"};
        i2p::sam::Session session{key_file, bridge.Get(), m_interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
        EXPECT_TRUE(m_log.Contains("Cannot save I2P private key to \"" + fs::PathToUtf8(key_file) + "\""));
    }
    {
        CService gone;
        {
            // The server lives just long enough to yield a real loopback address; once it is
            // destroyed, connecting there fails.
            nettest::ScriptedServer server{[](size_t, int) {}};
            gone = server.Address();
        }
        i2p::sam::Session session{Proxy{gone}, m_interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
        EXPECT_TRUE(m_log.Contains("Couldn't listen: Cannot connect to " + gone.ToStringAddrPort()));
    }
}

TEST_F(I2PTest, HostileHelloRepliesFailTheSession)
{
    struct Case {
        std::string hello, log;
    };
    // The first case shows what logging strips: both the control character and the "=" vanish. The
    // last sends 70000 bytes without a terminator, past the 65536 limit.
    const std::vector<Case> cases{
        {"HELLO REPLY RESULT=NOVERSION\x01", "Unexpected reply to \"HELLO VERSION MIN=3.1 MAX=3.1\": \"HELLO REPLY RESULTNOVERSION\""},
        {"HELLO REPLY", "Missing RESULT= in the reply to \"HELLO VERSION MIN=3.1 MAX=3.1\""},
        {std::string(70000, 'x'), "Received too many bytes without a terminator (65536)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        FakeBridge bridge;
        bridge.m_hello_reply = c.hello;
        i2p::sam::Session session{bridge.Get(), m_interrupt};
        i2p::Connection conn;
        EXPECT_FALSE(session.Listen(conn));
        bridge.Stop();
        // The failure output is cut to 2000 characters because the log may hold very long lines.
        EXPECT_TRUE(m_log.Contains("Couldn't listen: " + c.log)) << m_log.Text().substr(0, 2000);
    }
    EXPECT_FALSE(m_log.Contains("\x01"));
}

TEST_F(I2PTest, StreamConnectResultsAndProxyError)
{
    struct Case {
        std::string result;
        bool ok, proxy_error;
        std::string log;
    };
    // CANT_REACH_PEER and TIMEOUT blame the peer and clear proxy_error; the other failures leave
    // it set. It is also true after OK, so a caller may read it only when Connect() returns false.
    const std::vector<Case> cases{
        {"OK", true, true, ""},
        {"CANT_REACH_PEER", false, false, "\"STREAM STATUS RESULTCANT_REACH_PEER\""},
        {"TIMEOUT", false, false, "\"STREAM STATUS RESULTTIMEOUT\""},
        {"I2P_ERROR", false, true, "\"STREAM STATUS RESULTI2P_ERROR\""},
        {"INVALID_ID", false, true, "Invalid session id"},
    };
    const CService to{i2p::DestBinToAddr(MakeKey(5)), 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        FakeBridge bridge;
        bridge.m_connect_result = c.result;
        i2p::sam::Session session{bridge.Get(), m_interrupt};
        i2p::Connection conn;
        bool proxy_error{false};
        EXPECT_EQ(session.Connect(to, conn, proxy_error), c.ok);
        EXPECT_EQ(proxy_error, c.proxy_error);
        // The peer address is filled in even when the connection fails, while the socket is
        // present only on success.
        EXPECT_EQ(conn.peer_address, to);
        EXPECT_EQ(conn.socket != nullptr, c.ok);
        if (!c.log.empty()) {
            EXPECT_TRUE(m_log.Contains("Error connecting to " + to.ToStringAddrPort() + ": " + c.log));
        }
        const auto requests{bridge.Stop()};
        ASSERT_GE(requests.size(), 5u);
        EXPECT_TRUE(requests[1].starts_with("SESSION CREATE STYLE=STREAM ID="));
        EXPECT_TRUE(requests[1].find(" DESTINATION=TRANSIENT SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 "
                                     "inbound.quantity=1 outbound.quantity=1") != std::string::npos);
        // The .b32.i2p name is only a hash, so the full destination is looked up first and then
        // passed to STREAM CONNECT.
        EXPECT_EQ(requests[3], "NAMING LOOKUP NAME=" + to.ToStringAddr());
        EXPECT_EQ(requests[4], "STREAM CONNECT ID=" + requests[1].substr(31, 10) +
                                   " DESTINATION=" + I2PBase64(MakeKey(5)) + " SILENT=false");
    }
    EXPECT_TRUE(m_log.Contains("Transient I2P SAM session "));
    EXPECT_TRUE(m_log.Contains("Destroying I2P SAM session "));

    // I2P has no ports: refused before the bridge is asked.
    FakeBridge bridge;
    i2p::sam::Session session{bridge.Get(), m_interrupt};
    i2p::Connection conn;
    // Starting from true proves that Connect() itself clears the flag when it refuses the port.
    bool proxy_error{true};
    EXPECT_FALSE(session.Connect(CService{to, 8333}, conn, proxy_error));
    EXPECT_FALSE(proxy_error);
    EXPECT_TRUE(bridge.Stop().empty());
    EXPECT_TRUE(m_log.Contains("connection refused due to arbitrary port 8333"));
}

TEST_F(I2PTest, TransientSessionIsReusedForSeveralConnections)
{
    FakeBridge bridge;
    i2p::sam::Session session{bridge.Get(), m_interrupt};
    const CService to{i2p::DestBinToAddr(MakeKey(5)), 0};
    for (int i = 0; i < 3; ++i) {
        i2p::Connection conn;
        bool proxy_error{false};
        EXPECT_TRUE(session.Connect(to, conn, proxy_error));
    }
    // Three connections must share one session, so SESSION CREATE may appear once; each comparison
    // adds 0 or 1.
    size_t creates{0};
    for (const auto& r : bridge.Stop()) creates += r.starts_with("SESSION CREATE");
    EXPECT_EQ(creates, 1u);
}

TEST_F(I2PTest, AcceptOfAnErrorLineClosesTheSession)
{
    FakeBridge bridge;
    // The escape byte, "[" and "=" are all dropped when this is logged, which leaves
    // "MESSAGE31mgone".
    bridge.m_accept_line = "STREAM STATUS RESULT=I2P_ERROR MESSAGE=\x1b[31mgone\r\n";
    i2p::sam::Session session{bridge.Get(), m_interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    EXPECT_FALSE(session.Accept(conn));
    EXPECT_TRUE(m_log.Contains("Error accepting (will close the session): unexpected reply that hints the session "
                               "is unusable: STREAM STATUS RESULTI2P_ERROR MESSAGE31mgone"));
    // The session object is still in scope here, so this line proves that Accept() tore the
    // session down, not the destructor.
    EXPECT_TRUE(m_log.Contains("Destroying I2P SAM session "));
    EXPECT_FALSE(m_log.Contains("\x1b"));

    // A garbled destination only fails this accept.
    FakeBridge garbled;
    garbled.m_accept_line = "not*base64\n";
    i2p::sam::Session other{garbled.Get(), m_interrupt};
    ASSERT_TRUE(other.Listen(conn));
    EXPECT_FALSE(other.Accept(conn));
    EXPECT_TRUE(m_log.Contains("Error accepting: Cannot decode Base64: \"notbase64\""));
}

TEST_F(I2PTest, InterruptedAcceptReturns)
{
    FakeBridge bridge;
    bridge.m_accept_line = "";
    i2p::sam::Session session{bridge.Get(), m_interrupt};
    i2p::Connection conn;
    ASSERT_TRUE(session.Listen(conn));
    (*m_interrupt)();
    // The interrupt is raised after Listen() succeeds and before this call, so Accept() must
    // notice it and return without a second thread.
    EXPECT_FALSE(session.Accept(conn));
    EXPECT_TRUE(m_log.Contains("Accept was interrupted"));
}

TEST(I2PBase64, SwapAndReplyKeys)
{
    // The swap trades "-" with "+" and "~" with "/" in both directions and leaves "=" padding
    // alone, so applying it twice gives back the input.
    EXPECT_EQ(i2p::SwapBase64("a-b~c+d/e="), "a+b/c-d~e=");
    EXPECT_THROW(i2p::DecodeI2PBase64("***"), std::runtime_error);
    i2p::sam::SamReply reply;
    reply.full = "X RESULT=OK FLAG A=1=2 A=3";
    reply.request = "REQ";
    // The map is filled by hand, so only Get() is exercised, not the parsing. FLAG is present
    // without a value, and Get() must treat that like a missing key.
    reply.keys = {{"RESULT", "OK"}, {"FLAG", std::nullopt}, {"A", "1=2"}};
    EXPECT_EQ(reply.Get("A"), "1=2");
    try {
        reply.Get("FLAG");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Missing FLAG= in the reply to \"REQ\": \"X RESULT=OK FLAG A=1=2 A=3\"");
    }
}

} // namespace
