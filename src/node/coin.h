// node::FindCoins looks up the coins of a set of outpoints in the active
// chain state's coins cache as seen through the mempool, so outputs of
// unconfirmed transactions are found too. Wallets reach it through the
// chain interface.
//
// Takes cs_main, then the mempool's lock, for the whole lookup.
#ifndef VELTRIX_NODE_COIN_H
#define VELTRIX_NODE_COIN_H

#include <map>

class COutPoint;
class Coin;

namespace node {
struct NodeContext;

// Overwrites every coin of the map: the coin found, or a cleared one.
// The context must hold a mempool and a chain-state manager.
void FindCoins(const node::NodeContext& node, std::map<COutPoint, Coin>& coins);

} // namespace node

#endif // VELTRIX_NODE_COIN_H
