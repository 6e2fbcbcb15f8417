/*
 * Checks how output scripts are recognised, taken apart and built. Most cases are written as hex,
 * turned into a CScript by Raw, and passed to a matcher whose type and extracted data are compared
 * with a table row. The helpers Rep, Key33 and Keys assemble the long rows, and are reused to
 * spell out what the builders should produce. The destination tests go one step further, from
 * script to destination and back to the same bytes, and then check ordering and output type names.
 * The tests share only these helpers and can run in any order.
 */
#include <script/solver.h>

#include <addresstype.h>
#include <outputtype.h>
#include <crypto/hex_base.h>
#include <script/script.h>

#include <lib/hex.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using testlib::FromHex;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the bytes in unchanged. Using the stream operator of CScript instead would add push
// opcodes, and malformed scripts could not be expressed.
CScript Raw(const std::string& hex)
{
    const Bytes b = FromHex(hex);
    return CScript(b.begin(), b.end());
}

std::string Rep(const std::string& unit, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

// A compressed key push: 0x21 0x02 and 32 bytes.
std::string Key33(int i) { return "2102" + Rep(i < 16 ? "0" + std::string(1, "0123456789abcdef"[i]) : "ff", 32); }

// Concatenates n key pushes of 34 bytes each. The pattern repeats after 16 keys, so longer lists
// contain duplicates; the multisig template matches on form and does not require distinct keys.
std::string Keys(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += Key33(i % 16);
    return s;
}

// One row of the classification table. For MULTISIG an empty solutions list means that only the
// shape of the result is checked; for the other types it means that no solutions may be returned.
struct Case {
    std::string hex;
    TxoutType type;
    std::vector<std::string> solutions;
};

} // namespace

TEST(SolverTests, ClassifyScriptTable)
{
    const std::string h20 = Rep("ab", 20), h32 = Rep("cd", 32), k33 = "02" + Rep("00", 32);
    const std::string k65 = "04" + Rep("11", 64);
    // Many rows sit one step away from a match. After 6a (OP_RETURN) only pushes may follow: 60
    // (OP_16) still counts as one, 61 (OP_NOP) does not, and 05 with three bytes left is cut
    // short. Multisig counts must use their shortest form: 16 is the opcode 60, so 0110 is
    // refused, while 17 has no opcode and must be 0111, not 4c0111.
    const Case cases[] = {
        {"", TxoutType::NONSTANDARD, {}},
        {"6a", TxoutType::NULL_DATA, {}},
        {"6a50", TxoutType::NULL_DATA, {}},
        {"6a0401020304" "60", TxoutType::NULL_DATA, {}},
        {"6a61", TxoutType::NONSTANDARD, {}},
        {"6a05010203", TxoutType::NONSTANDARD, {}},
        {"a914" + h20 + "87", TxoutType::SCRIPTHASH, {h20}},
        {"a914" + h20 + "8700", TxoutType::NONSTANDARD, {}},
        {"0014" + h20, TxoutType::WITNESS_V0_KEYHASH, {h20}},
        {"0020" + h32, TxoutType::WITNESS_V0_SCRIPTHASH, {h32}},
        {"0015" + h20 + "ab", TxoutType::NONSTANDARD, {}},
        {"5120" + h32, TxoutType::WITNESS_V1_TAPROOT, {h32}},
        {"5114" + h20, TxoutType::WITNESS_UNKNOWN, {"01", h20}},
        {"6028" + Rep("ee", 40), TxoutType::WITNESS_UNKNOWN, {"10", Rep("ee", 40)}},
        {"5202" "abcd", TxoutType::WITNESS_UNKNOWN, {"02", "abcd"}},
        {"5101ab", TxoutType::NONSTANDARD, {}},
        {"5129" + Rep("ee", 41), TxoutType::NONSTANDARD, {}},
        {"51024e73", TxoutType::ANCHOR, {}},
        {"51024e74", TxoutType::WITNESS_UNKNOWN, {"01", "4e74"}},
        {"21" + k33 + "ac", TxoutType::PUBKEY, {k33}},
        {"41" + k65 + "ac", TxoutType::PUBKEY, {k65}},
        {"21" "04" + Rep("00", 32) + "ac", TxoutType::NONSTANDARD, {}},
        {"41" "02" + Rep("00", 64) + "ac", TxoutType::NONSTANDARD, {}},
        {"76a914" + h20 + "88ac", TxoutType::PUBKEYHASH, {h20}},
        {"76a914" + h20 + "88ad", TxoutType::NONSTANDARD, {}},
        {"51" + Key33(1) + "51ae", TxoutType::MULTISIG, {"01", k33.substr(0, 2) + Rep("01", 32), "01"}},
        {"0101" + Key33(1) + "51ae", TxoutType::NONSTANDARD, {}},
        {"00" + Key33(1) + "51ae", TxoutType::NONSTANDARD, {}},
        {"51" + Key33(1) + "52ae", TxoutType::NONSTANDARD, {}},
        {"52" + Key33(1) + "51ae", TxoutType::NONSTANDARD, {}},
        {"51" + Key33(1) + Key33(2) + "51ae", TxoutType::NONSTANDARD, {}},
        {"51" + Key33(1) + "51ae00", TxoutType::NONSTANDARD, {}},
        {"51" + Key33(1) + "51" "51ae", TxoutType::NONSTANDARD, {}},
        // A push of the wrong length for its header ends the keys; it is then
        // read as n and fails.
        {"51" + Key33(1) + "2104" + Rep("00", 32) + "51ae", TxoutType::NONSTANDARD, {}},
        {"51" + Key33(1) + "4c" "ae", TxoutType::NONSTANDARD, {}},
        // 17 to 20 keys need their counts pushed as data.
        {"0111" + Keys(17) + "0111ae", TxoutType::MULTISIG, {}},
        {"0114" + Keys(20) + "0114ae", TxoutType::MULTISIG, {}},
        {"51" + Keys(20) + "0114ae", TxoutType::MULTISIG, {}},
        {"51" + Keys(21) + "0115ae", TxoutType::NONSTANDARD, {}},
        {"0111" + Keys(17) + "4c0111ae", TxoutType::NONSTANDARD, {}},
        {"60" + Keys(16) + "0110ae", TxoutType::NONSTANDARD, {}},
        {"60" + Keys(16) + "60ae", TxoutType::MULTISIG, {}},
    };
    for (const auto& c : cases) {
        // Starts with a stale entry so that a classifier which appended without clearing would
        // fail the size checks below.
        std::vector<std::vector<unsigned char>> sol{{1, 2, 3}};
        const TxoutType t = ClassifyScript(Raw(c.hex), sol);
        // Compares names and not enum values so that a failure prints readable types.
        EXPECT_EQ(TxoutTypeToString(t), TxoutTypeToString(c.type)) << c.hex;
        if (t == TxoutType::MULTISIG) {
            ASSERT_GE(sol.size(), 3u);
            EXPECT_EQ(sol.front().size(), 1u);
            EXPECT_EQ(sol.back().size(), 1u);
            // Multisig solutions are the required count, then the keys, then the total. With 17
            // keys there are 19 entries and the last one holds 17, which equals the size minus 2.
            EXPECT_EQ(sol.back()[0], sol.size() - 2) << c.hex;
            if (!c.solutions.empty()) {
                ASSERT_EQ(sol.size(), c.solutions.size());
                for (size_t i = 0; i < sol.size(); ++i) EXPECT_EQ(HexStr(sol[i]), c.solutions[i]) << c.hex;
            }
        } else {
            ASSERT_EQ(sol.size(), c.solutions.size()) << c.hex;
            for (size_t i = 0; i < sol.size(); ++i) EXPECT_EQ(HexStr(sol[i]), c.solutions[i]) << c.hex;
        }
    }
}

TEST(SolverTests, EveryWitnessVersionAndLength)
{
    for (int version = 0; version <= 16; ++version) {
        for (size_t len = 0; len <= 41; ++len) {
            std::vector<unsigned char> program(len, 0x4e);
            // Turns the two-byte program into 4e73, the anchor program. Only version 1 gives it
            // that meaning; versions 2 to 16 with the same bytes must still come out as unknown
            // witness programs.
            if (len == 2) program[1] = 0x73;
            CScript script;
            // OP_0 is not adjacent to OP_1, so version 0 needs its own case; version 16 becomes
            // 0x51 + 15 = 0x60. The cast makes the stream operator write an opcode and not push a
            // number.
            script << static_cast<OpcodeType>(version == 0 ? OP_0 : OP_1 + version - 1);
            // Up to 41 bytes the push needs just one length byte, so the script is always len + 2
            // bytes long.
            script << std::span<const unsigned char>{program};
            std::vector<std::vector<unsigned char>> sol;
            const TxoutType t = ClassifyScript(script, sol);
            TxoutType want = TxoutType::NONSTANDARD;
            // Witness programs are 2 to 40 bytes long, so 0, 1 and 41 test both edges. Within that
            // range version 0 is defined for 20 and 32 bytes only and any other length is
            // nonstandard, while unassigned programs of later versions are reported as unknown.
            if (len >= 2 && len <= 40) {
                if (version == 0 && len == 20) {
                    want = TxoutType::WITNESS_V0_KEYHASH;
                } else if (version == 0 && len == 32) {
                    want = TxoutType::WITNESS_V0_SCRIPTHASH;
                } else if (version == 1 && len == 32) {
                    want = TxoutType::WITNESS_V1_TAPROOT;
                } else if (version == 1 && len == 2) {
                    want = TxoutType::ANCHOR;
                } else if (version != 0) {
                    want = TxoutType::WITNESS_UNKNOWN;
                }
            }
            EXPECT_EQ(TxoutTypeToString(t), TxoutTypeToString(want)) << version << " " << len;
            if (want == TxoutType::WITNESS_UNKNOWN) {
                ASSERT_EQ(sol.size(), 2u);
                // The version is returned as a plain number and not as its opcode: 16 gives the
                // byte 0x10, not 0x60.
                EXPECT_EQ(sol[0], std::vector<unsigned char>{static_cast<unsigned char>(version)});
                EXPECT_EQ(sol[1], program);
            }
        }
    }
}

TEST(SolverTests, TypeNames)
{
    const std::vector<std::string> names{"nonstandard", "anchor", "pubkey", "pubkeyhash", "scripthash", "multisig",
                                         "nulldata", "witness_v0_scripthash", "witness_v0_keyhash",
                                         "witness_v1_taproot", "witness_unknown"};
    // Casts the index to the enum, so the list above must follow the enum's declaration order. A
    // type inserted in the middle shifts every later name.
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(TxoutTypeToString(static_cast<TxoutType>(i)), names[i]);
}

TEST(SolverTests, BuildTemplates)
{
    std::vector<CPubKey> keys;
    for (int i = 1; i <= 17; ++i) {
        Bytes k(33, static_cast<unsigned char>(i));
        // Overwrites the fill byte with an even-Y header, giving the same bytes as Key33(i) for i
        // up to 15, which the hex comparison below depends on.
        k[0] = 0x02;
        keys.emplace_back(k);
    }
    const CScript two_of_three = GetScriptForMultisig(2, {keys[0], keys[1], keys[2]});
    // One byte for the required count, 3 * 34 for the key pushes, one for the total and one for
    // the opcode: 105.
    EXPECT_EQ(two_of_three.size(), 105u);
    EXPECT_EQ(HexStr(two_of_three), "52" + Key33(1) + Key33(2) + Key33(3) + "53ae");
    const CScript all17 = GetScriptForMultisig(17, keys);
    // 17 is beyond OP_16, so both counts are written as a one-byte push of 0x11. The classifier
    // must accept this form, as checked next.
    EXPECT_EQ(HexStr(all17).substr(0, 4), "0111");
    EXPECT_EQ(HexStr(all17).substr(HexStr(all17).size() - 6), "0111ae");
    std::vector<std::vector<unsigned char>> sol;
    EXPECT_EQ(ClassifyScript(all17, sol), TxoutType::MULTISIG);

    EXPECT_EQ(HexStr(GetScriptForRawPubKey(keys[0])), Key33(1) + "ac");
    // A default CPubKey has size 0, so its push shrinks to the single byte 00. The builder does
    // not check validity.
    EXPECT_EQ(HexStr(GetScriptForRawPubKey(CPubKey{})), "00ac");
}

TEST(SolverTests, MatchMultiA)
{
    const std::string x = Rep("77", 32);
    auto key = [&](int i) { return "20" + Rep(i < 10 ? "0" + std::to_string(i) : "99", 32); };
    // A missing k means the script must not match, and the key count is then not looked at.
    struct Case {
        std::string hex;
        std::optional<int> k;
        size_t keys;
    };
    // The first key is followed by ac (OP_CHECKSIG) and each later one by ba (OP_CHECKSIGADD),
    // which adds to the running count. This makes 1000 keys, one more than a match allows.
    std::string thousand = key(1) + "ac";
    for (int i = 1; i < 1000; ++i) thousand += key(2) + "ba";
    // One key plus 998 more gives the limit of 999. Its threshold is pushed as 02e703, little
    // endian for 0x03e7 = 999.
    std::string nine99 = key(1) + "ac";
    for (int i = 1; i < 999; ++i) nine99 += key(2) + "ba";
    const Case cases[] = {
        {key(1) + "ac" "51" "9c", 1, 1},
        {key(1) + "ac" "52" "9c", std::nullopt, 0},
        {key(1) + "ac" + key(2) + "ba" "52" "9c", 2, 2},
        {key(1) + "ac" + key(2) + "ac" "51" "9c", std::nullopt, 0},
        {key(1) + "ac" "51" "9c" "00", std::nullopt, 0},
        {key(1) + "ac" "51" "9c" "9c", std::nullopt, 0},
        {key(1) + "ac" "00" "9c", std::nullopt, 0},
        {key(1) + "ba" "51" "9c", std::nullopt, 0},
        {key(1) + "ac" "0101" "9c", std::nullopt, 0},
        {"", std::nullopt, 0},
        {thousand + "51" "9c", std::nullopt, 0},
        {nine99 + "02e703" "9c", 999, 999},
    };
    for (const auto& c : cases) {
        const CScript script = Raw(c.hex);
        const auto r = MatchMultiA(script);
        // Prints only the start of the script, as the thousand-key row is 68000 hex digits long.
        EXPECT_EQ(r.has_value(), c.k.has_value()) << c.hex.substr(0, 80);
        if (r && c.k) {
            EXPECT_EQ(r->first, *c.k);
            // The offset of 1 skips the length byte 0x20. As the result points into script, script
            // has to outlive it.
            ASSERT_EQ(r->second.size(), c.keys);
            // Views into the script, not copies.
            EXPECT_EQ(r->second[0].data(), script.data() + 1);
        }
    }
}

TEST(DestinationTests, ExtractAndBuild)
{
    const std::string h20 = Rep("ab", 20), h32 = Rep("cd", 32), k33 = "03" + Rep("22", 32);
    struct Case {
        std::string script;
        bool has_address;
        // Position of the expected alternative in the CTxDestination variant: 0 is no destination
        // and keeps the script, 1 is a bare public key, and the forms with an address start at 2.
        size_t index;
    };
    const Case cases[] = {
        {"21" + k33 + "ac", false, 1},
        {"76a914" + h20 + "88ac", true, 2},
        {"a914" + h20 + "87", true, 3},
        {"0020" + h32, true, 4},
        {"0014" + h20, true, 5},
        {"5120" + h32, true, 6},
        {"51024e73", true, 7},
        {"5202abcd", true, 8},
        {"51024e74", true, 8},
        // Near the fixed templates: a byte more or less, another version.
        {"0014" + h20 + "00", false, 0},
        {"0015" + h20 + "00", false, 0},
        {"0013" + Rep("ab", 19), false, 0},
        {"5220" + h32, true, 8},
        {"0120" + h32, false, 0},
        {"a914" + h20 + "88", false, 0},
        {"76a914" + h20 + "88ad", false, 0},
        {"76a915" + h20 + "0088ac", false, 0},
        {"51" + Key33(1) + "51ae", false, 0},
        {"6a0102", false, 0},
        {"ff", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        const CScript script = Raw(c.script);
        // Starts on alternative 2, so rows expecting 0 also prove that dest is overwritten when no
        // address is found.
        CTxDestination dest = PKHash();
        // A false result does not mean that dest is empty: for a bare public key script it returns
        // false and still stores the key, at index 1.
        EXPECT_EQ(ExtractDestination(script, dest), c.has_address) << c.script;
        EXPECT_EQ(dest.index(), c.index) << c.script;
        EXPECT_EQ(IsValidDestination(dest), c.index >= 2) << c.script;
        // Back to the same bytes, the scripts without an address included.
        EXPECT_EQ(HexStr(GetScriptForDestination(dest)), c.script) << c.script;
    }
    EXPECT_TRUE(GetScriptForDestination(CTxDestination{}).empty());
    // Version 16 becomes the opcode 60, then 02 announces the two program bytes.
    EXPECT_EQ(HexStr(BuildWitnessProgramScript(16, {1, 2})), "60020102");

    // Constructors hash as the templates expect.
    Bytes kb(33, 0x22);
    kb[0] = 0x03;
    const CPubKey pub(kb);
    EXPECT_EQ(PKHash(pub), PKHash(pub.GetID()));
    EXPECT_EQ(ToKeyID(WitnessV0KeyHash(pub)), pub.GetID());
    const CScript redeem = Raw("51");
    EXPECT_EQ(ToScriptID(ScriptHash(redeem)), CScriptID(redeem));
    CTxDestination extracted;
    // The return value can be ignored because extracted starts as no destination, so a failed
    // extraction would show in the comparison.
    ExtractDestination(GetScriptForDestination(WitnessV0ScriptHash(redeem)), extracted);
    EXPECT_TRUE(extracted == CTxDestination{WitnessV0ScriptHash(redeem)});
}

TEST(DestinationTests, Ordering)
{
    const CTxDestination nodest_long{CNoDestination(Raw("6a6a6a6a"))};
    const CTxDestination nodest_short{CNoDestination(Raw("ff"))};
    Bytes kb(33, 0);
    kb[0] = 0x02;
    const CTxDestination pk{PubKeyDestination(CPubKey(kb))};
    // Scripts order by length before content: one byte ff sorts ahead of four bytes 6a, although
    // ff is the larger byte.
    EXPECT_LT(nodest_short, nodest_long);
    // Between different alternatives the variant index decides, here 0 against 1, and the contents
    // are not compared.
    EXPECT_LT(nodest_long, pk);
    const CTxDestination u1{WitnessUnknown{2u, Bytes{0x00, 0x01}}};
    const CTxDestination u2{WitnessUnknown{2u, Bytes{0x00, 0x01, 0x00}}};
    const CTxDestination u3{WitnessUnknown{3u, Bytes{0x00, 0x00}}};
    EXPECT_LT(u1, u2);
    // The version is compared before the program. Version 2 with 000100 sorts before version 3
    // with 0000, although its program alone would sort after.
    EXPECT_LT(u2, u3);
    EXPECT_LT(CTxDestination{PayToAnchor()}, u1);
    std::set<CTxDestination> set{u3, u1, pk, nodest_long, CTxDestination{PKHash()}};
    EXPECT_EQ(set.begin()->index(), 0u);
    EXPECT_EQ(std::prev(set.end())->index(), 8u);
}

TEST(OutputTypeTests, NamesAndDestinations)
{
    EXPECT_EQ(ParseOutputType("legacy"), OutputType::LEGACY);
    EXPECT_EQ(ParseOutputType("p2sh-segwit"), OutputType::P2SH_SEGWIT);
    EXPECT_EQ(ParseOutputType("bech32"), OutputType::BECH32);
    EXPECT_EQ(ParseOutputType("bech32m"), OutputType::BECH32M);
    // Matching is case sensitive.
    EXPECT_EQ(ParseOutputType("Bech32"), std::nullopt);
    // The name can be formatted, as the next line shows, but not parsed back, so it can't be
    // selected by text.
    EXPECT_EQ(ParseOutputType("unknown"), std::nullopt);
    EXPECT_EQ(FormatOutputType(OutputType::UNKNOWN), "unknown");
    EXPECT_EQ(FormatAllOutputTypes(), "\"legacy\", \"p2sh-segwit\", \"bech32\", \"bech32m\"");
    // The quoted names take 8 + 13 + 8 + 9 = 38 characters and the three separators 6 more.
    EXPECT_EQ(FormatAllOutputTypes().size(), 44u);
    for (const OutputType t : SELECTABLE_OUTPUT_TYPES) EXPECT_EQ(ParseOutputType(FormatOutputType(t)), t);

    EXPECT_EQ(OutputTypeFromDestination(PKHash()), OutputType::LEGACY);
    // A script hash doesn't reveal whether a witness program is wrapped inside, so the answer is
    // LEGACY and never P2SH_SEGWIT here.
    EXPECT_EQ(OutputTypeFromDestination(ScriptHash()), OutputType::LEGACY);
    EXPECT_EQ(OutputTypeFromDestination(WitnessV0KeyHash()), OutputType::BECH32);
    EXPECT_EQ(OutputTypeFromDestination(WitnessV0ScriptHash()), OutputType::BECH32);
    EXPECT_EQ(OutputTypeFromDestination(WitnessV1Taproot()), OutputType::BECH32M);
    // Bech32m is the address encoding for witness versions 1 and up, so unknown programs fall
    // under it.
    EXPECT_EQ(OutputTypeFromDestination(WitnessUnknown{1u, Bytes{1, 2}}), OutputType::BECH32M);
    EXPECT_EQ(OutputTypeFromDestination(PayToAnchor()), std::nullopt);
    EXPECT_EQ(OutputTypeFromDestination(CNoDestination()), std::nullopt);
    EXPECT_EQ(OutputTypeFromDestination(PubKeyDestination(CPubKey())), std::nullopt);
}
