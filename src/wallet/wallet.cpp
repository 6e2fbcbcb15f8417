#include <wallet/wallet.h>

#include <chain.h>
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
#include <tinyformat.h>
#include <util/string.h>
#include <util/check.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace wallet {

namespace WalletFlagNames {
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
    for (const uint64_t flag : {WALLET_FLAG_AVOID_REUSE, WALLET_FLAG_BLANK, WALLET_FLAG_KEY_ORIGIN_METADATA,
                                WALLET_FLAG_LAST_HARDENED_XPUB_CACHED, WALLET_FLAG_DISABLE_PRIVATE_KEYS,
                                WALLET_FLAG_DESCRIPTORS, WALLET_FLAG_EXTERNAL_SIGNER}) {
        by_name.emplace(NAME_BY_FLAG.at(flag), flag);
    }
    return by_name;
}()};
} // namespace WalletFlagNames

const std::map<uint64_t, std::string> WalletFlagCaveats{
    {WALLET_FLAG_AVOID_REUSE,
     "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
     "done, some destinations may be considered unused, even if the opposite is the case."},
};

const RPCResult RESULT_LAST_PROCESSED_BLOCK{
    RPCResult::Type::OBJ, "lastprocessedblock", "hash and height of the block this information was generated on",
    {
        {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
        {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
    }};

std::vector<std::string> ListWalletFlags(uint64_t flags)
{
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 64; ++bit) {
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
GlobalMutex g_releasing_wallets_mutex;
std::set<std::string> g_releasing_wallets;
std::condition_variable g_wallet_released_cv;

// --- master-key records --------------------------------------------------

namespace {
constexpr uint64_t TARGET_DERIVE_NANOS{100'000'000};
constexpr uint64_t UINT32_CEILING{std::numeric_limits<uint32_t>::max()};
} // namespace

std::chrono::nanoseconds SteadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

uint32_t ScaleDeriveIterations(uint32_t count, std::chrono::nanoseconds elapsed)
{
    // count < 2^32 and the target < 2^27, so the product fits in 64 bits.
    const uint64_t nanos{elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 1};
    return static_cast<uint32_t>(std::min(uint64_t{count} * TARGET_DERIVE_NANOS / nanos, UINT32_CEILING));
}

bool EncryptMasterKey(const SecureString& passphrase, const CKeyingMaterial& key, CMasterKey& master_key,
                      const MasterKeyClock& clock)
{
    KeyCrypter crypter;
    auto start{clock()};
    crypter.SetKeyFromPassphrase(passphrase, master_key.vchKeySalt, master_key.nDeriveIterations,
                                 master_key.nKeyDerivation);
    const uint32_t first{ScaleDeriveIterations(master_key.nDeriveIterations, clock() - start)};
    master_key.nDeriveIterations = first;

    start = clock();
    crypter.SetKeyFromPassphrase(passphrase, master_key.vchKeySalt, first, master_key.nKeyDerivation);
    const uint64_t sum{std::min(uint64_t{first} + ScaleDeriveIterations(first, clock() - start), UINT32_CEILING)};
    master_key.nDeriveIterations =
        std::max<uint32_t>(static_cast<uint32_t>(sum / 2), CMasterKey::DEFAULT_DERIVE_ITERATIONS);

    if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchKeySalt, master_key.nDeriveIterations,
                                      master_key.nKeyDerivation)) {
        return false;
    }
    return crypter.Encrypt(key, master_key.vchEncryptedKey);
}

bool DecryptMasterKey(const SecureString& passphrase, const CMasterKey& master_key, CKeyingMaterial& key)
{
    KeyCrypter crypter;
    if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchKeySalt, master_key.nDeriveIterations,
                                      master_key.nKeyDerivation)) {
        return false;
    }
    return crypter.Decrypt(master_key.vchEncryptedKey, key);
}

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

void ReleaseWallet(CWallet* wallet)
{
    const std::string name{wallet->GetName()};
    wallet->WalletLogPrintf("Releasing wallet %s..\n", SanitizeString(name));
    delete wallet;
    bool removed;
    {
        LOCK(g_releasing_wallets_mutex);
        removed = g_releasing_wallets.erase(name) > 0;
    }
    if (removed) g_wallet_released_cv.notify_all();
}

bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallets_lock);
    assert(wallet);
    if (std::find(context.wallets.begin(), context.wallets.end(), wallet) != context.wallets.end()) return false;
    context.wallets.push_back(wallet);
    wallet->ConnectScriptPubKeyManNotifiers();
    wallet->NotifyAddressAvailabilityChanged();
    return true;
}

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
    wallet->DetachChainNotifications();
    {
        LOCK(context.wallets_lock);
        const auto it{std::find(context.wallets.begin(), context.wallets.end(), wallet)};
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
        if (!setting.is_array()) setting.set_array();
        for (size_t i = 0; i < setting.size(); ++i) {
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
        UniValue kept;
        kept.set_array();
        for (size_t i = 0; i < setting.size(); ++i) {
            if (!setting[i].is_str() || setting[i].get_str() != wallet_name) kept.push_back(setting[i]);
        }
        if (kept.size() == setting.size()) return interfaces::SettingsAction::SKIP_WRITE;
        setting = std::move(kept);
        return interfaces::SettingsAction::WRITE;
    });
}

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
    SetWalletFlagWithDB(batch, flags);
}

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

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flags)
{
    LOCK(m_wallet_mutex);
    m_wallet_flags &= ~flags;
    if (!batch.WriteWalletFlags(m_wallet_flags)) {
        throw std::runtime_error(std::string{__func__} + ": writing wallet flags failed");
    }
}

void CWallet::UnsetBlankWalletFlag(WalletBatch& batch) { UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK); }

bool CWallet::CanGrindLowR() const { return !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }

// --- lock state --------------------------------------------------------------

void CWallet::LoadMasterKey(unsigned int id, const CMasterKey& master_key)
{
    LOCK(m_wallet_mutex);
    m_master_keys[id] = master_key;
    m_master_key_count = m_master_keys.size();
    m_master_key_max_id = std::max(m_master_key_max_id, id);
}

bool CWallet::HasMasterKeys() const { return m_master_key_count > 0; }

bool CWallet::IsLocked() const
{
    if (!HasMasterKeys()) return false;
    LOCK(m_wallet_mutex);
    return m_master_key_material.empty();
}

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

// --- chain position ----------------------------------------------------------

const uint256& CWallet::GetLastBlockHash() const
{
    assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_hash;
}

int CWallet::GetLastBlockHeight() const
{
    assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

void CWallet::UpdateLastBlockProcessed(const uint256& hash, int height)
{
    LOCK(m_wallet_mutex);
    m_last_block_processed_hash = hash;
    m_last_block_processed_height = height;
    PersistBestBlock();
}

void CWallet::PersistBestBlock()
{
    LOCK(m_wallet_mutex);
    if (m_last_block_processed_hash.IsNull()) return;
    CBlockLocator locator;
    if (!chain().findBlock(m_last_block_processed_hash, interfaces::FoundBlock().locator(locator))) return;
    if (locator.IsNull()) return;
    WalletBatch(GetDatabase()).WriteBestBlock(locator);
}

void CWallet::DetachChainNotifications()
{
    if (!m_chain_notifications) return;
    m_chain_notifications->disconnect();
    chain().waitForNotifications();
    m_chain_notifications.reset();
}

void CWallet::LowerBirthTime(int64_t time)
{
    int64_t current{m_wallet_birth_time};
    while (time < current && !m_wallet_birth_time.compare_exchange_weak(current, time)) {
    }
}

// --- key managers --------------------------------------------------------------

std::set<ScriptPubKeyMan*> CWallet::CollectActiveScriptPubKeyMans() const
{
    std::set<ScriptPubKeyMan*> spkms;
    for (const auto* map : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            const auto it{map->find(type)};
            if (it != map->end() && it->second) spkms.insert(it->second);
        }
    }
    return spkms;
}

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

LegacyDataSPKM* CWallet::FindLegacyDataSPKM() const
{
    // No legacy key data can be loaded yet.
    return nullptr;
}

LegacyDataSPKM* CWallet::GetOrCreateLegacyDataSPKM()
{
    SetupLegacyScriptPubKeyMan();
    return FindLegacyDataSPKM();
}

void CWallet::SetupLegacyScriptPubKeyMan() {}

void CWallet::StoreScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm)
{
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
        for (auto& [_, owners] : m_spkm_script_cache) std::erase(owners, old);
    }
    slot = std::move(spkm);
    LowerBirthTime(first_key);
}

void CWallet::TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) { CacheNewScripts(spks, spkm); }

void CWallet::CacheNewScripts(const std::set<CScript>& spks, ScriptPubKeyMan* spkm)
{
    for (const CScript& script : spks) m_spkm_script_cache[script].push_back(spkm);
}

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

std::unique_ptr<SigningProvider> CWallet::GetSolvingProvider(const CScript& script) const
{
    SignatureData sigdata;
    return GetSolvingProvider(script, sigdata);
}

std::unique_ptr<SigningProvider> CWallet::GetSolvingProvider(const CScript& script, SignatureData& /*sigdata*/) const
{
    const auto it{m_spkm_script_cache.find(script)};
    if (it == m_spkm_script_cache.end() || it->second.empty()) return nullptr;
    return it->second.front()->GetSolvingProvider(script);
}

void CWallet::RecordOwnedOutputs(const CWalletTx& wtx)
{
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const CTxOut& txout{wtx.tx->vout[i]};
        if (!IsMine(txout)) continue;
        m_owned_outputs.try_emplace(COutPoint{wtx.GetHash(), i}, OwnedOutput{wtx, txout});
    }
}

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
    ScriptPubKeyMan* spkm{m_spk_managers.at(id).get()};
    target[type] = spkm;
    const auto it{other.find(type)};
    if (it != other.end() && it->second == spkm) other.erase(it);
    NotifyAddressAvailabilityChanged();
}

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

void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    LOCK(m_wallet_mutex);
    auto& map{internal ? m_internal_spk_managers : m_external_spk_managers};
    const auto it{map.find(type)};
    if (it != map.end() && it->second && it->second->GetID() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToString(),
                        FormatOutputType(type), internal ? "true" : "false");
        if (!WalletBatch(GetDatabase()).EraseActiveScriptPubKeyMan(static_cast<uint8_t>(type), internal)) {
            throw std::runtime_error(std::string{__func__} + ": erasing active ScriptPubKeyMan id failed");
        }
        map.erase(it);
    }
    NotifyAddressAvailabilityChanged();
}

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
    return spkm->MatchesDescriptorId(desc) ? spkm : nullptr;
}

DescriptorScriptPubKeyMan& CWallet::LoadDescriptorScriptPubKeyMan(const uint256& id, const WalletDescriptor& desc)
{
    std::unique_ptr<DescriptorScriptPubKeyMan> spkm;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        spkm = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, desc, m_key_pool_target);
    } else {
        spkm = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_key_pool_target);
    }
    auto& ref{*spkm};
    StoreScriptPubKeyMan(id, std::move(spkm));
    return ref;
}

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
    StoreScriptPubKeyMan(id, std::move(spkm));
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return ref;
}

void CWallet::SetupDescriptorsFromMasterKey(WalletBatch& batch, const CExtKey& master_key)
{
    for (const bool internal : {false, true}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
        }
    }
}

void CWallet::SetupDescriptorsFromSeed(WalletBatch& batch)
{
    assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    // Both keys live in locked memory and are wiped when they go.
    const CKey seed_key{GenerateRandomKey()};
    const CPubKey seed{seed_key.GetPubKey()};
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
            if (!descs.front()->IsSingleType() || !type) continue;
            auto spkm{std::make_unique<ExternalSignerScriptPubKeyMan>(*this, m_key_pool_target)};
            spkm->SetupDescriptor(batch, std::move(descs.front()));
            const uint256 id{spkm->GetID()};
            StoreScriptPubKeyMan(id, std::move(spkm));
            AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
        }
    }
    if (!batch.TxnCommit()) throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
}

void CWallet::SetupDescriptorScriptPubKeyMans()
{
    LOCK(m_wallet_mutex);
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner(chain())};
        if (!signer) throw std::runtime_error(util::ErrorString(signer).original);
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

} // namespace wallet
