// Test-only legacy wallet records: written with the loader's own encodings
// into an in-memory database and taken out as the record texts db_load packs
// (bdb_fixture.h). Plain and encrypted keys, an HD seed with the keys it
// derived, watched and redeem scripts, address-book entries, transactions
// and the best block.
#ifndef VELTRIX_TEST_WALLET_LEGACY_WALLET_FIXTURE_H
#define VELTRIX_TEST_WALLET_LEGACY_WALLET_FIXTURE_H

#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include "bdb_fixture.h"
#include "mockdb.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallettest {

// Bit 31 marks a BIP32 child index as hardened, so HARDENED | 1 is 0x80000001, written 1' in a
// path.
inline constexpr uint32_t HARDENED{0x80000000};

// Takes one child step per element of path, starting from the key passed in. The indexes are used
// exactly as given, so callers must set the HARDENED bit themselves. An empty path returns the key
// unchanged.
inline CExtKey DeriveHardened(CExtKey key, const std::vector<uint32_t>& path)
{
    for (const uint32_t step : path) {
        CExtKey child;
        if (!key.Derive(child, step)) throw std::runtime_error("derivation failed");
        key = child;
    }
    return key;
}

// The records of a legacy wallet, written with the loader's own encodings
// into an in-memory database and taken out for db_load.
class LegacyRecords
{
public:
    LegacyRecords() { m_batch.WriteVersion(169900); }

    // Streams the fields in argument order with nothing between them. Record types are passed as
    // std::string because that form carries its length: "key" becomes the bytes 03 6b 65 79,
    // followed directly by the public key.
    template <typename... T>
    static std::string Ser(const T&... fields)
    {
        DataStream s;
        (s << ... << fields);
        // The explicit size keeps zero bytes inside the serialized data from cutting the text
        // short.
        return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    }

    // The public key is derived from the private one, so the two halves of the record always
    // match. Metadata goes into a separate record under the same public key, and only when given.
    void Key(const CKey& key, std::optional<wallet::CKeyMetadata> meta = std::nullopt)
    {
        const CPubKey pub{key.GetPubKey()};
        const CPrivKey priv{key.GetPrivKey()};
        Put(Ser(std::string{"key"}, pub), Ser(priv, wallet::PlainKeyChecksum(pub, priv)));
        if (meta) m_batch.WriteKeyMetadata(*meta, pub, true);
    }
    void CryptedKey(const wallet::CKeyingMaterial& master, const CKey& key)
    {
        const CPubKey pub{key.GetPubKey()};
        std::vector<unsigned char> crypted;
        wallet::CKeyMetadata meta{100};
        // The IV comes from the public key, which is part of the record, so a reader can recompute
        // it when decrypting.
        const uint256 iv_source{Hash(std::span{pub.data(), pub.size()})};
        if (!wallet::EncryptSecret(master, wallet::CKeyingMaterial{key.begin(), key.end()}, iv_source, crypted) ||
            !m_batch.WriteCryptedKey(pub, crypted, meta)) {
            throw std::runtime_error("cannot write an encrypted key");
        }
    }
    void MasterKey(const wallet::CMasterKey& mkey) { m_batch.WriteMasterKey(1, mkey); }
    // The seed with its "s" metadata and the keys m/0'/b'/i' below each count.
    CExtKey Seed(const CKey& seed, uint32_t external, uint32_t internal)
    {
        // This id ties the seed's metadata, the metadata of each derived key and the chain record
        // together.
        const CKeyID seed_id{seed.GetPubKey().GetID()};
        wallet::CKeyMetadata seed_meta{50};
        seed_meta.hd_keypath = "s";
        seed_meta.hd_seed_id = seed_id;
        Key(seed, seed_meta);
        CExtKey master;
        master.SetSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        // Branch 0 is external and branch 1 internal. Counts of 2 and 1 write m/0'/0'/0',
        // m/0'/0'/1' and m/0'/1'/0'; a count of zero skips its branch.
        for (const auto& [branch, count] : {std::pair{0U, external}, std::pair{1U, internal}}) {
            for (uint32_t i = 0; i < count; ++i) {
                const CExtKey child{DeriveHardened(master, {HARDENED | 0, HARDENED | branch, HARDENED | i})};
                wallet::CKeyMetadata meta{60};
                meta.hd_keypath = tinyformat::format("m/0'/%d'/%d'", branch, i);
                meta.hd_seed_id = seed_id;
                // The same path as hd_keypath, in numeric form. Both must stay in step with the
                // derivation above.
                meta.key_origin.path = {HARDENED | 0, HARDENED | branch, HARDENED | i};
                meta.has_key_origin = true;
                Key(child.key, meta);
            }
        }
        wallet::LegacyHDChain chain;
        // Indexes start at 0, so the count is also the next unused index: after keys 0 and 1 the
        // counter is 2.
        chain.external_counter = external;
        chain.internal_counter = internal;
        chain.seed_id = seed_id;
        Put(Ser(std::string{"hdchain"}), Ser(chain));
        return master;
    }
    // The script sits in the record's key, and the value is the single character byte 0x31, not
    // the number 1.
    void Watch(const CScript& script) { Put(Ser(std::string{"watchs"}, script), Ser(uint8_t{'1'})); }
    void RedeemScript(const CScript& script) { Put(Ser(std::string{"cscript"}, CScriptID{script}), Ser(script)); }
    void Entry(const CTxDestination& dest, const std::string& label, const std::string& purpose)
    {
        m_batch.WriteName(EncodeDestination(dest), label);
        m_batch.WritePurpose(EncodeDestination(dest), purpose);
    }
    // The first transaction gets time 1000 and position 0, and the stored next position becomes 1.
    // The time must be set before m_order is incremented, or it would run one ahead.
    void Tx(const CTransactionRef& tx, const wallet::TxState& state)
    {
        wallet::CWalletTx wtx{tx, state};
        wtx.nTimeReceived = 1000 + m_order;
        wtx.nOrderPos = m_order++;
        m_batch.WriteTx(wtx);
        m_batch.WriteOrderPosNext(m_order);
    }
    void BestBlock(const CBlockLocator& locator) { m_batch.WriteBestBlock(locator); }
    void Flags(uint64_t flags) { m_batch.WriteWalletFlags(flags); }

    // Copies the records and leaves the database as it was, so a test can add more and call this
    // again.
    Records Take() const
    {
        Records records;
        for (const auto& [k, v] : m_db.m_records) {
            records.emplace(std::string(reinterpret_cast<const char*>(k.data()), k.size()),
                            std::string(reinterpret_cast<const char*>(v.data()), v.size()));
        }
        return records;
    }

private:
    void Put(const std::string& k, const std::string& v)
    {
        // The parameter is a reference so that both calls view the same string. By value, begin
        // and end would point into two different temporaries.
        const auto bytes{[](const std::string& s) { return std::as_bytes(std::span{s.data(), s.size()}); }};
        m_db.m_records[SerializeData{bytes(k).begin(), bytes(k).end()}] =
            SerializeData{bytes(v).begin(), bytes(v).end()};
    }
    // Declared before m_batch, which is built from it and must be destroyed first.
    wallet::MockableDatabase m_db;
    wallet::WalletBatch m_batch{m_db};
    int64_t m_order{0};
};

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_LEGACY_WALLET_FIXTURE_H
