// Statistics commands of the blockchain group: per-block statistics
// (getblockstats), the transaction rate over a window of the active chain
// (getchaintxstats), one unspent output (gettxout) and the whole UTXO set
// (gettxoutsetinfo), with the helpers behind them.
//
// The builders are registered by RegisterBlockchainRPCCommands. Bodies run
// on RPC worker threads and take cs_main only for lookups; gettxout holds it
// for its whole run so its coin and best block belong to one chain state.
#ifndef VELTRIX_RPC_BLOCKCHAIN_STATS_H
#define VELTRIX_RPC_BLOCKCHAIN_STATS_H

#include <consensus/amount.h>
#include <kernel/coinstats.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsView;
class RPCHelpMan;
namespace node {
class BlockManager;
} // namespace node

RPCHelpMan getblockstats();
RPCHelpMan getchaintxstats();
RPCHelpMan gettxout();
RPCHelpMan gettxoutsetinfo();

// The fee rates at the 10th, 25th, 50th, 75th and 90th percentile of weight
// of (fee rate, weight) pairs whose weights sum to total_weight. Sorts
// the pairs; all zero when there are none.
std::array<CAmount, 5> WeightedFeeRatePercentiles(std::vector<std::pair<CAmount, int64_t>>& scores, int64_t total_weight);

// "hash_serialized_3", "muhash" or "none", byte for byte; otherwise -8.
kernel::CoinStatsHashType ParseCoinStatsHashType(std::string_view hash_type_input);

// The statistics of pindex (or of the view's best block when null): from
// the coin statistics index when it exists, is requested and the hash type
// is one it keeps, else by a full walk of the view, which must then be at
// pindex. Empty when the index has no record or a coin cannot be read.
std::optional<kernel::CCoinsStats> GetUTXOStats(CCoinsView* view, node::BlockManager& blockman,
                                                kernel::CoinStatsHashType hash_type,
                                                const std::function<void()>& interruption_point,
                                                const CBlockIndex* pindex = nullptr, bool index_requested = true);

#endif // VELTRIX_RPC_BLOCKCHAIN_STATS_H
