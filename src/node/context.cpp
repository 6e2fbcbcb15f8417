#include <node/context.h>

#include <addrman.h>
#include <banman.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/wallet.h>
#include <kernel/context.h>
#include <key.h>
#include <net.h>
#include <netgroup.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees/block_policy_estimator.h>
#include <scheduler.h>
#include <validation.h>
#include <validationinterface.h>

// The pool and the peer manager come with their own layers. Until a build
// has them no context can hold one, and an empty stand-in lets the
// destructor below be generated.
#include <net_processing.h>
#include <txmempool.h>

namespace node {

NodeContext::NodeContext() = default;
// Members go in the reverse of their declaration order.
NodeContext::~NodeContext() = default;

} // namespace node
