// The node's mining interface, through which mining commands and external
// miners build block templates and submit solutions. Owned by the node
// context; made by MakeMining over it.
#ifndef VELTRIX_INTERFACES_MINING_H
#define VELTRIX_INTERFACES_MINING_H

#include <memory>

namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

class Mining
{
public:
    virtual ~Mining() = default;

    // The node context behind this interface, or null.
    virtual node::NodeContext* context() { return nullptr; }
};

// A mining interface over node; node must outlive it. With wait_loaded its
// calls first wait until the chain state is loaded.
std::unique_ptr<Mining> MakeMining(node::NodeContext& node, bool wait_loaded = true);

} // namespace interfaces

#endif // VELTRIX_INTERFACES_MINING_H
