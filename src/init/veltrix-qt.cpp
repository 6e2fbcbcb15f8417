// The GUI program's init object. Unlike the daemon's, it owns the node
// context of the process: destroying it destroys every node component still
// held there, so GuiMain keeps it until it returns.
#include <init/nodeinit.h>
#include <interfaces/init.h>
#include <node/context.h>

#include <memory>

namespace init {
namespace {

// Constructed before the factories' base, which runs InitContext on it, and
// destroyed after it.
struct OwnedNodeContext {
    node::NodeContext m_node;
};

class VeltrixQtInit : private OwnedNodeContext, public NodeContextInit
{
public:
    VeltrixQtInit() : NodeContextInit{m_node} {}
    const char* exeName() override { return "veltrix-qt"; }
};

} // namespace
} // namespace init

namespace interfaces {

std::unique_ptr<Init> MakeGuiInit(int, char*[])
{
    return std::make_unique<init::VeltrixQtInit>();
}

} // namespace interfaces
