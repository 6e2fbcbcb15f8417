// UTXO set statistics: one walk over a coins view's cursor that counts the
// transactions and outputs of the set, sums their amounts and, on request,
// hashes the whole set: the serialized hash (double SHA-256 over the coin
// records in cursor order, the commitment UTXO snapshots are checked against)
// or MuHash3072 (order independent; the coin statistics index keeps one up to
// date with ApplyCoinHash / RemoveCoinHash).
//
// A walk runs on the caller's thread; it holds cs_main only while it takes
// the cursor and looks up its block. The interruption callback runs before
// every coin and may throw (StopHashingException) to abort the walk.
#ifndef VELTRIX_KERNEL_COINSTATS_H
#define VELTRIX_KERNEL_COINSTATS_H

#include <arith_uint256.h>
#include <coins.h>
#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace node {
class BlockManager;
} // namespace node

namespace kernel {

enum class CoinStatsHashType {
    SERIALIZED_HASH = 0,
    MU_HASH = 1,
    NO_HASH = 2,
};

struct CCoinsStats {
    int height{0};
    uint256 hashBlock{};
    uint64_t transactions{0};
    uint64_t txouts{0};
    uint64_t bogosize{0};
    uint256 utxo_hash{};
    uint64_t disk_size{0};
    // Empty once the sum has overflowed.
    std::optional<CAmount> total_amount{0};
    uint64_t coins_count{0};
    bool from_index{false};

    // Filled by the coin statistics index only.
    CAmount subsidy_total{0};
    CAmount unspendables_genesis_block{0};
    CAmount unspendables_bip30{0};
    CAmount unspendables_scripts{0};
    CAmount unspendables_unclaimed_rewards{0};
    arith_uint256 prevout_spent_total{0};
    arith_uint256 new_outputs_ex_coinbase_total{0};
    arith_uint256 coinbase_total{0};

    CCoinsStats(int block_height, const uint256& block_hash) : height{block_height}, hashBlock{block_hash} {}
};

class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

// Database-independent size figure of one output.
uint64_t BogoSize(const CScript& script_pub_key);

// The bytes both hashes are built from: txid, output index, height * 2 +
// coinbase, value, CompactSize script length, script.
template <typename Stream>
void SerializeCoinForHash(Stream& s, const COutPoint& outpoint, const Coin& coin)
{
    ::Serialize(s, outpoint.hash);
    ::Serialize(s, outpoint.n);
    ::Serialize(s, static_cast<uint32_t>(coin.nHeight * 2 + coin.fCoinBase));
    ::Serialize(s, coin.out.nValue);
    ::Serialize(s, coin.out.scriptPubKey);
}

void ApplyCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
void RemoveCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);

// The statistics at the cursor's best block, or nothing when a record cannot
// be read or the view has no best block known to the block index (a coins
// database that was never written). Takes cs_main for the cursor.
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point = {});

// The walk for one hash object type; false when a record cannot be read.
bool ComputeUTXOStats(CCoinsView* view, CCoinsStats& stats, HashWriter& hash_obj,
                      const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor);
bool ComputeUTXOStats(CCoinsView* view, CCoinsStats& stats, MuHash3072& hash_obj,
                      const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor);
bool ComputeUTXOStats(CCoinsView* view, CCoinsStats& stats, std::nullptr_t hash_obj,
                      const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor);

} // namespace kernel

#endif // VELTRIX_KERNEL_COINSTATS_H
