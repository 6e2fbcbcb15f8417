// The outbound connection policy in process: the connection type choice and
// the address selection as tables, the fixed seed list, the added-node list
// and its thread, the DNS seed thread with a replaced resolver, and the
// private broadcast network choice and counter.
#include <net.h>

#include <addrman_impl.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <netbase.h>
#include <util/time.h>

#include <net/connman_test_util.h>
#include <net/child_run.h>
#include <net/net_test_util.h>
#include <net/outbound_test_util.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

using namespace nettest;

namespace {

// Fixture of the outbound tests: regtest parameters are chosen once for the suite, and each test
// starts at the mocked time T0 with the two log categories on. Expected ages are worked out from
// T0. TearDown undoes what would leak into the next test, namely the mocked clock and networks
// taken out of the reachable set.
class OutboundTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { SelectParams(ChainType::REGTEST); }
    void SetUp() override
    {
        // Several tests search the log for lines of these categories, which come out only while
        // the category is enabled.
        LogInstance().EnableCategory(VeltrixLog::NET);
        LogInstance().EnableCategory(VeltrixLog::PRIVATEBROADCAST);
        SetMockTime(T0);
    }
    void TearDown() override
    {
        SetMockTime(0);
        // The reachable set is process-wide and a test may have shrunk it, so each value from 0 to
        // NET_MAX - 1 is put back.
        for (int n = 0; n < static_cast<int>(NET_MAX); ++n) g_reachable_nets.Add(static_cast<Network>(n));
    }
    // Unix time in seconds. It has to be multiplied by 1000000 where microseconds are wanted, as
    // in the connection type table.
    static constexpr int64_t T0{1700000000};
};

// With port 0 the kernel picks a free port at bind time, so servers in parallel test runs do not
// collide. The real port is then read with ListenAddr.
CService Loopback4(uint16_t port)
{
    in_addr a{};
    // INADDR_LOOPBACK is in host byte order while in_addr holds network order, hence the
    // conversion.
    a.s_addr = htonl(INADDR_LOOPBACK);
    return CService{a, port};
}

// Gives the first IPv4 address the node listens on, or an invalid default CService if there is
// none. Meaningful only after Start has bound the sockets, because a bind to port 0 gets its
// number there.
CService ListenAddr(const CConnman& c)
{
    for (const CService& s : c.GetListenAddresses()) {
        if (s.IsIPv4()) return s;
    }
    return {};
}

} // namespace

// Each row sets up a fresh node with anchors, peer counts, flags and timers, asks once for the
// next connection type, and checks both the answer and which timer was moved by it.
TEST_F(OutboundTest, ConnectionTypeChoice)
{
    nettest::RunTestInChild([&] {
        using CT = ConnectionType;
        const auto now = std::chrono::microseconds{T0 * 1000000};
        const auto past = now - std::chrono::seconds{1};
        // One second on either side of now is enough to make a timer due or not due, since now is
        // passed in and does not advance.
        const auto future = now + std::chrono::seconds{1};
        struct Row {
            const char* what;
            // Anchors is how many anchor addresses the node still has; full and block are the
            // numbers of peers already connected.
            int anchors, full, block;
            bool try_another, extra_started;
            // When each periodic rule is next due: a value in the past makes the rule eligible,
            // one in the future keeps it quiet.
            std::chrono::microseconds feeler, extra_block, extra_net;
            bool book_has_v4;
            // Empty when no connection should be opened at all; the fields after it are then not
            // compared.
            std::optional<CT> type;
            bool anchor, feeler_mode;
            std::optional<Network> net;
        };
        // The rows pin down the order of the rules by leaving later ones due as well. "Try another
        // outbound" wins although all three timers are past, "extra block relay" wins over a due
        // feeler, and "feeler" wins over a due extra network. With 8 full relay and 2 block relay
        // peers the normal slots are full. The last row has 9 full relay peers, and the due extra
        // network rule then gives nothing.
        const Row rows[]{
            {"anchor first", 1, 0, 0, false, false, future, future, future, false, CT::BLOCK_RELAY, true, false, {}},
            {"anchor before free full slots", 2, 3, 1, false, false, future, future, future, false, CT::BLOCK_RELAY, true, false, {}},
            {"anchors left, block slots full", 1, 0, 2, false, false, future, future, future, false, CT::OUTBOUND_FULL_RELAY, false, false, {}},
            {"full relay before block relay", 0, 7, 0, false, false, future, future, future, false, CT::OUTBOUND_FULL_RELAY, false, false, {}},
            {"block relay from the book", 0, 8, 1, false, false, future, future, future, false, CT::BLOCK_RELAY, false, false, {}},
            {"all full, nothing due", 0, 8, 2, false, false, future, future, future, true, {}, false, false, {}},
            {"try another outbound", 0, 8, 2, true, true, past, past, past, true, CT::OUTBOUND_FULL_RELAY, false, false, {}},
            {"extra block relay due but off", 0, 8, 2, false, false, future, past, future, true, {}, false, false, {}},
            {"extra block relay", 0, 8, 2, false, true, past, past, past, true, CT::BLOCK_RELAY, false, false, {}},
            {"feeler", 0, 8, 2, false, false, past, past, past, true, CT::FEELER, false, true, {}},
            {"extra network", 0, 8, 2, false, false, future, future, past, true, CT::OUTBOUND_FULL_RELAY, false, false, NET_IPV4},
            {"extra network, nothing to pick", 0, 8, 2, false, false, future, future, past, false, {}, false, false, {}},
            {"extra network only at 8 full", 0, 9, 2, false, false, future, future, past, true, {}, false, false, {}},
        };
        for (const Row& r : rows) {
            // A new node for each row, because anchors, flags and address book entries set below
            // would otherwise carry over to the next row.
            TestNode n;
            n.connman->Init(n.Opts());
            // The extra network rule needs an address to pick in the network it chooses. The rows
            // "extra network" and "extra network, nothing to pick" differ only in this entry.
            if (r.book_has_v4) {
                ASSERT_TRUE(n.addrman.Add({CAddress{LookupNumeric("100.128.0.1", 18444), NODE_NETWORK}},
                                          LookupNumeric("100.129.0.1")));
            }
            // Only the number of anchors matters here, so the list is that many copies of one
            // address; with 0 it is empty.
            n.connman->SetAnchors(std::vector<CAddress>(r.anchors, CAddress{LookupNumeric("100.130.0.1", 18444), NODE_NETWORK}));
            if (r.try_another) n.connman->SetTryNewOutboundPeer(true);
            if (r.extra_started) n.connman->StartExtraBlockRelayPeers();
            CConnman::OutboundCounts counts;
            counts.full_relay = r.full;
            counts.block_relay = r.block;
            CConnman::OutboundTimers timers{r.feeler, r.extra_block, r.extra_net};
            // The call below changes the timers in place, so a copy is kept to see which of them
            // moved.
            const CConnman::OutboundTimers before{timers};
            // A deterministic generator makes the random parts of the choice the same in each run.
            FastRandomContext rng{/*fDeterministic=*/true};
            const auto choice = n.connman->ChooseOutboundType(timers, counts, now, rng);
            // Has to be an ASSERT: the comparisons after it dereference both optionals.
            ASSERT_EQ(choice.has_value(), r.type.has_value()) << r.what;
            if (choice) {
                EXPECT_EQ(choice->conn_type, *r.type) << r.what;
                EXPECT_EQ(choice->anchor, r.anchor) << r.what;
                EXPECT_EQ(choice->feeler, r.feeler_mode) << r.what;
                EXPECT_EQ(choice->network, r.net) << r.what;
            }
            // A timer moves (into the future) only when its rule chose the type.
            const bool feeler_moved{timers.next_feeler != before.next_feeler};
            const bool block_moved{timers.next_extra_block_relay != before.next_extra_block_relay};
            const bool net_moved{timers.next_extra_network != before.next_extra_network};
            // BLOCK_RELAY can come from an anchor, from a free slot or from the extra rule, and
            // only the last moves the timer. The peer counts tell them apart: at 8 and 2 it is the
            // extra rule, while "block relay from the book" has 8 and 1 and must leave the timer
            // alone.
            const bool extra_block_rule{choice && r.type == CT::BLOCK_RELAY && r.full == 8 && r.block == 2};
            EXPECT_EQ(feeler_moved, choice && choice->feeler) << r.what;
            EXPECT_EQ(block_moved, extra_block_rule) << r.what;
            EXPECT_EQ(net_moved, choice && choice->network.has_value()) << r.what;
            // Checked only for a timer that moved, as an untouched one may still lie in the past.
            if (feeler_moved) { EXPECT_GT(timers.next_feeler, now) << r.what; }
            if (block_moved) { EXPECT_GT(timers.next_extra_block_relay, now) << r.what; }
            if (net_moved) { EXPECT_GT(timers.next_extra_network, now) << r.what; }
        }
    });
}

// The book holds one address, so every try of a pass sees it again and the
// try at which it is accepted shows each rule's limit.
TEST_F(OutboundTest, AddressSelectionRules)
{
    nettest::RunTestInChild([&] {
        using CT = ConnectionType;
        // Both services have the same host, so the "bad port" rows differ from the others by the
        // port alone.
        const CService target{LookupNumeric("100.128.0.1", 18444)};
        const CService bad_port{LookupNumeric("100.128.0.1", 22)};
        const ServiceFlags full{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
        struct Row {
            const char* what;
            CService addr;
            ServiceFlags services;
            // Seconds between the last attempt and T0.
            int64_t tried_ago; // < 0: never tried
            bool feeler;
            std::vector<std::string> added;
            // Whether the address's own network group is already among those of the connected
            // peers.
            bool group_connected;
            bool local;
            // Number of the try at which the address is taken. For example, 30 means that 29 tries
            // refused the same address before a rule was relaxed.
            int tries; // at acceptance; 0: nothing selected
        };
        // 23 entries that do not match the target. Adding the target itself makes 24, the size at
        // which the list is no longer searched, so in that row the target is selected although it
        // is listed.
        std::vector<std::string> other_added;
        for (int i = 1; i <= 23; ++i) other_added.push_back(tinyformat::format("100.200.0.%d", i));
        std::vector<std::string> many_added{other_added};
        many_added.push_back("100.128.0.1");
        // An attempt 599 s ago holds the address back until try 30, while one 600 s ago no longer
        // counts. A bad port is held back until try 50. When both apply the later limit decides,
        // so the row with both also expects 50. Feelers skip the group rule but still refuse an
        // address whose services include no block serving.
        const Row rows[]{
            {"plain", target, full, -1, false, {}, false, false, 1},
            {"tried 599 s ago", target, full, 599, false, {}, false, false, 30},
            {"tried 600 s ago", target, full, 600, false, {}, false, false, 1},
            {"bad port", bad_port, full, -1, false, {}, false, false, 50},
            {"bad port, tried recently", bad_port, full, 10, false, {}, false, false, 50},
            {"feeler, limited node", target, NODE_NETWORK_LIMITED, -1, true, {}, false, false, 1},
            {"feeler, no block serving", target, NODE_WITNESS, -1, true, {}, false, false, 0},
            {"feeler ignores groups", target, full, -1, true, {}, true, false, 1},
            {"group already connected", target, full, -1, false, {}, true, false, 0},
            {"added node by address", target, full, -1, false, {"100.128.0.1"}, false, false, 0},
            {"added node by address and port", target, full, -1, false, {"100.128.0.1:18444"}, false, false, 0},
            {"other added nodes", target, full, -1, false, other_added, false, false, 1},
            {"24 added nodes are not searched", target, full, -1, false, many_added, false, false, 1},
            {"local address ends the pass", target, full, -1, false, {}, false, true, 0},
        };
        for (const Row& r : rows) {
            TestNode n;
            n.connman->Init(n.Opts());
            ASSERT_TRUE(n.addrman.Add({CAddress{r.addr, r.services}}, LookupNumeric("100.129.0.1")));
            // The mocked clock stands at T0, so the selection sees an attempt exactly tried_ago
            // seconds old; this is what makes the edge between 599 and 600 testable.
            if (r.tried_ago >= 0) n.addrman.Attempt(r.addr, false, NodeSeconds{std::chrono::seconds{T0 - r.tried_ago}});
            for (const auto& a : r.added) n.connman->AddNode({a, false});
            if (r.local) AddLocal(r.addr, LOCAL_SCORE_MANUAL);
            CConnman::OutboundCounts counts;
            // Stands in for a connected peer of the same group: only the group key is needed, not
            // a real connection.
            if (r.group_connected) counts.groups.insert(n.netgroup.GetGroup(r.addr));
            // The fields are type, anchor, feeler and network. The network is left empty, so the
            // pass is not tied to one.
            const CConnman::OutboundChoice choice{r.feeler ? CT::FEELER : CT::OUTBOUND_FULL_RELAY, false, r.feeler, {}};
            CapturedLog log;
            const auto sel = n.connman->SelectOutboundAddress(choice, counts, {NET_IPV4, NET_IPV6}, NodeClock::now());
            // Local addresses are process-wide, so the entry is taken out again before the checks
            // and cannot affect another row.
            if (r.local) RemoveLocal(r.addr);
            if (r.tries == 0) {
                EXPECT_FALSE(sel.addr.IsValid()) << r.what;
                // A pass that refuses the address each time ends with the counter at 101. Meeting
                // a local address ends it at once, so the counter stays at 1.
                EXPECT_EQ(sel.tries, r.local ? 1 : 101) << r.what;
            } else {
                EXPECT_EQ(sel.addr, r.addr) << r.what;
                EXPECT_EQ(sel.tries, r.tries) << r.what;
            }
            // Rows with a list of added nodes where nothing was selected are just those where the
            // target matched an entry. The log line must appear in them and in no other row,
            // including the one with 24 entries.
            const bool added_skip{!r.added.empty() && r.tries == 0};
            EXPECT_EQ(log.Contains("Not making automatic outbound-full-relay connection to ipv4 peer selected for manual "
                                   "(addnode) connection\n"),
                      added_skip)
                << r.what;
        }
    });
}

// Anchors are popped from the end of the list and each is used up whether or not it can be
// connected. When none is left usable, the same call goes on to the address book.
TEST_F(OutboundTest, AnchorsAreTakenFromTheBack)
{
    nettest::RunTestInChild([&] {
        const CAddress a{LookupNumeric("100.140.0.1", 18444), NODE_NETWORK};
        const CAddress b{LookupNumeric("100.141.0.1", 18444), NODE_NETWORK};
        const CAddress book{LookupNumeric("100.150.0.1", 18444), NODE_NETWORK};
        // The second field marks this as an anchor connection, which is what makes the selection
        // look at the anchor list first.
        const CConnman::OutboundChoice choice{ConnectionType::BLOCK_RELAY, true, false, {}};
        struct Row {
            const char* what;
            bool a_group_connected, b_group_connected;
            CAddress expect;
            // Anchors remaining after the call, including the effect of those dropped on the way.
            size_t left;
            int tries;
        };
        // The list is {a, b}. In the first row b is returned and a remains, so 1 is left. In the
        // second b's group is taken, so b is dropped and a is returned, leaving 0. In the third
        // both are dropped and the book gives its address on try 1. Anchors do not count as tries,
        // hence the 0 in the first two rows.
        const Row rows[]{
            {"last first", false, false, b, 1, 0},
            {"a failing anchor is dropped", false, true, a, 0, 0},
            {"no usable anchor: the book fills the slot", true, true, book, 0, 1},
        };
        for (const Row& r : rows) {
            TestNode n;
            n.connman->Init(n.Opts());
            ASSERT_TRUE(n.addrman.Add({book}, LookupNumeric("100.129.0.1")));
            n.connman->SetAnchors({a, b});
            CConnman::OutboundCounts counts;
            // The group rule applies to anchors too, and marking a group as connected is how a row
            // makes its anchor unusable.
            if (r.a_group_connected) counts.groups.insert(n.netgroup.GetGroup(a));
            if (r.b_group_connected) counts.groups.insert(n.netgroup.GetGroup(b));
            CapturedLog log;
            const auto sel = n.connman->SelectOutboundAddress(choice, counts, {NET_IPV4}, NodeClock::now());
            EXPECT_EQ(sel.addr, r.expect) << r.what;
            EXPECT_EQ(sel.tries, r.tries) << r.what;
            EXPECT_EQ(n.connman->AnchorCount(), r.left) << r.what;
            // The line names the anchor that was picked, so it must be absent when the address
            // came from the book.
            EXPECT_EQ(log.Contains("Trying to make an anchor connection to " + r.expect.ToStringAddrPort() + "\n"), r.tries == 0)
                << r.what;
        }
    });
}

// Parses a hand-built list with one record of each kind, then checks that a list cut short throws
// instead of giving a partial result.
TEST_F(OutboundTest, FixedSeedList)
{
    // BIP155 records: IPv4 1.2.3.4:8333, IPv6 2a01:4f8::1:18444, a Tor v3 key of 32 bytes.
    std::vector<uint8_t> bytes{0x01, 0x04, 1, 2, 3, 4, 0x20, 0x8d};
    const std::vector<uint8_t> v6{0x02, 0x10, 0x2a, 0x01, 0x04, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x48, 0x0c};
    // Records follow each other without separators; the parser finds the next one only through the
    // length byte of the one before.
    bytes.insert(bytes.end(), v6.begin(), v6.end());
    bytes.insert(bytes.end(), {0x04, 0x20});
    for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<uint8_t>(i));
    bytes.insert(bytes.end(), {0x20, 0x8d});

    CapturedLog log;
    const std::vector<CAddress> seeds{ConvertSeeds(bytes)};
    ASSERT_EQ(seeds.size(), 3u);
    EXPECT_EQ(seeds[0].ToStringAddrPort(), "1.2.3.4:8333");
    EXPECT_EQ(seeds[1].ToStringAddrPort(), "[2a01:4f8::1]:18444");
    EXPECT_TRUE(seeds[2].IsTor());
    EXPECT_EQ(seeds[2].GetPort(), 8333);
    for (const CAddress& s : seeds) {
        EXPECT_EQ(s.nServices, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
        // The clock is mocked, so the age is exact and does not depend on how long the test takes.
        const int64_t age{T0 - s.nTime.time_since_epoch().count()};
        // Seeds are dated between one and two weeks back: 604800 is the number of seconds in 7
        // days, and the upper end is excluded.
        EXPECT_GE(age, 604800);
        EXPECT_LT(age, 2 * 604800);
    }
    EXPECT_TRUE(log.Contains("Added hardcoded seed: 1.2.3.4:8333\n"));
    EXPECT_TRUE(log.Contains("Added hardcoded seed: [2a01:4f8::1]:18444\n"));

    // The three records take 8, 20 and 36 bytes, 64 in all. A cut at 63 loses the last byte of the
    // last port, one at 7 the last byte of the first port, and one at 3 ends inside the first
    // address.
    for (size_t cut : {bytes.size() - 1, size_t{7}, size_t{3}}) {
        try {
            ConvertSeeds(std::span{bytes}.first(cut));
            ADD_FAILURE() << cut;
        } catch (const std::ios_base::failure& e) {
            // The text is checked as well, so that a stream failure for another reason does not
            // pass for the end of the data.
            EXPECT_NE(std::string{e.what()}.find("SpanReader::read(): end of data"), std::string::npos) << cut;
        }
    }
    // No bytes at all is a valid empty list, not a truncated one.
    EXPECT_TRUE(ConvertSeeds({}).empty());
}

// An entry is refused if its text is already listed or if it is a numeric address for a service
// already listed. Names are not resolved for this comparison.
TEST_F(OutboundTest, AddedNodeListEdits)
{
    nettest::RunTestInChild([&] {
        TestNode n;
        n.connman->Init(n.Opts());
        ASSERT_TRUE(n.connman->AddNode({"127.0.0.1:18444", false}));
        ASSERT_TRUE(n.connman->AddNode({"peer.test", true}));
        ASSERT_TRUE(n.connman->AddNode({"[2a01:4f8::1]", false}));
        const std::pair<const char*, bool> rows[]{
            {"127.0.0.1:18444", false},     // same text
            {"127.0.0.1", false},           // same service through the default port
            {"127.0.0.1:18445", true},      // another port
            {"peer.test", false},           // same name
            {"Peer.test", true},            // names compare as texts
            {"other.test", true},           // even if it would resolve to a listed address
            {"2a01:4f8::1", false},         // the same service written without brackets
            {"[2a01:4f8::1]:18444", false}, // and with the default port
        };
        // The rows build on each other: an accepted text stays on the list for the rows after it
        // and for the removals below.
        for (const auto& [text, added] : rows) EXPECT_EQ(n.connman->AddNode({text, false}), added) << text;
        // Removal compares the exact text as well. "Peer.test" and "peer.test" are both listed at
        // this point, and neither equals the upper-case form.
        EXPECT_FALSE(n.connman->RemoveAddedNode("PEER.TEST"));
        EXPECT_TRUE(n.connman->RemoveAddedNode("peer.test"));
        EXPECT_FALSE(n.connman->RemoveAddedNode("peer.test"));
        // True asks for entries with a connection too; false would give only those without one.
        const auto info = n.connman->GetAddedNodeInfo(true);
        std::vector<std::string> texts;
        for (const auto& row : info) texts.push_back(row.m_params.m_added_node);
        // Three entries at first, plus three accepted rows, minus one removal, gives five. They
        // keep the order in which they were added and the text as it was given.
        EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1:18444", "[2a01:4f8::1]", "127.0.0.1:18445", "Peer.test",
                                                   "other.test"}));
    });
}

TEST_F(OutboundTest, AddedNodeInfoMatchesServiceAndConnectionName)
{
    nettest::RunTestInChild([&] {
        // Declared before the nodes and so destroyed after them; the replaced resolver refers to
        // this object and must stay valid while a node may still look up a name.
        FakeNames names{{{"srv.test", "127.0.0.1"}}};
        TestNode srv{5};
        auto os = srv.Opts();
        os.binds = {Loopback4(0)};
        ASSERT_TRUE(srv.connman->Start(srv.scheduler, os));
        const CService target{ListenAddr(*srv.connman)};
        const std::string port{std::to_string(target.GetPort())};

        TestNode n;
        auto o = n.Opts();
        o.listen = false;
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        // Opened by name, with no address given, so the peer carries "srv.test:" and the port as
        // its connection name. The entries below can then match by service or by that name.
        ASSERT_TRUE(n.connman->OpenNetworkConnection(CAddress{}, false, {}, ("srv.test:" + port).c_str(), ConnectionType::MANUAL, false));
        // An entry ending in a colon gets the server's port appended; the other two are used as
        // they are. The order matters, because the results are checked by index.
        for (const char* e : {"127.0.0.1:", "srv.test:", "127.0.0.1:1", "unknown.test"}) {
            const std::string text{std::string{e} + (std::string{e}.back() == ':' ? port : "")};
            ASSERT_TRUE(n.connman->AddNode({text, false})) << text;
        }
        const auto all = n.connman->GetAddedNodeInfo(true);
        ASSERT_EQ(all.size(), 4u);
        EXPECT_TRUE(all[0].connected); // by service
        EXPECT_EQ(all[0].resolved_address, target);
        EXPECT_TRUE(all[1].connected); // by connection name
        EXPECT_EQ(all[1].resolved_address, target);
        EXPECT_FALSE(all[1].inbound);
        EXPECT_FALSE(all[2].connected);
        // An entry that has no connection reports no address, even when its text is a numeric one
        // that could be parsed.
        EXPECT_FALSE(all[2].resolved_address.IsValid());
        EXPECT_FALSE(all[3].connected);
        const auto open = n.connman->GetAddedNodeInfo(false);
        ASSERT_EQ(open.size(), 2u);
        EXPECT_EQ(open[0].m_params.m_added_node, "127.0.0.1:1");
        EXPECT_EQ(open[1].m_params.m_added_node, "unknown.test");

        // The server sees the same connection as inbound.
        // Its "version" arrives once the peer is on the server's list.
        ASSERT_TRUE(srv.msgproc.WaitFor([&] { return srv.msgproc.m_received.size() == 1; }));
        std::vector<CNodeStats> stats;
        srv.connman->GetNodeStats(stats);
        ASSERT_EQ(stats.size(), 1u);
        // For an inbound peer the connection name comes from the remote end, with a port not known
        // in advance, so it has to be read from the stats before it can be listed.
        ASSERT_TRUE(srv.connman->AddNode({stats[0].m_connection_name, false}));
        const auto back = srv.connman->GetAddedNodeInfo(true);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_TRUE(back[0].connected);
        EXPECT_TRUE(back[0].inbound);
    });
}

// Ten added peers: the thread holds eight at once; a peer that goes away
// and comes back on its port is connected again.
TEST_F(OutboundTest, AddedConnectionsThread)
{
    nettest::RunTestInChild([&] {
        std::vector<std::unique_ptr<TestNode>> servers;
        std::vector<std::string> texts;
        for (int i = 0; i < 10; ++i) {
            servers.push_back(std::make_unique<TestNode>(100 + i));
            auto os = servers.back()->Opts();
            os.binds = {Loopback4(0)};
            ASSERT_TRUE(servers.back()->connman->Start(servers.back()->scheduler, os));
            texts.push_back(ListenAddr(*servers.back()->connman).ToStringAddrPort());
        }
        TestNode n;
        auto o = n.Opts();
        o.listen = false;
        o.added_nodes = texts;
        // Shortened before Start, so that the thread works with the short pauses from its first
        // round and the test does not sit through the normal ones.
        n.connman->m_pauses.pass = std::chrono::milliseconds{1};
        n.connman->m_pauses.addcon_idle = std::chrono::milliseconds{1};
        n.connman->m_pauses.addcon_round = std::chrono::milliseconds{1};
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        // A handshake ends only after the peer joined the list.
        ASSERT_TRUE(n.msgproc.WaitFor([&] { return VerackedPeers(n.msgproc) == 8; }));
        // All units are held by peers: the thread waits for one to come back.
        EXPECT_EQ(n.connman->AddnodeSemaphoreUnits(), 0);
        // Ten entries less the eight that are connected.
        EXPECT_EQ(n.connman->GetAddedNodeInfo(false).size(), 2u);
        EXPECT_EQ(n.connman->GetNodeCount(ConnectionDirection::OUT), 8u);

        // Stop the two servers never connected (so the freed unit cannot go to
        // them), then one connected server, and start another on its port.
        size_t gone{texts.size()};
        const auto info = n.connman->GetAddedNodeInfo(true);
        // The added-node list keeps the order of the texts, and servers were created in that order
        // too, so one index fits info, texts and servers.
        for (size_t i = 0; i < texts.size(); ++i) {
            if (!info[i].connected) {
                servers[i].reset();
            } else if (gone == texts.size()) {
                gone = i;
            }
        }
        ASSERT_LT(gone, texts.size());
        const CService port{LookupNumeric(texts[gone])};
        // Destroying the server both drops the connection and frees its port, which the new server
        // needs for its bind below.
        servers[gone].reset();
        // At least: the freed unit tries the stopped servers' ports, which
        // another process on the machine may have bound by then, and such a
        // peer may come and go before the wait looks again.
        ASSERT_TRUE(n.msgproc.WaitFor([&] { return n.msgproc.m_finalized >= 1; }));
        servers[gone] = std::make_unique<TestNode>(200);
        auto os = servers[gone]->Opts();
        os.binds = {port};
        ASSERT_TRUE(servers[gone]->connman->Start(servers[gone]->scheduler, os));
        ASSERT_TRUE(servers[gone]->msgproc.WaitFor([&] { return servers[gone]->msgproc.m_initialized == 1; }));
        // Messages of departed peers are still counted: the eight first handshakes plus the new
        // one make 9, although no more than eight peers are held at a time.
        ASSERT_TRUE(n.msgproc.WaitFor([&] { return VerackedPeers(n.msgproc) >= 9; }));
        EXPECT_TRUE(n.connman->GetAddedNodeInfo(true)[gone].connected);
        EXPECT_LE(n.connman->GetNodeCount(ConnectionDirection::OUT), 8u);
    });
}

TEST_F(OutboundTest, DnsSeedsFillAnEmptyBook)
{
    nettest::RunTestInChild([&] {
        // The thread asks each seed under a name with the "x9." prefix, so the answers are listed
        // under that form. Seed c gets none on purpose.
        std::vector<std::pair<std::string, std::string>> answers;
        for (int i = 0; i < 40; ++i) answers.emplace_back("x9.seed-a.test", tinyformat::format("100.%d.0.1", 128 + i));
        for (int i = 0; i < 5; ++i) answers.emplace_back("x9.seed-b.test", tinyformat::format("100.%d.1.1", 180 + i));
        FakeNames names{answers};
        // Declared before the node, so the parameters outlive the connection manager built on
        // them.
        const TestChainParams params{{"seed-a.test", "seed-b.test", "seed-c.test"}, {}};
        TestNode n;
        // Replaces the node's connection manager, so it has to come before the node is started.
        UseParams(n, params);
        auto o = n.Opts();
        o.listen = false;
        o.dns_seed = true;
        // Created before Start so that no line from the node's threads is missed.
        WaitLog log;
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        // The sum is 32 from seed a, which is capped, plus 5 from seed b. The line comes when the
        // seeds are done, so the checks after it see the finished result.
        ASSERT_TRUE(log.WaitFor("37 addresses found from DNS seeds\n"));
        for (const char* s : {"seed-a.test", "seed-b.test", "seed-c.test"}) {
            EXPECT_TRUE(log.Contains(tinyformat::format("Loading addresses from DNS seed %s\n", s))) << s;
        }
        // With an empty book there is nothing to try first, so the seeds are asked without a
        // delay.
        EXPECT_FALSE(log.Contains("Waiting"));
        // A seed whose lookup gives nothing is not given up but queued to be connected to for
        // addresses.
        EXPECT_EQ(n.connman->QueuedAddrFetches(), std::vector<std::string>{"seed-c.test"});
        // 32 of seed a's 40 and all 5 of seed b's were offered; the book may
        // refuse one that lands on a taken slot.
        EXPECT_GE(n.addrman.Size(), 34u);
        // Addresses from a seed are filed under an internal address made from the queried name,
        // which lets the test tell the two seeds apart.
        CNetAddr source_a, source_b;
        ASSERT_TRUE(source_a.SetInternal("x9.seed-a.test"));
        ASSERT_TRUE(source_b.SetInternal("x9.seed-b.test"));
        size_t from_a{0};
        for (const auto& [info, pos] : n.addrman.GetEntries(/*from_tried=*/false)) {
            EXPECT_EQ(info.nServices, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
            EXPECT_EQ(info.GetPort(), 18444);
            const int64_t age{T0 - info.nTime.time_since_epoch().count()};
            // Seed addresses are dated 3 to 7 days back; 86400 is the number of seconds in a day.
            EXPECT_GE(age, 3 * 86400);
            EXPECT_LT(age, 7 * 86400);
            EXPECT_TRUE(info.source == source_a || info.source == source_b);
            from_a += info.source == source_a;
        }
        EXPECT_LE(from_a, 32u);
        // Leaves the same room for three refused addresses as the total above: 37 - 3 = 34 and 32
        // - 3 = 29.
        EXPECT_GE(from_a, 29u);
    });
}

// Each row runs in a child: the name proxy and -seednode are process-wide.
TEST_F(OutboundTest, DnsSeedsWaitWhileTheBookHasPeers)
{
    nettest::RunTestInChild([&] {
        struct Row {
            size_t book;
            bool name_proxy, seednode;
            // The log line that shows which way the seed thread went; seeing it is also the signal
            // to go on with the checks.
            std::string wait_line;
        };
        // A well-filled book waits longest, a small one briefly. The last row has no wait: with a
        // name proxy the thread runs to its end without finding an address itself.
        const Row rows[]{
            {5000, false, false, "Waiting 300 seconds before querying DNS seeds.\n"},
            {10, false, false, "Waiting 11 seconds before querying DNS seeds.\n"},
            {0, false, true, "-seednode enabled. Trying the provided seeds for 30 seconds before defaulting to the dnsseeds.\n"},
            {0, true, false, "0 addresses found from DNS seeds\n"},
        };
        for (const Row& r : rows) {
            // The child reports by text: each failed check adds a word, and an empty text means
            // that all of them passed.
            const ChildResult child{RunInChild([&]() -> std::string {
                std::string out;
                FakeNames names{{{"x9.seed-a.test", "100.128.0.1"}}};
                const TestChainParams params{{"seed-a.test", "seed-b.test"}, {}};
                TestNode n;
                UseParams(n, params);
                for (size_t i = 0; i < r.book; ++i) {
                    const std::string ip{tinyformat::format("100.%d.%d.1", 128 + i / 250, 1 + i % 250)};
                    n.addrman.Add({CAddress{LookupNumeric(ip, 18444), NODE_NETWORK}}, LookupNumeric("100.200.0.1"));
                }
                // Measured instead of taken from the row, because the book may refuse an address
                // that falls on a taken slot.
                const size_t book{n.addrman.Size()};
                if (r.name_proxy) SetNameProxy(Proxy{LookupNumeric("127.0.0.1", 9050)});
                if (r.seednode) g_args.ForceSetArg("-seednode", "100.150.0.1");
                auto o = n.Opts();
                o.listen = false;
                o.dns_seed = true;
                WaitLog log;
                if (!n.connman->Start(n.scheduler, o)) return "start failed";
                if (!log.WaitFor(r.wait_line)) return "no line: " + r.wait_line;
                if (r.name_proxy) {
                    // No lookup at all: every seed goes to an addr-fetch connection.
                    auto queued = n.connman->QueuedAddrFetches();
                    // Sorted because the order in which the seeds are handled is not part of what
                    // is checked.
                    std::sort(queued.begin(), queued.end());
                    if (queued != std::vector<std::string>{"seed-a.test", "seed-b.test"}) out += "queue ";
                } else {
                    // An interrupt ends the wait at once; nothing was queried.
                    n.connman->Interrupt();
                    // Joined before the checks, so the thread can no longer log a line or add an
                    // address after they have looked.
                    n.connman->StopThreads();
                    if (log.Contains("Loading addresses from DNS seed")) out += "loaded ";
                    if (n.addrman.Size() != book) out += "book ";
                }
                // FakeNames counts only texts that are not numeric, so the numeric -seednode
                // address does not show up here.
                if (names.Queries() != 0) out += "queried ";
                return out;
            })};
            ASSERT_TRUE(child.Succeeded()) << r.wait_line;
            EXPECT_EQ(child.text, "") << r.wait_line;
        }
    });
}

// In a child: the proxy table is process-wide and cannot be emptied.
TEST_F(OutboundTest, PrivateBroadcastNetworkChoice)
{
    nettest::RunTestInChild([&] {
        const Proxy tor{LookupNumeric("127.0.0.1", 9050)};
        struct Row {
            const char* what;
            std::vector<Network> reachable;
            // The first stands for a handshake sent to an onion peer, the second for a proxy set
            // for the onion network. Clearnet is allowed only with both.
            bool tor_ok, tor_proxy;
            std::set<Network> picks;
        };
        // Rows one and five show that a handshake and a proxy are not enough for clearnet: the
        // onion network must be reachable as well. Onion and I2P need nothing but to be reachable.
        const Row rows[]{
            {"nothing private", {NET_IPV4, NET_IPV6}, true, true, {}},
            {"onion only before a verack", {NET_IPV4, NET_IPV6, NET_ONION}, false, true, {NET_ONION}},
            {"clearnet through tor after a verack", {NET_IPV4, NET_IPV6, NET_ONION}, true, true, {NET_ONION, NET_IPV4, NET_IPV6}},
            {"no tor proxy, no clearnet", {NET_IPV4, NET_ONION}, true, false, {NET_ONION}},
            {"i2p only", {NET_IPV4, NET_I2P}, true, true, {NET_I2P}},
            {"onion, ipv6 and i2p", {NET_IPV6, NET_ONION, NET_I2P}, true, true, {NET_ONION, NET_IPV6, NET_I2P}},
        };
        for (const Row& r : rows) {
            const ChildResult child{RunInChild([&]() -> std::string {
                std::string out;
                TestNode n;
                n.connman->Init(n.Opts());
                // Starts from an empty set, so that only the row's networks count; the change
                // stays in the child.
                g_reachable_nets.RemoveAll();
                for (Network net : r.reachable) g_reachable_nets.Add(net);
                if (r.tor_proxy) SetProxy(NET_ONION, tor);
                if (r.tor_ok) SendVerackToOnionPeer(*n.connman);
                std::set<Network> seen;
                // The pick is random, so it is repeated until each allowed network has surely been
                // seen. If three are equally likely, the chance that 200 draws miss one is below
                // 1e-34.
                for (int i = 0; i < 200; ++i) {
                    // Starts out filled, so a call that forgets to clear it for a network without
                    // a proxy is noticed.
                    std::optional<Proxy> proxy{Proxy{}};
                    const auto net = n.connman->PickPrivateBroadcastNetwork(proxy);
                    if (!net) {
                        if (proxy) out += "proxy without network ";
                        break;
                    }
                    seen.insert(*net);
                    const bool clearnet{*net == NET_IPV4 || *net == NET_IPV6};
                    // IPv4 and IPv6 must come with the proxy, onion and I2P without one.
                    if (clearnet != proxy.has_value()) out += "proxy " + GetNetworkName(*net) + " ";
                    if (proxy && proxy->ToString() != tor.ToString()) out += "wrong proxy ";
                }
                // Both this text and the expected one are built from a std::set, so they agree
                // whatever the order of the picks. An error word added above makes them differ.
                for (Network net : seen) out += GetNetworkName(net) + " ";
                return out;
            })};
            ASSERT_TRUE(child.Succeeded()) << r.what;
            std::string want;
            for (Network net : r.picks) want += GetNetworkName(net) + " ";
            EXPECT_EQ(child.text, want) << r.what;
        }
    });
}

// The counter is unsigned and stops at zero: 3 - 1 leaves 2, and taking 5 from 2 gives 0 instead
// of wrapping round to a huge number.
TEST_F(OutboundTest, PrivateBroadcastCount)
{
    nettest::RunTestInChild([&] {
        TestNode n;
        n.connman->Init(n.Opts());
        EXPECT_EQ(n.connman->PrivateBroadcastToOpen(), 0u);
        n.connman->AddPrivateBroadcastToOpen(3);
        EXPECT_EQ(n.connman->SubtractPrivateBroadcastToOpen(1), 2u);
        EXPECT_EQ(n.connman->SubtractPrivateBroadcastToOpen(5), 0u);
        EXPECT_EQ(n.connman->SubtractPrivateBroadcastToOpen(1), 0u);
        EXPECT_EQ(n.connman->PrivateBroadcastToOpen(), 0u);
    });
}

TEST_F(OutboundTest, PrivateBroadcastWarnsWithoutTorOrI2P)
{
    nettest::RunTestInChild([&] {
        TestNode n;
        auto o = n.Opts();
        o.listen = false;
        o.private_broadcast = true;
        // Both are removed before Start, so the thread finds no private network from its first
        // attempt on.
        g_reachable_nets.Remove(NET_ONION);
        g_reachable_nets.Remove(NET_I2P);
        // Keeps the thread's pause after a failed attempt short, so the test is not held up by it.
        n.connman->m_pauses.privbcast_retry = std::chrono::milliseconds{1};
        WaitLog log;
        ASSERT_TRUE(n.connman->Start(n.scheduler, o));
        // The thread sleeps on the count; nothing is logged until one is wanted.
        n.connman->AddPrivateBroadcastToOpen(1);
        ASSERT_TRUE(log.WaitFor("[warning] Unable to open -privatebroadcast connections: neither Tor nor I2P is reachable"));
        n.connman->Interrupt();
        n.connman->StopThreads();
        EXPECT_EQ(n.connman->PrivateBroadcastToOpen(), 2u); // unchanged but for the interrupt's wake-up
    });
}
