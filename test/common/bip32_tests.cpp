// Vectors: test/data/common/bip32.json, the BIP32 test vectors 1-4 and the
// invalid extended keys of test vector 5 (see /work/shared/vectors/README.md).
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <util/bip32.h>

#include <lib/hex.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using testlib::FromHex;

namespace {

// Key vectors run on this fixture because their text carries a network's version bytes. The path
// tests at the end of the file use plain TEST, since parsing and formatting a path involves no key
// text.
class Bip32Test : public testlib::MainNetTest
{
};

// "m/0h/1" -> {0x80000000, 1}; the vectors write hardened steps with "h".
std::vector<uint32_t> VectorPath(std::string path)
{
    // Rewrites the by-value copy, so the caller's string stays as it was. The step is needed
    // because ParseHDKeypath accepts the apostrophe but refuses "h", as the "m/1h" row further
    // down shows.
    for (char& c : path) {
        if (c == 'h') c = '\'';
    }
    std::vector<uint32_t> out;
    // A function that returns a value cannot use ASSERT_TRUE. A bad path is therefore recorded as
    // a failure, and the steps read so far are still returned.
    EXPECT_TRUE(ParseHDKeypath(path, out)) << path;
    return out;
}

} // namespace

TEST_F(Bip32Test, PublishedDerivations)
{
    const UniValue v = testlib::ReadJsonFile("common/bip32.json");
    // Counts the chains really checked, so a vector file with missing or empty arrays cannot pass
    // without testing anything.
    size_t chains = 0;
    for (const UniValue& deriv : v["derivations"].get_values()) {
        const auto seed = FromHex(deriv["seed"].get_str());
        CExtKey master;
        master.SetSeed(std::as_bytes(std::span{seed}));
        ASSERT_TRUE(master.key.IsValid());

        for (const UniValue& chain : deriv["chains"].get_values()) {
            const std::vector<uint32_t> path = VectorPath(chain["path"].get_str());
            // Paths in the vectors are written from the root, so each chain starts again at the
            // master key instead of continuing from the previous chain.
            CExtKey key = master;
            std::optional<CExtPubKey> pub = master.Neuter();
            for (const uint32_t step : path) {
                CExtKey child;
                ASSERT_TRUE(key.Derive(child, step));
                // The top bit marks a hardened step: 0x80000000 >> 31 is 1, while 1 >> 31 is 0.
                // Normal steps are also derived from the public key alone, in parallel with the
                // private derivation above.
                if (pub && (step >> 31) == 0) {
                    CExtPubKey pubchild;
                    uint256 tweak;
                    ASSERT_TRUE(pub->Derive(pubchild, step, &tweak));
                    EXPECT_FALSE(tweak.IsNull());
                    pub = pubchild;
                } else {
                    // A hardened child cannot be computed from a public key, so the public walk is
                    // broken off here and started again below.
                    pub.reset();
                }
                key = child;
                // Must run after key has moved to the child. For m/0h/1, step 0h empties pub, this
                // line refills it from the private key at m/0h, and step 1 is then derived
                // publicly. That refill also keeps pub set when it is dereferenced after the loop.
                if (!pub) pub = key.Neuter();
            }
            const std::string& want_prv = chain["ext_prv"].get_str();
            const std::string& want_pub = chain["ext_pub"].get_str();
            EXPECT_EQ(EncodeExtKey(key), want_prv) << chain["path"].get_str();
            EXPECT_EQ(EncodeExtPubKey(key.Neuter()), want_pub) << chain["path"].get_str();
            // The public path agrees with neutering the private one.
            EXPECT_EQ(EncodeExtPubKey(*pub), want_pub) << chain["path"].get_str();

            // Decoding gives back the same keys, and the 74-byte bodies round-trip.
            const CExtKey dec_prv = DecodeExtKey(want_prv);
            EXPECT_TRUE(dec_prv == key);
            const CExtPubKey dec_pub = DecodeExtPubKey(want_pub);
            EXPECT_TRUE(dec_pub == key.Neuter());
            // This body has no version bytes, which is why Decode can rebuild the key without
            // knowing the network.
            unsigned char body[BIP32_EXTKEY_SIZE];
            key.Encode(body);
            CExtKey again;
            again.Decode(body);
            EXPECT_TRUE(again == key);
            ++chains;
        }
    }
    // Four seeds with 6, 6, 2 and 3 chains make 17.
    EXPECT_EQ(chains, 17u);
}

TEST_F(Bip32Test, InvalidExtendedKeysRejected)
{
    const UniValue v = testlib::ReadJsonFile("common/bip32.json");
    size_t n = 0;
    for (const UniValue& item : v["invalid_keys"].get_values()) {
        const std::string& text = item["key"].get_str();
        // The decoders report failure through the key they return, so a refusal is seen as an
        // invalid key. Each text goes through both decoders, as neither may accept it.
        EXPECT_FALSE(DecodeExtPubKey(text).pubkey.IsValid()) << text << " (" << item["reason"].get_str() << ")";
        EXPECT_FALSE(DecodeExtKey(text).key.IsValid()) << text << " (" << item["reason"].get_str() << ")";
        ++n;
    }
    EXPECT_EQ(n, 16u);
}

// Damages one byte at a time in an otherwise good body. The layout is depth at byte 0, parent
// fingerprint at 1 to 4, child number at 5 to 8, chain code at 9 to 40 and key data at 41 to 73.
TEST_F(Bip32Test, BodyDecodingRules)
{
    CExtKey master;
    const auto seed = FromHex("000102030405060708090a0b0c0d0e0f");
    master.SetSeed(std::as_bytes(std::span{seed}));
    unsigned char body[BIP32_EXTKEY_SIZE];
    master.Encode(body);

    {
        unsigned char b[BIP32_EXTKEY_SIZE];
        std::memcpy(b, body, sizeof(b));
        // Byte 8 is the low byte of the big-endian child number. A root key has no parent, so at
        // depth 0 both the fingerprint and the child number have to be zero.
        b[8] = 1; // depth 0 with child number 1
        CExtKey k;
        k.Decode(b);
        EXPECT_FALSE(k.key.IsValid());
    }
    {
        unsigned char b[BIP32_EXTKEY_SIZE];
        std::memcpy(b, body, sizeof(b));
        // A private key fills 32 of the 33 key bytes, and the byte before it must be zero.
        b[41] = 0x01;
        CExtKey k;
        k.Decode(b);
        EXPECT_FALSE(k.key.IsValid());
    }
    unsigned char pubbody[BIP32_EXTKEY_SIZE];
    const CExtPubKey xpub = master.Neuter();
    xpub.Encode(pubbody);
    {
        unsigned char b[BIP32_EXTKEY_SIZE];
        std::memcpy(b, pubbody, sizeof(b));
        // A public body holds a compressed key, whose first byte is 2 or 3. A prefix of 4
        // announces the longer uncompressed form, which does not fit in 33 bytes.
        b[41] = 0x04;
        CExtPubKey k;
        k.Decode(b);
        EXPECT_FALSE(k.pubkey.IsValid());
    }
    {
        unsigned char versioned[BIP32_EXTKEY_WITH_VERSION_SIZE];
        CExtPubKey withv = xpub;
        const unsigned char ver[4] = {0x04, 0x35, 0x87, 0xcf};
        std::memcpy(withv.version, ver, 4);
        // The versioned form is the same body behind four version bytes, 4 + 74 = 78 in all.
        withv.EncodeWithVersion(versioned);
        EXPECT_EQ(0, std::memcmp(versioned, ver, 4));
        EXPECT_EQ(0, std::memcmp(versioned + 4, pubbody, BIP32_EXTKEY_SIZE));
        CExtPubKey back;
        back.DecodeWithVersion(versioned);
        EXPECT_EQ(0, std::memcmp(back.version, ver, 4));
        // Holds although back carries the replaced version bytes, because comparing two extended
        // keys leaves the version out.
        EXPECT_TRUE(back == xpub);
    }
}

TEST_F(Bip32Test, DepthLimit)
{
    CExtKey key;
    const auto seed = FromHex("000102030405060708090a0b0c0d0e0f");
    key.SetSeed(std::as_bytes(std::span{seed}));
    // Sets the depth by hand instead of deriving 254 times. The depth is stored in one byte, so
    // 254 + 1 still fits and one more step would not; Derive has to refuse it instead of wrapping
    // to 0.
    key.nDepth = 254;
    CExtKey child;
    ASSERT_TRUE(key.Derive(child, 1));
    EXPECT_EQ(child.nDepth, 255);
    CExtKey grandchild;
    EXPECT_FALSE(child.Derive(grandchild, 1));

    CExtPubKey pub = key.Neuter();
    CExtPubKey pubchild;
    ASSERT_TRUE(pub.Derive(pubchild, 1));
    EXPECT_EQ(pubchild.nDepth, 255);
    // Index 1 is a normal step, so the public and private derivations must meet at the same key
    // even at the last depth.
    EXPECT_TRUE(pubchild.pubkey == child.key.GetPubKey());
    CExtPubKey pubgrand;
    EXPECT_FALSE(pubchild.Derive(pubgrand, 1));
}

TEST(Bip32PathTests, ParseHDKeypath)
{
    struct Case {
        const char* in;
        std::optional<std::vector<uint32_t>> out;
    };
    // An empty optional means the parser must refuse the text. "m" is allowed just as the first
    // element, and one trailing slash is ignored while an empty element in the middle is not.
    // Numbers go up to 4294967295, which sets the hardened bit by itself; an apostrophe on
    // 2147483648 then changes nothing, as that bit is already 1.
    const Case cases[] = {
        {"m/0'/1/2'", std::vector<uint32_t>{0x80000000, 1, 0x80000002}},
        {"", std::vector<uint32_t>{}},
        {"m", std::vector<uint32_t>{}},
        {"m/", std::vector<uint32_t>{}},
        {"0/1", std::vector<uint32_t>{0, 1}},
        {"m/4294967295", std::vector<uint32_t>{0xffffffff}},
        {"m/2147483648", std::vector<uint32_t>{0x80000000}},
        {"m/2147483648'", std::vector<uint32_t>{0x80000000}},
        {"0/m", std::nullopt},
        {"m/m", std::nullopt},
        {"m/1h", std::nullopt},
        {"m/1'1", std::nullopt},
        {"m/''", std::nullopt},
        {"m//1", std::nullopt},
        {"/1", std::nullopt},
        {"m/4294967296", std::nullopt},
        {"m/-1", std::nullopt},
        {"m/+1", std::nullopt},
        {"m/ 1", std::nullopt},
        {"m/1/", std::vector<uint32_t>{1}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> out;
        const bool ok = ParseHDKeypath(c.in, out);
        EXPECT_EQ(ok, c.out.has_value()) << c.in;
        if (c.out) {
            EXPECT_EQ(out, *c.out) << c.in;
        }
    }
    // Appends; a failure keeps what was read before it.
    std::vector<uint32_t> acc{7};
    EXPECT_FALSE(ParseHDKeypath("m/1/2/x", acc));
    // A caller that reuses a vector has to clear it first, and must not use its contents after a
    // failure.
    EXPECT_EQ(acc, (std::vector<uint32_t>{7, 1, 2}));
}

TEST(Bip32PathTests, FormatHDKeypath)
{
    const std::vector<uint32_t> path{0x80000000, 5};
    EXPECT_EQ(FormatHDKeypath(path), "/0h/5");
    EXPECT_EQ(FormatHDKeypath(path, /*apostrophe=*/true), "/0'/5");
    EXPECT_EQ(FormatHDKeypath({}), "");
    EXPECT_EQ(WriteHDKeypath({}), "m");
    // The top bit becomes the marker and the low 31 bits the number: 0xffffffff prints as
    // 2147483647' and 0x7fffffff as 2147483647.
    EXPECT_EQ(WriteHDKeypath({0xffffffff, 0x7fffffff}, true), "m/2147483647'/2147483647");
    std::vector<uint32_t> back;
    // The round trip asks for apostrophes, because the parser would refuse the default "h" form.
    ASSERT_TRUE(ParseHDKeypath(WriteHDKeypath(path, true), back));
    EXPECT_EQ(back, path);
}
