// HMAC-SHA-256, HMAC-SHA-512 and HKDF-SHA-256 with a 32-byte output.
#include <crypto/hkdf_sha256_32.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The length comes from the view, so the literal's terminating zero is not part of the bytes:
// "Jefe" gives a 4-byte key.
Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }
Bytes Repeat(unsigned char b, size_t n) { return Bytes(n, b); }

// Constructs a T in zeroed storage, destroys it and counts the bytes it
// left behind.
template <typename T, typename... Args>
size_t BytesLeftAfterDestruction(const Args&... args)
{
    // Starting from zeros means that a non-zero byte found later was put there by T. The alignas
    // is needed because placement new must get memory aligned for T.
    alignas(T) unsigned char storage[sizeof(T)] = {};
    T* obj = new (storage) T(args...);
    // Guards the final count against passing for nothing: if the live object showed only zero
    // bytes, finding none after destruction would prove nothing about wiping.
    EXPECT_GT(std::count_if(storage, storage + sizeof(storage), [](unsigned char b) { return b != 0; }), 0);
    // An object made by placement new is not destroyed on its own. The explicit call ends it while
    // the array around it stays in scope, so its bytes can still be counted.
    obj->~T();
    return std::count_if(storage, storage + sizeof(storage), [](unsigned char b) { return b != 0; });
}

// One-shot MAC as lowercase hex, two digits per output byte: 64 digits for SHA-256 and 128 for
// SHA-512. A fresh object is built for each call, so no state carries over from one case to the
// next.
template <typename MAC>
std::string Mac(const Bytes& key, const Bytes& msg)
{
    unsigned char out[MAC::OUTPUT_SIZE];
    MAC(key.data(), key.size()).Write(msg.data(), msg.size()).Finalize(out);
    return testlib::ToHex(out, sizeof(out));
}

// The length of each expected hex string also decides how much of the MAC is compared, so
// shortening one weakens its case without failing it.
struct Rfc4231Case {
    const char* name;
    Bytes key, data;
    std::string_view sha256, sha512; // case 5 is truncated to 128 bits
};

// RFC 4231 section 4: test cases 1 to 7.
const std::vector<Rfc4231Case>& Rfc4231()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const std::vector<Rfc4231Case> cases{
        {"1", Repeat(0x0b, 20), Text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"2 (key shorter than the output)", Text("Jefe"), Text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"3", Repeat(0xaa, 20), Repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {"4", testlib::FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {"5 (truncated)", Repeat(0x0c, 20), Text("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b",
         "415fad6271580a531d4179bc891d87a6"},
        {"6 (131-byte key)", Repeat(0xaa, 131), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {"7 (131-byte key, long data)", Repeat(0xaa, 131),
         Text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
              "hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    return cases;
}

TEST(HMACTest, Rfc4231)
{
    for (const auto& c : Rfc4231()) {
        // A truncated expected value is compared against the MAC's prefix.
        EXPECT_EQ(Mac<CHMAC_SHA256>(c.key, c.data).substr(0, c.sha256.size()), c.sha256) << "case " << c.name;
        // Case 5 lists 32 digits, so 16 of the 64 MAC bytes are compared. For a full-length value
        // substr returns the whole MAC and the comparison is exact.
        EXPECT_EQ(Mac<CHMAC_SHA512>(c.key, c.data).substr(0, c.sha512.size()), c.sha512) << "case " << c.name;
    }
}

// Keys at and one byte past the block size (64 for SHA-256, 128 for
// SHA-512), the empty key and the empty message. Key byte i is (5i + 1) mod
// 256, message byte i is (7i + 3) mod 256 over 300 bytes; expected values
// from Python's hmac module.
TEST(HMACTest, KeyLengthBoundaries)
{
    struct Case {
        size_t keylen;
        std::string_view sha256, sha512;
    };
    // HMAC pads a key up to the block size with zeros and hashes a longer one first. Length 65 is
    // therefore hashed for SHA-256 but still padded for SHA-512, 128 is the last padded length for
    // SHA-512, and 129 is hashed by both.
    const Case cases[] = {
        {0, "ac65a398031ef3bfc31cddff50998eb401da5ef9f27a87aaab095a946e82b065",
         "25da773f8dd79a36626faadc715b5b5ee35d688204029aa24d75d070dd7db2bcfa295337f52a309c9a7b07efe3ba652d516b51cca7a33a89b7753abcd3f502ea"},
        {64, "770b8ea944fb803a9f629ddeb8598666a8904747a25fc8621b2546414152fdc3",
         "8219bd97ba652ee3af2b57a860ed8b6af6b52fb34ff356ea854757314dc72f584a885b943669029b07ac0a7eadbf32a53ba50c1f6c517660a1fc548504908046"},
        {65, "ee4f8ed05057f6c1a0c06cf0f84c731b4ae9816ada1bdeac68201b7baddbebb4",
         "4d891ba972669a8314a4afe056b7028adf400ccf7edf7f4195e1cf1d68f12b34d325d1e45e0224368cc210f61b41d4f078fb302dd74b35d894511634780449db"},
        {128, "0fefc4c0d05e48427fbf5fa6e42385f45a74a6209aa761d40e5a9208ca2f11e6",
         "7711d8f06431f0e786145361b6bf29cd35cd955e3436eef1ef1b3e4fc4af8be8a3790f431bee13a010efec7d8bd01dd0c6c2ead23de8825809d12d661e03b586"},
        {129, "37a7c738d39cdc30702b9f429f7a7af012550034cc6cff75b2f5cb6cdef1e69a",
         "3c7406e4f5d864ba85ea65dec784d3e3ebdd805d3e813b0124077bdda88238dddc66f39c6e083e163e1ba12c4ba28c52f11a4687e21f971e154e0dd2917d803b"},
    };
    Bytes msg(300);
    // The cast keeps the low 8 bits: i = 36 gives 255 and i = 37 gives 262 - 256 = 6.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 7 + 3);
    for (const auto& c : cases) {
        // For length 0 the vector is empty and data() may be null, so this case also covers
        // building a MAC from a null pointer with length 0.
        Bytes key(c.keylen);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 5 + 1);
        EXPECT_EQ(Mac<CHMAC_SHA256>(key, msg), c.sha256) << "key of " << c.keylen;
        EXPECT_EQ(Mac<CHMAC_SHA512>(key, msg), c.sha512) << "key of " << c.keylen;

        // The same message in pieces, with an empty write among them.
        unsigned char out[CHMAC_SHA256::OUTPUT_SIZE];
        CHMAC_SHA256 h(key.data(), key.size());
        // The pieces are 1 + 0 + 100 + 199 = 300 bytes at offsets 0, 1, 1 and 101. They end at 1,
        // 101 and 300, none a multiple of 64, so the hasher has to carry a partly filled block
        // from one write to the next.
        h.Write(msg.data(), 1).Write(msg.data() + 1, 0).Write(msg.data() + 1, 100).Write(msg.data() + 101, 199);
        h.Finalize(out);
        EXPECT_EQ(testlib::ToHex(out, sizeof(out)), c.sha256) << "split, key of " << c.keylen;
    }

    // Key and message are both empty here, while the length-0 case in the table still has a
    // 300-byte message.
    EXPECT_EQ(Mac<CHMAC_SHA256>({}, {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(Mac<CHMAC_SHA512>({}, {}),
              "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec66b70ab5b1f4ac6730c6c515421b327ec1d69402e53dfb49ad7381eb067b338fd7b0cb22247225d47");
}

// The HKDF class takes salt and info as strings. Copying by iterator range keeps zero bytes, which
// matters because the salt of RFC case 1 starts with one and would be cut to nothing as a C
// string.
std::string Str(const Bytes& b) { return {b.begin(), b.end()}; }

// The input key and the salt go in at construction and only info at Expand32, so one object can
// serve several infos. This helper uses a new object each time; the repeated use has its own test.
std::string Expand(const Bytes& ikm, const std::string& salt, const std::string& info)
{
    unsigned char out[CHKDF_SHA256_32::OUTPUT_SIZE];
    CHKDF_SHA256_32(ikm.data(), ikm.size(), salt).Expand32(info, out);
    return testlib::ToHex(out, sizeof(out));
}

TEST(HKDFTest, Rfc5869FirstBlock)
{
    // All fields are hex. The RFC outputs are longer than 32 bytes, but the first HKDF block does
    // not depend on the requested length, so their first 32 bytes are what Expand32 must give.
    struct Case {
        const char* name;
        std::string_view ikm, salt, info, okm32;
    };
    // RFC 5869 appendix A, cases 1 to 3 (SHA-256): the first 32 bytes of OKM.
    // Case 3 has an empty salt, which is an all-zero HMAC key block.
    const Case cases[] = {
        {"1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
        {"2",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
         "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
         "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
         "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
        {"3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Expand(testlib::FromHex(c.ikm), Str(testlib::FromHex(c.salt)), Str(testlib::FromHex(c.info))), c.okm32)
            << "case " << c.name;
    }
}

// Generated with Python's hmac module: the longest allowed info (128 bytes,
// byte i = (3i + 1) mod 256), and a salt longer than the HMAC block.
TEST(HKDFTest, LongInfoAndSalt)
{
    // 128 is the largest size accepted; the death test below uses 129.
    std::string info(128, '\0');
    // The pattern wraps to a zero byte at i = 85 (3 * 85 + 1 = 256), so an info cut at its first
    // zero would give another result.
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<char>(i * 3 + 1);
    EXPECT_EQ(Expand(Repeat(0x0b, 22), "veltrix salt", info), "9063ca9f05ed2dc2cda6b7e5169f027d7b49d0a262373df4e75a37d96209f501");

    Bytes ikm(32);
    for (size_t i = 0; i < ikm.size(); ++i) ikm[i] = static_cast<unsigned char>(i);
    // The salt is the HMAC key of the extract step, so 100 bytes, being more than the 64-byte
    // block, take the path that hashes the key first.
    EXPECT_EQ(Expand(ikm, std::string(100, 'x'), "label"), "4b5aec89c999bf59c609b621a3b95ba17d467918e13f7c4d1010b4a116b1e59c");
}

TEST(HKDFTest, ExpandsRepeatedlyFromOneExtract)
{
    const Bytes ikm = Repeat(0x0b, 22);
    const std::string salt = Str(testlib::FromHex("000102030405060708090a0b0c"));
    // Input key and salt of RFC 5869 case 1, so the first expansion has a published answer.
    CHKDF_SHA256_32 hkdf(ikm.data(), ikm.size(), salt);
    unsigned char a[32], b[32], c[32];
    hkdf.Expand32(Str(testlib::FromHex("f0f1f2f3f4f5f6f7f8f9")), a);
    // A different info between two equal ones: if Expand32 changed the stored key or left hasher
    // state behind, c would differ from a.
    hkdf.Expand32("other", b);
    hkdf.Expand32(Str(testlib::FromHex("f0f1f2f3f4f5f6f7f8f9")), c);
    // Ties a to the published value; without it, a and c could agree on a wrong result.
    EXPECT_EQ(testlib::ToHex(a, 32), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    EXPECT_EQ(testlib::ToHex(c, 32), testlib::ToHex(a, 32));
    // Shows that info really enters the output.
    EXPECT_NE(testlib::ToHex(b, 32), testlib::ToHex(a, 32));
}

TEST(HKDFDeathTest, InfoOver128BytesStops)
{
    const Bytes ikm = Repeat(0x0b, 22);
    // Built outside EXPECT_DEATH, so only the Expand32 call can satisfy the death check. The
    // pattern is a regular expression matched against the error output, hence the escaped
    // parentheses.
    CHKDF_SHA256_32 hkdf(ikm.data(), ikm.size(), "salt");
    unsigned char out[32];
    EXPECT_DEATH(hkdf.Expand32(std::string(129, 'i'), out), "info.size\\(\\) <= 128");
}

// The hasher states of a MAC are as good as its key, and the HKDF object
// holds the pseudo-random key: all of it is wiped.
TEST(HMACTest, DestructorsWipeKeyMaterial)
{
    // 131 bytes exceed both block sizes (64 and 128), so each MAC constructor also has to hash the
    // key.
    const Bytes key = Repeat(0xaa, 131);
    // The count covers the whole object, so counters and buffers must end as zero too, not just
    // the secret fields. The key itself lies outside the storage and is not counted.
    EXPECT_EQ(BytesLeftAfterDestruction<CHMAC_SHA256>(key.data(), key.size()), 0u);
    EXPECT_EQ(BytesLeftAfterDestruction<CHMAC_SHA512>(key.data(), key.size()), 0u);
    EXPECT_EQ(BytesLeftAfterDestruction<CHKDF_SHA256_32>(key.data(), key.size(), std::string("salt")), 0u);
}

} // namespace
