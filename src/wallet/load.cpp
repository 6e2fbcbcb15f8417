// Wallet names to paths and databases; creating, loading and restoring
// wallets into a context; the wallet services those need (key pool, address
// book, new destinations, descriptors); verifying, loading, starting and
// unloading the node's wallets at start-up and shutdown.
#include <wallet/wallet.h>

#include <clientversion.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <logging.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

using namespace std::chrono_literals;

// The order in which availability is asked of the output types.
constexpr OutputType ADDRESS_TYPES[]{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                     OutputType::BECH32M};

// The directory as the invalid-path message shows it: in double quotes, an
// ampersand before every double quote or ampersand inside.
std::string QuoteDir(const std::string& text)
{
    // An empty path comes back as two double quotes, and a&b comes back as "a&&b". Doubling the
    // ampersand keeps an escaped quote apart from an ampersand that was in the path.
    std::string quoted{"\""};
    for (const char c : text) {
        if (c == '"' || c == '&') quoted += '&';
        quoted += c;
    }
    return quoted + "\"";
}

// Runs its function when it goes unless released first.
class ScopeGuard
{
public:
    // The function runs in the destructor, so what it captures by reference must be declared
    // before the guard. Guards in one scope fire in reverse order of declaration, which
    // CreateWallet relies on.
    explicit ScopeGuard(std::function<void()> fn) : m_fn{std::move(fn)} {}
    // A destructor is noexcept by default, so a function that throws here ends the process.
    ~ScopeGuard()
    {
        if (m_fn) m_fn();
    }
    // Two copies would each run the function, so a guard stays in the scope that made it.
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    // An emptied std::function tests false, which turns the destructor into a no-op. Releasing
    // twice does no harm.
    void Release() { m_fn = nullptr; }

private:
    std::function<void()> m_fn;
};

// Announced first, then listed, then finished, then recorded for start-up.
void RegisterLoadedWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                          std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    AnnounceAndAddWallet(context, wallet);
    wallet->FinishLoading();
    // An empty load_on_start passes through as it is: the caller expressed no wish about start-up,
    // which differs from false.
    UpdateLoadOnStartSetting(*Assert(context.chain), wallet->GetName(), load_on_start, warnings);
}

// Puts a line break between entries and none at the ends: "a" and "b" give "a\nb", one warning
// stays as it is, and an empty list gives an empty string.
bilingual_str JoinWarnings(const std::vector<bilingual_str>& warnings)
{
    bilingual_str joined;
    for (size_t i{0}; i < warnings.size(); ++i) {
        if (i > 0) joined += Untranslated("\n");
        joined += warnings[i];
    }
    return joined;
}

constexpr const char* INVALID_WALLET_SETTING{
    "Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string value, while '-nowallet' "
    "accepts only '1' to disable all wallets"};

} // namespace

// The switch has no default, so a compiler can warn when a new purpose lacks its case. The assert
// is reached by a value outside the enumerators handled here.
std::string PurposeToString(AddressPurpose purpose)
{
    switch (purpose) {
    case AddressPurpose::RECEIVE: return "receive";
    case AddressPurpose::SEND: return "send";
    case AddressPurpose::REFUND: return "refund";
    }
    assert(false);
}

// --- names, paths and databases ---------------------------------------------

util::Result<fs::path> ResolveWalletPath(const ArgsManager& args, const std::string& name)
{
    const fs::path wallet_dir{ResolveWalletDir(args)};
    // Shared by both refusals, so a name with a zero byte and a path of the wrong kind give the
    // same message. It captures by reference and is called within this function only.
    const auto invalid{[&] {
        return util::Error{Untranslated(tinyformat::format(
            "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and "
            "database/log.?????????? files can be stored, a location where such a directory could be created, or "
            "(for backwards compatibility) the name of an existing data file in -walletdir (%s)",
            name, QuoteDir(fs::PathToUtf8(wallet_dir))))};
    }};
    // The system reads a path up to its first zero byte: such a name would
    // open another path than the one the wallet is known by.
    if (name.find('\0') != std::string::npos) return invalid();
    const fs::path name_path{fs::PathFromUtf8(name)};
    const fs::path wallet_path{AbsPathJoin(wallet_dir, name_path)};
    std::error_code ec;
    // symlink_status looks at the link itself, so a link is judged by the separate test below.
    // When the query fails, the type matches none of the accepted kinds and the path is refused.
    const fs::file_type type{fs::symlink_status(wallet_path, ec).type()};
    // Four cases pass: nothing there yet, a directory, a link to a directory, and a regular file
    // given by bare name. The last test compares the name with its own final component: old.dat
    // equals it and passes, while sub/old.dat has the final component old.dat and is refused.
    if (type == fs::file_type::not_found || type == fs::file_type::directory ||
        (type == fs::file_type::symlink && fs::is_directory(wallet_path, ec)) ||
        (type == fs::file_type::regular && name_path.filename() == name_path)) {
        return wallet_path;
    }
    return invalid();
}

// Resolves the name first and hands over to MakeDatabase only with an accepted path. A refused
// name returns null with BAD_PATH and the resolver's message; otherwise status and error are
// whatever MakeDatabase reports.
std::unique_ptr<WalletDatabase> OpenWalletDatabase(const ArgsManager& args, const std::string& name,
                                                   const DatabaseOptions& options, DatabaseStatus& status,
                                                   bilingual_str& error)
{
    const util::Result<fs::path> path{ResolveWalletPath(args, name)};
    if (!path) {
        error = util::ErrorString(path);
        status = DatabaseStatus::BAD_PATH;
        return nullptr;
    }
    return MakeDatabase(*path, options, status, error);
}

// --- wallet services ---------------------------------------------------------

void CWallet::LogStats() const
{
    // Held across the three lines, so the counts describe one state of the wallet. GetKeyPoolSize
    // takes no lock of its own.
    LOCK(m_wallet_mutex);
    WalletLogPrintf("setKeyPool.size() = %u\n", GetKeyPoolSize());
    WalletLogPrintf("mapWallet.size() = %u\n", mapWallet.size());
    WalletLogPrintf("m_address_book.size() = %u\n", m_address_book.size());
}

// Asks each active manager in turn and goes on after a failure, so one manager that cannot top up
// does not keep the others from doing so. The result is true only if all succeeded, which includes
// having no active manager.
bool CWallet::TopUpKeyPool(unsigned int size)
{
    LOCK(m_wallet_mutex);
    bool ok{true};
    for (ScriptPubKeyMan* spkm : CollectActiveScriptPubKeyMans()) {
        if (!spkm->TopUp(size)) ok = false;
    }
    return ok;
}

// Sums over the active managers, external and internal alike. It takes no lock itself, so the
// caller should hold the wallet lock as LogStats does.
unsigned int CWallet::GetKeyPoolSize() const
{
    unsigned int count{0};
    for (const ScriptPubKeyMan* spkm : CollectActiveScriptPubKeyMans()) count += spkm->GetKeyPoolSize();
    return count;
}

// Counts the external managers only, which leaves the pools used for change out of the sum. No
// lock is taken here.
unsigned int CWallet::GetExternalKeyPoolSize() const
{
    unsigned int count{0};
    for (const auto& [_, spkm] : m_external_spk_managers) {
        // An output type may be present in the map with a null manager; it adds nothing.
        if (spkm) count += spkm->GetKeyPoolSize();
    }
    return count;
}

bool CWallet::IsHDEnabled() const
{
    // The GUI asks from its own thread while an import may switch managers.
    LOCK(m_wallet_mutex);
    const std::set<ScriptPubKeyMan*> active{CollectActiveScriptPubKeyMans()};
    // Without this the loop would have nothing to refuse and a wallet with no active manager would
    // report true.
    if (active.empty()) return false;
    for (const ScriptPubKeyMan* spkm : active) {
        if (!spkm->IsHDEnabled()) return false;
    }
    return true;
}

// One output type that can serve is enough, so the loop stops at the first. A type without an
// active manager for the requested side is passed over.
bool CWallet::CanGetAddresses(bool internal) const
{
    LOCK(m_wallet_mutex);
    if (m_spk_managers.empty()) return false;
    for (const OutputType type : ADDRESS_TYPES) {
        const ScriptPubKeyMan* spkm{FindActiveScriptPubKeyMan(type, internal)};
        if (spkm && spkm->CanGetAddresses(internal)) return true;
    }
    return false;
}

util::Result<CTxDestination> CWallet::GetNewChangeDestination(OutputType type)
{
    // Held from the reservation to the keep, so no other holder of the lock can act between the
    // two steps.
    LOCK(m_wallet_mutex);
    ReservedAddress reservation{*this, type};
    util::Result<CTxDestination> dest{reservation.GetReservedDestination(/*internal=*/true)};
    // Keeping makes the reservation final and clears it, after which there is nothing left to hand
    // back. The destination in dest is a copy, so clearing the reservation does not touch it. On
    // failure nothing was reserved and the error goes to the caller.
    if (dest) reservation.KeepDestination();
    return dest;
}

// Picks the type in three stages: an explicit request or a legacy wallet default decides at once,
// then a type matching some recipient, then the wallet's preferred types. Matching makes change
// look like one of the payments.
OutputType CWallet::ChooseChangeType(const std::optional<OutputType>& change_type,
                                     const std::vector<CRecipient>& recipients) const
{
    // Returned without checking that a manager for it exists; a missing one shows up later, when
    // the destination is reserved.
    if (change_type) return *change_type;
    if (m_address_type == OutputType::LEGACY) return OutputType::LEGACY;

    bool any_taproot{false};
    bool any_wpkh{false};
    bool any_sh{false};
    bool any_pkh{false};
    // Each recipient can set one flag at most, as a destination holds one alternative. Together
    // the flags say which kinds occur, whatever their number or order.
    for (const CRecipient& recipient : recipients) {
        if (std::holds_alternative<WitnessV1Taproot>(recipient.dest)) any_taproot = true;
        if (std::holds_alternative<WitnessV0KeyHash>(recipient.dest)) any_wpkh = true;
        if (std::holds_alternative<ScriptHash>(recipient.dest)) any_sh = true;
        if (std::holds_alternative<PKHash>(recipient.dest)) any_pkh = true;
    }
    // Change comes from the internal side, so a type counts as available only if its internal
    // manager is active.
    const bool has_bech32m{FindActiveScriptPubKeyMan(OutputType::BECH32M, /*internal=*/true) != nullptr};
    const bool has_bech32{FindActiveScriptPubKeyMan(OutputType::BECH32, /*internal=*/true) != nullptr};
    const bool has_p2sh_segwit{FindActiveScriptPubKeyMan(OutputType::P2SH_SEGWIT, /*internal=*/true) != nullptr};
    const bool has_legacy{FindActiveScriptPubKeyMan(OutputType::LEGACY, /*internal=*/true) != nullptr};
    // The order settles mixed payments. With a PKHash and a Taproot recipient and all four
    // managers active, the result is BECH32M; with the PKHash recipient alone, it is LEGACY,
    // although BECH32M is available.
    if (has_bech32m && any_taproot) return OutputType::BECH32M;
    if (has_bech32 && any_wpkh) return OutputType::BECH32;
    if (has_p2sh_segwit && any_sh) return OutputType::P2SH_SEGWIT;
    if (has_legacy && any_pkh) return OutputType::LEGACY;
    // No recipient kind could be matched, for instance when paying a ScriptHash without an
    // internal P2SH_SEGWIT manager. BECH32M is then preferred over BECH32, and the wallet's
    // address type is left for when neither is active.
    if (has_bech32m) return OutputType::BECH32M;
    if (has_bech32) return OutputType::BECH32;
    return m_address_type;
}

// Reserves on the first successful call and returns the same destination on later calls until it
// is kept or returned. An m_index of -1 means nothing is reserved.
util::Result<CTxDestination> ReservedAddress::GetReservedDestination(bool internal)
{
    m_spkm = m_wallet->FindActiveScriptPubKeyMan(m_type, internal);
    if (!m_spkm) {
        return util::Error{tinyformat::format(_("Error: No %s addresses available."), FormatOutputType(m_type))};
    }
    if (m_index == -1) {
        // The manager fills a local index, which reaches the member only after success. A failed
        // call therefore leaves m_index at -1, and a later keep or return has nothing to act on.
        int64_t index{-1};
        util::Result<CTxDestination> dest{m_spkm->GetReservedDestination(m_type, internal, index)};
        if (!dest) return dest;
        m_index = index;
        m_dest = *dest;
        // Remembered because ReturnDestination must tell the manager which side the index came
        // from.
        m_internal = internal;
    }
    return m_dest;
}

// Does nothing at the manager when no reservation is open. The reset to -1 makes a second call, or
// a return after a keep, harmless.
void ReservedAddress::KeepDestination()
{
    if (m_index != -1) m_spkm->KeepDestination(m_index, m_type);
    m_index = -1;
    m_dest = CNoDestination{};
}

// The counterpart of KeepDestination: it hands the index back with its side and destination. The
// members are cleared after the manager has used them.
void ReservedAddress::ReturnDestination()
{
    if (m_index != -1) m_spkm->ReturnDestination(m_index, m_internal, m_dest);
    m_index = -1;
    m_dest = CNoDestination{};
}

// Draws from the external side and, under the same lock, enters the address in the address book
// for receiving. A failed draw leaves the address book alone and passes the manager's error on.
util::Result<CTxDestination> CWallet::GetNewDestination(OutputType type, const std::string& label)
{
    LOCK(m_wallet_mutex);
    ScriptPubKeyMan* spkm{FindActiveScriptPubKeyMan(type, /*internal=*/false)};
    if (!spkm) return util::Error{tinyformat::format(_("Error: No %s addresses available."), FormatOutputType(type))};
    util::Result<CTxDestination> dest{spkm->GetNewDestination(type)};
    if (dest) SetAddressBook(*dest, label, AddressPurpose::RECEIVE);
    return dest;
}

util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>> CWallet::AddWalletDescriptor(
    WalletDescriptor& desc, const FlatSigningProvider& signing_provider, const std::string& label, bool internal)
{
    // Throws for a wallet without descriptor support, before anything is locked or changed.
    CHECK_NONFATAL(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    LOCK(m_wallet_mutex);
    // The add writes in one transaction, and until it commits everything it
    // changed in memory is put back on the way out: a refusal, a failed
    // write or a throw leaves the wallet in memory as its file still has it.
    WalletBatch batch{GetDatabase()};
    // Throwing here needs no undoing: neither memory nor file has been changed, and the guard
    // below does not exist yet.
    if (!batch.TxnBegin()) throw std::runtime_error(std::string(__func__) + ": beginning a transaction failed");
    // Read before a new manager can lower it, so that the undo can put the old value back.
    const int64_t birth_time{m_wallet_birth_time};
    // Null means the descriptor is new to the wallet. From here on spkm names the manager being
    // worked on, and the undo reads it by reference.
    DescriptorScriptPubKeyMan* spkm{FindDescriptorScriptPubKeyMan(desc)};
    // The updated manager as it was; none for a new one.
    std::optional<DescriptorScriptPubKeyMan::Snapshot> before;
    // Each labelled destination's entry as it was, in the order labelled.
    std::vector<std::pair<CTxDestination, std::optional<AddressBookEntry>>> book_before;
    // Declared after the batch and the saved state it uses, so it runs while they are all still
    // alive. It is armed before the first change in memory, and each return or throw below goes
    // through it until Release.
    ScopeGuard undo{[&] {
        batch.TxnAbort();
        // Newest first, because a destination labelled twice is saved twice. If it had no entry at
        // first, the list holds none and then the first label; going backwards puts the label back
        // and then erases it, which is the original state.
        for (auto it{book_before.rbegin()}; it != book_before.rend(); ++it) {
            const auto& [dest, entry]{*it};
            if (entry) {
                m_address_book[dest] = *entry;
            } else {
                m_address_book.erase(dest);
            }
            // Listeners may already have heard of the new label, so they are told again: the old
            // label if there was one, otherwise a deletion.
            if (entry && entry->m_label) {
                NotifyAddressBookEntryChanged(dest, *entry->m_label, IsMine(dest),
                                              entry->m_purpose.value_or(AddressPurpose::RECEIVE), CT_UPDATED);
            } else {
                NotifyAddressBookEntryChanged(dest, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
            }
        }
        // Still null if building the new manager threw, in which case no manager, script or birth
        // time was changed.
        if (!spkm) return;
        // Takes the manager out of every script's list before its scripts are put right below.
        // Lists left empty are erased with their key, so no script stays in the cache without a
        // manager. The iterator comes from erase because the erased one is no longer valid.
        for (auto it{m_spkm_script_cache.begin()}; it != m_spkm_script_cache.end();) {
            std::erase(it->second, spkm);
            it = it->second.empty() ? m_spkm_script_cache.erase(it) : std::next(it);
        }
        // A snapshot marks an existing manager, which gets its old state and then its old scripts
        // back in the cache. Restoring must come first, since GetScriptPubKeys is to list the
        // scripts of the old state.
        if (before) {
            spkm->Restore(std::move(*before));
            for (const CScript& script : spkm->GetScriptPubKeys()) m_spkm_script_cache[script].push_back(spkm);
        } else {
            // A new manager is owned by this map, so erasing it destroys it. This has to follow
            // the cache clean-up, which would otherwise leave pointers to a dead manager.
            m_spk_managers.erase(spkm->GetID());
        }
        m_wallet_birth_time = birth_time;
        NotifyAddressAvailabilityChanged();
    }};
    if (spkm) {
        WalletLogPrintf("Update existing descriptor: %s\n", desc.descriptor->ToString());
        // Taken before the update, so a refused update can be undone even if it had already
        // changed something.
        before.emplace(spkm->TakeSnapshot());
        if (util::Result<void> updated{spkm->UpdateWalletDescriptor(desc)}; !updated) {
            return util::Error{util::ErrorString(updated)};
        }
    } else {
        auto new_spkm{std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_key_pool_target)};
        // The raw pointer stays good after ownership moves into the wallet, since the manager
        // itself does not move.
        spkm = new_spkm.get();
        // Read before the move: with both in one call, the order of evaluation could empty
        // new_spkm before its ID is taken.
        const uint256 id{new_spkm->GetID()};
        StoreScriptPubKeyMan(id, std::move(new_spkm));
        LowerBirthTime(spkm->GetTimeFirstKey());
    }
    // Keys go through the open batch, so they become durable together with the descriptor or not
    // at all.
    for (const auto& [key_id, key] : signing_provider.keys) spkm->AddDescriptorKey(batch, key, key.GetPubKey());
    // Uses the same batch for what it writes. It comes before the scripts are read below, which
    // for a descriptor without a range must exist by then.
    if (!spkm->TopUpWithDB(batch)) return util::Error{_("Could not top up scriptPubKeys")};
    // A descriptor without a range stands for a fixed set of scripts, so its label can be attached
    // to them now. A ranged one gets no address book entries here.
    if (!desc.descriptor->IsRange()) {
        const auto script_pub_keys{spkm->GetScriptPubKeys()};
        if (script_pub_keys.empty()) return util::Error{_("Could not generate scriptPubKeys (cache is empty)")};
        // Internal scripts are for change; an address book entry would list them as receiving
        // addresses.
        if (!internal) {
            for (const CScript& script : script_pub_keys) {
                CTxDestination dest;
                // A script that has no address form cannot be a key of the address book.
                if (!ExtractDestination(script, dest)) continue;
                const auto entry{m_address_book.find(dest)};
                // The old entry is copied before the label is written; no value means the
                // destination was absent, which tells the undo to erase it.
                book_before.emplace_back(dest, entry == m_address_book.end() ? std::nullopt
                                                                             : std::optional{entry->second});
                if (!SetAddressBookWithDB(batch, dest, label, AddressPurpose::RECEIVE)) {
                    throw std::runtime_error(std::string(__func__) + ": writing the address book failed");
                }
            }
        }
    }
    spkm->WriteDescriptor(batch);
    // A failed commit throws while the guard is still armed, so memory goes back to the state
    // before the call.
    if (!batch.TxnCommit()) throw std::runtime_error(std::string(__func__) + ": committing the descriptor failed");
    // Must follow the commit: released earlier, a failed commit would leave memory ahead of the
    // file.
    undo.Release();
    InvalidateAllTxCaches();
    return std::ref(*spkm);
}

// Adds to the caller's sets, so it can be called for several wallets and a shared path is listed
// once. Files are added for each wallet, but the parent directory only if the wallet does not bear
// migrating_name, which keeps that wallet's own directory out of dirs.
void CollectWalletFilesForCleanup(const CWallet& wallet, std::set<fs::path>& files, const std::string& migrating_name,
                                  std::set<fs::path>& dirs)
{
    WalletDatabase& database{wallet.GetDatabase()};
    for (const fs::path& file : database.Files()) files.insert(file);
    if (wallet.GetName() != migrating_name) {
        dirs.insert(fs::PathFromUtf8(database.Filename()).parent_path());
    }
}

// --- creating and loading ----------------------------------------------------

std::shared_ptr<CWallet> CWallet::CreateNewWallet(WalletContext& context, const std::string& name,
                                                  std::unique_ptr<WalletDatabase> database,
                                                  uint64_t wallet_creation_flags, bilingual_str& error,
                                                  std::vector<bilingual_str>& warnings)
{
    // Read now because the database moves into the wallet two lines down, while the error message
    // still needs the name.
    const std::string filename{database->Filename()};
    const auto start{std::chrono::steady_clock::now()};
    // The wallet is shared with a custom deleter, so whichever holder lets go last runs
    // ReleaseWallet. That also covers the early returns below.
    std::shared_ptr<CWallet> wallet(new CWallet(context.chain, name, std::move(database)), ReleaseWallet);
    if (!LoadWalletArgs(wallet, context, error, warnings)) return nullptr;
    if (!WalletBatch{wallet->GetDatabase()}.WriteVersion(CLIENT_VERSION)) {
        error = tinyformat::format(_("Error creating %s: Could not write version metadata."), filename);
        return nullptr;
    }
    {
        LOCK(wallet->m_wallet_mutex);
        wallet->InitWalletFlags(wallet_creation_flags | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        assert(wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        // Managers are set up at once for an external signer, and for wallets that are neither
        // blank nor without private keys. A wallet that CreateWallet is about to encrypt arrives
        // with the blank flag and gets none here; CreateWallet sets them up after encryption.
        if ((wallet_creation_flags & WALLET_FLAG_EXTERNAL_SIGNER) ||
            !(wallet_creation_flags & (WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK))) {
            wallet->SetupDescriptorScriptPubKeyMans();
        }
        if (context.chain) {
            // A new wallet has no past to look for, so it starts at the current tip and the
            // position is written to its file. This precedes AttachChain, which is told that no
            // rescan is required. Without a tip, nothing is recorded.
            if (const std::optional<interfaces::BlockRef> tip{context.chain->getTip()}) {
                wallet->UpdateLastBlockProcessed(tip->hash, tip->height);
                wallet->PersistBestBlock();
            }
        }
    }
    wallet->WalletLogPrintf("Wallet completed creation in %15dms\n", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Runs after the lock scope has closed and takes the lock itself. Its result is not looked at,
    // so a failed top-up does not fail the creation.
    wallet->TopUpKeyPool();
    // A context without a chain gives a wallet that is not attached to one; that is a success.
    if (context.chain && !AttachChain(wallet, *context.chain, /*rescan_required=*/false, error, warnings)) return nullptr;
    return wallet;
}

std::shared_ptr<CWallet> CWallet::LoadExistingWallet(WalletContext& context, const std::string& name,
                                                     std::unique_ptr<WalletDatabase> database, bilingual_str& error,
                                                     std::vector<bilingual_str>& warnings)
{
    // Kept for the warning below, as the database is moved into the wallet.
    const std::string filename{database->Filename()};
    const auto start{std::chrono::steady_clock::now()};
    std::shared_ptr<CWallet> wallet(new CWallet(context.chain, name, std::move(database)), ReleaseWallet);
    if (!LoadWalletArgs(wallet, context, error, warnings)) return nullptr;
    const DBErrors result{wallet->PopulateWalletFromDB(error, warnings)};
    // WalletOpens decides which read results still allow the wallet to open. RESCAN_REQUIRED is
    // told apart afterwards, so a wallet can open and still need a rescan.
    if (!WalletOpens(result)) return nullptr;
    // Either source is enough: the result of the read, or the mark left on the wallet itself.
    const bool rescan_required{result == DBErrors::RESCAN_REQUIRED || wallet->m_rescan_required};
    // This adds a warning and loading goes on. The break keeps it to one warning, however many
    // managers hold private keys.
    if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        for (const ScriptPubKeyMan* spkm : wallet->CollectActiveScriptPubKeyMans()) {
            if (spkm->HavePrivateKeys()) {
                warnings.push_back(tinyformat::format(
                    _("Warning: Private keys detected in wallet {%s} with disabled private keys"), filename));
                break;
            }
        }
    }
    wallet->WalletLogPrintf("Wallet completed loading in %15dms\n", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Where the chain may move between the file read and the wallet
    // following it.
    HoldForTest(context.chain, "load_" + name + "_read");
    wallet->TopUpKeyPool();
    // Comes after the file has been read, because the rescan decision depends on what the read
    // found.
    if (context.chain && !AttachChain(wallet, *context.chain, rescan_required, error, warnings)) return nullptr;
    wallet->LogStats();
    return wallet;
}

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name,
                                      std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings)
{
    // Status and error are set on each refusal in this function, so a caller can rely on both when
    // null comes back.
    if (name.empty()) {
        error = Untranslated("Wallet name cannot be empty");
        status = DatabaseStatus::EMPTY_NAME;
        return nullptr;
    }
    uint64_t wallet_creation_flags{options.creation_flags};
    CHECK_NONFATAL(wallet_creation_flags & WALLET_FLAG_DESCRIPTORS);
    // Written into the caller's options, so the change is still there after the call.
    options.required_format = WalletDatabaseFormat::SQLITE;
    // Read before a passphrase adds the blank flag below. It keeps what the caller asked for,
    // which decides later whether an encrypted wallet gets its keys.
    const bool create_blank{(wallet_creation_flags & WALLET_FLAG_BLANK) != 0};
    // A reference into options, so options must stay unchanged in this respect until the wallet
    // has been encrypted.
    const SecureString& passphrase{options.creation_passphrase};
    if ((wallet_creation_flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(wallet_creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        error = Untranslated("Private keys must be disabled when using an external signer");
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }
    if (!passphrase.empty()) {
        if (wallet_creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) {
            error = Untranslated("Passphrase provided but private keys are disabled. A passphrase is only used to "
                                 "encrypt private keys, so cannot be used for wallets with private keys disabled.");
            status = DatabaseStatus::CREATE_FAILED;
            return nullptr;
        }
        // Born encrypted: keys come after the encryption.
        wallet_creation_flags |= WALLET_FLAG_BLANK;
    }
    // A creation that fails or is refused takes away what it made on disk,
    // after its database is closed; declared first, it goes last.
    MadePaths made;
    // A name that does not resolve is passed over here, since OpenWalletDatabase resolves it again
    // and reports the error. In that case made stays as constructed.
    if (const util::Result<fs::path> path{ResolveWalletPath(*Assert(context.args), name)}) {
        made = MakeWalletPaths(*path);
    }
    ScopeGuard remove_made{[&made] { RemoveMadePaths(made); }};
    std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(*Assert(context.args), name, options, status, error)};
    if (!database) {
        // Puts a general sentence before the specific one. The status from opening is replaced by
        // VERIFY_FAILED, so the detail survives in the message only.
        error = Untranslated("Wallet file verification failed.") + Untranslated(" ") + error;
        status = DatabaseStatus::VERIFY_FAILED;
        return nullptr;
    }
    Assert(context.chain)->initMessage(_("Creating wallet…").Translate());
    std::shared_ptr<CWallet> wallet{
        CWallet::CreateNewWallet(context, name, std::move(database), wallet_creation_flags, error, warnings)};
    if (!wallet) {
        error = Untranslated("Wallet creation failed.") + Untranslated(" ") + error;
        status = DatabaseStatus::CREATE_FAILED;
        return nullptr;
    }
    // Attached from here: a failure or an exception detaches it before the
    // last reference goes.
    ScopeGuard detach{[&wallet] { wallet->DetachChainNotifications(); }};
    // For a passphrase with only the descriptor flag set by the caller, the blank flag is added
    // above, creation makes no managers, and encryption finds no keys. As create_blank is false,
    // the wallet is then unlocked, given its managers and locked again.
    if (!passphrase.empty() && !(wallet_creation_flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        if (!wallet->EncryptWallet(passphrase)) {
            error = Untranslated("Error: Wallet created but failed to encrypt.");
            status = DatabaseStatus::ENCRYPT_FAILED;
            return nullptr;
        }
        if (!create_blank) {
            // New private keys can only be stored encrypted while the wallet is unlocked, so
            // unlocking must come before the setup.
            if (!wallet->Unlock(passphrase)) {
                error = Untranslated("Error: Wallet was encrypted but could not be unlocked");
                status = DatabaseStatus::ENCRYPT_FAILED;
                return nullptr;
            }
            {
                LOCK(wallet->m_wallet_mutex);
                wallet->SetupDescriptorScriptPubKeyMans();
            }
            // The caller gets the wallet locked, as with any encrypted wallet that nobody has
            // unlocked.
            wallet->LockWallet();
        }
    }
    wallet->LogStats();
    // From here on the files are a loaded wallet's.
    remove_made.Release();
    RegisterLoadedWallet(context, wallet, load_on_start, warnings);
    // Held until registration is through, so an exception from it still detaches the wallet. The
    // files are kept in that case, as their guard was released before.
    detach.Release();
    status = DatabaseStatus::OK;
    return wallet;
}

std::shared_ptr<CWallet> LoadWallet(WalletContext& context, const std::string& name,
                                    std::optional<bool> load_on_start, const DatabaseOptions& options,
                                    DatabaseStatus& status, bilingual_str& error,
                                    std::vector<bilingual_str>& warnings)
{
    {
        LOCK(g_loading_wallets_mutex);
        // The name is marked for the whole load, and a second load of the same name is turned away
        // at once instead of waiting. The lock covers only the set, so loads of different names
        // can run side by side.
        if (!g_loading_wallets.insert(name).second) {
            error = Untranslated("Wallet already loading.");
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
    }
    // Frees the name on every way out, an exception included.
    ScopeGuard unmark{[&name] {
        LOCK(g_loading_wallets_mutex);
        g_loading_wallets.erase(name);
    }};
    std::shared_ptr<CWallet> wallet;
    try {
        std::unique_ptr<WalletDatabase> database{
            OpenWalletDatabase(*Assert(context.args), name, options, status, error)};
        // Unlike in CreateWallet, the status from opening is left as it is, so the caller can tell
        // a missing file from a bad path.
        if (!database) {
            error = Untranslated("Wallet file verification failed.") + Untranslated(" ") + error;
            return nullptr;
        }
        Assert(context.chain)->initMessage(_("Loading wallet…").Translate());
        wallet = CWallet::LoadExistingWallet(context, name, std::move(database), error, warnings);
        if (!wallet) {
            error = Untranslated("Wallet loading failed.") + Untranslated(" ") + error;
            status = DatabaseStatus::LOAD_FAILED;
            return nullptr;
        }
        // The notification handler shares the wallet: a throwing load
        // callback must not leave it registered and its file held.
        ScopeGuard detach{[&wallet] { wallet->DetachChainNotifications(); }};
        RegisterLoadedWallet(context, wallet, load_on_start, warnings);
        detach.Release();
    } catch (const std::runtime_error& e) {
        error = Untranslated(e.what());
        status = DatabaseStatus::LOAD_FAILED;
        return nullptr;
    }
    return wallet;
}

namespace {

// The data file of a database this process holds is copied through that
// database, under its write permit: opening the file here would drop the
// holder's lock when closed, and could copy half a commit.
void CopyBackupFile(WalletContext& context, const fs::path& backup_file, const fs::path& wallet_file)
{
    // A value here means that this process holds the file, so the copy has to go through its
    // holder.
    if (HeldWalletFile::FormatOf(backup_file)) {
        for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
            std::error_code ec;
            const fs::path held{fs::PathFromUtf8(wallet->GetDatabase().Filename())};
            // Compares the files themselves, so two spellings of one path or a link still match.
            // If the comparison fails, the result is false and the search goes on.
            if (!fs::equivalent(held, backup_file, ec)) continue;
            if (!wallet->GetDatabase().Backup(fs::PathToUtf8(wallet_file))) {
                throw std::runtime_error("Failed to copy the backup file");
            }
            return;
        }
        // The file is held, but by none of the loaded wallets, so there is no database here to
        // copy through. Refusing is the alternative to opening the file directly.
        throw std::runtime_error("The backup file is held by a database of this process");
    }
    // With no options set, an existing target is an error and throws; the copy does not overwrite
    // a wallet file that appeared after the caller's check.
    fs::copy_file(backup_file, wallet_file, fs::copy_options::none);
}

} // namespace

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file,
                                       const std::string& wallet_name, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore,
                                       bool allow_unnamed)
{
    if (wallet_name.empty() && !allow_unnamed) {
        error = Untranslated("Wallet name cannot be empty");
        status = DatabaseStatus::EMPTY_NAME;
        return nullptr;
    }
    DatabaseOptions options;
    ApplyDatabaseArgs(*Assert(context.args), options);
    // The loader is to open the file just copied, and must not create an empty wallet in its
    // place.
    options.must_exist = true;
    const fs::path wallet_path{AbsPathJoin(ResolveWalletDir(*context.args), fs::PathFromUtf8(wallet_name))};
    const fs::path wallet_file{wallet_path / "wallet.dat"};
    // These two flags record what this call has added to the disk. The clean-up at the end removes
    // only that, so a directory that was there before stays.
    bool created_dir{false};
    bool copied{false};
    std::shared_ptr<CWallet> wallet;
    try {
        if (!fs::exists(backup_file)) {
            error = Untranslated("Backup file does not exist");
            status = DatabaseStatus::BACKUP_NOT_FOUND;
            return nullptr;
        }
        // An existing directory is accepted as long as it has no wallet.dat; other files in it do
        // not matter. A non-directory at the path, such as a data file bearing the name, is
        // refused.
        if (fs::exists(wallet_path)) {
            if (!fs::is_directory(wallet_path)) {
                error = Untranslated(tinyformat::format("Failed to restore wallet. Database file exists '%s'.",
                                                        fs::PathToUtf8(wallet_path)));
                status = DatabaseStatus::ALREADY_EXISTS;
                return nullptr;
            }
            if (fs::exists(wallet_file)) {
                error = Untranslated(tinyformat::format("Failed to restore wallet. Database file exists in '%s'.",
                                                        fs::PathToUtf8(wallet_file)));
                status = DatabaseStatus::ALREADY_EXISTS;
                return nullptr;
            }
        } else {
            if (!TryCreateDirectories(wallet_path)) {
                error = Untranslated(tinyformat::format("Failed to restore database path '%s'.",
                                                        fs::PathToUtf8(wallet_path)));
                status = DatabaseStatus::ALREADY_EXISTS;
                return nullptr;
            }
            created_dir = true;
        }
        CopyBackupFile(context, backup_file, wallet_file);
        copied = true;
        if (load_after_restore) {
            wallet = LoadWallet(context, wallet_name, load_on_start, options, status, error, warnings);
        }
    } catch (const std::exception& e) {
        // LoadWallet may have left a message before something threw, so the exception's text goes
        // on a line of its own after it.
        if (!error.original.empty()) error += Untranslated("\n");
        error += Untranslated(tinyformat::format("Unexpected exception: %s", e.what()));
    }
    // Clean-up applies only when loading was asked for and failed. With load_after_restore false,
    // null is also the result of a successful restore, so the caller has to look at error rather
    // than at the pointer.
    if (load_after_restore && !wallet) {
        // The file goes first, otherwise the directory would not be empty in the test that
        // follows.
        if (copied) fs::remove(wallet_file);
        if (created_dir) {
            // A directory left with anything else in it is not ours to drop.
            if (fs::is_empty(wallet_path)) fs::remove(wallet_path);
        }
    }
    return wallet;
}

// --- start-up and shutdown ---------------------------------------------------

namespace {
// The names of the "wallet" setting, each wallet once: duplicates are judged
// by their absolute path in the wallet directory. Empty after the init error
// for a value that is not a string.
std::optional<std::vector<std::string>> WalletSettingNames(interfaces::Chain& chain, const ArgsManager& args,
                                                           bool warn_duplicates)
{
    const fs::path wallet_dir{ResolveWalletDir(args)};
    std::set<fs::path> seen;
    std::vector<std::string> names;
    // An empty settings list gives an empty vector, meaning no wallets, and not an error.
    for (const UniValue& value : chain.getSettingsList("wallet")) {
        if (!value.is_str()) {
            chain.initError(_(INVALID_WALLET_SETTING));
            return std::nullopt;
        }
        const std::string& name{value.get_str()};
        // insert reports false for a path already seen. The entries a, b, a give the names a and
        // b, in the order of their first appearance.
        if (!seen.insert(AbsPathJoin(wallet_dir, fs::PathFromUtf8(name))).second) {
            // VerifyWallets warns and LoadWallets stays silent, so the user hears of a duplicate
            // once although both walk the same list.
            if (warn_duplicates) {
                chain.initWarning(tinyformat::format(_("Ignoring duplicate -wallet %s."), SanitizeString(name)));
            }
            continue;
        }
        names.push_back(name);
    }
    return names;
}
} // namespace

bool VerifyWallets(WalletContext& context)
{
    interfaces::Chain& chain{*Assert(context.chain)};
    ArgsManager& args{*Assert(context.args)};
    if (args.IsArgSet("-walletdir")) {
        const fs::path wallet_dir{args.GetPathArg("-walletdir")};
        std::error_code ec;
        // Resolving fails for a path that does not exist, so ec covers that case as well as paths
        // that cannot be read.
        const fs::path canonical{fs::canonical(wallet_dir, ec)};
        if (ec || !fs::exists(canonical, ec)) {
            chain.initError(tinyformat::format(_("Specified -walletdir \"%s\" does not exist"), fs::PathToUtf8(wallet_dir)));
            return false;
        }
        if (!fs::is_directory(canonical, ec)) {
            chain.initError(tinyformat::format(_("Specified -walletdir \"%s\" is not a directory"), fs::PathToUtf8(wallet_dir)));
            return false;
        }
        // Tested on the value as given, since the canonical form is absolute in any case and would
        // hide a relative one.
        if (!wallet_dir.is_absolute()) {
            chain.initError(tinyformat::format(_("Specified -walletdir \"%s\" is a relative path"), fs::PathToUtf8(wallet_dir)));
            return false;
        }
        // Replaces the setting for the rest of the run, so each later look-up of the wallet
        // directory starts from the same form.
        args.ForceSetArg("-walletdir", fs::PathToUtf8(canonical));
    }
    LogInfo("Using wallet directory %s\n", SanitizeString(fs::PathToUtf8(ResolveWalletDir(args))));
    LogDBInfo();
    chain.initMessage(_("Verifying wallet(s)…").Translate());

    // With no -wallet given, the unnamed wallet is tried. If its database opens, the setting
    // becomes a list holding one empty name, which the loop below and LoadWallets then pick up. If
    // it does not open, that is no error and the reason is dropped.
    if (!args.IsArgSet("-wallet")) {
        DatabaseOptions options;
        options.must_exist = true;
        options.verify_integrity = false;
        DatabaseStatus status;
        bilingual_str error;
        if (std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(args, "", options, status, error)}) {
            // Closed again because this was only a probe; the database is opened anew for
            // verification and for loading.
            database->Close();
            UniValue wallets;
            wallets.set_array();
            wallets.push_back("");
            // SKIP_WRITE keeps this default in memory, so it is not stored as if the user had
            // chosen it.
            chain.overwriteRwSetting("wallet", std::move(wallets), interfaces::SettingsAction::SKIP_WRITE);
        }
    }

    const std::optional<std::vector<std::string>> names{WalletSettingNames(chain, args, /*warn_duplicates=*/true)};
    if (!names) return false;
    for (const std::string& name : *names) {
        DatabaseOptions options;
        ApplyDatabaseArgs(args, options);
        options.must_exist = true;
        // The integrity check happens here; LoadWallets opens the same databases without it.
        options.verify_integrity = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(args, name, options, status, error)};
        if (database) {
            database->Close();
        } else if (status == DatabaseStatus::NOT_FOUND) {
            chain.initWarning(Untranslated(tinyformat::format("Skipping -wallet path that doesn't exist. %s", error.original)));
        } else if (status != DatabaseStatus::LEGACY_NOT_SUPPORTED) {
            chain.initError(error);
            return false;
        }
    }
    return true;
}

bool LoadWallets(WalletContext& context)
{
    interfaces::Chain& chain{*Assert(context.chain)};
    ArgsManager& args{*Assert(context.args)};
    try {
        // Verification replaced -walletdir with its canonical form, so names
        // are judged by the same absolute path there and here.
        const std::optional<std::vector<std::string>> names{WalletSettingNames(chain, args, /*warn_duplicates=*/false)};
        if (!names) return false;
        for (const std::string& name : *names) {
            DatabaseOptions options;
            ApplyDatabaseArgs(args, options);
            options.must_exist = true;
            options.verify_integrity = false;
            DatabaseStatus status;
            bilingual_str error;
            std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(args, name, options, status, error)};
            if (!database) {
                // Already reported by VerifyWallets, so it is skipped silently.
                if (status == DatabaseStatus::NOT_FOUND) continue;
                if (status == DatabaseStatus::LEGACY_NOT_SUPPORTED) {
                    chain.initWarning(error);
                    continue;
                }
            }
            chain.initMessage(_("Loading wallet…").Translate());
            std::vector<bilingual_str> warnings;
            // A database that failed to open for another reason arrives here as null. The wallet
            // is then null too, and error still holds the reason from opening, which the init
            // error below shows.
            std::shared_ptr<CWallet> wallet{
                database ? CWallet::LoadExistingWallet(context, name, std::move(database), error, warnings) : nullptr};
            // Shown before the outcome is examined, so warnings from a failed load reach the user
            // as well.
            if (!warnings.empty()) chain.initWarning(JoinWarnings(warnings));
            // A shutdown that stopped the load ends the start-up like any other.
            if (!wallet && chain.shutdownRequested()) return true;
            if (!wallet) {
                chain.initError(error);
                return false;
            }
            // Only announced and listed here. FinishLoading is left to StartWallets, whereas
            // RegisterLoadedWallet does both for a wallet loaded at run time.
            AnnounceAndAddWallet(context, wallet);
        }
        return true;
    } catch (const std::runtime_error& e) {
        chain.initError(Untranslated(e.what()));
        return false;
    }
}

// To be called after LoadWallets: it finishes the wallets listed at that moment. The periodic task
// is given the context and not that list.
void StartWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) wallet->FinishLoading();
    // The context is captured by reference and must outlive the scheduler's use of this task. The
    // interval is 60000 ms, one minute.
    Assert(context.scheduler)->scheduleEvery([&context] { RunPeriodicWalletTasks(context); }, 60000ms);
}

void UnloadAllWallets(WalletContext& context)
{
    // A list of its own, so removing wallets from the context does not disturb the loop.
    std::vector<std::shared_ptr<CWallet>> wallets{ListLoadedWallets(context)};
    while (!wallets.empty()) {
        // Moved out and popped, so the list holds no reference while the wait below runs. A copy
        // left in the vector would keep the wallet alive.
        std::shared_ptr<CWallet> wallet{std::move(wallets.back())};
        wallets.pop_back();
        std::vector<bilingual_str> warnings;
        // No value for load_on_start: a shutdown expresses no wish about which wallets load next
        // time. The warnings are collected because the call needs a place for them, and are not
        // shown.
        RemoveWallet(context, wallet, /*load_on_start=*/std::nullopt, warnings);
        // Gives up this function's own reference by moving it in. Waiting before the next turn
        // means wallets are unloaded one at a time, from the end of the list.
        WaitForWalletRelease(std::move(wallet));
    }
}

} // namespace wallet
