// The legacy key data of a wallet being migrated: which scripts the legacy
// rules own, what it can solve, key origins, the redeem-script size rule,
// the passphrase check, and the set-up of the manager by the wallet. The
// data is built through the manager's own load operations, over the fake
// wallet of the key-manager suites and the in-memory test database.
#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include "mockdb.h"
#include "spkm_fixture.h"
#include "sqlite_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

CKey MakeKey(unsigned char fill, bool compressed = true)
{
    std::vector<unsigned char> secret(32, fill);
    CKey key;
    key.Set(std::span{secret}, compressed);
    return key;
}

std::vector<unsigned char> Crypted(const CKeyingMaterial& master_key, const CKey& key)
{
    const CPubKey pubkey{key.GetPubKey()};
    std::vector<unsigned char> out;
    EXPECT_TRUE(EncryptSecret(master_key, CKeyingMaterial{key.begin(), key.end()},
                              Hash(std::span{pubkey.data(), pubkey.size()}), out));
    return out;
}

CScript P2PK(const CPubKey& key) { return GetScriptForRawPubKey(key); }
CScript P2PKH(const CPubKey& key) { return GetScriptForDestination(PKHash{key}); }
CScript P2WPKH(const CPubKey& key) { return GetScriptForDestination(WitnessV0KeyHash{key}); }
CScript P2SH(const CScript& script) { return GetScriptForDestination(ScriptHash{script}); }
CScript P2WSH(const CScript& script) { return GetScriptForDestination(WitnessV0ScriptHash{script}); }
CScript Multi(int required, const std::vector<CPubKey>& keys) { return GetScriptForMultisig(required, keys); }

// Sets of scripts compare in one order: two hashed sets of different salts
// cannot be compared directly.
std::vector<CScript> Sorted(const ScriptPubKeySet& scripts)
{
    std::vector<CScript> sorted(scripts.begin(), scripts.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

size_t CountRecords(const MockableDatabase& db, const std::string& type)
{
    const std::string prefix{TypePrefix(type)};
    return std::ranges::count_if(db.m_records, [&](const auto& record) {
        const auto& key{record.first};
        return key.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), key.begin(), [](char c, std::byte b) {
                   return static_cast<std::byte>(c) == b;
               });
    });
}

class LegacySpkmTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        m_storage.m_flags = 0;
        m_spkm = std::make_unique<LegacyDataSPKM>(m_storage);
    }

    MockableDatabase m_db;
    FakeStorage m_storage{m_db};
    std::unique_ptr<LegacyDataSPKM> m_spkm;

    // Held keys: compressed k and k2, uncompressed u; f is nobody's.
    const CKey m_k{MakeKey(1)}, m_k2{MakeKey(2)}, m_u{MakeKey(3, /*compressed=*/false)}, m_f{MakeKey(4)};
    const CPubKey k{m_k.GetPubKey()}, k2{m_k2.GetPubKey()}, u{m_u.GetPubKey()}, f{m_f.GetPubKey()};
};

} // namespace

// Every template in each context, with and without the scripts and keys
// the legacy rules look for. An INVALID result is told from NO by watching
// the script too: only NO turns into a watched (owned) script.
TEST_F(LegacySpkmTest, OwnershipByTemplateAndContext)
{
    const CScript ms_k{Multi(1, {k})};
    const CScript ms_kf{Multi(2, {k, f})};
    const CScript ms_u{Multi(1, {u})};
    const CScript taproot{CScript{} << OP_1 << std::vector<unsigned char>(32, 7)};
    struct Case {
        const char* name;
        CScript script;
        std::vector<CScript> redeem_scripts;
        bool watched;
        bool mine;
    };
    const std::vector<Case> cases{
        {"p2pk of a held key", P2PK(k), {}, false, true},
        {"p2pkh of a held key", P2PKH(k), {}, false, true},
        {"p2pkh of an uncompressed held key", P2PKH(u), {}, false, true},
        {"p2pkh of a foreign key", P2PKH(f), {}, false, false},
        {"p2pkh of a foreign key, watched", P2PKH(f), {}, true, true},
        {"bare multisig of a held key", ms_k, {}, false, false},
        {"bare multisig of a held key, watched", ms_k, {}, true, true},
        // A compressed key's P2WPKH script is learned when the key loads.
        {"p2wpkh of a held compressed key", P2WPKH(k), {}, false, true},
        {"p2sh-p2wpkh of a held compressed key", P2SH(P2WPKH(k)), {}, false, true},
        {"p2wpkh of an uncompressed key, not stored", P2WPKH(u), {}, false, false},
        {"p2wpkh of an uncompressed key, stored and watched", P2WPKH(u), {P2WPKH(u)}, true, false},
        {"p2sh-p2wpkh of an uncompressed key, watched", P2SH(P2WPKH(u)), {P2WPKH(u)}, true, false},
        {"p2sh multisig, all keys held", P2SH(Multi(2, {k, k2})), {Multi(2, {k, k2})}, false, true},
        {"p2sh multisig, one key foreign", P2SH(ms_kf), {ms_kf}, false, false},
        {"p2sh of an unknown script, watched", P2SH(ms_kf), {}, true, true},
        {"p2wsh whose script alone is stored", P2WSH(ms_k), {ms_k}, false, false},
        {"p2wsh imported with its script", P2WSH(ms_k), {ms_k, P2WSH(ms_k)}, false, true},
        {"p2sh-p2wsh multisig", P2SH(P2WSH(ms_k)), {ms_k, P2WSH(ms_k)}, false, true},
        {"p2wsh multisig with an uncompressed key, watched", P2WSH(ms_u), {ms_u, P2WSH(ms_u)}, true, false},
        {"p2wsh p2pk of an uncompressed key, watched", P2WSH(P2PK(u)), {P2PK(u), P2WSH(P2PK(u))}, true, false},
        {"p2sh inside p2sh, watched", P2SH(P2SH(ms_k)), {ms_k, P2SH(ms_k)}, true, false},
        {"p2sh inside p2wsh, watched", P2WSH(P2SH(ms_k)), {ms_k, P2SH(ms_k), P2WSH(P2SH(ms_k))}, true, false},
        {"p2wsh inside p2wsh, watched", P2WSH(P2WSH(ms_k)), {ms_k, P2WSH(ms_k), P2WSH(P2WSH(ms_k))}, true, false},
        {"p2wpkh inside p2wsh, watched", P2WSH(P2WPKH(k)), {P2WSH(P2WPKH(k))}, true, false},
        {"taproot", taproot, {}, false, false},
        {"taproot, watched", taproot, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyDataSPKM spkm{m_storage};
        ASSERT_TRUE(spkm.LoadKey(m_k, k));
        ASSERT_TRUE(spkm.LoadKey(m_k2, k2));
        ASSERT_TRUE(spkm.LoadKey(m_u, u));
        for (const CScript& script : c.redeem_scripts) {
            ASSERT_TRUE(spkm.LoadCScript(script));
        }
        if (c.watched) {
            ASSERT_TRUE(spkm.LoadWatchScript(c.script));
        }
        EXPECT_EQ(spkm.IsMine(c.script), c.mine);
        EXPECT_EQ(spkm.GetScriptPubKeys().contains(c.script), c.mine);
    }
}

// The owned set of single keys, plain and encrypted, and the watched
// scripts the legacy rules reject.
TEST_F(LegacySpkmTest, OwnedAndUnownedSets)
{
    EXPECT_TRUE(m_spkm->GetScriptPubKeys().empty());
    EXPECT_TRUE(m_spkm->CollectUnownedWatchScripts().empty());

    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));
    ASSERT_TRUE(m_spkm->LoadKey(m_u, u));
    // Watched and imported with its scripts, so the rules see the nesting.
    const CScript inner{Multi(1, {f})};
    const CScript nested{P2WSH(P2WSH(inner))};
    for (const CScript& script : {inner, P2WSH(inner), nested}) ASSERT_TRUE(m_spkm->LoadCScript(script));
    ASSERT_TRUE(m_spkm->LoadWatchScript(nested));
    ASSERT_TRUE(m_spkm->LoadWatchScript(P2PKH(f)));
    EXPECT_EQ(Sorted(m_spkm->GetScriptPubKeys()),
              Sorted(ScriptPubKeySet{P2PK(k), P2PKH(k), P2WPKH(k), P2SH(P2WPKH(k)), P2PK(u), P2PKH(u), P2PKH(f)}));
    EXPECT_EQ(Sorted(m_spkm->CollectUnownedWatchScripts()), Sorted(ScriptPubKeySet{nested}));

    // Encrypted keys answer the same through the encrypted map.
    const CKeyingMaterial master{RandomMasterKey()};
    m_storage.Encrypt(master);
    LegacyDataSPKM crypted{m_storage};
    ASSERT_TRUE(crypted.LoadCryptedKey(k, Crypted(master, m_k), true));
    EXPECT_EQ(Sorted(crypted.GetScriptPubKeys()), Sorted(ScriptPubKeySet{P2PK(k), P2PKH(k), P2WPKH(k), P2SH(P2WPKH(k))}));
    CKey out;
    EXPECT_TRUE(crypted.GetKey(k.GetID(), out));
    EXPECT_EQ(out, m_k);
    m_storage.Lock();
    EXPECT_FALSE(crypted.GetKey(k.GetID(), out));
    EXPECT_TRUE(crypted.IsMine(P2WPKH(k)));
}

TEST_F(LegacySpkmTest, CanProvide)
{
    const CScript ms_kf{Multi(2, {k, f})};
    const CScript ms_ff{Multi(1, {f, MakeKey(5).GetPubKey()})};
    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));
    ASSERT_TRUE(m_spkm->LoadCScript(ms_kf));
    ASSERT_TRUE(m_spkm->LoadCScript(ms_ff));
    struct Case {
        const char* name;
        CScript script;
        bool can_provide;
    };
    const std::vector<Case> cases{
        {"owned p2pkh", P2PKH(k), true},
        // Held redeem script: keys are not looked at.
        {"p2sh whose keys are all foreign", P2SH(ms_ff), true},
        // Not owned (not imported), but one of the keys is ours.
        {"p2wsh with one of our keys", P2WSH(ms_kf), true},
        {"p2wsh with no key of ours", P2WSH(ms_ff), false},
        {"unknown p2pkh", P2PKH(f), false},
        {"unknown p2sh", P2SH(Multi(1, {f})), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignatureData sigdata;
        EXPECT_EQ(m_spkm->CanProvide(c.script, sigdata), c.can_provide);
    }
}

TEST_F(LegacySpkmTest, KeyOriginAndSigningProvider)
{
    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));
    ASSERT_TRUE(m_spkm->LoadKey(m_k2, k2));
    ASSERT_TRUE(m_spkm->LoadCScript(Multi(1, {k})));
    KeyOriginInfo info;
    EXPECT_FALSE(m_spkm->GetKeyOrigin(k.GetID(), info));

    // Metadata without an origin: the key id's first bytes, path untouched.
    m_spkm->LoadKeyMeta(k.GetID(), CKeyMetadata{100});
    info.path = {7};
    ASSERT_TRUE(m_spkm->GetKeyOrigin(k.GetID(), info));
    EXPECT_TRUE(std::equal(info.fingerprint, info.fingerprint + 4, k.GetID().begin()));
    EXPECT_EQ(info.path, std::vector<uint32_t>{7});

    CKeyMetadata meta{100};
    meta.key_origin.fingerprint[0] = 0xde;
    meta.key_origin.fingerprint[3] = 0xef;
    meta.key_origin.path = {H | 0, 1};
    meta.has_key_origin = true;
    m_spkm->LoadKeyMeta(k2.GetID(), meta);
    ASSERT_TRUE(m_spkm->GetKeyOrigin(k2.GetID(), info));
    EXPECT_EQ(info, meta.key_origin);

    // The solving provider hands out no private key, even a plain one.
    const auto provider{m_spkm->GetSolvingProvider(P2PKH(k))};
    ASSERT_NE(provider, nullptr);
    CKey key;
    EXPECT_FALSE(provider->GetKey(k.GetID(), key));
    EXPECT_FALSE(provider->HaveKey(k.GetID()));
    CPubKey pubkey;
    EXPECT_TRUE(provider->GetPubKey(k.GetID(), pubkey));
    EXPECT_EQ(pubkey, k);
    EXPECT_TRUE(provider->HaveCScript(CScriptID{Multi(1, {k})}));
    EXPECT_TRUE(provider->GetKeyOrigin(k2.GetID(), info));
    EXPECT_TRUE(m_spkm->GetKey(k.GetID(), key));
}

TEST_F(LegacySpkmTest, RedeemScriptSizeLimit)
{
    testlib::LogCapture log;
    const auto script_of{[](size_t size) {
        CScript script;
        while (script.size() < size) script << OP_NOP;
        return script;
    }};
    const CScript at_limit{script_of(520)};
    const CScript over_limit{script_of(521)};
    EXPECT_TRUE(m_spkm->LoadCScript(at_limit));
    EXPECT_TRUE(m_spkm->HaveCScript(CScriptID{at_limit}));
    EXPECT_EQ(log.Take().find("Warning"), std::string::npos);

    EXPECT_TRUE(m_spkm->LoadCScript(over_limit));
    EXPECT_FALSE(m_spkm->HaveCScript(CScriptID{over_limit}));
    const std::string lines{log.Take()};
    EXPECT_NE(lines.find("[keyman] LoadCScript: Warning: This wallet contains a redeemScript of size 521 which exceeds "
                         "maximum size 520 thus can never be redeemed. Do not use address " +
                         EncodeDestination(ScriptHash{over_limit}) + "."),
              std::string::npos)
        << lines;
}

TEST_F(LegacySpkmTest, InactiveChainNeedsASeed)
{
    LegacyHDChain chain;
    EXPECT_FALSE(m_spkm->StoreInactiveHDChain(chain));
    chain.seed_id = k.GetID();
    EXPECT_TRUE(m_spkm->StoreInactiveHDChain(chain));
}

// The passphrase check over encrypted keys: one key decides when every key
// had its checksum; otherwise each key is decrypted once and stored again
// with its checksum.
TEST_F(LegacySpkmTest, CheckDecryptionKey)
{
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(RandomMasterKey()));

    const CKeyingMaterial master{RandomMasterKey()};
    const CKeyingMaterial other{RandomMasterKey()};
    std::vector<CKey> keys{MakeKey(10), MakeKey(11), MakeKey(12)};
    std::sort(keys.begin(), keys.end(),
              [](const CKey& a, const CKey& b) { return a.GetPubKey().GetID() < b.GetPubKey().GetID(); });

    struct Case {
        const char* name;
        bool checksums;
        // Master key each key was encrypted with, in key-id order.
        std::vector<const CKeyingMaterial*> encrypted_with;
        bool result;
        size_t rewritten;
        const char* throws;
    };
    const std::vector<Case> cases{
        {"all good, with checksums", true, {&master, &master, &master}, true, 0, nullptr},
        // The first key alone is checked.
        {"last bad, with checksums", true, {&master, &master, &other}, true, 0, nullptr},
        {"all good, without checksums", false, {&master, &master, &master}, true, 3, nullptr},
        {"first bad, without checksums", false, {&other, &master, &master}, false, 0, nullptr},
        {"last bad, without checksums", false, {&master, &master, &other}, false, 2,
         "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_db.m_records.clear();
        LegacyDataSPKM spkm{m_storage};
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_TRUE(spkm.LoadCryptedKey(keys[i].GetPubKey(), Crypted(*c.encrypted_with[i], keys[i]), c.checksums));
        }
        if (c.throws) {
            testlib::LogCapture log;
            try {
                spkm.CheckDecryptionKey(master);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.throws);
            }
            EXPECT_NE(log.Take().find("The wallet is probably corrupted: Some keys decrypt but not all."), std::string::npos);
        } else {
            EXPECT_EQ(spkm.CheckDecryptionKey(master), c.result);
        }
        EXPECT_EQ(CountRecords(m_db, WalletRecordKeys::CRYPTED_KEY), c.rewritten);
        EXPECT_EQ(CountRecords(m_db, WalletRecordKeys::KEYMETA), c.rewritten);
        if (c.result) {
            // Checked now: the next check decrypts one key and writes nothing.
            m_db.m_records.clear();
            EXPECT_TRUE(spkm.CheckDecryptionKey(master));
            EXPECT_TRUE(m_db.m_records.empty());
        }
    }
}

// A store of plain and encrypted keys at once is refused, never fatal.
TEST_F(LegacySpkmTest, MixedKeyStoreIsRefused)
{
    const CKeyingMaterial master{RandomMasterKey()};
    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));
    EXPECT_FALSE(m_spkm->LoadCryptedKey(k2, Crypted(master, m_k2), true));

    LegacyDataSPKM spkm{m_storage};
    ASSERT_TRUE(spkm.LoadCryptedKey(k2, Crypted(master, m_k2), true));
    ASSERT_TRUE(spkm.LoadKey(m_k, k));
    EXPECT_FALSE(spkm.CheckDecryptionKey(master));
    bilingual_str error;
    EXPECT_FALSE(spkm.MigrateToDescriptor(&error));
    EXPECT_NE(error.original.find("Error: The legacy wallet holds both plain and encrypted keys"), std::string::npos);
    EXPECT_TRUE(m_db.m_records.empty());
}

// The wallet sets the manager up once, only for a legacy wallet on the
// read-only or test backend, as the manager of the three legacy types.
TEST_F(LegacySpkmTest, WalletSetsUpOneManager)
{
    auto wallet{std::shared_ptr<CWallet>(new CWallet(nullptr, "legacy", std::make_unique<MockableDatabase>()),
                                         ReleaseWallet)};
    LOCK(wallet->m_wallet_mutex);
    LegacyDataSPKM* spkm{wallet->GetOrCreateLegacyDataSPKM()};
    ASSERT_NE(spkm, nullptr);
    EXPECT_EQ(wallet->GetOrCreateLegacyDataSPKM(), spkm);
    EXPECT_EQ(wallet->FindScriptPubKeyMan(spkm->GetID()), spkm);
    EXPECT_EQ(spkm->GetID().GetHex(), std::string(63, '0') + "1");
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        EXPECT_EQ(wallet->FindActiveScriptPubKeyMan(type, false), spkm);
        EXPECT_EQ(wallet->FindActiveScriptPubKeyMan(type, true), spkm);
    }
    EXPECT_EQ(wallet->m_spk_managers.size(), 1U);
    wallet->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
    EXPECT_EQ(wallet->FindLegacyDataSPKM(), nullptr);

    testlib::TempDir dir;
    auto sqlite{std::shared_ptr<CWallet>(new CWallet(nullptr, "sqlite", OpenWallet(dir.path())), ReleaseWallet)};
    LOCK(sqlite->m_wallet_mutex);
    EXPECT_EQ(sqlite->GetOrCreateLegacyDataSPKM(), nullptr);
    EXPECT_TRUE(sqlite->m_spk_managers.empty());
}
