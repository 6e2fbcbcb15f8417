// Legacy wallet migration. The legacy wallet is opened in a context of its
// own, so that nothing else sees it until its successors are reloaded; the
// backup comes before any write. The install step runs in one transaction of
// the migrated wallet's new database, still at its temporary path; the
// companions' writes commit inside it, and only after its commit does the new
// database replace the legacy file. A failure anywhere after the backup
// unloads and deletes every wallet the migration made and, once the legacy
// file is gone, puts the backup back under the wallet's name.
#include <wallet/migrate_wallet.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <logging.h>
#include <primitives/block.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/syserror.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace wallet {
namespace {

// Returned for a loaded descriptor wallet, for a path whose data file is not a BDB file, and for a
// wallet handed straight to MigrateLegacyToDescriptor with the descriptor flag already set.
bilingual_str AlreadyDescriptor() { return _("Error: This wallet is already a descriptor wallet"); }

GlobalMutex g_remove_fn_mutex;
MigrationRemoveFn g_remove_fn; // under g_remove_fn_mutex

// The removal used by the cleanup of a failed migration. A function set through
// SetMigrationRemoveFn takes the place of fs::remove, and its result and error code are passed on
// unchanged.
bool RemovePath(const fs::path& path, std::error_code& ec)
{
    {
        // The mutex stays held while a set function runs, since the return sits inside this scope.
        // Such a function must therefore not call SetMigrationRemoveFn, which takes the same
        // mutex.
        LOCK(g_remove_fn_mutex);
        if (g_remove_fn) return g_remove_fn(path, ec);
    }
    return fs::remove(path, ec);
}

// The default argument is evaluated where InternalError is called, so the report carries the
// caller's file and line and not those of this helper. Callers leave it out for that reason.
bilingual_str InternalError(std::string_view what, const std::source_location& loc = std::source_location::current())
{
    return Untranslated(StrFormatInternalBug(what, loc));
}

// A wallet loaded into the caller's context (attached to its chain).
bool IsInContext(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    // Compares pointers, not names: a second wallet object of the same name does not count. The
    // failure path relies on this to choose between a full removal from the context and a plain
    // release.
    LOCK(context.wallets_lock);
    return std::find(context.wallets.begin(), context.wallets.end(), wallet) != context.wallets.end();
}

// Companions are made under a temporary name and take their own only once
// everything of the migration has committed: a run killed before that leaves
// nothing at a name a user could have chosen, and the retry clears it away.
constexpr char COMPANION_TEMP_SUFFIX[]{".migrating"};
// Inside a companion's directory until the migration has committed: the
// companions take their names just before the legacy file goes, and a run
// killed in between leaves them at their names beside the untouched legacy
// file. The marker tells such a companion from a wallet of the user's.
constexpr char UNFINISHED_MARKER[]{"migration.unfinished"};

// A companion left by a run that did not finish: a directory holding a
// wallet database, its journal and (at a final name: must) the marker and
// nothing else, which no loaded wallet holds.
void RemoveLeftoverCompanion(const CWallet& wallet, const fs::path& dir, bool needs_marker)
{
    std::error_code ec;
    // symlink_status does not follow links, so a link at this name, even one to a directory, is
    // left alone. A status that cannot be read gives another type and also ends here.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
    std::vector<fs::path> files;
    bool marked{false};
    // The whole directory is examined before anything is deleted, so one unexpected entry keeps
    // all of it. An iteration error ends the loop through ec and is caught by the check after it,
    // so a partial listing never leads to a removal.
    for (auto it{fs::directory_iterator(dir, ec)}; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path file{it->path()};
        const fs::path leaf{file.filename()};
        if ((leaf != "wallet.dat" && leaf != "wallet.dat-journal" && leaf != UNFINISHED_MARKER) ||
            it->symlink_status().type() != fs::file_type::regular || HeldWalletFile::FormatOf(file)) {
            return;
        }
        marked = marked || leaf == UNFINISHED_MARKER;
        files.push_back(file);
    }
    // For a wallet "w", a leftover "w_watchonly.migrating" may go without a marker, while
    // "w_watchonly" goes only with one. An empty directory thus passes at the temporary name and
    // is refused at the final one.
    if (ec || (needs_marker && !marked)) return;
    // The marker goes last: a removal cut short stays recognisable.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        // Compares two bools, and false sorts before true: {migration.unfinished, wallet.dat}
        // becomes {wallet.dat, migration.unfinished}.
        return (a.filename() == UNFINISHED_MARKER) < (b.filename() == UNFINISHED_MARKER);
    });
    for (const fs::path& file : files) {
        // A file that fails to go, or has vanished since the listing, stops the removal. The
        // caller learns of it by finding the path still occupied.
        if (!fs::remove(file, ec) || ec) return;
    }
    // fs::remove deletes a directory only when it is empty, so a file added after the listing
    // keeps the directory in place.
    if (fs::remove(dir, ec) && !ec) {
        CommitDirectory(dir.parent_path());
        wallet.WalletLogPrintf("Removed %s, left by a migration that did not finish\n",
                               SanitizeString(fs::PathToUtf8(dir)));
    }
}

// A companion wallet under its own name, its database at the temporary path
// and created in a context that knows nothing of it; null with error set on
// failure, and then nothing of it is left on disk.
std::shared_ptr<CWallet> CreateCompanion(const CWallet& wallet, WalletContext& empty_context, const std::string& suffix,
                                         bilingual_str& error)
{
    // The unnamed wallet has no name to build on: its watch-only companion becomes
    // "default_wallet_watchonly", made at "default_wallet_watchonly.migrating". A wallet "w" gives
    // "w_watchonly" and "w_watchonly.migrating".
    const std::string name{(wallet.GetName().empty() ? std::string{"default_wallet"} : wallet.GetName()) + suffix};
    const util::Result<fs::path> final_path{ResolveWalletPath(*empty_context.args, name)};
    const util::Result<fs::path> temp_path{ResolveWalletPath(*empty_context.args, name + COMPANION_TEMP_SUFFIX)};
    if (!final_path || !temp_path) {
        // Exactly the failed result may be asked for its error: if final_path holds a value, it
        // must be temp_path that failed.
        error = tinyformat::format(_("Wallet file creation failed: %s"),
                                   util::ErrorString(final_path ? temp_path : final_path));
        return nullptr;
    }
    // Whatever stands at either path is someone else's and stays.
    const auto taken{[&](const fs::path& path) {
        std::error_code ec;
        // Only a definite "not found" counts as free. A dangling link or a status that cannot be
        // read counts as taken, so nothing is created over it.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return false;
        // The database test only selects the wording; the path is refused either way.
        const bool database{IsBDBFile(BDBDataFilePath(path)) || IsSQLiteFile(SQLiteDataFilePath(path))};
        error = tinyformat::format(
            _("Wallet file creation failed: %s"),
            Untranslated(tinyformat::format(database ? "Failed to create database path '%s'. Database already exists."
                                                     : "Failed to create database path '%s'. The path is in use.",
                                            fs::PathToUtf8(path))));
        return true;
    }};
    // This wallet is still a legacy one, so a marked companion at the final
    // name is of a run that never committed.
    RemoveLeftoverCompanion(wallet, *final_path, /*needs_marker=*/true);
    // RemoveLeftoverCompanion reports nothing, so this check decides whether the name is free,
    // both when there was no leftover and when one could not be removed.
    if (taken(*final_path)) return nullptr;
    RemoveLeftoverCompanion(wallet, *temp_path, /*needs_marker=*/false);
    if (taken(*temp_path)) return nullptr;
    DatabaseOptions options;
    options.must_create = true;
    options.required_format = WalletDatabaseFormat::SQLITE;
    ApplyDatabaseArgs(*empty_context.args, options);
    DatabaseStatus status;
    bilingual_str create_error;
    std::unique_ptr<WalletDatabase> database{MakeDatabase(*temp_path, options, status, create_error)};
    if (!database) {
        error = tinyformat::format(_("Wallet file creation failed: %s"), create_error);
        return nullptr;
    }
    // Files and directory are noted now because the database is moved into CreateNewWallet below.
    // After a failure there is no object left to ask for its paths.
    const std::vector<fs::path> files{database->Files()};
    const fs::path dir{fs::PathFromUtf8(database->Filename()).parent_path()};
    // A companion can hold no private keys and starts blank; AddCompanionDescriptors fills it. Of
    // the legacy wallet's own flags only the two in the mask carry over, and only where they are
    // set.
    const uint64_t flags{WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK | WALLET_FLAG_DESCRIPTORS |
                         (wallet.GetWalletFlags() & (WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA))};
    bilingual_str wallet_error;
    std::vector<bilingual_str> warnings;
    // The wallet bears its final name while its database lies at the temporary path.
    // MoveCompanionIntoPlace depends on both: it resolves the destination from the name and finds
    // the source through the database's filename.
    std::shared_ptr<CWallet> companion{
        CWallet::CreateNewWallet(empty_context, name, std::move(database), flags, wallet_error, warnings)};
    if (!companion) {
        // The failed wallet is gone with its database; its files must not
        // outlive the migration.
        std::error_code ec;
        for (const fs::path& file : files) fs::remove(file, ec);
        // The directory goes only if deleting the database files left it empty; anything else in
        // it stays.
        if (fs::is_empty(dir, ec)) fs::remove(dir, ec);
        error = _("Error: Failed to create new watchonly wallet");
        return nullptr;
    }
    return companion;
}

// Moves a companion's directory from its temporary path to its own name; the
// companion is released first, so that no open database follows the rename.
bool MoveCompanionIntoPlace(std::shared_ptr<CWallet>& companion, const ArgsManager& args, fs::path& final_dir,
                            bilingual_str& error)
{
    // Name and directory are read before the wallet is released below; afterwards nothing can
    // supply them.
    const std::string name{companion->GetName()};
    const fs::path temp_dir{fs::PathFromUtf8(companion->GetDatabase().Filename()).parent_path()};
    const util::Result<fs::path> path{ResolveWalletPath(args, name)};
    if (!path) {
        error = util::ErrorString(path);
        return false;
    }
    // The caller's slot must hold the last reference, or the reset below would not close the
    // database. DoMigration's MigrationData held a second one, which ended when that function
    // returned.
    if (companion.use_count() != 1) {
        error = InternalError("Error: A companion wallet is still in use before its move");
        return false;
    }
    companion.reset();
    std::error_code ec;
    // Looked at again because time has passed since CreateCompanion found the name free. The
    // rename alone is no guard: on POSIX systems it silently replaces an empty directory.
    if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found) {
        error = tinyformat::format(_("Wallet file creation failed: %s"),
                                   Untranslated(tinyformat::format("Failed to create database path '%s'. Database already exists.",
                                                                   fs::PathToUtf8(*path))));
        return false;
    }
    // The marker is written and synced while the directory still has its temporary name, so the
    // directory never appears at the final name without it. Marking after the rename would open a
    // moment in which a killed run leaves a companion that a retry takes for the user's.
    FILE* marker{fsbridge::fopen(temp_dir / UNFINISHED_MARKER, "wb")};
    const bool marked{marker && FileCommit(marker)};
    if (marker) fclose(marker);
    if (!marked) {
        error = tinyformat::format(_("Error: Unable to move the new wallet %s into place: %s"), name,
                                   SysErrorString(errno));
        return false;
    }
    CommitDirectory(temp_dir);
    // A single rename carries the database and the marker together, so the companion is at one
    // path or the other and never split between them.
    fs::rename(temp_dir, *path, ec);
    if (ec) {
        error = tinyformat::format(_("Error: Unable to move the new wallet %s into place: %s"), name, ec.message());
        return false;
    }
    CommitDirectory(path->parent_path());
    // Set only on success. The caller uses it to find the marker again and to know what to delete
    // if a later step fails.
    final_dir = *path;
    return true;
}

// Adds the conversion's descriptors (text with checksum, creation time) to a
// companion; a refusal is thrown with its text.
void AddCompanionDescriptors(CWallet& companion, const std::vector<std::pair<std::string, int64_t>>& descriptors)
{
    LOCK(companion.m_wallet_mutex);
    for (const auto& [desc_str, creation_time] : descriptors) {
        FlatSigningProvider keys;
        std::string parse_error;
        std::vector<std::unique_ptr<Descriptor>> descs{
            ParseDescriptor(desc_str, keys, parse_error, /*require_checksum=*/true)};
        // The size is tested first, so an empty parse result is never indexed. A text that expands
        // to several descriptors is refused as well, since one creation time and one entry are
        // stored for each text.
        if (descs.size() != 1 || descs[0]->IsRange()) {
            throw std::runtime_error(
                StrFormatInternalBug("Error: A migrated descriptor does not parse to one unranged descriptor",
                                     std::source_location::current()));
        }
        WalletDescriptor w_desc{std::move(descs[0]), creation_time, 0, 0, 0};
        auto added{companion.AddWalletDescriptor(w_desc, keys, "", /*internal=*/false)};
        // Nothing is undone here. The exception leaves DoMigration and is caught in
        // MigrateLegacyToDescriptor, which deletes the companion with everything else the
        // migration made.
        if (!added) throw std::runtime_error(util::ErrorString(added).original);
    }
}

// Turns a returned error and a thrown exception alike into false with error set. The result goes
// back to RunWithinTxn, where false means the transaction is not to be committed.
bool ApplyMigrationStep(WalletBatch& batch, CWallet& wallet, MigrationData& data, bilingual_str& error)
{
    util::Result<void> applied;
    try {
        applied = wallet.ApplyMigrationData(batch, data);
    } catch (const std::exception& e) {
        applied = util::Error{Untranslated(e.what())};
    }
    if (!applied) {
        error = util::ErrorString(applied);
        return false;
    }
    wallet.WalletLogPrintf("Wallet migration complete.\n");
    return true;
}

// One companion's batch, its transaction begun under the companion's lock.
std::unique_ptr<WalletBatch> BeginCompanionBatch(CWallet& companion)
{
    // The lock ends with this function but the transaction stays open in the returned batch, so
    // each later write takes the companion's lock again. Null means that no transaction was begun.
    LOCK(companion.m_wallet_mutex);
    auto batch{std::make_unique<WalletBatch>(companion.GetDatabase())};
    if (!batch->TxnBegin()) return nullptr;
    return batch;
}

// Copies an address-book entry into a companion, records included.
bool CopyAddressBookEntry(CWallet& companion, WalletBatch& batch, const CTxDestination& dest,
                          const AddressBookEntry& entry)
{
    LOCK(companion.m_wallet_mutex);
    // An entry already held for this destination is replaced, not merged. Memory is changed before
    // the records are written, so after a false return the companion must be discarded.
    companion.m_address_book[dest] = entry;
    const std::string address{EncodeDestination(dest)};
    // Only the parts an entry has are written: one with a label and no purpose gives a name record
    // alone. The first failed write ends the copy, and the records before it remain part of the
    // companion's open transaction.
    if (entry.m_purpose && !batch.WritePurpose(address, PurposeToString(*entry.m_purpose))) return false;
    if (entry.m_label && !batch.WriteName(address, *entry.m_label)) return false;
    for (const auto& [id, request] : entry.m_receive_requests) {
        if (!batch.WriteAddressReceiveRequest(dest, id, request)) return false;
    }
    return !entry.m_previously_spent || batch.WriteAddressPreviouslySpent(dest, true);
}

} // namespace

void SetMigrationRemoveFn(MigrationRemoveFn fn)
{
    // An empty function restores the plain fs::remove.
    LOCK(g_remove_fn_mutex);
    g_remove_fn = std::move(fn);
}

// Installs the converted descriptors in place of the legacy manager and shares transactions and
// address book out among this wallet and its companions. Writes to this wallet go through batch,
// whose transaction the caller owns. Changes in memory are not undone on an error, so a wallet
// that gets one back must be thrown away, as MigrateLegacyToDescriptor does.
util::Result<void> CWallet::ApplyMigrationData(WalletBatch& batch, MigrationData& data)
{
    LegacyDataSPKM* legacy_spkm{FindLegacyDataSPKM()};
    if (!legacy_spkm) return util::Error{InternalError("Error: Legacy wallet data missing")};

    // False means that this wallet keeps nothing of its own: no new descriptors are set up, and
    // the checks at the end demand that every address-book entry and transaction was handed on.
    const bool has_spendable_material{!data.descriptor_managers.empty() || data.master_key.key.IsValid()};

    // Gathered while the legacy manager still exists. These destinations are the only ones whose
    // receiving entries may be dropped without any companion claiming them; scripts that have no
    // destination are skipped.
    std::set<CTxDestination> not_migrated_dests;
    for (const CScript& script : legacy_spkm->CollectUnownedWatchScripts()) {
        CTxDestination dest;
        if (ExtractDestination(script, dest)) not_migrated_dests.insert(dest);
    }

    for (std::unique_ptr<DescriptorScriptPubKeyMan>& desc_spkm : data.descriptor_managers) {
        // The ID is taken before the pointer is moved into the wallet, after which desc_spkm is
        // null.
        const uint256 id{desc_spkm->GetID()};
        if (m_spk_managers.contains(id)) {
            return util::Error{_("Error: Duplicate descriptors created during migration. Your wallet may be corrupted.")};
        }
        StoreScriptPubKeyMan(id, std::move(desc_spkm));
    }

    // Must come before the manager is erased, since it is the manager that deletes its records.
    // The deletion goes through batch and so falls with the transaction if a later step fails.
    if (!legacy_spkm->DeleteRecords(batch)) return util::Error{_("Error: cannot remove legacy wallet records")};

    // The legacy manager goes here; nothing may use legacy_spkm after this.
    m_external_spk_managers.clear();
    m_internal_spk_managers.clear();
    m_spk_managers.erase(legacy_spkm->GetID());
    legacy_spkm = nullptr;

    // Written through batch, so the descriptor flag and the removal of the legacy records reach
    // the disk together or not at all.
    SetWalletFlagWithDB(batch, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);

    // A valid master key is carried on; otherwise a wallet that has converted managers, for
    // example from loose keys only, gets descriptors from a seed. With neither, or with private
    // keys disabled, nothing is added here.
    if (has_spendable_material && !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        if (data.master_key.key.IsValid()) {
            SetupDescriptorsFromMasterKey(batch, data.master_key);
        } else {
            SetupDescriptorsFromSeed(batch);
        }
    }

    // Read once and written to each companion, so that they stand at the same block as this
    // wallet.
    CBlockLocator best_block;
    if (!batch.ReadBestBlock(best_block)) return util::Error{_("Error: Unable to read wallet's best block locator record")};

    // The managers have just been replaced, so ownership of outputs is recorded afresh for every
    // transaction. This has to precede the loop below, which asks IsMine and SpendsFromWallet to
    // decide where each transaction goes.
    m_owned_outputs.clear();
    for (const auto& [txid, wtx] : mapWallet) RecordOwnedOutputs(wtx);

    // Stays open until the commits near the end. A return before them leaves the companion's
    // writes uncommitted.
    std::unique_ptr<WalletBatch> watchonly_batch;
    if (data.watchonly_wallet) {
        watchonly_batch = BeginCompanionBatch(*data.watchonly_wallet);
        if (!watchonly_batch) {
            return util::Error{tinyformat::format(_("Error: database transaction cannot be executed for wallet %s"),
                                                  data.watchonly_wallet->GetName())};
        }
        // Taken only after BeginCompanionBatch has released its own lock on the same mutex. The
        // next order position is set in memory and on disk alike, so that transactions added later
        // sort behind the copied ones.
        LOCK(data.watchonly_wallet->m_wallet_mutex);
        data.watchonly_wallet->m_order_pos_next = m_order_pos_next;
        if (!watchonly_batch->WriteOrderPosNext(m_order_pos_next)) {
            return util::Error{_("Error: Unable to write watchonly wallet order position record")};
        }
        if (!watchonly_batch->WriteBestBlock(best_block)) {
            return util::Error{_("Error: Unable to write watchonly wallet best block locator record")};
        }
    }
    // This companion gets no order position because the transaction loop below copies into the
    // watch-only wallet alone.
    std::unique_ptr<WalletBatch> solvables_batch;
    if (data.solvables_wallet) {
        solvables_batch = BeginCompanionBatch(*data.solvables_wallet);
        if (!solvables_batch) {
            return util::Error{tinyformat::format(_("Error: database transaction cannot be executed for wallet %s"),
                                                  data.solvables_wallet->GetName())};
        }
        if (!solvables_batch->WriteBestBlock(best_block)) {
            return util::Error{_("Error: Unable to write solvable wallet best block locator record")};
        }
    }

    // Filled in the loop and acted on after it, because the loop is still walking this wallet's
    // transactions.
    std::vector<Txid> txids_to_remove;
    for (const auto& [order_pos, wtx_ptr] : m_tx_order) {
        const CWalletTx& wtx{*wtx_ptr};
        // There are four outcomes. Claimed by both wallets: copied and kept. By the watch-only
        // wallet alone: copied and listed for removal. By this wallet alone: left as it is. By
        // neither: the migration fails.
        const bool is_own{IsMine(*wtx.tx) || SpendsFromWallet(*wtx.tx)};
        if (data.watchonly_wallet) {
            CWallet& watchonly{*data.watchonly_wallet};
            LOCK(watchonly.m_wallet_mutex);
            if (watchonly.IsMine(*wtx.tx) || watchonly.SpendsFromWallet(*wtx.tx)) {
                const Txid txid{wtx.GetHash()};
                if (!watchonly.InsertLoadedTx(txid, CopyFromRecord(wtx))) {
                    return util::Error{tinyformat::format(_("Error: Could not add watchonly tx %s to watchonly wallet"),
                                                          txid.GetHex())};
                }
                // The copy is fetched back because the record to be written is the companion's
                // own, not this wallet's.
                const CWalletTx* copy{watchonly.GetWalletTx(txid)};
                if (!copy) return util::Error{InternalError("Error: The copied transaction is not in the watchonly wallet")};
                // A copy that is not on disk would vanish with the next load.
                if (!watchonly_batch->WriteTx(*copy)) {
                    return util::Error{tinyformat::format(_("Error: Could not write watchonly tx %s to watchonly wallet"),
                                                          txid.GetHex())};
                }
                if (!is_own) txids_to_remove.push_back(txid);
                // The companion's claim is enough, so the ownership check below must be skipped;
                // otherwise each purely watch-only transaction would end the migration.
                continue;
            }
        }
        // A transaction that no wallet claims is an error and is not dropped, so no history
        // disappears unnoticed. Without a watch-only companion, every transaction must belong to
        // this wallet.
        if (!is_own) {
            return util::Error{tinyformat::format(
                _("Error: Transaction %s in wallet cannot be identified to belong to migrated wallets"),
                wtx.GetHash().GetHex())};
        }
    }

    if (!txids_to_remove.empty()) {
        if (util::Result<void> removed{RemoveWalletTxs(batch, txids_to_remove)}; !removed) {
            return util::Error{_("Error: Could not delete watchonly transactions. ") + util::ErrorString(removed)};
        }
    }

    // The order matters: an entry that must move goes to the first companion that owns it, so the
    // watch-only wallet comes before the solvable one. The pointers are borrowed from data and
    // from the two batches above.
    const std::vector<std::pair<CWallet*, WalletBatch*>> companions{[&] {
        std::vector<std::pair<CWallet*, WalletBatch*>> list;
        if (data.watchonly_wallet) list.emplace_back(data.watchonly_wallet.get(), watchonly_batch.get());
        if (data.solvables_wallet) list.emplace_back(data.solvables_wallet.get(), solvables_batch.get());
        return list;
    }()};
    std::vector<CTxDestination> dests_to_remove;
    for (const auto& [dest, entry] : m_address_book) {
        // Only receiving addresses this wallet no longer owns move away. Everything else, such as
        // a sending contact or an entry without a purpose, is copied to each companion and also
        // stays here: with two companions, one contact ends up in three wallets.
        const bool must_transfer{entry.m_purpose == AddressPurpose::RECEIVE && !IsMine(dest)};
        bool taken{false};
        for (const auto& [companion, companion_batch] : companions) {
            if (must_transfer) {
                LOCK(companion->m_wallet_mutex);
                if (!companion->IsMine(dest)) continue;
            }
            if (!CopyAddressBookEntry(*companion, *companion_batch, dest, entry)) {
                return util::Error{tinyformat::format(_("Error: Unable to write address book data to wallet %s"),
                                                      companion->GetName())};
            }
            if (must_transfer) {
                taken = true;
                break;
            }
        }
        if (!must_transfer) continue;
        // An entry nobody claims is accepted only if its script was among those collected at the
        // start. It is then removed without a copy.
        if (!taken && !not_migrated_dests.contains(dest)) {
            return util::Error{_("Error: Address book data in wallet cannot be identified to belong to migrated wallets")};
        }
        // Deleted after the loop, since erasing from m_address_book here would disturb the
        // iteration over it.
        dests_to_remove.push_back(dest);
    }

    // Commits come only after all copying has succeeded. A commit cannot be taken back: if the
    // second companion fails, or this wallet's own transaction does later, the caller gets rid of
    // the first by deleting its files.
    for (const auto& [companion, companion_batch] : companions) {
        LOCK(companion->m_wallet_mutex);
        if (!companion_batch->TxnCommit()) {
            return util::Error{tinyformat::format(_("Error: Unable to write data to disk for wallet %s"),
                                                  companion->GetName())};
        }
    }

    for (const CTxDestination& dest : dests_to_remove) {
        if (!DelAddressBookWithDB(batch, dest)) return util::Error{_("Error: Unable to remove watchonly address book data")};
    }

    // Removals inside the transaction leave memory only when it commits.
    if (!has_spendable_material) {
        // The sizes are compared because removed entries may still be in memory at this point.
        // With 5 entries and 5 listed for removal the check passes; with only 4 listed, one entry
        // would be stranded in a wallet that keeps nothing.
        if (m_address_book.size() > dests_to_remove.size()) {
            return util::Error{_("Error: Not all address book records were migrated")};
        }
        // The same count for transactions: one that this wallet claims is not listed for removal
        // and so fails the migration here.
        if (mapWallet.size() > txids_to_remove.size()) {
            return util::Error{_("Error: Not all transaction records were migrated")};
        }
    }
    return {};
}

// Computes the conversion, makes the companions it calls for and then applies everything inside
// one transaction. On false, or on an exception from AddCompanionDescriptors, companions already
// made are left in res for the caller to clean up.
bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& res)
{
    std::optional<MigrationData> data{wallet.GetDescriptorsForLegacy(error)};
    if (!data) return false;
    for (const bilingual_str& warning : data->warnings) wallet.WalletLogPrintf("%s\n", warning.original);
    res.warnings = data->warnings;

    WalletContext empty_context;
    empty_context.args = context.args;
    if (!data->watchonly_descriptors.empty()) {
        wallet.WalletLogPrintf("Making a new watchonly wallet containing the watched scripts\n");
        data->watchonly_wallet = CreateCompanion(wallet, empty_context, "_watchonly", error);
        if (!data->watchonly_wallet) return false;
        // Stored before the descriptors are added, because that step can throw and the caller can
        // delete only the companions it finds in res.
        res.watchonly_wallet = data->watchonly_wallet;
        AddCompanionDescriptors(*data->watchonly_wallet, data->watchonly_descriptors);
    }
    if (!data->solvable_descriptors.empty()) {
        wallet.WalletLogPrintf("Making a new watchonly wallet containing the unwatched solvable scripts\n");
        data->solvables_wallet = CreateCompanion(wallet, empty_context, "_solvables", error);
        if (!data->solvables_wallet) return false;
        res.solvables_wallet = data->solvables_wallet;
        AddCompanionDescriptors(*data->solvables_wallet, data->solvable_descriptors);
    }

    bilingual_str step_error;
    const bool applied{RunWithinTxn(wallet.GetDatabase(), "apply migration process", [&](WalletBatch& batch) {
        return ApplyMigrationStep(batch, wallet, *data, step_error);
    })};
    if (!applied) {
        // An empty step_error means that the step itself reported nothing, so it was the
        // transaction around it that failed and a general text is used.
        error = step_error.original.empty() ? _("Error: Unable to write the migration to the wallet database") : step_error;
    }
    return applied;
}

util::Result<MigrationResult> MigrateWalletByName(const std::string& wallet_name, const SecureString& passphrase,
                                                  WalletContext& context)
{
    // Checked first, so that a wallet already in use is neither opened a second time nor looked
    // for on disk.
    if (const std::shared_ptr<CWallet> loaded{FindLoadedWallet(context, wallet_name)}) {
        // Legacy wallets cannot be loaded.
        if (!loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            return util::Error{InternalError("Error: A loaded wallet is not a descriptor wallet")};
        }
        return util::Error{AlreadyDescriptor()};
    }
    const util::Result<fs::path> wallet_path{ResolveWalletPath(*context.args, wallet_name)};
    if (!wallet_path) return util::Error{util::ErrorString(wallet_path)};
    std::error_code ec;
    if (!fs::exists(*wallet_path, ec)) return util::Error{_("Error: Wallet does not exist")};
    if (!IsBDBFile(BDBDataFilePath(*wallet_path))) return util::Error{AlreadyDescriptor()};

    // Nothing outside this call learns of the legacy wallet.
    WalletContext empty_context;
    empty_context.args = context.args;
    DatabaseOptions options;
    options.must_exist = true;
    // The read-only format keeps the legacy file unchanged: its batch drops writes and reports
    // them as done, and refuses erasures and transactions.
    options.required_format = WalletDatabaseFormat::BDB_RO;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(*context.args, wallet_name, options, status, error)};
    if (!database) return util::Error{Untranslated("Wallet file verification failed.") + Untranslated(" ") + error};

    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> local_wallet{
        CWallet::LoadExistingWallet(empty_context, wallet_name, std::move(database), error, warnings)};
    if (!local_wallet) return util::Error{Untranslated("Wallet loading failed.") + Untranslated(" ") + error};

    // Ownership is passed on whole. MigrateLegacyToDescriptor checks for a sole reference before
    // it reloads or discards the wallet, and a copy kept here would make that check fail.
    return MigrateLegacyToDescriptor(std::move(local_wallet), passphrase, context);
}

// Up to the switch to the new database, a failure simply returns its error. Once that switch has
// succeeded, failures are recorded in success and error and fall through to the cleanup at the
// end, because by then there are files to delete and perhaps a backup to restore.
util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet,
                                                        const SecureString& passphrase, WalletContext& context)
{
    MigrationResult res;
    bilingual_str error;
    if (local_wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return util::Error{AlreadyDescriptor()};
    const std::string wallet_name{local_wallet->GetName()};
    // Read before the switch to SQLite, after which the wallet's database names another file. The
    // failure path uses this path to tell whether the legacy file is still there.
    const fs::path legacy_file{fs::PathFromUtf8(local_wallet->GetDatabase().Filename())};

    const fs::path wallet_dir{ResolveWalletDir(*context.args)};
    std::error_code ec;
    const fs::path wallet_path{AbsPathJoin(wallet_dir, fs::PathFromUtf8(wallet_name))};
    // Reduces a name with directories or links to its last real component. Where no links are
    // involved, "a/../old" at time 1700000000 gives "old_1700000000.legacy.bak", placed directly
    // in the wallet directory.
    const std::string prefix{wallet_name.empty() ? std::string{"default_wallet"}
                                                 : fs::PathToUtf8(fs::weakly_canonical(wallet_path, ec).filename())};
    const fs::path backup_path{wallet_dir / fs::PathFromUtf8(tinyformat::format("%s_%d.legacy.bak", prefix, GetTime()))};
    if (!local_wallet->BackupWallet(fs::PathToUtf8(backup_path))) {
        return util::Error{_("Error: Unable to make a backup of your wallet")};
    }
    res.backup_path = backup_path;

    if (local_wallet->HasMasterKeys() && local_wallet->IsLocked()) {
        bool unlocked{false};
        try {
            unlocked = local_wallet->Unlock(passphrase);
        } catch (const std::runtime_error& e) {
            // Some keys decrypt and others do not: the file is damaged.
            return util::Error{Untranslated(e.what())};
        }
        if (!unlocked) {
            // A passphrase may contain a zero byte, and find then gives its position: for "pass",
            // a zero byte and "word" it is 4, and the second message suggests trying "pass" alone.
            if (passphrase.find('\0') == std::string::npos) {
                return util::Error{
                    _("Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.")};
            }
            return util::Error{_("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The "
                                 "passphrase contains a null character (ie - a zero byte). If this passphrase was set "
                                 "with a version of this software prior to 25.0, please try again with only the "
                                 "characters up to — but not including — the first null character.")};
        }
    }

    // Sets, because the same wallet can be collected more than once, and each path should be
    // removed and reported once.
    std::set<fs::path> files_to_remove;
    std::set<fs::path> dirs_to_remove;
    // Has to run while a wallet object still exists, because the paths are taken from it. Each
    // place below that releases a wallet the cleanup may need to delete collects it first.
    const auto collect{[&](const CWallet& w) {
        CollectWalletFilesForCleanup(w, files_to_remove, wallet_name, dirs_to_remove);
    }};
    // Companions moved to their own names and directories, released until
    // their reload.
    std::vector<std::tuple<std::string, std::shared_ptr<CWallet>*, fs::path>> moved_companions;

    bool success{false};
    bool empty_local_wallet{false};
    {
        LOCK(local_wallet->m_wallet_mutex);
        if (!local_wallet->MigrateToSQLite(*context.args, error)) return util::Error{error};
        try {
            const bool has_legacy_records{
                HasLegacyRecords(local_wallet.get(), *local_wallet->GetDatabase().MakeBatch())};
            if (has_legacy_records) {
                success = DoMigration(*local_wallet, context, error, res);
                // With no manager left, everything has gone to the companions. This wallet is then
                // not put in place under its name, and its files are deleted below.
                empty_local_wallet = local_wallet->CollectAllScriptPubKeyMans().empty();
            } else {
                // With no legacy records there is nothing to convert, so the flag alone makes this
                // a descriptor wallet.
                local_wallet->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
                success = true;
            }
            // The conversion has committed in the new database, still at its
            // temporary path, and in the companions at theirs: only now do
            // they take their names, and then the legacy file goes.
            for (std::shared_ptr<CWallet>* companion : {&res.watchonly_wallet, &res.solvables_wallet}) {
                // A failed conversion moves nothing, and a companion that was not needed has an
                // empty slot.
                if (!success || !*companion) continue;
                const std::string name{(*companion)->GetName()};
                // Records the temporary paths before the wallet is released; the final ones follow
                // after the move. Both are needed, since a failure can strike on either side of
                // the rename.
                collect(**companion);
                fs::path final_dir;
                success = MoveCompanionIntoPlace(*companion, *context.args, final_dir, error);
                if (!success) break;
                // Added only once the move has succeeded. If it was refused because something
                // stood at the name, that path is not the migration's and must not be deleted by
                // the cleanup.
                files_to_remove.insert(SQLiteDataFilePath(final_dir));
                files_to_remove.insert(SQLiteDataFilePath(final_dir) + "-journal");
                files_to_remove.insert(final_dir / UNFINISHED_MARKER);
                dirs_to_remove.insert(final_dir);
                moved_companions.emplace_back(name, companion, final_dir);
            }
            // The second argument is false when this wallet ended up empty, so that it takes no
            // place of its own.
            if (success) success = local_wallet->FinishSQLiteMove(*context.args, !empty_local_wallet, error);
            if (success) {
                // Committed: the companions are wallets like any other now.
                for (const auto& [name, companion, dir] : moved_companions) {
                    std::error_code marker_ec;
                    fs::remove(dir / UNFINISHED_MARKER, marker_ec);
                    if (marker_ec) {
                        LogWarning("Unable to remove %s: %s\n", SanitizeString(fs::PathToUtf8(dir / UNFINISHED_MARKER)),
                                   marker_ec.message());
                    }
                    CommitDirectory(dir);
                }
            }
        } catch (const std::exception& e) {
            // A refusal thrown on the way must still clean up and restore.
            error = Untranslated(e.what());
            // Overrides a success from an earlier step, for example when the conversion committed
            // but moving a companion threw.
            success = false;
        }
    }

    // Done on both outcomes and before the wallet can be released below, so that a failed reload
    // still knows which files to delete.
    collect(*local_wallet);

    if (success) {
        if (empty_local_wallet) {
            // The list is copied first and the wallet released next, so that the database is
            // closed when its files are deleted.
            const std::vector<fs::path> files{local_wallet->GetDatabase().Files()};
            local_wallet.reset();
            for (const fs::path& file : files) fs::remove(file, ec);
        }
        LogInfo("Loading new wallets after migration...\n");

        std::vector<std::string> companion_names;
        // to_reload, when set, is released first; a companion already was.
        const auto reload{[&](const std::string& name, std::shared_ptr<CWallet>& to_reload, bool is_companion) {
            if (to_reload) {
                collect(*to_reload);
                // LoadWallet opens the same file again, so the old object must be the last one
                // holding it. With another reference left, the reset would not close the database.
                if (to_reload.use_count() != 1) {
                    error = InternalError("Error: A migrated wallet is still in use before its reload");
                    return false;
                }
                to_reload.reset();
            }
            DatabaseOptions options;
            options.must_exist = true;
            ApplyDatabaseArgs(*context.args, options);
            DatabaseStatus status;
            bilingual_str load_error;
            std::vector<bilingual_str> load_warnings;
            // The start-up setting is left untouched at this point; companions are entered in it
            // only after every reload has succeeded.
            to_reload = LoadWallet(context, name, /*load_on_start=*/std::nullopt, options, status, load_error, load_warnings);
            if (!to_reload) {
                LogError("Failed to load wallet '%s' after migration. Rolling back migration to preserve consistency. "
                         "Error cause: %s\n",
                         SanitizeString(name), load_error.original);
                error = load_error;
                return false;
            }
            if (is_companion) companion_names.push_back(name);
            // The first wallet reloaded becomes the main result. If this wallet was empty and both
            // companions exist, the watch-only one moves to res.wallet, its own slot becomes null,
            // and only solvables_wallet stays set beside it.
            if (!res.wallet) {
                res.wallet_name = name;
                res.wallet = std::move(to_reload);
            }
            return true;
        }};
        if (local_wallet) success = reload(wallet_name, local_wallet, false);
        for (const auto& [name, companion, dir] : moved_companions) {
            // The first failure stops further reloads. Companions not yet reloaded have empty
            // slots then, and are deleted through the paths collected during their move.
            if (success) success = reload(name, *companion, true);
        }
        if (success) {
            // Only now: a failed migration must leave no companion in the setting.
            std::vector<bilingual_str> setting_warnings;
            for (const std::string& name : companion_names) {
                UpdateLoadOnStartSetting(*Assert(context.chain), name, /*load_on_start=*/true, setting_warnings);
            }
            return res;
        }
    }

    // Failure: every wallet of this migration goes, then the backup returns.
    std::vector<std::shared_ptr<CWallet>> created;
    // The references are moved out, not copied, so that created holds the only one to each wallet.
    // The use count tested below depends on this.
    for (std::shared_ptr<CWallet>* w : {&res.wallet, &local_wallet, &res.watchonly_wallet, &res.solvables_wallet}) {
        if (*w) created.push_back(std::move(*w));
    }
    // All paths are gathered before the first wallet is released, because a released wallet can no
    // longer name its files.
    for (std::shared_ptr<CWallet>& w : created) collect(*w);
    for (std::shared_ptr<CWallet>& w : created) {
        // A wallet that was reloaded is known to the context and must be taken out of it before
        // its release can be awaited. One that never got there only has to drop its last
        // reference. If either fails, the function returns before deleting files that may still be
        // open.
        if (IsInContext(context, w)) {
            if (!RemoveWalletNoWarnings(context, w, /*load_on_start=*/false)) {
                error += _("\nUnable to cleanup failed migration");
                return util::Error{error};
            }
            WaitForWalletRelease(std::move(w));
        } else {
            if (w.use_count() != 1) {
                error += InternalError("\nA wallet of the failed migration is still in use");
                error += _("\nUnable to cleanup failed migration");
                return util::Error{error};
            }
            w.reset();
        }
    }

    // A legacy file still in place was never written: it is the wallet as it
    // was, and a restore over it would only fail. Otherwise whatever stands
    // at the wallet's path goes, so that the backup can take its place.
    const bool legacy_in_place{IsBDBFile(legacy_file)};
    if (!legacy_in_place) {
        const fs::path new_file{SQLiteDataFilePath(wallet_path)};
        files_to_remove.insert(new_file);
        files_to_remove.insert(new_file + "-journal");
    }

    // Every removal is tried; what failed is reported beside the restore's outcome.
    bilingual_str cleanup_errors;
    // Files go before directories, since a directory can be removed only when empty. A path that
    // no longer exists is no error to fs::remove, so temporary paths already renamed away pass
    // without a message.
    for (const fs::path& file : files_to_remove) {
        std::error_code remove_ec;
        RemovePath(file, remove_ec);
        if (remove_ec) {
            cleanup_errors += Untranslated(
                tinyformat::format("\nUnable to remove %s: %s", fs::PathToUtf8(file), remove_ec.message()));
        }
    }
    for (const fs::path& dir : dirs_to_remove) {
        std::error_code remove_ec;
        RemovePath(dir, remove_ec);
        if (remove_ec) {
            cleanup_errors += Untranslated(tinyformat::format("\nUnable to remove the directory %s: %s",
                                                              fs::PathToUtf8(dir), remove_ec.message()));
        }
    }
    if (!cleanup_errors.original.empty()) error += _("\nUnable to cleanup failed migration") + cleanup_errors;

    // The legacy wallet stands as it was, so there is nothing to restore. The backup file is kept
    // all the same.
    if (legacy_in_place) return util::Error{error};

    DatabaseStatus status;
    bilingual_str restore_error;
    std::vector<bilingual_str> warnings;
    // Loading is turned off, because a legacy wallet is only to be put back on disk. The unnamed
    // wallet has to be allowed here, as its name is empty.
    const std::shared_ptr<CWallet> restored{RestoreWallet(context, backup_path, wallet_name, /*load_on_start=*/std::nullopt,
                                                          status, restore_error, warnings,
                                                          /*load_after_restore=*/false, /*allow_unnamed=*/true)};
    if (restored) error += InternalError("\nThe restored wallet was loaded");
    // A null result is the normal outcome when nothing is loaded, so only the error text tells
    // whether the restore failed.
    if (!restore_error.original.empty()) {
        error += restore_error + _("\nUnable to restore backup of wallet.");
    }
    // An error even when the restore succeeded: the caller asked for a migration, and the text
    // says why there was none.
    return util::Error{error};
}

} // namespace wallet
