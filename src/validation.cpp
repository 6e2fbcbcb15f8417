/*
 * Decides which blocks form the node's chain and keeps the set of unspent coins in step with it.
 * Headers and blocks pass context-free checks, then contextual ones; AcceptBlock stores a block,
 * whose index entry may become a candidate in setBlockIndexCandidates. ActivateBestChain takes the
 * best candidate and moves the tip block by block, gathering coin changes in a temporary view
 * first. FlushStateToDisk writes block files, index and coins in that order. A second chain state
 * may start from a UTXO snapshot while the first validates the history below it. Locks go
 * m_chainstate_mutex, cs_main, then the pool's mutex.
 */
#include <validation.h>

#include <coins.h>
#include <crypto/common.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <logging/timer.h>
#include <random.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>

#include <array>

// Recursive because code that holds it calls methods that lock it again: AcceptBlock expects it
// held and calls FlushStateToDisk, which takes it itself. A plain mutex would deadlock there.
RecursiveMutex cs_main;

namespace {
// The state text of a chain step refused because the node is stopping.
constexpr const char* FATAL_ERROR_RAISED{"stopping after a fatal error"};
} // namespace

// Passes the bilingual message to the notifications and its English half to the state. It sets an
// error, not an invalidity, so callers that test state.IsInvalid(), such as ConnectTip, do not
// mark a block as failed for a fault of the node.
bool FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}

// Runs the script of one input; an empty result means that it passed. The failure pair holds the
// script error and a text naming the input and the output it spends. CheckInputScripts reads it
// directly, while ConnectBlock gets it from the queue through Complete(). The transaction and its
// precomputed data are reached through pointers, so they must outlive the check.
std::optional<ScriptFailureResult> CScriptCheck::operator()()
{
    const CScript& scriptSig = ptxTo->vin[nIn].scriptSig;
    const CScriptWitness* witness = &ptxTo->vin[nIn].scriptWitness;
    ScriptError_t error{SCRIPT_ERROR_UNKNOWN};
    const CachingTransactionSignatureChecker checker(ptxTo, nIn, m_tx_out.nValue, cacheStore, *m_signature_cache,
                                                     *txdata);
    if (VerifyScript(scriptSig, m_tx_out.scriptPubKey, witness, m_flags, checker, &error)) {
        return std::nullopt;
    }
    const COutPoint& prevout = ptxTo->vin[nIn].prevout;
    return std::make_pair(error, tinyformat::format("input %i of %s (wtxid %s), spending %s:%i", nIn,
                                           ptxTo->GetHash().ToString(), ptxTo->GetWitnessHash().ToString(),
                                           prevout.hash.ToString(), prevout.n));
}

ValidationCache::ValidationCache(const size_t script_execution_cache_bytes, const size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    // The same 32 random bytes twice: one full SHA-256 block, so each key
    // hashes only its own 40 bytes on top of the prepared state.
    std::array<unsigned char, 32> nonce;
    GetRandBytes(nonce);
    m_script_execution_cache_hasher.Write(nonce.data(), nonce.size());
    m_script_execution_cache_hasher.Write(nonce.data(), nonce.size());

    const auto [num_elems, approx_size_bytes] =
        m_script_execution_cache.setup_for_bytes(script_execution_cache_bytes);
    // Shifting right by 20 turns bytes into whole MiB and drops the rest: 33,554,432 bytes are
    // logged as 32, and 1,000,000 bytes as 0.
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements\n",
            approx_size_bytes >> 20, script_execution_cache_bytes >> 20, size_t{num_elems});
}

// Verifies the scripts of one transaction, either here or, when pvChecks is given, by handing the
// checks to the caller; true then means only that they were prepared. The coins must be in inputs
// unless txdata already holds the spent outputs. Whether the inputs cover the outputs is not
// tested here, which is why ConnectBlock calls CheckTxInputs first.
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       const script_verify_flags flags, const bool cacheSigStore, const bool cacheFullScriptStore,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks)
{
    // A coinbase spends no coin, so there is no script to run and nothing to look up.
    if (tx.IsCoinBase()) return true;

    if (pvChecks) pvChecks->reserve(tx.vin.size());

    // Key: salted SHA-256 of the witness hash and the flags. The witness hash
    // covers everything the scripts see, so a hit means exactly these
    // scripts passed with exactly these flags.
    uint256 hashCacheEntry;
    {
        // Works on a copy of the salted hasher; writing to the member itself would change the salt
        // for later keys.
        CSHA256 hasher = validation_cache.ScriptExecutionCacheHasher();
        unsigned char flag_bytes[8];
        WriteLE64(flag_bytes, flags);
        hasher.Write(tx.GetWitnessHash().begin(), 32).Write(flag_bytes, sizeof(flag_bytes));
        hasher.Finalize(hashCacheEntry.begin());
    }
    // The second argument lets the cache give up the entry on a hit when the caller stores no
    // results, as when a block is really connected: its transactions will hardly be asked for
    // again. A hit returns before txdata is filled and adds nothing to pvChecks.
    if (validation_cache.m_script_execution_cache.contains(hashCacheEntry, !cacheFullScriptStore)) {
        return true;
    }

    // The spent outputs are copied because queued checks may run after UpdateCoinsWithUndo has
    // taken the coins out of the view. A missing or spent coin stops the program here, so callers
    // must have checked the inputs.
    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent_outputs;
        spent_outputs.reserve(tx.vin.size());
        for (const auto& txin : tx.vin) {
            const Coin& coin = inputs.AccessCoin(txin.prevout);
            Assert(!coin.IsSpent());
            spent_outputs.emplace_back(coin.out);
        }
        txdata.Init(tx, std::move(spent_outputs));
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); i++) {
        CScriptCheck check(txdata.m_spent_outputs[i], tx, validation_cache.m_signature_cache, i, flags,
                           cacheSigStore, &txdata);
        if (pvChecks) {
            pvChecks->emplace_back(std::move(check));
        } else if (auto result = check(); result.has_value()) {
            const auto& [error, debug] = *result;
            // With a policy-only flag among those requested, the failure may concern relay rules
            // alone, so the transaction is called non-standard. With block flags alone the same
            // script error is a breach of consensus.
            if (flags & POLICY_ONLY_SCRIPT_VERIFY_FLAGS) {
                return state.Invalid(TxValidationResult::TX_NOT_STANDARD,
                                     tinyformat::format("mempool-script-verify-flag-failed (%s)", ScriptErrorString(error)),
                                     debug);
            }
            return state.Invalid(TxValidationResult::TX_CONSENSUS,
                                 tinyformat::format("block-script-verify-flag-failed (%s)", ScriptErrorString(error)), debug);
        }
    }

    // Only a transaction whose every input was verified here is cached.
    if (cacheFullScriptStore && !pvChecks) {
        validation_cache.m_script_execution_cache.insert(hashCacheEntry);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Chain state and block validation.

#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <kernel/chainparams.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/warning.h>
#include <pow.h>
#include <signet.h>
#include <undo.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <txmempool.h>
#include <validationinterface.h>

#include <clientversion.h>
#include <veltrix-build-config.h>

#include <deque>
#include <ranges>
#include <source_location>

using node::BlockManager;

#include <cassert>

// Lock-annotation helpers: the build has no thread-safety analysis, so these
// only document the lock each function expects.
#define AssertLockHeld(cs) ((void)0)
#define AssertLockNotHeld(cs) ((void)0)
// Assert stops the program if a constant does not parse, so a mistyped hash cannot pass as an
// empty result.
static uint256 HashFromHex(std::string_view hex) { return *Assert(uint256::FromHex(hex)); }

template <typename... Args>
static std::string strprintf(const char* fmt, const Args&... args)
{
    return tinyformat::format(fmt, args...);
}

namespace {
// The coinbase witness reserved value that block templates carry.
const std::vector<unsigned char> WITNESS_NONCE(32, 0x00);
// Seconds by which the first block of a retarget period may lie before its parent where BIP94 is
// enforced. With a parent at 10,000 the lowest time accepted is 9,400.
constexpr int64_t MAX_TIMEWARP{600};
// From height 1,983,702 on, ConnectBlock searches for overwritten outputs again whatever the BIP34
// test says. Some early coinbases happen to start with a push that reads as a height of that size,
// so from there a height in the coinbase no longer proves that the transaction id is new.
constexpr int BIP30_ALWAYS_ABOVE{1983701};
constexpr int64_t ASSUMED_VALID_MARGIN{60 * 60 * 24 * 7 * 2};
constexpr unsigned int MAX_BLOCK_SIGOPS_COST{80000};
// Range of heights that ActivateBestChainStep lists at a time, so that a long way to go does not
// need a list of its full length.
constexpr int MAX_BLOCKS_PER_STEP{32};
// Above this many queued notifications ActivateBestChain and InvalidateBlock wait for the queue to
// drain, which bounds the memory that slow listeners can tie up.
constexpr size_t MAX_PENDING_EVENTS{10};
// Used from the first block on rather than from the heights where the rules took effect; blocks
// that break them are listed in scriptFlagExceptions.
constexpr script_verify_flags DEFAULT_BLOCK_FLAGS{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT};
// 1 + 2,048 + 131,072, one bit for each of the three rules. Renumbering the flags fails the build
// here.
static_assert(DEFAULT_BLOCK_FLAGS == 133121);

double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
} // namespace

// Sorts from worst to best: less work first and, at equal work, the larger sequence id first. So
// the lower id wins a tie, and the best candidate is at the end of the set. With work 100 and ids
// 7 and 9, the entry with 9 sorts lower. An entry must be taken out of a set with this order
// before its work or id changes.
bool CBlockIndexWorkComparator::operator()(const CBlockIndex* pa, const CBlockIndex* pb) const
{
    if (pa->nChainWork > pb->nChainWork) return false;
    if (pa->nChainWork < pb->nChainWork) return true;
    if (pa->nSequenceId < pb->nSequenceId) return false;
    if (pa->nSequenceId > pb->nSequenceId) return true;
    // Entries loaded from disk can share both work and id. The address then gives a strict order,
    // without which a set would take two different blocks for one.
    if (pa < pb) return false;
    if (pa > pb) return true;
    return false;
}

std::string FlushStateModeToString(FlushStateMode mode)
{
    switch (mode) {
    case FlushStateMode::NONE: return "NONE";
    case FlushStateMode::IF_NEEDED: return "IF_NEEDED";
    case FlushStateMode::PERIODIC: return "PERIODIC";
    case FlushStateMode::FORCE_FLUSH: return "FORCE_FLUSH";
    case FlushStateMode::FORCE_SYNC: return "FORCE_SYNC";
    }
    assert(false);
    return "";
}

// Height 1 pays a fixed 5,000,000,000,000 units. Other heights start from 2,000,000,000 and lose
// half at each multiple of nHalvingInterval, so three halvings leave 250,000,000.
CAmount GetBlockSubsidy(int nHeight, const Consensus::Params& consensusParams)
{
    if (nHeight == 1) return 5'000'000'000'000;
    const int halvings = nHeight / consensusParams.nHalvingInterval;
    // Shifting a 64-bit value by 64 or more is undefined, so the end is explicit. The shift
    // already gives zero from 31 halvings on, as 2,000,000,000 is below 2 to the power of 31.
    if (halvings >= 64) return 0;
    CAmount subsidy{2'000'000'000};
    return subsidy >> halvings;
}

// Header checks ------------------------------------------------------------

bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& consensusParams, bool fCheckPOW)
{
    // Without the work check the hash is not needed and is not computed; the other overload does
    // not look at the zero it gets then.
    return CheckBlockHeader(block, fCheckPOW ? block.GetHash() : uint256{}, state, consensusParams, fCheckPOW);
}

bool CheckBlockHeader(const CBlockHeader& block, const uint256& hash, BlockValidationState& state, const Consensus::Params& consensusParams,
                      bool fCheckPOW)
{
    if (fCheckPOW && !CheckProofOfWork(hash, block.nBits, consensusParams)) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

// Checks a header against its parent and the clock. pindexPrev must not be null, so genesis does
// not come here. BLOCK_TIME_FUTURE has a result of its own because it can pass later as the clock
// moves on, while the other failures do not depend on when the header is seen.
bool ContextualCheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* pindexPrev)
{
    assert(pindexPrev != nullptr);
    const int nHeight = pindexPrev->nHeight + 1;
    const Consensus::Params& consensus = chainman.GetConsensus();
    // The target must match the computed one exactly; a header that claims more difficulty than
    // required is refused as well.
    if (block.nBits != GetNextWorkRequired(pindexPrev, block, consensus)) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-diffbits", "incorrect proof of work");
    }
    // Strictly later than the median of the preceding blocks: with a median of 1,000 the lowest
    // time accepted is 1,001.
    if (int64_t{block.nTime} <= pindexPrev->GetMedianTimePast()) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "time-too-old", "block's timestamp is too early");
    }
    // Concerns the first block of a retarget period; with an interval of 2,016 these are heights
    // 2,016, 4,032 and so on. Both times are widened to int64_t so that a small parent time cannot
    // wrap when the margin is subtracted.
    if (consensus.fEnforceBip94 && nHeight % consensus.RetargetInterval() == 0) {
        if (int64_t{block.nTime} < int64_t{pindexPrev->nTime} - MAX_TIMEWARP) {
            return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "time-timewarp-attack", "block's timestamp is too early on diff adjustment block");
        }
    }
    if (NodeClock::time_point{std::chrono::seconds{int64_t{block.nTime}}} > NodeClock::now() + std::chrono::seconds{MAX_FUTURE_BLOCK_TIME}) {
        return state.Invalid(BlockValidationResult::BLOCK_TIME_FUTURE, "time-too-new", "block timestamp too far in the future");
    }
    // Each of the three soft forks retired one version at its height, so once they are in force
    // versions below 2, 3 and 4 are refused.
    if ((block.nVersion < 2 && nHeight >= consensus.nBip34Height) ||
        (block.nVersion < 3 && nHeight >= consensus.nBip66Height) ||
        (block.nVersion < 4 && nHeight >= consensus.nBip65Height)) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, strprintf("bad-version(0x%08x)", block.nVersion),
                             strprintf("rejected nVersion=0x%08x block", block.nVersion));
    }
    return true;
}

// Tests each header against the target it claims itself. Whether that target is the right one
// needs the parent and is left to ContextualCheckBlockHeader. An empty batch passes.
bool HasValidProofOfWork(std::span<const CBlockHeader> headers, const Consensus::Params& consensusParams)
{
    return std::all_of(headers.begin(), headers.end(),
                       [&](const CBlockHeader& header) { return CheckProofOfWork(header.GetHash(), header.nBits, consensusParams); });
}

// Adds up work from nBits alone, so the sum is a mere claim until HasValidProofOfWork has
// confirmed the hashes. Links between the headers are not looked at.
arith_uint256 CalculateClaimedHeadersWork(std::span<const CBlockHeader> headers)
{
    // Targets change rarely within a batch: one division per run of equal
    // targets instead of one per header.
    arith_uint256 total_work{0};
    // Targets A, A, A, B take two rounds: i = 0 finds end = 3 and adds the proof of A three times,
    // then i = 3 finds end = 4 and adds that of B once.
    for (size_t i = 0; i < headers.size();) {
        size_t end{i + 1};
        while (end < headers.size() && headers[end].nBits == headers[i].nBits) ++end;
        const CBlockIndex dummy(headers[i]);
        total_work += GetBlockProof(dummy) * static_cast<uint32_t>(end - i);
        i = end;
    }
    return total_work;
}

// Block checks -------------------------------------------------------------

bool CheckMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    // A passed check is remembered on the block, so later callers skip the hashing. The flag holds
    // only while the transactions stay as they are. A failure is not remembered.
    if (block.m_checked_merkle_root) return true;
    bool mutated{false};
    const uint256 root = BlockMerkleRoot(block, &mutated);
    // Reported as mutated rather than as a consensus failure: the header may belong to a good
    // block whose transactions were altered on the way, and RecordInvalidBlock then leaves its
    // hash unmarked.
    if (block.hashMerkleRoot != root) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // A duplicated pair of transactions gives the same root as the block
    // without it.
    if (mutated) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
    }
    block.m_checked_merkle_root = true;
    return true;
}

// Finds the coinbase output that carries the witness commitment, the last one if several match, or
// -1. The 38 bytes are OP_RETURN, a push of 0x24 = 36 bytes, a four-byte marker and a 32-byte
// hash: 1 + 1 + 4 + 32. A longer script matches too, its tail being ignored.
int GetWitnessCommitmentIndex(const CBlock& block)
{
    int commitpos = -1;
    if (!block.vtx.empty()) {
        const auto& vout = block.vtx[0]->vout;
        for (size_t o = 0; o < vout.size(); o++) {
            const CScript& spk = vout[o].scriptPubKey;
            if (spk.size() >= 38 && spk[0] == OP_RETURN && spk[1] == 0x24 && spk[2] == 0xaa && spk[3] == 0x21 &&
                spk[4] == 0xa9 && spk[5] == 0xed) {
                commitpos = static_cast<int>(o);
            }
        }
    }
    return commitpos;
}

// Where a commitment is expected and present, the witness data must hash to it. Otherwise no
// transaction may carry a witness, since nothing in the block would cover it. Witness data is
// outside the transaction ids and so outside the header's merkle root, hence the result
// BLOCK_MUTATED: the same header may still arrive with the proper witness.
bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    if (expect_witness_commitment) {
        if (block.m_checked_witness_commitment) return true;
        if (block.vtx.empty()) return true;
        const int commitpos = GetWitnessCommitmentIndex(block);
        if (commitpos != -1) {
            // CheckBlock or IsBlockMutated has established a coinbase, and with it an input,
            // before this point.
            assert(!block.vtx.empty() && !block.vtx[0]->vin.empty());
            const auto& witness_stack{block.vtx[0]->vin[0].scriptWitness.stack};
            if (witness_stack.size() != 1 || witness_stack[0].size() != 32) {
                return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                                     strprintf("%s : invalid witness reserved value size", "CheckWitnessMalleation"));
            }
            uint256 hash_witness = BlockWitnessMerkleRoot(block);
            hash_witness = Hash(hash_witness, witness_stack[0]);
            // The hash follows the six-byte prefix, at offsets 6 to 37; GetWitnessCommitmentIndex
            // accepted only scripts of 38 bytes or more.
            if (memcmp(hash_witness.begin(), &block.vtx[0]->vout[commitpos].scriptPubKey[6], 32)) {
                return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                                     strprintf("%s : witness merkle commitment mismatch", "CheckWitnessMalleation"));
            }
            block.m_checked_witness_commitment = true;
            return true;
        }
    }
    for (const auto& tx : block.vtx) {
        if (tx->HasWitness()) {
            return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                                 strprintf("%s : unexpected witness data found", "CheckWitnessMalleation"));
        }
    }
    return true;
}

// Runs the checks that need the block alone, so it can come before the parent is known. The merkle
// root is tested ahead of the transactions' content, so that a block altered on the way is
// reported as mutated and its hash is not blamed for what the altered transactions contain.
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& consensusParams, bool fCheckPOW, bool fCheckMerkleRoot)
{
    if (block.m_checked) return true;
    if (!CheckBlockHeader(block, state, consensusParams, fCheckPOW)) return false;
    // The signet signature is skipped together with the proof of work, as a block template has
    // neither yet.
    if (consensusParams.fSignetBlocks && fCheckPOW && !CheckSignetBlockSolution(block, consensusParams)) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-signet-blksig", "signet block signature validation failure");
    }
    if (fCheckMerkleRoot && !CheckMerkleRoot(block, state)) return false;
    // The cheap count comes first: with a limit of 4,000,000 and a factor of 4, more than
    // 1,000,000 transactions are refused without serializing the block. Witness data is left out
    // here because it is not tied to the header yet; ContextualCheckBlock applies the full weight.
    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        ::GetSerializeSize(TX_SER_NO_WITNESS(block)) * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    if (!block.vtx[0]->IsCoinBase()) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); i++) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple", "more than one coinbase");
        }
    }
    for (const auto& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransaction(*tx, tx_state)) {
            // A policy result here would turn a relay rule into a reason to refuse a block.
            assert(tx_state.GetResult() == TxValidationResult::TX_CONSENSUS);
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                 strprintf("Transaction check failed (tx hash %s) %s", tx->GetHash().ToString(), tx_state.GetDebugMessage()));
        }
    }
    uint64_t nSigOps{0};
    // Counts without the spent scripts, which are unknown here; ConnectBlock counts again with the
    // coins at hand. With a factor of 4, 20,000 operations make 80,000 and pass, 20,001 do not.
    for (const auto& tx : block.vtx) nSigOps += GetLegacySigOpCount(*tx);
    if (nSigOps * WITNESS_SCALE_FACTOR > MAX_BLOCK_SIGOPS_COST) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    // Remembered only after a run with both work and merkle root. A run for a template leaves them
    // out and must not let a later full check return early.
    if (fCheckPOW && fCheckMerkleRoot) block.m_checked = true;
    return true;
}

// Applies the rules that depend on height and on the parent's times, but not on coins. CheckBlock
// must have passed before, because vtx[0] and its first input are read without a test.
bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, const ChainstateManager& chainman, const CBlockIndex* pindexPrev)
{
    if (pindexPrev == nullptr) return true;
    const int nHeight = pindexPrev->nHeight + 1;
    const Consensus::Params& consensus = chainman.GetConsensus();
    // From the CSV height on, time locks are measured against the parent's median time past, which
    // one miner cannot shift with a single timestamp; before it the block's own time counts.
    const int64_t nLockTimeCutoff = nHeight >= consensus.nCsvHeight ? pindexPrev->GetMedianTimePast() : int64_t{block.nTime};
    for (const auto& tx : block.vtx) {
        if (!IsFinalTx(*tx, nHeight, nLockTimeCutoff)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal", "non-final transaction");
        }
    }
    if (nHeight >= consensus.nBip34Height) {
        // The coinbase script must begin with the height as a script push, and what follows is
        // free. Height 500,000 is 0x07a120 and is pushed as 03 20 a1 07.
        const CScript expect = CScript().PushInt64(nHeight);
        const CScript& sig = block.vtx[0]->vin[0].scriptSig;
        if (sig.size() < expect.size() || !std::equal(expect.begin(), expect.end(), sig.begin())) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height", "block height mismatch in coinbase");
        }
    }
    if (!CheckWitnessMalleation(block, nHeight >= consensus.nSegwitHeight, state)) return false;
    // Weight is three times the size without witness plus the size with it. A block of 1,000
    // bytes, 200 of them witness, weighs 800 * 3 + 1,000 = 3,400. The test follows the commitment
    // check, since before it an inflated witness could get a good block marked as too heavy.
    const size_t weight = ::GetSerializeSize(TX_SER_NO_WITNESS(block)) * (WITNESS_SCALE_FACTOR - 1) + ::GetSerializeSize(TX_SER_WITH_WITNESS(block));
    if (weight > MAX_BLOCK_WEIGHT) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight", strprintf("%s : weight limit failed", "ContextualCheckBlock"));
    }
    return true;
}

// Tells whether these transactions can be the ones the header commits to, before a failure is held
// against the block's hash. It uses a throwaway state, so the reason reaches only the log. The
// caller has to say whether a witness commitment is due, which depends on the height.
bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!CheckMerkleRoot(block, state)) {
        LogDebug(VeltrixLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    if (block.vtx.empty() || !block.vtx[0]->IsCoinBase()) {
        // Without a coinbase a 64-byte transaction could be an inner node of
        // the merkle tree presented as a leaf.
        return std::any_of(block.vtx.begin(), block.vtx.end(),
                           [](const CTransactionRef& tx) { return ::GetSerializeSize(TX_SER_NO_WITNESS(*tx)) == 64; });
    }
    if (!CheckWitnessMalleation(block, check_witness_root, state)) {
        LogDebug(VeltrixLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    return false;
}

// Gives the coinbase the one 32-byte witness item that CheckWitnessMalleation asks for, if the
// block has a commitment and the coinbase has no witness. Transactions are shared and constant, so
// a changed copy takes the old one's place. The witness is not part of the transaction id, so the
// merkle root stays the same.
void ChainstateManager::UpdateUncommittedBlockStructures(CBlock& block, const CBlockIndex* pindexPrev) const
{
    const int commitpos = GetWitnessCommitmentIndex(block);
    const int height = pindexPrev ? pindexPrev->nHeight + 1 : 0;
    if (commitpos != -1 && height >= GetConsensus().nSegwitHeight && !block.vtx[0]->HasWitness()) {
        CMutableTransaction tx(*block.vtx[0]);
        tx.vin[0].scriptWitness.stack.resize(1);
        tx.vin[0].scriptWitness.stack[0] = WITNESS_NONCE;
        block.vtx[0] = std::make_shared<const CTransaction>(std::move(tx));
    }
}

// Appends an output that commits to the witness data of the transactions as they stand, so it must
// run after they are settled. The new output changes the coinbase's id, and the caller has to
// compute hashMerkleRoot afterwards. A commitment that is already there is kept.
void ChainstateManager::GenerateCoinbaseCommitment(CBlock& block, const CBlockIndex* pindexPrev) const
{
    if (GetWitnessCommitmentIndex(block) == -1) {
        uint256 witnessroot = BlockWitnessMerkleRoot(block);
        const uint256 commitment = Hash(witnessroot, WITNESS_NONCE);
        CTxOut out;
        out.nValue = 0;
        // The same six-byte prefix that GetWitnessCommitmentIndex looks for; the hash brings the
        // script to 38 bytes.
        std::vector<unsigned char> script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
        script.insert(script.end(), commitment.begin(), commitment.end());
        out.scriptPubKey = CScript(script.begin(), script.end());
        CMutableTransaction tx(*block.vtx[0]);
        tx.vout.push_back(out);
        block.vtx[0] = std::make_shared<const CTransaction>(std::move(tx));
    }
    UpdateUncommittedBlockStructures(block, pindexPrev);
}

// Chain states and their manager -------------------------------------------

CoinsViews::CoinsViews(DBParams db_params, CoinsDBOptions options)
    : m_dbview{std::move(db_params), std::move(options)}, m_catcherview(&m_dbview) {}

// The overlay reads through the cache it was built on, so it is destroyed before that cache is
// replaced and rebuilt after it. Otherwise it would point at freed memory.
void CoinsViews::InitCache()
{
    m_connect_block_view.reset();
    m_cacheview = std::make_unique<CCoinsViewCache>(&m_catcherview);
    m_connect_block_view = std::make_unique<CoinsViewOverlay>(m_cacheview.get());
}

// A chain state with a snapshot hash starts as unvalidated until MaybeValidateSnapshot confirms
// it; one without counts as validated. No database is opened here: InitCoinsDB and then
// InitCoinsCache must run before CoinsTip() is used.
Chainstate::Chainstate(CTxMemPool* mempool, BlockManager& blockman, ChainstateManager& chainman, std::optional<uint256> from_snapshot_blockhash)
    : m_mempool(mempool), m_blockman(blockman), m_chainman(chainman),
      m_assumeutxo(from_snapshot_blockhash ? Assumeutxo::UNVALIDATED : Assumeutxo::VALIDATED),
      m_from_snapshot_blockhash(from_snapshot_blockhash) {}

// A snapshot's coins go into a directory of their own beside the normal one, because both
// databases are open while the history is validated.
void Chainstate::InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe)
{
    fs::path leveldb_name{"chainstate"};
    if (m_from_snapshot_blockhash) leveldb_name += "_snapshot";
    m_coins_views = std::make_unique<CoinsViews>(
        DBParams{.path = m_chainman.m_options.datadir / leveldb_name, .cache_bytes = cache_size_bytes,
                 .in_memory = in_memory, .wipe_existing = should_wipe, .obfuscate_values = true,
                 .db_options = m_chainman.m_options.coins_db},
        m_chainman.m_options.coins_view);
    m_coinsdb_cache_size_bytes = cache_size_bytes;
}

void Chainstate::InitCoinsCache(size_t cache_size_bytes)
{
    assert(m_coins_views != nullptr);
    m_coinstip_cache_size_bytes = cache_size_bytes;
    m_coins_views->InitCache();
}

CCoinsViewCache& Chainstate::CoinsTip()
{
    Assert(m_coins_views);
    return *Assert(m_coins_views->m_cacheview);
}

// Looks the entry up on first use and keeps the pointer. The base's header must be in the index by
// then, or the Assert stops the program. Null for a chain state that did not start from a
// snapshot.
const CBlockIndex* Chainstate::SnapshotBase() const
{
    if (!m_from_snapshot_blockhash) return nullptr;
    if (!m_cached_snapshot_base) m_cached_snapshot_base = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    return m_cached_snapshot_base;
}

// The block at which a historical chain state stops. Null means that there is no target and the
// chain state follows the most work.
const CBlockIndex* Chainstate::TargetBlock() const
{
    if (!m_target_blockhash) return nullptr;
    if (!m_cached_target_block) m_cached_target_block = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_target_blockhash));
    return m_cached_target_block;
}

void Chainstate::SetTargetBlock(CBlockIndex* block)
{
    if (block) {
        m_target_blockhash = block->GetBlockHash();
    } else {
        m_target_blockhash.reset();
    }
    m_cached_target_block = block;
}

// Sets the target without touching the index, which may not be loaded yet. Clearing the pointer
// makes TargetBlock() look up the new hash instead of returning the former entry.
void Chainstate::SetTargetBlockHash(uint256 block_hash)
{
    m_target_blockhash = block_hash;
    m_cached_target_block = nullptr;
}

// The assert checks what TryAddBlockIndexCandidate enforces: a chain with a target stays on the
// path to it, so the target's ancestor at the tip's height is the tip. A tip above the target
// fails as well, since there is no ancestor at that height.
bool Chainstate::ReachedTarget() const
{
    const CBlockIndex* target_block{TargetBlock()};
    if (!target_block || m_chain.Tip() == nullptr) return false;
    assert(!target_block || target_block->GetAncestor(m_chain.Height()) == m_chain.Tip());
    return target_block == m_chain.Tip();
}

// The flags are independent. A plain chain state is validated and not historical, the one below a
// snapshot is both, and the snapshot's own is neither until its base has been confirmed.
kernel::ChainstateRole Chainstate::GetRole() const
{
    return kernel::ChainstateRole{.validated = m_assumeutxo == Assumeutxo::VALIDATED, .historical = bool{m_target_blockhash}};
}

std::string Chainstate::ToString()
{
    const CBlockIndex* tip = m_chain.Tip();
    return strprintf("Chainstate [%s] @ height %d (%s)", m_from_snapshot_blockhash ? "snapshot" : "ibd",
                     tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToString() : "null");
}

// Walks from the tip down to the segwit height. A single block stored without its witness is
// enough for true, since it cannot be checked under the rules of that height. An empty chain needs
// nothing.
bool Chainstate::NeedsRedownload() const
{
    const CBlockIndex* block{m_chain.Tip()};
    while (block != nullptr && block->nHeight >= m_chainman.GetConsensus().nSegwitHeight) {
        if (!(block->nStatus & BLOCK_OPT_WITNESS)) return true;
        block = block->pprev;
    }
    return false;
}

// Offers an entry as a possible next tip. One that sorts below the tip is left out, so a later
// block with equal work is not listed, while the tip itself passes. nSequenceId must be final by
// now, because the set sorts by it.
void Chainstate::TryAddBlockIndexCandidate(CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    if (m_assumeutxo == Assumeutxo::INVALID) return;
    if (m_chain.Tip() != nullptr && setBlockIndexCandidates.value_comp()(pindex, m_chain.Tip())) return;
    if (const CBlockIndex* target_block{TargetBlock()}) {
        // A historical chain state never leaves the path to its target.
        if (target_block->GetAncestor(pindex->nHeight) == pindex) setBlockIndexCandidates.insert(pindex);
        return;
    }
    setBlockIndexCandidates.insert(pindex);
}

// Erases from the worst end until an entry no longer sorts below the tip. The iterator is advanced
// before its element is erased, as erasing makes it invalid.
void Chainstate::PruneBlockIndexCandidates()
{
    // The tip itself stays, so a failed reorganisation can return to it.
    auto it = setBlockIndexCandidates.begin();
    while (it != setBlockIndexCandidates.end() && setBlockIndexCandidates.value_comp()(*it, m_chain.Tip())) {
        setBlockIndexCandidates.erase(it++);
    }
    assert(!setBlockIndexCandidates.empty());
}

// Fills the candidate set from the index. The snapshot base and the target pass without
// transaction data, because a chain state must be able to stand on the one and head for the other.
// Other entries need their own transactions and those of their ancestors.
// TryAddBlockIndexCandidate still applies its tests to all of them.
void Chainstate::PopulateBlockIndexCandidates()
{
    for (CBlockIndex* pindex : m_blockman.GetAllBlockIndices()) {
        if (pindex == SnapshotBase() || pindex == TargetBlock() ||
            (!(pindex->nStatus & BLOCK_FAILED_VALID) && pindex->IsValid(BLOCK_VALID_TRANSACTIONS) &&
             (pindex->HaveNumChainTxs() || pindex->pprev == nullptr))) {
            TryAddBlockIndexCandidate(pindex);
        }
    }
}

// Returns the best candidate whose path down to the active chain has its data and no failed block,
// or null when the set is empty. A candidate with a bad path is erased together with the entries
// between it and the obstacle, then the search starts again, so the set shrinks each round and the
// loop ends.
CBlockIndex* Chainstate::FindMostWorkChain()
{
    AssertLockHeld(cs_main);
    do {
        CBlockIndex* pindexNew = nullptr;
        {
            auto it = setBlockIndexCandidates.rbegin();
            if (it == setBlockIndexCandidates.rend()) return nullptr;
            pindexNew = *it;
        }
        CBlockIndex* pindexTest = pindexNew;
        bool fInvalidAncestor = false;
        while (pindexTest && !m_chain.Contains(pindexTest)) {
            // Candidates have transaction counts for their whole ancestry. A block without data on
            // the path was therefore stored once and has been pruned since.
            assert(pindexTest->HaveNumChainTxs() || pindexTest->nHeight == 0);
            const bool fFailedChain = pindexTest->nStatus & BLOCK_FAILED_VALID;
            const bool fMissingData = !(pindexTest->nStatus & BLOCK_HAVE_DATA);
            if (fFailedChain || fMissingData) {
                if (fFailedChain && (m_chainman.m_best_invalid == nullptr || pindexNew->nChainWork > m_chainman.m_best_invalid->nChainWork)) {
                    m_chainman.m_best_invalid = pindexNew;
                }
                CBlockIndex* pindexFailed = pindexNew;
                // With the candidate at 105 and data missing at 103, 105 and 104 are filed under
                // their parents in m_blocks_unlinked, so ReceivedBlockTransactions offers them
                // again when 103 arrives; 103 itself is only erased from the set. If 103 had
                // failed, 105 and 104 would be marked as failed instead.
                while (pindexTest != pindexFailed) {
                    if (fFailedChain) {
                        pindexFailed->nStatus |= BLOCK_FAILED_VALID;
                        m_blockman.m_dirty_blockindex.insert(pindexFailed);
                    } else if (fMissingData) {
                        m_blockman.m_blocks_unlinked.insert(std::make_pair(pindexFailed->pprev, pindexFailed));
                    }
                    setBlockIndexCandidates.erase(pindexFailed);
                    pindexFailed = pindexFailed->pprev;
                }
                setBlockIndexCandidates.erase(pindexTest);
                fInvalidAncestor = true;
                break;
            }
            pindexTest = pindexTest->pprev;
        }
        if (!fInvalidAncestor) return pindexNew;
    } while (true);
}

// The number of script threads is held between 0 and 15: 20 becomes 15 and a negative value 0.
// With none, ConnectBlock finds the queue without threads and runs the scripts itself.
ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options, BlockManager::Options blockman_options)
    : m_script_check_queue{SCRIPT_CHECK_BATCH_SIZE, std::clamp(options.worker_threads_num, 0, 15)},
      m_interrupt{interrupt},
      m_options{[&] {
          // Unset options get the chain's defaults here, so later code may dereference them
          // without a test. Members are initialised in the order of their declaration, and
          // m_validation_cache has to come after m_options, whose sizes it reads.
          if (!options.check_block_index) options.check_block_index = options.chainparams.GetConsistencyChecksByDefault() ? 1 : 0;
          if (!options.minimum_chain_work) options.minimum_chain_work = UintToArith256(options.chainparams.GetConsensus().nMinimumChainWork);
          if (!options.assumed_valid_block) options.assumed_valid_block = options.chainparams.GetConsensus().hashDefaultAssumeValid;
          return std::move(options);
      }()},
      m_blockman{interrupt, std::move(blockman_options)},
      m_validation_cache{m_options.script_execution_cache_bytes, m_options.signature_cache_bytes}
{
}

ChainstateManager::~ChainstateManager()
{
    {
        LOCK(cs_main);
        m_versionbitscache.Clear();
    }
    m_chainstates.clear();
}

const CChainParams& ChainstateManager::GetParams() const { return m_options.chainparams; }
const Consensus::Params& ChainstateManager::GetConsensus() const { return m_options.chainparams.GetConsensus(); }

// A ratio of n runs the costly check in about one of n calls: 100 means roughly one in a hundred,
// 1 means each call, and 0 or less turns it off.
bool ChainstateManager::ShouldCheckBlockIndex() const
{
    const int32_t ratio{*Assert(m_options.check_block_index)};
    if (ratio <= 0) return false;
    if (ratio == 1) return true;
    return FastRandomContext().RandRange(ratio) == 0;
}

Chainstate& ChainstateManager::InitializeChainstate(CTxMemPool* mempool)
{
    AssertLockHeld(cs_main);
    assert(m_chainstates.empty());
    m_chainstates.push_back(std::make_unique<Chainstate>(mempool, m_blockman, *this));
    return *m_chainstates.back();
}

// Hands ownership to the caller, so the chain state lives on as long as the result is kept;
// DeleteChainstate still takes the pool from it. Null if it is not in the list.
std::unique_ptr<Chainstate> ChainstateManager::RemoveChainstate(Chainstate& chainstate)
{
    AssertLockHeld(cs_main);
    for (auto it = m_chainstates.begin(); it != m_chainstates.end(); ++it) {
        if (it->get() == &chainstate) {
            std::unique_ptr<Chainstate> out = std::move(*it);
            m_chainstates.erase(it);
            return out;
        }
    }
    return nullptr;
}

void ChainstateManager::ResetChainstates()
{
    AssertLockHeld(cs_main);
    m_chainstates.clear();
}

// The chain state that follows the most work: not invalid and without a target. With a snapshot in
// use this is the snapshot's, since AddChainstate gives the older one a target. Having none leaves
// nothing to work with, hence the abort; InitializeChainstate must have run.
Chainstate& ChainstateManager::CurrentChainstate() const
{
    for (const auto& cs : m_chainstates) {
        if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && !cs->m_target_blockhash) return *cs;
    }
    std::abort();
}

Chainstate& ChainstateManager::ActiveChainstate() const
{
    LOCK(cs_main);
    return CurrentChainstate();
}

// Returns the tip and the target of the chain state that still validates history. Once
// m_target_utxohash is set that work is done and nothing is returned. The first pointer is null
// while that chain is empty.
std::optional<std::pair<const CBlockIndex*, const CBlockIndex*>> ChainstateManager::GetBackgroundSyncRange() const
{
    for (const auto& cs : m_chainstates) {
        if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && cs->m_target_blockhash && !cs->m_target_utxohash) {
            return std::make_pair(cs->m_chain.Tip(), cs->TargetBlock());
        }
    }
    return std::nullopt;
}

SynchronizationState ChainstateManager::GetSynchronizationState(bool init, bool blockfiles_indexed) const
{
    if (!init) return SynchronizationState::POST_INIT;
    if (!blockfiles_indexed) return SynchronizationState::INIT_REINDEX;
    return SynchronizationState::INIT_DOWNLOAD;
}

// Ends the initial download once no import runs, the tip has the minimum work and its time is
// recent enough. This goes one way: after false is stored the first test returns at once, even if
// the tip grows old later. Callers run it after SetTip so that it judges the new tip.
void ChainstateManager::UpdateIBDStatus()
{
    AssertLockHeld(cs_main);
    if (!m_cached_is_ibd.load(std::memory_order_relaxed)) return;
    if (m_blockman.m_importing || !m_blockman.m_blockfiles_indexed) return;
    const CChain& chain = CurrentChainstate().m_chain;
    if (chain.Tip() == nullptr) return;
    if (chain.Tip()->nChainWork < MinimumChainWork()) return;
    if (int64_t{chain.Tip()->nTime} < GetTime() - m_options.max_tip_age.count()) return;
    LogInfo("Leaving InitialBlockDownload (latching to false)");
    m_cached_is_ibd.store(false, std::memory_order_relaxed);
}

// Decides under cs_main whether the best header has changed and notifies after releasing it, so a
// slow listener does not hold up validation. The last header is recorded inside the lock, so two
// threads do not report the same one.
bool ChainstateManager::NotifyHeaderTip()
{
    bool fNotify = false;
    bool fInitialBlockDownload = false;
    CBlockIndex* pindexHeader = nullptr;
    {
        LOCK(cs_main);
        pindexHeader = m_best_header;
        if (pindexHeader != m_last_notified_header) {
            fNotify = true;
            fInitialBlockDownload = IsInitialBlockDownload();
            m_last_notified_header = pindexHeader;
        }
    }
    if (fNotify) {
        GetNotifications().headerTip(GetSynchronizationState(fInitialBlockDownload, m_blockman.m_blockfiles_indexed),
                                     pindexHeader->nHeight, pindexHeader->nTime, false);
    }
    return fNotify;
}

// Scans the whole index for the entry with the most work that has not failed, starting from the
// active tip, which must exist. The comparison is strict, so the tip stays at equal work.
void ChainstateManager::RecalculateBestHeader()
{
    AssertLockHeld(cs_main);
    m_best_header = ActiveChain().Tip();
    for (auto& entry : m_blockman.m_block_index) {
        if (!(entry.second.nStatus & BLOCK_FAILED_VALID) && m_best_header->nChainWork < entry.second.nChainWork) {
            m_best_header = &entry.second;
        }
    }
}

// Divides the transactions up to pindex by the number expected today. That number is projected
// from the sample in the chain parameters, or from pindex once it has passed the sample. With 900
// million verified and a sample of 1,000 million taken 10 million seconds ago at 5 per second, the
// result is 900 / 1,050, about 0.86.
double ChainstateManager::GuessVerificationProgress(const CBlockIndex* pindex) const
{
    if (pindex == nullptr) return 0.0;
    if (pindex->m_chain_tx_count == 0) {
        LogDebug(VeltrixLog::VALIDATION, "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.\n", pindex->nHeight);
        return 0.0;
    }
    const ChainTxStats& data = GetParams().GetChainTxStats();
    const int64_t now = GetTime();
    int64_t block_time = pindex->nTime;
    // Close to the present, timestamps are too coarse. The age then comes from the number of
    // headers above the block: 3 headers at 600 seconds count as 1,800 seconds. At the best header
    // the age is 0.
    if (m_best_header && std::abs(now - int64_t{pindex->nTime}) <= 7200 && m_best_header->nHeight >= pindex->nHeight) {
        block_time = now - int64_t{m_best_header->nHeight - pindex->nHeight} * GetConsensus().nPowTargetSpacing;
    }
    double fTxTotal;
    if (pindex->m_chain_tx_count > static_cast<uint64_t>(data.nTxCount)) {
        fTxTotal = pindex->m_chain_tx_count + (now - block_time) * data.dTxPerSecond;
    } else {
        fTxTotal = data.nTxCount + (now - data.nSampleTime) * data.dTxPerSecond;
    }
    return std::min<double>(pindex->m_chain_tx_count / fTxTotal, 1.0);
}

// Gives a number only if the best header builds on the tip. A better header on another branch
// gives none, since blocks would have to be disconnected first.
std::optional<int> ChainstateManager::BlocksAheadOfTip() const
{
    LOCK(cs_main);
    const CBlockIndex* tip = ActiveChain().Tip();
    if (tip && m_best_header && m_best_header->nChainWork > tip->nChainWork && m_best_header->GetAncestor(tip->nHeight) == tip) {
        return m_best_header->nHeight - tip->nHeight;
    }
    return std::nullopt;
}

// While the block files are being reindexed there is no finished index to load, and the method
// succeeds without doing anything. An interrupt returns false just as a failed load does.
bool ChainstateManager::LoadBlockIndex()
{
    AssertLockHeld(cs_main);
    if (m_blockman.m_blockfiles_indexed) {
        if (!m_blockman.LoadBlockIndexDB(CurrentChainstate().m_from_snapshot_blockhash)) return false;
        // Files a crash left behind between the index write and the unlink.
        m_blockman.UnlinkAlreadyPrunedFiles();
        std::vector<CBlockIndex*> vSortedByHeight{m_blockman.GetAllBlockIndices()};
        std::sort(vSortedByHeight.begin(), vSortedByHeight.end(), node::CBlockIndexHeightOnlyComparator());
        // One pass finds the best failed entry and the best usable header. Failed entries are
        // skipped for the header because CheckBlockIndex asserts that m_best_header has not
        // failed.
        for (CBlockIndex* pindex : vSortedByHeight) {
            if (m_interrupt) return false;
            if (pindex->nStatus & BLOCK_FAILED_VALID) {
                if (!m_best_invalid || pindex->nChainWork > m_best_invalid->nChainWork) m_best_invalid = pindex;
                continue;
            }
            if (pindex->IsValid(BLOCK_VALID_TREE) && (m_best_header == nullptr || CBlockIndexWorkComparator()(m_best_header, pindex))) {
                m_best_header = pindex;
            }
        }
    }
    return true;
}

// Header and block acceptance -----------------------------------------------

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex, bool min_pow_checked)
{
    return AcceptBlockHeader(block, block.GetHash(), state, ppindex, min_pow_checked);
}

// Finds a header in the index or adds it. A known one returns at once, with its earlier verdict if
// it failed. A new one must have valid work, a known parent that has not failed, and must pass the
// rules that depend on that parent. A refused header is not stored, so it is judged afresh when it
// comes again.
bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, const uint256& hash, BlockValidationState& state,
                                          CBlockIndex** ppindex, bool min_pow_checked)
{
    AssertLockHeld(cs_main);
    auto miSelf{m_blockman.m_block_index.find(hash)};
    // Genesis is recognised by its hash and has no parent to look up, so it goes around these
    // checks.
    if (hash != GetConsensus().hashGenesisBlock) {
        if (miSelf != m_blockman.m_block_index.end()) {
            CBlockIndex* pindex = &(miSelf->second);
            if (ppindex) *ppindex = pindex;
            if (pindex->nStatus & BLOCK_FAILED_VALID) {
                LogDebug(VeltrixLog::VALIDATION, "%s: block %s is marked invalid\n", __func__, hash.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_CACHED_INVALID, "duplicate-invalid",
                                     strprintf("block %s was previously marked invalid", hash.ToString()));
            }
            return true;
        }
        if (!CheckBlockHeader(block, hash, state, GetConsensus())) {
            LogDebug(VeltrixLog::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", __func__, hash.ToString(), state.ToString());
            return false;
        }
        CBlockIndex* pindexPrev = nullptr;
        auto mi{m_blockman.m_block_index.find(block.hashPrevBlock)};
        if (mi == m_blockman.m_block_index.end()) {
            LogDebug(VeltrixLog::VALIDATION, "header %s has prev block not found: %s\n", hash.ToString(), block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_MISSING_PREV, "prev-blk-not-found");
        }
        pindexPrev = &((*mi).second);
        if (pindexPrev->nStatus & BLOCK_FAILED_VALID) {
            LogDebug(VeltrixLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(), block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
        }
        if (!ContextualCheckBlockHeader(block, state, *this, pindexPrev)) {
            LogDebug(VeltrixLog::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n", __func__, hash.ToString(), state.ToString());
            return false;
        }
    }
    // The caller vouches that the chain this header belongs to has enough work. Without that it is
    // not stored, because entries stay in the index for good and low-work headers cost little to
    // make.
    if (!min_pow_checked) {
        LogDebug(VeltrixLog::VALIDATION, "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n", __func__, hash.ToString());
        return state.Invalid(BlockValidationResult::BLOCK_HEADER_LOW_WORK, "too-little-chainwork");
    }
    CBlockIndex* pindex{m_blockman.AddToBlockIndex(block, hash, m_best_header)};
    if (ppindex) *ppindex = pindex;
    return true;
}

bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked, BlockValidationState& state, const CBlockIndex** ppindex)
{
    return ProcessNewBlockHeaders(headers, {}, min_pow_checked, state, ppindex);
}

// Accepts a batch in order, parents before children, and stops at the first refusal. Headers
// before it stay in the index, and ppindex points to the last one accepted. A given hash is used
// as it is, so the caller must have computed it from that header. The notification follows after
// cs_main has been released.
bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, std::span<const uint256> hashes,
                                               bool min_pow_checked, BlockValidationState& state, const CBlockIndex** ppindex)
{
    AssertLockNotHeld(cs_main);
    // Without hashes each header is hashed here.
    Assume(hashes.empty() || hashes.size() == headers.size());
    const bool have_hashes{hashes.size() == headers.size()};
    {
        LOCK(cs_main);
        for (size_t i = 0; i < headers.size(); ++i) {
            const CBlockHeader& header{headers[i]};
            CBlockIndex* pindex = nullptr;
            const bool accepted{have_hashes ? AcceptBlockHeader(header, hashes[i], state, &pindex, min_pow_checked)
                                            : AcceptBlockHeader(header, state, &pindex, min_pow_checked)};
            CheckBlockIndex();
            if (!accepted) return false;
            if (ppindex) *ppindex = pindex;
        }
    }
    if (NotifyHeaderTip()) {
        if (IsInitialBlockDownload() && ppindex && *ppindex) {
            const CBlockIndex& last_accepted{**ppindex};
            // Estimates what is still to come from the last header's age: 6,000 seconds at a
            // spacing of 600 are 10 blocks, so at height 90 the log shows 90%. A header dated
            // ahead of the clock would give a negative number, hence the lower bound.
            int64_t blocks_left{(NodeClock::now() - NodeSeconds{std::chrono::seconds{last_accepted.nTime}}) /
                                std::chrono::seconds{GetConsensus().nPowTargetSpacing}};
            blocks_left = std::max<int64_t>(0, blocks_left);
            const double progress{100.0 * last_accepted.nHeight / (last_accepted.nHeight + blocks_left)};
            LogInfo("Synchronizing blockheaders, height: %d (~%.2f%%)\n", last_accepted.nHeight, progress);
        }
    }
    return true;
}

// Reports headers that are not in the index yet, so height and time come from the caller. Nothing
// is sent once the stored headers have the minimum work, nor within 250 milliseconds of the last
// report.
void ChainstateManager::ReportHeadersPresync(int64_t height, int64_t timestamp)
{
    AssertLockNotHeld(cs_main);
    {
        LOCK(cs_main);
        if (m_best_header && m_best_header->nChainWork >= UintToArith256(GetConsensus().nMinimumChainWork)) return;
        auto now = std::chrono::steady_clock::now();
        if (now < m_last_presync_update + std::chrono::milliseconds{250}) return;
        m_last_presync_update = now;
    }
    const bool initial_download = IsInitialBlockDownload();
    GetNotifications().headerTip(GetSynchronizationState(initial_download, m_blockman.m_blockfiles_indexed), height, timestamp, true);
    if (initial_download) {
        int64_t blocks_left{(NodeClock::now() - NodeSeconds{std::chrono::seconds{timestamp}}) / std::chrono::seconds{GetConsensus().nPowTargetSpacing}};
        blocks_left = std::max<int64_t>(0, blocks_left);
        const double progress{100.0 * height / (height + blocks_left)};
        LogInfo("Pre-synchronizing blockheaders, height: %d (~%.2f%%)\n", height, progress);
    }
}

// Records that a block's data is on disk and works out what that makes possible. If the
// transaction counts of all its ancestors are known, it gets its own count and becomes a possible
// candidate; otherwise it waits in m_blocks_unlinked under its parent. Children may therefore be
// stored before their parents.
void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
{
    AssertLockHeld(cs_main);
    pindexNew->nTx = block.vtx.size();
    const uint64_t prev_tx_sum = pindexNew->pprev ? pindexNew->pprev->m_chain_tx_count : 0;
    auto is_snapshot_base = [&](const CBlockIndex* index) {
        return std::any_of(m_chainstates.begin(), m_chainstates.end(), [&](const auto& cs) { return cs && cs->SnapshotBase() == index; });
    };
    // A snapshot's base has a count from the chain parameters while its ancestors are still
    // unknown, so a mismatch is expected there. Elsewhere it is a bug, and the zero makes the
    // count be computed anew.
    if (pindexNew->m_chain_tx_count && pindexNew->m_chain_tx_count != prev_tx_sum + pindexNew->nTx && !is_snapshot_base(pindexNew)) {
        LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). Please report this issue here: %s\n",
                   pindexNew->nHeight, pindexNew->m_chain_tx_count, prev_tx_sum + pindexNew->nTx, CLIENT_NAME, FormatFullVersion(), PACKAGE_BUGREPORT);
        pindexNew->m_chain_tx_count = 0;
    }
    pindexNew->nFile = pos.nFile;
    pindexNew->nDataPos = pos.nPos;
    pindexNew->nUndoPos = 0;
    pindexNew->nStatus |= BLOCK_HAVE_DATA;
    if (pindexNew->nHeight >= GetConsensus().nSegwitHeight) pindexNew->nStatus |= BLOCK_OPT_WITNESS;
    pindexNew->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
    m_blockman.m_dirty_blockindex.insert(pindexNew);

    if (pindexNew->pprev == nullptr || pindexNew->pprev->HaveNumChainTxs()) {
        // If 12 and 13 were stored before 11, the arrival of 11 gives 11 its count, then takes 12
        // from under 11 and 13 from under 12. Parents come first, so the sum each block builds on
        // is ready.
        std::deque<CBlockIndex*> queue;
        queue.push_back(pindexNew);
        while (!queue.empty()) {
            CBlockIndex* pindex = queue.front();
            queue.pop_front();
            const uint64_t prev = pindex->pprev ? pindex->pprev->m_chain_tx_count : 0;
            if (pindex->m_chain_tx_count && pindex->m_chain_tx_count != prev + pindex->nTx) {
                LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). Please report this issue here: %s\n",
                           pindex->nHeight, pindex->m_chain_tx_count, prev + pindex->nTx, CLIENT_NAME, FormatFullVersion(), PACKAGE_BUGREPORT);
            }
            pindex->m_chain_tx_count = prev + pindex->nTx;
            // Given when the block becomes connectable, not when it arrives, and before
            // TryAddBlockIndexCandidate, because the candidate set sorts by it.
            pindex->nSequenceId = nBlockSequenceId++;
            for (const auto& c : m_chainstates) {
                if (c) c->TryAddBlockIndexCandidate(pindex);
            }
            auto range = m_blockman.m_blocks_unlinked.equal_range(pindex);
            while (range.first != range.second) {
                queue.push_back(range.first->second);
                range.first = m_blockman.m_blocks_unlinked.erase(range.first);
            }
        }
    } else if (pindexNew->pprev->IsValid(BLOCK_VALID_TREE)) {
        m_blockman.m_blocks_unlinked.insert(std::make_pair(pindexNew->pprev, pindexNew));
    }
}

// Checks and stores one block; connecting is left to ActivateBestChain. True does not mean stored:
// a block already here, or an unrequested one not worth keeping, returns true with *fNewBlock
// false. dbp names a block that already lies in a block file, as in a reindex, so its place is
// recorded and nothing is written again.
bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex,
                                    bool fRequested, const FlatFilePos* dbp, bool* fNewBlock, bool min_pow_checked)
{
    const CBlock& block = *pblock;
    if (fNewBlock) *fNewBlock = false;
    AssertLockHeld(cs_main);

    CBlockIndex* pindexDummy = nullptr;
    // A reference to the caller's pointer, or to the local one if none was given, so the entry
    // found for the header reaches the caller even if the block is refused afterwards.
    CBlockIndex*& pindex = ppindex ? *ppindex : pindexDummy;
    const bool accepted_header{AcceptBlockHeader(block, state, &pindex, min_pow_checked)};
    CheckBlockIndex();
    if (!accepted_header) return false;

    const bool fAlreadyHave = pindex->nStatus & BLOCK_HAVE_DATA;
    // Equal work counts as useful, since such a block may lie on the branch that wins later.
    // Without a tip there is nothing to compare with, and the block qualifies.
    const bool fHasMoreOrSameWork = ActiveTip() ? pindex->nChainWork >= ActiveTip()->nChainWork : true;
    // Block files are pruned whole, so a block stored far ahead of the tip would hold back the
    // file it lands in.
    const bool fTooFarAhead{pindex->nHeight > ActiveHeight() + MIN_BLOCKS_TO_KEEP};

    if (fAlreadyHave) return true;
    if (!fRequested) {
        if (pindex->nTx != 0) return true;   // seen before and pruned
        if (!fHasMoreOrSameWork) return true; // cannot help
        if (fTooFarAhead) return true;
        if (pindex->nChainWork < MinimumChainWork()) return true;
    }

    // The verdict goes onto the index entry only for an invalid state, and RecordInvalidBlock
    // leaves out mutated blocks, so the proper transactions can still arrive for the same header.
    if (!CheckBlock(block, state, GetConsensus()) || !ContextualCheckBlock(block, state, *this, pindex->pprev)) {
        if (state.IsInvalid()) ActiveChainstate().RecordInvalidBlock(pindex, state);
        LogError("%s: %s\n", __func__, state.ToString());
        return false;
    }

    // Sent for a block that extends the tip, before it is stored. Its work and structure have been
    // checked but its scripts have not run, so listeners must not take it as connected.
    if (!IsInitialBlockDownload() && ActiveTip() == pindex->pprev && m_options.signals) {
        m_options.signals->NewPoWValidBlock(pindex, pblock);
    }

    if (fNewBlock) *fNewBlock = true;
    try {
        FlatFilePos blockPos{};
        if (dbp) {
            blockPos = *dbp;
            m_blockman.UpdateBlockInfo(block, pindex->nHeight, blockPos);
        } else {
            blockPos = m_blockman.WriteBlock(block, pindex->nHeight);
            if (blockPos.IsNull()) {
                state.Error(strprintf("%s: Failed to find position to write new block to disk", __func__));
                return false;
            }
        }
        ReceivedBlockTransactions(block, pindex, blockPos);
    } catch (const std::runtime_error& e) {
        return FatalError(GetNotifications(), state, Untranslated(strprintf("System error while saving block to disk: %s", e.what())));
    }

    BlockValidationState flush_state;
    // Mode NONE writes nothing unless there are files to prune. A failure stays in a state of its
    // own, so the block still counts as accepted.
    ActiveChainstate().FlushStateToDisk(flush_state, FlushStateMode::NONE);
    CheckBlockIndex();
    return true;
}

// Takes a block from outside through storing to activation: acceptance under cs_main, the header
// notification without it, then the current chain state and after it the historical one, if there
// is one. True means that the block was dealt with, not that it is valid: a script failure shows
// up in ConnectTip and is told through the BlockChecked signal.
bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked, bool* new_block)
{
    AssertLockNotHeld(cs_main);
    if (new_block) *new_block = false;
    // The node is stopping on a storage failure: neither store nor connect.
    if (GetNotifications().FatalErrorRaised()) return false;
    {
        BlockValidationState state;
        LOCK(cs_main);
        // CheckBlock runs first so a mutated block never gets its header
        // into the index; its failure here marks nothing.
        bool ret = CheckBlock(*block, state, GetConsensus());
        if (ret) ret = AcceptBlock(block, state, nullptr, force_processing, nullptr, new_block, min_pow_checked);
        if (!ret) {
            if (m_options.signals) m_options.signals->BlockChecked(block, state);
            LogError("%s: AcceptBlock FAILED (%s)\n", __func__, state.ToString());
            return false;
        }
    }
    NotifyHeaderTip();

    // A fresh state: the one above judged the new block, while this one reports trouble in
    // connecting whatever chain is best.
    BlockValidationState state;
    if (!ActiveChainstate().ActivateBestChain(state, block)) {
        LogError("%s: ActivateBestChain failed (%s)\n", __func__, state.ToString());
        return false;
    }
    Chainstate* bg_chain{nullptr};
    {
        LOCK(cs_main);
        for (const auto& cs : m_chainstates) {
            if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && cs->m_target_blockhash && !cs->m_target_utxohash) {
                bg_chain = cs.get();
                break;
            }
        }
    }
    BlockValidationState bg_state;
    if (bg_chain && !bg_chain->ActivateBestChain(bg_state, block)) {
        LogError("%s: [background] ActivateBestChain failed (%s)\n", __func__, bg_state.ToString());
        return false;
    }
    return true;
}

// Does nothing if genesis is in the index. Otherwise the block is written at height 0 and passed
// straight to ReceivedBlockTransactions, because the contextual checks in AcceptBlock need a
// parent. The tip moves later, in ActivateBestChain.
bool Chainstate::LoadGenesisBlock()
{
    LOCK(cs_main);
    const CChainParams& params{m_chainman.GetParams()};
    if (m_blockman.m_block_index.count(params.GetConsensus().hashGenesisBlock)) return true;
    try {
        const CBlock& block = params.GetGenesisBlock();
        FlatFilePos blockPos{m_blockman.WriteBlock(block, 0)};
        if (blockPos.IsNull()) {
            LogError("%s: writing genesis block to disk failed\n", __func__);
            return false;
        }
        CBlockIndex* pindex = m_blockman.AddToBlockIndex(block, m_chainman.m_best_header);
        m_chainman.ReceivedBlockTransactions(block, pindex, blockPos);
    } catch (const std::runtime_error& e) {
        LogError("%s: failed to write genesis block: %s\n", __func__, e.what());
        return false;
    }
    return true;
}

// Runs a template through the checks of a real block without storing or connecting it. This works
// for a block on the present tip alone; another parent gets an inconclusive answer. Work and
// merkle root may be left out for a block that is not mined yet. cs_main must be held, as the
// verdict applies to this tip only.
BlockValidationState TestBlockValidity(Chainstate& chainstate, const CBlock& block, bool check_pow, bool check_merkle_root)
{
    AssertLockHeld(cs_main);
    BlockValidationState state;
    CBlockIndex* tip{Assert(chainstate.m_chain.Tip())};
    assert(tip->phashBlock);
    if (block.hashPrevBlock != *tip->phashBlock) {
        state.Invalid(BlockValidationResult::BLOCK_RESULT_UNSET, "inconclusive-not-best-prevblk");
        return state;
    }
    if (!CheckBlock(block, state, chainstate.m_chainman.GetConsensus(), check_pow, check_merkle_root)) {
        // A check that returns false must have left a reason in the state; a state that is still
        // valid is a bug in that check.
        if (state.IsValid()) NONFATAL_UNREACHABLE();
        return state;
    }
    if (!ContextualCheckBlockHeader(block, state, chainstate.m_chainman, tip)) {
        if (state.IsValid()) NONFATAL_UNREACHABLE();
        return state;
    }
    if (!ContextualCheckBlock(block, state, chainstate.m_chainman, tip)) {
        if (state.IsValid()) NONFATAL_UNREACHABLE();
        return state;
    }
    // A temporary entry that stays out of m_block_index, its hash pointing to the local variable.
    // Coin changes go into a view that is thrown away, and the last argument of ConnectBlock keeps
    // it from writing undo data or touching the index.
    CBlockIndex index{block.GetBlockHeader()};
    const uint256 block_hash(block.GetHash());
    index.pprev = tip;
    index.nHeight = tip->nHeight + 1;
    index.phashBlock = &block_hash;
    CCoinsViewCache view_dummy(&chainstate.CoinsTip());
    const bool connected{chainstate.ConnectBlock(block, state, &index, view_dummy, true)};
    if (!connected && state.IsValid()) NONFATAL_UNREACHABLE();
    if (connected && !state.IsValid()) NONFATAL_UNREACHABLE();
    return state;
}

// Connecting and disconnecting blocks ---------------------------------------

bool IsBIP30Repeat(const CBlockIndex& block_index)
{
    // Two historic blocks whose coinbases repeat the id of an earlier one. They are part of the
    // chain, so ConnectBlock must let them overwrite the old outputs. Height and hash both have to
    // match, which keeps the exception to these two.
    return (block_index.nHeight == 91842 && block_index.GetBlockHash() == HashFromHex("00000000000a4d0a398161ffc163c503763b1f4360639393e0e4c8e300e0caec")) ||
           (block_index.nHeight == 91880 && block_index.GetBlockHash() == HashFromHex("00000000000743f190a18c5577a3c2d2a1f610ae9601ac046a38084ccb7cd721"));
}

// The earlier blocks of the two pairs, whose coinbase outputs were overwritten later. When one is
// disconnected its coins are gone or carry the later height, and DisconnectBlock does not count
// that as unclean.
bool IsBIP30Unspendable(const uint256& block_hash, int block_height)
{
    return (block_height == 91722 && block_hash == HashFromHex("00000000000271a2dc26e7667f8419f2e15416dc6955e5a6c6cdf3f2574dd08e")) ||
           (block_height == 91812 && block_hash == HashFromHex("00000000000af0aed4792b1acee3d966af36cf5def14935db8de83d6f9306f2f"));
}

// Starts from the default flags, replaces them for a listed exception, then adds rules by height.
// The additions come last, so an exception does not escape them. Each rule holds from its height
// inclusive. The entry needs its hash, which TestBlockValidity sets on its temporary one.
script_verify_flags GetBlockScriptFlags(const CBlockIndex& block_index, const ChainstateManager& chainman)
{
    const Consensus::Params& consensusparams = chainman.GetConsensus();
    Assert(block_index.phashBlock);
    script_verify_flags flags{DEFAULT_BLOCK_FLAGS};
    const auto it{consensusparams.scriptFlagExceptions.find(*block_index.phashBlock)};
    if (it != consensusparams.scriptFlagExceptions.end()) flags = script_verify_flags{it->second};
    if (block_index.nHeight >= consensusparams.nBip66Height) flags |= SCRIPT_VERIFY_DERSIG;
    if (block_index.nHeight >= consensusparams.nBip65Height) flags |= SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    if (block_index.nHeight >= consensusparams.nCsvHeight) flags |= SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    if (block_index.nHeight >= consensusparams.nSegwitHeight) flags |= SCRIPT_VERIFY_NULLDUMMY;
    return flags;
}

// Spends the inputs and adds the outputs of one transaction. Each spent coin moves into txundo in
// input order, which DisconnectBlock relies on to put it back in the right place. The caller must
// have checked that the coins exist, or the assert fails. A coinbase leaves txundo empty.
void UpdateCoinsWithUndo(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int nHeight)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(tx.vin.size());
        for (const CTxIn& txin : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool is_spent = inputs.SpendCoin(txin.prevout, &txundo.vprevout.back());
            assert(is_spent);
        }
    }
    AddCoins(inputs, tx, nHeight);
}

// Puts back one coin that a disconnected transaction had spent. A coin already present is
// overwritten and reported as UNCLEAN, which ReplayBlocks tolerates after a crash. FAILED means
// that the coin's height cannot be recovered, so the view cannot be set right.
DisconnectResult RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& out)
{
    bool fClean = true;
    if (view.HaveCoin(out)) fClean = false; // overwriting
    if (undo.nHeight == 0) {
        // Old undo records carried height and coinbase flag only with the
        // last spent output of a transaction.
        const Coin& alternate = AccessByTxid(view, out.hash);
        if (!alternate.IsSpent()) {
            undo.nHeight = alternate.nHeight;
            undo.fCoinBase = alternate.fCoinBase;
        } else {
            return DisconnectResult::FAILED;
        }
    }
    view.AddCoin(out, std::move(undo), !fClean);
    return fClean ? DisconnectResult::OK : DisconnectResult::UNCLEAN;
}

// Undoes a block in a view, last transaction first, because a later one may have spent an earlier
// one's outputs. For each, the outputs are taken out and the inputs restored from the undo data.
// UNCLEAN says that the coins were not what the block should have left; DisconnectTip takes that
// as an error, ReplayBlocks does not. After FAILED the view is half changed and must be dropped.
DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
{
    AssertLockHeld(cs_main);
    bool fClean = true;
    CBlockUndo blockUndo;
    if (!m_blockman.ReadBlockUndo(blockUndo, *pindex)) {
        LogError("DisconnectBlock(): failure reading undo data\n");
        return DisconnectResult::FAILED;
    }
    // The coinbase has no undo record, so a block of n transactions has n - 1, and transaction i
    // uses vtxundo[i - 1].
    if (blockUndo.vtxundo.size() + 1 != block.vtx.size()) {
        LogError("DisconnectBlock(): block and undo data inconsistent\n");
        return DisconnectResult::FAILED;
    }
    const bool fEnforceBIP30 = !IsBIP30Unspendable(block.GetHash(), pindex->nHeight);
    for (int i = static_cast<int>(block.vtx.size()) - 1; i >= 0; i--) {
        const CTransaction& tx = *(block.vtx[i]);
        const Txid& hash = tx.GetHash();
        const bool is_coinbase = tx.IsCoinBase();
        const bool is_bip30_exception = (is_coinbase && !fEnforceBIP30);
        for (size_t o = 0; o < tx.vout.size(); o++) {
            // Outputs that can be proven unspendable are not entered into the set when a block is
            // connected, so there is nothing to take out.
            if (!tx.vout[o].scriptPubKey.IsUnspendable()) {
                COutPoint out(hash, o);
                Coin coin;
                const bool is_spent = view.SpendCoin(out, &coin);
                // The coin taken out must be the one this block created: same output, height and
                // coinbase flag. A coin overwritten by another block differs in height.
                if (!is_spent || tx.vout[o] != coin.out || pindex->nHeight != static_cast<int>(coin.nHeight) || is_coinbase != coin.fCoinBase) {
                    if (!is_bip30_exception) fClean = false;
                }
            }
        }
        if (i > 0) {
            CTxUndo& txundo = blockUndo.vtxundo[i - 1];
            if (txundo.vprevout.size() != tx.vin.size()) {
                LogError("DisconnectBlock(): transaction and undo data inconsistent\n");
                return DisconnectResult::FAILED;
            }
            for (int j = static_cast<int>(tx.vin.size()) - 1; j >= 0; j--) {
                const COutPoint& out = tx.vin[j].prevout;
                const DisconnectResult res = RestoreSpentCoin(std::move(txundo.vprevout[j]), view, out);
                if (res == DisconnectResult::FAILED) return DisconnectResult::FAILED;
                fClean = fClean && res != DisconnectResult::UNCLEAN;
            }
        }
    }
    view.SetBestBlock(pindex->pprev->GetBlockHash());
    return fClean ? DisconnectResult::OK : DisconnectResult::UNCLEAN;
}

// Applies a block to a view that stands at its parent and checks what needs the coins: inputs,
// locks, signature operations, scripts and reward. Once the transaction loop has begun, failures
// go into the state and not straight to the caller, because queued script checks must finish
// first. After a failure the view is partly changed and has to be discarded. fJustCheck leaves out
// undo data and index changes.
bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view, bool fJustCheck)
{
    AssertLockHeld(cs_main);
    assert(pindex);
    const uint256 block_hash{block.GetHash()};
    assert(*pindex->phashBlock == block_hash);
    const auto time_start{std::chrono::steady_clock::now()};
    const CChainParams& params{m_chainman.GetParams()};

    // Repeated although AcceptBlock has done it, because the block may have been read back from
    // disk since. A block object that has passed before returns at once through m_checked. For a
    // template, work and merkle root are left out.
    if (!CheckBlock(block, state, params.GetConsensus(), !fJustCheck, !fJustCheck)) {
        if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) {
            // The stored block no longer matches its header: the disk is bad.
            return FatalError(m_chainman.GetNotifications(), state, _("Corrupt block found indicating potential hardware failure."));
        }
        LogError("%s: Consensus::CheckBlock: %s\n", __func__, state.ToString());
        return false;
    }

    const uint256 hashPrevBlock = pindex->pprev == nullptr ? uint256{} : pindex->pprev->GetBlockHash();
    // With another best block the view would hold the coins of a different chain, and each check
    // below would be meaningless.
    assert(hashPrevBlock == view.GetBestBlock());

    m_chainman.num_blocks_total++;

    // The coinbase of genesis does not enter the set and cannot be spent, so its transactions are
    // not applied. The view still moves to it, as the next block expects its parent there.
    if (block_hash == params.GetConsensus().hashGenesisBlock) {
        if (!fJustCheck) view.SetBestBlock(pindex->GetBlockHash());
        return true;
    }

    // Ends as null if scripts may be skipped, else as the reason for running them. Skipping
    // requires the block to be an ancestor of both the assumed valid block and the best header,
    // the best header to have the minimum work, and enough work to lie on top of the block. The
    // remaining checks run in either case.
    const char* script_check_reason;
    if (m_chainman.AssumedValidBlock().IsNull()) {
        script_check_reason = "assumevalid=0 (always verify)";
    } else {
        // The margin is measured in work, not timestamps: how long the work between this block and
        // the best header would take at the best header's difficulty. At 600 seconds per block two
        // weeks are 2,016 blocks, and the result must exceed that.
        constexpr int64_t TWO_WEEKS_IN_SECONDS{ASSUMED_VALID_MARGIN};
        const CBlockIndex* assumed_valid = m_blockman.LookupBlockIndex(m_chainman.AssumedValidBlock());
        if (!assumed_valid) {
            script_check_reason = "assumevalid hash not in headers";
        } else if (assumed_valid->GetAncestor(pindex->nHeight) != pindex) {
            script_check_reason = (pindex->nHeight > assumed_valid->nHeight) ? "block height above assumevalid height" : "block not in assumevalid chain";
        } else if (m_chainman.m_best_header->GetAncestor(pindex->nHeight) != pindex) {
            script_check_reason = "block not in best header chain";
        } else if (m_chainman.m_best_header->nChainWork < m_chainman.MinimumChainWork()) {
            script_check_reason = "best header chainwork below minimumchainwork";
        } else if (GetBlockProofEquivalentTime(*m_chainman.m_best_header, *pindex, *m_chainman.m_best_header, params.GetConsensus()) <= TWO_WEEKS_IN_SECONDS) {
            script_check_reason = "block too recent relative to best header";
        } else {
            script_check_reason = nullptr;
        }
    }

    const auto time_1{std::chrono::steady_clock::now()};
    m_chainman.time_check += time_1 - time_start;
    LogDebug(VeltrixLog::BENCH, "    - Sanity checks: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_1 - time_start),
             Secs(m_chainman.time_check), Ms(m_chainman.time_check) / m_chainman.num_blocks_total);

    assert(pindex->pprev);
    // If the block at the BIP34 height is the known one, coinbases contain their height and ids do
    // not repeat, so the costly search can be left out. Below that height GetAncestor gives null
    // and the search runs, except for the two repeat blocks.
    const CBlockIndex* pindexBIP34height = pindex->pprev->GetAncestor(params.GetConsensus().nBip34Height);
    const bool fEnforceBIP30 = (!IsBIP30Repeat(*pindex) &&
                                (!pindexBIP34height || !(pindexBIP34height->GetBlockHash() == params.GetConsensus().hashBip34Block))) ||
                               pindex->nHeight > BIP30_ALWAYS_ABOVE;
    if (fEnforceBIP30) {
        for (const auto& tx : block.vtx) {
            for (size_t o = 0; o < tx->vout.size(); o++) {
                if (view.HaveCoin(COutPoint(tx->GetHash(), o))) {
                    // There is no return here: the transaction loop breaks at once on an invalid
                    // state, and the common exit below reports it.
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-BIP30", "tried to overwrite transaction");
                }
            }
        }
    }

    const int nLockTimeFlags = pindex->nHeight >= params.GetConsensus().nCsvHeight ? LOCKTIME_VERIFY_SEQUENCE : 0;
    const script_verify_flags flags{GetBlockScriptFlags(*pindex, m_chainman)};

    const auto time_2{std::chrono::steady_clock::now()};
    m_chainman.time_forks += time_2 - time_1;
    LogDebug(VeltrixLog::BENCH, "    - Fork checks: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_2 - time_1),
             Secs(m_chainman.time_forks), Ms(m_chainman.time_forks) / m_chainman.num_blocks_total);

    const kernel::ChainstateRole role{GetRole()};
    // Logged when the reason changes, not for each block, and not by a chain state that is
    // historical or rests on an unconfirmed snapshot.
    if ((!m_prev_script_checks_logged || *m_prev_script_checks_logged != script_check_reason) && role.validated && !role.historical) {
        if (script_check_reason) {
            LogInfo("Enabling script verification at block #%d (%s): %s.", pindex->nHeight, block_hash.ToString(), script_check_reason);
        } else {
            LogInfo("Disabling script verification at block #%d (%s).", pindex->nHeight, block_hash.ToString());
        }
        m_prev_script_checks_logged = script_check_reason;
    }
    const bool fScriptChecks{script_check_reason != nullptr};

    // The loop below leaves by break, not by return, so Complete() is reached and waits for the
    // workers while the transactions and txsdata they use still exist. With scripts skipped or no
    // worker threads, control stays empty.
    std::optional<CheckQueueScope<CScriptCheck>> control;
    if (fScriptChecks && m_chainman.m_script_check_queue.HasThreads()) control.emplace(m_chainman.m_script_check_queue);

    {
        // The inputs' coins are mostly in the coins tip, in memory the
        // processor has not touched lately: fetch them all before the loop
        // below looks them up one by one.
        std::vector<COutPoint> prevouts;
        for (size_t i{1}; i < block.vtx.size(); ++i) {
            for (const CTxIn& in : block.vtx[i]->vin) prevouts.push_back(in.prevout);
        }
        CoinsTip().Prefetch(prevouts);
    }

    // Sized once and not grown afterwards, since queued checks hold pointers to the elements and a
    // reallocation would leave them dangling.
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    CBlockUndo blockundo;
    blockundo.vtxundo.reserve(block.vtx.size() - 1);
    CAmount nFees = 0;
    int nInputs = 0;
    int64_t nSigOpsCost = 0;
    for (unsigned int i = 0; i < block.vtx.size(); i++) {
        if (!state.IsValid()) break;
        const CTransaction& tx = *(block.vtx[i]);
        nInputs += tx.vin.size();
        if (!tx.IsCoinBase()) {
            CAmount txfee = 0;
            TxValidationState tx_state;
            // Refuses missing and immature inputs and yields the fee. It comes before the other
            // uses of the view, which take the coins for granted.
            if (!Consensus::CheckTxInputs(tx, tx_state, view, pindex->nHeight, txfee)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                              tx_state.GetDebugMessage() + " in transaction " + tx.GetHash().ToString());
                break;
            }
            // The running total is tested after each addition, so it stays in range and cannot
            // overflow unnoticed.
            nFees += txfee;
            if (!MoneyRange(nFees)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-accumulated-fee-outofrange", "accumulated fee in the block out of range");
                break;
            }
            // Read before UpdateCoinsWithUndo removes the coins. A coin created earlier in this
            // block has this block's height.
            std::vector<int> prevheights(tx.vin.size());
            for (size_t j = 0; j < tx.vin.size(); j++) prevheights[j] = view.AccessCoin(tx.vin[j].prevout).nHeight;
            if (!SequenceLocks(tx, nLockTimeFlags, prevheights, *pindex)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                              "contains a non-BIP68-final transaction " + tx.GetHash().ToString());
                break;
            }
        }
        // Has to run while the coins are still in the view, because counting P2SH and witness
        // operations needs the spent scripts. The coinbase is counted too.
        nSigOpsCost += GetTransactionSigOpCost(tx, view, flags);
        if (nSigOpsCost > MAX_BLOCK_SIGOPS_COST) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "too many sigops");
            break;
        }
        if (!tx.IsCoinBase() && fScriptChecks) {
            std::vector<CScriptCheck> vChecks;
            TxValidationState tx_state;
            // Results are cached for a template only: its transactions will come again in the
            // mined block, while those of a connected block are done with. When the checks are
            // queued, true says nothing about the scripts yet, and failures appear at Complete().
            if (!CheckInputScripts(tx, tx_state, view, flags, fJustCheck, fJustCheck, txsdata[i], m_chainman.m_validation_cache,
                                   control ? &vChecks : nullptr)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(), tx_state.GetDebugMessage());
                break;
            }
            if (control) control->Add(std::move(vChecks));
        }
        CTxUndo undoDummy;
        // The coinbase gets a dummy record instead, which keeps vtxundo one shorter than vtx. The
        // coins change at once, so a later transaction can spend these outputs and a second spend
        // of the same coin finds it missing.
        if (i > 0) blockundo.vtxundo.emplace_back();
        UpdateCoinsWithUndo(tx, view, i == 0 ? undoDummy : blockundo.vtxundo.back(), pindex->nHeight);
    }
    const auto time_3{std::chrono::steady_clock::now()};
    m_chainman.time_connect += time_3 - time_2;
    LogDebug(VeltrixLog::BENCH, "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             (unsigned)block.vtx.size(), Ms(time_3 - time_2), Ms(time_3 - time_2) / block.vtx.size(),
             nInputs <= 1 ? 0 : Ms(time_3 - time_2) / (nInputs - 1), Secs(m_chainman.time_connect),
             Ms(m_chainman.time_connect) / m_chainman.num_blocks_total);

    // The coinbase may claim less than fees plus subsidy, and the difference is lost, but not
    // more. This waits until after the loop because the fees are complete only now.
    const CAmount blockReward = nFees + GetBlockSubsidy(pindex->nHeight, params.GetConsensus());
    if (state.IsValid() && block.vtx[0]->GetValueOut() > blockReward) {
        state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount",
                      strprintf("coinbase pays too much (actual=%d vs limit=%d)", block.vtx[0]->GetValueOut(), blockReward));
    }
    if (control) {
        // Waits for the workers even if the block has already failed, as they still read its
        // transactions. An earlier failure keeps its own reason.
        auto parallel_result = control->Complete();
        if (parallel_result.has_value() && state.IsValid()) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, strprintf("block-script-verify-flag-failed (%s)", ScriptErrorString(parallel_result->first)),
                          parallel_result->second);
        }
    }
    if (!state.IsValid()) {
        LogInfo("Block validation error: %s", state.ToString());
        return false;
    }
    const auto time_4{std::chrono::steady_clock::now()};
    m_chainman.time_verify += time_4 - time_2;
    LogDebug(VeltrixLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n", (unsigned)(nInputs - 1),
             Ms(time_4 - time_2), nInputs <= 1 ? 0 : Ms(time_4 - time_2) / (nInputs - 1), Secs(m_chainman.time_verify),
             Ms(m_chainman.time_verify) / m_chainman.num_blocks_total);

    if (fJustCheck) return true;

    // Undo data is written before the entry rises to BLOCK_VALID_SCRIPTS, so a block at that level
    // can be disconnected again.
    if (!m_blockman.WriteBlockUndo(blockundo, state, *pindex)) return false;
    const auto time_5{std::chrono::steady_clock::now()};
    m_chainman.time_undo += time_5 - time_4;
    LogDebug(VeltrixLog::BENCH, "    - Write undo data: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_5 - time_4),
             Secs(m_chainman.time_undo), Ms(m_chainman.time_undo) / m_chainman.num_blocks_total);

    if (!pindex->IsValid(BLOCK_VALID_SCRIPTS) || (pindex->nStatus & BLOCK_FAILED_VALID)) {
        pindex->RaiseValidity(BLOCK_VALID_SCRIPTS);
        m_blockman.m_dirty_blockindex.insert(pindex);
    }
    // Set after all coins are in place, so that flushing the view carries coins and position down
    // together.
    view.SetBestBlock(pindex->GetBlockHash());
    const auto time_6{std::chrono::steady_clock::now()};
    m_chainman.time_index += time_6 - time_5;
    LogDebug(VeltrixLog::BENCH, "    - Index writing: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_6 - time_5),
             Secs(m_chainman.time_index), Ms(m_chainman.time_index) / m_chainman.num_blocks_total);
    return true;
}

// Chain activation ----------------------------------------------------------

void ConnectTrace::BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock)
{
    // The list ends in an empty element that waits for the next block; filling it appends another.
    // GetBlocksConnected removes that spare element and so is meant to be called once, when the
    // step is over.
    assert(!blocksConnected.back().pindex);
    assert(pindex);
    assert(pblock);
    blocksConnected.back().pindex = pindex;
    blocksConnected.back().pblock = std::move(pblock);
    blocksConnected.emplace_back();
}

std::vector<PerBlockConnectTrace>& ConnectTrace::GetBlocksConnected()
{
    assert(!blocksConnected.back().pindex);
    blocksConnected.pop_back();
    return blocksConnected;
}

// Work is logged as a base-2 logarithm, ln(work) / ln(2): a value of 80 stands for about 2 to the
// power of 80 expected hashes.
static void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                         const std::string& func_name, const std::string& prefix, const std::string& warning_messages)
{
    AssertLockHeld(cs_main);
    LogInfo("%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f cache=%.1fMiB(%utxo)%s\n",
            prefix, func_name, tip->GetBlockHash().ToString(), tip->nHeight, tip->nVersion,
            log(tip->nChainWork.getdouble()) / log(2.0), tip->m_chain_tx_count, FormatISO8601DateTime(tip->nTime),
            chainman.GuessVerificationProgress(tip), coins_tip.DynamicMemoryUsage() * (1.0 / (1 << 20)),
            coins_tip.GetCacheSize(), !warning_messages.empty() ? strprintf(" warning='%s'", warning_messages) : "");
}

// Tells the rest of the node about a new tip, after m_chain has moved and UpdateIBDStatus has run.
// A chain state that is not the active one stops at a log line for heights divisible by 2,000,
// because pool and warnings follow the active chain.
void Chainstate::UpdateTip(const CBlockIndex* pindexNew)
{
    AssertLockHeld(cs_main);
    if (this != &m_chainman.ActiveChainstate()) {
        if (pindexNew->nHeight % 2000 == 0) UpdateTipLog(m_chainman, CoinsTip(), pindexNew, __func__, "[background validation] ", "");
        return;
    }
    if (m_mempool) m_mempool->AddTransactionsUpdated(1);
    std::vector<bilingual_str> warning_messages;
    if (!m_chainman.IsInitialBlockDownload()) {
        for (const auto& [bit, active] : m_chainman.m_versionbitscache.CheckUnknownActivations(pindexNew, m_chainman.GetParams())) {
            const bilingual_str warning = tinyformat::format(_("Unknown new rules activated (versionbit %i)"), bit);
            // Unknown rules already in force raise a lasting warning; those not active yet are
            // only added to the log line.
            if (active) {
                m_chainman.GetNotifications().warningSet(kernel::Warning::UNKNOWN_RULES_ACTIVATED, warning);
            } else {
                warning_messages.push_back(warning);
            }
        }
    }
    std::string joined;
    for (const auto& w : warning_messages) joined += (joined.empty() ? "" : ", ") + w.original;
    UpdateTipLog(m_chainman, CoinsTip(), pindexNew, __func__, "", joined);
}

// Takes the tip off: undoes it in a temporary view, flushes that into the coins tip and moves the
// chain back one block. Genesis cannot be removed, hence the assert on its parent. A failure
// before the flush leaves coins and chain as they were. The caller must pass disconnectpool to
// MaybeUpdateMempoolForReorg, since until then the pool does not fit the new tip.
bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    AssertLockHeld(cs_main);
    CBlockIndex* pindexDelete = m_chain.Tip();
    assert(pindexDelete);
    assert(pindexDelete->pprev);
    std::shared_ptr<CBlock> pblock = std::make_shared<CBlock>();
    CBlock& block = *pblock;
    if (!m_blockman.ReadBlock(block, *pindexDelete)) {
        LogError("DisconnectTip(): Failed to read block\n");
        return state.Error("DisconnectTip(): Failed to read block");
    }
    const auto time_start{std::chrono::steady_clock::now()};
    {
        CCoinsViewCache view(&CoinsTip());
        assert(view.GetBestBlock() == pindexDelete->GetBlockHash());
        // UNCLEAN is an error here as well: outside a replay the coins must match the block
        // exactly.
        if (DisconnectBlock(block, pindexDelete, view) != DisconnectResult::OK) {
            LogError("DisconnectTip(): DisconnectBlock %s failed\n", pindexDelete->GetBlockHash().ToString());
            return state.Error(strprintf("DisconnectTip(): DisconnectBlock %s failed", pindexDelete->GetBlockHash().ToString()));
        }

        // Indexes that had seen the block must be able to roll back over it.
        for (auto& [name, lock] : m_blockman.m_prune_locks) {
            if (lock.height_first > pindexDelete->nHeight - 1) {
                lock.height_first = pindexDelete->nHeight - 1;
                LogDebug(VeltrixLog::PRUNE, "%s prune lock moved back to %d\n", name, lock.height_first);
            }
        }

        // As in ConnectTip: written while the coins tip is still at the chain
        // tip, so that a failed write leaves both on the block not disconnected.
        if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
        view.Flush(false);
    }
    LogDebug(VeltrixLog::BENCH, "- Disconnect block: %.2fms\n", Ms(std::chrono::steady_clock::now() - time_start));

    if (disconnectpool && m_mempool) {
        LOCK(m_mempool->m_pool_mutex);
        // What the queue cannot hold can never return: its pool spenders go too.
        for (const CTransactionRef& evicted : disconnectpool->AddTransactionsFromBlock(block.vtx)) {
            m_mempool->removeRecursive(*evicted, MemPoolRemovalReason::REORG);
        }
    }

    m_chain.SetTip(*pindexDelete->pprev);
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexDelete->pprev);
    if (m_chainman.m_options.signals) m_chainman.m_options.signals->BlockDisconnected(pblock, pindexDelete);
    return true;
}

// Puts one block on top of the tip. ConnectBlock works in an overlay over the coins tip; if it
// succeeds, the overlay is flushed down, the pool loses what the block confirms, and the chain
// moves. All this happens under one hold of cs_main, so others see either the old state or the
// new. The block comes from the caller if it is in memory, else from disk.
bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, std::shared_ptr<const CBlock> block_to_connect,
                            ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool)
{
    AssertLockHeld(cs_main);
    assert(pindexNew->pprev == m_chain.Tip());
    const auto time_1{std::chrono::steady_clock::now()};
    std::shared_ptr<const CBlock> pthisBlock;
    if (!block_to_connect) {
        std::shared_ptr<CBlock> pblockNew = std::make_shared<CBlock>();
        if (!m_blockman.ReadBlock(*pblockNew, *pindexNew)) {
            return FatalError(m_chainman.GetNotifications(), state, _("Failed to read block."));
        }
        pthisBlock = pblockNew;
    } else {
        LogDebug(VeltrixLog::BENCH, "  - Using cached block\n");
        pthisBlock = std::move(block_to_connect);
    }
    const CBlock& blockConnecting = *pthisBlock;
    const auto time_2{std::chrono::steady_clock::now()};
    LogDebug(VeltrixLog::BENCH, "  - Load block from disk: %.2fms\n", Ms(time_2 - time_1));
    std::chrono::steady_clock::time_point time_4;
    {
        // One long-lived overlay serves the blocks in turn, so each block must find it empty and
        // leave it empty.
        CCoinsViewCache& view{*m_coins_views->m_connect_block_view};
        // The overlay is emptied on every way out.
        struct ResetGuard {
            CCoinsViewCache& v;
            ~ResetGuard() { v.Reset(); }
        } reset_guard{view};
        const bool rv = ConnectBlock(blockConnecting, state, pindexNew, view);
        if (m_chainman.m_options.signals) m_chainman.m_options.signals->BlockChecked(pthisBlock, state);
        if (!rv) {
            // Only an invalid block is marked. An error of the node, such as a failed read or
            // write, says nothing about the block and must not condemn it.
            if (state.IsInvalid()) RecordInvalidBlock(pindexNew, state);
            LogError("%s: ConnectBlock %s failed, %s\n", __func__, pindexNew->GetBlockHash().ToString(), state.ToString());
            return false;
        }
        const auto time_3{std::chrono::steady_clock::now()};
        m_chainman.time_connect_total += time_3 - time_2;
        assert(m_chainman.num_blocks_total > 0);
        LogDebug(VeltrixLog::BENCH, "  - Connect total: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_3 - time_2),
                 Secs(m_chainman.time_connect_total), Ms(m_chainman.time_connect_total) / m_chainman.num_blocks_total);
        // The write comes before the block's changes reach the coins tip: a
        // failed write then leaves the block unconnected, with the coins tip
        // still at the chain tip, and what it wrote is for that block.
        if (!FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
        time_4 = std::chrono::steady_clock::now();
        m_chainman.time_chainstate += time_4 - time_3;
        LogDebug(VeltrixLog::BENCH, "  - Writing chainstate: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_4 - time_3),
                 Secs(m_chainman.time_chainstate), Ms(m_chainman.time_chainstate) / m_chainman.num_blocks_total);
        view.Flush(false);
    }
    const auto time_5{std::chrono::steady_clock::now()};
    m_chainman.time_flush += time_5 - time_4;
    LogDebug(VeltrixLog::BENCH, "  - Flush: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_5 - time_4),
             Secs(m_chainman.time_flush), Ms(m_chainman.time_flush) / m_chainman.num_blocks_total);
    if (m_mempool) {
        // Transactions that a reorganisation took off the old branch and this block confirms again
        // leave disconnectpool too, so that they do not return to the pool.
        LOCK(m_mempool->m_pool_mutex);
        m_mempool->removeForBlock(blockConnecting.vtx, pindexNew->nHeight);
        disconnectpool.removeForBlock(blockConnecting.vtx);
    }

    m_chain.SetTip(*pindexNew);
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexNew);
    // A background chain state may just have reached the snapshot's base.
    if (m_target_blockhash) m_chainman.MaybeValidateSnapshot(*this, m_chainman.CurrentChainstate());

    const auto time_6{std::chrono::steady_clock::now()};
    m_chainman.time_post_connect += time_6 - time_5;
    m_chainman.time_total += time_6 - time_1;
    LogDebug(VeltrixLog::BENCH, "  - Connect postprocess: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_6 - time_5),
             Secs(m_chainman.time_post_connect), Ms(m_chainman.time_post_connect) / m_chainman.num_blocks_total);
    LogDebug(VeltrixLog::BENCH, "- Connect block: %.2fms [%.2fs (%.2fms/blk)]\n", Ms(time_6 - time_1),
             Secs(m_chainman.time_total), Ms(m_chainman.time_total) / m_chainman.num_blocks_total);
    // Reached only after everything has succeeded, so the trace holds blocks that are really in
    // the chain. The BlockConnected signals are sent from it later.
    connectTrace.BlockConnected(pindexNew, std::move(pthisBlock));
    return true;
}

// Moves towards pindexMostWork: back to the fork, then forward until the chain has more work than
// the old tip, the goal is reached or a block fails. It may stop short of the goal, and
// ActivateBestChain then calls it again. False means an error of the node; an invalid block sets
// fInvalidFound and returns true with the chain on the last good block.
bool Chainstate::ActivateBestChainStep(BlockValidationState& state, CBlockIndex* pindexMostWork,
                                       const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound, ConnectTrace& connectTrace)
{
    AssertLockHeld(cs_main);
    const CBlockIndex* pindexOldTip = m_chain.Tip();
    const CBlockIndex* pindexFork = m_chain.FindFork(pindexMostWork);
    // The pool lock after cs_main, for the whole step.
    std::unique_lock<RecursiveMutex> pool_lock;
    if (m_mempool) pool_lock = std::unique_lock<RecursiveMutex>{m_mempool->m_pool_mutex};
    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
    bool blocks_disconnected{false};
    while (m_chain.Tip() && m_chain.Tip() != pindexFork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            // After a failed disconnection the transactions taken off are not offered to the pool
            // again; the call only brings the pool in line with the tip as it is.
            MaybeUpdateMempoolForReorg(disconnectpool, false);
            return FatalError(m_chainman.GetNotifications(), state, _("Failed to disconnect block."));
        }
        blocks_disconnected = true;
    }

    std::vector<CBlockIndex*> vpindexToConnect;
    bool fContinue = true;
    int nHeight = pindexFork ? pindexFork->nHeight : -1;
    while (fContinue && nHeight != pindexMostWork->nHeight) {
        // With the fork at 100 and the goal at 170, the rounds cover 101 to 132, 133 to 164 and
        // 165 to 170. Each list is built downwards through pprev and walked in reverse, so the
        // lowest block is connected first.
        const int nTargetHeight = std::min(nHeight + MAX_BLOCKS_PER_STEP, pindexMostWork->nHeight);
        vpindexToConnect.clear();
        vpindexToConnect.reserve(nTargetHeight - nHeight);
        CBlockIndex* pindexIter = pindexMostWork->GetAncestor(nTargetHeight);
        while (pindexIter && pindexIter->nHeight != nHeight) {
            vpindexToConnect.push_back(pindexIter);
            pindexIter = pindexIter->pprev;
        }
        nHeight = nTargetHeight;

        for (CBlockIndex* pindexConnect : vpindexToConnect | std::views::reverse) {
            if (!ConnectTip(state, pindexConnect, pindexConnect == pindexMostWork ? pblock : std::shared_ptr<const CBlock>(),
                            connectTrace, disconnectpool)) {
                if (state.IsInvalid()) {
                    // ConnectTip has already marked the failed block and its descendants. The
                    // front of the list is the highest block of this round, whose work counts for
                    // the best invalid chain. The state is then cleared, as this failure has been
                    // dealt with.
                    if (state.GetResult() != BlockValidationResult::BLOCK_MUTATED) InvalidChainFound(vpindexToConnect.front());
                    state = BlockValidationState();
                    fInvalidFound = true;
                    fContinue = false;
                    break;
                } else {
                    MaybeUpdateMempoolForReorg(disconnectpool, false);
                    return false;
                }
            } else {
                PruneBlockIndexCandidates();
                // Stops as soon as the chain beats the old tip, so that cs_main can be released
                // and the signals sent between steps. In a reorganisation it goes on until the new
                // branch has more work than the old one had.
                if (!pindexOldTip || m_chain.Tip()->nChainWork > pindexOldTip->nChainWork) {
                    fContinue = false;
                    break;
                }
            }
        }
    }
    if (blocks_disconnected) MaybeUpdateMempoolForReorg(disconnectpool, true);
    // Still under both locks, the pool is checked against the coins as for the next block, at the
    // tip's height plus one.
    if (m_mempool) m_mempool->check(CoinsTip(), m_chain.Height() + 1);
    CheckForkWarningConditions();
    return true;
}

// Brings this chain state to its best candidate. m_chainstate_mutex keeps two runs apart, while
// cs_main is released between steps so other threads get a turn. The inner loop repeats until the
// tip is no worse than at its start, the outer one until the goal or the target is reached or an
// interrupt comes. An invalid block is not a failure: another candidate is tried. pblock may be
// null and only saves a read from disk.
bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    AssertLockNotHeld(cs_main);
    LOCK(m_chainstate_mutex);
    {
        LOCK(cs_main);
        if (m_target_utxohash) {
            LogError("%s", StrFormatInternalBug("m_target_utxohash is set - this chainstate should not be in operation.", std::source_location::current()));
            return false;
        }
    }
    ValidationSignals* signals{m_chainman.m_options.signals};
    CBlockIndex* pindexMostWork = nullptr;
    CBlockIndex* pindexNewTip = nullptr;
    bool exited_ibd{false};
    do {
        // Waits before cs_main is taken, because listeners may need that lock to work off their
        // queue.
        if (signals && signals->CallbacksPending() > MAX_PENDING_EVENTS) signals->SyncWithValidationInterfaceQueue();
        {
            LOCK(cs_main);
            const bool was_in_ibd = m_chainman.IsInitialBlockDownload();
            CBlockIndex* starting_tip = m_chain.Tip();
            bool blocks_connected = false;
            do {
                // After a fatal error a new tip could only be written over
                // the write that failed; the node is stopping.
                if (m_chainman.GetNotifications().FatalErrorRaised()) return state.Error(FATAL_ERROR_RAISED);
                ConnectTrace connectTrace;
                // The goal is searched for at the start and again after an invalid block has
                // cleared it; otherwise it is kept over several steps.
                if (pindexMostWork == nullptr) pindexMostWork = FindMostWorkChain();
                if (pindexMostWork == nullptr || pindexMostWork == m_chain.Tip()) break;
                const kernel::ChainstateRole chainstate_role{GetRole()};
                bool fInvalidFound = false;
                std::shared_ptr<const CBlock> nullBlockPtr;
                if (!ActivateBestChainStep(state, pindexMostWork, pblock && pblock->GetHash() == pindexMostWork->GetBlockHash() ? pblock : nullBlockPtr,
                                           fInvalidFound, connectTrace)) {
                    return false;
                }
                blocks_connected = true;
                if (fInvalidFound) pindexMostWork = nullptr;
                pindexNewTip = m_chain.Tip();
                // Sent from the lowest block up and under cs_main, so the order of the signals
                // matches that of the chain.
                for (const PerBlockConnectTrace& trace : connectTrace.GetBlocksConnected()) {
                    assert(trace.pblock && trace.pindex);
                    if (signals) signals->BlockConnected(chainstate_role, trace.pblock, trace.pindex);
                }
                if (const CBlockIndex* target_block{TargetBlock()}) {
                    assert(!target_block || target_block->GetAncestor(m_chain.Height()) == m_chain.Tip());
                    if (m_chain.Tip() == target_block) break;
                }
            } while (!m_chain.Tip() || (starting_tip && CBlockIndexWorkComparator()(m_chain.Tip(), starting_tip)));
            // The tip was the best candidate already, or there was none, so there is nothing to
            // announce or write.
            if (!blocks_connected) return true;

            const CBlockIndex* pindexFork = m_chain.FindFork(starting_tip);
            const bool still_in_ibd = m_chainman.IsInitialBlockDownload();
            if (was_in_ibd && !still_in_ibd) exited_ibd = true;

            // If the fork equals the new tip, no block was added above the common part, and there
            // is no new tip to announce.
            if (this == &m_chainman.ActiveChainstate() && pindexFork != pindexNewTip) {
                if (signals) signals->UpdatedBlockTip(pindexNewTip, pindexFork, still_in_ibd);
                if (kernel::IsInterrupted(m_chainman.GetNotifications().blockTip(
                        m_chainman.GetSynchronizationState(still_in_ibd, m_blockman.m_blockfiles_indexed), *pindexNewTip,
                        m_chainman.GuessVerificationProgress(pindexNewTip)))) {
                    break;
                }
            }
            if (signals && this == &m_chainman.ActiveChainstate()) {
                signals->ActiveTipChange(*Assert(pindexNewTip), m_chainman.IsInitialBlockDownload());
            }
        }
        bool reached_target;
        {
            LOCK(cs_main);
            // Leaving initial download changes how the cache is shared, so the shares are set
            // before the timed write judges the cache by them.
            if (exited_ibd) m_chainman.MaybeRebalanceCaches();
            if (!FlushStateToDisk(state, FlushStateMode::PERIODIC)) return false;
            reached_target = ReachedTarget();
        }
        if (reached_target) {
            if (m_chainman.snapshot_download_completed) m_chainman.snapshot_download_completed();
            break;
        }
        if (m_chainman.m_interrupt) break;
    } while (pindexNewTip != pindexMostWork);

    m_chainman.CheckBlockIndex();
    return true;
}

// Collects the chain states under cs_main and activates them without it, because ActivateBestChain
// takes m_chainstate_mutex before cs_main. A historical chain state that has finished is left out,
// as ActivateBestChain refuses it.
util::Result<void> ChainstateManager::ActivateBestChains()
{
    std::vector<Chainstate*> chainstates;
    {
        LOCK(cs_main);
        for (const auto& cs : m_chainstates) {
            if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && !cs->m_target_utxohash) chainstates.push_back(cs.get());
        }
    }
    for (Chainstate* chainstate : chainstates) {
        BlockValidationState state;
        if (!chainstate->ActivateBestChain(state, nullptr)) {
            LOCK(cs_main);
            return util::Error{Untranslated(strprintf("%s Failed to connect best block (%s)", chainstate->ToString(), state.ToString()))};
        }
    }
    return {};
}

// Flushing ------------------------------------------------------------------

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    AssertLockHeld(cs_main);
    return GetCoinsCacheSizeState(m_coinstip_cache_size_bytes, 0);
}

// Rates the coins cache against its budget, to which the unused part of the given pool limit is
// added. A pool limit of zero, as the other overload passes, leaves the coins cache size alone.
// CRITICAL means over the budget, LARGE close to it.
CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
{
    AssertLockHeld(cs_main);
    const int64_t nMempoolUsage = m_mempool ? int64_t(m_mempool->DynamicMemoryUsage()) : 0;
    const int64_t cacheSize = CoinsTip().DynamicMemoryUsage();
    const int64_t nTotalSpace = int64_t(max_coins_cache_size_bytes) + std::max<int64_t>(int64_t(max_mempool_size_bytes) - nMempoolUsage, 0);
    if (cacheSize > nTotalSpace) {
        LogInfo("Cache size (%s) exceeds total space (%s)\n", cacheSize, nTotalSpace);
        return CoinsCacheSizeState::CRITICAL;
    }
    // The larger of 90 percent and the total less 10 MiB: 440 for 450 MiB, 45 for 50 MiB. A big
    // cache is used almost in full, while a small one keeps a tenth free.
    const int64_t large_threshold = std::max<int64_t>(nTotalSpace * 9 / 10, nTotalSpace - 10 * 1024 * 1024);
    return cacheSize > large_threshold ? CoinsCacheSizeState::LARGE : CoinsCacheSizeState::OK;
}

// Decides from mode, cache size, time and pruning whether to write, then writes in an order that a
// crash may interrupt: block files first, then the index that points into them, then the coins,
// whose best block must be found in the index. Pruned files go after the index has stopped
// referring to them. True also covers the case that nothing was due.
bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int nManualPruneHeight)
{
    LOCK(cs_main);
    assert(this->CanFlushToDisk());
    std::set<int> setFilesToPrune;
    bool full_flush_completed = false;
    try {
        const CoinsCacheSizeState cache_state = GetCoinsCacheSizeState();
        LOCK(m_blockman.cs_LastBlockFile);
        bool fFlushForPrune = false;
        // Looks for files to prune when asked through m_check_for_pruning or by a manual height,
        // but not during a reindex, when the files are still being read.
        if (m_blockman.IsPruneMode() && (m_blockman.m_check_for_pruning || nManualPruneHeight > 0) && m_blockman.m_blockfiles_indexed) {
            int last_prune{m_chain.Height()};
            std::optional<std::string> limiting_lock;
            for (const auto& [name, lock] : m_blockman.m_prune_locks) {
                // A lock at the highest value holds nothing back, as it has no height yet.
                if (lock.height_first == std::numeric_limits<int>::max()) continue;
                // Keep a margin below what the index still needs.
                const int lock_height{lock.height_first - PRUNE_LOCK_BUFFER};
                // The lowest lock decides, though the height does not fall below 1 however low a
                // lock is. The name is kept for the log only.
                last_prune = std::max(1, std::min(last_prune, lock_height));
                if (last_prune == lock_height) limiting_lock = name;
            }
            if (limiting_lock) {
                LogDebug(VeltrixLog::PRUNE, "%s limited pruning to height %d\n", *limiting_lock, last_prune);
            }
            if (nManualPruneHeight > 0) {
                VeltrixLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune (manual)", VeltrixLog::BENCH};
                m_blockman.FindFilesToPruneManual(setFilesToPrune, std::min(last_prune, nManualPruneHeight), *this);
            } else {
                VeltrixLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune", VeltrixLog::BENCH};
                m_blockman.FindFilesToPrune(setFilesToPrune, last_prune, *this, m_chainman);
                m_blockman.m_check_for_pruning = false;
            }
            if (!setFilesToPrune.empty()) {
                fFlushForPrune = true;
                // Recorded in the database before the first file is removed, so that a later start
                // expects blocks to be missing.
                if (!m_blockman.m_have_pruned) {
                    m_blockman.m_block_tree_db->WriteFlag("prunedblockfiles", true);
                    m_blockman.m_have_pruned = true;
                }
            }
        }
        const auto nNow{NodeClock::now()};
        // IF_NEEDED runs for each block and empties the cache only when it is over budget, while
        // PERIODIC does so as soon as it is large. A timed, pruning or FORCE_SYNC write leaves the
        // coins in memory, so the next blocks still find them there.
        const bool fCacheLarge{mode == FlushStateMode::PERIODIC && cache_state >= CoinsCacheSizeState::LARGE};
        const bool fCacheCritical{mode == FlushStateMode::IF_NEEDED && cache_state >= CoinsCacheSizeState::CRITICAL};
        const bool fPeriodicWrite{mode == FlushStateMode::PERIODIC && nNow >= m_next_write};
        const bool empty_cache{mode == FlushStateMode::FORCE_FLUSH || fCacheLarge || fCacheCritical};
        const bool should_write{mode == FlushStateMode::FORCE_SYNC || empty_cache || fPeriodicWrite || fFlushForPrune};
        // Sets the next write 50 to 70 minutes ahead: 3,000 seconds plus a random part below
        // 1,200, so writes do not fall at fixed intervals.
        auto schedule = [&] {
            FastRandomContext rng;
            const auto jitter = std::chrono::nanoseconds{static_cast<int64_t>(rng.RandRange(1'200'000'000'000))};
            m_next_write = NodeClock::now() + std::chrono::nanoseconds{3'000'000'000'000} + jitter;
        };
        if (!should_write) {
            // No time has been set yet, so this call only starts the clock.
            if (m_next_write == NodeClock::time_point::max()) schedule();
            return true;
        }
        LogDebug(VeltrixLog::COINDB, "Writing chainstate to disk: flush mode=%s, prune=%d, large=%d, critical=%d, periodic=%d",
                 FlushStateModeToString(mode), fFlushForPrune, fCacheLarge, fCacheCritical, fPeriodicWrite);
        if (!CheckDiskSpace(m_blockman.m_opts.blocks_dir)) {
            return FatalError(m_chainman.GetNotifications(), state, _("Disk space is too low!"));
        }
        {
            VeltrixLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block and undo data to disk", VeltrixLog::BENCH};
            if (!m_blockman.FlushChainstateBlockFile(m_chain.Height())) {
                LogWarning("%s: Failed to flush block file.\n", __func__);
            }
        }
        {
            VeltrixLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block index to disk", VeltrixLog::BENCH};
            m_blockman.WriteBlockIndexDB();
        }
        // Only now that no index record points into them.
        if (fFlushForPrune) {
            VeltrixLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "unlink pruned files", VeltrixLog::BENCH};
            m_blockman.UnlinkPrunedFiles(setFilesToPrune);
        }
        if (!CoinsTip().GetBestBlock().IsNull()) {
            // Asks for 192 bytes of free space per cached coin, so that a full disk is reported
            // before the write begins and not halfway through it.
            if (!CheckDiskSpace(m_chainman.m_options.datadir, 192 * CoinsTip().GetCacheSize())) {
                return FatalError(m_chainman.GetNotifications(), state, _("Disk space is too low!"));
            }
            if (empty_cache) {
                CoinsTip().Flush();
            } else {
                CoinsTip().Sync();
            }
            full_flush_completed = true;
        }
        schedule();
    } catch (const std::runtime_error& e) {
        return FatalError(m_chainman.GetNotifications(), state, tinyformat::format(_("System error while flushing: %s"), e.what()));
    }
    // Sent only after the coins have been written and with cs_main still held, so the locator
    // describes the tip at the time of the write.
    if (full_flush_completed && m_chainman.m_options.signals) {
        m_chainman.m_options.signals->ChainStateFlushed(GetRole(), GetLocator(m_chain.Tip()));
    }
    return true;
}

void Chainstate::ForceFlushStateToDisk(bool wipe_cache)
{
    BlockValidationState state;
    if (!this->FlushStateToDisk(state, wipe_cache ? FlushStateMode::FORCE_FLUSH : FlushStateMode::FORCE_SYNC)) {
        LogWarning("Failed to force flush state (%s)", state.ToString());
    }
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    // Mode NONE acts on pruning alone, so without this flag the call below would do nothing.
    m_blockman.m_check_for_pruning = true;
    if (!this->FlushStateToDisk(state, FlushStateMode::NONE)) {
        LogWarning("Failed to flush state (%s)", state.ToString());
    }
}

void PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight)
{
    BlockValidationState state;
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::NONE, nManualPruneHeight)) {
        LogWarning("Failed to flush state after manual prune (%s)", state.ToString());
    }
}

// First and last height this chain state allows to be pruned. On an unconfirmed snapshot pruning
// starts above the base, because the blocks up to it are still needed to validate the history. The
// newest MIN_BLOCKS_TO_KEEP blocks are kept: if that is 288 and the tip is at 1,000, the end is
// 712 at most.
std::pair<int, int> Chainstate::GetPruneRange(int last_height_can_prune) const
{
    if (m_chain.Height() <= 0) return {0, 0};
    int prune_start{0};
    if (m_from_snapshot_blockhash && m_assumeutxo != Assumeutxo::VALIDATED) {
        prune_start = Assert(SnapshotBase())->nHeight + 1;
    }
    const int max_prune = std::max<int>(0, m_chain.Height() - static_cast<int>(MIN_BLOCKS_TO_KEEP));
    return {prune_start, std::min(last_height_can_prune, max_prune)};
}

// The new sizes are stored first because FlushStateToDisk judges the cache by them. A larger coins
// tip needs a write only if it is still over budget; otherwise the cache is written and emptied at
// once, which gives back the memory.
bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    AssertLockHeld(cs_main);
    if (coinstip_size == m_coinstip_cache_size_bytes && coinsdb_size == m_coinsdb_cache_size_bytes) return true;
    const size_t old_coinstip_size = m_coinstip_cache_size_bytes;
    m_coinstip_cache_size_bytes = coinstip_size;
    m_coinsdb_cache_size_bytes = coinsdb_size;
    CoinsDB().ResizeCache(coinsdb_size);
    LogInfo("[%s] resized coinsdb cache to %.1f MiB\n", this->ToString(), coinsdb_size * (1.0 / 1024 / 1024));
    LogInfo("[%s] resized coinstip cache to %.1f MiB\n", this->ToString(), coinstip_size * (1.0 / 1024 / 1024));
    BlockValidationState state;
    return FlushStateToDisk(state, coinstip_size > old_coinstip_size ? FlushStateMode::IF_NEEDED : FlushStateMode::FORCE_FLUSH);
}

// Shares the cache totals between the chain states. A chain state on its own gets everything. With
// a historical one beside it, 95 percent goes to the one that has more to do: the current one
// during initial download, the historical one afterwards.
void ChainstateManager::MaybeRebalanceCaches()
{
    AssertLockHeld(cs_main);
    Chainstate& current = CurrentChainstate();
    Chainstate* background{nullptr};
    for (const auto& cs : m_chainstates) {
        if (cs && cs->m_assumeutxo != Assumeutxo::INVALID && cs->m_target_blockhash && !cs->m_target_utxohash) {
            background = cs.get();
            break;
        }
    }
    if (!background) {
        if (current.m_from_snapshot_blockhash) LogInfo("[snapshot] allocating all cache to the snapshot chainstate\n");
        current.ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
        return;
    }
    auto share = [](size_t total, double f) { return static_cast<size_t>(total * f); };
    // The side that shrinks comes first, so that both together do not exceed the total in between.
    // Of 1,000 MiB the shares are 50 and 950.
    if (IsInitialBlockDownload()) {
        background->ResizeCoinsCaches(share(m_total_coinstip_cache, 0.05), share(m_total_coinsdb_cache, 0.05));
        current.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.95), share(m_total_coinsdb_cache, 0.95));
    } else {
        current.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.05), share(m_total_coinsdb_cache, 0.05));
        background->ResizeCoinsCaches(share(m_total_coinstip_cache, 0.95), share(m_total_coinsdb_cache, 0.95));
    }
}

// Invalidation and precious blocks ------------------------------------------

void Chainstate::RecordInvalidBlock(CBlockIndex* pindex, const BlockValidationState& state)
{
    AssertLockHeld(cs_main);
    // A mutated block failed for its transactions and not for its header, and marking the hash
    // would shut out the proper copy. Otherwise the entry leaves the candidate set at once; failed
    // descendants may stay in it until FindMostWorkChain meets and drops them.
    if (state.GetResult() != BlockValidationResult::BLOCK_MUTATED) {
        pindex->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_blockindex.insert(pindex);
        setBlockIndexCandidates.erase(pindex);
        InvalidChainFound(pindex);
    }
}

// One pass over the index: an entry descends from pindex if its ancestor at that height is pindex.
// Other branches have a different ancestor there, and lower entries have none.
void Chainstate::MarkDescendantsFailed(CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    for (auto& [_, block_index] : m_blockman.m_block_index) {
        if (&block_index != pindex && block_index.GetAncestor(pindex->nHeight) == pindex) {
            block_index.nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_blockindex.insert(&block_index);
        }
    }
}

// Updates the shared records after a block has failed: the best invalid chain, the descendants'
// marks and, if it lay on that branch, the best header. pindexNew must be marked already and its
// descendants before the header is chosen again, because RecalculateBestHeader goes by the marks.
void Chainstate::InvalidChainFound(CBlockIndex* pindexNew)
{
    AssertLockHeld(cs_main);
    if (!m_chainman.m_best_invalid || pindexNew->nChainWork > m_chainman.m_best_invalid->nChainWork) {
        m_chainman.m_best_invalid = pindexNew;
    }
    MarkDescendantsFailed(pindexNew);
    if (m_chainman.m_best_header != nullptr && m_chainman.m_best_header->GetAncestor(pindexNew->nHeight) == pindexNew) {
        m_chainman.RecalculateBestHeader();
    }
    LogInfo("%s: invalid block=%s  height=%d  log2_work=%f  date=%s\n", __func__, pindexNew->GetBlockHash().ToString(),
            pindexNew->nHeight, log(pindexNew->nChainWork.getdouble()) / log(2.0), FormatISO8601DateTime(pindexNew->nTime));
    CBlockIndex* tip = m_chain.Tip();
    assert(tip);
    LogInfo("%s:  current best=%s  height=%d  log2_work=%f  date=%s\n", __func__, tip->GetBlockHash().ToString(),
            m_chain.Height(), log(tip->nChainWork.getdouble()) / log(2.0), FormatISO8601DateTime(tip->nTime));
    CheckForkWarningConditions();
}

// Warns while an invalid chain has more work than the tip plus six blocks of the tip's difficulty,
// a sign that this node and the network may disagree. The warning is withdrawn once that no longer
// holds. A historical chain state stays silent, as its tip is old by nature.
void Chainstate::CheckForkWarningConditions()
{
    AssertLockHeld(cs_main);
    if (this->GetRole().historical) return;
    if (m_chainman.m_best_invalid && m_chainman.m_best_invalid->nChainWork > m_chain.Tip()->nChainWork + (GetBlockProof(*m_chain.Tip()) * 6)) {
        LogWarning("Found invalid chain more than 6 blocks longer than our best chain. This could be due to database corruption or consensus incompatibility with peers.");
        m_chainman.GetNotifications().warningSet(kernel::Warning::INVALID_CHAIN_AHEAD,
            _("Warning: Found invalid chain more than 6 blocks longer than our best chain. This could be due to database corruption or consensus incompatibility with peers."));
    } else {
        m_chainman.GetNotifications().warningUnset(kernel::Warning::INVALID_CHAIN_AHEAD);
    }
}

// Makes a block win a tie in work as if it had come first, by giving it a negative sequence id.
// Successive calls hand out -1, -2, -3, so the latest one wins; the count restarts once the chain
// has gained work. For a block with less work than the tip nothing is done and true is returned.
bool Chainstate::PreciousBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    AssertLockNotHeld(m_chainstate_mutex);
    AssertLockNotHeld(cs_main);
    {
        LOCK(cs_main);
        if (pindex->nChainWork < m_chain.Tip()->nChainWork) return true;
        if (m_chain.Tip()->nChainWork > m_chainman.nLastPreciousChainwork) {
            m_chainman.nBlockReverseSequenceId = -1;
        }
        m_chainman.nLastPreciousChainwork = m_chain.Tip()->nChainWork;
        // Taken out before the id changes and put back after it: the set sorts by the id, and a
        // change in place would leave the entry where it cannot be found.
        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_chainman.nBlockReverseSequenceId;
        // Stops at the lowest int32_t instead of overflowing; further blocks then share that id.
        if (m_chainman.nBlockReverseSequenceId > std::numeric_limits<int32_t>::min()) m_chainman.nBlockReverseSequenceId--;
        if (IsCandidateValid(pindex)) {
            setBlockIndexCandidates.insert(pindex);
            PruneBlockIndexCandidates();
        }
    }
    return ActivateBestChain(state, std::shared_ptr<const CBlock>());
}

// Takes the chain back below pindex, one block per hold of cs_main, and marks what it removes as
// failed. m_chainstate_mutex is held throughout, so ActivateBestChain cannot connect the blocks
// again meanwhile. An interrupt may end it early, and blocks removed by then stay marked. No other
// chain is activated here; the caller has to run ActivateBestChain for that.
bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    AssertLockNotHeld(m_chainstate_mutex);
    AssertLockNotHeld(cs_main);
    assert(pindex);
    if (pindex->nHeight == 0) {
        // The caller reports why nothing happened.
        return state.Invalid(BlockValidationResult::BLOCK_RESULT_UNSET, "Cannot invalidate genesis block");
    }

    CBlockIndex* to_mark_failed = pindex;
    bool pindex_was_in_chain = false;
    int disconnected = 0;
    LOCK(m_chainstate_mutex);

    // The out-of-chain entries that a disconnected block could take down or
    // replace as a candidate. cs_main is let go between the disconnections,
    // and a header accepted meanwhile (mined on the tip, say) or a block
    // taken down and reconsidered meanwhile would be missed: the index only
    // grows, and reconsiderations are counted, so on either the entries are
    // gathered again.
    std::multimap<const arith_uint256, CBlockIndex*> highpow_outofchain_headers;
    std::pair<size_t, uint64_t> gathered_at{0, 0};
    const auto index_state = [&] {
        AssertLockHeld(cs_main);
        return std::pair{m_blockman.m_block_index.size(), m_failure_resets};
    };
    const auto gather_out_of_chain = [&] {
        AssertLockHeld(cs_main);
        highpow_outofchain_headers.clear();
        gathered_at = index_state();
        for (auto& [_, block_index] : m_blockman.m_block_index) {
            // The tip sinks no lower than pindex's parent, so entries that sort below that parent
            // cannot become candidates.
            if (!m_chain.Contains(&block_index) && !CBlockIndexWorkComparator()(&block_index, pindex->pprev) &&
                !(block_index.nStatus & BLOCK_FAILED_VALID)) {
                highpow_outofchain_headers.insert({block_index.nChainWork, &block_index});
            }
        }
    };
    WITH_LOCK(cs_main, gather_out_of_chain());
    m_chainman.GetNotifications().testHold("invalidate_gathered");

    ValidationSignals* signals{m_chainman.m_options.signals};
    while (true) {
        if (m_chainman.m_interrupt) break;
        if (signals && signals->CallbacksPending() > MAX_PENDING_EVENTS) signals->SyncWithValidationInterfaceQueue();
        if (disconnected > 0) m_chainman.GetNotifications().testHold("invalidate_disconnected");
        LOCK(cs_main);
        if (!m_chain.Contains(pindex)) break;
        if (m_chainman.GetNotifications().FatalErrorRaised()) return state.Error(FATAL_ERROR_RAISED);
        if (index_state() != gathered_at) gather_out_of_chain();
        pindex_was_in_chain = true;
        CBlockIndex* disconnected_tip{m_chain.Tip()};
        DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
        const bool ret = DisconnectTip(state, &disconnectpool);
        ++disconnected;
        {
            std::unique_lock<RecursiveMutex> pool_lock;
            if (m_mempool) pool_lock = std::unique_lock<RecursiveMutex>{m_mempool->m_pool_mutex};
            // Past ten blocks the transactions are not worth re-validating.
            MaybeUpdateMempoolForReorg(disconnectpool, disconnected <= 10 && ret);
        }
        if (!ret) return false;
        CBlockIndex* new_tip{m_chain.Tip()};
        assert(disconnected_tip->pprev == new_tip);

        // Marked in the same hold of cs_main that removed it, so that no other thread finds the
        // block unmarked between two rounds.
        disconnected_tip->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_blockindex.insert(disconnected_tip);
        setBlockIndexCandidates.erase(disconnected_tip);
        // PruneBlockIndexCandidates dropped this entry when the chain grew past it, but the tip
        // has to be a candidate.
        setBlockIndexCandidates.insert(new_tip);

        // If the best header lay on the removed branch, it falls back to the new tip, and the loop
        // below raises it to the best entry that remains outside the chain.
        const bool best_header_needs_update{m_chainman.m_best_header->GetAncestor(disconnected_tip->nHeight) == disconnected_tip};
        if (best_header_needs_update) m_chainman.m_best_header = new_tip;

        // Skips entries with less work than the new tip; as the tip sinks, more come into range in
        // later rounds. Those built on the block just removed fail with it and leave the list.
        auto candidate_it = highpow_outofchain_headers.lower_bound(new_tip->nChainWork);
        while (candidate_it != highpow_outofchain_headers.end()) {
            CBlockIndex* candidate{candidate_it->second};
            if (candidate->GetAncestor(disconnected_tip->nHeight) == disconnected_tip) {
                candidate->nStatus |= BLOCK_FAILED_VALID;
                m_blockman.m_dirty_blockindex.insert(candidate);
                candidate_it = highpow_outofchain_headers.erase(candidate_it);
                continue;
            }
            if (!CBlockIndexWorkComparator()(candidate, new_tip) && !(candidate->nStatus & BLOCK_FAILED_VALID) && IsCandidateValid(candidate)) {
                setBlockIndexCandidates.insert(candidate);
            }
            if (best_header_needs_update && m_chainman.m_best_header->nChainWork < candidate->nChainWork) {
                m_chainman.m_best_header = candidate;
            }
            ++candidate_it;
        }
        to_mark_failed = disconnected_tip;
    }

    m_chainman.CheckBlockIndex();
    {
        LOCK(cs_main);
        // Still in the chain: an interrupt came before the first disconnection, so nothing may be
        // marked.
        if (m_chain.Contains(to_mark_failed)) return false;
        if (!pindex_was_in_chain && !(pindex->nStatus & BLOCK_FAILED_VALID)) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_blockindex.insert(pindex);
            setBlockIndexCandidates.erase(pindex);
        }
        // A block stored while cs_main was free was compared with a tip higher than the present
        // one and may have been passed over. This pass adds whatever is no worse than the final
        // tip.
        for (auto& [_, block_index] : m_blockman.m_block_index) {
            if (IsCandidateValid(&block_index) && !CBlockIndexWorkComparator()(&block_index, m_chain.Tip())) {
                setBlockIndexCandidates.insert(&block_index);
            }
        }
        // Given the lowest block that was removed, so that its descendants are marked as well,
        // including those that arrived late.
        InvalidChainFound(to_mark_failed);
    }
    if (pindex_was_in_chain) {
        SynchronizationState sync_state;
        const CBlockIndex* parent;
        double progress;
        {
            LOCK(cs_main);
            sync_state = m_chainman.GetSynchronizationState(m_chainman.IsInitialBlockDownload(), m_blockman.m_blockfiles_indexed);
            parent = to_mark_failed->pprev;
            progress = m_chainman.GuessVerificationProgress(parent);
        }
        (void)m_chainman.GetNotifications().blockTip(sync_state, *parent, progress);
        if (signals) {
            LOCK(cs_main);
            signals->ActiveTipChange(*Assert(m_chain.Tip()), m_chainman.IsInitialBlockDownload());
        }
    }
    return true;
}

// Clears the failure mark on pindex, its descendants and its ancestors, since a block cannot be
// used while one beneath it has failed. Other branches keep theirs. Counting the call lets an
// InvalidateBlock that runs at the same time notice that its list is out of date.
void Chainstate::ResetBlockFailureFlags(CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    ++m_failure_resets;
    const int nHeight = pindex->nHeight;
    for (auto& [_, block_index] : m_blockman.m_block_index) {
        if ((block_index.nStatus & BLOCK_FAILED_VALID) &&
            (block_index.GetAncestor(nHeight) == pindex || pindex->GetAncestor(block_index.nHeight) == &block_index)) {
            block_index.nStatus &= ~BLOCK_FAILED_VALID;
            m_blockman.m_dirty_blockindex.insert(&block_index);
            if (IsCandidateValid(&block_index) && setBlockIndexCandidates.value_comp()(m_chain.Tip(), &block_index)) {
                setBlockIndexCandidates.insert(&block_index);
            }
            // Cleared and not replaced by the next best; a later failure sets it again.
            if (&block_index == m_chainman.m_best_invalid) m_chainman.m_best_invalid = nullptr;
        }
    }
}

// Block index consistency ---------------------------------------------------

void ChainstateManager::CheckBlockIndex() const
{
    // A self-test of the whole index that stops the program at the first broken rule. Its cost
    // grows with the number of entries, hence the switch. It runs right after a header or block
    // has been accepted or refused, so the index must be consistent by then.
    if (!ShouldCheckBlockIndex()) return;
    LOCK(cs_main);
    if (ActiveChain().Height() < 0) {
        assert(m_blockman.m_block_index.size() <= 1);
        return;
    }
    assert(m_best_header);
    assert(!(m_best_header->nStatus & BLOCK_FAILED_VALID));

    // Children by parent. One root and one link for each other entry make a tree, and the count at
    // the end shows that the walk reached all of it.
    std::multimap<const CBlockIndex*, const CBlockIndex*> forward;
    const CBlockIndex* genesis{nullptr};
    for (const auto& [_, block_index] : m_blockman.m_block_index) {
        if (block_index.pprev) {
            forward.emplace(block_index.pprev, &block_index);
        } else {
            assert(!genesis);
            genesis = &block_index;
        }
    }
    assert(genesis);
    assert(forward.size() + 1 == m_blockman.m_block_index.size());

    // The first entry on the path from genesis lacking each property.
    struct Trackers {
        const CBlockIndex* first_invalid{nullptr};
        const CBlockIndex* first_missing{nullptr};
        const CBlockIndex* first_never_processed{nullptr};
        const CBlockIndex* first_not_tree_valid{nullptr};
        const CBlockIndex* first_not_transactions_valid{nullptr};
        const CBlockIndex* first_not_chain_valid{nullptr};
        const CBlockIndex* first_not_scripts_valid{nullptr};
    };
    // Below a snapshot base blocks need neither data nor validation; above it
    // the usual rules count again from the base.
    const CBlockIndex* snap_base{CurrentChainstate().SnapshotBase()};
    size_t nodes{0};
    // Depth first with a stack of its own, because a chain can be far too deep for recursion. Each
    // child gets a copy of the trackers as its parent left them, so branches do not affect each
    // other.
    std::vector<std::pair<const CBlockIndex*, Trackers>> stack{{genesis, Trackers{}}};
    while (!stack.empty()) {
        auto [pindex, t] = stack.back();
        stack.pop_back();
        ++nodes;
        if (!t.first_invalid && (pindex->nStatus & BLOCK_FAILED_VALID)) t.first_invalid = pindex;
        if (!t.first_missing && !(pindex->nStatus & BLOCK_HAVE_DATA)) t.first_missing = pindex;
        if (!t.first_never_processed && pindex->nTx == 0) t.first_never_processed = pindex;
        if (pindex->pprev && !t.first_not_tree_valid && (pindex->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_TREE) t.first_not_tree_valid = pindex;
        if (pindex->pprev && !t.first_not_transactions_valid && (pindex->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_TRANSACTIONS) t.first_not_transactions_valid = pindex;
        if (pindex->pprev && !t.first_not_chain_valid && (pindex->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_CHAIN) t.first_not_chain_valid = pindex;
        if (pindex->pprev && !t.first_not_scripts_valid && (pindex->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_SCRIPTS) t.first_not_scripts_valid = pindex;

        if (pindex->pprev == nullptr) {
            assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
            for (const auto& c : m_chainstates) {
                if (c && c->m_chain.Genesis() != nullptr) assert(pindex == c->m_chain.Genesis());
            }
        }
        if (!pindex->HaveNumChainTxs()) assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
        if (!m_blockman.m_have_pruned) {
            // Without pruning, having data and having a transaction count go together. Pruning
            // removes the data and keeps nTx, so afterwards only one direction holds.
            assert(!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0));
            assert(t.first_missing == t.first_never_processed);
        } else if (pindex->nStatus & BLOCK_HAVE_DATA) {
            assert(pindex->nTx > 0);
        }
        if (pindex->nStatus & BLOCK_HAVE_UNDO) assert(pindex->nStatus & BLOCK_HAVE_DATA);
        if (snap_base && snap_base->GetAncestor(pindex->nHeight) == pindex) {
            assert((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TREE);
        }
        assert(((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
        // A chain count exists exactly when no block on the path is unprocessed. The snapshot base
        // is the exception, as its count comes from the chain parameters.
        assert((t.first_never_processed == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        assert((t.first_not_transactions_valid == nullptr || pindex == snap_base) == pindex->HaveNumChainTxs());
        assert(pindex->pprev == nullptr || pindex->nHeight == pindex->pprev->nHeight + 1);
        assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        assert(pindex->nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < pindex->nHeight)));
        assert(t.first_not_tree_valid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_CHAIN) assert(t.first_not_chain_valid == nullptr);
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) assert(t.first_not_scripts_valid == nullptr);
        // Nothing built on a failed entry may be unmarked, which is what MarkDescendantsFailed
        // provides for.
        if (t.first_invalid == nullptr) {
            assert((pindex->nStatus & BLOCK_FAILED_VALID) == 0);
        } else {
            assert(pindex->nStatus & BLOCK_FAILED_VALID);
        }
        if (pindex->pprev == nullptr) {
            assert(pindex->m_chain_tx_count == pindex->nTx);
        } else if (pindex->pprev->HaveNumChainTxs() && pindex->nTx > 0) {
            assert(pindex->m_chain_tx_count == pindex->nTx + pindex->pprev->m_chain_tx_count);
        } else {
            assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
        }
        assert((pindex->nStatus & BLOCK_FAILED_VALID) || pindex->nChainWork <= m_best_header->nChainWork);
        for (const auto& c : m_chainstates) {
            if (!c || c->m_chain.Tip() == nullptr) continue;
            auto* mut = const_cast<CBlockIndex*>(pindex);
            // An entry that sorts below the tip, or has an unprocessed ancestor, must not be a
            // candidate. One with its data and ancestry complete, no failure and a place on the
            // way to the target, if any, must be. In between, where an ancestor's data has been
            // pruned, both are allowed.
            if (CBlockIndexWorkComparator()(pindex, c->m_chain.Tip()) || (t.first_never_processed != nullptr && pindex != snap_base)) {
                assert(!c->setBlockIndexCandidates.contains(mut));
            } else if (t.first_invalid == nullptr &&
                       (t.first_missing == nullptr || pindex == c->m_chain.Tip() || pindex == c->SnapshotBase()) &&
                       (!c->TargetBlock() || c->TargetBlock()->GetAncestor(pindex->nHeight) == pindex)) {
                assert(c->setBlockIndexCandidates.contains(mut));
            }
        }
        bool foundInUnlinked = false;
        auto range = m_blockman.m_blocks_unlinked.equal_range(pindex->pprev);
        for (; range.first != range.second; ++range.first) {
            assert(range.first->first == pindex->pprev);
            if (range.first->second == pindex) {
                foundInUnlinked = true;
                break;
            }
        }
        // A stored block above an unprocessed one must be on file, or it would not be connected
        // when the gap closes. Without data of its own, or with nothing missing beneath it, it
        // must not be there.
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) && t.first_never_processed != nullptr && t.first_invalid == nullptr) {
            assert(foundInUnlinked);
        }
        if (!(pindex->nStatus & BLOCK_HAVE_DATA)) assert(!foundInUnlinked);
        if (t.first_missing == nullptr) assert(!foundInUnlinked);
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) && t.first_never_processed == nullptr && t.first_missing != nullptr) {
            assert(m_blockman.m_have_pruned);
            // Pruned below, stored here: a chain state that would take the
            // entry as a candidate once the gap is filled must be waiting for it.
            for (const auto& c : m_chainstates) {
                if (!c || c->m_chain.Tip() == nullptr) continue;
                if (!CBlockIndexWorkComparator()(pindex, c->m_chain.Tip()) &&
                    !c->setBlockIndexCandidates.contains(const_cast<CBlockIndex*>(pindex)) && t.first_invalid == nullptr &&
                    (!c->TargetBlock() || c->TargetBlock()->GetAncestor(pindex->nHeight) == pindex)) {
                    assert(foundInUnlinked);
                }
            }
        }
        // Children of the base start as if its history were complete. The trackers for failure and
        // tree validity go on, because those rules hold below a base too.
        if (pindex == snap_base) {
            t.first_missing = t.first_never_processed = t.first_not_transactions_valid = nullptr;
            t.first_not_chain_valid = t.first_not_scripts_valid = nullptr;
        }
        auto children = forward.equal_range(pindex);
        for (auto it = children.first; it != children.second; ++it) stack.emplace_back(it->second, t);
    }
    assert(nodes == forward.size() + 1);
}

// Lock points at the tip -------------------------------------------------------

bool CheckFinalTxAtTip(const CBlockIndex& active_chain_tip, const CTransaction& tx)
{
    AssertLockHeld(cs_main);
    // The next block's height and the tip's median time past.
    return IsFinalTx(tx, active_chain_tip.nHeight + 1, active_chain_tip.GetMedianTimePast());
}

// Works out from which height and time on the relative locks of a transaction are met, as seen
// from the next block. A missing coin gives nullopt. The block returned is the highest one that
// holds an input: as long as it stays in the chain, the lock points remain good.
std::optional<LockPoints> CalculateLockPointsAtTip(CBlockIndex* tip, const CCoinsView& coins_view, const CTransaction& tx)
{
    assert(tip);
    std::vector<int> prev_heights;
    prev_heights.resize(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const std::optional<Coin> coin{coins_view.GetCoin(tx.vin[i].prevout)};
        if (!coin) {
            LogInfo("ERROR: %s: Missing input %d in transaction '%s'\n", "CalculatePrevHeights", i, tx.GetHash().GetHex());
            return std::nullopt;
        }
        // An input from the pool has no block yet and is taken to confirm in the next one, the
        // earliest possible.
        prev_heights[i] = static_cast<int>(coin->nHeight) == MEMPOOL_HEIGHT ? tip->nHeight + 1 : static_cast<int>(coin->nHeight);
    }
    // Stands for the block the transaction would go into; the parent and the height are all it is
    // given.
    CBlockIndex next_block;
    next_block.pprev = tip;
    next_block.nHeight = tip->nHeight + 1;
    const auto [min_height, min_time] = CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, prev_heights, next_block);
    int max_input_height{0};
    for (const int height : prev_heights) {
        // Pool inputs are left out, as no block holds them. With the tip at 150, coins at 90 and
        // 120 and one pool input, the heights are 90, 120 and 151, and the maximum is 120. If all
        // come from the pool it stays 0, which is genesis.
        if (height != next_block.nHeight) max_input_height = std::max(max_input_height, height);
    }
    CBlockIndex* max_input_block{tip->GetAncestor(max_input_height)};
    assert(max_input_block);
    return LockPoints{min_height, min_time, max_input_block};
}

// Tests stored lock points against the block after tip, whose median time past is reached through
// pprev. Neither the transaction nor its coins are needed again.
bool CheckSequenceLocksAtTip(CBlockIndex* tip, const LockPoints& lock_points)
{
    assert(tip != nullptr);
    CBlockIndex index;
    index.pprev = tip;
    index.nHeight = tip->nHeight + 1;
    return EvaluateSequenceLocks(index, {lock_points.height, lock_points.time});
}

// Fees seen while catching up say little about the present, so the initial download must be over,
// the tip recent, and the chain at most one block behind the best header.
bool Chainstate::IsCurrentForFeeEstimation()
{
    AssertLockHeld(cs_main);
    if (m_chainman.IsInitialBlockDownload()) return false;
    if (int64_t{m_chain.Tip()->nTime} < GetTime() - MAX_FEE_ESTIMATION_TIP_AGE) return false;
    if (m_chain.Height() < m_chainman.m_best_header->nHeight - 1) return false;
    return true;
}

// A locator lists hashes from the newest down, so the first one found in the chain is the closest
// common block. A known block built on our tip yields the tip. Without a match the answer is
// genesis, or null for an empty chain.
CBlockIndex* Chainstate::FindForkInActiveChain(const CBlockLocator& locator) const
{
    AssertLockHeld(cs_main);
    for (const uint256& hash : locator.vHave) {
        const CBlockIndex* pindex{m_blockman.LookupBlockIndex(hash)};
        if (pindex) {
            if (m_chain.Contains(pindex)) return const_cast<CBlockIndex*>(pindex);
            if (pindex->GetAncestor(m_chain.Height()) == m_chain.Tip()) return m_chain.Tip();
        }
    }
    return m_chain.Genesis();
}

// ---------------------------------------------------------------------------
// Start-up: the tip, the replay of an interrupted flush, verification.

bool Chainstate::LoadChainTip()
{
    // Sets the chain to the best block of the coins, since the coins can only be used together
    // with that block. False means that the index does not know it, so the two do not belong
    // together. With the tip already there, nothing is done.
    AssertLockHeld(cs_main);
    const CCoinsViewCache& coins_cache = CoinsTip();
    assert(!coins_cache.GetBestBlock().IsNull());
    const CBlockIndex* tip = m_chain.Tip();
    if (tip && tip->GetBlockHash() == coins_cache.GetBestBlock()) return true;

    CBlockIndex* pindex = m_blockman.LookupBlockIndex(coins_cache.GetBestBlock());
    if (!pindex) return false;
    m_chain.SetTip(*pindex);
    m_chainman.UpdateIBDStatus();
    tip = m_chain.Tip();

    // The ids changed below are part of the sort key of these sets, so the sets must still be
    // empty; they are filled afterwards.
    for (const auto& cs : m_chainman.m_chainstates) assert(cs->setBlockIndexCandidates.empty());
    // The chain read from disk takes the lowest sequence ids, so it wins
    // ties against blocks received later.
    for (CBlockIndex* block = pindex; block; block = block->pprev) block->nSequenceId = 0;

    const double progress{m_chainman.GuessVerificationProgress(tip)};
    LogInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f",
            tip->GetBlockHash().ToString(), m_chain.Height(), FormatISO8601DateTime(int64_t{tip->nTime}), progress);
    if (!m_target_blockhash) {
        const auto sync_state{m_blockman.m_blockfiles_indexed ? SynchronizationState::INIT_DOWNLOAD : SynchronizationState::INIT_REINDEX};
        (void)m_chainman.GetNotifications().blockTip(sync_state, *pindex, progress);
    }
    CheckForkWarningConditions();
    return true;
}

// Repeats the coin changes of a block that may have reached the disk in part. An input that is
// already spent is therefore no error, and the result of SpendCoin is ignored. Scripts and amounts
// are not checked again.
bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    AssertLockHeld(cs_main);
    CBlock block;
    if (!m_blockman.ReadBlock(block, *pindex)) {
        LogError("ReplayBlock(): ReadBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
        return false;
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& txin : tx->vin) inputs.SpendCoin(txin.prevout);
        }
        // Overwriting allowed: the coin may already be there.
        AddCoins(inputs, *tx, pindex->nHeight, true);
    }
    return true;
}

// Repairs the coins database after a flush that was cut short. The database then names the block
// it was heading for and the one it came from, and its coins may belong to either. The old branch
// is undone down to the fork and the new one applied from there, with steps that tolerate work
// already done. Without head blocks nothing was interrupted.
bool Chainstate::ReplayBlocks()
{
    LOCK(cs_main);
    CCoinsView& db = this->CoinsDB();
    CCoinsViewCache cache(&db);

    std::vector<uint256> hashHeads = db.GetHeadBlocks();
    if (hashHeads.empty()) return true;
    if (hashHeads.size() != 2) {
        LogError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }

    m_chainman.GetNotifications().progress(_("Replaying blocks…"), 0, false);
    LogInfo("Replaying blocks");

    const CBlockIndex* pindexOld = nullptr;
    const CBlockIndex* pindexNew;
    const CBlockIndex* pindexFork = nullptr;

    pindexNew = m_blockman.LookupBlockIndex(hashHeads[0]);
    if (!pindexNew) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    // A null second head means that the first flush into an empty database was cut short: there is
    // nothing to undo, and blocks are applied from height 1, as genesis puts no coin into the set.
    if (!hashHeads[1].IsNull()) {
        pindexOld = m_blockman.LookupBlockIndex(hashHeads[1]);
        if (!pindexOld) {
            LogError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        pindexFork = LastCommonAncestor(pindexOld, pindexNew);
        assert(pindexFork != nullptr);
    }
    const int fork_height{pindexFork ? pindexFork->nHeight : 0};

    if (pindexOld && pindexOld != pindexFork) {
        LogInfo("Rolling back from %s (%i to %i)", pindexOld->GetBlockHash().ToString(), pindexOld->nHeight, fork_height);
        for (const CBlockIndex* pindex = pindexOld; pindex != pindexFork; pindex = pindex->pprev) {
            // Genesis put no coins into the set, so there is nothing to undo.
            if (pindex->nHeight == 0) continue;
            CBlock block;
            if (!m_blockman.ReadBlock(block, *pindex)) {
                LogError("RollbackBlock(): ReadBlock() failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
                return false;
            }
            if (pindex->nHeight % 10000 == 0) LogInfo("Rolling back %s (%i)", pindex->GetBlockHash().ToString(), pindex->nHeight);
            // Unclean is expected: part of the block may never have reached the database.
            if (DisconnectBlock(block, pindex, cache) == DisconnectResult::FAILED) {
                LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
                return false;
            }
        }
        LogInfo("Rolled back to %s", pindexFork->GetBlockHash().ToString());
    }

    if (fork_height < pindexNew->nHeight) {
        LogInfo("Rolling forward to %s (%i to %i)", pindexNew->GetBlockHash().ToString(), fork_height, pindexNew->nHeight);
        for (int nHeight = fork_height + 1; nHeight <= pindexNew->nHeight; ++nHeight) {
            const CBlockIndex* pindex = pindexNew->GetAncestor(nHeight);
            assert(pindex);
            if (nHeight % 10000 == 0) LogInfo("Rolling forward %s (%i)", pindex->GetBlockHash().ToString(), nHeight);
            // With the fork at 100 and the new head at 300, height 150 shows 50 * 100 / 200 = 25
            // percent.
            m_chainman.GetNotifications().progress(_("Replaying blocks…"), int((nHeight - fork_height) * 100.0 / (pindexNew->nHeight - fork_height)), false);
            if (!RollforwardBlock(pindex, cache)) return false;
        }
        LogInfo("Rolled forward to %s", pindexNew->GetBlockHash().ToString());
    }

    // The position is written together with the coins, which ends the state with two heads.
    cache.SetBestBlock(pindexNew->GetBlockHash());
    cache.Flush();
    m_chainman.GetNotifications().progress(bilingual_str{}, 100, false);
    return true;
}

const std::vector<std::string> CHECK_LEVEL_TEXTS{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

// Reports 0 here and 100 in the destructor, so the progress display is closed whichever way
// VerifyDB returns.
CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    m_notifications.progress(_("Verifying blocks…"), 0, false);
}

CVerifyDB::~CVerifyDB()
{
    m_notifications.progress(bilingual_str{}, 100, false);
}

// Checks the newest nCheckDepth blocks in two passes: from the tip down, reading and undoing them
// in a scratch view, then, at level 4, up again, connecting them in the same view. The scratch
// view is not flushed, so the stored coins stay as they are. A depth of zero or beyond the chain
// means the whole chain, and the level is held between 0 and 4.
VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview,
                                   int nCheckLevel, int nCheckDepth)
{
    AssertLockHeld(cs_main);
    if (chainstate.m_chain.Tip() == nullptr || chainstate.m_chain.Tip()->pprev == nullptr) return VerifyDBResult::SUCCESS;

    const int chain_height{chainstate.m_chain.Height()};
    if (nCheckDepth <= 0 || nCheckDepth > chain_height) nCheckDepth = chain_height;
    nCheckLevel = std::max(0, std::min(4, nCheckLevel));
    LogInfo("Verifying last %i blocks at level %i", nCheckDepth, nCheckLevel);
    CCoinsViewCache coins(&coinsview);
    CBlockIndex* pindex;
    CBlockIndex* pindexFailure = nullptr;
    int nGoodTransactions = 0;
    BlockValidationState state;
    int reportDone = 0;
    bool skipped_no_block_data{false};
    bool skipped_l3_checks{false};
    const bool is_snapshot_cs{chainstate.m_from_snapshot_blockhash.has_value()};
    LogInfo("Verification progress: 0%%");

    auto report = [&](int percentageDone) {
        // Held between 1 and 99, since 0 and 100 mark the beginning and the end. The log gets a
        // line for each new ten percent, while the notification goes out each time.
        percentageDone = std::max(1, std::min(99, percentageDone));
        if (reportDone < percentageDone / 10) {
            LogInfo("Verification progress: %d%%", percentageDone);
            reportDone = percentageDone / 10;
        }
        m_notifications.progress(_("Verifying blocks…"), percentageDone, false);
    };

    for (pindex = chainstate.m_chain.Tip(); pindex && pindex->pprev; pindex = pindex->pprev) {
        // At level 4 this pass fills the first half of the scale. With a depth of 200 and 50
        // blocks done it shows 50 / 200 * 50, cut to 12 percent; at lower levels it shows 25.
        report(int(double(chain_height - pindex->nHeight) / double(nCheckDepth) * (nCheckLevel >= 4 ? 50 : 100)));
        if (pindex->nHeight <= chain_height - nCheckDepth) break;
        if ((chainstate.m_blockman.IsPruneMode() || is_snapshot_cs) && !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogInfo("Block verification stopping at height %d (no data). This could be due to pruning or use of an assumeutxo snapshot.", pindex->nHeight);
            skipped_no_block_data = true;
            break;
        }
        CBlock block;
        if (!chainstate.m_blockman.ReadBlock(block, *pindex)) {
            LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
            return VerifyDBResult::CORRUPTED_BLOCK_DB;
        }
        if (nCheckLevel >= 1 && !CheckBlock(block, state, consensus_params)) {
            LogError("Verification error: found bad block at %d, hash=%s (%s)", pindex->nHeight, pindex->GetBlockHash().ToString(), state.ToString());
            return VerifyDBResult::CORRUPTED_BLOCK_DB;
        }
        if (nCheckLevel >= 2) {
            CBlockUndo undo;
            if ((pindex->nStatus & BLOCK_HAVE_UNDO) && pindex->nFile != -1) {
                if (!chainstate.m_blockman.ReadBlockUndo(undo, *pindex)) {
                    LogError("Verification error: found bad undo data at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
                    return VerifyDBResult::CORRUPTED_BLOCK_DB;
                }
            }
        }
        const size_t curr_coins_usage = coins.DynamicMemoryUsage() + chainstate.CoinsTip().DynamicMemoryUsage();
        if (nCheckLevel >= 3) {
            // The scratch view grows with each block undone. Once it and the coins tip together
            // exceed the cache budget, disconnecting is skipped, and with it level 4, which needs
            // the view at the block where this pass ends.
            if (curr_coins_usage <= chainstate.m_coinstip_cache_size_bytes) {
                assert(coins.GetBestBlock() == pindex->GetBlockHash());
                const DisconnectResult res = chainstate.DisconnectBlock(block, pindex, coins);
                if (res == DisconnectResult::FAILED) {
                    LogError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
                    return VerifyDBResult::CORRUPTED_BLOCK_DB;
                }
                // The pass goes on after an unclean block. The lowest such block is kept and the
                // count of good transactions starts again, so the message can tell how far down
                // the damage reaches.
                if (res == DisconnectResult::UNCLEAN) {
                    nGoodTransactions = 0;
                    pindexFailure = pindex;
                } else {
                    nGoodTransactions += block.vtx.size();
                }
            } else {
                skipped_l3_checks = true;
            }
        }
        if (chainstate.m_chainman.m_interrupt) return VerifyDBResult::INTERRUPTED;
    }
    if (pindexFailure) {
        LogError("Verification error: coin database inconsistencies found (last %i blocks, %i good transactions before that)",
                 chain_height - pindexFailure->nHeight + 1, nGoodTransactions);
        return VerifyDBResult::CORRUPTED_BLOCK_DB;
    }
    if (skipped_l3_checks) {
        LogWarning("Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache.");
    }

    // pindex is where the pass stopped and was not itself checked: with the tip at 1,000 and a
    // depth of 6 it is 994, so 6 blocks were checked.
    const int block_count{chain_height - pindex->nHeight};
    if (nCheckLevel >= 4 && !skipped_l3_checks) {
        while (pindex != chainstate.m_chain.Tip()) {
            report(100 - int(double(chain_height - pindex->nHeight) / double(nCheckDepth) * 50));
            pindex = chainstate.m_chain.Next(pindex);
            CBlock block;
            if (!chainstate.m_blockman.ReadBlock(block, *pindex)) {
                LogError("Verification error: ReadBlock failed at %d, hash=%s", pindex->nHeight, pindex->GetBlockHash().ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
            if (!chainstate.ConnectBlock(block, state, pindex, coins)) {
                LogError("Verification error: found unconnectable block at %d, hash=%s (%s)", pindex->nHeight, pindex->GetBlockHash().ToString(), state.ToString());
                return VerifyDBResult::CORRUPTED_BLOCK_DB;
            }
            if (chainstate.m_chainman.m_interrupt) return VerifyDBResult::INTERRUPTED;
        }
    }

    LogInfo("Verification: No coin database inconsistencies in last %i blocks (%i transactions)", block_count, nGoodTransactions);
    if (skipped_l3_checks) return VerifyDBResult::SKIPPED_L3_CHECKS;
    if (skipped_no_block_data) return VerifyDBResult::SKIPPED_MISSING_BLOCKS;
    return VerifyDBResult::SUCCESS;
}

// ---------------------------------------------------------------------------
// Block files: reindex and -loadblock.

// The largest block record a block file may hold.
static constexpr unsigned int MAX_BLOCK_SERIALIZED_SIZE{4000000};

// Scans a file for records made of a four-byte marker, a length and a block. Records need not be
// adjacent: after damage the search goes on for the next marker. With dbp the blocks already lie
// in this node's files and are only registered; without it they are stored anew. Each block goes
// through AcceptBlock, while connecting is mostly left to the caller.
void ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    // Either both are given (reindex) or neither (import).
    assert(!dbp == !blocks_with_unknown_parent);
    const auto start{std::chrono::steady_clock::now()};
    const CChainParams& params{GetParams()};

    int nLoaded = 0;
    try {
        // Twice the largest block, so any record can be re-read from the buffer.
        BufferedFile blkdat{file_in, 2 * MAX_BLOCK_SERIALIZED_SIZE, MAX_BLOCK_SERIALIZED_SIZE + 8};
        uint64_t nRewind = blkdat.GetPos();
        while (!blkdat.eof()) {
            if (m_interrupt) return;

            // Each round starts at nRewind. It is advanced early, so that a failure resumes behind
            // the marker that led to it, and it is set to the end of the record once the header
            // has been read.
            blkdat.SetPos(nRewind);
            nRewind++; // start one byte further next time, in case of failure
            blkdat.SetLimit();
            unsigned int nSize = 0;
            try {
                MessageStartChars buf;
                // Finds the next byte that could begin the marker; the whole marker is compared
                // below. After a false hit the search resumes one byte further on.
                blkdat.FindByte(std::byte(params.GetMessageStart()[0]));
                nRewind = blkdat.GetPos() + 1;
                blkdat >> buf;
                if (buf != params.GetMessageStart()) continue;
                blkdat >> nSize;
                // A bare header has 80 bytes, so a smaller length, or one above the largest block,
                // shows that the marker was a chance match.
                if (nSize < 80 || nSize > MAX_BLOCK_SERIALIZED_SIZE) continue;
            } catch (const std::exception&) {
                // The normal end of the file.
                break;
            }
            try {
                const uint64_t nBlockPos{blkdat.GetPos()};
                if (dbp) dbp->nPos = nBlockPos;
                // Reading past the stated length now throws, so a wrong length cannot pull in
                // bytes of the next record.
                blkdat.SetLimit(nBlockPos + nSize);
                // The header alone tells whether the parent is known and whether the block is
                // already stored, which saves parsing the rest in those cases.
                CBlockHeader header;
                blkdat >> header;
                const uint256 hash{header.GetHash()};
                // Skip the rest; the bytes stay buffered for a re-read.
                nRewind = nBlockPos + nSize;
                blkdat.SkipTo(nRewind);

                std::shared_ptr<CBlock> pblock{};
                {
                    LOCK(cs_main);
                    if (hash != params.GetConsensus().hashGenesisBlock && !m_blockman.LookupBlockIndex(header.hashPrevBlock)) {
                        LogDebug(VeltrixLog::REINDEX, "%s: Out of order block %s, parent %s not known\n", "LoadExternalBlockFile",
                                 hash.ToString(), header.hashPrevBlock.ToString());
                        // Filed under the missing parent's hash with its place on disk, to be
                        // picked up when the parent turns up in this file or a later one. In an
                        // import the block is dropped.
                        if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(header.hashPrevBlock, *dbp);
                        continue;
                    }
                    const CBlockIndex* pindex = m_blockman.LookupBlockIndex(hash);
                    if (!pindex || (pindex->nStatus & BLOCK_HAVE_DATA) == 0) {
                        blkdat.SetPos(nBlockPos);
                        pblock = std::make_shared<CBlock>();
                        blkdat >> TX_SER_WITH_WITNESS(*pblock);
                        nRewind = blkdat.GetPos();
                        BlockValidationState state;
                        // Passed as requested and with its work vouched for, so the tests meant
                        // for unrequested blocks do not apply.
                        if (AcceptBlock(pblock, state, nullptr, true, dbp, nullptr, true)) nLoaded++;
                        // An error of the node ends the whole file, while an invalid block costs
                        // only itself.
                        if (state.IsError()) break;
                    } else if (hash != params.GetConsensus().hashGenesisBlock && pindex->nHeight % 1000 == 0) {
                        LogDebug(VeltrixLog::REINDEX, "Block Import: already had block %s at height %d\n", hash.ToString(), pindex->nHeight);
                    }
                }

                // Genesis is connected at once, so that the blocks after it find a tip to be
                // compared with.
                if (hash == params.GetConsensus().hashGenesisBlock) {
                    bool genesis_activation_failure = false;
                    for (auto c : {&ActiveChainstate()}) {
                        BlockValidationState state;
                        if (WITH_LOCK(cs_main, return c->m_chain.Tip() == nullptr) && !c->ActivateBestChain(state, nullptr)) {
                            genesis_activation_failure = true;
                            break;
                        }
                    }
                    if (genesis_activation_failure) break;
                }

                // An import in prune mode connects as it goes, so the
                // flushes can prune while the files are read.
                if (m_blockman.IsPruneMode() && m_blockman.m_blockfiles_indexed && pblock) {
                    if (auto result{ActivateBestChains()}; !result) {
                        LogDebug(VeltrixLog::REINDEX, "%s\n", util::ErrorString(result).original);
                        break;
                    }
                }

                NotifyHeaderTip();

                if (!blocks_with_unknown_parent) continue;

                // Children that waited for this block, breadth first.
                std::deque<uint256> queue;
                // A child that is accepted may itself be the parent of waiting blocks, so its hash
                // joins the queue.
                queue.push_back(hash);
                while (!queue.empty()) {
                    const uint256 head = queue.front();
                    queue.pop_front();
                    auto range = blocks_with_unknown_parent->equal_range(head);
                    while (range.first != range.second) {
                        auto it = range.first;
                        std::shared_ptr<CBlock> pblockrecursive = std::make_shared<CBlock>();
                        if (m_blockman.ReadBlock(*pblockrecursive, it->second, std::nullopt)) {
                            LogDebug(VeltrixLog::REINDEX, "%s: Processing out of order child %s of %s", "LoadExternalBlockFile",
                                     pblockrecursive->GetHash().ToString(), head.ToString());
                            LOCK(cs_main);
                            BlockValidationState dummy;
                            if (AcceptBlock(pblockrecursive, dummy, nullptr, true, &it->second, nullptr, true)) {
                                nLoaded++;
                                queue.push_back(pblockrecursive->GetHash());
                            }
                        }
                        // The iterator moves on before its entry is erased. The entry goes whether
                        // or not the block could be read and accepted, so each is tried once.
                        range.first++;
                        blocks_with_unknown_parent->erase(it);
                        NotifyHeaderTip();
                    }
                }
            } catch (const std::exception& e) {
                // A damaged record costs only itself.
                LogDebug(VeltrixLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n", "LoadExternalBlockFile",
                         (nRewind - 1), e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        GetNotifications().fatalError(tinyformat::format(_("System error while loading external block file: %s"), e.what()));
    }
    LogInfo("Loaded %i blocks from external file in %dms", nLoaded, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// ---------------------------------------------------------------------------
// UTXO snapshots.

Chainstate& ChainstateManager::AddChainstate(std::unique_ptr<Chainstate> chainstate)
{
    // Makes the snapshot's chain state the current one. The old one gets its target first, which
    // makes CurrentChainstate pass over it and find the new one. The pool moves along, because it
    // has to match the active chain.
    AssertLockHeld(cs_main);
    Chainstate& prev_chainstate{CurrentChainstate()};
    assert(prev_chainstate.m_assumeutxo == Assumeutxo::VALIDATED);
    // The old chain state becomes historical: it validates up to the base.
    prev_chainstate.m_target_blockhash = chainstate->m_from_snapshot_blockhash;
    m_chainstates.push_back(std::move(chainstate));
    Chainstate& curr_chainstate{CurrentChainstate()};
    assert(&curr_chainstate == m_chainstates.back().get());
    assert(!curr_chainstate.m_mempool);
    std::swap(curr_chainstate.m_mempool, prev_chainstate.m_mempool);
    return curr_chainstate;
}

void ChainstateManager::FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    VeltrixLog::Timer<std::chrono::milliseconds> timer{
        "FlushSnapshotToDisk",
        tinyformat::format("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                           double(coins_cache.DynamicMemoryUsage() / 1000000)),
        VeltrixLog::ALL};
    coins_cache.Flush();
}

// Loads a UTXO set and puts a new chain state on it. Cheap refusals come first under cs_main, then
// the long load without it, then the conditions that may have changed meanwhile, and the switch
// last. Until AddChainstate the node goes on with its old chain state. A refusal after the load
// has begun removes the unfinished database and restores the cache shares.
util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata, bool in_memory)
{
    const uint256& base_blockhash = metadata.m_base_blockhash;
    CBlockIndex* snapshot_start_block{};
    {
        LOCK(cs_main);
        if (CurrentChainstate().m_from_snapshot_blockhash) {
            return util::Error{Untranslated("Can't activate a snapshot-based chainstate more than once")};
        }
        if (!GetParams().GetAssumeutxoForBlockhash(base_blockhash)) {
            std::string heights;
            for (const int h : GetParams().GetAvailableSnapshotHeights()) heights += (heights.empty() ? "" : ", ") + std::to_string(h);
            return util::Error{Untranslated(tinyformat::format(
                "assumeutxo block hash in snapshot metadata not recognized (hash: %s). The following snapshot heights are available: %s",
                base_blockhash.ToString(), heights))};
        }
        snapshot_start_block = m_blockman.LookupBlockIndex(base_blockhash);
        if (!snapshot_start_block) {
            return util::Error{Untranslated(tinyformat::format(
                "The base block header (%s) must appear in the headers chain. Make sure all headers are syncing, and call loadtxoutset again",
                base_blockhash.ToString()))};
        }
        if (snapshot_start_block->nStatus & BLOCK_FAILED_VALID) {
            return util::Error{Untranslated(tinyformat::format("The base block header (%s) is part of an invalid chain", base_blockhash.ToString()))};
        }
        // The base must lie on the best header chain; otherwise the node would start on a branch
        // that it would have to leave.
        if (!m_best_header || m_best_header->GetAncestor(snapshot_start_block->nHeight) != snapshot_start_block) {
            return util::Error{Untranslated("A forked headers-chain with more work than the chain with the snapshot base block header exists. Please proceed to sync without AssumeUtxo.")};
        }
        if (const CTxMemPool* mempool{CurrentChainstate().GetMempool()}; mempool && mempool->size() > 0) {
            return util::Error{Untranslated("Can't activate a snapshot when mempool not empty")};
        }
    }

    size_t current_coinsdb_cache_size{0};
    size_t current_coinstip_cache_size{0};
    {
        LOCK(cs_main);
        // The chain state in use keeps 1% while the snapshot loads.
        current_coinsdb_cache_size = ActiveChainstate().m_coinsdb_cache_size_bytes;
        current_coinstip_cache_size = ActiveChainstate().m_coinstip_cache_size_bytes;
        // MaybeRebalanceCaches sets the proper shares again, at the end on success and in
        // cleanup_bad_snapshot on failure.
        ActiveChainstate().ResizeCoinsCaches(size_t(current_coinstip_cache_size * 0.01), size_t(current_coinsdb_cache_size * 0.01));
    }

    // Created without a pool, as AddChainstate asserts, and kept out of m_chainstates while it
    // loads, so code that goes through that list does not meet half a UTXO set.
    auto snapshot_chainstate = WITH_LOCK(cs_main, return std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash));
    {
        LOCK(cs_main);
        snapshot_chainstate->InitCoinsDB(size_t(current_coinsdb_cache_size * 0.99), in_memory, /*should_wipe=*/false);
        snapshot_chainstate->InitCoinsCache(size_t(current_coinstip_cache_size * 0.99));
    }

    auto cleanup_bad_snapshot = [&](bilingual_str reason) -> util::Error {
        AssertLockHeld(cs_main);
        MaybeRebalanceCaches();
        // The database must be closed before its directory can go.
        if (const auto snapshot_datadir = node::FindSnapshotChainstateDir(m_options.datadir)) {
            snapshot_chainstate.reset();
            std::error_code ec;
            fs::remove_all(*snapshot_datadir, ec);
            if (ec) {
                GetNotifications().fatalError(tinyformat::format(
                    _("Failed to remove snapshot chainstate dir (%s). Manually remove it before restarting.\n"), fs::PathToUtf8(*snapshot_datadir)));
            }
        }
        return util::Error{std::move(reason)};
    };

    if (auto res{PopulateAndValidateSnapshot(*snapshot_chainstate, coins_file, metadata)}; !res) {
        LOCK(cs_main);
        return cleanup_bad_snapshot(Untranslated(tinyformat::format("Population failed: %s", util::ErrorString(res).original)));
    }

    LOCK(cs_main);
    // Transactions may have arrived while the coins loaded without cs_main;
    // the pool handed over must still be empty.
    if (const CTxMemPool* mempool{CurrentChainstate().GetMempool()}; mempool && mempool->size() > 0) {
        return cleanup_bad_snapshot(Untranslated("Can't activate a snapshot when mempool not empty"));
    }
    // The active chain may have overtaken the snapshot while it loaded, in which case there is
    // nothing to gain from it.
    if (!CBlockIndexWorkComparator()(ActiveTip(), snapshot_chainstate->m_chain.Tip())) {
        return cleanup_bad_snapshot(Untranslated("work does not exceed active chainstate"));
    }
    // Written after the coins have been verified. LoadAssumeutxoChainstate does not take up a
    // snapshot whose base hash it cannot read, so a load that a crash cut short is not used at the
    // next start.
    if (!in_memory && !node::WriteSnapshotBaseBlockhash(node::SnapshotChainstateDir(m_options.datadir), base_blockhash)) {
        return cleanup_bad_snapshot(Untranslated("could not write base blockhash"));
    }

    Chainstate& chainstate{AddChainstate(std::move(snapshot_chainstate))};
    m_blockman.m_snapshot_height = Assert(chainstate.SnapshotBase())->nHeight;
    chainstate.PopulateBlockIndexCandidates();

    LogInfo("[snapshot] successfully activated snapshot %s", base_blockhash.ToString());
    LogInfo("[snapshot] (%.2f MB)", double(chainstate.CoinsTip().DynamicMemoryUsage() / 1000000));
    MaybeRebalanceCaches();
    return snapshot_start_block;
}

// Fills the new chain state with the coins of the file and proves them by hash. The tests while
// reading only catch damage early; what decides is the hash over the finished database, which must
// equal the one in the chain parameters. The chain's tip is set after that. On an error the caller
// discards the chain state.
util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    CCoinsViewCache& coins_cache{*WITH_LOCK(cs_main, return &snapshot_chainstate.CoinsTip())};
    const uint256& base_blockhash = metadata.m_base_blockhash;
    CBlockIndex* snapshot_start_block = WITH_LOCK(cs_main, return m_blockman.LookupBlockIndex(base_blockhash));
    if (!snapshot_start_block) {
        return util::Error{Untranslated(tinyformat::format("Did not find snapshot start blockheader %s", base_blockhash.ToString()))};
    }
    const int base_height = snapshot_start_block->nHeight;
    const auto maybe_au_data = GetParams().GetAssumeutxoForHeight(base_height);
    if (!maybe_au_data) {
        return util::Error{Untranslated(tinyformat::format("Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot", base_height))};
    }
    const AssumeutxoData& au_data = *maybe_au_data;
    if (WITH_LOCK(cs_main, return !CBlockIndexWorkComparator()(ActiveTip(), snapshot_start_block))) {
        return util::Error{Untranslated("Work does not exceed active chainstate")};
    }

    const uint64_t coins_count = metadata.m_coins_count;
    uint64_t coins_left = coins_count;
    LogInfo("[snapshot] loading %d coins from snapshot %s", coins_left, base_blockhash.ToString());
    int64_t coins_processed{0};

    while (coins_left > 0) {
        try {
            Txid txid;
            const uint64_t coins_per_txid{node::ReadSnapshotGroupHeader(coins_file, txid)};
            // coins_left is unsigned, so a group larger than the rest would make it wrap round
            // instead of ending the loop.
            if (coins_per_txid > coins_left) {
                return util::Error{Untranslated("Mismatch in coins count in snapshot metadata and actual snapshot data")};
            }
            for (uint64_t i = 0; i < coins_per_txid; i++) {
                COutPoint outpoint;
                Coin coin;
                node::ReadSnapshotCoin(coins_file, txid, outpoint, coin);
                // No coin can be younger than the base. The highest output index is refused too,
                // since adding one to it would wrap to zero.
                if (coin.nHeight > uint32_t(base_height) || outpoint.n >= std::numeric_limits<decltype(outpoint.n)>::max()) {
                    return util::Error{Untranslated(tinyformat::format("Bad snapshot data after deserializing %d coins", coins_count - coins_left))};
                }
                if (!MoneyRange(coin.out.nValue)) {
                    return util::Error{Untranslated(tinyformat::format("Bad snapshot data after deserializing %d coins - bad tx out value", coins_count - coins_left))};
                }
                // Nothing looks for coins that occur twice here; a set that differs from the
                // expected one fails the hash comparison below.
                coins_cache.EmplaceCoinUnchecked(std::move(outpoint), std::move(coin));
                --coins_left;
                ++coins_processed;
                if (coins_processed % 1000000 == 0) {
                    LogInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)", coins_processed,
                            static_cast<float>(coins_processed) * 100 / static_cast<float>(coins_count),
                            double(coins_cache.DynamicMemoryUsage() / 1000000));
                }
                // Keep within the cache budget; the best block is a random
                // placeholder until every coin is in.
                if (coins_processed % 120000 == 0) {
                    if (m_interrupt) return util::Error{Untranslated("Aborting after an interrupt was requested")};
                    const auto snapshot_cache_state = WITH_LOCK(cs_main, return snapshot_chainstate.GetCoinsCacheSizeState(
                                                                             snapshot_chainstate.m_coinstip_cache_size_bytes, 0));
                    if (snapshot_cache_state >= CoinsCacheSizeState::CRITICAL) {
                        // A random hash matches no block in the index, so a partly filled database
                        // cannot be taken for the state of a chain.
                        coins_cache.SetBestBlock(FastRandomContext{}.Rand256());
                        FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/false);
                    }
                }
            }
        } catch (const std::ios_base::failure&) {
            return util::Error{Untranslated(tinyformat::format("Bad snapshot format or truncated snapshot after deserializing %d coins", coins_processed))};
        }
    }

    // Nothing may follow the last coin.
    coins_cache.SetBestBlock(base_blockhash);
    bool out_of_coins{false};
    try {
        std::byte left_over_byte;
        coins_file >> left_over_byte;
    } catch (const std::ios_base::failure&) {
        out_of_coins = true;
    }
    if (!out_of_coins) {
        return util::Error{Untranslated(tinyformat::format("Bad snapshot - coins left over after deserializing %d coins", coins_count))};
    }

    LogInfo("[snapshot] loaded %d (%.2f MB) coins from snapshot %s", coins_count,
            double(coins_cache.DynamicMemoryUsage() / 1000000), base_blockhash.ToString());
    FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/true);
    assert(coins_cache.GetBestBlock() == base_blockhash);

    std::optional<kernel::CCoinsStats> maybe_stats;
    try {
        // The hash is taken from the database after the flush and not from the cache, so it covers
        // what has really been written. The computation is long, and an exception from the
        // callback is the way out on an interrupt.
        CCoinsViewDB* snapshot_coinsdb = WITH_LOCK(cs_main, return &snapshot_chainstate.CoinsDB());
        maybe_stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::SERIALIZED_HASH, snapshot_coinsdb, m_blockman,
                                               [&] { if (m_interrupt) throw kernel::StopHashingException(); });
    } catch (const kernel::StopHashingException&) {
        return util::Error{Untranslated("Aborting after an interrupt was requested")};
    }
    if (!maybe_stats.has_value()) return util::Error{Untranslated("Failed to generate coins stats")};
    if (maybe_stats->utxo_hash != au_data.hash_serialized) {
        return util::Error{Untranslated(tinyformat::format("Bad snapshot content hash: expected %s, got %s",
                                                           au_data.hash_serialized.ToString(), maybe_stats->utxo_hash.ToString()))};
    }

    snapshot_chainstate.m_chain.SetTip(*snapshot_start_block);

    LOCK(cs_main);
    CBlockIndex* index = nullptr;
    // Starts at 1, since genesis has been stored in the ordinary way.
    for (int i = 1; i <= snapshot_chainstate.m_chain.Height(); ++i) {
        index = snapshot_chainstate.m_chain[i];
        // The base's ancestors will be validated in the background; they
        // need no witness re-download.
        if (index->nHeight >= GetConsensus().nSegwitHeight) index->nStatus |= BLOCK_OPT_WITNESS;
        m_blockman.m_dirty_blockindex.insert(index);
    }
    assert(index);
    assert(index == snapshot_start_block);
    // Cannot be summed up without the blocks below, so it comes from the chain parameters. It
    // makes the base count as having its ancestry, and blocks above it can add to it.
    index->m_chain_tx_count = au_data.m_chain_tx_count;
    LogInfo("[snapshot] validated snapshot (%.2f MB)", double(coins_cache.DynamicMemoryUsage() / 1000000));
    return {};
}

// ---------------------------------------------------------------------------
// Snapshot background validation and clean-up.

fs::path Chainstate::StoragePath() const
{
    fs::path name{"chainstate"};
    if (m_from_snapshot_blockhash) name += fs::PathFromUtf8(std::string{node::SNAPSHOT_DIR_SUFFIX});
    return m_chainman.m_options.datadir / name;
}

// Moves the database of a rejected snapshot out of the way while keeping its content. Afterwards
// the chain state has no coins views, so CoinsTip() asserts. If the rename fails, the user has to
// clear the directory, or the next start meets the same snapshot again.
util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    AssertLockHeld(cs_main);
    assert(m_from_snapshot_blockhash);
    // Close the database before moving it.
    m_coins_views.reset();
    const fs::path snapshot_datadir{StoragePath()};
    fs::path invalid_path{snapshot_datadir};
    invalid_path += "_INVALID";
    LogInfo("[snapshot] renaming snapshot datadir %s to %s", fs::PathToUtf8(snapshot_datadir), fs::PathToUtf8(invalid_path));
    try {
        fs::rename(snapshot_datadir, invalid_path);
    } catch (const fs::filesystem_error& e) {
        LogError("While invalidating the coins db: Error renaming file '%s' -> '%s': %s",
                 fs::PathToUtf8(snapshot_datadir), fs::PathToUtf8(invalid_path), e.code().message());
        return util::Error{tinyformat::format(_("Rename of '%s' -> '%s' failed. You should resolve this by manually moving or deleting the invalid "
                                                "snapshot directory %s, otherwise you will encounter the same error again on the next startup."),
                                              fs::PathToUtf8(snapshot_datadir), fs::PathToUtf8(invalid_path), fs::PathToUtf8(snapshot_datadir))};
    }
    return {};
}

// The base hash file is not one of LevelDB's own, so it goes first; left behind, it would keep the
// directory from disappearing. True requires the directory to be gone, not just the call to have
// succeeded.
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    if (is_snapshot) {
        const fs::path base_blockhash_path{db_path / fs::PathFromUtf8(std::string{node::BASE_BLOCKHASH_FILENAME})};
        try {
            if (!fs::remove(base_blockhash_path)) {
                LogWarning("[snapshot] snapshot chainstate dir being removed lacks %s file", node::BASE_BLOCKHASH_FILENAME);
            }
        } catch (const fs::filesystem_error& e) {
            LogWarning("[snapshot] failed to remove file %s: %s", fs::PathToUtf8(base_blockhash_path), e.code().message());
        }
    }
    const std::string path_str{fs::PathToUtf8(db_path)};
    LogInfo("Removing leveldb dir at %s", path_str);
    const bool destroyed{DestroyDatabase(path_str)};
    if (!destroyed) LogError("leveldb DestroyDB call failed on %s", path_str);
    return destroyed && !fs::exists(db_path);
}

// Confirms a snapshot once the historical chain state has reached its base. ConnectTip calls this
// after each block of that chain state, and the answer is NOT_APPLICABLE until then. A matching
// hash makes the snapshot validated and retires the historical chain state; a mismatch drops the
// snapshot and raises a fatal error. cs_main stays held during the long hashing.
SnapshotCompletionResult ChainstateManager::MaybeValidateSnapshot(Chainstate& validated_cs, Chainstate& unvalidated_cs)
{
    AssertLockHeld(cs_main);
    if (unvalidated_cs.m_assumeutxo != Assumeutxo::UNVALIDATED || !unvalidated_cs.m_from_snapshot_blockhash ||
        validated_cs.m_assumeutxo != Assumeutxo::VALIDATED || !validated_cs.m_chain.Tip() ||
        validated_cs.m_target_blockhash != unvalidated_cs.m_from_snapshot_blockhash || !validated_cs.ReachedTarget()) {
        return SnapshotCompletionResult::NOT_APPLICABLE;
    }
    assert(validated_cs.TargetBlock() == validated_cs.m_chain.Tip());
    assert(validated_cs.m_coins_views);
    // The walk reads the database, which must hold the set at the target.
    validated_cs.ForceFlushStateToDisk();

    const int validated_height{validated_cs.m_chain.Height()};
    // Returns to the chain validated from genesis: without its target it becomes the current chain
    // state again, and INVALID takes the snapshot's out of consideration. The text is built first,
    // while the snapshot chain still provides the height it names.
    auto handle_invalid_snapshot = [&]() {
        bilingual_str user_error = tinyformat::format(_(
            "%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in the software, or a "
            "bad software modification that allowed an invalid snapshot to be loaded. As a result of this, the node will shut down "
            "and stop using any state that was built on the snapshot, resetting the chain height from %d to %d. On the next restart, "
            "the node will resume syncing from %d without using any snapshot data. Please report this incident to %s, including how "
            "you obtained the snapshot. The invalid snapshot chainstate will be left on disk in case it is helpful in diagnosing "
            "the issue that caused this error."),
            CLIENT_NAME, unvalidated_cs.m_chain.Height(), validated_height, validated_height, PACKAGE_BUGREPORT);
        LogError("[snapshot] !!! %s\n", user_error.original);
        LogError("[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");
        validated_cs.SetTargetBlock(nullptr);
        unvalidated_cs.m_assumeutxo = Assumeutxo::INVALID;
        if (auto res{unvalidated_cs.InvalidateCoinsDBOnDisk()}; !res) {
            user_error += Untranslated("\n");
            user_error += util::ErrorString(res);
        }
        GetNotifications().fatalError(user_error);
    };

    const auto maybe_au_data = GetParams().GetAssumeutxoForHeight(validated_height);
    if (!maybe_au_data) {
        LogWarning("[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot", validated_height);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::NO_ASSUMEUTXO_DATA;
    }

    LogInfo("[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few minutes");
    std::optional<kernel::CCoinsStats> maybe_stats;
    try {
        maybe_stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::SERIALIZED_HASH, &validated_cs.CoinsDB(), m_blockman,
                                               [&] { if (m_interrupt) throw kernel::StopHashingException(); });
    } catch (const kernel::StopHashingException&) {
        // An interrupt says nothing about the snapshot, so both chain states stay as they are.
        return SnapshotCompletionResult::STATS_UNAVAILABLE;
    }
    if (!maybe_stats) {
        LogWarning("[snapshot] failed to generate stats for validation coins db");
        handle_invalid_snapshot();
        return SnapshotCompletionResult::STATS_UNAVAILABLE;
    }
    if (maybe_stats->utxo_hash != maybe_au_data->hash_serialized) {
        LogWarning("[snapshot] hash mismatch: actual=%s, expected=%s", maybe_stats->utxo_hash.ToString(), maybe_au_data->hash_serialized.ToString());
        handle_invalid_snapshot();
        return SnapshotCompletionResult::HASH_DIFFERS;
    }

    LogInfo("[snapshot] snapshot beginning at %s has been fully validated", unvalidated_cs.m_from_snapshot_blockhash->ToString());
    unvalidated_cs.m_assumeutxo = Assumeutxo::VALIDATED;
    // Marks the historical chain state as finished: ActivateBestChain refuses it from here on, and
    // MaybeRebalanceCaches gives its share of the cache to the other.
    validated_cs.m_target_utxohash = maybe_stats->utxo_hash;
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::COMPLETED;
}

// Puts the confirmed snapshot's database in the place of the historical one. The paths are taken
// first, because ResetChainstates destroys both chain states and leaves the references passed in
// dangling. After true the caller has to set the chain states up anew.
bool ChainstateManager::ValidatedSnapshotCleanup(Chainstate& validated_cs, Chainstate& unvalidated_cs)
{
    AssertLockHeld(cs_main);
    if (unvalidated_cs.m_assumeutxo != Assumeutxo::VALIDATED) return false;
    const fs::path validated_path{validated_cs.StoragePath()};
    const fs::path snapshot_path{unvalidated_cs.StoragePath()};
    fs::path delete_path{validated_path};
    delete_path += "_todelete";

    // No database may be open while its directory moves.
    ResetChainstates();
    assert(m_chainstates.size() == 0);

    auto rename_or_fail = [&](const fs::path& from, const fs::path& to) {
        try {
            fs::rename(from, to);
        } catch (const fs::filesystem_error& e) {
            LogError("[snapshot] Error renaming path (%s) -> (%s): %s", fs::PathToUtf8(from), fs::PathToUtf8(to), e.what());
            GetNotifications().fatalError(tinyformat::format(
                _("Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory."),
                fs::PathToUtf8(from), fs::PathToUtf8(to)));
            throw;
        }
    };
    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)", fs::PathToUtf8(validated_path));
    // Two quick renames come before the slow deletion. If the process dies between them, the
    // _todelete name tells LoadAssumeutxoChainstate what is left to finish.
    rename_or_fail(validated_path, delete_path);
    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)", fs::PathToUtf8(snapshot_path), fs::PathToUtf8(validated_path));
    rename_or_fail(snapshot_path, validated_path);

    if (!DeleteCoinsDBFromDisk(delete_path, /*is_snapshot=*/false)) {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.", fs::PathToUtf8(delete_path));
    } else {
        LogInfo("[snapshot] deleted background chainstate directory (%s)", fs::PathToUtf8(validated_path));
    }
    return true;
}

// Removes a chain state together with its database. Its coins views must be closed before, and the
// chain state that remains must have no target, or CurrentChainstate aborts. The pool passes to
// that one. If the deletion fails, the list stays unchanged.
bool ChainstateManager::DeleteChainstate(Chainstate& chainstate)
{
    AssertLockHeld(cs_main);
    assert(!chainstate.m_coins_views);
    const fs::path db_path{chainstate.StoragePath()};
    if (!DeleteCoinsDBFromDisk(db_path, chainstate.m_from_snapshot_blockhash.has_value())) {
        LogError("Deletion of %s failed. Please remove it manually to continue reindexing.", fs::PathToUtf8(db_path));
        return false;
    }
    std::unique_ptr<Chainstate> prev_chainstate{RemoveChainstate(chainstate)};
    assert(prev_chainstate);
    Chainstate& curr_chainstate{CurrentChainstate()};
    assert(!curr_chainstate.m_mempool);
    std::swap(curr_chainstate.m_mempool, prev_chainstate->m_mempool);
    return true;
}

// Takes up the snapshot of an earlier run, or returns null if there is none or its base hash
// cannot be read. The chain state returned has no database open yet, so InitCoinsDB and
// InitCoinsCache have to follow.
Chainstate* ChainstateManager::LoadAssumeutxoChainstate()
{
    AssertLockHeld(cs_main);
    assert(!CurrentChainstate().m_from_snapshot_blockhash);
    // A clean-up killed between its two renames left the old database
    // aside and the validated snapshot in place: finish it, or the next
    // clean-up would find its target name taken.
    const fs::path validated_path{m_options.datadir / "chainstate"};
    fs::path delete_path{validated_path};
    delete_path += "_todelete";
    if (fs::exists(delete_path)) {
        const fs::path snapshot_path{node::SnapshotChainstateDir(m_options.datadir)};
        // Both conditions hold between the two renames of ValidatedSnapshotCleanup. If the normal
        // directory is there, the renames were finished and only the deletion remains.
        if (!fs::exists(validated_path) && fs::exists(snapshot_path)) {
            LogInfo("[snapshot] finishing an interrupted clean-up: moving %s to %s", fs::PathToUtf8(snapshot_path), fs::PathToUtf8(validated_path));
            fs::rename(snapshot_path, validated_path);
        }
        if (!DeleteCoinsDBFromDisk(delete_path, /*is_snapshot=*/false)) {
            LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.", fs::PathToUtf8(delete_path));
        }
    }
    const auto path = node::FindSnapshotChainstateDir(m_options.datadir);
    if (!path) return nullptr;
    const std::optional<uint256> base_blockhash = node::ReadSnapshotBaseBlockhash(*path);
    if (!base_blockhash) return nullptr;
    LogInfo("[snapshot] detected active snapshot chainstate (%s) - loading", fs::PathToUtf8(*path));
    auto snapshot_chainstate{std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash)};
    LogInfo("[snapshot] switching active chainstate to %s", snapshot_chainstate->ToString());
    return &AddChainstate(std::move(snapshot_chainstate));
}
