// The wallet's record of one transaction, CWalletTx, as it is stored in a
// "tx" record: the transaction, its state in the chain, its annotations and
// its times. The value keeps fields that older wallet files carried; the
// writer fills them with constants and the reader drops them, so old files
// still load. The state is stored as a (block hash, index) pair; a pair that
// fits no known state is kept as TxStateUnrecognized and written back as it
// came.
//
// A CWalletTx is a plain value: its owner serializes access to it.
#ifndef VELTRIX_WALLET_TRANSACTION_H
#define VELTRIX_WALLET_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <tinyformat.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

// In a block of the active chain (height -1 when read from disk).
struct TxStateConfirmed {
    uint256 confirmed_block_hash;
    int confirmed_block_height;
    int position_in_block;

    explicit TxStateConfirmed(const uint256& block_hash, int height, int index)
        : confirmed_block_hash{block_hash}, confirmed_block_height{height}, position_in_block{index} {}
};

// In the node's mempool; never read back from disk.
struct TxStateInMempool {
};

// Conflicts with a transaction of a block of the active chain.
struct TxStateBlockConflicted {
    uint256 conflicting_block_hash;
    int conflicting_block_height;

    explicit TxStateBlockConflicted(const uint256& block_hash, int height)
        : conflicting_block_hash{block_hash}, conflicting_block_height{height} {}
};

// Neither in a block nor in the mempool.
struct TxStateInactive {
    bool abandoned;

    explicit TxStateInactive(bool abandoned = false) : abandoned{abandoned} {}
};

// A stored pair this software cannot interpret; kept so it is written back.
struct TxStateUnrecognized {
    uint256 block_hash;
    int index;

    TxStateUnrecognized(const uint256& block_hash, int index) : block_hash{block_hash}, index{index} {}
};

using TxState =
    std::variant<TxStateConfirmed, TxStateInMempool, TxStateBlockConflicted, TxStateInactive, TxStateUnrecognized>;

// The stored block hash of an abandoned transaction: first byte 1, the rest 0.
uint256 TxStateAbandonedHash();

uint256 TxStateSerializedBlockHash(const TxState& state);
int TxStateSerializedIndex(const TxState& state);
// The state a stored pair stands for; heights are unknown (-1).
TxState TxStateInterpretSerialized(const uint256& block_hash, int index);

// The log text of a state.
std::string TxStateDescription(const TxState& state);

using mapValue_t = std::map<std::string, std::string>;

// One cached amount per avoid-reuse argument.
struct CachableAmount {
    std::optional<CAmount> m_avoid_reuse_value;
    std::optional<CAmount> m_all_value;
    void Reset()
    {
        m_avoid_reuse_value.reset();
        m_all_value.reset();
    }
    void Set(bool avoid_reuse, CAmount value) { (avoid_reuse ? m_avoid_reuse_value : m_all_value) = value; }
    bool IsCached(bool avoid_reuse) const { return (avoid_reuse ? m_avoid_reuse_value : m_all_value).has_value(); }
    CAmount Get(bool avoid_reuse) const { return *(avoid_reuse ? m_avoid_reuse_value : m_all_value); }
};

class CWallet;
class CWalletTx;
struct OutputEntry;
using TxOrderIndex = std::multimap<int64_t, CWalletTx*>;

class CWalletTx
{
    // A transaction embedded by wallets of long ago: read and dropped.
    struct LegacyMerkleTx {
        CTransactionRef tx;
        uint256 block_hash;
        std::vector<uint256> merkle_branch;
        int32_t index{0};

        SERIALIZE_METHODS(LegacyMerkleTx, obj) { READWRITE(obj.tx, obj.block_hash, obj.merkle_branch, obj.index); }
    };

public:
    CTransactionRef tx;
    // Annotations ("comment", "to", "replaced_by_txid", ...). The keys
    // "fromaccount", "n", "timesmart" and "spent" exist only on disk.
    mapValue_t mapValue;
    std::vector<std::pair<std::string, std::string>> vOrderForm;
    unsigned int nTimeReceived{0};
    // Smart display time; 0 means unset.
    unsigned int nTimeSmart{0};
    // Position in the wallet's transaction order; -1 means unset.
    int64_t nOrderPos{-1};
    TxState m_state;
    // Mempool transactions that conflict with this one or an in-wallet
    // ancestor.
    std::set<Txid> m_mempool_conflicts;
    // A version-3 child of this unconfirmed transaction in the mempool.
    std::optional<Txid> m_truc_child_in_mempool;
    // The record's own entry in its wallet's order index; valid once the
    // wallet has indexed it.
    TxOrderIndex::iterator m_order_entry{};

    // Filled by read-only balance queries; cleared by ResetCaches.
    enum AmountType { DEBIT = 0, CREDIT = 1 };
    mutable std::array<CachableAmount, 2> m_cached_amounts;
    mutable bool m_cache_empty{true};
    mutable bool m_change_cached{false};
    mutable CAmount m_cached_change{0};
    mutable std::optional<bool> m_cached_spends_from_wallet;

    CWalletTx(CTransactionRef arg, const TxState& state) : tx{std::move(arg)}, m_state{state} {}

    bool InMempool() const { return std::holds_alternative<TxStateInMempool>(m_state); }
    bool isConfirmed() const { return std::holds_alternative<TxStateConfirmed>(m_state); }
    bool isBlockConflicted() const { return std::holds_alternative<TxStateBlockConflicted>(m_state); }
    bool isInactive() const { return std::holds_alternative<TxStateInactive>(m_state); }
    bool isUnrecognized() const { return std::holds_alternative<TxStateUnrecognized>(m_state); }
    bool isAbandoned() const
    {
        const auto* inactive{std::get_if<TxStateInactive>(&m_state)};
        return inactive && inactive->abandoned;
    }
    bool IsCoinBase() const { return tx->IsCoinBase(); }

    int64_t GetDisplayTime() const { return nTimeSmart != 0 ? nTimeSmart : nTimeReceived; }
    bool MatchesIgnoringSignatures(const CWalletTx& other) const;
    // Copies every field, the order entry and the caches included.
    void AssignFrom(const CWalletTx& other);
    void ResetCaches() const;
    // What the wallet received from this transaction and what it sent, with
    // the fee when it spends from the wallet (negative when a foreign input
    // pays more than the outputs take). Takes the wallet lock.
    void GetAmounts(const CWallet& wallet, std::vector<OutputEntry>& received, std::vector<OutputEntry>& sent,
                    CAmount& fee, bool include_change) const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        mapValue_t map_value_copy{mapValue};
        map_value_copy["fromaccount"] = "";
        if (nOrderPos != -1) map_value_copy["n"] = util::ToString(nOrderPos);
        if (nTimeSmart != 0) map_value_copy["timesmart"] = tinyformat::format("%u", nTimeSmart);

        const std::vector<uint256> unused_hashes;
        const std::vector<LegacyMerkleTx> unused_prev;
        const uint32_t unused_time{0};
        const uint8_t unused_flag{0};
        s << TX_SER_WITH_WITNESS(tx) << TxStateSerializedBlockHash(m_state) << unused_hashes
          << static_cast<int32_t>(TxStateSerializedIndex(m_state)) << TX_SER_WITH_WITNESS(unused_prev)
          << map_value_copy << vOrderForm << unused_time << nTimeReceived << unused_flag << unused_flag;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        mapValue.clear();
        vOrderForm.clear();
        nTimeReceived = 0;
        nTimeSmart = 0;
        nOrderPos = -1;
        m_change_cached = false;
        m_cached_change = 0;

        uint256 block_hash;
        std::vector<uint256> unused_hashes;
        int32_t index{0};
        std::vector<LegacyMerkleTx> unused_prev;
        uint32_t unused_time{0};
        uint8_t unused_flag{0};
        s >> TX_SER_WITH_WITNESS(tx) >> block_hash >> unused_hashes >> index >> TX_SER_WITH_WITNESS(unused_prev);

        // The annotations as a map would read, the first of a repeated key
        // kept; the keys that exist only on disk never enter mapValue.
        std::optional<std::string> order_text;
        std::optional<std::string> smart_text;
        const auto count{static_cast<uint32_t>(ReadCompactSize(s))};
        for (uint32_t i = 0; i < count; ++i) {
            std::string key;
            std::string value;
            s >> key >> value;
            if (key == "n") {
                if (!order_text) order_text = std::move(value);
            } else if (key == "timesmart") {
                if (!smart_text) smart_text = std::move(value);
            } else if (key != "fromaccount" && key != "spent") {
                mapValue.emplace_hint(mapValue.end(), std::move(key), std::move(value));
            }
        }
        s >> vOrderForm >> unused_time >> nTimeReceived >> unused_flag >> unused_flag;

        m_state = TxStateInterpretSerialized(block_hash, index);
        if (order_text) nOrderPos = LocaleIndependentAtoi<int64_t>(*order_text);
        if (smart_text) nTimeSmart = static_cast<unsigned int>(LocaleIndependentAtoi<int64_t>(*smart_text));
    }

    const Txid& GetHash() const { return tx->GetHash(); }
};

} // namespace wallet

#endif // VELTRIX_WALLET_TRANSACTION_H
