// Network set-up at start-up: option sets -> reachable networks, proxies,
// own addresses, user agent or the error. Each case runs in a child process,
// since the reachable set, the proxy table and the local addresses are
// process-wide and cannot be reset.
#include <init_network.h>
#include <net.h>
#include <netbase.h>

#include <net/child_run.h>
#include <node/init_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testlib::MakeNodeArgs;
using testlib::UIMessages;

std::string Reachable()
{
    std::string out;
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) {
        if (g_reachable_nets.Contains(net)) out += (out.empty() ? "" : ",") + GetNetworkName(net);
    }
    return out;
}

std::string ProxyText(Network net)
{
    Proxy proxy;
    return GetProxy(net, proxy) ? proxy.m_service.ToStringAddrPort() : "-";
}

std::string NameProxyText()
{
    Proxy proxy;
    return GetNameProxy(proxy) ? proxy.m_service.ToStringAddrPort() : "-";
}

// Phases 1 and 3 over the command line; the error or a summary of the state.
std::string RunPhases13(const std::vector<std::string>& cmdline)
{
    const nettest::ChildResult child{nettest::RunInChild([&] {
        auto args{MakeNodeArgs(cmdline)};
        UIMessages ui;
        if (!InitReachableNetworks(*args) || !InitNetworkProxies(*args)) return "error: " + ui.Error();
        std::string local;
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
        EXPECT_EQ(RunPhases13(c.cmdline), c.result) << (c.cmdline.empty() ? "(none)" : c.cmdline.front());
    }
}

TEST(NetworkSetup, UserAgentCommentsAndLengthLimit)
{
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
    EXPECT_EQ(user_agent({}), "/Veltrix:31.0.1/");
    EXPECT_EQ(user_agent({"pool one", "x@y"}), "/Veltrix:31.0.1(pool one; x@y)/");
    // 18 characters around the comment: 238 of comment fill the limit exactly.
    EXPECT_EQ(user_agent({std::string(238, 'a')}).size(), 256U);
    EXPECT_EQ(user_agent({std::string(239, 'a')}),
              "error: Total length of network version string (257) exceeds maximum length (256). Reduce the number or "
              "size of uacomments.");
}

} // namespace
