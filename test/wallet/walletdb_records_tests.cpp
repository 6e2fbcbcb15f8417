// The byte layout of every record the wallet batch writes, checked against
// hex written out here and read back from the file with the bare sqlite3
// API; and the value serializers kept with their types.
#include <key_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include "walletrec_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using namespace wallet;
using namespace wallettest;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// Record types: length byte, then the letters.
const std::string T_NAME{"046e616d65"};
const std::string T_PURPOSE{"07707572706f7365"};
const std::string T_DESTDATA{"086465737464617461"};
const std::string T_LOCKEDUTXO{"0a6c6f636b65647574786f"};
const std::string T_ORDERPOSNEXT{"0c6f72646572706f736e657874"};
const std::string T_FLAGS{"05666c616773"};
const std::string T_BESTBLOCK{"0962657374626c6f636b"};
const std::string T_BESTBLOCK_NOMERKLE{"1262657374626c6f636b5f6e6f6d65726b6c65"};
const std::string T_MKEY{"046d6b6579"};
// The length byte keeps types apart that share their first letters: this one starts with 10 (16
// letters) and the cache types below with 15 and 17 (21 and 23 letters), so none is a prefix of
// another.
const std::string T_DESCRIPTOR{"1077616c6c657464657363726970746f72"};
const std::string T_DESCRIPTORCACHE{"1577616c6c657464657363726970746f726361636865"};
const std::string T_DESCRIPTORLHCACHE{"1777616c6c657464657363726970746f726c686361636865"};
const std::string T_DESCRIPTORKEY{"1377616c6c657464657363726970746f726b6579"};
const std::string T_DESCRIPTORCKEY{"1477616c6c657464657363726970746f72636b6579"};
const std::string T_ACTIVEEXTERNAL{"1161637469766565787465726e616c73706b"};
const std::string T_ACTIVEINTERNAL{"11616374697665696e7465726e616c73706b"};
const std::string T_CKEY{"04636b6579"};
const std::string T_KEYMETA{"076b65796d657461"};
const std::string T_KEY{"036b6579"};

// Takes the hex of one byte, so n counts bytes and not digits: Repeat("d1", 32) gives 64 digits
// for a 32-byte id.
std::string Repeat(const std::string& byte_hex, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += byte_hex;
    return s;
}

const std::string ID{Repeat("d1", 32)};
// Built from ID, which has to be defined above it: constants in one file are initialized in the
// order they are written.
const uint256 kId{std::span<const unsigned char>{FromHex(ID)}};
// The P2PKH address of twenty 0x11 bytes on the main chain (base58check
// with version byte 76: "XcF5mKwWsiv3k394GBQNpYAuk3CVJ48Xnp"), as text.
const std::string ADDRESS{"22" "586346356d4b7757736976336b3339344742514e705941756b3343564a3438586e70"};
const CTxDestination kDest{PKHash{uint160{std::span<const unsigned char>{FromHex(Repeat("11", 20))}}}};
const std::string PUB{"0349f49fbf265da4d4d59f0de786351d040c895c2a9dc6ca7422a40958e1d71baa"};
const CPubKey kPub{std::span<const unsigned char>{FromHex(PUB)}};
// BIP32 test vector 1, chain m: depth, fingerprint, child number, chain
// code, public key.
const std::string XPUB_TEXT{"xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8"};
// 1 + 4 + 4 + 32 + 33 = 74 bytes, hex 4a. That is the length byte put in front of XPUB in the
// cache records below.
const std::string XPUB{"00" "00000000" "00000000"
                       "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508"
                       "0339a36013301597daef41fbe593a02cc513d0b55527ec2df1050e2e8ff49c85c2"};
// "wpkh(<XPUB_TEXT>/0/*)#wvk84d79", checksum from BIP 380's reference code.
const std::string DESC_TEXT{"wpkh(" + XPUB_TEXT + "/0/*)#wvk84d79"};
const std::string DESC{"82" "77706b6828787075623636314d794d77417152626346745867533573594a414271714739594c6d433451315264617039675345384e7174777962476865505932675a32394553466a714a6f4375315275706a65385974477173656644323635544d67377573554446647036573145474d636574382f302f2a292377766b3834643739"};
// A stand-in for DER bytes; the writer does not look into them.
const std::string DER{"3003020101"};
// sha256(sha256(PUB bytes || DER bytes)), Python's hashlib.
const std::string PLAIN_SUM{"cdf56ae985e447b2266fe821619c176db28ae99af6d19237bbbcfad722abfb45"};
// 48 bytes counting up from 40 to 6f, so the length byte in front of it is 30. As no byte repeats,
// a shifted or shortened copy would show in the comparison.
const std::string SECRET{"404175a94568f60659623d4b3b52898ff9eaf0bbde90a983317c692c7322cf5ac1d9eb5c31729f5a4c190ad52dd57799"};
// sha256(sha256(SECRET bytes)), Python's hashlib.
const std::string SECRET_SUM{"6b2a19738220ff68b7a48765e4183110938d7592e6c1a059fd79f4490beeebb9"};

std::vector<unsigned char> Bytes(const std::string& hex) { return FromHex(hex); }

// Parses text that must carry its checksum and stand for exactly one descriptor. A failed parse is
// reported with the parser's message and gives nullptr; the check is an EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<Descriptor> ParseOne(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/true)};
    EXPECT_EQ(parsed.size(), 1U) << error;
    return parsed.empty() ? nullptr : std::shared_ptr<Descriptor>{std::move(parsed.front())};
}

// Fills each optional field so that a version that drops one can be told from one that stores it.
// The creation time has eight different bytes and comes out as 0807060504030201, which shows the
// little-endian order.
CKeyMetadata Metadata12()
{
    CKeyMetadata meta{0x0102030405060708};
    meta.hd_keypath = "m/0h/1h";
    meta.hd_seed_id = CKeyID{uint160{std::span<const unsigned char>{FromHex(Repeat("5e", 20))}}};
    const auto fp{FromHex("d34db33f")};
    std::copy(fp.begin(), fp.end(), meta.key_origin.fingerprint);
    // The top bit marks a hardened step, so the two numbers are 0h and 1h, the same path as the
    // text above. Stored little-endian they become 00000080 and 01000080.
    meta.key_origin.path = {0x80000000, 0x80000001};
    meta.has_key_origin = true;
    return meta;
}
// version, creation time, key path, seed id, fingerprint, path, flag
const std::string META12{"0c000000" "0807060504030201" "076d2f30682f3168" + Repeat("5e", 20) +
                         "d34db33f" "02" "00000080" "01000080" "01"};

// One writer call and what the file must hold after it. The records are the complete contents, so
// a writer that leaves an extra record fails as surely as one that gets a byte wrong.
struct WriterCase {
    const char* writer;
    std::function<bool(WalletBatch&)> write;
    Records records;
};

// The extended key is captured by value because the functions are called after this one has
// returned. Decoding it needs the chain parameters to be selected, so the cases are built inside
// the test and not as a global.
std::vector<WriterCase> WriterCases()
{
    const CExtPubKey xpub{DecodeExtPubKey(XPUB_TEXT)};
    return {
        {"WriteName", [](WalletBatch& b) { return b.WriteName("addr", "label"); },
         {{T_NAME + "0461646472", "056c6162656c"}}},
        {"WritePurpose", [](WalletBatch& b) { return b.WritePurpose("addr", "receive"); },
         {{T_PURPOSE + "0461646472", "0772656365697665"}}},
        {"WriteAddressPreviouslySpent", [](WalletBatch& b) { return b.WriteAddressPreviouslySpent(kDest, true); },
         {{T_DESTDATA + ADDRESS + "0475736564", "0131"}}},
        {"WriteAddressReceiveRequest", [](WalletBatch& b) { return b.WriteAddressReceiveRequest(kDest, "7", "req"); },
         {{T_DESTDATA + ADDRESS + "03727237", "03726571"}}},
        {"WriteOrderPosNext", [](WalletBatch& b) { return b.WriteOrderPosNext(0x0102030405060708); },
         {{T_ORDERPOSNEXT, "0807060504030201"}}},
        {"WriteWalletFlags", [](WalletBatch& b) { return b.WriteWalletFlags(0x0000000400000001); },
         {{T_FLAGS, "0100000004000000"}}},
        {"WriteBestBlock",
         [](WalletBatch& b) {
             // Two records come from one call: the older type gets a locator with its hash count
             // at 00, the newer one gets count 02 and both hashes. Both begin with the same four
             // version bytes, 80110100.
             return b.WriteBestBlock(CBlockLocator{{uint256{std::span<const unsigned char>{Bytes(Repeat("aa", 32))}},
                                                   uint256{std::span<const unsigned char>{Bytes(Repeat("bb", 32))}}}});
         },
         {{T_BESTBLOCK, "8011010000"}, {T_BESTBLOCK_NOMERKLE, "8011010002" + Repeat("aa", 32) + Repeat("bb", 32)}}},
        {"WriteMasterKey",
         [](WalletBatch& b) {
             CMasterKey mk;
             // Bytes 01 to 30, 48 in all. The method and the rounds are left at their defaults,
             // and 25000 is 0x61a8, hence a8610000 in the expected value.
             for (unsigned char i = 1; i <= 48; ++i) mk.vchEncryptedKey.push_back(i);
             mk.vchKeySalt = Bytes("0807060504030201");
             mk.vchDerivationParams = Bytes("abcd");
             return b.WriteMasterKey(5, mk);
         },
         // encrypted key, salt, method 0, 25000 rounds, parameters
         {{T_MKEY + "05000000", "30" "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
                                "2122232425262728292a2b2c2d2e2f30" "08" "0807060504030201" "00000000" "a8610000"
                                "02" "abcd"}}},
        {"WriteLockedUTXO",
         [](WalletBatch& b) {
             // The key holds the 32 raw bytes of the transaction id and the output index in four
             // bytes. The value is the single byte 31 without a length, unlike the "0131" of a
             // previously spent address, which is a string of length one.
             return b.WriteLockedUTXO(
                 COutPoint{Txid::FromUint256(uint256{std::span<const unsigned char>{Bytes(Repeat("7a", 32))}}), 3});
         },
         {{T_LOCKEDUTXO + Repeat("7a", 32) + "03000000", "31"}}},
        {"WriteActiveScriptPubKeyMan external", [](WalletBatch& b) { return b.WriteActiveScriptPubKeyMan(2, kId, false); },
         {{T_ACTIVEEXTERNAL + "02", ID}}},
        {"WriteActiveScriptPubKeyMan internal", [](WalletBatch& b) { return b.WriteActiveScriptPubKeyMan(3, kId, true); },
         {{T_ACTIVEINTERNAL + "03", ID}}},
        {"WriteDescriptor",
         [](WalletBatch& b) {
             // The constructor takes the next index last, while the record stores it before the
             // range. The values 7, 0 and 1000 all differ, so swapped fields would be noticed.
             return b.WriteDescriptor(kId, WalletDescriptor{ParseOne(DESC_TEXT), 0x0102030405060708, /*range_start=*/0,
                                                            /*range_end=*/1000, /*next_index=*/7});
         },
         // text, creation time, next index, range start, range end
         {{T_DESCRIPTOR + ID, DESC + "0807060504030201" "07000000" "00000000" "e8030000"}}},
        {"WriteDescriptorParentCache", [xpub](WalletBatch& b) { return b.WriteDescriptorParentCache(xpub, kId, 1); },
         {{T_DESCRIPTORCACHE + ID + "01000000", "4a" + XPUB}}},
        {"WriteDescriptorDerivedCache", [xpub](WalletBatch& b) { return b.WriteDescriptorDerivedCache(xpub, kId, 1, 9); },
         {{T_DESCRIPTORCACHE + ID + "01000000" "09000000", "4a" + XPUB}}},
        {"WriteDescriptorLastHardenedCache",
         [xpub](WalletBatch& b) { return b.WriteDescriptorLastHardenedCache(xpub, kId, 2); },
         {{T_DESCRIPTORLHCACHE + ID + "02000000", "4a" + XPUB}}},
        {"WriteDescriptorCacheItems",
         [xpub](WalletBatch& b) {
             // One call writes all three kinds. Parent and derived entries share a type and differ
             // by the four extra bytes of the child index, here 05000000; the last hardened entry
             // has a type of its own.
             DescriptorCache cache;
             cache.CacheParentExtPubKey(0, xpub);
             cache.CacheDerivedExtPubKey(0, 5, xpub);
             cache.CacheLastHardenedExtPubKey(1, xpub);
             return b.WriteDescriptorCacheItems(kId, cache);
         },
         {{T_DESCRIPTORCACHE + ID + "00000000", "4a" + XPUB},
          {T_DESCRIPTORCACHE + ID + "00000000" "05000000", "4a" + XPUB},
          {T_DESCRIPTORLHCACHE + ID + "01000000", "4a" + XPUB}}},
        {"WriteDescriptorKey",
         [](WalletBatch& b) {
             // The value is the length 05 and the key bytes, followed by a 32-byte checksum
             // without a length. That checksum covers the public key as well, so a private key
             // stored under the wrong public key would not match it.
             const auto der{Bytes(DER)};
             return b.WriteDescriptorKey(kId, kPub, CPrivKey(der.begin(), der.end()));
         },
         {{T_DESCRIPTORKEY + ID + "21" + PUB, "05" + DER + PLAIN_SUM}}},
        {"WriteCryptedDescriptorKey", [](WalletBatch& b) { return b.WriteCryptedDescriptorKey(kId, kPub, Bytes(SECRET)); },
         {{T_DESCRIPTORCKEY + ID + "21" + PUB, "30" + SECRET}}},
        {"WriteKeyMetadata", [](WalletBatch& b) { return b.WriteKeyMetadata(Metadata12(), kPub, false); },
         {{T_KEYMETA + "21" + PUB, META12}}},
        {"WriteCryptedKey",
         [](WalletBatch& b) {
             // The basic version cuts the metadata to 12 bytes, and the call must store it next to
             // the key. The checksum behind the secret covers the secret alone, unlike that of the
             // plain descriptor key above.
             CKeyMetadata meta{0x0102030405060708};
             meta.version = CKeyMetadata::VERSION_BASIC;
             return b.WriteCryptedKey(kPub, Bytes(SECRET), meta);
         },
         {{T_KEYMETA + "21" + PUB, "01000000" "0807060504030201"}, {T_CKEY + "21" + PUB, "30" + SECRET + SECRET_SUM}}},
    };
}

class WalletRecordsTest : public SQLiteWalletTest
{
};

// Extended keys and descriptors are read with the main chain's prefixes.
class WalletValueTests : public ::testing::Test
{
protected:
    void SetUp() override { SelectParams(ChainType::MAIN); }
};

} // namespace

TEST_F(WalletRecordsTest, WritersStoreTheirLayouts)
{
    for (const WriterCase& c : WriterCases()) {
        // Each case gets its own directory, so that the comparison sees the records of one writer
        // and nothing from the case before.
        testlib::TempDir dir;
        {
            // The batch is declared after the database and so is destroyed before it. Both are
            // gone when the block ends, and only then is the file read with the bare API.
            auto db{OpenWallet(dir.path())};
            WalletBatch batch{*db};
            ASSERT_TRUE(c.write(batch)) << c.writer;
        }
        EXPECT_EQ(HexRecords(BareRecords(dir.path() / "wallet.dat")), c.records) << c.writer;
    }
}

TEST_F(WalletRecordsTest, ErasersRemoveTheirRecords)
{
    const COutPoint outpoint{Txid::FromUint256(kId), 3};
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.WriteName("addr", "label"));
        // A second name with the same label stays behind, to show that EraseName goes by the
        // address and not by the value.
        ASSERT_TRUE(batch.WriteName("other", "label"));
        ASSERT_TRUE(batch.WritePurpose("addr", "send"));
        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(kDest, true));
        ASSERT_TRUE(batch.WriteAddressReceiveRequest(kDest, "1", "a"));
        ASSERT_TRUE(batch.WriteAddressReceiveRequest(kDest, "2", "b"));
        ASSERT_TRUE(batch.WriteMasterKey(1, CMasterKey{}));
        ASSERT_TRUE(batch.WriteMasterKey(2, CMasterKey{}));
        ASSERT_TRUE(batch.WriteLockedUTXO(outpoint));
        ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(1, kId, false));
        // External and internal entries for the same output type are separate records; erasing the
        // internal one below must leave the external one.
        ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(1, kId, true));

        EXPECT_TRUE(batch.EraseName("addr"));
        EXPECT_TRUE(batch.ErasePurpose("addr"));
        EXPECT_TRUE(batch.EraseAddressReceiveRequest(kDest, "1"));
        EXPECT_TRUE(batch.EraseMasterKey(1));
        EXPECT_TRUE(batch.EraseLockedUTXO(outpoint));
        EXPECT_TRUE(batch.EraseActiveScriptPubKeyMan(1, true));
        // No transaction was stored under this id. Erasing an absent record still answers true.
        EXPECT_TRUE(batch.EraseTx(Txid::FromUint256(kId)));
        // Spent false erases "used", also when it is already gone.
        EXPECT_TRUE(batch.WriteAddressPreviouslySpent(kDest, false));
        EXPECT_TRUE(batch.WriteAddressPreviouslySpent(kDest, false));
    }
    Records left{CloseAndReadHex()};
    EXPECT_EQ(left.count(T_NAME + "056f74686572"), 1U);
    EXPECT_EQ(left.count(T_DESTDATA + ADDRESS + "03727232"), 1U);
    EXPECT_EQ(left.count(T_MKEY + "02000000"), 1U);
    EXPECT_EQ(left.count(T_ACTIVEEXTERNAL + "01"), 1U);
    // Eleven records were written and seven erased: name, purpose, one receive request, one master
    // key, the locked output, the internal entry and the "used" mark. The four checked above are
    // all that is left.
    EXPECT_EQ(left.size(), 4U);

    // One prefix erase takes every "destdata" record of the address.
    m_db = OpenWallet(m_dir.path());
    {
        WalletBatch batch{*m_db};
        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(kDest, true));
        // A different destination with a "used" mark of its own. EraseAddressData must not reach
        // it.
        ASSERT_TRUE(batch.WriteAddressPreviouslySpent(CTxDestination{PKHash{}}, true));
        EXPECT_TRUE(batch.EraseAddressData(kDest));
    }
    left = CloseAndReadHex();
    EXPECT_EQ(left.count(T_DESTDATA + ADDRESS + "03727232"), 0U);
    // Four records were left, two were added, and the erasure took two: the new "used" mark of
    // kDest and its receive request "2". The count is four again, now with the other address's
    // mark among them.
    EXPECT_EQ(left.size(), 4U);
}

TEST_F(WalletRecordsTest, TypePrefixSelectsOnlyItsType)
{
    // The metadata type contains the same letters "key" but starts with 07 instead of 03, so a
    // prefix search for the key type has to skip it.
    const std::string key_record{T_KEY + "21" + PUB};
    const std::string descriptor_record{T_DESCRIPTOR + ID};
    WriteRecords(*m_db, RawRecords({{key_record, "00"},
                                    {T_KEYMETA + "21" + PUB, "00"},
                                    {descriptor_record, "00"},
                                    {T_DESCRIPTORCACHE + ID + "00000000", "00"},
                                    {T_DESCRIPTORLHCACHE + ID + "00000000", "00"}}));
    auto batch{m_db->MakeBatch()};
    for (const auto& [prefix, only] : {std::pair{T_KEY, key_record}, std::pair{T_DESCRIPTOR, descriptor_record}}) {
        const std::string raw{Raw(prefix)};
        // The helper from wallettest is named in full because this file has its own Bytes, which
        // expects hex, while raw has already been decoded.
        auto cursor{batch->GetNewPrefixCursor(wallettest::Bytes(raw))};
        ASSERT_TRUE(cursor);
        DataStream key, value;
        ASSERT_EQ(cursor->Next(key, value), DatabaseCursor::Status::MORE);
        EXPECT_EQ(ToHex(key), only);
        // The second step has to report the end. Another MORE would mean that a neighbouring type
        // was picked up, for instance a cache record under the descriptor prefix.
        EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::DONE) << prefix;
    }
}

TEST_F(WalletValueTests, MasterKeyLayoutAndDefaults)
{
    // A new master key has no secret yet but already carries the method and rounds that a writer
    // stores if nobody changes them.
    const CMasterKey fresh;
    EXPECT_TRUE(fresh.vchEncryptedKey.empty());
    EXPECT_EQ(fresh.nKeyDerivation, 0U);
    EXPECT_EQ(fresh.nDeriveIterations, 25000U);

    // Unknown methods and parameters come back as they were stored.
    DataStream s{FromHex("02aabb" "03010203" "07000000" "01000000" "03ffeedd")};
    CMasterKey mk;
    s >> mk;
    EXPECT_EQ(mk.vchEncryptedKey, FromHex("aabb"));
    EXPECT_EQ(mk.vchKeySalt, FromHex("010203"));
    EXPECT_EQ(mk.nKeyDerivation, 7U);
    // A count of 1 is kept as read and not raised to the default of 25000; the rounds must stay
    // those the key was encrypted with, or it could no longer be decrypted.
    EXPECT_EQ(mk.nDeriveIterations, 1U);
    EXPECT_EQ(mk.vchDerivationParams, FromHex("ffeedd"));
    DataStream out;
    out << mk;
    EXPECT_EQ(ToHex(out), "02aabb" "03010203" "07000000" "01000000" "03ffeedd");
}

TEST_F(WalletValueTests, KeyMetadataVersions)
{
    struct Case {
        int version;
        std::string hex;
    };
    const Case cases[] = {
        {1, "01000000" "0807060504030201"},
        {10, "0a000000" "0807060504030201" "076d2f30682f3168" + Repeat("5e", 20)},
        {12, META12},
    };
    // The lengths show what each version adds: version 1 takes 12 bytes, version 10 adds the key
    // path (8) and the seed id (20) for 40, and version 12 adds the fingerprint, path and flag for
    // 54.
    for (const Case& c : cases) {
        // All fields are filled whatever the version, so a field missing from the output was left
        // out because of the version and not because it was empty.
        CKeyMetadata meta{Metadata12()};
        meta.version = c.version;
        DataStream out;
        out << meta;
        EXPECT_EQ(ToHex(out), c.hex) << c.version;

        DataStream in{FromHex(c.hex)};
        CKeyMetadata back;
        in >> back;
        // Nothing may be left over: the reader has to take exactly the fields that the version it
        // has just read calls for.
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(back.version, c.version);
        EXPECT_EQ(back.create_time, 0x0102030405060708);
        // Fields that a version does not store keep their defaults after reading: an empty path
        // and a null seed id below version 10, no key origin below version 12.
        EXPECT_EQ(back.hd_keypath, c.version >= 10 ? "m/0h/1h" : "");
        EXPECT_EQ(back.hd_seed_id.IsNull(), c.version < 10);
        EXPECT_EQ(back.key_origin.path.size(), c.version >= 12 ? 2U : 0U);
        EXPECT_EQ(back.has_key_origin, c.version >= 12);
    }
}

TEST_F(WalletValueTests, LegacyHdChainVersions)
{
    // version, external counter, seed id, then from version 2 the internal
    // counter
    const std::string v1{"01000000" "05000000" + Repeat("5e", 20)};
    // 32 bytes against the 28 of version 1. The two counters differ (5 and 9), so reading one in
    // the place of the other would be caught.
    const std::string v2{"02000000" "05000000" + Repeat("5e", 20) + "09000000"};
    // Version 1 has no internal counter, which must read as 0 and must not be added on writing:
    // the value has to go back out with the same bytes it came in with.
    for (const auto& [hex, version, internal] : {std::tuple{v1, 1, 0U}, std::tuple{v2, 2, 9U}}) {
        DataStream in{FromHex(hex)};
        LegacyHdChain chain;
        in >> chain;
        EXPECT_TRUE(in.empty()) << hex;
        EXPECT_EQ(chain.version, version);
        EXPECT_EQ(chain.external_counter, 5U);
        EXPECT_EQ(chain.internal_counter, internal);
        EXPECT_EQ(ToHex(chain.seed_id), Repeat("5e", 20));
        DataStream out;
        out << chain;
        EXPECT_EQ(ToHex(out), hex);
    }
}

TEST_F(WalletValueTests, BlockLocatorIgnoresItsVersion)
{
    // The version here is 0, whereas WriteBestBlock stores 80110100. The reader steps over those
    // four bytes and must still find the count and the hash behind them.
    DataStream in{FromHex("00000000" "01" + Repeat("aa", 32))};
    CBlockLocator locator;
    in >> locator;
    ASSERT_EQ(locator.vHave.size(), 1U);
    EXPECT_EQ(ToHex(locator.vHave[0]), Repeat("aa", 32));
}

TEST_F(WalletValueTests, DescriptorValueParses)
{
    DataStream in{FromHex(DESC + "0807060504030201" "07000000" "00000000" "e8030000")};
    WalletDescriptor desc;
    in >> desc;
    ASSERT_TRUE(desc.descriptor);
    EXPECT_EQ(desc.descriptor->ToString(), DESC_TEXT);
    // The id is not part of the stored value. Reading works it out from the parsed descriptor, so
    // it has to equal the id computed directly.
    EXPECT_EQ(desc.id, DescriptorID(*desc.descriptor));
    EXPECT_EQ(desc.creation_time, 0x0102030405060708);
    EXPECT_EQ(desc.next_index, 7);
    EXPECT_EQ(desc.range_start, 0);
    EXPECT_EQ(desc.range_end, 1000);

    struct Case {
        std::string text;
        std::string error;
    };
    // The first text has no checksum at all. The second gets a valid one, so the error can only
    // come from its "<0;1>" step, which stands for two descriptors where a record holds one.
    const Case refused[] = {
        {"wpkh(" + XPUB_TEXT + "/0/*)", "Invalid descriptor: Missing checksum"},
        {AddChecksum("wpkh(" + XPUB_TEXT + "/<0;1>/*)"), "Can't load a multipath descriptor from databases"},
    };
    for (const Case& c : refused) {
        DataStream value;
        // The numbers behind the text have the widths of the real record, 8 + 3 * 4 = 20 bytes, so
        // the reader cannot fail for want of data and hide the error that is being tested.
        value << c.text << int64_t{0} << int32_t{0} << int32_t{0} << int32_t{0};
        WalletDescriptor out;
        try {
            value >> out;
            ADD_FAILURE() << c.text;
        } catch (const std::ios_base::failure& e) {
            // Just the beginning of the message is compared, because more text may follow it.
            EXPECT_EQ(std::string{e.what()}.substr(0, c.error.size()), c.error);
        }
    }
}

TEST_F(WalletValueTests, DescriptorCopiesShareTheDescriptorOnly)
{
    // One cache entry is set before the copy and another one after it. The first must be found in
    // the copy, the second must not be found in the original.
    WalletDescriptor a{ParseOne(DESC_TEXT), 1, 0, 10, 0};
    const CExtPubKey xpub{DecodeExtPubKey(XPUB_TEXT)};
    a.cache.CacheParentExtPubKey(0, xpub);
    WalletDescriptor b{a};
    // The same object, not an equal one: copying a WalletDescriptor does not parse or clone the
    // descriptor, while its cache and range fields are separate in each copy.
    EXPECT_EQ(b.descriptor.get(), a.descriptor.get());
    EXPECT_EQ(b.id, a.id);
    b.cache.CacheDerivedExtPubKey(0, 1, xpub);
    b.range_end = 20;
    b.next_index = 3;
    CExtPubKey found;
    EXPECT_FALSE(a.cache.GetCachedDerivedExtPubKey(0, 1, found));
    EXPECT_TRUE(b.cache.GetCachedParentExtPubKey(0, found));
    EXPECT_EQ(a.range_end, 10);
    EXPECT_EQ(a.next_index, 0);
}
