/*
 * Builds the core of a wallet object: flags, master-key encryption and lock state, script
 * managers, ownership lookup and option loading. m_spk_managers owns the managers, while the
 * external and internal slot maps and m_spkm_script_cache hold plain pointers into it, so
 * replacing a manager has to update all three. Private keys are encrypted under a random master
 * key, which is itself stored encrypted under a passphrase-derived key; Unlock puts it in
 * m_master_key_material and LockWallet wipes it. Where both are needed, m_key_material_mutex is
 * taken before m_wallet_mutex, and the wallet lock before a database transaction begins.
 */
#include <wallet/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <common/messages.h>
#include <external_signer.h>
#include <key.h>
#include <script/descriptor.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletutil.h>
#include <logging.h>
#include <random.h>
#include <rpc/util.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <support/cleanse.h>
#include <tinyformat.h>
#include <util/string.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <veltrix-build-config.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace wallet {

namespace WalletFlagNames {
// ListWalletFlags looks names up here with at(), which throws for a missing key, so a flag added
// to KNOWN_WALLET_FLAGS needs an entry here too.
const std::map<uint64_t, std::string> NAME_BY_FLAG{
    {WALLET_FLAG_AVOID_REUSE, "avoid_reuse"},
    {WALLET_FLAG_KEY_ORIGIN_METADATA, "key_origin_metadata"},
    {WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, "last_hardened_xpub_cached"},
    {WALLET_FLAG_DISABLE_PRIVATE_KEYS, "disable_private_keys"},
    {WALLET_FLAG_BLANK, "blank"},
    {WALLET_FLAG_DESCRIPTORS, "descriptor_wallet"},
    {WALLET_FLAG_EXTERNAL_SIGNER, "external_signer"},
};

// Built from the first table, so the two cannot disagree.
const std::map<std::string, uint64_t> FLAG_BY_NAME{[] {
    std::map<std::string, uint64_t> by_name;
    // A new flag has to be added to this list as well as to the table above. The lookup through
    // at() throws during start-up if the list names a flag that the table lacks.
    for (const uint64_t flag : {WALLET_FLAG_AVOID_REUSE, WALLET_FLAG_BLANK, WALLET_FLAG_KEY_ORIGIN_METADATA,
                                WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, WALLET_FLAG_DISABLE_PRIVATE_KEYS,
                                WALLET_FLAG_DESCRIPTORS, WALLET_FLAG_EXTERNAL_SIGNER}) {
        by_name.emplace(NAME_BY_FLAG.at(flag), flag);
    }
    return by_name;
}()};
} // namespace WalletFlagNames

// Tests the 64 bits from low to high, so names come out in bit order. A set bit that this program
// does not know is still reported, by position: an unknown bit 40 would give "unknown_flag_40".
std::vector<std::string> ListWalletFlags(uint64_t flags)
{
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 64; ++bit) {
        // The one must be 64 bits wide before the shift, because shifting a plain int by 32 or
        // more is undefined.
        const uint64_t flag{uint64_t{1} << bit};
        if (!(flags & flag)) continue;
        if (flag & KNOWN_WALLET_FLAGS) {
            names.push_back(WalletFlagNames::NAME_BY_FLAG.at(flag));
        } else {
            names.push_back(tinyformat::format("unknown_flag_%u", bit));
        }
    }
    return names;
}

GlobalMutex g_loading_wallets_mutex;
std::set<std::string> g_loading_wallets;
// Guards g_releasing_wallets, the names of wallets being torn down. ReleaseWallet erases a name
// once the wallet is deleted and then signals g_wallet_released_cv.
GlobalMutex g_releasing_wallets_mutex;
std::set<std::string> g_releasing_wallets;
std::condition_variable g_wallet_released_cv;

// --- master-key records --------------------------------------------------

namespace {
// The time one key derivation should take, 100 milliseconds written in nanoseconds.
// ScaleDeriveIterations aims for it.
constexpr uint64_t TARGET_DERIVE_NANOS{100'000'000};
constexpr uint64_t UINT32_CEILING{std::numeric_limits<uint32_t>::max()};
} // namespace

// Reads the steady clock because the result is used for differences: a change to the system time
// between two readings must not distort a measurement.
std::chrono::nanoseconds SteadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// Scales a measured iteration count linearly to the target time. If 25,000 iterations took 50 ms,
// the result is 25,000 * 100,000,000 / 50,000,000 = 50,000. An elapsed time of zero or less counts
// as 1 ns, which avoids dividing by zero, and the result is capped at the largest uint32_t.
uint32_t ScaleDeriveIterations(uint32_t count, std::chrono::nanoseconds elapsed)
{
    // count < 2^32 and the target < 2^27, so the product fits in 64 bits.
    const uint64_t nanos{elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 1};
    return static_cast<uint32_t>(std::min(uint64_t{count} * TARGET_DERIVE_NANOS / nanos, UINT32_CEILING));
}

// Picks an iteration count that suits this machine, then encrypts the key under the passphrase.
// The caller must have filled in the salt, the derivation method and a starting count. The count
// in master_key is overwritten even when the call fails, so a caller that still needs the old
// record must keep a copy, as ChangePassphrase does.
bool EncryptMasterKey(const SecureString& passphrase, const CKeyingMaterial& key, CMasterKey& master_key,
                      const MasterKeyClock& clock)
{
    KeyCrypter crypter;
    auto start{clock()};
    // This derivation and the next are run for their timing; the key that encrypts is derived
    // again below with the final count.
    crypter.SetKeyFromPassphrase(passphrase, master_key.vchKeySalt, master_key.nDeriveIterations,
                                 master_key.nKeyDerivation);
    const uint32_t first{ScaleDeriveIterations(master_key.nDeriveIterations, clock() - start)};
    master_key.nDeriveIterations = first;

    start = clock();
    crypter.SetKeyFromPassphrase(passphrase, master_key.vchKeySalt, first, master_key.nKeyDerivation);
    // Averages the first estimate with a second one measured at that count. With a first estimate
    // of 50,000 whose run takes 125 ms, the second is 40,000 and the average 45,000. The sum is
    // formed in 64 bits and capped before it is halved, so it cannot wrap.
    const uint64_t sum{std::min(uint64_t{first} + ScaleDeriveIterations(first, clock() - start), UINT32_CEILING)};
    // The default count is a floor, so a slow or busy machine cannot bring the work per passphrase
    // guess below it.
    master_key.nDeriveIterations =
        std::max<uint32_t>(static_cast<uint32_t>(sum / 2), CMasterKey::DEFAULT_DERIVE_ITERATIONS);

    // The crypter still holds a key made with the trial count. Without this derivation the stored
    // count would not reproduce the key, and the record could not be decrypted later.
    if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchKeySalt, master_key.nDeriveIterations,
                                      master_key.nKeyDerivation)) {
        return false;
    }
    return crypter.Encrypt(key, master_key.vchEncryptedKey);
}

// Derives the key with the salt, count and method kept in the record, so records made with
// different counts stay readable. True is not proof of the right passphrase; Unlock checks the
// size of the result and asks the managers.
bool DecryptMasterKey(const SecureString& passphrase, const CMasterKey& master_key, CKeyingMaterial& key)
{
    KeyCrypter crypter;
    if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchKeySalt, master_key.nDeriveIterations,
                                      master_key.nKeyDerivation)) {
        return false;
    }
    return crypter.Decrypt(master_key.vchEncryptedKey, key);
}

// Adds a random part of up to one day to a fixed 12 hours, so the time lies between 12 and 36
// hours from now and differs from wallet to wallet.
NodeClock::time_point GetNextResubmitTime()
{
    FastRandomContext rng;
    const auto day{std::chrono::duration_cast<NodeClock::duration>(std::chrono::hours{24})};
    return NodeClock::now() + std::chrono::hours{12} + NodeClock::duration{rng.RandRange(day.count())};
}

// --- lifetime and the context list ----------------------------------------

CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_next_resubmit{GetNextResubmitTime()}, m_chain{chain}, m_wallet_name{name}, m_database{std::move(database)}
{
}

CWallet::~CWallet()
{
    // Whatever connected to NotifyUnload must have disconnected by now; a remaining slot would
    // mean that something still expects to hear from this wallet.
    assert(NotifyUnload.empty());
}

std::string CWallet::GetDisplayName() const { return m_wallet_name.empty() ? "default wallet" : m_wallet_name; }

WalletDatabase& CWallet::GetDatabase() const
{
    assert(static_cast<bool>(m_database));
    return *m_database;
}

interfaces::Chain& CWallet::chain() const
{
    assert(m_chain);
    return *m_chain;
}

void CWallet::updatedBlockTip() { m_tip_received_time = GetTime(); }

// Deletes the wallet, so the pointer is dead afterwards. A thread waiting on g_wallet_released_cv
// may wake and reuse the name, which is why the name leaves the set after the delete and not
// before.
void ReleaseWallet(CWallet* wallet)
{
    // A copy is needed because the name is used after the wallet is gone.
    const std::string name{wallet->GetName()};
    wallet->WalletLogPrintf("Releasing wallet %s..\n", SanitizeString(name));
    delete wallet;
    bool removed;
    {
        LOCK(g_releasing_wallets_mutex);
        removed = g_releasing_wallets.erase(name) > 0;
    }
    // Notifying after the mutex is released lets a woken thread take it at once. A name that was
    // not in the set has nobody to wake.
    if (removed) g_wallet_released_cv.notify_all();
}

// The caller must hold context.wallets_lock, as AddWallet does. A wallet counts as a duplicate
// when it is the same object; the name is not compared.
bool AddWalletLocked(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    assert(wallet);
    if (std::find(context.wallets.begin(), context.wallets.end(), wallet) != context.wallets.end()) return false;
    context.wallets.push_back(wallet);
    // The duplicate check above keeps a wallet that is still listed from having its managers
    // connected a second time here.
    wallet->ConnectScriptPubKeyManNotifiers();
    wallet->NotifyAddressAvailabilityChanged();
    return true;
}

bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallets_lock);
    return AddWalletLocked(context, wallet);
}

// Takes the wallet out of use in a fixed order: save its chain position, stop its notifications,
// drop it from the list, tell listeners, then update the start-up setting. The wallet needs a
// chain, since chain() asserts one. Other holders of the shared pointer keep the object alive
// after this returns.
bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                  std::vector<bilingual_str>& warnings)
{
    assert(wallet);
    interfaces::Chain& chain{wallet->chain()};
    const std::string name{wallet->GetName()};
    {
        LOCK(wallet->m_wallet_mutex);
        wallet->PersistBestBlock();
    }
    // The wallet lock has been released by now because this call waits for queued notifications,
    // and one of them may need that lock to finish.
    wallet->DetachChainNotifications();
    {
        LOCK(context.wallets_lock);
        const auto it{std::find(context.wallets.begin(), context.wallets.end(), wallet)};
        // For a wallet that is not on the list, no unload signal is sent and the start-up setting
        // stays as it is.
        if (it == context.wallets.end()) return false;
        context.wallets.erase(it);
    }
    wallet->NotifyUnload();
    UpdateLoadOnStartSetting(chain, name, load_on_start, warnings);
    return true;
}

bool RemoveWalletNoWarnings(WalletContext& context, const std::shared_ptr<CWallet>& wallet,
                            std::optional<bool> load_on_start)
{
    std::vector<bilingual_str> warnings;
    return RemoveWallet(context, wallet, load_on_start, warnings);
}

// --- the load-on-start-up list -----------------------------------------------

bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name)
{
    return chain.updateRwSetting("wallet", [&](UniValue& setting) -> std::optional<interfaces::SettingsAction> {
        // A setting that is not an array, an absent one included, starts out as an empty array, so
        // the loop below finds nothing and the name is written as its first entry.
        if (!setting.is_array()) setting.set_array();
        for (size_t i = 0; i < setting.size(); ++i) {
            // The name is already listed, so skipping the write keeps the list free of duplicates.
            if (setting[i].is_str() && setting[i].get_str() == wallet_name) return interfaces::SettingsAction::SKIP_WRITE;
        }
        setting.push_back(wallet_name);
        return interfaces::SettingsAction::WRITE;
    });
}

bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name)
{
    return chain.updateRwSetting("wallet", [&](UniValue& setting) -> std::optional<interfaces::SettingsAction> {
        if (!setting.is_array()) return interfaces::SettingsAction::SKIP_WRITE;
        // Builds a new list without the name, which drops repeated entries too: removing "a" from
        // ["a", "b", "a"] leaves ["b"]. Entries that are not strings are kept as they are.
        UniValue kept;
        kept.set_array();
        for (size_t i = 0; i < setting.size(); ++i) {
            if (!setting[i].is_str() || setting[i].get_str() != wallet_name) kept.push_back(setting[i]);
        }
        // An equal size means that nothing matched, so the settings need not be written.
        if (kept.size() == setting.size()) return interfaces::SettingsAction::SKIP_WRITE;
        setting = std::move(kept);
        return interfaces::SettingsAction::WRITE;
    });
}

// No value for load_on_start means leave the setting alone. A failed update adds a warning and
// does not fail the caller's operation.
void UpdateLoadOnStartSetting(interfaces::Chain& chain, const std::string& wallet_name,
                              std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    if (!load_on_start) return;
    if (*load_on_start && !AddWalletSetting(chain, wallet_name)) {
        warnings.push_back(Untranslated(
            "Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."));
    } else if (!*load_on_start && !RemoveWalletSetting(chain, wallet_name)) {
        warnings.push_back(Untranslated(
            "Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."));
    }
}

// --- flags -----------------------------------------------------------------

bool CWallet::IsWalletFlagSet(uint64_t flag) const { return (m_wallet_flags & flag) != 0; }

// Sets the flags of a wallet that has none yet. The word is written before memory is changed, so a
// failed write throws with m_wallet_flags still zero.
void CWallet::InitWalletFlags(uint64_t flags)
{
    LOCK(m_wallet_mutex);
    assert(IsValidWalletFlagWord(flags));
    assert(m_wallet_flags == 0);
    if (!WalletBatch(GetDatabase()).WriteWalletFlags(flags)) {
        throw std::runtime_error(std::string{__func__} + ": writing wallet flags failed");
    }
    m_wallet_flags = flags;
}

// Takes over a flag word already read from the database, so nothing is written back. An invalid
// word returns false and leaves the flags unchanged.
bool CWallet::LoadWalletFlags(uint64_t flags)
{
    LOCK(m_wallet_mutex);
    if (!IsValidWalletFlagWord(flags)) return false;
    m_wallet_flags = flags;
    return true;
}

void CWallet::SetWalletFlag(uint64_t flags)
{
    LOCK(m_wallet_mutex);
    WalletBatch batch{GetDatabase()};
    // The callee takes m_wallet_mutex again, so the mutex has to stay recursive.
    SetWalletFlagWithDB(batch, flags);
}

// Sets one or more bits and writes the whole flag word through the caller's batch, so the change
// can be part of a larger transaction.
void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    LOCK(m_wallet_mutex);
    m_wallet_flags |= flags;
    if (!batch.WriteWalletFlags(m_wallet_flags)) {
        throw std::runtime_error(std::string{__func__} + ": writing wallet flags failed");
    }
}

void CWallet::UnsetWalletFlag(uint64_t flags)
{
    LOCK(m_wallet_mutex);
    WalletBatch batch{GetDatabase()};
    UnsetWalletFlagWithDB(batch, flags);
}

// The counterpart of SetWalletFlagWithDB: clears the given bits, leaves the others and writes the
// whole word through the caller's batch.
void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    LOCK(m_wallet_mutex);
    m_wallet_flags &= ~flags;
    if (!batch.WriteWalletFlags(m_wallet_flags)) {
        throw std::runtime_error(std::string{__func__} + ": writing wallet flags failed");
    }
}

void CWallet::UnsetBlankWalletFlag(WalletBatch& batch) { UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK); }

// Grinding means signing repeatedly until the R value is low, which takes the private keys.
bool CWallet::CanGrindLowR() const { return !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }

// --- lock state --------------------------------------------------------------

void CWallet::LoadMasterKey(unsigned int id, const CMasterKey& master_key)
{
    LOCK(m_wallet_mutex);
    m_master_keys[id] = master_key;
    // The count mirrors the size of the map, so that HasMasterKeys can answer without the lock.
    // Whatever changes m_master_keys must update it too.
    m_master_key_count = m_master_keys.size();
    // Records can arrive in any order, so the highest id is kept; EncryptWallet adds one to it to
    // get an id that is not in use.
    m_master_key_max_id = std::max(m_master_key_max_id, id);
}

bool CWallet::HasMasterKeys() const { return m_master_key_count > 0; }

// A wallet without master keys is not encrypted and so is never locked. An encrypted one is locked
// exactly when no plain master key is held in memory.
bool CWallet::IsLocked() const
{
    if (!HasMasterKeys()) return false;
    LOCK(m_wallet_mutex);
    return m_master_key_material.empty();
}

// Runs the callback under the wallet lock. The material is empty while an encrypted wallet is
// locked, and the callback must not keep the reference, since locking wipes the same buffer.
bool CWallet::WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const
{
    LOCK(m_wallet_mutex);
    return cb(m_master_key_material);
}

bool CWallet::HaveCryptedKeys() const
{
    LOCK(m_wallet_mutex);
    return std::any_of(m_spk_managers.begin(), m_spk_managers.end(),
                       [](const auto& entry) { return entry.second->HaveCryptedKeys(); });
}

// --- encryption ------------------------------------------------------------------

namespace {
void WipeKeyMaterial(CKeyingMaterial& material)
{
    // The bytes are overwritten first, because clear() on its own only drops the size and leaves
    // the key in the buffer.
    if (!material.empty()) MemoryCleanse(material.data(), material.size());
    material.clear();
}
} // namespace

// Encrypts each manager's keys under a new random master key and stores that key encrypted under
// the passphrase. The managers' keys therefore do not depend on the passphrase, and changing it
// later rewrites one record. False means that the wallet was already encrypted or that nothing was
// committed. On success the wallet ends up locked.
bool CWallet::EncryptWallet(const SecureString& passphrase)
{
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    if (HasMasterKeys()) return false;

    CKeyingMaterial plain_master_key(WALLET_CRYPTO_KEY_SIZE);
    GetStrongRandBytes(plain_master_key);
    CMasterKey master_key;
    master_key.nKeyDerivation = 0;
    master_key.nDeriveIterations = CMasterKey::DEFAULT_DERIVE_ITERATIONS;
    master_key.vchKeySalt.resize(WALLET_CRYPTO_SALT_SIZE);
    GetStrongRandBytes(master_key.vchKeySalt);
    // Done before the locks are taken, since the three key derivations inside are slow on purpose.
    if (!EncryptMasterKey(passphrase, plain_master_key, master_key)) return false;
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", master_key.nDeriveIterations);

    {
        // Both locks before the transaction begins: whatever holds the
        // database's write permit never waits for the wallet lock.
        LOCK(m_key_material_mutex);
        LOCK(m_wallet_mutex);
        // A second caller that passed the check above loses here.
        if (!m_master_keys.empty()) return false;
        const unsigned int id{++m_master_key_max_id};
        m_master_keys[id] = master_key;
        m_master_key_count = m_master_keys.size();
        // Undoes the three changes above, so HasMasterKeys is false again and a retry gets the
        // same id. Handing the id back is sound because the wallet lock has been held since it was
        // taken.
        const auto forget_master_key{[&] {
            m_master_keys.erase(id);
            m_master_key_count = m_master_keys.size();
            --m_master_key_max_id;
        }};

        WalletBatch batch{GetDatabase()};
        if (!batch.TxnBegin()) {
            // Nothing was written: the wallet stays unencrypted and usable.
            forget_master_key();
            return false;
        }
        // Keys encrypted under a master key the file does not hold would be
        // lost; nothing is written yet, so give up cleanly.
        if (!batch.WriteMasterKey(id, master_key)) {
            batch.TxnAbort();
            forget_master_key();
            return false;
        }
        // The managers write through the same batch as the master-key record, so the encrypted
        // keys and the record that opens them are committed together or not at all.
        for (const auto& [_, spkm] : m_spk_managers) {
            if (!spkm->Encrypt(plain_master_key, &batch)) {
                // The managers' keys are half replaced in memory; the file
                // still holds the plain wallet once the transaction is gone.
                batch.TxnAbort();
                assert(false);
            }
        }
        if (!batch.TxnCommit()) {
            // Memory already holds encrypted keys while the file may still hold the plain ones.
            // Stopping here keeps the process from running on with the two in disagreement.
            assert(false);
        }
        WipeKeyMaterial(plain_master_key);

        // Takes both mutexes again on the same thread, so each of them has to be recursive.
        LockWallet();
        try {
            // Setting up descriptors on an encrypted wallet needs the plain master key in memory,
            // which is why the wallet is unlocked for a moment. The new managers take over the
            // active slots, so new addresses no longer come from keys that were once stored in
            // plain form; the old managers remain for the scripts they own.
            Unlock(passphrase);
            if (!IsWalletFlagSet(WALLET_FLAG_BLANK)) SetupDescriptorScriptPubKeyMans();
        } catch (...) {
            // The encryption is already committed, so the wallet is locked again before the error
            // goes on to the caller.
            LockWallet();
            throw;
        }
        LockWallet();

        // Rewriting drops the pages that held the plain keys.
        if (!GetDatabase().Rewrite()) {
            LogWarning("[%s] Wallet encrypted, but its database could not be rewritten; plain key remnants may "
                       "remain in the wallet file\n",
                       SanitizeString(GetDisplayName()));
        }
    }
    // Both locks taken in the block above have been released before this final signal.
    NotifyLockStatusChanged(this);
    return true;
}

// Tries the passphrase on each master-key record until one yields a key that the managers accept.
// Without any record, as in an unencrypted wallet, it returns false.
bool CWallet::Unlock(const SecureString& passphrase)
{
    LOCK(m_wallet_mutex);
    for (const auto& [_, master_key] : m_master_keys) {
        CKeyingMaterial plain_master_key;
        if (!DecryptMasterKey(passphrase, master_key, plain_master_key)) continue;
        if (!Unlock(plain_master_key)) continue;
        // The upgrade needs an unlocked wallet, so a successful unlock is the moment to run it.
        // Once its flag is set it returns at once.
        UpgradeDescriptorCache();
        return true;
    }
    return false;
}

// Stores the key once it has the right size and every manager has accepted it. A refusal returns
// before m_master_key_material is touched, so an earlier lock state survives.
bool CWallet::Unlock(const CKeyingMaterial& master_key)
{
    {
        LOCK(m_wallet_mutex);
        // A wrong passphrase now and then passes the padding check; what
        // it decrypts to is never 32 bytes long, and a wallet without
        // managers could not tell otherwise.
        if (master_key.size() != WALLET_CRYPTO_KEY_SIZE) return false;
        for (const auto& [_, spkm] : m_spk_managers) {
            if (!spkm->CheckDecryptionKey(master_key)) return false;
        }
        m_master_key_material = master_key;
    }
    NotifyLockStatusChanged(this);
    return true;
}

// Returns false for an unencrypted wallet, which cannot be locked. Because m_key_material_mutex is
// taken first, a thread that holds it can rely on this method not removing the key halfway through
// its work. Calling this with just the wallet lock held would reverse the lock order.
bool CWallet::LockWallet()
{
    if (!HasMasterKeys()) return false;
    {
        LOCK(m_key_material_mutex);
        LOCK(m_wallet_mutex);
        WipeKeyMaterial(m_master_key_material);
    }
    NotifyLockStatusChanged(this);
    return true;
}

// Wipes the key without taking m_key_material_mutex, so unlike LockWallet it does not wait for a
// thread that holds that mutex. It also sends the signal without checking for master keys.
void CWallet::WithdrawUnlock()
{
    {
        LOCK(m_wallet_mutex);
        WipeKeyMaterial(m_master_key_material);
    }
    NotifyLockStatusChanged(this);
}

// Encrypts the same master key under the new passphrase, so the managers' keys and their records
// need no change. The first record that the old passphrase opens is the one rewritten.
// write_failed may be null; when given, it tells a failed database write apart from the other
// reasons for false.
bool CWallet::ChangePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase,
                               bool* write_failed)
{
    if (write_failed) *write_failed = false;
    LOCK(m_key_material_mutex);
    LOCK(m_wallet_mutex);
    // Read under both locks: a lock or unlock by another thread just before
    // must hold afterwards, not be undone by the relock below.
    const bool was_locked{IsLocked()};
    LockWallet();
    for (auto& [id, master_key] : m_master_keys) {
        CKeyingMaterial plain_master_key;
        if (!DecryptMasterKey(old_passphrase, master_key, plain_master_key)) return false;
        if (!Unlock(plain_master_key)) continue;
        // Whatever fails from here leaves the old record, which the file
        // still holds, and the lock state the caller had.
        const CMasterKey old_record{master_key};
        const auto fail{[&] {
            // EncryptMasterKey may already have replaced the iteration count and the encrypted key
            // in the map entry, so the saved copy goes back as a whole.
            master_key = old_record;
            // The Unlock above left the wallet open, so it is locked again only if the caller had
            // it locked.
            if (was_locked) LockWallet();
            return false;
        }};
        // The old iteration count serves as the starting point for the new timing, and the record
        // keeps its salt.
        if (!EncryptMasterKey(new_passphrase, plain_master_key, master_key)) return fail();
        WalletLogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n", master_key.nDeriveIterations);
        if (!WalletBatch(GetDatabase()).WriteMasterKey(id, master_key)) {
            if (write_failed) *write_failed = true;
            return fail();
        }
        if (was_locked) LockWallet();
        return true;
    }
    return false;
}

// --- wallet-wide keys, backup and close -----------------------------------------

std::optional<CKey> CWallet::GetKey(const CKeyID& key_id) const
{
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    LOCK(m_wallet_mutex);
    // Asks the managers one after the other and returns the first key found, or no value.
    // m_desc_mutex is taken for one manager at a time, and after the wallet lock.
    for (ScriptPubKeyMan* spkm : CollectAllScriptPubKeyMans()) {
        auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
        assert(desc_spkm);
        LOCK(desc_spkm->m_desc_mutex);
        if (std::optional<CKey> key{desc_spkm->GetKey(key_id)}) return key;
    }
    return std::nullopt;
}

// Collects the extended public keys of the active descriptors in one set, so a key shared by the
// descriptors of several output types appears once.
std::set<CExtPubKey> CWallet::GetActiveHDPubKeys() const
{
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    LOCK(m_wallet_mutex);
    std::set<CExtPubKey> ext_pubs;
    for (ScriptPubKeyMan* spkm : CollectActiveScriptPubKeyMans()) {
        auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
        assert(desc_spkm);
        // Copies the descriptor while m_desc_mutex is held, so the keys can be gathered after it
        // has been released.
        const WalletDescriptor desc{WITH_LOCK(desc_spkm->m_desc_mutex, return desc_spkm->GetWalletDescriptor())};
        // GetPubKeys fills two sets; the plain public keys are not part of the answer and are
        // dropped.
        std::set<CPubKey> pubkeys;
        desc.descriptor->GetPubKeys(pubkeys, ext_pubs);
    }
    return ext_pubs;
}

// Does its work once per wallet and needs it unlocked, because deriving a hardened child takes the
// private key. In the other cases it returns without doing anything, so Unlock can call it each
// time.
void CWallet::UpgradeDescriptorCache()
{
    LOCK(m_wallet_mutex);
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) || IsLocked() ||
        IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) {
        return;
    }
    // Every manager of a descriptor wallet is a descriptor manager.
    for (ScriptPubKeyMan* spkm : CollectAllScriptPubKeyMans()) {
        if (auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)}) desc_spkm->UpgradeDescriptorCache();
    }
    // Set after every manager has been upgraded: if the loop is cut short by an exception, the
    // next unlock starts it again.
    SetWalletFlag(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
}

bool CWallet::BackupWallet(const std::string& dest)
{
    {
        LOCK(m_wallet_mutex);
        // Brings the stored chain position up to date first, so that the copy does not start from
        // an older block than it needs to.
        PersistBestBlock();
    }
    // The copy waits for any open transaction of the database, so it must
    // not hold the wallet lock that the transaction's owner may need.
    return GetDatabase().Backup(dest);
}

void CWallet::Close() { GetDatabase().Close(); }

// --- chain position ----------------------------------------------------------

const uint256& CWallet::GetLastBlockHash() const
{
    // A position must have been set before this is called; a negative height fails the assertion.
    // GetLastBlockHeight has the same rule.
    assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_hash;
}

int CWallet::GetLastBlockHeight() const
{
    assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

// Hash and height change together under the lock, so that they describe the same block, and the
// position is then offered to the database.
void CWallet::UpdateLastBlockProcessed(const uint256& hash, int height)
{
    LOCK(m_wallet_mutex);
    m_last_block_processed_hash = hash;
    m_last_block_processed_height = height;
    PersistBestBlock();
}

// Writes the last processed block as the point from which the next load follows the chain. It
// returns without writing whenever that position would be wrong or unknown, which leaves the older
// record in place; the next load then scans more blocks but misses none.
void CWallet::PersistBestBlock()
{
    LOCK(m_wallet_mutex);
    // The processed block may be one whose transactions were not recorded.
    if (m_chain_following_failed) return;
    // An owed record moves back with the debt as it does, and on only as a
    // scan or an owed block settles part of it: a flush keeps it where a
    // caller was told the next load scans from.
    if (m_rescan_debt) return;
    if (m_last_block_processed_hash.IsNull()) return;
    // A locator lists hashes going back from the block, so a node whose chain has since changed
    // can still find the last block both have in common.
    CBlockLocator locator;
    // If the chain does not know the block, no locator can be built and the stored one is kept.
    if (!chain().findBlock(m_last_block_processed_hash, interfaces::FoundBlock().locator(locator))) return;
    if (locator.IsNull()) return;
    // The debt is settled in memory but the file still carries its mark. The flag is cleared only
    // when the write below succeeds, so a failed write is tried again on the next call.
    if (!m_rescan_owed_on_disk) {
        WalletBatch(GetDatabase()).WriteBestBlock(locator);
        return;
    }
    // The mark goes with the owed record, never before it.
    if (WriteBestBlockOwing(GetDatabase(), locator, /*owed_through=*/std::nullopt)) m_rescan_owed_on_disk = false;
}

// Does nothing when no notifications are attached, so a second call is harmless. The handler is
// disconnected first, then the queue is drained, and only then is the handler dropped; dropping it
// earlier could leave a queued notification with nothing to call.
void CWallet::DetachChainNotifications()
{
    if (!m_chain_notifications) return;
    m_chain_notifications->disconnect();
    // Where the wallet hears no more but notifications queued for it may
    // still wait, behind another wallet's load say.
    HoldForTest(m_chain, "detach_" + GetName());
    chain().waitForNotifications();
    m_chain_notifications.reset();
}

// Lowers the birth time without a lock and never raises it. A failed exchange reloads current:
// with 1000 stored and 900 offered, if another thread stores 800 first, current becomes 800, the
// test 900 < 800 fails and 800 stays.
void CWallet::LowerBirthTime(int64_t time)
{
    int64_t current{m_wallet_birth_time};
    while (time < current && !m_wallet_birth_time.compare_exchange_weak(current, time)) {
    }
}

// --- key managers --------------------------------------------------------------

std::set<ScriptPubKeyMan*> CWallet::CollectActiveScriptPubKeyMans() const
{
    // A set is needed because one manager can fill several slots; a legacy manager sits in six,
    // three output types both external and internal.
    std::set<ScriptPubKeyMan*> spkms;
    for (const auto* map : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            const auto it{map->find(type)};
            if (it != map->end() && it->second) spkms.insert(it->second);
        }
    }
    return spkms;
}

// The pointers belong to m_spk_managers and are valid as long as the entry there is not replaced.
std::set<ScriptPubKeyMan*> CWallet::CollectAllScriptPubKeyMans() const
{
    std::set<ScriptPubKeyMan*> spkms;
    for (const auto& [_, spkm] : m_spk_managers) spkms.insert(spkm.get());
    return spkms;
}

ScriptPubKeyMan* CWallet::FindActiveScriptPubKeyMan(OutputType type, bool internal) const
{
    const auto& map{internal ? m_internal_spk_managers : m_external_spk_managers};
    const auto it{map.find(type)};
    return it == map.end() ? nullptr : it->second;
}

ScriptPubKeyMan* CWallet::FindScriptPubKeyMan(const uint256& id) const
{
    const auto it{m_spk_managers.find(id)};
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

bool CWallet::IsActiveScriptPubKeyMan(const ScriptPubKeyMan& spkm) const
{
    for (const auto* map : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [_, active] : *map) {
            if (active == &spkm) return true;
        }
    }
    return false;
}

// Looks at one slot, which is enough because SetupLegacyScriptPubKeyMan puts the same manager into
// each slot it fills. A descriptor wallet returns null, as does a wallet without such a manager.
LegacyDataSPKM* CWallet::FindLegacyDataSPKM() const
{
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    const auto it{m_external_spk_managers.find(OutputType::LEGACY)};
    if (it == m_external_spk_managers.end()) return nullptr;
    return dynamic_cast<LegacyDataSPKM*>(it->second);
}

// Can still return null: the set-up does nothing for a descriptor wallet or for a database format
// it does not accept.
LegacyDataSPKM* CWallet::GetOrCreateLegacyDataSPKM()
{
    SetupLegacyScriptPubKeyMan();
    return FindLegacyDataSPKM();
}

void CWallet::SetupLegacyScriptPubKeyMan()
{
    // Any existing manager ends the set-up, so repeated calls while loading do not create a second
    // one.
    if (!m_spk_managers.empty() || IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return;
    // Legacy data is read only for migration. On any other backend nothing
    // is set up, and the loader fails the legacy record instead of the
    // process ending.
    const std::string format{m_database->Format()};
    if (format != "bdb_ro" && format != "mock") return;

    auto spkm{std::make_unique<LegacyDataSPKM>(*this)};
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        m_external_spk_managers[type] = spkm.get();
        m_internal_spk_managers[type] = spkm.get();
    }
    // The id is read on its own line because the order in which call arguments are evaluated is
    // not fixed: the pointer could be moved away before GetID ran.
    const uint256 id{spkm->GetID()};
    StoreScriptPubKeyMan(id, std::move(spkm));
}

// Takes ownership of a manager under its id and replaces one already stored there. It then lowers
// the wallet's birth time to the manager's first key, so the wallet's age covers its oldest key.
void CWallet::StoreScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm)
{
    // Read before spkm is moved into the slot.
    const int64_t first_key{spkm->GetTimeFirstKey()};
    std::unique_ptr<ScriptPubKeyMan>& slot{m_spk_managers[id]};
    if (slot) {
        // Nothing may keep pointing at the manager being replaced: its
        // active slots go to the new one, which reports its own scripts.
        const ScriptPubKeyMan* old{slot.get()};
        for (auto* map : {&m_external_spk_managers, &m_internal_spk_managers}) {
            for (auto& [_, active] : *map) {
                if (active == old) active = spkm.get();
            }
        }
        // The old manager is destroyed by the assignment below, so its pointers have to leave the
        // cache first. A script may be left with an empty owner list, which GetSolvingProvider
        // allows for.
        for (auto& [_, owners] : m_spkm_script_cache) std::erase(owners, old);
    }
    slot = std::move(spkm);
    LowerBirthTime(first_key);
}

void CWallet::TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) { CacheNewScripts(spks, spkm); }

// True when the wallet's own flag is set or the node is shutting down. Either pointer may be null,
// in which case that source is not asked.
bool CWallet::IsInterrupted() const
{
    if (m_interrupt && m_interrupt->load()) return true;
    return m_chain && m_chain->shutdownRequested();
}

void CWallet::CacheNewScripts(const std::set<CScript>& spks, ScriptPubKeyMan* spkm)
{
    // Owners are kept in the order in which they report a script, and GetSolvingProvider uses the
    // first.
    for (const CScript& script : spks) m_spkm_script_cache[script].push_back(spkm);
}

// Passes signals from the active managers on to the wallet. The lambdas hold this, and each call
// connects them anew, so calling it twice would deliver every signal twice.
void CWallet::ConnectScriptPubKeyManNotifiers()
{
    for (ScriptPubKeyMan* spkm : CollectActiveScriptPubKeyMans()) {
        spkm->NotifyAddressAvailabilityChanged.connect([this] { NotifyAddressAvailabilityChanged(); });
        spkm->NotifyKeyBirthTimeChanged.connect(
            [this](const ScriptPubKeyMan*, int64_t time) { LowerBirthTime(time); });
    }
}

// --- ownership -------------------------------------------------------------------

bool CWallet::IsMine(const CScript& script) const
{
    // The cache serves as an index: a script missing from it is not ours, and no manager is asked.
    // For a listed script the owners still decide. This relies on managers reporting new scripts
    // through TopUpCallback.
    const auto it{m_spkm_script_cache.find(script)};
    if (it == m_spkm_script_cache.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const ScriptPubKeyMan* spkm) { return spkm->IsMine(script); });
}

bool CWallet::IsMine(const CTxOut& txout) const { return IsMine(txout.scriptPubKey); }

bool CWallet::IsMine(const CTransaction& tx) const
{
    return std::any_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& txout) { return IsMine(txout); });
}

bool CWallet::IsMine(const COutPoint& outpoint) const
{
    const auto it{mapWallet.find(outpoint.hash)};
    // An unknown transaction and an output index past the end both mean not ours. The index is
    // checked before it is used on vout.
    if (it == mapWallet.end() || outpoint.n >= it->second.tx->vout.size()) return false;
    return IsMine(it->second.tx->vout[outpoint.n]);
}

bool CWallet::IsMine(const CTxDestination& dest) const { return IsMine(GetScriptForDestination(dest)); }

std::set<ScriptPubKeyMan*> CWallet::GetScriptPubKeyMansForScript(const CScript& script) const
{
    const auto it{m_spkm_script_cache.find(script)};
    if (it == m_spkm_script_cache.end()) return {};
    return {it->second.begin(), it->second.end()};
}

// Supplies an empty signature record, which the other overload ignores.
std::unique_ptr<SigningProvider> CWallet::GetSolvingProvider(const CScript& script) const
{
    SignatureData sigdata;
    return GetSolvingProvider(script, sigdata);
}

std::unique_ptr<SigningProvider> CWallet::GetSolvingProvider(const CScript& script, SignatureData& /*sigdata*/) const
{
    const auto it{m_spkm_script_cache.find(script)};
    // The list can be present but empty after StoreScriptPubKeyMan has removed a replaced manager
    // from it.
    if (it == m_spkm_script_cache.end() || it->second.empty()) return nullptr;
    return it->second.front()->GetSolvingProvider(script);
}

// Adds an entry to m_owned_outputs for each output of the transaction that is ours. The entries
// refer to the transaction's data and do not copy it, so this must run again when a record takes a
// different copy of its transaction.
void CWallet::RecordOwnedOutputs(const CWalletTx& wtx)
{
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const CTxOut& txout{wtx.tx->vout[i]};
        if (!IsMine(txout)) continue;
        const COutPoint outpoint{wtx.GetHash(), i};
        // Starts the count with the spends already known, since a spending transaction may have
        // been recorded before the one it spends from.
        const OwnedOutput owned{wtx, txout, static_cast<uint32_t>(m_spends.count(outpoint))};
        const auto [it, inserted]{m_owned_outputs.try_emplace(outpoint, owned)};
        // The record may have taken a copy of its transaction with the
        // witness: the entry must not keep the old copy's output.
        if (inserted || &it->second.txout == &txout) continue;
        // The entry refers to its output by reference, which cannot be pointed elsewhere by
        // assignment, so the entry is removed and built anew.
        m_owned_outputs.erase(it);
        m_owned_outputs.emplace(outpoint, owned);
    }
}

// Goes through all recorded transactions again, which picks up outputs that became ours when a
// manager reported new scripts. Entries are added or renewed but not removed.
void CWallet::RefreshOwnedOutputs()
{
    for (const auto& [_, wtx] : mapWallet) RecordOwnedOutputs(wtx);
}

std::optional<OwnedOutput> CWallet::FindOwnedOutput(const COutPoint& outpoint) const
{
    const auto it{m_owned_outputs.find(outpoint)};
    if (it == m_owned_outputs.end()) return std::nullopt;
    return it->second;
}

// --- activation --------------------------------------------------------------------

void CWallet::LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToString(),
                    FormatOutputType(type), internal ? "true" : "false");
    auto& target{internal ? m_internal_spk_managers : m_external_spk_managers};
    auto& other{internal ? m_external_spk_managers : m_internal_spk_managers};
    // at() throws for an id that is not in m_spk_managers, so a manager has to be stored before it
    // is made active.
    ScriptPubKeyMan* spkm{m_spk_managers.at(id).get()};
    target[type] = spkm;
    // A manager cannot be both external and internal for one type: making the external one
    // internal also empties its external slot.
    const auto it{other.find(type)};
    if (it != other.end() && it->second == spkm) other.erase(it);
    NotifyAddressAvailabilityChanged();
}

// Writes the choice first and changes memory afterwards, so a failed write throws with the slots
// unchanged.
void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    if (!batch.WriteActiveScriptPubKeyMan(static_cast<uint8_t>(type), id, internal)) {
        throw std::runtime_error(std::string{__func__} + ": writing active ScriptPubKeyMan id failed");
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

void CWallet::AddActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    LOCK(m_wallet_mutex);
    WalletBatch batch{GetDatabase()};
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
}

// Clears the slot only if the manager with this id fills it now; a different manager in the slot
// is left alone. The manager stays in m_spk_managers, so its scripts are still recognised as ours.
// The signal is sent in either case.
void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    LOCK(m_wallet_mutex);
    auto& map{internal ? m_internal_spk_managers : m_external_spk_managers};
    const auto it{map.find(type)};
    if (it != map.end() && it->second && it->second->GetID() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToString(),
                        FormatOutputType(type), internal ? "true" : "false");
        // Erased from the database before the slot is cleared, so a failure throws while memory
        // and file still agree.
        if (!WalletBatch(GetDatabase()).EraseActiveScriptPubKeyMan(static_cast<uint8_t>(type), internal)) {
            throw std::runtime_error(std::string{__func__} + ": erasing active ScriptPubKeyMan id failed");
        }
        map.erase(it);
    }
    NotifyAddressAvailabilityChanged();
}

// Returns no value for a manager that is not active, since it is then neither internal nor
// external. For an active one, it compares the manager with the internal slot of its descriptor's
// output type.
std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const
{
    const std::set<ScriptPubKeyMan*> active{CollectActiveScriptPubKeyMans()};
    if (active.count(spkm) == 0) return std::nullopt;
    auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
    if (!desc_spkm) throw std::runtime_error(std::string{__func__} + ": unexpected ScriptPubKeyMan type.");
    std::optional<OutputType> type;
    {
        LOCK(desc_spkm->m_desc_mutex);
        type = desc_spkm->GetWalletDescriptor().descriptor->GetOutputType();
    }
    assert(type);
    return FindActiveScriptPubKeyMan(*type, /*internal=*/true) == desc_spkm;
}

DescriptorScriptPubKeyMan* CWallet::FindDescriptorScriptPubKeyMan(const WalletDescriptor& desc) const
{
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(FindScriptPubKeyMan(desc.id))};
    if (!spkm) return nullptr;
    LOCK(spkm->m_desc_mutex);
    // Finding the id is not enough: the manager must also confirm, under its own lock, that it
    // matches the descriptor.
    return spkm->MatchesDescriptorId(desc) ? spkm : nullptr;
}

DescriptorScriptPubKeyMan& CWallet::LoadDescriptorScriptPubKeyMan(const uint256& id, const WalletDescriptor& desc)
{
    std::unique_ptr<DescriptorScriptPubKeyMan> spkm;
    // The flag decides for the whole wallet which class is created, so it has to be loaded before
    // the descriptors are.
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        spkm = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, desc, m_key_pool_target);
    } else {
        spkm = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_key_pool_target);
    }
    // Taken before the move. It stays valid because moving a unique_ptr hands over ownership and
    // leaves the object where it is.
    auto& ref{*spkm};
    StoreScriptPubKeyMan(id, std::move(spkm));
    return ref;
}

// Takes scripts from range_index onward, so a filter can be extended after a top-up without going
// through the whole range again.
void RescanScriptFilter::AddManagerScripts(const DescriptorScriptPubKeyMan& spkm, int32_t range_index)
{
    for (const CScript& script : spkm.GetScriptPubKeysFrom(range_index)) {
        m_elements.emplace(script.begin(), script.end());
    }
}

// --- descriptor set-up ------------------------------------------------------------

DescriptorScriptPubKeyMan& CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key,
                                                                   OutputType type, bool internal)
{
    auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(*this, m_key_pool_target)};
    // In an encrypted wallet the manager is given the master key before it generates anything, so
    // that its new private key is stored encrypted from the start. A locked wallet has no key to
    // give and is refused.
    if (HasMasterKeys()) {
        LOCK(m_wallet_mutex);
        if (m_master_key_material.empty()) {
            throw std::runtime_error(std::string{__func__} + ": Wallet is locked, cannot setup new descriptors");
        }
        if (!spkm->CheckDecryptionKey(m_master_key_material) && !spkm->Encrypt(m_master_key_material, &batch)) {
            throw std::runtime_error(std::string{__func__} + ": Could not encrypt new descriptors");
        }
    }
    spkm->SetupDescriptorGeneration(batch, master_key, type, internal);
    const uint256 id{spkm->GetID()};
    auto& ref{*spkm};
    // Stored before it is activated, because activation looks the manager up by id.
    StoreScriptPubKeyMan(id, std::move(spkm));
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return ref;
}

// Creates one manager for each selectable output type, first external and then internal, all from
// the same master key.
void CWallet::SetupDescriptorsFromMasterKey(WalletBatch& batch, const CExtKey& master_key)
{
    for (const bool internal : {false, true}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
        }
    }
}

// Creates a new random seed on each call, so running it again gives the wallet a different set of
// keys. A wallet with an external signer has no seed of its own and must not get here.
void CWallet::SetupDescriptorsFromSeed(WalletBatch& batch)
{
    assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    // Both keys live in locked memory and are wiped when they go.
    const CKey seed_key{GenerateRandomKey()};
    const CPubKey seed{seed_key.GetPubKey()};
    // Checks that the key pair belongs together before any address is derived from it.
    assert(seed_key.VerifyPubKey(seed));
    CExtKey master_key;
    master_key.SetSeed(std::span{seed_key.data(), seed_key.size()});
    SetupDescriptorsFromMasterKey(batch, master_key);
}

void CWallet::SetupDescriptorsFromSignerReply(const UniValue& signer_res)
{
    // Errors carry the name of the set-up the user asked for.
    const std::string func{"SetupDescriptorScriptPubKeyMans"};
    if (!signer_res.is_object()) throw std::runtime_error(func + ": Unexpected result");
    WalletBatch batch{GetDatabase()};
    if (!batch.TxnBegin()) throw std::runtime_error("Error: cannot create db transaction for descriptors import");
    for (const bool internal : {false, true}) {
        // The reply must hold both arrays, "receive" for external and "internal" for change
        // descriptors; if either is missing, the whole set-up fails.
        const UniValue& descriptor_vals{signer_res.find_value(internal ? "internal" : "receive")};
        if (!descriptor_vals.is_array()) throw std::runtime_error(func + ": Unexpected result");
        for (size_t i = 0; i < descriptor_vals.size(); ++i) {
            const UniValue& desc_val{descriptor_vals[i]};
            const std::string desc_str{desc_val.get_str()};
            FlatSigningProvider keys;
            std::string error;
            std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(desc_str, keys, error, false)};
            if (descs.empty()) {
                throw std::runtime_error(func + ": Invalid descriptor \"" + desc_str + "\" (" +
                                         error + ")");
            }
            const std::optional<OutputType> type{descs.front()->GetOutputType()};
            // A slot is found by output type, so a descriptor without one definite type cannot
            // fill a slot and is passed over.
            if (!descs.front()->IsSingleType() || !type) continue;
            auto spkm{std::make_unique<ExternalSignerScriptPubKeyMan>(*this, m_key_pool_target)};
            spkm->SetupDescriptor(batch, std::move(descs.front()));
            const uint256 id{spkm->GetID()};
            StoreScriptPubKeyMan(id, std::move(spkm));
            // If the reply holds several descriptors of one type, each is stored and the last one
            // ends up in the active slot.
            AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
        }
    }
    if (!batch.TxnCommit()) throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
}

// Fills the active slots either from an external signer's descriptors or from a new seed. Failure
// is reported by exception in both cases. An encrypted wallet has to be unlocked before the seed
// path can run.
void CWallet::SetupDescriptorScriptPubKeyMans()
{
    LOCK(m_wallet_mutex);
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner(chain())};
        if (!signer) throw std::runtime_error(util::ErrorString(signer).original);
        // This path opens its own transaction, so it must not run inside another.
        SetupDescriptorsFromSignerReply(signer->GetDescriptors(0));
        return;
    }
    // The wallet lock is held before the transaction begins.
    if (!RunWithinTxn(GetDatabase(), "setup descriptors", [this](WalletBatch& batch) {
            SetupDescriptorsFromSeed(batch);
            return true;
        })) {
        throw std::runtime_error("Error: cannot process db transaction for descriptors setup");
    }
}

// --- loading -------------------------------------------------------------------

void ReportLoadResult(DBErrors result, const std::string& filename, bilingual_str& error,
                      std::vector<bilingual_str>& warnings)
{
    // A result either fills error or adds to warnings: an error describes a load that cannot go
    // on, a warning one that can. With no default case, the compiler can point out a result that
    // is not handled, and the assertion below catches it at run time.
    switch (result) {
    case DBErrors::LOADED:
        return;
    case DBErrors::RESCAN_REQUIRED:
        warnings.push_back(tinyformat::format(
            _("Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet."), filename));
        return;
    case DBErrors::REWRITE_REQUIRED:
        error = tinyformat::format(_("Wallet needed to be rewritten: restart %s to complete"), PACKAGE_NAME);
        return;
    case DBErrors::SIGNER_SUPPORT_MISSING:
        error = tinyformat::format(
            _("Error loading %s: External signer wallet being loaded without external signer support compiled"),
            filename);
        return;
    case DBErrors::RECOVERABLE_ERROR:
        warnings.push_back(tinyformat::format(_("Error reading %s! All keys read correctly, but transaction data or "
                                                "address metadata may be missing or incorrect."),
                                              filename));
        return;
    case DBErrors::REQUIRES_NEWER_VERSION:
        error = tinyformat::format(_("Error loading %s: Wallet requires newer version of %s"), filename, PACKAGE_NAME);
        return;
    case DBErrors::UNRECOGNIZED_DESCRIPTOR:
        error = tinyformat::format(_("Unrecognized descriptor found. Loading wallet %s\n\nThe wallet might have been "
                                     "created on a newer version.\nPlease try running the latest software version.\n"),
                                   filename);
        return;
    case DBErrors::LOAD_ERROR:
        error = tinyformat::format(_("Error loading %s"), filename);
        return;
    case DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET:
        error = tinyformat::format(_("Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\nThe "
                                     "wallet might have been tampered with or created with malicious intent.\n"),
                                   filename);
        return;
    case DBErrors::MIGRATION_REQUIRED:
        error = tinyformat::format(_("Error loading %s: Wallet is a legacy wallet. Please migrate to a descriptor "
                                     "wallet using the migration tool (migratewallet RPC)."),
                                   filename);
        return;
    case DBErrors::WALLET_CORRUPTED:
        error = tinyformat::format(_("Error loading %s: Wallet corrupted"), filename);
        return;
    }
    assert(false);
}

// Fills a newly made wallet from its database; existing managers or flags fail the assertions. The
// returned status is the database's own result, except for the two exceptions caught here, which
// are turned into a status and an error text.
DBErrors CWallet::PopulateWalletFromDB(bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    LOCK(m_wallet_mutex);
    assert(m_spk_managers.empty());
    assert(m_wallet_flags == 0);
    const std::string filename{GetDatabase().Filename()};
    // These two name their cause, which the user sees in place of the
    // result's general text.
    const auto refused{[&](const std::exception& e, DBErrors status) {
        WalletLogPrintf("%s\n", e.what());
        error = Untranslated(tinyformat::format("Error loading %s: %s", filename, e.what()));
        return status;
    }};
    DBErrors result;
    try {
        result = WalletBatch(GetDatabase()).LoadAllRecords(this);
    } catch (const ImpossibleRangeError& e) {
        return refused(e, DBErrors::WALLET_CORRUPTED);
    } catch (const LoadInterruptedError& e) {
        return refused(e, DBErrors::LOAD_ERROR);
    }
    // A successful rewrite does not change the result: the user is still told to restart.
    if (result == DBErrors::REWRITE_REQUIRED && GetDatabase().Rewrite()) {
        for (const auto& [_, spkm] : m_spk_managers) spkm->RewriteDB();
    }
    if (m_spk_managers.empty()) {
        // The slots point into m_spk_managers, so with no managers there can be no filled slots.
        assert(m_external_spk_managers.empty());
        assert(m_internal_spk_managers.empty());
    }
    ReportLoadResult(result, filename, error, warnings);
    // A mismatched transaction record asks for the rescan whatever else the
    // load reported.
    if (m_rescan_required && result != DBErrors::RESCAN_REQUIRED) {
        // Adds the rescan warning to the other messages while the returned result stays as the
        // database gave it.
        ReportLoadResult(DBErrors::RESCAN_REQUIRED, filename, error, warnings);
    }
    return result;
}

bool CWallet::LoadWalletArgs(std::shared_ptr<CWallet> wallet, const WalletContext& context, bilingual_str& error,
                             std::vector<bilingual_str>& warnings)
{
    // Options are applied one by one, and the first invalid one fills error and returns false.
    // Those before it have already been stored in the wallet by then, so a wallet that failed here
    // should not be used.
    assert(context.args);
    const ArgsManager& args{*context.args};
    interfaces::Chain* chain{context.chain};

    const std::string address_type{args.GetArg("-addresstype", "")};
    // An empty value counts as not given and keeps the wallet's default type.
    if (!address_type.empty()) {
        const std::optional<OutputType> parsed{ParseOutputType(address_type)};
        if (!parsed) {
            error = tinyformat::format(_("Unknown address type '%s'"), address_type);
            return false;
        }
        wallet->m_address_type = *parsed;
    }
    const std::string change_type{args.GetArg("-changetype", "")};
    if (!change_type.empty()) {
        const std::optional<OutputType> parsed{ParseOutputType(change_type)};
        if (!parsed) {
            error = tinyformat::format(_("Unknown change type '%s'"), change_type);
            return false;
        }
        wallet->m_change_type = *parsed;
    }
    if (args.IsArgSet("-mintxfee")) {
        const std::string text{args.GetArg("-mintxfee", "")};
        const std::optional<CAmount> amount{ParseMoney(text)};
        if (!amount) {
            error = common::AmountErrorMessage("mintxfee", text);
            return false;
        }
        if (*amount > 1000000) {
            warnings.push_back(common::AmountTooHighWarning("-mintxfee") + Untranslated(" ") +
                               _("This is the minimum transaction fee you pay on every transaction."));
        }
        // The amount is a fee per 1000 bytes, so an amount of 1000 base units means one unit per
        // byte. The other fee-rate options are read the same way.
        wallet->m_min_tx_fee = CFeeRate{*amount, 1000};
    }
    if (args.IsArgSet("-maxapsfee")) {
        const std::string text{args.GetArg("-maxapsfee", "")};
        // Compared as text before the amount is parsed, so that this one negative value gets
        // through and is stored as it is.
        if (text == "-1") {
            wallet->m_max_partial_spend_fee = -1;
        } else {
            const std::optional<CAmount> amount{ParseMoney(text)};
            if (!amount) {
                error = common::AmountErrorMessage("maxapsfee", text);
                return false;
            }
            if (*amount > 10000) {
                warnings.push_back(common::AmountTooHighWarning("-maxapsfee") + Untranslated(" ") +
                                   _("This is the maximum transaction fee you pay (in addition to the normal fee) to "
                                     "prioritize partial spend avoidance over regular coin selection."));
            }
            wallet->m_max_partial_spend_fee = *amount;
        }
    }
    if (args.IsArgSet("-fallbackfee")) {
        const std::string text{args.GetArg("-fallbackfee", "")};
        const std::optional<CAmount> amount{ParseMoney(text)};
        if (!amount) {
            error = tinyformat::format(_("Invalid amount for %s=<amount>: '%s'"), "-fallbackfee", text);
            return false;
        }
        if (*amount > 1000000) {
            warnings.push_back(common::AmountTooHighWarning("-fallbackfee") + Untranslated(" ") +
                               _("This is the transaction fee you may pay when fee estimates are not available."));
        }
        wallet->m_fallback_fee_rate = CFeeRate{*amount, 1000};
    }
    // Evaluated whether or not the option was given, so a zero rate turns the fallback off both
    // when it is the default and when the user asks for it.
    wallet->m_fallback_fee_enabled = wallet->m_fallback_fee_rate.GetFeePerKvB() != 0;
    if (args.IsArgSet("-discardfee")) {
        const std::string text{args.GetArg("-discardfee", "")};
        const std::optional<CAmount> amount{ParseMoney(text)};
        if (!amount) {
            error = tinyformat::format(_("Invalid amount for %s=<amount>: '%s'"), "-discardfee", text);
            return false;
        }
        if (*amount > 1000000) {
            warnings.push_back(common::AmountTooHighWarning("-discardfee") + Untranslated(" ") +
                               _("This is the transaction fee you may discard if change is smaller than dust at "
                                 "this level"));
        }
        wallet->m_discard_fee_rate = CFeeRate{*amount, 1000};
    }
    if (args.IsArgSet("-maxtxfee")) {
        const std::string text{args.GetArg("-maxtxfee", "")};
        const std::optional<CAmount> amount{ParseMoney(text)};
        if (!amount) {
            error = common::AmountErrorMessage("maxtxfee", text);
            return false;
        }
        if (*amount > 100000000) {
            warnings.push_back(tinyformat::format(
                _("%s is set very high! Fees this large could be paid on a single transaction."), "-maxtxfee"));
        }
        // A wallet loaded without a chain has no relay fee to compare with, so the check is left
        // out.
        if (chain) {
            const CFeeRate relay_fee{chain->relayMinFee()};
            // Treats the maximum as the fee of a 1000-byte transaction. With a relay fee of 1000
            // units per 1000 bytes, a maximum of 999 is refused and 1000 is accepted.
            if (CFeeRate{*amount, 1000} < relay_fee) {
                error = tinyformat::format(_("Invalid amount for %s=<amount>: '%s' (must be at least the minrelay "
                                             "fee of %s to prevent stuck transactions)"),
                                           "-maxtxfee", text, relay_fee.ToString());
                return false;
            }
        }
        wallet->m_max_tx_fee = *amount;
    }
    if (args.IsArgSet("-consolidatefeerate")) {
        const std::string text{args.GetArg("-consolidatefeerate", "")};
        const std::optional<CAmount> amount{ParseMoney(text)};
        if (!amount) {
            error = common::AmountErrorMessage("consolidatefeerate", text);
            return false;
        }
        wallet->m_consolidate_fee_rate = CFeeRate{*amount, 1000};
    }
    if (chain && chain->relayMinFee().GetFeePerKvB() > 1000000) {
        warnings.push_back(common::AmountTooHighWarning("-minrelaytxfee") + Untranslated(" ") +
                           _("The wallet will avoid paying less than the minimum relay fee."));
    }
    wallet->m_tx_confirm_target = static_cast<unsigned int>(args.GetIntArg("-txconfirmtarget", 6));
    wallet->m_spend_unconfirmed_change = args.GetBoolArg("-spendzeroconfchange", true);
    wallet->m_signal_replaceable = args.GetBoolArg("-walletrbf", true);
    // Capped like keypoolrefill: a larger pool would be a range the loader refuses.
    wallet->m_key_pool_target = std::clamp<int64_t>(args.GetIntArg("-keypool", 1000), 1, MAX_KEYPOOL_SIZE);
    wallet->m_wallet_notify_command = args.GetArg("-walletnotify", "");
    wallet->m_broadcast_transactions = args.GetBoolArg("-walletbroadcast", true);
    return true;
}

void CWallet::LoadLockedOutput(const COutPoint& output, bool persisted)
{
    LOCK(m_wallet_mutex);
    // An output that is already locked keeps its entry, including whether that lock is persistent.
    m_locked_outputs.try_emplace(output, persisted);
}

void CWallet::LoadAddressPreviouslySpent(const CTxDestination& dest)
{
    LOCK(m_wallet_mutex);
    // Creates the address-book entry if there is none yet, so this record may be read before the
    // address's other records.
    m_address_book[dest].m_previously_spent = true;
}

void CWallet::LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    LOCK(m_wallet_mutex);
    // A second request with the same id replaces the first. As above, the address entry is created
    // when it is missing.
    m_address_book[dest].m_receive_requests[id] = request;
}

bool CWallet::HasMasterKey(unsigned int id) const
{
    LOCK(m_wallet_mutex);
    return m_master_keys.count(id) != 0;
}

// Returns a copy of the ids, so the caller can go through them after the lock is released, even
// while changing the records.
std::vector<unsigned int> CWallet::MasterKeyIds() const
{
    LOCK(m_wallet_mutex);
    std::vector<unsigned int> ids;
    for (const auto& [id, _] : m_master_keys) ids.push_back(id);
    return ids;
}

// With the count at zero, HasMasterKeys and IsLocked both return false. The highest id is left
// alone, so a later master key does not reuse an id from before.
void CWallet::ClearMasterKeys()
{
    LOCK(m_wallet_mutex);
    m_master_keys.clear();
    m_master_key_count = 0;
}

} // namespace wallet
