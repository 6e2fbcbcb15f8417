// The proxy table, direct connects and the SOCKS5 client against a proxy
// scripted on loopback.
#include <netbase.h>

#include <lib/ports.h>
#include <logging.h>
#include <net/net_test_util.h>
#include <net/scripted_server.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using nettest::ReadExact;
using nettest::WriteAll;

std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (const int c : b) s += static_cast<char>(c);
    return s;
}

// What a proxy saw of one handshake.
struct Seen {
    std::string greeting, auth_user, auth_pass, request;
};

// A proxy that speaks correct SOCKS5 up to `reply` (the whole connect
// reply) and records what the client sent.
class Socks5Proxy
{
public:
    explicit Socks5Proxy(std::string method_reply = Bytes({5, 0}),
                         std::string reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x20, 0x8d}))
        : m_server{[this, method_reply, reply](size_t index, int fd) { Run(index, fd, method_reply, reply); }}
    {
    }
    Proxy Get(bool isolation = false) const { return Proxy{m_server.Address(), isolation}; }
    std::vector<Seen> Stop()
    {
        m_server.Stop();
        return m_seen;
    }

private:
    void Run(size_t index, int fd, const std::string& method_reply, const std::string& reply)
    {
        Seen seen;
        std::string buf;
        if (!ReadExact(fd, buf, 2)) return Record(index, seen);
        std::string methods;
        ReadExact(fd, methods, static_cast<uint8_t>(buf[1]));
        seen.greeting = buf + methods;
        WriteAll(fd, method_reply);
        if (method_reply.size() < 2) {
            nettest::CloseWrite(fd);
            return Record(index, seen);
        }
        if (method_reply.size() == 2 && method_reply[1] == 2) {
            std::string len;
            if (!ReadExact(fd, buf, 2)) return Record(index, seen);
            ReadExact(fd, seen.auth_user, static_cast<uint8_t>(buf[1]));
            ReadExact(fd, len, 1);
            ReadExact(fd, seen.auth_pass, static_cast<uint8_t>(len[0]));
            WriteAll(fd, m_auth_reply);
        }
        if (ReadExact(fd, buf, 5)) {
            std::string rest;
            ReadExact(fd, rest, static_cast<uint8_t>(buf[4]) + 2);
            seen.request = buf + rest;
            Record(index, seen);
            WriteAll(fd, reply);
            nettest::CloseWrite(fd);
            return;
        }
        Record(index, seen);
    }
    void Record(size_t index, const Seen& seen)
    {
        std::lock_guard lock{m_mutex};
        if (m_seen.size() <= index) m_seen.resize(index + 1);
        m_seen[index] = seen;
    }

public:
    std::string m_auth_reply{Bytes({1, 0})};

private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    nettest::ScriptedServer m_server;
};

class ProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LogInstance().EnableCategory(VeltrixLog::NET);
        LogInstance().EnableCategory(VeltrixLog::PROXY);
    }
    void TearDown() override
    {
        LogInstance().DisableCategory(VeltrixLog::NET);
        LogInstance().DisableCategory(VeltrixLog::PROXY);
    }
    nettest::CapturedLog m_log;
};

TEST_F(ProxyTest, ConnectsWithoutCredentialsAndSendsTheNameAsGiven)
{
    Socks5Proxy proxy;
    bool failed{false};
    auto sock{ConnectThroughProxy(proxy.Get(), "abcdef.onion", 8333, failed)};
    ASSERT_TRUE(sock);
    EXPECT_FALSE(failed);
    const auto seen{proxy.Stop()};
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].greeting, Bytes({5, 1, 0}));
    EXPECT_EQ(seen[0].request, Bytes({5, 1, 0, 3, 12}) + "abcdef.onion" + Bytes({0x20, 0x8d}));
    EXPECT_TRUE(m_log.Contains("SOCKS5 connecting abcdef.onion"));
    EXPECT_TRUE(m_log.Contains("SOCKS5 connected abcdef.onion"));
}

TEST_F(ProxyTest, StreamIsolationSendsFreshCredentialsWithOnePrefix)
{
    Socks5Proxy proxy{Bytes({5, 2})};
    bool failed{false};
    auto a{ConnectThroughProxy(proxy.Get(true), "a.example", 1, failed)};
    auto b{ConnectThroughProxy(proxy.Get(true), "b.example", 2, failed)};
    ASSERT_TRUE(a && b);
    const auto seen{proxy.Stop()};
    ASSERT_EQ(seen.size(), 2u);
    const std::regex form{"([0-9a-f]{16}-)([0-9]+)"};
    std::smatch ma, mb;
    for (const Seen& s : seen) {
        EXPECT_EQ(s.greeting, Bytes({5, 2, 0, 2}));
        EXPECT_EQ(s.auth_user, s.auth_pass);
    }
    ASSERT_TRUE(std::regex_match(seen[0].auth_user, ma, form)) << seen[0].auth_user;
    ASSERT_TRUE(std::regex_match(seen[1].auth_user, mb, form)) << seen[1].auth_user;
    EXPECT_EQ(ma[1], mb[1]);
    EXPECT_NE(ma[2], mb[2]);
    EXPECT_TRUE(m_log.Contains("SOCKS5 sending proxy authentication " + seen[0].auth_user + ":****"));
    EXPECT_FALSE(m_log.Contains(seen[0].auth_user + ":" + seen[0].auth_pass));
}

// Each proxy misbehaviour ends in a failed handshake with its log line; the
// proxy itself worked, so the failure flag stays clear.
TEST_F(ProxyTest, BadProxyAnswersFailWithTheirLogLine)
{
    struct Case {
        std::string method_reply, reply, auth_reply, log;
    };
    const std::string ok_reply{Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80})};
    const std::vector<Case> cases{
        {Bytes({5, 0xff}), ok_reply, Bytes({1, 0}), "Proxy requested wrong authentication method ff"},
        {Bytes({5, 2}), ok_reply, Bytes({1, 0}), "Proxy requested wrong authentication method 02"},
        {Bytes({4, 0}), ok_reply, Bytes({1, 0}), "Proxy failed to initialize"},
        {Bytes({5}), ok_reply, Bytes({1, 0}), "InterruptibleRecv() timeout or other failure"},
        {Bytes({5, 0}), Bytes({4, 0, 0, 1}), Bytes({1, 0}), "Proxy failed to accept request"},
        {Bytes({5, 0}), Bytes({5, 0, 1, 1}), Bytes({1, 0}), "Error: malformed proxy response"},
        {Bytes({5, 0}), Bytes({5, 0, 0, 7}), Bytes({1, 0}), "Error: malformed proxy response"},
        {Bytes({5, 0}), Bytes({5, 0}), Bytes({1, 0}), "Error while reading proxy response"},
        {Bytes({5, 0}), Bytes({5, 0, 0, 4, 1, 2, 3}), Bytes({1, 0}), "Error reading from proxy"},
        {Bytes({5, 0}), Bytes({5, 0, 0, 3}), Bytes({1, 0}), "Error reading from proxy"},
        {Bytes({5, 0}), Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0}), Bytes({1, 0}), "Error reading from proxy"},
        {Bytes({5, 0}), Bytes({5, 1, 0, 1}), Bytes({1, 0}), "failed: general failure"},
        {Bytes({5, 0}), Bytes({5, 0xf6, 0, 1}), Bytes({1, 0}), "failed: onion service invalid address"},
        {Bytes({5, 0}), Bytes({5, 0x09, 0, 1}), Bytes({1, 0}), "failed: unknown (0x09)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        Socks5Proxy proxy{c.method_reply, c.reply};
        bool failed{false};
        EXPECT_FALSE(ConnectThroughProxy(proxy.Get(), "peer.example", 8333, failed));
        EXPECT_FALSE(failed);
        proxy.Stop();
        EXPECT_TRUE(m_log.Contains(c.log)) << m_log.Text();
    }
}

TEST_F(ProxyTest, AuthenticationRefusedAndDomainReplyOfLengthZero)
{
    {
        Socks5Proxy proxy{Bytes({5, 2})};
        proxy.m_auth_reply = Bytes({1, 1});
        bool failed{false};
        EXPECT_FALSE(ConnectThroughProxy(proxy.Get(true), "x.example", 1, failed));
        proxy.Stop();
        EXPECT_TRUE(m_log.Contains("Proxy authentication unsuccessful"));
    }
    {
        // Length 0: no address bytes, then the port.
        Socks5Proxy proxy{Bytes({5, 0}), Bytes({5, 0, 0, 3, 0, 0, 80})};
        bool failed{false};
        EXPECT_TRUE(ConnectThroughProxy(proxy.Get(), "x.example", 1, failed));
    }
}

TEST_F(ProxyTest, HostOf255BytesIsSentAnd256RefusedBeforeSending)
{
    Socks5Proxy proxy;
    bool failed{false};
    EXPECT_TRUE(ConnectThroughProxy(proxy.Get(), std::string(255, 'a'), 1, failed));
    EXPECT_FALSE(ConnectThroughProxy(proxy.Get(), std::string(256, 'a'), 1, failed));
    const auto seen{proxy.Stop()};
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].request.size(), 5u + 255 + 2);
    EXPECT_TRUE(seen[1].greeting.empty());
    EXPECT_TRUE(m_log.Contains("Hostname too long"));
}

TEST_F(ProxyTest, DestinationTextIsSanitizedInTheLog)
{
    Socks5Proxy proxy;
    bool failed{false};
    EXPECT_TRUE(ConnectThroughProxy(proxy.Get(), "evil\n[forged] line", 1, failed));
    proxy.Stop();
    EXPECT_TRUE(m_log.Contains("SOCKS5 connecting evilforged line"));
    EXPECT_FALSE(m_log.Contains("\n[forged]"));
}

TEST_F(ProxyTest, UnusableProxySetsTheFailureFlag)
{
    bool failed{false};
    EXPECT_FALSE(ConnectThroughProxy(Proxy{}, "x.example", 1, failed));
    EXPECT_TRUE(failed);

    // A port nobody listens on, held so that no other process can start
    // listening there (a freed port can be taken at once).
    const testlib::RefusingPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    const CService closed{LookupNumeric("127.0.0.1", refusing.Port())};
    failed = false;
    EXPECT_FALSE(ConnectThroughProxy(Proxy{closed}, "x.example", 1, failed));
    EXPECT_TRUE(failed);
    EXPECT_TRUE(m_log.Contains("connect() to " + closed.ToStringAddrPort() + " failed"));
    EXPECT_FALSE(ConnectDirectly(closed, false));
}

TEST(ProxyConnect, DirectConnectAndInvalidProxies)
{
    nettest::ScriptedServer server{[](size_t, int fd) {
        WriteAll(fd, "hi");
        nettest::CloseWrite(fd);
    }};
    auto sock{ConnectDirectly(server.Address(), true)};
    ASSERT_TRUE(sock);
    uint8_t buf[2];
    ASSERT_EQ(InterruptibleRecv(buf, 2, std::chrono::seconds{10}, *sock), ProxyRecvResult::OK);
    EXPECT_EQ(std::string(buf, buf + 2), "hi");
    EXPECT_EQ(InterruptibleRecv(buf, 1, std::chrono::seconds{10}, *sock), ProxyRecvResult::DISCONNECTED);
    EXPECT_FALSE(Proxy{}.Connect());
    Proxy unix_proxy{server.Address()};
    unix_proxy.m_is_unix = true;
    unix_proxy.m_unix_path = "/tmp/socket";
    EXPECT_FALSE(unix_proxy.IsValid());
    EXPECT_FALSE(unix_proxy.Connect());
    EXPECT_EQ(unix_proxy.ToString(), "/tmp/socket");
}

TEST(ProxyTable, SetGetAndIsProxy)
{
    const CService onion_proxy{LookupNumeric("127.0.0.1", 9050)};
    EXPECT_FALSE(SetProxy(NET_ONION, Proxy{}));
    ASSERT_TRUE(SetProxy(NET_ONION, Proxy{onion_proxy, true}));
    EXPECT_FALSE(SetProxy(NET_ONION, Proxy{}));
    Proxy out;
    ASSERT_TRUE(GetProxy(NET_ONION, out));
    EXPECT_EQ(out.m_service, onion_proxy);
    EXPECT_TRUE(out.m_stream_isolation);
    EXPECT_FALSE(GetProxy(NET_I2P, out));
    EXPECT_TRUE(IsProxy(LookupNumeric("127.0.0.1", 1234)));
    EXPECT_FALSE(IsProxy(LookupNumeric("127.0.0.2", 9050)));

    EXPECT_FALSE(SetNameProxy(Proxy{}));
    EXPECT_FALSE(HaveNameProxy());
    EXPECT_TRUE(SetNameProxy(Proxy{onion_proxy}));
    EXPECT_TRUE(HaveNameProxy());
    EXPECT_TRUE(GetNameProxy(out));
    EXPECT_EQ(out.ToString(), "127.0.0.1:9050");
}

TEST(ProxyReplyText, CodesAndUnknowns)
{
    EXPECT_EQ(Socks5ReplyText(0x01), "general failure");
    EXPECT_EQ(Socks5ReplyText(0x08), "address type not supported");
    EXPECT_EQ(Socks5ReplyText(0xf0), "onion service descriptor can not be found");
    EXPECT_EQ(Socks5ReplyText(0xf7), "onion service introduction timed out");
    EXPECT_EQ(Socks5ReplyText(0x00), "unknown (0x00)");
    EXPECT_EQ(Socks5ReplyText(0x09), "unknown (0x09)");
    EXPECT_EQ(Socks5ReplyText(0xf8), "unknown (0xf8)");
}

// The abort is process-wide and never cleared: raised in a process of its own.
TEST(ProxyAbortDeathTest, RaisedAbortEndsAHandshakeInProgress)
{
    EXPECT_EXIT(
        {
            // The proxy answers the greeting and then stays silent.
            nettest::ScriptedServer server{[](size_t, int fd) {
                std::string buf;
                ReadExact(fd, buf, 3);
                WriteAll(fd, Bytes({5, 0}));
                ReadExact(fd, buf, 1000);
            }};
            std::thread killer{[] { g_socks5_abort(); }};
            killer.join();
            bool failed{false};
            const bool ok{ConnectThroughProxy(Proxy{server.Address()}, "x.example", 1, failed) != nullptr};
            server.Stop();
            std::exit(!ok && !failed && g_socks5_abort ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
