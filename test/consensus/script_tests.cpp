/*
 * Checks scripts byte by byte: reading operations back, naming opcodes, pushing numbers and data,
 * recognising output patterns, counting signature operations, and building, storing and hashing
 * scripts. Most tests walk a table whose inputs are hex strings; ScriptFromHex turns them into raw
 * scripts, and results go back through Hex or ToHex to be compared with literal text. The tests
 * share no state, so they can run in any order. Table loops stream a value from the row into their
 * expectations, which is how a failure is traced to its row.
 */
#include <script/script.h>

#include <lib/hex.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Copies the bytes as they are and adds no push prefix, so a table can hold scripts that stop in
// the middle of an operation, such as "4c".
CScript ScriptFromHex(std::string_view hex)
{
    const auto bytes = testlib::FromHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string Hex(const CScript& s) { return testlib::ToHex(s.data(), s.size()); }

// With a two-digit hex_byte the result stands for n bytes and is 2 * n characters long. An n of 0
// gives an empty string, which the zero-length serialization row relies on.
std::string Repeat(std::string_view hex_byte, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex_byte;
    return out;
}

} // namespace

// One read from the start of the script: result, opcode, data and where the
// position is left. Failed reads leave the position after the opcode byte or
// after a PUSHDATA length field; the legacy signature hash relies on that.
TEST(ScriptTests, GetScriptOpReadsOneOperation)
{
    struct Case {
        std::string script;
        bool ok;
        // An int, so that direct push lengths such as 0x02 can stand in the table beside the named
        // opcodes.
        int opcode;
        std::string data;
        // Offset from the start of the script after the read, checked for failed reads as well.
        size_t pos;
    };
    // Length fields are little-endian. In "4d0100ff" the field 0100 means 1, so one byte is read
    // and the position ends at 1 + 2 + 1 = 4. In "4effffffff00" the field claims 4294967295 bytes
    // where one is left, so the read fails at 1 + 4 = 5. A failed read reports OP_INVALIDOPCODE,
    // as does a real ff byte; the return value is what tells them apart.
    const Case cases[] = {
        {"", false, OP_INVALIDOPCODE, "", 0},
        {"00", true, OP_0, "", 1},
        {"020102", true, 0x02, "0102", 3},
        {"4b" + Repeat("ab", 75), true, 0x4b, Repeat("ab", 75), 76},
        {"4c0101", true, OP_PUSHDATA1, "01", 3},
        {"4c00", true, OP_PUSHDATA1, "", 2},
        {"4d0100ff", true, OP_PUSHDATA2, "ff", 4},
        {"4e01000000abcd", true, OP_PUSHDATA4, "ab", 6},
        {"4f", true, OP_1NEGATE, "", 1},
        {"ac02", true, OP_CHECKSIG, "", 1},
        {"ff", true, OP_INVALIDOPCODE, "", 1},
        // truncated length fields
        {"4c", false, OP_INVALIDOPCODE, "", 1},
        {"4d05", false, OP_INVALIDOPCODE, "", 1},
        {"4e010000", false, OP_INVALIDOPCODE, "", 1},
        // truncated data
        {"0201", false, OP_INVALIDOPCODE, "", 1},
        {"4c030102", false, OP_INVALIDOPCODE, "", 2},
        {"4d030001", false, OP_INVALIDOPCODE, "", 3},
        {"4effffffff00", false, OP_INVALIDOPCODE, "", 5},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptFromHex(c.script);
        auto pc = script.begin();
        // No row expects OP_NOP, so a GetOp that left the opcode unwritten, on failure too, would
        // be caught.
        OpcodeType opcode = OP_NOP;
        std::vector<unsigned char> data{0x99}; // stale content must be cleared
        EXPECT_EQ(script.GetOp(pc, opcode, data), c.ok) << c.script;
        EXPECT_EQ(opcode, c.opcode) << c.script;
        EXPECT_EQ(testlib::ToHex(data), c.data) << c.script;
        EXPECT_EQ(static_cast<size_t>(pc - script.begin()), c.pos) << c.script;

        // Without a data vector the position moves the same way.
        auto pc2 = script.begin();
        EXPECT_EQ(script.GetOp(pc2, opcode), c.ok) << c.script;
        EXPECT_EQ(pc2, pc) << c.script;
    }
}

TEST(ScriptTests, GetScriptOpWalksAScript)
{
    // The script is 25 bytes: two opcodes, the length byte 0x14, 20 bytes of data and two more
    // opcodes.
    const CScript script = ScriptFromHex("76a914" + Repeat("11", 20) + "88ac");
    std::vector<int> opcodes;
    // The loop stops at the first failed read, whether that is the end of the script or a broken
    // push. The opcode list and the final position are checked together to show that it was the
    // end.
    auto pc = script.begin();
    OpcodeType opcode;
    while (script.GetOp(pc, opcode)) opcodes.push_back(opcode);
    // A direct push has its length as its opcode, so the 20-byte push appears as 0x14 and its data
    // bytes do not appear at all.
    EXPECT_EQ(opcodes, (std::vector<int>{OP_DUP, OP_HASH160, 0x14, OP_EQUALVERIFY, OP_CHECKSIG}));
    EXPECT_EQ(pc, script.end());
}

// Checks the contiguous named range from a list, then the values around it and outside a byte from
// a table.
TEST(ScriptTests, OpcodeNames)
{
    // The named opcodes from OP_NOP (0x61) to OP_CHECKSIGADD (0xba), in value order.
    constexpr std::string_view kNamed =
        "OP_NOP OP_VER OP_IF OP_NOTIF OP_VERIF OP_VERNOTIF OP_ELSE OP_ENDIF OP_VERIFY OP_RETURN OP_TOALTSTACK "
        "OP_FROMALTSTACK OP_2DROP OP_2DUP OP_3DUP OP_2OVER OP_2ROT OP_2SWAP OP_IFDUP OP_DEPTH OP_DROP OP_DUP OP_NIP "
        "OP_OVER OP_PICK OP_ROLL OP_ROT OP_SWAP OP_TUCK OP_CAT OP_SUBSTR OP_LEFT OP_RIGHT OP_SIZE OP_INVERT OP_AND "
        "OP_OR OP_XOR OP_EQUAL OP_EQUALVERIFY OP_RESERVED1 OP_RESERVED2 OP_1ADD OP_1SUB OP_2MUL OP_2DIV OP_NEGATE "
        "OP_ABS OP_NOT OP_0NOTEQUAL OP_ADD OP_SUB OP_MUL OP_DIV OP_MOD OP_LSHIFT OP_RSHIFT OP_BOOLAND OP_BOOLOR "
        "OP_NUMEQUAL OP_NUMEQUALVERIFY OP_NUMNOTEQUAL OP_LESSTHAN OP_GREATERTHAN OP_LESSTHANOREQUAL "
        "OP_GREATERTHANOREQUAL OP_MIN OP_MAX OP_WITHIN OP_RIPEMD160 OP_SHA1 OP_SHA256 OP_HASH160 OP_HASH256 "
        "OP_CODESEPARATOR OP_CHECKSIG OP_CHECKSIGVERIFY OP_CHECKMULTISIG OP_CHECKMULTISIGVERIFY OP_NOP1 "
        "OP_CHECKLOCKTIMEVERIFY OP_CHECKSEQUENCEVERIFY OP_NOP4 OP_NOP5 OP_NOP6 OP_NOP7 OP_NOP8 OP_NOP9 OP_NOP10 "
        "OP_CHECKSIGADD";
    std::istringstream names{std::string{kNamed}};
    std::string name;
    // Moves in step with the names, so a name left out of or added to the list shifts the ones
    // after it and fails them.
    int value = 0x61;
    for (; names >> name; ++value) EXPECT_EQ(GetOpName(static_cast<OpcodeType>(value)), name) << value;
    // Proves that 90 names were read (0xbb - 0x61); a list cut short would otherwise pass
    // unnoticed.
    EXPECT_EQ(value, 0xbb);

    struct Case {
        int opcode;
        std::string_view name;
    };
    // Small-number opcodes are named by their value: 0x5a is 0x5a - 0x50 = 10. Direct pushes have
    // no name of their own, and values outside a byte, 0x100 and -1, must be answered rather than
    // looked up blindly.
    constexpr Case cases[] = {
        {0x00, "0"}, {0x01, "OP_UNKNOWN"}, {0x4b, "OP_UNKNOWN"}, {0x4c, "OP_PUSHDATA1"}, {0x4d, "OP_PUSHDATA2"},
        {0x4e, "OP_PUSHDATA4"}, {0x4f, "-1"}, {0x50, "OP_RESERVED"}, {0x51, "1"}, {0x5a, "10"}, {0x60, "16"},
        {0xbb, "OP_UNKNOWN"}, {0xfe, "OP_UNKNOWN"}, {0xff, "OP_INVALIDOPCODE"}, {0x100, "OP_UNKNOWN"}, {-1, "OP_UNKNOWN"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetOpName(static_cast<OpcodeType>(c.opcode)), c.name) << c.opcode;
}

TEST(ScriptTests, PushInt64UsesTheShortestForm)
{
    struct Case {
        int64_t n;
        std::string_view script;
    };
    // 0, -1 and 1 to 16 take a single opcode. Other numbers are pushed little-endian with the sign
    // in the top bit of the last byte. 128 is 0x80, which already uses that bit, so a 00 byte
    // follows it, and -128 gets 80 instead. INT64_MIN has the magnitude 2^63, which fills eight
    // bytes up to the top bit, so it needs a ninth byte for the sign.
    constexpr Case cases[] = {
        {0, "00"},
        {-1, "4f"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {-2, "0182"},
        {127, "017f"},
        {128, "028000"},
        {-128, "028080"},
        {255, "02ff00"},
        {32767, "02ff7f"},
        {32768, "03008000"},
        {-32768, "03008080"},
        {486604799, "04ffff001d"},
        {INT64_MAX, "08ffffffffffffff7f"},
        {INT64_MIN, "09000000000000008080"},
    };
    for (const auto& c : cases) {
        CScript s;
        s.PushInt64(c.n);
        EXPECT_EQ(Hex(s), c.script) << c.n;
    }
}

// The prefix is tested alone first, then as the front part of a real push that is read back with
// GetOp.
TEST(ScriptTests, AppendPushLengthAndDataPushes)
{
    struct Case {
        size_t n;
        std::string_view prefix;
    };
    // The rows sit on both sides of each change of form: up to 75 the length is the opcode, up to
    // 255 it takes one byte after 4c, up to 65535 two after 4d, then four after 4e. For 76 the
    // prefix is "4c4c" because 76 is itself 0x4c; 256 is written little-endian as 0001.
    constexpr Case cases[] = {
        {0, "00"}, {1, "01"}, {75, "4b"}, {76, "4c4c"}, {255, "4cff"}, {256, "4d0001"}, {65535, "4dffff"}, {65536, "4e00000100"},
    };
    for (const auto& c : cases) {
        CScript s;
        s.AppendPushLength(c.n);
        EXPECT_EQ(Hex(s), c.prefix) << c.n;

        // A data push is that prefix followed by the bytes, so it reads back.
        const std::vector<unsigned char> data(c.n, 0xab);
        CScript pushed;
        pushed << data;
        // The prefix is hex text, so half its length is its size in bytes. For 76 this gives 2 +
        // 76 = 78.
        ASSERT_EQ(pushed.size(), c.prefix.size() / 2 + c.n) << c.n;
        CScript::const_iterator pc = pushed.begin();
        OpcodeType opcode;
        std::vector<unsigned char> read;
        ASSERT_TRUE(pushed.GetOp(pc, opcode, read)) << c.n;
        EXPECT_EQ(read, data) << c.n;
        EXPECT_EQ(pc, pushed.end()) << c.n;
    }
}

TEST(ScriptTests, AppendingAnOpcodeOutsideTheByteRangeThrows)
{
    CScript s;
    // OP_INVALIDOPCODE is 0xff and still fits in a byte, so appending it must work despite its
    // name.
    s << OP_DUP << OP_INVALIDOPCODE;
    EXPECT_EQ(Hex(s), "76ff");
    // The nearest values on either side of the byte range 0 to 255.
    for (int bad : {256, -1}) {
        try {
            s << static_cast<OpcodeType>(bad);
            // Reached when the append returns instead of throwing.
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CScript::operator<<(): invalid opcode");
        }
    }
    // A refused append must leave the script as it was, so the range check has to come before the
    // byte is written.
    EXPECT_EQ(Hex(s), "76ff");
}

// The pattern tests, each on exact bytes.
TEST(ScriptTests, PatternRecognisers)
{
    struct Case {
        std::string script;
        bool p2sh, p2wsh, p2tr, anchor;
        // Empty when the script is not a witness program.
        std::optional<std::pair<int, std::string>> witness; // version and program
        bool push_only, valid_ops, unspendable;
    };
    // The sizes matter more than the contents: 20 and 32 bytes are the hash and key sizes, and 40
    // is the longest witness program.
    const std::string h20 = Repeat("11", 20), h32 = Repeat("22", 32), h40 = Repeat("33", 40);
    // A witness program is a version opcode, OP_0 or OP_1 to OP_16, and one direct push that fills
    // the rest, 4 to 42 bytes in total. Push-only accepts opcodes up to OP_16, OP_RESERVED
    // included. Valid ops end at 0xb9, so ba fails, and pushed data may have at most 520 bytes:
    // the length 0802 is 0x0208 = 520 and passes, 0902 is 521 and fails. OP_RETURN makes a script
    // unspendable when it comes first, which is why "006a" is not.
    const Case cases[] = {
        {"a914" + h20 + "87", true, false, false, false, {}, false, true, false},
        {"a914" + h20 + "8700", false, false, false, false, {}, false, true, false},
        {"a914" + h20 + "88", false, false, false, false, {}, false, true, false},
        {"0020" + h32, false, true, false, false, {{0, h32}}, true, true, false},
        {"5120" + h32, false, false, true, false, {{1, h32}}, true, true, false},
        {"51024e73", false, false, false, true, {{1, "4e73"}}, true, true, false},
        {"51024e7300", false, false, false, false, {}, true, true, false},
        {"52024e73", false, false, false, false, {{2, "4e73"}}, true, true, false},
        {"0014" + h20, false, false, false, false, {{0, h20}}, true, true, false},
        {"6028" + h40, false, false, false, false, {{16, h40}}, true, true, false},
        {"6029" + h40 + "33", false, false, false, false, {}, true, true, false}, // 43 bytes
        {"0001ab", false, false, false, false, {}, true, true, false},            // 3 bytes
        {"4f02abcd", false, false, false, false, {}, true, true, false},          // OP_1NEGATE is no version
        {"5002abcd", false, false, false, false, {}, true, true, false},          // nor is OP_RESERVED
        {"0020" + h32 + "00", false, false, false, false, {}, true, true, false},
        {"", false, false, false, false, {}, true, true, false},
        {"50", false, false, false, false, {}, true, true, false},
        {"6a", false, false, false, false, {}, false, true, true},
        {"6a0401020304", false, false, false, false, {}, false, true, true},
        {"006a", false, false, false, false, {}, false, true, false},
        {"b9", false, false, false, false, {}, false, true, false},
        {"ba", false, false, false, false, {}, false, false, false},
        {"ff", false, false, false, false, {}, false, false, false},
        {"4c", false, false, false, false, {}, false, false, false},
        {"4d0802" + Repeat("00", 520), false, false, false, false, {}, true, true, false},
        {"4d0902" + Repeat("00", 521), false, false, false, false, {}, true, false, false},
    };
    for (const auto& c : cases) {
        const CScript s = ScriptFromHex(c.script);
        // Sixteen hex digits are enough to find the row without printing the 520-byte pushes.
        const std::string label = c.script.substr(0, 16);
        EXPECT_EQ(s.IsPayToScriptHash(), c.p2sh) << label;
        EXPECT_EQ(s.IsPayToWitnessScriptHash(), c.p2wsh) << label;
        EXPECT_EQ(s.IsPayToTaproot(), c.p2tr) << label;
        EXPECT_EQ(s.IsPayToAnchor(), c.anchor) << label;
        int version = -1;
        std::vector<unsigned char> program;
        EXPECT_EQ(s.IsWitnessProgram(version, program), c.witness.has_value()) << label;
        // The outputs are compared just for rows that expect a program; nothing is required of
        // them after a false result.
        if (c.witness) {
            EXPECT_EQ(version, c.witness->first) << label;
            EXPECT_EQ(testlib::ToHex(program), c.witness->second) << label;
            // The static form gets the version and program already split and must agree with the
            // check on the whole script.
            EXPECT_EQ(CScript::IsPayToAnchor(version, program), c.anchor) << label;
        }
        EXPECT_EQ(s.IsPushOnly(), c.push_only) << label;
        EXPECT_EQ(s.HasValidOps(), c.valid_ops) << label;
        EXPECT_EQ(s.IsUnspendable(), c.unspendable) << label;
    }

    // The anchor bytes under the wrong version, then the right version with one byte too many.
    EXPECT_FALSE(CScript::IsPayToAnchor(0, {0x4e, 0x73}));
    EXPECT_FALSE(CScript::IsPayToAnchor(1, {0x4e, 0x73, 0x00}));

    // Push-only from a position: past a leading opcode.
    const CScript s = ScriptFromHex("ac0102");
    EXPECT_FALSE(s.IsPushOnly());
    EXPECT_TRUE(s.IsPushOnly(s.begin() + 1));

    // Longer than MAX_SCRIPT_SIZE is unspendable whatever it holds.
    const CScript big = ScriptFromHex(Repeat("61", MAX_SCRIPT_SIZE));
    // A script of exactly MAX_SCRIPT_SIZE bytes is still spendable; the one OP_NOP added below
    // takes it over the limit.
    EXPECT_FALSE(big.IsUnspendable());
    CScript bigger = big;
    bigger << OP_NOP;
    EXPECT_TRUE(bigger.IsUnspendable());
}

TEST(ScriptTests, LegacySigOpCount)
{
    // A push of 33 bytes, the size of a compressed public key; counting does not depend on the key
    // being real.
    const std::string key = "21" + Repeat("02", 33);
    struct Case {
        std::string script;
        // The accurate count takes the number from an OP_1 to OP_16 directly before a
        // CHECKMULTISIG; the inaccurate count charges 20 for each one.
        unsigned int accurate, inaccurate;
    };
    // In "52ae52ae" the accurate count is 2 + 2 = 4 and the inaccurate one 20 + 20 = 40.
    // Operations counted before a truncated push are kept, so "ac4c" gives 1 and not 0.
    const Case cases[] = {
        {"", 0, 0},
        {"acad", 2, 2},
        {"51" + key + key + key + "53ae", 3, 20},  // 1-of-3: the count follows the key count
        {"53" + key + key + key + "ae", 20, 20},    // a key push before it: not a count
        {"60af", 16, 20},
        {"00ae", 20, 20},
        {"0103ae", 20, 20},                          // a number pushed as data is no count
        {"52ae52ae", 4, 40},
        {"ac4c", 1, 1},                              // counting stops at a truncated push
        {"ac0201", 1, 1},
        {"ac4d0100ac", 1, 1},                        // an opcode byte inside pushed data is data
    };
    for (const auto& c : cases) {
        const CScript s = ScriptFromHex(c.script);
        EXPECT_EQ(s.GetSigOpCount(true), c.accurate) << c.script;
        EXPECT_EQ(s.GetSigOpCount(false), c.inaccurate) << c.script;
    }
}

TEST(ScriptTests, PayToScriptHashSigOpCount)
{
    const CScript p2sh = ScriptFromHex("a914" + Repeat("11", 20) + "87");
    struct Case {
        std::string_view script_sig;
        unsigned int count;
    };
    // For a P2SH output the data of the last push in the scriptSig is read as a script and
    // counted. "000252ae" pushes an empty element and then the two bytes 52ae, which count as 2.
    // "4c03acadac" carries three single signature checks, so it gives 3.
    constexpr Case cases[] = {
        {"000252ae", 2},     // the redeem script OP_2 OP_CHECKMULTISIG, counted accurately
        {"0252ae0100", 0},   // the last push is the redeem script
        {"0252ae51", 0},     // a small-number push has no data
        {"ac0252ae", 0},     // not push-only
        {"0352ae", 0},       // unreadable
        {"", 0},
        {"4c03acadac", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(p2sh.GetSigOpCount(ScriptFromHex(c.script_sig)), c.count) << c.script_sig;

    // Any other script counts itself, accurately, whatever the scriptSig.
    EXPECT_EQ(ScriptFromHex("52ae").GetSigOpCount(ScriptFromHex("0252ac")), 2u);
}

TEST(ScriptTests, OpSuccessSet)
{
    // The reserved ranges, as hex.
    const std::pair<int, int> ranges[] = {{0x50, 0x50}, {0x62, 0x62}, {0x7e, 0x81}, {0x83, 0x86},
                                          {0x89, 0x8a}, {0x8d, 0x8e}, {0x95, 0x99}, {0xbb, 0xfe}};
    // Counted from IsOpSuccess itself, so the total is a second check beside the table of ranges.
    int count = 0;
    // An int counter can go past 0xff and end the loop; an unsigned char would wrap back to 0.
    for (int op = 0; op <= 0xff; ++op) {
        bool expected = false;
        // Both ends of a range are included.
        for (const auto& [lo, hi] : ranges) expected |= (op >= lo && op <= hi);
        EXPECT_EQ(IsOpSuccess(static_cast<OpcodeType>(op)), expected) << op;
        count += IsOpSuccess(static_cast<OpcodeType>(op));
    }
    // The ranges hold 1 + 1 + 4 + 4 + 2 + 2 + 5 + 68 = 87 values; 0xff lies outside the last one.
    EXPECT_EQ(count, 87);
}

TEST(ScriptTests, CheckMinimalPush)
{
    // The pushed data is size copies of fill, and opcode is the one claimed to have pushed it.
    struct Case {
        size_t size;
        unsigned char fill;
        int opcode;
        bool minimal;
    };
    // Data that has its own opcode must use it: the empty vector OP_0, the bytes 0x01 to 0x10 the
    // small numbers, 0x81 OP_1NEGATE. The bytes 0x00 and 0x80 have none, so a one-byte push of
    // them is minimal, as it is for 0x11, which is 17. Longer data needs the shortest length form:
    // 75 bytes fit a direct push, 76 need PUSHDATA1 and 256 need PUSHDATA2.
    constexpr Case cases[] = {
        {0, 0, OP_0, true},
        {0, 0, OP_PUSHDATA1, false},
        {1, 0x00, 0x01, true},
        {1, 0x01, 0x01, false},
        {1, 0x05, 0x01, false},
        {1, 0x10, 0x01, false},
        {1, 0x11, 0x01, true},
        {1, 0x81, 0x01, false},
        {1, 0x80, 0x01, true},
        {1, 0x11, OP_PUSHDATA1, false},
        {2, 0x01, 0x02, true},
        {75, 0xab, 0x4b, true},
        {75, 0xab, OP_PUSHDATA1, false},
        {76, 0xab, OP_PUSHDATA1, true},
        {76, 0xab, OP_PUSHDATA2, false},
        {255, 0xab, OP_PUSHDATA1, true},
        {256, 0xab, OP_PUSHDATA2, true},
        {256, 0xab, OP_PUSHDATA4, false},
        {65535, 0xab, OP_PUSHDATA2, true},
        {65536, 0xab, OP_PUSHDATA4, true},
        {65536, 0xab, OP_PUSHDATA2, true}, // nothing shorter exists, so any push opcode passes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckMinimalPush(std::vector<unsigned char>(c.size, c.fill), static_cast<OpcodeType>(c.opcode)), c.minimal)
            << c.size << " " << c.opcode;
    }
}

TEST(ScriptTests, CheckMinimalPushRefusesNonPushOpcodes)
{
    // OP_1NEGATE is 0x4f, one above OP_PUSHDATA4, so it is the first value outside the accepted
    // range. The assertion text is part of the expectation and has to change together with the
    // condition.
    EXPECT_DEATH(CheckMinimalPush({}, OP_1NEGATE), "Assertion `0 <= opcode && opcode <= OP_PUSHDATA4' failed");
}

TEST(ScriptTests, BuildScript)
{
    const std::vector<unsigned char> h20(20, 0x11);
    // A byte vector becomes a push with its length in front, hence the 14 before the 20 bytes,
    // while an opcode adds just its own byte.
    const CScript p2pkh = BuildScript(OP_DUP, OP_HASH160, h20, OP_EQUALVERIFY, OP_CHECKSIG);
    EXPECT_EQ(Hex(p2pkh), "76a914" + Repeat("11", 20) + "88ac");

    // Scripts are appended raw; numbers go through PushInt64.
    const CScript inner = ScriptFromHex("ac");
    EXPECT_EQ(Hex(BuildScript(OP_IF, inner, OP_ELSE, inner, OP_ENDIF)), "63ac67ac68");
    EXPECT_EQ(Hex(BuildScript(int32_t{3}, OP_CHECKMULTISIG)), "53ae");
    // 500000000 is 0x1dcd6500, stored little-endian as 0065cd1d; the top bit of 1d is clear, so no
    // sign byte is added.
    EXPECT_EQ(Hex(BuildScript(uint32_t{500000000})), "040065cd1d");
    EXPECT_EQ(Hex(BuildScript(int64_t{-1}, std::vector<unsigned char>{})), "4f00");

    // A script given first by move is taken over, heap storage included.
    CScript big = ScriptFromHex(Repeat("61", 100));
    const unsigned char* storage = big.data();
    const CScript taken = BuildScript(std::move(big));
    EXPECT_EQ(taken.data(), storage);
    EXPECT_TRUE(big.empty()); // the move is the contract
    // A copy, because the next call moves from its first argument.
    CScript start = taken;
    EXPECT_EQ(Hex(BuildScript(std::move(start), OP_VERIFY, inner, OP_CHECKSIG)), Repeat("61", 100) + "69acac");

    // Given by reference it is copied.
    const CScript copied = BuildScript(inner, uint32_t{17});
    // The inner script goes in raw as ac, then 17 as the one-byte push 0111.
    EXPECT_EQ(Hex(copied), "ac0111");
    EXPECT_EQ(Hex(inner), "ac");
}

TEST(ScriptTests, ScriptBytesAndStorage)
{
    // A script is a byte string: CompactSize length, then the bytes.
    for (size_t n : {0, 1, 252, 253, 300}) {
        const CScript s = ScriptFromHex(Repeat("ab", n));
        DataStream ds;
        ds << s;
        const size_t prefix = n < 253 ? 1 : 3;
        ASSERT_EQ(ds.size(), prefix + n) << n;
        CScript back;
        ds >> back;
        EXPECT_EQ(back, s) << n;
    }
    DataStream ds;
    ds << ScriptFromHex(Repeat("ab", 253));
    // The first fd is the marker, and fd00 is 253 in little-endian.
    EXPECT_EQ(testlib::ToHex(ds).substr(0, 6), "fdfd00");

    // Up to 36 bytes stay inline; clearing a grown script makes it inline again.
    CScript s = ScriptFromHex(Repeat("00", 36));
    EXPECT_EQ(s.allocated_memory(), 0u);
    s << OP_NOP;
    EXPECT_GT(s.allocated_memory(), 0u);
    // Clearing has to give the heap block back as well as set the size to 0, or allocated_memory
    // would stay above 0.
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.allocated_memory(), 0u);

    // Ordering: shorter first, then bytes.
    EXPECT_LT(ScriptFromHex("ff"), ScriptFromHex("0000"));
    // With equal lengths the first differing byte decides: 00 comes before 01.
    EXPECT_LT(ScriptFromHex("0001"), ScriptFromHex("0100"));
}

TEST(ScriptTests, ScriptIdAndWitnessText)
{
    // RIPEMD-160(SHA-256(script)), computed independently with Python's hashlib.
    const CScript s = ScriptFromHex("76a914" + Repeat("00", 20) + "88ac");
    const CScriptID id{s};
    // Compared in the order in which the hash bytes are stored.
    EXPECT_EQ(testlib::ToHex(id.data(), id.size()), "fc696d1f3995bc7d9c8e63839d266518658481f5");

    CScriptWitness w;
    EXPECT_TRUE(w.IsNull());
    EXPECT_EQ(w.ToString(), "CScriptWitness()");
    // An empty element still takes a place in the text, which is why a comma comes directly after
    // the bracket.
    w.stack = {{}, {0x01, 0xab}, {0xff}};
    EXPECT_FALSE(w.IsNull());
    EXPECT_EQ(w.ToString(), "CScriptWitness(, 01ab, ff)");
}
