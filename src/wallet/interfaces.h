// The wallet side of the interfaces of interfaces/wallet.h: the builders of
// the records that interfaces::Wallet hands out, and the loader over a
// command table of the caller's.
#ifndef VELTRIX_WALLET_INTERFACES_H
#define VELTRIX_WALLET_INTERFACES_H

#include <interfaces/wallet.h>

#include <memory>
#include <span>

class ArgsManager;
class CRPCCommand;

namespace wallet {

class CWallet;
class CWalletTx;

// Takes the wallet lock.
interfaces::WalletTx BuildWalletTx(CWallet& wallet, const CWalletTx& wtx);
// The caller holds the wallet lock; n lies within the outputs.
interfaces::WalletTxStatus BuildWalletTxStatus(CWallet& wallet, const CWalletTx& wtx);
interfaces::WalletTxOut BuildWalletTxOut(CWallet& wallet, const CWalletTx& wtx, unsigned int n, int depth);

// The entries must outlive the loader.
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoader(interfaces::Chain& chain, ArgsManager& args,
                                                           std::span<const CRPCCommand> commands);

} // namespace wallet

#endif // VELTRIX_WALLET_INTERFACES_H
