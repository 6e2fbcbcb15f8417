// The local address table, the choice of the address advertised to a peer,
// and the listen port.
#include <net.h>

#include <chainparams.h>
#include <common/args.h>
#include <netbase.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// SetSpecial checks the checksum inside a v3 onion name, so this text can't be edited freely: a
// changed character would make Onion() report a failure.
const std::string kOnion{"kjjvivkwk5mfsws3lrov4x3amfrggzdfmztwq2lknnwg23tpoby7vwyd.onion"};

// Takes numeric text only; port applies when the text carries none. A failed lookup is reported
// but the invalid service is still returned, so the calling test runs on.
CService Service(const std::string& text, uint16_t port = 0)
{
    const CService s{LookupNumeric(text, port)};
    EXPECT_TRUE(s.IsValid()) << text;
    return s;
}

CService Onion(uint16_t port)
{
    CNetAddr a;
    EXPECT_TRUE(a.SetSpecial(kOnion));
    return CService{a, port};
}

// A socketless peer; an inbound one on an onion bind when onion_bind.
std::shared_ptr<CNode> Peer(const CNetAddr& address, bool inbound = false, bool onion_bind = false)
{
    // The peer address is rebuilt with port 8333, so a port given to Service() or Onion() is
    // dropped here. Setting onion_bind makes the peer inbound even when inbound is false.
    return std::make_shared<CNode>(7, nullptr, CAddress{CService{address, 8333}, NODE_NONE}, 0, 0, CService{}, "",
                                   inbound || onion_bind ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                                   onion_bind, 0);
}

// The vector is taken by value because the program name must be put in front before parsing.
// ASSERT_TRUE returns from this function alone, so a caller goes on after a parse failure.
void SetArgs(std::vector<const char*> args)
{
    static std::once_flag once;
    // The options are registered once per process, while parsing is repeated for each test and
    // each case.
    std::call_once(once, [] { g_args.AddHiddenArgs({"-bind", "-whitebind", "-port"}); });
    args.insert(args.begin(), "veltrixd");
    std::string error;
    ASSERT_TRUE(g_args.ParseParameters(static_cast<int>(args.size()), args.data(), error)) << error;
}

// The address table, the parsed arguments, g_discover and g_listen are process-wide. Both SetUp
// and TearDown therefore reset state, so that a test neither inherits entries nor leaves switches
// off for the next one.
class LocalAddrTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::MAIN);
        SetArgs({});
        Clear();
    }
    void TearDown() override
    {
        Clear();
        g_discover = true;
        g_listen = true;
        SetArgs({});
    }
    static void Clear()
    {
        // The loop walks a copy, so RemoveLocal can change the live table without disturbing the
        // iteration.
        for (const auto& [addr, info] : CopyLocalAddressTable()) RemoveLocal(CService{addr, info.port});
    }
    // Returns 0 for an address that has no entry. Entries are found by address alone, so the port
    // of addr plays no part.
    static int Score(const CService& addr)
    {
        const auto table{CopyLocalAddressTable()};
        const auto it{table.find(addr)};
        return it == table.end() ? 0 : it->second.score;
    }
};

TEST_F(LocalAddrTest, ScoresGrowOnRepeatAndConfirmation)
{
    const CService addr{Service("1.2.3.4", 8333)};
    EXPECT_FALSE(IsLocal(addr));
    EXPECT_TRUE(AddLocal(addr, LOCAL_SCORE_INTERFACE));
    EXPECT_EQ(Score(addr), 1);
    // A repeat at the stored score or above stores the offered score plus one: 1 offered against 1
    // gives 2.
    EXPECT_TRUE(AddLocal(addr, LOCAL_SCORE_INTERFACE));
    EXPECT_EQ(Score(addr), 2);
    // An offer of 1 against the stored 2 still returns true, yet changes neither the score nor the
    // port.
    EXPECT_TRUE(AddLocal(Service("1.2.3.4", 9999), LOCAL_SCORE_INTERFACE));
    EXPECT_EQ(Score(addr), 2);
    EXPECT_EQ(CopyLocalAddressTable().at(addr).port, 8333);
    EXPECT_TRUE(SeenLocal(addr));
    EXPECT_EQ(Score(addr), 3);
    EXPECT_TRUE(IsLocal(Service("1.2.3.4", 1)));
    // An equal or higher score takes over the port.
    EXPECT_TRUE(AddLocal(Service("1.2.3.4", 8555), 3));
    // The offered 3 equals the stored 3, so the entry becomes 3 + 1 = 4 and moves to port 8555.
    EXPECT_EQ(Score(addr), 4);
    EXPECT_EQ(CopyLocalAddressTable().at(addr).port, 8555);

    // A sighting raises an existing entry only; it doesn't create one.
    EXPECT_FALSE(SeenLocal(Service("5.6.7.8", 8333)));
    // Loopback is CNetAddr::IsLocal, never in the table.
    EXPECT_TRUE(Service("127.0.0.1").IsLocal());
    EXPECT_FALSE(IsLocal(Service("127.0.0.1", 8333)));
    // Removal ignores the port too: port 1 here removes the entry held with port 8555.
    RemoveLocal(Service("1.2.3.4", 1));
    EXPECT_FALSE(IsLocal(addr));
}

TEST_F(LocalAddrTest, RefusesUnroutableUnreachableAndLowScoresWithoutDiscovery)
{
    // Even the manual score doesn't get a loopback or private address into the table.
    EXPECT_FALSE(AddLocal(Service("127.0.0.1", 8333), LOCAL_SCORE_MANUAL));
    EXPECT_FALSE(AddLocal(Service("10.0.0.1", 8333), LOCAL_SCORE_MANUAL));
    // The set of reachable networks is shared and the fixture doesn't restore it, so IPv6 must be
    // added back before the test goes on.
    g_reachable_nets.Remove(NET_IPV6);
    EXPECT_FALSE(AddLocal(Service("2a01::1", 8333), LOCAL_SCORE_MANUAL));
    g_reachable_nets.Add(NET_IPV6);

    // Without discovery a mapped address is refused, while one given by hand is still accepted.
    g_discover = false;
    EXPECT_FALSE(AddLocal(Service("1.2.3.4", 8333), LOCAL_SCORE_MAPPED));
    EXPECT_TRUE(CopyLocalAddressTable().empty());
    EXPECT_TRUE(AddLocal(Service("1.2.3.4", 8333), LOCAL_SCORE_MANUAL));
    EXPECT_EQ(Score(Service("1.2.3.4")), LOCAL_SCORE_MANUAL);

    // The address form takes the listen port.
    g_discover = true;
    EXPECT_TRUE(AddLocal(CNetAddr{Service("5.6.7.8")}, LOCAL_SCORE_BIND));
    // This relies on SetUp having parsed an empty argument list; a leftover -port or -bind would
    // change the listen port.
    EXPECT_EQ(CopyLocalAddressTable().at(Service("5.6.7.8")).port, Params().GetDefaultP2PPort());
}

TEST_F(LocalAddrTest, PrivacyNetworksOnlyOnTheirOwnNetwork)
{
    // Both entries get the same score, so the choices below are decided by the peer's network and
    // not by the score.
    ASSERT_TRUE(AddLocal(Service("1.2.3.4", 8333), LOCAL_SCORE_MANUAL));
    ASSERT_TRUE(AddLocal(Onion(8333), LOCAL_SCORE_MANUAL));
    const uint16_t listen{GetListenPort()};

    struct Case {
        std::shared_ptr<CNode> peer;
        std::string expected;
    };
    const CNetAddr loopback{Service("127.0.0.1")};
    const std::vector<Case> cases{
        // An IPv4 peer never hears of the onion address.
        {Peer(Service("5.6.7.8")), "1.2.3.4:8333"},
        // A peer on an onion bind comes from loopback but is on onion.
        {Peer(loopback, true, /*onion_bind=*/true), kOnion + ":8333"},
        // An onion peer reached outbound.
        {Peer(Onion(0)), kOnion + ":8333"},
        // An IPv6 peer may get the IPv4 address, never the onion one.
        {Peer(Service("2a01::5")), "1.2.3.4:8333"},
        // A loopback peer on a plain bind is not on a privacy network.
        {Peer(loopback, true), "1.2.3.4:8333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(GetBestLocalAddress(*c.peer).ToStringAddrPort(), c.expected);
    }

    // Only the onion entry is left now. An IPv4 peer gets the unspecified address with the listen
    // port instead of that entry.
    RemoveLocal(Service("1.2.3.4", 8333));
    EXPECT_EQ(GetBestLocalAddress(*Peer(Service("5.6.7.8"))).ToStringAddrPort(),
              "[::]:" + std::to_string(listen));
    // With listening off, even an onion peer is not given the onion entry that is still in the
    // table.
    g_listen = false;
    EXPECT_EQ(GetBestLocalAddress(*Peer(Onion(0))).ToStringAddrPort(), "[::]:" + std::to_string(listen));
}

TEST_F(LocalAddrTest, BestAddressPrefersReachabilityThenScore)
{
    // Ports 1, 2 and 3 differ so that the expected text also shows which entry supplied the port.
    ASSERT_TRUE(AddLocal(Service("1.2.3.4", 1), LOCAL_SCORE_INTERFACE));
    ASSERT_TRUE(AddLocal(Service("1.2.3.5", 2), LOCAL_SCORE_MANUAL));
    ASSERT_TRUE(AddLocal(Service("2a01::1", 3), LOCAL_SCORE_MANUAL + 3));
    // For an IPv4 peer IPv4 beats IPv6 whatever the score; the higher score wins the tie.
    EXPECT_EQ(GetBestLocalAddress(*Peer(Service("5.6.7.8"))).ToStringAddrPort(), "1.2.3.5:2");
    // For a native IPv6 peer the IPv6 entry wins on reachability as well as on score.
    EXPECT_EQ(GetBestLocalAddress(*Peer(Service("2a02::8"))).ToStringAddrPort(), "[2a01::1]:3");
}

TEST_F(LocalAddrTest, PeerViewReplacesAnEmptyTable)
{
    // An inbound peer saw the port it connected to, so its view keeps 4444. On an outbound
    // connection the port seen is just our end of that connection, so the listen port replaces it.
    auto inbound{Peer(Service("5.6.7.8"), /*inbound=*/true)};
    inbound->SetAddrLocal(Service("9.9.9.9", 4444));
    EXPECT_EQ(GetLocalAddrForPeer(*inbound)->ToStringAddrPort(), "9.9.9.9:4444");
    auto outbound{Peer(Service("5.6.7.8"))};
    outbound->SetAddrLocal(Service("9.9.9.9", 4444));
    EXPECT_EQ(GetLocalAddrForPeer(*outbound)->ToStringAddrPort(), "9.9.9.9:" + std::to_string(GetListenPort()));

    // Nothing routable to offer.
    auto unroutable_view{Peer(Service("5.6.7.8"), true)};
    unroutable_view->SetAddrLocal(Service("10.1.1.1", 4444));
    EXPECT_FALSE(GetLocalAddrForPeer(*unroutable_view));
    g_discover = false;
    EXPECT_FALSE(GetLocalAddrForPeer(*inbound));
    // With discovery off a manual address still goes out.
    ASSERT_TRUE(AddLocal(Service("1.2.3.4", 8333), LOCAL_SCORE_MANUAL));
    EXPECT_EQ(GetLocalAddrForPeer(*inbound)->ToStringAddrPort(), "1.2.3.4:8333");
}

TEST_F(LocalAddrTest, DiscoveryOffAddsNoInterfaces)
{
    g_discover = false;
    // SetUp emptied the table, so an entry found afterwards could only have come from this call.
    Discover();
    EXPECT_TRUE(CopyLocalAddressTable().empty());
}

TEST_F(LocalAddrTest, ListenPortFromBindWhitebindOrPort)
{
    struct Case {
        std::vector<const char*> args;
        uint16_t port;
    };
    // A -bind without a port or with a non-numeric host is passed over, and so is a -whitebind
    // with noban. What remains beats -port, and the chain default is the last resort. In the third
    // case the first -bind has no port, so 8555 from the second wins over 9000.
    const std::vector<Case> cases{
        {{}, Params().GetDefaultP2PPort()},
        {{"-port=9000"}, 9000},
        {{"-bind=1.2.3.4", "-bind=1.2.3.4:8555", "-port=9000"}, 8555},
        {{"-bind=not-numeric:7777", "-bind=[::1]:8556"}, 8556},
        {{"-whitebind=noban@1.2.3.4:8557", "-port=9000"}, 9000},
        {{"-whitebind=noban@1.2.3.4:8557", "-whitebind=relay@1.2.3.4:8558", "-port=9000"}, 8558},
        {{"-bind=1.2.3.4", "-whitebind=relay@1.2.3.4:8559"}, 8559},
    };
    for (const Case& c : cases) {
        SetArgs(c.args);
        // SetArgs works on its own copy, so front() is the case's first option and not the program
        // name. The empty case needs the check because front() on an empty vector is undefined.
        EXPECT_EQ(GetListenPort(), c.port) << (c.args.empty() ? "" : c.args.front());
    }
}

} // namespace
