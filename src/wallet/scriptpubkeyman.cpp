/*
 * Keeps the keys and output scripts of a wallet, in two kinds of store. A descriptor manager
 * expands its descriptor position by position into an index of scripts and public keys, and
 * ownership checks, new addresses and signing all start from that index. Top-ups extend the index
 * and write the descriptor cache to the database, and a later load rebuilds the index from that
 * cache without private keys. The legacy store holds separate keys, scripts and watched scripts,
 * and works out ownership by classifying a script against them. Its migration turns that data into
 * descriptor managers inside one database transaction, and fails unless every script it owned is
 * accounted for.
 */
#include <wallet/scriptpubkeyman.h>

#include <coins.h>
#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/translation.h>

#include <algorithm>
#include <functional>
#include <map>
#include <limits>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {
// The value the IV of an encrypted key is taken from.
uint256 KeyIVSource(const CPubKey& pubkey) { return Hash(std::span{pubkey.data(), pubkey.size()}); }

using CryptedKeys = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

// Decrypts the keys in id order until one fails; once they were all seen to
// decrypt (checked), the first alone. on_decrypted runs for every key that
// decrypts while unchecked. True when no key tried fails, an empty map
// included; throws std::runtime_error when some keys decrypt and others do
// not.
bool CheckKeysDecrypt(const CKeyingMaterial& master_key, const CryptedKeys& crypted_keys, bool checked,
                      const std::function<void(const CKeyID&, const CPubKey&, const std::vector<unsigned char>&)>& on_decrypted)
{
    bool key_pass{crypted_keys.empty()};
    bool key_fail{false};
    for (const auto& [id, entry] : crypted_keys) {
        const auto& [pubkey, crypted_secret] = entry;
        CKey key;
        if (!DecryptKey(master_key, crypted_secret, pubkey, key)) {
            key_fail = true;
            break;
        }
        key_pass = true;
        // One key is enough here, because an earlier full pass showed that the stored keys open
        // with the same master key.
        if (checked) break;
        if (on_decrypted) on_decrypted(id, pubkey, crypted_secret);
    }
    // A wrong master key fails at the first entry, so key_pass is still false and the function
    // returns false. If the first of three keys decrypts and the second does not, both flags are
    // set, which no single master key explains, so it is an error rather than a wrong passphrase.
    if (key_pass && key_fail) {
        LogWarning("The wallet is probably corrupted: Some keys decrypt but not all.");
        throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    return key_pass && !key_fail;
}

// Whether some command could have made the stored range: it starts at 0 or
// later and holds the next index, and it reaches at most MAX_KEYPOOL_SIZE
// past that index unless the cache holds its last position. A top-up caches
// every hardened position it derives, so such a cache backs its range; an
// unhardened range is derived at every load from its record alone. An
// unranged descriptor gives one script at every position, so a range of
// more than one fails its load at the second.
bool RangeCanBeMade(const WalletDescriptor& desc, const DescriptorCache& cache)
{
    if (!desc.descriptor->IsRange()) return true;
    const int64_t start{desc.range_start};
    const int64_t end{desc.range_end};
    const int64_t next{desc.next_index};
    // With start 0 and next 5, an end of 1005 passes on to the distance check, while an end of 4
    // is refused because the next index would lie outside the range.
    if (start < 0 || next < start || end < next) return false;
    if (end - next <= MAX_KEYPOOL_SIZE) return true;
    for (const auto& [key_exp_pos, derived] : cache.GetCachedDerivedExtPubKeys()) {
        // The range excludes its end, so for a range of [0, 5000) the position looked for is 4999.
        // One key expression with that position cached is enough.
        if (derived.contains(static_cast<uint32_t>(end - 1))) return true;
    }
    return false;
}
} // namespace

// Fallback for a manager that does not override it: the caller gets an error result, not an
// exception.
util::Result<CTxDestination> ScriptPubKeyMan::GetNewDestination(OutputType /*type*/)
{
    return util::Error{Untranslated("Not supported")};
}

// As with GetNewDestination, the answer is an error; index is left as the caller set it.
util::Result<CTxDestination> ScriptPubKeyMan::GetReservedDestination(OutputType /*type*/, bool /*internal*/, int64_t& /*index*/)
{
    return util::Error{Untranslated("Not supported")};
}

// Stores the descriptor and derives nothing. IsMine knows no script until LoadCache or TopUpWithDB
// has filled the index maps.
DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor,
                                                     int64_t keypool_size)
    : ScriptPubKeyMan{storage}, m_key_pool_size{keypool_size}, m_wallet_descriptor{descriptor}
{
}

// Leaves the manager without a descriptor. SetupDescriptorGeneration supplies it and depends on
// the pointer still being null; until then, methods that dereference the descriptor must not be
// called.
DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size)
    : ScriptPubKeyMan{storage}, m_key_pool_size{keypool_size}
{
}

// Hands out the script at next_index and moves the index on by one. Shortages and write failures
// come back as an error result, whereas asking for a type other than the descriptor's own throws.
util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetNewDestination(const OutputType type)
{
    if (!CanGetAddresses()) return util::Error{_("No addresses available")};

    LOCK(m_desc_mutex);
    // CanGetAddresses has already required a single-type descriptor, so this states what the code
    // below builds on: one script per position and one output type.
    Assert(m_wallet_descriptor.descriptor->IsSingleType());
    const std::optional<OutputType> desc_addr_type{m_wallet_descriptor.descriptor->GetOutputType()};
    Assert(desc_addr_type);
    if (type != *desc_addr_type) {
        throw std::runtime_error(std::string(__func__) +
                                 ": Types are inconsistent. Stored type does not match type of newly generated address");
    }

    // A failed top-up does not end the call. A locked wallet cannot derive hardened positions, yet
    // it may still have cached ones to give out, and the expansion below decides that.
    TopUp();
    // After a completed top-up range_end is one past m_max_cached_index, for example 1000 against
    // 999, so the second attempt is skipped.
    if (m_wallet_descriptor.range_end <= m_max_cached_index && !TopUp(1)) {
        return util::Error{_("Error: Keypool ran out, please call keypoolrefill first")};
    }

    FlatSigningProvider out_keys;
    std::vector<CScript> scripts_temp;
    // Expanding from the cache needs no private key, which is why a locked wallet can still give
    // out addresses derived earlier.
    if (!m_wallet_descriptor.descriptor->ExpandFromCache(m_wallet_descriptor.next_index, m_wallet_descriptor.cache,
                                                         scripts_temp, out_keys)) {
        return util::Error{_("Error: Keypool ran out, please call keypoolrefill first")};
    }
    CTxDestination dest;
    if (!ExtractDestination(scripts_temp.at(0), dest)) {
        return util::Error{_("Error: Cannot extract destination from the generated scriptpubkey")};
    }

    // An index handed out but not recorded would be handed out again after a
    // restart, so the address is only given once the record is written.
    ++m_wallet_descriptor.next_index;
    if (!WalletBatch{m_storage.GetDatabase()}.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        // Takes the step back, so memory agrees with the record on disk and the next call offers
        // the same index again.
        --m_wallet_descriptor.next_index;
        return util::Error{_("Error: Cannot write the address index to the wallet database")};
    }
    return dest;
}

// An exact lookup among the scripts derived so far. A script of this descriptor beyond the derived
// range is not recognised, so the range has to stay ahead of the addresses in use.
bool DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    LOCK(m_desc_mutex);
    return m_script_indexes.contains(script);
}

// Tests a master key against the encrypted keys. Plain keys in memory mean the manager is not
// encrypted, so no key is accepted. The first full success is remembered, and later calls try a
// single key. An exception from CheckKeysDecrypt about a mix of good and bad keys passes through
// to the caller.
bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LOCK(m_desc_mutex);
    if (!m_keys.empty()) return false;
    if (!CheckKeysDecrypt(master_key, m_crypted_keys, m_decryption_verified, {})) return false;
    m_decryption_verified = true;
    return true;
}

// Encrypts each plain key and writes it through the caller's batch, which must not be null if
// there are keys. The plain map is emptied only at the end, after all keys have been encrypted and
// written.
bool DescriptorScriptPubKeyMan::Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    LOCK(m_desc_mutex);
    // Existing encrypted keys mean this was done before; a second pass under another master key
    // would leave keys that no one master key opens.
    if (!m_crypted_keys.empty()) return false;

    for (const auto& [id, key] : m_keys) {
        const CPubKey pubkey{key.GetPubKey()};
        const CKeyingMaterial secret{key.begin(), key.end()};
        std::vector<unsigned char> crypted_secret;
        if (!EncryptSecret(master_key, secret, KeyIVSource(pubkey), crypted_secret)) return false;
        // The public key is stored beside the secret because the IV comes from its hash, so
        // decryption needs it again.
        m_crypted_keys[pubkey.GetID()] = std::make_pair(pubkey, crypted_secret);
        // The caller's transaction holds these writes; a failed one must
        // fail the encryption, or the file would keep the key in the clear.
        if (!Assert(batch)->WriteCryptedDescriptorKey(GetID(), pubkey, crypted_secret)) return false;
    }
    m_keys.clear();
    return true;
}

// Holds the lock across both steps, so that no other call can move next_index in between. With
// next_index at 7, address 7 is given out, next_index becomes 8 and index is set to 7. After an
// error index is set too, but names a position this call did not hand out, so the result must be
// checked first.
util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetReservedDestination(const OutputType type, bool /*internal*/,
                                                                               int64_t& index)
{
    LOCK(m_desc_mutex);
    auto op_dest{GetNewDestination(type)};
    index = m_wallet_descriptor.next_index - 1;
    return op_dest;
}

void DescriptorScriptPubKeyMan::ReturnDestination(int64_t index, bool /*internal*/, const CTxDestination& /*addr*/)
{
    LOCK(m_desc_mutex);
    // Only the latest index can be taken back. With next_index at 8, returning 7 lowers it to 7,
    // while returning 5 changes nothing, since 6 and 7 were given out after it.
    if (m_wallet_descriptor.next_index - 1 == index) --m_wallet_descriptor.next_index;
    WalletBatch{m_storage.GetDatabase()}.WriteDescriptor(GetID(), m_wallet_descriptor);
    NotifyAddressAvailabilityChanged();
}

// A size of 0 asks for the manager's own pool size.
bool DescriptorScriptPubKeyMan::TopUp(unsigned int size) { return CommitTopUp(size, nullptr); }

// Runs one top-up in a transaction of its own, so that the cache items and the descriptor record
// reach the disk together.
bool DescriptorScriptPubKeyMan::CommitTopUp(unsigned int size, bool* interrupted)
{
    WalletBatch batch{m_storage.GetDatabase()};
    if (!batch.TxnBegin()) return false;
    const bool res{TopUpWithDB(batch, size, interrupted)};
    // The commit also runs when the top-up returned false: positions derived before it stopped are
    // already in the memory cache and should be on disk too. If the commit fails, memory is ahead
    // of the file, so this throws instead of returning false.
    if (!batch.TxnCommit()) {
        throw std::runtime_error(tinyformat::format("Error during descriptors keypool top up. Cannot commit changes for wallet [%s]",
                                           m_storage.GetDisplayName()));
    }
    return res;
}

// Extends the derived positions until target_size of them lie at or past next_index, inside the
// transaction the caller has opened on batch. It returns false when a position cannot be derived,
// when the record cannot be written, or when a shutdown stops it. A failed write of cache items
// throws.
bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size, bool* interrupted_out)
{
    LOCK(m_desc_mutex);
    // The managers built by the migration have a pool size of 0. Their target is then 0 and the
    // range keeps the end it was given.
    const unsigned int target_size{size > 0 ? size : static_cast<unsigned int>(m_key_pool_size)};

    int32_t new_range_end;
    if (m_wallet_descriptor.descriptor->IsRange()) {
        // In 64 bits: a large target must not wrap the end below the start.
        const int64_t wanted{int64_t{m_wallet_descriptor.next_index} + target_size};
        // The end never moves back: with next_index 10 and a target of 1000, wanted is 1010, and a
        // stored end of 1500 stays. At the top, 2147483000 plus 1000 is cut to 2147483647, the
        // largest index an int32_t holds.
        new_range_end = static_cast<int32_t>(std::clamp<int64_t>(wanted, m_wallet_descriptor.range_end,
                                                                 std::numeric_limits<int32_t>::max()));
    } else {
        // A descriptor without a wildcard has one position, 0, whatever range its record came
        // with.
        new_range_end = 1;
        m_wallet_descriptor.range_start = 0;
        m_wallet_descriptor.range_end = 1;
    }

    FlatSigningProvider provider;
    // While an encrypted wallet is locked this holds no keys, so expansion then works just for
    // positions that the cache or public derivation can serve.
    provider.keys = GetKeys();
    const uint256 id{GetID()};
    std::set<CScript> new_spks;
    // Continues after the highest position already in the index maps. In a fresh manager
    // m_max_cached_index is -1, so the work starts at 0.
    const int32_t first{m_max_cached_index + 1};
    bool interrupted{false};
    for (int32_t i = first; i < new_range_end; ++i) {
        // Only past the stored range, and never within a pool of the default
        // size: the range then ends where the top-up stopped.
        if (i > m_wallet_descriptor.range_end && (i - first) % INTERRUPT_CHECK_INTERVAL == 0 &&
            m_storage.IsInterrupted()) {
            // Position i itself is not derived. Stopping at i = 3000 leaves 2999 as the last
            // derived position and 3000 as the end, so the assertion after the loop still holds.
            new_range_end = i;
            interrupted = true;
            break;
        }
        FlatSigningProvider out_keys;
        std::vector<CScript> scripts_temp;
        DescriptorCache temp_cache;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(i, m_wallet_descriptor.cache, scripts_temp, out_keys)) {
            // Both outputs start empty again, so nothing from the failed cache attempt can mix
            // with the result of the full expansion.
            out_keys = FlatSigningProvider{};
            scripts_temp.clear();
            // The fallback derives with the keys and collects in temp_cache what later loads will
            // need to do without them. It fails for a hardened step when the wallet is locked.
            if (!m_wallet_descriptor.descriptor->Expand(i, provider, scripts_temp, out_keys, &temp_cache)) return false;
        }
        new_spks.insert(scripts_temp.begin(), scripts_temp.end());
        // Assignment, not emplace: if a script shows up at a second position, the later index
        // replaces the earlier one. LoadCache treats that case as an error.
        for (const CScript& script : scripts_temp) m_script_indexes[script] = i;
        // Here the first index wins. A key fixed in the descriptor, such as a constant co-signer
        // beside a ranged key, appears at every position and stays mapped to the first one.
        for (const auto& [key_id, pubkey] : out_keys.pubkeys) m_pubkey_indexes.emplace(pubkey, i);

        // Merges the new items into the live cache and keeps the ones that were not there before,
        // so positions served from the cache cause no repeated writes.
        const DescriptorCache diff{m_wallet_descriptor.cache.MergeAndDiff(temp_cache)};
        if (!batch.WriteDescriptorCacheItems(id, diff)) {
            throw std::runtime_error(std::string(__func__) + ": writing cache items failed");
        }
        ++m_max_cached_index;
    }
    m_wallet_descriptor.range_end = new_range_end;
    // Inside a transaction a failed write may have ended it: the caller must
    // hear of it rather than go on writing. The new scripts are the
    // wallet's all the same.
    const bool written{batch.WriteDescriptor(GetID(), m_wallet_descriptor)};

    // The rule tying the two counters together: range_end is one past the last derived position,
    // for example 1000 and 999, or 0 and -1 for an empty range.
    Assert(m_wallet_descriptor.range_end - 1 == m_max_cached_index);

    // m_desc_mutex is still held during this callback and the notification after it.
    m_storage.TopUpCallback(new_spks, this);
    NotifyAddressAvailabilityChanged();
    // The early return for a position that cannot be derived does not get here, so a caller must
    // start its flag at false, as MarkUnusedAddresses does.
    if (interrupted_out) *interrupted_out = interrupted;
    return written && !interrupted;
}

// Lists the destinations that a payment to this script would mark as used, without changing the
// manager: the ones from next_index up to the script's own position. An unknown script gives an
// empty list.
std::vector<WalletDestination> DescriptorScriptPubKeyMan::DestinationsMarkedBy(const CScript& script) const
{
    LOCK(m_desc_mutex);
    std::vector<WalletDestination> result;
    if (!IsMine(script)) return result;
    // Cannot throw: IsMine found the script in the same map, and the lock has been held since.
    const int32_t index{m_script_indexes.at(script)};
    const bool single_type{m_wallet_descriptor.descriptor->IsSingleType()};
    // With next_index 5 and the script at 8, positions 5, 6, 7 and 8 are listed. A script at 3
    // lies before the start, so the loop does not run and the list is empty.
    for (int32_t i{m_wallet_descriptor.next_index}; i <= index; ++i) {
        CTxDestination dest;
        // The used index of a single-type descriptor has the script at hand:
        // a rescan finding one payment per key would derive every key again.
        if (single_type && i == index) {
            ExtractDestination(script, dest);
            result.push_back({dest, std::nullopt});
            continue;
        }
        FlatSigningProvider out_keys;
        std::vector<CScript> scripts_temp;
        // Every position up to the script's own has been derived before, so the cache is expected
        // to serve it. A failure means the cache does not match the index maps, and throws.
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(i, m_wallet_descriptor.cache, scripts_temp, out_keys)) {
            throw std::runtime_error(std::string(__func__) + ": Unable to expand descriptor from cache");
        }
        // Where a position yields several scripts, the first one stands for it.
        ExtractDestination(scripts_temp.at(0), dest);
        result.push_back({dest, std::nullopt});
    }
    return result;
}

// Called when a script has been seen in use: moves next_index past it, so that address and the
// ones before it are not handed out again, then tops up the pool. It returns the destinations that
// were skipped over.
std::vector<WalletDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    LOCK(m_desc_mutex);
    if (!IsMine(script)) return {};
    // Has to run before next_index moves, since the list starts at the old value.
    std::vector<WalletDestination> result{DestinationsMarkedBy(script)};
    // An empty list means the script lies before next_index. Setting the index in that case would
    // move it back and give out used addresses again.
    if (!result.empty()) {
        const int32_t index{m_script_indexes.at(script)};
        WalletLogPrintf("%s: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n",
                        __func__, index);
        // With a payment found at index 8, next_index becomes 9. The new value is written with the
        // descriptor record at the end of the top-up.
        m_wallet_descriptor.next_index = index + 1;
    }
    bool interrupted{false};
    // Tops up even when nothing was newly marked. A failure is logged and not returned, because
    // the marked destinations are valid either way.
    if (!CommitTopUp(0, &interrupted)) {
        if (interrupted) {
            WalletLogPrintf("%s: Topping up keypool interrupted (shutdown requested)\n", __func__);
        } else {
            WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", __func__);
        }
    }
    return result;
}

bool DescriptorScriptPubKeyMan::IsHDEnabled() const
{
    LOCK(m_desc_mutex);
    return m_wallet_descriptor.descriptor->IsRange();
}

// With private keys the range can be extended, so addresses count as available; without them, just
// the positions left in the range do. If next_index and range_end are both 1000 and there are no
// keys, the answer is false. Encrypted keys count even while locked, so a true answer does not
// guarantee that GetNewDestination succeeds.
bool DescriptorScriptPubKeyMan::CanGetAddresses(bool /*internal*/) const
{
    LOCK(m_desc_mutex);
    return m_wallet_descriptor.descriptor->IsSingleType() && m_wallet_descriptor.descriptor->IsRange() &&
           (HavePrivateKeys() || m_wallet_descriptor.next_index < m_wallet_descriptor.range_end);
}

// Encrypted keys count whether or not the wallet is unlocked, so this tells that keys exist, not
// that they can be used now.
bool DescriptorScriptPubKeyMan::HavePrivateKeys() const
{
    LOCK(m_desc_mutex);
    return !m_keys.empty() || !m_crypted_keys.empty();
}

bool DescriptorScriptPubKeyMan::HaveCryptedKeys() const
{
    LOCK(m_desc_mutex);
    return !m_crypted_keys.empty();
}

unsigned int DescriptorScriptPubKeyMan::GetKeyPoolSize() const
{
    LOCK(m_desc_mutex);
    // Counts the derived positions not yet handed out: an end of 1000 and a next index of 5 give
    // 995. It relies on next_index not being past range_end, as the unsigned subtraction would
    // wrap.
    return static_cast<unsigned int>(m_wallet_descriptor.range_end) - static_cast<unsigned int>(m_wallet_descriptor.next_index);
}

int64_t DescriptorScriptPubKeyMan::GetTimeFirstKey() const
{
    LOCK(m_desc_mutex);
    return m_wallet_descriptor.creation_time;
}

// The script lookup alone decides; unlike the legacy store, no trial signature is made and sigdata
// is not filled.
bool DescriptorScriptPubKeyMan::CanProvide(const CScript& script, SignatureData& /*sigdata*/)
{
    return IsMine(script);
}

// Read from the descriptor record. This id ties the descriptor, key and cache records in the
// database together.
uint256 DescriptorScriptPubKeyMan::GetID() const
{
    LOCK(m_desc_mutex);
    return m_wallet_descriptor.id;
}

ScriptPubKeySet DescriptorScriptPubKeyMan::GetScriptPubKeys() const
{
    // Positions start at 0, so this minimum leaves nothing out.
    return GetScriptPubKeysFrom(0);
}

// Returns a copy, so the caller can walk it without the lock while top-ups go on adding scripts.
ScriptPubKeySet DescriptorScriptPubKeyMan::GetScriptPubKeysFrom(int32_t minimum_index) const
{
    LOCK(m_desc_mutex);
    ScriptPubKeySet script_pub_keys;
    script_pub_keys.reserve(m_script_indexes.size());
    for (const auto& [script, index] : m_script_indexes) {
        if (index >= minimum_index) script_pub_keys.insert(script);
    }
    return script_pub_keys;
}

WalletDescriptor DescriptorScriptPubKeyMan::GetWalletDescriptor() const
{
    LOCK(m_desc_mutex);
    return m_wallet_descriptor;
}

// Writes the record through the caller's batch and throws on failure, where TopUpWithDB reports
// the same failure through its return value.
void DescriptorScriptPubKeyMan::WriteDescriptor(WalletBatch& batch)
{
    LOCK(m_desc_mutex);
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        throw std::runtime_error(std::string(__func__) + ": writing descriptor failed");
    }
}

// Builds the text form of the descriptor. The private form needs the keys at hand, so it depends
// on the wallet being unlocked. The public form is normalized, with the extended public key at the
// last hardened step, and can take that key from the cache when the private keys are out of reach.
bool DescriptorScriptPubKeyMan::GetDescriptorString(std::string& out, bool priv) const
{
    LOCK(m_desc_mutex);
    FlatSigningProvider provider;
    provider.keys = GetKeys();
    if (priv) return m_wallet_descriptor.descriptor->ToPrivateString(provider, out);
    return m_wallet_descriptor.descriptor->ToNormalizedString(provider, out, &m_wallet_descriptor.cache);
}

// Adds the extended public keys of the last hardened steps to a cache that has none, so that later
// uses need no private key for them.
void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    LOCK(m_desc_mutex);
    // Deriving those keys takes the private keys, so a locked wallet is left for a later call.
    if (m_storage.IsLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) return;
    if (!m_wallet_descriptor.cache.GetCachedLastHardenedExtPubKeys().empty()) return;

    FlatSigningProvider provider;
    provider.keys = GetKeys();
    FlatSigningProvider out_keys;
    std::vector<CScript> scripts_temp;
    DescriptorCache temp_cache;
    // One expansion, at position 0, is enough to collect them in temp_cache.
    if (!m_wallet_descriptor.descriptor->Expand(0, provider, scripts_temp, out_keys, &temp_cache)) {
        throw std::runtime_error("Unable to expand descriptor");
    }
    // Kept in memory only once written: a cache that already holds these
    // keys is never upgraded again, and the wallet flag follows.
    DescriptorCache merged{m_wallet_descriptor.cache};
    const DescriptorCache diff{merged.MergeAndDiff(temp_cache)};
    if (!WalletBatch{m_storage.GetDatabase()}.WriteDescriptorCacheItems(GetID(), diff)) {
        throw std::runtime_error(std::string(__func__) + ": writing cache items failed");
    }
    m_wallet_descriptor.cache = std::move(merged);
}

// Rebuilds the index maps from the stored range and cache, with no private keys, so that an
// encrypted wallet can load while locked. It expects the descriptor to be set and the maps to be
// empty, since a script already present ends the load.
void DescriptorScriptPubKeyMan::LoadCache(const DescriptorCache& cache)
{
    LOCK(m_desc_mutex);
    // One damaged number would otherwise have every load derive for hours.
    if (!RangeCanBeMade(m_wallet_descriptor, cache)) {
        throw ImpossibleRangeError{tinyformat::format(
            "Descriptor %s has a range no wallet command makes (start %d, end %d, next index %d)",
            m_wallet_descriptor.descriptor->ToString(), m_wallet_descriptor.range_start,
            m_wallet_descriptor.range_end, m_wallet_descriptor.next_index)};
    }
    m_wallet_descriptor.cache = cache;
    std::set<CScript> new_spks;
    for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
        // A pool of the default size loads whole, as it did before.
        const int32_t done{i - m_wallet_descriptor.range_start};
        if (done > 0 && done % INTERRUPT_CHECK_INTERVAL == 0 && m_storage.IsInterrupted()) {
            throw LoadInterruptedError{"Wallet loading was interrupted"};
        }
        FlatSigningProvider out_keys;
        std::vector<CScript> scripts_temp;
        // A hardened position must itself be in the cache; an unhardened one is derived from the
        // cached parent key. No keys are tried as a fallback, unlike in the top-up.
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(i, m_wallet_descriptor.cache, scripts_temp, out_keys)) {
            throw std::runtime_error("Error: Unable to expand wallet descriptor from cache");
        }
        new_spks.insert(scripts_temp.begin(), scripts_temp.end());
        for (const CScript& script : scripts_temp) {
            const auto [it, inserted]{m_script_indexes.emplace(script, i)};
            // Reached, for instance, by an unranged descriptor stored with the range [0, 2):
            // position 1 gives the same script as position 0.
            if (!inserted) {
                throw std::runtime_error(tinyformat::format("Error: Already loaded script at index %d as being at index %d", i, it->second));
            }
        }
        for (const auto& [key_id, pubkey] : out_keys.pubkeys) m_pubkey_indexes.emplace(pubkey, i);
        ++m_max_cached_index;
    }
    m_storage.TopUpCallback(new_spks, this);
}

// Two null ids do not match, so a descriptor whose id was never set is not taken for another one.
bool DescriptorScriptPubKeyMan::MatchesDescriptorId(const WalletDescriptor& descriptor) const
{
    LOCK(m_desc_mutex);
    return !m_wallet_descriptor.id.IsNull() && !descriptor.id.IsNull() && m_wallet_descriptor.id == descriptor.id;
}

// Decides whether a descriptor may replace the current one, and gives the reason in error if not.
bool DescriptorScriptPubKeyMan::CheckUpdateCompatibility(const WalletDescriptor& descriptor, std::string& error) const
{
    LOCK(m_desc_mutex);
    if (!MatchesDescriptorId(descriptor)) {
        error = "can only update matching descriptor";
        return false;
    }
    if (!descriptor.descriptor->IsRange()) return true;
    // The new range may grow but not shrink, or scripts the wallet already tracks would drop out.
    // Against a current range of [0,999], [0,1999] is accepted, while [0,499] and [10,1999] are
    // refused. The message shows the last index, so an end of 1000 is printed as 999.
    if (descriptor.range_start > m_wallet_descriptor.range_start || descriptor.range_end < m_wallet_descriptor.range_end) {
        error = tinyformat::format("new range must include current range = [%d,%d]", m_wallet_descriptor.range_start,
                          m_wallet_descriptor.range_end - 1);
        return false;
    }
    return true;
}

// Replaces the descriptor once it has passed the compatibility check; a refused one changes
// nothing. Keys stay in place, but the index maps are emptied, so IsMine finds no script until a
// top-up has derived the positions again.
util::Result<void> DescriptorScriptPubKeyMan::UpdateWalletDescriptor(const WalletDescriptor& descriptor)
{
    LOCK(m_desc_mutex);
    std::string error;
    if (!CheckUpdateCompatibility(descriptor, error)) return util::Error{Untranslated(std::move(error))};

    m_pubkey_indexes.clear();
    m_script_indexes.clear();
    // Makes the next top-up start at position 0, so that it refills both maps in full.
    m_max_cached_index = -1;
    m_wallet_descriptor = descriptor;
    NotifyKeyBirthTimeChanged(this, m_wallet_descriptor.creation_time);
    return {};
}

// Copies the state under one lock, so its parts belong together. The copy includes the keys, plain
// ones too. A new member that operations change and must be able to undo needs a place both here
// and in Restore.
DescriptorScriptPubKeyMan::Snapshot DescriptorScriptPubKeyMan::TakeSnapshot() const
{
    LOCK(m_desc_mutex);
    return {m_wallet_descriptor, m_script_indexes, m_pubkey_indexes, m_max_cached_index.load(),
            m_keys,              m_crypted_keys,   m_decryption_verified};
}

// Puts back what TakeSnapshot copied. The snapshot comes by value, so its parts can be moved out
// of it.
void DescriptorScriptPubKeyMan::Restore(Snapshot snapshot)
{
    LOCK(m_desc_mutex);
    m_wallet_descriptor = std::move(snapshot.descriptor);
    // The map's hasher is salted per map and cannot be assigned.
    m_script_indexes.clear();
    m_script_indexes.insert(snapshot.script_indexes.begin(), snapshot.script_indexes.end());
    m_pubkey_indexes = std::move(snapshot.pubkey_indexes);
    m_max_cached_index = snapshot.max_cached_index;
    m_keys = std::move(snapshot.keys);
    m_crypted_keys = std::move(snapshot.crypted_keys);
    m_decryption_verified = snapshot.decryption_verified;
    // Expansions made for indexes the restored range may no longer hold.
    m_provider_cache.clear();
}

// Sets up a new manager from a master key. The descriptor comes first, because the key record is
// filed under its id; the key comes before the top-up, which needs it for hardened steps. A failed
// step throws, leaving it to the caller to abandon the transaction on batch.
bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key,
                                                          OutputType addr_type, bool internal)
{
    LOCK(m_desc_mutex);
    Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    // Works once per manager. A descriptor that is already there, loaded or generated, is not
    // replaced.
    if (m_wallet_descriptor.descriptor) return false;

    // The descriptor gets the public half alone; the private key is stored separately on the next
    // line.
    m_wallet_descriptor = MakeDefaultDescriptor(master_key.Neuter(), addr_type, internal);
    if (!AddDescriptorKeyWithDB(batch, master_key.key, master_key.key.GetPubKey())) {
        throw std::runtime_error(std::string(__func__) + ": writing descriptor master private key failed");
    }
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        throw std::runtime_error(std::string(__func__) + ": writing descriptor failed");
    }
    if (!TopUpWithDB(batch)) throw std::runtime_error(std::string(__func__) + ": topping up descriptor failed");
    // Comes last, so the wallet stops counting as blank after its keys and scripts are in place.
    m_storage.UnsetBlankWalletFlag(batch);
    return true;
}

// Takes a key into memory and writes nothing, unlike AddDescriptorKeyWithDB.
bool DescriptorScriptPubKeyMan::AddKey(const CKeyID& key_id, const CKey& key)
{
    LOCK(m_desc_mutex);
    m_keys[key_id] = key;
    return true;
}

bool DescriptorScriptPubKeyMan::AddCryptedKey(const CKeyID& key_id, const CPubKey& pubkey,
                                              const std::vector<unsigned char>& crypted_key)
{
    LOCK(m_desc_mutex);
    // Plain and encrypted keys are not mixed: CheckDecryptionKey refuses to work while plain ones
    // are present.
    if (!m_keys.empty()) return false;
    m_crypted_keys[key_id] = std::make_pair(pubkey, crypted_key);
    return true;
}

// Adds a private key to memory and to the database through the caller's batch, encrypted if the
// wallet has a master key. The descriptor must be set before, since the record is filed under its
// id. Wallets with private keys disabled must not call it.
bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    LOCK(m_desc_mutex);
    Assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));

    const CKeyID key_id{pubkey.GetID()};
    // A key already held counts as success and is not written a second time.
    if (m_keys.contains(key_id) || m_crypted_keys.contains(key_id)) return true;

    if (m_storage.HasMasterKeys()) {
        // Encrypting needs the master key in memory. Storing the key in the clear instead would
        // break the encryption of the wallet, so the call fails.
        if (m_storage.IsLocked()) return false;
        const CKeyingMaterial secret{key.begin(), key.end()};
        std::vector<unsigned char> crypted_secret;
        if (!m_storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
                return EncryptSecret(encryption_key, secret, KeyIVSource(pubkey), crypted_secret);
            })) {
            return false;
        }
        m_crypted_keys[key_id] = std::make_pair(pubkey, crypted_secret);
        return batch.WriteCryptedDescriptorKey(GetID(), pubkey, crypted_secret);
    }
    m_keys[key_id] = key;
    return batch.WriteDescriptorKey(GetID(), pubkey, key.GetPrivKey());
}

// Opens a batch of its own for a single key, outside any transaction of the caller.
void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey)
{
    LOCK(m_desc_mutex);
    WalletBatch batch{m_storage.GetDatabase()};
    AddDescriptorKey(batch, key, pubkey);
}

// Turns a false from AddDescriptorKeyWithDB into an exception. Besides a failed write, that covers
// an encrypted wallet that is locked.
void DescriptorScriptPubKeyMan::AddDescriptorKey(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    LOCK(m_desc_mutex);
    if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
        throw std::runtime_error(std::string(__func__) + ": writing descriptor private key failed");
    }
}

// Looks at the key ids alone, so it also answers while the wallet is locked.
bool DescriptorScriptPubKeyMan::HasPrivateKey(const CKeyID& key_id) const
{
    LOCK(m_desc_mutex);
    return m_keys.contains(key_id) || m_crypted_keys.contains(key_id);
}

// Finds one private key. An unlocked encrypted wallet decrypts it on the spot. A locked one falls
// through to the plain map, which encryption has emptied, and so gets nothing.
std::optional<CKey> DescriptorScriptPubKeyMan::GetKey(const CKeyID& key_id) const
{
    LOCK(m_desc_mutex);
    if (m_storage.HasMasterKeys() && !m_storage.IsLocked()) {
        const auto it{m_crypted_keys.find(key_id)};
        if (it == m_crypted_keys.end()) return std::nullopt;
        const auto& [pubkey, crypted_secret] = it->second;
        CKey key;
        if (!m_storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
                return DecryptKey(encryption_key, crypted_secret, pubkey, key);
            })) {
            return std::nullopt;
        }
        return key;
    }
    const auto it{m_keys.find(key_id)};
    if (it == m_keys.end()) return std::nullopt;
    return it->second;
}

// Like GetKey, for the whole set: the result is decrypted afresh on each call and is empty for a
// locked wallet. The copies hold plain keys, so they should not outlive the operation that needs
// them.
DescriptorScriptPubKeyMan::KeyMap DescriptorScriptPubKeyMan::GetKeys() const
{
    LOCK(m_desc_mutex);
    if (m_storage.HasMasterKeys() && !m_storage.IsLocked()) {
        KeyMap keys;
        for (const auto& [key_id, entry] : m_crypted_keys) {
            const auto& [pubkey, crypted_secret] = entry;
            CKey key;
            // A key that fails to decrypt would sign with garbage; leave it
            // out and say so.
            if (!m_storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
                    return DecryptKey(encryption_key, crypted_secret, pubkey, key);
                })) {
                WalletLogPrintf("%s: Key %s fails to decrypt and is skipped\n", __func__, HexStr(key_id));
                continue;
            }
            keys.emplace(pubkey.GetID(), std::move(key));
        }
        return keys;
    }
    return m_keys;
}

// Builds the signing data for one position. It takes no lock itself, though it reads the
// descriptor and fills m_provider_cache, so the caller must hold m_desc_mutex, as both callers
// here do.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetIndexSigningProvider(int32_t index,
                                                                                       bool include_private,
                                                                                       SigningKeys* shared) const
{
    if (!m_wallet_descriptor.descriptor) return nullptr;
    auto out_keys{std::make_unique<FlatSigningProvider>()};
    if (const auto it{m_provider_cache.find(index)}; it != m_provider_cache.end()) {
        // Merge consumes its argument, so it gets a copy and the cached entry stays whole.
        out_keys->Merge(FlatSigningProvider{it->second});
    } else {
        std::vector<CScript> scripts_temp;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(index, m_wallet_descriptor.cache, scripts_temp, *out_keys)) {
            return nullptr;
        }
        // Cached before the private keys are added. Moving this below the next block would keep
        // plain keys in memory after the wallet is locked.
        m_provider_cache[index] = *out_keys;
    }

    if (include_private && HavePrivateKeys()) {
        if (shared) {
            // Keys are fetched on the first use of shared and reused after that. Signing 50 inputs
            // then decrypts the set once instead of 50 times.
            if (!shared->master) shared->master.emplace().keys = GetKeys();
            m_wallet_descriptor.descriptor->ExpandPrivateWithPaths(index, *shared->master, *out_keys, shared->paths);
        } else {
            FlatSigningProvider master_provider;
            master_provider.keys = GetKeys();
            m_wallet_descriptor.descriptor->ExpandPrivate(index, master_provider, *out_keys);
        }
        // A pointer into this manager, so that nonces made in one signing round are still there in
        // the next. The returned provider must not outlive the manager.
        out_keys->musig2_secnonces = &m_musig_secnonces;
    }
    return out_keys;
}

// Goes from the script to its position and expands that position. A script not in the index gives
// null, which callers take to mean that it belongs elsewhere.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetScriptSigningProvider(const CScript& script,
                                                                                        bool include_private,
                                                                                        SigningKeys* shared) const
{
    LOCK(m_desc_mutex);
    const auto it{m_script_indexes.find(script)};
    if (it == m_script_indexes.end()) return nullptr;
    return GetIndexSigningProvider(it->second, include_private, shared);
}

// For a key named without a known script, as in a PSBT. It answers only if the private key is at
// hand, so a known public key without its secret, or a locked wallet, gives null.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetPubKeySigningProvider(const CPubKey& pubkey) const
{
    LOCK(m_desc_mutex);
    const auto it{m_pubkey_indexes.find(pubkey)};
    if (it == m_pubkey_indexes.end()) return nullptr;
    auto provider{GetIndexSigningProvider(it->second, /*include_private=*/true)};
    if (!provider || !provider->HaveKey(pubkey.GetID())) return nullptr;
    return provider;
}

// Public data alone, which is enough to work out how a script is spent but not to sign it.
std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::GetSolvingProvider(const CScript& script) const
{
    return GetScriptSigningProvider(script, /*include_private=*/false);
}

// Collects the keys for all the coins this manager knows into one provider and signs with it in a
// single pass. Coins of other managers add no keys here.
bool DescriptorScriptPubKeyMan::SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                                                int sighash, std::map<int, bilingual_str>& input_errors) const
{
    FlatSigningProvider keys;
    // Lives across the loop, so the private keys are decrypted once for the whole transaction.
    SigningKeys shared;
    for (const auto& [outpoint, coin] : coins) {
        if (auto coin_keys{GetScriptSigningProvider(coin.out.scriptPubKey, /*include_private=*/true, &shared)}) {
            keys.Merge(std::move(*coin_keys));
        }
    }
    return ::SignTransaction(tx, &keys, coins, sighash, input_errors);
}

SigningResult DescriptorScriptPubKeyMan::SignMessage(const std::string& message, const PKHash& pkhash,
                                                     std::string& str_sig) const
{
    // The search is for the P2PKH script of this hash. A descriptor that yields only P2WPKH
    // scripts does not have it, so it answers NO_PRIVATE_KEY even if it holds the key.
    const auto keys{GetScriptSigningProvider(GetScriptForDestination(pkhash), /*include_private=*/true)};
    if (!keys) return SigningResult::NO_PRIVATE_KEY;
    CKey key;
    // The script can be known while its private key is not, in a watch-only or locked wallet.
    if (!keys->GetKey(ToKeyID(pkhash), key)) return SigningResult::NO_PRIVATE_KEY;
    if (!MessageSign(key, message, str_sig)) return SigningResult::SIGN_FAILED;
    return SigningResult::OK;
}

// Assembles metadata from the descriptor, as no record per key is kept. The creation time is
// therefore the descriptor's and the same for all its keys. It returns null when the script is
// unknown or has no key origin.
std::unique_ptr<CKeyMetadata> DescriptorScriptPubKeyMan::GetMetadata(const CTxDestination& dest) const
{
    const auto provider{GetScriptSigningProvider(GetScriptForDestination(dest), /*include_private=*/false)};
    if (!provider) return nullptr;
    KeyOriginInfo origin;
    if (!provider->GetKeyOrigin(GetKeyForDestination(*provider, dest), origin)) return nullptr;

    LOCK(m_desc_mutex);
    auto meta{std::make_unique<CKeyMetadata>()};
    meta->version = CKeyMetadata::VERSION_WITH_KEY_ORIGIN;
    meta->create_time = m_wallet_descriptor.creation_time;
    meta->key_origin = std::move(origin);
    meta->has_key_origin = true;
    return meta;
}

// Adds what this manager knows to a PSBT: signatures if sign is set, otherwise scripts and public
// data. Inputs it cannot complete are not an error, because other signers may finish them. On an
// error return, earlier inputs keep what was already added.
std::optional<common::PSBTError> DescriptorScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                     const PrecomputedTransactionData& txdata,
                                                                     std::optional<int> sighash_type, bool sign,
                                                                     bool bip32derivs, int* n_signed,
                                                                     bool finalize) const
{
    if (n_signed) *n_signed = 0;
    const CMutableTransaction& tx{*psbt.tx};
    SigningKeys shared;
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        PSBTInput& input{psbt.inputs.at(i)};
        // Already signed inputs are left alone and not counted in n_signed.
        if (PSBTInputSigned(input)) continue;

        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            const uint32_t n{tx.vin[i].prevout.n};
            // The index comes from the transaction and the output list from the PSBT, so they may
            // disagree: an index of 2 with two outputs would read past the end.
            if (n >= input.non_witness_utxo->vout.size()) return common::PSBTError::MissingInputs;
            script = input.non_witness_utxo->vout[n].scriptPubKey;
        } else {
            // Without the spent output there is no script to look up, so the input is passed over.
            continue;
        }

        FlatSigningProvider keys;
        if (auto script_keys{GetScriptSigningProvider(script, /*include_private=*/sign, &shared)}) {
            keys.Merge(std::move(*script_keys));
        } else {
            // A script we do not know may still be spent by one of our keys
            // that the PSBT names.
            std::vector<CPubKey> candidates;
            for (const auto& [pubkey, origin] : input.bip32_derivs) candidates.push_back(pubkey);
            std::vector<std::vector<unsigned char>> solutions;
            if (ClassifyScript(script, solutions) == TxoutType::WITNESS_V1_TAPROOT) {
                // A taproot output holds a 32-byte x-only key, while the index is keyed by full
                // public keys. Both possible parities are therefore tried.
                for (const CPubKey& pubkey : XOnlyPubKey{solutions.at(0)}.GetCPubKeys()) candidates.push_back(pubkey);
            }
            for (const auto& [xonly, leaves_origin] : input.taproot_bip32_derivs) {
                for (const CPubKey& pubkey : xonly.GetCPubKeys()) candidates.push_back(pubkey);
            }
            for (const CPubKey& pubkey : candidates) {
                if (auto pk_keys{GetPubKeySigningProvider(pubkey)}) keys.Merge(std::move(*pk_keys));
            }
        }

        // GetPubKeySigningProvider loads private keys even when sign is false, so the wrapper is
        // what keeps them from being used in that case.
        const HidingSigningProvider hiding{&keys, /*hide_secret=*/!sign, /*hide_origin=*/!bip32derivs};
        const common::PSBTError res{SignPSBTInput(hiding, psbt, static_cast<int>(i), &txdata, sighash_type,
                                                  /*out_sigdata=*/nullptr, finalize)};
        // Incomplete is the normal state of an input that still lacks signatures from others.
        if (res != common::PSBTError::Ok && res != common::PSBTError::Incomplete) return res;

        // Without sign, each input that got this far is counted, signed or not; with sign, just
        // the ones now complete are.
        if (n_signed && (!sign || PSBTInputSigned(input))) ++*n_signed;
    }

    for (unsigned int i = 0; i < tx.vout.size(); ++i) {
        // Outputs that pay to this manager get their scripts and key paths, so that a signer can
        // recognise them. Secrets play no part in this.
        const std::unique_ptr<SigningProvider> keys{GetSolvingProvider(tx.vout[i].scriptPubKey)};
        if (!keys) continue;
        UpdatePSBTOutput(HidingSigningProvider{keys.get(), /*hide_secret=*/true, /*hide_origin=*/!bip32derivs}, psbt,
                         static_cast<int>(i));
    }
    return std::nullopt;
}

// --- legacy key data -------------------------------------------------------

namespace {

// The legacy rules of ownership; see LegacyOwnership. Each lookup takes the
// key-store lock on its own.
LegacyOwnership ClassifyLegacyOwnership(const LegacyDataSPKM& keystore, const CScript& script, LegacyScriptContext ctx,
                                        bool recurse)
{
    // std::max goes by the order of the enumerators, so that order in LegacyOwnership is part of
    // this logic.
    const auto raise{[](LegacyOwnership a, LegacyOwnership b) { return std::max(a, b); }};
    std::vector<std::vector<unsigned char>> solutions;
    LegacyOwnership ret{LegacyOwnership::NO};

    switch (ClassifyScript(script, solutions)) {
    case TxoutType::PUBKEY: {
        const CPubKey pubkey{solutions[0]};
        // Version 0 witness scripts take 33-byte compressed keys. A 65-byte key makes the result
        // INVALID, and returning at once also skips the check for a watched script at the end.
        if (ctx == LegacyScriptContext::WITNESS_V0 && solutions[0].size() != CPubKey::COMPRESSED_SIZE) {
            return LegacyOwnership::INVALID;
        }
        if (keystore.HaveKey(pubkey.GetID())) ret = raise(ret, LegacyOwnership::SPENDABLE);
        break;
    }
    case TxoutType::PUBKEYHASH: {
        const CKeyID key_id{uint160{solutions[0]}};
        if (ctx == LegacyScriptContext::WITNESS_V0) {
            CPubKey pubkey;
            // A hash does not show the size of its key, so the key is looked up. If it is unknown,
            // the script is simply not spendable.
            if (keystore.GetPubKey(key_id, pubkey) && !pubkey.IsCompressed()) return LegacyOwnership::INVALID;
        }
        if (keystore.HaveKey(key_id)) ret = raise(ret, LegacyOwnership::SPENDABLE);
        break;
    }
    case TxoutType::SCRIPTHASH: {
        // P2SH is unwrapped once by the script rules, so a P2SH inside another script cannot be
        // spent this way.
        if (ctx != LegacyScriptContext::TOP) return LegacyOwnership::INVALID;
        const CScriptID script_id{uint160{solutions[0]}};
        CScript redeem_script;
        if (keystore.GetCScript(script_id, redeem_script)) {
            // Without recursion, knowing the redeem script is enough; with it, the inner script
            // has to be owned too. CanProvide uses the first form and IsMine the second.
            ret = raise(ret, recurse ? ClassifyLegacyOwnership(keystore, redeem_script, LegacyScriptContext::P2SH, recurse)
                                     : LegacyOwnership::SPENDABLE);
        }
        break;
    }
    case TxoutType::MULTISIG: {
        // Bare multisig is never owned, only watched.
        if (ctx == LegacyScriptContext::TOP) break;
        // The solver puts the required count first and the total last, with the keys between. A
        // 2-of-3 gives five entries, of which 1 to 3 are keys.
        const std::vector<std::vector<unsigned char>> keys(solutions.begin() + 1, solutions.end() - 1);
        if (ctx == LegacyScriptContext::WITNESS_V0) {
            for (const auto& key : keys) {
                if (key.size() != CPubKey::COMPRESSED_SIZE) return LegacyOwnership::INVALID;
            }
        }
        // All keys are required, not just enough to sign: with two keys of a 2-of-3, the script is
        // still not spendable by this wallet alone.
        const bool all_held{std::ranges::all_of(keys, [&](const auto& key) { return keystore.HaveKey(CPubKey{key}.GetID()); })};
        if (all_held) ret = raise(ret, LegacyOwnership::SPENDABLE);
        break;
    }
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        if (ctx == LegacyScriptContext::WITNESS_V0) return LegacyOwnership::INVALID;
        // A bare witness output counts only if its own script is stored as a redeem script.
        // Without that, holding the inner script is not enough.
        if (ctx == LegacyScriptContext::TOP && !keystore.HaveCScript(CScriptID{CScript{} << OP_0 << solutions[0]})) break;
        uint160 hash;
        // Stored scripts are keyed by RIPEMD160 over SHA256. The witness program already is the
        // SHA256, so one more RIPEMD160 gives the key.
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(hash.begin());
        CScript witness_script;
        if (keystore.GetCScript(CScriptID{hash}, witness_script)) {
            ret = raise(ret, recurse ? ClassifyLegacyOwnership(keystore, witness_script, LegacyScriptContext::WITNESS_V0, recurse)
                                     : LegacyOwnership::SPENDABLE);
        }
        break;
    }
    case TxoutType::WITNESS_V0_KEYHASH: {
        if (ctx == LegacyScriptContext::WITNESS_V0) return LegacyOwnership::INVALID;
        if (ctx == LegacyScriptContext::TOP && !keystore.HaveCScript(CScriptID{CScript{} << OP_0 << solutions[0]})) break;
        // The same key hash is judged as P2PKH in the witness context, which brings in the rule on
        // compressed keys.
        const CScript p2pkh{GetScriptForDestination(PKHash{uint160{solutions[0]}})};
        ret = raise(ret, ClassifyLegacyOwnership(keystore, p2pkh, LegacyScriptContext::WITNESS_V0, recurse));
        break;
    }
    case TxoutType::NONSTANDARD:
    case TxoutType::ANCHOR:
    case TxoutType::NULL_DATA:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::WITNESS_UNKNOWN:
        break;
    }

    // Watching matters only for a plain NO: it neither lowers SPENDABLE nor rescues INVALID. As
    // inner scripts pass through here too, a watched redeem script makes its P2SH form watch-only.
    if (ret == LegacyOwnership::NO && keystore.IsWatchedScript(script)) return LegacyOwnership::WATCH_ONLY;
    return ret;
}

bool IsOwned(LegacyOwnership ownership)
{
    return ownership == LegacyOwnership::WATCH_ONLY || ownership == LegacyOwnership::SPENDABLE;
}

// The four forms a key could be paid to.
void AddKeyForms(ScriptPubKeySet& scripts, const CPubKey& pubkey)
{
    // These are candidates, not owned scripts; GetScriptPubKeys puts each one through IsMine.
    scripts.insert(GetScriptForRawPubKey(pubkey));
    const PKHash key_hash{pubkey};
    scripts.insert(GetScriptForDestination(key_hash));
    const CScript p2wpkh{GetScriptForDestination(WitnessV0KeyHash{key_hash})};
    scripts.insert(p2wpkh);
    scripts.insert(GetScriptForDestination(ScriptHash{p2wpkh}));
}

// The script itself and its P2SH, P2WSH and P2SH-P2WSH forms.
void AddScriptForms(ScriptPubKeySet& scripts, const CScript& script)
{
    scripts.insert(script);
    scripts.insert(GetScriptForDestination(ScriptHash{script}));
    const CScript p2wsh{GetScriptForDestination(WitnessV0ScriptHash{script})};
    scripts.insert(p2wsh);
    scripts.insert(GetScriptForDestination(ScriptHash{p2wsh}));
}

// A broken invariant of the legacy data: ends the conversion with msg as an
// internal-bug report, never the process.
void CheckMigration(bool ok, std::string_view msg, const std::source_location& loc = std::source_location::current())
{
    // The default argument is evaluated at the call, so the report names the place of the failed
    // check and not this helper. MigrateToDescriptor catches the exception.
    if (!ok) throw NonFatalCheckError{msg, loc};
}

} // namespace

bool LegacyDataSPKM::IsMine(const CScript& script) const
{
    return IsOwned(ClassifyLegacyOwnership(*this, script, LegacyScriptContext::TOP, /*recurse=*/true));
}

// Wider than IsMine: it also accepts scripts the wallet can help to sign without owning them. A
// P2SH 2-of-3 with a known redeem script and one key held is not IsMine, but passes here.
bool LegacyDataSPKM::CanProvide(const CScript& script, SignatureData& sigdata)
{
    if (IsOwned(ClassifyLegacyOwnership(*this, script, LegacyScriptContext::TOP, /*recurse=*/false))) return true;
    // Solvable when a placeholder signature can be made with one of our keys.
    ProduceSignature(*this, STANDARD_DUMMY_CREATOR, script, sigdata);
    // One placeholder signature by a held key is enough, even if the script needs more.
    return std::ranges::any_of(sigdata.partial_signatures, [&](const auto& entry) { return HaveKey(entry.first); });
}

// A fixed id, a first byte of 1 and zeros after it, independent of the keys. Two legacy stores
// could not be told apart by it, unlike descriptor managers.
uint256 LegacyDataSPKM::GetID() const
{
    uint256 id;
    *id.begin() = 1;
    return id;
}

// Never null, whatever the script, where a descriptor manager answers null for a script it does
// not know.
std::unique_ptr<SigningProvider> LegacyDataSPKM::GetSolvingProvider(const CScript& /*script*/) const
{
    return std::make_unique<LegacySigningProvider>(*this);
}

bool LegacyDataSPKM::AddPlainKeyLocked(const CKey& key, const CPubKey& pubkey)
{
    LOCK(cs_KeyStore);
    return FillableSigningProvider::AddKeyPubKey(key, pubkey);
}

// Once the wallet has a master key only the encrypted map counts, and it can be searched while the
// wallet is locked.
bool LegacyDataSPKM::HaveKey(const CKeyID& address) const
{
    LOCK(cs_KeyStore);
    if (m_storage.HasMasterKeys()) return m_crypted_keys.contains(address);
    return FillableSigningProvider::HaveKey(address);
}

// In an encrypted wallet the key is decrypted on each call and not kept. The false result does not
// tell a missing key from one that could not be decrypted.
bool LegacyDataSPKM::GetKey(const CKeyID& address, CKey& key_out) const
{
    LOCK(cs_KeyStore);
    if (!m_storage.HasMasterKeys()) return FillableSigningProvider::GetKey(address, key_out);
    const auto it{m_crypted_keys.find(address)};
    if (it == m_crypted_keys.end()) return false;
    const auto& [pubkey, crypted_secret] = it->second;
    return m_storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
        return DecryptKey(encryption_key, crypted_secret, pubkey, key_out);
    });
}

// Looks among the wallet's own keys first and then among the watched ones. Finding a public key
// therefore does not mean that its private key is held; HaveKey tells that.
bool LegacyDataSPKM::GetPubKey(const CKeyID& address, CPubKey& pubkey_out) const
{
    LOCK(cs_KeyStore);
    if (m_storage.HasMasterKeys()) {
        if (const auto it{m_crypted_keys.find(address)}; it != m_crypted_keys.end()) {
            pubkey_out = it->second.first;
            return true;
        }
    } else if (FillableSigningProvider::GetPubKey(address, pubkey_out)) {
        return true;
    }
    const auto it{m_watch_pubkeys.find(address)};
    if (it == m_watch_pubkeys.end()) return false;
    pubkey_out = it->second;
    return true;
}

bool LegacyDataSPKM::GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const
{
    LOCK(cs_KeyStore);
    const auto it{m_key_metadata.find(keyid)};
    if (it == m_key_metadata.end()) return false;
    if (it->second.has_key_origin) {
        info = it->second.key_origin;
    } else {
        // A key without a recorded origin is treated as its own root, with the first four bytes of
        // its id as the fingerprint. A key id starting a1 b2 c3 d4 gives a1b2c3d4. The path is not
        // touched, so callers should pass in a fresh info.
        std::copy(keyid.begin(), keyid.begin() + sizeof(info.fingerprint), info.fingerprint);
    }
    return true;
}

// Fills memory from a database record; a later record for the same key replaces the earlier one.
void LegacyDataSPKM::LoadKeyMeta(const CKeyID& keyid, const CKeyMetadata& meta)
{
    LOCK(cs_KeyStore);
    m_key_metadata[keyid] = meta;
}

void LegacyDataSPKM::LoadScriptMeta(const CScriptID& script_id, const CKeyMetadata& meta)
{
    LOCK(cs_KeyStore);
    m_script_metadata[script_id] = meta;
}

bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey)
{
    LOCK(cs_KeyStore);
    return AddPlainKeyLocked(key, pubkey);
}

bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret,
                                    bool checksum_valid)
{
    LOCK(cs_KeyStore);
    // A store of plain and encrypted keys at once is no wallet this
    // software ever wrote.
    if (!mapKeys.empty()) return false;
    // One record without a valid checksum is enough to have the next unlock try every key. The
    // flag is not set back to true here, so the order of the records does not matter.
    if (!checksum_valid) m_decryption_checked = false;
    m_crypted_keys[pubkey.GetID()] = std::make_pair(pubkey, crypted_secret);
    // Needs the public key alone, so the related scripts are known while the wallet is still
    // locked.
    LearnRelatedScripts(pubkey);
    return true;
}

bool LegacyDataSPKM::LoadCScript(const CScript& redeem_script)
{
    LOCK(cs_KeyStore);
    // A redeem script has to be pushed as one stack element, which is limited to 520 bytes. A
    // larger one is logged and left out, and true is returned so that the wallet still loads.
    if (redeem_script.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        WalletLogPrintf("%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i thus can never be redeemed. Do not use address %s.\n",
                        "LoadCScript", redeem_script.size(), MAX_SCRIPT_ELEMENT_SIZE,
                        EncodeDestination(ScriptHash{redeem_script}));
        return true;
    }
    return FillableSigningProvider::AddCScript(redeem_script);
}

bool LegacyDataSPKM::LoadWatchScript(const CScript& script)
{
    LOCK(cs_KeyStore);
    m_watch_scripts.insert(script);
    std::vector<std::vector<unsigned char>> solutions;
    // Only a pay-to-pubkey script carries the key itself; the other forms show a hash at most. The
    // key found this way is what GetPubKey falls back on.
    if (ClassifyScript(script, solutions) == TxoutType::PUBKEY) {
        const CPubKey pubkey{solutions[0]};
        if (pubkey.IsFullyValid()) {
            m_watch_pubkeys[pubkey.GetID()] = pubkey;
            LearnRelatedScripts(pubkey);
        }
    }
    return true;
}

void LegacyDataSPKM::LoadHDChain(const LegacyHDChain& chain)
{
    LOCK(cs_KeyStore);
    m_hd_chain = chain;
}

// Chains of earlier seeds, filed by seed id; a chain without one could not be matched to its keys
// and is refused.
bool LegacyDataSPKM::StoreInactiveHDChain(const LegacyHDChain& chain)
{
    LOCK(cs_KeyStore);
    if (chain.seed_id.IsNull()) return false;
    m_inactive_hd_chains[chain.seed_id] = chain;
    return true;
}

bool LegacyDataSPKM::IsWatchedScript(const CScript& script) const
{
    LOCK(cs_KeyStore);
    return m_watch_scripts.contains(script);
}

LegacyHDChain LegacyDataSPKM::GetHDChain() const
{
    LOCK(cs_KeyStore);
    return m_hd_chain;
}

std::map<CKeyID, LegacyHDChain> LegacyDataSPKM::GetInactiveHDChains() const
{
    LOCK(cs_KeyStore);
    return {m_inactive_hd_chains.begin(), m_inactive_hd_chains.end()};
}

// Gathers the scripts that might be owned: four forms for each key, and four for each stored or
// watched script. The set is wider than what is owned, and a script missing from it cannot appear
// in GetScriptPubKeys.
ScriptPubKeySet LegacyDataSPKM::CollectCandidateScripts() const
{
    LOCK(cs_KeyStore);
    ScriptPubKeySet candidates;
    for (const auto& [key_id, key] : mapKeys) AddKeyForms(candidates, key.GetPubKey());
    for (const auto& [key_id, entry] : m_crypted_keys) AddKeyForms(candidates, entry.first);
    for (const auto& [script_id, script] : mapScripts) AddScriptForms(candidates, script);
    for (const CScript& script : m_watch_scripts) AddScriptForms(candidates, script);
    return candidates;
}

ScriptPubKeySet LegacyDataSPKM::GetScriptPubKeys() const
{
    LOCK(cs_KeyStore);
    ScriptPubKeySet owned;
    for (const CScript& script : CollectCandidateScripts()) {
        if (IsMine(script)) owned.insert(script);
    }
    return owned;
}

// What remains are watched scripts classified as INVALID, since a watched script that comes out as
// NO is raised to watch-only and so counts as owned.
ScriptPubKeySet LegacyDataSPKM::CollectUnownedWatchScripts() const
{
    LOCK(cs_KeyStore);
    ScriptPubKeySet unowned;
    for (const CScript& script : m_watch_scripts) {
        if (!IsMine(script)) unowned.insert(script);
    }
    return unowned;
}

// Tests the master key and, on the first full pass, upgrades the stored records. A wrong key fails
// at the first entry, before any record is rewritten.
bool LegacyDataSPKM::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    LOCK(cs_KeyStore);
    if (!mapKeys.empty()) return false;

    WalletBatch batch{m_storage.GetDatabase()};
    // Each key stored again, this time with its checksum, so that the next
    // check can stop at the first key.
    const auto rewrite{[&](const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret) {
        batch.WriteCryptedKey(pubkey, crypted_secret, m_key_metadata[key_id]);
    }};
    if (!CheckKeysDecrypt(master_key, m_crypted_keys, m_decryption_checked, rewrite)) return false;
    m_decryption_checked = true;
    return true;
}

// Removes the records from the database through the caller's batch. What is loaded in memory stays
// usable.
bool LegacyDataSPKM::DeleteRecords(WalletBatch& batch)
{
    LOCK(cs_KeyStore);
    return batch.ErasePrefixes(LegacyRecordTypes);
}

// Converts the store in stages: separate keys, seed chains, then imported scripts. The owned
// scripts serve as a checklist: each new descriptor strikes off what it produces, and anything
// left at the end fails the migration. Records are written in one transaction that is committed
// last, so an early return leaves the database as it was. A locked wallet gets an empty result and
// no error text.
std::optional<MigrationData> LegacyDataSPKM::MigrateToDescriptor(bilingual_str* error)
{
    if (m_storage.IsLocked()) return std::nullopt;
    LOCK(cs_KeyStore);

    WalletBatch batch{m_storage.GetDatabase()};
    try {
        CheckMigration(mapKeys.empty() || m_crypted_keys.empty(),
                       "Error: The legacy wallet holds both plain and encrypted keys");
        // Also keeps make_manager away from the Assert in AddDescriptorKeyWithDB, which ends the
        // process if a key is added to a wallet with private keys disabled.
        CheckMigration(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) ||
                           (mapKeys.empty() && m_crypted_keys.empty()),
                       "Error: The legacy wallet holds private keys but has private keys disabled");

        // Taken before any descriptor is built; this is the checklist that must be empty at the
        // end.
        ScriptPubKeySet owned{GetScriptPubKeys()};

        std::set<CKeyID> key_ids;
        for (const auto& [key_id, key] : mapKeys) key_ids.insert(key_id);
        for (const auto& [key_id, entry] : m_crypted_keys) key_ids.insert(key_id);
        // Keys derived from a seed we know come back through its chains.
        std::erase_if(key_ids, [&](const CKeyID& key_id) {
            const auto it{m_key_metadata.find(key_id)};
            if (it == m_key_metadata.end()) return false;
            const CKeyMetadata& meta{it->second};
            // A key whose path is just the root, or that names no seed, is not produced by the
            // branch descriptors built below, so it stays in the list and gets a descriptor of its
            // own.
            if (meta.hd_keypath == "s" || meta.hd_keypath == "m" || meta.hd_seed_id.IsNull()) return false;
            return meta.hd_seed_id == m_hd_chain.seed_id || m_inactive_hd_chains.contains(meta.hd_seed_id);
        });

        if (!batch.TxnBegin()) {
            LogWarning("Error generating descriptors for migration, cannot initialize db transaction");
            return std::nullopt;
        }

        MigrationData out;
        // Every script the manager produces leaves the owned set exactly once.
        const auto claim_scripts{[&](const ScriptPubKeySet& produced) {
            for (const CScript& script : produced) {
                // Two different faults are told apart: a script the old wallet never owned, and an
                // owned one that an earlier descriptor has already struck off.
                CheckMigration(IsMine(script), "Error: A migrated descriptor produced a script the legacy wallet does not own");
                CheckMigration(owned.erase(script) == 1, "Error: A script was produced by two migrated descriptors");
            }
        }};
        // Builds one manager, stores its keys, derives its scripts and strikes them off the
        // checklist.
        const auto make_manager{[&](const std::string& desc_str, int64_t creation_time, int32_t range_end,
                                    const std::vector<std::pair<CKey, CPubKey>>& keys) {
            FlatSigningProvider parsed_keys;
            std::string parse_error;
            std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(desc_str, parsed_keys, parse_error)};
            // Parsing can yield several descriptors for a multipath expression; the strings passed
            // here stand for one.
            CHECK_NONFATAL(descs.size() == 1);
            WalletDescriptor w_desc{std::move(descs[0]), creation_time, 0, range_end, 0};
            auto spkm{std::make_unique<DescriptorScriptPubKeyMan>(m_storage, w_desc, /*keypool_size=*/0)};
            {
                LOCK(spkm->m_desc_mutex);
                for (const auto& [key, pubkey] : keys) {
                    // The keys go in before the top-up, which cannot derive hardened steps without
                    // them. In an encrypted wallet they are stored encrypted.
                    CheckMigration(spkm->AddDescriptorKeyWithDB(batch, key, pubkey),
                                   "Error: A private key could not be written to the migrated descriptors");
                }
            }
            // With a pool size of 0 and next_index 0, the range keeps the end passed in: 25 gives
            // positions 0 to 24. An unranged descriptor passed with 0 is set to a single position
            // by the top-up.
            CheckMigration(spkm->TopUpWithDB(batch, 0), "Error: A migrated descriptor could not be topped up");
            claim_scripts(spkm->GetScriptPubKeys());
            out.descriptor_managers.push_back(std::move(spkm));
        }};
        const auto fetch_key{[&](const CKeyID& key_id) {
            CKey key;
            CheckMigration(GetKey(key_id, key), "Error: A legacy private key cannot be fetched");
            return key;
        }};

        // One combo() per plain key.
        for (const CKeyID& key_id : key_ids) {
            const CKey key{fetch_key(key_id)};
            const CPubKey pubkey{key.GetPubKey()};
            const auto meta_it{m_key_metadata.find(key_id)};
            // Without metadata the age of the key is unknown, so the earliest possible time is
            // used.
            const int64_t creation_time{meta_it == m_key_metadata.end() ? 0 : meta_it->second.create_time};
            std::string origin_str;
            KeyOriginInfo info;
            if (GetKeyOrigin(key_id, info)) {
                // Gives the key expression its origin prefix, for example [a1b2c3d4/0h/0h/5h], so
                // the path is kept although the key now stands alone.
                origin_str = "[" + HexStr(info.fingerprint) + FormatHDKeypath(info.path, /*apostrophe=*/false) + "]";
            }
            // For a compressed key combo() yields P2PK, P2PKH, P2WPKH and P2SH-P2WPKH, the same
            // four forms as AddKeyForms; for an uncompressed key it yields the first two.
            make_manager("combo(" + origin_str + HexStr(pubkey) + ")", creation_time, 0, {{key, pubkey}});
        }

        // One ranged combo() per branch of every seed.
        std::vector<LegacyHDChain> chains{m_hd_chain};
        for (const auto& [seed_id, chain] : m_inactive_hd_chains) chains.push_back(chain);
        for (const LegacyHDChain& chain : chains) {
            // A wallet that never had a seed has a null active chain.
            if (chain.seed_id.IsNull()) continue;
            for (int branch = 0; branch < 2; ++branch) {
                if (branch == 1 && m_hd_chain.version < LegacyHDChain::VERSION_HD_CHAIN_SPLIT) continue;
                const CKey seed_key{fetch_key(chain.seed_id)};
                CExtKey master_key;
                // The bytes of the seed's private key serve as the BIP32 seed, so the same master
                // key comes out as the one the old keys were derived from.
                master_key.SetSeed(std::as_bytes(std::span{seed_key.begin(), seed_key.size()}));
                const std::string xpub{EncodeExtPubKey(master_key.Neuter())};
                // The counter is one past the last index used. An external counter of 25 gives the
                // range [0, 25), and with four scripts per compressed key 100 scripts are struck
                // off.
                const uint32_t counter{branch == 0 ? chain.external_counter : chain.internal_counter};
                // A counter beyond the 31-bit index range cannot have derived keys.
                CheckMigration(counter <= uint32_t{std::numeric_limits<int32_t>::max()},
                               "Error: A legacy HD chain counter is out of range");
                // All steps below the master key are hardened, so the public key in the string
                // could not derive them. That is why the private master key is passed along.
                make_manager("combo(" + xpub + "/0h/" + tinyformat::format("%d", branch) + "h/*h)", 0,
                             static_cast<int32_t>(counter), {{master_key.key, master_key.key.GetPubKey()}});
            }
        }

        // The active seed's master key is handed to the caller; without an active seed this member
        // is not set.
        if (!m_hd_chain.seed_id.IsNull()) {
            const CKey seed_key{fetch_key(m_hd_chain.seed_id)};
            out.master_key.SetSeed(std::as_bytes(std::span{seed_key.begin(), seed_key.size()}));
        }

        // Imports. The walk runs over a copy: removing the scripts of one
        // descriptor from the owned set must not move the walk.
        const std::vector<CScript> imports(owned.begin(), owned.end());
        for (const CScript& spk : imports) {
            // Already struck off by the descriptor of an earlier import in this loop.
            if (!owned.contains(spk)) continue;

            const auto meta_it{m_script_metadata.find(CScriptID{spk})};
            const int64_t creation_time{meta_it == m_script_metadata.end() ? 0 : meta_it->second.create_time};

            const LegacySigningProvider solving{*this};
            const std::unique_ptr<Descriptor> desc{InferDescriptor(spk, solving)};
            const std::string desc_str{desc->ToString()};
            {
                FlatSigningProvider parsed_keys;
                std::string parse_error;
                // An inferred descriptor can be written out and yet not be accepted by the parser,
                // and a wallet that stored it could not load it again. Such a script is struck off
                // with a warning, since leaving it on the checklist would fail the whole
                // migration.
                if (ParseDescriptor(desc_str, parsed_keys, parse_error).empty()) {
                    owned.erase(spk);
                    out.warnings.push_back(tinyformat::format(
                        _("The output script %s (descriptor %s) could not be converted into a descriptor and is not part of the migrated wallets."),
                        HexStr(spk), desc_str.substr(0, desc_str.find('#'))));
                    continue;
                }
            }

            std::vector<CScript> scripts;
            FlatSigningProvider expanded;
            // An import describes fixed scripts, so position 0 and no private keys are enough to
            // expand it.
            CheckMigration(desc->Expand(0, EMPTY_PROVIDER, scripts, expanded),
                           "Error: An imported script's descriptor cannot be expanded");

            ScriptPubKeySet produced;
            // A script without private keys moves out only if this wallet may hold keys. With
            // private keys disabled, the wallet is watch-only already, and the descriptor stays in
            // it.
            if (!desc->HavePrivateKeys(*this) && !m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                out.watchonly_descriptors.emplace_back(desc_str, creation_time);
                produced.insert(scripts.begin(), scripts.end());
                // No manager is built on this path, so the scripts have to be struck off here.
                claim_scripts(produced);
                continue;
            }
            std::vector<std::pair<CKey, CPubKey>> keys;
            for (const auto& [key_id, origin] : expanded.origins) {
                CKey key;
                // Keys the wallet does not hold are left out, so a multisig with other parties
                // brings along just its own keys. In a wallet with private keys disabled the list
                // stays empty.
                if (GetKey(key_id, key)) keys.emplace_back(key, origin.first);
            }
            make_manager(desc_str, creation_time, 0, keys);
        }

        // A script left over would be lost to the migrated wallets, so the result is thrown away
        // and nothing is committed.
        if (!owned.empty()) {
            const std::string msg{StrFormatInternalBug("Error: Some output scripts were not migrated.",
                                                       std::source_location::current())};
            LogError("%s", msg);
            if (error) *error = Untranslated(msg);
            return std::nullopt;
        }

        // Scripts we did not watch but can solve go to a wallet of their own.
        for (const CScript& script : CollectCandidateScripts()) {
            std::vector<std::vector<unsigned char>> solutions;
            const TxoutType type{ClassifyScript(script, solutions)};
            if (type != TxoutType::SCRIPTHASH && type != TxoutType::WITNESS_V0_SCRIPTHASH) continue;
            // Owned scripts have been dealt with above. What is left is, for example, a P2SH
            // 2-of-3 with a known redeem script and one key held: not owned, but CanProvide
            // accepts it.
            if (IsMine(script)) continue;
            SignatureData sigdata;
            if (!CanProvide(script, sigdata)) continue;

            const auto meta_it{m_script_metadata.find(CScriptID{script})};
            const int64_t creation_time{meta_it == m_script_metadata.end() ? 0 : meta_it->second.create_time};
            const std::unique_ptr<Descriptor> desc{InferDescriptor(script, LegacySigningProvider{*this})};
            // Scripts that cannot be solved or parsed back are dropped without a warning here,
            // since the old wallet did not count them as its own.
            if (!desc->IsSolvable()) continue;
            const std::string desc_str{desc->ToString()};
            FlatSigningProvider parsed_keys;
            std::string parse_error;
            if (ParseDescriptor(desc_str, parsed_keys, parse_error).empty()) continue;
            out.solvable_descriptors.emplace_back(desc_str, creation_time);
        }

        // The managers in out go with the records just written, so they are returned only if the
        // commit succeeds.
        if (!batch.TxnCommit()) {
            LogWarning("Error generating descriptors for migration, cannot commit db transaction");
            return std::nullopt;
        }
        return out;
    } catch (const std::exception& e) {
        // The batch's transaction rolls back with it; the managers made so
        // far go with out.
        LogError("%s", e.what());
        if (error) *error = Untranslated(e.what());
        return std::nullopt;
    }
}

} // namespace wallet
