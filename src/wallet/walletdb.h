// The wallet's record layer. Every record of a wallet database is a key that
// begins with its type text (WalletRecordKeys, serialized with its length
// byte, so a type's prefix selects exactly the records of that type),
// followed by the type's key fields, and a value laid out by the serializer
// of the value's type (kept with that type: CWalletTx, WalletDescriptor,
// CMasterKey, CKeyMetadata, LegacyHdChain, CBlockLocator).
//
// WalletBatch wraps one DatabaseBatch and offers one typed writer or eraser
// per record kind, plus transactions whose listeners run after the commit or
// the rollback. Writers report failure by false and log nothing; the caller
// decides. A WalletBatch is made for one piece of work, used by one thread,
// and must not outlive its database. Destroying it drops its listeners
// uncalled and rolls back a transaction still open.
//
// Lock order: a wallet's lock comes before its database's write permit. A
// transaction on a wallet's database begins while the wallet's lock is
// held, and a function that RunWithinTxn runs and that needs that lock is
// called with it already held; taking the lock inside a transaction can
// deadlock against a thread that holds the lock and waits for the permit.
#ifndef VELTRIX_WALLET_WALLETDB_H
#define VELTRIX_WALLET_WALLETDB_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/transaction_identifier.h>
#include <wallet/db.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class COutPoint;
class DescriptorCache;
struct CBlockLocator;

namespace wallet {

// The outcome of loading a wallet database, by rising severity: results of
// several records combine by taking the maximum. The wallet opens for
// LOADED, RESCAN_REQUIRED and RECOVERABLE_ERROR only.
enum class DBErrors : int {
    LOADED = 0,
    RESCAN_REQUIRED = 1,
    REWRITE_REQUIRED = 2,
    SIGNER_SUPPORT_MISSING = 3,
    RECOVERABLE_ERROR = 4,
    REQUIRES_NEWER_VERSION = 5,
    UNRECOGNIZED_DESCRIPTOR = 6,
    LOAD_ERROR = 7,
    LEGACY_ENTRY_IN_DESCRIPTOR_WALLET = 8,
    MIGRATION_REQUIRED = 9,
    WALLET_CORRUPTED = 10,
};

constexpr bool WalletOpens(DBErrors result)
{
    return result == DBErrors::LOADED || result == DBErrors::RESCAN_REQUIRED || result == DBErrors::RECOVERABLE_ERROR;
}

class CMasterKey;
class CWallet;
class CWalletTx;
class WalletDescriptor;

// The record types. Users name types only through these.
namespace WalletRecordKeys {
extern const std::string ACENTRY;
extern const std::string ACTIVEEXTERNALSPK;
extern const std::string ACTIVEINTERNALSPK;
extern const std::string BESTBLOCK;
extern const std::string BESTBLOCK_NOMERKLE;
extern const std::string CRYPTED_KEY;
extern const std::string CSCRIPT;
extern const std::string DEFAULTKEY;
extern const std::string DESTDATA;
extern const std::string FLAGS;
extern const std::string HDCHAIN;
extern const std::string KEY;
extern const std::string KEYMETA;
extern const std::string LOCKED_UTXO;
extern const std::string MASTER_KEY;
extern const std::string MINVERSION;
extern const std::string NAME;
extern const std::string OLD_KEY;
extern const std::string ORDERPOSNEXT;
extern const std::string OWED_RESCAN;
extern const std::string POOL;
extern const std::string PURPOSE;
extern const std::string SETTINGS;
extern const std::string TX;
extern const std::string VERSION;
extern const std::string WALLETDESCRIPTOR;
extern const std::string WALLETDESCRIPTORCACHE;
extern const std::string WALLETDESCRIPTORLHCACHE;
extern const std::string WALLETDESCRIPTORCKEY;
extern const std::string WALLETDESCRIPTORKEY;
extern const std::string WATCHMETA;
extern const std::string WATCHS;
} // namespace WalletRecordKeys

// The types kept from wallets of the key-pool design; any record of one
// marks a legacy wallet. Iteration order is unspecified.
extern const std::unordered_set<std::string> LegacyRecordTypes;

// Metadata of a legacy key or watched script ("keymeta", "watchmeta"). The
// fields stored depend on the version.
class CKeyMetadata
{
public:
    static constexpr int VERSION_BASIC = 1;
    static constexpr int VERSION_WITH_HDDATA = 10;
    static constexpr int VERSION_WITH_KEY_ORIGIN = 12;
    static constexpr int CURRENT_VERSION = VERSION_WITH_KEY_ORIGIN;

    int version{CURRENT_VERSION};
    // Seconds since 1970; 0 when unknown.
    int64_t create_time{0};
    // "s" marks a seed key, "m" a master key.
    std::string hd_keypath;
    CKeyID hd_seed_id;
    KeyOriginInfo key_origin;
    bool has_key_origin{false};

    CKeyMetadata() = default;
    explicit CKeyMetadata(int64_t create_time) : create_time{create_time} {}

    SERIALIZE_METHODS(CKeyMetadata, obj)
    {
        READWRITE(obj.version, obj.create_time);
        if (obj.version >= VERSION_WITH_HDDATA) READWRITE(obj.hd_keypath, obj.hd_seed_id);
        if (obj.version >= VERSION_WITH_KEY_ORIGIN) {
            READWRITE(obj.key_origin.fingerprint, obj.key_origin.path, obj.has_key_origin);
        }
    }
};

// One HD seed of a legacy wallet ("hdchain"). Version 1 has no internal
// branch and stores no internal counter.
class LegacyHdChain
{
public:
    static constexpr int VERSION_HD_BASE = 1;
    static constexpr int VERSION_HD_CHAIN_SPLIT = 2;

    uint32_t external_counter{0};
    uint32_t internal_counter{0};
    CKeyID seed_id;
    int version{VERSION_HD_CHAIN_SPLIT};

    SERIALIZE_METHODS(LegacyHdChain, obj)
    {
        READWRITE(obj.version, obj.external_counter, obj.seed_id);
        if (obj.version >= VERSION_HD_CHAIN_SPLIT) READWRITE(obj.internal_counter);
    }
};

// Callbacks run when the open transaction ends; either may be empty.
struct TxnListener {
    std::function<void()> on_commit;
    std::function<void()> on_abort;
};

// Double SHA-256 of the public key's bytes followed by the DER private key:
// the checksum of a stored plain key.
uint256 PlainKeyChecksum(const CPubKey& pubkey, const CPrivKey& privkey);

class WalletBatch
{
public:
    explicit WalletBatch(WalletDatabase& database) : m_batch{database.MakeBatch()} {}
    WalletBatch(const WalletBatch&) = delete;
    WalletBatch& operator=(const WalletBatch&) = delete;

    // Reads every record this system knows into a freshly constructed wallet
    // (no key managers, flags 0), under the wallet's lock, and repairs what
    // a clean load may repair. A transaction record that did not match its
    // id sets the wallet's m_rescan_required without raising the result.
    // A descriptor's LoadRefusedError passes through to the caller, which
    // tells the user; nothing is written then.
    DBErrors LoadAllRecords(CWallet* wallet);
    // The last processed block: "bestblock" when it holds hashes, else
    // "bestblock_nomerkle".
    bool ReadBestBlock(CBlockLocator& locator);

    bool WriteName(const std::string& address, const std::string& name);
    bool EraseName(const std::string& address);
    bool WritePurpose(const std::string& address, const std::string& purpose);
    bool ErasePurpose(const std::string& address);
    // Spent true writes the "used" record; false erases it.
    bool WriteAddressPreviouslySpent(const CTxDestination& dest, bool previously_spent);
    bool WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& receive_request);
    bool EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id);
    // Every "destdata" record of the address, with one prefix erase.
    bool EraseAddressData(const CTxDestination& dest);

    bool WriteTx(const CWalletTx& wtx);
    bool EraseTx(const Txid& hash);
    bool WriteOrderPosNext(int64_t order_pos_next);
    bool WriteWalletFlags(uint64_t flags);
    bool WriteVersion(int client_version);
    // "bestblock" gets an empty locator, "bestblock_nomerkle" this one; the
    // result is the second write's.
    bool WriteBestBlock(const CBlockLocator& locator);
    // The "owedrescan" mark, written with the last height owed or erased:
    // it says that the best-block record holds the height a scan is owed
    // from (CWallet::OweRescan). Only ever changed together with the record
    // (WriteBestBlockOwing).
    bool WriteRescanOwed(std::optional<int> through);
    bool IsRescanOwed();
    // The last height the mark owes; -1 for a mark that does not say; none
    // without a mark.
    std::optional<int> ReadRescanOwed();

    bool WriteMasterKey(unsigned int id, const CMasterKey& master_key);
    bool EraseMasterKey(unsigned int id);
    bool WriteLockedUTXO(const COutPoint& output);
    bool EraseLockedUTXO(const COutPoint& output);
    bool WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal);
    bool EraseActiveScriptPubKeyMan(uint8_t type, bool internal);

    bool WriteDescriptor(const uint256& desc_id, const WalletDescriptor& descriptor);
    bool WriteDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    bool WriteDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index,
                                     uint32_t der_index);
    bool WriteDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    // Parent, then derived, then last-hardened entries; stops at the first
    // failed write.
    bool WriteDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache);
    // Never replaces an existing record of the key.
    bool WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey);
    // Writes the encrypted record (never replacing one) and erases the plain
    // one; false when either fails. Callers run it inside a transaction so
    // that both happen or neither.
    bool WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret);

    bool WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, bool overwrite);
    // Legacy keys: writes the metadata, the "ckey" record with the checksum
    // of the bytes it holds (an existing record keeps its encrypted bytes
    // and gains their checksum), and erases the plain "key" record.
    bool WriteCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& crypted_secret, const CKeyMetadata& meta);

    // Erases every record of each type; stops at the first failure. Opens
    // no transaction of its own.
    bool ErasePrefixes(const std::unordered_set<std::string>& types);

    bool TxnBegin();
    // On failure the listeners stay registered and none runs.
    bool TxnCommit();
    bool TxnAbort();
    bool HasActiveTxn();
    // Only inside a transaction (asserted).
    void AddTxnListener(const TxnListener& listener);

private:
    template <typename K, typename V>
    bool WriteIC(const K& key, const V& value, bool overwrite = true);
    template <typename K>
    bool EraseIC(const K& key);
    // Commits or aborts, then runs that side of every listener.
    bool EndTxn(bool (DatabaseBatch::*end)(), std::function<void()> TxnListener::*callback);

    friend bool HasMasterKeyRecord(WalletBatch& batch);

    std::unique_ptr<DatabaseBatch> m_batch;
    std::vector<TxnListener> m_txn_listeners;
};

// Runs func on a new batch of database inside one transaction: its writes
// take effect together, or none does when it returns false.
bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func);

// The best-block record and its "owedrescan" mark, written (owed through a
// height) or erased, in one transaction, or nothing.
bool WriteBestBlockOwing(WalletDatabase& database, const CBlockLocator& locator, std::optional<int> owed_through);

// One pass of the record loader over the records whose keys begin with
// prefix, all of the given type. A reader's non-LOADED answer is logged with
// its error text; the worst answer is the pass's status.
struct LoadRecordsResult {
    DBErrors m_status{DBErrors::LOADED};
    uint32_t m_count{0};
};
using RecordLoader = std::function<DBErrors(CWallet* wallet, DataStream& key, DataStream& value, std::string& err)>;
LoadRecordsResult LoadRecordsWithPrefix(CWallet* wallet, DatabaseBatch& batch, const std::string& type,
                                        DataStream& prefix, const RecordLoader& load_func);
LoadRecordsResult LoadRecordsOfType(CWallet* wallet, DatabaseBatch& batch, const std::string& type,
                                    const RecordLoader& load_func);

// The record groups of a load, in the order the loader runs them.
DBErrors LoadLegacyWalletRecords(CWallet* wallet, DatabaseBatch& batch, int last_client);
DBErrors LoadDescriptorWalletRecords(CWallet* wallet, DatabaseBatch& batch, int last_client);
DBErrors LoadAddressBookRecords(CWallet* wallet, DatabaseBatch& batch);
DBErrors LoadActiveSPKMs(CWallet* wallet, DatabaseBatch& batch);
DBErrors LoadDecryptionKeys(CWallet* wallet, DatabaseBatch& batch);
DBErrors LoadTxRecords(CWallet* wallet, DatabaseBatch& batch, bool& any_unordered);
// Legacy records into the wallet's legacy-data manager, made on first use;
// false with err set when the record is damaged or the wallet's backend is
// not one legacy data is read from. A key value without a checksum, or with
// 32 zero bytes in its place, is loaded with the full key check.
bool ReadHdChainRecord(CWallet* wallet, DataStream& value, std::string& err);
bool ReadKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& err);
bool ReadCryptedKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& err);
// One "mkey" record; false with err set on a duplicate id or a bad record.
bool ReadMasterKeyRecord(CWallet* wallet, DataStream& key, DataStream& value, std::string& err);

// Whether the database holds an "mkey" record, that is, is encrypted.
bool HasMasterKeyRecord(WalletBatch& batch);

// Whether the database holds a record of a legacy type; a cursor that fails
// on its first step counts as one. Throws std::runtime_error when a cursor
// cannot be made. The wallet is not used.
bool HasLegacyRecords(CWallet* wallet, DatabaseBatch& batch);

} // namespace wallet

#endif // VELTRIX_WALLET_WALLETDB_H
