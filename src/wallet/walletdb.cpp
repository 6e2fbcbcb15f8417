/*
 * Turns wallet state into key/value records and back. A record key is a serialized type string,
 * followed for many types by an identifier, so the records of one type share a prefix that a
 * cursor can walk. Writers serialize both halves and pass them to the batch in m_batch; several
 * writes are atomic only inside a transaction, which RunWithinTxn wraps. LoadAllRecords drives the
 * reading: version and flags first, then legacy data, descriptors, address book, active managers,
 * master keys and transactions, under the wallet mutex. The scans go through
 * LoadRecordsWithPrefix, which keeps the gravest DBErrors value, so loading relies on that enum
 * being ordered by gravity.
 */
#include <wallet/walletdb.h>

#include <clientversion.h>
#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <tinyformat.h>
#include <util/bip32.h>
#include <util/check.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cassert>
#include <map>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace WalletRecordKeys {
// These strings are part of the stored format: after a change to one, existing records of that
// type are no longer found. They are serialized with their length in front, so "key" (3, then its
// letters) is no prefix of "keymeta" (7, then its letters), and a scan for one type does not pick
// up the other.
const std::string ACENTRY{"acentry"};
const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
const std::string BESTBLOCK{"bestblock"};
const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
const std::string CRYPTED_KEY{"ckey"};
const std::string CSCRIPT{"cscript"};
const std::string DEFAULTKEY{"defaultkey"};
const std::string DESTDATA{"destdata"};
const std::string FLAGS{"flags"};
const std::string HDCHAIN{"hdchain"};
const std::string KEY{"key"};
const std::string KEYMETA{"keymeta"};
const std::string LOCKED_UTXO{"lockedutxo"};
const std::string MASTER_KEY{"mkey"};
const std::string MINVERSION{"minversion"};
const std::string NAME{"name"};
const std::string OLD_KEY{"wkey"};
const std::string ORDERPOSNEXT{"orderposnext"};
const std::string OWED_RESCAN{"owedrescan"};
const std::string POOL{"pool"};
const std::string PURPOSE{"purpose"};
const std::string SETTINGS{"settings"};
const std::string TX{"tx"};
const std::string VERSION{"version"};
const std::string WALLETDESCRIPTOR{"walletdescriptor"};
const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
const std::string WALLETDESCRIPTORLHCACHE{"walletdescriptorlhcache"};
const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
const std::string WATCHMETA{"watchmeta"};
const std::string WATCHS{"watchs"};
} // namespace WalletRecordKeys

namespace K = WalletRecordKeys;

// The types HasLegacyRecords looks for. The set copies the strings above, so it has to stay below
// them: dynamic initialization within one source file runs in order of definition.
const std::unordered_set<std::string> LegacyRecordTypes{
    K::CRYPTED_KEY, K::CSCRIPT, K::DEFAULTKEY, K::HDCHAIN, K::KEYMETA,
    K::KEY, K::OLD_KEY, K::POOL, K::WATCHMETA, K::WATCHS,
};

namespace {
// Serialized in one allocation of exactly their size: the streams wipe
// all they allocated when they are freed, so room beyond the record would
// be wiped for every record written.
template <typename T>
DataStream Serialized(const T& obj)
{
    DataStream stream;
    stream.reserve(GetSerializeSize(obj));
    stream << obj;
    return stream;
}

// The serialized type text: the prefix of exactly that type's records.
DataStream TypePrefix(const std::string& type) { return Serialized(type); }

// The buffer needs its full size before Encode, which writes through a bare pointer. Being a
// vector, the value is stored with its length in front, and DecodeCachedXpub checks that length
// when reading it back.
std::vector<unsigned char> EncodeXpub(const CExtPubKey& xpub)
{
    std::vector<unsigned char> code(BIP32_EXTKEY_SIZE);
    xpub.Encode(code.data());
    return code;
}

// "destdata" sub-key of a receive request.
std::string ReceiveRequestKey(const std::string& id) { return "rr" + id; }
} // namespace

// Hashes the public key's bytes followed by the private key's, which ties the key half of a record
// to its value half. Readers that find a matching checksum skip the slower test in CKey::Load that
// the private key yields the public key. Swapping the two inputs would make the checksums in
// existing wallets mismatch.
uint256 PlainKeyChecksum(const CPubKey& pubkey, const CPrivKey& privkey)
{
    return Hash(std::span{pubkey.data(), pubkey.size()}, privkey);
}

// The C++ types of key and value decide the bytes stored, so a writer and its reader must agree on
// widths and nesting. With overwrite false, callers count on the write failing when the key is
// already there. Inside this template and the next, K is the type of the key and hides the
// namespace alias K.
template <typename K, typename V>
bool WalletBatch::WriteIC(const K& key, const V& value, bool overwrite)
{
    return m_batch->WriteKey(Serialized(key), Serialized(value), overwrite);
}

template <typename K>
bool WalletBatch::EraseIC(const K& key)
{
    return m_batch->EraseKey(Serialized(key));
}

// The name and the purpose of an address are separate records under the same address text;
// LoadAddressBookRecords joins them again in one address book entry.
bool WalletBatch::WriteName(const std::string& address, const std::string& name)
{
    return WriteIC(std::make_pair(K::NAME, address), name);
}

bool WalletBatch::EraseName(const std::string& address) { return EraseIC(std::make_pair(K::NAME, address)); }

bool WalletBatch::WritePurpose(const std::string& address, const std::string& purpose)
{
    return WriteIC(std::make_pair(K::PURPOSE, address), purpose);
}

bool WalletBatch::ErasePurpose(const std::string& address) { return EraseIC(std::make_pair(K::PURPOSE, address)); }

// The record's presence is the flag. LoadAddressBookRecords does not look at the value, so
// clearing the flag has to erase the record; writing "0" would still load as spent.
bool WalletBatch::WriteAddressPreviouslySpent(const CTxDestination& dest, bool previously_spent)
{
    const auto key{std::make_pair(K::DESTDATA, std::make_pair(EncodeDestination(dest), std::string{"used"}))};
    return previously_spent ? WriteIC(key, std::string{"1"}) : EraseIC(key);
}

// Requests share the "destdata" type with the "used" mark, and the "rr" in front of the id keeps
// the two apart. An id of "7" is stored under "rr7", and the loader cuts off two characters to get
// "7" back.
bool WalletBatch::WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id,
                                             const std::string& receive_request)
{
    return WriteIC(std::make_pair(K::DESTDATA, std::make_pair(EncodeDestination(dest), ReceiveRequestKey(id))),
                   receive_request);
}

bool WalletBatch::EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id)
{
    return EraseIC(std::make_pair(K::DESTDATA, std::make_pair(EncodeDestination(dest), ReceiveRequestKey(id))));
}

// The prefix stops after the address, so one call removes the "used" mark and the receive requests
// together. The address is serialized with its length, which keeps a longer address that starts
// with the same text out of the match. Name and purpose have their own types and stay.
bool WalletBatch::EraseAddressData(const CTxDestination& dest)
{
    const DataStream prefix{Serialized(std::make_pair(K::DESTDATA, EncodeDestination(dest)))};
    return m_batch->ErasePrefix(prefix);
}

// The hash in the key lets LoadTxRecords notice a value that holds a different transaction from
// the one its key names.
bool WalletBatch::WriteTx(const CWalletTx& wtx) { return WriteIC(std::make_pair(K::TX, wtx.GetHash()), wtx); }

bool WalletBatch::EraseTx(const Txid& hash) { return EraseIC(std::make_pair(K::TX, hash)); }

bool WalletBatch::WriteOrderPosNext(int64_t order_pos_next) { return WriteIC(K::ORDERPOSNEXT, order_pos_next); }

bool WalletBatch::WriteWalletFlags(uint64_t flags) { return WriteIC(K::FLAGS, flags); }

// The width is pinned to four bytes, which is what LoadAllRecords reads back.
bool WalletBatch::WriteVersion(int client_version) { return WriteIC(K::VERSION, int32_t{client_version}); }

// The real locator goes to "bestblock_nomerkle", while "bestblock" is overwritten with an empty
// one. ReadBestBlock asks for "bestblock" first, so a filled one left there would win over the
// newer locator.
bool WalletBatch::WriteBestBlock(const CBlockLocator& locator)
{
    // Readers of old wallets take "bestblock" when it is not empty.
    WriteIC(K::BESTBLOCK, CBlockLocator{});
    return WriteIC(K::BESTBLOCK_NOMERKLE, locator);
}

// The record's presence is the debt: nullopt erases it, and a number records how far the rescan
// has to go. A value of -1 still means that a rescan is owed, but with no known end.
bool WalletBatch::WriteRescanOwed(std::optional<int> through)
{
    return through ? WriteIC(K::OWED_RESCAN, int32_t{*through}) : EraseIC(K::OWED_RESCAN);
}

// Looks at presence alone, so a mark without a recorded end counts too.
bool WalletBatch::IsRescanOwed() { return m_batch->HasKey(Serialized(K::OWED_RESCAN)); }

// Gives nullopt when no rescan is owed, -1 when one is owed without a known end, and otherwise the
// recorded end. Callers must not treat -1 like nullopt.
std::optional<int> WalletBatch::ReadRescanOwed()
{
    DataStream value;
    if (!m_batch->ReadKey(Serialized(K::OWED_RESCAN), value)) return std::nullopt;
    // A mark of one byte comes from a version that did not record the end.
    if (value.size() != sizeof(int32_t)) return -1;
    int32_t through;
    value >> through;
    // Folds negative values into one: a stored -5 comes back as -1, a stored 800 as 800.
    return std::max(through, int32_t{-1});
}

// The id is part of the key and is read back as a uint32_t by ReadMasterKeyRecord, which refuses
// an id the wallet already has.
bool WalletBatch::WriteMasterKey(unsigned int id, const CMasterKey& master_key)
{
    return WriteIC(std::make_pair(K::MASTER_KEY, id), master_key);
}

// Encrypted keys cannot be decrypted once the master key that protects them is gone, so callers
// must first make sure that none depends on it, as LoadAllRecords does.
bool WalletBatch::EraseMasterKey(unsigned int id) { return EraseIC(std::make_pair(K::MASTER_KEY, id)); }

// As with the "used" mark, the presence of the record is the lock. The loader rebuilds the
// outpoint from the key and ignores the value, so unlocking means erasing.
bool WalletBatch::WriteLockedUTXO(const COutPoint& output)
{
    return WriteIC(std::make_pair(K::LOCKED_UTXO, std::make_pair(output.hash, output.n)), uint8_t{'1'});
}

bool WalletBatch::EraseLockedUTXO(const COutPoint& output)
{
    return EraseIC(std::make_pair(K::LOCKED_UTXO, std::make_pair(output.hash, output.n)));
}

// The side, internal or external, picks the record type, and the output type completes the key.
// Each pair of the two therefore has one slot, whose value is the id of the manager that serves
// it.
bool WalletBatch::WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal)
{
    return WriteIC(std::make_pair(internal ? K::ACTIVEINTERNALSPK : K::ACTIVEEXTERNALSPK, type), id);
}

bool WalletBatch::EraseActiveScriptPubKeyMan(uint8_t type, bool internal)
{
    return EraseIC(std::make_pair(internal ? K::ACTIVEINTERNALSPK : K::ACTIVEEXTERNALSPK, type));
}

// desc_id must be the id the wallet computes from this descriptor. LoadDescriptorWalletRecords
// compares the two and reports the wallet as corrupt when they differ.
bool WalletBatch::WriteDescriptor(const uint256& desc_id, const WalletDescriptor& descriptor)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTOR, desc_id), descriptor);
}

bool WalletBatch::WriteDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTORCACHE, std::make_pair(desc_id, key_exp_index)), EncodeXpub(xpub));
}

// Shares its record type with the parent cache; the extra index at the end of the key is what
// tells them apart. For expression 0, the parent entry has the key (id, 0) and the derived entry
// at index 5 has (id, 0, 5). Nesting the pairs adds no bytes, so the key is the plain sequence of
// its parts.
bool WalletBatch::WriteDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index,
                                              uint32_t der_index)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTORCACHE,
                                  std::make_pair(desc_id, std::make_pair(key_exp_index, der_index))),
                   EncodeXpub(xpub));
}

// This key has the same shape as a parent entry's, id then expression index. Under a shared type
// the two would overwrite each other, hence the separate one.
bool WalletBatch::WriteDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id,
                                                   uint32_t key_exp_index)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTORLHCACHE, std::make_pair(desc_id, key_exp_index)),
                   EncodeXpub(xpub));
}

// Writes the three kinds of cached keys one by one and stops at the first failure. Items written
// before it stay in the database unless the caller has a transaction open and aborts it.
bool WalletBatch::WriteDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache)
{
    for (const auto& [key_exp_index, xpub] : cache.GetCachedParentExtPubKeys()) {
        if (!WriteDescriptorParentCache(xpub, desc_id, key_exp_index)) return false;
    }
    for (const auto& [key_exp_index, by_index] : cache.GetCachedDerivedExtPubKeys()) {
        for (const auto& [der_index, xpub] : by_index) {
            if (!WriteDescriptorDerivedCache(xpub, desc_id, key_exp_index, der_index)) return false;
        }
    }
    for (const auto& [key_exp_index, xpub] : cache.GetCachedLastHardenedExtPubKeys()) {
        if (!WriteDescriptorLastHardenedCache(xpub, desc_id, key_exp_index)) return false;
    }
    return true;
}

// With overwrite off, a private key already stored for this descriptor and public key is left
// alone and the call returns false. LoadDescriptorKeyRecord requires the checksum, unlike the
// reader of legacy keys.
bool WalletBatch::WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)),
                   std::make_pair(privkey, PlainKeyChecksum(pubkey, privkey)), /*overwrite=*/false);
}

// The encrypted form goes in before the plain one is erased, so a failed write leaves the plain
// key in place. In the opposite order a failure between the steps could lose the key.
bool WalletBatch::WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey,
                                            const std::vector<unsigned char>& secret)
{
    if (!WriteIC(std::make_pair(K::WALLETDESCRIPTORCKEY, std::make_pair(desc_id, pubkey)), secret,
                 /*overwrite=*/false)) {
        return false;
    }
    // A plain key left beside its encrypted form stays readable on disk.
    return EraseIC(std::make_pair(K::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)));
}

bool WalletBatch::WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, bool overwrite)
{
    return WriteIC(std::make_pair(K::KEYMETA, pubkey), meta, overwrite);
}

// Stores the metadata, then the encrypted secret with a hash of its encrypted bytes, and finally
// drops the plain key record. If a record for this public key exists, its stored secret is kept
// and crypted_secret is not written. The checksum makes ReadCryptedKeyRecord pass checksum_valid
// as true on the next load.
bool WalletBatch::WriteCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret,
                                  const CKeyMetadata& meta)
{
    if (!WriteKeyMetadata(meta, pubkey, /*overwrite=*/true)) return false;

    const auto key{std::make_pair(K::CRYPTED_KEY, pubkey)};
    if (!WriteIC(key, std::make_pair(crypted_secret, Hash(crypted_secret)), /*overwrite=*/false)) {
        // The record exists, typically without a checksum: keep its bytes
        // and store the checksum of those bytes.
        DataStream value;
        if (!m_batch->ReadKey(Serialized(key), value)) return false;
        std::vector<unsigned char> stored_secret;
        try {
            value >> stored_secret;
        } catch (const std::ios_base::failure&) {
            return false;
        }
        if (!WriteIC(key, std::make_pair(stored_secret, Hash(stored_secret)), /*overwrite=*/true)) return false;
    }
    EraseIC(std::make_pair(K::KEY, pubkey));
    return true;
}

// Stops at the first type that fails, with others possibly gone already, and the set's order is
// unspecified. Callers that need all or nothing have to run it inside a transaction.
bool WalletBatch::ErasePrefixes(const std::unordered_set<std::string>& types)
{
    for (const std::string& type : types) {
        if (!m_batch->ErasePrefix(TypePrefix(type))) return false;
    }
    return true;
}

bool WalletBatch::TxnBegin() { return m_batch->TxnBegin(); }

// Shared body of commit and abort: `end` names the database call and `callback` the matching
// member of each listener. Listeners run in the order they were added and only after the database
// call has succeeded. When it fails, none runs and the list is kept.
bool WalletBatch::EndTxn(bool (DatabaseBatch::*end)(), std::function<void()> TxnListener::*callback)
{
    if (!((*m_batch).*end)()) return false;
    for (const TxnListener& listener : m_txn_listeners) {
        // A listener may set just one of its two callbacks; calling an empty std::function would
        // throw.
        if (listener.*callback) (listener.*callback)();
    }
    // Listeners belong to one transaction. Without this they would run again at the end of the
    // next one made through this batch.
    m_txn_listeners.clear();
    return true;
}

bool WalletBatch::TxnCommit() { return EndTxn(&DatabaseBatch::TxnCommit, &TxnListener::on_commit); }

bool WalletBatch::TxnAbort() { return EndTxn(&DatabaseBatch::TxnAbort, &TxnListener::on_abort); }

bool WalletBatch::HasActiveTxn() { return m_batch->HasActiveTxn(); }

void WalletBatch::AddTxnListener(const TxnListener& listener)
{
    // Added outside a transaction, a listener would wait for some later one that it has nothing to
    // do with.
    assert(m_batch->HasActiveTxn());
    m_txn_listeners.push_back(listener);
}

// Opens its own batch, runs func in a transaction on it, and commits if func returns true or
// aborts if it returns false. func has to write through the batch it is given for its writes to
// belong to the transaction, and must not end that transaction itself, since the commit follows
// here.
bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    WalletBatch batch{database};
    if (!batch.TxnBegin()) {
        LogDebug(VeltrixLog::WALLETDB, "Error: cannot create db txn for %s\n", process_desc);
        return false;
    }
    if (!func(batch)) {
        LogDebug(VeltrixLog::WALLETDB, "Error: %s failed\n", process_desc);
        batch.TxnAbort();
        return false;
    }
    if (!batch.TxnCommit()) {
        LogDebug(VeltrixLog::WALLETDB, "Error: cannot commit db txn for %s\n", process_desc);
        return false;
    }
    return true;
}

// Both records change in one transaction. Stored separately, a crash in between could leave a best
// block that has moved on with no note of the blocks still to be scanned. Passing nullopt clears
// the debt in the same step.
bool WriteBestBlockOwing(WalletDatabase& database, const CBlockLocator& locator, std::optional<int> owed_through)
{
    return RunWithinTxn(database, "best block record", [&](WalletBatch& batch) {
        return batch.WriteBestBlock(locator) && batch.WriteRescanOwed(owed_through);
    });
}

// Reads at most one record to find out. A cursor that cannot be opened and a failed read both give
// false, so false alone does not prove that the wallet has no master key.
bool HasMasterKeyRecord(WalletBatch& batch)
{
    const DataStream prefix{TypePrefix(K::MASTER_KEY)};
    std::unique_ptr<DatabaseCursor> cursor{batch.m_batch->GetNewPrefixCursor(prefix)};
    if (!cursor) return false;
    DataStream key, value;
    return cursor->Next(key, value) == DatabaseCursor::Status::MORE;
}

// Peeks at the first record of each legacy type. Trouble does not pass for absence: a missing
// cursor throws, which LoadAllRecords turns into a corrupt wallet, and a failed read counts as a
// find because only DONE means that there is none.
bool HasLegacyRecords(CWallet*, DatabaseBatch& batch)
{
    for (const std::string& type : LegacyRecordTypes) {
        const DataStream prefix{TypePrefix(type)};
        std::unique_ptr<DatabaseCursor> cursor{batch.GetNewPrefixCursor(prefix)};
        if (!cursor) throw std::runtime_error(tinyformat::format("Error getting database cursor for '%s' records", type));
        DataStream key, value;
        if (cursor->Next(key, value) != DatabaseCursor::Status::DONE) return true;
    }
    return false;
}

// --- loading -------------------------------------------------------------------

namespace {
// The version a wallet without a readable "version" record is taken to have,
// and the one a clean load writes back.
constexpr int LOADER_CLIENT_VERSION{CLIENT_VERSION};
// This number is written into wallets and compared with the version found there, so a change of
// CLIENT_VERSION stops the build here until the loading code has been looked at.
static_assert(LOADER_CLIENT_VERSION == 310001);

// The plain length of a serialized extended public key body.
constexpr size_t XPUB_CODE_SIZE{BIP32_EXTKEY_SIZE};

// Decodes a stored cache value; an error text when it is too short to hold
// a whole key or holds no valid key, which expanding from it would assert on.
std::optional<std::string> DecodeCachedXpub(const std::vector<unsigned char>& code, CExtPubKey& xpub)
{
    // Decode reads a fixed number of bytes from a bare pointer, so the length has to be checked
    // first. A longer value passes, and the bytes beyond the key are ignored.
    if (code.size() < XPUB_CODE_SIZE) return "Error reading wallet database: descriptor cache entry is too short";
    xpub.Decode(code.data());
    if (!xpub.pubkey.IsValid()) return "Error reading wallet database: descriptor cache entry holds an invalid key";
    return std::nullopt;
}

// Narrows a scan to one descriptor. The id has a fixed size, so the prefix of one descriptor does
// not match the records of another.
DataStream IdPrefix(const std::string& type, const uint256& id) { return Serialized(std::make_pair(type, id)); }
} // namespace

// Feeds the records under `prefix` to load_func, which gets the key stream with the type string
// already read. `prefix` may be narrower than the type but must begin with it. A record that
// reports an error is logged and the scan goes on, while a failing cursor ends it. What load_func
// throws is not caught here and ends the scan.
LoadRecordsResult LoadRecordsWithPrefix(CWallet* wallet, DatabaseBatch& batch, const std::string& type,
                                        DataStream& prefix, const RecordLoader& load_func)
{
    LoadRecordsResult result;
    std::unique_ptr<DatabaseCursor> cursor{batch.GetNewPrefixCursor(prefix)};
    if (!cursor) {
        wallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
        result.m_status = DBErrors::WALLET_CORRUPTED;
        return result;
    }
    while (true) {
        DataStream key;
        DataStream value;
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status == DatabaseCursor::Status::DONE) break;
        // A large wallet takes seconds to read; a shutdown or the tool's
        // signal does not wait for it.
        if (result.m_count > 0 && result.m_count % INTERRUPT_CHECK_INTERVAL == 0 && wallet->IsInterrupted()) {
            throw LoadInterruptedError{"Wallet loading was interrupted"};
        }
        if (status == DatabaseCursor::Status::FAIL) {
            wallet->WalletLogPrintf("Error reading next '%s' record for wallet database\n", type);
            result.m_status = DBErrors::WALLET_CORRUPTED;
            break;
        }
        std::string read_type;
        // Besides checking the type, this moves the stream on to the identifier, where the record
        // loaders start reading.
        key >> read_type;
        assert(read_type == type);
        std::string error;
        const DBErrors record_res{load_func(wallet, key, value, error)};
        if (record_res != DBErrors::LOADED) wallet->WalletLogPrintf("%s\n", error);
        // Keeps the gravest status: LOADED, RECOVERABLE_ERROR, LOADED ends as RECOVERABLE_ERROR. A
        // later good record cannot hide an earlier bad one.
        result.m_status = std::max(result.m_status, record_res);
        // Records that failed are counted as well, so the totals logged by the callers are records
        // read, not keys taken in.
        ++result.m_count;
    }
    return result;
}

LoadRecordsResult LoadRecordsOfType(CWallet* wallet, DatabaseBatch& batch, const std::string& type,
                                    const RecordLoader& load_func)
{
    DataStream prefix{TypePrefix(type)};
    return LoadRecordsWithPrefix(wallet, batch, type, prefix, load_func);
}

namespace {
// The manager of the legacy data, made on first use; null (with err) when
// the wallet's backend is not one legacy data is read from, which fails the
// record instead of the process.
LegacyDataSPKM* LegacyManager(CWallet* wallet, std::string& err)
{
    LegacyDataSPKM* spkm{wallet->GetOrCreateLegacyDataSPKM()};
    if (!spkm) err = "Error reading wallet database: legacy record in a wallet that is not opened for migration";
    return spkm;
}

DBErrors ToLoadResult(bool ok) { return ok ? DBErrors::LOADED : DBErrors::WALLET_CORRUPTED; }

// The elements of m/0'/k'/i' checked; the error text otherwise.
std::optional<std::string> CheckLegacyHDPath(const std::vector<uint32_t>& path)
{
    // The size test comes first because the checks below index the path. Hardened elements have
    // the high bit set, so 0x80000000, 0x80000001, 0x80000005 passes and stands for key 5 of the
    // internal chain, while a plain 5 at the end is refused.
    if (path.size() != 3) return "Error reading wallet database: keymeta found with unexpected path";
    if (path[0] != 0x80000000) {
        return tinyformat::format("Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0",
                                  path[0]);
    }
    if (path[1] != 0x80000000 && path[1] != 0x80000001) {
        return tinyformat::format(
            "Unexpected path index of 0x%08x (expected 0x80000000 or 0x80000001) for the element at index 1", path[1]);
    }
    if ((path[2] & 0x80000000) == 0) {
        return tinyformat::format(
            "Unexpected path index of 0x%08x (expected to be greater than or equal to 0x80000000)", path[2]);
    }
    return std::nullopt;
}

// Records the key of the metadata in the HD-chain table it implies.
DBErrors AddKeyMetaToChains(const CKeyMetadata& meta, std::map<CKeyID, LegacyHDChain>& chains, std::string& err)
{
    // Metadata without HD details is valid and simply adds nothing to the table.
    if (meta.version < CKeyMetadata::VERSION_WITH_HDDATA || meta.hd_seed_id.IsNull() || meta.hd_keypath.empty()) {
        return DBErrors::LOADED;
    }
    uint32_t index{0};
    bool internal{false};
    // "s" and "m" stand for the seed itself and have no child path. Such a key keeps index 0 on
    // the external side, which raises that counter to at least 1.
    if (meta.hd_keypath != "s" && meta.hd_keypath != "m") {
        std::vector<uint32_t> path;
        // The key origin holds the path as numbers and is preferred; the text form is parsed only
        // when there is no origin.
        if (meta.has_key_origin) {
            path = meta.key_origin.path;
            if (path.empty()) {
                err = "Error reading wallet database: keymeta found with unexpected path";
                return DBErrors::RECOVERABLE_ERROR;
            }
        } else if (!ParseHDKeypath(meta.hd_keypath, path)) {
            err = "Error reading wallet database: keymeta with invalid HD keypath";
            return DBErrors::RECOVERABLE_ERROR;
        }
        if (const auto path_error{CheckLegacyHDPath(path)}) {
            err = *path_error;
            return DBErrors::RECOVERABLE_ERROR;
        }
        // Drops the hardened bit to get the plain index, so 0x80000005 becomes 5.
        index = path[2] & ~0x80000000U;
        internal = path[1] == 0x80000001;
    }
    // The first key seen for a seed creates its chain, and later ones only raise the counters. The
    // order in which the metadata records arrive therefore makes no difference to the result.
    auto [it, inserted]{chains.try_emplace(meta.hd_seed_id)};
    LegacyHDChain& chain{it->second};
    if (inserted) {
        chain.version = LegacyHDChain::VERSION_HD_BASE;
        chain.seed_id = meta.hd_seed_id;
    }
    // A single internal key is enough to mark the chain as split into two sides, and nothing here
    // sets the version back.
    if (internal) {
        chain.version = LegacyHDChain::VERSION_HD_CHAIN_SPLIT;
        // Counters hold the next free index: key 5 makes the counter 6, and a later key 3 leaves
        // it at 6. The highest possible index, 0x7fffffff, gives 0x80000000, which still fits in
        // 32 bits.
        chain.internal_counter = std::max(chain.internal_counter, index + 1);
    } else {
        chain.external_counter = std::max(chain.external_counter, index + 1);
    }
    return DBErrors::LOADED;
}

// Runs a record's reader under the wallet lock; a stream error becomes the
// record's error unless the reader named one.
template <typename Read>
bool ReadRecordGuarded(CWallet* wallet, std::string& err, Read read)
{
    // The loaders in this file already hold this mutex when they call the record readers, so it
    // has to be a recursive one.
    LOCK(wallet->m_wallet_mutex);
    try {
        return read();
    } catch (const std::exception& e) {
        // Readers set err before they return false or throw, and their text says more than the
        // stream's, so it is not overwritten.
        if (err.empty()) err = e.what();
        return false;
    }
}

// The public key a legacy key record is stored under.
std::optional<CPubKey> ReadLegacyKeyPubKey(DataStream& key, std::string& err)
{
    // A key that is cut short throws from the stream read. The callers run inside
    // ReadRecordGuarded, which turns that into a failed record.
    CPubKey pubkey;
    key >> pubkey;
    if (!pubkey.IsValid()) {
        err = "Error reading wallet database: CPubKey corrupt";
        return std::nullopt;
    }
    return pubkey;
}
} // namespace

bool ReadHdChainRecord(CWallet* wallet, DataStream& value, std::string& err)
{
    return ReadRecordGuarded(wallet, err, [&] {
        LegacyHDChain chain;
        // The chain is read in full before the manager is asked for, so a damaged record does not
        // cause one to be created.
        value >> chain;
        LegacyDataSPKM* spkm{LegacyManager(wallet, err)};
        if (!spkm) return false;
        spkm->LoadHDChain(chain);
        return true;
    });
}

// Reads the public key from the record key and the private key from the value, ties the two
// together by checksum or by derivation, and only then gives the pair to the legacy manager. A
// failure at an earlier step leaves the manager without the key.
bool ReadKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& err)
{
    return ReadRecordGuarded(wallet, err, [&] {
        const std::optional<CPubKey> read_pubkey{ReadLegacyKeyPubKey(key, err)};
        if (!read_pubkey) return false;
        const CPubKey& pubkey{*read_pubkey};
        CPrivKey privkey;
        value >> privkey;
        uint256 checksum;
        try {
            value >> checksum;
        } catch (const std::ios_base::failure&) {
            // Older files stored no checksum.
        }
        // A checksum that is missing or cannot be read in full leaves the value null, so null
        // means that there is nothing to compare.
        const bool has_checksum{!checksum.IsNull()};
        if (has_checksum && checksum != PlainKeyChecksum(pubkey, privkey)) {
            err = "Error reading wallet database: CPubKey/CPrivKey corrupt";
            return false;
        }
        CKey plain;
        // A matching checksum has already shown that the two keys belong together, so the slow
        // derivation is skipped. Without one, this check is what catches a damaged key.
        if (!plain.Load(privkey, pubkey, /*fSkipCheck=*/has_checksum)) {
            err = "Error reading wallet database: CPrivKey corrupt";
            return false;
        }
        LegacyDataSPKM* spkm{LegacyManager(wallet, err)};
        if (!spkm) return false;
        if (!spkm->LoadKey(plain, pubkey)) {
            err = "Error reading wallet database: LegacyDataSPKM::LoadKey failed";
            return false;
        }
        return true;
    });
}

bool ReadCryptedKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& err)
{
    return ReadRecordGuarded(wallet, err, [&] {
        const std::optional<CPubKey> read_pubkey{ReadLegacyKeyPubKey(key, err)};
        if (!read_pubkey) return false;
        const CPubKey& pubkey{*read_pubkey};
        std::vector<unsigned char> crypted;
        value >> crypted;
        bool checksum_valid{false};
        // Bytes after the secret must form a whole checksum; part of one throws and fails the
        // record. With nothing left the key is still accepted, and the manager is told that it was
        // not verified.
        if (!value.empty()) {
            uint256 checksum;
            value >> checksum;
            if (checksum != Hash(crypted)) {
                err = "Error reading wallet database: Encrypted key corrupt";
                return false;
            }
            checksum_valid = true;
        }
        LegacyDataSPKM* spkm{LegacyManager(wallet, err)};
        if (!spkm) return false;
        if (!spkm->LoadCryptedKey(pubkey, crypted, checksum_valid)) {
            err = "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed";
            return false;
        }
        return true;
    });
}

// For a descriptor wallet this only makes sure that no legacy record is present. Otherwise it
// reads the legacy types one after another and returns the gravest status, going on after records
// that merely report an error.
DBErrors LoadLegacyWalletRecords(CWallet* wallet, DatabaseBatch& batch, int last_client)
{
    LOCK(wallet->m_wallet_mutex);
    if (wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        if (!HasLegacyRecords(wallet, batch)) return DBErrors::LOADED;
        wallet->WalletLogPrintf("Error: Unexpected legacy entry found in descriptor wallet %s. The wallet might have "
                                "been tampered with or created with malicious intent.\n",
                                SanitizeString(wallet->GetName()));
        return DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET;
    }
    DBErrors result{DBErrors::LOADED};

    // The HD chain is read before the key metadata because the active seed it holds decides
    // further down which chains are inactive.
    const LoadRecordsResult hd_chain_res{LoadRecordsOfType(
        wallet, batch, K::HDCHAIN, [](CWallet* pwallet, DataStream&, DataStream& value, std::string& err) {
            return ToLoadResult(ReadHdChainRecord(pwallet, value, err));
        })};
    const LoadRecordsResult key_res{LoadRecordsOfType(
        wallet, batch, K::KEY, [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            return ToLoadResult(ReadKeyRecord(pwallet, key, value, err));
        })};
    const LoadRecordsResult ckey_res{LoadRecordsOfType(
        wallet, batch, K::CRYPTED_KEY, [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            return ToLoadResult(ReadCryptedKeyRecord(pwallet, key, value, err));
        })};
    // This reader has no guard of its own, unlike the three before it. A stream error leaves the
    // whole function, and LoadAllRecords then reports the wallet as corrupt.
    const LoadRecordsResult cscript_res{LoadRecordsOfType(
        wallet, batch, K::CSCRIPT, [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            uint160 script_id;
            key >> script_id;
            CScript script;
            value >> script;
            LegacyDataSPKM* spkm{LegacyManager(pwallet, err)};
            if (!spkm) return DBErrors::WALLET_CORRUPTED;
            if (!spkm->LoadCScript(script)) {
                err = "Error reading wallet database: LegacyDataSPKM::LoadCScript failed";
                return DBErrors::RECOVERABLE_ERROR;
            }
            return DBErrors::LOADED;
        })};
    result = std::max({hd_chain_res.m_status, key_res.m_status, ckey_res.m_status, cscript_res.m_status});

    // Old releases re-encrypted such keys on the next load. The read-only
    // backend is only read for migration, which writes a fresh file.
    if (ckey_res.m_count > 0 && (last_client == 40000 || last_client == 50000) &&
        wallet->GetDatabase().Format() != "bdb_ro") {
        result = std::max(result, DBErrors::REWRITE_REQUIRED);
    }

    // Chains are gathered here by seed and handed over only after all metadata has been read,
    // since a counter is right only once the highest index has been seen.
    std::map<CKeyID, LegacyHDChain> hd_chains;
    const LoadRecordsResult keymeta_res{LoadRecordsOfType(
        wallet, batch, K::KEYMETA,
        [&hd_chains](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            CPubKey pubkey;
            key >> pubkey;
            CKeyMetadata meta;
            value >> meta;
            LegacyDataSPKM* spkm{LegacyManager(pwallet, err)};
            if (!spkm) return DBErrors::WALLET_CORRUPTED;
            spkm->LoadKeyMeta(pubkey.GetID(), meta);
            return AddKeyMetaToChains(meta, hd_chains, err);
        })};
    DBErrors keymeta_status{keymeta_res.m_status};
    if (!hd_chains.empty()) {
        // Looks the manager up without creating it. Reading the metadata that filled the table
        // already required one, so a null here means that the wallet's state does not fit
        // together.
        LegacyDataSPKM* spkm{wallet->FindLegacyDataSPKM()};
        if (!spkm) {
            wallet->WalletLogPrintf("Inactive HD Chains found but no Legacy ScriptPubKeyMan\n");
            keymeta_status = DBErrors::WALLET_CORRUPTED;
        } else {
            const CKeyID active_seed{spkm->GetHDChain().seed_id};
            for (const auto& [seed_id, chain] : hd_chains) {
                // The active chain comes from its own record, so the one rebuilt from metadata is
                // dropped for that seed. Only chains of other seeds are stored as inactive.
                if (seed_id != active_seed) spkm->StoreInactiveHDChain(chain);
            }
        }
    }
    result = std::max(result, keymeta_status);

    const LoadRecordsResult watchs_res{LoadRecordsOfType(
        wallet, batch, K::WATCHS, [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            CScript script;
            key >> script;
            uint8_t flag;
            value >> flag;
            // A record with another mark is read and counted but adds no script, and that is not
            // an error.
            if (flag != '1') return DBErrors::LOADED;
            LegacyDataSPKM* spkm{LegacyManager(pwallet, err)};
            if (!spkm) return DBErrors::WALLET_CORRUPTED;
            spkm->LoadWatchScript(script);
            return DBErrors::LOADED;
        })};
    const LoadRecordsResult watchmeta_res{LoadRecordsOfType(
        wallet, batch, K::WATCHMETA, [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            CScript script;
            key >> script;
            CKeyMetadata meta;
            value >> meta;
            LegacyDataSPKM* spkm{LegacyManager(pwallet, err)};
            if (!spkm) return DBErrors::WALLET_CORRUPTED;
            spkm->LoadScriptMeta(CScriptID{script}, meta);
            return DBErrors::LOADED;
        })};
    // The default key is only checked for validity and is not kept. The handler turns a stream
    // error into this record's status, so the scans after it still run.
    const LoadRecordsResult defaultkey_res{LoadRecordsOfType(
        wallet, batch, K::DEFAULTKEY, [](CWallet*, DataStream&, DataStream& value, std::string& err) {
            try {
                CPubKey pubkey;
                value >> pubkey;
                if (pubkey.IsValid()) return DBErrors::LOADED;
                err = "Error reading wallet database: Default Key corrupt";
            } catch (const std::exception& e) {
                if (err.empty()) err = e.what();
            }
            return DBErrors::WALLET_CORRUPTED;
        })};
    // Nothing is read from these records: the presence of one is enough to fail the load.
    const LoadRecordsResult wkey_res{LoadRecordsOfType(
        wallet, batch, K::OLD_KEY, [](CWallet*, DataStream&, DataStream&, std::string& err) {
            err = "Found unsupported 'wkey' record, try loading with version 0.18";
            return DBErrors::LOAD_ERROR;
        })};
    result = std::max({result, watchs_res.m_status, watchmeta_res.m_status, defaultkey_res.m_status,
                       wkey_res.m_status});

    if (result <= DBErrors::RECOVERABLE_ERROR) {
        wallet->WalletLogPrintf("Legacy Wallet Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total.\n",
                                key_res.m_count, ckey_res.m_count, keymeta_res.m_count,
                                key_res.m_count + ckey_res.m_count);
    }
    return result;
}

namespace {
// The key-expression index and the extended key of a cache record; false
// (with `err`) when the value is no cached key.
bool ReadCachedXpubRecord(const uint256& id, DataStream& key, DataStream& value, uint32_t& key_exp_index,
                          CExtPubKey& xpub, std::string& err)
{
    uint256 read_id;
    // Leaves the key stream just after the expression index, where a derived entry still has its
    // own index to be read.
    key >> read_id >> key_exp_index;
    assert(read_id == id);
    std::vector<unsigned char> code;
    value >> code;
    if (const auto decode_error{DecodeCachedXpub(code, xpub)}) {
        err = *decode_error;
        return false;
    }
    return true;
}

DBErrors LoadDescriptorCacheRecord(const uint256& id, DescriptorCache& cache, DataStream& key, DataStream& value,
                                   std::string& err)
{
    uint32_t key_exp_index;
    CExtPubKey xpub;
    if (!ReadCachedXpubRecord(id, key, value, key_exp_index, xpub, err)) return DBErrors::WALLET_CORRUPTED;
    uint32_t der_index;
    // The key carries no mark of its kind, so the missing index is the sign: the end of the stream
    // here means a parent entry. Other callers of the stream must not consume these last bytes
    // first.
    try {
        key >> der_index;
    } catch (const std::ios_base::failure&) {
        cache.CacheParentExtPubKey(key_exp_index, xpub);
        return DBErrors::LOADED;
    }
    cache.CacheDerivedExtPubKey(key_exp_index, der_index, xpub);
    return DBErrors::LOADED;
}

DBErrors LoadDescriptorLastHardenedRecord(const uint256& id, DescriptorCache& cache, DataStream& key,
                                          DataStream& value, std::string& err)
{
    uint32_t key_exp_index;
    CExtPubKey xpub;
    if (!ReadCachedXpubRecord(id, key, value, key_exp_index, xpub, err)) return DBErrors::WALLET_CORRUPTED;
    cache.CacheLastHardenedExtPubKey(key_exp_index, xpub);
    return DBErrors::LOADED;
}

// The public key of a descriptor key record's key; false when it is no valid
// key. `kind` is "unencrypted" or "encrypted", as the error text names it.
bool ReadDescriptorKeyRecordPubKey(const uint256& id, DataStream& key, const char* kind, CPubKey& pubkey,
                                   std::string& err)
{
    uint256 read_id;
    key >> read_id >> pubkey;
    assert(read_id == id);
    if (pubkey.IsValid()) return true;
    err = tinyformat::format("Error reading wallet database: descriptor %s key CPubKey corrupt", kind);
    return false;
}

DBErrors LoadDescriptorKeyRecord(const uint256& id, DescriptorScriptPubKeyMan& spkm, DataStream& key,
                                 DataStream& value, std::string& err)
{
    CPubKey pubkey;
    if (!ReadDescriptorKeyRecordPubKey(id, key, "unencrypted", pubkey, err)) return DBErrors::WALLET_CORRUPTED;
    CPrivKey privkey;
    uint256 checksum;
    // The checksum is not optional here. If it is missing, the read throws through the scan and
    // ends the load.
    value >> privkey >> checksum;
    if (checksum != PlainKeyChecksum(pubkey, privkey)) {
        err = "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt";
        return DBErrors::WALLET_CORRUPTED;
    }
    CKey plain;
    // Skipping the check is justified only by the checksum comparison above, so the two steps must
    // keep this order.
    if (!plain.Load(privkey, pubkey, /*fSkipCheck=*/true)) {
        err = "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt";
        return DBErrors::WALLET_CORRUPTED;
    }
    spkm.AddKey(pubkey.GetID(), plain);
    return DBErrors::LOADED;
}

// WriteCryptedDescriptorKey stores no checksum with the secret, so only the public key is tested
// here and the encrypted bytes are passed on as read.
DBErrors LoadDescriptorCryptedKeyRecord(const uint256& id, DescriptorScriptPubKeyMan& spkm, DataStream& key,
                                        DataStream& value, std::string& err)
{
    CPubKey pubkey;
    if (!ReadDescriptorKeyRecordPubKey(id, key, "encrypted", pubkey, err)) return DBErrors::WALLET_CORRUPTED;
    std::vector<unsigned char> crypted;
    value >> crypted;
    spkm.AddCryptedKey(pubkey.GetID(), pubkey, crypted);
    return DBErrors::LOADED;
}

std::string UnrecognizedDescriptorText(const CWallet& wallet, int last_client, const std::string& details)
{
    std::string text{tinyformat::format("Error: Unrecognized descriptor found in wallet %s. ", SanitizeString(wallet.GetName()))};
    // The stored version picks the explanation: a wallet last written by 320000 is above 310001
    // and is put down to a newer version. A wallet without a version record has last_client equal
    // to the loader's own number and gets the second text.
    text += last_client > LOADER_CLIENT_VERSION
                ? "The wallet might have been created on a newer version. "
                : "The database might be corrupted or the software version is not compatible with one of your "
                  "wallet descriptors. ";
    text += "Please try running the latest software version";
    return tinyformat::format("%s\nDetails: %s", text, details);
}
} // namespace

// For each descriptor the outer scan creates the manager and then runs four inner scans limited to
// its id: two for cached keys, two for private keys. The outer cursor stays open meanwhile, so the
// batch has to support several cursors at once.
DBErrors LoadDescriptorWalletRecords(CWallet* wallet, DatabaseBatch& batch, int last_client)
{
    LOCK(wallet->m_wallet_mutex);
    uint32_t plain_keys{0};
    uint32_t crypted_keys{0};
    const LoadRecordsResult desc_res{LoadRecordsOfType(
        wallet, batch, K::WALLETDESCRIPTOR,
        [&](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            uint256 id;
            key >> id;
            WalletDescriptor desc;
            try {
                value >> desc;
            } catch (const std::ios_base::failure& e) {
                err = UnrecognizedDescriptorText(*pwallet, last_client, e.what());
                return DBErrors::UNRECOGNIZED_DESCRIPTOR;
            }
            DescriptorScriptPubKeyMan& spkm{pwallet->LoadDescriptorScriptPubKeyMan(id, desc)};
            // The cache and key records are looked up by the stored id. If the manager computes
            // another one, they would be attached to the wrong descriptor, so the record is given
            // up before they are read.
            if (spkm.GetID() != id) {
                err = "The descriptor ID calculated by the wallet differs from the one in DB";
                return DBErrors::WALLET_CORRUPTED;
            }

            // Collects both cache types, parent and derived keys as well as last hardened ones,
            // and is handed to the manager once both scans are done.
            DescriptorCache cache;
            DataStream cache_prefix{IdPrefix(K::WALLETDESCRIPTORCACHE, id)};
            const LoadRecordsResult cache_res{LoadRecordsWithPrefix(
                pwallet, batch, K::WALLETDESCRIPTORCACHE, cache_prefix,
                [&](CWallet*, DataStream& k, DataStream& v, std::string& e) {
                    return LoadDescriptorCacheRecord(id, cache, k, v, e);
                })};
            DataStream lh_prefix{IdPrefix(K::WALLETDESCRIPTORLHCACHE, id)};
            const LoadRecordsResult lh_res{LoadRecordsWithPrefix(
                pwallet, batch, K::WALLETDESCRIPTORLHCACHE, lh_prefix,
                [&](CWallet*, DataStream& k, DataStream& v, std::string& e) {
                    return LoadDescriptorLastHardenedRecord(id, cache, k, v, e);
                })};

            auto* found{dynamic_cast<DescriptorScriptPubKeyMan*>(pwallet->FindScriptPubKeyMan(id))};
            // The wallet has to know this very object under the id, or the cache and the keys
            // would go to a manager that it does not use.
            assert(found == &spkm);
            spkm.LoadCache(cache);

            DataStream key_prefix{IdPrefix(K::WALLETDESCRIPTORKEY, id)};
            const LoadRecordsResult key_res{LoadRecordsWithPrefix(
                pwallet, batch, K::WALLETDESCRIPTORKEY, key_prefix,
                [&](CWallet*, DataStream& k, DataStream& v, std::string& e) {
                    return LoadDescriptorKeyRecord(id, spkm, k, v, e);
                })};
            // Summed over all descriptors for the log line after the scan; the captured counters
            // outlive each call of this lambda.
            plain_keys += key_res.m_count;
            DataStream ckey_prefix{IdPrefix(K::WALLETDESCRIPTORCKEY, id)};
            const LoadRecordsResult ckey_res{LoadRecordsWithPrefix(
                pwallet, batch, K::WALLETDESCRIPTORCKEY, ckey_prefix,
                [&](CWallet*, DataStream& k, DataStream& v, std::string& e) {
                    return LoadDescriptorCryptedKeyRecord(id, spkm, k, v, e);
                })};
            crypted_keys += ckey_res.m_count;
            return std::max({cache_res.m_status, lh_res.m_status, key_res.m_status, ckey_res.m_status});
        })};

    if (desc_res.m_status <= DBErrors::RECOVERABLE_ERROR) {
        wallet->WalletLogPrintf("Descriptors: %u, Descriptor Keys: %u plaintext, %u encrypted, %u total.\n",
                                desc_res.m_count, plain_keys, crypted_keys, plain_keys + crypted_keys);
    }
    return desc_res.m_status;
}

DBErrors LoadAddressBookRecords(CWallet* wallet, DatabaseBatch& batch)
{
    LOCK(wallet->m_wallet_mutex);
    const LoadRecordsResult name_res{LoadRecordsOfType(
        wallet, batch, K::NAME, [](CWallet* pwallet, DataStream& key, DataStream& value, std::string&) {
            std::string address, label;
            key >> address;
            value >> label;
            // The index operator creates the entry if it is not there yet, so a name and a purpose
            // meet in one entry whichever is read first. A purpose without a name leaves an entry
            // whose label was not set.
            pwallet->m_address_book[DecodeDestination(address)].m_label = label;
            return DBErrors::LOADED;
        })};
    const LoadRecordsResult purpose_res{LoadRecordsOfType(
        wallet, batch, K::PURPOSE, [](CWallet* pwallet, DataStream& key, DataStream& value, std::string&) {
            std::string address, purpose;
            key >> address;
            value >> purpose;
            AddressBookEntry& entry{pwallet->m_address_book[DecodeDestination(address)]};
            // Unknown text leaves the purpose empty and gives a warning, not a failure, so the
            // address stays usable.
            entry.m_purpose = ParseAddressPurpose(purpose);
            if (!entry.m_purpose) {
                pwallet->WalletLogPrintf("Warning: nonstandard purpose string '%s' for address '%s'\n",
                                         SanitizeString(purpose), SanitizeString(address));
            }
            return DBErrors::LOADED;
        })};
    const LoadRecordsResult dest_res{LoadRecordsOfType(
        wallet, batch, K::DESTDATA, [](CWallet* pwallet, DataStream& key, DataStream& value, std::string&) {
            std::string address, sub_key;
            key >> address >> sub_key;
            const CTxDestination dest{DecodeDestination(address)};
            // The value of a "used" record is not read. Sub-keys other than "used" and those
            // starting with "rr" are passed over without an error.
            if (sub_key == "used") {
                pwallet->LoadAddressPreviouslySpent(dest);
            } else if (sub_key.starts_with("rr")) {
                std::string request;
                value >> request;
                pwallet->LoadAddressReceiveRequest(dest, sub_key.substr(2), request);
            }
            return DBErrors::LOADED;
        })};
    return std::max({name_res.m_status, purpose_res.m_status, dest_res.m_status});
}

// The ids refer to managers made from descriptor records, so LoadDescriptorWalletRecords has to
// run before this. Both sides are scanned even if the first reports an error.
DBErrors LoadActiveSPKMs(CWallet* wallet, DatabaseBatch& batch)
{
    LOCK(wallet->m_wallet_mutex);
    // Declared outside the loop and keyed by type and side, so an output type may have one
    // external and one internal manager, but not two on the same side.
    std::set<std::pair<OutputType, bool>> seen;
    DBErrors result{DBErrors::LOADED};
    for (const bool internal : {false, true}) {
        const LoadRecordsResult res{LoadRecordsOfType(
            wallet, batch, internal ? K::ACTIVEINTERNALSPK : K::ACTIVEEXTERNALSPK,
            [&](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
                uint8_t raw_type;
                uint256 id;
                key >> raw_type;
                value >> id;
                // Only a descriptor wallet has active managers, and only of
                // a type this system names.
                if (!pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    err = "Error reading wallet database: active ScriptPubKeyMan record in a wallet without descriptors";
                    return DBErrors::WALLET_CORRUPTED;
                }
                // The raw byte is tested before the cast, so no value outside the enum's named
                // range becomes an OutputType. UNKNOWN itself passes.
                if (raw_type > static_cast<uint8_t>(OutputType::UNKNOWN)) {
                    err = tinyformat::format("Error reading wallet database: unknown output type %u of an active ScriptPubKeyMan",
                                    raw_type);
                    return DBErrors::WALLET_CORRUPTED;
                }
                const OutputType type{static_cast<OutputType>(raw_type)};
                if (!seen.emplace(type, internal).second) {
                    err = "Multiple ScriptpubKeyMans specified for a single type";
                    return DBErrors::WALLET_CORRUPTED;
                }
                pwallet->LoadActiveScriptPubKeyMan(id, type, internal);
                return DBErrors::LOADED;
            })};
        result = std::max(result, res.m_status);
    }
    return result;
}

bool ReadMasterKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& err)
{
    return ReadRecordGuarded(wallet, err, [&] {
        uint32_t id;
        key >> id;
        CMasterKey master_key;
        value >> master_key;
        // Tested before the wallet is changed, so a second record with the same id cannot take the
        // place of the key loaded first.
        if (wallet->HasMasterKey(id)) {
            err = tinyformat::format("Error reading wallet database: duplicate CMasterKey id %u", id);
            return false;
        }
        wallet->LoadMasterKey(id, master_key);
        return true;
    });
}

// No passphrase is involved: the stored master key entries are handed to the wallet as they are.
DBErrors LoadDecryptionKeys(CWallet* wallet, DatabaseBatch& batch)
{
    LOCK(wallet->m_wallet_mutex);
    return LoadRecordsOfType(wallet, batch, K::MASTER_KEY,
                             [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
                                 return ReadMasterKeyRecord(pwallet, key, value, err) ? DBErrors::LOADED
                                                                                       : DBErrors::WALLET_CORRUPTED;
                             })
        .m_status;
}

namespace {
// A coinbase has a single input that refers to no earlier output: a null hash with the index
// NULL_INDEX. The size test comes first and guards the access to vin[0].
bool IsCoinBase(const CTransaction& tx)
{
    return tx.vin.size() == 1 && tx.vin[0].prevout.hash.IsNull() && tx.vin[0].prevout.n == COutPoint::NULL_INDEX;
}
} // namespace

// Loads transactions, then locked outputs, then the order counter. any_unordered is only ever set
// to true here, so the caller must start it at false.
DBErrors LoadTxRecords(CWallet* wallet, DatabaseBatch& batch, bool& any_unordered)
{
    LOCK(wallet->m_wallet_mutex);
    // New entries join the order index in one pass once all are read.
    std::vector<std::pair<int64_t, CWalletTx*>> loaded;
    // InsertLoadedTx calls the inner function to fill an entry and gets false if the entry is to
    // be rejected. A txid that is already loaded is corruption, while a value that hashes to
    // another txid is not an error and only asks for a rescan. `result` tells the two rejections
    // apart.
    const RecordLoader load_tx{[&any_unordered, &loaded](CWallet* pwallet, DataStream& key, DataStream& value,
                                                         std::string& err) {
        Txid txid;
        key >> txid;
        DBErrors result{DBErrors::LOADED};
        const bool inserted{pwallet->InsertLoadedTx(
            txid,
            [&](CWalletTx& wtx, bool is_new) {
                if (!is_new) {
                    err = "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet "
                          "and rescanning.";
                    result = DBErrors::WALLET_CORRUPTED;
                    return false;
                }
                value >> wtx;
                if (wtx.GetHash() != txid) return false;
                // -1 means that the transaction never got a position. LoadAllRecords then
                // renumbers the whole wallet once loading has succeeded.
                if (wtx.nOrderPos == -1) any_unordered = true;
                return true;
            },
            &loaded)};
        if (inserted || result != DBErrors::LOADED) return result;
        // The stored transaction is another one: the chain scan finds
        // the wallet's transactions again.
        pwallet->m_rescan_required = true;
        return DBErrors::LOADED;
    }};
    LoadRecordsResult tx_res;
    try {
        tx_res = LoadRecordsOfType(wallet, batch, K::TX, load_tx);
    } catch (...) {
        // A damaged record fails the load by throwing; the entries taken in
        // before it still get their order entries.
        wallet->IndexLoadedOrder(loaded);
        throw;
    }
    wallet->IndexLoadedOrder(loaded);
    const LoadRecordsResult locked_res{LoadRecordsOfType(
        wallet, batch, K::LOCKED_UTXO, [](CWallet* pwallet, DataStream& key, DataStream&, std::string&) {
            Txid hash;
            uint32_t n;
            key >> hash >> n;
            // The lock came from the database, so it is marked as persisted.
            pwallet->LoadLockedOutput(COutPoint{hash, n}, /*persisted=*/true);
            return DBErrors::LOADED;
        })};
    const LoadRecordsResult order_res{LoadRecordsOfType(
        wallet, batch, K::ORDERPOSNEXT, [](CWallet* pwallet, DataStream&, DataStream& value, std::string& err) {
            try {
                int64_t order_pos_next;
                value >> order_pos_next;
                pwallet->m_order_pos_next = order_pos_next;
            } catch (const std::exception& e) {
                // An unreadable counter is recoverable: m_order_pos_next keeps the value it had
                // before.
                err = e.what();
                return DBErrors::RECOVERABLE_ERROR;
            }
            return DBErrors::LOADED;
        })};

    // A coinbase outside the active chain cannot be mined into another block, so it is abandoned
    // and not left waiting. This runs after the whole scan, because the order of the records says
    // nothing about which transaction spends which.
    for (auto& [_, wtx] : wallet->mapWallet) {
        if (wtx.tx && IsCoinBase(*wtx.tx) && std::holds_alternative<TxStateInactive>(wtx.m_state)) {
            wallet->AbandonTransaction(wtx);
        }
    }
    return std::max({tx_res.m_status, locked_res.m_status, order_res.m_status});
}

// Errors in version or flags are settled first, then the loaders run, and changes to the file come
// last and only after a clean load. The caller gets the gravest status, or an exception if loading
// was refused.
DBErrors WalletBatch::LoadAllRecords(CWallet* wallet)
{
    LOCK(wallet->m_wallet_mutex);
    DBErrors result{DBErrors::LOADED};
    bool any_unordered{false};
    bool has_version{false};
    // Without a readable version the wallet is taken to be written by this one, so the special
    // cases for old and for newer versions do not apply.
    int last_client{LOADER_CLIENT_VERSION};
    {
        DataStream value;
        if (m_batch->ReadKey(Serialized(K::VERSION), value)) {
            try {
                value >> last_client;
                has_version = true;
            } catch (const std::ios_base::failure&) {
                last_client = LOADER_CLIENT_VERSION;
            }
        }
    }
    if (has_version) wallet->WalletLogPrintf("Last client version = %d\n", last_client);

    // The read-only backend is opened to migrate old wallets. Such a wallet may lack flags or the
    // descriptor flag, which is an error for the others.
    const bool read_only_legacy{wallet->GetDatabase().Format() == "bdb_ro"};
    try {
        uint64_t flags{0};
        bool has_flags{false};
        {
            DataStream value;
            if (m_batch->ReadKey(Serialized(K::FLAGS), value)) {
                try {
                    value >> flags;
                    has_flags = true;
                } catch (const std::ios_base::failure&) {
                }
            }
        }
        if (has_flags) {
            // Flags come before all other records because the loaders ask for them, and a wallet
            // with flags that this version must not ignore is not read further.
            if (!wallet->LoadWalletFlags(flags)) {
                wallet->WalletLogPrintf("Error reading wallet database: Unknown non-tolerable wallet flags found\n");
                return DBErrors::REQUIRES_NEWER_VERSION;
            }
            if (!read_only_legacy && !wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                return DBErrors::MIGRATION_REQUIRED;
            }
        } else if (!read_only_legacy) {
            // A wallet this system writes always has its flags.
            wallet->WalletLogPrintf("Error reading wallet database: missing or unreadable wallet flags\n");
            return DBErrors::WALLET_CORRUPTED;
        }

        const DBErrors legacy_res{LoadLegacyWalletRecords(wallet, *m_batch, last_client)};
        const DBErrors desc_res{std::max(legacy_res, LoadDescriptorWalletRecords(wallet, *m_batch, last_client))};
        // Ends the load here, before the address book, active managers, keys and transactions are
        // read on top of an incomplete set of managers.
        if (desc_res == DBErrors::UNRECOGNIZED_DESCRIPTOR) return desc_res;
        // Elements of a braced list are evaluated from left to right, so the loaders run in the
        // order written, transactions last. As ordinary function arguments they would have no
        // fixed order. All of them run even if one reports an error, which puts the problems of
        // each into the log.
        result = std::max({desc_res, LoadAddressBookRecords(wallet, *m_batch), LoadActiveSPKMs(wallet, *m_batch),
                           LoadDecryptionKeys(wallet, *m_batch), LoadTxRecords(wallet, *m_batch, any_unordered)});
    } catch (const LoadRefusedError&) {
        throw;
    } catch (const std::runtime_error& e) {
        wallet->WalletLogPrintf("%s\n", e.what());
        return DBErrors::WALLET_CORRUPTED;
    } catch (...) {
        return DBErrors::WALLET_CORRUPTED;
    }

    // Everything below may write to the wallet. Returning here keeps a wallet that loaded with
    // problems from being stamped with this version or changed in other ways.
    if (result != DBErrors::LOADED) return result;

    // Stamps the version when it is missing or differs in either direction: 300000 and 320000 both
    // become 310001.
    if (!has_version || last_client != LOADER_CLIENT_VERSION) {
        m_batch->WriteKey(Serialized(K::VERSION), Serialized(LOADER_CLIENT_VERSION), /*overwrite=*/true);
    }
    if (any_unordered) result = wallet->RenumberTransactionOrder();
    try {
        wallet->UpgradeDescriptorCache();
    } catch (...) {
        result = DBErrors::WALLET_CORRUPTED;
    }
    // Migration writes a fresh file; the read-only backend is never erased from.
    if (!read_only_legacy && wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && wallet->HasMasterKeys() &&
        !wallet->HaveCryptedKeys()) {
        wallet->WalletLogPrintf("Detected extraneous encryption keys in this wallet without private keys. Removing "
                                "extraneous encryption keys.\n");
        for (const unsigned int id : wallet->MasterKeyIds()) {
            if (!EraseMasterKey(id)) {
                wallet->WalletLogPrintf("Error: Unable to remove extraneous encryption key '%u'. Wallet corrupt.\n", id);
                return DBErrors::WALLET_CORRUPTED;
            }
        }
        // Memory is cleared only after the records are gone, so a failed erase returns with the
        // wallet still holding its master keys.
        wallet->ClearMasterKeys();
    }
    return result;
}

// Takes "bestblock" only if it has entries and otherwise falls back to "bestblock_nomerkle", which
// is accepted even when empty. Unreadable records are passed over. The locator may have been
// written to when the result is false, so use it only on true.
bool WalletBatch::ReadBestBlock(CBlockLocator& locator)
{
    for (const std::string* type : {&K::BESTBLOCK, &K::BESTBLOCK_NOMERKLE}) {
        DataStream value;
        if (!m_batch->ReadKey(Serialized(*type), value)) continue;
        try {
            value >> locator;
        } catch (const std::ios_base::failure&) {
            continue;
        }
        // Compares addresses, not text: the loop runs over pointers to the key constants
        // themselves.
        if (type == &K::BESTBLOCK_NOMERKLE || !locator.vHave.empty()) return true;
    }
    return false;
}

} // namespace wallet
