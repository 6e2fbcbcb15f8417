// Loading a wallet file into a fresh wallet: clean reloads of wallets written
// by the wallet's own set-up, one table of damaged and hostile files, the
// descriptor records, the address book, the best block and the messages the
// user sees for every result.
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <primitives/block.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/translation.h>

#include <lib/signing.h>
#include <lib/tempdir.h>

#include "mockdb.h"
#include "wallet_load_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

using namespace wallet;
using namespace wallettest;

namespace {

namespace K = WalletRecordKeys;

// Four types in two directions give the eight slots that a seeded wallet fills.
const std::vector<OutputType> TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32,
                                    OutputType::BECH32M};

// Replaces the first "%s" only and returns a text without one unchanged, so an empty expected
// error stays empty. For the file F, "Error loading %s: Wallet corrupted" becomes "Error loading
// F: Wallet corrupted".
std::string ReplaceFile(std::string text, const std::string& file)
{
    const auto at{text.find("%s")};
    if (at != std::string::npos) text.replace(at, 2, file);
    return text;
}

// Gives each wallet name its own directory below one temporary directory, so a test that loops
// over a table gets a fresh file for each case simply by using the case's name.
class WalletLoadTest : public testlib::SigningContextTest
{
protected:
    void SetUp() override { SelectParams(ChainType::REGTEST); }

    fs::path Dir(const std::string& name = "w") { return m_dir.path() / fs::PathFromUtf8(name); }
    fs::path File(const std::string& name = "w") { return Dir(name) / "wallet.dat"; }

    // A script of the seeded wallet's receiving bech32 manager.
    static CScript OwnScript(CWallet& w)
    {
        // A caller may already hold this lock, as SeededWalletReloadsAsWritten does, so the helper
        // depends on the wallet mutex being recursive.
        LOCK(w.m_wallet_mutex);
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w.FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
        EXPECT_NE(spkm, nullptr);
        LOCK(spkm->m_desc_mutex);
        const WalletDescriptor desc{spkm->GetWalletDescriptor()};
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Position 3 lies within the range cached for a key pool of 20. Expanding from the cache
        // hands out nothing, so the manager's next index does not move.
        EXPECT_TRUE(desc.descriptor->ExpandFromCache(3, desc.cache, scripts, out));
        return scripts.at(0);
    }

    // Writes the file's records, each key taken whole, as a seed of the
    // wallet_load fuzz target into the directory named by
    // VELTRIX_WALLET_LOAD_SEEDS; does nothing without that variable.
    static void WriteFuzzSeed(const std::string& name, const fs::path& file)
    {
        const char* out{std::getenv("VELTRIX_WALLET_LOAD_SEEDS")};
        if (!out) return;
        std::string seed;
        auto put = [&](const std::string& bytes) {
            const uint32_t n{static_cast<uint32_t>(bytes.size())};
            // The length goes out as four bytes, lowest first: 300 is 0x012c and is written as 2c
            // 01 00 00.
            for (int i = 0; i < 4; ++i) seed += static_cast<char>((n >> (8 * i)) & 0xff);
            seed += bytes;
        };
        // Each record becomes one fixed byte, then the key and the value, each preceded by its
        // length. The file is read through the bare API, so the wallet has to be closed by now.
        for (const auto& [key, value] : BareRecords(file)) {
            seed += static_cast<char>(31);
            put(key);
            put(value);
        }
        std::ofstream{fs::PathFromUtf8(out) / fs::PathFromUtf8(name), std::ios::binary} << seed;
    }

    testlib::TempDir m_dir;
};

// What a reload must reproduce of one active manager.
struct ManagerState {
    uint256 id;
    std::string descriptor;
    int32_t next_index;
    int32_t range_end;
    unsigned int key_pool;
    // Stays empty if the cache cannot produce the script or the script has no address, so a cache
    // lost in the reload shows up as a difference.
    std::string next_address;

    // The default comparison covers every member, so a field added later is compared without
    // further work.
    bool operator==(const ManagerState&) const = default;
};

// Takes a snapshot of the active managers, keyed by type and direction. Two snapshots, one before
// and one after a reload, can then be compared with ==.
std::map<std::pair<OutputType, bool>, ManagerState> ActiveState(CWallet& w)
{
    LOCK(w.m_wallet_mutex);
    std::map<std::pair<OutputType, bool>, ManagerState> out;
    for (const bool internal : {false, true}) {
        for (const OutputType type : TYPES) {
            auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w.FindActiveScriptPubKeyMan(type, internal))};
            // An empty slot is left out, so the size of the map is the number of active descriptor
            // managers.
            if (!spkm) continue;
            LOCK(spkm->m_desc_mutex);
            const WalletDescriptor desc{spkm->GetWalletDescriptor()};
            // The next address straight from the descriptor and its cache.
            std::vector<CScript> scripts;
            FlatSigningProvider keys;
            std::string next;
            // Unlike GetNewDestination this changes nothing, so the snapshot can be taken without
            // using up an address.
            if (desc.descriptor->ExpandFromCache(desc.next_index, desc.cache, scripts, keys)) {
                CTxDestination dest;
                if (ExtractDestination(scripts.at(0), dest)) next = EncodeDestination(dest);
            }
            out[{type, internal}] = ManagerState{spkm->GetID(),          desc.descriptor->ToString(),
                                                 desc.next_index,        desc.range_end,
                                                 spkm->GetKeyPoolSize(), next};
        }
    }
    return out;
}

TEST_F(WalletLoadTest, SeededWalletReloadsAsWritten)
{
    WriteWallet(Dir());
    std::map<std::pair<OutputType, bool>, ManagerState> before;
    CTxDestination dest_a, dest_b;
    // Names a transaction that the wallet does not hold; a lock is stored and loaded without it.
    const COutPoint locked{Txid::FromUint256(HashOf(1)), 7};
    {
        // The block ends the first wallet's life, so that the records read after it are the final
        // state of the file.
        Loaded first{LoadWalletDir(Dir())};
        ASSERT_EQ(first.result, DBErrors::LOADED) << first.log;
        CWallet& w{*first.wallet};
        LOCK(w.m_wallet_mutex);
        // Hand out two receive addresses of each type and one change address.
        for (const OutputType type : TYPES) {
            for (int i = 0; i < 2; ++i) ASSERT_TRUE(w.FindActiveScriptPubKeyMan(type, false)->GetNewDestination(type));
            ASSERT_TRUE(w.FindActiveScriptPubKeyMan(type, true)->GetNewDestination(type));
        }
        // The third receive address of this type, after the two from the loop. The next index is
        // therefore 3 here and 2 for a type without an extra address.
        dest_a = *w.FindActiveScriptPubKeyMan(OutputType::BECH32, false)->GetNewDestination(OutputType::BECH32);
        dest_b = *w.FindActiveScriptPubKeyMan(OutputType::BECH32M, false)->GetNewDestination(OutputType::BECH32M);
        WalletBatch batch{w.GetDatabase()};
        ASSERT_TRUE(batch.WriteName(EncodeDestination(dest_a), "alice"));
        ASSERT_TRUE(batch.WritePurpose(EncodeDestination(dest_a), "receive"));
        // dest_b gets a purpose but no name, which the reload must show as a missing label and not
        // as an empty one.
        ASSERT_TRUE(batch.WritePurpose(EncodeDestination(dest_b), "refund"));
        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(dest_b, true));
        ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest_b, "7", "request seven"));
        ASSERT_TRUE(batch.WriteLockedUTXO(locked));
        ASSERT_TRUE(batch.WriteTx(MakeWalletTx(OwnScript(w), 1, 0)));
        ASSERT_TRUE(batch.WriteOrderPosNext(1));
        // Taken after the last hand-out, since any further one would move a next index and break
        // the comparison.
        before = ActiveState(w);
        EXPECT_EQ(before.size(), 8u);
    }
    const auto records{BareRecords(File())};

    Loaded loaded{LoadWalletDir(Dir())};
    ASSERT_EQ(loaded.result, DBErrors::LOADED) << loaded.log;
    EXPECT_TRUE(loaded.error.original.empty());
    EXPECT_TRUE(loaded.warnings.empty());
    CWallet& w{*loaded.wallet};
    {
        LOCK(w.m_wallet_mutex);
        EXPECT_EQ(w.m_spk_managers.size(), 8u);
        EXPECT_EQ(ActiveState(w), before);
        EXPECT_EQ(w.GetWalletFlags(), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
        EXPECT_FALSE(w.HasMasterKeys());
        EXPECT_FALSE(w.m_rescan_required);
        const AddressBookEntry& a{w.m_address_book.at(dest_a)};
        EXPECT_EQ(a.m_label, "alice");
        EXPECT_EQ(a.m_purpose, AddressPurpose::RECEIVE);
        EXPECT_FALSE(a.m_previously_spent);
        const AddressBookEntry& b{w.m_address_book.at(dest_b)};
        EXPECT_FALSE(b.m_label.has_value());
        EXPECT_EQ(b.m_purpose, AddressPurpose::REFUND);
        EXPECT_TRUE(b.m_previously_spent);
        EXPECT_EQ(b.m_receive_requests, (std::map<std::string, std::string>{{"7", "request seven"}}));
        EXPECT_EQ(w.m_locked_outputs, (std::map<COutPoint, bool>{{locked, true}}));
        ASSERT_EQ(w.mapWallet.size(), 1u);
        const CWalletTx& wtx{w.mapWallet.begin()->second};
        EXPECT_EQ(w.m_tx_order.size(), 1u);
        EXPECT_EQ(w.m_order_pos_next, 1);
        // The transaction was made with salt 1, so its receive time is 1700000000 + 1, and the
        // wallet's birth time follows from it.
        EXPECT_EQ(w.GetBirthTime(), 1700000001);
        // Output 0 pays the wallet's own script from OwnScript; output 1 pays a bare OP_1 script
        // that belongs to no manager.
        EXPECT_TRUE(w.FindOwnedOutput(COutPoint{wtx.GetHash(), 0}).has_value());
        EXPECT_FALSE(w.FindOwnedOutput(COutPoint{wtx.GetHash(), 1}).has_value());
    }
    // Each of the eight managers holds one private key, and none is encrypted.
    EXPECT_NE(loaded.log.find("Descriptors: 8, Descriptor Keys: 8 plaintext, 0 encrypted, 8 total."), std::string::npos)
        << loaded.log;
    // Releases the wallet and with it the file. The reference w above points into that wallet and
    // must not be used past this line.
    loaded = {};
    // A clean load of a current file writes nothing.
    EXPECT_EQ(BareRecords(File()), records);
}

TEST_F(WalletLoadTest, EncryptedWalletReloadsLocked)
{
    WriteWallet(Dir(), WalletKind{.encrypted = true});
    {
        Loaded loaded{LoadWalletDir(Dir())};
        ASSERT_EQ(loaded.result, DBErrors::LOADED) << loaded.log;
        CWallet& w{*loaded.wallet};
        LOCK(w.m_wallet_mutex);
        // A loaded wallet has the encrypted master key but not its plain form, so it starts out
        // locked. Scripts come from the cached public keys, which is why all eight managers can
        // still be listed.
        EXPECT_TRUE(w.IsLocked());
        EXPECT_TRUE(w.HaveCryptedKeys());
        EXPECT_TRUE(w.HasMasterKey(1));
        EXPECT_EQ(w.m_master_key_max_id, 1u);
        EXPECT_EQ(w.m_spk_managers.size(), 8u);
        EXPECT_EQ(ActiveState(w).size(), 8u);
        EXPECT_NE(loaded.log.find("Descriptors: 8, Descriptor Keys: 0 plaintext, 8 encrypted, 8 total."),
                  std::string::npos)
            << loaded.log;
    }
    // The stored master key still opens with the passphrase.
    DataStream value{Bytes(BareGet(File(), Ser(std::string{"mkey"}, uint32_t{1})))};
    CMasterKey master_key;
    value >> master_key;
    CKeyingMaterial key;
    // Decryption uses the salt and the round count stored in the record, so this also shows that
    // those were written in full.
    EXPECT_TRUE(DecryptMasterKey(LOAD_TEST_PASSPHRASE, master_key, key));
}

TEST_F(WalletLoadTest, VersionIsWrittenBackOnlyWhenItDiffers)
{
    const std::string version_key{Ser(std::string{"version"})};
    struct Case {
        // nullopt means that the file has no version record at all.
        std::optional<int32_t> stored;
        bool logged;
    };
    // No version, an older one and a newer one: each ends up as 310001. The case of an equal
    // version is covered by SeededWalletReloadsAsWritten, where a load leaves every record as it
    // was.
    for (const Case& c : {Case{std::nullopt, false}, Case{300000, true}, Case{310002, true}}) {
        const std::string name{"v" + std::to_string(c.stored.value_or(0))};
        WriteWallet(Dir(name), WalletKind{.blank = true});
        if (c.stored) {
            BarePut(File(name), version_key, Ser(*c.stored));
        } else {
            // WriteWallet stores a version in each file, so the case without one has to remove it
            // again.
            BareErase(File(name), version_key);
        }
        Loaded loaded{LoadWalletDir(Dir(name))};
        EXPECT_EQ(loaded.result, DBErrors::LOADED) << loaded.log;
        // The log names the last version only if there was a record to read it from.
        EXPECT_EQ(loaded.log.find("Last client version = ") != std::string::npos, c.logged) << loaded.log;
        // Closes the file before it is read through the bare API.
        loaded = {};
        EXPECT_EQ(BareGet(File(name), version_key), Ser(int32_t{310001})) << name;
    }
}

// --- the table of damaged and hostile files ----------------------------------------

struct Fixture {
    fs::path file;
    Txid txid;           // of the seeded wallet's one transaction record
    std::string tx_key;  // its key
};

struct Row {
    std::string name;
    WalletKind kind;
    // Runs on a closed file, between MakeFixture and the load.
    std::function<void(const Fixture&)> change;
    DBErrors result;
    // Each of these texts has to appear somewhere in the log; their order is not checked.
    std::vector<std::string> log_has;
    std::vector<std::string> log_lacks;
    std::string error;                 // %s: the file name
    std::vector<std::string> warnings; // %s: the file name
    // Called with the wallet mutex held, and for failed loads too, so it can look at what was read
    // before the load stopped. A null function means there is nothing more to check.
    std::function<void(CWallet&, const Fixture&)> check;
};

const std::string RESCAN_WARNING{"Error reading %s! Transaction data may be missing or incorrect. Rescanning wallet."};
const std::string RECOVERABLE_WARNING{
    "Error reading %s! All keys read correctly, but transaction data or address metadata may be missing or incorrect."};
const std::string CORRUPT_ERROR{"Error loading %s: Wallet corrupted"};

std::string FlagsKey() { return Ser(std::string{"flags"}); }
std::string OrderPosKey() { return Ser(std::string{"orderposnext"}); }

// Replaces the whole flags value, so a caller has to pass every bit that should remain set.
void SetFlags(const Fixture& f, uint64_t flags) { BarePut(f.file, FlagsKey(), Ser(flags)); }

// Leaves the first 20 bytes of the value. A single outpoint already takes 36, so no transaction
// fits and reading runs out of data.
void CutTx(const Fixture& f) { BareExec(f.file, "UPDATE main SET value = substr(value, 1, 20) WHERE key = " + SqlBlob(f.tx_key)); }

// The transaction record moved under another id.
void MismatchTx(const Fixture& f)
{
    // The value has to be read before its record is erased.
    const std::string value{BareGet(f.file, f.tx_key)};
    BareErase(f.file, f.tx_key);
    // The key is well formed and the transaction is intact; only the id in the key no longer
    // matches the hash of the transaction.
    BarePut(f.file, Ser(std::string{"tx"}, HashOf(1)), value);
}

// The first parent cache entry of the file gets this value.
void ReplaceFirstCacheValue(const Fixture& f, const std::vector<unsigned char>& code)
{
    // Matching on the hex form lets LIKE test the start of a blob key. The pattern has no leading
    // "%", so it is tied to the first byte, and the length byte within the prefix keeps the
    // last-hardened cache records out.
    const auto rows{BareRows(f.file, "SELECT key FROM main WHERE hex(key) LIKE '" +
                                         testlib::ToHex(TypePrefix("walletdescriptorcache")) + "%' LIMIT 1")};
    // The key stays the same, so the entry is replaced and not added. at(0) throws if the wallet
    // has no such cache entry.
    BarePut(f.file, rows.at(0).at(0), Ser(code));
}

// The table is built once and shared by DamagedFilesTable and the seed writer, so a new row is
// tested and also becomes a fuzz seed.
const std::vector<Row>& Rows()
{
    constexpr uint64_t DESC{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED};
    // Several rows pin down the order of the load. In the first, both the flags and the
    // transaction are damaged, and the absence of "end of data" shows that the load stops at the
    // flags. A pool record, by contrast, spoils the result but lets the later passes run, so the
    // summary of eight descriptors is still logged.
    static const std::vector<Row> rows{
        {"flags_bit36_with_a_cut_tx_after_it", {},
         [](const Fixture& f) { SetFlags(f, DESC | (uint64_t{1} << 36)); CutTx(f); },
         DBErrors::REQUIRES_NEWER_VERSION, {"Error reading wallet database: Unknown non-tolerable wallet flags found"},
         {"end of data", "Descriptors:"}, "Error loading %s: Wallet requires newer version of Veltrix", {}, nullptr},
        {"flags_without_descriptor_bit", {}, [](const Fixture& f) { SetFlags(f, WALLET_FLAG_LAST_HARDENED_XPUB_CACHED); },
         DBErrors::MIGRATION_REQUIRED, {}, {"Descriptors:"},
         "Error loading %s: Wallet is a legacy wallet. Please migrate to a descriptor wallet using the migration tool "
         "(migratewallet RPC).",
         {}, nullptr},
        {"flags_missing", {}, [](const Fixture& f) { BareErase(f.file, FlagsKey()); }, DBErrors::WALLET_CORRUPTED,
         {"missing or unreadable wallet flags"}, {"Descriptors:"}, CORRUPT_ERROR, {}, nullptr},
        {"flags_cut_to_4_bytes", {},
         [](const Fixture& f) { BarePut(f.file, FlagsKey(), Ser(uint32_t{0x4})); }, DBErrors::WALLET_CORRUPTED,
         {"missing or unreadable wallet flags"}, {"Descriptors:"}, CORRUPT_ERROR, {}, nullptr},
        {"no_record_at_all", {}, [](const Fixture& f) { BareExec(f.file, "DELETE FROM main"); },
         DBErrors::WALLET_CORRUPTED, {}, {}, CORRUPT_ERROR, {}, nullptr},
        {"one_pool_record", {},
         [](const Fixture& f) { BarePut(f.file, Ser(std::string{"pool"}, int64_t{1}), std::string(40, '\1')); },
         DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET,
         {"[w] Error: Unexpected legacy entry found in descriptor wallet w. The wallet might have been tampered with or "
          "created with malicious intent.",
          "Descriptors: 8,"},
         {},
         "Unexpected legacy entry in descriptor wallet found. Loading wallet %s\n\nThe wallet might have been tampered "
         "with or created with malicious intent.\n",
         {},
         [](CWallet& w, const Fixture& f) {
             // Every later pass ran.
             EXPECT_EQ(w.m_spk_managers.size(), 8u);
             EXPECT_NE(w.FindActiveScriptPubKeyMan(OutputType::BECH32, true), nullptr);
             EXPECT_EQ(w.mapWallet.count(f.txid), 1u);
             // The locked output, like the order position checked next, was written by MakeFixture
             // and is untouched by this row's change.
             EXPECT_EQ(w.m_locked_outputs.size(), 1u);
             EXPECT_EQ(w.m_order_pos_next, 1);
         }},
        {"tx_under_another_id", {}, MismatchTx, DBErrors::LOADED, {}, {}, "", {RESCAN_WARNING},
         [](CWallet& w, const Fixture&) {
             // The load counts as successful, but the mismatched transaction is dropped and a
             // rescan is asked for to find it again.
             EXPECT_TRUE(w.m_rescan_required);
             EXPECT_TRUE(w.mapWallet.empty());
             EXPECT_TRUE(w.m_tx_order.empty());
             EXPECT_EQ(w.m_locked_outputs.size(), 1u);
         }},
        {"tx_under_another_id_and_short_orderposnext", {},
         [](const Fixture& f) { MismatchTx(f); BarePut(f.file, OrderPosKey(), Ser(uint32_t{5})); },
         DBErrors::RECOVERABLE_ERROR, {"end of data"}, {}, "", {RECOVERABLE_WARNING, RESCAN_WARNING},
         [](CWallet& w, const Fixture&) {
             // Both kinds of trouble are kept: the result names the recoverable error, while the
             // rescan is still required and both warnings are given.
             EXPECT_TRUE(w.m_rescan_required);
             EXPECT_TRUE(w.mapWallet.empty());
         }},
        {"short_orderposnext", {}, [](const Fixture& f) { BarePut(f.file, OrderPosKey(), Ser(uint32_t{5})); },
         DBErrors::RECOVERABLE_ERROR, {"end of data"}, {}, "", {RECOVERABLE_WARNING},
         [](CWallet& w, const Fixture& f) {
             EXPECT_FALSE(w.m_rescan_required);
             EXPECT_EQ(w.mapWallet.count(f.txid), 1u);
             // The record holds a 4-byte 5 where 8 bytes are read. The read fails as a whole, so
             // the position keeps its starting value 0 and does not become 5.
             EXPECT_EQ(w.m_order_pos_next, 0);
         }},
        {"tx_value_cut_short", {}, CutTx, DBErrors::WALLET_CORRUPTED, {"DataStream::read(): end of data"}, {},
         CORRUPT_ERROR, {},
         [](CWallet& w, const Fixture&) {
             EXPECT_TRUE(w.mapWallet.empty());
             // The locked-output pass comes after the transactions.
             EXPECT_TRUE(w.m_locked_outputs.empty());
         }},
        {"active_manager_of_no_descriptor", {},
         [](const Fixture& f) {
             // The record is well formed, but no descriptor has this id. The load has to notice
             // that by itself, without the text of a failed map lookup reaching the log.
             BarePut(f.file, Ser(std::string{"activeexternalspk"}, uint8_t{0}), Ser(HashOf(1)));
         },
         DBErrors::WALLET_CORRUPTED, {}, {"map::at", "Error"}, CORRUPT_ERROR, {},
         [](CWallet& w, const Fixture&) { EXPECT_TRUE(w.m_locked_outputs.empty()); }},
        {"active_manager_of_unknown_type", {},
         [](const Fixture& f) {
             const std::string key{Ser(std::string{"activeexternalspk"}, uint8_t{2})};
             const std::string id{BareGet(f.file, key)};
             // The id is a real one taken from another active record, so the type 9 is the only
             // thing wrong.
             BarePut(f.file, Ser(std::string{"activeexternalspk"}, uint8_t{9}), id);
         },
         DBErrors::WALLET_CORRUPTED, {"unknown output type 9 of an active ScriptPubKeyMan"}, {}, CORRUPT_ERROR, {},
         nullptr},
        {"stray_master_key_without_private_keys", {.disable_private_keys = true},
         [](const Fixture& f) { BarePut(f.file, Ser(std::string{"mkey"}, uint32_t{1}), Ser(CMasterKey{})); },
         DBErrors::LOADED,
         {"Detected extraneous encryption keys in this wallet without private keys. Removing extraneous encryption "
          "keys."},
         {}, "", {},
         [](CWallet& w, const Fixture&) {
             EXPECT_FALSE(w.HasMasterKeys());
             // With the stray master key gone the wallet does not count as encrypted, so it cannot
             // be locked either.
             EXPECT_FALSE(w.IsLocked());
         }},
        {"master_key_record_cut_short", {},
         [](const Fixture& f) { BarePut(f.file, Ser(std::string{"mkey"}, uint32_t{3}), "\x05\x01"); },
         DBErrors::WALLET_CORRUPTED, {"end of data"}, {}, CORRUPT_ERROR, {}, nullptr},
        {"descriptor_cache_value_of_73_bytes", {}, [](const Fixture& f) { ReplaceFirstCacheValue(f, std::vector<unsigned char>(73, 1)); },
         DBErrors::WALLET_CORRUPTED, {"descriptor cache entry is too short"}, {"Descriptors:"}, CORRUPT_ERROR, {},
         nullptr},
        {"descriptor_cache_value_of_no_valid_key", {},
         [](const Fixture& f) { ReplaceFirstCacheValue(f, std::vector<unsigned char>(74, 0)); },
         DBErrors::WALLET_CORRUPTED, {"descriptor cache entry holds an invalid key"}, {"Descriptors:"}, CORRUPT_ERROR, {},
         nullptr},
    };
    return rows;
}

// A wallet of that kind holding one transaction, one locked output and an
// order position, written through the record writers.
Fixture MakeFixture(const fs::path& dir, const WalletKind& kind)
{
    WriteWallet(dir, kind);
    Fixture f{dir / "wallet.dat", {}, {}};
    Loaded base{LoadWalletDir(dir)};
    // EXPECT is used throughout this function because ASSERT contains a plain return and works
    // only in functions returning void.
    EXPECT_EQ(base.result, DBErrors::LOADED) << base.log;
    // Pays a script that is not the wallet's own, so what happens to the record does not depend on
    // ownership.
    CWalletTx wtx{MakeWalletTx(CScript{} << OP_2, 2, 0)};
    f.txid = wtx.GetHash();
    f.tx_key = Ser(std::string{"tx"}, f.txid);
    // Declared after the loaded wallet and therefore destroyed before it. Both are gone when the
    // function returns, which leaves the file closed for the row's change.
    WalletBatch batch{base.wallet->GetDatabase()};
    EXPECT_TRUE(batch.WriteTx(wtx));
    EXPECT_TRUE(batch.WriteLockedUTXO(COutPoint{Txid::FromUint256(HashOf(1)), 3}));
    EXPECT_TRUE(batch.WriteOrderPosNext(1));
    return f;
}

TEST_F(WalletLoadTest, DamagedFilesTable)
{
    for (const Row& row : Rows()) {
        // Names the row in each failure message below, since all rows share the same checks.
        SCOPED_TRACE(row.name);
        const fs::path dir{Dir(row.name)};
        const Fixture f{MakeFixture(dir, row.kind)};
        row.change(f);
        Loaded loaded{LoadWalletDir(dir)};
        // The messages contain the database's own file name, so the expected texts are completed
        // with the name taken from the loaded wallet.
        const std::string file{loaded.wallet->GetDatabase().Filename()};
        EXPECT_EQ(loaded.result, row.result) << loaded.log;
        EXPECT_EQ(loaded.error.original, ReplaceFile(row.error, file));
        std::vector<std::string> warnings;
        for (const auto& w : row.warnings) warnings.push_back(ReplaceFile(w, file));
        // Compared as a list, so the order and the number of the warnings count too.
        EXPECT_EQ(loaded.Warnings(), warnings);
        for (const auto& text : row.log_has) EXPECT_NE(loaded.log.find(text), std::string::npos) << text << "\n" << loaded.log;
        for (const auto& text : row.log_lacks) EXPECT_EQ(loaded.log.find(text), std::string::npos) << text << "\n" << loaded.log;
        if (row.check) {
            LOCK(loaded.wallet->m_wallet_mutex);
            row.check(*loaded.wallet, f);
        }
    }
}

// Active-manager records are refused, not asserted on, outside a descriptor
// wallet (a file without flags read through the legacy backend gets here).
TEST_F(WalletLoadTest, ActiveManagerRecordWithoutDescriptorFlag)
{
    WriteWallet(Dir());
    Loaded seeded{LoadWalletDir(Dir())};
    ASSERT_EQ(seeded.result, DBErrors::LOADED);
    // This wallet is given no flags and has an empty database of its own. The records come from
    // the other wallet's batch, which pairs real active-manager records with a wallet lacking the
    // descriptor flag.
    auto w{MakeLoadWallet("x", std::make_unique<MockableDatabase>())};
    auto batch{seeded.wallet->GetDatabase().MakeBatch()};
    testlib::LogCapture log;
    LOCK(w->m_wallet_mutex);
    // Called directly, because a full load of a file without flags stops earlier, as the row
    // "flags_missing" shows.
    EXPECT_EQ(LoadActiveSPKMs(w.get(), *batch), DBErrors::WALLET_CORRUPTED);
    EXPECT_NE(log.Take().find("active ScriptPubKeyMan record in a wallet without descriptors"), std::string::npos);
    EXPECT_TRUE(w->m_external_spk_managers.empty());
}

// Writes the fuzz target's seeds (fuzz/corpus/wallet_load) into the
// directory named by VELTRIX_WALLET_LOAD_SEEDS: the records of a seeded, an
// encrypted and a blank wallet and of every damaged file above. Run by hand
// only; the descriptor-record fixtures below write theirs when
// DescriptorRecordsTest.* runs with the same variable set.
TEST_F(WalletLoadTest, DISABLED_WriteFuzzSeeds)
{
    // WriteFuzzSeed returns quietly without the variable, so without this check a run would seem
    // to succeed and write nothing. The DISABLED_ prefix makes GoogleTest skip the test unless
    // disabled tests are asked for.
    ASSERT_NE(std::getenv("VELTRIX_WALLET_LOAD_SEEDS"), nullptr);
    const auto write_seed = &WalletLoadTest::WriteFuzzSeed;
    // A pool of 3 instead of 20 means fewer cached keys and so a smaller seed.
    WriteWallet(Dir("seeded"), WalletKind{.key_pool = 3});
    write_seed("seeded", File("seeded"));
    WriteWallet(Dir("encrypted"), WalletKind{.encrypted = true, .key_pool = 3});
    write_seed("encrypted", File("encrypted"));
    WriteWallet(Dir("blank"), WalletKind{.blank = true});
    write_seed("blank", File("blank"));
    for (const Row& row : Rows()) {
        // The rows are const and shared with the table test, so the smaller pool is set on a copy.
        WalletKind kind{row.kind};
        kind.key_pool = 3;
        const Fixture f{MakeFixture(Dir(row.name), kind)};
        row.change(f);
        write_seed(row.name, f.file);
    }
}

TEST_F(WalletLoadTest, StrayMasterKeyIsGoneFromTheFile)
{
    WriteWallet(Dir(), WalletKind{.disable_private_keys = true});
    const std::string key{Ser(std::string{"mkey"}, uint32_t{1})};
    BarePut(File(), key, Ser(CMasterKey{}));
    // The loaded wallet is a temporary that ends with this statement, so the file is closed when
    // the next line reads it.
    ASSERT_EQ(LoadWalletDir(Dir()).result, DBErrors::LOADED);
    EXPECT_EQ(BareRecords(File()).count(key), 0u);
}

TEST_F(WalletLoadTest, RefusedStrayMasterKeyEraseIsCorruption)
{
    WriteWallet(Dir(), WalletKind{.disable_private_keys = true});
    BarePut(File(), Ser(std::string{"mkey"}, uint32_t{1}), Ser(CMasterKey{}));
    // The records move to the mock database because it can be told to refuse an erase, which a
    // real file would carry out.
    MockableData records;
    for (const auto& [k, v] : BareRecords(File())) {
        records.emplace(SerializeData(Bytes(k).begin(), Bytes(k).end()), SerializeData(Bytes(v).begin(), Bytes(v).end()));
    }
    auto db{std::make_unique<MockableDatabase>(records)};
    const std::string prefix{TypePrefix("mkey")};
    // Only erases of this record type fail; reads and all other calls work, so the load gets as
    // far as removing the key.
    db->Refuse(MockCall::ERASE, std::vector<std::byte>(Bytes(prefix).begin(), Bytes(prefix).end()));
    Loaded loaded{LoadWalletFrom(std::move(db))};
    EXPECT_EQ(loaded.result, DBErrors::WALLET_CORRUPTED);
    EXPECT_NE(loaded.log.find("Error: Unable to remove extraneous encryption key '1'. Wallet corrupt."),
              std::string::npos)
        << loaded.log;
    // The mock database reports "mockable" where a real one gives its file name.
    EXPECT_EQ(loaded.error.original, "Error loading mockable: Wallet corrupted");
    // The map is left as it was.
    EXPECT_TRUE(loaded.wallet->HasMasterKey(1));
}

// --- descriptor records -------------------------------------------------------------

// A blank descriptor wallet whose descriptor records the test writes itself.
class DescriptorRecordsTest : public WalletLoadTest
{
protected:
    void SetUp() override
    {
        // The base class selects the chain, which has to happen before the first wallet is
        // written.
        WalletLoadTest::SetUp();
        WriteWallet(Dir(), WalletKind{.blank = true});
        // Stays open while the test adds its records through Put; Load closes it.
        m_db = OpenWallet(Dir());
    }

    // A non-ranged descriptor of a fresh key, stored with its checksum.
    uint256 AddDescriptor(const std::string& shape, CKey* key_out = nullptr)
    {
        CKey key;
        key.MakeNewKey(true);
        if (key_out) *key_out = key;
        std::string text{shape};
        // Swaps the first capital K for the public key in hex; the small k in "wpkh(K)" is not
        // touched. The shape has to contain a K, otherwise replace throws.
        text.replace(text.find("K"), 1, HexStr(key.GetPubKey()));
        return AddDescriptorText(AddChecksum(text));
    }

    // Stores the text under its own descriptor id, or under the given one if a test wants the two
    // to differ. The id used is returned, so that key records can be stored under the same one.
    uint256 AddDescriptorText(const std::string& text, std::optional<uint256> id = std::nullopt)
    {
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        // A text that does not parse to exactly one descriptor has no id of its own and gets a
        // fixed one.
        const uint256 real_id{parsed.size() == 1 ? DescriptorID(*parsed[0]) : HashOf(1)};
        Put(Ser(std::string{"walletdescriptor"}, id.value_or(real_id)),
            Ser(text, int64_t{1700000000}, int32_t{0}, int32_t{0}, int32_t{1}));
        return id.value_or(real_id);
    }

    void Put(const std::string& key, const std::string& value)
    {
        // Inside a helper ASSERT leaves only the helper: a refused write marks the test as failed,
        // but the test itself goes on.
        ASSERT_TRUE(m_db->MakeBatch()->WriteKey(DataStream{Bytes(key)}, DataStream{Bytes(value)}));
    }

    // A checksum_key makes a record whose checksum belongs to another key, which the loader has to
    // detect. Without one, the record is consistent.
    void AddPlainKey(const uint256& id, const CKey& key, std::optional<CKey> checksum_key = std::nullopt)
    {
        const CPubKey pub{key.GetPubKey()};
        // value_or returns a temporary here, and binding it to a const reference keeps it alive
        // until the end of the function.
        const CKey& sum_of{checksum_key.value_or(key)};
        Put(Ser(std::string{"walletdescriptorkey"}, id, pub),
            Ser(key.GetPrivKey(), PlainKeyChecksum(sum_of.GetPubKey(), sum_of.GetPrivKey())));
    }

    void AddCryptedKey(const uint256& id, const CPubKey& pub)
    {
        // The 48 bytes are filler of the right length. Loading does not decrypt them, so the
        // record is accepted and counted as an encrypted key.
        Put(Ser(std::string{"walletdescriptorckey"}, id, pub), Ser(std::vector<unsigned char>(48, 0x5a)));
    }

    // Loads the records written so far, saving them as the fuzz seed named.
    Loaded Load(const std::string& seed_name)
    {
        // The database has to be closed before the file is read and loaded. Put cannot be used
        // after this, as the pointer is now null.
        m_db.reset();
        WriteFuzzSeed(seed_name, File());
        return LoadWalletDir(Dir());
    }

    static CKey NewKey()
    {
        CKey key;
        key.MakeNewKey(true);
        return key;
    }

    std::unique_ptr<SQLiteDatabase> m_db;
};

TEST_F(DescriptorRecordsTest, SummaryCountsEveryKeyRecord)
{
    const uint256 a{AddDescriptor("wpkh(K)")};
    const uint256 b{AddDescriptor("pkh(K)")};
    const uint256 c{AddDescriptor("tr(K)")};
    // These keys have nothing to do with the descriptor's own key. The loader accepts them all the
    // same, since each record is checked only in itself.
    for (int i = 0; i < 3; ++i) AddPlainKey(a, NewKey());
    for (int i = 0; i < 2; ++i) AddPlainKey(b, NewKey());
    for (int i = 0; i < 4; ++i) AddCryptedKey(c, NewKey().GetPubKey());
    // Records of a descriptor id without a descriptor are never read.
    const uint256 ghost{uint256::FromHex("77" + std::string(62, '0')).value()};
    // None of the four records under this id may have an effect. The 3-byte cache values would be
    // refused as too short if they were read, so a successful load shows that they were not.
    AddPlainKey(ghost, NewKey());
    AddCryptedKey(ghost, NewKey().GetPubKey());
    Put(Ser(std::string{"walletdescriptorcache"}, ghost, uint32_t{0}), Ser(std::vector<unsigned char>(3, 1)));
    Put(Ser(std::string{"walletdescriptorlhcache"}, ghost, uint32_t{0}), Ser(std::vector<unsigned char>(3, 1)));

    Loaded loaded{Load("descriptor_summary_and_records_of_unknown_id")};
    EXPECT_EQ(loaded.result, DBErrors::LOADED) << loaded.log;
    // 3 + 2 = 5 plain keys and 4 encrypted ones make 9; the two keys under the unknown id are not
    // counted.
    EXPECT_NE(loaded.log.find("[w] Descriptors: 3, Descriptor Keys: 5 plaintext, 4 encrypted, 9 total."),
              std::string::npos)
        << loaded.log;
    LOCK(loaded.wallet->m_wallet_mutex);
    EXPECT_EQ(loaded.wallet->m_spk_managers.size(), 3u);
    auto* spkm_a{dynamic_cast<DescriptorScriptPubKeyMan*>(loaded.wallet->FindScriptPubKeyMan(a))};
    ASSERT_NE(spkm_a, nullptr);
    EXPECT_EQ(spkm_a->GetKeys().size(), 3u);
    EXPECT_TRUE(dynamic_cast<DescriptorScriptPubKeyMan*>(loaded.wallet->FindScriptPubKeyMan(c))->HaveCryptedKeys());
    EXPECT_EQ(loaded.wallet->FindScriptPubKeyMan(ghost), nullptr);
}

TEST_F(DescriptorRecordsTest, UnrecognizedDescriptorTexts)
{
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{7});
    master.SetSeed(seed);
    const std::string xpub{EncodeExtPubKey(master.Neuter())};
    const std::string no_checksum{"wpkh(" + HexStr(NewKey().GetPubKey()) + ")"};
    // "<0;1>" stands for two paths, so this text parses to two descriptors, while a record may
    // hold only one.
    const std::string multipath{AddChecksum("wpkh(" + xpub + "/<0;1>/*)")};
    FlatSigningProvider keys;
    std::string parse_error;
    // The parser's own message is kept, so the expected log text follows the parser if its wording
    // changes.
    ASSERT_TRUE(ParseDescriptor(no_checksum, keys, parse_error, /*require_checksum=*/true).empty());

    const std::string corrupted{"The database might be corrupted or the software version is not compatible with one "
                                "of your wallet descriptors. "};
    const std::string newer{"The wallet might have been created on a newer version. "};
    struct Case {
        std::string text;
        std::optional<int32_t> version;
        std::string sentence;
        std::string details;
        std::string name;
    };
    // The version decides which sentence is logged. Only 310002, above the current 310001, gives
    // the one about a newer version; an equal, an older and a missing version give the one about
    // corruption.
    const Case cases[]{
        {no_checksum, 310001, corrupted, "Invalid descriptor: " + parse_error, "descriptor_without_checksum"},
        {no_checksum, 310002, newer, "Invalid descriptor: " + parse_error, "descriptor_without_checksum_newer"},
        {multipath, std::nullopt, corrupted, "Can't load a multipath descriptor from databases",
         "descriptor_multipath_without_version"},
        {multipath, 200000, corrupted, "Can't load a multipath descriptor from databases",
         "descriptor_multipath_older"},
    };
    for (const Case& c : cases) {
        const std::string& name{c.name};
        SCOPED_TRACE(name);
        WriteWallet(Dir(name), WalletKind{.blank = true});
        {
            auto db{OpenWallet(Dir(name))};
            auto batch{db->MakeBatch()};
            ASSERT_TRUE(batch->WriteKey(DataStream{Bytes(Ser(std::string{"walletdescriptor"}, HashOf(1)))},
                                        DataStream{Bytes(Ser(c.text, int64_t{0}, int32_t{0}, int32_t{0}, int32_t{1}))}));
            // WriteKey and EraseKey each take a stream of their own, so both branches pass a copy
            // of this one.
            const DataStream version_key{Bytes(Ser(std::string{"version"}))};
            if (c.version) {
                ASSERT_TRUE(batch->WriteKey(DataStream{version_key}, DataStream{Bytes(Ser(*c.version))}));
            } else {
                ASSERT_TRUE(batch->EraseKey(DataStream{version_key}));
            }
        }
        WriteFuzzSeed(name, File(name));
        Loaded loaded{LoadWalletDir(Dir(name))};
        EXPECT_EQ(loaded.result, DBErrors::UNRECOGNIZED_DESCRIPTOR);
        const std::string expected{"Error: Unrecognized descriptor found in wallet w. " + c.sentence +
                                   "Please try running the latest software version\nDetails: " + c.details};
        EXPECT_NE(loaded.log.find(expected), std::string::npos) << loaded.log;
        EXPECT_EQ(loaded.log.find("Descriptors:"), std::string::npos);
        // The message for the user is the same in all four cases; the cause and the details go to
        // the log only.
        EXPECT_EQ(loaded.error.original,
                  "Unrecognized descriptor found. Loading wallet " + loaded.wallet->GetDatabase().Filename() +
                      "\n\nThe wallet might have been created on a newer version.\nPlease try running the latest "
                      "software version.\n");
    }
}

TEST_F(DescriptorRecordsTest, CorruptKeyRecordsAreReportedAndTheOthersRead)
{
    CKey own;
    const uint256 a{AddDescriptor("wpkh(K)", &own)};
    const CKey good{NewKey()};
    AddPlainKey(a, own, NewKey()); // checksum made with another key
    // Not the descriptor's own key either, but its checksum matches, so it has to survive among
    // the damaged records.
    AddPlainKey(a, good);
    // Keys whose stored public key is invalid: a 33-byte key of prefix 0x04.
    std::vector<unsigned char> bad_pub(33, 0x11);
    // A first byte of 0x04 announces a 65-byte key, so 33 bytes with that prefix cannot be valid.
    bad_pub[0] = 0x04;
    const CKey other{NewKey()};
    // A byte vector is serialized with its length in front, just as a public key is. The record
    // keeps its layout, and only the key inside is bad.
    Put(Ser(std::string{"walletdescriptorkey"}, a, bad_pub),
        Ser(other.GetPrivKey(), PlainKeyChecksum(other.GetPubKey(), other.GetPrivKey())));
    const uint256 b{AddDescriptor("pkh(K)")};
    Put(Ser(std::string{"walletdescriptorckey"}, b, bad_pub), Ser(std::vector<unsigned char>(48, 1)));

    Loaded loaded{Load("descriptor_keys_corrupt")};
    EXPECT_EQ(loaded.result, DBErrors::WALLET_CORRUPTED);
    // All three messages appear in one load, so reading goes on after each bad key although the
    // result is already settled.
    for (const char* text : {"Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt",
                             "Error reading wallet database: descriptor unencrypted key CPubKey corrupt",
                             "Error reading wallet database: descriptor encrypted key CPubKey corrupt"}) {
        EXPECT_NE(loaded.log.find(text), std::string::npos) << text << "\n" << loaded.log;
    }
    LOCK(loaded.wallet->m_wallet_mutex);
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(loaded.wallet->FindScriptPubKeyMan(a))};
    ASSERT_NE(spkm, nullptr);
    const auto held{spkm->GetKeys()};
    // The descriptor's own key is missing, as its checksum failed; only the good key was added.
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(held.count(good.GetPubKey().GetID()), 1u);
}

TEST_F(DescriptorRecordsTest, DescriptorIdThatDiffersFromItsText)
{
    const CKey key{NewKey()};
    const uint256 wrong{uint256::FromHex("55" + std::string(62, '0')).value()};
    // The text and its checksum are in order. Only the id in the record key is wrong, so the
    // failure can come from nothing but the comparison of the two ids.
    AddDescriptorText(AddChecksum("wpkh(" + HexStr(key.GetPubKey()) + ")"), wrong);
    AddPlainKey(wrong, key);
    Loaded loaded{Load("descriptor_id_differs_from_text")};
    EXPECT_EQ(loaded.result, DBErrors::WALLET_CORRUPTED);
    EXPECT_NE(loaded.log.find("The descriptor ID calculated by the wallet differs from the one in DB"),
              std::string::npos)
        << loaded.log;
    // Nothing further of that descriptor was read.
    LOCK(loaded.wallet->m_wallet_mutex);
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(loaded.wallet->FindScriptPubKeyMan(wrong))};
    // The manager exists in spite of the error, but the valid key stored under the same id was not
    // added to it.
    ASSERT_NE(spkm, nullptr);
    EXPECT_TRUE(spkm->GetKeys().empty());
}

TEST_F(DescriptorRecordsTest, CacheKeysFillParentAndDerivedEntries)
{
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{9});
    master.SetSeed(seed);
    const CExtPubKey xpub{master.Neuter()};
    const std::string text{AddChecksum("wpkh(" + EncodeExtPubKey(xpub) + "/*)")};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor(text, keys, error, true)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    const uint256 id{DescriptorID(*parsed[0])};
    // Range 0-2 from cache: parent entry only, and index 1 derived.
    Put(Ser(std::string{"walletdescriptor"}, id), Ser(text, int64_t{0}, int32_t{0}, int32_t{0}, int32_t{2}));
    // An encoded extended key takes 74 bytes: depth 1, fingerprint 4, child number 4, chain code
    // 32 and public key 33.
    std::vector<unsigned char> code(BIP32_EXTKEY_SIZE);
    xpub.Encode(code.data());
    // A key that ends after the first number marks the parent entry of key expression 0.
    Put(Ser(std::string{"walletdescriptorcache"}, id, uint32_t{0}), Ser(code));
    CExtPubKey child;
    // An unhardened child can be derived from the public key alone, so the expected entry needs no
    // private key.
    ASSERT_TRUE(xpub.Derive(child, 1));
    child.Encode(code.data());
    // The second number makes this a derived entry: key expression 0 at position 1.
    Put(Ser(std::string{"walletdescriptorcache"}, id, uint32_t{0}, uint32_t{1}), Ser(code));
    Loaded loaded{Load("descriptor_cache_parent_and_derived")};
    ASSERT_EQ(loaded.result, DBErrors::LOADED) << loaded.log;
    LOCK(loaded.wallet->m_wallet_mutex);
    auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(loaded.wallet->FindScriptPubKeyMan(id))};
    ASSERT_NE(spkm, nullptr);
    // The stored range ends at 2, so positions 0 and 1 are covered, one through the parent entry
    // and one through its own.
    EXPECT_EQ(spkm->GetCachedRangeEnd(), 2);
    LOCK(spkm->m_desc_mutex);
    const DescriptorCache cache{spkm->GetWalletDescriptor().cache};
    CExtPubKey got;
    EXPECT_TRUE(cache.GetCachedParentExtPubKey(0, got));
    EXPECT_EQ(got, xpub);
    EXPECT_TRUE(cache.GetCachedDerivedExtPubKey(0, 1, got));
    EXPECT_EQ(got, child);
    // Position 0 had no derived record, and loading must not add one to the cache.
    EXPECT_FALSE(cache.GetCachedDerivedExtPubKey(0, 0, got));
}

// --- address book -----------------------------------------------------------------

TEST_F(WalletLoadTest, AddressBookRecords)
{
    WriteWallet(Dir(), WalletKind{.blank = true});
    CKey key;
    key.MakeNewKey(true);
    const CTxDestination dest{WitnessV0KeyHash{key.GetPubKey()}};
    const std::string addr{EncodeDestination(dest)};
    // A second address of the same key. The two are different destinations and so get separate
    // address book entries.
    const CTxDestination other{PKHash{key.GetPubKey()}};
    // Purposes are matched exactly: "Send" with a capital letter is logged and left unset, while
    // "send" on the other address is taken.
    BarePut(File(), Ser(std::string{"purpose"}, addr), Ser(std::string{"Send"}));
    // "rr" followed by nothing is a receive request whose id is the empty string, and it is kept
    // under that id.
    BarePut(File(), Ser(std::string{"destdata"}, addr, std::string{"rr"}), Ser(std::string{"empty id"}));
    // Only the exact name counts as the spent mark, so this longer one must not set it.
    BarePut(File(), Ser(std::string{"destdata"}, addr, std::string{"usedx"}), Ser(std::string{"1"}));
    BarePut(File(), Ser(std::string{"purpose"}, EncodeDestination(other)), Ser(std::string{"send"}));
    BarePut(File(), Ser(std::string{"name"}, std::string{"not an address"}), Ser(std::string{"odd"}));
    Loaded loaded{LoadWalletDir(Dir())};
    ASSERT_EQ(loaded.result, DBErrors::LOADED) << loaded.log;
    EXPECT_NE(loaded.log.find("Warning: nonstandard purpose string 'Send' for address '" + addr + "'"),
              std::string::npos)
        << loaded.log;
    LOCK(loaded.wallet->m_wallet_mutex);
    const AddressBookEntry& entry{loaded.wallet->m_address_book.at(dest)};
    EXPECT_FALSE(entry.m_purpose.has_value());
    EXPECT_FALSE(entry.m_previously_spent);
    EXPECT_EQ(entry.m_receive_requests, (std::map<std::string, std::string>{{"", "empty id"}}));
    EXPECT_EQ(loaded.wallet->m_address_book.at(other).m_purpose, AddressPurpose::SEND);
    // An address that does not decode is kept under the empty destination.
    EXPECT_EQ(loaded.wallet->m_address_book.at(CNoDestination{}).m_label, "odd");
}

// A wallet with more than a thousand records of a type stops loading after
// a thousand once interrupted; one with no more loads whole all the same.
TEST_F(WalletLoadTest, InterruptedLoadStopsPastAThousandRecords)
{
    for (const int names : {1000, 2500}) {
        const std::string name{"w" + std::to_string(names)};
        WriteWallet(Dir(name), WalletKind{.blank = true});
        std::map<std::string, std::string> records;
        for (int i = 0; i < names; ++i) {
            uint160 hash;
            // The counter is spread over two bytes so that each hash, and with it each address, is
            // different: 300 becomes 0x2c and 0x01. With a single byte the addresses would repeat
            // after 256.
            hash.data()[0] = static_cast<unsigned char>(i);
            hash.data()[1] = static_cast<unsigned char>(i >> 8);
            records[Ser(std::string{"name"}, EncodeDestination(PKHash{hash}))] = Ser(std::string{"label"});
        }
        // The database is a temporary and closes with this statement, before the file is opened
        // again for the load.
        WriteRecords(*OpenWallet(Dir(name)), records);
        // Set from the start, so the outcome depends only on when the loader looks at it and not
        // on timing. It is declared before the wallet, which keeps a pointer to it and is
        // destroyed first.
        const std::atomic<bool> interrupted{true};
        std::shared_ptr<CWallet> wallet{MakeLoadWallet(name, OpenWallet(Dir(name)))};
        // Has to be set before the load starts, which is why the wallet is built here step by step
        // and not through LoadWalletFrom.
        wallet->m_interrupt = &interrupted;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const DBErrors result{wallet->PopulateWalletFromDB(error, warnings)};
        // With exactly 1000 records the loader finishes without acting on the interrupt; only a
        // file with more of them is cut off.
        if (names == 1000) {
            EXPECT_EQ(result, DBErrors::LOADED) << error.original;
        } else {
            EXPECT_EQ(result, DBErrors::LOAD_ERROR);
            EXPECT_NE(error.original.find(": Wallet loading was interrupted"), std::string::npos) << error.original;
        }
        LOCK(wallet->m_wallet_mutex);
        // Both files give 1000 entries: the smaller because that is all it has, the larger because
        // the entries read before the stop remain in the map.
        EXPECT_EQ(wallet->m_address_book.size(), 1000U) << names;
    }
}

// --- best block -----------------------------------------------------------------

TEST_F(WalletLoadTest, ReadBestBlock)
{
    const uint256 h1{HashOf(1)};
    const uint256 h2{uint256::FromHex("22" + std::string(62, '0')).value()};
    struct Case {
        std::string name;
        // nullopt means that there is no such record; an empty vector means a record that holds no
        // hashes. The cases need that difference.
        std::optional<std::vector<uint256>> bestblock, nomerkle;
        bool found;
        std::vector<uint256> hashes;
    };
    // "bestblock" is used if it holds hashes, otherwise "bestblock_nomerkle" is read. What counts
    // as found is a record that could be read, so an empty "bestblock_nomerkle" still gives true.
    const Case cases[]{
        {"empty_bestblock_two_nomerkle", std::vector<uint256>{}, std::vector<uint256>{h1, h2}, true, {h1, h2}},
        {"both_missing", std::nullopt, std::nullopt, false, {}},
        {"bestblock_with_hashes_wins", std::vector<uint256>{h2}, std::vector<uint256>{h1}, true, {h2}},
        {"empty_nomerkle_still_found", std::nullopt, std::vector<uint256>{}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWallet(Dir(c.name), WalletKind{.blank = true});
        auto db{OpenWallet(Dir(c.name))};
        {
            auto batch{db->MakeBatch()};
            if (c.bestblock) {
                // A stored locator is a 4-byte number followed by the list of hashes, so the
                // record is put together from those two parts.
                ASSERT_TRUE(batch->WriteKey(DataStream{Bytes(Ser(std::string{"bestblock"}))},
                                            DataStream{Bytes(Ser(int32_t{0}, *c.bestblock))}));
            }
            if (c.nomerkle) {
                ASSERT_TRUE(batch->WriteKey(DataStream{Bytes(Ser(std::string{"bestblock_nomerkle"}))},
                                            DataStream{Bytes(Ser(int32_t{0}, *c.nomerkle))}));
            }
        }
        CBlockLocator locator;
        EXPECT_EQ(WalletBatch{*db}.ReadBestBlock(locator), c.found);
        if (c.found) {
            EXPECT_EQ(locator.vHave, c.hashes);
        }
    }
}

// --- what the user sees ---------------------------------------------------------

TEST(LoadResultMessages, EveryResult)
{
    struct Case {
        DBErrors result;
        // Tells which output gets the text: true for the error, false for a single warning. An
        // empty text means that neither may be filled.
        bool is_error;
        std::string text;
    };
    // The rows follow the order of the enumeration, because the loop also checks each result's
    // number against its row.
    const Case cases[]{
        {DBErrors::LOADED, false, ""},
        {DBErrors::RESCAN_REQUIRED, false, "Error reading F! Transaction data may be missing or incorrect. Rescanning wallet."},
        {DBErrors::REWRITE_REQUIRED, true, "Wallet needed to be rewritten: restart Veltrix to complete"},
        {DBErrors::SIGNER_SUPPORT_MISSING, true,
         "Error loading F: External signer wallet being loaded without external signer support compiled"},
        {DBErrors::RECOVERABLE_ERROR, false,
         "Error reading F! All keys read correctly, but transaction data or address metadata may be missing or "
         "incorrect."},
        {DBErrors::REQUIRES_NEWER_VERSION, true, "Error loading F: Wallet requires newer version of Veltrix"},
        {DBErrors::UNRECOGNIZED_DESCRIPTOR, true,
         "Unrecognized descriptor found. Loading wallet F\n\nThe wallet might have been created on a newer "
         "version.\nPlease try running the latest software version.\n"},
        {DBErrors::LOAD_ERROR, true, "Error loading F"},
        {DBErrors::LEGACY_ENTRY_IN_DESCRIPTOR_WALLET, true,
         "Unexpected legacy entry in descriptor wallet found. Loading wallet F\n\nThe wallet might have been tampered "
         "with or created with malicious intent.\n"},
        {DBErrors::MIGRATION_REQUIRED, true,
         "Error loading F: Wallet is a legacy wallet. Please migrate to a descriptor wallet using the migration tool "
         "(migratewallet RPC)."},
        {DBErrors::WALLET_CORRUPTED, true, "Error loading F: Wallet corrupted"},
    };
    int value{0};
    for (const Case& c : cases) {
        // Fixes the numbers of the results from 0 for LOADED to 10 for WALLET_CORRUPTED. An
        // enumerator inserted between them makes this fail until the table is brought in line.
        EXPECT_EQ(static_cast<int>(c.result), value++);
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        ReportLoadResult(c.result, "F", error, warnings);
        if (c.text.empty()) {
            EXPECT_TRUE(error.original.empty());
            EXPECT_TRUE(warnings.empty());
        } else if (c.is_error) {
            EXPECT_EQ(error.original, c.text);
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_TRUE(error.original.empty());
            // An ASSERT, since the next line reads the first element and must not run on an empty
            // list.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].original, c.text);
        }
    }
}

} // namespace
