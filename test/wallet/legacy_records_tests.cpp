// Loading the records of a legacy wallet file into its legacy key data, over
// files packed by db_load and opened by the read-only reader: key checksums,
// encrypted keys, the HD chains that key metadata implies, watched scripts,
// the records that fail the load, and the summary line.
#include <hash.h>
#include <key.h>
#include <chainparams.h>
#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>
#include <script/script.h>
#include <script/solver.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include "bdb_fixture.h"
#include "mockdb.h"
#include "wallet_load_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Feeds serialized legacy records to the wallet loader and checks three things: the load result,
// the text logged on the way and the key data left in the wallet. Most tests build a Records table
// and pass it to LoadLegacyFile, which packs it into a file, opens that through the read-only
// backend and hands back a LegacyLoad. Two tests also call LoadLegacyWalletRecords directly on an
// in-memory or SQLite wallet, with the wallet mutex held. Keys come from fill bytes, so a record
// can be rebuilt anywhere by naming the same fill. H is the hardened bit of a path index: H | 5 is
// written 5' in path text.
constexpr uint32_t H{0x80000000};

// The secret is the fill byte repeated 32 times, so equal fills give equal keys across tests.
// Fills 0x00 and 0xff give no valid secp256k1 secret and must not be used. The final true asks for
// a compressed public key.
CKey MakeKey(unsigned char fill)
{
    std::vector<unsigned char> secret(32, fill);
    CKey key;
    key.Set(std::span{secret}, true);
    return key;
}

// Built by count, because a string made from a literal of zero bytes would end at the first one.
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// The type name and the public key are serialized into one string. The bad-public-key cases build
// the same layout by hand as Ser(type) + BadPubKey().
std::string KeyRecordKey(const CPubKey& pubkey) { return Ser(std::string{"key"}, pubkey); }
std::string CKeyRecordKey(const CPubKey& pubkey) { return Ser(std::string{"ckey"}, pubkey); }
std::string Version(int32_t version) { return Ser(version); }

// A serialized public key of 33 bytes whose first byte implies another length.
std::string BadPubKey() { return Ser(std::string(1, '\x04') + std::string(32, '\x01')); }

// Owns the loaded wallet, so the pointer from spkm() stays usable for as long as this object
// lives.
struct LegacyLoad {
    std::shared_ptr<CWallet> wallet;
    DBErrors result;
    std::string log;
    // Null when the wallet has no legacy key data, which is why tests assert on it before using
    // it.
    LegacyDataSPKM* spkm() const { return wallet->FindLegacyDataSPKM(); }
};

// Packs the records into a legacy file and loads it as migration opens it.
LegacyLoad LoadLegacyFile(const testlib::TempDir& dir, const Records& records)
{
    const fs::path file{DbLoad(dir.path(), "wallet.dat", records, 4096, false)};
    DatabaseStatus status;
    bilingual_str error;
    auto db{MakeBerkeleyRODatabase(file, {}, status, error)};
    // The ASSERT macros return from a void function and cannot be used in one that returns a
    // value, so a failed open is recorded with EXPECT.
    EXPECT_TRUE(db) << error.original;
    // LOADED is a placeholder here; the load below overwrites it.
    LegacyLoad loaded{MakeLoadWallet("legacy", std::move(db)), DBErrors::LOADED, {}};
    // Capturing starts after the file is open, so the log holds the lines of the load and not
    // those of the opening.
    testlib::LogCapture log;
    loaded.result = WalletBatch{loaded.wallet->GetDatabase()}.LoadAllRecords(loaded.wallet.get());
    loaded.log = log.Take();
    // Callers run many cases in one directory and each packs a file of this same name, so it is
    // removed before the next case.
    fs::remove(file);
    return loaded;
}

// The total counts keys and leaves metadata out: Summary(0, 0, 9) ends in "9 w/ metadata, 0
// total."
std::string Summary(int plain, int crypted, int meta)
{
    return tinyformat::format("Legacy Wallet Keys: %d plaintext, %d encrypted, %d w/ metadata, %d total.", plain,
                              crypted, meta, plain + crypted);
}

// Filler rather than real ciphertext. The tests load these records without unlocking the wallet,
// so the checksum is what tells good bytes from damaged ones.
std::vector<unsigned char> Crypted(unsigned char fill) { return std::vector<unsigned char>(48, fill); }
// The hash covers the raw bytes, without the length that Ser(crypted) puts in front of them in the
// record value.
std::string CryptedChecksum(const std::vector<unsigned char>& crypted) { return Ser(Hash(crypted)); }

class LegacyRecordsTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }
};

} // namespace

// Plain and encrypted key records: the checksum decides whether the key is
// checked against its public key, and a damaged value fails the load.
TEST_F(LegacyRecordsTest, KeyAndEncryptedKeyRecords)
{
    testlib::TempDir dir;
    const CKey key{MakeKey(1)};
    // Its private half does not belong to pub, which gives the cases a well-formed key under the
    // wrong public key.
    const CKey other{MakeKey(2)};
    const CPubKey pub{key.GetPubKey()};
    const CPrivKey priv{key.GetPrivKey()};
    const std::vector<unsigned char> crypted{Crypted(7)};
    // An empty text skips the log check. The counts are compared when the load is expected to
    // succeed; a crypted count above zero also adds a master key record to the file.
    struct Case {
        const char* name;
        Records records;
        DBErrors expected;
        std::string text;
        int plain, crypted;
    };
    // Thirty-two zero bytes after a key count as no checksum: the matching key loads, and the
    // other key fails with the same text as without one. A wrong checksum that is not zero fails
    // earlier, with the CPubKey/CPrivKey text. For encrypted keys, 31 trailing bytes are too few
    // for the 32-byte hash, so the read runs off the end. In the last row the plain key is already
    // held when the encrypted one arrives, and a store of plain keys refuses it.
    const std::vector<Case> cases{
        {"key without checksum", {{KeyRecordKey(pub), Ser(priv)}}, DBErrors::LOADED, {}, 1, 0},
        {"key with zero checksum", {{KeyRecordKey(pub), Ser(priv) + Zeros(32)}}, DBErrors::LOADED, {}, 1, 0},
        {"key with its checksum", {{KeyRecordKey(pub), Ser(priv, PlainKeyChecksum(pub, priv))}}, DBErrors::LOADED, {}, 1, 0},
        {"key with a wrong checksum", {{KeyRecordKey(pub), Ser(priv, HashOf(9))}}, DBErrors::WALLET_CORRUPTED,
         "Error reading wallet database: CPubKey/CPrivKey corrupt", 0, 0},
        // Without a checksum the key must still match its public key.
        {"other key without checksum", {{KeyRecordKey(pub), Ser(other.GetPrivKey())}}, DBErrors::WALLET_CORRUPTED,
         "Error reading wallet database: CPrivKey corrupt", 0, 0},
        {"other key with zero checksum", {{KeyRecordKey(pub), Ser(other.GetPrivKey()) + Zeros(32)}},
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: CPrivKey corrupt", 0, 0},
        {"key of a bad public key", {{Ser(std::string{"key"}) + BadPubKey(), Ser(priv)}}, DBErrors::WALLET_CORRUPTED,
         "Error reading wallet database: CPubKey corrupt", 0, 0},
        {"encrypted key with checksum", {{CKeyRecordKey(pub), Ser(crypted) + CryptedChecksum(crypted)}},
         DBErrors::LOADED, {}, 0, 1},
        {"encrypted key without checksum", {{CKeyRecordKey(pub), Ser(crypted)}}, DBErrors::LOADED, {}, 0, 1},
        {"encrypted key with a wrong checksum", {{CKeyRecordKey(pub), Ser(crypted) + CryptedChecksum(Crypted(8))}},
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: Encrypted key corrupt", 0, 0},
        // The stream's own message.
        {"encrypted key with 31 bytes after it", {{CKeyRecordKey(pub), Ser(crypted) + std::string(31, '\x05')}},
         DBErrors::WALLET_CORRUPTED, "end of data", 0, 0},
        {"encrypted key of a bad public key", {{Ser(std::string{"ckey"}) + BadPubKey(), Ser(crypted)}},
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: CPubKey corrupt", 0, 0},
        {"plain and encrypted keys", {{KeyRecordKey(other.GetPubKey()), Ser(other.GetPrivKey())}, {CKeyRecordKey(pub), Ser(crypted)}},
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records{c.records};
        // A file with encrypted keys holds its master key.
        if (c.crypted > 0) records.emplace(Ser(std::string{"mkey"}, uint32_t{1}), Ser(CMasterKey{}));
        const LegacyLoad loaded{LoadLegacyFile(dir, records)};
        EXPECT_EQ(loaded.result, c.expected);
        if (!c.text.empty()) {
            EXPECT_NE(loaded.log.find(c.text), std::string::npos) << loaded.log;
        }
        // Each row that loads stores a key for pub, so one lookup by its id serves them all.
        if (c.expected == DBErrors::LOADED) {
            EXPECT_NE(loaded.log.find(Summary(c.plain, c.crypted, 0)), std::string::npos) << loaded.log;
            ASSERT_NE(loaded.spkm(), nullptr);
            EXPECT_TRUE(loaded.spkm()->HaveKey(pub.GetID()));
        } else {
            // A failed load must end before the summary, so a log with key counts means the load
            // went through.
            EXPECT_EQ(loaded.log.find("Legacy Wallet Keys:"), std::string::npos) << loaded.log;
        }
    }
}

// Encrypted keys of the two old releases asked for a rewrite; the read-only
// backend never does, since migration writes a fresh file.
TEST_F(LegacyRecordsTest, OldEncryptedKeysNeedNoRewriteOnTheReadOnlyBackend)
{
    testlib::TempDir dir;
    const CPubKey pub{MakeKey(1).GetPubKey()};
    const std::vector<unsigned char> crypted{Crypted(7)};
    // The same version and kind of record ask for a rewrite on the test backend below, so the
    // LOADED result here comes from the backend and not from the data.
    const Records records{{Ser(std::string{"version"}), Version(40000)},
                          {CKeyRecordKey(pub), Ser(crypted) + CryptedChecksum(crypted)}};
    const LegacyLoad loaded{LoadLegacyFile(dir, records)};
    EXPECT_EQ(loaded.result, DBErrors::LOADED);
    EXPECT_NE(loaded.log.find("Last client version = 40000"), std::string::npos);

    // On the test backend the old rule holds.
    for (const auto& [last_client, with_ckey, expected] :
         {std::tuple{40000, true, DBErrors::REWRITE_REQUIRED}, {50000, true, DBErrors::REWRITE_REQUIRED},
          {60000, true, DBErrors::LOADED}, {40000, false, DBErrors::LOADED}}) {
        SCOPED_TRACE(last_client);
        MockableData data;
        // The row with 40000 and a plain key loads normally, which shows that it takes an
        // encrypted key as well as an old version to ask for a rewrite.
        const std::string k{with_ckey ? CKeyRecordKey(pub) : KeyRecordKey(MakeKey(2).GetPubKey())};
        const std::string v{with_ckey ? Ser(crypted) : Ser(MakeKey(2).GetPrivKey())};
        // The two iterators come from separate Bytes calls and form one range only as views of the
        // same string, so k and v are named variables and not temporaries.
        data.emplace(SerializeData{Bytes(k).begin(), Bytes(k).end()}, SerializeData{Bytes(v).begin(), Bytes(v).end()});
        auto wallet{MakeLoadWallet("mock", std::make_unique<MockableDatabase>(data))};
        LOCK(wallet->m_wallet_mutex);
        // The batch is a temporary that lives until the end of this full expression, long enough
        // for the call.
        EXPECT_EQ(LoadLegacyWalletRecords(wallet.get(), *wallet->GetDatabase().MakeBatch(), last_client), expected);
    }
}

// Key metadata rebuilds the HD chains of seeds other than the active one.
TEST_F(LegacyRecordsTest, KeyMetadataRebuildsInactiveChains)
{
    testlib::TempDir dir;
    const CKeyID active{MakeKey(50).GetPubKey().GetID()};
    const CKeyID seed_s{MakeKey(51).GetPubKey().GetID()};
    const CKeyID seed_t{MakeKey(52).GetPubKey().GetID()};
    const CKeyID seed_u{MakeKey(53).GetPubKey().GetID()};
    Records records;
    // Goes up by one for each added record. The eight calls use fills 100 to 107, clear of the
    // seeds at 50 to 53 and of the last key at 200, so no record replaces another.
    unsigned char fill{100};
    // Stores metadata for a fresh key and returns its public key, so a test can look the record up
    // later. The creation time is computed before fill moves on.
    const auto add_meta{[&](const CKeyID& seed, const std::string& path, bool with_origin = false,
                            std::vector<uint32_t> origin = {}) {
        CKeyMetadata meta{1000 + fill};
        meta.hd_keypath = path;
        meta.hd_seed_id = seed;
        meta.has_key_origin = with_origin;
        meta.key_origin.path = std::move(origin);
        const CPubKey pub{MakeKey(fill++).GetPubKey()};
        records.emplace(Ser(std::string{"keymeta"}, pub), Ser(meta));
        return pub;
    }};
    LegacyHDChain active_chain;
    active_chain.seed_id = active;
    active_chain.external_counter = 3;
    records.emplace(Ser(std::string{"hdchain"}), Ser(active_chain));
    // Would imply a counter of 8 if the active chain were rebuilt from metadata. The stored chain
    // record must win, so 3 is expected below.
    add_meta(active, "m/0'/0'/7'");
    add_meta(active, "s");
    // The text says otherwise: the key origin's path is the one taken.
    add_meta(seed_s, "m/0'/0'/0'", true, {H | 0, H | 1, H | 5});
    add_meta(seed_s, "m/0'/0'/9'");
    // A lower index than the 9 before it: the counter follows the highest index seen and must not
    // drop, whichever record is read first.
    add_meta(seed_s, "m/0'/0'/3'");
    add_meta(seed_s, "s");
    // A seed whose own metadata is all there is. It still gets a chain, of the base version, as no
    // split path was seen.
    add_meta(seed_t, "s");
    // The last index lacks the hardened bit, so the path is refused and seed_u gets no chain.
    const CPubKey unhardened{add_meta(seed_u, "m/0'/0'/5")};
    // Old metadata carries no HD data at all.
    CKeyMetadata basic{5};
    // Metadata of this version still counts in the summary, though it names no seed and builds no
    // chain.
    basic.version = CKeyMetadata::VERSION_BASIC;
    records.emplace(Ser(std::string{"keymeta"}, MakeKey(200).GetPubKey()), Ser(basic));

    const LegacyLoad loaded{LoadLegacyFile(dir, records)};
    // One refused path is enough for this result, while the other records are still taken in.
    EXPECT_EQ(loaded.result, DBErrors::RECOVERABLE_ERROR);
    EXPECT_NE(loaded.log.find("Unexpected path index of 0x00000005 (expected to be greater than or equal to 0x80000000)"),
              std::string::npos) << loaded.log;
    // Eight records from add_meta and the basic one; the refused path is counted too.
    EXPECT_NE(loaded.log.find(Summary(0, 0, 9)), std::string::npos) << loaded.log;
    ASSERT_NE(loaded.spkm(), nullptr);
    EXPECT_EQ(loaded.spkm()->GetHDChain().seed_id, active);
    EXPECT_EQ(loaded.spkm()->GetHDChain().external_counter, 3U);

    const std::map<CKeyID, LegacyHDChain> chains{loaded.spkm()->GetInactiveHDChains()};
    ASSERT_EQ(chains.size(), 2U);
    ASSERT_TRUE(chains.contains(seed_s) && chains.contains(seed_t));
    const LegacyHDChain& s{chains.at(seed_s)};
    EXPECT_EQ(s.version, LegacyHDChain::VERSION_HD_CHAIN_SPLIT);
    // One past the highest index: 9 + 1 outside, and 5 + 1 inside from the origin path H | 1, H |
    // 5.
    EXPECT_EQ(s.external_counter, 10U);
    EXPECT_EQ(s.internal_counter, 6U);
    const LegacyHDChain& t{chains.at(seed_t)};
    EXPECT_EQ(t.version, LegacyHDChain::VERSION_HD_BASE);
    // The path "s" counts as external index 0, so the counter becomes 1.
    EXPECT_EQ(t.external_counter, 1U);
    EXPECT_EQ(t.internal_counter, 0U);
    // The refused path's metadata is still stored.
    KeyOriginInfo origin;
    EXPECT_TRUE(loaded.spkm()->GetKeyOrigin(unhardened.GetID(), origin));
}

// Every path that is not m/0'/k'/i' is refused with its text; the wallet
// still opens.
TEST_F(LegacyRecordsTest, UnexpectedKeyPaths)
{
    testlib::TempDir dir;
    const CKeyID seed{MakeKey(60).GetPubKey().GetID()};
    // An origin that is present replaces the path text, even when it is empty; without one the
    // text is parsed.
    struct Case {
        std::string path;
        std::optional<std::vector<uint32_t>> origin;
        std::string text;
    };
    // The first row has a good text but a present, empty origin, so it fails for its length. The
    // {} in the other rows is an absent origin, which sends the loader to the text.
    const std::vector<Case> cases{
        {"m/0'/0'/1'", std::vector<uint32_t>{}, "Error reading wallet database: keymeta found with unexpected path"},
        {"m/0'/x/1'", {}, "Error reading wallet database: keymeta with invalid HD keypath"},
        {"m/0'/0'", {}, "Error reading wallet database: keymeta found with unexpected path"},
        {"m/0'/0'/1'/2'", {}, "Error reading wallet database: keymeta found with unexpected path"},
        {"m/1'/0'/1'", {}, "Unexpected path index of 0x80000001 (expected 0x80000000) for the element at index 0"},
        {"m/0/0'/1'", {}, "Unexpected path index of 0x00000000 (expected 0x80000000) for the element at index 0"},
        {"m/0'/2'/1'", {}, "Unexpected path index of 0x80000002 (expected 0x80000000 or 0x80000001) for the element at index 1"},
        {"m/0'/1/1'", {}, "Unexpected path index of 0x00000001 (expected 0x80000000 or 0x80000001) for the element at index 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CKeyMetadata meta{1};
        meta.hd_keypath = c.path;
        meta.hd_seed_id = seed;
        meta.has_key_origin = c.origin.has_value();
        if (c.origin) meta.key_origin.path = *c.origin;
        const LegacyLoad loaded{LoadLegacyFile(dir, {{Ser(std::string{"keymeta"}, MakeKey(61).GetPubKey()), Ser(meta)}})};
        EXPECT_EQ(loaded.result, DBErrors::RECOVERABLE_ERROR);
        EXPECT_NE(loaded.log.find(c.text), std::string::npos) << loaded.log;
        ASSERT_NE(loaded.spkm(), nullptr);
        // A refused path must leave no half-built chain behind for the seed.
        EXPECT_TRUE(loaded.spkm()->GetInactiveHDChains().empty());
    }
}

// Scripts, watched scripts and the records of old releases.
TEST_F(LegacyRecordsTest, ScriptsWatchesAndOldRecords)
{
    testlib::TempDir dir;
    const CKey key{MakeKey(1)};
    const CScript watched{GetScriptForDestination(PKHash{MakeKey(2).GetPubKey()})};
    const CScript unwatched{GetScriptForDestination(PKHash{MakeKey(3).GetPubKey()})};
    const CScript redeem{GetScriptForMultisig(1, {MakeKey(4).GetPubKey()})};
    // The watch records differ in value: "1" makes the script watched, "0" does not. The watchmeta
    // record is script metadata and stays out of the summary's count, which is therefore 1, 0, 0.
    const Records base{
        {KeyRecordKey(key.GetPubKey()), Ser(key.GetPrivKey())},
        {Ser(std::string{"cscript"}, CScriptID{redeem}), Ser(redeem)},
        {Ser(std::string{"watchs"}, watched), "1"},
        {Ser(std::string{"watchs"}, unwatched), "0"},
        {Ser(std::string{"watchmeta"}, watched), Ser(CKeyMetadata{77})},
    };
    {
        const LegacyLoad loaded{LoadLegacyFile(dir, base)};
        EXPECT_EQ(loaded.result, DBErrors::LOADED) << loaded.log;
        ASSERT_NE(loaded.spkm(), nullptr);
        EXPECT_TRUE(loaded.spkm()->IsWatchedScript(watched));
        EXPECT_FALSE(loaded.spkm()->IsWatchedScript(unwatched));
        EXPECT_TRUE(loaded.spkm()->HaveCScript(CScriptID{redeem}));
        EXPECT_NE(loaded.log.find(Summary(1, 0, 0)), std::string::npos) << loaded.log;
    }
    struct Case {
        const char* name;
        Records extra;
        DBErrors expected;
        std::string text;
    };
    // The corrupt key has 33 bytes behind a first byte of 4, which implies 65. The oversized one
    // has 66 bytes, more than the 65 of the longest serialized public key. The cut one announces
    // 0x21, or 33 bytes, and two follow, so the stream itself fails.
    const std::vector<Case> cases{
        {"wkey", {{Ser(std::string{"wkey"}, key.GetPubKey()), "x"}}, DBErrors::LOAD_ERROR,
         "Found unsupported 'wkey' record, try loading with version 0.18"},
        {"good default key", {{Ser(std::string{"defaultkey"}), Ser(key.GetPubKey())}}, DBErrors::LOADED, {}},
        {"corrupt default key", {{Ser(std::string{"defaultkey"}), BadPubKey()}}, DBErrors::WALLET_CORRUPTED,
         "Error reading wallet database: Default Key corrupt"},
        {"oversized default key", {{Ser(std::string{"defaultkey"}), Ser(std::string(66, '\x02'))}},
         DBErrors::WALLET_CORRUPTED, "Error reading wallet database: Default Key corrupt"},
        {"cut default key", {{Ser(std::string{"defaultkey"}), std::string{"\x21\x02\x03", 3}}},
         DBErrors::WALLET_CORRUPTED, "end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records{base};
        records.insert(c.extra.begin(), c.extra.end());
        const LegacyLoad loaded{LoadLegacyFile(dir, records)};
        EXPECT_EQ(loaded.result, c.expected);
        if (!c.text.empty()) {
            EXPECT_NE(loaded.log.find(c.text), std::string::npos) << loaded.log;
        }
        // The other records are read all the same.
        ASSERT_NE(loaded.spkm(), nullptr);
        EXPECT_TRUE(loaded.spkm()->HaveKey(key.GetPubKey().GetID()));
        EXPECT_TRUE(loaded.spkm()->IsWatchedScript(watched));
        // The summary line must appear exactly when the result is LOADED, so this one comparison
        // covers both the good and the failing rows.
        EXPECT_EQ(loaded.log.find("Legacy Wallet Keys:") != std::string::npos, c.expected == DBErrors::LOADED)
            << loaded.log;
    }
}

// Legacy data is read only for migration: elsewhere a legacy record fails
// the load with a result, and no legacy manager is made.
TEST_F(LegacyRecordsTest, LegacyRecordOnAnotherBackendFailsTheLoad)
{
    testlib::TempDir dir;
    auto db{OpenWallet(dir.path())};
    const CKey key{MakeKey(1)};
    const CKeyID seed{MakeKey(2).GetPubKey().GetID()};
    CKeyMetadata meta{1};
    meta.hd_keypath = "s";
    meta.hd_seed_id = seed;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {KeyRecordKey(key.GetPubKey()), Ser(key.GetPrivKey())},
             {Ser(std::string{"keymeta"}, key.GetPubKey()), Ser(meta)},
             {Ser(std::string{"watchs"}, CScript{} << OP_1), "1"}}) {
        // Keys and values are already serialized, so they are wrapped in streams and written as
        // they stand.
        ASSERT_TRUE(db->MakeBatch()->WriteKey(Stream(k), Stream(v)));
    }
    auto wallet{MakeLoadWallet("sqlite", std::move(db))};
    LOCK(wallet->m_wallet_mutex);
    testlib::LogCapture log;
    EXPECT_EQ(LoadLegacyWalletRecords(wallet.get(), *wallet->GetDatabase().MakeBatch(), 310001),
              DBErrors::WALLET_CORRUPTED);
    const std::string lines{log.Take()};
    EXPECT_NE(lines.find("legacy record in a wallet that is not opened for migration"), std::string::npos) << lines;
    EXPECT_EQ(wallet->FindLegacyDataSPKM(), nullptr);
    // The failed load must not leave an empty legacy manager behind in the wallet.
    EXPECT_TRUE(wallet->m_spk_managers.empty());
}
