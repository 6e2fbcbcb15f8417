// The mempool file: every pool transaction with its entry time and fee
// delta, the deltas of transactions not in the pool, and the unbroadcast
// set. Version 2 XORs everything after its 8-byte key with that key;
// version 1 is plain. Loading resubmits each transaction through normal
// acceptance, so a loaded transaction passes exactly what a relayed one
// would.
#ifndef VELTRIX_NODE_MEMPOOL_PERSIST_H
#define VELTRIX_NODE_MEMPOOL_PERSIST_H

#include <util/fs.h>

#include <cstdint>

class ArgsManager;
class Chainstate;
class CTxMemPool;

namespace node {

inline constexpr uint64_t MEMPOOL_FILE_VERSION_LEGACY{1};
inline constexpr uint64_t MEMPOOL_FILE_VERSION{2};
inline constexpr bool DEFAULT_PERSIST_MEMPOOL{true};

struct ImportMempoolOptions {
    fsbridge::FopenFn fopen_function{fsbridge::fopen};
    bool use_current_time{false};
    bool apply_fee_delta_priority{true};
    bool apply_unbroadcast_set{true};
};

bool ShouldPersistMempool(const ArgsManager& argsman);
fs::path MempoolPath(const ArgsManager& argsman);

// Writes path + ".new", commits it (unless skip_commit) and renames it over
// path; a failure leaves the previous file as it was. Takes the pool lock
// only while the snapshot is copied.
bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn mockable_fopen_function = fsbridge::fopen,
                 bool skip_commit = false);

// True when the whole file was read, whatever became of each transaction.
// Takes cs_main around each submission.
bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts);

} // namespace node

#endif // VELTRIX_NODE_MEMPOOL_PERSIST_H
