/*
 * Walks a coins cursor once and turns its records into counts, a checked amount sum, a size figure
 * and, if asked for, a set hash. The public entry point takes the cursor and its block under
 * cs_main, then picks a hash object; the matching overload hands it to one shared template. That
 * template collects outputs transaction by transaction and passes each finished group to
 * ApplyStats and ApplyHash, whose overloads select the hashing at compile time. FinalizeHash runs
 * once, after the last group.
 */
#include <kernel/coinstats.h>

#include <chain.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <util/check.h>
#include <validation.h>

#include <limits>
#include <map>

namespace kernel {

uint64_t BogoSize(const CScript& script_pub_key)
{
    // A 22-byte script gives 32 + 4 + 4 + 8 + 2 + 22 = 72. The length field counts as 2 whatever
    // its real encoding takes.
    return 32 /* txid */ + 4 /* vout index */ + 4 /* height + coinbase */ + 8 /* amount */ +
           2 /* script length */ + script_pub_key.size();
}

void ApplyCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    DataStream ss{};
    SerializeCoinForHash(ss, outpoint, coin);
    muhash.Insert(MakeUCharSpan(ss));
}

void RemoveCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    // Removal cancels an earlier insertion only if the bytes are identical, so both functions must
    // go through SerializeCoinForHash.
    DataStream ss{};
    SerializeCoinForHash(ss, outpoint, coin);
    muhash.Remove(MakeUCharSpan(ss));
}

namespace {

std::optional<CAmount> CheckedAdd(std::optional<CAmount> sum, CAmount value)
{
    // An overflow is sticky: once the sum is empty, later additions leave it empty.
    if (!sum) return std::nullopt;
    // Compares against the limit minus the value, because adding first would already be signed
    // overflow, which is undefined. The sign tests keep the subtraction itself in range.
    if ((value > 0 && *sum > std::numeric_limits<CAmount>::max() - value) ||
        (value < 0 && *sum < std::numeric_limits<CAmount>::min() - value)) {
        return std::nullopt;
    }
    return *sum + value;
}

void ApplyHash(HashWriter& ss, const Txid& hash, const std::map<uint32_t, Coin>& outputs)
{
    // The map iterates in ascending output index, which fixes the byte order within a transaction;
    // the serialized hash depends on it.
    for (const auto& [n, coin] : outputs) SerializeCoinForHash(ss, COutPoint{hash, n}, coin);
}

void ApplyHash(MuHash3072& muhash, const Txid& hash, const std::map<uint32_t, Coin>& outputs)
{
    for (const auto& [n, coin] : outputs) ApplyCoinHash(muhash, COutPoint{hash, n}, coin);
}

void ApplyHash(std::nullptr_t, const Txid&, const std::map<uint32_t, Coin>&) {}

void ApplyStats(CCoinsStats& stats, const std::map<uint32_t, Coin>& outputs)
{
    Assert(!outputs.empty());
    ++stats.transactions;
    for (const auto& [n, coin] : outputs) {
        ++stats.txouts;
        stats.total_amount = CheckedAdd(stats.total_amount, coin.out.nValue);
        stats.bogosize += BogoSize(coin.out.scriptPubKey);
    }
}

void FinalizeHash(HashWriter& ss, CCoinsStats& stats) { stats.utxo_hash = ss.GetHash(); }
void FinalizeHash(MuHash3072& muhash, CCoinsStats& stats) { muhash.Finalize(stats.utxo_hash); }
void FinalizeHash(std::nullptr_t, CCoinsStats&) {}

template <typename T>
bool ComputeUTXOStatsImpl(CCoinsView* view, CCoinsStats& stats, T hash_obj,
                          const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor)
{
    Assert(pcursor);
    Txid prevkey;
    std::map<uint32_t, Coin> outputs;
    while (pcursor->Valid()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        // A failed read leaves stats partly filled, so callers must discard them on false.
        if (!pcursor->GetKey(key) || !pcursor->GetValue(coin)) {
            LogError("%s: unable to read value\n", "ComputeUTXOStats");
            return false;
        }
        // A new txid closes the previous group. This needs the cursor to return a transaction's
        // outputs next to each other; otherwise it would be counted more than once. With A:0, A:1,
        // B:0, group A is applied on reaching B:0.
        if (!outputs.empty() && key.hash != prevkey) {
            ApplyStats(stats, outputs);
            ApplyHash(hash_obj, prevkey, outputs);
            outputs.clear();
        }
        prevkey = key.hash;
        outputs.insert_or_assign(key.n, std::move(coin));
        ++stats.coins_count;
        pcursor->Next();
    }
    // The last group has no following txid to close it. In the example B is applied here, giving 2
    // transactions and 3 outputs. An empty set skips this.
    if (!outputs.empty()) {
        ApplyStats(stats, outputs);
        ApplyHash(hash_obj, prevkey, outputs);
    }
    FinalizeHash(hash_obj, stats);
    stats.disk_size = view->EstimateSize();
    return true;
}

} // namespace

bool ComputeUTXOStats(CCoinsView* view, CCoinsStats& stats, HashWriter& hash_obj,
                      const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor)
{
    // The explicit reference argument matters: deduction would copy the hash object and leave the
    // caller's unchanged.
    return ComputeUTXOStatsImpl<HashWriter&>(view, stats, hash_obj, interruption_point, std::move(pcursor));
}

bool ComputeUTXOStats(CCoinsView* view, CCoinsStats& stats, MuHash3072& hash_obj,
                      const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor)
{
    return ComputeUTXOStatsImpl<MuHash3072&>(view, stats, hash_obj, interruption_point, std::move(pcursor));
}

bool ComputeUTXOStats(CCoinsView* view, CCoinsStats& stats, std::nullptr_t hash_obj,
                      const std::function<void()>& interruption_point, std::unique_ptr<CCoinsViewCursor> pcursor)
{
    return ComputeUTXOStatsImpl<std::nullptr_t>(view, stats, hash_obj, interruption_point, std::move(pcursor));
}

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point)
{
    std::unique_ptr<CCoinsViewCursor> pcursor;
    const CBlockIndex* pindex{nullptr};
    {
        LOCK(::cs_main);
        pcursor = view->Cursor();
        // The block is asked of the cursor, not of the view again, so the reported height and hash
        // belong to the records being walked.
        if (pcursor) pindex = blockman.LookupBlockIndex(pcursor->GetBestBlock());
    }
    Assert(pcursor);
    // A database that was never written has no best block: there is no set
    // to describe, so no statistics rather than a stop.
    if (!pindex) {
        LogError("%s: best block %s of the coins view is not in the block index\n", "ComputeUTXOStats",
                 pcursor->GetBestBlock().ToString());
        return std::nullopt;
    }
    CCoinsStats stats{pindex->nHeight, pindex->GetBlockHash()};

    bool ok{false};
    switch (hash_type) {
    case CoinStatsHashType::SERIALIZED_HASH: {
        HashWriter ss{};
        ok = ComputeUTXOStats(view, stats, ss, interruption_point, std::move(pcursor));
        break;
    }
    case CoinStatsHashType::MU_HASH: {
        MuHash3072 muhash;
        ok = ComputeUTXOStats(view, stats, muhash, interruption_point, std::move(pcursor));
        break;
    }
    case CoinStatsHashType::NO_HASH:
        ok = ComputeUTXOStats(view, stats, nullptr, interruption_point, std::move(pcursor));
        break;
    default:
        Assert(false);
    }
    if (!ok) return std::nullopt;
    return stats;
}

} // namespace kernel
