// CWallet: one loaded wallet file in memory. It owns the wallet's database,
// its key managers (with the active one per output type and side), its
// transactions, address book, encryption state and options, and it receives
// the chain's notifications. Key managers reach it only as WalletStorage.
//
// A wallet is always held through a shared owner whose deleter is
// ReleaseWallet; AddWallet and RemoveWallet keep the context's list.
//
// Locks, in the order they are taken: m_passphrase_unlock_mutex, then
// m_key_material_mutex, then m_wallet_mutex (recursive; guards every member
// that is not atomic), then a key manager's own lock, then the write permit
// of the wallet's database. A transaction on the wallet's database begins
// only while m_wallet_mutex is held, and whatever runs inside it and needs
// the wallet lock is called with the lock already held; taking the permit
// first and the lock second would deadlock against a thread doing the
// reverse. The atomic members (flags, birth time, rescan state, master-key
// count) are read without a lock and written under m_wallet_mutex.
#ifndef VELTRIX_WALLET_WALLET_H
#define VELTRIX_WALLET_WALLET_H

#include <addresstype.h>
#include <blockfilter.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <json/univalue.h>
#include <logging.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

struct CExtKey;
class CKey;
struct FlatSigningProvider;

namespace wallet {

class DescriptorScriptPubKeyMan;
class LegacyDataSPKM;
class WalletRescanReserver;

constexpr uint64_t KNOWN_WALLET_FLAGS = 0x0000000F00000007ULL;
constexpr uint64_t MUTABLE_WALLET_FLAGS = WALLET_FLAG_AVOID_REUSE;

// Bits 0 to 31 are tolerated whatever they are; above them only known flags.
constexpr bool IsValidWalletFlagWord(uint64_t flags) { return ((flags & KNOWN_WALLET_FLAGS) >> 32) == (flags >> 32); }

// Constant tables, built before main and never changed.
namespace WalletFlagNames {
extern const std::map<uint64_t, std::string> NAME_BY_FLAG;
extern const std::map<std::string, uint64_t> FLAG_BY_NAME;
} // namespace WalletFlagNames

// The set flags in bit order: known ones by name, others "unknown_flag_<bit>".
std::vector<std::string> ListWalletFlags(uint64_t flags);

// Names of wallets being loaded, and of removed wallets whose last owner has
// not let go yet; each set is held under its mutex only to change it.
extern GlobalMutex g_loading_wallets_mutex;
extern std::set<std::string> g_loading_wallets;
extern GlobalMutex g_releasing_wallets_mutex;
extern std::set<std::string> g_releasing_wallets;
extern std::condition_variable g_wallet_released_cv;

enum class AddressPurpose { RECEIVE = 0, SEND = 1, REFUND = 2 };

struct AddressBookEntry {
    // Absent: a change entry, kept only for its extra data.
    std::optional<std::string> m_label;
    std::optional<AddressPurpose> m_purpose;
    bool m_previously_spent{false};
    std::map<std::string, std::string> m_receive_requests;
};

enum ChangeType { CT_NEW = 0, CT_UPDATED = 1, CT_DELETED = 2 };

// The spends index keeps each entry's hash, so a lookup walks its bucket
// without hashing the other entries again (the balance looks up every owned
// output). The standard library keeps hashes for hashers that may throw:
// this one is not noexcept for that reason only.
struct SpendsIndexHasher : SaltedOutpointHasher {
    SpendsIndexHasher() : SaltedOutpointHasher{} {}
    size_t operator()(const COutPoint& outpoint) const { return SaltedOutpointHasher::operator()(outpoint); }
};

struct OwnedOutput {
    const CWalletTx& wtx;
    const CTxOut& txout;
    // Entries of the spends index for this output, whatever the spenders'
    // states: with none the output is unspent without a lookup.
    uint32_t spenders{0};
};

// The byte strings a block-filter rescan matches against compact filters.
class RescanScriptFilter
{
public:
    GCSFilter::ElementSet m_elements;
    // Adds the manager's scripts from range_index on (0 for all).
    void AddManagerScripts(const DescriptorScriptPubKeyMan& spkm, int32_t range_index);
};

// Steady-clock reading for the iteration calibration; tests inject one.
using MasterKeyClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds SteadyNanos();
// The calibrated count: count × 100 ms / elapsed, with a zero elapsed time
// counted as 1 ns, computed in 64 bits and clamped to the 32-bit range.
uint32_t ScaleDeriveIterations(uint32_t count, std::chrono::nanoseconds elapsed);
// Chooses the record's iteration count so that a derivation takes about
// 100 ms (never fewer than 25000) and encrypts key into it.
bool EncryptMasterKey(const SecureString& passphrase, const CKeyingMaterial& key, CMasterKey& master_key,
                      const MasterKeyClock& clock = SteadyNanos);
bool DecryptMasterKey(const SecureString& passphrase, const CMasterKey& master_key, CKeyingMaterial& key);

NodeClock::time_point GetNextResubmitTime();

// The user's view of a load result: an error or a warning naming the file,
// or nothing for a clean load.
void ReportLoadResult(DBErrors result, const std::string& filename, bilingual_str& error,
                      std::vector<bilingual_str>& warnings);

// One payment of a transaction to build.
struct CRecipient {
    CTxDestination dest;
    CAmount nAmount;
    bool fSubtractFeeFromAmount;
};

class CWallet;
void ReleaseWallet(CWallet* wallet);
bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
// AddWallet for a caller that holds the context's wallets_lock.
bool AddWalletLocked(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                  std::vector<bilingual_str>& warnings);
bool RemoveWalletNoWarnings(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                            std::optional<bool> load_on_start);

// The test-only pause (see common/testhold.h) at a named point, on the
// chain's node; nothing without one.
void HoldForTest(interfaces::Chain* chain, std::string_view point);

// The node's "wallet" setting: the wallets loaded at start-up. Each answers
// false only when the settings file could not be written.
bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name);
bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name);
void UpdateLoadOnStartSetting(interfaces::Chain& chain, const std::string& wallet_name,
                              std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings);

class CWallet final : public WalletStorage, public interfaces::Chain::Notifications
{
public:
    // Writes nothing and logs nothing.
    CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database);
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    // WalletStorage
    std::string GetDisplayName() const override;
    WalletDatabase& GetDatabase() const override;
    bool IsWalletFlagSet(uint64_t flag) const override;
    void UnsetBlankWalletFlag(WalletBatch& batch) override;
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override;
    bool HasMasterKeys() const override;
    bool IsLocked() const override;
    void TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) override;
    // The node's shutdown request, or the flag m_interrupt points to.
    bool IsInterrupted() const override;

    // interfaces::Chain::Notifications; chainStateFlushed keeps its empty
    // body. The others are in the chain section below.
    void updatedBlockTip() override;

    interfaces::Chain& chain() const;
    const std::string& GetName() const { return m_wallet_name; }

    template <typename... Params>
    void WalletLogPrintf(LocatedFormatString<sizeof...(Params)> wallet_fmt, const Params&... params) const
    {
        LogWalletLine(GetDisplayName(), wallet_fmt, params...);
    }

    // Flags
    uint64_t GetWalletFlags() const { return m_wallet_flags; }
    void InitWalletFlags(uint64_t flags);
    bool LoadWalletFlags(uint64_t flags);
    void SetWalletFlag(uint64_t flags);
    void SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags);
    void UnsetWalletFlag(uint64_t flags);
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flags);
    bool CanGrindLowR() const;

    // Master keys: the record loader adds them; encryption owns the rest.
    void LoadMasterKey(unsigned int id, const CMasterKey& master_key);
    bool HaveCryptedKeys() const;

    // Encryption. Each answers false for a wrong passphrase or a state that
    // does not allow it. EncryptWallet leaves the wallet encrypted and
    // locked; a key manager that cannot encrypt, or a commit that fails,
    // stops the process (nothing was committed, the file stays plain).
    // The lock signal is emitted with m_wallet_mutex released by the call
    // itself, but an outer operation may still hold it.
    bool EncryptWallet(const SecureString& passphrase);
    // Tries the passphrase on every master-key record, then upgrades the
    // descriptor caches.
    bool Unlock(const SecureString& passphrase);
    // Installs a plain master key once every key manager accepts it.
    bool Unlock(const CKeyingMaterial& master_key);
    bool LockWallet();
    // Wipes the keys of an unlock no other thread has seen: the caller found
    // the wallet locked and has held m_wallet_mutex since. It does not take
    // m_key_material_mutex, which comes before the wallet lock; a holder of
    // that mutex saw the wallet locked and finds it locked again.
    void WithdrawUnlock();
    // Re-encrypts the first record the old passphrase opens. The wallet
    // ends locked or unlocked as it was, locked after a wrong passphrase; on
    // any failure the record in memory and on disk is the old one. A record
    // that could not be written sets *write_failed, so that the caller can
    // tell it from a wrong passphrase.
    bool ChangePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase,
                          bool* write_failed = nullptr);

    // Copies every record of the legacy database, unchanged, into a new
    // SQLite database written and committed at a temporary path beside the
    // legacy file, and makes that the wallet's database; the legacy file is
    // not touched. The caller holds the wallet lock. On false (error set)
    // nothing is left of the new database and the wallet keeps its legacy one.
    bool MigrateToSQLite(const ArgsManager& args, bilingual_str& error);
    // Once the conversion has committed in the database MigrateToSQLite made:
    // with keep, removes the legacy file and renames the new database into
    // the wallet's path under the wallet directory of args, reopened as the
    // wallet's database; without (the wallet ended up empty), only removes
    // the legacy file. A legacy file still in place after false is untouched.
    bool FinishSQLiteMove(const ArgsManager& args, bool keep, bilingual_str& error);

    // Wallet-wide keys. GetKey and UpgradeDescriptorCache take the wallet
    // lock before each manager's own.
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    // The extended keys behind the active managers; caller holds the lock.
    std::set<CExtPubKey> GetActiveHDPubKeys() const;
    // Once per wallet, when unlocked: adds the last-hardened xpubs to every
    // descriptor cache, then sets WALLET_FLAG_LAST_HARDENED_XPUB_CACHED. A
    // failed cache write throws and leaves the flag clear.
    void UpgradeDescriptorCache();
    // Writes the best-block locator, then copies the database to dest with
    // the wallet lock released.
    bool BackupWallet(const std::string& dest);
    void Close();

    // Chain position
    const uint256& GetLastBlockHash() const;
    int GetLastBlockHeight() const;
    void UpdateLastBlockProcessed(const uint256& hash, int height);
    void PersistBestBlock();
    void DetachChainNotifications();
    void LowerBirthTime(int64_t time);
    int64_t GetBirthTime() const { return m_wallet_birth_time; }

    // Key managers
    std::set<ScriptPubKeyMan*> CollectActiveScriptPubKeyMans() const;
    std::set<ScriptPubKeyMan*> CollectAllScriptPubKeyMans() const;
    ScriptPubKeyMan* FindActiveScriptPubKeyMan(OutputType type, bool internal) const;
    ScriptPubKeyMan* FindScriptPubKeyMan(const uint256& id) const;
    bool IsActiveScriptPubKeyMan(const ScriptPubKeyMan& spkm) const;
    DescriptorScriptPubKeyMan* FindDescriptorScriptPubKeyMan(const WalletDescriptor& desc) const;
    std::optional<bool> IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const;
    LegacyDataSPKM* FindLegacyDataSPKM() const;
    LegacyDataSPKM* GetOrCreateLegacyDataSPKM();
    void SetupLegacyScriptPubKeyMan();
    // Takes ownership under id. A manager stored there before is destroyed,
    // and its active slots pass to the new one.
    void StoreScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm);
    DescriptorScriptPubKeyMan& LoadDescriptorScriptPubKeyMan(const uint256& id, const WalletDescriptor& desc);
    void CacheNewScripts(const std::set<CScript>& spks, ScriptPubKeyMan* spkm);
    void ConnectScriptPubKeyManNotifiers();

    // Ownership: only a script some manager reported can be the wallet's.
    bool IsMine(const CScript& script) const;
    bool IsMine(const CTxOut& txout) const;
    bool IsMine(const CTransaction& tx) const;
    bool IsMine(const COutPoint& outpoint) const;
    bool IsMine(const CTxDestination& dest) const;
    std::set<ScriptPubKeyMan*> GetScriptPubKeyMansForScript(const CScript& script) const;
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const;
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script, SignatureData& sigdata) const;
    void RecordOwnedOutputs(const CWalletTx& wtx);
    void RefreshOwnedOutputs();
    std::optional<OwnedOutput> FindOwnedOutput(const COutPoint& outpoint) const;

    // Signing, through the key managers. The caller holds m_wallet_mutex
    // for both SignTransaction forms; the others take it themselves.
    //
    // False, with nothing signed, when an input spends an output the wallet
    // does not hold; else the result of SignTransactionWithCoins with the
    // default sighash.
    bool SignTransaction(CMutableTransaction& tx) const;
    // True at the first manager that reports the transaction complete, the
    // rest not asked; input_errors keeps what the managers wrote.
    bool SignTransactionWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                  std::map<int, bilingual_str>& input_errors) const;
    // Attaches the wallet's previous transactions, lets every manager fill
    // the PSBT and reports complete when every input verifies. A manager's
    // error is returned at once, complete then untouched. An external
    // signer runs with the wallet lock held.
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbtx, bool& complete,
                                              std::optional<int> sighash_type = std::nullopt, bool sign = true,
                                              bool bip32derivs = true, int* n_signed = nullptr,
                                              bool finalize = true) const;
    // The first manager in id order that can provide the key hash's script
    // signs; NO_PRIVATE_KEY, str_sig untouched, when none can.
    SigningResult SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const;
    // An error when no external-signer manager owns dest; throws
    // std::runtime_error when the signer cannot be found or chosen.
    util::Result<void> DisplayAddress(const CTxDestination& dest);
    std::vector<WalletDescriptor> GetDescriptorsForScript(const CScript& script) const;
    std::optional<MigrationData> GetDescriptorsForLegacy(bilingual_str& error) const;
    // Installs the conversion and moves the companions' share into them,
    // inside the caller's transaction of batch; caller holds m_wallet_mutex.
    util::Result<void> ApplyMigrationData(WalletBatch& batch, MigrationData& data);

    // Activation and descriptor set-up
    void LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    void AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal);
    void AddActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    void DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal);
    DescriptorScriptPubKeyMan& SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key,
                                                              OutputType type, bool internal);
    void SetupDescriptorsFromMasterKey(WalletBatch& batch, const CExtKey& master_key);
    void SetupDescriptorsFromSeed(WalletBatch& batch);
    // Caller holds m_wallet_mutex.
    void SetupDescriptorScriptPubKeyMans();
    // The signer half of the above on a reply already fetched; for the fuzz
    // target and the tests.
    void SetupDescriptorsFromSignerReply(const UniValue& signer_res);

    // Loading. PopulateWalletFromDB fills a freshly constructed wallet from
    // its database and reports the result to the user; LoadWalletArgs
    // applies the node's wallet options. Both run once, before the wallet
    // is shared.
    DBErrors PopulateWalletFromDB(bilingual_str& error, std::vector<bilingual_str>& warnings);
    static bool LoadWalletArgs(std::shared_ptr<CWallet> wallet, const WalletContext& context, bilingual_str& error,
                               std::vector<bilingual_str>& warnings);
    // The loader's hooks; the caller holds m_wallet_mutex. fill gets the
    // entry under txid and whether it was made for this call. With
    // unordered set, new entries are appended there instead of entering the
    // order index; IndexLoadedOrder enters them in one pass.
    bool InsertLoadedTx(const Txid& txid, const std::function<bool(CWalletTx&, bool)>& fill,
                        std::vector<std::pair<int64_t, CWalletTx*>>* unordered = nullptr);
    void IndexLoadedOrder(std::vector<std::pair<int64_t, CWalletTx*>>& loaded);
    void LoadLockedOutput(const COutPoint& output, bool persisted);
    void LoadAddressPreviouslySpent(const CTxDestination& dest);
    void LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request);
    bool AbandonTransaction(CWalletTx& wtx);
    bool HasMasterKey(unsigned int id) const;
    std::vector<unsigned int> MasterKeyIds() const;
    void ClearMasterKeys();
    DBErrors RenumberTransactionOrder();
    // Set by the loader when a transaction record did not match its id: the
    // chain must be rescanned when the wallet attaches.
    bool m_rescan_required{false};
    // A program without a chain (the wallet tool) points this at the flag
    // its signal handler raises, before the wallet is loaded.
    const std::atomic<bool>* m_interrupt{nullptr};

    // Creating and loading. Both build a wallet through its deleter; null
    // with error set when they fail.
    static std::shared_ptr<CWallet> CreateNewWallet(WalletContext& context, const std::string& name,
                                                    std::unique_ptr<WalletDatabase> database,
                                                    uint64_t wallet_creation_flags, bilingual_str& error,
                                                    std::vector<bilingual_str>& warnings);
    static std::shared_ptr<CWallet> LoadExistingWallet(WalletContext& context, const std::string& name,
                                                       std::unique_ptr<WalletDatabase> database,
                                                       bilingual_str& error, std::vector<bilingual_str>& warnings);
    // Registers the wallet for the chain's notifications and scans the
    // blocks it missed, taking the wallet lock itself. False (error set) or
    // a throw leave it detached, so that the wallet can be released.
    static bool AttachChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required,
                            bilingual_str& error, std::vector<bilingual_str>& warnings);
    // Post-load work on a wallet that entered its context.
    void FinishLoading();
    void InvalidateAllTxCaches();
    // Runs the statistics lines of a created or loaded wallet.
    void LogStats() const;

    // Key pool and address availability over the active managers.
    // TopUpKeyPool tries every manager and answers whether all succeeded.
    // TopUpKeyPool and CanGetAddresses take the lock; for the others the
    // caller holds it.
    bool TopUpKeyPool(unsigned int size = 0);
    unsigned int GetKeyPoolSize() const;
    unsigned int GetExternalKeyPoolSize() const;
    bool IsHDEnabled() const;
    bool CanGetAddresses(bool internal = false) const;

    // Change addresses. GetNewChangeDestination takes the lock and keeps
    // the destination it hands out; ChooseChangeType (caller holds the
    // lock) answers change_type when given, else a type that matches the
    // recipients and has an active change manager.
    util::Result<CTxDestination> GetNewChangeDestination(OutputType type);
    OutputType ChooseChangeType(const std::optional<OutputType>& change_type,
                                const std::vector<CRecipient>& recipients) const;

    // Owned, and without a (non-change) address-book entry for its
    // destination. Caller holds the lock.
    bool IsChange(const CScript& script) const;
    bool IsChange(const CTxOut& txout) const;

    // Address book. An entry without a label is a change entry. Callers hold
    // m_wallet_mutex, except for SetAddressBook and DelAddressBook, which
    // take it themselves.
    struct AddrBookFilter {
        // Only entries with exactly this label pass (a change entry's is "").
        std::optional<std::string> m_label;
        bool ignore_change{true};
    };
    const AddressBookEntry* LookupAddressBookEntry(const CTxDestination& dest, bool allow_change = false) const;
    // The records first: memory takes only what was written, so a purpose
    // written before its name failed stays, as the next load reads it.
    bool SetAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label,
                              std::optional<AddressPurpose> purpose);
    bool SetAddressBook(const CTxDestination& dest, const std::string& label, std::optional<AddressPurpose> purpose);
    // Refuses the wallet's own destinations. Inside a transaction of batch
    // the entry leaves memory, and the deletion is notified, only when that
    // transaction commits.
    bool DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest);
    // All records of the entry go in one transaction, or none does.
    bool DelAddressBook(const CTxDestination& dest);
    void ForEachAddressBookEntry(const std::function<void(const CTxDestination& dest, const std::string& label,
                                                          bool is_change, const std::optional<AddressPurpose>& purpose)>& fn) const;
    // Labels of non-change entries, with a purpose only of entries that
    // recorded that purpose.
    std::set<std::string> ListAddrBookLabels(std::optional<AddressPurpose> purpose) const;
    std::vector<CTxDestination> ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const;
    bool IsAddressPreviouslySpent(const CTxDestination& dest) const;
    bool IsDestinationReused(const CScript& script) const;
    // The record first; memory changes only when it was written (erased).
    bool SetAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id,
                                  const std::string& request);
    bool EraseAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id);
    std::vector<std::string> ListReceiveRequests() const;

    // Locked outputs, kept away from automatic coin selection; a persisted
    // lock has a record and survives a reload. Caller holds m_wallet_mutex.
    bool LockOutput(const COutPoint& output, bool persist);
    bool UnlockOutput(const COutPoint& output);
    // Attempts every erasure; the outpoints whose records stay keep their
    // locks, and the answer is false when there was any.
    bool UnlockAllOutputs();
    bool IsOutputLocked(const COutPoint& output) const;
    void ListLockedOutputs(std::vector<COutPoint>& outputs) const;
    util::Result<CTxDestination> GetNewDestination(OutputType type, const std::string& label);
    // Caller holds m_wallet_mutex.
    util::Result<std::reference_wrapper<DescriptorScriptPubKeyMan>> AddWalletDescriptor(
        WalletDescriptor& desc, const FlatSigningProvider& signing_provider, const std::string& label, bool internal);

    // --- transactions: adding, states, order, spends, removal -------------
    // Caller holds m_wallet_mutex unless a function says it takes it.

    // Returns whether it changed the entry; is_new tells a fresh entry.
    using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool is_new)>;
    // How a state-update rule left one record.
    enum class TxStateUpdateResult { Unchanged = 0, Changed = 1, NotifyChanged = 2 };
    using TxStateUpdateRule = std::function<TxStateUpdateResult(CWalletTx& wtx)>;
    // The chain's view of a transaction handed to AddTxIfRelevant.
    using SyncTxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateInactive>;

    const CWalletTx* GetWalletTx(const Txid& txid) const;
    // Takes the lock. The entry takes the state told, whatever it held. Null
    // when the record, or that of a coinbase's spender it moved, could not be
    // written; memory is then as the file has it (a new entry is gone).
    CWalletTx* AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx = nullptr,
                           bool rescanning_old_block = false);
    // Takes the lock; throws on a database error.
    void CommitTransaction(CTransactionRef tx, mapValue_t map_value,
                           std::vector<std::pair<std::string, std::string>> order_form);
    bool MarkReplaced(const Txid& original_hash, const Txid& new_hash);
    // False when the transaction may not be abandoned, or when a record
    // could not be written (memory then as the file has it).
    bool AbandonTransaction(const Txid& txid);
    void MarkConflicted(const uint256& block_hash, int conflicting_height, const Txid& txid);
    // Applies the rule from txid on through its in-wallet spenders, writing
    // the changed records through batch when given. False when a write
    // failed: the walk stopped there, that record back to its old state.
    bool PropagateTxStateUpdate(WalletBatch* batch, const Txid& txid, const TxStateUpdateRule& rule);
    bool PropagateTxStateUpdate(const Txid& txid, const TxStateUpdateRule& rule);
    // For block handling: a failed write throws std::runtime_error.
    void PropagateChainTxStateUpdate(const Txid& txid, const TxStateUpdateRule& rule);
    // PropagateTxStateUpdate from each in-wallet spender of wtx's outputs.
    bool PropagateToSpenders(WalletBatch* batch, const CWalletTx& wtx, const TxStateUpdateRule& rule);
    // The rule that abandons a transaction with an abandoned input. One the
    // mempool or a block holds keeps its state, as does a conflicted one, and
    // the walk stops there.
    TxStateUpdateResult AbandonOutsideChain(CWalletTx& wtx);
    // The rule that returns an abandoned transaction the mempool holds to it.
    TxStateUpdateResult ReviveInMempool(CWalletTx& wtx);
    // What a transaction that left the mempool is: inactive, and abandoned
    // when it spends from an abandoned one (a coinbase whose block went), as
    // it would have been out of the mempool then.
    TxStateInactive LeftMempoolState(const CTransaction& tx) const;
    // Moves wtx into the mempool state when the node's mempool holds it, and
    // from that state to LeftMempoolState when it does not; written. A
    // failed write throws.
    void FollowMempool(CWalletTx& wtx);
    // Whether the block of conf is on the chain the wallet has processed.
    bool InProcessedChain(const TxStateConfirmed& conf) const;
    bool InProcessedChain(const uint256& block_hash, int block_height) const;
    // A confirmed or conflicted state whose block is not on the chain the
    // wallet has processed becomes inactive; found ones get the block's
    // height from the index.
    void RefreshTxState(CWalletTx& wtx);
    void UpdateTrucSiblingConflicts(const CWalletTx& parent_wtx, const Txid& child_txid, bool add_conflict);
    bool AddTxIfRelevant(const CTransactionRef& tx, const SyncTxState& state, bool update_tx,
                         bool rescanning_old_block);
    bool ApplyChainTransaction(const CTransactionRef& tx, const SyncTxState& state, bool update_tx,
                               bool rescanning_old_block);
    // Resets the caches of the wallet transactions tx spends from.
    void InvalidateFundingTxCaches(const CTransaction& tx);
    // The migration-copy callback: a new entry takes every field of source.
    static UpdateWalletTxFn CopyFromRecord(const CWalletTx& source);

    // Time, order and depth
    unsigned int ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const;
    int64_t NextOrderPosition(WalletBatch* batch = nullptr);
    int GetTxChainDepth(const CWalletTx& wtx) const;
    int BlocksUntilMature(const CWalletTx& wtx) const;
    bool IsImmatureCoinbase(const CWalletTx& wtx) const;
    void UpdateLastBlockProcessedInMemory(const uint256& hash, int height);
    // Called without the lock: returns once the notifications for the
    // node's current tip reached the wallet.
    void WaitForChainSync();

    // Removal and debits
    util::Result<void> RemoveWalletTxs(const std::vector<Txid>& txids);
    util::Result<void> RemoveWalletTxs(WalletBatch& batch, const std::vector<Txid>& txids);
    // Takes an entry out of memory with its order entry, its spends and its
    // owned outputs; its record is left alone and nothing is notified.
    void ForgetWalletTx(const Txid& txid);
    CAmount GetInputDebit(const CTxIn& txin) const;
    CAmount GetDebit(const CTransaction& tx) const;
    bool SpendsFromWallet(const CTransaction& tx) const;

    // Spends and conflicts
    void IndexSpends(const CWalletTx& wtx);
    void IndexSpend(const COutPoint& outpoint, const Txid& txid);
    bool IsOutpointSpent(const COutPoint& outpoint) const;
    bool HasSpentOutputs(const CTransaction& tx) const;
    std::set<Txid> FindConflicts(const Txid& txid) const;
    std::set<Txid> FindTxConflicts(const CWalletTx& wtx) const;
    // Takes the lock.
    bool CanAbandonTransaction(const Txid& txid) const;

    // Reuse marks
    bool IsAddressMarkedSpent(const CTxDestination& dest) const;
    bool WriteAddressSpentMark(WalletBatch& batch, const CTxDestination& dest, bool used);
    // False only when a needed mark could not be written.
    bool SetSpentDestinationState(WalletBatch& batch, const Txid& txid, unsigned int n, bool used,
                                  std::set<CTxDestination>& tx_destinations);
    void InvalidateDestinationCaches(const std::set<CTxDestination>& destinations);

    // --- the chain: notifications, scanning, attaching, resubmission ------

    void transactionAddedToMempool(const CTransactionRef& tx) override;
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override;
    void blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block) override;
    void blockDisconnected(const interfaces::BlockInfo& block) override;
    // Runs a handler for the chain's notification or scheduler thread, where
    // nothing catches, under the wallet lock. Once a handler has thrown, the
    // wallet follows the chain no more: later handlers do not run, and its
    // best-block record stays before what it could not record; the node is
    // asked to stop.
    void RunFollowingChain(const char* what, const std::function<void()>& handler);
    // Logs the failure that stopped the wallet following the chain and asks
    // the node to stop; RunFollowingChain has marked it.
    void StopFollowingChain(const char* what, const std::string& reason);

    struct ScanResult {
        // Aborted when an abort or a shutdown stopped the scan before its
        // last block, wherever it was; it succeeded only by reaching it.
        enum Status : int32_t { Succeeded = 0, Failed = 1, Aborted = 2 } status{Succeeded};
        // The latest block whose transactions were processed or that the
        // block filter excluded.
        uint256 last_scanned_block;
        std::optional<int> last_scanned_height;
        // The latest block left unscanned: unreadable, or one whose
        // transactions could not be written.
        uint256 last_failed_block;
        // Every block left unscanned, as runs of heights [first, last] in
        // order: a scan goes on past an unreadable block.
        std::vector<std::pair<int, int>> failed_runs;
        // The first block that could not be read.
        std::optional<int> first_unreadable_height;
        // Why the scan stopped at a block whose transactions could not be
        // written; the scan ends there.
        std::optional<std::string> write_error;

        // Fails the scan at the block, left unscanned.
        void MarkFailed(const uint256& block_hash, int height);
    };
    // Scans from start_block up to the last processed block (or max_height),
    // taking the wallet lock per block; the caller holds a reservation. A
    // block taken off the active chain under the scan sends it back to the
    // last block both branches share. Each block scanned is processed for
    // the debt as it is.
    ScanResult ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                         const WalletRescanReserver& reserver, bool update, bool save_progress);
    // Scans from the first block reaching start_time less two hours; returns
    // start_time, or the time after which blocks were scanned in full when a
    // block failed. result, when given, gets the scan's result (left as it
    // was when there was no block to scan).
    int64_t RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update,
                           ScanResult* result = nullptr);

    // A scan the wallet owes, from a height on, for scripts it holds but
    // whose history may be incomplete: an import or a rescan that failed,
    // was aborted or was killed midway. Until the debt is settled the
    // best-block record stays at or below the lowest height owed, marked as
    // owed through the tip of that moment, so that the next load scans from
    // there, even from below the wallet's birth time. A height counts as
    // processed only once the block now there was processed in full after
    // it became the block there: by a scan, or as it connected, whatever the
    // birth time says (a load during a reindex, a chain cut back below the
    // owed tip). The debt is settled when no height through its tip is owed.
    // A new debt starts at the first block from which the node holds every
    // block up to the tip: a scan of blocks it lacks fails and says so.
    // Blocks pruned while owed stay owed, and the load refuses the wallet.
    //
    // The debt is the one account of all this: each event changes it under
    // the wallet lock as it happens, and no caller keeps a copy to settle
    // against later.
    class RescanDebt
    {
    public:
        RescanDebt(int from, int through, int record);
        // A scan asked for, from `from` through `through`, before it runs.
        void Owe(int from, int through);
        // The block now at height was processed in full.
        void Processed(int height);
        // The block at height left the active chain: whatever replaces it
        // is owed, up to the owed tip.
        void Disconnected(int height);
        bool Owes(int height) const;
        bool Settled() const { return m_owed.empty(); }
        // The lowest height owed; the largest int once settled.
        int First() const;
        int Through() const { return m_through; }
        // Runs [first, last] of the heights owed, in order.
        const std::vector<std::pair<int, int>>& Owed() const { return m_owed; }
        bool operator==(const RescanDebt&) const = default;

        // The height of the best-block record on the file, which the next
        // load scans from; the wallet keeps it at or below First().
        int record;

    private:
        std::vector<std::pair<int, int>> m_owed;
        int m_through;
    };
    // The height a scan from start_time starts at; none without a block.
    std::optional<int> ScanStartHeight(int64_t start_time);
    // Owes a scan from height on through `through` (none: the tip) and
    // writes the record, before the caller stores or scans anything; the
    // record does not move when the owed height is already lower. Returns
    // the height the caller's scan is owed from; none, nothing changed,
    // when the record cannot be written.
    std::optional<int> OweRescan(int height, std::optional<int> through = std::nullopt);
    // Puts the debt back to prior, what OwedRescan() answered before the
    // caller's OweRescan, when nothing needs the scan. The caller holds the
    // lock from before that OweRescan until this call: no event comes
    // between.
    void RestoreRescanDebt(std::optional<RescanDebt> prior);
    // The end of a scan: the record on the file goes where the debt
    // stands, or becomes a plain one once nothing is owed.
    void SettleRescan();
    std::optional<RescanDebt> OwedRescan() const;
    // The height the next load scans from, when a scan is owed.
    std::optional<int> OwedRescanHeight() const;
    // The caller holds the lock for these: the first makes debt the
    // wallet's (none once settled) and keeps the record on the file at or
    // below it, writing at once a record that must move back, and one that
    // may move on when write_forward; it returns false, changing nothing,
    // when a record that must move back cannot be written. The second
    // applies an event to the debt, when there is one; the third writes the
    // locator of the active-chain block at height (at most the tip) as the
    // best-block record, marked as owed through `through` (false when it
    // cannot); the fourth keeps height within the chain, raised past the
    // blocks the node lacks.
    bool SetRescanDebt(std::optional<RescanDebt> debt, bool write_forward);
    bool UpdateRescanDebt(const std::function<void(RescanDebt&)>& event, bool write_forward);
    bool WriteOwedBestBlockAt(int height, int through);
    int ScannableHeight(int height);
    // One submission to the node; the caller holds the lock. Only the
    // methods that use the mempool mark the transaction in it.
    bool SubmitWalletTx(CWalletTx& wtx, std::string& err_string, node::TxBroadcastMethod method);
    // Submits, in order, the unconfirmed transactions that no block or
    // mempool entry conflicts with; unless forced, only those received 300 s
    // or more before the last tip update.
    void ResubmitWalletTransactions(node::TxBroadcastMethod method, bool force);
    bool IsResendDue() const;

    // Members, in this order; see the header comment for their locks.
    CKeyingMaterial m_master_key_material;
    std::atomic<bool> m_abort_rescan{false};
    std::atomic<bool> m_rescanning{false};
    std::atomic<bool> m_rescan_with_passphrase{false};
    std::atomic<std::chrono::steady_clock::time_point> m_rescan_start_time{std::chrono::steady_clock::time_point{}};
    std::atomic<double> m_rescan_progress{0};
    NodeClock::time_point m_next_resubmit;
    bool m_broadcast_transactions{false};
    std::atomic<int64_t> m_tip_received_time{0};
    std::atomic<bool> m_chain_following_failed{false};
    std::atomic<int64_t> m_wallet_birth_time{std::numeric_limits<int64_t>::max()};
    std::unordered_multimap<COutPoint, Txid, SpendsIndexHasher> m_spends;

private:
    std::atomic<uint64_t> m_wallet_flags{0};
    interfaces::Chain* m_chain;
    std::string m_wallet_name;
    std::unique_ptr<WalletDatabase> m_database;

public:
    uint256 m_last_block_processed_hash;
    int m_last_block_processed_height{-1};
    // The scan owed; see OweRescan.
    std::optional<RescanDebt> m_rescan_debt;
    // The file's best-block record is marked as owed; the next write of
    // the record that PersistBestBlock makes erases the mark.
    bool m_rescan_owed_on_disk{false};
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers;
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers;
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers;
    std::unordered_map<CScript, std::vector<ScriptPubKeyMan*>, ScriptHasher> m_spkm_script_cache;
    std::unordered_map<COutPoint, OwnedOutput, SaltedOutpointHasher> m_owned_outputs;
    mutable RecursiveMutex m_wallet_mutex;

private:
    std::map<unsigned int, CMasterKey> m_master_keys;
    // m_master_keys.size(), readable without the lock.
    std::atomic<size_t> m_master_key_count{0};

public:
    unsigned int m_master_key_max_id{0};
    std::unordered_map<Txid, CWalletTx, SaltedTxidHasher> mapWallet;
    std::multimap<int64_t, CWalletTx*> m_tx_order;
    int64_t m_order_pos_next{0};
    std::map<CTxDestination, AddressBookEntry> m_address_book;
    std::map<COutPoint, bool> m_locked_outputs;
    std::unique_ptr<interfaces::Handler> m_chain_notifications;
    int64_t m_relock_time{0};
    Mutex m_passphrase_unlock_mutex;
    mutable RecursiveMutex m_key_material_mutex;

    // Options, overwritten from the command line when the wallet loads.
    unsigned int m_tx_confirm_target{6};
    bool m_spend_unconfirmed_change{true};
    bool m_signal_replaceable{true};
    bool m_fallback_fee_enabled{true};
    CFeeRate m_min_tx_fee{1000};
    CFeeRate m_fallback_fee_rate{0};
    CFeeRate m_discard_fee_rate{10000};
    CFeeRate m_consolidate_fee_rate{10000};
    CAmount m_max_partial_spend_fee{0};
    OutputType m_address_type{OutputType::BECH32};
    std::optional<OutputType> m_change_type;
    CAmount m_max_tx_fee{10000000};
    int64_t m_key_pool_target{1000};
    std::string m_wallet_notify_command;

    boost::signals2::signal<void()> NotifyUnload;
    boost::signals2::signal<void(const CTxDestination& address, const std::string& label, bool is_mine,
                                 AddressPurpose purpose, ChangeType status)>
        NotifyAddressBookEntryChanged;
    boost::signals2::signal<void(const Txid& txid, ChangeType status)> NotifyWalletTxChanged;
    boost::signals2::signal<void(const std::string& title, int progress)> NotifyScanProgress;
    boost::signals2::signal<void()> NotifyAddressAvailabilityChanged;
    boost::signals2::signal<void(CWallet* wallet)> NotifyLockStatusChanged;
};

// A destination taken from the active manager of one output type, kept or
// given back by its user; one that is neither is given back when the object
// goes. The caller holds the wallet lock.
class ReservedAddress
{
public:
    ReservedAddress(CWallet& wallet, OutputType type) : m_wallet{&wallet}, m_type{type} {}
    ~ReservedAddress() { ReturnDestination(); }
    ReservedAddress(const ReservedAddress&) = delete;
    ReservedAddress& operator=(const ReservedAddress&) = delete;

    // Reserves on the first call; later calls answer the same destination.
    util::Result<CTxDestination> GetReservedDestination(bool internal);
    void KeepDestination();
    void ReturnDestination();

private:
    CWallet* m_wallet;
    ScriptPubKeyMan* m_spkm{nullptr};
    OutputType m_type;
    int64_t m_index{-1};
    CTxDestination m_dest;
    bool m_internal{false};
};

// Keeps two scans from running on one wallet at once; held for one scan.
class WalletRescanReserver
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit WalletRescanReserver(CWallet& wallet) : m_wallet{wallet} {}
    ~WalletRescanReserver();
    WalletRescanReserver(const WalletRescanReserver&) = delete;
    WalletRescanReserver& operator=(const WalletRescanReserver&) = delete;
    // Also clears an abort asked for before the reservation, so that one
    // asked for after it is honoured.
    bool reserve(bool with_passphrase = false);
    bool isReserved() const { return m_could_reserve && m_wallet.m_rescanning; }
    std::chrono::steady_clock::time_point now() const { return m_now ? m_now() : std::chrono::steady_clock::now(); }
    void setNow(Clock now) { m_now = std::move(now); }

private:
    CWallet& m_wallet;
    bool m_could_reserve{false};
    Clock m_now;
};

std::string PurposeToString(AddressPurpose purpose);
// Exactly "receive", "send" or "refund".
std::optional<AddressPurpose> ParseAddressPurpose(std::string_view text);

// --- the registry of loaded wallets ----------------------------------------

std::vector<std::shared_ptr<CWallet>> ListLoadedWallets(WalletContext& context);
std::shared_ptr<CWallet> GetSoleLoadedWallet(WalletContext& context, size_t& count);
std::shared_ptr<CWallet> FindLoadedWallet(WalletContext& context, const std::string& name);
// Runs every load callback, under wallets_lock, with a new interface object.
void RunLoadWalletCallbacks(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
// The load callbacks, then AddWallet, in one hold of wallets_lock: an unload
// delists before it notifies, so it cannot come between a callback that
// starts listening and the listing, and a holder that finds the wallet no
// longer listed knows it was unloaded.
void AnnounceAndAddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn load_wallet);
// Takes over the caller's reference to a wallet already out of its context
// and returns once the deleter has destroyed it.
void WaitForWalletRelease(std::shared_ptr<CWallet>&& wallet);

// --- creating, loading and restoring ----------------------------------------

// The path of a wallet name under the wallet directory; an absolute name or
// one with ".." may lead outside it, which the commands taking names judge.
util::Result<fs::path> ResolveWalletPath(const ArgsManager& args, const std::string& name);
std::unique_ptr<WalletDatabase> OpenWalletDatabase(const ArgsManager& args, const std::string& name,
                                                   const DatabaseOptions& options, DatabaseStatus& status,
                                                   bilingual_str& error);
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name,
                                      std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings);
std::shared_ptr<CWallet> LoadWallet(WalletContext& context, const std::string& name,
                                    std::optional<bool> load_on_start, const DatabaseOptions& options,
                                    DatabaseStatus& status, bilingual_str& error,
                                    std::vector<bilingual_str>& warnings);
std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file,
                                       const std::string& wallet_name, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore = true,
                                       bool allow_unnamed = false);
// For a failed migration: the wallet's files, and its directory unless it
// is the wallet being migrated.
void CollectWalletFilesForCleanup(const CWallet& wallet, std::set<fs::path>& files,
                                  const std::string& migrating_name, std::set<fs::path>& dirs);

// --- start-up and shutdown ---------------------------------------------------

bool VerifyWallets(WalletContext& context);
bool LoadWallets(WalletContext& context);
void StartWallets(WalletContext& context);
void UnloadAllWallets(WalletContext& context);
void RunPeriodicWalletTasks(WalletContext& context);

} // namespace wallet

#endif // VELTRIX_WALLET_WALLET_H
