// node::MiniMiner: the fee a wallet must add so that spending unconfirmed
// outputs reaches a target fee rate ("bump fee"). It copies the clusters of
// the transactions that created the outputs out of the mempool, mines
// ancestor packages in fee-rate order until the next one falls below the
// target, and reads the bump fees off what is left.
//
// One calculator serves one calculation. The mempool is read (under its
// lock) only while constructing; the calculations take no lock. A calculator
// belongs to the thread that made it.
#ifndef VELTRIX_NODE_MINI_MINER_H
#define VELTRIX_NODE_MINI_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/overflow.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class CTxMemPool;

namespace node {

class MiniMinerEntry
{
public:
    MiniMinerEntry(CAmount fee_self, CAmount fee_ancestor, int64_t vsize_self, int64_t vsize_ancestor,
                   const CTransactionRef& tx)
        : m_tx{tx}, m_vsize_individual{vsize_self}, m_vsize_with_ancestors{vsize_ancestor},
          m_fee_individual{fee_self}, m_fee_with_ancestors{fee_ancestor}
    {
    }

    CAmount GetModifiedFee() const { return m_fee_individual; }
    CAmount GetModFeesWithAncestors() const { return m_fee_with_ancestors; }
    int64_t GetTxSize() const { return m_vsize_individual; }
    int64_t GetSizeWithAncestors() const { return m_vsize_with_ancestors; }
    const CTransaction& GetTx() const { return *m_tx; }
    void UpdateAncestorState(int64_t vsize_change, CAmount fee_change)
    {
        m_vsize_with_ancestors += vsize_change;
        m_fee_with_ancestors += fee_change;
    }

private:
    const CTransactionRef m_tx;
    const int64_t m_vsize_individual;
    int64_t m_vsize_with_ancestors;
    const CAmount m_fee_individual;
    CAmount m_fee_with_ancestors;
};

class MiniMiner
{
public:
    MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints);
    // Without a mempool: each txid's descendant set includes the txid.
    MiniMiner(const std::vector<MiniMinerEntry>& manual_entries,
              const std::map<Txid, std::set<Txid>>& descendant_caches);

    bool IsReadyToCalculate() const { return m_ready_to_calculate; }

    void BuildMockTemplate(std::optional<CFeeRate> target_feerate);
    // Empty when not ready.
    std::map<COutPoint, CAmount> CalculateBumpFees(const CFeeRate& target_feerate);
    // Nothing when not ready. Shared ancestors count once.
    std::optional<CAmount> CalculateTotalBumpFees(const CFeeRate& target_feerate);
    // The own sizes and fees, added up, of the requested transactions and
    // their ancestors that the template at target leaves out: the total bump
    // fee is the target's fee for the size less the fees. Nothing when not
    // ready. The totals of calculators over separate clusters add up, where
    // their bump fees would not: each of those is rounded up.
    struct UnminedTotals {
        int64_t vsize{0};
        CAmount fees{0};
        CAmount BumpFee(const CFeeRate& target_feerate) const
        {
            return SaturatingSub(target_feerate.GetFee(static_cast<int32_t>(vsize)), fees);
        }
    };
    std::optional<UnminedTotals> CalculateUnminedTotals(const CFeeRate& target_feerate);
    // Txid to the step that mined it; packages share a step.
    std::map<Txid, uint32_t> Linearize();

    const std::set<Txid>& GetMockTemplateTxids() const { return m_in_block; }

private:
    using EntryMap = std::map<Txid, MiniMinerEntry>;
    using EntryIter = EntryMap::iterator;
    struct IterByTxid {
        bool operator()(const EntryIter& a, const EntryIter& b) const { return a->first < b->first; }
    };

    void DeleteAncestorPackage(const std::set<EntryIter, IterByTxid>& ancestors);
    std::set<EntryIter, IterByTxid> AncestorPackage(EntryIter entry);

    bool m_ready_to_calculate{true};
    std::set<Txid> m_to_be_replaced;
    std::map<Txid, std::vector<COutPoint>> m_requested_outpoints_by_txid;
    std::map<Txid, uint32_t> m_inclusion_order;
    std::map<COutPoint, CAmount> m_bump_fees;
    std::set<Txid> m_in_block;
    CAmount m_total_fees{0};
    int64_t m_total_vsize{0};
    EntryMap m_entries_by_txid;
    std::vector<EntryIter> m_entries;
    std::map<Txid, std::vector<EntryIter>> m_descendant_set_by_txid;
};

} // namespace node

#endif // VELTRIX_NODE_MINI_MINER_H
