// Schnorr signatures against the published vectors: BIP340 signing and
// verification, and BIP341 key-path signing with the taproot tweak.
#include <key.h>
#include <pubkey.h>

#include <lib/csv.h>
#include <lib/hex.h>
#include <lib/signing.h>
#include <uint256.h>

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testlib::ReadCsv;

using Bytes = std::vector<unsigned char>;
using testlib::FromHex;

using SchnorrTest = testlib::SigningContextTest;

} // namespace

// The BIP340 vectors (schnorr-bip340.csv from the BIP, copied unchanged into
// test/data/bip340/): index, secret key, public key, aux_rand, message,
// signature, verification result, comment.
TEST_F(SchnorrTest, Bip340Vectors)
{
    const auto rows = ReadCsv(std::string(VELTRIX_TEST_DATA_DIR) + "/bip340/schnorr-bip340.csv");
    ASSERT_EQ(rows.size(), 19u);
    int signed_rows = 0, verified_rows = 0, other_length_rows = 0;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 7u);
        const std::string& index = row[0];
        const Bytes pubkey = FromHex(row[2]);
        const Bytes msg = FromHex(row[4]);
        const Bytes sig = FromHex(row[5]);
        const bool expected = row[6] == "TRUE";
        ASSERT_EQ(pubkey.size(), 32u) << index;
        ASSERT_EQ(sig.size(), 64u) << index;
        const XOnlyPubKey xonly{pubkey};

        std::optional<CKey> key;
        if (!row[1].empty()) {
            key.emplace();
            key->Set(FromHex(row[1]), true);
            ASSERT_TRUE(key->IsValid()) << index;
            EXPECT_EQ(XOnlyPubKey{key->GetPubKey()}, xonly) << index;
        }

        // Keys and signatures here take 32-byte messages (every signature
        // hash is 32 bytes). The rows for other lengths are checked against
        // the linked library directly, so the version we build on holds them.
        if (msg.size() != 32) {
            ASSERT_TRUE(key) << index;
            secp256k1_keypair keypair;
            ASSERT_TRUE(secp256k1_keypair_create(secp256k1_context_sign, &keypair, FromHex(row[1]).data())) << index;
            const Bytes aux = FromHex(row[3]);
            secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
            params.ndata = const_cast<unsigned char*>(aux.data());
            std::array<unsigned char, 64> out;
            ASSERT_TRUE(secp256k1_schnorrsig_sign_custom(secp256k1_context_sign, out.data(), msg.data(), msg.size(), &keypair, &params)) << index;
            EXPECT_EQ(testlib::ToHex(out), testlib::ToHex(sig)) << index;
            secp256k1_xonly_pubkey pk;
            ASSERT_TRUE(secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pk, pubkey.data())) << index;
            EXPECT_EQ(secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), msg.data(), msg.size(), &pk) == 1, expected) << index;
            ++other_length_rows;
            continue;
        }
        const uint256 msg32{msg};

        if (key) {
            std::array<unsigned char, 64> out;
            ASSERT_TRUE(key->SignSchnorr(msg32, out, nullptr, uint256{FromHex(row[3])})) << index;
            EXPECT_EQ(testlib::ToHex(out), testlib::ToHex(sig)) << index;
            ++signed_rows;
        }
        EXPECT_EQ(xonly.VerifySchnorr(msg32, sig), expected) << index << " " << row[7];
        ++verified_rows;
    }
    EXPECT_EQ(signed_rows, 4);
    EXPECT_EQ(verified_rows, 15);
    EXPECT_EQ(other_length_rows, 4);
}

// BIP341 key-path spends (the wallet vectors' keyPathSpending inputs, copied
// into test/data/bip341/key-path-signing.csv): internal secret, merkle root
// (empty for none), internal key, tweak, output key, signature hash, and the
// published witness signature (64 bytes, plus the hash type unless DEFAULT).
// The published signatures are made with all-zero aux_rand.
TEST_F(SchnorrTest, Bip341KeyPathSigning)
{
    const auto rows = ReadCsv(std::string(VELTRIX_TEST_DATA_DIR) + "/bip341/key-path-signing.csv");
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 7u);
        CKey key;
        key.Set(FromHex(row[0]), true);
        ASSERT_TRUE(key.IsValid());
        EXPECT_EQ(XOnlyPubKey{key.GetPubKey()}, XOnlyPubKey{FromHex(row[2])});
        // No tree: the all-zero root asks for the tweak of the key alone.
        const uint256 root = row[1].empty() ? uint256{} : uint256{FromHex(row[1])};
        const XOnlyPubKey output{FromHex(row[4])};
        const uint256 sighash{FromHex(row[5])};
        const Bytes witness = FromHex(row[6]);
        ASSERT_GE(witness.size(), 64u);
        const Bytes expected(witness.begin(), witness.begin() + 64);

        std::array<unsigned char, 64> sig;
        ASSERT_TRUE(key.SignSchnorr(sighash, sig, &root, uint256{}));
        EXPECT_EQ(testlib::ToHex(sig), testlib::ToHex(expected)) << row[2];
        EXPECT_TRUE(output.VerifySchnorr(sighash, sig));

        // The key pair signs the same bytes; untweaked signing is for the
        // internal key, not the output.
        std::array<unsigned char, 64> again;
        ASSERT_TRUE(key.ComputeKeyPair(&root).SignSchnorr(sighash, again, uint256{}));
        EXPECT_EQ(sig, again);
        ASSERT_TRUE(key.SignSchnorr(sighash, sig, nullptr, uint256{}));
        EXPECT_FALSE(output.VerifySchnorr(sighash, sig));
        EXPECT_TRUE(XOnlyPubKey{FromHex(row[2])}.VerifySchnorr(sighash, sig));
    }
}

TEST_F(SchnorrTest, MerkleRootSelectsTheSigningKey)
{
    CKey key;
    key.Set(FromHex("0b432b2677937381aef05bb02a66ecd012773062cf3fa2549e44f58ed2401710"), true);
    const XOnlyPubKey internal{key.GetPubKey()};
    const uint256 msg{FromHex("243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89")};
    const uint256 aux{FromHex("c87aa53824b4d7ae2eb035a2b5bbbccc080e76cdc6d1692c4b0b62d798e6d906")};
    const uint256 zero{};
    const uint256 root{FromHex("5b75adecf53548f3ec6ad7d78383bf84cc57b55a3127c72b9a2481752dd88b21")};

    const auto keypath = internal.CreateTapTweak(nullptr);
    const auto scripted = internal.CreateTapTweak(&root);
    ASSERT_TRUE(keypath && scripted);

    std::array<unsigned char, 64> sig;
    ASSERT_TRUE(key.SignSchnorr(msg, sig, &zero, aux));
    EXPECT_TRUE(keypath->first.VerifySchnorr(msg, sig));
    EXPECT_FALSE(internal.VerifySchnorr(msg, sig));
    ASSERT_TRUE(key.SignSchnorr(msg, sig, &root, aux));
    EXPECT_TRUE(scripted->first.VerifySchnorr(msg, sig));
    EXPECT_FALSE(keypath->first.VerifySchnorr(msg, sig));

    // Without a secret nothing is signed.
    const CKey empty;
    EXPECT_FALSE(empty.ComputeKeyPair(nullptr).IsValid());
    EXPECT_FALSE(empty.SignSchnorr(msg, sig, nullptr, aux));
}
