// Mempool acceptance: single transactions, packages, and the pool's upkeep
// after blocks are disconnected. Everything runs under cs_main; acceptance
// holds the pool lock for the whole check and submission.
#include <validation.h>

#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <logging.h>
#include <policy/ephemeral_policy.h>
#include <policy/packages.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <policy/settings.h>
#include <policy/truc_policy.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/time.h>
#include <validationinterface.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <stdexcept>

namespace {

// The smallest serialized size without witness relayed: 64 bytes is the
// size of an inner Merkle node and is refused.
constexpr unsigned int MIN_STANDARD_TX_NONWITNESS_SIZE{65};
constexpr int64_t MAX_STANDARD_TX_SIGOPS_COST{16000};

// Set by tests only: the transaction whose consensus script check fails.
Mutex g_failing_consensus_check_mutex;
// An empty optional compares unequal to a txid, so while nothing is set ConsensusCheckMadeToFail
// returns false for whatever it is asked.
std::optional<Txid> g_failing_consensus_check;

bool ConsensusCheckMadeToFail(const Txid& txid)
{
    LOCK(g_failing_consensus_check_mutex);
    return g_failing_consensus_check == txid;
}

// One object serves one acceptance run. PreChecks collects coins, conflicts, fee and size into a
// Workspace and stages the entry in a shared change set. Replacement, limit and script checks then
// read both, and FinalizeSubpackage commits the change set to the pool. The per-attempt state has
// to be reset between attempts, or staged entries, totals and the replacement flag would leak from
// one into the next.
class MemPoolAccept
{
public:
    MemPoolAccept(CTxMemPool& mempool, Chainstate& active_chainstate)
        : m_pool(mempool), m_view(&m_empty_view, /*deterministic=*/true), m_pool_view(&active_chainstate.CoinsTip(), m_pool),
          m_active_chainstate(active_chainstate)
    {
    }

    // The factories fill this by position, so a field added, removed or moved here has to be
    // matched in all four of them; several neighbours are bool, and a swap would still compile.
    // The coin list is held by reference and must outlive the arguments.
    struct ATMPArgs {
        const CChainParams& m_chain_params;
        const int64_t m_entry_time;
        const bool m_ignore_limits;
        std::vector<COutPoint>& m_newly_cached_coins;
        const bool m_test_only;
        const bool m_replacement_allowed;
        const bool m_sibling_eviction_allowed;
        const bool m_part_of_package;
        const bool m_use_package_feerate;
        const std::optional<CFeeRate> m_max_feerate;

        static ATMPArgs ForSingleTransaction(const CChainParams& params, int64_t entry_time, bool ignore_limits,
                                             std::vector<COutPoint>& coins, bool test_only)
        {
            return ATMPArgs{params, entry_time, ignore_limits, coins, test_only, true, true, false, false, std::nullopt};
        }
        // A dry run over a group: replacement and sibling eviction are off, and as the package
        // feerate is not used, a transaction has to meet the minimum fee by itself.
        static ATMPArgs ForPackageTest(const CChainParams& params, int64_t entry_time, std::vector<COutPoint>& coins)
        {
            return ATMPArgs{params, entry_time, false, coins, true, false, false, false, false, std::nullopt};
        }
        // Turning on the package feerate makes PreChecks skip the per-transaction fee check and
        // leaves it to AcceptTransactionsTogether, which compares the group's totals. Sibling
        // eviction is off for the joint attempt, though the members' single attempts allow it.
        static ATMPArgs ForPackageSubmission(const CChainParams& params, int64_t entry_time, std::vector<COutPoint>& coins,
                                             std::optional<CFeeRate> max_feerate)
        {
            return ATMPArgs{params, entry_time, false, coins, false, true, false, true, true, max_feerate};
        }
        // Used when a package member is tried alone. It turns the package feerate off, so the
        // member must pay for itself, but keeps the package mark, which stops
        // AcceptSingleTransactionInternal from trimming the pool before the remaining members have
        // had their turn.
        static ATMPArgs ForTransactionInPackage(const ATMPArgs& package_args)
        {
            return ATMPArgs{package_args.m_chain_params, package_args.m_entry_time, false,
                            package_args.m_newly_cached_coins, package_args.m_test_only, true, true, true, false,
                            package_args.m_max_feerate};
        }
    };

    // The result is built before the reset, which drops whatever change set was staged but not
    // committed, as in a dry run or after a failed check.
    MempoolAcceptResult AcceptSingleTransactionAndReset(const CTransactionRef& ptx, ATMPArgs& args)
    {
        LOCK(m_pool.m_pool_mutex);
        MempoolAcceptResult result = AcceptSingleTransactionInternal(ptx, args);
        ResetSubpackageState();
        return result;
    }

    PackageMempoolAcceptResult AcceptPackageTest(const Package& package, ATMPArgs& args)
    {
        LOCK(m_pool.m_pool_mutex);
        PackageMempoolAcceptResult result = AcceptTransactionsTogether(package, args);
        ResetSubpackageState();
        return result;
    }

    PackageMempoolAcceptResult AcceptPackage(const Package& package, ATMPArgs& args);

private:
    // What the checks learn about one transaction. It keeps references to the caller's transaction
    // pointer and to the hash inside the transaction, so the vector of transactions must outlive
    // it and must not be reallocated meanwhile.
    struct Workspace {
        explicit Workspace(const CTransactionRef& ptx) : m_ptx(ptx), m_txid(ptx->GetHash()) {}
        std::set<Txid> m_conflicting_txids;
        CTxMemPool::EntrySet m_conflicting_entries;
        std::vector<CTxMemPool::txiter> m_pool_parents;
        // Points into the change set, so it must not be followed once FinalizeSubpackage has
        // committed and released that set.
        std::optional<CTxMemPool::txiter> m_staged_entry;
        bool m_evicts_sibling{false};
        int64_t m_virtual_size{0};
        CAmount m_base_fee{0};
        CAmount m_modified_fee{0};
        // Set by AcceptTransactionsTogether just before the script checks, and read by
        // StoreSuccess when the group is judged by its common feerate.
        CFeeRate m_package_feerate{0};
        const CTransactionRef& m_ptx;
        const Txid& m_txid;
        TxValidationState m_tx_state;
        // Passed to both script checks, so hashing done for the policy run can be used again by
        // the consensus run.
        PrecomputedTransactionData m_precomputed;
    };

    // State shared by the transactions judged together. They stage into one change set, so limits
    // and replacement are weighed for their joint effect on the pool and they are committed in one
    // step.
    struct SubpackageState {
        CAmount m_total_modified_fee{0};
        int64_t m_total_virtual_size{0};
        // Set by the first member with a conflict and kept until the reset, so a single
        // conflicting member sends the whole group through PackageRBFChecks.
        bool m_has_replacements{false};
        // Filled by FinalizeSubpackage, so it stays empty in a dry run even where the checks found
        // transactions to replace.
        std::list<CTransactionRef> m_replaced_txs;
        std::unique_ptr<CTxMemPool::ChangeSet> m_change_set;
        CAmount m_replaced_fee{0};
        size_t m_replaced_vsize{0};
    };

    MempoolAcceptResult AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args);
    PackageMempoolAcceptResult AcceptSubPackage(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args);
    PackageMempoolAcceptResult AcceptTransactionsTogether(const std::vector<CTransactionRef>& txns, ATMPArgs& args);
    bool PreChecks(ATMPArgs& args, Workspace& ws);
    bool CheckFeeRate(int64_t package_size, CAmount package_fee, TxValidationState& state);
    bool CheckReplacement(Workspace& ws);
    bool PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                          int64_t total_vsize, PackageValidationState& package_state);
    bool PolicyScriptChecks(const ATMPArgs& args, Workspace& ws);
    bool ConsensusScriptChecks(const ATMPArgs& args, Workspace& ws);
    bool SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                       std::map<Wtxid, MempoolAcceptResult>& results);
    void FinalizeSubpackage(const ATMPArgs& args);
    void SendAdded(const ATMPArgs& args, const Workspace& ws);
    // A group member's success result; the first one takes the replaced transactions.
    void StoreSuccess(const ATMPArgs& args, const Workspace& ws, const std::vector<Wtxid>& all_wtxids,
                      std::map<Wtxid, MempoolAcceptResult>& results);

    // The list of fetched outpoints has to be read before m_pool_view is reset. Coins that came
    // from the pool or from package members may stop existing after a trim or a failed attempt,
    // and a later lookup in m_view must not find them.
    void DropTemporaryCoins()
    {
        for (const COutPoint& outpoint : m_pool_view.GetFetchedOutpoints()) m_view.Uncache(outpoint);
        m_pool_view.Reset();
    }
    // Replacing the state destroys an uncommitted change set along with the totals and flags, so
    // the next attempt starts from zero.
    void ResetSubpackageState()
    {
        m_subpackage_state = SubpackageState{};
        DropTemporaryCoins();
    }

    CTxMemPool& m_pool;
    // Holds one run's input coins only: unsalted hashing saves the seeding.
    CCoinsViewCache m_view;
    // The backend m_view reads through while PreChecks fetches inputs: the chain's coins, the
    // pool's outputs and the temporary outputs of earlier package members. For the rest of the
    // time m_view sits on m_empty_view.
    CCoinsViewMemPool m_pool_view;
    CCoinsView m_empty_view;
    Chainstate& m_active_chainstate;
    SubpackageState m_subpackage_state;
};

// Runs the checks that need no scripts, roughly from cheap to costly, and fills the workspace on
// the way. On success the entry is staged in the change set but the pool itself is unchanged. On
// failure the reason is in the workspace's state, and an entry may already be staged, which is why
// callers reset afterwards.
bool MemPoolAccept::PreChecks(ATMPArgs& args, Workspace& ws)
{
    const CTransactionRef& ptx = ws.m_ptx;
    const CTransaction& tx = *ws.m_ptx;
    const Txid& hash = ws.m_txid;
    TxValidationState& state = ws.m_tx_state;
    const kernel::MemPoolOptions& opts = m_pool.Options();

    if (!CheckTransaction(tx, state)) return false;
    // A coinbase is valid only as part of a block, so it cannot wait in the pool as a loose
    // transaction.
    if (tx.IsCoinBase()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "coinbase");

    std::string reason;
    if (opts.reject_nonstandard &&
        !IsStandardTx(tx, opts.datacarrier_size, opts.permit_bare_multisig, opts.dust_feerate, reason)) {
        return state.Invalid(TxValidationResult::TX_NOT_STANDARD, reason);
    }
    // Unlike the standardness test above, this does not depend on reject_nonstandard. The size is
    // taken without witness data, so adding a witness does not help a transaction past it: 64
    // bytes is refused and 65 passes.
    if (::GetSerializeSize(TX_SER_NO_WITNESS(tx)) < MIN_STANDARD_TX_NONWITNESS_SIZE) {
        return state.Invalid(TxValidationResult::TX_NOT_STANDARD, "tx-size-small");
    }

    CBlockIndex* tip = Assert(m_active_chainstate.m_chain.Tip());
    // Tested for the block after the tip, the earliest one that could include the transaction:
    // with the tip at height 100, a height lock is judged against 101.
    if (!IsFinalTx(tx, tip->nHeight + 1, tip->GetMedianTimePast())) {
        return state.Invalid(TxValidationResult::TX_PREMATURE_SPEND, "non-final");
    }
    // The witness hash is looked up first to tell an exact duplicate from a transaction with the
    // same txid but another witness, which the next check reports under its own reason.
    if (m_pool.exists(tx.GetWitnessHash())) {
        return state.Invalid(TxValidationResult::TX_CONFLICT, "txn-already-in-mempool");
    }
    if (m_pool.exists(tx.GetHash())) {
        return state.Invalid(TxValidationResult::TX_CONFLICT, "txn-same-nonwitness-data-in-mempool");
    }

    for (const CTxIn& txin : tx.vin) {
        // A pool transaction spending the same output is a conflict. The set holds txids, so one
        // pool transaction that clashes on several inputs is recorded once.
        if (const CTxMemPoolEntry* conflict = m_pool.GetConflictTx(txin.prevout)) {
            if (!args.m_replacement_allowed) {
                return state.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "bip125-replacement-disallowed");
            }
            ws.m_conflicting_txids.insert(conflict->GetTx().GetHash());
        }
    }

    m_view.SetBackend(m_pool_view);
    const CCoinsViewCache& coins_cache = m_active_chainstate.CoinsTip();
    for (const CTxIn& txin : tx.vin) {
        // Recorded before the lookup below, which can pull the coin into the chain's cache. The
        // callers use the list to uncache these coins again after a failure, so coins that were
        // cached beforehand stay.
        if (!coins_cache.HaveCoinInCache(txin.prevout)) args.m_newly_cached_coins.push_back(txin.prevout);
        if (!m_view.HaveCoin(txin.prevout)) {
            m_view.SetBackend(m_empty_view);
            // With an input missing, an own output in the coin cache shows that the transaction is
            // already confirmed. Only the cache is consulted, so a confirmed transaction whose
            // outputs are not cached is reported as having missing inputs instead.
            for (size_t out = 0; out < tx.vout.size(); ++out) {
                if (coins_cache.HaveCoinInCache(COutPoint(hash, out))) {
                    return state.Invalid(TxValidationResult::TX_CONFLICT, "txn-already-known");
                }
            }
            return state.Invalid(TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent");
        }
    }
    // Called for its side effect: m_view remembers the best block hash while it still has a real
    // backend. Without this, the assertion below would ask the empty view.
    m_view.GetBestBlock();
    // The needed coins are now cached in m_view. Detaching it makes sure the later checks work on
    // exactly these coins and do not fetch more unnoticed.
    m_view.SetBackend(m_empty_view);
    assert(m_active_chainstate.m_blockman.LookupBlockIndex(m_view.GetBestBlock()) == m_active_chainstate.m_chain.Tip());

    // Relative locks depend on the height and time at which the inputs confirmed, so this has to
    // follow the coin fetch. The lock points are stored with the entry, where
    // MaybeUpdateMempoolForReorg later tests whether they still hold.
    const std::optional<LockPoints> lock_points = CalculateLockPointsAtTip(tip, m_view, tx);
    if (!lock_points || !CheckSequenceLocksAtTip(tip, *lock_points)) {
        return state.Invalid(TxValidationResult::TX_PREMATURE_SPEND, "non-BIP68-final");
    }
    // Also computes the base fee from the input and output values; the entry staged below is built
    // with it.
    if (!Consensus::CheckTxInputs(tx, state, m_view, tip->nHeight + 1, ws.m_base_fee)) return false;

    if (opts.reject_nonstandard && !AreInputsStandard(tx, m_view)) {
        return state.Invalid(TxValidationResult::TX_INPUTS_NOT_STANDARD, "bad-txns-nonstandard-inputs");
    }
    if (tx.HasWitness() && opts.reject_nonstandard && !IsWitnessStandard(tx, m_view)) {
        return state.Invalid(TxValidationResult::TX_WITNESS_MUTATED, "bad-witness-nonstandard");
    }

    const int64_t sigop_cost = GetTransactionSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS);
    // Stored in the entry so that a reorganisation has to recheck coinbase maturity just for the
    // entries that carry this mark.
    bool spends_coinbase = false;
    for (const CTxIn& txin : tx.vin) {
        if (m_view.AccessCoin(txin.prevout).IsCoinBase()) {
            spends_coinbase = true;
            break;
        }
    }
    // Transactions taken with limits ignored, as when disconnected blocks are returned to the
    // pool, get sequence 0 and so do not look newer than entries that are already there.
    const uint64_t entry_sequence = args.m_ignore_limits ? 0 : m_pool.GetSequenceNumber();

    // Opened by the first transaction of a group and reused by the following ones, which puts them
    // in the same change set.
    if (!m_subpackage_state.m_change_set) m_subpackage_state.m_change_set = m_pool.OpenChangeSet();
    ws.m_staged_entry = m_subpackage_state.m_change_set->StageNewEntry(
        ptx, ws.m_base_fee, args.m_entry_time, tip->nHeight, entry_sequence, spends_coinbase, sigop_cost, *lock_points);
    // Size and modified fee are read from the staged entry rather than computed here, so the
    // checks use the same figures the pool will hold. The modified fee can differ from the base
    // fee when a priority adjustment exists for the transaction.
    ws.m_virtual_size = (*ws.m_staged_entry)->GetVirtualSize();
    ws.m_modified_fee = (*ws.m_staged_entry)->GetModifiedFee();

    if (opts.reject_nonstandard && !PreCheckEphemeralTx(tx, opts.dust_feerate, ws.m_base_fee, ws.m_modified_fee, state)) {
        return false;
    }
    if (sigop_cost > MAX_STANDARD_TX_SIGOPS_COST) {
        return state.Invalid(TxValidationResult::TX_NOT_STANDARD, "bad-txns-too-many-sigops", tinyformat::format("%d", sigop_cost));
    }
    // Skipped for a group judged by its package feerate: a parent that pays too little must get
    // through here so that AcceptTransactionsTogether can weigh it with its child.
    if (!args.m_ignore_limits && !args.m_use_package_feerate &&
        !CheckFeeRate(ws.m_virtual_size, ws.m_modified_fee, state)) {
        return false;
    }

    ws.m_conflicting_entries = m_pool.LookupEntrySet(ws.m_conflicting_txids);
    for (const auto& parent : m_pool.GetPoolParents(**ws.m_staged_entry)) {
        ws.m_pool_parents.push_back(*m_pool.GetIter(parent.get().GetTx().GetHash()));
    }

    if (!args.m_ignore_limits) {
        // A violation comes as a message and, where evicting one sibling would cure it, that
        // sibling. If eviction is allowed, the sibling is added to the conflicts and must then be
        // paid for like an ordinary replacement, although the two share no input.
        if (auto violation = SingleTRUCChecks(m_pool, ws.m_ptx, ws.m_pool_parents, ws.m_conflicting_txids, ws.m_virtual_size)) {
            if (args.m_sibling_eviction_allowed && violation->second) {
                const Txid& sibling = violation->second->GetHash();
                auto sibling_it = m_pool.GetIter(sibling);
                if (!sibling_it) throw std::logic_error("sibling to evict is not in the mempool");
                ws.m_conflicting_txids.insert(sibling);
                ws.m_conflicting_entries.insert(*sibling_it);
                ws.m_evicts_sibling = true;
            } else {
                return state.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "TRUC-violation", violation->first);
            }
        }
    }

    if (!ws.m_conflicting_txids.empty()) m_subpackage_state.m_has_replacements = true;
    return true;
}

// Two floors apply: the pool's current minimum, skipped while it is zero, and the fixed relay
// minimum. A fee equal to the floor passes: at 1 per unit and size 200, 200 is enough and 199
// fails. Both failures are TX_RECONSIDERABLE, which is what lets AcceptPackage try the transaction
// again with its child.
bool MemPoolAccept::CheckFeeRate(int64_t package_size, CAmount package_fee, TxValidationState& state)
{
    // A negative limit is raised to 0 before the cast, since as a size_t it would turn into a huge
    // pool size.
    const CAmount mempool_reject_fee =
        m_pool.GetMinFee(static_cast<size_t>(std::max<int64_t>(m_pool.Options().max_pool_bytes, 0)))
            .GetFee(static_cast<uint32_t>(package_size));
    if (mempool_reject_fee > 0 && package_fee < mempool_reject_fee) {
        return state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "mempool min fee not met",
                             tinyformat::format("%d < %d", package_fee, mempool_reject_fee));
    }
    const CAmount min_relay_fee = m_pool.Options().min_relay_tx_feerate.GetFee(static_cast<uint32_t>(package_size));
    if (package_fee < min_relay_fee) {
        return state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "min relay fee not met",
                             tinyformat::format("%d < %d", package_fee, min_relay_fee));
    }
    return true;
}

// Decides whether one transaction may replace its conflicts and marks them for removal in the
// change set. Nothing leaves the pool until FinalizeSubpackage commits. Too many conflicts or too
// large a cluster is final, while paying too little is TX_RECONSIDERABLE and leaves room for a
// joint attempt.
bool MemPoolAccept::CheckReplacement(Workspace& ws)
{
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_tx_state;
    const std::string suffix = ws.m_evicts_sibling ? " (including sibling eviction)" : "";

    CTxMemPool::EntrySet all_conflicts;
    if (auto err = CollectReplacedEntries(tx, m_pool, ws.m_conflicting_entries, all_conflicts)) {
        return state.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "too many potential replacements" + suffix, *err);
    }
    // The sums cover the whole collected set rather than just the direct conflicts, so the
    // newcomer has to make up for everything it pushes out.
    for (const auto& it : all_conflicts) {
        m_subpackage_state.m_replaced_fee += it->GetModifiedFee();
        m_subpackage_state.m_replaced_vsize += it->GetVirtualSize();
    }
    // The new fee must cover the replaced fees and also pay for its own size at the incremental
    // feerate. With 1000 replaced, a size of 200 and an increment of 1 per unit, 1200 is needed.
    if (auto err = CheckReplacementPaysFees(m_subpackage_state.m_replaced_fee, ws.m_modified_fee,
                                            static_cast<int32_t>(ws.m_virtual_size),
                                            m_pool.Options().incremental_feerate, ws.m_txid)) {
        return state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "insufficient fee" + suffix, *err);
    }
    // The removals must be marked before the two checks below: the cluster limits count the room
    // they free, and the diagram compares the pool with and without the exchange.
    for (const auto& it : all_conflicts) m_subpackage_state.m_change_set->MarkForRemoval(it);
    if (!m_subpackage_state.m_change_set->FitsClusterLimits()) {
        return state.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "too-large-cluster");
    }
    if (auto err = CheckDiagramImproves(*m_subpackage_state.m_change_set)) {
        return state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "replacement-failed", err->second);
    }
    return true;
}

// The group's counterpart to CheckReplacement. It weighs the total fee and size of one parent and
// one child against what both of them replace, and reports through the package state, since the
// verdict belongs to the pair and not to one member.
bool MemPoolAccept::PackageRBFChecks(const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                                     int64_t total_vsize, PackageValidationState& package_state)
{
    assert(std::all_of(txns.cbegin(), txns.cend(), [this](const auto& tx) { return !m_pool.exists(tx->GetHash()); }));
    assert(txns.size() == workspaces.size());
    (void)total_vsize;

    if (!(workspaces.size() == 2 && IsChildWithParents(txns))) {
        return package_state.Invalid(PackageValidationResult::PCKG_POLICY, "package RBF failed: package must be 1-parent-1-child");
    }
    // With no parents in the pool, the new cluster consists of just these two transactions. This
    // also rules out that one of them descends from something it replaces, which the single path
    // has to check separately.
    for (const Workspace& ws : workspaces) {
        if (!ws.m_pool_parents.empty()) {
            return package_state.Invalid(PackageValidationResult::PCKG_POLICY,
                                         "package RBF failed: new transaction cannot have mempool ancestors");
        }
    }
    CTxMemPool::EntrySet direct_conflicts;
    for (Workspace& ws : workspaces) {
        // Merging moves the entries out of the workspaces, so their conflict sets must not be
        // relied on after this loop. An entry that both members conflict with is gathered once.
        direct_conflicts.merge(ws.m_conflicting_entries);
    }
    // In a child-with-parents package the child comes last, so index 1 is the child and index 0
    // the parent.
    const CTransaction& child = *workspaces[1].m_ptx;
    CTxMemPool::EntrySet all_conflicts;
    if (auto err = CollectReplacedEntries(child, m_pool, direct_conflicts, all_conflicts)) {
        return package_state.Invalid(PackageValidationResult::PCKG_POLICY,
                                     "package RBF failed: too many potential replacements", *err);
    }
    for (const auto& it : all_conflicts) {
        m_subpackage_state.m_change_set->MarkForRemoval(it);
        m_subpackage_state.m_replaced_fee += it->GetModifiedFee();
        m_subpackage_state.m_replaced_vsize += it->GetVirtualSize();
    }
    if (auto err = CheckReplacementPaysFees(m_subpackage_state.m_replaced_fee, m_subpackage_state.m_total_modified_fee,
                                            static_cast<int32_t>(m_subpackage_state.m_total_virtual_size),
                                            m_pool.Options().incremental_feerate, child.GetHash())) {
        return package_state.Invalid(PackageValidationResult::PCKG_POLICY,
                                     "package RBF failed: insufficient anti-DoS fees", *err);
    }
    const CFeeRate parent_feerate(workspaces[0].m_modified_fee, static_cast<int32_t>(workspaces[0].m_virtual_size));
    const CFeeRate package_feerate(m_subpackage_state.m_total_modified_fee,
                                   static_cast<int32_t>(m_subpackage_state.m_total_virtual_size));
    // The child has to raise the feerate, or the parent would do better without it. Take a parent
    // of size 200 paying 1000, a rate of 5. A child of size 200 paying 600 gives 1600 over 400, a
    // rate of 4, and is refused; paying 1400 gives 2400 over 400, a rate of 6, and passes.
    if (package_feerate <= parent_feerate) {
        return package_state.Invalid(PackageValidationResult::PCKG_POLICY,
                                     "package RBF failed: package feerate is less than or equal to parent feerate",
                                     tinyformat::format("package feerate %s <= parent feerate is %s",
                                                        package_feerate.ToString(), parent_feerate.ToString()));
    }
    if (!m_subpackage_state.m_change_set->FitsClusterLimits()) {
        return package_state.Invalid(PackageValidationResult::PCKG_POLICY, "too-large-cluster");
    }
    if (auto err = CheckDiagramImproves(*m_subpackage_state.m_change_set)) {
        return package_state.Invalid(PackageValidationResult::PCKG_POLICY, "package RBF failed: " + err->second);
    }
    LogDebug(VeltrixLog::TXPACKAGES, "package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)\n",
             txns.front()->GetHash().ToString(), txns.front()->GetWitnessHash().ToString(),
             txns.back()->GetHash().ToString(), txns.back()->GetWitnessHash().ToString(), GetPackageHash(txns).ToString());
    return true;
}

// Runs the scripts under the stricter relay flags, before anything is committed. Signature results
// are cached, but not the success of the whole script run, because these are not the flags a block
// is checked with.
bool MemPoolAccept::PolicyScriptChecks(const ATMPArgs& args, Workspace& ws)
{
    (void)args;
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_tx_state;
    if (!CheckInputScripts(tx, state, m_view, STANDARD_SCRIPT_VERIFY_FLAGS, true, false, ws.m_precomputed,
                           m_active_chainstate.m_chainman.m_validation_cache)) {
        // A witness-less spend of witness outputs may have lost its witness.
        if (!tx.HasWitness() && SpendsNonAnchorWitnessOutput(tx, m_view)) {
            // The reason and message are kept and just the result type changes. It tells the
            // caller that the failure concerns this witness-less form, and says nothing against
            // the same txid with its witness in place.
            state.Invalid(TxValidationResult::TX_WITNESS_STRIPPED, state.GetRejectReason(), state.GetDebugMessage());
        }
        return false;
    }
    return true;
}

// Repeats the script run with the flags of the current tip and caches full success, so that
// connecting a block can reuse it. Because that cache is relied on for consensus, the coins are
// first compared with their source. Parents must already be in the pool at this point, which is
// why SubmitPackage commits before calling this.
bool MemPoolAccept::ConsensusScriptChecks(const ATMPArgs& args, Workspace& ws)
{
    (void)args;
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_tx_state;
    const script_verify_flags flags = GetBlockScriptFlags(*m_active_chainstate.m_chain.Tip(), m_active_chainstate.m_chainman);
    assert(!tx.IsCoinBase());
    bool ok = !ConsensusCheckMadeToFail(ws.m_txid);
    for (const CTxIn& txin : tx.vin) {
        if (!ok) break;
        const Coin& coin = m_view.AccessCoin(txin.prevout);
        if (coin.IsSpent()) {
            ok = false;
            break;
        }
        // An input is either an output of a pool transaction or an unspent coin of the chain. If
        // m_view disagreed with that source, the cached script result would vouch for the wrong
        // output, so a mismatch stops the program.
        if (CTransactionRef txFrom = m_pool.get(txin.prevout.hash)) {
            assert(txFrom->GetHash() == txin.prevout.hash);
            assert(txFrom->vout.size() > txin.prevout.n);
            assert(txFrom->vout[txin.prevout.n] == coin.out);
        } else {
            const Coin& coinFromUTXOSet = m_active_chainstate.CoinsTip().AccessCoin(txin.prevout);
            assert(!coinFromUTXOSet.IsSpent());
            assert(coinFromUTXOSet.out == coin.out);
        }
    }
    if (ok && CheckInputScripts(tx, state, m_view, flags, true, true, ws.m_precomputed,
                                m_active_chainstate.m_chainman.m_validation_cache)) {
        return true;
    }
    // The test hook and a spent coin both end up here without the script check having run, so the
    // state is still valid and needs a reason before it is reported.
    if (state.IsValid()) state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputs-missingorspent");
    LogError("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s\n",
             ws.m_txid.ToString(), state.ToString());
    return false;
}

// Applies the change set: marked conflicts go and staged entries come in. The totals must be set
// beforehand because the log lines print them.
void MemPoolAccept::FinalizeSubpackage(const ATMPArgs& args)
{
    (void)args;
    auto& changeset = *m_subpackage_state.m_change_set;
    for (const auto& it : changeset.GetRemovals()) {
        const CTransaction& removed = it->GetTx();
        std::string log_string = tinyformat::format("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ",
                                                    removed.GetHash().ToString(), removed.GetWitnessHash().ToString(),
                                                    it->GetFee(), it->GetVirtualSize());
        if (changeset.GetStagedCount() == 1) {
            const CTransaction& added = changeset.GetStagedEntry(0)->GetTx();
            log_string += tinyformat::format("New tx %s (wtxid=%s, fees=%s, vsize=%s)", added.GetHash().ToString(),
                                             added.GetWitnessHash().ToString(), m_subpackage_state.m_total_modified_fee,
                                             static_cast<int32_t>(m_subpackage_state.m_total_virtual_size));
        } else {
            std::vector<CTransactionRef> added;
            for (size_t i = 0; i < changeset.GetStagedCount(); ++i) added.push_back(changeset.GetStagedEntry(i)->GetSharedTx());
            log_string += tinyformat::format("New package %s with %lu txs, fees=%s, vsize=%s",
                                             GetPackageHash(added).ToString(), added.size(),
                                             m_subpackage_state.m_total_modified_fee,
                                             static_cast<int32_t>(m_subpackage_state.m_total_virtual_size));
        }
        LogDebug(VeltrixLog::MEMPOOL, "%s\n", log_string);
        // Taken before the commit, after which the removal iterators are no longer usable. The
        // shared pointer keeps the replaced transaction alive for the result.
        m_subpackage_state.m_replaced_txs.push_back(it->GetSharedTx());
    }
    changeset.Commit();
    // Releasing the set leaves the staged entry handles in the workspaces dangling. From here on,
    // entries are found through the pool by txid.
    m_subpackage_state.m_change_set.reset();
}

// Announces an accepted transaction. It must run after the commit, as the entry is looked up in
// the pool and has to be there. Without listeners no sequence number is taken.
void MemPoolAccept::SendAdded(const ATMPArgs& args, const Workspace& ws)
{
    ValidationSignals* signals = m_pool.Options().signals;
    if (!signals) return;
    const CTxMemPoolEntry* entry = Assert(m_pool.GetEntry(ws.m_txid));
    const NewMempoolTransactionInfo info{ws.m_ptx, ws.m_base_fee, ws.m_virtual_size, entry->GetHeight(),
                                         args.m_ignore_limits, args.m_part_of_package,
                                         m_active_chainstate.IsCurrentForFeeEstimation(),
                                         m_pool.SpendsNoPoolOutputs(*ws.m_ptx)};
    signals->TransactionAddedToMempool(info, m_pool.TakeSequenceNumber());
}

// The full path for one transaction: prechecks, replacement, cluster limits, feerate cap, scripts,
// commit, trim and announcement. Resetting is left to the callers, AcceptSingleTransactionAndReset
// and AcceptSubPackage.
MempoolAcceptResult MemPoolAccept::AcceptSingleTransactionInternal(const CTransactionRef& ptx, ATMPArgs& args)
{
    Workspace ws(ptx);
    const std::vector<Wtxid> single_wtxid{ptx->GetWitnessHash()};
    // A fee-related failure carries the feerate it was judged at, so a caller can tell that the
    // same transaction may still succeed with a child that pays for it.
    const auto fail = [&]() {
        if (ws.m_tx_state.GetResult() == TxValidationResult::TX_RECONSIDERABLE) {
            return MempoolAcceptResult::FeeFailure(ws.m_tx_state, CFeeRate(ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size)),
                                                   single_wtxid);
        }
        return MempoolAcceptResult::Failure(ws.m_tx_state);
    };

    if (!PreChecks(args, ws)) return fail();
    if (m_subpackage_state.m_has_replacements && !CheckReplacement(ws)) return fail();

    // Needed for transactions that replace nothing, as CheckReplacement has not looked at the
    // limits for them. It also applies when the other limits are ignored.
    if (!m_subpackage_state.m_change_set->FitsClusterLimits()) {
        ws.m_tx_state.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "too-large-cluster");
        return MempoolAcceptResult::Failure(ws.m_tx_state);
    }
    // A transaction must not descend from one it replaces: removing the conflict would take away
    // the output it spends. Sibling eviction adds to the same set, so it is covered as well.
    if (!ws.m_conflicting_txids.empty()) {
        const auto ancestors = m_subpackage_state.m_change_set->GetStagedAncestors(*ws.m_staged_entry);
        if (auto err = CheckNoAncestorConflicts(ancestors, ws.m_conflicting_txids, ws.m_txid)) {
            ws.m_tx_state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *err);
            return MempoolAcceptResult::Failure(ws.m_tx_state);
        }
    }

    // For a single transaction the totals are simply its own figures; FinalizeSubpackage logs
    // them.
    m_subpackage_state.m_total_modified_fee = ws.m_modified_fee;
    m_subpackage_state.m_total_virtual_size = ws.m_virtual_size;

    const CFeeRate effective_feerate(ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size));
    if (args.m_max_feerate && effective_feerate > *args.m_max_feerate) {
        ws.m_tx_state.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "max feerate exceeded");
        return MempoolAcceptResult::Failure(ws.m_tx_state);
    }
    if (!args.m_ignore_limits && m_pool.Options().reject_nonstandard) {
        Wtxid dummy;
        if (!CheckEphemeralSpends({ptx}, m_pool.Options().dust_feerate, m_pool, ws.m_tx_state, dummy)) {
            return MempoolAcceptResult::Failure(ws.m_tx_state);
        }
    }
    if (!PolicyScriptChecks(args, ws)) return MempoolAcceptResult::Failure(ws.m_tx_state);
    if (!ConsensusScriptChecks(args, ws)) return MempoolAcceptResult::Failure(ws.m_tx_state);

    // A dry run ends after the script checks and before the commit, so the pool keeps its contents
    // and the caller's reset discards the staged entry.
    if (args.m_test_only) {
        return MempoolAcceptResult::Success(std::move(m_subpackage_state.m_replaced_txs), ws.m_virtual_size,
                                            ws.m_base_fee, effective_feerate, single_wtxid);
    }

    FinalizeSubpackage(args);

    // Package members are not trimmed here, or a cheap parent could be evicted before its child
    // arrives; AcceptPackage trims once at the end. Transactions from disconnected blocks are
    // likewise trimmed once, by MaybeUpdateMempoolForReorg.
    if (!args.m_part_of_package && !args.m_ignore_limits) {
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        DropTemporaryCoins();
        // The trim evicts by feerate and may pick the newcomer itself. It is then reported as a
        // fee failure, and it has not been announced, because SendAdded comes after this.
        if (!m_pool.exists(ws.m_txid)) {
            ws.m_tx_state.Invalid(TxValidationResult::TX_RECONSIDERABLE, "mempool full");
            return MempoolAcceptResult::FeeFailure(ws.m_tx_state, effective_feerate, single_wtxid);
        }
    }

    SendAdded(args, ws);

    // The replaced size is unsigned and is converted before subtracting, so the difference can go
    // below zero: 150 in place of 200 logs as -50.
    if (!m_subpackage_state.m_replaced_txs.empty()) {
        LogDebug(VeltrixLog::MEMPOOL,
                 "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes\n",
                 m_subpackage_state.m_replaced_txs.size(), ws.m_modified_fee - m_subpackage_state.m_replaced_fee,
                 static_cast<int32_t>(ws.m_virtual_size - static_cast<int64_t>(m_subpackage_state.m_replaced_vsize)));
    }
    return MempoolAcceptResult::Success(std::move(m_subpackage_state.m_replaced_txs), ws.m_virtual_size, ws.m_base_fee,
                                        effective_feerate, single_wtxid);
}

// Judges a group as a unit. Members pass PreChecks in order, then the group is checked on its
// totals, and policy scripts run for all of them before anything is committed, so a failure up to
// that point leaves the pool as it was.
PackageMempoolAcceptResult MemPoolAccept::AcceptTransactionsTogether(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
{
    PackageValidationState package_state;
    std::map<Wtxid, MempoolAcceptResult> results;
    // Whatever has been recorded so far is returned. A failure that belongs to the group as a
    // whole sets just the package state and may leave members without a result.
    const auto stop = [&]() { return PackageMempoolAcceptResult(package_state, std::move(results)); };

    if (!IsWellFormedPackage(txns, package_state)) return stop();

    std::vector<Workspace> workspaces;
    workspaces.reserve(txns.size());
    for (const auto& tx : txns) workspaces.emplace_back(tx);

    for (Workspace& ws : workspaces) {
        if (!PreChecks(args, ws)) {
            package_state.Invalid(PackageValidationResult::PCKG_TX, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Failure(ws.m_tx_state));
            return stop();
        }
        // The cap is applied to the member's own feerate, not to the group's, so a parent that
        // pays little does not hide a child that pays too much.
        if (args.m_max_feerate &&
            CFeeRate(ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size)) > *args.m_max_feerate) {
            ws.m_tx_state.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "max feerate exceeded");
            package_state.Invalid(PackageValidationResult::PCKG_TX, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Failure(ws.m_tx_state));
            return stop();
        }
        // Makes this member's outputs visible to the members after it, whose PreChecks would
        // otherwise report missing inputs. Parents therefore have to come before their children.
        m_pool_view.AddTemporaryCoins(ws.m_ptx);
    }

    // A separate pass, since it runs once PreChecks has filled in size and pool parents for the
    // members, and it also sees relations inside the package that SingleTRUCChecks cannot.
    for (Workspace& ws : workspaces) {
        if (auto err = PackageTRUCChecks(m_pool, ws.m_ptx, ws.m_virtual_size, txns, ws.m_pool_parents)) {
            package_state.Invalid(PackageValidationResult::PCKG_POLICY, "TRUC-violation", *err);
            return stop();
        }
    }

    m_subpackage_state.m_total_virtual_size = 0;
    m_subpackage_state.m_total_modified_fee = 0;
    std::vector<Wtxid> all_wtxids;
    for (const Workspace& ws : workspaces) {
        m_subpackage_state.m_total_virtual_size += ws.m_virtual_size;
        m_subpackage_state.m_total_modified_fee += ws.m_modified_fee;
        all_wtxids.push_back(ws.m_ptx->GetWitnessHash());
    }
    const CFeeRate package_feerate(m_subpackage_state.m_total_modified_fee,
                                   static_cast<int32_t>(m_subpackage_state.m_total_virtual_size));

    // Here a child can pay for its parent. A parent of size 200 paying 0 and a child of size 200
    // paying 800 make 800 over 400; at a floor of 1 per unit that meets the required 400, although
    // the parent alone would fail with 0 against 200. A failure is recorded under the last
    // transaction, with the feerate and hashes of the whole group.
    if (args.m_use_package_feerate) {
        TxValidationState placeholder_state;
        if (!CheckFeeRate(m_subpackage_state.m_total_virtual_size, m_subpackage_state.m_total_modified_fee, placeholder_state)) {
            package_state.Invalid(PackageValidationResult::PCKG_TX, "transaction failed");
            results.emplace(txns.back()->GetWitnessHash(),
                            MempoolAcceptResult::FeeFailure(placeholder_state, package_feerate, all_wtxids));
            return stop();
        }
    }

    if (m_subpackage_state.m_has_replacements &&
        !PackageRBFChecks(txns, workspaces, m_subpackage_state.m_total_virtual_size, package_state)) {
        return stop();
    }
    if (!m_subpackage_state.m_change_set->FitsClusterLimits()) {
        package_state.Invalid(PackageValidationResult::PCKG_POLICY, "too-large-cluster");
        return stop();
    }
    if (m_pool.Options().reject_nonstandard) {
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!CheckEphemeralSpends(txns, m_pool.Options().dust_feerate, m_pool, child_state, child_wtxid)) {
            package_state.Invalid(PackageValidationResult::PCKG_TX, "unspent-dust");
            results.emplace(child_wtxid, MempoolAcceptResult::Failure(child_state));
            return stop();
        }
    }

    for (Workspace& ws : workspaces) {
        ws.m_package_feerate = package_feerate;
        if (!PolicyScriptChecks(args, ws)) {
            package_state.Invalid(PackageValidationResult::PCKG_TX, "transaction failed");
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Failure(ws.m_tx_state));
            return stop();
        }
        if (args.m_test_only) StoreSuccess(args, ws, all_wtxids, results);
    }
    if (args.m_test_only) return stop();

    // The return value is not needed: SubmitPackage records failures in the package state and in
    // the results, and both are returned below.
    SubmitPackage(args, workspaces, package_state, results);
    return stop();
}

void MemPoolAccept::StoreSuccess(const ATMPArgs& args, const Workspace& ws, const std::vector<Wtxid>& all_wtxids,
                                 std::map<Wtxid, MempoolAcceptResult>& results)
{
    // With the package feerate in use, members report the common rate and the hashes of the whole
    // group it was computed from. Otherwise the rate is the member's own and covers just its own
    // hash.
    const CFeeRate effective = args.m_use_package_feerate
                                   ? ws.m_package_feerate
                                   : CFeeRate(ws.m_modified_fee, static_cast<int32_t>(ws.m_virtual_size));
    const std::vector<Wtxid> effective_wtxids =
        args.m_use_package_feerate ? all_wtxids : std::vector<Wtxid>{ws.m_ptx->GetWitnessHash()};
    results.emplace(ws.m_ptx->GetWitnessHash(),
                    MempoolAcceptResult::Success(std::move(m_subpackage_state.m_replaced_txs), ws.m_virtual_size,
                                                 ws.m_base_fee, effective, effective_wtxids));
    // A moved-from list is valid but its contents are unspecified. Clearing it guarantees that
    // later members report no replaced transactions.
    m_subpackage_state.m_replaced_txs.clear();
}

// Commits the group, then runs the consensus script checks, and reports and announces the members
// that remain in the pool. It returns false if a member failed, in which case the package state
// holds the error.
bool MemPoolAccept::SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces,
                                  PackageValidationState& package_state, std::map<Wtxid, MempoolAcceptResult>& results)
{
    assert(std::all_of(workspaces.cbegin(), workspaces.cend(),
                       [this](const auto& ws) { return !m_pool.exists(ws.m_ptx->GetHash()); }));

    // Has to come before the consensus checks: a child's input from a package parent is compared
    // with the pool's copy, and without the commit the lookup would fall through to the chain's
    // coins and hit the assertion there.
    FinalizeSubpackage(args);

    std::vector<Wtxid> all_wtxids;
    for (const Workspace& ws : workspaces) all_wtxids.push_back(ws.m_ptx->GetWitnessHash());
    const auto accepted = [&](const Workspace& ws) {
        StoreSuccess(args, ws, all_wtxids, results);
        SendAdded(args, ws);
    };

    bool all_submitted = true;
    std::set<Txid> failed;
    // The loop goes on after a failure, so every member is checked and the set of failed ones is
    // complete before anything is removed.
    for (Workspace& ws : workspaces) {
        if (!ConsensusScriptChecks(args, ws)) {
            results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Failure(ws.m_tx_state));
            all_submitted = false;
            package_state.Invalid(PackageValidationResult::PCKG_MEMPOOL_ERROR,
                                  tinyformat::format("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s",
                                                     ws.m_ptx->GetHash().ToString()));
            failed.insert(ws.m_txid);
        }
    }
    if (!all_submitted) {
        // The failing transactions leave with their descendants, which can
        // no longer be valid either; those get failures of their own.
        std::vector<CTxMemPool::txiter> roots;
        for (const Txid& txid : failed) {
            if (auto it = m_pool.GetIter(txid)) roots.push_back(*it);
        }
        CTxMemPool::EntrySet doomed;
        for (const auto& it : roots) m_pool.CalculateDescendants(it, doomed);
        for (const auto& it : doomed) {
            const CTransaction& tx = it->GetTx();
            // A descendant may have passed its own check, because its parent was still in the pool
            // then. Members that failed themselves already have a result with their own reason and
            // are left out here.
            if (!failed.count(tx.GetHash())) {
                TxValidationState state;
                state.Invalid(TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent",
                              "descendant of a transaction that failed its consensus script check");
                results.emplace(tx.GetWitnessHash(), MempoolAcceptResult::Failure(state));
            }
        }
        m_pool.RemoveEntrySet(doomed, MemPoolRemovalReason::CONFLICT);
        // The rest stay in the pool, and are reported and announced so.
        for (Workspace& ws : workspaces) {
            if (m_pool.exists(ws.m_txid)) accepted(ws);
        }
        return false;
    }

    if (!m_subpackage_state.m_replaced_txs.empty()) {
        LogDebug(VeltrixLog::MEMPOOL, "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes\n",
                 m_subpackage_state.m_replaced_txs.size(), workspaces.size(),
                 m_subpackage_state.m_total_modified_fee - m_subpackage_state.m_replaced_fee,
                 static_cast<int32_t>(m_subpackage_state.m_total_virtual_size -
                                      static_cast<int64_t>(m_subpackage_state.m_replaced_vsize)));
    }

    for (Workspace& ws : workspaces) {
        Assert(m_pool.GetIter(ws.m_txid));
        accepted(ws);
    }
    return true;
}

// Runs one attempt on an already locked pool, choosing the joint or the single path by the number
// of transactions. The list must not be empty, as the single path reads its front. A single result
// is wrapped so that AcceptPackage can treat both outcomes alike.
PackageMempoolAcceptResult MemPoolAccept::AcceptSubPackage(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args)
{
    // The destructor runs on every way out, including the exception PreChecks can throw, and after
    // the return value has been built. The next attempt thus starts without staged entries or
    // temporary coins.
    struct Reset {
        MemPoolAccept& self;
        ~Reset() { self.ResetSubpackageState(); }
    } reset{*this};
    if (subpackage.size() > 1) return AcceptTransactionsTogether(subpackage, args);
    const auto& tx = subpackage.front();
    ATMPArgs single_args = ATMPArgs::ForTransactionInPackage(args);
    const auto single_res = AcceptSingleTransactionInternal(tx, single_args);
    PackageValidationState package_state_wrapped;
    if (single_res.m_result_type != MempoolAcceptResult::ResultType::VALID) {
        package_state_wrapped.Invalid(PackageValidationResult::PCKG_TX, "transaction failed");
    }
    return PackageMempoolAcceptResult(package_state_wrapped, {{tx->GetWitnessHash(), single_res}});
}

// Tries members one at a time first, so those that pay for themselves enter on their own merit,
// and then submits together those that might succeed jointly. After a single trim it rebuilds the
// results, because the trim may have evicted transactions accepted a moment earlier.
PackageMempoolAcceptResult MemPoolAccept::AcceptPackage(const Package& package, ATMPArgs& args)
{
    assert(!package.empty());
    PackageValidationState package_state_quit_early;
    if (!IsWellFormedPackage(package, package_state_quit_early)) return PackageMempoolAcceptResult(package_state_quit_early, {});
    if (package.size() > 1 && !IsChildWithParents(package)) {
        package_state_quit_early.Invalid(PackageValidationResult::PCKG_POLICY, "package-not-child-with-parents");
        return PackageMempoolAcceptResult(package_state_quit_early, {});
    }

    // Held across both rounds and the trim, so the pool cannot change between a member's
    // acceptance and its final report.
    LOCK(m_pool.m_pool_mutex);
    std::map<Wtxid, MempoolAcceptResult> results_final;
    // Failures from the single round. They are reported only if the joint round gives the
    // transaction no result of its own.
    std::map<Wtxid, MempoolAcceptResult> individual_results_nonfinal;
    bool quit_early{false};
    std::vector<CTransactionRef> txns_package_eval;

    for (const auto& tx : package) {
        const Wtxid& wtxid = tx->GetWitnessHash();
        const Txid& txid = tx->GetHash();
        if (m_pool.exists(wtxid)) {
            const CTxMemPoolEntry* entry = Assert(m_pool.GetEntry(txid));
            results_final.emplace(wtxid, MempoolAcceptResult::AlreadyInPool(entry->GetVirtualSize(), entry->GetFee()));
        } else if (m_pool.exists(txid)) {
            const CTxMemPoolEntry* entry = Assert(m_pool.GetEntry(txid));
            results_final.emplace(wtxid, MempoolAcceptResult::MempoolTxDifferentWitness(entry->GetTx().GetWitnessHash()));
        } else {
            const auto single_package_res = AcceptSubPackage({tx}, args);
            const auto& single_res = single_package_res.m_tx_results.at(wtxid);
            if (single_res.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                assert(m_pool.exists(wtxid));
                results_final.emplace(wtxid, single_res);
            } else if (package.size() == 1 ||
                       (single_res.m_state.GetResult() != TxValidationResult::TX_RECONSIDERABLE &&
                        single_res.m_state.GetResult() != TxValidationResult::TX_MISSING_INPUTS)) {
                // This cancels the joint round, but the loop continues, so the remaining members
                // are still tried alone and may be accepted.
                quit_early = true;
                package_state_quit_early.Invalid(PackageValidationResult::PCKG_TX, "transaction failed");
                individual_results_nonfinal.emplace(wtxid, single_res);
            } else {
                individual_results_nonfinal.emplace(wtxid, single_res);
                txns_package_eval.push_back(tx);
            }
        }
    }

    // If nothing is left over and nothing failed for good, the early state is still valid and
    // stands for success. A single leftover takes the single path again, this time with the other
    // members already in the pool.
    auto multi_submission_result = quit_early || txns_package_eval.empty()
                                       ? PackageMempoolAcceptResult(package_state_quit_early, {})
                                       : AcceptSubPackage(txns_package_eval, args);
    // A reference into the result, so marking it invalid below changes the state that is returned
    // at the end.
    PackageValidationState& package_state_final = multi_submission_result.m_state;

    ResetSubpackageState();
    // The one trim for the whole package, put off until here so that parents and children are
    // weighed together.
    LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());

    TxValidationState mempool_full;
    mempool_full.Invalid(TxValidationResult::TX_MEMPOOL_POLICY, "mempool full");
    for (const auto& tx : package) {
        const Wtxid& wtxid = tx->GetWitnessHash();
        // The joint result takes precedence over an earlier one. The old entry is erased first
        // because emplace does not overwrite an existing key.
        if (auto joint = multi_submission_result.m_tx_results.find(wtxid);
            joint != multi_submission_result.m_tx_results.end()) {
            if (joint->second.m_result_type == MempoolAcceptResult::ResultType::VALID && !m_pool.exists(wtxid)) {
                package_state_final.Invalid(PackageValidationResult::PCKG_TX, "transaction failed");
                results_final.erase(wtxid);
                results_final.emplace(wtxid, MempoolAcceptResult::Failure(mempool_full));
            } else {
                results_final.erase(wtxid);
                results_final.emplace(wtxid, joint->second);
            }
        } else if (results_final.count(wtxid)) {
            // Looked up by txid and not by witness hash: a member reported as having a different
            // witness is in the pool under another witness hash, and would otherwise be taken for
            // evicted.
            if (!m_pool.exists(tx->GetHash())) {
                package_state_final.Invalid(PackageValidationResult::PCKG_TX, "transaction failed");
                results_final.erase(wtxid);
                results_final.emplace(wtxid, MempoolAcceptResult::Failure(mempool_full));
            }
        } else if (auto provisional = individual_results_nonfinal.find(wtxid);
                   provisional != individual_results_nonfinal.end()) {
            results_final.emplace(wtxid, provisional->second);
        }
    }
    return PackageMempoolAcceptResult(package_state_final, std::move(results_final));
}

} // namespace

// Passing an empty optional switches the forced failure off again.
void FailConsensusScriptCheckForTesting(const std::optional<Txid>& txid)
{
    LOCK(g_failing_consensus_check_mutex);
    g_failing_consensus_check = txid;
}

// Expires old entries first, so the trim by size evicts no more than is still needed. With the
// clock at 10000 and an expiry of 3600 seconds, the cutoff is 6400. Coins that no pool transaction
// spends any longer are dropped from the cache, where they would just take up room.
void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache)
{
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
    const int expired = pool.Expire(now - pool.Options().expiry_seconds);
    if (expired != 0) LogDebug(VeltrixLog::MEMPOOL, "Expired %i transactions from the memory pool\n", expired);
    std::vector<COutPoint> vNoSpendsRemaining;
    pool.TrimToSize(static_cast<size_t>(std::max<int64_t>(pool.Options().max_pool_bytes, 0)), &vNoSpendsRemaining);
    for (const COutPoint& removed : vNoSpendsRemaining) coins_cache.Uncache(removed);
}

// Entry point for one transaction against a chainstate that must have a mempool. The temporary
// acceptance object is gone by the time the coins are cleaned up, but the list it filled is a
// local here and survives it.
MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       bool bypass_limits, bool test_accept)
{
    const CChainParams& chainparams{active_chainstate.m_chainman.GetParams()};
    assert(active_chainstate.GetMempool() != nullptr);
    CTxMemPool& pool{*active_chainstate.GetMempool()};

    std::vector<COutPoint> coins_to_uncache;
    auto args = MemPoolAccept::ATMPArgs::ForSingleTransaction(chainparams, accept_time, bypass_limits, coins_to_uncache,
                                                               test_accept);
    MempoolAcceptResult result = MemPoolAccept(pool, active_chainstate).AcceptSingleTransactionAndReset(tx, args);
    // Uncaches the coins this attempt brought in, so a stream of rejected transactions cannot fill
    // the coin cache. After success they stay, because the block that includes the transaction
    // will need them.
    if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
        for (const COutPoint& hashTx : coins_to_uncache) active_chainstate.CoinsTip().Uncache(hashTx);
    }
    BlockValidationState state_dummy;
    // Acceptance may have grown the coin cache, so a flush is offered here. Its outcome goes to a
    // separate state and does not affect the result.
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}

// Entry point for packages, either as a dry run or as a submission. The dry run ignores the
// client's feerate cap, since ForPackageTest takes none. Package and transaction pointers must not
// be empty or null.
PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                             bool test_accept, const std::optional<CFeeRate>& client_maxfeerate)
{
    assert(!package.empty());
    assert(std::all_of(package.cbegin(), package.cend(), [](const auto& tx) { return tx != nullptr; }));

    std::vector<COutPoint> coins_to_uncache;
    const CChainParams& chainparams = active_chainstate.m_chainman.GetParams();
    const int64_t now = GetTime();
    auto result = [&]() {
        if (test_accept) {
            auto args = MemPoolAccept::ATMPArgs::ForPackageTest(chainparams, now, coins_to_uncache);
            return MemPoolAccept(pool, active_chainstate).AcceptPackageTest(package, args);
        }
        auto args = MemPoolAccept::ATMPArgs::ForPackageSubmission(chainparams, now, coins_to_uncache, client_maxfeerate);
        return MemPoolAccept(pool, active_chainstate).AcceptPackage(package, args);
    }();

    // A dry run gives its coins back even when it succeeds, as nothing that spends them was added.
    // A submission does so when the package state is invalid.
    if (test_accept || result.m_state.IsInvalid()) {
        for (const COutPoint& hashTx : coins_to_uncache) active_chainstate.CoinsTip().Uncache(hashTx);
    }
    BlockValidationState state_dummy;
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::PERIODIC);
    return result;
}

MempoolAcceptResult ChainstateManager::ProcessTransaction(const CTransactionRef& tx, bool test_accept)
{
    Chainstate& active_chainstate = ActiveChainstate();
    if (!active_chainstate.GetMempool()) {
        TxValidationState state;
        state.Invalid(TxValidationResult::TX_NO_MEMPOOL, "no-mempool");
        return MempoolAcceptResult::Failure(state);
    }
    auto result = AcceptToMemoryPool(active_chainstate, tx, GetTime(), /*bypass_limits=*/false, test_accept);
    // Hands the pool's consistency check the height of the next block, the one its transactions
    // would be spent in.
    active_chainstate.GetMempool()->check(active_chainstate.CoinsTip(), active_chainstate.m_chain.Height() + 1);
    return result;
}

// Brings the pool in line with a changed chain: returns the transactions of disconnected blocks,
// relinks them to descendants already in the pool, removes what the next block could not include
// and trims last. The lock is held throughout and taken again inside AcceptToMemoryPool, so it has
// to allow nested locking by the same thread.
void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool fAddToMempool)
{
    if (!m_mempool) return;
    LOCK(m_mempool->m_pool_mutex);
    std::vector<Txid> re_added;
    auto queued = disconnectpool.take();
    // Walked from the back so that parents come before the transactions spending them; in the
    // other order, a child would be refused for missing inputs. This relies on take() listing the
    // latest transactions first.
    for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
        const CTransactionRef& tx = *it;
        if (!fAddToMempool || tx->IsCoinBase() ||
            AcceptToMemoryPool(*this, tx, GetTime(), /*bypass_limits=*/true, /*test_accept=*/false).m_result_type !=
                MempoolAcceptResult::ResultType::VALID) {
            // A transaction that does not return takes its pool descendants with it, as their
            // inputs no longer exist. The same happens to coinbases, and to everything queued when
            // fAddToMempool is false.
            m_mempool->removeRecursive(*tx, MemPoolRemovalReason::REORG);
        } else if (m_mempool->exists(tx->GetHash())) {
            re_added.push_back(tx->GetHash());
        }
    }
    // Acceptance links a new entry to its parents, but these transactions can also have children
    // that were in the pool before them. This adds those links, and the removal and trim below
    // depend on them being complete.
    m_mempool->LinkBlockTransactions(re_added);

    // Returns true for an entry that has to go: one that is not final, whose relative locks are
    // not met, or that spends an immature coinbase in the next block. It may also refresh an
    // entry's lock points.
    const auto filter_final_and_mature = [&](CTxMemPool::txiter it) {
        const CTransaction& tx = it->GetTx();
        CBlockIndex* tip = Assert(m_chain.Tip());
        if (!IsFinalTx(tx, tip->nHeight + 1, tip->GetMedianTimePast())) return true;
        if (TestLockPointValidity(m_chain, it->GetLockPoints())) {
            if (!CheckSequenceLocksAtTip(tip, it->GetLockPoints())) return true;
        } else {
            // The stored lock points refer to a block that is no longer in the chain, so they are
            // computed afresh from the chain's coins and the pool. They are written back if the
            // entry stays, which spares the work next time.
            const CCoinsViewMemPool view_mempool{&CoinsTip(), *m_mempool};
            const std::optional<LockPoints> new_lock_points = CalculateLockPointsAtTip(tip, view_mempool, tx);
            if (new_lock_points && CheckSequenceLocksAtTip(tip, *new_lock_points)) {
                it->UpdateLockPoints(*new_lock_points);
            } else {
                return true;
            }
        }
        if (it->GetSpendsCoinbase()) {
            for (const CTxIn& txin : tx.vin) {
                // A parent in the pool cannot be a coinbase, because PreChecks refuses those, so
                // only inputs from the chain need a maturity check.
                if (m_mempool->exists(txin.prevout.hash)) continue;
                const Coin& coin = CoinsTip().AccessCoin(txin.prevout);
                assert(!coin.IsSpent());
                // Depth is counted at the next block: with the tip at 200 and a coinbase from
                // height 150, it is 201 - 150 = 51, and the entry is removed if COINBASE_MATURITY
                // is greater than that.
                if (coin.IsCoinBase() && tip->nHeight + 1 - int(coin.nHeight) < COINBASE_MATURITY) return true;
            }
        }
        return false;
    };
    m_mempool->removeForReorg(m_chain, filter_final_and_mature);
    // The transactions came back with limits ignored, so the pool may be over its size. Trimming
    // after the links are complete lets eviction weigh parents together with their children.
    LimitMempoolSize(*m_mempool, CoinsTip());
}
