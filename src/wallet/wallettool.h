// The commands of veltrix-wallet, an offline tool that works on one wallet
// file while no node runs on it: info and create open a wallet without a
// chain and print its summary; dump and createfromdump move a wallet
// database to and from a text dump file (wallet/dump.h). Every result goes
// to standard output and every message to standard error.
//
// Single-threaded. The SQLite backend's exclusive lock keeps the tool off a
// wallet that a node (or another tool) holds open. A signal handler may
// raise g_interrupt: the wallets the tool loads stop deriving and loading,
// and their command fails (createfromdump then removes the wallet it made).
#ifndef VELTRIX_WALLET_WALLETTOOL_H
#define VELTRIX_WALLET_WALLETTOOL_H

#include <util/fs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class ArgsManager;

namespace wallet {

class CWallet;
struct DatabaseOptions;

namespace WalletTool {

// Lock-free, so async-signal-safe to raise.
inline std::atomic<bool> g_interrupt{false};

// Runs one command ("info", "create", "dump", "createfromdump") on the wallet
// that -wallet names in the wallet directory; true when it succeeded.
bool ExecuteCommand(const ArgsManager& args, const std::string& command);

// Opens (or, when options ask for creation, creates) the wallet at path with
// no chain; empty after printing why.
std::shared_ptr<CWallet> OpenToolWallet(const std::string& name, const fs::path& path, DatabaseOptions& options);
// Sets up a freshly created wallet: flags, seed, default descriptors, key pool.
void WalletCreate(CWallet& wallet, uint64_t wallet_creation_flags);
void WalletShowInfo(const CWallet& wallet);
// The deleter of the tool's wallets: logs, closes and destroys the wallet.
void ReleaseToolWallet(CWallet* wallet);

} // namespace WalletTool
} // namespace wallet

#endif // VELTRIX_WALLET_WALLETTOOL_H
