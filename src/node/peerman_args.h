// Reads the message-processing options of the command line into the peer
// manager's options record; each field changes only when its option is given.
#ifndef VELTRIX_NODE_PEERMAN_ARGS_H
#define VELTRIX_NODE_PEERMAN_ARGS_H

#include <net_processing.h>

class ArgsManager;

namespace node {
void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options);
} // namespace node

#endif // VELTRIX_NODE_PEERMAN_ARGS_H
