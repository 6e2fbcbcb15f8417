/*
 * Simulates block building over a private copy of the transactions, so that what stays unmined at
 * a target fee rate shows how much fee is missing. Both constructors fill a map of entries, a
 * vector of iterators into it for sorting, and for each entry a list of iterators to its
 * descendants. BuildMockTemplate drains these one ancestor package at a time, and the descendant
 * lists let it lower the ancestor totals of the entries that remain. The bump fee methods then
 * read the remainder, so a calculator gives one result and is spent.
 */
#include <node/mini_miner.h>

#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/overflow.h>

#include <algorithm>

namespace node {

// Settles at zero the outpoints that need no bump, copies the clusters of the rest, then links
// descendants. The pool lock is held throughout because the pool iterators are used until the end.
MiniMiner::MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints)
{
    LOCK(mempool.m_pool_mutex);
    for (const COutPoint& outpoint : outpoints) {
        if (!mempool.exists(outpoint.hash)) {
            // Confirmed, or unknown to the node: nothing left to pay for.
            m_bump_fees.emplace(outpoint, 0);
            continue;
        }
        // Outpoints are grouped by the transaction that created them, and a repeated outpoint is
        // kept once.
        auto& requested{m_requested_outpoints_by_txid[outpoint.hash]};
        if (std::find(requested.begin(), requested.end(), outpoint) == requested.end()) requested.push_back(outpoint);
        if (const CTxMemPoolEntry* spender{mempool.GetConflictTx(outpoint)}) {
            // The caller replaces the spender, and with it its descendants.
            CTxMemPool::EntrySet descendants;
            mempool.CalculateDescendants(*spender, descendants);
            for (const auto& it : descendants) m_to_be_replaced.insert(it->GetTx().GetHash());
        }
    }
    // The calculator stays ready here: with no entries to mine, CalculateBumpFees just returns the
    // zeros recorded above.
    if (m_requested_outpoints_by_txid.empty()) return;

    std::vector<Txid> txids;
    txids.reserve(m_requested_outpoints_by_txid.size());
    for (const auto& [txid, _] : m_requested_outpoints_by_txid) txids.push_back(txid);
    const std::vector<CTxMemPool::txiter> cluster{mempool.CollectClusters(txids)};
    if (cluster.empty()) {
        m_ready_to_calculate = false;
        return;
    }

    for (const auto& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (!m_to_be_replaced.contains(txid)) {
            // The pool's ancestor totals need no correction for replaced transactions. Had an
            // ancestor been marked for replacement, this transaction would be marked too, as a
            // descendant of the same spender.
            const auto ancestors{mempool.CalculateAncestorData(*it)};
            auto [entry, _] = m_entries_by_txid.emplace(
                txid, MiniMinerEntry{it->GetModifiedFee(), ancestors.fees, it->GetVirtualSize(),
                                     static_cast<int64_t>(ancestors.size), it->GetSharedTx()});
            // Map iterators stay valid while other elements are inserted or erased, so they can
            // serve as handles in the vector and the descendant lists.
            m_entries.push_back(entry);
        } else if (auto requested{m_requested_outpoints_by_txid.find(txid)}; requested != m_requested_outpoints_by_txid.end()) {
            // These outputs go away with the replacement.
            for (const COutPoint& outpoint : requested->second) m_bump_fees.emplace(outpoint, 0);
            m_requested_outpoints_by_txid.erase(requested);
        }
    }

    // This needs a second pass, because a descendant may come later in the cluster than its
    // ancestor and have no entry yet during the first.
    for (const auto& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (m_to_be_replaced.contains(txid)) continue;
        CTxMemPool::EntrySet descendants;
        mempool.CalculateDescendants(it, descendants);
        auto& cached{m_descendant_set_by_txid[txid]};
        for (const auto& desc : descendants) {
            const Txid& desc_txid{desc->GetTx().GetHash()};
            if (m_to_be_replaced.contains(desc_txid)) continue;
            auto entry{m_entries_by_txid.find(desc_txid)};
            if (Assume(entry != m_entries_by_txid.end())) cached.push_back(entry);
        }
    }
}

// Requires a non-empty descendant set for every entry, and an entry for every txid named in those
// sets; otherwise the calculator is left not ready. No outpoints are requested this way, so
// CalculateBumpFees has none to report.
MiniMiner::MiniMiner(const std::vector<MiniMinerEntry>& manual_entries,
                     const std::map<Txid, std::set<Txid>>& descendant_caches)
{
    for (const MiniMinerEntry& entry : manual_entries) {
        const Txid& txid{entry.GetTx().GetHash()};
        auto cache{descendant_caches.find(txid)};
        if (cache == descendant_caches.end() || cache->second.empty()) {
            m_ready_to_calculate = false;
            return;
        }
        auto [it, inserted] = m_entries_by_txid.emplace(txid, entry);
        if (inserted) m_entries.push_back(it);
    }
    for (const auto& [txid, descendants] : descendant_caches) {
        auto& cached{m_descendant_set_by_txid[txid]};
        for (const Txid& desc : descendants) {
            auto it{m_entries_by_txid.find(desc)};
            if (it == m_entries_by_txid.end()) {
                m_ready_to_calculate = false;
                return;
            }
            cached.push_back(it);
        }
    }
}

namespace {

// The lower of an entry's own and ancestor rates, by cross products; on a
// tie between the two the larger size stands for the entry.
struct Score {
    CAmount fee;
    int64_t size;
};

// Rating by the lower rate stops a poor child from riding on rich parents. With 200 fee on 200 vB
// of its own and 1200 on 600 with ancestors, own is 120000 and anc 240000, so the score is 200
// over 200. The products are 128-bit because fee times size can exceed 64 bits.
template <typename Iter>
Score ScoreOf(const Iter& it)
{
    const auto& e{it->second};
    const __int128 own{static_cast<__int128>(e.GetModifiedFee()) * e.GetSizeWithAncestors()};
    const __int128 anc{static_cast<__int128>(e.GetModFeesWithAncestors()) * e.GetTxSize()};
    if (own < anc) return {e.GetModifiedFee(), e.GetTxSize()};
    if (anc < own) return {e.GetModFeesWithAncestors(), e.GetSizeWithAncestors()};
    return {e.GetModifiedFee(), std::max(e.GetTxSize(), e.GetSizeWithAncestors())};
}

} // namespace

// Collects the entry and its ancestors still in the map by following inputs. Parents without an
// entry, such as those mined in an earlier step, are passed over, and the insert result keeps a
// parent shared by two children from being expanded twice.
std::set<MiniMiner::EntryIter, MiniMiner::IterByTxid> MiniMiner::AncestorPackage(EntryIter entry)
{
    std::set<EntryIter, IterByTxid> package{entry};
    std::set<EntryIter, IterByTxid> to_expand{entry};
    while (!to_expand.empty()) {
        const EntryIter next{*to_expand.begin()};
        to_expand.erase(to_expand.begin());
        for (const CTxIn& in : next->second.GetTx().vin) {
            auto parent{m_entries_by_txid.find(in.prevout.hash)};
            if (parent == m_entries_by_txid.end()) continue;
            if (package.insert(parent).second) to_expand.insert(parent);
        }
    }
    return package;
}

// Expects a complete package, as AncestorPackage returns it. If a parent of 200 vB and fee 100 is
// mined, a child counted at 500 vB and 700 with ancestors drops to 300 vB and 600.
void MiniMiner::DeleteAncestorPackage(const std::set<EntryIter, IterByTxid>& ancestors)
{
    for (const EntryIter& anc : ancestors) {
        m_in_block.insert(anc->first);
        m_total_fees += anc->second.GetModifiedFee();
        m_total_vsize += anc->second.GetTxSize();
        for (EntryIter& desc : m_descendant_set_by_txid[anc->first]) {
            desc->second.UpdateAncestorState(-anc->second.GetTxSize(), -anc->second.GetModifiedFee());
        }
    }
    // Erasing waits until all totals are updated, since the descendant lists may point at other
    // package members. Lists naming an erased entry belong to its ancestors, which are in the
    // package and go as well. The map entry goes last because the lines before it still read
    // through the iterator.
    for (const EntryIter& anc : ancestors) {
        m_descendant_set_by_txid.erase(anc->first);
        m_entries.erase(std::remove(m_entries.begin(), m_entries.end(), anc), m_entries.end());
        m_entries_by_txid.erase(anc);
    }
}

// Each round mines the best entry with its remaining ancestors. Without a target it runs until no
// entry is left.
void MiniMiner::BuildMockTemplate(std::optional<CFeeRate> target_feerate)
{
    uint32_t step{0};
    while (!m_entries.empty()) {
        // Sorted afresh each round, because removing a package changes the ancestor totals of its
        // descendants.
        std::sort(m_entries.begin(), m_entries.end(), [](const EntryIter& a, const EntryIter& b) {
            const Score sa{ScoreOf(a)};
            const Score sb{ScoreOf(b)};
            const __int128 left{static_cast<__int128>(sa.fee) * sb.size};
            const __int128 right{static_cast<__int128>(sb.fee) * sa.size};
            if (left != right) return left > right;
            if (sa.size != sb.size) return sa.size < sb.size;
            // Txids are unique in the map, so the order is strict and does not depend on how the
            // entries arrived.
            return a->first < b->first;
        });
        const EntryIter best{m_entries.front()};
        if (target_feerate) {
            const int32_t size{static_cast<int32_t>(best->second.GetSizeWithAncestors())};
            // A package that pays exactly the target is still mined. The test looks at the
            // ancestor rate alone, while the sort uses the lower of both rates.
            if (best->second.GetModFeesWithAncestors() < target_feerate->GetFee(size)) break;
        }
        const auto package{AncestorPackage(best)};
        // The txids must be read before the deletion, which invalidates these iterators.
        for (const EntryIter& member : package) m_inclusion_order.emplace(member->first, step);
        DeleteAncestorPackage(package);
        ++step;
    }
    // The entries are consumed and their totals changed, so a second calculation on this object is
    // refused.
    m_ready_to_calculate = false;
}

std::map<Txid, uint32_t> MiniMiner::Linearize()
{
    BuildMockTemplate(std::nullopt);
    return m_inclusion_order;
}

std::map<COutPoint, CAmount> MiniMiner::CalculateBumpFees(const CFeeRate& target_feerate)
{
    if (!m_ready_to_calculate) return {};
    BuildMockTemplate(target_feerate);
    for (const Txid& txid : m_in_block) {
        auto requested{m_requested_outpoints_by_txid.find(txid)};
        if (requested == m_requested_outpoints_by_txid.end()) continue;
        // Their packages reach the target already.
        for (const COutPoint& outpoint : requested->second) m_bump_fees.emplace(outpoint, 0);
        m_requested_outpoints_by_txid.erase(requested);
    }
    for (const auto& [txid, outpoints] : m_requested_outpoints_by_txid) {
        auto it{m_entries_by_txid.find(txid)};
        if (it == m_entries_by_txid.end()) continue;
        const MiniMinerEntry& e{it->second};
        // Both alone and with what is left of its ancestors.
        // A prioritisation can take a modified fee to the 64-bit minimum.
        const CAmount with_ancestors{SaturatingSub(target_feerate.GetFee(static_cast<int32_t>(e.GetSizeWithAncestors())),
                                                   e.GetModFeesWithAncestors())};
        // An entry can be left behind for its own low rate although its ancestors pay well, hence
        // the larger of the two gaps. At 10 per vB, a 300 vB transaction paying 1500, or 1700 over
        // 500 vB with its parent, lacks 1500 alone and 3300 with the parent, so the bump is 3300.
        const CAmount alone{SaturatingSub(target_feerate.GetFee(static_cast<int32_t>(e.GetTxSize())), e.GetModifiedFee())};
        const CAmount bump{std::max(with_ancestors, alone)};
        // Outputs of one transaction all get the same full bump, so adding up the map would count
        // it more than once.
        for (const COutPoint& outpoint : outpoints) m_bump_fees.emplace(outpoint, bump);
    }
    return m_bump_fees;
}

std::optional<CAmount> MiniMiner::CalculateTotalBumpFees(const CFeeRate& target_feerate)
{
    const std::optional<UnminedTotals> totals{CalculateUnminedTotals(target_feerate)};
    if (!totals) return std::nullopt;
    return totals->BumpFee(target_feerate);
}

// Takes the union of the unmined ancestors. At 10 per vB, two 100 vB children paying 500 each on
// one 200 vB parent paying 200 lack 2300 apiece, but together they are 400 vB paying 1200 and lack
// only 2800.
std::optional<MiniMiner::UnminedTotals> MiniMiner::CalculateUnminedTotals(const CFeeRate& target_feerate)
{
    if (!m_ready_to_calculate) return std::nullopt;
    BuildMockTemplate(target_feerate);
    std::set<EntryIter, IterByTxid> to_process;
    std::set<EntryIter, IterByTxid> ancestors;
    for (const auto& [txid, _] : m_requested_outpoints_by_txid) {
        if (m_in_block.contains(txid)) continue;
        auto it{m_entries_by_txid.find(txid)};
        if (it == m_entries_by_txid.end()) continue;
        to_process.insert(it);
        ancestors.insert(it);
    }
    std::set<EntryIter, IterByTxid> expanded;
    while (!to_process.empty()) {
        const EntryIter next{*to_process.begin()};
        for (const CTxIn& in : next->second.GetTx().vin) {
            auto parent{m_entries_by_txid.find(in.prevout.hash)};
            if (parent == m_entries_by_txid.end()) continue;
            ancestors.insert(parent);
            // An entry already expanded is not queued again, so a parent shared by several
            // children is walked once.
            if (!expanded.contains(parent)) to_process.insert(parent);
        }
        expanded.insert(next);
        to_process.erase(next);
    }
    UnminedTotals totals;
    for (const EntryIter& it : ancestors) {
        totals.vsize += it->second.GetTxSize();
        totals.fees = SaturatingAdd(totals.fees, it->second.GetModifiedFee());
    }
    return totals;
}

} // namespace node
