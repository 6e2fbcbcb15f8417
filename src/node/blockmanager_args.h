// Reads the block storage options of the command line (-blocksxor, -prune,
// -fastprune, -forcecompactdb) into the block manager's options record.
// Absent options keep the record's values. Start-up calls it once to check
// the parameters and again when it builds the block manager.
#ifndef VELTRIX_NODE_BLOCKMANAGER_ARGS_H
#define VELTRIX_NODE_BLOCKMANAGER_ARGS_H

#include <node/blockstorage.h>
#include <util/result.h>

class ArgsManager;

namespace node {
// Errors: a negative -prune, or an automatic target below 550 MiB.
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, BlockManager::Options& opts);
// The record before the options are applied: the blocks directory and the
// block tree database at blocks/index of the network data directory.
BlockManager::Options BlockManagerOptionsFor(const ArgsManager& args, const CChainParams& chainparams,
                                             kernel::Notifications& notifications, size_t block_tree_cache_bytes,
                                             bool wipe_block_tree);
} // namespace node

#endif // VELTRIX_NODE_BLOCKMANAGER_ARGS_H
