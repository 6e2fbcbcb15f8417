// UTXO snapshot commands: dumptxoutset writes the coins database to a
// snapshot file (at the tip, or at an earlier block of the active chain by
// rolling back with the network suspended), loadtxoutset loads one into a
// second chain state.
//
// One dump runs at a time in the process (a second call fails at once).
// While a rollback dump runs, the block above the target is recorded in
// <datadir>/dumptxoutset_rollback; a node killed before it rolled forward
// finds the record at start-up and reconsiders the block, so it never stays
// off its best chain. The commands run on RPC worker threads; the start-up
// hook runs on the load thread, right after the block import.
#ifndef VELTRIX_RPC_BLOCKCHAIN_SNAPSHOT_H
#define VELTRIX_RPC_BLOCKCHAIN_SNAPSHOT_H

#include <kernel/coinstats.h>
#include <json/univalue.h>
#include <streams.h>
#include <util/fs.h>

#include <functional>
#include <memory>

class CBlockIndex;
class CCoinsViewCursor;
class Chainstate;
class ChainstateManager;
class RPCHelpMan;

struct PreparedUTXOSnapshot {
    std::unique_ptr<CCoinsViewCursor> cursor;
    kernel::CCoinsStats stats;
    const CBlockIndex* base;
};

// Flushes the chain state, takes the serialized-hash statistics of its
// coins database and a cursor over that same state. Throws -32603 when the
// statistics cannot be computed. The caller holds cs_main throughout, so the
// cursor yields exactly the coins the statistics counted.
PreparedUTXOSnapshot PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point);

// Streams the cursor into afile (header, then the coin groups), makes the
// file durable and closes it, and returns the command's reply. Needs no lock.
UniValue WriteUTXOSnapshot(Chainstate& chainstate, CCoinsViewCursor& cursor, const kernel::CCoinsStats& stats,
                           const CBlockIndex& base, AutoFile&& afile, const fs::path& path, const fs::path& temppath,
                           const std::function<void()>& interruption_point);

// Where a rollback dump records the block it invalidates.
fs::path SnapshotRollbackRecordPath(const fs::path& datadir);

// Reconsiders the block a rollback dump recorded and did not roll forward,
// then removes the record. A cut or unknown record is removed; a failed
// roll-forward keeps it for the next start.
void UndoInterruptedSnapshotRollback(ChainstateManager& chainman, const fs::path& datadir);

RPCHelpMan dumptxoutset();
RPCHelpMan loadtxoutset();

#endif // VELTRIX_RPC_BLOCKCHAIN_SNAPSHOT_H
