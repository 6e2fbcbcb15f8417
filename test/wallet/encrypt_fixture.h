// Test-only helpers for encrypted wallets: seeded wallets on real files, the
// key and master-key records of a closed file read with the bare sqlite3
// API, and a scan of a wallet directory's bytes for secrets.
#ifndef VELTRIX_TEST_WALLET_ENCRYPT_FIXTURE_H
#define VELTRIX_TEST_WALLET_ENCRYPT_FIXTURE_H

#include <wallet/crypter.h>
#include <wallet/wallet.h>

#include <key.h>
#include <pubkey.h>
#include <streams.h>
#include <util/strencodings.h>

#include <lib/tempdir.h>

#include "mockdb.h"
#include "sqlite_files.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wallettest {

inline std::shared_ptr<wallet::CWallet> MakeWallet(const std::string& name, std::unique_ptr<wallet::WalletDatabase> db,
                                                   interfaces::Chain* chain = nullptr)
{
    return std::shared_ptr<wallet::CWallet>(new wallet::CWallet(chain, name, std::move(db)), wallet::ReleaseWallet);
}

// The eight default managers from a fresh seed, their keys plain.
inline void SeedWallet(wallet::CWallet& w, int64_t key_pool = 5, uint64_t extra_flags = 0)
{
    LOCK(w.m_wallet_mutex);
    w.m_key_pool_target = key_pool;
    w.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED | extra_flags);
    if (!(extra_flags & wallet::WALLET_FLAG_BLANK)) w.SetupDescriptorScriptPubKeyMans();
}

inline std::string AsText(std::span<const unsigned char> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline std::string AsText(const CKey& key) { return {reinterpret_cast<const char*>(key.begin()), key.size()}; }

// The private keys every manager can use now (decrypted when unlocked).
inline std::vector<CKey> ManagerKeys(wallet::CWallet& w)
{
    std::vector<CKey> keys;
    LOCK(w.m_wallet_mutex);
    for (const auto& [_, spkm] : w.m_spk_managers) {
        auto* desc{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm.get())};
        LOCK(desc->m_desc_mutex);
        for (const auto& [_, key] : desc->GetKeys()) keys.push_back(key);
    }
    return keys;
}

// A name for each secret: the 32 bytes and the DER form of every key.
inline void AddKeySecrets(std::map<std::string, std::string>& secrets, const std::vector<CKey>& keys, const std::string& tag)
{
    for (const CKey& key : keys) {
        const std::string hex{HexStr(key.GetPubKey())};
        secrets[tag + " key " + hex] = AsText(key);
        const CPrivKey der{key.GetPrivKey()};
        secrets[tag + " DER " + hex] = AsText(std::span{der.data(), der.size()});
    }
}

// The names of the secrets found in any file of the directory.
inline std::vector<std::string> FindSecrets(const fs::path& dir, const std::map<std::string, std::string>& secrets)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes{testlib::ReadText(entry.path())};
        for (const auto& [name, secret] : secrets) {
            if (bytes.find(secret) != std::string::npos) found.push_back(fs::PathToUtf8(entry.path().filename()) + ": " + name);
        }
    }
    return found;
}

// The key records of a closed file.
struct RawKeys {
    std::map<unsigned int, wallet::CMasterKey> master_keys;
    // Per public key: the DER private key.
    std::multimap<CPubKey, std::vector<unsigned char>> plain;
    // Per public key: the encrypted secret.
    std::multimap<CPubKey, std::vector<unsigned char>> crypted;
};

inline RawKeys ReadRawKeys(const fs::path& file)
{
    RawKeys raw;
    for (const auto& [key, value] : BareRecords(file)) {
        DataStream ks{Bytes(key)};
        DataStream vs{Bytes(value)};
        std::string type;
        ks >> type;
        if (type == "mkey") {
            unsigned int id;
            ks >> id;
            vs >> raw.master_keys[id];
        } else if (type == "walletdescriptorkey" || type == "walletdescriptorckey") {
            uint256 desc_id;
            CPubKey pubkey;
            std::vector<unsigned char> secret;
            ks >> desc_id >> pubkey;
            vs >> secret;
            (type == "walletdescriptorkey" ? raw.plain : raw.crypted).emplace(pubkey, secret);
        }
    }
    return raw;
}

// The master key the passphrase opens from the file's only record; empty
// when it opens none.
inline wallet::CKeyingMaterial OpenMasterKey(const RawKeys& raw, const std::string& passphrase)
{
    wallet::CKeyingMaterial key;
    if (raw.master_keys.size() != 1) return {};
    if (!wallet::DecryptMasterKey(SecureString{passphrase.begin(), passphrase.end()}, raw.master_keys.begin()->second, key)) return {};
    // A wrong passphrase passes the padding check about once in 256 tries,
    // giving 47 bytes; a master key is always 32.
    if (key.size() != 32) return {};
    return key;
}

// Every encrypted key of the file decrypted with the master key; empty when
// any fails.
inline std::vector<CKey> DecryptAll(const RawKeys& raw, const wallet::CKeyingMaterial& master_key)
{
    std::vector<CKey> keys;
    for (const auto& [pubkey, secret] : raw.crypted) {
        CKey key;
        if (!wallet::DecryptKey(master_key, secret, pubkey, key)) return {};
        keys.push_back(key);
    }
    return keys;
}

inline SecureString Pass(const std::string& text) { return SecureString{text.begin(), text.end()}; }

// A wallet loaded afresh from the database.
inline std::shared_ptr<wallet::CWallet> Reload(std::unique_ptr<wallet::WalletDatabase> db,
                                               wallet::DBErrors expected = wallet::DBErrors::LOADED)
{
    auto w{MakeWallet("w", std::move(db))};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_EQ(w->PopulateWalletFromDB(error, warnings), expected) << error.original;
    return w;
}

inline std::shared_ptr<wallet::CWallet> Reload(const fs::path& dir) { return Reload(OpenWallet(dir)); }

// The records of a closed file, for the test database.
inline wallet::MockableData AsMockData(const std::map<std::string, std::string>& records)
{
    wallet::MockableData data;
    for (const auto& [k, v] : records) {
        const auto key{Bytes(k)};
        const auto value{Bytes(v)};
        data.emplace(SerializeData(key.begin(), key.end()), SerializeData(value.begin(), value.end()));
    }
    return data;
}

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_ENCRYPT_FIXTURE_H
