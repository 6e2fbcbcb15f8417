/*
 * Builds block templates from the mempool and waits for the moments when a new one is worthwhile.
 * CreateNewBlock resets the counters, lets AddChunks fill the block from the pool's builder, and
 * only then makes the coinbase, whose value includes the fees collected. The wait functions share
 * the tip state and condition variable of KernelNotifications, along with an interrupt flag from
 * the caller that is read and cleared under the tip mutex. A waiter that sees the flag set resets
 * it, so one interruption ends one wait.
 */
#include <node/miner.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <node/kernel_notifications.h>
#include <policy/settings.h>
#include <pow.h>
#include <serialize.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <stdexcept>

namespace node {
namespace {

constexpr uint64_t MAX_BLOCK_SIGOPS_COST{80'000};
// Selection gives up after this many chunks in a row did not fit, once the
// block is within BLOCK_FULL_ENOUGH_WEIGHT_DELTA of its limit.
constexpr int64_t MAX_CONSECUTIVE_FAILURES{1000};
// With a limit of 4,000,000, giving up becomes possible once the block weighs more than 3,996,000.
constexpr uint64_t BLOCK_FULL_ENOUGH_WEIGHT_DELTA{4000};
// 100 years of 365.2425 days.
constexpr double MAX_WAIT_MS{3.1556952e12};
// The longest WaitAndCreateNewBlock sleeps before it looks at the fees again.
constexpr auto TEMPLATE_TICK{std::chrono::milliseconds{1000}};
// In seconds, so 1200.
constexpr int64_t MIN_DIFFICULTY_TIP_AGE{20 * 60};

// The order counts: the reserve is settled first because it is the lower bound for the maximum
// weight. After this, block_reserved_weight holds a value, which resetBlock asserts.
BlockAssembler::Options ClampOptions(BlockAssembler::Options options)
{
    options.block_reserved_weight = std::clamp<size_t>(options.block_reserved_weight.value_or(DEFAULT_BLOCK_RESERVED_WEIGHT),
                                                       MINIMUM_BLOCK_RESERVED_WEIGHT, MAX_BLOCK_WEIGHT);
    options.coinbase_output_max_additional_sigops =
        std::min<size_t>(options.coinbase_output_max_additional_sigops, MAX_BLOCK_SIGOPS_COST);
    // A reserve above the configured maximum raises the maximum: the
    // template then holds the coinbase alone.
    options.block_max_weight = std::clamp<size_t>(options.block_max_weight, *options.block_reserved_weight, MAX_BLOCK_WEIGHT);
    return options;
}

// Finds the witness commitment: OP_RETURN, a push of 36 bytes (0x24), the four marker bytes and a
// 32-byte hash, so at least 1 + 1 + 4 + 32 = 38 bytes. The loop runs to the end on purpose, since
// with several matches the last one counts. Returns -1 when there is none.
int GetWitnessCommitmentOutput(const CTransaction& coinbase)
{
    int index{-1};
    for (size_t i = 0; i < coinbase.vout.size(); ++i) {
        const CScript& script{coinbase.vout[i].scriptPubKey};
        if (script.size() >= 38 && script[0] == OP_RETURN && script[1] == 0x24 && script[2] == 0xaa &&
            script[3] == 0x21 && script[4] == 0xa9 && script[5] == 0xed) {
            index = static_cast<int>(i);
        }
    }
    return index;
}

double ClampTimeout(double timeout_ms)
{
    // Also turns NaN into 0: a wait without a sane length returns at once.
    if (!(timeout_ms > 0)) return 0;
    // Infinity ends at the cap as well. The cap also keeps later clock arithmetic in range:
    // 3.1556952e12 ms is about 3.16e18 ns, while a signed 64-bit count reaches about 9.22e18.
    return std::min(timeout_ms, MAX_WAIT_MS);
}

std::chrono::milliseconds ToDuration(double timeout_ms)
{
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined. Fractions of a millisecond are dropped.
    return std::chrono::milliseconds{static_cast<int64_t>(ClampTimeout(timeout_ms))};
}

// Waits under lock until pred holds or deadline passes on Clock, which tests
// may mock. Each sleep lasts at most the time left in real terms and any
// notify wakes it, so a test that moves the mock clock and notifies ends the
// wait at once, and a frozen mock clock still ends it after the real time.
template <typename Clock, typename Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, typename Clock::time_point deadline,
               Pred pred)
{
    const auto start{Clock::now()};
    const auto real_deadline{std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::max<typename Clock::duration>(deadline - start, typename Clock::duration{0}))};
    // The condition is tested before the clocks, so a condition that already holds wins even when
    // the deadline has passed. The loop also absorbs spurious wakeups.
    while (!pred()) {
        if (Clock::now() >= deadline || std::chrono::steady_clock::now() >= real_deadline) return false;
        cv.wait_until(lock, real_deadline);
    }
    return true;
}

double Millis(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>{d}.count();
}

} // namespace

// Without use_mempool the pool pointer is dropped, and CreateNewBlock then skips selection and
// yields a block with the coinbase alone.
BlockAssembler::BlockAssembler(Chainstate& chainstate, CTxMemPool* mempool, const Options& options)
    : m_options{ClampOptions(options)},
      m_chainparams{chainstate.m_chainman.GetParams()},
      m_chainstate{chainstate},
      m_mempool{options.use_mempool ? mempool : nullptr}
{
}

void BlockAssembler::resetBlock()
{
    // Weight and sigops start at the reserved amounts, not at zero, so the limit tests leave room
    // for the header, the coinbase and outputs a miner adds.
    m_block_weight = *Assert(m_options.block_reserved_weight);
    m_block_sigops_cost = m_options.coinbase_output_max_additional_sigops;
    m_block_tx = 0;
    m_fees = 0;
}

std::unique_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock()
{
    const auto time_start{std::chrono::steady_clock::now()};
    resetBlock();
    m_template = std::make_unique<CBlockTemplate>();
    CBlock& block{m_template->block};
    // The coinbase goes here once the fees are known.
    block.vtx.emplace_back();

    // Held to the end, so the parent, the selection and the validity test refer to the same chain.
    LOCK(::cs_main);
    CBlockIndex* prev{m_chainstate.m_chain.Tip()};
    Assert(prev != nullptr);
    m_height = prev->nHeight + 1;

    block.nVersion = m_chainstate.m_chainman.m_versionbitscache.ComputeBlockVersion(prev, m_chainparams.GetConsensus());
    if (m_chainparams.GetConsensus().fNoRetargeting) {
        // The override is read only on chains without retargeting, such as regtest.
        if (const auto version{g_args.GetIntArg<int32_t>("-blockversion")}) block.nVersion = *version;
    }
    block.nTime = static_cast<uint32_t>(GetTime());
    // Lock times are measured against the parent's median time past, not the new block's own
    // timestamp.
    m_lock_time_cutoff = prev->GetMedianTimePast();

    if (m_mempool) {
        LOCK(m_mempool->m_pool_mutex);
        m_mempool->StartBuilder();
        // The pool has one builder; a throw must not leave it open.
        struct BuilderGuard {
            CTxMemPool& pool;
            // Declared after the lock and so destroyed before it: StopBuilder runs while the pool
            // mutex is still held.
            ~BuilderGuard() { pool.StopBuilder(); }
        } guard{*m_mempool};
        AddChunks();
    }
    const auto time_selected{std::chrono::steady_clock::now()};

    // The count leaves out the coinbase, while the weight includes the reserve.
    m_last_block_tx_count = static_cast<int64_t>(m_block_tx);
    m_last_block_weight = static_cast<int64_t>(m_block_weight);

    Assert(m_height > 0);
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    // A null previous output is what marks a transaction as a coinbase.
    coinbase.vin[0].prevout.SetNull();
    // Not final, so that the lock time applies.
    coinbase.vin[0].nSequence = CTxIn::SEQUENCE_FINAL - 1;
    coinbase.vout.resize(1);
    coinbase.vout[0].scriptPubKey = m_options.coinbase_output_script;
    coinbase.vout[0].nValue = m_fees + GetBlockSubsidy(m_height, m_chainparams.GetConsensus());
    // The script has to begin with the block height. For heights 1 to 16 that push is a single
    // byte, below the two-byte minimum for a coinbase script; the dummy OP_0 makes up the length.
    coinbase.vin[0].scriptSig = CScript().PushInt64(m_height);
    if (m_options.include_dummy_extranonce) coinbase.vin[0].scriptSig << OP_0;
    // A lock time of height - 1 makes the coinbase final in this block but in no earlier one: at
    // height 500 it is 499, and finality needs a lock time below the block's height.
    coinbase.nLockTime = static_cast<uint32_t>(m_height - 1);

    // These fields are copied before the coinbase is moved from below. They let a miner build its
    // own coinbase; value_remaining is the whole reward, fees plus subsidy.
    CoinbaseTx& coinbase_tx{m_template->coinbase_tx};
    coinbase_tx.version = static_cast<uint32_t>(coinbase.version);
    coinbase_tx.sequence = coinbase.vin[0].nSequence;
    coinbase_tx.script_sig_prefix = coinbase.vin[0].scriptSig;
    coinbase_tx.value_remaining = coinbase.vout[0].nValue;
    coinbase_tx.lock_time = coinbase.nLockTime;

    block.vtx[0] = std::make_shared<const CTransaction>(std::move(coinbase));
    // May replace the coinbase with one that has the commitment output and witness, so the block's
    // coinbase is read again only after this call.
    m_chainstate.m_chainman.GenerateCoinbaseCommitment(block, prev);

    const CTransactionRef& final_coinbase{block.vtx[0]};
    if (final_coinbase->HasWitness()) {
        const auto& witness_stack{final_coinbase->vin[0].scriptWitness.stack};
        Assert(witness_stack.size() == 1 && witness_stack[0].size() == 32);
        coinbase_tx.witness = uint256{std::span<const unsigned char, 32>{witness_stack[0].data(), 32}};
    }
    const int witness_index{GetWitnessCommitmentOutput(*final_coinbase)};
    if (witness_index >= 0) {
        Assert(witness_index >= 0 && static_cast<size_t>(witness_index) < final_coinbase->vout.size());
        // A miner that builds its own coinbase has to carry this output over, or the block's
        // witness data would not be committed to.
        coinbase_tx.required_outputs.push_back(final_coinbase->vout[witness_index]);
    }

    // Weight counts non-witness bytes four times and witness bytes once: 1000 bytes stripped and
    // 1400 in full give 1000 * 3 + 1400 = 4400. This measures the real block, whereas
    // m_block_weight includes the reserve.
    const uint64_t weight{::GetSerializeSize(TX_SER_NO_WITNESS(block)) * (WITNESS_SCALE_FACTOR - 1) +
                          ::GetSerializeSize(TX_SER_WITH_WITNESS(block))};
    LogInfo("CreateNewBlock(): block weight: %u txs: %u fees: %ld sigops %d\n", weight, m_block_tx, m_fees,
            m_block_sigops_cost);

    block.hashPrevBlock = prev->GetBlockHash();
    // The time comes before nBits, because on some networks the required work depends on it.
    UpdateTime(&block, m_chainparams.GetConsensus(), prev);
    block.nBits = GetNextWorkRequired(prev, block, m_chainparams.GetConsensus());
    block.nNonce = 0;

    if (m_options.test_block_validity) {
        // Proof of work and merkle root are left out of the test: the nonce is still 0 and the
        // root is not filled in here. AddMerkleRootAndCoinbase sets both later.
        const BlockValidationState state{TestBlockValidity(m_chainstate, block, /*check_pow=*/false,
                                                           /*check_merkle_root=*/false)};
        if (!state.IsValid()) {
            throw std::runtime_error(tinyformat::format("TestBlockValidity failed: %s", state.ToString()));
        }
    }
    const auto time_end{std::chrono::steady_clock::now()};
    LogDebug(VeltrixLog::BENCH, "CreateNewBlock() chunks: %.2fms, validity: %.2fms (total %.2fms)\n",
             Millis(time_selected - time_start), Millis(time_end - time_selected), Millis(time_end - time_start));
    // Moving out of the member leaves it null; the next call allocates a new template.
    return std::move(m_template);
}

bool BlockAssembler::TestChunkBlockLimits(int64_t chunk_weight, int64_t chunk_sigops_cost) const
{
    // Reaching the limit already counts as too much: with 3,999,000 used of 4,000,000, a chunk of
    // 999 fits and one of 1000 does not. Sigops follow the same rule.
    if (m_block_weight + static_cast<uint64_t>(chunk_weight) >= m_options.block_max_weight) return false;
    if (m_block_sigops_cost + static_cast<uint64_t>(chunk_sigops_cost) >= MAX_BLOCK_SIGOPS_COST) return false;
    return true;
}

bool BlockAssembler::TestChunkTransactions(const std::vector<std::reference_wrapper<const CTxMemPoolEntry>>& txs) const
{
    // One transaction that is not yet final rules out the whole chunk, since chunks are taken as a
    // unit.
    return std::all_of(txs.begin(), txs.end(), [&](const CTxMemPoolEntry& entry) {
        return IsFinalTx(entry.GetTx(), m_height, m_lock_time_cutoff);
    });
}

void BlockAssembler::AddToBlock(const CTxMemPoolEntry& entry)
{
    // The coinbase already sits at index 0 of vtx but has no entry in the fee and sigops lists, so
    // vtx[i + 1] belongs to tx_fees[i].
    m_template->block.vtx.emplace_back(entry.GetSharedTx());
    m_template->tx_fees.push_back(entry.GetFee());
    m_template->tx_sigops_costs.push_back(entry.GetSigOpCost());
    m_block_weight += static_cast<uint64_t>(entry.GetTxWeight());
    ++m_block_tx;
    m_block_sigops_cost += static_cast<uint64_t>(entry.GetSigOpCost());
    // The real fee, not the modified one: a priority delta is no money the coinbase could claim.
    m_fees += entry.GetFee();
    if (m_options.print_modified_fee) {
        const int64_t vsize{GetVirtualTransactionSize(entry.GetTxWeight(), entry.GetSigOpCost(), nBytesPerSigOp)};
        LogInfo("fee rate %s txid %s\n", CFeeRate(entry.GetModifiedFee(), static_cast<int32_t>(vsize)).ToString(),
                entry.GetTx().GetHash().ToString());
    }
}

void BlockAssembler::AddChunks()
{
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> entries;
    entries.reserve(64);
    int64_t failures{0};
    const FeePerVSize floor{m_options.block_min_fee_rate.GetFeePerVSize()};

    FeePerWeight chunk{m_mempool->CurrentBuilderChunk(entries)};
    while (!entries.empty()) {
        // Weight to virtual size, rounded up: 401 gives (401 + 3) / 4 = 101.
        const int32_t chunk_vsize{static_cast<int32_t>((int64_t{chunk.size} + 3) / 4)};
        // Exact cross products: a chunk right at the floor is considered.
        if (static_cast<__int128>(chunk.fee) * floor.size < static_cast<__int128>(chunk_vsize) * floor.fee) break;

        int64_t chunk_sigops{0};
        for (const CTxMemPoolEntry& entry : entries) chunk_sigops += entry.GetSigOpCost();

        if (!TestChunkBlockLimits(chunk.size, chunk_sigops) || !TestChunkTransactions(entries)) {
            // Chunks that are not final count as failures too. The run of failures has to reach
            // 1001 and the block has to be nearly full before selection ends, so a few large
            // misfits do not hide smaller chunks that still fit.
            m_mempool->SkipBuilderChunk();
            ++failures;
            if (failures > MAX_CONSECUTIVE_FAILURES &&
                m_options.block_max_weight < m_block_weight + BLOCK_FULL_ENOUGH_WEIGHT_DELTA) {
                break;
            }
        } else {
            m_mempool->IncludeBuilderChunk();
            // The entries are references into the pool, usable here because the caller holds the
            // pool mutex.
            for (const CTxMemPoolEntry& entry : entries) AddToBlock(entry);
            m_template->package_feerates.emplace_back(chunk.fee, chunk_vsize);
            failures = 0;
        }
        // Emptied so that an empty list after the next call means the builder has nothing left.
        entries.clear();
        chunk = m_mempool->CurrentBuilderChunk(entries);
    }
}

void ApplyArgsManOptions(const ArgsManager& args, BlockAssembler::Options& options)
{
    if (const auto weight{args.GetIntArg<int64_t>("-blockmaxweight")}) {
        // A negative argument becomes 0 before the unsigned cast, which would otherwise make it
        // huge. ClampOptions later lifts it to the reserve.
        options.block_max_weight = static_cast<size_t>(std::max<int64_t>(*weight, 0));
    }
    if (const auto text{args.GetArg("-blockmintxfee")}) {
        // Text that does not parse as an amount leaves the rate unchanged.
        if (const auto amount{ParseMoney(*text)}) options.block_min_fee_rate = CFeeRate{*amount};
    }
    options.print_modified_fee = args.GetBoolArg("-printpriority", options.print_modified_fee);
    // A reserve already set by the caller takes precedence over the command line.
    if (!options.block_reserved_weight) {
        if (const auto reserved{args.GetIntArg<int64_t>("-blockreservedweight")}) {
            options.block_reserved_weight = static_cast<size_t>(std::max<int64_t>(*reserved, 0));
        }
    }
}

int64_t GetMinimumTime(const CBlockIndex* prev, int64_t difficulty_adjustment_interval)
{
    // A block's time must be strictly greater than the median time past, hence the + 1.
    int64_t min_time{prev->GetMedianTimePast() + 1};
    const int height{prev->nHeight + 1};
    // The first block of a retarget interval may also lie at most 600 seconds before its parent.
    // With a median of 10,000 and a parent time of 12,000, the minimum is 11,400 there and 10,001
    // elsewhere.
    if (height % difficulty_adjustment_interval == 0) {
        min_time = std::max<int64_t>(min_time, int64_t{prev->nTime} - 600);
    }
    return min_time;
}

int64_t UpdateTime(CBlockHeader* header, const Consensus::Params& consensus_params, const CBlockIndex* prev)
{
    const int64_t old_time{header->nTime};
    const int64_t new_time{std::max(GetMinimumTime(prev, consensus_params.RetargetInterval()), GetTime())};
    // The time only moves forward. From 1000 to 1010 the result is 10; with 1020 in the header and
    // 1010 computed, the header stays as it is and the result is -10.
    if (old_time < new_time) header->nTime = static_cast<uint32_t>(new_time);
    // The required difficulty depends on the block's time there.
    if (consensus_params.fAllowMinDifficultyBlocks) {
        header->nBits = GetNextWorkRequired(prev, *header, consensus_params);
    }
    return new_time - old_time;
}

// For a block whose transactions changed after it was built. The old commitment is taken out
// before a new one is generated, so that a stale hash does not stay in the coinbase. An empty
// block makes at(0) throw.
void RegenerateCommitments(CBlock& block, ChainstateManager& chainman)
{
    CMutableTransaction coinbase{*block.vtx.at(0)};
    // Only the commitment output goes; a coinbase without one keeps all.
    if (const int index{GetWitnessCommitmentOutput(*block.vtx[0])}; index >= 0) {
        coinbase.vout.erase(coinbase.vout.begin() + index);
    }
    block.vtx[0] = std::make_shared<const CTransaction>(std::move(coinbase));
    const CBlockIndex* prev{WITH_LOCK(::cs_main, return chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock))};
    chainman.GenerateCoinbaseCommitment(block, prev);
    // Last, because a changed coinbase changes its txid and with it the root.
    block.hashMerkleRoot = BlockMerkleRoot(block);
}

void AddMerkleRootAndCoinbase(CBlock& block, CTransactionRef coinbase, uint32_t version, uint32_t timestamp,
                              uint32_t nonce)
{
    if (block.vtx.empty()) {
        block.vtx.push_back(std::move(coinbase));
    } else {
        block.vtx[0] = std::move(coinbase);
    }
    block.nVersion = static_cast<int32_t>(version);
    block.nTime = timestamp;
    block.nNonce = nonce;
    block.hashMerkleRoot = BlockMerkleRoot(block);
    // The block's content has changed, so results remembered from earlier checks no longer apply
    // and the checks have to run again.
    block.m_checked = false;
    block.m_checked_witness_commitment = false;
    block.m_checked_merkle_root = false;
}

std::optional<interfaces::BlockRef> GetTip(ChainstateManager& chainman)
{
    LOCK(::cs_main);
    const CBlockIndex* tip{chainman.ActiveChain().Tip()};
    if (!tip) return std::nullopt;
    return interfaces::BlockRef{tip->GetBlockHash(), tip->nHeight};
}

// Waits until the tip differs from current_tip and returns the tip at that moment. On a timeout it
// still returns the tip, which may equal current_tip; no value comes back on interruption.
// timeout_ms is also an output: the caller sees the clamped length.
std::optional<interfaces::BlockRef> WaitTipChanged(ChainstateManager& chainman, KernelNotifications& notifications,
                                                   const uint256& current_tip, double& timeout_ms, bool& interrupt)
{
    timeout_ms = ClampTimeout(timeout_ms);
    // Fixed before the wait for a first tip, so time spent there uses up the timeout.
    const auto deadline{MockableSteadyClock::now() + ToDuration(timeout_ms)};
    {
        std::unique_lock lock{notifications.m_tip_mutex};
        const auto interrupted = [&] { return interrupt || bool{chainman.m_interrupt}; };
        // No time limit before the first tip: callers need a parent block.
        notifications.m_tip_cv.wait(lock, [&] { return notifications.TipHash() || interrupted(); });
        if (!interrupted()) {
            // The predicate dereferences the tip hash, which is why the wait for a first tip has
            // to come before it.
            WaitUntil<MockableSteadyClock>(lock, notifications.m_tip_cv, deadline, [&] {
                return *notifications.TipHash() != current_tip || interrupted();
            });
        }
        if (interrupted()) {
            interrupt = false;
            return std::nullopt;
        }
    }
    // cs_main only after the tip mutex is released: the tip notification
    // takes that mutex while cs_main is held.
    return GetTip(chainman);
}

std::chrono::seconds HeadersAheadWait(int blocks_ahead)
{
    // One second per missing block within bounds: 1 gives 3, 10 gives 10 and 500 gives 20.
    return std::chrono::seconds{std::clamp(blocks_ahead, 3, 20)};
}

// Returns true when the caller may go ahead and false when interrupted. Each tip change starts a
// new round with a new deadline, so the wait lasts as long as blocks keep arriving in time.
bool WaitWhileHeadersAhead(ChainstateManager& chainman, KernelNotifications& notifications, uint256 last_tip,
                           bool& interrupt)
{
    for (;;) {
        // Asked before the tip mutex is taken; the lock below ends with each round, so this call
        // never runs under it.
        const std::optional<int> ahead{chainman.BlocksAheadOfTip()};
        if (!ahead) return true;
        const auto deadline{MockableSteadyClock::now() + HeadersAheadWait(*ahead)};
        std::unique_lock lock{notifications.m_tip_mutex};
        const auto interrupted = [&] { return interrupt || bool{chainman.m_interrupt}; };
        const auto tip_changed = [&] { return notifications.TipHash() && *notifications.TipHash() != last_tip; };
        WaitUntil<MockableSteadyClock>(lock, notifications.m_tip_cv, deadline,
                                       [&] { return interrupted() || tip_changed(); });
        if (interrupted()) {
            interrupt = false;
            return false;
        }
        // A quiet deadline: go ahead even if headers are still ahead.
        if (!tip_changed()) return true;
        last_tip = *notifications.TipHash();
    }
}

void InterruptWait(KernelNotifications& notifications, bool& interrupt)
{
    // Setting the flag under the mutex closes the gap between a waiter's test and its sleep, where
    // a notification would be lost.
    std::lock_guard lock{notifications.m_tip_mutex};
    interrupt = true;
    notifications.m_tip_cv.notify_all();
}

// Returns a fresh template once the tip has moved or the fees have risen enough, and null on
// timeout or interruption. previous must not be null. The loop tests its deadlines at the end, so
// even a timeout of 0 gets one pass.
std::unique_ptr<CBlockTemplate> WaitAndCreateNewBlock(ChainstateManager& chainman, KernelNotifications& notifications,
                                                      CTxMemPool* mempool,
                                                      const std::unique_ptr<CBlockTemplate>& previous,
                                                      const BlockWaitOptions& options,
                                                      const BlockAssembler::Options& assemble_options, bool& interrupt)
{
    auto now{NodeClock::now()};
    const auto deadline{now + ToDuration(options.timeout)};
    // A frozen mock clock never reaches the deadline; real time does.
    const auto real_deadline{std::chrono::steady_clock::now() + ToDuration(options.timeout)};
    const bool allow_min_difficulty{chainman.GetConsensus().fAllowMinDifficultyBlocks};
    const uint256 previous_parent{previous->block.hashPrevBlock};
    std::optional<CAmount> previous_fees;
    do {
        bool tip_changed{false};
        {
            std::unique_lock lock{notifications.m_tip_mutex};
            // Sleeps for one tick at most, so that fees are compared regularly even when no tip
            // arrives.
            WaitUntil<NodeClock>(lock, notifications.m_tip_cv, std::min(now + TEMPLATE_TICK, deadline), [&] {
                tip_changed = notifications.TipHash() && *notifications.TipHash() != previous_parent;
                return tip_changed || bool{chainman.m_interrupt} || interrupt;
            });
            if (interrupt) {
                interrupt = false;
                return nullptr;
            }
        }
        // Unlike the caller's flag, the shutdown signal is left set.
        if (chainman.m_interrupt) return nullptr;
        {
            // Covers both the tip test and the build. CreateNewBlock locks cs_main again, which
            // works only with a recursive mutex.
            LOCK(::cs_main);
            if (!tip_changed && allow_min_difficulty) {
                // Test networks: a tip this old allows a minimum-difficulty block.
                const CBlockIndex* tip{chainman.ActiveChain().Tip()};
                tip_changed = tip && std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() > int64_t{tip->nTime} + MIN_DIFFICULTY_TIP_AGE;
            }
            // A threshold of MAX_MONEY or more turns the fee comparison off, which spares building
            // a template on each tick.
            if (options.fee_threshold < MAX_MONEY || tip_changed) {
                auto fresh{BlockAssembler{chainman.ActiveChainstate(), mempool, assemble_options}.CreateNewBlock()};
                // A template on a new parent is returned whatever its fees, since the previous one
                // no longer extends the tip or may use easier work.
                if (tip_changed) return fresh;
                if (!previous_fees) {
                    previous_fees = std::accumulate(previous->tx_fees.begin(), previous->tx_fees.end(), CAmount{0});
                }
                const CAmount fresh_fees{std::accumulate(fresh->tx_fees.begin(), fresh->tx_fees.end(), CAmount{0})};
                // With previous fees of 5000 and a threshold of 1000, a total of 6000 is enough.
                // This point is reached only with a threshold below MAX_MONEY, which keeps the sum
                // from overflowing.
                if (fresh_fees >= *previous_fees + options.fee_threshold) return fresh;
            }
        }
        now = NodeClock::now();
    } while (now < deadline && std::chrono::steady_clock::now() < real_deadline);
    return nullptr;
}

} // namespace node
