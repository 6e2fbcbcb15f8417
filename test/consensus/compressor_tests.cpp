// Compressed amounts, compressed scripts and the compressed output form.
// Expected bytes were computed with a separate Python implementation of the
// VARINT and amount rules; the curve points are secp256k1's generator G and
// its negation (SEC 2).
#include <compressor.h>

#include <script/script.h>
#include <streams.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testlib::FromHex;
using testlib::ToHex;

constexpr std::string_view G_X = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view G_Y = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";     // even
constexpr std::string_view NEG_G_Y = "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777"; // odd
// Off the curve: G's x with y + 1.
constexpr std::string_view BAD_Y = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b9";
// x = 5 has no point: 5^3 + 7 is not a square modulo p.
constexpr std::string_view X_OFF_CURVE = "0000000000000000000000000000000000000000000000000000000000000005";

CScript ScriptFromHex(std::string_view hex)
{
    const std::vector<unsigned char> bytes = FromHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string Concat(std::initializer_list<std::string_view> parts)
{
    std::string s;
    for (auto p : parts) s += p;
    return s;
}

std::string WriteScript(const CScript& script)
{
    DataStream ss;
    ss << Using<ScriptCompression>(script);
    return ToHex(ss);
}

CScript ReadScript(std::string_view hex, CScript script = CScript())
{
    DataStream ss{FromHex(hex)};
    ss >> Using<ScriptCompression>(script);
    EXPECT_TRUE(ss.empty());
    return script;
}

TEST(CompressorTests, Amounts)
{
    struct Case {
        uint64_t amount;
        uint64_t compressed;
    };
    constexpr Case kCases[] = {
        {0, 0},          {1, 1},          {9, 81},
        {10, 2},         {11, 91},        {100000000, 9},
        {150000000, 138}, {5000000000, 50}, {2100000000000000, 21000000},
        {123456789, 1111111101},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(CompressAmount(c.amount), c.compressed) << c.amount;
        EXPECT_EQ(DecompressAmount(c.compressed), c.amount) << c.amount;
    }
    // Every amount of the money range round-trips; sample it densely near
    // the powers of ten, where the trailing-zero count changes.
    for (uint64_t base = 1; base <= 2100000000000000; base *= 10) {
        for (uint64_t delta = 0; delta < 200; ++delta) {
            for (uint64_t n : {base + delta, base * 7 + delta, base > delta ? base - delta : 0}) {
                ASSERT_EQ(DecompressAmount(CompressAmount(n)), n) << n;
            }
        }
    }
    // Every small code decodes to an amount that compresses back to it.
    for (uint64_t x = 0; x < 100000; ++x) ASSERT_EQ(CompressAmount(DecompressAmount(x)), x) << x;
}

TEST(CompressorTests, AmountsRoundTripUpToJustAboveOneNinthOfTwoToTheSixtyFour)
{
    constexpr uint64_t kLast{2049638230412172402}; // floor(2^64 / 9) + 1
    for (uint64_t n = kLast - 20; n <= kLast; ++n) EXPECT_EQ(DecompressAmount(CompressAmount(n)), n) << n;
    // The next amount's code, 90 * (n / 10) + 10 * 3 - 9, passes 2^64.
    EXPECT_NE(DecompressAmount(CompressAmount(kLast + 1)), kLast + 1);
    EXPECT_NE(DecompressAmount(CompressAmount(std::numeric_limits<uint64_t>::max())),
              std::numeric_limits<uint64_t>::max());
    // Amounts with trailing zeros have small codes and still round-trip above it.
    EXPECT_EQ(DecompressAmount(CompressAmount(kLast + 8)), kLast + 8);
}

TEST(CompressorTests, SpecialScriptSizes)
{
    constexpr unsigned int kSizes[] = {20, 20, 32, 32, 32, 32, 0, 0, 0};
    for (unsigned int code = 0; code < std::size(kSizes); ++code) EXPECT_EQ(GetSpecialScriptSize(code), kSizes[code]) << code;
}

// Each script's stored form, and what reading that form gives back.
TEST(CompressorTests, ScriptForms)
{
    const std::string hash20(40, 'a');
    const std::string x(G_X);
    struct Case {
        std::string name;
        std::string script;
        std::string stored;
    };
    const Case kCases[] = {
        {"p2pkh", Concat({"76a914", hash20, "88ac"}), Concat({"00", hash20})},
        {"p2sh", Concat({"a914", hash20, "87"}), Concat({"01", hash20})},
        {"p2pk compressed even", Concat({"2102", x, "ac"}), Concat({"02", x})},
        {"p2pk compressed odd", Concat({"2103", x, "ac"}), Concat({"03", x})},
        {"p2pk uncompressed even y", Concat({"4104", x, G_Y, "ac"}), Concat({"04", x})},
        {"p2pk uncompressed odd y", Concat({"4104", x, NEG_G_Y, "ac"}), Concat({"05", x})},
        // A point off the curve cannot be rebuilt from x, so it is kept whole:
        // 67 bytes, length code 73.
        {"p2pk uncompressed invalid", Concat({"4104", x, BAD_Y, "ac"}), Concat({"49", "4104", x, BAD_Y, "ac"})},
        // A 33-byte key with an uncompressed header is not a special shape.
        {"p2pk 33 bytes header 04", Concat({"2104", x, "ac"}), Concat({"29", "2104", x, "ac"})},
        {"p2pkh wrong last opcode", Concat({"76a914", hash20, "88ad"}), Concat({"1f", "76a914", hash20, "88ad"})},
        {"empty", "", "06"},
        {"p2tr", Concat({"5120", x}), Concat({"28", "5120", x})},
    };
    for (const auto& c : kCases) {
        const CScript script = ScriptFromHex(c.script);
        EXPECT_EQ(WriteScript(script), c.stored) << c.name;
        EXPECT_EQ(ToHex(ReadScript(c.stored)), c.script) << c.name;
        CompressedScript compr;
        EXPECT_EQ(CompressScript(script, compr), c.stored.size() == 42 || c.stored.size() == 66) << c.name;
    }
}

TEST(CompressorTests, ShapeIsMatchedWhateverTheStorage)
{
    // A P2PKH script whose bytes sit on the heap (it once held more than the
    // 36 inline bytes) is compressed like any other.
    CScript script = ScriptFromHex(Concat({"76a914", std::string(40, 'b'), "88ac"}));
    script.reserve(100);
    ASSERT_GT(script.capacity(), 36u);
    CompressedScript compr;
    ASSERT_TRUE(CompressScript(script, compr));
    EXPECT_EQ(ToHex(compr), Concat({"00", std::string(40, 'b')}));
}

TEST(CompressorTests, ReadingOddForms)
{
    // An uncompressed-key code whose x has no point gives an empty script,
    // without error, and replaces what the target held.
    const CScript old = ScriptFromHex("51");
    EXPECT_TRUE(ReadScript(Concat({"04", X_OFF_CURVE}), old).empty());
    CScript untouched = old;
    CompressedScript payload(32, 0);
    payload[31] = 5;
    EXPECT_FALSE(DecompressScript(untouched, 4, payload));
    EXPECT_EQ(untouched, old);
    EXPECT_FALSE(DecompressScript(untouched, 6, payload));

    // A stored length of 10001 bytes reads back as OP_RETURN alone, the
    // bytes skipped, even into a script that held something.
    std::string stored = "cd17" + std::string(2 * 10001, '0'); // VARINT(10001 + 6)
    EXPECT_EQ(ToHex(ReadScript(stored, old)), "6a");
    // 10000 bytes are still kept.
    stored = "cd16" + std::string(2 * 10000, '0');
    EXPECT_EQ(ReadScript(stored).size(), 10000u);
}

TEST(CompressorTests, TruncatedData)
{
    struct Case {
        std::string_view hex;
        std::string_view error;
    };
    constexpr Case kCases[] = {
        {"00aaaa", "SpanReader::read(): end of data"},       // p2pkh payload cut short
        {"0a5151", "SpanReader::read(): end of data"},       // ordinary script of 4 bytes, 2 present
        {"cd170000", "SpanReader::ignore(): end of data"},   // oversized script skipped past the end
        {"", "SpanReader::read(): end of data"},             // no length code
        {"ffffffffffffffffff7f", "ReadVarInt(): size too large"},
    };
    for (const auto& c : kCases) {
        const std::vector<unsigned char> bytes = FromHex(c.hex);
        SpanReader reader{bytes};
        CScript script;
        try {
            reader >> Using<ScriptCompression>(script);
            ADD_FAILURE() << "no error for " << c.hex;
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.hex << ": " << e.what();
        }
    }
}

TEST(CompressorTests, OutputForm)
{
    // Amount code, then script: 50 coins to a P2PKH.
    const CTxOut out{5000000000, ScriptFromHex(Concat({"76a914", std::string(40, '1'), "88ac"}))};
    DataStream ss;
    ss << Using<TxOutCompression>(out);
    EXPECT_EQ(ToHex(ss), Concat({"32", "00", std::string(40, '1')}));
    CTxOut back;
    ss >> Using<TxOutCompression>(back);
    EXPECT_EQ(back, out);
}

} // namespace
