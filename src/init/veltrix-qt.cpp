// The GUI program's init object. Unlike the daemon's, it owns the node
// context of the process: destroying it destroys every node component still
// held there, so GuiMain keeps it until it returns.
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/context.h>

#include <cassert>
#include <memory>

namespace init {
namespace {

class VeltrixQtInit : public interfaces::Init
{
public:
    VeltrixQtInit()
    {
        InitContext(m_node);
        m_node.init_interface = this;
    }
    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNode(m_node); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_node); }
    std::unique_ptr<interfaces::Mining> makeMining() override
    {
        return interfaces::MakeMining(m_node, /*wait_loaded=*/true);
    }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        assert(m_node.args && "m_node.args");
        return interfaces::MakeWalletLoader(chain, *m_node.args);
    }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::MakeEcho(); }
    const char* exeName() override { return "veltrix-qt"; }

    node::NodeContext m_node;
};

} // namespace
} // namespace init

namespace interfaces {

std::unique_ptr<Init> MakeGuiInit(int, char*[])
{
    return std::make_unique<init::VeltrixQtInit>();
}

} // namespace interfaces
