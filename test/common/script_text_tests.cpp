/*
 * Pins down the text forms of scripts and signature hash types by comparing them with exact
 * strings and bytes. Two one-way tables cover script to text, one for the readable asm form and
 * one for the form the parser can take back, and a third covers text to script with its errors. A
 * randomized test then joins formatter and parser and demands identical bytes. Signature decoding
 * needs a real signature, so that test makes a key on a fixture; the others run without one.
 */
#include <core_io.h>

#include <crypto/hex_base.h>
#include <key.h>
#include <random.h>
#include <script/script.h>
#include <util/translation.h>

#include <lib/hex.h>
#include <lib/signing.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using testlib::FromHex;

namespace {

// Copies the bytes in unchanged, adding no push opcodes, so the tables can hold truncated scripts
// such as a lone "4c".
CScript Raw(const std::string& hex)
{
    const auto b = FromHex(hex);
    return CScript(b.begin(), b.end());
}

// Twenty bytes, matching the 0x14 push length in P2PKH. It must stay above P2PKH, whose
// initializer reads it.
const std::string H20 = "1234567890abcdef1234567890abcdef12345678";
const std::string P2PKH = "76a914" + H20 + "88ac";

class ScriptTextTest : public testlib::SigningContextTest
{
};

} // namespace

TEST(ScriptTextTests, ScriptToAsmStr)
{
    struct Case {
        std::string hex;
        std::string asm_;
    };
    // Pushes of up to four bytes print as little-endian numbers with the sign in the top bit:
    // "01ff" is -127 and "020000" is 0. Five bytes stay hex. A push that runs out of data ends the
    // text with [error], after whatever was decoded before it.
    const Case cases[] = {
        {P2PKH, "OP_DUP OP_HASH160 " + H20 + " OP_EQUALVERIFY OP_CHECKSIG"},
        {"0014" + H20, "0 " + H20},
        {"4c", "[error]"},
        {"514c", "1 [error]"},
        {"", ""},
        {"4f", "-1"},
        {"60", "16"},
        {"50", "OP_RESERVED"},
        {"ba", "OP_CHECKSIGADD"},
        {"bb", "OP_UNKNOWN"},
        {"ff", "OP_INVALIDOPCODE"},
        {"020000", "0"},
        {"01ff", "-127"},
        {"0181", "-1"},
        {"04ffffff7f", "2147483647"},
        {"0500000000ff", "00000000ff"},
        {"4c00", "0"},
        {"4c0105", "5"},
    };
    for (const auto& c : cases) EXPECT_EQ(ScriptToAsmStr(Raw(c.hex)), c.asm_) << c.hex;
}

TEST_F(ScriptTextTest, SighashDecoding)
{
    const CKey key = GenerateRandomKey();
    std::vector<unsigned char> sig;
    // An assertion, because every later step builds on the bytes in sig.
    ASSERT_TRUE(key.Sign(uint256{std::vector<unsigned char>(32, 1)}, sig));
    const std::string der = HexStr(sig);
    for (const auto& [byte, name] : {std::pair{"01", "ALL"}, std::pair{"81", "ALL|ANYONECANPAY"},
                                     std::pair{"02", "NONE"}, std::pair{"83", "SINGLE|ANYONECANPAY"}}) {
        std::vector<unsigned char> push = sig;
        // The hash type travels as one byte after the DER signature. Decoding cuts it off and
        // prints its name in brackets; without decoding it remains as the last two hex digits.
        push.push_back(FromHex(byte)[0]);
        const CScript script = CScript() << std::span<const unsigned char>{push};
        EXPECT_EQ(ScriptToAsmStr(script, true), der + "[" + name + "]");
        EXPECT_EQ(ScriptToAsmStr(script, false), der + byte);
        CScript ret;
        // The same push after OP_RETURN stays hex even with decoding requested, since such a
        // script is data and can't be spent.
        ret << OP_RETURN << std::span<const unsigned char>{push};
        EXPECT_EQ(ScriptToAsmStr(ret, true), "OP_RETURN " + der + byte);
    }
    // A hash type outside the table, and a non-DER push, stay hex.
    std::vector<unsigned char> push = sig;
    push.push_back(0x04);
    EXPECT_EQ(ScriptToAsmStr(CScript() << std::span<const unsigned char>{push}, true), der + "04");
    // Starts with the DER sequence tag 0x30, but the second byte then claims 48 content bytes,
    // fewer than follow.
    const std::vector<unsigned char> junk(71, 0x30);
    EXPECT_EQ(ScriptToAsmStr(CScript() << std::span<const unsigned char>{junk}, true), HexStr(junk));
}

TEST(ScriptTextTests, FormatScript)
{
    struct Case {
        std::string hex;
        std::string text;
    };
    // A push becomes two hex words, prefix then data, so "4c0105" keeps its longer encoding
    // instead of shrinking to "5". Truncated bytes come out as one word: in "510302" the 03 wants
    // three bytes, finds one, and gives 0x0302.
    const Case cases[] = {
        {P2PKH, "DUP HASH160 0x14 0x" + H20 + " EQUALVERIFY CHECKSIG"},
        {"50", "0x50"},
        {"ba", "0xba"},
        {"", ""},
        {"00", "0"},
        {"4f5160", "-1 1 16"},
        {"4c00", "0x4c00"},
        {"4c0105", "0x4c01 0x05"},
        {"b1b2", "CHECKLOCKTIMEVERIFY CHECKSEQUENCEVERIFY"},
        {"51" "0302", "1 0x0302"},
        {"ff", "0xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatScript(Raw(c.hex)), c.text) << c.hex;
}

TEST(ScriptTextTests, ParseScriptString)
{
    const std::string range = "script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF";
    const std::string unknown = "script parse error: unknown opcode";
    struct Case {
        std::string text;
        std::optional<std::string> hex;
        std::string error;
    };
    // Hex words insert raw bytes, while numbers and quoted text become pushes. 128 needs two
    // bytes, 8000, because 80 alone would carry the sign bit; 4294967295 grows to five for the
    // same reason. Only the outer quotes are stripped, so 'it's' keeps its inner one. Carriage
    // return doesn't separate words.
    const Case cases[] = {
        {"DUP HASH160 0x14 0x" + H20 + " EQUALVERIFY CHECKSIG", P2PKH, ""},
        {"OP_DUP", "76", ""},
        {"DUP", "76", ""},
        {"dup", std::nullopt, unknown},
        {"OP_1", std::nullopt, unknown},
        {"OP_CHECKSIGADD", std::nullopt, unknown},
        {"OP_RESERVED RESERVED NOP10 OP_NOP10", "5050b9b9", ""},
        {"1", "51", ""},
        {"0", "00", ""},
        {"16", "60", ""},
        {"17", "0111", ""},
        {"-1", "4f", ""},
        {"-2", "0182", ""},
        {"128", "028000", ""},
        {"4294967295", "05ffffffff00", ""},
        {"-4294967295", "05ffffffff80", ""},
        {"4294967296", std::nullopt, range},
        {"-4294967296", std::nullopt, range},
        {"99999999999999999999", std::nullopt, range},
        {"0x", std::nullopt, unknown},
        {"0xabc", std::nullopt, unknown},
        {"0XAB", std::nullopt, unknown},
        {"0xAB", "ab", ""},
        {"0x0102 0x03", "010203", ""},
        {"-", std::nullopt, unknown},
        {"+1", std::nullopt, unknown},
        {"''", "00", ""},
        {"'a'", "0161", ""},
        {"'it's'", "04697427" "73", ""},
        {"'", std::nullopt, unknown},
        {"", "", ""},
        {" \t\n ", "", ""},
        {"  1 \t\n\n 2  ", "5152", ""},
        {"1\r", std::nullopt, unknown},
    };
    for (const auto& c : cases) {
        if (c.hex) {
            EXPECT_EQ(HexStr(ParseScriptString(c.text)), *c.hex) << c.text;
        } else {
            try {
                ParseScriptString(c.text);
                ADD_FAILURE() << "no error for " << c.text;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.error) << c.text;
            }
        }
    }
}

// FormatScript's text reads back to the same bytes, malformed tails included.
TEST(ScriptTextTests, FormatParseRoundTrip)
{
    // The fixed seed repeats the same scripts on every run, so a failure can be reproduced.
    FastRandomContext rng(/*fDeterministic=*/true);
    for (int iter = 0; iter < 2000; ++iter) {
        CScript script;
        const int ops = static_cast<int>(rng.RandRange(12));
        for (int i = 0; i < ops; ++i) {
            switch (rng.RandRange(4)) {
            // May emit a push opcode without its data, which then swallows the bytes that follow
            // or leaves the script truncated.
            case 0: script << static_cast<OpcodeType>(rng.RandRange(256)); break;
            case 1: {
                // Lengths 0 to 79 cross the limit of 75, where OP_PUSHDATA1 takes over from direct
                // pushes.
                std::vector<unsigned char> data(rng.RandRange(80));
                for (auto& b : data) b = static_cast<unsigned char>(rng.RandRange(256));
                script << std::span<const unsigned char>{data};
                break;
            }
            // Gives -20 to 19, covering the single-opcode numbers -1 to 16 and pushed ones on both
            // sides.
            case 2: script.PushInt64(static_cast<int64_t>(rng.RandRange(40)) - 20); break;
            default: script.push_back(static_cast<unsigned char>(rng.RandRange(256)));
            }
        }
        const std::string text = FormatScript(script);
        EXPECT_EQ(HexStr(ParseScriptString(text)), HexStr(script)) << text;
    }
}

TEST(ScriptTextTests, SighashNames)
{
    // 129 is 0x81: ALL (1) combined with the ANYONECANPAY bit (0x80).
    EXPECT_EQ(*SighashFromStr("ALL|ANYONECANPAY"), 129);
    EXPECT_EQ(*SighashFromStr("DEFAULT"), 0);
    EXPECT_EQ(*SighashFromStr("SINGLE"), 3);
    const auto bad = SighashFromStr("all");
    ASSERT_FALSE(bad);
    EXPECT_EQ(util::ErrorString(bad).original, "'all' is not a valid sighash parameter.");
    EXPECT_EQ(util::ErrorString(bad).translated, "'all' is not a valid sighash parameter.");
    // Zero has no name in this direction, although "DEFAULT" parses to it, so the two functions
    // aren't full inverses.
    EXPECT_EQ(SighashToStr(0), "");
    EXPECT_EQ(SighashToStr(0x83), "SINGLE|ANYONECANPAY");
    EXPECT_EQ(SighashToStr(0x01), "ALL");
    // The ANYONECANPAY bit doesn't rescue an undefined base type: 0x84 leaves 4, and the result is
    // empty.
    EXPECT_EQ(SighashToStr(0x84), "");
}
