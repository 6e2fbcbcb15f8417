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

// Loads keys, scripts and metadata straight into LegacyDataSPKM and checks what it owns, what it
// can solve, how it tests a passphrase and what it turns into on migration. LegacySpkmTest gives
// each test a database, a storage on top of it and an empty manager; table tests make a new
// manager per case on that same storage. Loading comes first, then queries or MigrateToDescriptor.
// LegacyConversionTest adds HD seeds with derived keys, and Managers and Expand turn the results
// into text and scripts to compare. Flags, encryption state and records live in the shared storage
// and database, so a table that changes them resets them between cases.
CKey MakeKey(unsigned char fill, bool compressed = true)
{
    std::vector<unsigned char> secret(32, fill);
    CKey key;
    key.Set(std::span{secret}, compressed);
    return key;
}

CScript P2PK(const CPubKey& key) { return GetScriptForRawPubKey(key); }
CScript P2PKH(const CPubKey& key) { return GetScriptForDestination(PKHash{key}); }
CScript P2WPKH(const CPubKey& key) { return GetScriptForDestination(WitnessV0KeyHash{key}); }
// The result holds just a hash of the inner script. A manager can look inside P2SH(x) or P2WSH(x)
// only once x itself has been loaded, so the cases below list the inner scripts separately.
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

// Counts records by the serialized type at the start of their key. The tests rely on TypePrefix
// keeping WALLETDESCRIPTOR apart from WALLETDESCRIPTORKEY, whose names begin alike.
size_t CountRecords(const MockableDatabase& db, const std::string& type)
{
    const std::string prefix{TypePrefix(type)};
    return std::ranges::count_if(db.m_records, [&](const auto& record) {
        const auto& key{record.first};
        // The size check comes first, because std::equal reads as many bytes of the key as the
        // prefix has.
        return key.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), key.begin(), [](char c, std::byte b) {
                   return static_cast<std::byte>(c) == b;
               });
    });
}

// Member order matters: the storage is built on the database and the manager on the storage, so
// they are declared in that order and destroyed in reverse.
class LegacySpkmTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        // No flags means a wallet with private keys enabled, the starting point for tests that do
        // not set flags themselves.
        m_storage.m_flags = 0;
        m_spkm = std::make_unique<LegacyDataSPKM>(m_storage);
    }

    MockableDatabase m_db;
    FakeStorage m_storage{m_db};
    std::unique_ptr<LegacyDataSPKM> m_spkm;

    // Held keys: compressed k and k2, uncompressed u; f is nobody's.
    const CKey m_k{MakeKey(1)}, m_k2{MakeKey(2)}, m_u{MakeKey(3, /*compressed=*/false)}, m_f{MakeKey(4)};
    // Members are initialized in the order they are declared, so the public keys must stay below
    // the private keys they are computed from.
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
    // A version-1 witness program of 32 bytes. The legacy rules have no template for it, so it is
    // owned only through watching.
    const CScript taproot{CScript{} << OP_1 << std::vector<unsigned char>(32, 7)};
    // The redeem_scripts are loaded before the script is watched. The mine value is the answer
    // expected of both IsMine and GetScriptPubKeys.
    struct Case {
        const char* name;
        CScript script;
        std::vector<CScript> redeem_scripts;
        bool watched;
        bool mine;
    };
    // For P2SH(P2WSH(ms_k)) the rules find P2WSH(ms_k) by its hash, then ms_k by its hash, then
    // need every key of it. Storing ms_k alone is not enough for P2WSH(ms_k): the witness script
    // must be stored as well. Rows that are watched and still not owned show INVALID: an
    // uncompressed key under a witness program or a forbidden nesting. The P2WPKH row inside P2WSH
    // lists no inner script, since loading k already taught it.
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
        // A new manager for each row, or scripts and watches from earlier rows would change the
        // answer.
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
        // Ownership is worked out in two ways, by judging one script and by listing the whole set.
        // The two must agree, since migration has to account for the same scripts that the rules
        // accept.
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
    // P2WSH within P2WSH is a nesting the rules reject, so watching it does not make it owned.
    const CScript nested{P2WSH(P2WSH(inner))};
    for (const CScript& script : {inner, P2WSH(inner), nested}) ASSERT_TRUE(m_spkm->LoadCScript(script));
    ASSERT_TRUE(m_spkm->LoadWatchScript(nested));
    ASSERT_TRUE(m_spkm->LoadWatchScript(P2PKH(f)));
    // Seven scripts: four for the compressed k, two for u, which has no witness forms, and the
    // watched P2PKH(f). The nested script is watched as well but must be missing.
    EXPECT_EQ(Sorted(m_spkm->GetScriptPubKeys()),
              Sorted(ScriptPubKeySet{P2PK(k), P2PKH(k), P2WPKH(k), P2SH(P2WPKH(k)), P2PK(u), P2PKH(u), P2PKH(f)}));
    EXPECT_EQ(Sorted(m_spkm->CollectUnownedWatchScripts()), Sorted(ScriptPubKeySet{nested}));

    // Encrypted keys answer the same through the encrypted map.
    const CKeyingMaterial master{RandomMasterKey()};
    m_storage.Encrypt(master);
    // A separate manager, because m_spkm already holds plain keys and would refuse an encrypted
    // one.
    LegacyDataSPKM crypted{m_storage};
    ASSERT_TRUE(crypted.LoadCryptedKey(k, Crypted(master, m_k), true));
    EXPECT_EQ(Sorted(crypted.GetScriptPubKeys()), Sorted(ScriptPubKeySet{P2PK(k), P2PKH(k), P2WPKH(k), P2SH(P2WPKH(k))}));
    CKey out;
    EXPECT_TRUE(crypted.GetKey(k.GetID(), out));
    EXPECT_EQ(out, m_k);
    // Locking takes away the private key but not ownership, which the public key alone decides.
    m_storage.Lock();
    EXPECT_FALSE(crypted.GetKey(k.GetID(), out));
    EXPECT_TRUE(crypted.IsMine(P2WPKH(k)));
}

TEST_F(LegacySpkmTest, CanProvide)
{
    const CScript ms_kf{Multi(2, {k, f})};
    // Neither key is held. The same script answers differently by its wrapper below: yes under
    // P2SH, where holding the redeem script is enough, and no under P2WSH.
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
        // Passed by reference, so each query gets a fresh one and nothing carries over from the
        // row before.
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
    // With no metadata loaded for the key there is no origin to give.
    EXPECT_FALSE(m_spkm->GetKeyOrigin(k.GetID(), info));

    // Metadata without an origin: the key id's first bytes, path untouched.
    m_spkm->LoadKeyMeta(k.GetID(), CKeyMetadata{100});
    // A marker value: it must still be there after the call, which shows that metadata without an
    // origin sets the fingerprint and nothing else.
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
    // The whole origin is replaced this time, so the marker path 7 from above must be gone.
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
    // The manager itself still gives out the key, so the refusals above come from the provider and
    // not from a missing key.
    EXPECT_TRUE(m_spkm->GetKey(k.GetID(), key));
}

TEST_F(LegacySpkmTest, RedeemScriptSizeLimit)
{
    testlib::LogCapture log;
    // OP_NOP takes one byte, so the loop reaches the requested size exactly.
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

    // An oversized script is reported as loaded although it is dropped, so such a record does not
    // fail the load of a wallet. HaveCScript is what shows the difference.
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
    // A default chain has no seed id, and inactive chains are looked up by theirs, so it is
    // refused.
    EXPECT_FALSE(m_spkm->StoreInactiveHDChain(chain));
    chain.seed_id = k.GetID();
    EXPECT_TRUE(m_spkm->StoreInactiveHDChain(chain));
}

TEST_F(LegacySpkmTest, DeleteRecordsErasesOnlyLegacyTypes)
{
    // The "x" after the type stands in for the rest of the key. Deletion goes by the type prefix,
    // so the remainder need not parse.
    const auto record{[](const std::string& type) {
        const std::string key{TypePrefix(type) + "x"};
        const auto bytes{Bytes(key)};
        return SerializeData{bytes.begin(), bytes.end()};
    }};
    const std::vector<std::string> legacy{"ckey", "cscript", "defaultkey", "hdchain", "keymeta",
                                          "key",  "wkey",    "pool",       "watchmeta", "watchs"};
    for (const std::string& type : legacy) m_db.m_records[record(type)] = {};
    // These five must survive. The name "keys" starts with the legacy type "key", so it would be
    // lost if types were matched by their letters alone.
    for (const char* type : {"name", "tx", "keys", "mkey", "walletdescriptorkey"}) m_db.m_records[record(type)] = {};
    // Loaded to show afterwards that deleting the records does not empty the manager in memory.
    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));

    WalletBatch batch{m_db};
    EXPECT_TRUE(m_spkm->DeleteRecords(batch));
    EXPECT_EQ(m_db.m_records.size(), 5U);
    for (const std::string& type : legacy) EXPECT_FALSE(m_db.m_records.contains(record(type))) << type;
    // Memory is left alone.
    EXPECT_TRUE(m_spkm->IsMine(P2PKH(k)));
}

// The passphrase check over encrypted keys: one key decides when every key
// had its checksum; otherwise each key is decrypted once and stored again
// with its checksum.
TEST_F(LegacySpkmTest, CheckDecryptionKey)
{
    // With no encrypted keys there is nothing to contradict the passphrase, so any master key
    // passes.
    EXPECT_TRUE(m_spkm->CheckDecryptionKey(RandomMasterKey()));

    const CKeyingMaterial master{RandomMasterKey()};
    const CKeyingMaterial other{RandomMasterKey()};
    std::vector<CKey> keys{MakeKey(10), MakeKey(11), MakeKey(12)};
    // The check goes through the encrypted keys in key-id order. Sorting the test keys the same
    // way gives "first" and "last" in the table their meaning.
    std::sort(keys.begin(), keys.end(),
              [](const CKey& a, const CKey& b) { return a.GetPubKey().GetID() < b.GetPubKey().GetID(); });

    // The result is compared only in rows where throws is null. The rewritten count is checked in
    // each row, also after an exception.
    struct Case {
        const char* name;
        bool checksums;
        // Master key each key was encrypted with, in key-id order.
        std::vector<const CKeyingMaterial*> encrypted_with;
        bool result;
        size_t rewritten;
        const char* throws;
    };
    // Without checksums the walk stops at the first key that fails. With the bad key first,
    // nothing has decrypted yet, so this is just a wrong passphrase: false and no writes. With the
    // bad key last, two keys have decrypted and been written again, so the mixture is reported by
    // an exception and two rewritten records remain.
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
        // The database is shared by the rows, and the counts below must cover this row alone.
        m_db.m_records.clear();
        LegacyDataSPKM spkm{m_storage};
        for (size_t i = 0; i < keys.size(); ++i) {
            // The last argument says whether the record came with its checksum. One key loaded
            // with false is enough to make the check go through the keys one by one.
            ASSERT_TRUE(spkm.LoadCryptedKey(keys[i].GetPubKey(), Crypted(*c.encrypted_with[i], keys[i]), c.checksums));
        }
        if (c.throws) {
            testlib::LogCapture log;
            // Caught by hand and not with EXPECT_THROW, so that the message can be compared too.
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
        // A rewritten key stores its metadata along with the encrypted key, so both counts move
        // together.
        EXPECT_EQ(CountRecords(m_db, WalletRecordKeys::KEYMETA), c.rewritten);
        if (c.result) {
            // Checked now: the next check decrypts one key and writes nothing.
            m_db.m_records.clear();
            EXPECT_TRUE(spkm.CheckDecryptionKey(master));
            EXPECT_TRUE(m_db.m_records.empty());
        }
    }
}

// The wallet's migration entry: the manager's descriptors, or the wallet's
// own text when it produces none.
TEST_F(LegacySpkmTest, WalletDescriptorsForLegacyData)
{
    // No chain is attached: neither loading keys nor producing descriptors needs one here.
    const auto legacy_wallet{[] {
        return std::shared_ptr<CWallet>(new CWallet(nullptr, "legacy", std::make_unique<MockableDatabase>()),
                                        ReleaseWallet);
    }};
    auto plain{legacy_wallet()};
    LOCK(plain->m_wallet_mutex);
    ASSERT_TRUE(plain->GetOrCreateLegacyDataSPKM()->LoadKey(m_k, k));
    bilingual_str error;
    const auto data{plain->GetDescriptorsForLegacy(error)};
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->descriptor_managers.empty());
    EXPECT_TRUE(error.original.empty());

    auto mixed{legacy_wallet()};
    LOCK(mixed->m_wallet_mutex);
    // The encrypted key has to go in first. A manager that already holds a plain key refuses an
    // encrypted one, while the other order is accepted, and that is how this wallet gets its mixed
    // store.
    LegacyDataSPKM* spkm{mixed->GetOrCreateLegacyDataSPKM()};
    ASSERT_TRUE(spkm->LoadCryptedKey(k2, Crypted(RandomMasterKey(), m_k2), true));
    ASSERT_TRUE(spkm->LoadKey(m_k, k));
    EXPECT_FALSE(mixed->GetDescriptorsForLegacy(error));
    EXPECT_EQ(error.original, "Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the "
                              "wallet's passphrase if it is encrypted.");
}

// A store of plain and encrypted keys at once is refused, never fatal.
TEST_F(LegacySpkmTest, MixedKeyStoreIsRefused)
{
    const CKeyingMaterial master{RandomMasterKey()};
    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));
    // Plain first: the mixture is caught at load time.
    EXPECT_FALSE(m_spkm->LoadCryptedKey(k2, Crypted(master, m_k2), true));

    LegacyDataSPKM spkm{m_storage};
    ASSERT_TRUE(spkm.LoadCryptedKey(k2, Crypted(master, m_k2), true));
    // Encrypted first: this load succeeds, so the mixture has to be caught later, by the
    // passphrase check and by the migration, both with an ordinary failure.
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
    // A second call must return the existing manager; a new one would lose keys loaded into the
    // first.
    EXPECT_EQ(wallet->GetOrCreateLegacyDataSPKM(), spkm);
    EXPECT_EQ(wallet->FindScriptPubKeyMan(spkm->GetID()), spkm);
    // The id is the number one written as 64 hex digits, a fixed value that does not depend on the
    // keys.
    EXPECT_EQ(spkm->GetID().GetHex(), std::string(63, '0') + "1");
    // Three types, each external and internal, make six active entries that share one manager. The
    // size of one below shows that it is registered once.
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        EXPECT_EQ(wallet->FindActiveScriptPubKeyMan(type, false), spkm);
        EXPECT_EQ(wallet->FindActiveScriptPubKeyMan(type, true), spkm);
    }
    EXPECT_EQ(wallet->m_spk_managers.size(), 1U);
    wallet->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
    // Setting the descriptor flag alone hides the manager from this lookup; nothing has been
    // removed from the wallet.
    EXPECT_EQ(wallet->FindLegacyDataSPKM(), nullptr);

    testlib::TempDir dir;
    auto sqlite{std::shared_ptr<CWallet>(new CWallet(nullptr, "sqlite", OpenWallet(dir.path())), ReleaseWallet)};
    LOCK(sqlite->m_wallet_mutex);
    EXPECT_EQ(sqlite->GetOrCreateLegacyDataSPKM(), nullptr);
    EXPECT_TRUE(sqlite->m_spk_managers.empty());
}

// --- conversion to descriptors -----------------------------------------------

namespace {

// Cuts at the '#' that precedes a descriptor checksum. With no '#', find returns npos and the
// whole text is kept.
std::string WithoutChecksum(const std::string& text) { return text.substr(0, text.find('#')); }

// A copy of what the tests compare, taken under the manager's lock, so they can read it afterwards
// without locking.
struct Converted {
    std::string text;
    int64_t creation_time;
    int32_t range_end;
    // Sorted.
    std::vector<CScript> scripts;
};

// Keeps the order of descriptor_managers. Tests whose data fixes that order compare by position;
// PlainKeys sorts first.
std::vector<Converted> Managers(const MigrationData& data)
{
    std::vector<Converted> out;
    for (const auto& spkm : data.descriptor_managers) {
        LOCK(spkm->m_desc_mutex);
        const WalletDescriptor desc{spkm->GetWalletDescriptor()};
        out.push_back({WithoutChecksum(desc.descriptor->ToString()), desc.creation_time, desc.range_end,
                       Sorted(spkm->GetScriptPubKeys())});
    }
    return out;
}

// Expands at position 0 only, which covers a descriptor without a range in full but would give
// just the first scripts of a ranged one.
std::vector<CScript> Expand(const std::string& text)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    EXPECT_TRUE(Parse(text)->Expand(0, EMPTY_PROVIDER, scripts, out));
    return scripts;
}

class LegacyConversionTest : public LegacySpkmTest
{
protected:
    // A seed with its "s" metadata, and the keys a legacy wallet derived
    // from it: m/0'/branch'/i' for i below each branch's count.
    struct Seed {
        CExtKey master;
        CKeyID id;
        CPubKey pubkey;
    };
    // The external and internal arguments count stored keys: LoadSeed(spkm, 20, 5, 2) loads the
    // seed key and seven derived ones. It does not set a chain; a test does that separately, and
    // may give it counters that do not match.
    Seed LoadSeed(LegacyDataSPKM& spkm, unsigned char fill, uint32_t external, uint32_t internal)
    {
        const CKey seed{MakeKey(fill)};
        const CKeyID seed_id{seed.GetPubKey().GetID()};
        EXPECT_TRUE(spkm.LoadKey(seed, seed.GetPubKey()));
        CKeyMetadata seed_meta{50};
        // The path "s" marks the key as the seed itself, so its metadata names its own id as the
        // seed. No key origin is set on it.
        seed_meta.hd_keypath = "s";
        seed_meta.hd_seed_id = seed_id;
        spkm.LoadKeyMeta(seed_id, seed_meta);
        CExtKey master;
        // The seed's 32 secret bytes are the input for the master key, so the private key of the
        // seed must be present to derive the branches again.
        master.SetSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        for (const auto& [branch, count] : {std::pair{0U, external}, std::pair{1U, internal}}) {
            for (uint32_t i = 0; i < count; ++i) {
                // All three steps are hardened and cannot be derived from a public key, which is
                // why conversion needs the private master key.
                const CExtKey child{DerivePath(master, {H | 0, H | branch, H | i})};
                const CPubKey pubkey{child.key.GetPubKey()};
                EXPECT_TRUE(spkm.LoadKey(child.key, pubkey));
                CKeyMetadata meta{60};
                // The text and the origin path below describe the same position and have to stay
                // in step.
                meta.hd_keypath = tinyformat::format("m/0'/%d'/%d'", branch, i);
                meta.hd_seed_id = seed_id;
                meta.key_origin.path = {H | 0, H | branch, H | i};
                meta.has_key_origin = true;
                spkm.LoadKeyMeta(pubkey.GetID(), meta);
            }
        }
        return {master, seed_id, seed.GetPubKey()};
    }

    // Counters and version are given freely, apart from what LoadSeed stored, so that tests can
    // build chains that claim more than the wallet holds.
    static LegacyHDChain Chain(const Seed& seed, uint32_t external, uint32_t internal, int version)
    {
        LegacyHDChain chain;
        chain.external_counter = external;
        chain.internal_counter = internal;
        chain.seed_id = seed.id;
        chain.version = version;
        return chain;
    }
};

} // namespace

TEST_F(LegacyConversionTest, HdSeedGivesRangedCombosAndMasterKey)
{
    const Seed seed{LoadSeed(*m_spkm, 20, 5, 2)};
    // The counters match the five external and two internal keys loaded above, and version 2 gives
    // the chain its internal branch.
    m_spkm->LoadHDChain(Chain(seed, 5, 2, 2));
    const std::string xpub{EncodeExtPubKey(seed.master.Neuter())};

    bilingual_str error;
    const auto data{m_spkm->MigrateToDescriptor(&error)};
    ASSERT_TRUE(data) << error.original;
    const auto managers{Managers(*data)};
    // One for the seed's own key and one for each branch. The derived keys get none of their own,
    // since the ranges cover them.
    ASSERT_EQ(managers.size(), 3U);
    // The seed key's own combo(), its metadata carrying no origin.
    EXPECT_EQ(managers[0].text, "combo([" + HexStr(std::span{seed.id.begin(), 4}) + "]" + HexStr(seed.pubkey) + ")");
    EXPECT_EQ(managers[0].creation_time, 50);
    EXPECT_EQ(managers[1].text, "combo(" + xpub + "/0h/0h/*h)");
    EXPECT_EQ(managers[1].range_end, 5);
    // combo() on a compressed key gives P2PK, P2PKH, P2WPKH and P2SH-P2WPKH, so five positions
    // make 20 scripts.
    EXPECT_EQ(managers[1].scripts.size(), 5U * 4U);
    EXPECT_EQ(managers[2].text, "combo(" + xpub + "/0h/1h/*h)");
    EXPECT_EQ(managers[2].range_end, 2);
    // Ranged descriptors take creation time 0 and not the 60 in the derived keys' metadata.
    EXPECT_EQ(managers[2].creation_time, 0);
    EXPECT_TRUE(data->master_key == seed.master);
    EXPECT_TRUE(data->watchonly_descriptors.empty());
    EXPECT_TRUE(data->solvable_descriptors.empty());
    EXPECT_TRUE(data->warnings.empty());
    // Committed: three descriptors, the seed key once and the master key
    // under each of its two descriptors.
    EXPECT_EQ(CountRecords(m_db, WalletRecordKeys::WALLETDESCRIPTOR), 3U);
    EXPECT_EQ(CountRecords(m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 3U);
    // No snapshot left means that the transaction was closed as well as written.
    EXPECT_FALSE(m_db.m_txn_snapshot);
}

// A version-1 active chain has no internal branch, and neither has any
// inactive chain. Their internal counters are set but no internal key was
// stored, so a descriptor made for a branch would own nothing and fail.
TEST_F(LegacyConversionTest, VersionOneChainHasNoInternalBranch)
{
    const Seed active{LoadSeed(*m_spkm, 21, 2, 0)};
    const Seed inactive{LoadSeed(*m_spkm, 22, 1, 0)};
    // Claims three internal keys where none is stored. Version 1 is what has to keep the
    // conversion from using that counter.
    m_spkm->LoadHDChain(Chain(active, 2, 3, 1));
    // Version 2 would allow an internal branch on an active chain. Here it must be ignored,
    // because the chain is inactive.
    ASSERT_TRUE(m_spkm->StoreInactiveHDChain(Chain(inactive, 1, 3, 2)));

    bilingual_str error;
    const auto data{m_spkm->MigrateToDescriptor(&error)};
    ASSERT_TRUE(data) << error.original;
    std::vector<std::string> ranged;
    for (const Converted& c : Managers(*data)) {
        // Only ranged descriptors contain "*h", so this leaves out the combo() of the two seed
        // keys.
        if (c.text.find("*h") != std::string::npos) ranged.push_back(c.text);
    }
    EXPECT_EQ(ranged, (std::vector<std::string>{"combo(" + EncodeExtPubKey(active.master.Neuter()) + "/0h/0h/*h)",
                                                "combo(" + EncodeExtPubKey(inactive.master.Neuter()) + "/0h/0h/*h)"}));
    EXPECT_TRUE(data->master_key == active.master);
}

// Keys outside any known seed keep their own combo(): with the origin of
// their metadata, or with neither time nor origin.
TEST_F(LegacyConversionTest, PlainKeys)
{
    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));
    ASSERT_TRUE(m_spkm->LoadKey(m_u, u));
    CKeyMetadata meta{77};
    meta.hd_keypath = "m/0'/0'/7'";
    // The id of a key that is not held, so no chain can be rebuilt for k and it must be carried
    // over alone.
    meta.hd_seed_id = f.GetID();
    meta.key_origin.fingerprint[0] = 0xde;
    meta.key_origin.fingerprint[1] = 0xad;
    meta.key_origin.fingerprint[2] = 0xbe;
    meta.key_origin.fingerprint[3] = 0xef;
    meta.key_origin.path = {H | 0, H | 0, H | 7};
    meta.has_key_origin = true;
    m_spkm->LoadKeyMeta(k.GetID(), meta);

    const auto data{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(data);
    auto managers{Managers(*data)};
    ASSERT_EQ(managers.size(), 2U);
    // The test fixes no order for single keys, so they are put in text order. A hex digit sorts
    // before '[', which puts the key without an origin first.
    if (managers[0].text > managers[1].text) std::swap(managers[0], managers[1]);
    EXPECT_EQ(managers[0].text, "combo(" + HexStr(u) + ")");
    EXPECT_EQ(managers[0].creation_time, 0);
    // An uncompressed key may not be used in witness scripts, so combo() gives two scripts and not
    // four.
    EXPECT_EQ(managers[0].scripts, Sorted(ScriptPubKeySet{P2PK(u), P2PKH(u)}));
    EXPECT_EQ(managers[1].text, "combo([deadbeef/0h/0h/7h]" + HexStr(k) + ")");
    EXPECT_EQ(managers[1].creation_time, 77);
}

// A wallet with private keys hands the watched script on as text with its time, for a separate
// watch-only wallet. One without private keys is itself watch-only, so the script becomes one of
// its own managers.
TEST_F(LegacyConversionTest, WatchedAddressGoesToWatchOnlyOrToTheWallet)
{
    for (const bool private_keys_disabled : {false, true}) {
        SCOPED_TRACE(private_keys_disabled);
        m_storage.m_flags = private_keys_disabled ? uint64_t{WALLET_FLAG_DISABLE_PRIVATE_KEYS} : uint64_t{0};
        LegacyDataSPKM spkm{m_storage};
        ASSERT_TRUE(spkm.LoadWatchScript(P2PKH(f)));
        // Metadata of a watched script is filed under the id of that script and supplies the 1234
        // expected in both branches.
        spkm.LoadScriptMeta(CScriptID{P2PKH(f)}, CKeyMetadata{1234});

        const auto data{spkm.MigrateToDescriptor()};
        ASSERT_TRUE(data);
        EXPECT_TRUE(data->solvable_descriptors.empty());
        if (private_keys_disabled) {
            EXPECT_TRUE(data->watchonly_descriptors.empty());
            const auto managers{Managers(*data)};
            ASSERT_EQ(managers.size(), 1U);
            EXPECT_EQ(managers[0].scripts, Sorted(ScriptPubKeySet{P2PKH(f)}));
            EXPECT_EQ(managers[0].creation_time, 1234);
        } else {
            EXPECT_TRUE(data->descriptor_managers.empty());
            ASSERT_EQ(data->watchonly_descriptors.size(), 1U);
            const auto& [text, time]{data->watchonly_descriptors[0]};
            EXPECT_EQ(WithoutChecksum(text), "addr(" + EncodeDestination(PKHash{f}) + ")");
            // The text must survive parsing and printing unchanged, checksum included, because it
            // is what the next wallet will be built from.
            EXPECT_EQ(Parse(text)->ToString(), text);
            EXPECT_EQ(time, 1234);
        }
    }
}

// A P2SH multisig the wallet knew but did not watch, one key ours: not
// owned, but solvable, so it lands only in the solvables list.
TEST_F(LegacyConversionTest, KnownUnwatchedMultisigIsSolvable)
{
    const CScript ms{Multi(2, {k, f})};
    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));
    ASSERT_TRUE(m_spkm->LoadCScript(ms));
    // Filed under the P2SH output script and not the multisig inside it; the conversion has to
    // look it up there to find the 99.
    m_spkm->LoadScriptMeta(CScriptID{P2SH(ms)}, CKeyMetadata{99});

    const auto data{m_spkm->MigrateToDescriptor()};
    ASSERT_TRUE(data);
    const std::string sh_text{"sh(multi(2," + HexStr(k) + "," + HexStr(f) + "))"};
    bool found{false};
    for (const auto& [text, time] : data->solvable_descriptors) {
        // Its P2WSH form is solvable too; nothing else is.
        EXPECT_TRUE(text.starts_with("sh(multi(2,") || text.starts_with("wsh(multi(2,")) << text;
        if (WithoutChecksum(text) == sh_text) {
            found = true;
            EXPECT_EQ(time, 99);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(data->watchonly_descriptors.empty());
    const auto managers{Managers(*data)};
    // Only the held key becomes a manager. Adding the multisig here would make the wallet own a
    // script that it did not own before.
    ASSERT_EQ(managers.size(), 1U);
    EXPECT_EQ(managers[0].text, "combo(" + HexStr(k) + ")");
}

// A watched pay-to-pubkey of a key off the curve is owned, but its
// descriptor does not parse again: it is reported, and the rest migrates.
TEST_F(LegacyConversionTest, UnconvertibleScriptIsReported)
{
    std::vector<unsigned char> off_curve(33, 0);
    // A compressed key with x coordinate 5. The length and the first byte are right, but no point
    // of the curve has this x, as the assertion below confirms.
    off_curve[0] = 0x02;
    off_curve[32] = 0x05;
    const CPubKey bad{off_curve};
    ASSERT_FALSE(bad.IsFullyValid());
    ASSERT_TRUE(m_spkm->LoadWatchScript(P2PK(bad)));
    ASSERT_TRUE(m_spkm->LoadWatchScript(P2PKH(f)));
    // Ownership of a watched script does not look at the point, so this script is part of the
    // owned set and has to be accounted for.
    ASSERT_TRUE(m_spkm->IsMine(P2PK(bad)));

    bilingual_str error;
    const auto data{m_spkm->MigrateToDescriptor(&error)};
    ASSERT_TRUE(data) << error.original;
    ASSERT_EQ(data->warnings.size(), 1U);
    EXPECT_EQ(data->warnings[0].original,
              "The output script " + HexStr(P2PK(bad)) + " (descriptor pk(" + HexStr(off_curve) +
                  ")) could not be converted into a descriptor and is not part of the migrated wallets.");
    // The good script must still come through: one that cannot be converted gives a warning and
    // does not end the migration.
    ASSERT_EQ(data->watchonly_descriptors.size(), 1U);
    EXPECT_EQ(Expand(data->watchonly_descriptors[0].first), std::vector<CScript>{P2PKH(f)});
}

TEST_F(LegacyConversionTest, EncryptedWallet)
{
    const CKeyingMaterial master{RandomMasterKey()};
    m_storage.Encrypt(master);
    ASSERT_TRUE(m_spkm->LoadCryptedKey(k, Crypted(master, m_k), true));

    // Locked: no result, nothing written, no error to report.
    m_storage.Lock();
    bilingual_str error;
    // An empty error next to a missing result is how a locked wallet is told apart from broken
    // data, which does fill in the error.
    EXPECT_FALSE(m_spkm->MigrateToDescriptor(&error));
    EXPECT_TRUE(error.original.empty());
    EXPECT_TRUE(m_db.m_records.empty());

    // Unlocked: the key moves over encrypted.
    m_storage.Encrypt(master);
    // Uses the same manager as the locked attempt, which must therefore have left it unchanged.
    const auto data{m_spkm->MigrateToDescriptor(&error)};
    ASSERT_TRUE(data) << error.original;
    ASSERT_EQ(data->descriptor_managers.size(), 1U);
    EXPECT_EQ(CountRecords(m_db, WalletRecordKeys::WALLETDESCRIPTORCKEY), 1U);
    // A plain key record here would put the private key on disk unencrypted.
    EXPECT_EQ(CountRecords(m_db, WalletRecordKeys::WALLETDESCRIPTORKEY), 0U);
}

// Legacy data that breaks an invariant ends the conversion with an error
// and commits nothing; the process goes on.
TEST_F(LegacyConversionTest, BrokenInvariantsEndWithAnError)
{
    struct Case {
        const char* name;
        std::function<void(LegacyDataSPKM&)> setup;
        const char* error;
    };
    // In the first row LoadSeed stores indexes 0 and 1 while the chain claims three, so the range
    // reaches index 2 and gives a script nobody owns. In the second the chain names a seed whose
    // key was not loaded, so no master key can be derived.
    const std::vector<Case> cases{
        {"counter beyond the stored keys",
         [this](LegacyDataSPKM& spkm) {
             spkm.LoadHDChain(Chain(LoadSeed(spkm, 30, 2, 0), 3, 0, 2));
         },
         "Error: A migrated descriptor produced a script the legacy wallet does not own"},
        {"chain without its seed key",
         [](LegacyDataSPKM& spkm) {
             LegacyHDChain chain;
             chain.seed_id = MakeKey(31).GetPubKey().GetID();
             spkm.LoadHDChain(chain);
         },
         "Error: A legacy private key cannot be fetched"},
        {"private keys in a wallet without private keys",
         [this](LegacyDataSPKM& spkm) {
             m_storage.m_flags = WALLET_FLAG_DISABLE_PRIVATE_KEYS;
             ASSERT_TRUE(spkm.LoadKey(m_k, k));
         },
         "Error: The legacy wallet holds private keys but has private keys disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last row changes the flags in its setup, and the storage is shared, so they are
        // reset before each row.
        m_storage.m_flags = 0;
        m_db.m_records.clear();
        LegacyDataSPKM spkm{m_storage};
        // A key that converts fine, written before the failure.
        if (std::string_view{c.name}.starts_with("counter")) {
            ASSERT_TRUE(spkm.LoadKey(m_k2, k2));
        }
        c.setup(spkm);
        testlib::LogCapture log;
        bilingual_str error;
        EXPECT_FALSE(spkm.MigrateToDescriptor(&error));
        EXPECT_NE(error.original.find(c.error), std::string::npos) << error.original;
        // The text must reach both the caller and the log.
        EXPECT_NE(log.Take().find(c.error), std::string::npos);
        // In the counter row other descriptors were written before the failure, so an empty
        // database shows that the transaction was undone.
        EXPECT_TRUE(m_db.m_records.empty());
    }
}

TEST_F(LegacyConversionTest, FailedTransactionGivesNoResult)
{
    // Loaded once and used for both failures: a failed attempt must leave the manager able to try
    // again.
    ASSERT_TRUE(m_spkm->LoadKey(m_k, k));
    for (const auto& [call, line] : {std::pair{MockCall::TXN_BEGIN, "cannot initialize db transaction"},
                                     std::pair{MockCall::TXN_COMMIT, "cannot commit db transaction"}}) {
        SCOPED_TRACE(line);
        m_db.Refuse(call);
        testlib::LogCapture log;
        EXPECT_FALSE(m_spkm->MigrateToDescriptor());
        EXPECT_NE(log.Take().find(std::string{"Error generating descriptors for migration, "} + line), std::string::npos);
        EXPECT_TRUE(m_db.m_records.empty());
        // Lifted before the next round, or the refused begin would hide the refused commit.
        m_db.Allow(call);
    }
}

// Many imports: every owned script ends in exactly one place, whatever
// order the hashed sets walk in.
TEST_F(LegacyConversionTest, EveryOwnedScriptEndsInExactlyOnePlace)
{
    // Hashed sets can walk in another order for each manager, so a fault that depends on the order
    // may need several runs to show.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        m_db.m_records.clear();
        LegacyDataSPKM spkm{m_storage};
        ASSERT_TRUE(spkm.LoadKey(m_k, k));
        ASSERT_TRUE(spkm.LoadKey(m_k2, k2));
        // Varies three things by index. Odd i watches P2PKH and even i P2WPKH; the multisig uses
        // k2 when 3 divides i and k otherwise; every fourth i also stores the witness script and
        // watches its P2SH form. For i = 12 that is P2WPKH, k2 and the wrapped multisig.
        for (unsigned char i = 0; i < 30; ++i) {
            const CPubKey foreign{MakeKey(100 + i).GetPubKey()};
            ASSERT_TRUE(spkm.LoadWatchScript(i % 2 ? P2PKH(foreign) : P2WPKH(foreign)));
            const CScript ms{Multi(1, {i % 3 ? k : k2, foreign})};
            ASSERT_TRUE(spkm.LoadCScript(ms));
            if (i % 4 == 0) {
                ASSERT_TRUE(spkm.LoadCScript(P2WSH(ms)));
                ASSERT_TRUE(spkm.LoadWatchScript(P2SH(P2WSH(ms))));
            }
        }
        // Taken before the conversion, as the reference for what has to be placed.
        const ScriptPubKeySet owned{spkm.GetScriptPubKeys()};

        bilingual_str error;
        const auto data{spkm.MigrateToDescriptor(&error)};
        ASSERT_TRUE(data) << error.original;
        std::vector<CScript> placed;
        for (const Converted& c : Managers(*data)) placed.insert(placed.end(), c.scripts.begin(), c.scripts.end());
        for (const auto& [text, time] : data->watchonly_descriptors) {
            // These descriptors have no range, so position 0 gives all their scripts.
            for (const CScript& script : Expand(text)) placed.push_back(script);
        }
        std::sort(placed.begin(), placed.end());
        // The comparison is between sorted lists and not sets, so a script placed twice fails just
        // as a missing one does.
        EXPECT_EQ(placed, Sorted(owned));
        EXPECT_TRUE(data->warnings.empty());
    }
}
