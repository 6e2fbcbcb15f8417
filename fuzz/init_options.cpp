// Network option values as start-up reads them: the port syntax checks, the
// reachable networks, proxies and own addresses, and the bind and whitebind
// forms of the connection options. Name resolution is off, so only numeric
// addresses resolve. Every value set ends in acceptance or an init error.
#include <chainparams.h>
#include <common/args.h>
#include <init.h>
#include <init_network.h>
#include <net_permissions.h>
#include <netbase.h>
#include <util/strencodings.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

const char* const kOptions[]{"-proxy", "-bind", "-whitebind", "-onlynet", "-externalip", "-port", "-rpcport",
                             "-onion", "-rpcbind", "-i2psam", "-torcontrol", "-zmqpubrawtx", "-uacomment",
                             "-cjdnsreachable", "-listenonion", "-dnsseed"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    ArgsManager args;
    SetupServerArgs(args);

    std::vector<std::string> words{"veltrixd"};
    const size_t count{in.IntegralInRange<size_t>(0, 8)};
    for (size_t i = 0; i < count; ++i) words.push_back(std::string{in.Pick(kOptions)} + "=" + in.String(48));
    words.emplace_back("-dns=0");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    if (!args.ParseParameters(int(argv.size()), argv.data(), error)) return 0;

    for (const std::string& value : args.GetArgs("-bind")) {
        uint16_t port{0};
        std::string host;
        (void)SplitHostPort(value, port, host);
    }

    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) g_reachable_nets.Add(net);
    if (CheckHostPortOptions(args)) {
        for (const char* option : {"-port", "-rpcport"}) {
            const auto value{args.GetArg(option)};
            const auto port{value ? ToIntegral<uint16_t>(*value) : std::optional<uint16_t>{1}};
            if (!port || *port == 0) __builtin_trap();
        }
    }
    if (InitReachableNetworks(args)) (void)InitNetworkProxies(args);

    // The bind and whitebind forms of the connection options.
    const uint16_t default_port{Params().GetDefaultP2PPort()};
    for (const std::string& value : args.GetArgs("-bind")) {
        const size_t eq{value.rfind('=')};
        const std::string address{value.substr(0, eq)};
        (void)Lookup(address, eq == std::string::npos ? default_port : uint16_t(default_port + 1), false);
    }
    for (const std::string& value : args.GetArgs("-whitebind")) {
        NetWhitebindPermissions perms;
        bilingual_str perm_error;
        (void)NetWhitebindPermissions::TryParse(value, perms, perm_error);
    }
    return 0;
}
