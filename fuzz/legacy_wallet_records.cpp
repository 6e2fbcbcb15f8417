// Arbitrary records of a legacy wallet file, loaded through the record
// loader into a wallet on the read-only or the test backend: keys of a small
// pool (whole records of them, with or without checksums, so that loading
// gets past the public key) mixed with raw bytes. Then the ownership test
// over every candidate script and the conversion on the in-memory batch.
// Nothing may assert, crash or hang.
#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <script/script.h>
#include <script/sign.h>
#include <streams.h>
#include <util/check.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <memory>
#include <string>
#include <vector>

// The in-memory test database, compiled into this target.
#include "wallet/mockdb.cpp"

#include "fuzz.h"

using namespace wallet;

namespace {

constexpr size_t POOL_SIZE{4};

std::vector<CKey> MakePool()
{
    std::vector<CKey> pool;
    for (size_t i = 0; i < POOL_SIZE; ++i) {
        std::vector<unsigned char> secret(32, static_cast<unsigned char>(i + 1));
        CKey key;
        key.Set(std::span{secret}, /*fCompressedIn=*/i != 3);
        pool.push_back(key);
    }
    return pool;
}

template <typename... T>
SerializeData Ser(const T&... fields)
{
    DataStream s;
    (s << ... << fields);
    return SerializeData{s.begin(), s.end()};
}

void Append(SerializeData& to, const std::vector<uint8_t>& bytes)
{
    for (const uint8_t b : bytes) to.push_back(std::byte{b});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (secp256k1_context_sign == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size > 6000) return 0;
    static const std::vector<CKey> pool{MakePool()};
    FuzzInput in{data, size};
    const char* const types[]{"key",   "ckey",       "cscript", "keymeta", "watchs", "watchmeta", "defaultkey",
                              "wkey",  "hdchain",    "mkey",    "version", "flags",  "pool",      "name",
                              "purpose", "tx",       "walletdescriptor"};

    std::map<SerializeData, SerializeData> records;
    for (int steps = 0; steps < 24 && !in.empty(); ++steps) {
        const std::string type{in.Pick(types)};
        const CKey& key{pool[in.IntegralInRange<size_t>(0, POOL_SIZE - 1)]};
        SerializeData k{Ser(type)};
        SerializeData v;
        switch (in.IntegralInRange<int>(0, 3)) {
        case 0: {
            // A whole plain or encrypted key record of a pool key.
            const CPrivKey priv{key.GetPrivKey()};
            k = Ser(type, key.GetPubKey());
            v = in.Bool() ? Ser(priv) : Ser(priv, PlainKeyChecksum(key.GetPubKey(), priv));
            break;
        }
        case 1:
            k = Ser(type, key.GetPubKey());
            Append(v, in.Bytes(200));
            break;
        case 2:
            Append(k, in.Bytes(80));
            Append(v, in.Bytes(200));
            break;
        default: {
            const CScript script{GetScriptForDestination(PKHash{key.GetPubKey()})};
            k = Ser(type, script);
            Append(v, in.Bytes(80));
            break;
        }
        }
        records[std::move(k)] = std::move(v);
    }

    std::unique_ptr<WalletDatabase> db;
    MockableDatabase* mock{nullptr};
    if (in.Bool()) {
        auto ro{std::make_unique<BerkeleyRODatabase>(fs::path{"fuzz.dat"}, /*open=*/false)};
        for (auto& [k, v] : records) ro->m_records.emplace(k, v);
        db = std::move(ro);
    } else {
        auto m{std::make_unique<MockableDatabase>(MockableData{records.begin(), records.end()})};
        mock = m.get();
        db = std::move(m);
    }
    std::shared_ptr<CWallet> w(new CWallet(nullptr, "fuzz", std::move(db)), ReleaseWallet);
    LOCK(w->m_wallet_mutex);
    WalletBatch{w->GetDatabase()}.LoadAllRecords(w.get());

    LegacyDataSPKM* spkm{w->FindLegacyDataSPKM()};
    if (!spkm) return 0;
    const ScriptPubKeySet owned{spkm->GetScriptPubKeys()};
    for (const CScript& script : spkm->CollectCandidateScripts()) {
        SignatureData sigdata;
        const bool mine{spkm->IsMine(script)};
        Assert(mine == owned.contains(script));
        if (mine) Assert(spkm->CanProvide(script, sigdata));
    }
    // The conversion writes through a batch: only the test backend takes it.
    if (!mock) return 0;
    const MockableData before{mock->m_records};
    bilingual_str error;
    if (!spkm->MigrateToDescriptor(&error)) Assert(mock->m_records == before);
    return 0;
}
