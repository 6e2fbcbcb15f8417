/*
 * Logs the validation and pruning settings, then under cs_main stores the cache budgets, creates
 * the chain states and brings them up in a fixed order. The block index is loaded and checked
 * first, then each chain state gets its coins database, replay, cache and tip, and only then are
 * candidates filled in and budgets rebalanced. The first failing step returns its status and
 * message, leaving the later steps undone. The verification at the end relies on the tips that
 * loading has set.
 */
#include <node/chainstate.h>

#include <arith_uint256.h>
#include <consensus/params.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/caches.h>
#include <sync.h>
#include <tinyformat.h>
#include <txdb.h>
#include <uint256.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <cassert>

namespace node {

// Under cs_main.
static ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};

    if (!chainman.LoadBlockIndex()) {
        // Loading also stops early on a shutdown request, so the flag is read again to tell an
        // interruption from a real failure.
        if (chainman.m_interrupt) return {ChainstateLoadStatus::INTERRUPTED, {}};
        return {ChainstateLoadStatus::FAILURE, _("Error loading block database")};
    }

    // An empty index is a fresh start and passes. A filled one without this network's genesis
    // block belongs to another chain.
    if (!chainman.m_blockman.m_block_index.empty() &&
        !chainman.m_blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)) {
        return {ChainstateLoadStatus::FAILURE_INCOMPATIBLE_DB, _("Incorrect or no genesis block found. Wrong datadir for network?")};
    }

    // Pruned block files are gone from disk, so leaving pruned mode takes a new download.
    if (chainman.m_blockman.m_have_pruned && !options.prune) {
        return {ChainstateLoadStatus::FAILURE, _("You need to rebuild the database using -reindex to go back to unpruned mode.  This will redownload the entire blockchain")};
    }

    // During a reindex the import stores it later.
    if (chainman.m_blockman.m_blockfiles_indexed && !chainman.ActiveChainstate().LoadGenesisBlock()) {
        return {ChainstateLoadStatus::FAILURE, _("Error initializing block database")};
    }

    // LoadChainstate stores both totals before calling here; a zero budget is a caller error and
    // stops the program.
    assert(chainman.m_total_coinstip_cache > 0);
    assert(chainman.m_total_coinsdb_cache > 0);

    // A background chain state still at work gets its share later.
    bool background_at_work{false};
    for (const auto& cs : chainman.m_chainstates) {
        if (cs->m_assumeutxo != Assumeutxo::INVALID && cs->m_target_blockhash && !cs->m_target_utxohash) background_at_work = true;
    }
    // At 0.2 each chain state starts with a fifth of both budgets, so that two together stay well
    // below the totals. A 440 MiB coins budget gives each an 88 MiB cache until the rebalancing at
    // the end.
    const double init_cache_fraction{background_at_work ? 0.2 : 1.0};

    for (const auto& chainstate : chainman.m_chainstates) {
        LogInfo("Initializing chainstate %s", chainstate->ToString());
        try {
            // Opening the database reports errors by exception, which is turned into a status here
            // so that start-up can offer a rebuild.
            chainstate->InitCoinsDB(size_t(chainman.m_total_coinsdb_cache * init_cache_fraction),
                                    options.coins_db_in_memory, options.wipe_chainstate_db);
        } catch (const dbwrapper_error& err) {
            LogError("%s\n", err.what());
            return {ChainstateLoadStatus::FAILURE, _("Error opening coins database")};
        }
        if (options.coins_error_cb) chainstate->CoinsErrorCatcher().AddReadErrCallback(options.coins_error_cb);

        // Checked before the replay, which has to read and write the current format.
        if (chainstate->CoinsDB().NeedsUpgrade()) {
            return {ChainstateLoadStatus::FAILURE_INCOMPATIBLE_DB, _("Unsupported chainstate database format found. "
                                                                     "Please restart with -reindex-chainstate. This will "
                                                                     "rebuild the chainstate database.")};
        }

        // A flush cut short can leave the coins between two blocks. Replaying comes before the
        // cache is created and the tip is read, so both start from one consistent block.
        if (!chainstate->ReplayBlocks()) {
            return {ChainstateLoadStatus::FAILURE, _("Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.")};
        }

        // The cache sits on top of the opened database, and flushing needs both, hence the
        // assertion after it.
        chainstate->InitCoinsCache(size_t(chainman.m_total_coinstip_cache * init_cache_fraction));
        assert(chainstate->CanFlushToDisk());

        // A wiped or new coins database has no best block, so there is no tip to restore and the
        // chain state starts without one.
        if (!options.wipe_chainstate_db && !chainstate->CoinsTip().GetBestBlock().IsNull()) {
            if (!chainstate->LoadChainTip()) {
                return {ChainstateLoadStatus::FAILURE, _("Error initializing block database")};
            }
            assert(chainstate->m_chain.Tip() != nullptr);
        }
    }

    // A separate pass, so that every chain state has its database, its cache and any stored tip
    // before candidates are collected.
    for (const auto& chainstate : chainman.m_chainstates) chainstate->PopulateBlockIndexCandidates();

    for (const auto& chainstate : chainman.m_chainstates) {
        // Blocks stored without their witness data after segwit activated cannot be validated from
        // disk.
        if (chainstate->NeedsRedownload()) {
            return {ChainstateLoadStatus::FAILURE, tinyformat::format(_("Witness data for blocks after height %d requires "
                                                                         "validation. Please restart with -reindex."),
                                                                       chainman.GetConsensus().nSegwitHeight)};
        }
    }

    chainman.MaybeRebalanceCaches();
    return {ChainstateLoadStatus::SUCCESS, {}};
}

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options)
{
    if (!chainman.AssumedValidBlock().IsNull()) {
        LogInfo("Assuming ancestors of block %s have valid signatures.", chainman.AssumedValidBlock().GetHex());
    } else {
        LogInfo("Validating signatures for all blocks.");
    }
    LogInfo("Setting nMinimumChainWork=%s", chainman.MinimumChainWork().GetHex());
    // A lower value than the network's default is accepted with a warning only.
    if (chainman.MinimumChainWork() < UintToArith256(chainman.GetConsensus().nMinimumChainWork)) {
        LogWarning("nMinimumChainWork set below default value of %s", chainman.GetConsensus().nMinimumChainWork.GetHex());
    }
    // Tested before the size branch, because the manual target is a marker and not a number of
    // bytes to print.
    if (chainman.m_blockman.GetPruneTarget() == PRUNE_TARGET_MANUAL) {
        LogInfo("Block pruning enabled. Use RPC call pruneblockchain(height) to manually prune block and undo files.");
    } else if (chainman.m_blockman.GetPruneTarget()) {
        LogInfo("Prune configured to target %u MiB on disk for block and undo files.", chainman.m_blockman.GetPruneTarget() >> 20);
    }

    LOCK(cs_main);
    // Both totals must be in place before the initialization below, which asserts and divides
    // them.
    chainman.m_total_coinstip_cache = cache_sizes.coins;
    chainman.m_total_coinsdb_cache = cache_sizes.coins_db;

    chainman.InitializeChainstate(options.mempool);
    return CompleteChainstateInitialization(chainman, options);
}

ChainstateLoadResult VerifyLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    LOCK(cs_main);
    for (const auto& chainstate : chainman.m_chainstates) {
        // With no coins stored, or with a database being rebuilt, there is nothing to verify.
        if (options.wipe_chainstate_db || chainstate->CoinsTip().GetBestBlock().IsNull()) continue;

        const CBlockIndex* tip = chainstate->m_chain.Tip();
        // The block time is widened to 64 bits to compare with the clock. A tip too far ahead more
        // likely means a wrong clock than bad data, so the message advises checking that before a
        // rebuild.
        if (tip && int64_t{tip->nTime} > GetTime() + MAX_FUTURE_BLOCK_TIME) {
            return {ChainstateLoadStatus::FAILURE, _("The block database contains a block which appears to be from the future. "
                                                     "This may be due to your computer's date and time being set incorrectly. "
                                                     "Only rebuild the block database if you are sure that your computer's date and time are correct")};
        }

        VerifyDBResult result = CVerifyDB(chainman.GetNotifications())
                                    .VerifyDB(*chainstate, chainman.GetConsensus(), chainstate->CoinsDB(),
                                              int(options.check_level), int(options.check_blocks));
        switch (result) {
        case VerifyDBResult::SUCCESS:
        // Blocks that are not on disk, as on a pruned node, cut the check short without failing
        // start-up.
        case VerifyDBResult::SKIPPED_MISSING_BLOCKS:
            break;
        case VerifyDBResult::INTERRUPTED:
            return {ChainstateLoadStatus::INTERRUPTED, _("Block verification was interrupted")};
        case VerifyDBResult::CORRUPTED_BLOCK_DB:
            return {ChainstateLoadStatus::FAILURE, _("Corrupted block database detected")};
        case VerifyDBResult::SKIPPED_L3_CHECKS:
            // Too small a cache makes the check leave out its level 3 work. That is fatal only
            // when full verification is required; otherwise start-up goes on with the reduced
            // check.
            if (options.require_full_verification) {
                return {ChainstateLoadStatus::FAILURE_INSUFFICIENT_DBCACHE, _("Insufficient dbcache for block verification")};
            }
            break;
        }
    }
    return {ChainstateLoadStatus::SUCCESS, {}};
}

} // namespace node
