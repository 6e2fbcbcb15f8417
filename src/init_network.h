// The network options turned into the node's peer-to-peer set-up, in four
// phases that the main start-up sequence runs at fixed places:
//   1. InitReachableNetworks: -onlynet and -cjdnsreachable;
//   2. InitNetworkComponents: listening and discovery switches, address
//      grouping, the peer address book, the ban list, the connection manager
//      and the fee estimator;
//   3. InitNetworkProxies: bind syntax, the user agent, DNS-seed
//      compatibility, proxies, Tor and -externalip;
//   4. StartNetwork: the connection options, bindings, Tor control, local
//      discovery, whitelists, I2P, binding conflicts, private broadcast, and
//      CConnman::Start.
// Each reports its first failure through InitError and answers false; warnings
// go through InitWarning. All run on the start-up thread before the network
// threads exist (phase 4 starts them). The process-wide values they set (the
// reachable networks, proxies, local addresses) lock internally.
#ifndef VELTRIX_INIT_NETWORK_H
#define VELTRIX_INIT_NETWORK_H

#include <net.h>
#include <net_processing.h>

#include <cstdint>
#include <string>

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

// The node's user agent, sent to peers in our version message; built by
// phase 3 from the client name, its version and the -uacomment values.
extern std::string strSubVersion;
inline constexpr size_t MAX_SUBVERSION_LENGTH{256};

bool InitReachableNetworks(const ArgsManager& args);
// peerman_opts (when given) receives the peer manager's options for its
// creation later in start-up.
bool InitNetworkComponents(node::NodeContext& node, const ArgsManager& args, PeerManager::Options* peerman_opts = nullptr);
bool InitNetworkProxies(const ArgsManager& args);
// Phase 4 up to the start: fills the connection options, starts Tor control
// when -listenonion, discovers own addresses when binding on any address and
// sets the I2P proxy. max_upload_bytes: the parsed -maxuploadtarget, 0 for no
// limit.
bool FillConnectionOptions(node::NodeContext& node, const ArgsManager& args, uint64_t max_upload_bytes,
                           CConnman::Options& options);
// FillConnectionOptions, then CConnman::Start on node.scheduler with msgproc
// (the peer manager) as the message processor.
bool StartNetwork(node::NodeContext& node, const ArgsManager& args, uint64_t max_upload_bytes,
                  NetEventsInterface& msgproc);

#endif // VELTRIX_INIT_NETWORK_H
