// Network set-up at start-up: option sets -> reachable networks, proxies,
// own addresses, user agent or the error. Each case runs in a child process,
// since the reachable set, the proxy table and the local addresses are
// process-wide and cannot be reset.
#include <init.h>
#include <init_network.h>
#include <net.h>
#include <netbase.h>
#include <node/context.h>
#include <policy/fees/block_policy_estimator.h>
#include <scheduler.h>
#include <util/asmap.h>
#include <validationinterface.h>

#include <lib/logcapture.h>
#include <lib/ports.h>
#include <lib/tempdir.h>

#include <net/child_run.h>
#include <node/init_test_util.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

namespace {

using testlib::MakeNodeArgs;
using testlib::UIMessages;

// Walks a fixed list, so the text has the same order whatever order the networks were added in.
// With no network reachable it is empty.
std::string Reachable()
{
    std::string out;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
        if (g_reachable_nets.Contains(net)) out += (out.empty() ? "" : ",") + GetNetworkName(net);
    }
    return out;
}

// Gives "-" when the network has no proxy, which keeps every field of the summaries filled and
// comparable.
std::string ProxyText(Network net)
{
    Proxy proxy;
    return GetProxy(net, proxy) ? proxy.m_service.ToStringAddrPort() : "-";
}

// The proxy for host names is stored apart from the per-network ones, so it gets its own field.
std::string NameProxyText()
{
    Proxy proxy;
    return GetNameProxy(proxy) ? proxy.m_service.ToStringAddrPort() : "-";
}

// Phases 1 and 3 over the command line; the error or a summary of the state.
std::string RunPhases13(const std::vector<std::string>& cmdline)
{
    // The string returned by the lambda comes back as child.text, while the global state it
    // changed ends with the child. Each command line thus starts from untouched networks, proxies
    // and addresses.
    const nettest::ChildResult child{nettest::RunInChild([&] {
        auto args{MakeNodeArgs(cmdline)};
        UIMessages ui;
        // The short circuit matters: when the first phase fails the second does not run, so the
        // error is that of the earliest failing phase.
        if (!InitReachableNetworks(*args) || !InitNetworkProxies(*args)) return "error: " + ui.Error();
        std::string local;
        // Every address is followed by a space, also the last one, so the expected text for own
        // addresses ends in a space. The port is not printed.
        for (const auto& [addr, info] : CopyLocalAddressTable()) local += addr.ToStringAddr() + " ";
        return "reach=" + Reachable() + " ipv4=" + ProxyText(NET_IPV4) + " ipv6=" + ProxyText(NET_IPV6) +
               " name=" + NameProxyText() + " onion=" + ProxyText(NET_ONION) + " cjdns=" + ProxyText(NET_CJDNS) +
               " local=" + local;
    })};
    EXPECT_TRUE(child.Succeeded());
    return child.text;
}

TEST(NetworkSetup, ReachableNetworksAndProxies)
{
    // Starts with a space and ends in "local=", so it can be put directly between the reachable
    // networks and the list of own addresses.
    const std::string none{" ipv4=- ipv6=- name=- onion=- cjdns=- local="};
    const std::string all_9999{" ipv4=127.0.0.1:9999 ipv6=127.0.0.1:9999 name=127.0.0.1:9999 onion=127.0.0.1:9999 "
                               "cjdns=127.0.0.1:9999 local="};
    struct Case {
        std::vector<std::string> cmdline;
        std::string result;
    };
    const Case cases[]{
        // Nothing reaches onion or CJDNS by default; I2P goes in the last phase.
        {{}, "reach=ipv4,ipv6,i2p" + none},
        {{"-onlynet=onion", "-listenonion=0"},
         "error: Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network "
         "is not provided: none of -proxy, -onion or -listenonion is given"},
        // Tor control may still supply the proxy later.
        {{"-onlynet=onion"}, "reach=" + none},
        {{"-onlynet=onion", "-onion=127.0.0.1:9050"},
         "reach=onion ipv4=- ipv6=- name=- onion=127.0.0.1:9050 cjdns=- local="},
        {{"-onlynet=onion", "-onion=0"},
         "error: Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network "
         "is explicitly forbidden: -onion=0"},
        {{"-onlynet=IPv4", "-onlynet=bogus"}, "error: Unknown network specified in -onlynet: 'bogus'"},
        {{"-onlynet=cjdns"},
         "error: Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"},
        {{"-onlynet=cjdns", "-cjdnsreachable", "-proxy=127.0.0.1:9999=cjdns"},
         "reach=cjdns ipv4=- ipv6=- name=- onion=- cjdns=127.0.0.1:9999 local="},
        {{"-onlynet=onion", "-dnsseed=1"},
         "error: Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to "
         "IPv4/IPv6"},
        {{"-onlynet=ipv6", "-dnsseed=1"}, "reach=ipv6" + none},
        // Proxies by network; later values overwrite earlier ones.
        {{"-proxy=127.0.0.1:9999"}, "reach=ipv4,ipv6,onion,i2p" + all_9999},
        {{"-proxy=127.0.0.1:9999=ipv6"},
         "reach=ipv4,ipv6,i2p ipv4=- ipv6=127.0.0.1:9999 name=127.0.0.1:9999 onion=- cjdns=- local="},
        {{"-proxy=127.0.0.1", "-proxy=127.0.0.1:9998=ipv4"},
         "reach=ipv4,ipv6,onion,i2p ipv4=127.0.0.1:9998 ipv6=127.0.0.1:9050 name=127.0.0.1:9998 onion=127.0.0.1:9050 "
         "cjdns=127.0.0.1:9050 local="},
        {{"-proxy=127.0.0.1:9999", "-proxy=0"}, "reach=ipv4,ipv6,i2p" + none},
        {{"-proxy=127.0.0.1:9999=TOR"},
         "reach=ipv4,ipv6,onion,i2p ipv4=- ipv6=- name=- onion=127.0.0.1:9999 cjdns=- local="},
        {{"-proxy=127.0.0.1:9999="}, "error: Invalid -proxy address or hostname, ends with '=': '127.0.0.1:9999='"},
        {{"-proxy=="}, "error: Invalid -proxy address or hostname, ends with '=': '='"},
        {{"-proxy=127.0.0.1:9999=i2p"}, "error: Unrecognized network in -proxy='127.0.0.1:9999=i2p': 'i2p'"},
        {{"-nodns", "-proxy=proxy.example"}, "error: Invalid -proxy address or hostname: 'proxy.example'"},
        {{"-nodns", "-onion=onion.example"}, "error: Invalid -onion address or hostname: 'onion.example'"},
        {{"-proxy=127.0.0.1:9999", "-onion=127.0.0.1:9997"},
         "reach=ipv4,ipv6,onion,i2p ipv4=127.0.0.1:9999 ipv6=127.0.0.1:9999 name=127.0.0.1:9999 "
         "onion=127.0.0.1:9997 cjdns=127.0.0.1:9999 local="},
        {{"-proxy=127.0.0.1:9999", "-onion=0"},
         "reach=ipv4,ipv6,i2p ipv4=127.0.0.1:9999 ipv6=127.0.0.1:9999 name=127.0.0.1:9999 onion=- "
         "cjdns=127.0.0.1:9999 local="},
        // Own addresses.
        {{"-externalip=1.2.3.4", "-externalip=[2a00:1450::1]:8333"},
         "reach=ipv4,ipv6,i2p" + none + "1.2.3.4 2a00:1450::1 "},
        {{"-nodns", "-externalip=host.example"}, "error: Cannot resolve -externalip address: 'host.example'"},
        // The first bad option is reported: the bind port before the comment.
        {{"-bind=127.0.0.1:x", "-uacomment=a<b"}, "error: Invalid port specified in -bind: '127.0.0.1:x'"},
        {{"-bind=127.0.0.1:8334=onion"}, "reach=ipv4,ipv6,i2p" + none},
        {{"-uacomment=a<b"}, "error: User Agent comment (a<b) contains unsafe characters."},
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, so the case without options gets a label of its
        // own.
        EXPECT_EQ(RunPhases13(c.cmdline), c.result) << (c.cmdline.empty() ? "(none)" : c.cmdline.front());
    }
}

TEST(NetworkSetup, UserAgentCommentsAndLengthLimit)
{
    // strSubVersion is a global, so each set of comments is tried in its own child, which returns
    // either the resulting string or the error.
    const auto user_agent = [](const std::vector<std::string>& comments) {
        return nettest::RunInChild([&] {
                   std::vector<std::string> cmdline;
                   for (const auto& c : comments) cmdline.push_back("-uacomment=" + c);
                   auto args{MakeNodeArgs(cmdline)};
                   UIMessages ui;
                   return InitNetworkProxies(*args) ? strSubVersion : "error: " + ui.Error();
               })
            .text;
    };
    // Without comments the parentheses are left out as well, which gives 16 characters.
    EXPECT_EQ(user_agent({}), "/Veltrix:31.0.1/");
    // Several comments share one pair of parentheses and are joined by "; ".
    EXPECT_EQ(user_agent({"pool one", "x@y"}), "/Veltrix:31.0.1(pool one; x@y)/");
    // 18 characters around the comment: 238 of comment fill the limit exactly.
    EXPECT_EQ(user_agent({std::string(238, 'a')}).size(), 256U);
    // The fixed part is "/Veltrix:31.0.1" with 15 characters plus "(", ")" and "/", so 18 + 239 =
    // 257, one above the limit. The call must fail instead of cutting the text short.
    EXPECT_EQ(user_agent({std::string(239, 'a')}),
              "error: Total length of network version string (257) exceeds maximum length (256). Reduce the number or "
              "size of uacomments.");
}

// A node context with a running scheduler and validation signals, over a
// fresh regtest data directory.
struct NodeFixture {
    // Members are destroyed in reverse order, so the node goes first, then the arguments it points
    // to, and the directory last.
    testlib::TempDir dir;
    std::unique_ptr<testlib::NodeArgs> args;
    node::NodeContext node;

    explicit NodeFixture(std::vector<std::string> cmdline)
    {
        // The fixed options go in front, so the caller's options come later on the command line.
        cmdline.insert(cmdline.begin(), {"-regtest", "-datadir=" + dir.text()});
        args = MakeNodeArgs(cmdline);
        // The network directory has to exist before a test writes files into it or the components
        // are set up over it.
        fs::create_directories(args->GetDataDirNet());
        node.args = args.get();
        node.scheduler = std::make_unique<CScheduler>();
        // The thread gets the raw scheduler pointer, not the fixture, and serves the queue until
        // the scheduler is stopped. The task runner created next refers to the same scheduler, so
        // the scheduler has to exist first.
        node.scheduler->m_service_thread = std::thread([s = node.scheduler.get()] { s->serviceQueue(); });
        node.validation_signals =
            std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));
    }
    ~NodeFixture()
    {
        // A destructor body runs before the members are destroyed, so the estimator is taken off
        // the signals while both still exist. A blocks-only node has no estimator to unregister.
        if (node.fee_estimator) node.validation_signals->UnregisterValidationInterface(node.fee_estimator.get());
        // Stopped here, while the objects that queued tasks may refer to are still alive.
        node.scheduler->stop();
    }
};

size_t QueuedTasks(CScheduler& scheduler)
{
    // The call wants somewhere to put the times of the first and last task; just the returned
    // count is used.
    std::chrono::steady_clock::time_point first, last;
    return scheduler.GetQueueInfo(first, last);
}

TEST(NetworkSetup, ComponentsAddressGroupingAndFeeEstimator)
{
    // The defaults on the last two members let most rows leave out the file. An empty file name
    // means nothing is written before the run.
    struct Case {
        std::vector<std::string> cmdline;
        std::string result;
        std::string file{}; // written as <net datadir>/<file> before the run, when set
        std::string file_content{};
    };
    const std::string embedded_version{AsmapVersion(EmbeddedAsmap()).ToString()};
    // The embedded map is copied byte for byte into a string so that it can be written out as
    // ip.map. Loading that file must give the same version as the embedded map, so the two results
    // differ in the source alone.
    std::string embedded_bytes(EmbeddedAsmap().size(), '\0');
    std::memcpy(embedded_bytes.data(), EmbeddedAsmap().data(), embedded_bytes.size());
    // Address grouping falls back to /16 prefixes unless -asmap asks for a map. Both "-asmap" and
    // "-asmap=1" choose the embedded map, so "1" is not taken as a file name. A relative name is
    // looked up in the network data directory. A missing or unparsable file stops start-up and
    // does not fall back to /16. The one queued task goes with the estimator: the -blocksonly row
    // has neither.
    const Case cases[]{
        {{}, "grouping=/16 estimator=1 tasks=1"},
        {{"-noasmap"}, "grouping=/16 estimator=1 tasks=1"},
        {{"-asmap"}, "grouping=embedded " + embedded_version + " estimator=1 tasks=1"},
        {{"-asmap=1"}, "grouping=embedded " + embedded_version + " estimator=1 tasks=1"},
        {{"-asmap=ip.map"}, "grouping=file " + embedded_version + " estimator=1 tasks=1", "ip.map", embedded_bytes},
        {{"-asmap=missing.map"}, "error: Could not find asmap file \"<net>/missing.map\""},
        {{"-asmap=bad.map"}, "error: Could not parse asmap file \"<net>/bad.map\"", "bad.map", "\xff\xff\xff"},
        {{"-acceptstalefeeestimates"}, "grouping=/16 estimator=1 tasks=1"},
        {{"-blocksonly"}, "grouping=/16 estimator=0 tasks=0"},
    };
    for (const auto& c : cases) {
        const auto child{nettest::RunInChild([&]() -> std::string {
            NodeFixture f{c.cmdline};
            const std::string net{fs::PathToUtf8(f.args->GetDataDirNet())};
            if (!c.file.empty()) {
                // Has to come after the fixture, which creates the directory, and before the
                // components look for the file.
                testlib::WriteText(f.args->GetDataDirNet() / fs::PathFromUtf8(c.file), c.file_content);
            }
            // Capturing starts after the fixture is built, so the lines searched below come from
            // InitNetworkComponents.
            testlib::LogCapture log;
            UIMessages ui;
            if (!InitNetworkComponents(f.node, *f.args)) {
                std::string error{ui.Error()};
                // The temporary directory differs from run to run, so its path is replaced to give
                // a fixed text to compare.
                if (const size_t pos{error.find(net)}; pos != std::string::npos) error.replace(pos, net.size(), "<net>");
                return "error: " + error;
            }
            // The grouping is read from the log. "file" is what remains when neither of the two
            // known lines appears, so the version appended below is what confirms that a map was
            // really loaded.
            const std::string lines{log.Take()};
            std::string grouping;
            if (lines.find("Using /16 prefix for IP bucketing") != std::string::npos) grouping = "/16";
            if (lines.find("from embedded byte array") != std::string::npos) grouping = "embedded";
            if (grouping.empty()) grouping = "file";
            if (grouping != "/16") {
                const size_t pos{lines.find("Using asmap version ")};
                // "Using asmap version " is 20 characters long, and the version after it is a hash
                // of 64 hex digits. Without that line "?" is shown and the comparison fails.
                grouping += " " + (pos == std::string::npos ? "?" : lines.substr(pos + 20, 64));
            }
            // A successful return is not enough: a component left null puts "incomplete" in front
            // and fails the row.
            const bool complete{f.node.netgroupman && f.node.addrman && f.node.banman && f.node.connman};
            return (complete ? "" : "incomplete ") + std::string{"grouping="} + grouping +
                   " estimator=" + (f.node.fee_estimator ? "1" : "0") +
                   " tasks=" + std::to_string(QueuedTasks(*f.node.scheduler));
        })};
        EXPECT_TRUE(child.Succeeded());
        EXPECT_EQ(child.text, c.result) << (c.cmdline.empty() ? "(none)" : c.cmdline.front());
    }

    // Stale estimates are a regtest-only switch; main refuses them at start-up.
    const auto main_child{nettest::RunInChild([] {
        testlib::TempDir dir;
        auto args{MakeNodeArgs({"-datadir=" + dir.text(), "-acceptstalefeeestimates"})};
        node::NodeContext node;
        UIMessages ui;
        return InitNetworkComponents(node, *args) ? std::string{"ok"} : ui.Error();
    })};
    EXPECT_EQ(main_child.text, "acceptstalefeeestimates is not supported on main chain.");
    // A blocks-only node has no estimator and never reads the switch.
    const auto blocksonly_child{nettest::RunInChild([] {
        testlib::TempDir dir;
        auto args{MakeNodeArgs({"-datadir=" + dir.text(), "-acceptstalefeeestimates", "-blocksonly"})};
        node::NodeContext node;
        UIMessages ui;
        // "ok" needs both a successful start and a missing estimator.
        return InitNetworkComponents(node, *args) && !node.fee_estimator ? std::string{"ok"} : ui.Error();
    })};
    EXPECT_EQ(blocksonly_child.text, "ok");
}

std::string Services(const std::vector<CService>& services)
{
    std::string out{"["};
    // The size is above 1 once something follows the opening bracket, so a space goes between
    // entries and not before the first.
    for (const auto& s : services) out += (out.size() > 1 ? " " : "") + s.ToStringAddrPort();
    return out + "]";
}

TEST(NetworkSetup, ConnectionOptions)
{
    // Begins with the five characters "-bind". The -port row cuts them off with substr(5) and puts
    // "-port" there, since the rest of the warning is the same.
    const std::string bad_port_22{"-bind request to listen on port 22. This port is considered \"bad\" and thus it "
                                  "is unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details "
                                  "and a full list."};
    struct Case {
        std::vector<std::string> cmdline;
        std::string result;
    };
    // "any" is 1 as long as no bind option is given; an onion or white bind alone already turns it
    // off. The onion listener defaults to the port above the main one: 18444 gives 18445, and
    // -port=9000 gives 9001. A port written out is used as it stands. "onion" is the accepted bind
    // suffix, so "=tor" stays part of the address and fails to resolve. A single -connect=0 leaves
    // the list empty, but next to another -connect value the "0" is kept as an entry.
    const Case cases[]{
        // Nothing reaches onion, I2P or CJDNS once the three phases ran.
        {{}, "any=1 binds=[] onion=[127.0.0.1:18445] white=0 addrman=1 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-bind=127.0.0.1:8334=onion"},
         "any=0 binds=[] onion=[127.0.0.1:8334] white=0 addrman=1 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-bind=127.0.0.1=onion", "-port=9000"},
         "any=0 binds=[] onion=[127.0.0.1:9001] white=0 addrman=1 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-bind=127.0.0.1", "-bind=[::1]:9002"},
         "any=0 binds=[127.0.0.1:18444 [::1]:9002] onion=[] white=0 addrman=1 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-bind=127.0.0.1:22"},
         "warning: " + bad_port_22 +
             " any=0 binds=[127.0.0.1:22] onion=[] white=0 addrman=1 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-port=22"},
         "warning: -port" + bad_port_22.substr(5) +
             " any=1 binds=[] onion=[127.0.0.1:23] white=0 addrman=1 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-bind=127.0.0.1=tor"}, "error: Cannot resolve -bind address: '127.0.0.1=tor'"},
        {{"-bind=host.example"}, "error: Cannot resolve -bind address: 'host.example'"},
        {{"-bind=127.0.0.1:8333", "-whitebind=noban@127.0.0.1:8333"},
         "error: Duplicate binding configuration for address 127.0.0.1:8333. Please check your -bind, "
         "-bind=...=onion and -whitebind settings."},
        {{"-bind=127.0.0.1:8333", "-whitebind=noban@127.0.0.1:8334"},
         "any=0 binds=[127.0.0.1:8333] onion=[] white=1 addrman=1 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-whitebind=bogus@127.0.0.1:1"}, "error: Invalid P2P permission: 'bogus'"},
        {{"-connect=0"}, "any=1 binds=[] onion=[127.0.0.1:18445] white=0 addrman=0 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-noconnect"}, "any=1 binds=[] onion=[127.0.0.1:18445] white=0 addrman=0 connect=[] reach=ipv4,ipv6 i2p=-"},
        {{"-connect=127.0.0.1:1", "-connect=0"},
         "any=1 binds=[] onion=[127.0.0.1:18445] white=0 addrman=0 connect=[127.0.0.1:1 0] reach=ipv4,ipv6 i2p=-"},
        {{"-onlynet=i2p"}, "error: Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"},
        {{"-i2psam=127.0.0.1"},
         "any=1 binds=[] onion=[127.0.0.1:18445] white=0 addrman=1 connect=[] reach=ipv4,ipv6,i2p "
         "i2p=127.0.0.1:7656"},
        {{"-i2psam=host.example"}, "error: Invalid -i2psam address or hostname: 'host.example'"},
        {{"-privatebroadcast"},
         "error: Private broadcast of own transactions requested (-privatebroadcast), but none of Tor or I2P networks "
         "is reachable"},
        {{"-privatebroadcast", "-i2psam=127.0.0.1", "-connect=0"},
         "error: Private broadcast of own transactions requested (-privatebroadcast), but -connect is also "
         "configured. They are incompatible because the private broadcast needs to open new connections to randomly "
         "chosen Tor or I2P peers. Consider using -maxconnections=0 -addnode=... instead"},
        {{"-privatebroadcast", "-proxy=127.0.0.1:9050", "-noproxyrandomize"},
         "warning: Private broadcast of own transactions requested (-privatebroadcast) and -proxyrandomize is "
         "disabled. Tor circuits for private broadcast connections may be correlated to other connections over Tor. "
         "For maximum privacy set -proxyrandomize=1. any=1 binds=[] onion=[127.0.0.1:18445] white=0 addrman=1 "
         "connect=[] reach=ipv4,ipv6,onion i2p=-"},
        {{"-whitelist=noban,in,out@1.2.3.0/24", "-whitelist=5.6.7.8"}, "whitelist in=2 out=1"},
        {{"-whitelist=noban@300.1.1.1"}, "error: Invalid netmask specified in -whitelist: '300.1.1.1'"},
    };
    for (const auto& c : cases) {
        const auto child{nettest::RunInChild([&]() -> std::string {
            std::vector<std::string> cmdline{c.cmdline};
            // Added to every case: without name lookups, host.example fails at once and needs no
            // network.
            cmdline.insert(cmdline.end(), {"-listenonion=0", "-nodns"});
            NodeFixture f{cmdline};
            UIMessages ui;
            CConnman::Options options;
            // The phases run in start-up order because the last one builds on the reachable
            // networks and proxies set before it. It is also the one that drops I2P when -i2psam
            // is absent, which is why these rows list fewer networks than the two-phase ones.
            if (!InitReachableNetworks(*f.args) || !InitNetworkProxies(*f.args) ||
                !FillConnectionOptions(f.node, *f.args, 0, options)) {
                return "error: " + ui.Error();
            }
            if (!options.whitelist_incoming.empty() || !options.whitelist_outgoing.empty()) {
                return "whitelist in=" + std::to_string(options.whitelist_incoming.size()) +
                       " out=" + std::to_string(options.whitelist_outgoing.size());
            }
            std::string out;
            // Warnings do not stop start-up, so they are placed in front of the normal summary
            // instead of replacing it.
            for (const auto& w : ui.Warnings()) out += "warning: " + w + " ";
            std::string connect;
            for (const auto& s : options.specified_outgoing) connect += (connect.empty() ? "" : " ") + s;
            return out + "any=" + std::to_string(options.bind_on_any) + " binds=" + Services(options.binds) +
                   " onion=" + Services(options.onion_binds) + " white=" + std::to_string(options.white_binds.size()) +
                   " addrman=" + std::to_string(options.use_addrman_outgoing) + " connect=[" + connect +
                   "] reach=" + Reachable() + " i2p=" + ProxyText(NET_I2P);
        })};
        EXPECT_TRUE(child.Succeeded());
        EXPECT_EQ(child.text, c.result) << (c.cmdline.empty() ? "(none)" : c.cmdline.front());
    }
}

// Does no message handling, which is enough here because the test checks that the port accepts a
// connection, not what is said over it. StartNetwork takes it by reference, so it has to outlive
// the network threads.
class NullMsgProc final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }
};

using testlib::ClaimPort;

TEST(NetworkSetup, StartedNetworkListensOnTheBoundAddress)
{
    // Picked in the parent and captured, so the node's bind option and the client socket use the
    // same number.
    const uint16_t port{ClaimPort()};
    const auto child{nettest::RunInChild([&]() -> std::string {
        NodeFixture f{{"-bind=127.0.0.1:" + std::to_string(port), "-connect=0", "-listenonion=0", "-natpmp=0"}};
        UIMessages ui;
        g_max_peer_connections = 8;
        NullMsgProc msgproc;
        // The order matters: InitNetworkComponents creates the connection manager that
        // StartNetwork then starts, and the reachable networks and proxies are settled before
        // that.
        if (!InitReachableNetworks(*f.args) || !InitNetworkComponents(f.node, *f.args) ||
            !InitNetworkProxies(*f.args) || !StartNetwork(f.node, *f.args, 0, msgproc)) {
            return "error: " + ui.Error();
        }
        const int fd{socket(AF_INET, SOCK_STREAM, 0)};
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the handshake for a listening socket by itself, so connect()
        // succeeds as soon as the node listens, without waiting for its threads to accept.
        const bool connected{connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0};
        close(fd);
        // Threads are told to quit, then joined, and then the peers are dropped. This must happen
        // before the lambda returns, since msgproc is declared after the fixture and is therefore
        // destroyed before it, while running threads could still call it.
        f.node.connman->Interrupt();
        f.node.connman->StopThreads();
        f.node.connman->StopNodes();
        return connected ? "connected" : "refused";
    })};
    EXPECT_TRUE(child.Succeeded());
    EXPECT_EQ(child.text, "connected");
}

} // namespace
