// The wallet hook of a node without a wallet.
#include <walletinitinterface.h>

namespace {

class DummyWalletInit : public WalletInitInterface
{
public:
    void AddWalletOptions(ArgsManager&) const override {}
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override {}
};

const DummyWalletInit g_dummy_wallet_init;

} // namespace

const WalletInitInterface& g_wallet_init_interface{g_dummy_wallet_init};
