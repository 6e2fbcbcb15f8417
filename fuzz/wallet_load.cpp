// An arbitrary set of records, with keys made of the wallet's record types
// and arbitrary fields, written into a real SQLite wallet file and loaded
// into a fresh wallet. The load ends in a result, never a crash or an
// assertion, and a result that opens the wallet leaves every active manager
// among the wallet's managers.
//
// Input: records, each a selector byte (a record type by its index below, or
// the last index for a key taken whole), the rest of the key and the value,
// each a 4-byte little-endian length and its bytes.
#include <chainparams.h>
#include <key.h>
#include <streams.h>
#include <util/check.h>
#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <array>
#include <memory>
#include <string>

#include "fuzz.h"
#include "temp_dir.h"

using namespace wallet;

namespace {

namespace K = WalletRecordKeys;

const std::array<const std::string*, 31> RECORD_TYPES{
    &K::ACENTRY,       &K::ACTIVEEXTERNALSPK,     &K::ACTIVEINTERNALSPK,       &K::BESTBLOCK,
    &K::BESTBLOCK_NOMERKLE, &K::CRYPTED_KEY,      &K::CSCRIPT,                 &K::DEFAULTKEY,
    &K::DESTDATA,      &K::FLAGS,                 &K::HDCHAIN,                 &K::KEY,
    &K::KEYMETA,       &K::LOCKED_UTXO,           &K::MASTER_KEY,              &K::MINVERSION,
    &K::NAME,          &K::OLD_KEY,               &K::ORDERPOSNEXT,            &K::POOL,
    &K::PURPOSE,       &K::SETTINGS,              &K::TX,                      &K::VERSION,
    &K::WALLETDESCRIPTOR, &K::WALLETDESCRIPTORCACHE, &K::WALLETDESCRIPTORLHCACHE, &K::WALLETDESCRIPTORCKEY,
    &K::WALLETDESCRIPTORKEY, &K::WATCHMETA,       &K::WATCHS,
};

constexpr size_t MAX_RECORDS{400};

fs::path g_dir;

bool Opens(DBErrors result)
{
    return result == DBErrors::LOADED || result == DBErrors::RESCAN_REQUIRED || result == DBErrors::RECOVERABLE_ERROR;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    g_dir = FuzzTempDir("fuzz_wallet_load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (secp256k1_context_sign == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    std::vector<std::pair<std::string, std::string>> records;
    while (!in.empty() && records.size() < MAX_RECORDS) {
        const size_t sel{in.Integral<uint8_t>() % (RECORD_TYPES.size() + 1)};
        std::string key;
        if (sel < RECORD_TYPES.size()) {
            const std::string& type{*RECORD_TYPES[sel]};
            key = std::string(1, static_cast<char>(type.size())) + type;
        }
        key += in.String(1024);
        records.emplace_back(std::move(key), in.String(1 << 16));
    }

    const fs::path dir{g_dir / "w"};
    fs::remove_all(dir);
    fs::create_directories(dir);
    DatabaseOptions options;
    // What the file survives is the crash tests' business; here only speed.
    options.unsafe_sync = true;
    options.verify_integrity = false;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<SQLiteDatabase> db{MakeSQLiteDatabase(dir, options, status, error)};
    Assert(db);
    {
        auto batch{db->MakeBatch()};
        Assert(batch->TxnBegin());
        for (const auto& [key, value] : records) {
            if (key.empty()) continue;
            batch->WriteKey(DataStream{std::as_bytes(std::span{key})}, DataStream{std::as_bytes(std::span{value})});
        }
        Assert(batch->TxnCommit());
    }

    std::shared_ptr<CWallet> w(new CWallet(nullptr, "fuzz", std::move(db)), ReleaseWallet);
    w->m_key_pool_target = 2;
    std::vector<bilingual_str> warnings;
    const DBErrors result{w->PopulateWalletFromDB(error, warnings)};
    const int value{static_cast<int>(result)};
    Assert(value >= 0 && value <= static_cast<int>(DBErrors::WALLET_CORRUPTED));
    Assert(Opens(result) == error.original.empty());
    if (Opens(result)) {
        LOCK(w->m_wallet_mutex);
        for (const auto* map : {&w->m_external_spk_managers, &w->m_internal_spk_managers}) {
            for (const auto& [type, spkm] : *map) {
                const auto it{w->m_spk_managers.find(spkm->GetID())};
                Assert(it != w->m_spk_managers.end() && it->second.get() == spkm);
            }
        }
    }
    return 0;
}
