/*
 * Checks how text turns into addresses, services, subnets and network names, and which ports count
 * as bad. The lookup and subnet tests swap the global g_dns_lookup for a recording version, so
 * names resolve from fixed answers and the record shows which inputs got that far. The
 * reachability test edits the process-wide g_reachable_nets and leaves a guard to refill it. The
 * port tests walk whole ranges and compare the outcome with a fixed list and with the test
 * library's own list.
 */
#include <netbase.h>

#include <lib/ports.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {
// Replaces the resolver for one test: numeric text through getaddrinfo's
// numeric-only mode, a few fixed names, and a record of every call.
class FakeResolver
{
public:
    FakeResolver()
    {
        m_saved = g_dns_lookup;
        // The lambda holds a pointer to this object, so the saved function must be back in place
        // before the object dies; the destructor sees to that.
        g_dns_lookup = [this](const std::string& name, bool allow) {
            m_calls.push_back(name);
            // The name resolves only when lookups are allowed. Otherwise it falls through to
            // numeric parsing, which yields nothing for a name.
            if (name == "three.example" && allow) {
                CNetAddr internal;
                internal.SetInternal("x");
                return std::vector<CNetAddr>{internal, *Numeric("1.1.1.1"), *Numeric("2.2.2.2"), *Numeric("3.3.3.3")};
            }
            // Passes false whatever the caller allowed, so no test sends a real DNS query.
            return ResolveWithGetAddrInfo(name, false);
        };
    }
    ~FakeResolver() { g_dns_lookup = m_saved; }
    // Gives the first parsed address, or nullopt if the text is not numeric. The lambda above
    // dereferences the result unchecked, which holds because it passes only valid literals.
    static std::optional<CNetAddr> Numeric(const std::string& s)
    {
        auto r = ResolveWithGetAddrInfo(s, false);
        if (r.empty()) return std::nullopt;
        return r[0];
    }
    std::vector<std::string> m_calls;

private:
    DnsLookupFunction m_saved;
};

// Restores the reachable set whatever a test did to it.
struct ReachableReset {
    ~ReachableReset()
    {
        // Adds every listed network rather than restoring a snapshot, so a network that was
        // unreachable before the test is reachable after it.
        for (Network n : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) g_reachable_nets.Add(n);
    }
};
} // namespace

TEST(NetbaseTests, Lookups)
{
    FakeResolver fake;
    EXPECT_EQ(LookupHost("[::1]", false)->ToStringAddr(), "::1");
    EXPECT_EQ(LookupHost("::1", false)->ToStringAddr(), "::1");
    // A port in the text wins over the default of 1234; the next line, without one, gets the
    // default.
    EXPECT_EQ(Lookup("[::1]:8080", 1234, false)->ToStringAddrPort(), "[::1]:8080");
    EXPECT_EQ(Lookup("1.2.3.4", 1234, false)->ToStringAddrPort(), "1.2.3.4:1234");
    EXPECT_EQ(Lookup("1.2.3.4:99", 1234, false)->ToStringAddrPort(), "1.2.3.4:99");
    EXPECT_EQ(LookupNumeric("[2001:470::1]:5").ToStringAddrPort(), "[2001:470::1]:5");
    EXPECT_FALSE(LookupHost("", false));
    EXPECT_FALSE(LookupHost("three.example", false));
    // LookupNumeric has no optional result: failure shows as a default-constructed CService.
    EXPECT_EQ(LookupNumeric("three.example"), CService{});

    // Internal addresses are dropped; the maximum counts kept results.
    const auto two = LookupHost("three.example", 2, true);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].ToStringAddr(), "1.1.1.1");
    EXPECT_EQ(two[1].ToStringAddr(), "2.2.2.2");
    // Zero means no limit: four answers less the internal one leave three.
    EXPECT_EQ(LookupHost("three.example", 0, true).size(), 3u);

    // A NUL anywhere, and onion names, never reach the resolver.
    fake.m_calls.clear();
    const std::string nul{"1.2.3.4\0.evil", 12};
    EXPECT_TRUE(LookupHost(nul, 0, true).empty());
    EXPECT_TRUE(Lookup(nul, 1, true, 0).empty());
    EXPECT_EQ(LookupNumeric(nul), CService{});
    EXPECT_FALSE(LookupSubNet(nul).IsValid());
    const std::string onion{"kjjvivkwk5mfsws3lrov4x3amfrggzdfmztwq2lknnwg23tpoby7vwyd.onion"};
    const auto o = Lookup(onion + ":9", 1, false);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->IsTor());
    EXPECT_EQ(o->GetPort(), 9);
    EXPECT_TRUE(fake.m_calls.empty());
}

TEST(NetbaseTests, SubNetText)
{
    FakeResolver fake;
    struct Case {
        const char* text;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"1.2.3.0/24", "1.2.3.0/24"},
        {"1.2.3.4/255.255.255.0", "1.2.3.0/24"},
        {"1.2.3.4", "1.2.3.4/32"},
        {"1.2.3.4/32", "1.2.3.4/32"},
        {"1.2.3.4/0", "0.0.0.0/0"},
        {"1.2.3.4/33", std::nullopt},
        {"1.2.3.4/256", std::nullopt},
        {"1.2.3.4/abc", std::nullopt},
        {"1.2.3.4/", std::nullopt},
        {"1.2.3.4/+24", std::nullopt},
        {"1.2.3.4/255.255.0.255", std::nullopt},
        {"::1/128", "::1/128"},
        {"2001:470::/32", "2001:470::/32"},
        {"[2001:470::1]/ffff:ffff::", "2001:470::/32"},
        {"2001:470::1/255.255.0.0", std::nullopt},
        {"", std::nullopt},
        {"/24", std::nullopt},
        {"example.com/24", std::nullopt},
        {"fc00::/7", "fc00::/7"},         // a masked base in fc00::/8 stays IPv6
        {"fe80::1/6", "fc00::/6"},
        {"fc00::/6", "fc00::/6"},
    };
    for (const auto& c : cases) {
        const CSubNet sub = LookupSubNet(c.text);
        EXPECT_EQ(sub.IsValid(), c.result.has_value()) << c.text;
        if (c.result) { EXPECT_EQ(sub.ToString(), *c.result) << c.text; }
    }
}

TEST(NetbaseTests, ReinterpretCjdnsFollowsReachability)
{
    // Declared first so that the set is refilled even when the ASSERT below leaves the test early.
    ReachableReset reset;
    const CService fc{LookupNumeric("[fc00::1]:7")};
    const CService fd{LookupNumeric("[fd00::1]:7")};
    ASSERT_TRUE(fc.IsIPv6());
    // Needs CJDNS to be in the reachable set at the start. Port and address text must survive the
    // change of network.
    EXPECT_TRUE(ReinterpretIPv6AsCJDNS(fc).IsCJDNS());
    EXPECT_EQ(ReinterpretIPv6AsCJDNS(fc).GetPort(), 7);
    EXPECT_EQ(ReinterpretIPv6AsCJDNS(fc).ToStringAddr(), "fc00::1");
    // Only the fc prefix is converted; fd00::1 stays IPv6 even while CJDNS is reachable.
    EXPECT_TRUE(ReinterpretIPv6AsCJDNS(fd).IsIPv6());
    EXPECT_TRUE(LookupSubNet("fc00::1").Match(ReinterpretIPv6AsCJDNS(fc)));

    g_reachable_nets.Remove(NET_CJDNS);
    EXPECT_FALSE(g_reachable_nets.Contains(NET_CJDNS));
    EXPECT_TRUE(ReinterpretIPv6AsCJDNS(fc).IsIPv6());
    EXPECT_TRUE(ReinterpretIPv6AsCJDNS(fd).IsIPv6());

    g_reachable_nets.RemoveAll();
    EXPECT_FALSE(g_reachable_nets.Contains(NET_IPV4));
    g_reachable_nets.Add(NET_IPV4);
    EXPECT_TRUE(g_reachable_nets.Contains(NET_IPV4));
    // Contains also takes an address and judges it by its network, so 2a00::1 fails below while
    // only IPv4 is in the set.
    EXPECT_TRUE(g_reachable_nets.Contains(LookupNumeric("8.8.8.8")));
    EXPECT_FALSE(g_reachable_nets.Contains(LookupNumeric("2a00::1")));
}

TEST(NetbaseTests, NetworkNames)
{
    EXPECT_EQ(GetNetworkNames(), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    EXPECT_EQ(GetNetworkNames(true).size(), 6u);
    EXPECT_EQ(GetNetworkNames(true).back(), "not_publicly_routable");
    EXPECT_EQ(GetNetworkName(NET_INTERNAL), "internal");
    for (Network n : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) EXPECT_EQ(ParseNetwork(GetNetworkName(n)), n);
}

TEST(NetbaseTests, BadPorts)
{
    // Kept in ascending order, because the loop below collects ports upwards and the vectors are
    // compared element by element.
    const std::vector<uint16_t> expected{
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
        69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
        135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
        540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3306,
        3389, 3659, 4045, 5060, 5061, 5432, 5900, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017};
    std::vector<uint16_t> found;
    // The counter is wider than a port: a uint16_t would wrap from 65535 to 0 and the loop would
    // never end.
    for (uint32_t p = 0; p <= 65535; ++p) {
        if (IsBadPort(static_cast<uint16_t>(p))) found.push_back(static_cast<uint16_t>(p));
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(found.size(), 85u);
    EXPECT_FALSE(IsUnixSocketPath("unix:/tmp/x"));
}

// The tests' ports skip every port the node warns about binding.
TEST(NetbaseTests, TestPortsSkipTheWarnedPorts)
{
    // Equality is checked both ways, so a port on just one of the two lists fails. Ports below
    // 1024 are not compared.
    for (uint32_t p = 1024; p <= 65535; ++p) {
        EXPECT_EQ(testlib::ports_detail::IsWarnedPort(static_cast<uint16_t>(p)), IsBadPort(static_cast<uint16_t>(p))) << p;
    }
}
