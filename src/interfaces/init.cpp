// The base init object's factories: a program overrides the ones it serves.
#include <interfaces/init.h>

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/wallet.h>

namespace interfaces {

std::unique_ptr<Chain> Init::makeChain() { return nullptr; }
std::unique_ptr<Mining> Init::makeMining() { return nullptr; }
std::unique_ptr<WalletLoader> Init::makeWalletLoader(Chain&) { return nullptr; }
std::unique_ptr<Echo> Init::makeEcho() { return nullptr; }

} // namespace interfaces
