// CoinStatsIndex: the UTXO set statistics after every block of the indexed
// chain (MuHash digest, output count, bogo size, amount and where the coins
// came from and went), so gettxoutsetinfo reads one record instead of
// scanning the coins database.
//
// Records: 't' + big-endian height -> (block hash, DBVal), 's' + block hash ->
// DBVal for blocks rewound away, 'M' -> the running MuHash3072 as of the last
// commit (committed with the locator).
// Thread-safety: the running state belongs to whichever thread drives the
// index; LookUpStats only reads the database and may run anywhere.
#ifndef VELTRIX_INDEX_COINSTATSINDEX_H
#define VELTRIX_INDEX_COINSTATSINDEX_H

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <index/base.h>
#include <kernel/coinstats.h>

#include <memory>
#include <optional>

static constexpr bool DEFAULT_COINSTATSINDEX{false};

namespace coinstatsindex {
// The 192-byte record of one block; every field cumulative from genesis.
struct DBVal {
    uint256 muhash{};
    uint64_t transaction_output_count{0};
    uint64_t bogo_size{0};
    CAmount total_amount{0};
    CAmount total_subsidy{0};
    arith_uint256 total_prevout_spent_amount{0};
    arith_uint256 total_new_outputs_ex_coinbase_amount{0};
    arith_uint256 total_coinbase_amount{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_bip30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << muhash << transaction_output_count << bogo_size << total_amount << total_subsidy
          << ArithToUint256(total_prevout_spent_amount) << ArithToUint256(total_new_outputs_ex_coinbase_amount)
          << ArithToUint256(total_coinbase_amount) << total_unspendables_genesis_block << total_unspendables_bip30
          << total_unspendables_scripts << total_unspendables_unclaimed_rewards;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint256 prevout, new_outputs, coinbase;
        s >> muhash >> transaction_output_count >> bogo_size >> total_amount >> total_subsidy >> prevout >>
            new_outputs >> coinbase >> total_unspendables_genesis_block >> total_unspendables_bip30 >>
            total_unspendables_scripts >> total_unspendables_unclaimed_rewards;
        total_prevout_spent_amount = UintToArith256(prevout);
        total_new_outputs_ex_coinbase_amount = UintToArith256(new_outputs);
        total_coinbase_amount = UintToArith256(coinbase);
    }
};
} // namespace coinstatsindex

class CoinStatsIndex : public BaseIndex
{
private:
    std::unique_ptr<BaseIndex::IndexDB> m_db;

    MuHash3072 m_muhash;
    // The running totals: the DBVal fields after muhash.
    coinstatsindex::DBVal m_totals;
    uint256 m_last_block_hash;

    bool AllowPrune() const override { return true; }
    bool RevertBlock(const interfaces::BlockInfo& block);

protected:
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    BaseIndex::IndexDB& GetDB() const override { return *m_db; }

public:
    CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~CoinStatsIndex() override;

    // The statistics after block_index, or nothing without a record.
    std::optional<kernel::CCoinsStats> LookUpStats(const CBlockIndex& block_index) const;

    IndexOptions CustomOptions() override
    {
        return {.connect_undo_data = true, .disconnect_data = true, .disconnect_undo_data = true};
    }
};

extern std::unique_ptr<CoinStatsIndex> g_coin_statistics_index;

#endif // VELTRIX_INDEX_COINSTATSINDEX_H
