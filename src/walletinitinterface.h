// The node's hook into the wallet: the wallet registers its options, checks
// them with the rest of the option set, and builds its loader into the node
// context. The process has one hook, g_wallet_init_interface; a build without
// the wallet links the stand-in of dummywallet.cpp, which registers only the
// hidden -signer (the node lists signers itself), accepts every option set
// and answers that there is no wallet, so "/wallet/" is not routed.
//
// Called on the start-up thread only.
#ifndef VELTRIX_WALLETINITINTERFACE_H
#define VELTRIX_WALLETINITINTERFACE_H

class ArgsManager;
namespace node {
struct NodeContext;
} // namespace node

class WalletInitInterface
{
public:
    virtual bool HasWalletSupport() const = 0;
    virtual void AddWalletOptions(ArgsManager& argsman) const = 0;
    // False after reporting its own error through InitError.
    virtual bool ParameterInteraction() const = 0;
    virtual void Construct(node::NodeContext& node) const = 0;

    virtual ~WalletInitInterface() = default;
};

extern const WalletInitInterface& g_wallet_init_interface;

#endif // VELTRIX_WALLETINITINTERFACE_H
