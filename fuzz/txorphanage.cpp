// The orphanage under arbitrary operation sequences from a handful of peers,
// over transactions that spend each other's outputs, with small limits (the
// latency limit may be below the number of peers): no crash, the invariant
// check after every step, and every answer consistent with the others.
#include <node/txorphanage.h>

#include <policy/feerate.h>
#include <primitives/block.h>
#include <random.h>

#include "../test/lib/rawtx.h"
#include "fuzz.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

// Runs up to 400 steps on one orphanage whose latency limit and per-peer allowance come from the
// input. Where a call reports success or returns a transaction, the expected answer is worked out
// from queries made just before it, so those queries must stay ahead of the call. The list of
// transactions only grows, which lets an orphan that was removed or evicted be offered again. The
// size limits are checked after each step, whichever operation ran.
void Require(bool ok)
{
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const uint32_t latency_limit{in.IntegralInRange<uint32_t>(0, 40)};
    const int64_t per_peer{in.IntegralInRange<int64_t>(1, 20000)};
    auto orphanage{node::CreateTxOrphanage(latency_limit, per_peer)};
    FastRandomContext rng{true};

    std::vector<CTransactionRef> pool;
    uint64_t fake{0};
    // A new transaction spending earlier ones' outputs or unknown coins.
    const auto make_tx = [&]() {
        const uint32_t n_in{in.IntegralInRange<uint32_t>(1, 22)};
        std::vector<COutPoint> prevouts;
        for (uint32_t i = 0; i < n_in; ++i) {
            // With an empty pool the first transaction can spend only unknown coins; later ones
            // may chain onto any earlier one.
            if (!pool.empty() && in.Bool()) {
                const auto& parent{pool[in.IntegralInRange<size_t>(0, pool.size() - 1)]};
                prevouts.emplace_back(parent->GetHash(), in.IntegralInRange<uint32_t>(0, uint32_t(parent->vout.size() - 1)));
            } else {
                prevouts.emplace_back(testlib::FakeTxid(++fake), 0);
            }
        }
        auto mtx{testlib::ShapedTx(prevouts, in.IntegralInRange<uint32_t>(1, 3))};
        static constexpr int64_t kWeights[]{0, 2000, 6000, 400000, 400001};
        const int64_t weight{kWeights[in.IntegralInRange<size_t>(0, std::size(kWeights) - 1)]};
        // 0 keeps the weight the shape happens to have. When WithWeight yields nothing for the
        // requested weight, the transaction is used as it was built.
        if (weight != 0) {
            if (auto tx{testlib::WithWeight(mtx, weight)}) return *tx;
        }
        return testlib::ToRef(mtx);
    };
    const auto pick_tx = [&]() -> CTransactionRef {
        if (pool.empty() || in.IntegralInRange<uint8_t>(0, 3) == 0) {
            pool.push_back(make_tx());
            return pool.back();
        }
        return pool[in.IntegralInRange<size_t>(0, pool.size() - 1)];
    };
    const auto pick_peer = [&]() { return NodeId{in.IntegralInRange<uint8_t>(0, 7)}; };

    int steps{0};
    while (!in.empty() && steps++ < 400) {
        switch (in.IntegralInRange<uint8_t>(0, 9)) {
        case 0: {
            const auto tx{pick_tx()};
            const NodeId peer{pick_peer()};
            const bool was_stored{orphanage->ContainsTx(tx->GetWitnessHash())};
            const bool had{orphanage->ContainsAnnouncement(tx->GetWitnessHash(), peer)};
            const bool added{orphanage->AddTx(tx, peer)};
            const bool too_heavy{GetTransactionWeight(*tx) > node::MAX_ORPHAN_TX_WEIGHT};
            // True means newly stored, not newly announced: a second peer offering a stored orphan
            // gets false, even if it becomes an announcer.
            Require(added == (!was_stored && !too_heavy));
            // A transaction that is too heavy, or one this peer already announced, must leave the
            // peer's announcement as it was. For a new announcement within the weight limit no
            // outcome is demanded here.
            if (too_heavy || had) Require(orphanage->ContainsAnnouncement(tx->GetWitnessHash(), peer) == had);
            break;
        }
        case 1: {
            const auto tx{pick_tx()};
            const NodeId peer{pick_peer()};
            const bool stored{orphanage->ContainsTx(tx->GetWitnessHash())};
            const bool had{orphanage->ContainsAnnouncement(tx->GetWitnessHash(), peer)};
            // An announcer can join only an orphan that is stored, and only once; a repeat must
            // return false.
            Require(orphanage->AddAnnouncer(tx->GetWitnessHash(), peer) == (stored && !had));
            break;
        }
        case 2: {
            const auto tx{pick_tx()};
            const bool stored{orphanage->ContainsTx(tx->GetWitnessHash())};
            // Removal names no peer, so it drops the orphan for all its announcers at once.
            Require(orphanage->RemoveTx(tx->GetWitnessHash()) == stored);
            Require(!orphanage->ContainsTx(tx->GetWitnessHash()));
            break;
        }
        case 3: {
            const NodeId peer{pick_peer()};
            orphanage->EraseForPeer(peer);
            Require(orphanage->AnnouncementsByPeer(peer) == 0 && orphanage->UsageByPeer(peer) == 0);
            break;
        }
        case 4: {
            CBlock block;
            const uint8_t n{in.IntegralInRange<uint8_t>(0, 4)};
            for (uint8_t i = 0; i < n; ++i) block.vtx.push_back(pick_tx());
            orphanage->EraseForBlock(block);
            // Nothing left spends what the block spent.
            std::set<COutPoint> spent;
            for (const auto& tx : block.vtx) {
                for (const auto& txin : tx->vin) spent.insert(txin.prevout);
            }
            // An orphan that is itself in the block spends the same outputs as its block copy, so
            // this check also requires the block's own transactions to be gone.
            for (const auto& entry : orphanage->ListOrphans()) {
                for (const auto& txin : entry.tx->vin) Require(!spent.contains(txin.prevout));
            }
            break;
        }
        case 5: {
            const auto parent{pick_tx()};
            for (const auto& [wtxid, peer] : orphanage->AddChildrenToWorkSet(*parent, rng)) {
                Require(orphanage->ContainsAnnouncement(wtxid, peer));
                // The work must be visible as soon as the call returns, for the same peer the pair
                // names.
                Require(orphanage->HasWorkForPeer(peer));
            }
            break;
        }
        case 6: {
            const NodeId peer{pick_peer()};
            const bool had_work{orphanage->HasWorkForPeer(peer)};
            const auto tx{orphanage->TakeTxToReconsider(peer)};
            Require((tx != nullptr) == had_work);
            // Taking a transaction to reconsider uses up the work but not the orphan, which stays
            // stored and announced by this peer.
            if (tx) Require(orphanage->ContainsAnnouncement(tx->GetWitnessHash(), peer));
            break;
        }
        case 7: {
            const auto parent{pick_tx()};
            const NodeId peer{pick_peer()};
            std::set<Wtxid> seen;
            for (const auto& child : orphanage->ListChildrenFromPeer(parent, peer)) {
                // A child that spends outputs 0 and 1 of the parent matches twice but must be
                // listed once.
                Require(seen.insert(child->GetWitnessHash()).second);
                Require(orphanage->ContainsAnnouncement(child->GetWitnessHash(), peer));
                Require(std::any_of(child->vin.begin(), child->vin.end(), [&](const CTxIn& txin) { return txin.prevout.hash == parent->GetHash(); }));
            }
            break;
        }
        case 8: {
            const auto tx{pick_tx()};
            const auto found{orphanage->FindTx(tx->GetWitnessHash())};
            // Both lookups go by witness hash and must agree on whether the orphan is stored.
            Require((found != nullptr) == orphanage->ContainsTx(tx->GetWitnessHash()));
            if (found) Require(found->GetWitnessHash() == tx->GetWitnessHash());
            break;
        }
        default: {
            const auto list{orphanage->ListOrphans()};
            Require(list.size() == orphanage->CountUniqueOrphans());
            size_t announcements{0};
            // An orphan counts once as unique but once per announcer in the total: three orphans
            // with 1, 2 and 1 announcers give 3 and 4.
            for (const auto& entry : list) announcements += entry.announcers.size();
            Require(announcements == orphanage->TotalAnnouncements());
            break;
        }
        }
        orphanage->CheckInvariants();
        // No separate trimming call is made, so an operation that goes over a global limit must
        // evict before it returns.
        Require(orphanage->TotalOrphanLatencyScore() <= orphanage->GlobalLatencyLimit());
        Require(orphanage->TotalOrphanUsage() <= orphanage->GlobalUsageLimit());
        // Must hold even for a global limit of 0, or one below the number of peers, where an even
        // share such as 5 / 8 would round down to 0.
        Require(orphanage->PeerLatencyLimit() >= 1);
    }
    return 0;
}
