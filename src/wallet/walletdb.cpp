#include <wallet/walletdb.h>

#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <tinyformat.h>
#include <util/check.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/walletutil.h>

#include <cassert>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace WalletRecordKeys {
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

std::vector<unsigned char> EncodeXpub(const CExtPubKey& xpub)
{
    std::vector<unsigned char> code(BIP32_EXTKEY_SIZE);
    xpub.Encode(code.data());
    return code;
}

// "destdata" sub-key of a receive request.
std::string ReceiveRequestKey(const std::string& id) { return "rr" + id; }
} // namespace

uint256 PlainKeyChecksum(const CPubKey& pubkey, const CPrivKey& privkey)
{
    return Hash(std::span{pubkey.data(), pubkey.size()}, privkey);
}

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

bool WalletBatch::WriteAddressPreviouslySpent(const CTxDestination& dest, bool previously_spent)
{
    const auto key{std::make_pair(K::DESTDATA, std::make_pair(EncodeDestination(dest), std::string{"used"}))};
    return previously_spent ? WriteIC(key, std::string{"1"}) : EraseIC(key);
}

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

bool WalletBatch::EraseAddressData(const CTxDestination& dest)
{
    const DataStream prefix{Serialized(std::make_pair(K::DESTDATA, EncodeDestination(dest)))};
    return m_batch->ErasePrefix(prefix);
}

bool WalletBatch::WriteTx(const CWalletTx& wtx) { return WriteIC(std::make_pair(K::TX, wtx.GetHash()), wtx); }

bool WalletBatch::EraseTx(const Txid& hash) { return EraseIC(std::make_pair(K::TX, hash)); }

bool WalletBatch::WriteOrderPosNext(int64_t order_pos_next) { return WriteIC(K::ORDERPOSNEXT, order_pos_next); }

bool WalletBatch::WriteWalletFlags(uint64_t flags) { return WriteIC(K::FLAGS, flags); }

bool WalletBatch::WriteBestBlock(const CBlockLocator& locator)
{
    // Readers of old wallets take "bestblock" when it is not empty.
    WriteIC(K::BESTBLOCK, CBlockLocator{});
    return WriteIC(K::BESTBLOCK_NOMERKLE, locator);
}

bool WalletBatch::WriteMasterKey(unsigned int id, const CMasterKey& master_key)
{
    return WriteIC(std::make_pair(K::MASTER_KEY, id), master_key);
}

bool WalletBatch::EraseMasterKey(unsigned int id) { return EraseIC(std::make_pair(K::MASTER_KEY, id)); }

bool WalletBatch::WriteLockedUTXO(const COutPoint& output)
{
    return WriteIC(std::make_pair(K::LOCKED_UTXO, std::make_pair(output.hash, output.n)), uint8_t{'1'});
}

bool WalletBatch::EraseLockedUTXO(const COutPoint& output)
{
    return EraseIC(std::make_pair(K::LOCKED_UTXO, std::make_pair(output.hash, output.n)));
}

bool WalletBatch::WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal)
{
    return WriteIC(std::make_pair(internal ? K::ACTIVEINTERNALSPK : K::ACTIVEEXTERNALSPK, type), id);
}

bool WalletBatch::EraseActiveScriptPubKeyMan(uint8_t type, bool internal)
{
    return EraseIC(std::make_pair(internal ? K::ACTIVEINTERNALSPK : K::ACTIVEEXTERNALSPK, type));
}

bool WalletBatch::WriteDescriptor(const uint256& desc_id, const WalletDescriptor& descriptor)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTOR, desc_id), descriptor);
}

bool WalletBatch::WriteDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTORCACHE, std::make_pair(desc_id, key_exp_index)), EncodeXpub(xpub));
}

bool WalletBatch::WriteDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index,
                                              uint32_t der_index)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTORCACHE,
                                  std::make_pair(desc_id, std::make_pair(key_exp_index, der_index))),
                   EncodeXpub(xpub));
}

bool WalletBatch::WriteDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id,
                                                   uint32_t key_exp_index)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTORLHCACHE, std::make_pair(desc_id, key_exp_index)),
                   EncodeXpub(xpub));
}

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

bool WalletBatch::WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    return WriteIC(std::make_pair(K::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)),
                   std::make_pair(privkey, PlainKeyChecksum(pubkey, privkey)), /*overwrite=*/false);
}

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

bool WalletBatch::ErasePrefixes(const std::unordered_set<std::string>& types)
{
    for (const std::string& type : types) {
        if (!m_batch->ErasePrefix(TypePrefix(type))) return false;
    }
    return true;
}

bool WalletBatch::TxnBegin() { return m_batch->TxnBegin(); }

bool WalletBatch::EndTxn(bool (DatabaseBatch::*end)(), std::function<void()> TxnListener::*callback)
{
    if (!((*m_batch).*end)()) return false;
    for (const TxnListener& listener : m_txn_listeners) {
        if (listener.*callback) (listener.*callback)();
    }
    m_txn_listeners.clear();
    return true;
}

bool WalletBatch::TxnCommit() { return EndTxn(&DatabaseBatch::TxnCommit, &TxnListener::on_commit); }

bool WalletBatch::TxnAbort() { return EndTxn(&DatabaseBatch::TxnAbort, &TxnListener::on_abort); }

bool WalletBatch::HasActiveTxn() { return m_batch->HasActiveTxn(); }

void WalletBatch::AddTxnListener(const TxnListener& listener)
{
    assert(m_batch->HasActiveTxn());
    m_txn_listeners.push_back(listener);
}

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

bool HasMasterKeyRecord(WalletBatch& batch)
{
    const DataStream prefix{TypePrefix(K::MASTER_KEY)};
    std::unique_ptr<DatabaseCursor> cursor{batch.m_batch->GetNewPrefixCursor(prefix)};
    if (!cursor) return false;
    DataStream key, value;
    return cursor->Next(key, value) == DatabaseCursor::Status::MORE;
}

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

} // namespace wallet
