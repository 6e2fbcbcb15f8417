// Private keys: the secret range, deterministic ECDSA (plain, ground to low
// R, other test cases), compact signatures, the DER private-key form and its
// lax reader, the BIP324 secret, and secrets kept in wiped locked memory.
#include <key.h>
#include <pubkey.h>

#include <lib/hex.h>
#include <lib/signing.h>
#include <support/lockedpool.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using testlib::FromHex;
using testlib::ToHex;

// Joins the parts in the order given, so that DER inputs can be written as header, version and
// body with one part swapped at a time.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A bad secret is reported but does not stop the test; the caller then gets an invalid key, on
// which GetPubKey would abort.
CKey KeyFromHex(std::string_view hex, bool compressed = true)
{
    CKey key;
    key.Set(FromHex(hex), compressed);
    EXPECT_TRUE(key.IsValid()) << hex;
    return key;
}

// CPrivKey uses a different allocator from Bytes, so the bytes have to be copied by range.
CPrivKey Priv(const Bytes& b) { return CPrivKey(b.begin(), b.end()); }

using KeyTest = testlib::SigningContextTest;

// Made with an independent Python implementation of RFC 6979 with the
// additional-data input of its section 3.6 (the plain case cross-checked
// against OpenSSL's deterministic ECDSA), S normalized to the lower half.
struct EcdsaCase {
    std::string_view secret, hash;
    std::string_view plain;     // no grinding, test case 0: the bare RFC 6979 nonce
    std::string_view ground;    // grinding on: R below 2^255
    std::string_view case_one;  // no grinding, test case 1
    std::string_view compact;   // compact signature of a compressed key
};
// The first byte of R decides whether grinding changes anything. In the first case the plain R
// starts with 87, needs a zero byte in front and takes 33 bytes, so the ground signature differs.
// In the second it starts with 5f, the first nonce is kept, and plain and ground are the same
// string. The compact forms carry the plain R and S, since compact signing does not grind.
constexpr EcdsaCase kEcdsaCases[] = {
    {// SHA-256("Veltrix"), 3 grinding retries
     "0000000000000000000000000000000000000000000000000000000000000001",
     "1c75cae063a5909133ef17f0a3ef8029d9821c94179830a4428d9eabd64b8e22",
     "304502210087ebf1d6406b0f4d3190f8690d23757caa8cc1106b48941489ea65f635ba703702202a0b8e3cd849bde3e4"
     "e739984cd4c7f720d14d63a9cb03883cdf0cb2a6af5e4c",
     "3044022061d82191b5f2173cbdf75b88fa535e1c88854abce455c19c72be89ba9a3a9bb7022058e80bda804b3b318f94"
     "4014fe21bcf652693261851eef8d3c9c41d380548ee1",
     "3045022100c40e27095afc0b76d1e06ab48e9e57be2637930915e1355a6e2385a90b80e91d02200b7b71e4652802a45f"
     "2124f7e43a963c5e9289f9d558fee2aaec42a800ff841a",
     "2087ebf1d6406b0f4d3190f8690d23757caa8cc1106b48941489ea65f635ba70372a0b8e3cd849bde3e4e739984cd4c7"
     "f720d14d63a9cb03883cdf0cb2a6af5e4c"},
    {// SHA-256(""), no retries
     "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "304402205f2329b46d35a3ee6074e6b4df33c106011c78a7814153edfbcdce61559b2f9c022027581eec5529898bb19b"
     "c4f2ab9a741de36b0960b1b347fc7a144e7e32e93dc1",
     "304402205f2329b46d35a3ee6074e6b4df33c106011c78a7814153edfbcdce61559b2f9c022027581eec5529898bb19b"
     "c4f2ab9a741de36b0960b1b347fc7a144e7e32e93dc1",
     "3045022100a16ae676cbf38fac4a66396ff7eefe26a071514996db51833f93e6a766a2de2602203d45b3fc7cde3c80db"
     "0fe1a0be549b23df815e62c7111dbe5f1e7f3ce269ec78",
     "205f2329b46d35a3ee6074e6b4df33c106011c78a7814153edfbcdce61559b2f9c27581eec5529898bb19bc4f2ab9a74"
     "1de36b0960b1b347fc7a144e7e32e93dc1"},
    {// SHA-256("key tests") with secret n - 1, no retries
     "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
     "19126fef543a7dd42395c8da752f61c38604c7c77586554a65de82e3bbb0a53a",
     "304402206186c595bf99001a47c863f552c071754b69a794ceeeb48eb169a93a94d0393502207d7856ec87454bc8f8a5"
     "6e89bcbe9c1e4984677309d88096bc74941c0f023c90",
     "304402206186c595bf99001a47c863f552c071754b69a794ceeeb48eb169a93a94d0393502207d7856ec87454bc8f8a5"
     "6e89bcbe9c1e4984677309d88096bc74941c0f023c90",
     "3045022100eb4555e773a3745006f5a49ee5aef6142222ff465817464b491088981b3831b4022053869bba6563fd02f0"
     "3b6c6341149afd6181cf9c70013850f307ccd63f00bfdf",
     "1f6186c595bf99001a47c863f552c071754b69a794ceeeb48eb169a93a94d039357d7856ec87454bc8f8a56e89bcbe9c"
     "1e4984677309d88096bc74941c0f023c90"},
    {// SHA-256("abc"), 3 grinding retries; the ground R is below 2^248
     "0b448036f9fbca868581d980a869bd918ec4fc68ca18e1e9ce4ba349781c3566",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "3045022100b860e196638ba1860b1f5b95d1e57362fe2a762e423ef5230dec82cb97de23870220785bbcc3e0bc42749c"
     "bfaffe887e53194e4caa79454eea0fc4c1cf2d9307e496",
     "3044022000c9e6713d6ac457ec86df8f1d6aaec72b5dd34506547008a512d455d9c968e60220288b8c4511fbabfc743a"
     "fe8b6a8142fb23faba62788f19a1ad332d4942bb34c3",
     "3045022100bc7a7e6d0a5fa6c5a4aec4fc00925c8f415fbf1416b7047b84b0536aea51e4ba0220524a2ab30880f2f133"
     "dadf54eb34dc6e1fbb072afb3211af828eab882227b46a",
     "1fb860e196638ba1860b1f5b95d1e57362fe2a762e423ef5230dec82cb97de2387785bbcc3e0bc42749cbfaffe887e53"
     "194e4caa79454eea0fc4c1cf2d9307e496"},
};

// The DER private-key forms of secret 0b432b26... built from the SEC 1 and
// SEC 2 layouts in Python and read back by `openssl ec`.
constexpr std::string_view kDerSecret = "0b448036f9fbca868581d980a869bd918ec4fc68ca18e1e9ce4ba349781c3566";
// A sequence of version 1, the 32-byte secret, the curve parameters under tag a0 and the public
// key under tag a1. The header 3081d3 gives 3 + 211 = 214 bytes in total.
constexpr std::string_view kDerCompressed =
    "3081d302010104200b448036f9fbca868581d980a869bd918ec4fc68ca18e1e9ce4ba349781c3566a08185308182020101302c0607"
    "2a8648ce3d0101022100fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f300604010004010704210279"
    "be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798022100fffffffffffffffffffffffffffffffebaaedce6"
    "af48a03bbfd25e8cd0364141020101a1240322000325d1dff95105f5253c4022f628a996ad3a0d95fbf21d468a1b33f8c160d8f517";
// The header 30820113 gives 4 + 275 = 279 bytes, 65 more than the compressed form: the generator
// and the public key each gain a 32-byte y coordinate, and the outer length needs one more byte.
constexpr std::string_view kDerUncompressed =
    "3082011302010104200b448036f9fbca868581d980a869bd918ec4fc68ca18e1e9ce4ba349781c3566a081a53081a2020101302c06"
    "072a8648ce3d0101022100fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f30060401000401070441"
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798483ada7726a3c4655da4fbfc0e1108a8fd17b448"
    "a68554199c47d08ffb10d4b8022100fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141020101a14403"
    "42000425d1dff95105f5253c4022f628a996ad3a0d95fbf21d468a1b33f8c160d8f5170cfeb7ac4341cb6441c702568a8c0fbdc873"
    "b0cf5c8181fdafe3aee6f49cd4a9";

} // namespace

// Needs no signing context, because range checks derive no public key; hence a plain TEST instead
// of the fixture.
TEST(KeySecretTests, CheckAndSet)
{
    struct Case {
        std::string_view secret;
        bool valid;
    };
    // The cases sit on both edges of the accepted range, 1 to n - 1, where n is the order of the
    // curve group.
    constexpr Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", false},
        {"0000000000000000000000000000000000000000000000000000000000000001", true},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},  // n - 1
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false}, // n
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", false},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    };
    for (const Case& c : cases) {
        const Bytes bytes = FromHex(c.secret);
        EXPECT_EQ(CKey::Check(bytes.data()), c.valid) << c.secret;
        CKey key;
        // Loading a good secret first shows that a rejected Set clears the key. On a fresh key,
        // IsValid would be false anyway and the check below would not notice a leftover secret.
        key.Set(FromHex("0000000000000000000000000000000000000000000000000000000000000002"), true);
        // Uses the opposite compression flag to the line before, so the IsCompressed check below
        // proves that the flag was replaced too.
        key.Set(bytes, false);
        EXPECT_EQ(key.IsValid(), c.valid) << c.secret;
        if (c.valid) {
            EXPECT_EQ(Bytes(key.begin(), key.end()), bytes);
            EXPECT_FALSE(key.IsCompressed());
        }
    }
    CKey key;
    // The bytes would be in range as a number, so the length alone causes the rejection here and
    // for 33 bytes below.
    key.Set(Bytes(31, 1), true);
    EXPECT_FALSE(key.IsValid());
    key.Set(Bytes(33, 1), true);
    EXPECT_FALSE(key.IsValid());
}

TEST_F(KeyTest, EcdsaKnownAnswers)
{
    for (const EcdsaCase& c : kEcdsaCases) {
        const CKey key = KeyFromHex(c.secret);
        // The bytes go in exactly as written; uint256's own hex form would reverse them and give
        // another digest.
        const uint256 hash{FromHex(c.hash)};
        const CPubKey pub = key.GetPubKey();
        std::vector<unsigned char> sig;

        ASSERT_TRUE(key.Sign(hash, sig, false, 0));
        EXPECT_EQ(ToHex(sig), c.plain) << c.secret;
        // All four expected signatures have an R with its top bit set, which grinding would have
        // thrown away, so a match also shows that grinding was off.
        ASSERT_TRUE(key.Sign(hash, sig, false, 1));
        EXPECT_EQ(ToHex(sig), c.case_one) << c.secret;

        ASSERT_TRUE(key.Sign(hash, sig));
        EXPECT_EQ(ToHex(sig), c.ground) << c.secret;
        // With R and S at most 32 bytes each, the DER form is at most 2 + 2 + 32 + 2 + 32 = 70
        // bytes. A high R would add one more.
        EXPECT_LE(sig.size(), 70u);
        EXPECT_TRUE(pub.Verify(hash, sig));
        EXPECT_TRUE(CPubKey::CheckLowS(sig));
        // The test case only picks a nonce when grinding is off.
        std::vector<unsigned char> again;
        ASSERT_TRUE(key.Sign(hash, again, true, 7));
        EXPECT_EQ(again, sig);

        // Replaces sig with 65 bytes: a header, R and S. The header is 27 plus the recovery id,
        // plus 4 for a compressed key, so the first case's 0x20 = 32 stands for id 1.
        ASSERT_TRUE(key.SignCompact(hash, sig));
        EXPECT_EQ(ToHex(sig), c.compact) << c.secret;
        CPubKey recovered;
        // Recovery gets no key, just the hash and signature; the header supplies the recovery id
        // and the compression, so equality with pub covers both.
        ASSERT_TRUE(recovered.RecoverCompact(hash, sig));
        EXPECT_EQ(recovered, pub);

        // Uncompressed: the header loses its 4, recovery gives the 65 bytes.
        const CKey uncompressed = KeyFromHex(c.secret, false);
        ASSERT_TRUE(uncompressed.SignCompact(hash, sig));
        // For the first case the compressed header is 32 and this one 28, with the recovery id
        // unchanged because the secret and hash are the same.
        EXPECT_EQ(sig[0] + 4, FromHex(c.compact)[0]);
        EXPECT_TRUE(sig[0] >= 27 && sig[0] <= 30);
        ASSERT_TRUE(recovered.RecoverCompact(hash, sig));
        EXPECT_EQ(recovered, uncompressed.GetPubKey());
        EXPECT_FALSE(recovered.IsCompressed());
    }
}

// Without grinding, about half of all signatures have a high R, so a signer that skipped it would
// have practically no chance of getting through 64 different hashes.
TEST_F(KeyTest, GroundSignaturesAreShortAndLowS)
{
    const CKey key = GenerateRandomKey();
    const CPubKey pub = key.GetPubKey();
    for (uint32_t i = 0; i < 64; ++i) {
        // Hashing the four bytes of the counter gives a different digest on each pass, and with it
        // a fresh nonce.
        const uint256 hash{Hash(std::span{reinterpret_cast<const unsigned char*>(&i), sizeof(i)})};
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.Sign(hash, sig));
        // 0x30 len 0x02 rlen R...: R never needs a 33rd byte.
        ASSERT_GE(sig.size(), 8u);
        EXPECT_LE(sig.size(), 70u);
        // The length is checked along with the first byte, because a 33-byte R starts with a zero
        // byte and would pass the test below 0x80 on its own. A shorter R with a zero in front,
        // like the 00c9e671 one in the last known answer, is fine.
        EXPECT_LE(sig[3], 32);
        EXPECT_LT(sig[4], 0x80);
        EXPECT_TRUE(CPubKey::CheckLowS(sig));
        EXPECT_TRUE(pub.Verify(hash, sig));
    }
}

TEST_F(KeyTest, EmptyKeySignsNothing)
{
    const CKey key;
    EXPECT_FALSE(key.IsValid());
    // The recognizable content shows that a failed call leaves the caller's buffer as it was,
    // neither cleared nor resized.
    std::vector<unsigned char> sig{1, 2, 3};
    EXPECT_FALSE(key.Sign(uint256{}, sig));
    EXPECT_FALSE(key.SignCompact(uint256{}, sig));
    EXPECT_EQ(sig, (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(KeyTest, VerifyPubKey)
{
    const CKey key = KeyFromHex(kEcdsaCases[3].secret);
    const CKey uncompressed = KeyFromHex(kEcdsaCases[3].secret, false);
    EXPECT_TRUE(key.VerifyPubKey(key.GetPubKey()));
    EXPECT_TRUE(uncompressed.VerifyPubKey(uncompressed.GetPubKey()));
    // Both public keys come from the same secret and name the same point; the differing
    // compression alone makes them a mismatch, in either direction.
    EXPECT_FALSE(key.VerifyPubKey(uncompressed.GetPubKey()));
    EXPECT_FALSE(uncompressed.VerifyPubKey(key.GetPubKey()));
    EXPECT_FALSE(key.VerifyPubKey(KeyFromHex(kEcdsaCases[0].secret).GetPubKey()));
    EXPECT_TRUE(KeySanityCheck());
}

TEST_F(KeyTest, DerPrivateKeyExport)
{
    const CKey compressed = KeyFromHex(kDerSecret, true);
    const CKey uncompressed = KeyFromHex(kDerSecret, false);
    const CPrivKey c = compressed.GetPrivKey();
    const CPrivKey u = uncompressed.GetPrivKey();
    EXPECT_EQ(c.size(), CKey::COMPRESSED_SIZE);
    EXPECT_EQ(u.size(), CKey::SIZE);
    EXPECT_EQ(ToHex(c), kDerCompressed);
    EXPECT_EQ(ToHex(u), kDerUncompressed);

    CKey loaded;
    // The last argument, false, asks Load to check the secret against the public key, so success
    // means more than that the DER could be parsed.
    ASSERT_TRUE(loaded.Load(c, compressed.GetPubKey(), false));
    EXPECT_EQ(loaded, compressed);
    ASSERT_TRUE(loaded.Load(u, uncompressed.GetPubKey(), false));
    // Key equality includes the compression flag, so the second load into the same object must
    // have replaced the flag along with the secret.
    EXPECT_EQ(loaded, uncompressed);
}

TEST_F(KeyTest, DerPrivateKeyImport)
{
    const Bytes secret = FromHex(kDerSecret);
    const Bytes version{0x02, 0x01, 0x01};
    // Tag, length 0x20 and the secret make 34 bytes. Together with the 3 version bytes that is 37
    // = 0x25, the sequence length in the well-formed cases below.
    const Bytes octets = Cat({{0x04, 0x20}, secret});
    const Bytes order = FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    struct Case {
        std::string name;
        Bytes der;
        std::string_view expected; // the secret read, or empty for failure
    };
    // The reader wants a sequence with a long-form length of one or two bytes, version 1 and an
    // octet string of at most 32 bytes; the curve parameters and public key may be absent. Each
    // failing case breaks one rule and keeps the other lengths consistent: the truncated secret
    // says 0x24 = 3 + 2 + 31 outside but still claims 0x20 inside. The zero and order cases parse
    // well and are refused by the range check.
    const Case cases[] = {
        {"stored compressed form", FromHex(kDerCompressed), kDerSecret},
        {"minimal", Cat({{0x30, 0x81, 0x25}, version, octets}), kDerSecret},
        {"two length bytes", Cat({{0x30, 0x82, 0x00, 0x25}, version, octets}), kDerSecret},
        {"short secret is zero-extended", Cat({{0x30, 0x81, 0x06}, version, {0x04, 0x01, 0x07}}),
         "0000000000000000000000000000000000000000000000000000000000000007"},
        {"trailing data ignored", Cat({{0x30, 0x81, 0x25}, version, octets, {0xde, 0xad}}), kDerSecret},
        {"short-form sequence length", Cat({{0x30, 0x25}, version, octets}), ""},
        {"three length bytes", Cat({{0x30, 0x83, 0x00, 0x00, 0x25}, version, octets}), ""},
        {"zero length bytes", Cat({{0x30, 0x80}, version, octets}), ""},
        {"sequence longer than input", Cat({{0x30, 0x81, 0x26}, version, octets}), ""},
        {"not a sequence", Cat({{0x31, 0x81, 0x25}, version, octets}), ""},
        {"version 0", Cat({{0x30, 0x81, 0x25}, {0x02, 0x01, 0x00}, octets}), ""},
        {"not an octet string", Cat({{0x30, 0x81, 0x25}, version, {0x05, 0x20}, secret}), ""},
        {"secret of 33 bytes", Cat({{0x30, 0x81, 0x26}, version, {0x04, 0x21, 0x00}, secret}), ""},
        {"secret truncated", Cat({{0x30, 0x81, 0x24}, version, {0x04, 0x20}, Bytes(secret.begin(), secret.end() - 1)}),
         ""},
        {"secret zero", Cat({{0x30, 0x81, 0x25}, version, {0x04, 0x20}, Bytes(32, 0)}), ""},
        {"secret is the order", Cat({{0x30, 0x81, 0x25}, version, {0x04, 0x20}, order}), ""},
        {"empty", {}, ""},
        {"one byte", {0x30}, ""},
    };
    const CKey other = KeyFromHex(kEcdsaCases[0].secret);
    for (const Case& c : cases) {
        const CKey expected = c.expected.empty() ? CKey{} : KeyFromHex(c.expected);
        CKey key = other; // a failed load also drops what was there
        // Cases expected to fail have no matching public key, so an empty one is passed; they are
        // refused while the secret is read, before any comparison with it.
        const bool ok = key.Load(Priv(c.der), expected.IsValid() ? expected.GetPubKey() : CPubKey{}, false);
        EXPECT_EQ(ok, !c.expected.empty()) << c.name;
        EXPECT_EQ(key.IsValid(), !c.expected.empty()) << c.name;
        if (ok) {
            EXPECT_EQ(ToHex(Bytes(key.begin(), key.end())), c.expected) << c.name;
        }
    }

    // The compression comes from the public key; a mismatching public key
    // fails the check but leaves the secret loaded.
    const CKey uncompressed = KeyFromHex(kDerSecret, false);
    CKey key;
    // The DER holds the compressed form, yet the key comes out uncompressed: the public key
    // embedded in the DER has no say.
    EXPECT_TRUE(key.Load(Priv(FromHex(kDerCompressed)), uncompressed.GetPubKey(), false));
    EXPECT_FALSE(key.IsCompressed());
    EXPECT_FALSE(key.Load(Priv(FromHex(kDerCompressed)), other.GetPubKey(), false));
    EXPECT_TRUE(key.IsValid());
    EXPECT_EQ(ToHex(Bytes(key.begin(), key.end())), kDerSecret);
    // With the check skipped, the same pair that failed above is accepted, so a caller that passes
    // true has to know that the two belong together.
    EXPECT_TRUE(key.Load(Priv(FromHex(kDerCompressed)), other.GetPubKey(), true));
}

// BIP324 handshake vectors (packet-encoding.csv): our secret, both
// ElligatorSwift encodings, who initiated, the x coordinate of our key and
// the shared secret.
TEST_F(KeyTest, Bip324SharedSecret)
{
    struct Case {
        std::string_view priv, ours, theirs;
        bool initiating;
        std::string_view x_ours, secret;
    };
    constexpr Case cases[] = {
        {"61062ea5071d800bbfd59e2e8b53d47d194b095ae5a4df04936b49772ef0d4d7",
         "ec0adff257bbfe500c188c80b4fdd640f6b45a482bbc15fc7cef5931deff0aa1"
         "86f6eb9bba7b85dc4dcc28b28722de1e3d9108b985e2967045668f66098e475b",
         "a4a94dfce69b4a2a0a099313d10f9f7e7d649d60501c9e1d274c300e0d89aafa"
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffff8faf88d5",
         true, "19e965bc20fc40614e33f2f82d4eeff81b5e7516b12a5c6c0d6053527eba0923",
         "c6992a117f5edbea70c3f511d32d26b9798be4b81a62eaee1a5acaa8459a3592"},
        {"6f312890ec83bbb26798abaadd574684a53e74ccef7953b790fcc29409080246",
         "a8785af31c029efc82fa9fc677d7118031358d7c6a25b5779a9b900e5ccd94aa"
         "c97eb36a3c5dbcdb2ca5843cc4c2fe0aaa46d10eb3d233a81c3dde476da00eef",
         "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f"
         "0000000000000000000000000000000000000000000000000000000000000000",
         false, "d4b65faa965b31fe2d9faaeb806c6449a50fe3679555c3518f7a0885f572457f",
         "a6f79eb08243b6f65dbe42bfe4a6cf3f131d6963fa5d06c770a18f7b9c489b78"},
        {"c0f15820459f64d98e5c48681d13340572c574533dd9f7161b85fcc8224fdf30",
         "682871104d694baca8b9c7990ae6288f49e1ff4feb21dd5cffad67db7752fdfb"
         "6c3608d6996c54be04b35feef037da09ee4d9dca2363b343bc2d4f6d0ea609da",
         "56bd0c06f10352c3a1a9f4b4c92f6fa2b26df124b57878353c1fc691c51abea7"
         "7c8817daeeb9fa546b77c8daf79d89b22b0e1b87574ece42371f00237aa9d83a",
         false, "5d673dd0a75ccacf4e1310e9402ecdacdd474d8bbfa6eeefdde2e1b216d41dbe",
         "b764f617cf8c8dcf6018e4f5e8ee603a086498a3732621c9b0fc0a485ea0d2f0"},
        {"96cb391886681d1d3e23948e51987771a8ec3001b640c18fb994a855cea66b6e",
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffdde3a077"
         "a6fd73711a27250c439ba78ef63d89cd0918c0a0a75f301ed96aa2a43ecf3f61",
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffa7730be3"
         "0000000000000000000000000000000000000000000000000000000000000000",
         true, "f7561c791f6f4aa73dcef3cac32f2433b4cfa4ab0666e93552b7cbc7249fb2de",
         "779a18107756169a6b369d043f3ef9a90178c7ab8c8c37b4edcd9b5397e41eca"},
    };
    for (const Case& c : cases) {
        const CKey key = KeyFromHex(c.priv);
        const Bytes ours = FromHex(c.ours), theirs = FromHex(c.theirs);
        const EllSwiftPubKey our_ell{std::as_bytes(std::span{ours})};
        const EllSwiftPubKey their_ell{std::as_bytes(std::span{theirs})};
        const CPubKey pub = key.GetPubKey();
        // The first byte of a compressed key is just the parity of y. The vectors give x alone, so
        // the comparison starts after it, here and for the decoded encoding.
        EXPECT_EQ(ToHex(Bytes(pub.begin() + 1, pub.end())), c.x_ours);
        const CPubKey decoded = our_ell.Decode();
        EXPECT_EQ(ToHex(Bytes(decoded.begin() + 1, decoded.end())), c.x_ours);
        // The peer's encoding comes first and our own second, whatever the role. The flag then
        // decides which of them is hashed as the initiator's.
        const ECDHSecret secret = key.ComputeBIP324ECDHSecret(their_ell, our_ell, c.initiating);
        EXPECT_EQ(ToHex(secret), c.secret) << c.priv;
        // The other role hashes the encodings in the other order.
        EXPECT_NE(ToHex(key.ComputeBIP324ECDHSecret(their_ell, our_ell, !c.initiating)), c.secret);
    }
}

TEST_F(KeyTest, EllSwiftBothEndsAgree)
{
    const CKey a = GenerateRandomKey(), b = GenerateRandomKey();
    std::array<std::byte, 32> ent_a{}, ent_b{};
    ent_a.fill(std::byte{0x11});
    ent_b.fill(std::byte{0x22});
    const EllSwiftPubKey ell_a = a.EllSwiftCreate(ent_a), ell_b = b.EllSwiftCreate(ent_b);
    EXPECT_EQ(ell_a.Decode(), a.GetPubKey());
    EXPECT_EQ(ell_b.Decode(), b.GetPubKey());
    // Other entropy, another encoding of the same key.
    ent_a.fill(std::byte{0x33});
    // The same key with new entropy: the entropy selects one of many encodings of the point and
    // does not affect what it decodes to.
    const EllSwiftPubKey ell_a2 = a.EllSwiftCreate(ent_a);
    EXPECT_NE(ell_a2, ell_a);
    EXPECT_EQ(ell_a2.Decode(), a.GetPubKey());

    // Each end passes the other's encoding first and takes the opposite role, so both hash the
    // initiator's encoding before the responder's. Using ell_a2 on one side would break the
    // agreement, since the secret covers the encodings themselves and not just the point.
    const ECDHSecret at_a = a.ComputeBIP324ECDHSecret(ell_b, ell_a, true);
    const ECDHSecret at_b = b.ComputeBIP324ECDHSecret(ell_a, ell_b, false);
    EXPECT_EQ(at_a, at_b);
}

TEST_F(KeyTest, SecretsLiveInWipedLockedMemory)
{
    LockedPoolManager& pool = LockedPoolManager::Instance();
    (void)GenerateRandomKey(); // the random source's own state settles in the pool first
    // The baseline for all counts below. It has to be taken before the first key of this test and
    // after the random source has made its own allocations.
    const size_t before = pool.stats().used;
    const unsigned char* where = nullptr;
    {
        const CKey key = GenerateRandomKey();
        // A lower bound, because the pool may round an allocation up.
        EXPECT_GE(pool.stats().used, before + 32);
        where = key.begin();
        // Makes the later check for zeros meaningful: the same 32 bytes are shown to hold a secret
        // first.
        EXPECT_FALSE(std::all_of(where, where + 32, [](unsigned char b) { return b == 0; }));
        {
            const CKey copy = key;
            EXPECT_NE(copy.begin(), key.begin());
            // A copy owns its own 32 bytes instead of sharing them, which makes 64 for two keys.
            // The key pair then adds 96 and the DER form COMPRESSED_SIZE, with all of them alive
            // at once.
            EXPECT_GE(pool.stats().used, before + 64);
            const KeyPair pair = key.ComputeKeyPair(nullptr);
            EXPECT_GE(pool.stats().used, before + 64 + 96);
            const CPrivKey der = key.GetPrivKey();
            EXPECT_GE(pool.stats().used, before + 64 + 96 + CKey::COMPRESSED_SIZE);
        }
    }
    // An exact match, unlike the lower bounds above: the copy, key pair, DER buffer and original
    // must all have given their memory back by now.
    EXPECT_EQ(pool.stats().used, before);
    // The freed chunk stays mapped in the pool's arena: it must hold zeros.
    const volatile unsigned char* freed = where;
    // This has to run before the next key is generated, since a new secret could be placed in the
    // same chunk. The volatile pointer makes the compiler perform the reads.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(freed[i], 0) << i;

    // A rejected Set releases the secret as well.
    CKey key = GenerateRandomKey();
    // Zero is outside the secret range, so Set refuses it. The key object is still alive at the
    // check below, so the memory must be released by Set itself and not by the destructor.
    key.Set(Bytes(32, 0), true);
    EXPECT_FALSE(key.IsValid());
    EXPECT_EQ(pool.stats().used, before);
}

// EXPECT_DEATH runs each statement in a child process, so the abort does not end the test itself.
// The patterns match the text of the failed assertions, so rewording or renaming inside those
// assertions breaks this test.
TEST_F(KeyTest, MisuseIsFatal)
{
    const CKey empty;
    EXPECT_DEATH(empty.GetPubKey(), "keydata");
    EXPECT_DEATH(empty.GetPrivKey(), "keydata");
    // The fixture has already created the signing context, so a second call meets the assertion
    // that none exists.
    EXPECT_DEATH(InitSigningContext(), "secp256k1_context_sign == nullptr");
    const CKey key = GenerateRandomKey();
    // One byte short of the required 32, as the 63-byte signature buffer below is one short of 64;
    // both sizes are checked when the code runs, not by the type.
    std::array<std::byte, 31> short_entropy{};
    EXPECT_DEATH(key.EllSwiftCreate(short_entropy), "ent32.size\\(\\) == 32");
    std::array<unsigned char, 63> short_sig{};
    EXPECT_DEATH(key.SignSchnorr(uint256{}, short_sig, nullptr, uint256{}), "sig.size\\(\\) == 64");
}
