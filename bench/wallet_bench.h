// Wallet files for the wallet rows: the BIP32 test vector 1 master key on
// regtest, an SQLite wallet opened without waiting for the disk, and a new
// wallet's eight default managers from that key in one transaction.
#ifndef VELTRIX_BENCH_WALLET_BENCH_H
#define VELTRIX_BENCH_WALLET_BENCH_H

#include <chainparams.h>
#include <key.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <memory>
#include <vector>

namespace benchutil {

inline CExtKey WalletMasterKey()
{
    SelectParams(ChainType::REGTEST);
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    const std::vector<unsigned char> seed{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                          0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    CExtKey master;
    master.SetSeed(std::as_bytes(std::span{seed}));
    return master;
}

inline std::unique_ptr<wallet::SQLiteDatabase> OpenBenchWallet(const fs::path& dir)
{
    wallet::DatabaseOptions options;
    options.unsafe_sync = true;
    options.verify_integrity = false;
    wallet::DatabaseStatus status;
    bilingual_str error;
    return wallet::MakeSQLiteDatabase(dir, options, status, error);
}

// chain, when given, must outlive the wallet.
inline std::shared_ptr<wallet::CWallet> SetUpBenchWallet(const fs::path& dir, const CExtKey& master, int64_t key_pool,
                                                         interfaces::Chain* chain = nullptr)
{
    using namespace wallet;
    std::shared_ptr<CWallet> w(new CWallet(chain, "bench", OpenBenchWallet(dir)), ReleaseWallet);
    LOCK(w->m_wallet_mutex);
    w->m_key_pool_target = key_pool;
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    const bool ok{RunWithinTxn(w->GetDatabase(), "setup descriptors", [&](WalletBatch& batch) {
        w->SetupDescriptorsFromMasterKey(batch, master);
        return true;
    })};
    return ok ? w : nullptr;
}

// A payment of value to script from made-up outpoint number i (tag keeps
// the outpoints of different rows apart).
inline CTransactionRef MadeUpPayment(int i, unsigned char tag, CAmount value, const CScript& script)
{
    uint256 prev;
    prev.data()[0] = static_cast<unsigned char>(i);
    prev.data()[1] = static_cast<unsigned char>(i >> 8);
    prev.data()[2] = tag;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    mtx.vout.emplace_back(value, script);
    return std::make_shared<const CTransaction>(std::move(mtx));
}

// The first bech32 receiving script of the wallet's active manager.
inline CScript FirstReceiveScript(wallet::CWallet& w)
{
    using namespace wallet;
    LOCK(w.m_wallet_mutex);
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w.FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
    if (!spkm) return {};
    const WalletDescriptor desc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
    std::vector<CScript> scripts;
    FlatSigningProvider keys;
    if (!desc.descriptor->ExpandFromCache(0, desc.cache, scripts, keys)) return {};
    return scripts.at(0);
}

} // namespace benchutil

#endif // VELTRIX_BENCH_WALLET_BENCH_H
