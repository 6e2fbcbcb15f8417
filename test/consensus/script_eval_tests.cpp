/*
 * Exercises the script interpreter at its limits: whole scripts, signature and key encodings, the
 * tapscript signature budget, pattern removal and lock time checks. A table of scripts runs
 * through EvalScript with a checker that accepts no signature, so those results depend on the
 * interpreter's own rules; the lock time tests use a checker bound to a real transaction instead.
 * Helpers build scripts either opcode by opcode or from raw bytes. The last part evaluates scripts
 * and hashes during static initialisation and destruction, so the order of the globals in this
 * unit matters.
 */
#include <script/interpreter.h>

#include <pubkey.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testlib::FromHex;
using valtype = std::vector<unsigned char>;

// Takes the bytes as they are, with no push encoding added, so malformed scripts can be written
// too. For example 4c05 is an OP_PUSHDATA1 that announces five bytes and supplies none.
CScript Raw(const std::string& hex)
{
    const auto b = FromHex(hex);
    return CScript(b.begin(), b.end());
}
// Appends the opcode n times; a count of zero or less gives an empty script.
CScript Repeat(OpcodeType op, int n)
{
    CScript s;
    for (int i = 0; i < n; ++i) s << op;
    return s;
}
// Joins the parts byte by byte and adds no push opcode around them, so opcodes in each part stay
// opcodes.
CScript Cat(std::initializer_list<CScript> parts)
{
    CScript s;
    for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
}
// Only the length matters to the callers. The filler is nonzero, so an element made this way
// counts as true.
valtype Bytes(size_t n, unsigned char v = 0x42) { return valtype(n, v); }

// The 33-byte key with its prefix byte. Tapscript treats this length as an unknown key type, so a
// non-empty signature succeeds without the checker: CHECKSIGADD on 5 then gives 6. Both keys must
// stay above the globals further down that hash them, because a unit initialises its globals in
// order of definition.
const valtype kKey = FromHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
// The same key without the leading 02, which leaves the 32 bytes that tapscript takes as a real
// key and hands to the checker.
const valtype kXKey = FromHex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

struct EvalCase {
    std::string name;
    // Evaluation starts on an empty stack, so a script pushes its own arguments, the last one
    // ending on top. WITHIN, for instance, wants value, minimum, maximum in that order.
    CScript script;
    // The same bytes can end differently by version: 10001 bytes fail under BASE and WITNESS_V0
    // but pass under TAPSCRIPT, and 202 NOPs break the limit of 201 while tapscript runs 500.
    SigVersion sigversion;
    // Zero leaves the optional rules off. Raw 4c0101, a one-byte push through OP_PUSHDATA1, passes
    // with zero and fails with SCRIPT_VERIFY_MINIMALDATA.
    script_verify_flags flags;
    ScriptError_t error; // SCRIPT_ERROR_NONE: succeeds with a true top
};

// Builds the whole table on each call and returns it by value, so a caller owns its copy and
// nothing here depends on start-up order apart from the two key constants.
std::vector<EvalCase> EvalCases()
{
    const SigVersion B = SigVersion::BASE, W = SigVersion::WITNESS_V0, T = SigVersion::TAPSCRIPT;
    // 19 full pushes, their drops and NOPs: exactly 10000 bytes, 62 counted opcodes.
    CScript big;
    // A 520-byte push takes 523 bytes, as OP_PUSHDATA2 and its two length bytes come first.
    // Nineteen of them make 9937 bytes.
    for (int i = 0; i < 19; ++i) big << Bytes(520);
    // Adds 19 drops, one OP_1 and 43 NOPs, 63 bytes, to reach 10000. Pushes and OP_1 are not
    // counted as operations, so the count is 19 + 43 = 62 and the size limit is tested well clear
    // of the operation limit.
    big = Cat({big, Repeat(OP_DROP, 19), CScript() << OP_1, Repeat(OP_NOP, 43)});
    // One more NOP gives 10001 bytes, the smallest size over the limit.
    const CScript too_big = Cat({big, CScript() << OP_NOP});
    // The first OP_0 is the dummy element, the second a signature count of zero. No signature has
    // to match, so this succeeds even with a checker that refuses everything.
    CScript multisig20 = CScript() << OP_0 << OP_0;
    for (int i = 0; i < 20; ++i) multisig20 << kKey;
    // Small number opcodes end at OP_16, so 20 goes in as a one-byte push. The opcode counts 1
    // plus its 20 keys, 21 in all: after 180 NOPs the total is exactly 201, after 181 it is one
    // too many.
    multisig20 << CScriptNum::serialize(20) << OP_CHECKMULTISIG;
    // Correct DER with hash type 0x84. Taking off the ANYONECANPAY bit 0x80 leaves 4, outside the
    // defined types 1 to 3.
    const valtype high_ht_sig = FromHex("300602010102010184");
    // The same signature with 0x81, which is ANYONECANPAY on type 1 and therefore defined.
    const valtype anyone_sig = FromHex("300602010102010181");
    // The outer length 7 agrees with the 10 bytes present, but one-byte R and S account for only
    // 9. The spare byte makes the encoding invalid, so the inner lengths have to be checked as
    // well.
    const valtype non_der = FromHex("3007020101020101 01 01");

    // Cases with a skipped branch show what is checked regardless of execution: push size,
    // disabled opcodes and the operation count, where IF, 200 NOPs and ENDIF make 202. The element
    // limit covers both stacks: of 1000 elements one moves to the alt stack, then one more push
    // makes 1001. Arithmetic reads at most 4 bytes but may produce 5: 7fffffff plus 1 is stored as
    // 0000008000, which can be compared as bytes yet not incremented again. Lock time opcodes read
    // 5 bytes and reject 6.
    return {
        {"10000-byte script", big, B, 0, SCRIPT_ERROR_NONE},
        {"10001 bytes legacy", too_big, B, 0, SCRIPT_ERROR_SCRIPT_TOO_BIG},
        {"10001 bytes v0", too_big, W, 0, SCRIPT_ERROR_SCRIPT_TOO_BIG},
        {"10001 bytes tapscript", too_big, T, 0, SCRIPT_ERROR_NONE},
        {"520-byte push", CScript() << Bytes(520) << OP_DROP << OP_1, B, 0, SCRIPT_ERROR_NONE},
        {"521-byte push unexecuted", CScript() << OP_0 << OP_IF << Bytes(521) << OP_ENDIF << OP_1, B, 0,
         SCRIPT_ERROR_PUSH_TOO_BIG},
        {"521-byte push tapscript", CScript() << Bytes(521) << OP_DROP << OP_1, T, 0, SCRIPT_ERROR_PUSH_TOO_BIG},
        {"CAT unexecuted", CScript() << OP_0 << OP_IF << OP_CAT << OP_ENDIF << OP_1, B, 0,
         SCRIPT_ERROR_DISABLED_OPCODE_USED},
        {"MUL in tapscript", CScript() << OP_0 << OP_IF << OP_MUL << OP_ENDIF << OP_1, T, 0,
         SCRIPT_ERROR_DISABLED_OPCODE_USED},
        {"VERIF unexecuted", CScript() << OP_0 << OP_IF << OP_VERIF << OP_ENDIF << OP_1, B, 0, SCRIPT_ERROR_BAD_OPCODE},
        {"VERNOTIF unexecuted", CScript() << OP_0 << OP_IF << OP_VERNOTIF << OP_ENDIF << OP_1, B, 0,
         SCRIPT_ERROR_BAD_OPCODE},
        {"VER and RESERVED unexecuted", CScript() << OP_0 << OP_IF << OP_VER << OP_RESERVED << OP_ENDIF << OP_1, B, 0,
         SCRIPT_ERROR_NONE},
        {"RESERVED executed", CScript() << OP_1 << OP_RESERVED, B, 0, SCRIPT_ERROR_BAD_OPCODE},
        {"opcode 0xbb", Raw("51bb"), B, 0, SCRIPT_ERROR_BAD_OPCODE},
        {"201 ops", Cat({Repeat(OP_NOP, 201), CScript() << OP_1}), B, 0, SCRIPT_ERROR_NONE},
        {"202 ops", Cat({Repeat(OP_NOP, 202), CScript() << OP_1}), B, 0, SCRIPT_ERROR_TOO_MANY_OPS},
        {"202 ops v0", Cat({Repeat(OP_NOP, 202), CScript() << OP_1}), W, 0, SCRIPT_ERROR_TOO_MANY_OPS},
        {"no op limit in tapscript", Cat({Repeat(OP_NOP, 500), CScript() << OP_1}), T, 0, SCRIPT_ERROR_NONE},
        {"unexecuted ops count", Cat({CScript() << OP_0 << OP_IF, Repeat(OP_NOP, 200), CScript() << OP_ENDIF << OP_1}),
         B, 0, SCRIPT_ERROR_TOO_MANY_OPS},
        {"small numbers are free", Cat({Repeat(OP_16, 300), Repeat(OP_NOP, 201)}), B, 0, SCRIPT_ERROR_NONE},
        {"20-key multisig counts 21", Cat({Repeat(OP_NOP, 180), multisig20}), B, 0, SCRIPT_ERROR_NONE},
        {"20-key multisig counts 21, one over", Cat({Repeat(OP_NOP, 181), multisig20}), B, 0,
         SCRIPT_ERROR_TOO_MANY_OPS},
        {"IF on empty stack", CScript() << OP_IF << OP_ENDIF, B, 0, SCRIPT_ERROR_STACK_UNDERFLOW},
        {"lone ENDIF", CScript() << OP_1 << OP_ENDIF, B, 0, SCRIPT_ERROR_BAD_CONDITIONAL},
        {"lone ELSE", CScript() << OP_1 << OP_ELSE, B, 0, SCRIPT_ERROR_BAD_CONDITIONAL},
        {"open IF", CScript() << OP_1 << OP_1 << OP_IF, B, 0, SCRIPT_ERROR_BAD_CONDITIONAL},
        {"ELSE ELSE after true", CScript() << OP_1 << OP_IF << OP_1 << OP_ELSE << OP_RETURN << OP_ELSE << OP_1 << OP_ENDIF,
         B, 0, SCRIPT_ERROR_NONE},
        {"ELSE ELSE after false",
         CScript() << OP_0 << OP_IF << OP_RETURN << OP_ELSE << OP_1 << OP_ELSE << OP_RETURN << OP_ENDIF, B, 0,
         SCRIPT_ERROR_NONE},
        {"nested false keeps inner off",
         CScript() << OP_0 << OP_IF << OP_1 << OP_IF << OP_RETURN << OP_ENDIF << OP_ELSE << OP_1 << OP_ENDIF, B, 0,
         SCRIPT_ERROR_NONE},
        {"NOTIF", CScript() << OP_0 << OP_NOTIF << OP_1 << OP_ELSE << OP_RETURN << OP_ENDIF, B, 0, SCRIPT_ERROR_NONE},
        {"1000 elements", Repeat(OP_1, 1000), B, 0, SCRIPT_ERROR_NONE},
        {"1001 elements", Repeat(OP_1, 1001), B, 0, SCRIPT_ERROR_STACK_TOO_BIG},
        {"1001 over main and alt", Cat({Repeat(OP_1, 1000), CScript() << OP_TOALTSTACK << OP_1}), T, 0,
         SCRIPT_ERROR_STACK_TOO_BIG},
        {"5-byte number in arithmetic", CScript() << FromHex("0000008000") << OP_1 << OP_ADD, B, 0,
         SCRIPT_ERROR_BAD_NUMBER},
        {"result may need 5 bytes",
         CScript() << FromHex("ffffff7f") << OP_1ADD << FromHex("0000008000") << OP_EQUAL, B, 0, SCRIPT_ERROR_NONE},
        {"5-byte result read again", CScript() << FromHex("ffffff7f") << OP_1ADD << OP_1ADD, B, 0,
         SCRIPT_ERROR_BAD_NUMBER},
        {"5-byte CLTV argument is read", CScript() << FromHex("0000008000") << OP_CHECKLOCKTIMEVERIFY, B,
         SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, SCRIPT_ERROR_LOCKTIME_NOT_MET},
        {"6-byte CLTV argument", CScript() << FromHex("000000800000") << OP_CHECKLOCKTIMEVERIFY, B,
         SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY, SCRIPT_ERROR_BAD_NUMBER},
        {"negative CLTV", CScript() << OP_1NEGATE << OP_CHECKLOCKTIMEVERIFY, B, SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY,
         SCRIPT_ERROR_NEGATIVE_LOCKTIME_VALUE},
        {"CLTV on empty stack", CScript() << OP_CHECKLOCKTIMEVERIFY, B, SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY,
         SCRIPT_ERROR_STACK_UNDERFLOW},
        {"CLTV without its flag is no discouraged NOP", CScript() << OP_CHECKLOCKTIMEVERIFY << OP_1, B,
         SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS, SCRIPT_ERROR_NONE},
        {"NOP1 discouraged", CScript() << OP_NOP1 << OP_1, B, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS,
         SCRIPT_ERROR_RESERVED_NOP},
        {"NOP10 unexecuted", CScript() << OP_0 << OP_IF << OP_NOP10 << OP_ENDIF << OP_1, B,
         SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS, SCRIPT_ERROR_NONE},
        {"CSV disable bit skips the checker", CScript() << FromHex("0000008000") << OP_CHECKSEQUENCEVERIFY, B,
         SCRIPT_VERIFY_CHECKSEQUENCEVERIFY, SCRIPT_ERROR_NONE},
        {"CSV consults the checker", CScript() << OP_1 << OP_CHECKSEQUENCEVERIFY, B, SCRIPT_VERIFY_CHECKSEQUENCEVERIFY,
         SCRIPT_ERROR_LOCKTIME_NOT_MET},
        {"non-minimal push", Raw("4c0101"), B, SCRIPT_VERIFY_MINIMALDATA, SCRIPT_ERROR_NONMINIMAL_PUSH},
        {"push of 1 instead of OP_1", Raw("0101"), B, SCRIPT_VERIFY_MINIMALDATA, SCRIPT_ERROR_NONMINIMAL_PUSH},
        {"non-minimal push allowed", Raw("4c0101"), B, 0, SCRIPT_ERROR_NONE},
        {"non-minimal number", CScript() << FromHex("0100") << OP_1ADD, B, SCRIPT_VERIFY_MINIMALDATA,
         SCRIPT_ERROR_BAD_NUMBER},
        {"truncated push", Raw("4c05"), B, 0, SCRIPT_ERROR_BAD_OPCODE},
        {"MINIMALIF in v0", CScript() << OP_2 << OP_IF << OP_1 << OP_ENDIF, W, SCRIPT_VERIFY_MINIMALIF,
         SCRIPT_ERROR_NONMINIMAL_IF_ARG},
        {"MINIMALIF ignored in legacy", CScript() << OP_2 << OP_IF << OP_1 << OP_ENDIF, B, SCRIPT_VERIFY_MINIMALIF,
         SCRIPT_ERROR_NONE},
        {"tapscript IF argument", CScript() << FromHex("0100") << OP_IF << OP_1 << OP_ENDIF, T, 0,
         SCRIPT_ERROR_TAPSCRIPT_NONMINIMAL_IF_ARG},
        {"VERIFY false", CScript() << OP_0 << OP_VERIFY, B, 0, SCRIPT_ERROR_VERIFY_FAILED},
        {"RETURN", CScript() << OP_RETURN, B, 0, SCRIPT_ERROR_OP_RETURN},
        {"RETURN unexecuted", CScript() << OP_0 << OP_IF << OP_RETURN << OP_ENDIF << OP_1, B, 0, SCRIPT_ERROR_NONE},
        {"FROMALTSTACK empty", CScript() << OP_1 << OP_FROMALTSTACK, B, 0, SCRIPT_ERROR_ALTSTACK_UNDERFLOW},
        {"EQUALVERIFY", CScript() << OP_1 << OP_2 << OP_EQUALVERIFY, B, 0, SCRIPT_ERROR_EQUALVERIFY_FAILED},
        {"NUMEQUALVERIFY", CScript() << OP_1 << OP_2 << OP_NUMEQUALVERIFY, B, 0, SCRIPT_ERROR_NUMEQUALVERIFY_FAILED},
        {"negative zero is false but numerically 0", CScript() << FromHex("80") << OP_0 << OP_NUMEQUAL, B, 0,
         SCRIPT_ERROR_NONE},
        {"ROT", CScript() << OP_1 << OP_2 << OP_3 << OP_ROT << OP_1 << OP_EQUALVERIFY << OP_3 << OP_EQUALVERIFY << OP_2
                          << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"2ROT", CScript() << OP_1 << OP_2 << OP_3 << OP_4 << OP_5 << OP_6 << OP_2ROT << OP_2 << OP_EQUALVERIFY << OP_1
                           << OP_EQUALVERIFY << OP_6 << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"2SWAP", CScript() << OP_1 << OP_2 << OP_3 << OP_4 << OP_2SWAP << OP_2 << OP_EQUALVERIFY << OP_1
                            << OP_EQUALVERIFY << OP_4 << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"TUCK", CScript() << OP_1 << OP_2 << OP_TUCK << OP_2 << OP_EQUALVERIFY << OP_1 << OP_EQUALVERIFY << OP_2
                           << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"PICK and ROLL", CScript() << OP_1 << OP_2 << OP_3 << OP_2 << OP_PICK << OP_1 << OP_EQUALVERIFY << OP_2
                                    << OP_ROLL << OP_1 << OP_EQUALVERIFY << OP_DEPTH << OP_2 << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"PICK past the bottom", CScript() << OP_1 << OP_1 << OP_PICK, B, 0, SCRIPT_ERROR_STACK_UNDERFLOW},
        {"ROLL negative", CScript() << OP_1 << OP_1NEGATE << OP_ROLL, B, 0, SCRIPT_ERROR_STACK_UNDERFLOW},
        {"2OVER 3DUP IFDUP NIP", CScript() << OP_1 << OP_2 << OP_3 << OP_4 << OP_2OVER << OP_3DUP << OP_DEPTH << OP_9
                                           << OP_EQUALVERIFY << OP_0 << OP_IFDUP << OP_NIP << OP_DEPTH << OP_9 << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"SIZE keeps the top", CScript() << Bytes(200) << OP_SIZE << FromHex("c800") << OP_EQUALVERIFY << OP_SIZE
                                         << OP_NIP,
         B, 0, SCRIPT_ERROR_NONE},
        {"arithmetic", CScript() << OP_2 << OP_3 << OP_SUB << OP_1NEGATE << OP_NUMEQUALVERIFY << OP_5 << OP_NEGATE
                                 << OP_ABS << OP_5 << OP_NUMEQUALVERIFY << OP_3 << OP_7 << OP_MIN << OP_3
                                 << OP_NUMEQUALVERIFY << OP_3 << OP_7 << OP_MAX << OP_7 << OP_NUMEQUALVERIFY << OP_2
                                 << OP_3 << OP_LESSTHAN << OP_3 << OP_3 << OP_LESSTHANOREQUAL << OP_BOOLAND << OP_0
                                 << OP_0NOTEQUAL << OP_BOOLOR,
         B, 0, SCRIPT_ERROR_NONE},
        {"WITHIN lower bound included", CScript() << OP_0 << OP_0 << OP_2 << OP_WITHIN, B, 0, SCRIPT_ERROR_NONE},
        {"WITHIN upper bound excluded", CScript() << OP_2 << OP_0 << OP_2 << OP_WITHIN << OP_NOT, B, 0,
         SCRIPT_ERROR_NONE},
        {"SHA256", CScript() << valtype{'a', 'b', 'c'} << OP_SHA256
                             << FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"SHA1", CScript() << valtype{'a', 'b', 'c'} << OP_SHA1 << FromHex("a9993e364706816aba3e25717850c26c9cd0d89d")
                           << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"RIPEMD160", CScript() << valtype{'a', 'b', 'c'} << OP_RIPEMD160
                                << FromHex("8eb208f7e05d987a9b044a8e98c6b087f15a0bfc") << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"HASH160", CScript() << OP_0 << OP_HASH160 << FromHex("b472a266d0bd89c13706a4132ccfb16f7c3b9fcb") << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        {"HASH256", CScript() << OP_0 << OP_HASH256
                              << FromHex("5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456")
                              << OP_EQUAL,
         B, 0, SCRIPT_ERROR_NONE},
        // Multisig and signature rules (the checker never accepts here).
        {"multisig 0 of 0", CScript() << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG, B, SCRIPT_VERIFY_NULLDUMMY,
         SCRIPT_ERROR_NONE},
        {"NULLDUMMY", CScript() << FromHex("00") << OP_0 << OP_0 << OP_CHECKMULTISIG, B, SCRIPT_VERIFY_NULLDUMMY,
         SCRIPT_ERROR_NONZERO_MULTISIG_DUMMY},
        {"dummy missing", CScript() << OP_0 << OP_0 << OP_CHECKMULTISIG, B, 0, SCRIPT_ERROR_STACK_UNDERFLOW},
        {"21 keys", CScript() << OP_0 << OP_0 << CScriptNum::serialize(21) << OP_CHECKMULTISIG, B, 0, SCRIPT_ERROR_BAD_PUBKEY_COUNT},
        {"more sigs than keys", CScript() << OP_0 << OP_0 << OP_2 << kKey << OP_1 << OP_CHECKMULTISIG, B, 0,
         SCRIPT_ERROR_BAD_SIG_COUNT},
        {"keys missing", CScript() << OP_0 << kKey << OP_2 << OP_CHECKMULTISIG, B, 0, SCRIPT_ERROR_STACK_UNDERFLOW},
        {"failed multisig, empty sigs", CScript() << OP_0 << OP_0 << OP_0 << OP_2 << kKey << Bytes(3) << OP_2
                                                  << OP_CHECKMULTISIG << OP_NOT,
         B, SCRIPT_VERIFY_NULLFAIL, SCRIPT_ERROR_NONE},
        {"failed multisig, one non-empty sig", CScript() << OP_0 << OP_0 << Bytes(9) << OP_2 << kKey << kKey << OP_2
                                                         << OP_CHECKMULTISIG << OP_NOT,
         B, SCRIPT_VERIFY_NULLFAIL, SCRIPT_ERROR_FAILED_SIG_NOT_EMPTY},
        {"failed multisig without NULLFAIL", CScript() << OP_0 << Bytes(9) << OP_1 << kKey << OP_1
                                                       << OP_CHECKMULTISIG << OP_NOT,
         B, 0, SCRIPT_ERROR_NONE},
        {"CHECKMULTISIGVERIFY fails", CScript() << OP_0 << OP_0 << OP_1 << kKey << OP_1 << OP_CHECKMULTISIGVERIFY, B, 0,
         SCRIPT_ERROR_CHECKMULTISIGVERIFY_FAILED},
        {"multisig in tapscript", CScript() << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG, T, 0,
         SCRIPT_ERROR_TAPSCRIPT_NO_CHECKMULTISIG},
        {"empty sig pushes false under every rule", CScript() << OP_0 << kKey << OP_CHECKSIG << OP_NOT, W,
         SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S,
         SCRIPT_ERROR_NONE},
        {"malformed key fails first", CScript() << OP_0 << FromHex("0500") << OP_CHECKSIG, W, SCRIPT_VERIFY_STRICTENC,
         SCRIPT_ERROR_BAD_PUBKEY_ENCODING},
        {"STRICTENC alone wants DER", CScript() << non_der << kKey << OP_CHECKSIG, W, SCRIPT_VERIFY_STRICTENC,
         SCRIPT_ERROR_NONCANONICAL_DER},
        {"LOW_S alone wants DER", CScript() << non_der << kKey << OP_CHECKSIG, W, SCRIPT_VERIFY_LOW_S,
         SCRIPT_ERROR_NONCANONICAL_DER},
        {"undefined hash type", CScript() << high_ht_sig << kKey << OP_CHECKSIG, W, SCRIPT_VERIFY_STRICTENC,
         SCRIPT_ERROR_BAD_SIGHASH_TYPE},
        {"ANYONECANPAY hash type passes", CScript() << anyone_sig << kKey << OP_CHECKSIG << OP_NOT, W,
         SCRIPT_VERIFY_STRICTENC, SCRIPT_ERROR_NONE},
        {"NULLFAIL on a bad signature", CScript() << anyone_sig << kKey << OP_CHECKSIG, W, SCRIPT_VERIFY_NULLFAIL,
         SCRIPT_ERROR_FAILED_SIG_NOT_EMPTY},
        {"CHECKSIGVERIFY fails", CScript() << OP_0 << kKey << OP_CHECKSIGVERIFY, B, 0,
         SCRIPT_ERROR_CHECKSIGVERIFY_FAILED},
        {"uncompressed key in v0", CScript() << OP_0 << valtype(65, 4) << OP_CHECKSIG, W,
         SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SCRIPT_ERROR_WITNESS_UNCOMPRESSED_KEY},
        {"OP_0 in the script code is the empty signature", CScript() << OP_0 << kKey << OP_CHECKSIG, B,
         SCRIPT_VERIFY_CONST_SCRIPTCODE, SCRIPT_ERROR_SIG_FOUND_IN_SCRIPTCODE},
        {"no signature removal in v0", CScript() << OP_0 << kKey << OP_CHECKSIG << OP_NOT, W,
         SCRIPT_VERIFY_CONST_SCRIPTCODE, SCRIPT_ERROR_NONE},
        {"CODESEPARATOR unexecuted legacy", CScript() << OP_0 << OP_IF << OP_CODESEPARATOR << OP_ENDIF << OP_1, B,
         SCRIPT_VERIFY_CONST_SCRIPTCODE, SCRIPT_ERROR_CODESEPARATOR_IN_LEGACY},
        {"CODESEPARATOR in v0", CScript() << OP_CODESEPARATOR << OP_1, W, SCRIPT_VERIFY_CONST_SCRIPTCODE,
         SCRIPT_ERROR_NONE},
        {"CHECKSIGADD in legacy", CScript() << OP_0 << OP_0 << OP_0 << OP_CHECKSIGADD, B, 0, SCRIPT_ERROR_BAD_OPCODE},
        {"CHECKSIGADD with empty sig adds 0", CScript() << OP_0 << OP_5 << kXKey << OP_CHECKSIGADD << OP_5 << OP_EQUAL,
         T, 0, SCRIPT_ERROR_NONE},
        {"CHECKSIGADD unknown key type counts", CScript() << OP_1 << OP_5 << kKey << OP_CHECKSIGADD << OP_6 << OP_EQUAL,
         T, 0, SCRIPT_ERROR_NONE},
        {"tapscript empty key", CScript() << OP_0 << OP_0 << OP_CHECKSIG, T, 0, SCRIPT_ERROR_TAPSCRIPT_EMPTY_PUBKEY},
        {"tapscript unknown key discouraged", CScript() << OP_0 << kKey << OP_CHECKSIG, T,
         SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, SCRIPT_ERROR_RESERVED_PUBKEY_VERSION},
        {"tapscript bad signature size", CScript() << Bytes(63) << kXKey << OP_CHECKSIG, T, 0,
         SCRIPT_ERROR_UNKNOWN},
    };
}

TEST(ScriptEvalTests, CaseTable)
{
    // The base checker has no transaction behind it and refuses signatures and lock times. A row
    // that reaches it therefore ends in a false result or an error such as
    // SCRIPT_ERROR_LOCKTIME_NOT_MET.
    const BaseSignatureChecker checker;
    for (const auto& c : EvalCases()) {
        std::vector<valtype> stack;
        // Fresh for each row, because evaluation writes to it and a used-up budget or an old
        // separator position would leak into the next script.
        ScriptExecutionData execdata;
        execdata.m_validation_weight_left_init = true;
        // Tapscript charges 50 for a non-empty signature, so 1000 covers twenty of them and no row
        // here fails for lack of budget.
        execdata.m_validation_weight_left = 1000;
        // Has no starting value: the comparison below relies on EvalScript writing a code on
        // success as well as on failure.
        ScriptError_t err;
        const bool ok = EvalScript(stack, c.script, c.flags, checker, c.sigversion, execdata, &err);
        EXPECT_EQ(err, c.error) << c.name << ": " << ScriptErrorString(err);
        EXPECT_EQ(ok, c.error == SCRIPT_ERROR_NONE) << c.name;
        // A true return means only that the script ran to its end; whether it left a true element
        // is a separate question for the caller. The emptiness test must come first, as back()
        // needs an element. Rows that already failed above are skipped to avoid a second,
        // misleading message.
        if (ok && c.error == SCRIPT_ERROR_NONE) {
            EXPECT_TRUE(!stack.empty() && CastToBool(stack.back())) << c.name;
        }
    }
}

TEST(ScriptEvalTests, CodeSeparatorPosition)
{
    const BaseSignatureChecker checker;
    std::vector<valtype> stack;
    ScriptExecutionData execdata;
    // Positions count every opcode, pushes included; only executed ones move it.
    const CScript script = CScript() << OP_1 << Bytes(3) << OP_DROP << OP_CODESEPARATOR << OP_0 << OP_IF
                                     << OP_CODESEPARATOR << OP_ENDIF;
    // Stops the test on failure, since the position recorded by a broken run would say nothing.
    ASSERT_TRUE(EvalScript(stack, script, 0, checker, SigVersion::WITNESS_V0, execdata));
    // The flag shows that the position was really set during evaluation, so the value below is not
    // a leftover.
    EXPECT_TRUE(execdata.m_codeseparator_pos_init);
    // Counting from 0: OP_1 is 0, the three-byte push 1, OP_DROP 2 and the first separator 3. The
    // second separator is at 6 inside a branch that OP_0 turns off; had it counted, the result
    // would be 6.
    EXPECT_EQ(execdata.m_codeseparator_pos, 3u);
}

TEST(ScriptEncodingTests, StrictDer)
{
    // The layout is 30, total length, 02, length of R, R, 02, length of S, S, then the hash type
    // byte. The total length leaves out itself, the leading 30 and the hash type, so the 9-byte
    // minimum carries 06. A leading 00 in R or S is valid only when the next byte has its top bit
    // set, as in 00 80, where 80 alone would read as negative.
    const std::pair<const char*, bool> cases[] = {
        {"3006020101020101", false},       // 8 bytes
        {"300602010102010101", true},      // minimal, with hash type
        {"30070202000102010101", false},   // R 00 01: needless leading zero
        {"30070202008002010101", true},    // R 00 80
        {"300602018002010101", false},     // R negative
        {"300602010102018001", false},     // S negative
        {"30070201010202000101", false},   // S 00 01
        {"300702010102020080" "01", true}, // S 00 80
        {"300502000201010101", false},     // empty R
        {"310602010102010101", false},     // not a sequence
        {"300702010102010101", false},     // wrong total length
        {"300603010102010101", false},     // R not an integer
        {"300602010103010101", false},     // S not an integer
        {"300602050102010101", false},     // R length past the end
    };
    for (const auto& [hex, valid] : cases) EXPECT_EQ(IsValidSignatureEncoding(FromHex(hex)), valid) << hex;
    // One byte over the maximum of 73. The filler is the sequence tag, so the first byte is not
    // what makes it wrong.
    EXPECT_FALSE(IsValidSignatureEncoding(valtype(74, 0x30)));
    // 73 bytes: the longest acceptable form.
    valtype longest = FromHex("3046022100");
    // Bytes of 0x80 have the top bit set, which makes the 00 before them necessary and so valid.
    longest.insert(longest.end(), 32, 0x80);
    const valtype s_part = FromHex("022100");
    longest.insert(longest.end(), s_part.begin(), s_part.end());
    longest.insert(longest.end(), 32, 0x80);
    // The hash type completes the count: 5 + 32 + 3 + 32 + 1 = 73. Without it the total length
    // byte would no longer fit.
    longest.push_back(0x01);
    // Guards the construction itself; a wrong size here would turn the next check into a test of
    // something else.
    ASSERT_EQ(longest.size(), 73u);
    EXPECT_TRUE(IsValidSignatureEncoding(longest));
}

TEST(ScriptEncodingTests, PubKeyEncoding)
{
    struct Case {
        valtype key;
        script_verify_flags flags;
        SigVersion sv;
        ScriptError_t error;
    };
    // These keys have the right shape but zeros for coordinates. The encoding check must judge by
    // prefix and length alone, without asking whether the point lies on the curve. Prefix 06 at 65
    // bytes is the hybrid form, which STRICTENC refuses.
    valtype hybrid(65, 0);
    hybrid[0] = 0x06;
    valtype uncompressed(65, 0);
    uncompressed[0] = 0x04;
    // A 04 prefix calls for 65 bytes, so at 33 bytes prefix and length contradict each other.
    valtype bad33(33, 0);
    bad33[0] = 0x04;
    // WITNESS_PUBKEYTYPE acts only together with WITNESS_V0: the uncompressed key passes under
    // BASE with the same flag. With no flags even a one-byte key is accepted.
    const Case cases[] = {
        {hybrid, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERROR_BAD_PUBKEY_ENCODING},
        {bad33, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERROR_BAD_PUBKEY_ENCODING},
        {uncompressed, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERROR_NONE},
        {uncompressed, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0,
         SCRIPT_ERROR_WITNESS_UNCOMPRESSED_KEY},
        {uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::BASE, SCRIPT_ERROR_NONE},
        {kKey, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0, SCRIPT_ERROR_NONE},
        {valtype{}, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, SCRIPT_ERROR_BAD_PUBKEY_ENCODING},
        {valtype{0x05}, 0, SigVersion::BASE, SCRIPT_ERROR_NONE},
    };
    for (const auto& c : cases) {
        // Starts as no error, so the comparison holds on success even if the check leaves it
        // untouched.
        ScriptError_t err = SCRIPT_ERROR_NONE;
        EXPECT_EQ(CheckPubKeyEncoding(c.key, c.flags, c.sv, &err), c.error == SCRIPT_ERROR_NONE);
        EXPECT_EQ(err, c.error);
    }
}

TEST(ScriptEncodingTests, TapscriptSignatureStepBudget)
{
    const BaseSignatureChecker checker;
    // Runs one signature step on its own budget. The return value says whether the script may go
    // on, success says whether the signature counts; the two differ for an empty signature.
    auto run = [&](const valtype& sig, const valtype& key, int64_t budget, script_verify_flags flags, bool& success,
                   ScriptError_t& err, int64_t& left) {
        // A new object per call keeps one step's charge from reducing the budget of the next.
        ScriptExecutionData e;
        e.m_validation_weight_left_init = true;
        e.m_validation_weight_left = budget;
        err = SCRIPT_ERROR_NONE;
        const bool r = EvalChecksigTapscript(sig, key, e, flags, checker, SigVersion::TAPSCRIPT, &err, success);
        // Read after the call, because the step deducts its cost from the object passed in.
        left = e.m_validation_weight_left;
        return r;
    };
    bool success;
    ScriptError_t err;
    int64_t left;
    // An empty signature is free, so a budget of 10 is enough and stays at 10. The step returns
    // true with success false, which lets a script carry on after an absent signature.
    EXPECT_TRUE(run({}, kKey, 10, 0, success, err, left));
    EXPECT_FALSE(success);
    EXPECT_EQ(left, 10);
    // The rule against unknown key types applies even when the signature is empty.
    EXPECT_FALSE(run({}, kKey, 10, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, success, err, left));
    EXPECT_EQ(err, SCRIPT_ERROR_RESERVED_PUBKEY_VERSION);
    // Budget charged before the key is looked at.
    EXPECT_FALSE(run({1}, {}, 49, 0, success, err, left));
    EXPECT_EQ(err, SCRIPT_ERROR_TAPSCRIPT_VALIDATION_BUDGET);
    // With 50 the charge leaves exactly 0, which is allowed, so evaluation gets as far as the
    // empty key and reports that instead. With 49 it stopped at the budget.
    EXPECT_FALSE(run({1}, {}, 50, 0, success, err, left));
    EXPECT_EQ(err, SCRIPT_ERROR_TAPSCRIPT_EMPTY_PUBKEY);
    // A 33-byte key is of unknown type, so the one-byte signature succeeds although the checker
    // refuses everything. It still costs 50 and leaves 0.
    EXPECT_TRUE(run({1}, kKey, 50, 0, success, err, left));
    EXPECT_TRUE(success);
    EXPECT_EQ(left, 0);
    // An empty key is an error even with an empty signature, unlike the unknown key type above.
    EXPECT_FALSE(run({}, {}, 50, 0, success, err, left));
    EXPECT_EQ(err, SCRIPT_ERROR_TAPSCRIPT_EMPTY_PUBKEY);
}

TEST(ScriptEncodingTests, PopstackAndExceptions)
{
    std::vector<valtype> stack;
    try {
        popstack(stack);
        // Reached only if popstack returned normally from an empty stack.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "popstack(): stack empty");
    }
}

TEST(FindAndDeleteTests, OpcodeBoundaries)
{
    struct Case {
        const char* script;
        const char* pattern;
        const char* result;
        int found;
    };
    // Patterns are compared only where an opcode starts. In 0302ff03 the leading 03 pushes the
    // three bytes 02 ff 03, so the 02 inside is data and stays.
    const Case cases[] = {
        {"0302ff030302ff03", "0302ff03", "", 2},           // two copies in a row
        {"0302ff030302ff03", "02", "0302ff030302ff03", 0}, // inside a push: kept
        {"00000051", "00", "51", 3},                       // every OP_0 at a boundary
        {"0302ff03", "", "0302ff03", 0},                   // empty pattern
        {"510302ff03ab4c05", "0302ff03", "51ab4c05", 1},   // stops at the truncated push, tail kept
        {"4c0502ff030303", "02ff03", "4c0502ff030303", 0}, // the push data hides the match
        {"ab0302ff03", "ab", "0302ff03", 1},
    };
    for (const auto& c : cases) {
        CScript s = Raw(c.script);
        // The script is edited in place and the number of removals returned, so this must run
        // before the comparison below, which checks what remains.
        EXPECT_EQ(FindAndDelete(s, Raw(c.pattern)), c.found) << c.script;
        EXPECT_EQ(s, Raw(c.result)) << c.script;
    }
}

struct LockCheckCase {
    // Unsigned, so 0xffffffff passes the rule that relative locks need at least version 2; read as
    // signed it would be -1 and fail.
    uint32_t tx_version;
    uint32_t tx_locktime;
    uint32_t in_sequence;
    // The operand as a script would supply it. It is 64 bits wide because lock time operands may
    // exceed a signed 32-bit number.
    int64_t n;
    bool result;
};

TEST(SignatureCheckerTests, LockTimeAndSequence)
{
    // Values below 500000000 are block heights, from there on times, and the two kinds never
    // satisfy each other. Within one kind the transaction's lock time must reach the operand: 100
    // meets 100 but not 101. A final input, sequence 0xffffffff, switches the transaction's lock
    // time off, so the check fails even on equal numbers.
    const LockCheckCase lock_cases[] = {
        {2, 499999999, 0, 500000000, false}, // height against time
        {2, 500000000, 0, 499999999, false},
        {2, 100, 0, 100, true},
        {2, 100, 0, 101, false},
        {2, 100, 0xffffffff, 100, false}, // final input
        {2, 600000000, 0xfffffffe, 500000000, true},
    };
    for (const auto& c : lock_cases) {
        CMutableTransaction tx;
        tx.version = c.tx_version;
        tx.nLockTime = c.tx_locktime;
        // The checker is built for input 0, so that input has to exist before its sequence is set.
        tx.vin.resize(1);
        tx.vin[0].nSequence = c.in_sequence;
        // Holds a pointer to the transaction, which must outlive it and be filled in first. The
        // amount of 0 plays no part in a lock time check.
        const MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL);
        EXPECT_EQ(checker.CheckLockTime(CScriptNum(c.n)), c.result) << c.tx_locktime << " " << c.n;
    }
    // Bit 31 of the input's sequence disables relative locks, bit 22 selects time over height, and
    // the low 16 bits hold the value. So 5 against 0x00400001 fails on kind although 5 is larger,
    // and 9 against 10 fails on value.
    const LockCheckCase seq_cases[] = {
        {1, 0, 10, 10, false},
        {0xffffffff, 0, 10, 10, true},
        {2, 0, 0x80000000 | 10, 10, false},
        {2, 0, 5, 0x00400001, false},
        {2, 0, 10, 10, true},
        {2, 0, 9, 10, false},
        {2, 0, 0x00400000 | 20, 0x00400000 | 20, true},
        {2, 0, 0x7fbf0000 | 10, 0x3f0000 | 10, true}, // bits 16-21 and 23-30 ignored
    };
    for (const auto& c : seq_cases) {
        // The lock time keeps its default here, as relative locks depend on the version and the
        // input's sequence alone.
        CMutableTransaction tx;
        tx.version = c.tx_version;
        tx.vin.resize(1);
        tx.vin[0].nSequence = c.in_sequence;
        const MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL);
        EXPECT_EQ(checker.CheckSequence(CScriptNum(c.n)), c.result) << c.in_sequence << " " << c.n;
    }
}

// ---- Start-up and shutdown order ----
// This unit is initialised before the script library's units and destroyed
// after them, so what it evaluates here runs where a script from another
// unit's static initialisation, or a check worker still running at exit(),
// would.

bool OneEqualsOneIsTrue()
{
    std::vector<valtype> stack;
    const BaseSignatureChecker checker;
    // The first OP_EQUAL pushes the interpreter's own true value, and the second compares it with
    // the byte 01 from OP_1. If that constant were not yet built, or already destroyed, the two
    // would differ and the result would be false.
    const bool ok{EvalScript(stack, CScript() << OP_1 << OP_1 << OP_EQUAL << OP_1 << OP_EQUAL, 0, checker,
                             SigVersion::BASE)};
    // Compares the whole stack, so exactly one element holding the byte 01 passes, not just
    // something that counts as true.
    return ok && stack == std::vector<valtype>{valtype{1}};
}

// A constant expression, so it is ready before any code runs and does not depend on initialisation
// order.
constexpr unsigned char LEAF_SCRIPT[]{0x51};
// Evaluated before main and only stored, because an expectation has to wait until a test is
// running.
const bool g_true_at_static_init{OneEqualsOneIsTrue()};
// 0xc0 is the leaf version of tapscript. This and the next two globals each pass through a tagged
// hash, whose prepared state must be usable this early.
const uint256 g_leaf_at_static_init{ComputeTapleafHash(0xc0, LEAF_SCRIPT)};
// Reads both key constants, which are defined above in this unit and therefore already built.
const uint256 g_branch_at_static_init{ComputeTapbranchHash(kKey, kXKey)};
// The null pointer means there is no script tree, so the tweak commits to the key alone.
const uint256 g_tweak_at_static_init{XOnlyPubKey{kXKey}.ComputeTapTweakHash(nullptr)};

// False in a normal run, so the probe below does nothing then. An atomic bool has a trivial
// destructor and stays readable while other globals are being destroyed.
std::atomic<bool> g_eval_at_exit{false};
// Exists for its destructor, which runs a script during static destruction. It is defined after
// the other globals here, so within this unit it is destroyed first.
struct ExitProbe {
    ~ExitProbe()
    {
        // The status given to std::exit is already fixed at this point, so _exit is used to
        // replace it: 0 if the script still gave true, 3 if not. It also ends the process without
        // running the remaining destructors.
        if (g_eval_at_exit) _exit(OneEqualsOneIsTrue() ? 0 : 3);
    }
} g_exit_probe;

TEST(ScriptEvalOrderTests, ConstantsAndTaggedWritersBeforeStaticInit)
{
    EXPECT_TRUE(g_true_at_static_init);
    // Recomputed now that start-up is over. A hash taken from tag state that was not ready would
    // differ from this one.
    EXPECT_EQ(g_leaf_at_static_init, ComputeTapleafHash(0xc0, LEAF_SCRIPT));
    EXPECT_EQ(g_branch_at_static_init, ComputeTapbranchHash(kKey, kXKey));
    EXPECT_EQ(g_tweak_at_static_init, XOnlyPubKey{kXKey}.ComputeTapTweakHash(nullptr));
}

TEST(ScriptEvalOrderDeathTest, ConstantsAfterStaticDestruction)
{
    // This style runs the test program again for the child, so the child has its own full static
    // initialisation instead of a forked copy of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child only, so the flag stays false in the parent. There std::exit
    // starts the static destructors, the probe sees the flag and its script result becomes the
    // exit code that is checked.
    EXPECT_EXIT(
        {
            g_eval_at_exit = true;
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
