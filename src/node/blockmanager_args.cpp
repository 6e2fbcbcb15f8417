/*
 * Builds the block manager's options record in two steps: one function fills in the paths, the
 * cache size and the wipe flag, the other lays the options given on the command line over a record
 * the caller already holds.
 */
#include <node/blockmanager_args.h>

#include <common/args.h>
#include <node/database_args.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <cstdint>
#include <limits>

namespace node {
BlockManager::Options BlockManagerOptionsFor(const ArgsManager& args, const CChainParams& chainparams,
                                             kernel::Notifications& notifications, size_t block_tree_cache_bytes,
                                             bool wipe_block_tree)
{
    return {
        .chainparams = chainparams,
        .blocks_dir = args.GetBlocksDirPath(),
        .notifications = notifications,
        .block_tree_db_params = DBParams{
            .path = args.GetDataDirNet() / "blocks" / "index",
            .cache_bytes = block_tree_cache_bytes,
            .wipe_existing = wipe_block_tree,
        },
    };
}

util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts)
{
    if (auto value{args.GetBoolArg("-blocksxor")}) opts.use_xor = *value;
    // -prune counts MiB; 1 means manual pruning only. Absent, the target
    // stays as it is (it is held in bytes, not MiB).
    if (const auto nPruneArg{args.GetIntArg("-prune")}) {
        // Tested before the cast to uint64_t below, which would turn -1 into a huge target. On
        // this error -blocksxor is already applied, the prune target is not.
        if (*nPruneArg < 0) {
            return util::Error{_("Prune cannot be configured with a negative value.")};
        }
        constexpr uint64_t MiB{1024 * 1024};
        uint64_t nPruneTarget;
        if (*nPruneArg == 1) {
            nPruneTarget = PRUNE_TARGET_MANUAL;
        } else {
            // Saturates below the manual value rather than wrapping.
            nPruneTarget = uint64_t(*nPruneArg) > (PRUNE_TARGET_MANUAL - 1) / MiB ? PRUNE_TARGET_MANUAL - 1 : uint64_t(*nPruneArg) * MiB;
            // Zero passes because it leaves pruning off. With a minimum of 550 MiB, 549 gives
            // 575668224 bytes and is refused, while 550 gives 576716800 and passes.
            if (nPruneTarget != 0 && nPruneTarget < MIN_DISK_SPACE_FOR_BLOCK_FILES) {
                return util::Error{tinyformat::format(_("Prune configured below the minimum of %d MiB.  Please use a higher number."), MIN_DISK_SPACE_FOR_BLOCK_FILES / MiB)};
            }
        }
        opts.prune_target = nPruneTarget;
    }
    if (auto value{args.GetBoolArg("-fastprune")}) opts.fast_prune = *value;
    ApplyDatabaseArgs(args, opts.block_tree_db_params.db_options);
    return {};
}
} // namespace node
