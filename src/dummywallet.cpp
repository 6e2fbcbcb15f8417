// The wallet hook of a node without a wallet.
#include <walletinitinterface.h>

#include <common/args.h>
#include <interfaces/wallet.h>


namespace {

class DummyWalletInit : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return false; }
    // The node itself lists external signers (enumeratesigners), so their
    // program option must parse without a wallet.
    void AddWalletOptions(ArgsManager& argsman) const override { argsman.AddHiddenArgs({"-signer"}); }
    bool ParameterInteraction() const override { return true; }
    void Construct(node::NodeContext&) const override {}
};

const DummyWalletInit g_dummy_wallet_init;

} // namespace

const WalletInitInterface& g_wallet_init_interface{g_dummy_wallet_init};

namespace interfaces {

// No wallet, no loader.
std::unique_ptr<WalletLoader> MakeWalletLoader(Chain&, ArgsManager&) { return nullptr; }

} // namespace interfaces
