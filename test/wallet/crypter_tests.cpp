/*
 * Checks the wallet's passphrase key derivation, its symmetric encryption and the recovery of
 * private keys from encrypted secrets. Fixed hex tables supply the expected bytes, and small
 * helpers turn hex into key material, public keys and the hash that selects an IV. The KeyCrypter
 * tests follow its state: it refuses to work until a key is set, keeps that key through some
 * refused calls and loses it through another. The later tests call EncryptSecret, DecryptSecret
 * and DecryptKey, which take the master key on each call, and tie every ciphertext to a public key
 * through its IV.
 */
#include <hash.h>
#include <key.h>
#include <lib/hex.h>
#include <lib/signing.h>
#include <pubkey.h>
#include <uint256.h>
#include <wallet/crypter.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace wallet;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// Known answers from Python's hashlib: d = sha512(passphrase + salt), then
// d = sha512(d) rounds - 1 times; key = d[0:32], iv = d[32:48].
const SecureString kPassphrase{"pass\0phrase", 11};
// Decodes to eight bytes, the length SetKeyFromPassphrase accepts; the refusal test trims it to
// seven and extends it to nine.
const std::string kSaltHex{"0102030405060708"};
struct DeriveCase {
    int rounds;
    const char* key;
    const char* iv;
};
// One round is the first hash alone and two rounds add a single rehash, so an off-by-one in the
// loop shows up in the small cases.
constexpr DeriveCase kDeriveCases[] = {
    {1, "e67d2b664a57dae52d745c2df987f61feb3779e41daa38e610608f4df6ec4ca9", "e9e36f1faebce0a93c879baf140fc877"},
    {2, "2f7127910293a9a36da36353091f22a40a23a319b3aa977c42212058c319e580", "5dac95186828a51426f6cf1fe7049fe9"},
    {25000, "86d3ba9c0da5cb99ba82b09b9d8cf58ece875e9e438a0ee9739c9acb83de561a", "5f9834d47723c48a89f6c316bb0cb1a1"},
};

// A secret encrypted under a fixed master key, the IV being the first 16
// bytes of sha256(sha256(pubkey)); computed with Python's hashlib, the
// `cryptography` package's secp256k1 point encoding and its AES-256-CBC with
// PKCS#7 padding.
const std::string kMasterKeyHex{"2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3"};
const std::string kSecretHex{"c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00"};
struct SecretCase {
    const char* pubkey;
    const char* ciphertext;
};
// Both entries name the same curve point, compressed (33 bytes, prefix 03) and uncompressed (65
// bytes, prefix 04). The serialized bytes differ, so the IVs differ, and the same secret gives
// unrelated ciphertexts.
constexpr SecretCase kSecretCases[] = {
    {"0349f49fbf265da4d4d59f0de786351d040c895c2a9dc6ca7422a40958e1d71baa",
     "37c238320e7bd097abc474ac9e63fb5a3d5f63b5e992f5e46d84b8bc5de25af4b468c3b10c079fbe43a2c66f9e48a2a5"},
    {"0449f49fbf265da4d4d59f0de786351d040c895c2a9dc6ca7422a40958e1d71baacb07d3a82bc5fd8dc8a966bc54cb785f8477"
     "1b901fa7785e6b6531e84a8e9c73",
     "00de33b5d9aa6cb1037f9b0767774a2288d7b53e46b3aa1f82f1176229f05cb1d01fd7893aaaac5c6412df31f23468ce"},
};

CKeyingMaterial Material(const std::string& hex)
{
    const std::vector<unsigned char> bytes{FromHex(hex)};
    return CKeyingMaterial(bytes.begin(), bytes.end());
}

// The bytes stay in a named vector so the span views live storage while the key is built. Validity
// is not checked here.
CPubKey PubKey(const std::string& hex)
{
    const std::vector<unsigned char> bytes{FromHex(hex)};
    return CPubKey{std::span{bytes}};
}

// Hashes the key exactly as serialized, so the compressed and uncompressed forms must not be
// swapped between encrypting and decrypting.
uint256 IvSource(const CPubKey& pubkey) { return Hash(std::span{pubkey.data(), pubkey.size()}); }

// Uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
// value. A failed encryption is still recorded, so a refusal test cannot pass merely because it
// was handed an empty ciphertext.
std::vector<unsigned char> EncryptOrFail(const CKeyingMaterial& master, const CKeyingMaterial& plain,
                                         const uint256& iv_source)
{
    std::vector<unsigned char> out;
    EXPECT_TRUE(EncryptSecret(master, plain, iv_source, out));
    return out;
}

// GoogleTest does not allow TEST and TEST_F under one suite name, so the tests that need the
// fixture have a suite of their own.
class CrypterKeyTests : public testlib::SigningContextTest
{
};

} // namespace

// The passphrase holds a NUL after "pass" and is built with an explicit length of 11. Code that
// treated it as a C string would hash four characters and miss all the expected values.
TEST(CrypterTests, DeriveKeyAndIVKnownAnswers)
{
    const std::vector<unsigned char> salt{FromHex(kSaltHex)};
    KeyCrypter crypter;
    for (const auto& c : kDeriveCases) {
        std::array<unsigned char, WALLET_CRYPTO_KEY_SIZE> key{};
        std::array<unsigned char, WALLET_CRYPTO_IV_SIZE> iv{};
        // The return value is the key length in bytes, 32, and 0 signals refusal, as the calls
        // after the loop check.
        ASSERT_EQ(crypter.DeriveKeyAndIV(salt, kPassphrase, c.rounds, key.data(), iv.data()), 32) << c.rounds;
        EXPECT_EQ(ToHex(key), c.key) << c.rounds;
        EXPECT_EQ(ToHex(iv), c.iv) << c.rounds;
    }
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
    EXPECT_EQ(crypter.DeriveKeyAndIV(salt, kPassphrase, 0, key.data(), iv.data()), 0);
    EXPECT_EQ(crypter.DeriveKeyAndIV(salt, kPassphrase, 1, nullptr, iv.data()), 0);
    EXPECT_EQ(crypter.DeriveKeyAndIV(salt, kPassphrase, 1, key.data(), nullptr), 0);
}

TEST(CrypterTests, SetKeyFromPassphraseRefusals)
{
    const std::vector<unsigned char> salt{FromHex(kSaltHex)};
    const CKeyingMaterial plain(32, 0x5a);
    KeyCrypter crypter;
    std::vector<unsigned char> before;
    ASSERT_TRUE(crypter.SetKeyFromPassphrase(kPassphrase, salt, 1, 0));
    // With key, IV and plaintext fixed, encryption is deterministic, so this ciphertext serves as
    // a fingerprint of the crypter's current key and IV.
    ASSERT_TRUE(crypter.Encrypt(plain, before));

    // Refused before anything is touched: the earlier key still encrypts.
    const std::vector<unsigned char> salt7(salt.begin(), salt.begin() + 7);
    std::vector<unsigned char> salt9{salt};
    salt9.push_back(9);
    // A different passphrase is used on purpose: had a refused call replaced the key, the next
    // ciphertext would differ from the first. Repeating the original passphrase could hide that.
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(SecureString{"other"}, salt7, 1, 0));
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(SecureString{"other"}, salt9, 1, 0));
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(SecureString{"other"}, salt, 0, 0));
    std::vector<unsigned char> after;
    ASSERT_TRUE(crypter.Encrypt(plain, after));
    EXPECT_EQ(after, before);

    // An unknown method wipes the key: the crypter must not go on encrypting
    // under zeroed buffers.
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(kPassphrase, salt, 1, 1));
    std::vector<unsigned char> unkeyed;
    EXPECT_FALSE(crypter.Encrypt(plain, unkeyed));
    CKeyingMaterial decrypted;
    EXPECT_FALSE(crypter.Decrypt(before, decrypted));

    // Keyed again by the same passphrase, it decrypts what it wrote.
    ASSERT_TRUE(crypter.SetKeyFromPassphrase(kPassphrase, salt, 1, 0));
    ASSERT_TRUE(crypter.Decrypt(before, decrypted));
    EXPECT_EQ(decrypted, plain);
}

TEST(CrypterTests, UnkeyedCrypterRefuses)
{
    KeyCrypter crypter;
    std::vector<unsigned char> out;
    CKeyingMaterial plain;
    EXPECT_FALSE(crypter.Encrypt(CKeyingMaterial(32, 1), out));
    // 48 bytes is three whole AES blocks, so the length by itself gives no ground for refusal.
    EXPECT_FALSE(crypter.Decrypt(std::vector<unsigned char>(48, 1), plain));
    // A key or IV of the wrong size changes nothing.
    EXPECT_FALSE(crypter.SetKey(CKeyingMaterial(31, 1), std::vector<unsigned char>(16, 0)));
    EXPECT_FALSE(crypter.SetKey(CKeyingMaterial(32, 1), std::vector<unsigned char>(15, 0)));
    // Neither rejected SetKey call may leave the crypter marked as keyed.
    EXPECT_FALSE(crypter.Encrypt(CKeyingMaterial(32, 1), out));
}

TEST(CrypterTests, CiphertextSizesAndDamage)
{
    KeyCrypter crypter;
    ASSERT_TRUE(crypter.SetKey(Material(kMasterKeyHex), std::vector<unsigned char>(16, 7)));
    struct Case {
        size_t plain;
        size_t cipher;
    };
    // PKCS#7 always adds between 1 and 16 bytes, so the size is (n / 16 + 1) * 16. For 33 that is
    // (2 + 1) * 16 = 48, and an exact multiple such as 32 gains a full block, also giving 48.
    for (const Case c : {Case{32, 48}, Case{16, 32}, Case{1, 16}, Case{33, 48}}) {
        const CKeyingMaterial plain(c.plain, 0xa5);
        std::vector<unsigned char> ciphertext;
        ASSERT_TRUE(crypter.Encrypt(plain, ciphertext)) << c.plain;
        EXPECT_EQ(ciphertext.size(), c.cipher) << c.plain;
        CKeyingMaterial back;
        ASSERT_TRUE(crypter.Decrypt(ciphertext, back)) << c.plain;
        EXPECT_EQ(back, plain);
    }

    std::vector<unsigned char> ciphertext;
    ASSERT_TRUE(crypter.Encrypt(CKeyingMaterial(32, 0xa5), ciphertext));
    CKeyingMaterial out;
    const std::vector<unsigned char> cut(ciphertext.begin(), ciphertext.end() - 1);
    EXPECT_FALSE(crypter.Decrypt(cut, out));
    EXPECT_FALSE(crypter.Decrypt(std::vector<unsigned char>{}, out));
    std::vector<unsigned char> damaged{ciphertext};
    // The last block of a padded 32-byte plaintext is all padding, and changing one ciphertext bit
    // scrambles that whole block on decryption. Key, IV and plaintext are fixed, so the outcome is
    // the same on each run.
    damaged.back() ^= 0x01;
    EXPECT_FALSE(crypter.Decrypt(damaged, out));
}

TEST_F(CrypterKeyTests, SecretKnownAnswers)
{
    const CKeyingMaterial master{Material(kMasterKeyHex)};
    const CKeyingMaterial secret{Material(kSecretHex)};
    for (const auto& c : kSecretCases) {
        const CPubKey pubkey{PubKey(c.pubkey)};
        ASSERT_TRUE(pubkey.IsFullyValid());
        EXPECT_EQ(ToHex(EncryptOrFail(master, secret, IvSource(pubkey))), c.ciphertext);

        CKeyingMaterial plain;
        // Decrypts the table's ciphertext, not the one just produced, so a matching error in both
        // directions cannot cancel out.
        ASSERT_TRUE(DecryptSecret(master, FromHex(c.ciphertext), IvSource(pubkey), plain));
        EXPECT_EQ(plain, secret);

        CKey key;
        ASSERT_TRUE(DecryptKey(master, FromHex(c.ciphertext), pubkey, key)) << c.pubkey;
        // The 32-byte secret carries no compression flag, so the recovered key has to take it from
        // the public key passed in.
        EXPECT_EQ(key.IsCompressed(), pubkey.IsCompressed());
        EXPECT_EQ(key.GetPubKey(), pubkey);
    }
}

TEST_F(CrypterKeyTests, DecryptKeyRefusals)
{
    const CKeyingMaterial master{Material(kMasterKeyHex)};
    const CPubKey pubkey{PubKey(kSecretCases[0].pubkey)};
    const CPubKey other{GenerateRandomKey().GetPubKey()};
    const std::vector<unsigned char> ciphertext{FromHex(kSecretCases[0].ciphertext)};

    CKey key;
    // In CBC a wrong IV garbles just the first 16 plaintext bytes. The padding in the third block
    // stays intact and 32 bytes still come out, so the refusal has to come from checking the
    // resulting key against the public key.
    EXPECT_FALSE(DecryptKey(master, ciphertext, other, key));

    // Secrets of the wrong length, under the IV of the right public key.
    for (const size_t len : {size_t{31}, size_t{33}}) {
        CKeyingMaterial secret{Material(kSecretHex)};
        // Shrinks to 31 bytes or appends one 0x11 byte. Both encrypt with valid padding, which
        // leaves the length as the thing to refuse.
        secret.resize(len, 0x11);
        CKey out;
        EXPECT_FALSE(DecryptKey(master, EncryptOrFail(master, secret, IvSource(pubkey)), pubkey, out)) << len;
        EXPECT_FALSE(out.IsValid());
    }

    // 32 bytes that are no secret key (zero, the group order) leave the
    // output key empty, even one that held a key before.
    for (const char* invalid : {"0000000000000000000000000000000000000000000000000000000000000000",
                                "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"}) {
        CKey out{GenerateRandomKey()};
        EXPECT_FALSE(DecryptKey(master, EncryptOrFail(master, Material(invalid), IvSource(pubkey)), pubkey, out));
        EXPECT_FALSE(out.IsValid()) << invalid;
    }

    // Under another master key the padding fails (or, rarely, the key).
    CKeyingMaterial wrong{master};
    wrong[0] ^= 1;
    EXPECT_FALSE(DecryptKey(wrong, ciphertext, pubkey, key));
}

TEST(CrypterTests, ShortMasterKeyFailsBeforeEncrypting)
{
    CKeyingMaterial master{Material(kMasterKeyHex)};
    master.pop_back();
    // Filled beforehand so the test can tell an untouched output from one that was cleared or
    // overwritten before the 31-byte master key was refused.
    std::vector<unsigned char> ciphertext{1, 2, 3};
    EXPECT_FALSE(EncryptSecret(master, Material(kSecretHex), uint256{}, ciphertext));
    EXPECT_EQ(ciphertext, (std::vector<unsigned char>{1, 2, 3}));
    CKeyingMaterial plain;
    EXPECT_FALSE(DecryptSecret(master, std::vector<unsigned char>(48, 0), uint256{}, plain));
    EXPECT_TRUE(plain.empty());
}
