// Test-only wallets for the loader's tests: wallet files written through the
// wallet's own set-up (seeded, encrypted, blank, private keys disabled),
// records changed afterwards through the bare sqlite3 API, and a load of a
// file into a fresh wallet with the log it wrote.
#ifndef VELTRIX_TEST_WALLET_WALLET_LOAD_FIXTURE_H
#define VELTRIX_TEST_WALLET_WALLET_LOAD_FIXTURE_H

#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <random.h>
#include <streams.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <lib/hex.h>
#include <lib/logcapture.h>

#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wallettest {

inline std::shared_ptr<wallet::CWallet> MakeLoadWallet(const std::string& name,
                                                       std::unique_ptr<wallet::WalletDatabase> db,
                                                       interfaces::Chain* chain = nullptr)
{
    return std::shared_ptr<wallet::CWallet>(new wallet::CWallet(chain, name, std::move(db)), wallet::ReleaseWallet);
}

// The bytes of the fields serialized one after another.
template <typename... T>
std::string Ser(const T&... fields)
{
    DataStream s;
    (s << ... << fields);
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// A hash whose first byte is b and all others zero.
inline uint256 HashOf(unsigned char b)
{
    uint256 h;
    h.data()[0] = b;
    return h;
}

inline std::string SqlBlob(const std::string& bytes) { return "X'" + testlib::ToHex(bytes) + "'"; }

// Runs one statement on a closed wallet file.
inline void BareExec(const fs::path& file, const std::string& sql) { BareRows(file, sql); }

inline void BarePut(const fs::path& file, const std::string& key, const std::string& value)
{
    BareExec(file, "INSERT OR REPLACE INTO main VALUES (" + SqlBlob(key) + ", " + SqlBlob(value) + ")");
}

inline void BareErase(const fs::path& file, const std::string& key)
{
    BareExec(file, "DELETE FROM main WHERE key = " + SqlBlob(key));
}

inline std::string BareGet(const fs::path& file, const std::string& key)
{
    return BareValue(file, "SELECT value FROM main WHERE key = " + SqlBlob(key));
}

struct WalletKind {
    bool encrypted{false};
    bool blank{false};
    bool disable_private_keys{false};
    int64_t key_pool{20};
};

const SecureString LOAD_TEST_PASSPHRASE{"load test passphrase"};

// A wallet written as creation writes it: version, flags, and unless blank
// or without private keys the eight default managers from a fresh seed. An
// encrypted one gets its "mkey" record and encrypted keys through the record
// writers.
inline void WriteWallet(const fs::path& dir, const WalletKind& kind = {})
{
    using namespace wallet;
    auto w{MakeLoadWallet("w", OpenWallet(dir))};
    LOCK(w->m_wallet_mutex);
    w->m_key_pool_target = kind.key_pool;
    ASSERT_TRUE(w->GetDatabase().MakeBatch()->WriteKey(DataStream{Bytes(Ser(std::string{"version"}))},
                                                       DataStream{Bytes(Ser(int32_t{310001}))}));
    uint64_t flags{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED};
    if (kind.blank) flags |= WALLET_FLAG_BLANK;
    if (kind.disable_private_keys) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    w->InitWalletFlags(flags);
    if (kind.encrypted) {
        CKeyingMaterial key(32);
        GetStrongRandBytes(std::span{key});
        CMasterKey master_key;
        master_key.vchKeySalt.resize(8);
        GetRandBytes(std::span{master_key.vchKeySalt});
        // A slow clock keeps the count at its floor of 25000 rounds.
        ASSERT_TRUE(EncryptMasterKey(LOAD_TEST_PASSPHRASE, key, master_key,
                                     [t = std::chrono::nanoseconds{0}]() mutable { return t += std::chrono::seconds{10}; }));
        ASSERT_TRUE(WalletBatch(w->GetDatabase()).WriteMasterKey(1, master_key));
        w->LoadMasterKey(1, master_key);
        w->m_master_key_material = key;
    }
    if (!kind.blank && !kind.disable_private_keys) w->SetupDescriptorScriptPubKeyMans();
    w->m_master_key_material.clear();
}

struct Loaded {
    std::shared_ptr<wallet::CWallet> wallet;
    wallet::DBErrors result{wallet::DBErrors::LOADED};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    std::string log;

    std::vector<std::string> Warnings() const
    {
        std::vector<std::string> out;
        for (const auto& w : warnings) out.push_back(w.original);
        return out;
    }
};

inline Loaded LoadWalletFrom(std::unique_ptr<wallet::WalletDatabase> db, const std::string& name = "w",
                             int64_t key_pool = 20)
{
    Loaded loaded;
    loaded.wallet = MakeLoadWallet(name, std::move(db));
    loaded.wallet->m_key_pool_target = key_pool;
    testlib::LogCapture log;
    loaded.result = loaded.wallet->PopulateWalletFromDB(loaded.error, loaded.warnings);
    loaded.log = log.Take();
    return loaded;
}

inline Loaded LoadWalletDir(const fs::path& dir, const std::string& name = "w", int64_t key_pool = 20)
{
    return LoadWalletFrom(OpenWallet(dir), name, key_pool);
}

// One transaction of the wallet: an input from elsewhere, two outputs.
inline wallet::CWalletTx MakeWalletTx(const CScript& to, uint32_t salt, int64_t order_pos = 0)
{
    CMutableTransaction mtx;
    uint256 prev;
    prev.data()[0] = static_cast<unsigned char>(salt);
    prev.data()[1] = static_cast<unsigned char>(salt >> 8);
    prev.data()[2] = 1;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    mtx.vout.emplace_back(50000, to);
    mtx.vout.emplace_back(25000 + salt, CScript{} << OP_1);
    wallet::CWalletTx wtx{std::make_shared<const CTransaction>(std::move(mtx)), wallet::TxStateInactive{}};
    wtx.nOrderPos = order_pos;
    wtx.nTimeReceived = 1700000000 + salt;
    return wtx;
}

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_WALLET_LOAD_FIXTURE_H
