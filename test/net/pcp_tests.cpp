// NAT-PMP and PCP against a gateway scripted by the tests: a UDP socket on
// port 5351 of a loopback address, answering each request with the
// datagrams its script returns.
#include <common/pcp.h>
#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <util/threadinterrupt.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Answers request number i with the datagrams script(i, request) returns.
class TestGateway
{
public:
    using Script = std::function<std::vector<Bytes>(size_t, const Bytes&)>;

    // The thread starts last, so m_fd and m_bound are already written when Run() first looks at
    // them and need no lock. A failed bind does not throw; it only leaves Bound() false, which
    // each test asserts before sending a request.
    TestGateway(const char* ip, Script script) : m_script{std::move(script)}
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port is the same for every gateway, so gateways alive at the same time need
        // different loopback addresses.
        a.sin_port = htons(pcp::GATEWAY_PORT);
        inet_pton(AF_INET, ip, &a.sin_addr);
        int one{1};
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        m_thread = std::thread([this] { Run(); });
    }
    // The order matters: the flag ends Run()'s loop, the join waits until the thread has left it,
    // and only then is the descriptor closed, since Run() polls and sends on it. The poll timeout
    // keeps the join short when no request is pending.
    ~TestGateway()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    bool Bound() const { return m_bound; }
    // Returns a copy taken under the lock, because Run() may still append. Once a client has its
    // answer, the request behind it is already in this list, as Run() records before it sends.
    std::vector<Bytes> Received()
    {
        std::lock_guard lock{m_mutex};
        return m_received;
    }
    // Waits (bounded) until n requests arrived.
    std::vector<Bytes> ReceivedAtLeast(size_t n)
    {
        std::unique_lock lock{m_mutex};
        // The predicate is checked before sleeping and after each wakeup, so a request that
        // arrived earlier is not missed. On timeout the shorter list is returned, and the caller's
        // size check fails instead of the test hanging.
        m_cv.wait_for(lock, std::chrono::seconds{60}, [&] { return m_received.size() >= n; });
        return m_received;
    }
    CNetAddr Address() const { return CNetAddr{m_addr}; }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // A timeout (0) and an error (-1) both go back to the loop condition, so m_stop is
            // looked at about every 10 ms even when nobody sends.
            if (poll(&p, 1, 10) <= 0) continue;
            uint8_t buf[2000];
            sockaddr_in from{};
            socklen_t from_len{sizeof(from)};
            const ssize_t n{recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len)};
            if (n < 0) continue;
            Bytes req(buf, buf + n);
            size_t index;
            {
                // The index is the number of requests seen before this one, so the first gets 0.
                // The lock covers only the bookkeeping: the script runs without it, on this
                // thread, so whatever a script captures by reference must outlive the gateway.
                std::lock_guard lock{m_mutex};
                index = m_received.size();
                m_received.push_back(req);
            }
            m_cv.notify_all();
            // Answers go back to the sender in the order the script lists them. An empty list
            // sends nothing, which is how a test plays a silent gateway.
            for (const Bytes& answer : m_script(index, req)) {
                sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
            }
        }
    }

    Script m_script;
    int m_fd{-1};
    bool m_bound{false};
    in_addr m_addr{};
    // Written by the destroying thread while Run() reads it, hence atomic.
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Bytes> m_received;
    std::thread m_thread;
};

CNetAddr V4(const char* ip)
{
    in_addr a;
    inet_pton(AF_INET, ip, &a);
    return CNetAddr{a};
}

CNetAddr V6(const char* ip)
{
    in6_addr a;
    inet_pton(AF_INET6, ip, &a);
    return CNetAddr{a};
}

// Writes in network byte order: 18444 is 0x480c, so b[at] becomes 0x48 and b[at + 1] becomes 0x0c.
// The buffer must already reach past the last byte written, as nothing here grows it.
void Put16(Bytes& b, size_t at, uint16_t v) { b[at] = v >> 8; b[at + 1] = v & 0xff; }
void Put32(Bytes& b, size_t at, uint32_t v)
{
    // The shifts are 24, 16, 8 and 0, most significant byte first: 2400 gives 00 00 09 60.
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (24 - 8 * i)) & 0xff;
}

// Builds the 12-byte reply to opcode 0: version 0, the opcode with the response bit 0x80 set, the
// result at 2 and the IPv4 address in the last four bytes. The epoch at 4 to 7 stays zero.
Bytes NatpmpExternal(uint16_t result, const char* ip)
{
    Bytes b(12, 0);
    b[1] = 0x80;
    Put16(b, 2, result);
    inet_pton(AF_INET, ip, &b[8]);
    return b;
}

// Builds the 16-byte reply to opcode 2, the TCP mapping, so the opcode byte is 0x82. After the
// zero epoch come the internal port, the external port and the lifetime.
Bytes NatpmpMap(uint16_t result, uint16_t port, uint16_t external_port, uint32_t lifetime)
{
    Bytes b(16, 0);
    b[1] = 0x82;
    Put16(b, 2, result);
    Put16(b, 8, port);
    Put16(b, 10, external_port);
    Put32(b, 12, lifetime);
    return b;
}

// A MAP answer echoing the request's nonce, protocol and port.
Bytes PcpAnswer(const Bytes& req, uint8_t result, uint32_t lifetime, const Bytes& external16, uint16_t external_port)
{
    Bytes b(60, 0);
    b[0] = 2;
    b[1] = 0x81;
    b[3] = result;
    Put32(b, 4, lifetime);
    // Thirteen bytes: the 12-byte nonce at 24 to 35 and the protocol at 36. Together with the port
    // copied next, this needs a request of at least 42 bytes.
    std::copy(req.begin() + 24, req.begin() + 37, b.begin() + 24); // nonce and protocol
    std::copy(req.begin() + 40, req.begin() + 42, b.begin() + 40);
    Put16(b, 42, external_port);
    // external16 has to be exactly 16 bytes: from offset 44 it fills the answer up to its 60th
    // byte, and a longer one would write past the end.
    std::copy(external16.begin(), external16.end(), b.begin() + 44);
    return b;
}

Bytes Mapped4(const char* ip)
{
    Bytes b(16, 0);
    b[10] = b[11] = 0xff;
    inet_pton(AF_INET, ip, &b[12]);
    return b;
}

// All bytes differ, so a shifted or reordered nonce shows up in the byte comparison.
const PCPMappingNonce NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr uint16_t PORT{18444};
// Each try's wait where the gateway answers at once: it only bounds a hang,
// as a retry after a stalled gateway thread would change the counts checked.
constexpr auto ANSWERED{60'000ms};

class PcpTest : public ::testing::Test
{
protected:
    // Several tests count log lines, and those below warning level depend on this category being
    // on. TearDown() switches it off again because the logger is shared by the whole process.
    void SetUp() override { LogInstance().EnableCategory(VeltrixLog::NET); }
    void TearDown() override { LogInstance().DisableCategory(VeltrixLog::NET); }
    // GoogleTest builds a new fixture for each test, so an interrupt set in one test does not
    // reach the next.
    CThreadInterrupt m_interrupt;
    testlib::LogCapture m_log;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The text searched for must not be empty, as that would match at every
// position.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n{0};
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

} // namespace

TEST_F(PcpTest, NatpmpRequestsByteForByteAndMapping)
{
    TestGateway gw{"127.24.0.1", [](size_t i, const Bytes& req) -> std::vector<Bytes> {
                       if (i == 0) return {NatpmpExternal(0, "203.0.113.7")};
                       // Echoes the internal port from bytes 4 and 5 of the request. The external
                       // port 28444 and the lifetime 3600 differ from the 18444 and 2400 asked
                       // for, so the checks below prove that the result comes from the answer.
                       return {NatpmpMap(0, uint16_t(req[4] << 8 | req[5]), 28444, 3600)};
                   }};
    ASSERT_TRUE(gw.Bound());
    const auto res{NATPMPRequestPortMap(V4("127.24.0.1"), PORT, 2400, m_interrupt, 3, ANSWERED)};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    const auto& m{std::get<MappingResult>(res)};
    EXPECT_EQ(m.version, 0);
    EXPECT_EQ(m.external.ToStringAddrPort(), "203.0.113.7:28444");
    EXPECT_EQ(m.internal.GetPort(), PORT);
    EXPECT_EQ(m.lifetime, 3600u);
    EXPECT_EQ(m.ToString(), "natpmp:203.0.113.7:28444 -> " + m.internal.ToStringAddrPort() + " (for 3600s)");
    const auto got{gw.Received()};
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Bytes{0, 0}));
    // Version 0, opcode 2 and two reserved bytes, then 18444 (0x480c) as internal and as suggested
    // external port, and the lifetime 2400 (0x0960) in four bytes.
    EXPECT_EQ(got[1], (Bytes{0, 2, 0, 0, 0x48, 0x0c, 0x48, 0x0c, 0, 0, 0x09, 0x60}));
}

TEST_F(PcpTest, PcpRequestByteForByteAndIpv4MappedAnswer)
{
    TestGateway gw{"127.24.0.2", [](size_t, const Bytes& req) -> std::vector<Bytes> {
                       // A MAP request is a 24-byte header plus 36 bytes of MAP data. Any other
                       // size gets silence, which also keeps PcpAnswer() from reading past a short
                       // request.
                       if (req.size() != 60) return {};
                       return {PcpAnswer(req, 0, 1800, Mapped4("203.0.113.7"), 28444)};
                   }};
    ASSERT_TRUE(gw.Bound());
    const auto res{PCPRequestPortMap(NONCE, V4("127.24.0.2"), V4("0.0.0.0"), PORT, 2400, m_interrupt, 3, ANSWERED)};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    const auto& m{std::get<MappingResult>(res)};
    EXPECT_EQ(m.version, 2);
    EXPECT_TRUE(m.external.IsIPv4());
    EXPECT_EQ(m.external.ToStringAddrPort(), "203.0.113.7:28444");
    EXPECT_EQ(m.lifetime, 1800u);
    const auto got{gw.Received()};
    ASSERT_EQ(got.size(), 1u);
    Bytes want(60, 0);
    want[0] = 2;
    want[1] = 1;
    Put32(want, 4, 2400);
    const Bytes client{Mapped4(m.internal.ToStringAddr().c_str())};
    std::copy(client.begin(), client.end(), want.begin() + 8);
    std::copy(NONCE.begin(), NONCE.end(), want.begin() + 24);
    // Protocol 6 is TCP.
    want[36] = 6;
    Put16(want, 40, PORT);
    Put16(want, 42, PORT);
    // The suggested external address is expected to be the wildcard passed in, in mapped form, not
    // the client address found above.
    const Bytes bind_any{Mapped4("0.0.0.0")};
    std::copy(bind_any.begin(), bind_any.end(), want.begin() + 44);
    EXPECT_EQ(got[0], want);
}

TEST_F(PcpTest, MismatchedAnswersRejectedWithoutSpendingATry)
{
    // One request draws seven datagrams, six unacceptable and the good one last. The bad PCP
    // answers carry external port 1, so accepting one by mistake would show in the port check.
    TestGateway gw{"127.24.0.3", [](size_t, const Bytes& req) -> std::vector<Bytes> {
                       Bytes bad_nonce{PcpAnswer(req, 0, 1800, Mapped4("203.0.113.7"), 1)};
                       // Byte 30 lies inside the nonce, which spans 24 to 35.
                       bad_nonce[30] ^= 1;
                       Bytes bad_proto{PcpAnswer(req, 0, 1800, Mapped4("203.0.113.7"), 1)};
                       // 17 is UDP, where the request asked for TCP.
                       bad_proto[36] = 17;
                       Bytes bad_port{PcpAnswer(req, 0, 1800, Mapped4("203.0.113.7"), 1)};
                       // Flips the lowest bit of the echoed internal port, turning 18444 into
                       // 18445.
                       bad_port[41] ^= 1;
                       Bytes wrong_cmd{PcpAnswer(req, 0, 1800, Mapped4("203.0.113.7"), 1)};
                       wrong_cmd[1] = 0x82;
                       const Bytes short_natpmp{0, 0x81, 0, 3, 0, 0, 0, 0}; // 8 bytes but not UNSUPP_VERSION
                       return {bad_nonce, bad_proto, bad_port, wrong_cmd, short_natpmp, Bytes(1200, 0xee),
                               PcpAnswer(req, 0, 1800, Mapped4("203.0.113.7"), 28444)};
                   }};
    ASSERT_TRUE(gw.Bound());
    const auto res{PCPRequestPortMap(NONCE, V4("127.24.0.3"), V4("0.0.0.0"), PORT, 2400, m_interrupt, 3, ANSWERED)};
    ASSERT_TRUE(std::holds_alternative<MappingResult>(res));
    EXPECT_EQ(std::get<MappingResult>(res).external.GetPort(), 28444);
    // Had a rejected datagram used up a try, the request would have been sent again and this count
    // would exceed one.
    EXPECT_EQ(gw.Received().size(), 1u);
    const std::string log{m_log.Take()};
    EXPECT_EQ(Count(log, "pcp: Mapping nonce mismatch"), 1u);
    // One each from bad_proto and bad_port.
    EXPECT_EQ(Count(log, "pcp: Response protocol or port doesn't match request"), 2u);
    EXPECT_EQ(Count(log, "pcp: Response to wrong command"), 2u); // the 1200-byte datagram arrives cut to 1100
    // From short_natpmp: its result is 3, so it is not read as a version refusal and counts as a
    // truncated PCP answer.
    EXPECT_EQ(Count(log, "pcp: Response too small"), 1u);
    EXPECT_EQ(Count(log, "pcp: Received response of 1100 bytes"), 1u);
}

TEST_F(PcpTest, NatpmpAnswerToPcpGivesUnsupportedVersion)
{
    // Version 0 with result 1 in eight bytes: a NAT-PMP reply saying that the version is not
    // supported. It must end the request with its own error, unlike the similar reply with result
    // 3 in the test above.
    TestGateway gw{"127.24.0.4", [](size_t, const Bytes&) -> std::vector<Bytes> { return {{0, 0x81, 0, 1, 0, 0, 0, 9}}; }};
    ASSERT_TRUE(gw.Bound());
    const auto res{PCPRequestPortMap(NONCE, V4("127.24.0.4"), V4("0.0.0.0"), PORT, 2400, m_interrupt, 3, ANSWERED)};
    ASSERT_TRUE(std::holds_alternative<MappingError>(res));
    EXPECT_EQ(std::get<MappingError>(res), MappingError::UNSUPP_VERSION);
}

TEST_F(PcpTest, RefusalsMapToTheirErrors)
{
    struct Case {
        uint16_t natpmp_result;
        MappingError want;
        const char* text;
    };
    const Case cases[]{
        {4, MappingError::NO_RESOURCES, "natpmp: Port mapping failed with result NO_RESOURCES (code 4)"},
        {3, MappingError::PROTOCOL_ERROR, "natpmp: Port mapping failed with result NETWORK_FAILURE (code 3)"},
        {99, MappingError::PROTOCOL_ERROR, "natpmp: Port mapping failed with result (unknown) (code 99)"},
    };
    for (const Case& c : cases) {
        // A new gateway for each case restarts the index at 0, so the address request is again the
        // first. The old one is destroyed at the end of each round, which frees the address for
        // the next bind.
        TestGateway gw{"127.24.0.5", [&](size_t i, const Bytes&) -> std::vector<Bytes> {
                           if (i == 0) return {NatpmpExternal(0, "203.0.113.7")};
                           return {NatpmpMap(c.natpmp_result, PORT, PORT, 0)};
                       }};
        ASSERT_TRUE(gw.Bound());
        const auto res{NATPMPRequestPortMap(V4("127.24.0.5"), PORT, 2400, m_interrupt, 3, ANSWERED)};
        ASSERT_TRUE(std::holds_alternative<MappingError>(res));
        EXPECT_EQ(std::get<MappingError>(res), c.want);
        const std::string log{m_log.Take()};
        // Matching the level prefix along with the text checks that these refusals are logged as
        // warnings.
        EXPECT_NE(log.find(std::string{"[warning] "} + c.text), std::string::npos) << log;
    }
    // External address refused.
    TestGateway gw{"127.24.0.6", [](size_t, const Bytes&) -> std::vector<Bytes> { return {NatpmpExternal(3, "0.0.0.0")}; }};
    ASSERT_TRUE(gw.Bound());
    const auto res{NATPMPRequestPortMap(V4("127.24.0.6"), PORT, 2400, m_interrupt, 3, ANSWERED)};
    EXPECT_EQ(std::get<MappingError>(res), MappingError::PROTOCOL_ERROR);
    EXPECT_NE(m_log.Take().find("natpmp: Getting external address failed with result NETWORK_FAILURE (code 3)"), std::string::npos);

    TestGateway pcp_gw{"127.24.0.7", [](size_t, const Bytes& req) -> std::vector<Bytes> {
                           // The two protocols number their results differently: NO_RESOURCES is 8
                           // in PCP but 4 in the NAT-PMP case above.
                           return {PcpAnswer(req, 8, 0, Mapped4("0.0.0.0"), 0)};
                       }};
    ASSERT_TRUE(pcp_gw.Bound());
    const auto pres{PCPRequestPortMap(NONCE, V4("127.24.0.7"), V4("0.0.0.0"), PORT, 2400, m_interrupt, 3, ANSWERED)};
    EXPECT_EQ(std::get<MappingError>(pres), MappingError::NO_RESOURCES);
    EXPECT_NE(m_log.Take().find("pcp: Mapping failed with result NO_RESOURCES (code 8)"), std::string::npos);
}

TEST_F(PcpTest, NotAuthorizedWarnsOncePerProcess)
{
    // This gateway serves three mapping calls of two requests each, so even indexes ask for the
    // external address and odd ones for the mapping.
    TestGateway gw{"127.24.0.8", [](size_t i, const Bytes&) -> std::vector<Bytes> {
                       if (i % 2 == 0) return {NatpmpExternal(0, "203.0.113.7")};
                       return {NatpmpMap(2, PORT, PORT, 0)};
                   }};
    ASSERT_TRUE(gw.Bound());
    const std::string line{"natpmp: Port mapping failed with result NOT_AUTHORIZED (code 2)"};
    // The first refusal of the process may have come before this test.
    EXPECT_EQ(std::get<MappingError>(NATPMPRequestPortMap(V4("127.24.0.8"), PORT, 2400, m_interrupt, 3, ANSWERED)),
              MappingError::PROTOCOL_ERROR);
    EXPECT_LE(Count(m_log.Take(), "[warning] " + line), 1u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(std::get<MappingError>(NATPMPRequestPortMap(V4("127.24.0.8"), PORT, 2400, m_interrupt, 3, ANSWERED)),
                  MappingError::PROTOCOL_ERROR);
        const std::string log{m_log.Take()};
        // Later refusals are still logged once each, only no longer as warnings. Take() has to
        // hand over just the lines since the previous call for these counts to hold per round.
        EXPECT_EQ(Count(log, "[warning] " + line), 0u);
        EXPECT_EQ(Count(log, line), 1u);
    }
}

TEST_F(PcpTest, SilentGatewayAskedThreeTimes)
{
    TestGateway gw{"127.24.0.9", [](size_t, const Bytes&) -> std::vector<Bytes> { return {}; }};
    ASSERT_TRUE(gw.Bound());
    // Nothing answers here, so each of the three waits runs out in full; 20 ms keeps the test
    // short.
    const auto res{PCPRequestPortMap(NONCE, V4("127.24.0.9"), V4("0.0.0.0"), PORT, 2400, m_interrupt, 3, 20ms)};
    EXPECT_EQ(std::get<MappingError>(res), MappingError::NETWORK_ERROR);
    const std::string log{m_log.Take()};
    EXPECT_NE(log.find("pcp: Giving up after 3 tries"), std::string::npos);
    // The first send is not a retry, so three tries log two.
    EXPECT_EQ(Count(log, "pcp: Retrying ("), 2u);
    // The client can give up before the gateway thread has read the last datagram, so this waits
    // for the third request instead of using Received().
    EXPECT_EQ(gw.ReceivedAtLeast(3).size(), 3u);
}

TEST_F(PcpTest, LocalFailuresAndInterrupt)
{
    // A NAT-PMP request to an IPv6 gateway, and PCP with mixed families, send nothing.
    EXPECT_EQ(std::get<MappingError>(NATPMPRequestPortMap(V6("::1"), PORT, 2400, m_interrupt, 3, 20ms)),
              MappingError::NETWORK_ERROR);
    // The gateway is IPv4 and the bind address IPv6.
    EXPECT_EQ(std::get<MappingError>(PCPRequestPortMap(NONCE, V4("127.24.0.10"), V6("2001:db8::5"), PORT, 2400, m_interrupt, 3, 20ms)),
              MappingError::NETWORK_ERROR);
    // A set interrupt ends the request before its first wait.
    TestGateway gw{"127.24.0.10", [](size_t, const Bytes&) -> std::vector<Bytes> { return {}; }};
    ASSERT_TRUE(gw.Bound());
    // The interrupt stays set for the rest of the test, so requests that should run normally have
    // to come before this.
    m_interrupt();
    EXPECT_EQ(std::get<MappingError>(PCPRequestPortMap(NONCE, V4("127.24.0.10"), V4("0.0.0.0"), PORT, 2400, m_interrupt, 3, ANSWERED)),
              MappingError::NETWORK_ERROR);
    // An interrupted wait must end the whole request, not just move on to the next try.
    EXPECT_EQ(m_log.Take().find("Retrying"), std::string::npos);
}

TEST(PcpText, ResultTextsAndIpv6Form)
{
    EXPECT_EQ(PCPResultText(13), "EXCESSIVE_REMOTE_PEER (code 13)");
    EXPECT_EQ(PCPResultText(200), "(unknown) (code 200)");
    EXPECT_EQ(NATPMPResultText(5), "UNSUPP_OPCODE (code 5)");
    const CService a{V6("2001:db8::5"), 12345};
    // Version 2 selects the "pcp" prefix, where version 0 gave "natpmp" in the first test, and
    // IPv6 addresses are bracketed to set them apart from the port.
    EXPECT_EQ((MappingResult{2, a, a, 2400}.ToString()), "pcp:[2001:db8::5]:12345 -> [2001:db8::5]:12345 (for 2400s)");
    std::array<uint8_t, 16> out;
    EXPECT_TRUE(WrapAddressAsIPv6(V4("203.0.113.7"), out));
    EXPECT_EQ(Bytes(out.begin(), out.end()), Mapped4("203.0.113.7"));
    CNetAddr internal;
    // An internal address is neither IPv4 nor IPv6, so it has no 16-byte form and the wrap must
    // report failure.
    internal.SetInternal("foo");
    EXPECT_FALSE(WrapAddressAsIPv6(internal, out));
    // A PCP answer that is not ::ffff:a.b.c.d reads as IPv6.
    Bytes req{*PCPMapRequest(NONCE, 2400, V6("2001:db8::1"), V6("2001:db8::1"), PORT)};
    Bytes ext(16, 0);
    // Spells out 2001:db8::5. Without ff ff at bytes 10 and 11 it is not in mapped form.
    ext[0] = 0x20; ext[1] = 0x01; ext[2] = 0x0d; ext[3] = 0xb8; ext[15] = 5;
    const Bytes ans{PcpAnswer(req, 0, 100, ext, PORT)};
    bool natpmp{false};
    // The answer is checked against the nonce and port before it is read, and the assert stops the
    // test if that fails. The flag must stay false because this is a genuine PCP answer.
    ASSERT_TRUE(PCPCheckMapResponse(ans, NONCE, PORT, &natpmp));
    EXPECT_FALSE(natpmp);
    const auto res{PCPReadMapResponse(ans, CService{V6("2001:db8::1"), PORT}, PORT)};
    EXPECT_EQ(std::get<MappingResult>(res).external.ToStringAddrPort(), "[2001:db8::5]:18444");
}
