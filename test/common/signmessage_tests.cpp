/*
 * Checks that signing a text message and verifying it against an address agree, and that failures
 * are told apart by their result code. A message is hashed with a fixed prefix, signed into base64
 * text, and verified by recovering the public key from the signature and comparing its hash with
 * the address. The verification test makes one good signature and then varies single inputs around
 * it. Keys there are random, so expectations rest on relations between values and not on literal
 * addresses.
 */
#include <common/signmessage.h>

#include <key.h>
#include <key_io.h>
#include <util/strencodings.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SignMessageTest : public testlib::MainNetTest
{
};

} // namespace

TEST_F(SignMessageTest, MessageHashLayout)
{
    // Double SHA-256 of 0x18, the prefix, the CompactSize length and the
    // message, computed with Python's hashlib.
    EXPECT_EQ(MessageHash("").GetHex(), "80ee71f47ecdfb6ec7f92a242e99af323ccb85eb633639e86555f468d694fdae");
    EXPECT_EQ(MessageHash("hello").GetHex(), "0177fef85bb7bdfd8185e336650b6760377ca9d61397353bd9fa1c5af4e11b86");
    // A length of 300 is above 252, so its CompactSize takes three bytes, fd 2c 01, where a short
    // message needs one.
    EXPECT_EQ(MessageHash(std::string(300, 'a')).GetHex(),
              "459c5f8c6a510490e27a730075489868e762b46bb89381e92e0b1e62de609019");
}

TEST_F(SignMessageTest, EveryVerifyResult)
{
    const CKey key = GenerateRandomKey(/*compressed=*/true);
    const std::string message = "Trust no one";
    std::string signature = "untouched";
    ASSERT_TRUE(MessageSign(key, message, signature));
    // A compact signature is 65 bytes, a header plus two 32-byte numbers. Base64 turns that into
    // 22 groups of 4 characters, which makes 88.
    EXPECT_EQ(signature.size(), 88u);

    const std::string address = EncodeDestination(PKHash(key.GetPubKey()));
    CPubKey uncompressed = key.GetPubKey();
    // Same point on the curve, but the 65-byte form hashes to another ID and so to another
    // address.
    ASSERT_TRUE(uncompressed.Decompress());
    const std::string address_uncompressed = EncodeDestination(PKHash(uncompressed));
    const std::string other_address = EncodeDestination(PKHash(GenerateRandomKey().GetPubKey()));
    const std::string script_address = EncodeDestination(ScriptHash(CScript() << OP_1));
    const std::string segwit_address = EncodeDestination(WitnessV0KeyHash(key.GetPubKey()));
    // Valid base64 that decodes to 64 bytes, one short of a compact signature, so decoding passes
    // and key recovery is the step that fails.
    const std::string sig64 = EncodeBase64(std::vector<unsigned char>(64, 1));

    struct Case {
        std::string address;
        std::string signature;
        std::string message;
        MessageVerifyResult result;
    };
    // Each later row changes one field of the first, valid row, so the result names the check that
    // stopped it.
    const Case cases[] = {
        {address, signature, message, MessageVerifyResult::OK},
        {"not an address", signature, message, MessageVerifyResult::BAD_ADDRESS},
        {EncodeDestination(PKHash(key.GetPubKey())).substr(1), signature, message, MessageVerifyResult::BAD_ADDRESS},
        {script_address, signature, message, MessageVerifyResult::ADDRESS_WITHOUT_KEY},
        {segwit_address, signature, message, MessageVerifyResult::ADDRESS_WITHOUT_KEY},
        {address, "not base64 !", message, MessageVerifyResult::BAD_SIGNATURE_ENCODING},
        {address, sig64, message, MessageVerifyResult::KEY_NOT_RECOVERED},
        {address, "", message, MessageVerifyResult::KEY_NOT_RECOVERED},
        {address, signature, "Trust no one.", MessageVerifyResult::NOT_SIGNED_BY_ADDRESS},
        {other_address, signature, message, MessageVerifyResult::NOT_SIGNED_BY_ADDRESS},
        // The signature's header byte chose the compressed key.
        {address_uncompressed, signature, message, MessageVerifyResult::NOT_SIGNED_BY_ADDRESS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageVerify(c.address, c.signature, c.message), c.result) << c.address << " " << c.signature;
    }

    // An uncompressed key signs for its own address only.
    CKey ukey;
    // Reuses the secret bytes of key with the compressed flag off, which changes the header byte
    // of its signatures and hence the form of the recovered key.
    ukey.Set(std::span{key.begin(), key.size()}, false);
    std::string usig;
    ASSERT_TRUE(MessageSign(ukey, message, usig));
    EXPECT_EQ(MessageVerify(address_uncompressed, usig, message), MessageVerifyResult::OK);
    EXPECT_EQ(MessageVerify(address, usig, message), MessageVerifyResult::NOT_SIGNED_BY_ADDRESS);
}

TEST_F(SignMessageTest, SignWithoutKey)
{
    std::string signature = "untouched";
    // A default CKey holds no secret. The preset text shows that a failed signing leaves the
    // output argument alone.
    EXPECT_FALSE(MessageSign(CKey{}, "message", signature));
    EXPECT_EQ(signature, "untouched");
}

TEST_F(SignMessageTest, SigningResultTexts)
{
    EXPECT_EQ(SigningResultString(SigningResult::OK), "No error");
    EXPECT_EQ(SigningResultString(SigningResult::NO_PRIVATE_KEY), "Private key not available");
    EXPECT_EQ(SigningResultString(SigningResult::SIGN_FAILED), "Sign failed");
}
