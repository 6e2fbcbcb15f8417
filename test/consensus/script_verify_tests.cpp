/*
 * Runs complete spends through VerifyScript and compares the exact error, then checks the taproot
 * hash helpers, witness signature operation counts and the assertions on flags. P2SH, P2WSH and
 * MakeLeaf build outputs that commit to a given script, VerifyCases combines them with scriptSigs,
 * witnesses and flags, and CaseTable runs the rows against a dummy transaction. No row holds a
 * real signature: those that get as far as a signature end on its size or use an unknown key type.
 * When a leaf script is changed, the script revealed in its rows must change with it.
 */
#include <script/interpreter.h>

#include <hash.h>
#include <lib/hex.h>
#include <pubkey.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testlib::FromHex;
using valtype = std::vector<unsigned char>;

// The P2SH flag has to stay with the witness flag, since VerifyScript asserts on that pair; the
// death test at the end checks it.
constexpr script_verify_flags kConsensus = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY |
                                           SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                           SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT;
// Adds the stricter rules on top of kConsensus. Several rows run the same spend under both sets: a
// future witness version, an OP_SUCCESS or an unknown leaf version passes with kConsensus and is
// refused here by a DISCOURAGE flag.
constexpr script_verify_flags kStandard =
    kConsensus | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_MINIMALDATA |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS | SCRIPT_VERIFY_CLEANSTACK |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF | SCRIPT_VERIFY_NULLFAIL |
    SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS |
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE;

// A vector given to operator<< becomes a data push, so this is how a whole script is placed inside
// another as a single element.
valtype ToBytes(const CScript& s) { return valtype(s.begin(), s.end()); }
// Keeps the push encoding as written. The row with "4c22" needs that: 0x22 is 34 bytes, which
// operator<< would push with a single length byte, and the PUSHDATA1 form must be refused for a
// witness program in P2SH.
CScript Raw(const std::string& hex)
{
    const auto b = FromHex(hex);
    return CScript(b.begin(), b.end());
}
// Builds the output from the hash of the redeem script; the spender must push the same bytes last
// in the scriptSig.
CScript P2SH(const CScript& redeem)
{
    const uint160 h = Hash160(ToBytes(redeem));
    return CScript() << OP_HASH160 << valtype(h.begin(), h.end()) << OP_EQUAL;
}
// The program is a single SHA-256 of the script, 32 bytes long, where P2SH uses the 20-byte
// Hash160.
CScript P2WSH(const CScript& ws)
{
    uint256 h;
    // Finalize writes the digest into h, so this has to run before h is pushed.
    CSHA256().Write(ws.data(), ws.size()).Finalize(h.begin());
    return CScript() << OP_0 << valtype(h.begin(), h.end());
}

// An output committing to one leaf, and the control block that opens it.
struct TapLeaf {
    CScript spk;
    // One byte with leaf version and parity, 32 bytes of internal key, then 32 bytes for each path
    // node: 33 + 32 * n bytes.
    valtype control;
};
// Hashes the leaf, folds in the path nodes to reach the root, and tweaks the internal key with
// that root to get the output key. The control block records what a verifier needs to repeat these
// steps.
TapLeaf MakeLeaf(const valtype& script, uint8_t leaf_version, size_t extra_nodes = 0)
{
    const XOnlyPubKey internal{FromHex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
    uint256 k = ComputeTapleafHash(leaf_version, script);
    std::vector<uint256> nodes(extra_nodes);
    for (size_t i = 0; i < extra_nodes; ++i) {
        // Gives each node a different first byte, so that a path read in the wrong order leads to
        // another root. The value stays distinct for up to 255 nodes; the deepest leaf here uses
        // 128.
        nodes[i].data()[0] = static_cast<unsigned char>(i + 1);
        // Branch hashing does not depend on the order of its two inputs, so the control block need
        // not say which side a node is on.
        k = ComputeTapbranchHash(k, nodes[i]);
    }
    // k is now the root of the tree; without extra nodes it is the leaf hash itself.
    const auto tweaked = internal.CreateTapTweak(&k);
    Assert(tweaked.has_value());
    TapLeaf leaf;
    leaf.spk = CScript() << OP_1 << valtype(tweaked->first.begin(), tweaked->first.end());
    // The leaf versions used here are even, which leaves the low bit free for the parity of the
    // output key: 0xc2 with odd parity becomes 0xc3.
    leaf.control.push_back(static_cast<unsigned char>(leaf_version | (tweaked->second ? 1 : 0)));
    leaf.control.insert(leaf.control.end(), internal.begin(), internal.end());
    // Same order as in the folding loop, nearest to the leaf first, because the verifier folds
    // them in the order it reads them.
    for (const auto& n : nodes) leaf.control.insert(leaf.control.end(), n.begin(), n.end());
    return leaf;
}

struct VerifyCase {
    std::string name;
    CScript sig;
    CScript spk;
    // Bottom of the stack first; for script spends the script, the control block and an optional
    // annex come last, in that order.
    std::vector<valtype> witness;
    script_verify_flags flags;
    // SCRIPT_ERROR_NONE means that VerifyScript must also return true.
    ScriptError_t error;
};

// Builds the scripts and leaves that several rows share, then returns the table. Rows with the
// same output differ in flags or witness, so each pair isolates one rule.
std::vector<VerifyCase> VerifyCases()
{
    // One byte over the 520-byte limit for a stack element.
    const valtype big(521, 1);
    const CScript ws_true = CScript() << OP_1;
    // Leaves two true values. A witness script must leave exactly one, even without the CLEANSTACK
    // flag.
    const CScript ws_two = CScript() << OP_1 << OP_1;
    // OP_0 pushes an empty vector, which counts as false.
    const CScript ws_empty = CScript() << OP_0;
    const valtype kh(20, 7);
    const CScript p2wpkh = CScript() << OP_0 << kh;
    // The program bytes need not be a valid key: its rows end on the missing flag, the empty
    // witness or the signature size before the key is used.
    const CScript v1_p2wpkh_like = CScript() << OP_1 << valtype(32, 9);
    const TapLeaf t_true = MakeLeaf(ToBytes(CScript() << OP_1), TAPROOT_LEAF_TAPSCRIPT);
    // 128 nodes is the greatest depth: 33 + 32 * 128 = 4129 bytes of control block. The 4161-byte
    // row has the right shape for 129 nodes and is refused for being too long, while 32 and 34
    // bytes do not fit 33 + 32 * n.
    const TapLeaf t_deep = MakeLeaf(ToBytes(CScript() << OP_1), TAPROOT_LEAF_TAPSCRIPT, 128);
    // The scan meets 0x50 first and succeeds at once, so the broken push behind it is not reached.
    const TapLeaf t_success = MakeLeaf(FromHex("504c"), TAPROOT_LEAF_TAPSCRIPT);     // OP_SUCCESS80, truncated push
    // Here 4c takes the 50 as a length of 80 bytes that are not there, so it is not seen as an
    // opcode and the script fails.
    const TapLeaf t_trunc_first = MakeLeaf(FromHex("4c50"), TAPROOT_LEAF_TAPSCRIPT); // truncated push hides 0x50
    // OP_RETURN would fail if it were run; the row passes because a leaf with an unknown version
    // is not executed.
    const TapLeaf t_unknown = MakeLeaf(ToBytes(CScript() << OP_RETURN), 0xc2);
    const TapLeaf t_drop = MakeLeaf(ToBytes(CScript() << OP_DROP << OP_1), TAPROOT_LEAF_TAPSCRIPT);
    // The OP_RESERVED at the end is 0x50, an OP_SUCCESS in tapscript. It is found before the stack
    // limits are applied, so 1001 elements pass with this leaf and fail with t_drop.
    const TapLeaf t_success_drop = MakeLeaf(ToBytes(CScript() << OP_DROP << OP_1 << OP_RESERVED), TAPROOT_LEAF_TAPSCRIPT);
    // A budget of one signature: the witness pays 50 + size; each non-empty
    // signature with an unknown key type costs 50 without verification.
    const TapLeaf t_sigs = MakeLeaf(ToBytes(CScript() << valtype{0x01} << OP_CHECKSIGVERIFY << valtype{0x01}
                                                      << OP_CHECKSIGVERIFY << valtype{0x01} << OP_CHECKSIG),
                                    TAPROOT_LEAF_TAPSCRIPT);
    // One more than the 1000 elements allowed on the stack.
    std::vector<valtype> many(1001, valtype{});
    // Appends the script and then the control block, the order the verifier expects. Taking w by
    // value leaves the caller's vector, such as many, unchanged.
    auto with = [](std::vector<valtype> w, const TapLeaf& l, const CScript& script) {
        w.push_back(ToBytes(script));
        w.push_back(l.control);
        return w;
    };
    auto leaf_script = [](const std::string& hex) { return Raw(hex); };
    const CScript anchor = Raw("51024e73");

    // The budget rows: with three one-byte signatures the serialized witness is 1 + 3 * 2 + 10 +
    // 34 = 51 bytes, so the budget is 101. Two signatures use 100, and the third goes below zero.
    // Replacing one by 60 bytes adds 59, and 160 covers the 150 needed. In the annex row the last
    // element starts with 0x50 and is removed, so the 66-byte element is judged as the signature;
    // a lone element stays a signature even if it starts with 0x50.
    return {
        {"bare OP_1 with a witness", {}, CScript() << OP_1, {{1}}, kConsensus, SCRIPT_ERROR_WITNESS_NOT_EXPECTED},
        {"bare OP_1 witness ignored without the flag", {}, CScript() << OP_1, {{1}}, SCRIPT_VERIFY_P2SH,
         SCRIPT_ERROR_NONE},
        {"SIGPUSHONLY", CScript() << OP_1 << OP_NOP, CScript() << OP_1, {}, SCRIPT_VERIFY_SIGPUSHONLY,
         SCRIPT_ERROR_SCRIPTSIG_NOT_PUSH_ONLY},
        {"false result", {}, CScript() << OP_0, {}, 0, SCRIPT_ERROR_FALSE_RESULT},
        {"empty stack", {}, CScript(), {}, 0, SCRIPT_ERROR_FALSE_RESULT},
        {"CLEANSTACK", CScript() << OP_1 << OP_1, CScript() << OP_NOP, {}, kStandard, SCRIPT_ERROR_UNCLEAN_STACK},
        {"P2SH", CScript() << ToBytes(ws_true), P2SH(ws_true), {}, kStandard, SCRIPT_ERROR_NONE},
        {"P2SH redeem false", CScript() << ToBytes(ws_empty), P2SH(ws_empty), {}, kConsensus,
         SCRIPT_ERROR_FALSE_RESULT},
        {"P2SH without the flag checks only the hash", CScript() << ToBytes(ws_empty), P2SH(ws_empty), {}, 0,
         SCRIPT_ERROR_NONE},
        {"P2SH scriptSig not push-only", CScript() << OP_NOP << ToBytes(ws_true), P2SH(ws_true), {}, kConsensus,
         SCRIPT_ERROR_SCRIPTSIG_NOT_PUSH_ONLY},
        {"native witness with scriptSig", CScript() << OP_1, P2WSH(ws_true), {ToBytes(ws_true)}, kConsensus,
         SCRIPT_ERROR_WITNESS_NEEDS_EMPTY_SCRIPTSIG},
        {"P2WSH", {}, P2WSH(ws_true), {ToBytes(ws_true)}, kStandard, SCRIPT_ERROR_NONE},
        {"P2WSH two left, no CLEANSTACK", {}, P2WSH(ws_two), {ToBytes(ws_two)}, kConsensus, SCRIPT_ERROR_UNCLEAN_STACK},
        {"P2WSH false left", {}, P2WSH(ws_empty), {ToBytes(ws_empty)}, kConsensus, SCRIPT_ERROR_FALSE_RESULT},
        {"P2WSH hash mismatch", {}, P2WSH(ws_true), {ToBytes(ws_two)}, kConsensus,
         SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH},
        {"P2WSH empty witness", {}, P2WSH(ws_true), {}, kConsensus, SCRIPT_ERROR_WITNESS_PROGRAM_EMPTY_WITNESS},
        {"P2WSH 521-byte element", {}, P2WSH(CScript() << OP_DROP << OP_1), {big, ToBytes(CScript() << OP_DROP << OP_1)},
         kConsensus, SCRIPT_ERROR_PUSH_TOO_BIG},
        {"P2WPKH one element", {}, p2wpkh, {{1}}, kConsensus, SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH},
        {"P2WPKH three elements", {}, p2wpkh, {{1}, {2}, {3}}, kConsensus, SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH},
        {"P2WPKH no element", {}, p2wpkh, {}, kConsensus, SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH},
        {"v0 21-byte program", {}, CScript() << OP_0 << valtype(21, 1), {{1}}, kConsensus,
         SCRIPT_ERROR_WITNESS_PROGRAM_BAD_LENGTH},
        {"P2SH-P2WSH", CScript() << ToBytes(P2WSH(ws_true)), P2SH(P2WSH(ws_true)), {ToBytes(ws_true)}, kStandard,
         SCRIPT_ERROR_NONE},
        {"P2SH-P2WSH pushed with PUSHDATA1", Raw("4c22" + testlib::ToHex(ToBytes(P2WSH(ws_true)))),
         P2SH(P2WSH(ws_true)), {ToBytes(ws_true)}, kConsensus, SCRIPT_ERROR_WITNESS_NEEDS_REDEEMSCRIPT_ONLY},
        {"future version", {}, CScript() << OP_2 << valtype(32, 1), {{1}}, kConsensus, SCRIPT_ERROR_NONE},
        {"future version discouraged", {}, CScript() << OP_2 << valtype(32, 1), {{1}}, kStandard,
         SCRIPT_ERROR_RESERVED_WITNESS_VERSION},
        {"anchor", {}, anchor, {}, kStandard, SCRIPT_ERROR_NONE},
        {"anchor in P2SH discouraged", CScript() << ToBytes(anchor), P2SH(anchor), {}, kStandard,
         SCRIPT_ERROR_RESERVED_WITNESS_VERSION},
        {"taproot in P2SH discouraged", CScript() << ToBytes(t_true.spk), P2SH(t_true.spk), {{1}}, kStandard,
         SCRIPT_ERROR_RESERVED_WITNESS_VERSION},
        {"taproot without the flag", {}, v1_p2wpkh_like, {}, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS,
         SCRIPT_ERROR_NONE},
        {"taproot empty witness", {}, v1_p2wpkh_like, {}, kConsensus, SCRIPT_ERROR_WITNESS_PROGRAM_EMPTY_WITNESS},
        {"key path bad size", {}, v1_p2wpkh_like, {valtype(63, 1)}, kConsensus, SCRIPT_ERROR_SCHNORR_BAD_SIZE},
        {"one element starting 0x50 is a signature", {}, v1_p2wpkh_like, {valtype{0x50}}, kConsensus,
         SCRIPT_ERROR_SCHNORR_BAD_SIZE},
        {"annex leaves the signature", {}, v1_p2wpkh_like, {valtype(66, 1), valtype{0x50}}, kConsensus,
         SCRIPT_ERROR_SCHNORR_BAD_SIZE},
        {"script path", {}, t_true.spk, with({}, t_true, CScript() << OP_1), kStandard, SCRIPT_ERROR_NONE},
        {"script path with annex", {}, t_true.spk, [&] { auto w = with({}, t_true, CScript() << OP_1); w.push_back({0x50}); return w; }(),
         kStandard, SCRIPT_ERROR_NONE},
        {"128-node path (4129-byte control)", {}, t_deep.spk, with({}, t_deep, CScript() << OP_1), kStandard,
         SCRIPT_ERROR_NONE},
        {"control 32 bytes", {}, t_true.spk, {ToBytes(CScript() << OP_1), valtype(32, 0xc0)}, kConsensus,
         SCRIPT_ERROR_TAPROOT_BAD_CONTROL_SIZE},
        {"control 34 bytes", {}, t_true.spk, {ToBytes(CScript() << OP_1), valtype(34, 0xc0)}, kConsensus,
         SCRIPT_ERROR_TAPROOT_BAD_CONTROL_SIZE},
        {"control 4161 bytes", {}, t_true.spk, {ToBytes(CScript() << OP_1), valtype(4161, 0xc0)}, kConsensus,
         SCRIPT_ERROR_TAPROOT_BAD_CONTROL_SIZE},
        {"wrong leaf script", {}, t_true.spk, with({}, t_true, CScript() << OP_2), kConsensus,
         SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH},
        {"OP_SUCCESS before a truncated push", {}, t_success.spk, with({}, t_success, leaf_script("504c")), kConsensus,
         SCRIPT_ERROR_NONE},
        {"OP_SUCCESS discouraged", {}, t_success.spk, with({}, t_success, leaf_script("504c")), kStandard,
         SCRIPT_ERROR_RESERVED_OP_SUCCESS},
        {"truncated push before OP_SUCCESS", {}, t_trunc_first.spk, with({}, t_trunc_first, leaf_script("4c50")),
         kConsensus, SCRIPT_ERROR_BAD_OPCODE},
        {"unknown leaf version", {}, t_unknown.spk, with({}, t_unknown, CScript() << OP_RETURN), kConsensus,
         SCRIPT_ERROR_NONE},
        {"unknown leaf version discouraged", {}, t_unknown.spk, with({}, t_unknown, CScript() << OP_RETURN), kStandard,
         SCRIPT_ERROR_RESERVED_TAPROOT_VERSION},
        {"tapscript 1001 elements", {}, t_drop.spk, with(many, t_drop, CScript() << OP_DROP << OP_1), kConsensus,
         SCRIPT_ERROR_STACK_TOO_BIG},
        {"tapscript 1001 elements with OP_SUCCESS", {}, t_success_drop.spk,
         with(many, t_success_drop, CScript() << OP_DROP << OP_1 << OP_RESERVED), kConsensus, SCRIPT_ERROR_NONE},
        {"tapscript 521-byte element", {}, t_drop.spk, with({big}, t_drop, CScript() << OP_DROP << OP_1), kConsensus,
         SCRIPT_ERROR_PUSH_TOO_BIG},
        {"budget exceeded", {}, t_sigs.spk,
         with({{1}, {1}, {1}}, t_sigs,
              CScript() << valtype{0x01} << OP_CHECKSIGVERIFY << valtype{0x01} << OP_CHECKSIGVERIFY << valtype{0x01}
                        << OP_CHECKSIG),
         kConsensus, SCRIPT_ERROR_TAPSCRIPT_VALIDATION_BUDGET},
        {"budget paid by witness bytes", {}, t_sigs.spk,
         with({valtype(60, 1), {1}, {1}}, t_sigs,
              CScript() << valtype{0x01} << OP_CHECKSIGVERIFY << valtype{0x01} << OP_CHECKSIGVERIFY << valtype{0x01}
                        << OP_CHECKSIG),
         kConsensus, SCRIPT_ERROR_NONE},
    };
}

TEST(ScriptVerifyTests, CaseTable)
{
    CMutableTransaction tx;
    // The checker is built for input 0, so that input has to exist. The other fields can stay at
    // their defaults, since no row gets as far as verifying a signature.
    tx.vin.resize(1);
    tx.vout.resize(1);
    for (const auto& c : VerifyCases()) {
        const MutableTransactionSignatureChecker checker(&tx, 0, 0, MissingDataBehavior::FAIL);
        CScriptWitness wit;
        wit.stack = c.witness;
        // Has no starting value: VerifyScript must set it on success as well, because it is
        // compared for the passing rows too.
        ScriptError_t err;
        const bool ok = VerifyScript(c.sig, c.spk, &wit, c.flags, checker, &err);
        EXPECT_EQ(err, c.error) << c.name << ": " << ScriptErrorString(err);
        // Error and return value are checked apart, so that a false result with no error, or the
        // reverse, is caught.
        EXPECT_EQ(ok, c.error == SCRIPT_ERROR_NONE) << c.name;
    }
}

TEST(ScriptVerifyTests, TapTreeHashes)
{
    const valtype a(32, 1), b(32, 2);
    EXPECT_EQ(ComputeTapbranchHash(a, b), ComputeTapbranchHash(b, a));
    // Guards against a hash that ignores one of its inputs, which the symmetry check alone would
    // not notice.
    EXPECT_NE(ComputeTapbranchHash(a, b), ComputeTapbranchHash(a, a));
    const uint256 leaf = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, ToBytes(CScript() << OP_1));
    // A control block with no path nodes, so the root is the leaf hash itself. The expected roots
    // depend on the leaf and the nodes, not on these 33 bytes.
    valtype control(33, 0xc0);
    EXPECT_EQ(ComputeTaprootMerkleRoot(control, leaf), leaf);
    // One 32-byte node makes the block 65 bytes long and adds one branch step.
    control.insert(control.end(), b.begin(), b.end());
    EXPECT_EQ(ComputeTaprootMerkleRoot(control, leaf), ComputeTapbranchHash(leaf, b));
}

TEST(ScriptVerifyTests, CountWitnessSigOps)
{
    // A 2-of-3 multisig. The accurate count uses the OP_3 before OP_CHECKMULTISIG and gives 3, not
    // 20.
    const CScript ms = CScript() << OP_2 << valtype(33, 2) << valtype(33, 2) << valtype(33, 2) << OP_3
                                 << OP_CHECKMULTISIG;
    CScriptWitness wsh;
    // The last element is taken as the witness script; the empty one before it adds nothing.
    wsh.stack = {{}, ToBytes(ms)};
    const CScript p2wpkh = CScript() << OP_0 << valtype(20, 1);
    CScriptWitness none;
    // A 20-byte program counts as 1 from its form alone, even though the witness is empty.
    EXPECT_EQ(CountWitnessSigOps({}, p2wpkh, &none, kConsensus), 1u);
    // The program is found in the last push of the scriptSig when the output is P2SH.
    EXPECT_EQ(CountWitnessSigOps(CScript() << ToBytes(p2wpkh), P2SH(p2wpkh), &none, kConsensus), 1u);
    EXPECT_EQ(CountWitnessSigOps({}, P2WSH(ms), &wsh, kConsensus), 3u);
    // Without a witness element there is no script to count, so the result is 0 and not an error.
    EXPECT_EQ(CountWitnessSigOps({}, P2WSH(ms), &none, kConsensus), 0u);
    // Version 1 programs add nothing to this count, even with a script in the witness.
    EXPECT_EQ(CountWitnessSigOps({}, CScript() << OP_1 << valtype(32, 1), &wsh, kConsensus), 0u);
    // Without the witness flag the program is not looked at.
    EXPECT_EQ(CountWitnessSigOps({}, p2wpkh, &none, SCRIPT_VERIFY_P2SH), 0u);
}

TEST(ScriptVerifyDeathTests, FlagPrerequisites)
{
    const BaseSignatureChecker checker;
    // The OP_1 leaves a true result for the empty output script, so the spend itself gives no
    // reason to fail before the flags are checked.
    EXPECT_DEATH(VerifyScript(CScript() << OP_1, CScript(), nullptr, SCRIPT_VERIFY_WITNESS, checker),
                 "flags & SCRIPT_VERIFY_P2SH");
    std::vector<valtype> stack;
    // TAPROOT stands for the key path, which has no script to run, so EvalScript must refuse it.
    EXPECT_DEATH(EvalScript(stack, CScript(), 0, checker, SigVersion::TAPROOT), "sigversion == SigVersion::BASE");
}

} // namespace
