// The interface queries inside a network namespace made for the test: a
// veth pair with addresses and default routes of the test's choosing.
#include <net/child_run.h>
#include <net/connman_test_util.h>

#include <common/netif.h>

#include <chainparams.h>
#include <net.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Writes a missing address as "none", so that each report line still carries a value to compare.
std::string Show(const std::optional<CNetAddr>& addr) { return addr ? addr->ToStringAddr() : "none"; }

// Runs in the namespace's child; every line it prints goes to the parent.
std::string InNamespace()
{
    std::ostringstream out;
    const auto run{[&](const char* cmd) {
        if (std::system((std::string{cmd} + " >/dev/null 2>&1").c_str()) != 0) {
            // A failure during setup puts SKIP at the very start of the report, which makes the
            // parent skip. After the first result line it lands further down, and the parent then
            // fails on the keys that are absent.
            out << "SKIP cannot run: " << cmd << "\n";
            return false;
        }
        return true;
    }};
    // Must come before any command: the processes started by std::system inherit the new
    // namespace, so the host's interfaces stay untouched.
    if (unshare(CLONE_NEWNET) != 0) return "SKIP unshare(CLONE_NEWNET) refused\n";
    const char* setup[]{
        "ip link set lo up",
        "ip link add veth0 type veth peer name veth1",
        "ip link add veth2 type veth peer name veth3",
        "ip link set veth0 addrgenmode none",
        "ip link set veth1 addrgenmode none",
        "ip addr add 1.2.3.4/24 dev veth0",
        "ip -6 addr add 2a01:db9::4/64 dev veth0 nodad",
        // Down: its address must not be listed.
        "ip addr add 5.6.7.8/24 dev veth2",
        "ip link set veth0 up",
        "ip link set veth1 up",
        "ip route add default via 1.2.3.1",
        "ip -6 route add default via fe80::1 dev veth0",
    };
    for (const char* cmd : setup) {
        if (!run(cmd)) return out.str();
    }
    // The index is meaningful only inside this namespace, so the child reports it for the parent
    // to build the expected scope of gw6.
    out << "ifindex " << if_nametoindex("veth0") << "\n";
    out << "gw4 " << Show(QueryDefaultGateway(NET_IPV4)) << "\n";
    out << "gw6 " << Show(QueryDefaultGateway(NET_IPV6)) << "\n";
    out << "gwonion " << Show(QueryDefaultGateway(NET_ONION)) << "\n";
    std::vector<std::string> addrs;
    for (const CNetAddr& a : GetLocalAddresses()) addrs.push_back(a.ToStringAddr());
    // Sorted so that the expected text does not depend on the order in which interfaces are
    // listed.
    std::sort(addrs.begin(), addrs.end());
    out << "addrs";
    for (const auto& a : addrs) out << " " << a;
    out << "\n";

    SelectParams(ChainType::MAIN);
    Discover();
    out << "discovered";
    for (const auto& [addr, info] : CopyLocalAddressTable()) {
        out << " " << addr.ToStringAddr() << "/" << info.score << "/" << (info.port == GetListenPort());
    }
    out << "\n";

    // On-link default routes: no gateway.
    const char* onlink[]{
        "ip route del default",
        "ip -6 route del default",
        "ip route add default dev veth0",
        "ip -6 route add default dev veth0",
    };
    for (const char* cmd : onlink) {
        if (!run(cmd)) return out.str();
    }
    out << "onlink4 " << Show(QueryDefaultGateway(NET_IPV4)) << "\n";
    out << "onlink6 " << Show(QueryDefaultGateway(NET_IPV6)) << "\n";

    // Listening: a plain bind is advertised, a noban whitebind and an onion
    // bind are not.
    for (const char* cmd : {"ip addr add 1.2.3.5/24 dev veth0", "ip addr add 1.2.3.6/24 dev veth0",
                            "ip addr add 1.2.3.7/24 dev veth0"}) {
        // The addresses must exist on an interface before Start can bind to them.
        if (!run(cmd)) return out.str();
    }
    {
        nettest::TestNode n;
        auto o = n.Opts();
        o.binds = {LookupNumeric("1.2.3.5", 18555)};
        NetWhitebindPermissions wb;
        wb.m_service = LookupNumeric("1.2.3.6", 18556);
        wb.m_flags = NetPermissionFlags::NoBan;
        o.white_binds = {wb};
        o.onion_binds = {LookupNumeric("1.2.3.7", 18557)};
        out << "started " << n.connman->Start(n.scheduler, o) << "\n";
    }
    out << "bound";
    for (const auto& [addr, info] : CopyLocalAddressTable()) {
        // Leaves out the entries that Discover added, so that just those made by binding are
        // reported. The node is already destroyed here, but its entries remain in the table.
        if (info.score != LOCAL_SCORE_INTERFACE) out << " " << addr.ToStringAddr() << "/" << info.score << "/" << info.port;
    }
    out << "\n";
    return out.str();
}

TEST(NetifTest, GatewaysAndAddressesOfANamespace)
{
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    // The child process confines the namespace, the chain parameters and the local address table,
    // so later tests see none of them.
    const nettest::ChildResult child{nettest::RunInChild(InNamespace)};
    const std::string& text{child.text};
    ASSERT_TRUE(child.Succeeded()) << text;
    if (text.starts_with("SKIP")) GTEST_SKIP() << text;

    std::istringstream in{text};
    std::string ifindex;
    std::map<std::string, std::string> got;
    for (std::string line; std::getline(in, line);) {
        const auto sp{line.find(' ')};
        got[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    EXPECT_EQ(got["gw4"], "1.2.3.1");
    // A link-local gateway is ambiguous without its interface, so the text ends in "%" and the
    // index of veth0.
    EXPECT_EQ(got["gw6"], "fe80::1%" + got["ifindex"]);
    EXPECT_EQ(got["gwonion"], "none");
    EXPECT_EQ(got["addrs"], "1.2.3.4 2a01:db9::4");
    EXPECT_EQ(got["discovered"], "1.2.3.4/1/1 2a01:db9::4/1/1");
    EXPECT_EQ(got["onlink4"], "none");
    EXPECT_EQ(got["onlink6"], "none");
    EXPECT_EQ(got["started"], "1");
    EXPECT_EQ(got["bound"], "1.2.3.5/2/18555");
}

TEST(NetifTest, OtherNetworksHaveNoGateway)
{
    // Runs in the test process against the host's own routes, so it needs no root; the answer must
    // be empty whatever those routes are.
    EXPECT_FALSE(QueryDefaultGateway(NET_ONION));
    EXPECT_FALSE(QueryDefaultGateway(NET_I2P));
    EXPECT_FALSE(QueryDefaultGateway(NET_CJDNS));
}

} // namespace
