/*
 * Writes the coins database to a snapshot file and loads such a file into a second chain state. A
 * dump at an earlier block works by invalidating the block above it, so most of the code here is
 * about getting the node back: a guard object undoes the rollback when the command ends, and a
 * small file on disk lets the next start do so if the process died first. The dump computes
 * statistics and opens a cursor under cs_main, then streams the coins without that lock into a
 * temporary file that gets its final name only once complete. The load hands the open file to the
 * chain state manager and then changes the services the node advertises.
 */
#include <rpc/blockchain_snapshot.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <logging.h>
#include <logging/timer.h>
#include <net.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <validation.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace {

// Taken by a running dump; a second one fails at once rather than rolling
// the chain back under the first.
std::atomic<bool> g_dump_running{false};

// Holds g_dump_running for the lifetime of one dump. It is not copyable, since a second owner
// would clear the flag while the first still runs.
class DumpSlot
{
public:
    DumpSlot()
    {
        // exchange sets the flag and returns its old value in one step, so of two calls arriving
        // together just one sees false. The loser throws from the constructor; its destructor then
        // does not run, and the winner's flag stays set.
        if (g_dump_running.exchange(true)) {
            throw JSONRPCError(RPC_ERR_GENERAL, "Another dumptxoutset is already running; wait until it has finished");
        }
    }
    ~DumpSlot() { g_dump_running = false; }
    DumpSlot(const DumpSlot&) = delete;
    DumpSlot& operator=(const DumpSlot&) = delete;
};

// Stores the bare hash of the block about to be invalidated. Any failure throws, which stops
// Invalidate before the block is touched.
void WriteRollbackRecord(const fs::path& record, const uint256& hash)
{
    AutoFile file{fsbridge::fopen(record, "wb")};
    if (file.IsNull()) {
        throw std::ios_base::failure(tinyformat::format("Couldn't open file %s for writing.", fs::PathToUtf8(record)));
    }
    file << hash;
    // Commit pushes the contents to the device and fclose reports a late write error. Both must
    // succeed before the caller may rely on the record surviving a power cut.
    if (!file.Commit() || file.fclose() != 0) {
        throw std::ios_base::failure(tinyformat::format("Error syncing %s: %s", fs::PathToUtf8(record), SysErrorString(errno)));
    }
    // Syncing the file does not cover its name: the directory entry needs its own sync, or the
    // record could be missing after a crash.
    CommitDirectory(record.parent_path());
}

// Reports no failure to its callers. A record that could not be deleted is simply found again by
// UndoInterruptedSnapshotRollback at the next start.
void RemoveRollbackRecord(const fs::path& record)
{
    std::error_code ec;
    fs::remove(record, ec);
    CommitDirectory(record.parent_path());
}

// Reconsiders a block a rollback invalidated, makes the cleared flags
// durable and only then drops the record. False, after an error log, when
// the chain could not be rolled forward; the record then stays.
bool RollForward(ChainstateManager& chainman, const uint256& hash, const fs::path& record)
{
    std::string error;
    // One caller is a destructor, where an escaping exception would end the process, so both kinds
    // thrown by the calls below are turned into a log line and a false return.
    try {
        ReconsiderBlockByHash(chainman, hash);
        // The flush has to come before the record is removed. In the other order, a crash between
        // the two would leave the block marked invalid on disk with no record to undo it.
        WITH_LOCK(::cs_main, chainman.ActiveChainstate().ForceFlushStateToDisk(/*wipe_cache=*/false));
        RemoveRollbackRecord(record);
        return true;
    } catch (const UniValue& e) {
        // RPC errors are thrown as UniValue objects, not as std::exception. The message text is
        // used if there is one, otherwise the whole object is written out.
        error = e.find_value("message").is_str() ? e.find_value("message").get_str() : e.write();
    } catch (const std::exception& e) {
        error = e.what();
    }
    LogError("Could not roll the chain forward to reconsidered block %s (%s); it is retried at the next start\n",
             hash.ToString(), error);
    return false;
}

// Undoes a rollback and the network switch when the command ends, in that
// order, however it ends.
class RollbackGuard
{
public:
    RollbackGuard(ChainstateManager& chainman, CConnman& connman, fs::path record)
        : m_chainman{chainman}, m_connman{connman}, m_record{std::move(record)} {}
    ~RollbackGuard()
    {
        // The chain goes forward before peers come back, so no block from the network arrives
        // while the chain is still rolled back. The return value is dropped: on failure the
        // network is still restored and the record waits for the next start.
        if (m_invalidated) RollForward(m_chainman, *m_invalidated, m_record);
        if (m_network_switched_off) m_connman.SetNetworkActive(true);
    }
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;

    // Switches the network off and remembers it for the destructor. It is called before
    // Invalidate, so that peers cannot extend the chain during the rollback.
    void SuspendNetwork()
    {
        // A network that was already off leaves m_network_switched_off false, so the destructor
        // does not turn on what the operator had turned off.
        if (!m_connman.GetNetworkActive()) return;
        m_connman.SetNetworkActive(false);
        if (m_connman.GetNetworkActive()) throw JSONRPCError(RPC_ERR_GENERAL, "Network activity could not be suspended.");
        m_network_switched_off = true;
    }

    // The record goes to disk before the mark, and the rollback counts as in
    // force from then on: an invalidation that throws half way is undone
    // too.
    void Invalidate(const uint256& successor)
    {
        // If this throws, m_invalidated is still empty and the destructor has nothing to roll
        // forward. A partly written record is sorted out by the size check at the next start.
        WriteRollbackRecord(m_record, successor);
        m_invalidated = successor;
        InvalidateBlockByHash(m_chainman, successor);
    }

private:
    ChainstateManager& m_chainman;
    CConnman& m_connman;
    const fs::path m_record;
    // Empty until a record has been written; a value here is what makes the destructor roll
    // forward.
    std::optional<uint256> m_invalidated;
    bool m_network_switched_off{false};
};

} // namespace

PreparedUTXOSnapshot PrepareUTXOSnapshot(Chainstate& chainstate, const std::function<void()>& interruption_point)
{
    // The statistics and the cursor below both read the database, not the coins cache in front of
    // it, so cached changes must be written down first. The cache itself is kept, which spares the
    // node a cold start afterwards.
    chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
    std::optional<kernel::CCoinsStats> maybe_stats{kernel::ComputeUTXOStats(
        kernel::CoinStatsHashType::SERIALIZED_HASH, &chainstate.CoinsDB(), chainstate.m_blockman, interruption_point)};
    if (!maybe_stats) throw JSONRPCError(RPC_ERR_INTERNAL, "Unable to read UTXO set");
    std::unique_ptr<CCoinsViewCursor> cursor{chainstate.CoinsDB().Cursor()};
    // The base is looked up from the block hash the statistics carry, so it names the block the
    // counted coins belong to. A hash without an index entry fails the check.
    const CBlockIndex* base{CHECK_NONFATAL(chainstate.m_blockman.LookupBlockIndex(maybe_stats->hashBlock))};
    return {std::move(cursor), *maybe_stats, base};
}

// Collects the outputs of one transaction at a time and writes them as a group under their shared
// txid. This relies on the cursor returning outputs of the same transaction next to each other.
UniValue WriteUTXOSnapshot(Chainstate& chainstate, CCoinsViewCursor& cursor, const kernel::CCoinsStats& stats,
                           const CBlockIndex& base, AutoFile&& afile_in, const fs::path& path, const fs::path& temppath,
                           const std::function<void()>& interruption_point)
{
    // Taking ownership here means the file is closed on every way out, including an exception from
    // the interruption point.
    AutoFile afile{std::move(afile_in)};
    VeltrixLog::Timer<std::chrono::seconds> timer{
        "WriteUTXOSnapshot",
        tinyformat::format("writing UTXO snapshot at height %s (%s) to file %s (via %s)", base.nHeight,
                           base.GetBlockHash().ToString(), fs::PathToUtf8(path), fs::PathToUtf8(temppath))};

    // The coin count goes into the header before a single coin is written, which is why the
    // statistics must be complete beforehand and why the count is checked again after the loop.
    afile << node::SnapshotMetadata{chainstate.m_chainman.GetParams().GetMessageStart(), base.GetBlockHash(),
                                    stats.coins_count};

    // Seeding last_hash with the first key keeps the first pass of the loop from writing an empty
    // group. With an empty database the loop does not run, no group is written and both counts are
    // 0.
    COutPoint key;
    (void)cursor.GetKey(key);
    Txid last_hash{key.hash};
    node::SnapshotCoinGroup coins;
    uint64_t written_coins_count{0};
    uint32_t iter{0};
    // Works on last_hash and coins by reference, so it must run before either changes. For keys
    // A:0, A:3, B:1 the loop gathers two coins, writes group A on meeting B, and the call after
    // the loop writes group B with one coin, 3 in total.
    const auto write_group = [&] {
        node::WriteSnapshotCoinGroup(afile, last_hash, coins);
        written_coins_count += coins.size();
    };
    for (; cursor.Valid(); cursor.Next()) {
        // Runs at entries 0, 5000, 10000 and so on, so a long dump can be stopped without paying
        // for the call on each coin. An empty function is skipped.
        if (iter % 5000 == 0 && interruption_point) interruption_point();
        ++iter;
        Coin coin;
        // An entry that cannot be read is passed over here but not forgotten: it is missing from
        // written_coins_count, so the check below fails.
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) continue;
        if (key.hash != last_hash) {
            write_group();
            last_hash = key.hash;
            coins.clear();
        }
        coins.emplace_back(key.n, std::move(coin));
    }
    // The loop writes a group only when the txid changes, so the last one is still pending here.
    if (!coins.empty()) write_group();

    // Throws on a mismatch with the header. It stands before the sync and the caller's rename, so
    // such a file does not get the final name.
    CHECK_NONFATAL(written_coins_count == stats.coins_count);

    // On the device before the rename publishes it: a power cut must not
    // leave a truncated file under the final name. A pipe or a device has
    // nothing to make durable (and refuses the sync).
    std::error_code ec;
    if (fs::is_regular_file(temppath, ec) && !afile.Commit()) {
        throw std::ios_base::failure(tinyformat::format("Error syncing %s: %s", fs::PathToUtf8(temppath), SysErrorString(errno)));
    }
    // Closed by hand because a destructor could not report the error. For a pipe, which skipped
    // the sync above, this is the last point where a failed write can show.
    if (afile.fclose() != 0) {
        throw std::ios_base::failure(tinyformat::format("Error closing %s: %s", fs::PathToUtf8(temppath), SysErrorString(errno)));
    }

    UniValue result(UniValue::VType::Object);
    result.push_kv("coins_written", written_coins_count);
    result.push_kv("base_hash", base.GetBlockHash().ToString());
    result.push_kv("base_height", base.nHeight);
    result.push_kv("path", fs::PathToUtf8(path));
    result.push_kv("txoutset_hash", stats.utxo_hash.ToString());
    result.push_kv("nchaintx", base.m_chain_tx_count);
    return result;
}

fs::path SnapshotRollbackRecordPath(const fs::path& datadir)
{
    // One fixed name is enough because DumpSlot admits one dump at a time. The dump and the
    // start-up hook must pass the same directory, or the record would not be found.
    return datadir / "dumptxoutset_rollback";
}

void UndoInterruptedSnapshotRollback(ChainstateManager& chainman, const fs::path& datadir)
{
    const fs::path record{SnapshotRollbackRecordPath(datadir)};
    std::error_code ec;
    if (!fs::exists(record, ec)) return;
    uint256 hash;
    // Stays false unless the record is whole and names a block in the index, so an open failure, a
    // wrong size and a read error all end in the removal below.
    bool known{false};
    {
        // The inner scope closes the file before the record may be deleted; Windows refuses to
        // delete a file that is open.
        AutoFile file{fsbridge::fopen(record, "rb")};
        try {
            // A complete record is exactly the 32 bytes of one hash. One cut to 20 bytes, or left
            // empty, is not read at all.
            if (!file.IsNull() && file.size() == int64_t(uint256::size())) {
                file >> hash;
                known = WITH_LOCK(::cs_main, return chainman.m_blockman.LookupBlockIndex(hash) != nullptr);
            }
        } catch (const std::ios_base::failure&) {
        }
    }
    if (!known) {
        LogWarning("Removing the unusable record of an interrupted dumptxoutset rollback %s\n", fs::PathToUtf8(record));
        RemoveRollbackRecord(record);
        return;
    }
    LogInfo("dumptxoutset was interrupted while rolled back; reconsidering block %s\n", hash.ToString());
    // The result needs no handling: success has removed the record, and failure has logged the
    // error and kept it.
    RollForward(chainman, hash, record);
}

// Picks the target block, opens the output, rolls back if the target is not the tip, then
// prepares, writes and renames. The order of the local objects matters, because they are destroyed
// in reverse: the cursor goes first, then the guard rolls the chain forward, and the slot is freed
// last.
RPCHelpMan dumptxoutset()
{
    return RPCHelpMan{
        "dumptxoutset",
        "Write the serialized UTXO set to a file. This can be used in loadtxoutset afterwards if this snapshot height is supported in the chainparams as well.\n\n"
        "Unless the \"latest\" type is requested, the node will roll back to the requested height and network activity will be suspended during this process. "
        "Because of this it is discouraged to interact with the node in any other way during the execution of this call to avoid inconsistent results and race conditions, particularly RPCs that interact with blockstorage.\n\n"
        "This call may take several minutes. Make sure to use no RPC timeout (veltrix-cli -rpcclienttimeout=0)",
        {
            {"path", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "Path to the output file. If relative, will be prefixed by datadir."},
            {"type", RPCArg::Type::STR, RPCArg::Default{""},
             "The type of snapshot to create. Can be \"latest\" to create a snapshot of the current UTXO set or \"rollback\" to temporarily roll back the state of the node to a historical block before creating the snapshot of a historical UTXO set. This parameter can be omitted if a separate \"rollback\" named parameter is specified indicating the height or hash of a specific historical block. If \"rollback\" is specified and separate \"rollback\" named parameter is not specified, this will roll back to the latest valid snapshot block that can currently be loaded with loadtxoutset."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"rollback", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
                  "Height or hash of the block to roll back to before creating the snapshot. Note: The further this number is from the tip, the longer this process will take. Consider setting a higher -rpcclienttimeout value in this case.",
                  RPCArgOptions{.no_type_check = true, .type_words = {"n", "string or numeric"}}},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "coins_written", "the number of coins written in the snapshot"},
                      {RPCResult::Type::STR_HEX, "base_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was written to"},
                      {RPCResult::Type::STR_HEX, "txoutset_hash", "the hash of the UTXO set contents"},
                      {RPCResult::Type::NUM, "nchaintx", "the number of transactions in the chain up to and including the base block"},
                  }},
        RPCExamples{HelpExampleCli("-rpcclienttimeout=0 dumptxoutset", "utxo.dat latest") +
                    HelpExampleCli("-rpcclienttimeout=0 dumptxoutset", "utxo.dat rollback") +
                    HelpExampleCli("-rpcclienttimeout=0 -named dumptxoutset", "utxo.dat rollback=853456")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Declared first so that it is released last. A second dump cannot start while this
            // one is still rolling forward.
            DumpSlot slot;
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            const CBlockIndex* tip{WITH_LOCK(::cs_main, return chainman.ActiveChain().Tip())};
            const std::string snapshot_type{request.params[1].is_null() ? "" : request.params[1].get_str()};
            const UniValue options{request.params[2].is_null() ? UniValue{UniValue::VType::Object} : request.params[2]};

            const CBlockIndex* target;
            size_t rollback_at;
            // The presence of the option decides, whatever its value. With rollback=853456 the
            // type may be left out or be "rollback", while "latest" is refused as a contradiction;
            // with neither option nor type, the last branch throws.
            if (options.find_key("rollback", rollback_at)) {
                if (!snapshot_type.empty() && snapshot_type != "rollback") {
                    throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Invalid snapshot type \"%s\" specified with rollback option", snapshot_type));
                }
                target = ParseHashOrHeight(options.find_value("rollback"), chainman);
            } else if (snapshot_type == "rollback") {
                const std::vector<int> snapshot_heights{chainman.GetParams().GetAvailableSnapshotHeights()};
                // max_element on an empty list returns the end iterator, which must not be
                // dereferenced.
                CHECK_NONFATAL(snapshot_heights.size() > 0);
                // The highest listed height wins: from 100, 300 and 200 the target would be height
                // 300.
                target = ParseHashOrHeight(UniValue{*std::max_element(snapshot_heights.begin(), snapshot_heights.end())}, chainman);
            } else if (snapshot_type == "latest") {
                target = tip;
            } else {
                throw JSONRPCError(RPC_ERR_PARAMETER, tinyformat::format("Invalid snapshot type \"%s\" specified. Please specify \"rollback\" or \"latest\"", snapshot_type));
            }
            // Only a block of the active chain has a successor there to
            // invalidate; refuse anything else before touching anything.
            if (!WITH_LOCK(::cs_main, return chainman.ActiveChain().Contains(target))) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Block is not in main chain");
            }

            const ArgsManager& args{EnsureAnyArgs(request.context)};
            const fs::path path{AbsPathJoin(args.GetDataDirNet(), fs::PathFromUtf8(request.params[0].get_str()))};
            // For utxo.dat this is utxo.dat.incomplete in the same directory. Staying in one
            // directory keeps the later rename within one file system.
            const fs::path temppath{fs::PathFromUtf8(fs::PathToUtf8(path) + ".incomplete")};
            std::error_code ec;
            if (fs::exists(path, ec)) {
                throw JSONRPCError(RPC_ERR_PARAMETER, fs::PathToUtf8(path) + " already exists. If you are sure this is what you want, move it out of the way first");
            }
            // Opened before the network or the chain is touched, so a bad path costs no rollback.
            // Mode "wb" empties a leftover from an earlier attempt.
            AutoFile afile{fsbridge::fopen(temppath, "wb")};
            if (afile.IsNull()) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Couldn't open file " + fs::PathToUtf8(temppath) + " for writing.");
            }
            CConnman& connman = EnsureConnman(node);

            // Built for a dump at the tip as well; with neither of its two marks set, its
            // destructor does nothing.
            RollbackGuard rollback{chainman, connman, SnapshotRollbackRecordPath(args.GetDataDirNet())};
            if (target != tip) {
                // Going back needs the data and undo bits on the blocks down to the target. If the
                // unbroken run with both starts at height 800, a target of 800 passes and 799 is
                // refused.
                if (chainman.m_blockman.IsPruneMode()) {
                    LOCK(::cs_main);
                    const CBlockIndex* current_tip{chainman.ActiveChain().Tip()};
                    constexpr uint32_t data_and_undo{BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO};
                    // The walk asserts on its starting block's bits: check them first.
                    if ((current_tip->nStatus & data_and_undo) != data_and_undo ||
                        chainman.m_blockman.GetFirstBlock(*current_tip, data_and_undo)->nHeight > target->nHeight) {
                        throw JSONRPCError(RPC_ERR_GENERAL, "Could not roll back to requested height since necessary block data is already pruned.");
                    }
                }
                rollback.SuspendNetwork();
                // cs_main was released since the earlier check, so the chain may have changed.
                // Next gives null if the target has left the active chain or is now its tip; the
                // throw then lets the guard switch the network back on.
                const CBlockIndex* successor{WITH_LOCK(::cs_main, return chainman.ActiveChain().Next(target))};
                if (!successor) throw JSONRPCError(RPC_ERR_PARAMETER, "Block is not in main chain");
                // For a target at height 853456 this invalidates block 853457, and with it
                // everything built on top.
                rollback.Invalidate(successor->GetBlockHash());
            }

            // Declared outside the locked block so that the cursor outlives the lock, and after
            // the guard so that the cursor is gone before the chain rolls forward.
            std::optional<PreparedUTXOSnapshot> prepared;
            {
                LOCK(::cs_main);
                Chainstate& chainstate{chainman.ActiveChainstate()};
                // Checked under the same hold of cs_main that prepares the snapshot, so the tip
                // cannot move in between. It covers a dump of the latest state too: a block
                // connected since the tip was read ends the command here.
                if (chainstate.m_chain.Tip() != target) {
                    LogWarning("dumptxoutset failed to roll back to requested height, reverting to tip.\n");
                    throw JSONRPCError(RPC_ERR_GENERAL, "Could not roll back to requested height.");
                }
                prepared.emplace(PrepareUTXOSnapshot(chainstate, node.rpc_interruption_point));
            }
            // cs_main is no longer held, so other threads can take it during the long write; the
            // cursor and the statistics were fixed beforehand.
            UniValue result{WriteUTXOSnapshot(chainman.ActiveChainstate(), *prepared->cursor, prepared->stats, *prepared->base,
                                              std::move(afile), path, temppath, node.rpc_interruption_point)};
            // Happens after the file was synced and closed, so whoever sees the final name sees a
            // finished snapshot. The directory sync that follows makes the new name itself
            // durable.
            fs::rename(temppath, path);
            CommitDirectory(path.parent_path());
            result.push_kv("path", fs::PathToUtf8(path));
            // The guard's destructor runs as this returns, so the caller gets the reply only after
            // the attempt to roll forward.
            return result;
        }};
}

// Reads the header, passes the rest of the file to ActivateSnapshot and adjusts the advertised
// services. Each failure is thrown before the services change.
RPCHelpMan loadtxoutset()
{
    return RPCHelpMan{
        "loadtxoutset",
        "Load the serialized UTXO set from a file.\n"
        "Once this snapshot is loaded, its contents will be deserialized into a second chainstate data structure, which is then used to sync to the network's tip. "
        "Meanwhile, the original chainstate will complete the initial block download process in the background, eventually validating up to the block that the snapshot is based upon.\n\n"
        "The result is a usable veltrixd instance that is current with the network tip in a matter of minutes rather than hours. "
        "UTXO snapshot are typically obtained from third-party sources (HTTP, torrent, etc.) which is reasonable since their contents are always checked by hash.\n\n"
        "You can find more information on this process in the `assumeutxo` design document (doc/design/assumeutxo.md).",
        {
            {"path", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "path to the snapshot file. If relative, will be prefixed by datadir."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "coins_loaded", "the number of coins loaded from the snapshot"},
                      {RPCResult::Type::STR_HEX, "tip_hash", "the hash of the base of the snapshot"},
                      {RPCResult::Type::NUM, "base_height", "the height of the base of the snapshot"},
                      {RPCResult::Type::STR, "path", "the absolute path that the snapshot was loaded from"},
                  }},
        RPCExamples{HelpExampleCli("-rpcclienttimeout=0 loadtxoutset", "utxo.dat")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            // The service flags change after activation: without a
            // connection manager nothing may be activated at all.
            CConnman& connman = EnsureConnman(node);
            const fs::path path{AbsolutePathForConfigValue(EnsureArgs(node), fs::PathFromUtf8(request.params[0].get_str()))};

            AutoFile afile{fsbridge::fopen(path, "rb")};
            if (afile.IsNull()) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Couldn't open file " + fs::PathToUtf8(path) + " for reading.");
            }
            // Starts from this network's message start bytes, the same value dumptxoutset puts in
            // the header.
            node::SnapshotMetadata metadata{chainman.GetParams().GetMessageStart()};
            try {
                // This leaves the file positioned at the first coin group, where ActivateSnapshot
                // goes on reading from the same handle.
                afile >> metadata;
            } catch (const std::ios_base::failure& e) {
                throw JSONRPCError(RPC_ERR_DECODE, tinyformat::format("Unable to parse metadata: %s", e.what()));
            }
            // With in_memory false the new chain state is kept on disk. A failure comes back as a
            // result holding an error text, not as an exception.
            auto activation_result{chainman.ActivateSnapshot(afile, metadata, /*in_memory=*/false)};
            if (!activation_result) {
                throw JSONRPCError(RPC_ERR_INTERNAL, tinyformat::format("Unable to load UTXO snapshot: %s. (%s)",
                                                                        util::ErrorString(activation_result).original, fs::PathToUtf8(path)));
            }
            // A node started from a snapshot does not yet have the older blocks, so it stops
            // offering the full chain and offers recent blocks only.
            connman.RemoveLocalServices(NODE_NETWORK);
            connman.AddLocalServices(NODE_NETWORK_LIMITED);

            const CBlockIndex& snapshot_index{*CHECK_NONFATAL(*activation_result)};
            UniValue result(UniValue::VType::Object);
            // This is the count from the file's header, not one taken while loading.
            result.push_kv("coins_loaded", metadata.m_coins_count);
            result.push_kv("tip_hash", snapshot_index.GetBlockHash().ToString());
            result.push_kv("base_height", snapshot_index.nHeight);
            result.push_kv("path", fs::PathToUtf8(path));
            return result;
        }};
}
