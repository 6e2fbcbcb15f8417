// The download manager under arbitrary operation sequences from a handful of
// peers, over transactions (with and without witness) that spend each
// other's outputs, with validation results of every kind and a clock that
// may step back: the tracker's and the orphanage's invariant checks after
// every step, no request for what we already have, packages that pair a
// parent with the same peer's orphan child, nothing left of a peer once it
// is gone, and nothing at all once every peer is.
#include <node/txdownloadman_impl.h>

#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <primitives/block.h>
#include <random.h>
#include <txmempool.h>
#include <util/time.h>
#include <util/translation.h>

#include "../test/lib/rawtx.h"
#include "fuzz.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Replays one input as up to 500 steps against a fresh download manager and aborts when an answer
// contradicts the manager's own state. Peers and transactions are picked from small sets, so later
// steps keep hitting what earlier ones announced, received or rejected. Most cases make one call
// and compare its result with queries made just before or after it; the two invariant checks then
// run whatever the case was. Time comes from one mocked clock that a step may move. At the end
// each peer id is disconnected, and only then must the manager as a whole be empty.
void Require(bool ok)
{
    // Unlike assert, abort stays in effect when NDEBUG is defined, so the checks survive a release
    // build.
    if (!ok) std::abort();
}

// Case 7 picks from this table by its size, so a kind added here is used at once.
// TX_MISSING_INPUTS and TX_RECONSIDERABLE have expectations of their own there.
constexpr TxValidationResult kResults[]{
    TxValidationResult::TX_CONSENSUS,        TxValidationResult::TX_INPUTS_NOT_STANDARD,
    TxValidationResult::TX_NOT_STANDARD,     TxValidationResult::TX_MISSING_INPUTS,
    TxValidationResult::TX_PREMATURE_SPEND,  TxValidationResult::TX_WITNESS_MUTATED,
    TxValidationResult::TX_WITNESS_STRIPPED, TxValidationResult::TX_CONFLICT,
    TxValidationResult::TX_MEMPOOL_POLICY,   TxValidationResult::TX_RECONSIDERABLE,
};

// Ids run from 0 to 7. pick_peer and the closing loop both depend on this bound, so no peer in use
// escapes the final disconnect.
constexpr NodeId kPeers{8};

// The parent is the package's first, the child spends it and waits in the
// orphanage as the peer's.
void CheckPackage(node::TxDownloadManagerImpl& dm, const node::PackageToValidate& package,
                  const CTransactionRef& parent, NodeId peer)
{
    // Comparing the references compares pointers: the package must hold the very object passed in,
    // not an equal copy.
    Require(package.m_txns.size() == 2 && package.m_txns[0] == parent);
    Require(package.m_senders[0] == peer && package.m_senders[1] == peer);
    const auto& child{package.m_txns[1]};
    // Inputs name their parent by txid, so the link is looked up by GetHash and not by the witness
    // hash.
    Require(std::any_of(child->vin.begin(), child->vin.end(),
                        [&](const CTxIn& txin) { return txin.prevout.hash == parent->GetHash(); }));
    // Being put in a package does not take the child out of the orphanage; it must still be there
    // under this peer.
    Require(dm.m_orphanage->ContainsAnnouncement(child->GetWitnessHash(), peer));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    // Created on the first run, shared by later ones and never deleted. This function adds nothing
    // to it: case 6 only tells the manager that a transaction was accepted.
    static CTxMemPool* const pool{[] {
        bilingual_str error;
        return new CTxMemPool(kernel::MemPoolOptions{}, error);
    }()};
    FastRandomContext rng{true};
    node::TxDownloadManagerImpl dm{{*pool, rng, /*m_deterministic_txrequest=*/in.Bool()}};

    // Time 0 would switch mocking off. 500 steps back of 5 seconds each take off only 2,500, so
    // the clock cannot get there.
    std::chrono::seconds clock{1'700'000'000};
    SetMockTime(clock);
    // Reads the variable that also feeds SetMockTime, so a time passed as an argument agrees with
    // the mocked clock.
    const auto now = [&] { return std::chrono::microseconds{clock}; };

    std::vector<CTransactionRef> txs;
    uint64_t fake{0};
    // Each input spends either an output of an earlier transaction or a made-up coin with a fresh
    // counter value. Inputs are not deduplicated, so two of them may name the same output.
    const auto make_tx = [&]() {
        const uint32_t n_in{in.IntegralInRange<uint32_t>(1, 4)};
        std::vector<COutPoint> prevouts;
        for (uint32_t i = 0; i < n_in; ++i) {
            if (!txs.empty() && in.Bool()) {
                const auto& parent{txs[in.IntegralInRange<size_t>(0, txs.size() - 1)]};
                // Needs a parent with at least one output, or the unsigned subtraction wraps.
                // Three outputs give indexes 0 to 2.
                const uint32_t last{uint32_t(parent->vout.size() - 1)};
                prevouts.emplace_back(parent->GetHash(), in.IntegralInRange<uint32_t>(0, last));
            } else {
                prevouts.emplace_back(testlib::FakeTxid(++fake), 0);
            }
        }
        auto mtx{testlib::ShapedTx(prevouts, in.IntegralInRange<uint32_t>(1, 3))};
        // A witness makes the witness hash differ from the txid; without one the two are equal.
        // Both sorts are needed to tell lookups by either id apart.
        if (in.Bool()) mtx.vin[0].scriptWitness.stack = {{in.Integral<uint8_t>()}};
        return testlib::ToRef(std::move(mtx));
    };
    // Makes a new transaction when the list is empty or the draw from 0 to 3 is 0, and otherwise
    // reuses one. It returns the reference by value, so later growth of the list cannot invalidate
    // it.
    const auto pick_tx = [&]() -> CTransactionRef {
        if (txs.empty() || in.IntegralInRange<uint8_t>(0, 3) == 0) {
            txs.push_back(make_tx());
            return txs.back();
        }
        return txs[in.IntegralInRange<size_t>(0, txs.size() - 1)];
    };
    // The return type is spelled out because the two branches return different hash types.
    const auto pick_gtxid = [&]() -> GenTxid {
        const auto tx{pick_tx()};
        if (in.Bool()) return tx->GetWitnessHash();
        return tx->GetHash();
    };
    const auto pick_peer = [&]() { return NodeId{in.IntegralInRange<uint8_t>(0, kPeers - 1)}; };

    int steps{0};
    while (!in.empty() && steps++ < 500) {
        switch (in.IntegralInRange<uint8_t>(0, 13)) {
        case 0: {
            const NodeId peer{pick_peer()};
            // A peer id is new to us only when nothing of it is left.
            if (!dm.m_peer_info.contains(peer)) dm.CheckIsEmpty(peer);
            // Also reached for a peer that is already connected, so repeated connects are covered.
            dm.ConnectedPeer(peer, {in.Bool(), in.Bool(), in.Bool()});
            break;
        }
        case 1: {
            const NodeId peer{pick_peer()};
            dm.DisconnectedPeer(peer);
            dm.CheckIsEmpty(peer);
            break;
        }
        case 2: {
            const NodeId peer{pick_peer()};
            const GenTxid gtxid{pick_gtxid()};
            const bool known{dm.m_peer_info.contains(peer)};
            const size_t before{dm.m_txrequest.Count(peer)};
            const bool have{dm.AddTxAnnouncement(peer, gtxid, now())};
            // An announcement from a peer that is not connected must leave its count of tracked
            // announcements unchanged.
            if (!known) Require(dm.m_txrequest.Count(peer) == before);
            if (!have) Require(!dm.AlreadyHaveTx(gtxid, /*include_reconsiderable=*/true));
            break;
        }
        case 3: {
            const NodeId peer{pick_peer()};
            for (const GenTxid& gtxid : dm.GetRequestsToSend(peer, now())) {
                // Reconsiderable rejects are left out of this test, so requesting one of those
                // again is allowed.
                Require(!dm.AlreadyHaveTx(gtxid, /*include_reconsiderable=*/false));
                Require(dm.m_peer_info.contains(peer));
            }
            break;
        }
        case 4: {
            std::vector<GenTxid> gtxids;
            // The ids are arbitrary, so a peer may report as not found something it was never
            // asked for.
            for (uint8_t i = in.IntegralInRange<uint8_t>(0, 3); i > 0; --i) gtxids.push_back(pick_gtxid());
            dm.ReceivedNotFound(pick_peer(), gtxids);
            break;
        }
        case 5: {
            const NodeId peer{pick_peer()};
            const auto tx{pick_tx()};
            const auto [validate, package]{dm.ReceivedTx(peer, tx)};
            // The manager may ask for the transaction alone, for a package, or for neither, but
            // not for both.
            Require(!(validate && package));
            if (validate) Require(!dm.AlreadyHaveTx(tx->GetWitnessHash(), /*include_reconsiderable=*/true));
            if (package) CheckPackage(dm, *package, tx, peer);
            break;
        }
        case 6: {
            const auto tx{pick_tx()};
            dm.MempoolAcceptedTx(tx);
            Require(!dm.m_orphanage->ContainsTx(tx->GetWitnessHash()));
            break;
        }
        case 7: {
            const NodeId peer{pick_peer()};
            const auto tx{pick_tx()};
            const auto result{kResults[in.IntegralInRange<size_t>(0, std::size(kResults) - 1)]};
            const bool first{in.Bool()};
            TxValidationState state;
            state.Invalid(result, "fuzz");
            const auto todo{dm.MempoolRejectedTx(tx, state, peer, first)};
            if (todo.m_package_to_validate) {
                // Only a first failure with a reconsiderable result may produce a package; a
                // repeated failure must not offer another.
                Require(result == TxValidationResult::TX_RECONSIDERABLE && first);
                CheckPackage(dm, *todo.m_package_to_validate, tx, peer);
            }
            for (const Txid& parent : todo.m_unique_parents) Require(!dm.AlreadyHaveTx(parent, false));
            // Missing inputs are the one reason to keep a rejected transaction as an orphan and to
            // name parents to fetch. After any other result no orphan copy may remain.
            if (result != TxValidationResult::TX_MISSING_INPUTS) {
                Require(!dm.m_orphanage->ContainsTx(tx->GetWitnessHash()));
                Require(todo.m_unique_parents.empty());
            }
            break;
        }
        case 8: {
            Package package;
            // The one or two transactions need not be related, and may be the same one twice.
            for (uint8_t i = in.IntegralInRange<uint8_t>(1, 2); i > 0; --i) package.push_back(pick_tx());
            dm.MempoolRejectedPackage(package);
            break;
        }
        case 9: {
            CBlock block;
            for (uint8_t i = in.IntegralInRange<uint8_t>(0, 3); i > 0; --i) block.vtx.push_back(pick_tx());
            dm.BlockConnected(block);
            for (const auto& tx : block.vtx) {
                // Confirmation must make the transaction known under both ids, whichever one a
                // peer announces later.
                Require(dm.AlreadyHaveTx(tx->GetHash(), false) && dm.AlreadyHaveTx(tx->GetWitnessHash(), false));
            }
            break;
        }
        case 10:
            dm.BlockDisconnected();
            break;
        case 11:
            dm.ActiveTipChange();
            break;
        case 12: {
            const NodeId peer{pick_peer()};
            // Has to be read before the next call, which may use up the work it reports.
            const bool more{dm.HaveMoreWork(peer)};
            const auto tx{dm.GetTxToReconsider(peer)};
            Require((tx != nullptr) == more);
            break;
        }
        default: {
            // Mostly forward, sometimes back.
            const int64_t step{in.IntegralInRange<int64_t>(-5, 70)};
            clock += std::chrono::seconds{step};
            SetMockTime(clock);
            break;
        }
        }
        dm.m_txrequest.CheckInvariants();
        dm.m_orphanage->CheckInvariants();
        for (const auto& [peer, info] : dm.m_peer_info) {
            if (!info.m_connection_info.m_relay_permissions) {
                // Peers with relay permissions are exempt from the cap, so the bound is checked
                // for the others only.
                Require(dm.m_txrequest.Count(peer) <= node::MAX_PEER_TX_ANNOUNCEMENTS);
            }
        }
    }

    for (NodeId peer = 0; peer < kPeers; ++peer) {
        dm.DisconnectedPeer(peer);
        dm.CheckIsEmpty(peer);
    }
    dm.CheckIsEmpty();
    // The mocked time is global and would outlive this run; 0 returns to the real clock.
    SetMockTime(0);
    return 0;
}
