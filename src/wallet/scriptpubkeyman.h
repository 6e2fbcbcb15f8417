// ScriptPubKeyMan is the base of every key manager: a wallet owns a set of
// them, each answering for one family of output scripts. The base gives each
// operation a default that refuses it in the operation's own terms (false,
// zero, null, empty, "Not supported", signing result SIGN_FAILED, PSBT
// error Unsupported), so a derived manager overrides only what it supports.
// WalletStorage is what a key manager may ask of the wallet that owns it.
//
// The base holds no lock; its two signals carry their own, so subscribing
// and emitting may happen on any thread. A key manager must not outlive its
// storage; destroying it disconnects its subscribers.
//
// DescriptorScriptPubKeyMan answers for the scripts of one output
// descriptor: it keeps a look-ahead of derived scripts (the key pool), hands
// out and takes back addresses, holds the descriptor's private keys, in
// the clear or encrypted under the wallet's master key, and signs with them.
// Signing builds a provider per derivation index, its public part cached;
// the signing itself runs outside m_desc_mutex.
//
// Lock order: the wallet's lock comes first, before the database's write
// permit (taken by a transaction or a write) and before m_desc_mutex. A
// manager calls the storage (IsLocked, WithEncryptionKey) while it holds
// m_desc_mutex, sometimes inside its own transaction, and those take the
// wallet's lock again; so every call into a manager that writes or reads
// keys -- TopUp above all, which begins a transaction -- is made with the
// wallet's lock already held, and then the permit and m_desc_mutex are only
// ever contended by threads that already hold it. GetCachedRangeEnd alone
// takes no lock and may be called from any thread.
//
// LegacyDataSPKM holds the keys, scripts and metadata of a wallet file of
// the key-pool design while it is migrated: it never hands out addresses or
// signs. It answers which scripts the legacy rules owned, checks the
// passphrase against the encrypted keys, and converts everything into
// descriptor managers (MigrateToDescriptor). Its key-store lock
// (cs_KeyStore, recursive) guards every member; the ownership test takes it
// only around each lookup. GetKey calls the storage's WithEncryptionKey,
// which takes the wallet's lock while cs_KeyStore is held, so callers that
// convert or check the passphrase take the wallet's lock first.
#ifndef VELTRIX_WALLET_SCRIPTPUBKEYMAN_H
#define VELTRIX_WALLET_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <common/messages.h>
#include <key.h>
#include <musig.h>
#include <common/signmessage.h>
#include <logging.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Coin;
class COutPoint;
struct bilingual_str;
struct CMutableTransaction;
struct PartiallySignedTransaction;
struct PrecomputedTransactionData;
struct SignatureData;

namespace wallet {

class CWallet;
class WalletDatabase;

// What a key manager requires of the wallet that owns it.
// Logs "[wallet name] message" at level info, rate-limited where the caller
// stands, so that one busy line does not silence the others.
template <typename... Params>
void LogWalletLine(const std::string& display_name, const LocatedFormatString<sizeof...(Params)>& fmt,
                   const Params&... params)
{
    LogPrintFormatted(SourceLocation::Of(fmt.loc), VeltrixLog::LogFlags::ALL, VeltrixLog::Level::Info,
                      /*should_ratelimit=*/true, "[%s] %s", SanitizeString(display_name),
                      tinyformat::format(fmt.fmt, params...));
}

class WalletStorage
{
public:
    virtual ~WalletStorage() = default;
    virtual std::string GetDisplayName() const = 0;
    virtual WalletDatabase& GetDatabase() const = 0;
    virtual bool IsWalletFlagSet(uint64_t flag) const = 0;
    virtual void UnsetBlankWalletFlag(WalletBatch& batch) = 0;
    // Runs cb with the decrypted master key and returns its result.
    virtual bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const = 0;
    virtual bool HasMasterKeys() const = 0;
    virtual bool IsLocked() const = 0;
    // The manager now produces these scripts.
    virtual void TopUpCallback(const std::set<CScript>& spks, class ScriptPubKeyMan* spkm) = 0;
    // A shutdown (or the tool's signal) asks long derivations to stop.
    virtual bool IsInterrupted() const = 0;
};

// The most positions a key pool holds beyond its next index: the size of
// the largest range importdescriptors takes, and the most that -keypool and
// keypoolrefill ask for. A stored range past it that the cache does not
// back was made by no command.
inline constexpr int64_t MAX_KEYPOOL_SIZE{1000000};

// A load that stops for a reason of its own, not for a damaged record: the
// loader passes it on to the user unchanged.
class LoadRefusedError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// LoadCache's refusal of a stored range no command makes; the loader shows
// its text to the user.
class ImpossibleRangeError : public LoadRefusedError
{
public:
    using LoadRefusedError::LoadRefusedError;
};

// LoadCache stopped deriving because the storage was interrupted.
class LoadInterruptedError : public LoadRefusedError
{
public:
    using LoadRefusedError::LoadRefusedError;
};

// Steps of a long derivation or load (positions, records of one type)
// between looks at the interrupt: a wallet of the default size loads whole.
inline constexpr int32_t INTERRUPT_CHECK_INTERVAL{1000};

// A destination handed out again after it was found used on chain.
struct WalletDestination {
    CTxDestination dest;
    std::optional<bool> internal;
};

struct ScriptHasher {
    SaltedSipHasher hasher;
    size_t operator()(const CScript& script) const { return hasher(std::span{script.data(), script.size()}); }
};
using ScriptPubKeySet = std::unordered_set<CScript, ScriptHasher>;

class ScriptPubKeyMan
{
protected:
    WalletStorage& m_storage;

public:
    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage{storage} {}
    virtual ~ScriptPubKeyMan() = default;
    ScriptPubKeyMan(const ScriptPubKeyMan&) = delete;
    ScriptPubKeyMan& operator=(const ScriptPubKeyMan&) = delete;

    virtual util::Result<CTxDestination> GetNewDestination(OutputType type);
    virtual bool IsMine(const CScript& /*script*/) const { return false; }

    // Whether master_key decrypts this manager's keys.
    virtual bool CheckDecryptionKey(const CKeyingMaterial& /*master_key*/) { return false; }
    virtual bool Encrypt(const CKeyingMaterial& /*master_key*/, WalletBatch* /*batch*/) { return false; }

    virtual util::Result<CTxDestination> GetReservedDestination(OutputType type, bool internal, int64_t& index);
    virtual void KeepDestination(int64_t /*index*/, OutputType /*type*/) {}
    virtual void ReturnDestination(int64_t /*index*/, bool /*internal*/, const CTxDestination& /*addr*/) {}

    // Fills the look-ahead of derived scripts; size 0 means the default.
    virtual bool TopUp(unsigned int /*size*/ = 0) { return false; }
    // Marks script used and answers the destinations to hand out again.
    virtual std::vector<WalletDestination> MarkUnusedAddresses(const CScript& /*script*/) { return {}; }
    // The destinations MarkUnusedAddresses(script) would answer, nothing marked.
    virtual std::vector<WalletDestination> DestinationsMarkedBy(const CScript& /*script*/) const { return {}; }

    virtual bool IsHDEnabled() const { return false; }
    virtual bool CanGetAddresses(bool /*internal*/ = false) const { return false; }
    virtual bool HavePrivateKeys() const { return false; }
    virtual bool HaveCryptedKeys() const { return false; }
    // Called on every manager after the wallet's database was rewritten.
    virtual void RewriteDB() {}

    virtual unsigned int GetKeyPoolSize() const { return 0; }
    virtual int64_t GetTimeFirstKey() const { return 0; }
    virtual std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& /*dest*/) const { return nullptr; }
    virtual std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& /*script*/) const { return nullptr; }
    virtual bool CanProvide(const CScript& /*script*/, SignatureData& /*sigdata*/) { return false; }

    virtual bool SignTransaction(CMutableTransaction& /*tx*/, const std::map<COutPoint, Coin>& /*coins*/, int /*sighash*/,
                                 std::map<int, bilingual_str>& /*input_errors*/) const
    {
        return false;
    }
    virtual SigningResult SignMessage(const std::string& /*message*/, const PKHash& /*pkhash*/, std::string& /*str_sig*/) const
    {
        return SigningResult::SIGN_FAILED;
    }
    virtual std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& /*psbt*/,
                                                      const PrecomputedTransactionData& /*txdata*/,
                                                      std::optional<int> /*sighash_type*/ = std::nullopt,
                                                      bool /*sign*/ = true, bool /*bip32derivs*/ = false,
                                                      int* /*n_signed*/ = nullptr, bool /*finalize*/ = true) const
    {
        return common::PSBTError::Unsupported;
    }

    virtual uint256 GetID() const { return uint256{}; }
    virtual ScriptPubKeySet GetScriptPubKeys() const { return {}; }

    // Logs "[wallet name] message" at level info.
    template <typename... Params>
    void WalletLogPrintf(LocatedFormatString<sizeof...(Params)> wallet_fmt, const Params&... params) const
    {
        LogWalletLine(m_storage.GetDisplayName(), wallet_fmt, params...);
    }

    // The ability to hand out new addresses may have changed.
    boost::signals2::signal<void()> NotifyAddressAvailabilityChanged;
    // The creation time of this manager's oldest key changed.
    boost::signals2::signal<void(const ScriptPubKeyMan* spkm, int64_t new_birth_time)> NotifyKeyBirthTimeChanged;
};


// The key manager of a descriptor wallet: one descriptor and the scripts it
// produces. Every operation takes m_desc_mutex unless it says the caller
// holds it; see the lock order above.
class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    using ScriptPubKeyMap = std::unordered_map<CScript, int32_t, ScriptHasher>;
    using PubKeyMap = std::map<CPubKey, int32_t>;
    using KeyMap = std::map<CKeyID, CKey>;
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

protected:
    // Every script expanded so far, with the index that produces it.
    ScriptPubKeyMap m_script_indexes;
    // Every public key seen, with the first index it was seen at.
    PubKeyMap m_pubkey_indexes;
    // Indexes expanded into the two maps, minus one. Written under
    // m_desc_mutex; atomic so that GetCachedRangeEnd needs no lock.
    std::atomic<int32_t> m_max_cached_index{-1};
    KeyMap m_keys;
    CryptedKeyMap m_crypted_keys;
    // Every encrypted key decrypted once with the unlocking master key;
    // later checks test only the first.
    bool m_decryption_verified{false};
    // Indexes to keep expanded beyond next_index.
    int64_t m_key_pool_size;
    // Secret nonces of MuSig2 sessions in progress; never written anywhere.
    mutable std::map<uint256, MuSig2SecNonce> m_musig_secnonces;
    // The public expansion of each index used for signing or solving; never
    // holds a private key.
    mutable std::map<int32_t, FlatSigningProvider> m_provider_cache;
    WalletDescriptor m_wallet_descriptor;

public:
    // Guards every member above.
    mutable RecursiveMutex m_desc_mutex;

    DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor, int64_t keypool_size);
    // No descriptor yet: SetupDescriptorGeneration or an external signer
    // installs one.
    DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size);

    util::Result<CTxDestination> GetNewDestination(OutputType type) override;
    bool IsMine(const CScript& script) const override;
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    // batch: the caller's transaction, which all the key writes join.
    bool Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    util::Result<CTxDestination> GetReservedDestination(OutputType type, bool internal, int64_t& index) override;
    void ReturnDestination(int64_t index, bool internal, const CTxDestination& addr) override;
    // The caller holds the wallet's lock (the transaction comes after it).
    bool TopUp(unsigned int size = 0) override;
    std::vector<WalletDestination> MarkUnusedAddresses(const CScript& script) override;
    std::vector<WalletDestination> DestinationsMarkedBy(const CScript& script) const override;
    bool IsHDEnabled() const override;
    bool CanGetAddresses(bool internal = false) const override;
    bool HavePrivateKeys() const override;
    bool HaveCryptedKeys() const override;
    unsigned int GetKeyPoolSize() const override;
    int64_t GetTimeFirstKey() const override;
    bool CanProvide(const CScript& script, SignatureData& sigdata) override;
    std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& dest) const override;
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const override;
    bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                         std::map<int, bilingual_str>& input_errors) const override;
    SigningResult SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const override;
    // Throws std::out_of_range when psbt has fewer input records than its
    // transaction has inputs.
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                              std::optional<int> sighash_type = std::nullopt, bool sign = true,
                                              bool bip32derivs = false, int* n_signed = nullptr,
                                              bool finalize = true) const override;
    uint256 GetID() const override;
    ScriptPubKeySet GetScriptPubKeys() const override;

    // What the private lookups of one signing call share: the usable keys,
    // read (and decrypted) once, and the derived paths. Holds secrets; it
    // lives for the call only.
    struct SigningKeys {
        std::optional<FlatSigningProvider> master;
        PrivatePathCache paths;
    };
    // The data of one derivation index, with its private keys when asked
    // and held; null when the index cannot be expanded. Providers with
    // private keys refer to this manager's nonce store and must not outlive
    // it. The caller holds m_desc_mutex.
    std::unique_ptr<FlatSigningProvider> GetIndexSigningProvider(int32_t index, bool include_private = false,
                                                                 SigningKeys* shared = nullptr) const;
    // Null when the script is not this manager's.
    std::unique_ptr<FlatSigningProvider> GetScriptSigningProvider(const CScript& script, bool include_private = false,
                                                                  SigningKeys* shared = nullptr) const;
    // With private keys; null unless the key's private key is available.
    std::unique_ptr<FlatSigningProvider> GetPubKeySigningProvider(const CPubKey& pubkey) const;

    // Expands up to next_index + size (the key-pool size when 0), writing
    // new cache entries and the descriptor record through batch. False when
    // an index cannot be derived (what came before it stays written), when
    // an interrupt stops a long top-up (the range then ends where it
    // stopped; *interrupted is set) or the descriptor record cannot be
    // written; a failed cache write throws.
    bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0, bool* interrupted = nullptr);
    ScriptPubKeySet GetScriptPubKeysFrom(int32_t minimum_index) const;
    // One past the last index expanded; safe on any thread without a lock.
    int32_t GetCachedRangeEnd() const { return m_max_cached_index.load() + 1; }

    // The caller holds m_desc_mutex.
    WalletDescriptor GetWalletDescriptor() const;
    // Through the caller's batch; throws std::runtime_error when the record
    // cannot be written.
    void WriteDescriptor(WalletBatch& batch);
    bool GetDescriptorString(std::string& out, bool priv) const;
    // Adds the last-hardened xpubs to a cache written before they were kept.
    void UpgradeDescriptorCache();
    // Once, while loading: installs the stored cache and expands the stored
    // range from it. Throws std::runtime_error on a cache that cannot
    // expand or that yields one script at two indexes, ImpossibleRangeError
    // on a range no command makes (before deriving any of it), and
    // LoadInterruptedError when the storage is interrupted meanwhile.
    void LoadCache(const DescriptorCache& cache);

    bool MatchesDescriptorId(const WalletDescriptor& descriptor) const;
    bool CheckUpdateCompatibility(const WalletDescriptor& descriptor, std::string& error) const;
    // Replaces the descriptor (same id, range not narrowed) and drops the
    // expansions; the caller tops up afterwards.
    util::Result<void> UpdateWalletDescriptor(const WalletDescriptor& descriptor);
    // What an update, its keys and its top-up change in a manager, kept so
    // that an update whose writes fail can be put back. Holds secrets; it
    // lives for one update only.
    struct Snapshot {
        WalletDescriptor descriptor;
        ScriptPubKeyMap script_indexes;
        PubKeyMap pubkey_indexes;
        int32_t max_cached_index;
        KeyMap keys;
        CryptedKeyMap crypted_keys;
        bool decryption_verified;
    };
    Snapshot TakeSnapshot() const;
    void Restore(Snapshot snapshot);
    // A new default descriptor of master_key for type and side, its master
    // private key stored; false when the manager already has a descriptor.
    bool SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType addr_type, bool internal);

    // Loader: a stored plain key. Always true.
    bool AddKey(const CKeyID& key_id, const CKey& key);
    // Loader: a stored encrypted key; false while plain keys are held.
    bool AddCryptedKey(const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& crypted_key);
    // Stores a key, encrypted when the wallet is; true without writing when
    // the key is already held. False when the wallet is locked or the write
    // fails. The caller holds m_desc_mutex.
    bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey);
    // Throws std::runtime_error when the key cannot be stored; the second
    // form writes through the caller's batch.
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey);
    void AddDescriptorKey(WalletBatch& batch, const CKey& key, const CPubKey& pubkey);
    // The caller holds m_desc_mutex for these three.
    bool HasPrivateKey(const CKeyID& key_id) const;
    // Nothing for an unknown key, a locked wallet or a failed decryption.
    std::optional<CKey> GetKey(const CKeyID& key_id) const;
    // The usable private keys; a key that fails to decrypt is left out.
    KeyMap GetKeys() const;

private:
    // TopUp in a transaction of its own.
    bool CommitTopUp(unsigned int size, bool* interrupted);
};

// A legacy HD seed and how many keys each branch derived. A null seed_id
// means no chain; version 1 has no internal branch.
using LegacyHDChain = LegacyHdChain;

enum class LegacyScriptContext { TOP = 0, P2SH = 1, WITNESS_V0 = 2 };
// The order matters: a recursive result is raised to at least NO.
enum class LegacyOwnership { NO = 0, WATCH_ONLY = 1, SPENDABLE = 2, INVALID = 3 };

// What the conversion of a legacy wallet produced. The managers' records
// are already committed; the two wallets are filled by the migration.
struct MigrationData {
    // From the active seed; no key when there is none.
    CExtKey master_key;
    // (descriptor text with checksum, creation time), in the order found.
    std::vector<std::pair<std::string, int64_t>> watchonly_descriptors;
    std::vector<std::pair<std::string, int64_t>> solvable_descriptors;
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> descriptor_managers;
    std::shared_ptr<CWallet> watchonly_wallet;
    std::shared_ptr<CWallet> solvables_wallet;
    // One per owned script that could not be converted, naming it; the
    // migration hands them on to its caller.
    std::vector<bilingual_str> warnings;
};

struct KeyIDHasher {
    SaltedSipHasher hasher;
    size_t operator()(const CKeyID& id) const { return hasher(std::span{id.begin(), id.size()}); }
};

class LegacyDataSPKM : public ScriptPubKeyMan, public FillableSigningProvider
{
public:
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

protected:
    // Either these or mapKeys hold keys, never both.
    CryptedKeyMap m_crypted_keys;
    std::set<CScript> m_watch_scripts;
    // Keys of the watched pay-to-pubkey scripts.
    std::map<CKeyID, CPubKey> m_watch_pubkeys;
    LegacyHDChain m_hd_chain;
    std::unordered_map<CKeyID, LegacyHDChain, KeyIDHasher> m_inactive_hd_chains;
    // Cleared by a key loaded without a valid checksum; set again once
    // every key decrypted.
    bool m_decryption_checked{true};
    std::map<CKeyID, CKeyMetadata> m_key_metadata;
    std::map<CScriptID, CKeyMetadata> m_script_metadata;

public:
    explicit LegacyDataSPKM(WalletStorage& storage) : ScriptPubKeyMan{storage} {}

    bool IsMine(const CScript& script) const override;
    // False for a store that holds plain keys. Throws std::runtime_error
    // when some keys decrypt and others do not.
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const override;
    bool CanProvide(const CScript& script, SignatureData& sigdata) override;
    // Always the number 1.
    uint256 GetID() const override;
    ScriptPubKeySet GetScriptPubKeys() const override;

    virtual bool AddPlainKeyLocked(const CKey& key, const CPubKey& pubkey);
    bool HaveKey(const CKeyID& address) const override;
    // Decrypts when the wallet has master keys: false when it is locked.
    bool GetKey(const CKeyID& address, CKey& key_out) const override;
    bool GetPubKey(const CKeyID& address, CPubKey& pubkey_out) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    virtual void LoadKeyMeta(const CKeyID& keyid, const CKeyMetadata& meta);
    virtual void LoadScriptMeta(const CScriptID& script_id, const CKeyMetadata& meta);

    // Loading, one record each.
    bool LoadKey(const CKey& key, const CPubKey& pubkey);
    // False while plain keys are held.
    bool LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret, bool checksum_valid);
    // A script above 520 bytes is skipped with a warning and counts as loaded.
    bool LoadCScript(const CScript& redeem_script);
    bool LoadWatchScript(const CScript& script);
    void LoadHDChain(const LegacyHDChain& chain);
    // False, storing nothing, for a chain without a seed id.
    bool StoreInactiveHDChain(const LegacyHDChain& chain);

    bool IsWatchedScript(const CScript& script) const;
    LegacyHDChain GetHDChain() const;
    // The chains other than the active one, by seed id.
    std::map<CKeyID, LegacyHDChain> GetInactiveHDChains() const;
    // Every script a key or script of the legacy wallet could have been
    // paid to, including forms the legacy rules reject.
    ScriptPubKeySet CollectCandidateScripts() const;
    // Watched scripts that the legacy rules do not own.
    ScriptPubKeySet CollectUnownedWatchScripts() const;
    // Erases every legacy record through batch; memory stays as it is.
    bool DeleteRecords(WalletBatch& batch);

    // Descriptors for everything the legacy rules own, with the new
    // managers' records written in one transaction that commits only on
    // success. Nothing when the wallet is locked, the transaction fails or
    // the legacy data breaks an invariant of well-formed data; in the last
    // case error (when given) says which. The legacy data is not changed.
    std::optional<MigrationData> MigrateToDescriptor(bilingual_str* error = nullptr);
};

// The solving data of a legacy manager without its private keys. Refers to
// the manager, which must outlive it.
class LegacySigningProvider : public SigningProvider
{
    const LegacyDataSPKM& m_spk_man;

public:
    explicit LegacySigningProvider(const LegacyDataSPKM& spk_man) : m_spk_man{spk_man} {}

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override
    {
        return m_spk_man.GetCScript(scriptid, script);
    }
    bool HaveCScript(const CScriptID& scriptid) const override { return m_spk_man.HaveCScript(scriptid); }
    bool GetPubKey(const CKeyID& address, CPubKey& pubkey) const override { return m_spk_man.GetPubKey(address, pubkey); }
    bool GetKey(const CKeyID&, CKey&) const override { return false; }
    bool HaveKey(const CKeyID&) const override { return false; }
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override
    {
        return m_spk_man.GetKeyOrigin(keyid, info);
    }
};

} // namespace wallet

#endif // VELTRIX_WALLET_SCRIPTPUBKEYMAN_H
