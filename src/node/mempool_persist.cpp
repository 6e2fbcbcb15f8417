/*
 * Saves the memory pool to disk and restores it by submitting the stored transactions again.
 * Writer and reader share one field order: version, key if the version has one, transaction count,
 * then transaction, time and fee delta for each record, then the remaining deltas and the
 * unbroadcast set. A change on one side needs the same change on the other. A dump works from a
 * copy of the pool, while a load changes the live pool, so whatever it added before a failure
 * stays there.
 */
#include <node/mempool_persist.h>

#include <common/args.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <util/fs_helpers.h>
#include <util/obfuscation.h>
#include <util/signalinterrupt.h>
#include <util/syserror.h>
#include <util/time.h>
#include <validation.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace node {

bool ShouldPersistMempool(const ArgsManager& argsman)
{
    return argsman.GetBoolArg("-persistmempool", DEFAULT_PERSIST_MEMPOOL);
}

fs::path MempoolPath(const ArgsManager& argsman)
{
    return argsman.GetDataDirNet() / "mempool.dat";
}

bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts)
{
    if (load_path.empty()) return false;
    AutoFile file{opts.fopen_function(load_path, "rb")};
    // A missing file is ordinary, for instance on a first start, so it is logged and reported as
    // false without an exception.
    if (file.IsNull()) {
        LogInfo("Failed to open mempool file. Continuing anyway.\n");
        return false;
    }

    int64_t count = 0;
    int64_t expired = 0;
    int64_t failed = 0;
    int64_t already_there = 0;
    int64_t unbroadcast = 0;
    const auto now = NodeClock::now();

    try {
        uint64_t version;
        file >> version;
        if (version == MEMPOOL_FILE_VERSION) {
            Obfuscation obfuscation;
            file >> obfuscation;
            // The key is stored in the clear, so it has to be read before this call; the reads
            // after it are decoded with the key.
            file.SetObfuscation(obfuscation);
        } else if (version != MEMPOOL_FILE_VERSION_LEGACY) {
            return false;
        }
        uint64_t total_txns_to_load;
        file >> total_txns_to_load;
        uint64_t txns_tried = 0;
        LogInfo("Loading %u mempool transactions from file...\n", total_txns_to_load);
        int next_tenth_to_report = 0;
        const int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        while (txns_tried < total_txns_to_load) {
            // The loop condition rules out a total of zero here. With 200 records, the pass that
            // finds 20 tried is at 10 percent and logs; the following passes stay quiet until 40
            // are tried.
            const int percentage_done = static_cast<int>(txns_tried * 100.0 / total_txns_to_load);
            if (percentage_done / 10 > next_tenth_to_report) {
                next_tenth_to_report = percentage_done / 10;
                LogInfo("Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)\n",
                        percentage_done, txns_tried, total_txns_to_load - txns_tried);
            }
            ++txns_tried;

            CTransactionRef tx;
            int64_t nTime;
            int64_t nFeeDelta;
            file >> TX_SER_WITH_WITNESS(tx);
            file >> nTime;
            file >> nFeeDelta;
            // Replacing the stored time restarts the record's age; otherwise the age carries on
            // across the restart.
            if (opts.use_current_time) nTime = now_seconds;

            CAmount amountdelta = nFeeDelta;
            // Done before submission, so that the delta is already on record when acceptance looks
            // at the transaction. It is applied to expired records too.
            if (amountdelta && opts.apply_fee_delta_priority) pool.PrioritiseTransaction(tx->GetHash(), amountdelta);
            // The comparison is strict: a record exactly expiry_seconds old counts as expired.
            if (nTime > now_seconds - pool.Options().expiry_seconds) {
                // Taken for each record instead of around the loop, so other threads can get
                // cs_main between submissions.
                LOCK(cs_main);
                const auto accepted = AcceptToMemoryPool(active_chainstate, tx, nTime, /*bypass_limits=*/false,
                                                         /*test_accept=*/false);
                if (accepted.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                    // A refusal may just mean that the pool already held the transaction, so that
                    // is ruled out before a failure is counted.
                    ++count;
                } else if (pool.exists(tx->GetHash())) {
                    ++already_there;
                } else {
                    ++failed;
                }
            } else {
                ++expired;
            }
            // Tested after each record, so a shutdown does not have to wait for a long file.
            if (active_chainstate.m_chainman.m_interrupt) return false;
        }
        std::map<Txid, CAmount> mapDeltas;
        // Read even when the deltas are not wanted, because the unbroadcast set follows them in
        // the stream.
        file >> mapDeltas;
        if (opts.apply_fee_delta_priority) {
            for (const auto& [txid, delta] : mapDeltas) pool.PrioritiseTransaction(txid, delta);
        }
        std::set<Txid> unbroadcast_txids;
        file >> unbroadcast_txids;
        if (opts.apply_unbroadcast_set) {
            unbroadcast = unbroadcast_txids.size();
            for (const Txid& txid : unbroadcast_txids) {
                // Transactions that did not get into the pool are passed over, though the count
                // above includes their ids.
                if (pool.get(txid) != nullptr) pool.AddUnbroadcastTx(txid);
            }
        }
    } catch (const std::exception& e) {
        LogInfo("Failed to deserialize mempool data on file: %s. Continuing anyway.\n", e.what());
        return false;
    }

    LogInfo("Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i waiting for initial broadcast\n",
            count, failed, expired, already_there, unbroadcast);
    return true;
}

bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, fsbridge::FopenFn mockable_fopen_function, bool skip_commit)
{
    const auto start{std::chrono::steady_clock::now()};
    static std::mutex dump_mutex;
    // Dumps to one path share the same temporary file, so two at once would overwrite each other's
    // data.
    std::lock_guard<std::mutex> dump_lock(dump_mutex);

    std::map<Txid, CAmount> mapDeltas;
    std::vector<TxMempoolInfo> vinfo;
    std::set<Txid> unbroadcast_txids;
    {
        // One lock covers all three copies, so they describe the same moment of the pool. It is
        // released before the slow disk work starts.
        LOCK(pool.m_pool_mutex);
        for (const auto& info : pool.GetPrioritisedTransactions()) mapDeltas[info.txid] = info.fee_delta;
        // This order becomes the order on file and thus of resubmission at load, where a child
        // ahead of its parent would lack its inputs.
        vinfo = pool.GetSortedTxInfos();
        unbroadcast_txids = pool.GetUnbroadcastTxs();
    }
    const auto mid{std::chrono::steady_clock::now()};

    const fs::path file_fspath{dump_path + ".new"};
    AutoFile file{mockable_fopen_function(file_fspath, "wb")};
    if (file.IsNull()) return false;

    try {
        const uint64_t version{pool.Options().persist_v1 ? MEMPOOL_FILE_VERSION_LEGACY : MEMPOOL_FILE_VERSION};
        file << version;
        if (version == MEMPOOL_FILE_VERSION) {
            std::array<std::byte, Obfuscation::KEY_SIZE> key_bytes;
            FastRandomContext rng;
            for (auto& b : key_bytes) b = std::byte(rng.RandRange(256));
            const Obfuscation obfuscation{key_bytes};
            file << obfuscation;
            file.SetObfuscation(obfuscation);
        }
        const uint64_t mempool_transactions_to_write(vinfo.size());
        file << mempool_transactions_to_write;
        LogInfo("Writing %u mempool transactions to file...\n", mempool_transactions_to_write);
        for (const auto& i : vinfo) {
            file << TX_SER_WITH_WITNESS(*(i.m_tx));
            file << int64_t{i.m_time};
            file << int64_t{i.m_fee_delta};
            // A pool transaction carries its delta in its own record. Erasing it here leaves only
            // the deltas of absent transactions: with deltas for three ids, two of them in the
            // pool, one entry remains for the trailing map.
            mapDeltas.erase(i.m_tx->GetHash());
        }
        file << mapDeltas;
        LogInfo("Writing %d unbroadcast transactions to file.\n", unbroadcast_txids.size());
        file << unbroadcast_txids;

        // The data should reach the disk before the rename, or a crash could leave the final name
        // on incomplete content.
        if (!skip_commit && !file.Commit()) {
            (void)file.fclose();
            throw std::runtime_error("Commit failed");
        }
        // Closing flushes buffered data and can fail, for example on a full disk, so it is checked
        // before the old file is replaced.
        if (file.fclose() != 0) {
            throw std::runtime_error(tinyformat::format("Error closing %s: %s", fs::PathToUtf8(file_fspath), SysErrorString(errno)));
        }
        if (!RenameOver(dump_path + ".new", dump_path)) throw std::runtime_error("Rename failed");
        const auto last{std::chrono::steady_clock::now()};
        LogInfo("Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file\n",
                std::chrono::duration<double>(mid - start).count(), std::chrono::duration<double>(last - mid).count(),
                fs::file_size(dump_path));
    } catch (const std::exception& e) {
        LogInfo("Failed to dump mempool: %s. Continuing anyway.\n", e.what());
        (void)file.fclose();
        return false;
    }
    return true;
}

} // namespace node
