// What the init objects of veltrixd and veltrix-qt share: the factories of
// the node's own node, chain, mining and echo interfaces over a node
// context, and the wallet loader of the wallet the program is linked with.
// Construction runs InitContext on the context (once per process) and
// points the context back at the object. No inter-process communication.
#ifndef VELTRIX_INIT_NODEINIT_H
#define VELTRIX_INIT_NODEINIT_H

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

class NodeContextInit : public interfaces::Init
{
public:
    explicit NodeContextInit(node::NodeContext& node) : m_context{node}
    {
        InitContext(m_context);
        m_context.init_interface = this;
    }
    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNode(m_context); }
    std::unique_ptr<interfaces::Chain> makeChain() override { return interfaces::MakeChain(m_context); }
    std::unique_ptr<interfaces::Mining> makeMining() override
    {
        return interfaces::MakeMining(m_context, /*wait_loaded=*/true);
    }
    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain& chain) override
    {
        assert(m_context.args && "m_node.args");
        return interfaces::MakeWalletLoader(chain, *m_context.args);
    }
    std::unique_ptr<interfaces::Echo> makeEcho() override { return interfaces::MakeEcho(); }

private:
    node::NodeContext& m_context;
};

} // namespace init

#endif // VELTRIX_INIT_NODEINIT_H
