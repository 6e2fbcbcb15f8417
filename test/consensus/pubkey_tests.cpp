// Public keys: header-driven sizes, stream form, the lax DER reader behind
// ECDSA verification, key recovery, and the x-only taproot tweak.
#include <pubkey.h>

#include <lib/csv.h>
#include <lib/hex.h>
#include <streams.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testlib::ReadCsv;

using Bytes = std::vector<unsigned char>;
using testlib::FromHex;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint256 U256(std::string_view hex) { return uint256{FromHex(hex)}; }

// The generator, i.e. the public key of secret 1, in its forms.
const Bytes kG_comp = FromHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
const Bytes kG_uncomp = FromHex(
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");

// A signature by secret 1 over SHA-256("Veltrix"), made with an independent
// RFC 6979 implementation in Python (and cross-checked against OpenSSL).
const uint256 kHash = U256("1c75cae063a5909133ef17f0a3ef8029d9821c94179830a4428d9eabd64b8e22");
const Bytes kR = FromHex("61d82191b5f2173cbdf75b88fa535e1c88854abce455c19c72be89ba9a3a9bb7");
const Bytes kS = FromHex("58e80bda804b3b318f944014fe21bcf652693261851eef8d3c9c41d380548ee1");
const Bytes kHighS = FromHex("00a717f4257fb4c4ce706bbfeb01de43086845aa852a29b0ae83361cb94fe1b260"); // n - S
const Bytes kOrder = FromHex("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

Bytes Int(const Bytes& v) { return Cat({{0x02, static_cast<unsigned char>(v.size())}, v}); }
Bytes Seq(const Bytes& body) { return Cat({{0x30, static_cast<unsigned char>(body.size())}, body}); }

} // namespace

TEST(PubKeyTests, SetFollowsHeader)
{
    struct Case {
        Bytes bytes;
        bool valid;
        bool fully_valid;
    };
    Bytes hybrid_even = kG_uncomp, hybrid_odd = kG_uncomp, off_curve = kG_comp;
    hybrid_even[0] = 0x06; // G's y is even
    hybrid_odd[0] = 0x07;
    off_curve = Cat({{0x02}, FromHex("0000000000000000000000000000000000000000000000000000000000000005")});
    Bytes short_uncomp(kG_uncomp.begin(), kG_uncomp.begin() + 33);
    Bytes long_comp = Cat({kG_comp, {0x00}});
    const Case cases[] = {
        {kG_comp, true, true},
        {kG_uncomp, true, true},
        {hybrid_even, true, true},
        {hybrid_odd, true, false},   // parity in the header contradicts y
        {off_curve, true, false},    // x^3 + 7 has no square root
        {short_uncomp, false, false}, // 0x04 with 33 bytes
        {long_comp, false, false},
        {Bytes{}, false, false},
        {Cat({{0x05}, Bytes(32, 1)}), false, false},
    };
    for (const Case& c : cases) {
        const CPubKey key{c.bytes};
        EXPECT_EQ(key.IsValid(), c.valid) << testlib::ToHex(c.bytes);
        EXPECT_EQ(key.IsFullyValid(), c.fully_valid) << testlib::ToHex(c.bytes);
        if (c.valid) {
            EXPECT_EQ(Bytes(key.begin(), key.end()), c.bytes);
        }
    }
    EXPECT_TRUE(CPubKey{kG_comp}.IsCompressed());
    EXPECT_FALSE(CPubKey{kG_uncomp}.IsCompressed());
    // A failed Set also invalidates a key that held something.
    CPubKey key{kG_comp};
    key.Set(short_uncomp);
    EXPECT_FALSE(key.IsValid());
}

TEST(PubKeyTests, IdentifiersAndOrder)
{
    EXPECT_EQ(testlib::ToHex(CPubKey{kG_comp}.GetID()), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_EQ(testlib::ToHex(CPubKey{kG_uncomp}.GetID()), "91b24bf9f5288532960ac687abb035127b1d28a5");

    // Header first: every 0x02 key sorts before every 0x03 key.
    Bytes odd = kG_comp;
    odd[0] = 0x03;
    Bytes even_high = kG_comp;
    even_high[32] = 0xff;
    EXPECT_LT(CPubKey{kG_comp}, CPubKey{even_high});
    EXPECT_LT(CPubKey{even_high}, CPubKey{odd});
    EXPECT_LT(CPubKey{odd}, CPubKey{kG_uncomp});
    EXPECT_EQ(CPubKey{kG_comp}, CPubKey{kG_comp});
    EXPECT_NE(CPubKey{kG_comp}, CPubKey{odd});
}

TEST(PubKeyTests, StreamForm)
{
    {
        DataStream s;
        s << CPubKey{kG_comp} << CPubKey{};
        EXPECT_EQ(testlib::ToHex(s), "21" + testlib::ToHex(kG_comp) + "00");
        CPubKey a, b{kG_comp};
        s >> a >> b;
        EXPECT_EQ(a, CPubKey{kG_comp});
        EXPECT_FALSE(b.IsValid());
        EXPECT_TRUE(s.empty());
    }
    struct Case {
        Bytes data;
        size_t left; // bytes still in the stream afterwards
    };
    const Case invalid[] = {
        {Cat({{70}, Bytes(70, 0x02), {0xaa}}), 1}, // overlong: skipped whole
        {Cat({{33}, kG_uncomp}), 32},               // 0x04 header, 33 bytes read
        {Cat({{65}, kG_comp, Bytes(32, 0)}), 0},    // 0x02 header, 65 bytes read
        {{0x00, 0xaa}, 1},
    };
    for (const Case& c : invalid) {
        DataStream s{c.data};
        CPubKey key{kG_comp};
        s >> key;
        EXPECT_FALSE(key.IsValid()) << testlib::ToHex(c.data);
        EXPECT_EQ(s.size(), c.left) << testlib::ToHex(c.data);
    }
    DataStream truncated{Cat({{70}, Bytes(69, 0x02)})};
    CPubKey key;
    EXPECT_THROW(truncated >> key, std::ios_base::failure);
}

TEST(PubKeyTests, LaxDerVerification)
{
    const CPubKey pub{kG_comp};
    const Bytes r_int = Int(kR), s_int = Int(kS);
    const Bytes canonical = Seq(Cat({r_int, s_int}));
    ASSERT_EQ(canonical.size(), 70u);
    const Bytes body = Cat({r_int, s_int});

    struct Case {
        std::string name;
        Bytes sig;
        bool verifies;
        bool low_s; // CheckLowS: false also when the reader fails
    };
    const Case cases[] = {
        {"canonical", canonical, true, true},
        {"high S", Seq(Cat({r_int, Int(kHighS)})), true, false},
        {"bytes after S", Cat({canonical, {0x01, 0x02, 0x03}}), true, true},
        {"sequence length too long", Cat({{0x30, 0x7f}, body}), true, true},
        {"sequence length zero", Cat({{0x30, 0x00}, body}), true, true},
        {"sequence long form", Cat({{0x30, 0x81, 0x44}, body}), true, true},
        {"R with leading zeros", Seq(Cat({Int(Cat({{0x00, 0x00}, kR})), s_int})), true, true},
        {"R long-form length", Seq(Cat({{0x02, 0x81, 0x20}, kR, s_int})), true, true},
        {"R zero-padded length", Seq(Cat({{0x02, 0x84, 0x00, 0x00, 0x00, 0x20}, kR, s_int})), true, true},
        {"S long-form length", Seq(Cat({r_int, {0x02, 0x82, 0x00, 0x20}, kS})), true, true},
        // Structure intact, integers out of range: parses, never verifies.
        {"R 33 bytes", Seq(Cat({Int(Cat({{0x01}, kR})), s_int})), false, true},
        {"R is the order", Seq(Cat({Int(kOrder), s_int})), false, true},
        {"S empty", Seq(Cat({r_int, {0x02, 0x00}})), false, true},
        {"R empty via 0x80", Seq(Cat({{0x02, 0x80}, s_int})), false, true},
        // Broken structure.
        {"empty", {}, false, false},
        {"only 0x30", {0x30}, false, false},
        {"not a sequence", Cat({{0x31, 0x44}, body}), false, false},
        {"sequence length bytes missing", Cat({{0x30, 0xff}, body}), false, false},
        {"R tag missing", Seq(Cat({{0x03}, Bytes(r_int.begin() + 1, r_int.end()), s_int})), false, false},
        {"S tag missing", Seq(Cat({r_int, {0x04}, Bytes(s_int.begin() + 1, s_int.end())})), false, false},
        {"no R length", {0x30, 0x01, 0x02}, false, false},
        {"R longer than input", Seq(Cat({{0x02, 0x50}, kR, s_int})), false, false},
        {"R length bytes missing", {0x30, 0x04, 0x02, 0x83, 0x00, 0x01}, false, false},
        {"R length over 3 bytes", Seq(Cat({{0x02, 0x84, 0x01, 0x00, 0x00, 0x00}, kR, s_int})), false, false},
        {"S truncated", Bytes(canonical.begin(), canonical.end() - 1), false, false},
        {"S missing", Seq(r_int), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pub.Verify(kHash, c.sig), c.verifies) << c.name;
        EXPECT_EQ(CPubKey::CheckLowS(c.sig), c.low_s) << c.name;
    }

    // The same bytes fail for another hash, another key and an invalid key.
    EXPECT_FALSE(pub.Verify(U256("0000000000000000000000000000000000000000000000000000000000000001"), canonical));
    Bytes other = kG_comp;
    other[0] = 0x03;
    EXPECT_FALSE(CPubKey{other}.Verify(kHash, canonical));
    EXPECT_FALSE(CPubKey{}.Verify(kHash, canonical));
    // Hybrid and uncompressed forms of the signer verify too.
    EXPECT_TRUE(CPubKey{kG_uncomp}.Verify(kHash, canonical));
}

TEST(PubKeyTests, RecoverCompact)
{
    // Compact signatures of secret 1 over kHash (same Python source); the
    // header carries the recovery id and, plus 4, the compressed form.
    const Bytes rs = FromHex(
        "87ebf1d6406b0f4d3190f8690d23757caa8cc1106b48941489ea65f635ba7037"
        "2a0b8e3cd849bde3e4e739984cd4c7f720d14d63a9cb03883cdf0cb2a6af5e4c");
    CPubKey key;
    ASSERT_TRUE(key.RecoverCompact(kHash, Cat({{0x20}, rs})));
    EXPECT_EQ(key, CPubKey{kG_comp});
    ASSERT_TRUE(key.RecoverCompact(kHash, Cat({{0x1c}, rs})));
    EXPECT_EQ(key, CPubKey{kG_uncomp});
    // The other recovery id gives some other key.
    ASSERT_TRUE(key.RecoverCompact(kHash, Cat({{0x1f}, rs})));
    EXPECT_NE(key, CPubKey{kG_comp});
    EXPECT_TRUE(key.IsCompressed());

    for (size_t len : {0u, 64u, 66u}) {
        CPubKey unchanged{kG_comp};
        EXPECT_FALSE(unchanged.RecoverCompact(kHash, Bytes(len, 0x20))) << len;
        EXPECT_EQ(unchanged, CPubKey{kG_comp});
    }
    // R = 0 cannot be recovered from; the key stays as it was.
    CPubKey unchanged{kG_comp};
    EXPECT_FALSE(unchanged.RecoverCompact(kHash, Cat({{0x20}, Bytes(32, 0), Bytes(rs.begin() + 32, rs.end())})));
    EXPECT_EQ(unchanged, CPubKey{kG_comp});
}

TEST(PubKeyTests, Decompress)
{
    CPubKey key{kG_comp};
    ASSERT_TRUE(key.Decompress());
    EXPECT_EQ(key, CPubKey{kG_uncomp});
    ASSERT_TRUE(key.Decompress()); // already full
    EXPECT_EQ(key, CPubKey{kG_uncomp});
    CPubKey off_curve{Cat({{0x03}, FromHex("0000000000000000000000000000000000000000000000000000000000000005")})};
    EXPECT_FALSE(off_curve.Decompress());
    EXPECT_TRUE(off_curve.IsCompressed());
    CPubKey invalid;
    EXPECT_FALSE(invalid.Decompress());
}

TEST(XOnlyPubKeyTests, FullKeysAndIds)
{
    const XOnlyPubKey x{CPubKey{kG_uncomp}};
    EXPECT_EQ(x, XOnlyPubKey{CPubKey{kG_comp}});
    EXPECT_EQ(x.GetEvenCPubKey(), CPubKey{kG_comp});
    Bytes odd = kG_comp;
    odd[0] = 0x03;
    const std::vector<CPubKey> full = x.GetCPubKeys();
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0], CPubKey{kG_comp});
    EXPECT_EQ(full[1], CPubKey{odd});
    const std::vector<CKeyID> ids = x.GetKeyIDs();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(testlib::ToHex(ids[0]), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_EQ(testlib::ToHex(ids[1]), "adde4c73c7b9cee17da6c7b3e2b2eea1a0dcbe67");

    EXPECT_TRUE(x.IsFullyValid());
    EXPECT_FALSE(XOnlyPubKey{FromHex("0000000000000000000000000000000000000000000000000000000000000005")}.IsFullyValid());
    EXPECT_TRUE(XOnlyPubKey{}.IsNull());
}

// BIP341 taproot outputs (the wallet test vectors, copied into
// test/data/bip341/taproot-tweaks.csv): internal key, merkle root (empty for
// none), tweak, output key, and the output key's parity where a control
// block gives it.
TEST(XOnlyPubKeyTests, TapTweakBip341)
{
    const auto rows = ReadCsv(std::string(VELTRIX_TEST_DATA_DIR) + "/bip341/taproot-tweaks.csv");
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 5u);
        const XOnlyPubKey internal{FromHex(row[0])};
        const std::optional<uint256> root =
            row[1].empty() ? std::nullopt : std::optional<uint256>{U256(row[1])};
        const uint256* root_ptr = root ? &*root : nullptr;
        const XOnlyPubKey output{FromHex(row[3])};

        EXPECT_EQ(internal.ComputeTapTweakHash(root_ptr), U256(row[2])) << row[0];
        const auto tweaked = internal.CreateTapTweak(root_ptr);
        ASSERT_TRUE(tweaked.has_value()) << row[0];
        EXPECT_EQ(tweaked->first, output) << row[0];

        if (root) {
            const bool parity = row[4] == "1";
            EXPECT_EQ(tweaked->second, parity) << row[0];
            EXPECT_TRUE(output.CheckTapTweak(internal, *root, parity)) << row[0];
            EXPECT_FALSE(output.CheckTapTweak(internal, *root, !parity)) << row[0];
            EXPECT_FALSE(output.CheckTapTweak(internal, uint256{}, parity)) << row[0];
            EXPECT_FALSE(internal.CheckTapTweak(output, *root, parity)) << row[0];
        } else {
            // No tree hashes the key alone; the commitment check always
            // hashes a root, so an all-zero root is another tweak.
            const uint256 zero{};
            EXPECT_NE(internal.ComputeTapTweakHash(nullptr), internal.ComputeTapTweakHash(&zero));
            EXPECT_FALSE(output.CheckTapTweak(internal, zero, false));
            EXPECT_FALSE(output.CheckTapTweak(internal, zero, true));
        }
    }

    // A key that is not on the curve neither tweaks nor checks.
    const XOnlyPubKey bad{FromHex("0000000000000000000000000000000000000000000000000000000000000005")};
    EXPECT_FALSE(bad.CreateTapTweak(nullptr).has_value());
    const XOnlyPubKey good{FromHex(rows[0][0])};
    EXPECT_FALSE(good.CheckTapTweak(bad, uint256{}, false));
}

// BIP324 ElligatorSwift decoding vectors (a few rows of ellswift-decode.csv):
// the encoding and the x coordinate it stands for.
TEST(EllSwiftPubKeyTests, DecodeBip324)
{
    struct Case {
        std::string_view ellswift, x;
    };
    constexpr Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000",
         "edd1fd3e327ce90cc7a3542614289aee9682003e9cf7dcc9cf2ca9743be5aa0c"},
        {"0000000000000000000000000000000000000000000000000000000000000000"
         "01d3475bf7655b0fb2d852921035b2ef607f49069b97454e6795251062741771",
         "b5da00b73cd6560520e7c364086e7cd23a34bf60d0e707be9fc34d4cd5fdfa2c"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffef64d162"
         "750546ce42b0431361e52d4f5242d8f24f33e6b1f99b591647cbc808f462af51",
         "d41244d11ca4f65240687759f95ca9efbab767ededb38fd18c36e18cd3b6f6a9"},
        {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffffefbb982"
         "fffffffffffffffffffffffffffffffffffffffffffffffffffffffff6d6db1f",
         "1c92ccdfcf4ac550c28db57cff0c8515cb26936c786584a70114008d6c33a34b"},
    };
    for (const Case& c : cases) {
        const Bytes enc = FromHex(c.ellswift);
        const CPubKey key = EllSwiftPubKey{std::as_bytes(std::span{enc})}.Decode();
        ASSERT_TRUE(key.IsCompressed());
        EXPECT_EQ(testlib::ToHex(Bytes(key.begin() + 1, key.end())), c.x);
        EXPECT_TRUE(key.IsFullyValid());
    }
}

TEST(PubKeyDeathTests, CallerBufferSizes)
{
    const XOnlyPubKey x{CPubKey{kG_comp}};
    const Bytes sig63(63, 0);
    EXPECT_DEATH(x.VerifySchnorr(kHash, sig63), "sigbytes.size\\(\\) == 64");
    const std::vector<std::byte> enc63(63);
    EXPECT_DEATH(EllSwiftPubKey{enc63}, "ellswift.size\\(\\) == SIZE");
}
