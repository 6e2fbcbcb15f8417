// Network option values as start-up reads them: the port syntax checks, the
// reachable networks, proxies and own addresses (phases 1 and 3), and the
// connection options of phase 4 (binds, whitebinds, whitelists, -connect,
// I2P, binding conflicts, private broadcast). Name resolution, interface
// discovery and Tor control stay off, so nothing opens a socket. Every value
// set ends in acceptance or an init error.
#include <chainparams.h>
#include <common/args.h>
#include <init.h>
#include <init_network.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <node/context.h>
#include <util/strencodings.h>

#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

// -listenonion is left out: with it phase 4 starts the Tor control thread.
const char* const kOptions[]{"-proxy", "-bind", "-whitebind", "-onlynet", "-externalip", "-port", "-rpcport",
                             "-onion", "-rpcbind", "-i2psam", "-torcontrol", "-zmqpubrawtx", "-uacomment",
                             "-cjdnsreachable", "-dnsseed", "-whitelist", "-connect", "-seednode", "-addnode",
                             "-privatebroadcast", "-proxyrandomize", "-i2pacceptincoming", "-listen"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogInstance().DisableLogging();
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
    for (size_t i = 0; i < count; ++i) {
        // Two statements: the operands of + are read in no fixed order.
        const std::string name{in.Pick(kOptions)};
        words.push_back(name + "=" + in.String(48));
    }
    words.emplace_back("-dns=0");
    words.emplace_back("-listenonion=0");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    std::string error;
    if (!args.ParseParameters(int(argv.size()), argv.data(), error)) return 0;

    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS}) g_reachable_nets.Add(net);
    for (const auto& [addr, info] : CopyLocalAddressTable()) RemoveLocal(CService{addr, info.port});
    g_discover = false;
    if (CheckHostPortOptions(args)) {
        for (const char* option : {"-port", "-rpcport"}) {
            const auto value{args.GetArg(option)};
            const auto port{value ? ToIntegral<uint16_t>(*value) : std::optional<uint16_t>{1}};
            if (!port || *port == 0) __builtin_trap();
        }
    }
    if (!InitReachableNetworks(args) || !InitNetworkProxies(args)) return 0;
    g_allow_name_lookup = false;

    node::NodeContext node;
    CConnman::Options options;
    if (!FillConnectionOptions(node, args, /*max_upload_bytes=*/0, options)) return 0;
    const bool no_binds{args.GetArgs("-bind").empty() && args.GetArgs("-whitebind").empty()};
    if (options.bind_on_any != no_binds) __builtin_trap();
    if (options.binds.empty() && options.onion_binds.empty()) __builtin_trap();
    if (options.binds.size() + options.onion_binds.size() > args.GetArgs("-bind").size() + 1) __builtin_trap();
    if (options.white_binds.size() != args.GetArgs("-whitebind").size()) __builtin_trap();
    if (FindDuplicateBinding(options)) __builtin_trap();
    if (options.private_broadcast && !options.use_addrman_outgoing) __builtin_trap();
    if (args.GetArg("-i2psam", "").empty() && g_reachable_nets.Contains(NET_I2P)) __builtin_trap();
    return 0;
}
