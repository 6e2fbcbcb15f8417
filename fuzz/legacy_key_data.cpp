// Arbitrary legacy key data, loaded through the legacy manager's own load
// operations as a legacy wallet file's records would feed them: keys from a
// small pool (so that scripts and keys meet), scripts built from them or
// taken raw, metadata and HD chains. Then the ownership test over every
// candidate script, the passphrase check and the conversion. Nothing may
// assert, crash or hang; a conversion without a result names its reason,
// and a result places every owned script exactly once.
#include <chainparams.h>
#include <key.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/solver.h>
#include <util/check.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The in-memory test database, compiled into this target.
#include "wallet/mockdb.cpp"

#include "fuzz.h"

using namespace wallet;

namespace {

// Picks run over indices 0 to 5, so separate steps often land on the same key and a script can
// meet the key it names.
constexpr size_t POOL_SIZE{6};

std::vector<CKey> MakePool()
{
    std::vector<CKey> pool;
    for (size_t i = 0; i < POOL_SIZE; ++i) {
        // The secret is 32 copies of i + 1, so it is never zero and stays below the curve order:
        // every pool key is valid.
        std::vector<unsigned char> secret(32, static_cast<unsigned char>(i + 1));
        CKey key;
        // Indices 2 and 5 get uncompressed public keys, the other four compressed ones.
        key.Set(std::span{secret}, /*fCompressedIn=*/i % 3 != 2);
        pool.push_back(key);
    }
    return pool;
}

// One call adds at most one hash layer. Nesting comes from repeated calls, as cases 4 and 5 wrap a
// script returned by an earlier one.
CScript MakeScript(FuzzInput& in, const std::vector<CKey>& pool, const std::vector<CScript>& made)
{
    const auto pubkey{[&] { return pool[in.IntegralInRange<size_t>(0, POOL_SIZE - 1)].GetPubKey(); }};
    // With nothing made yet this draws no input and gives an empty script, so cases 4 and 5 then
    // commit to the hash of that.
    const auto earlier{[&] { return made.empty() ? CScript{} : made[in.IntegralInRange<size_t>(0, made.size() - 1)]; }};
    switch (in.IntegralInRange<int>(0, 7)) {
    case 0: return GetScriptForRawPubKey(pubkey());
    case 1: return GetScriptForDestination(PKHash{pubkey()});
    case 2: return GetScriptForDestination(WitnessV0KeyHash{pubkey()});
    case 3: {
        std::vector<CPubKey> keys(in.IntegralInRange<size_t>(1, 3));
        // Each slot is drawn on its own, so one key may fill several places of the multisig.
        for (CPubKey& key : keys) key = pubkey();
        // The threshold stays within the key count: three keys give 1-of-3 up to 3-of-3.
        return GetScriptForMultisig(in.IntegralInRange<int>(1, static_cast<int>(keys.size())), keys);
    }
    case 4: return GetScriptForDestination(ScriptHash{earlier()});
    case 5: return GetScriptForDestination(WitnessV0ScriptHash{earlier()});
    case 6: {
        const auto bytes{in.Bytes(40)};
        return CScript(bytes.begin(), bytes.end());
    }
    default: {
        // The larger request lets a raw script pass the 520 bytes that a P2SH redeem script may
        // have.
        const auto bytes{in.Bytes(600)};
        return CScript(bytes.begin(), bytes.end());
    }
    }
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
    // Covers a caller that skipped the initializer; deriving the pool's public keys needs the
    // signing context.
    if (secp256k1_context_sign == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    if (size > 4000) return 0;
    static const std::vector<CKey> pool{MakePool()};
    FuzzInput in{data, size};

    auto db{std::make_unique<MockableDatabase>()};
    // The wallet takes ownership of the database below. Moving the unique_ptr leaves the object in
    // place, so this pointer holds while the wallet lives.
    auto* mock{db.get()};
    std::shared_ptr<CWallet> w(new CWallet(nullptr, "fuzz", std::move(db)), ReleaseWallet);
    // Declared after the wallet pointer, so the lock is released before ReleaseWallet runs.
    LOCK(w->m_wallet_mutex);
    if (in.Bool()) w->InitWalletFlags(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    LegacyDataSPKM* spkm{w->GetOrCreateLegacyDataSPKM()};
    Assert(spkm);

    const auto key_id{[&] {
        // The default ID lets metadata and chains refer to a key outside the pool.
        return in.Bool() ? pool[in.IntegralInRange<size_t>(0, POOL_SIZE - 1)].GetPubKey().GetID() : CKeyID{};
    }};
    std::vector<CScript> made;
    for (int steps = 0; steps < 40 && !in.empty(); ++steps) {
        switch (in.IntegralInRange<int>(0, 7)) {
        case 0: {
            const CKey& key{pool[in.IntegralInRange<size_t>(0, POOL_SIZE - 1)]};
            spkm->LoadKey(key, key.GetPubKey());
            break;
        }
        case 1: {
            const CKey& key{pool[in.IntegralInRange<size_t>(0, POOL_SIZE - 1)]};
            const auto secret{in.Bytes(48)};
            // The public key is genuine but the ciphertext is arbitrary, so the two need not
            // belong together.
            spkm->LoadCryptedKey(key.GetPubKey(), {secret.begin(), secret.end()}, in.Bool());
            break;
        }
        case 2:
            // The script is built before it is appended, so it can wrap only older ones.
            made.push_back(MakeScript(in, pool, made));
            spkm->LoadCScript(made.back());
            break;
        case 3:
            made.push_back(MakeScript(in, pool, made));
            // Watched scripts join the same list, so a later script may wrap one that was loaded
            // only as watched.
            spkm->LoadWatchScript(made.back());
            break;
        case 4: {
            CKeyMetadata meta{in.Integral<int64_t>()};
            const char* const paths[]{"s", "m", "m/0'/0'/0'", "m/0'/1'/1'", ""};
            meta.hd_keypath = in.Pick(paths);
            meta.hd_seed_id = key_id();
            meta.has_key_origin = in.Bool();
            meta.key_origin.path = {in.Integral<uint32_t>()};
            // The ID is drawn separately from the seed ID, and no step requires its key to be
            // loaded.
            spkm->LoadKeyMeta(key_id(), meta);
            break;
        }
        case 5:
            if (!made.empty()) spkm->LoadScriptMeta(CScriptID{made[in.IntegralInRange<size_t>(0, made.size() - 1)]}, CKeyMetadata{in.Integral<int64_t>()});
            break;
        // Both 6 and 7 land here.
        default: {
            LegacyHDChain chain;
            chain.seed_id = key_id();
            chain.external_counter = in.IntegralInRange<uint32_t>(0, 3);
            chain.internal_counter = in.IntegralInRange<uint32_t>(0, 3);
            chain.version = in.Bool() ? 1 : 2;
            if (in.Bool()) {
                spkm->LoadHDChain(chain);
            } else {
                spkm->StoreInactiveHDChain(chain);
            }
            break;
        }
        }
    }

    const ScriptPubKeySet owned{spkm->GetScriptPubKeys()};
    for (const CScript& script : spkm->CollectCandidateScripts()) {
        SignatureData sigdata;
        const bool mine{spkm->IsMine(script)};
        // Two independent answers must agree: the enumerated set and the test of a single script.
        Assert(mine == owned.contains(script));
        if (mine) Assert(spkm->CanProvide(script, sigdata));
    }
    for (const CScript& script : spkm->CollectUnownedWatchScripts()) Assert(!owned.contains(script));
    try {
        // Parentheses matter: this is 32 bytes of value 7, while braces would give two bytes. The
        // result is ignored and only a runtime_error is tolerated.
        spkm->CheckDecryptionKey(CKeyingMaterial(32, 7));
    } catch (const std::runtime_error&) {
    }

    // A copy taken before the conversion, to show that a failed one left the stored records
    // untouched.
    const MockableData before{mock->m_records};
    bilingual_str error;
    const auto result{spkm->MigrateToDescriptor(&error)};
    if (!result) {
        Assert(!error.original.empty());
        Assert(mock->m_records == before);
        return 0;
    }
    // Every owned script once: in a new manager, a watch-only descriptor,
    // or a warning.
    std::vector<CScript> placed;
    for (const auto& desc_spkm : result->descriptor_managers) {
        for (const CScript& script : desc_spkm->GetScriptPubKeys()) placed.push_back(script);
    }
    for (const auto& [text, time] : result->watchonly_descriptors) {
        FlatSigningProvider keys;
        std::string parse_error;
        const auto descs{ParseDescriptor(text, keys, parse_error, /*require_checksum=*/true)};
        Assert(descs.size() == 1);
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Expansion gets no private keys, so the descriptor text alone must yield its scripts.
        Assert(descs[0]->Expand(0, EMPTY_PROVIDER, scripts, out));
        placed.insert(placed.end(), scripts.begin(), scripts.end());
    }
    // Sorting puts equal scripts side by side, which the duplicate check relies on.
    std::sort(placed.begin(), placed.end());
    Assert(std::adjacent_find(placed.begin(), placed.end()) == placed.end());
    // Each warning stands for one script left unplaced: with 5 owned and 4 placed, exactly 1
    // warning is due.
    Assert(placed.size() + result->warnings.size() == owned.size());
    // Without this, a foreign script could make up the count for a lost one.
    for (const CScript& script : placed) Assert(owned.contains(script));
    return 0;
}
