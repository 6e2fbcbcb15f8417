/*
 * Lays a temporary mempool view over the coins cache and queries it for each key, writing answers
 * in place.
 */
#include <node/coin.h>

#include <coins.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

namespace node {

void FindCoins(const NodeContext& node, std::map<COutPoint, Coin>& coins)
{
    Assert(node.mempool);
    Assert(node.chainman);
    LOCK(cs_main);
    LOCK(node.mempool->m_pool_mutex);
    CCoinsViewCache& chain_view{node.chainman->ActiveChainstate().CoinsTip()};
    // The view refers to both the cache and the pool, so both locks must outlive it.
    CCoinsViewMemPool mempool_view{&chain_view, *node.mempool};
    for (auto& [outpoint, coin] : coins) {
        if (auto found{mempool_view.GetCoin(outpoint)}) {
            coin = std::move(*found);
        } else {
            coin.Clear();
        }
    }
}

} // namespace node
