/*
 * Checks that destinations, private keys and extended keys survive encoding and decoding on five
 * networks, and that bad texts are refused with the expected result or message. The texts come
 * from the encoders themselves, from a JSON vector file, and from small helpers that wrap wrong
 * payloads in valid checksums so that a later check is reached. The encoders and the secret and
 * extended key decoders depend on the network chosen with SelectParams, so it must be called
 * before them. DecodeDestination is instead handed its parameters explicitly. The fixture puts the
 * main network back after each test.
 */
#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <script/script.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <lib/hex.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using testlib::FromHex;

namespace {

class KeyIoTest : public testlib::MainNetTest
{
};

constexpr ChainType kNetworks[] = {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET,
                                   ChainType::REGTEST};

// A witness-address text with any version, program and checksum, for the
// texts the encoder would never write.
std::string WitnessText(const std::string& hrp, bech32::Encoding encoding, uint8_t version,
                        const std::vector<unsigned char>& program)
{
    // The version is a 5-bit value of its own and goes in front unconverted; only the program is
    // regrouped from 8 to 5 bits, with padding. A 20-byte program is 160 bits, so it gives 32
    // values, 33 with the version.
    std::vector<uint8_t> data{version};
    ConvertBits<8, 5, true>([&](int v) { data.push_back(static_cast<uint8_t>(v)); }, program.begin(), program.end());
    return bech32::Encode(encoding, hrp, data);
}

// Adds only the checksum. The caller supplies the prefix bytes, which lets a test pair a valid
// checksum with a wrong prefix or length.
std::string Base58Text(std::vector<unsigned char> payload) { return EncodeBase58Check(payload); }

std::vector<unsigned char> Bytes(size_t n, unsigned char fill)
{
    return std::vector<unsigned char>(n, fill);
}

// One destination of each type with its own address form, then witness programs of versions 1 to
// 16 in several sizes. Each hash has its own fill byte, so a mix-up between types shows in the
// text.
std::vector<CTxDestination> SampleDestinations()
{
    std::vector<CTxDestination> out;
    out.emplace_back(PKHash(uint160(Bytes(20, 0x11))));
    out.emplace_back(ScriptHash(uint160(Bytes(20, 0x22))));
    out.emplace_back(WitnessV0KeyHash(uint160(Bytes(20, 0x33))));
    out.emplace_back(WitnessV0ScriptHash(uint256(Bytes(32, 0x44))));
    out.emplace_back(WitnessV1Taproot(XOnlyPubKey(Bytes(32, 0x55))));
    out.emplace_back(PayToAnchor());
    for (unsigned int version = 1; version <= 16; ++version) {
        // 2 and 40 are the shortest and longest witness programs allowed; 31 and 33 sit on either
        // side of the 32-byte Taproot size.
        for (const size_t size : {2, 3, 20, 31, 33, 40}) {
            if (version == 1 && size == 32) continue;
            // The fill follows the version, for example 14 for version 2 and 112 for version 16,
            // and stays within one byte.
            std::vector<unsigned char> program = Bytes(size, static_cast<unsigned char>(version * 7));
            if (version == 1 && size == 2) program = {0x4e, 0x74};
            out.emplace_back(WitnessUnknown{version, program});
        }
    }
    return out;
}

} // namespace

TEST_F(KeyIoTest, DestinationsRoundTripOnEveryNetwork)
{
    for (const ChainType chain : kNetworks) {
        // Must come before Params() and EncodeDestination, which both work from the selected
        // network.
        SelectParams(chain);
        const CChainParams& params = Params();
        for (const CTxDestination& dest : SampleDestinations()) {
            const std::string text = EncodeDestination(dest);
            ASSERT_FALSE(text.empty());
            std::string error;
            const CTxDestination back = DecodeDestination(text, params, error);
            EXPECT_EQ(error, "") << text;
            // Comparing the variants checks the held type as well as the bytes, so a script hash
            // returned as a key hash would fail.
            EXPECT_TRUE(back == dest) << text;
            EXPECT_TRUE(IsValidDestinationString(text));

            std::vector<unsigned char> payload;
            if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) {
                // 21 is the most payload bytes accepted: a one-byte network prefix and a 20-byte
                // hash.
                ASSERT_TRUE(DecodeBase58Check(text, payload, 21));
                const auto& prefix = params.GetBase58Prefix(std::holds_alternative<PKHash>(dest)
                                                                ? CChainParams::PUBKEY_ADDRESS
                                                                : CChainParams::SCRIPT_ADDRESS);
                EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), payload.begin())) << text;
            } else {
                // The extra character is the separator "1" that follows the human-readable part.
                EXPECT_EQ(text.substr(0, params.GetBech32Hrp().size() + 1), params.GetBech32Hrp() + "1") << text;
                // Upper case decodes too.
                std::string upper = text;
                // The whole text is raised, prefix included, because bech32 refuses mixed case.
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                EXPECT_TRUE(DecodeDestination(upper, params, error) == dest) << upper;
            }
        }
        // A destination without an address has no text.
        EXPECT_EQ(EncodeDestination(CNoDestination{}), "");
        EXPECT_EQ(EncodeDestination(PubKeyDestination{CPubKey{}}), "");
        EXPECT_FALSE(IsValidDestinationString(""));
    }
}

TEST_F(KeyIoTest, PublishedSegwitAddresses)
{
    const UniValue v = testlib::ReadJsonFile("common/bech32.json");
    // Built directly instead of being selected, because the vectors switch between the two
    // networks from one item to the next.
    const auto main = CChainParams::Main();
    const auto test4 = CChainParams::TestNet4();
    for (const UniValue& item : v["valid_segwit_addresses"].get_values()) {
        const std::string& addr = item["address"].get_str();
        const CChainParams& params = item["network"].get_str() == "main" ? *main : *test4;
        std::string error;
        const CTxDestination dest = DecodeDestination(addr, params, error);
        EXPECT_EQ(error, "") << addr;
        // Compares the script and not a re-encoded address, so vectors written in upper case need
        // no special handling.
        EXPECT_EQ(HexStr(GetScriptForDestination(dest)), item["scriptPubKey"].get_str()) << addr;
    }

    // The vectors' invalid addresses, with this decoder's message for each. The
    // BIP173-era ones carry bech32 checksums on v1+ and fail on that first.
    const std::map<std::string, std::string> want = {
        {"tc1qw508d6qejxtdg4y5r3zarvary0c5xw7kg3g4ty", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {"VTR13W508D6QEJXTDG4Y5R3ZARVARY0C5XW7KMW86CW", "Version 1+ witness address must use Bech32m checksum"},
        {"vtr1rw5av44a2", "Version 1+ witness address must use Bech32m checksum"},
        {"vtr10w508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kw5zgfg2h",
         "Version 1+ witness address must use Bech32m checksum"},
        {"VTR1QR508D6QEJXTDG4Y5R3ZARVARYVHH6GZS", "Invalid Bech32 v0 address program size (16 bytes), per BIP141"},
        {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", "Invalid character or mixed case"},
        {"vtr1zw508d6qejxtdg4y5r3zarvaryvqj56d6z", "Version 1+ witness address must use Bech32m checksum"},
        {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3pjxtptv", "Invalid padding in Bech32 data section"},
        {"vtr1pmjeqe", "Empty Bech32 data section"},
        {"tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut",
         "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {"vtr1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqjp0h25",
         "Version 1+ witness address must use Bech32m checksum"},
        {"tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf",
         "Version 1+ witness address must use Bech32m checksum"},
        {"VTR1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ379SZX",
         "Version 1+ witness address must use Bech32m checksum"},
        {"vtr1qw508d6qejxtdg4y5r3zarvary0c5xw7k3q3fln", "Version 0 witness address must use Bech32 checksum"},
        {"tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47",
         "Version 0 witness address must use Bech32 checksum"},
        {"VTR130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQMF9E66", "Invalid Bech32 address witness version"},
        {"vtr1pw5v5h7r3", "Invalid Bech32 address program size (1 byte)"},
        {"vtr1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav25s4npj5",
         "Invalid Bech32 address program size (41 bytes)"},
        {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq", "Invalid character or mixed case"},
        {"vtr1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07q0j5ja4", "Invalid padding in Bech32 data section"},
        {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", "Invalid padding in Bech32 data section"},
        {"vtr1qw508d6qejxtdg4y5r3zarvary0c5xw7kyup96q", "Invalid Bech32 checksum"},
        {"vtr1qw508d6qejxtdg4y5r3zarvary0c5xw7kyup9o3", "Invalid Base 32 character"},
        {"tvtr1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3qkuxvwa",
         "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
    };
    size_t n = 0;
    for (const UniValue& item : v["invalid_segwit_addresses"].get_values()) {
        const std::string& addr = item["address"].get_str();
        const CChainParams& params = item["network"].get_str() == "main" ? *main : *test4;
        std::string error;
        const CTxDestination dest = DecodeDestination(addr, params, error);
        EXPECT_FALSE(IsValidDestination(dest)) << addr;
        EXPECT_TRUE(dest == CTxDestination{}) << addr;
        // Stops the test with the address in the message when a vector has no expected text;
        // want.at() below would throw instead.
        ASSERT_TRUE(want.contains(addr)) << addr;
        EXPECT_EQ(error, want.at(addr)) << addr << " (" << item["reason"].get_str() << ")";
        ++n;
    }
    // The lookup above finds vectors missing from want; this count finds the reverse, an entry in
    // want that no vector used.
    EXPECT_EQ(n, want.size());
}

TEST_F(KeyIoTest, EveryAddressErrorText)
{
    const CChainParams& params = Params();
    const std::string hrp = params.GetBech32Hrp();
    const auto pk = params.GetBase58Prefix(CChainParams::PUBKEY_ADDRESS);
    const auto sh = params.GetBase58Prefix(CChainParams::SCRIPT_ADDRESS);
    using bech32::Encoding;

    // A valid address that the next variants damage one step at a time. With a three-letter
    // prefix, index 3 is the separator, index 4 the version and index 5 the first program
    // character.
    const std::string p2wpkh = WitnessText(hrp, Encoding::BECH32, 0, Bytes(20, 1));
    std::string mixed = p2wpkh;
    mixed[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[5])));
    std::string one_sub = p2wpkh;
    // Picks a replacement that differs from the current character, so the text is sure to change.
    // The error locator must then report index 10.
    one_sub[10] = one_sub[10] == 'q' ? 'p' : 'q';
    // Four substitutions: more than the locator explains.
    std::string four_sub = one_sub;
    // These come on top of the change at index 10 that the copy already carries. With that much
    // damage the checksum still fails, but no positions are reported.
    for (const size_t i : {14, 20, 27, 33}) four_sub[i] = four_sub[i] == 'x' ? 'y' : 'x';
    std::vector<unsigned char> sh19 = sh;
    // The right script prefix with a 19-byte hash, one short, so the refusal is about length and
    // not about the prefix.
    sh19.resize(sh.size() + 19, 7);
    std::vector<unsigned char> other(21, 9);
    // The length is right at 21 bytes, but the leading byte is neither of the two address
    // prefixes.
    other[0] = 0x00;
    std::vector<unsigned char> pk20 = pk;
    pk20.resize(pk.size() + 20, 3);
    std::string bad_check = Base58Text(pk20);
    // Only the last character changes, which breaks the checksum of an otherwise well-formed key
    // hash address.
    bad_check.back() = bad_check.back() == 'z' ? 'y' : 'z';

    CKey key;
    key.Set(Bytes(32, 1), true);

    struct Case {
        std::string text;
        std::string error;
        std::vector<int> positions;
    };
    // Order matters: the first seven entries fail in bech32 decoding itself and are the ones whose
    // positions are compared, so a new case of that kind must go before index 7 and the bound
    // below must move. In the first entry the text is 3 + 1 + 90 = 94 characters against a limit
    // of 90, hence positions 90 to 93. In the padding case the lone value 31 is five one-bits, too
    // few for a byte and not zero padding.
    const Case cases[] = {
        {hrp + "1" + std::string(90, 'q'), "Bech32 string too long", {90, 91, 92, 93}},
        {mixed, "Invalid character or mixed case", {5}},
        {hrp + "qqqqqqqqq", "Missing separator", {}},
        {hrp + "1qqqq", "Invalid separator position", {3}},
        {hrp + "1qqqqqqbqq", "Invalid Base 32 character", {10}},
        {one_sub, "Invalid Bech32 checksum", {10}},
        {four_sub, "Invalid checksum", {}},
        {bech32::Encode(Encoding::BECH32, hrp, {}), "Empty Bech32 data section", {}},
        {WitnessText(hrp + "x", Encoding::BECH32, 0, Bytes(20, 1)),
         "Invalid or unsupported prefix for Segwit (Bech32) address (expected " + hrp + ", got " + hrp + "x).", {}},
        {WitnessText(hrp, Encoding::BECH32M, 0, Bytes(20, 1)), "Version 0 witness address must use Bech32 checksum", {}},
        {WitnessText(hrp, Encoding::BECH32, 1, Bytes(32, 1)), "Version 1+ witness address must use Bech32m checksum", {}},
        {bech32::Encode(Encoding::BECH32, hrp, {0, 31}), "Invalid padding in Bech32 data section", {}},
        {WitnessText(hrp, Encoding::BECH32, 0, Bytes(1, 1)), "Invalid Bech32 v0 address program size (1 byte), per BIP141", {}},
        {WitnessText(hrp, Encoding::BECH32, 0, Bytes(21, 1)), "Invalid Bech32 v0 address program size (21 bytes), per BIP141", {}},
        {WitnessText(hrp, Encoding::BECH32M, 17, Bytes(20, 1)), "Invalid Bech32 address witness version", {}},
        {WitnessText(hrp, Encoding::BECH32M, 2, Bytes(41, 1)), "Invalid Bech32 address program size (41 bytes)", {}},
        {WitnessText(hrp, Encoding::BECH32M, 16, Bytes(1, 1)), "Invalid Bech32 address program size (1 byte)", {}},
        {Base58Text(sh19), "Invalid length for Base58 address (P2PKH or P2SH)", {}},
        {Base58Text(other), "Invalid or unsupported Base58-encoded address.", {}},
        {bad_check, "Invalid checksum or length of Base58 address (P2PKH or P2SH)", {}},
        {EncodeSecret(key), "Invalid checksum or length of Base58 address (P2PKH or P2SH)", {}},
        {"0OIl", "Invalid or unsupported Segwit (Bech32) or Base58 encoding.", {}},
        {"", "Invalid checksum or length of Base58 address (P2PKH or P2SH)", {}},
    };
    // The loop variable must stay a reference, since its address is compared with &cases[7] to
    // tell the two groups apart.
    for (const auto& c : cases) {
        // Both outputs start with values no decode would produce. A message left unset would still
        // read "stale", and {-1} tells positions that were never touched from positions that were
        // cleared to an empty list.
        std::string error = "stale";
        std::vector<int> positions{-1};
        const CTxDestination dest = DecodeDestination(c.text, params, error, &positions);
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_TRUE(dest == CTxDestination{}) << c.text;
        // Positions are written only for texts that fail bech32 decoding.
        const bool from_bech32 = &c < &cases[7];
        EXPECT_EQ(positions, from_bech32 ? c.positions : std::vector<int>{-1}) << c.text;
    }
}

TEST_F(KeyIoTest, SecretKeys)
{
    CKey key;
    key.Set(FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"), true);
    ASSERT_TRUE(key.IsValid());
    // Computed with Python's hashlib (prefix 203, then the key, then 0x01).
    EXPECT_EQ(EncodeSecret(key), "X2ibrHp0LmmCC5MPQBj6FLE3wwR4IRrtYLNyw1AWMxBA5BTeL36e");
    CKey uncompressed;
    // The same 32 bytes without the compressed flag. The payload loses its trailing 0x01 and is 33
    // bytes instead of 34, which changes the whole text.
    uncompressed.Set(std::span{key.begin(), key.size()}, false);
    EXPECT_EQ(EncodeSecret(uncompressed), "7ooKIYHSHUraBrpww0H4cPL9ZMroHMilvJjQgnIgOedfNJzjEBr");

    for (const ChainType chain : kNetworks) {
        SelectParams(chain);
        for (const bool compressed : {true, false}) {
            const CKey k = GenerateRandomKey(compressed);
            const CKey back = DecodeSecret(EncodeSecret(k));
            EXPECT_TRUE(back == k);
            // The flag is carried only by that trailing byte, so it is checked on its own after
            // the trip through text.
            EXPECT_EQ(back.IsCompressed(), compressed);
        }
    }
    // The loop ends on regtest; the prefix and the bad texts below are meant for the main network.
    SelectParams(ChainType::MAIN);

    const auto prefix = Params().GetBase58Prefix(CChainParams::SECRET_KEY);
    // Puts the correct prefix and a valid checksum around any tail, so a refusal can only come
    // from the tail.
    auto payload = [&](std::vector<unsigned char> tail) {
        std::vector<unsigned char> p = prefix;
        p.insert(p.end(), tail.begin(), tail.end());
        return EncodeBase58Check(p);
    };
    // 0x02 stands where a compressed key has 0x01, so the length is right and only the marker is
    // wrong.
    std::vector<unsigned char> with02 = Bytes(32, 1);
    with02.push_back(0x02);
    // 32 valid key bytes behind 0xef, where the main network expects 203.
    std::vector<unsigned char> other_prefix{0xef};
    const auto body = Bytes(32, 1);
    other_prefix.insert(other_prefix.end(), body.begin(), body.end());
    // The zero key has the right form but is not a valid secp256k1 private key, which must be at
    // least 1. The last entry is a proper address, whose 21-byte payload is too short for a key.
    const std::string bad_texts[] = {
        payload(with02),
        payload(Bytes(32, 0)),
        payload(Bytes(31, 1)),
        EncodeBase58Check(other_prefix),
        "",
        "notbase58 0OIl",
        EncodeDestination(PKHash(uint160(Bytes(20, 1)))),
    };
    // DecodeSecret gives no error text; an invalid key is the only sign of failure a caller gets.
    for (const auto& t : bad_texts) EXPECT_FALSE(DecodeSecret(t).IsValid()) << t;
}

TEST_F(KeyIoTest, ExtendedKeysOnEveryNetwork)
{
    CExtKey master;
    const auto seed = Bytes(32, 0x5a);
    master.SetSeed(std::as_bytes(std::span{seed}));
    CExtKey child;
    // The top bit makes this hardened child number 1. A child is used instead of the master so
    // that depth, child number and parent fingerprint take part in the round trip.
    ASSERT_TRUE(master.Derive(child, 0x80000001));
    for (const ChainType chain : kNetworks) {
        SelectParams(chain);
        const std::string xprv = EncodeExtKey(child);
        const std::string xpub = EncodeExtPubKey(child.Neuter());
        EXPECT_TRUE(DecodeExtKey(xprv) == child);
        EXPECT_TRUE(DecodeExtPubKey(xpub) == child.Neuter());
        // The public text is not a private key and the other way round.
        EXPECT_FALSE(DecodeExtKey(xpub).key.IsValid());
        EXPECT_FALSE(DecodeExtPubKey(xprv).pubkey.IsValid());
        // Neither is an address.
        std::string error;
        // The returned destination is ignored; only the message matters. An extended key holds 78
        // payload bytes, far beyond the 21 of an address, hence the checksum or length text.
        DecodeDestination(xpub, Params(), error);
        EXPECT_EQ(error, "Invalid checksum or length of Base58 address (P2PKH or P2SH)");
    }
    // A failed decode is the default key: invalid pubkey, zero fields.
    const CExtPubKey bad = DecodeExtPubKey("xpub");
    EXPECT_FALSE(bad.pubkey.IsValid());
    EXPECT_EQ(bad.nDepth, 0);
    EXPECT_EQ(bad.nChild, 0u);
    EXPECT_TRUE(bad.chaincode.IsNull());
}
