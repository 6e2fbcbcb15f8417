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

#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <tinyformat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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

using mapValue_t = std::map<std::string, std::string>;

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

    CWalletTx(CTransactionRef arg, const TxState& state) : tx{std::move(arg)}, m_state{state} {}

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

        uint256 block_hash;
        std::vector<uint256> unused_hashes;
        int32_t index{0};
        std::vector<LegacyMerkleTx> unused_prev;
        uint32_t unused_time{0};
        uint8_t unused_flag{0};
        s >> TX_SER_WITH_WITNESS(tx) >> block_hash >> unused_hashes >> index >> TX_SER_WITH_WITNESS(unused_prev) >>
            mapValue >> vOrderForm >> unused_time >> nTimeReceived >> unused_flag >> unused_flag;

        m_state = TxStateInterpretSerialized(block_hash, index);

        const auto n_it{mapValue.find("n")};
        nOrderPos = n_it == mapValue.end() ? -1 : LocaleIndependentAtoi<int64_t>(n_it->second);
        const auto smart_it{mapValue.find("timesmart")};
        if (smart_it != mapValue.end()) {
            nTimeSmart = static_cast<unsigned int>(LocaleIndependentAtoi<int64_t>(smart_it->second));
        }
        for (const char* key : {"fromaccount", "spent", "n", "timesmart"}) mapValue.erase(key);
    }

    const Txid& GetHash() const { return tx->GetHash(); }
};

} // namespace wallet

#endif // VELTRIX_WALLET_TRANSACTION_H
