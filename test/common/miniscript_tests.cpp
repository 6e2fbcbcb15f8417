/*
 * Checks miniscript parsing, typing, size accounting, script decoding and satisfaction, from text
 * primitives up to spends run by the script interpreter. The table tests take an expression from
 * text to tree to script and back, and compare the results with hand-written rows. The spend tests
 * decode a script, let the key context sign for a one-input transaction and give the witness to
 * VerifyScript, first as produced and then with single bits flipped. Keys and signatures need the
 * global signing context, which a test environment sets up before the first test runs.
 */
#include "miniscript_context.h"

#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/parsing.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <lib/signing.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace miniscript;
using internal::ComputeType;
using mstest::Ring;
using mstest::TapCtx;
using mstest::valtype;
using mstest::WshCtx;

// The flags Verify passes to the interpreter, policy rules included. NULLFAIL makes a failed
// signature check demand an empty signature and MINIMALIF limits an IF argument to empty or
// exactly 1, so a dissatisfaction or branch selector in any other form fails the spend. CLEANSTACK
// turns a leftover witness element into an error.
constexpr script_verify_flags kStandard =
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S |
    SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_MINIMALDATA | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS |
    SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
    SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF |
    SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE |
    SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION |
    SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE;

// The test keys need the signing context from the start of the run.
class SigningEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Creates the context only when there is none yet, and remembers that in m_owned, so a
        // context set up elsewhere is neither replaced here nor released in TearDown.
        if (secp256k1_context_sign == nullptr) {
            InitSigningContext();
            m_owned = true;
        }
    }
    void TearDown() override
    {
        if (m_owned) ReleaseSigningContext();
        // Clearing the flag prevents a second release if the environment is torn down again, and
        // lets a later SetUp start afresh.
        m_owned = false;
    }

private:
    bool m_owned{false};
};
// Registration happens as a side effect of initialising this variable, before main runs the tests.
// The framework takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_signing_env =
    ::testing::AddGlobalTestEnvironment(new SigningEnvironment);

// The hash fragments need exactly 32 or 20 bytes, which is 64 or 40 hex digits. The table rows
// only parse, print and measure these hashes, so no preimage for them is needed.
const std::string H32 = "6c60f404f8167a38fc70eaf8aa17ac351023bef86bcb9d1086a19afe95bd5333";
const std::string H20 = "ba8e2a36e4a2d9b8e10b9e7e6f2f48a26f0ad53f";

std::string Subst(std::string s)
{
    for (const auto& [from, to] : {std::pair{std::string("H32"), H32}, std::pair{std::string("H20"), H20}}) {
        // Each pass replaces the first match and searches again from the start. This ends because
        // the inserted text is lowercase hex and contains no "H", so it cannot produce a new
        // match.
        for (size_t pos; (pos = s.find(from)) != std::string::npos;) s.replace(pos, from.size(), to);
    }
    return s;
}

std::string TypeString(Type t)
{
    // The position in this string is the bit number in the type's flags, so bit 0 prints as B and
    // bit 18 as k. The type strings in the table must keep this order: "Bzfmxhk" can match, while
    // the same letters in another order cannot. A type without any flag prints as an empty string.
    static const char* const letters = "BVKWzonduefsmxghijk";
    std::string out;
    for (int i = 0; i < 19; ++i) {
        if (t.Flags() & (1u << i)) out += letters[i];
    }
    return out;
}

// Why a top-level expression is not sane, or "sane".
template <typename K>
std::string Verdict(const Node<K>& n)
{
    // The first failing check decides, so the order is part of the expected verdicts. older(144)
    // reaches the last check and reports "no signature", while an expression that is both
    // malleable and repeats a key would report only "malleable".
    if (!n.IsValid()) return "invalid";
    if (!n.IsValidTopLevel()) return "not B";
    if (!n.ValidSatisfactions()) return "limits";
    if (!n.IsNonMalleable()) return "malleable";
    if (!n.CheckTimeLocksMix()) return "timelock mix";
    if (!n.CheckDuplicateKey()) return "duplicate key";
    if (!n.NeedsSignature()) return "no signature";
    // The checks above, taken together, must mean the same as IsSane. If IsSane gains a condition
    // that is not listed here, this expectation points it out.
    EXPECT_TRUE(n.IsSane());
    return "sane";
}

// "<A>" key push, "<hA>" its key hash, "<H32>"/"<H20>" the test hashes,
// decimal numbers as minimal pushes, anything else an opcode name without
// its OP_ prefix.
template <typename Ctx>
CScript Assemble(const std::string& text, const Ctx& ctx)
{
    // Built once for each context type, at the first call. The range runs from OP_NOP to
    // OP_CHECKSIGADD; the push opcodes below it are written as numbers or bracketed tokens
    // instead.
    static const std::map<std::string, OpcodeType> ops = [] {
        std::map<std::string, OpcodeType> m;
        for (int i = 0x61; i <= 0xba; ++i) {
            const std::string name = GetOpName(static_cast<OpcodeType>(i));
            if (name.rfind("OP_", 0) == 0) m[name.substr(3)] = static_cast<OpcodeType>(i);
        }
        return m;
    }();
    CScript s;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        if (tok == "<H32>") {
            s << ParseHex(H32);
        } else if (tok == "<H20>") {
            s << ParseHex(H20);
        } else if (tok.size() == 3 && tok[0] == '<') {
            // A three-character token such as "<A>" holds the key letter at index 1. "<H32>" and
            // "<H20>" have five characters and were matched above, so they do not reach this case.
            s << ctx.KeyPushBytes(Ctx::FromName(tok[1]));
        } else if (tok.size() == 4 && tok[0] == '<' && tok[1] == 'h') {
            s << ctx.KeyHashBytes(Ctx::FromName(tok[2]));
        } else if (std::all_of(tok.begin(), tok.end(), IsDigit)) {
            // Numbers 1 to 16 become a single opcode, while 144 becomes a two-byte push, because
            // its high bit would otherwise read as a sign. "0NOTEQUAL" starts with a digit but is
            // not made of digits alone, so it is looked up as an opcode.
            s.PushInt64(std::stoll(tok));
        } else {
            const auto it = ops.find(tok);
            EXPECT_NE(it, ops.end()) << tok;
            // An unknown name has already failed the test; leaving it out of the script avoids
            // dereferencing the end iterator.
            if (it != ops.end()) s << it->second;
        }
    }
    return s;
}

// ---------------------------------------------------------------------------
// Expression parsing primitives

std::string Str(std::span<const char> s) { return std::string(s.begin(), s.end()); }

TEST(ParsingPrimitives, ConsumeExprStopsAtTopLevelSeparator)
{
    // Each case holds the input, the expression taken and the text left over. Round and curly
    // brackets share one depth count, so "(a}" counts as closed, and an unclosed "a(b" is taken up
    // to the end. Only a comma or closing bracket at depth zero stops the scan.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"a(b,c),d", "a(b,c)", ",d"}, {"a)b", "a", ")b"},   {"{a,b},c", "{a,b}", ",c"},
        {"(a}", "(a}", ""},           {"a(b", "a(b", ""}, {"", "", ""},
    };
    for (const auto& [in, expr, rest] : cases) {
        // The span is advanced in place, so after the call it shows what remains. It points into
        // the string of the case, which has to outlive it.
        std::span<const char> sp{in.data(), in.size()};
        EXPECT_EQ(Str(script::ConsumeExpr(sp)), expr) << in;
        EXPECT_EQ(Str(sp), rest) << in;
    }
}

TEST(ParsingPrimitives, ConsumeFuncAndConst)
{
    // A match needs the name, an opening bracket right after it, and a closing bracket as the last
    // character. "pkh(A)" fails for "pk" because an h follows the name. On failure the span stays
    // as it was, which lets a caller try the next name.
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {"pk(A)", true, "A"}, {"pk()", true, ""}, {"pkh(A)", false, "pkh(A)"}, {"pk(", false, "pk("},
        {"f(a)(b)", false, "f(a)(b)"},
    };
    for (const auto& [in, ok, rest] : cases) {
        std::span<const char> sp{in.data(), in.size()};
        EXPECT_EQ(script::ConsumeFunc("pk", sp), ok) << in;
        EXPECT_EQ(Str(sp), rest) << in;
    }
    const std::string odd = "f(a)(b)";
    std::span<const char> sp{odd.data(), odd.size()};
    // Only the first and the last bracket are looked at, so "f(a)(b)" yields the unbalanced
    // "a)(b". Balance is left to whoever parses the inside.
    EXPECT_TRUE(script::ConsumeFunc("f", sp));
    EXPECT_EQ(Str(sp), "a)(b");

    const std::string t = "thresh(1";
    std::span<const char> c{t.data(), t.size()};
    // With false as the last argument the prefix is only tested and the span does not move, as the
    // next expectation confirms.
    EXPECT_TRUE(script::ConsumeConst("thresh(", c, false));
    EXPECT_EQ(Str(c), t);
    EXPECT_TRUE(script::ConsumeConst("", c));
    // The constant is one character longer than the text. The match must fail without reading past
    // the end and must leave the span whole for the following call.
    EXPECT_FALSE(script::ConsumeConst("thresh(12", c));
    EXPECT_TRUE(script::ConsumeConst("thresh(", c));
    EXPECT_EQ(Str(c), "1");
}

TEST(ParsingPrimitives, FindNextChar)
{
    // Returns the index of the character, or -1. The search stops at a closing bracket unless that
    // is the character wanted, so a comma beyond the current argument list is not found.
    auto f = [](const std::string& s, char c) { return script::FindNextChar({s.data(), s.size()}, c); };
    EXPECT_EQ(f("12,3)", ','), 2);
    EXPECT_EQ(f("12)", ','), -1);
    EXPECT_EQ(f("1,2", ')'), -1);
    EXPECT_EQ(f(")", ')'), 0);
    EXPECT_EQ(f("", ','), -1);
}

// ---------------------------------------------------------------------------
// Types and script reading

TEST(MiniscriptTypes, LockKindsAndContextDependentProperties)
{
    // Builds the type of a leaf that carries only a number k. In the checks below, a << b means
    // that a has all the properties in b.
    const auto t = [](Fragment f, uint32_t k) {
        return ComputeType(f, ""_mst, ""_mst, ""_mst, {}, k, 0, 0, 0, MiniscriptContext::P2WSH);
    };
    // Bit 22 of a relative lock selects time instead of height. 0x400000 is exactly that bit, and
    // 4194303 is the largest value below it.
    EXPECT_TRUE(t(Fragment::OLDER, 0x400000) << props::rel_time);
    EXPECT_TRUE(t(Fragment::OLDER, 4194303) << props::rel_height);
    // Absolute locks change kind at 500000000: smaller values are block heights, and this value
    // and those above it are timestamps.
    EXPECT_TRUE(t(Fragment::AFTER, 499999999) << props::abs_height);
    EXPECT_TRUE(t(Fragment::AFTER, 500000000) << props::abs_time);

    // The wrapper d: compiles to DUP IF X ENDIF and leaves the duplicated condition on the stack.
    // In tapscript the consensus rules force that condition to be exactly 1, which gives property
    // u. Under P2WSH this is only policy, so the type may not promise it.
    const Type vz = "Vzfmxk"_mst;
    EXPECT_TRUE(ComputeType(Fragment::WRAP_D, vz, ""_mst, ""_mst, {}, 0, 0, 1, 0, MiniscriptContext::TAPSCRIPT) << "u"_mst);
    EXPECT_FALSE(ComputeType(Fragment::WRAP_D, vz, ""_mst, ""_mst, {}, 0, 0, 1, 0, MiniscriptContext::P2WSH) << "u"_mst);

    // thresh(1, ...) may mix lock kinds across children, thresh(2, ...) may not.
    const Type a = "Bdumk"_mst | props::rel_time, b = "Wdumk"_mst | props::rel_height;
    auto th = [&](uint32_t k) {
        return ComputeType(Fragment::THRESH, a, b, ""_mst, {a, b}, k, 0, 2, 0, MiniscriptContext::P2WSH);
    };
    // With k = 1 one child is enough, so a time lock and a height lock never have to hold
    // together. With k = 2 both may be needed in one spend, and a single sequence number cannot
    // express both kinds.
    EXPECT_TRUE(th(1) << props::no_mix);
    EXPECT_FALSE(th(2) << props::no_mix);
    // A first child without d: no type at all, which SanitizeType passes on.
    const Type nod = "Bum"_mst;
    EXPECT_EQ(internal::SanitizeType(
                  ComputeType(Fragment::THRESH, nod, b, ""_mst, {nod, b}, 1, 0, 2, 0, MiniscriptContext::P2WSH)),
              ""_mst);
}

TEST(MiniscriptTypes, ShapeAndConsistencyChecksThrow)
{
    // These shapes are caller errors and not bad user input, so they throw: 21 keys where multi
    // allows 20, multi under tapscript, 1000 keys where multi_a allows 999, and a 20-byte digest
    // for SHA256. The parser has to refuse such input before it computes a type.
    EXPECT_THROW(ComputeType(Fragment::MULTI, ""_mst, ""_mst, ""_mst, {}, 1, 0, 0, 21, MiniscriptContext::P2WSH),
                 NonFatalCheckError);
    EXPECT_THROW(ComputeType(Fragment::MULTI, ""_mst, ""_mst, ""_mst, {}, 1, 0, 0, 2, MiniscriptContext::TAPSCRIPT),
                 NonFatalCheckError);
    EXPECT_THROW(ComputeType(Fragment::MULTI_A, ""_mst, ""_mst, ""_mst, {}, 1, 0, 0, 1000, MiniscriptContext::TAPSCRIPT),
                 NonFatalCheckError);
    EXPECT_THROW(ComputeType(Fragment::SHA256, ""_mst, ""_mst, ""_mst, {}, 0, 20, 0, 0, MiniscriptContext::P2WSH),
                 NonFatalCheckError);
    // A type must have exactly one of B, V, K and W, and this one has two.
    EXPECT_THROW(internal::SanitizeType("KBu"_mst), NonFatalCheckError);
    // K implies both s and u. Here s is missing; the next line adds it and the type passes through
    // unchanged.
    EXPECT_THROW(internal::SanitizeType("Ku"_mst), NonFatalCheckError);
    EXPECT_EQ(internal::SanitizeType("Kus"_mst), "Kus"_mst);
}

TEST(MiniscriptTypes, ScriptLengths)
{
    using internal::ComputeScriptLen;
    const auto w = MiniscriptContext::P2WSH;
    // 16 still fits a one-byte opcode, so with CHECKSEQUENCEVERIFY the script has 2 bytes. 17
    // needs a length byte and a data byte, which makes 3.
    EXPECT_EQ(ComputeScriptLen(Fragment::OLDER, ""_mst, 0, 16, 0, 0, w), 2u);
    EXPECT_EQ(ComputeScriptLen(Fragment::OLDER, ""_mst, 0, 17, 0, 0, w), 3u);
    // 500000000 takes four data bytes: one length byte, four data bytes and the opcode make 6.
    EXPECT_EQ(ComputeScriptLen(Fragment::AFTER, ""_mst, 0, 500000000, 0, 0, w), 6u);
    // Three key pushes of 34 bytes are 102, and the two counts and CHECKMULTISIG add 3.
    EXPECT_EQ(ComputeScriptLen(Fragment::MULTI, ""_mst, 0, 2, 0, 3, w), 105u);
    // Each key costs a 33-byte push and one opcode, 102 for three keys; the threshold and NUMEQUAL
    // add 2.
    EXPECT_EQ(ComputeScriptLen(Fragment::MULTI_A, ""_mst, 0, 1, 0, 3, MiniscriptContext::TAPSCRIPT), 104u);
}

TEST(MiniscriptTypes, DecomposeScriptAndNumbers)
{
    using internal::DecomposeScript;
    using internal::ParseScriptNumber;
    const valtype key = mstest::PushBytes(Ring().Pub('A'));
    // The result is in reverse order, last opcode first, because the decoder works from the end of
    // the script. CHECKSIGVERIFY is split in two, so three entries come from two opcodes, with
    // VERIFY at the front.
    auto d = DecomposeScript(CScript() << key << OP_CHECKSIGVERIFY);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 3u);
    EXPECT_EQ((*d)[0].first, OP_VERIFY);
    EXPECT_EQ((*d)[1].first, OP_CHECKSIG);
    EXPECT_EQ((*d)[2].second, key);
    // CHECKSIG followed by a separate VERIFY is refused, since the merged opcode exists. Accepting
    // both would give one expression two scripts.
    EXPECT_FALSE(DecomposeScript(CScript() << key << OP_CHECKSIG << OP_VERIFY));
    // Five bytes behind OP_PUSHDATA1 could have used a direct push, so the script is not minimal
    // and is refused. The bytes are appended one by one because operator<< would choose the short
    // form itself.
    CScript pushdata1;
    pushdata1 << OP_PUSHDATA1;
    pushdata1.push_back(5);
    for (int i = 0; i < 5; ++i) pushdata1.push_back(1);
    EXPECT_FALSE(DecomposeScript(pushdata1));
    // A one-byte push of the value 5 must be written as OP_5, which is checked a few lines below
    // and decodes to that same single byte.
    CScript direct5;
    direct5.push_back(1);
    direct5.push_back(5);
    EXPECT_FALSE(DecomposeScript(direct5));
    d = DecomposeScript(CScript() << OP_5);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0].second, valtype{5});
    // An empty script is a successful decomposition with no entries, which differs from a refusal.
    // FromScript has to turn it down on its own.
    EXPECT_TRUE(DecomposeScript(CScript()) && DecomposeScript(CScript())->empty());

    EXPECT_FALSE(ParseScriptNumber({OP_PUSHDATA1, valtype{1, 2, 3, 4, 5}}));
    EXPECT_EQ(ParseScriptNumber({OP_16, valtype{16}}), 16);
    // Zero as a number is the empty element, so a single zero byte is not a minimal encoding. OP_0
    // is the accepted form and gives 0.
    EXPECT_FALSE(ParseScriptNumber({static_cast<OpcodeType>(1), valtype{0}}));
    EXPECT_EQ(ParseScriptNumber({OP_0, {}}), 0);
    // An opcode that pushes nothing is not a number, and this must not be confused with the empty
    // data of OP_0.
    EXPECT_FALSE(ParseScriptNumber({OP_CHECKSIG, {}}));
}

// ---------------------------------------------------------------------------
// The fragment table

struct Row {
    // Chooses the context the row is checked under, and with it the key and signature sizes. Most
    // expressions appear once for each value.
    bool tap;
    std::string text;    // canonical text (as printed back)
    std::string asm_;    // expected script
    std::string type;
    // CHECKMULTISIG counts its keys as well, so multi(2,A,B,C) has 1 + 3 = 4.
    int ops;             // -1: no satisfaction
    int stack;           // stack size of a satisfaction, -1 none
    // An upper bound that includes the length byte of each element. A signature counts 73 under
    // P2WSH and 66 under tapscript, so pkh(A) under P2WSH needs 73 + 34 = 107.
    int witness;         // witness bytes of a satisfaction, -1 none
    // For pk(A) this is 35 under P2WSH, from a 34-byte key push and CHECKSIG, and 34 under
    // tapscript, where the key is one byte shorter.
    int size;            // script bytes
    std::string verdict;
};

template <typename Ctx>
void CheckRow(const Row& r)
{
    SCOPED_TRACE((r.tap ? "tap " : "wsh ") + r.text);
    Ctx ctx;
    const std::string text = Subst(r.text);
    auto node = FromString(text, ctx);
    // A fatal assertion, because everything below dereferences the node. It ends only this row,
    // and the loop in the table test goes on with the next one.
    ASSERT_TRUE(node);
    // Printing must give back the input, so rows have to use the canonical shorthand: "pk(A)"
    // matches, while "c:pk_k(A)" would parse to the same tree but print differently.
    EXPECT_EQ(node->ToString(ctx), text);
    const CScript script = node->ToScript(ctx);
    // Compared as hex so that a mismatch prints readable scripts. Assemble does not use the
    // miniscript code, which makes it an independent source for the expected bytes.
    EXPECT_EQ(HexStr(script), HexStr(Assemble(r.asm_, ctx)));
    // ScriptSize is calculated from the tree, so it is checked both against the serialised script
    // and, further down, against the number in the row.
    EXPECT_EQ(node->ScriptSize(), script.size());
    EXPECT_EQ(TypeString(node->GetType()), r.type);
    EXPECT_EQ(node->GetOps() ? static_cast<int>(*node->GetOps()) : -1, r.ops);
    EXPECT_EQ(node->GetStackSize() ? static_cast<int>(*node->GetStackSize()) : -1, r.stack);
    EXPECT_EQ(node->GetWitnessSize() ? static_cast<int>(*node->GetWitnessSize()) : -1, r.witness);
    EXPECT_EQ(static_cast<int>(node->ScriptSize()), r.size);
    EXPECT_EQ(Verdict(*node), r.verdict);
    const auto opt = [](std::optional<uint32_t> v) { return v ? static_cast<int>(*v) : -1; };
    // Prints the actual values in the syntax of the table, ready to compare or copy. The failure
    // state belongs to the whole test and not to this row, so after one mismatch the later rows
    // print theirs too; look for the first one.
    if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "actual: {" << r.tap << ", \"" << r.text << "\", \"" << r.asm_ << "\", \""
                      << TypeString(node->GetType()) << "\", " << opt(node->GetOps()) << ", "
                      << opt(node->GetStackSize()) << ", " << opt(node->GetWitnessSize()) << ", "
                      << node->ScriptSize() << ", \"" << Verdict(*node) << "\"},";
    }
    // Only valid top-level (B) expressions decode.
    if (r.verdict == "invalid" || r.verdict == "not B") {
        // The parser still returns a node for these, so their text and sizes could be checked
        // above. The decoder is stricter and requires a valid B expression.
        EXPECT_FALSE(FromScript(script, ctx));
        return;
    }
    // Script -> tree -> text gives the same tree and text back.
    auto decoded = FromScript(script, ctx);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == *node);
    EXPECT_EQ(decoded->ToString(ctx), text);
    EXPECT_EQ(decoded->ToScript(ctx), script);
    // A repeated key does not stop decoding. The flag has to survive the round trip so that the
    // decoded tree is judged as insane as the parsed one.
    EXPECT_EQ(decoded->HasDuplicateKeys(), node->HasDuplicateKeys());
}

// clang-format off
const std::vector<Row> kRows = {
    // P2WSH
    {false, "0", "0", "Bzduesmxk", -1, -1, -1, 1, "sane"},
    {false, "1", "1", "Bzufmxk", 0, 0, 0, 1, "no signature"},
    {false, "pk(A)", "<A> CHECKSIG", "Bonduesmk", 1, 1, 73, 35, "sane"},
    {false, "pkh(A)", "DUP HASH160 <hA> EQUALVERIFY CHECKSIG", "Bnduesmk", 4, 2, 107, 25, "sane"},
    {false, "older(144)", "144 CHECKSEQUENCEVERIFY", "Bzfmxhk", 1, 0, 0, 4, "no signature"},
    {false, "after(500000000)", "500000000 CHECKLOCKTIMEVERIFY", "Bzfmxik", 1, 0, 0, 6, "no signature"},
    {false, "sha256(H32)", "SIZE 32 EQUALVERIFY SHA256 <H32> EQUAL", "Bondumk", 4, 1, 33, 39, "no signature"},
    {false, "hash256(H32)", "SIZE 32 EQUALVERIFY HASH256 <H32> EQUAL", "Bondumk", 4, 1, 33, 39, "no signature"},
    {false, "ripemd160(H20)", "SIZE 32 EQUALVERIFY RIPEMD160 <H20> EQUAL", "Bondumk", 4, 1, 33, 27, "no signature"},
    {false, "hash160(H20)", "SIZE 32 EQUALVERIFY HASH160 <H20> EQUAL", "Bondumk", 4, 1, 33, 27, "no signature"},
    {false, "and_v(v:pk(A),after(100))", "<A> CHECKSIGVERIFY 100 CHECKLOCKTIMEVERIFY", "Bonfsmxjk", 2, 1, 73, 38, "sane"},
    {false, "and_b(pk(A),a:pk(B))", "<A> CHECKSIG TOALTSTACK <B> CHECKSIG FROMALTSTACK BOOLAND", "Bnduesmxk", 5, 2, 146, 73, "sane"},
    {false, "and_b(pk(A),s:pk(B))", "<A> CHECKSIG SWAP <B> CHECKSIG BOOLAND", "Bnduesmxk", 4, 2, 146, 72, "sane"},
    {false, "or_b(pk(A),s:pk(B))", "<A> CHECKSIG SWAP <B> CHECKSIG BOOLOR", "Bduesmxk", 4, 2, 74, 72, "sane"},
    {false, "t:or_c(pk(A),v:pk(B))", "<A> CHECKSIG NOTIF <B> CHECKSIGVERIFY ENDIF 1", "Bufsmxk", 4, 2, 74, 73, "sane"},
    {false, "or_d(pk(A),pk(B))", "<A> CHECKSIG IFDUP NOTIF <B> CHECKSIG ENDIF", "Bduesmxk", 5, 2, 74, 73, "sane"},
    {false, "or_i(pk(A),pk(B))", "IF <A> CHECKSIG ELSE <B> CHECKSIG ENDIF", "Bdusmxk", 5, 2, 75, 73, "sane"},
    {false, "andor(pk(A),pk(B),pk(C))", "<A> CHECKSIG NOTIF <C> CHECKSIG ELSE <B> CHECKSIG ENDIF", "Bduesmxk", 6, 2, 146, 108, "sane"},
    {false, "and_n(pk(A),older(144))", "<A> CHECKSIG NOTIF 0 ELSE 144 CHECKSEQUENCEVERIFY ENDIF", "Bodesmxhk", 5, 1, 73, 43, "sane"},
    {false, "thresh(2,pk(A),s:pk(B),sln:older(144))", "<A> CHECKSIG SWAP <B> CHECKSIG ADD SWAP IF 0 ELSE 144 CHECKSEQUENCEVERIFY 0NOTEQUAL ENDIF ADD 2 EQUAL", "Bdusmhk", 12, 3, 148, 85, "sane"},
    {false, "thresh(2,pk(A),s:pk(B),sdv:older(144))", "<A> CHECKSIG SWAP <B> CHECKSIG ADD SWAP DUP IF 144 CHECKSEQUENCEVERIFY VERIFY ENDIF ADD 2 EQUAL", "", 12, 2, 147, 84, "invalid"},
    {false, "multi(2,A,B,C)", "2 <A> <B> <C> 3 CHECKMULTISIG", "Bnduesmk", 4, 3, 147, 105, "sane"},
    {false, "j:and_v(v:pk(A),pk(B))", "SIZE 0NOTEQUAL IF <A> CHECKSIGVERIFY <B> CHECKSIG ENDIF", "Bnduesmxk", 6, 2, 146, 74, "sane"},
    {false, "n:pk(A)", "<A> CHECKSIG 0NOTEQUAL", "Bonduesmxk", 2, 1, 73, 36, "sane"},
    {false, "tv:pk(A)", "<A> CHECKSIGVERIFY 1", "Bonufsmxk", 1, 1, 73, 36, "sane"},
    {false, "l:pk(A)", "IF 0 ELSE <A> CHECKSIG ENDIF", "Bdusmxk", 4, 2, 74, 39, "sane"},
    {false, "u:pk(A)", "IF <A> CHECKSIG ELSE 0 ENDIF", "Bdusmxk", 4, 2, 75, 39, "sane"},
    {false, "and_v(v:pk(A),or_i(older(1),older(2)))", "<A> CHECKSIGVERIFY IF 1 CHECKSEQUENCEVERIFY ELSE 2 CHECKSEQUENCEVERIFY ENDIF", "Bnfsxhk", 6, 2, 75, 42, "malleable"},
    {false, "and_v(and_v(v:pk(A),v:after(100)),after(500000000))", "<A> CHECKSIGVERIFY 100 CHECKLOCKTIMEVERIFY VERIFY 500000000 CHECKLOCKTIMEVERIFY", "Bonfsmxij", 4, 1, 73, 45, "timelock mix"},
    {false, "or_b(pk(A),s:pk(A))", "<A> CHECKSIG SWAP <A> CHECKSIG BOOLOR", "Bduesmxk", 4, 2, 74, 72, "duplicate key"},
    {false, "v:pk(A)", "<A> CHECKSIGVERIFY", "Vonfsmxk", 1, 1, 73, 35, "not B"},
    // Tapscript
    {true, "pk(A)", "<A> CHECKSIG", "Bonduesmk", 1, 1, 66, 34, "sane"},
    {true, "pkh(A)", "DUP HASH160 <hA> EQUALVERIFY CHECKSIG", "Bnduesmk", 4, 2, 99, 25, "sane"},
    {true, "multi_a(1,A,B,C)", "<A> CHECKSIG <B> CHECKSIGADD <C> CHECKSIGADD 1 NUMEQUAL", "Bduesmk", 4, 3, 68, 104, "sane"},
    {true, "and_v(v:pk(A),after(100))", "<A> CHECKSIGVERIFY 100 CHECKLOCKTIMEVERIFY", "Bonfsmxjk", 2, 1, 66, 37, "sane"},
    {true, "or_d(pk(A),and_v(v:pk(B),older(144)))", "<A> CHECKSIG IFDUP NOTIF <B> CHECKSIGVERIFY 144 CHECKSEQUENCEVERIFY ENDIF", "Bfsmxhk", 6, 2, 67, 75, "sane"},
    {true, "thresh(2,pk(A),s:pk(B),sdv:older(144))", "<A> CHECKSIG SWAP <B> CHECKSIG ADD SWAP DUP IF 144 CHECKSEQUENCEVERIFY VERIFY ENDIF ADD 2 EQUAL", "Bdusmhk", 12, 3, 133, 82, "sane"},
    {true, "or_i(and_v(v:pk(A),pk(B)),pk(C))", "IF <A> CHECKSIGVERIFY <B> CHECKSIG ELSE <C> CHECKSIG ENDIF", "Bduesmxk", 6, 3, 134, 105, "sane"},
    {true, "and_b(pk(A),a:pk(B))", "<A> CHECKSIG TOALTSTACK <B> CHECKSIG FROMALTSTACK BOOLAND", "Bnduesmxk", 5, 2, 132, 71, "sane"},
    {true, "j:and_v(v:pk(A),pk(B))", "SIZE 0NOTEQUAL IF <A> CHECKSIGVERIFY <B> CHECKSIG ENDIF", "Bnduesmxk", 6, 2, 132, 72, "sane"},
    {true, "sha256(H32)", "SIZE 32 EQUALVERIFY SHA256 <H32> EQUAL", "Bondumk", 4, 1, 33, 39, "no signature"},
    {true, "dv:older(1)", "DUP IF 1 CHECKSEQUENCEVERIFY VERIFY ENDIF", "Bonduemxhk", 5, 1, 2, 6, "no signature"},
    {true, "0", "0", "Bzduesmxk", -1, -1, -1, 1, "sane"},
    {true, "1", "1", "Bzufmxk", 0, 0, 0, 1, "no signature"},
    {true, "older(144)", "144 CHECKSEQUENCEVERIFY", "Bzfmxhk", 1, 0, 0, 4, "no signature"},
    {true, "after(500000000)", "500000000 CHECKLOCKTIMEVERIFY", "Bzfmxik", 1, 0, 0, 6, "no signature"},
    {true, "hash256(H32)", "SIZE 32 EQUALVERIFY HASH256 <H32> EQUAL", "Bondumk", 4, 1, 33, 39, "no signature"},
    {true, "ripemd160(H20)", "SIZE 32 EQUALVERIFY RIPEMD160 <H20> EQUAL", "Bondumk", 4, 1, 33, 27, "no signature"},
    {true, "hash160(H20)", "SIZE 32 EQUALVERIFY HASH160 <H20> EQUAL", "Bondumk", 4, 1, 33, 27, "no signature"},
    {true, "and_b(pk(A),s:pk(B))", "<A> CHECKSIG SWAP <B> CHECKSIG BOOLAND", "Bnduesmxk", 4, 2, 132, 70, "sane"},
    {true, "or_b(pk(A),s:pk(B))", "<A> CHECKSIG SWAP <B> CHECKSIG BOOLOR", "Bduesmxk", 4, 2, 67, 70, "sane"},
    {true, "t:or_c(pk(A),v:pk(B))", "<A> CHECKSIG NOTIF <B> CHECKSIGVERIFY ENDIF 1", "Bufsmxk", 4, 2, 67, 71, "sane"},
    {true, "or_d(pk(A),pk(B))", "<A> CHECKSIG IFDUP NOTIF <B> CHECKSIG ENDIF", "Bduesmxk", 5, 2, 67, 71, "sane"},
    {true, "or_i(pk(A),pk(B))", "IF <A> CHECKSIG ELSE <B> CHECKSIG ENDIF", "Bdusmxk", 5, 2, 68, 71, "sane"},
    {true, "andor(pk(A),pk(B),pk(C))", "<A> CHECKSIG NOTIF <C> CHECKSIG ELSE <B> CHECKSIG ENDIF", "Bduesmxk", 6, 2, 132, 105, "sane"},
    {true, "and_n(pk(A),older(144))", "<A> CHECKSIG NOTIF 0 ELSE 144 CHECKSEQUENCEVERIFY ENDIF", "Bodesmxhk", 5, 1, 66, 42, "sane"},
    {true, "thresh(2,pk(A),s:pk(B),sln:older(144))", "<A> CHECKSIG SWAP <B> CHECKSIG ADD SWAP IF 0 ELSE 144 CHECKSEQUENCEVERIFY 0NOTEQUAL ENDIF ADD 2 EQUAL", "Bdusmhk", 12, 3, 134, 83, "sane"},
    {true, "n:pk(A)", "<A> CHECKSIG 0NOTEQUAL", "Bonduesmxk", 2, 1, 66, 35, "sane"},
    {true, "tv:pk(A)", "<A> CHECKSIGVERIFY 1", "Bonufsmxk", 1, 1, 66, 35, "sane"},
    {true, "l:pk(A)", "IF 0 ELSE <A> CHECKSIG ENDIF", "Bdusmxk", 4, 2, 67, 38, "sane"},
    {true, "u:pk(A)", "IF <A> CHECKSIG ELSE 0 ENDIF", "Bdusmxk", 4, 2, 68, 38, "sane"},
    {true, "and_v(v:pk(A),or_i(older(1),older(2)))", "<A> CHECKSIGVERIFY IF 1 CHECKSEQUENCEVERIFY ELSE 2 CHECKSEQUENCEVERIFY ENDIF", "Bnfsxhk", 6, 2, 68, 41, "malleable"},
    {true, "and_v(and_v(v:pk(A),v:after(100)),after(500000000))", "<A> CHECKSIGVERIFY 100 CHECKLOCKTIMEVERIFY VERIFY 500000000 CHECKLOCKTIMEVERIFY", "Bonfsmxij", 4, 1, 66, 44, "timelock mix"},
    {true, "or_b(pk(A),s:pk(A))", "<A> CHECKSIG SWAP <A> CHECKSIG BOOLOR", "Bduesmxk", 4, 2, 67, 70, "duplicate key"},
    {true, "v:pk(A)", "<A> CHECKSIGVERIFY", "Vonfsmxk", 1, 1, 66, 34, "not B"},
};
// clang-format on

TEST(MiniscriptTable, EveryFragmentAndWrapper)
{
    // All rows run inside one test, and the trace set in CheckRow tells which row and context an
    // error belongs to.
    for (const Row& r : kRows) {
        if (r.tap) {
            CheckRow<TapCtx>(r);
        } else {
            CheckRow<WshCtx>(r);
        }
    }
}

TEST(MiniscriptTable, ContextOnlyFragments)
{
    const WshCtx wsh;
    const TapCtx tap;
    // multi compiles to CHECKMULTISIG, which tapscript disables, and multi_a to CHECKSIGADD, which
    // exists only in tapscript. The parser therefore refuses each in the other context instead of
    // building a script that cannot be spent.
    EXPECT_FALSE(FromString("multi_a(1,A,B)", wsh));
    EXPECT_FALSE(FromString("multi(1,A,B)", tap));
    EXPECT_TRUE(FromString("multi(1,A,B)", wsh));
    EXPECT_TRUE(FromString("multi_a(1,A,B)", tap));
    // The same expression under both contexts differs only in key and
    // signature sizes.
    const auto w = FromString("pk(A)", wsh);
    const auto t = FromString("pk(A)", tap);
    EXPECT_EQ(w->GetWitnessSizeRecord().satisfaction.value, 73u);
    EXPECT_EQ(t->GetWitnessSizeRecord().satisfaction.value, 66u);
    // Dissatisfying pk takes an empty signature, which costs just its length byte.
    EXPECT_EQ(w->GetWitnessSizeRecord().dissatisfaction.value, 1u);
}

TEST(MiniscriptParse, ShorthandsAndRefusals)
{
    const WshCtx ctx;
    // Compares trees and not text, so two spellings that print alike are also shown to have the
    // same structure. A failed assertion in here leaves only the lambda and lets the rest of the
    // test run.
    auto same = [&](const std::string& a, const std::string& b) {
        auto na = FromString(a, ctx), nb = FromString(b, ctx);
        ASSERT_TRUE(na && nb) << a << " / " << b;
        EXPECT_TRUE(*na == *nb) << a << " / " << b;
    };
    // l: puts the 0 into the first branch of or_i and u: into the second. The scripts have the
    // same length but need opposite selectors, which is why u: costs one witness byte more.
    same("l:pk(A)", "or_i(0,pk(A))");
    same("u:pk(A)", "or_i(pk(A),0)");
    same("tv:pk(A)", "and_v(v:pk(A),1)");
    same("and_n(pk(A),older(1))", "andor(pk(A),older(1),0)");
    same("pk(A)", "c:pk_k(A)");
    same("pkh(A)", "c:pk_h(A)");
    // Wrapper letters apply from right to left, so v: is inside and s: outside. The combination is
    // badly typed, as s: needs a B child, but the parser still returns the tree and leaves the
    // type to the validity checks.
    const auto sv = FromString("and_b(pk(A),sv:pk(B))", ctx);
    ASSERT_TRUE(sv);
    EXPECT_EQ(sv->subs[1].fragment, Fragment::WRAP_S);
    EXPECT_EQ(sv->subs[1].subs[0].fragment, Fragment::WRAP_V);

    // Most of these sit just outside a limit. Locks must lie between 1 and 2147483647, and
    // thresholds between 1 and the number of children. Dropping two hex digits leaves a 31-byte
    // hash, and dropping one leaves an odd count that is not hex at all. Text after a complete
    // expression is refused too, even a lone comma.
    for (const std::string& bad : std::vector<std::string>{
             "vv:pk(A)", "after(0)", "after(2147483648)", "older(0)", "thresh(0,pk(A))", "thresh(3,pk(A),s:pk(B))",
             "sha256(" + H32.substr(2) + ")", "sha256(" + H32.substr(1) + ")", "pk(A)x", "pk(A),", "pk(Q!)",
             "x:pk(A)", "and_v(v:pk(A))", "multi(0,A)", "multi(2,A)", "", "pk(A", "thresh(1)",
         }) {
        EXPECT_FALSE(FromString(bad, ctx)) << bad;
    }
    EXPECT_TRUE(FromString("after(1)", ctx));
    EXPECT_TRUE(FromString("after(2147483647)", ctx));
    // Builds a multi with the keys A to U, one more than the 20 allowed. The parser must return
    // nothing here, because computing a type for 21 keys throws.
    std::string multi21 = "multi(1";
    for (int i = 0; i < 21; ++i) multi21 += std::string(",") + static_cast<char>('A' + i);
    EXPECT_FALSE(FromString(multi21 + ")", ctx));
    // Keys given as hex parse to the same key.
    same("pk(" + HexStr(mstest::PushBytes(Ring().Pub('B'))) + ")", "pk(B)");
}

// ---------------------------------------------------------------------------
// Resource limits and decoder refusals at their boundaries

// n copies of X joined by and_v: and_v(X,and_v(X,...)).
std::string Chain(const std::string& x, int n, const std::string& last)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += "and_v(" + x + ",";
    // The last expression goes innermost and is followed by one closing bracket for each step:
    // Chain("X", 2, "L") gives "and_v(X,and_v(X,L))". With n = 0 the result is just the last
    // expression.
    s += last;
    s += std::string(n, ')');
    return s;
}

TEST(MiniscriptLimits, ScriptSizeBoundary)
{
    const WshCtx ctx;
    // Scripts of an exact size: n v:older(16) steps of 3 bytes joined by
    // and_v, ended by a lock of 2, 3 or 4 bytes.
    auto sized = [&](size_t target) -> std::string {
        // The three endings leave different remainders modulo 3, so one of them fits any target
        // large enough. For 3600 it is older(17), as 3600 - 3 = 3 * 1199; for 3601 it is
        // older(128), as 3601 - 4 = 3 * 1199.
        for (const auto& [last, len] : {std::pair{"older(16)", 2}, {"older(17)", 3}, {"older(128)", 4}}) {
            if ((target - len) % 3 == 0) return Chain("v:older(16)", static_cast<int>((target - len) / 3), last);
        }
        return {};
    };
    auto n3600 = FromString(sized(3600), ctx);
    ASSERT_TRUE(n3600);
    EXPECT_EQ(n3600->ScriptSize(), 3600u);
    // This tree needs 2 * 1199 + 1 = 2399 ops, far above the limit of 201, and is still valid:
    // IsValid looks at type and size, while the ops limit belongs to ValidSatisfactions.
    EXPECT_TRUE(n3600->IsValid());
    EXPECT_TRUE(FromScript(n3600->ToScript(ctx), ctx));
    // One byte more: the parser's running size refuses it, and a script of
    // that length is refused before decoding.
    EXPECT_FALSE(FromString(sized(3601), ctx));
    const TapCtx tctx;
    // The P2WSH parser refuses this size, so the script is built under tapscript. The lock
    // fragments contain no keys and compile to the same bytes in both contexts, so the refusal
    // below is due to the length alone.
    auto n3601 = FromString(sized(3601), tctx);
    ASSERT_TRUE(n3601);
    const CScript s3601 = n3601->ToScript(tctx);
    ASSERT_EQ(s3601.size(), 3601u);
    EXPECT_FALSE(FromScript(s3601, ctx));
    EXPECT_EQ(MaxScriptSize(MiniscriptContext::TAPSCRIPT), 329482u);
    // Tapscript: a 329482-byte leaf decodes, 329483 does not.
    auto t_max = FromString(sized(329482), tctx);
    ASSERT_TRUE(t_max);
    const CScript smax = t_max->ToScript(tctx);
    EXPECT_TRUE(FromScript(smax, tctx));
    EXPECT_FALSE(FromString(sized(329483), tctx));
    // One byte more, built node by node since the parser stops at the limit.
    Node<XOnlyPubKey> big{MiniscriptContext::TAPSCRIPT, Fragment::OLDER, 16};
    // The loop runs 109827 times and adds 3 bytes each time. With the 2 bytes of the starting
    // older(16), the script has 329481 + 2 = 329483 bytes, one above the limit. AND_V itself adds
    // no byte.
    for (int i = 0; i < (329483 - 2) / 3; ++i) {
        std::vector<Node<XOnlyPubKey>> v;
        v.emplace_back(MiniscriptContext::TAPSCRIPT, Fragment::OLDER, 16);
        std::vector<Node<XOnlyPubKey>> w;
        w.emplace_back(MiniscriptContext::TAPSCRIPT, Fragment::WRAP_V, std::move(v));
        // The tree built so far becomes the second child. It is moved, since copying would repeat
        // the whole chain in each round, and big is given a new value right after.
        w.push_back(std::move(big));
        big = Node<XOnlyPubKey>{MiniscriptContext::TAPSCRIPT, Fragment::AND_V, std::move(w)};
    }
    ASSERT_EQ(big.ScriptSize(), 329483u);
    // The node constructor does not enforce the size, so the oversized tree exists and can be
    // serialised. IsValid and the decoder have to catch it separately.
    EXPECT_FALSE(big.IsValid());
    EXPECT_FALSE(FromScript(big.ToScript(tctx), tctx));
}

TEST(MiniscriptLimits, OpsAndStackBoundaries)
{
    const WshCtx ctx;
    // Each v:pk(X) costs one op and one stack element; pk(Z) at the end
    // costs one op and one element too. Keys repeat, which only the sanity
    // check cares about.
    auto chain = [](int n) {
        std::string s;
        // The letters cycle through A to Y, and Z is kept for the final pk. The repeated keys make
        // the tree insane, so the checks below look at individual limits and not at IsSane.
        for (int i = 0; i < n; ++i) s += "and_v(v:pk(" + std::string(1, static_cast<char>('A' + i % 25)) + "),";
        s += "pk(Z)";
        return s + std::string(n, ')');
    };
    // Ops: v:older(16) costs two ops (CSV, VERIFY) in three bytes; a final
    // pk(A) adds one and n:pk(A) two.
    auto n201 = FromString(Chain("v:older(16)", 100, "pk(A)"), ctx);
    ASSERT_TRUE(n201);
    // 100 steps of two ops and one CHECKSIG give 201, the highest count allowed. The n: in the
    // next tree adds 0NOTEQUAL and makes it 202.
    EXPECT_EQ(n201->GetOps(), 201u);
    EXPECT_TRUE(n201->CheckOpsLimit());
    EXPECT_TRUE(n201->ValidSatisfactions());
    auto n202 = FromString(Chain("v:older(16)", 100, "n:pk(A)"), ctx);
    ASSERT_TRUE(n202);
    EXPECT_EQ(n202->GetOps(), 202u);
    EXPECT_FALSE(n202->CheckOpsLimit());
    EXPECT_FALSE(n202->ValidSatisfactions());
    EXPECT_FALSE(n202->IsSane());
    const TapCtx tap_ops;
    // The same expression passes under tapscript, which has no ops limit.
    EXPECT_TRUE(FromString(Chain("v:older(16)", 100, "n:pk(A)"), tap_ops)->CheckOpsLimit());
    // Stack: 99 steps + the final pk: 100 elements pass, 101 fail.
    auto s100 = FromString(chain(99), ctx);
    EXPECT_EQ(s100->GetStackSize(), 100u);
    EXPECT_TRUE(s100->CheckStackSize());
    auto s101 = FromString(chain(100), ctx);
    EXPECT_EQ(s101->GetStackSize(), 101u);
    EXPECT_FALSE(s101->CheckStackSize());
    // Tapscript: no ops limit; the execution stack limit of 1000.
    const TapCtx tctx;
    auto t999 = FromString(chain(998), tctx);
    ASSERT_TRUE(t999);
    EXPECT_TRUE(t999->CheckOpsLimit());
    // The 999 signatures lie on the stack when the first key is pushed on top, so the peak during
    // execution is 1000. One more step raises it to 1001.
    EXPECT_EQ(t999->GetExecStackSize(), 1000u);
    EXPECT_TRUE(t999->CheckStackSize());
    auto t1000 = FromString(chain(999), tctx);
    EXPECT_EQ(t1000->GetExecStackSize(), 1001u);
    EXPECT_FALSE(t1000->CheckStackSize());
    // An and_v whose second child is 0 has no satisfaction: it passes the
    // limits and is not satisfiable.
    auto unsat = FromString("and_v(v:pk(A),0)", ctx);
    ASSERT_TRUE(unsat);
    EXPECT_TRUE(unsat->IsNotSatisfiable());
    EXPECT_TRUE(unsat->ValidSatisfactions());
    // Without a satisfaction there is no op count to report, so the optional is empty. That is why
    // the limit checks above pass: there is nothing that could exceed them.
    EXPECT_FALSE(unsat->GetOps());
}

TEST(MiniscriptLimits, SpecRecordsOfSmallFragments)
{
    const WshCtx ctx;
    const TapCtx tctx;
    auto pkk = FromString("pk_k(A)", ctx);
    // netdiff is how many more elements the stack holds before the fragment than after it, and
    // exec is how far the peak lies above the final height. pk_k takes nothing and pushes a key,
    // which gives -1 and 0.
    EXPECT_EQ(pkk->GetStackSizeRecord().satisfaction.netdiff, -1);
    EXPECT_EQ(pkk->GetStackSizeRecord().satisfaction.exec, 0);
    EXPECT_EQ(pkk->GetOpsRecord().count, 0u);
    auto cpk = FromString("pk(A)", ctx);
    EXPECT_EQ(cpk->GetStackSizeRecord().satisfaction.netdiff, 0);
    // The signature and the pushed key make two elements at the peak and leave one result, so the
    // difference is 1.
    EXPECT_EQ(cpk->GetStackSizeRecord().satisfaction.exec, 1);
    auto multi = FromString("multi(2,A,B,C)", ctx);
    // multi(2,A,B,C) starts with the dummy and two signatures and ends with one result: 3 - 1 = 2.
    // At the peak the two counts and three keys lie on top, 8 elements in all, and 8 - 1 = 7.
    EXPECT_EQ(multi->GetStackSizeRecord().satisfaction.netdiff, 2);
    EXPECT_EQ(multi->GetStackSizeRecord().satisfaction.exec, 7);
    // A dissatisfaction is the dummy and two empty signatures, one length byte each.
    EXPECT_EQ(multi->GetWitnessSizeRecord().dissatisfaction.value, 3u);
    auto ma = FromString("multi_a(1,A,B,C)", tctx);
    // One element for each of the three keys, signature or empty, and the first key pushed on top
    // of them.
    EXPECT_EQ(ma->GetExecStackSize(), 4u);
    EXPECT_EQ(ma->GetWitnessSizeRecord().dissatisfaction.value, 3u);
    // or_i's satisfaction witness: the larger of X's + 2 and Y's + 1.
    auto oi = FromString("or_i(pk(A),multi(2,B,C))", ctx);
    // multi(2,B,C) needs 2 * 73 bytes and one for the dummy, 147 in all. As the second branch it
    // is chosen by an empty selector of 1 byte. As the first branch, below, the selector is a 1
    // with its length byte, 2 bytes.
    EXPECT_EQ(oi->GetWitnessSize(), 147u + 1u);
    auto oi2 = FromString("or_i(multi(2,B,C),pk(A))", ctx);
    EXPECT_EQ(oi2->GetWitnessSize(), 147u + 2u);
}

// Raw scripts the decoder must refuse, and the edges it must accept.
TEST(MiniscriptDecode, RefusalsAtTheirBoundaries)
{
    const WshCtx wctx;
    const TapCtx tctx;
    const valtype ka = mstest::PushBytes(Ring().Pub('A'));
    const valtype xa = mstest::PushBytes(Ring().XOnly('A'));
    // Makes as many distinct keys as needed, since the ring has only 26. The index is spread over
    // the last two bytes: i = 255 gives 0 and 0 there, and the fixed 1 at index 29 keeps the
    // secret from being zero.
    auto keys = [](int n, bool tap) {
        std::vector<valtype> out;
        for (int i = 0; i < n; ++i) {
            CKey k;
            unsigned char secret[32] = {};
            secret[29] = 1;
            secret[30] = static_cast<unsigned char>(i >> 8);
            secret[31] = static_cast<unsigned char>(i + 1);
            k.Set(std::span<const unsigned char>{secret, 32}, true);
            out.push_back(tap ? mstest::PushBytes(XOnlyPubKey(k.GetPubKey())) : mstest::PushBytes(k.GetPubKey()));
        }
        return out;
    };

    EXPECT_FALSE(FromScript(CScript(), wctx));
    EXPECT_FALSE(FromScript(CScript() << ka, wctx)); // pk_k alone is K, not B
    EXPECT_TRUE(FromScript(CScript() << ka << OP_CHECKSIG, wctx));
    // A key push of the other context's length is not a key: 32 bytes fail under P2WSH and 33
    // bytes fail under tapscript.
    EXPECT_FALSE(FromScript(CScript() << xa << OP_CHECKSIG, wctx));
    EXPECT_FALSE(FromScript(CScript() << ka << OP_CHECKSIG, tctx));
    EXPECT_TRUE(FromScript(CScript() << xa << OP_CHECKSIG, tctx));
    // A 65-byte (uncompressed) key push is never a key.
    const valtype k65(65, 0x04);
    EXPECT_FALSE(FromScript(CScript() << k65 << OP_CHECKSIG, wctx));
    // A leading SWAP makes this s:pk(A), a W expression, which is only usable as an argument of
    // another fragment.
    EXPECT_FALSE(FromScript(CScript() << OP_SWAP << ka << OP_CHECKSIG, wctx));
    // Two expressions in a row are read as and_v, and its first part must be of type V. The number
    // 1 is of type B and leaves an element behind, so the script is refused.
    EXPECT_FALSE(FromScript(CScript() << OP_1 << ka << OP_CHECKSIG, wctx));
    // v:pk alone covers the whole script but is not B.
    EXPECT_FALSE(FromScript(CScript() << ka << OP_CHECKSIGVERIFY, wctx));

    // Lock values: 0 refused, 2^31-1 accepted, 2^31 is not a 4-byte number.
    auto lock = [&](int64_t v) {
        // The number is turned into bytes by CScriptNum and pushed as data, so the push opcode
        // does not depend on its size. 2147483648 needs a fifth byte to keep its sign bit clear,
        // and this puts it outside the accepted range.
        return FromScript(CScript() << ka << OP_CHECKSIGVERIFY << CScriptNum(v).getvch() << OP_CHECKSEQUENCEVERIFY, wctx);
    };
    EXPECT_FALSE(FromScript(CScript() << ka << OP_CHECKSIGVERIFY << OP_0 << OP_CHECKSEQUENCEVERIFY, wctx));
    EXPECT_FALSE(FromScript(CScript() << ka << OP_CHECKSIGVERIFY << OP_0 << OP_CHECKLOCKTIMEVERIFY, wctx));
    EXPECT_TRUE(lock(2147483647));
    EXPECT_FALSE(lock(2147483648LL));

    auto multi = [&](int k, int n, bool tap_keys) {
        // Generated keys are used because 21 of them must differ from one another and no limit on
        // the ring should interfere.
        const auto ks = keys(n, tap_keys);
        CScript s;
        s.PushInt64(k);
        for (const auto& key : ks) s << key;
        s.PushInt64(n);
        s << OP_CHECKMULTISIG;
        return s;
    };
    EXPECT_TRUE(FromScript(multi(1, 20, false), wctx));
    // From here on each line breaks one rule of multi: more than 20 keys, a threshold of zero, a
    // threshold above the key count, and use under tapscript.
    EXPECT_FALSE(FromScript(multi(1, 21, false), wctx));
    EXPECT_FALSE(FromScript(multi(0, 3, false), wctx));
    EXPECT_FALSE(FromScript(multi(4, 3, false), wctx));
    EXPECT_FALSE(FromScript(multi(1, 3, false), tctx));

    auto multi_a = [&](int k, int n, bool first_checksig = true) {
        const auto ks = keys(n, true);
        CScript s;
        // The first key uses CHECKSIG, which starts the count, and the later ones use CHECKSIGADD,
        // which adds to it. With first_checksig false the first CHECKSIGADD has no count to add
        // to, and the decoder must not take this for a multi_a.
        for (int i = 0; i < n; ++i) s << ks[i] << ((i == 0 && first_checksig) ? OP_CHECKSIG : OP_CHECKSIGADD);
        s.PushInt64(k);
        s << OP_NUMEQUAL;
        return s;
    };
    EXPECT_TRUE(FromScript(multi_a(1, 999), tctx));
    // 999 keys is the largest multi_a. Here the number of keys is what fails, as the script is
    // well below the tapscript size limit.
    EXPECT_FALSE(FromScript(multi_a(1, 1000), tctx));
    EXPECT_FALSE(FromScript(multi_a(4, 3), tctx));
    EXPECT_FALSE(FromScript(multi_a(1, 3, false), tctx));
    EXPECT_FALSE(FromScript(multi_a(1, 3), wctx));

    // The same key twice decodes; the duplicate flag says so.
    CScript dup = BuildScript(1, ka, ka, 2, OP_CHECKMULTISIG);
    auto d = FromScript(dup, wctx);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->HasDuplicateKeys(), true);
    // Decoding accepts the repeated key, and only the sanity check turns it down. Callers that
    // need distinct keys must therefore ask for IsSane.
    EXPECT_FALSE(d->IsSane());

    // A thresh of 0 and one above its sub-expression count.
    const CScript t0 = BuildScript(ka, OP_CHECKSIG, 0, OP_EQUAL);
    // The script reads as thresh(0,pk(A)), which would be satisfied without any signature. The
    // last case shows that the same shape with 1 is fine.
    EXPECT_FALSE(FromScript(t0, wctx));
    const CScript t2 = BuildScript(ka, OP_CHECKSIG, 2, OP_EQUAL);
    EXPECT_FALSE(FromScript(t2, wctx));
    EXPECT_TRUE(FromScript(BuildScript(ka, OP_CHECKSIG, 1, OP_EQUAL), wctx));
}

TEST(MiniscriptDecode, ThresholdWorkBound)
{
    // thresh(1, pk(K0), s:pk(K1), ...): the decoder refuses a tree whose
    // thresh widths pass the work bound, and so does the satisfier.
    const TapCtx tctx;
    auto thresh_text = [](int n) {
        std::string s = "thresh(1,pk(A)";
        // Adds n - 1 copies of s:pk(B) to the first pk(A), so the width is exactly n. Repeating B
        // does not matter here, since only the sanity check looks at duplicates.
        for (int i = 1; i < n; ++i) s += ",s:pk(B)";
        return s + ")";
    };
    // Two 999-wide thresholds fit the bound, three do not.
    const std::string t999 = thresh_text(999);
    auto two = FromString("and_v(v:" + t999 + "," + t999 + ")", tctx);
    ASSERT_TRUE(two);
    EXPECT_LE(two->ThresholdWork(), MAX_THRESHOLD_WORK);
    EXPECT_TRUE(FromScript(two->ToScript(tctx), tctx));
    auto three = FromString("and_v(v:" + t999 + ",and_v(v:" + t999 + "," + t999 + "))", tctx);
    // The parser accepts this tree although it is over the bound, so the decoder and the satisfier
    // each have to apply the bound themselves.
    ASSERT_TRUE(three);
    EXPECT_GT(three->ThresholdWork(), MAX_THRESHOLD_WORK);
    EXPECT_FALSE(FromScript(three->ToScript(tctx), tctx));
    std::vector<valtype> stack;
    EXPECT_EQ(three->SatisfyNonMalleable(tctx, stack), Availability::NO);
    // The context has no transaction, so NO would come back in any case. The call count is what
    // shows that the satisfier gave up before it asked for any signature.
    EXPECT_EQ(tctx.sign_calls, 0);
}

// ---------------------------------------------------------------------------
// Tree operations

TEST(MiniscriptTree, DeepTreeParsesEvaluatesAndDies)
{
    const TapCtx ctx;
    // Deep enough that an operation recursing once for each level would be likely to exhaust the
    // call stack. Parsing, printing, comparing, evaluating, cloning and destroying must therefore
    // work iteratively.
    const int depth = 100000;
    std::string text(depth, 'n');
    text += ":pk(A)";
    auto node = FromString(text, ctx);
    ASSERT_TRUE(node);
    // Each n: adds a single 0NOTEQUAL byte to the 34 bytes of pk(A).
    EXPECT_EQ(node->ScriptSize(), 34u + depth);
    EXPECT_TRUE(node->IsValidTopLevel());
    const CScript script = node->ToScript(ctx);
    EXPECT_EQ(script.size(), 34u + depth);
    auto decoded = FromScript(script, ctx);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == *node);
    const auto res = node->ProduceInput(ctx);
    EXPECT_EQ(res.satisfaction.available, Availability::NO); // no spend to sign
    // The n: wrappers need nothing in the witness, so however deep the tree is, its
    // dissatisfaction is the one empty signature of pk.
    EXPECT_EQ(res.dissatisfaction.stack.size(), 1u);
    auto copy = node->Clone();
    EXPECT_EQ(copy.ScriptSize(), node->ScriptSize());
    // The result is an optional, and this expects it to be empty: a clone has not been checked for
    // duplicates. Elsewhere a comparison with false means that the check was done and found none.
    EXPECT_FALSE(copy.HasDuplicateKeys());
    // Moves and destruction of the three deep trees happen here, including
    // assigning a tree its own child.
    Node<XOnlyPubKey> moved = std::move(*decoded);
    moved = std::move(copy);
    // The right side lives inside the tree that is being replaced. The assignment must take the
    // child out before it frees the old nodes, or it would read destroyed memory. One n: is gone
    // afterwards, hence the size one smaller.
    moved = std::move(moved.subs[0]);
    EXPECT_EQ(moved.ScriptSize(), 34u + depth - 1);
    EXPECT_EQ(moved.ToScript(ctx).size(), 34u + depth - 1);
}

TEST(MiniscriptTree, DuplicateKeysInsaneSubAndClone)
{
    const WshCtx ctx;
    auto n = FromString("and_v(v:pk(A),pk(A))", ctx);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->HasDuplicateKeys(), true);
    // Duplicates are recorded for each subtree: A occurs once in either child and twice only when
    // both are taken together.
    EXPECT_EQ(n->subs[0].HasDuplicateKeys(), false);
    EXPECT_EQ(n->subs[1].HasDuplicateKeys(), false);
    // Both children are fine alone, so the search ends at the root, the first node where the
    // repeated key shows.
    EXPECT_EQ(n->FindInsaneSub(), &*n);

    auto m = FromString("multi(1,A,A)", ctx);
    // Repetition inside one fragment's own key list counts as well, not just repetition between
    // children.
    EXPECT_EQ(m->HasDuplicateKeys(), true);

    // Two unsound siblings: the left one is reported.
    auto two = FromString("and_v(v:or_i(older(1),older(2)),or_i(older(3),older(4)))", ctx);
    ASSERT_TRUE(two);
    const auto* bad = two->FindInsaneSub();
    ASSERT_NE(bad, nullptr);
    // The path goes through the v: wrapper to the or_i below it. The innermost faulty expression
    // is reported, since the nodes above it only inherit the problem.
    EXPECT_EQ(bad, &two->subs[0].subs[0]);
    auto sane = FromString("and_v(v:pk(A),pk(B))", ctx);
    EXPECT_EQ(sane->FindInsaneSub(), nullptr);

    auto clone = n->Clone();
    EXPECT_TRUE(clone == *n);
    EXPECT_FALSE(clone.HasDuplicateKeys());
    EXPECT_FALSE(clone.IsSane()); // unknown duplicate flag
    EXPECT_EQ(clone.GetType(), n->GetType());
    EXPECT_EQ(clone.ScriptSize(), n->ScriptSize());
    // Runs the check that FromString does on its own. Cloned trees need this call before IsSane
    // can return true.
    clone.DuplicateKeyCheck(ctx);
    EXPECT_EQ(clone.HasDuplicateKeys(), true);

    // BuildBack: (.., X, Y) -> F(Y, X) when reversed, F(X, Y) otherwise.
    for (const bool rev : {false, true}) {
        std::vector<Node<CPubKey>> st;
        st.emplace_back(MiniscriptContext::P2WSH, Fragment::JUST_0);
        st.emplace_back(MiniscriptContext::P2WSH, Fragment::JUST_1);
        internal::BuildBack(MiniscriptContext::P2WSH, Fragment::OR_I, st, rev);
        // The two operands are taken off the vector and one combined node takes their place.
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0].subs[0].fragment, rev ? Fragment::JUST_1 : Fragment::JUST_0);
    }
}

TEST(MiniscriptStacks, ChoiceAndConcatenation)
{
    using namespace internal;
    // Concatenation keeps the left side at the bottom of the stack. The empty element costs its
    // length byte and the element holding 1 costs two bytes, 3 together.
    const InputStack ft = STACK_FALSE + STACK_TRUE;
    EXPECT_EQ(ft.stack.size(), 2u);
    EXPECT_TRUE(ft.stack[0].empty());
    EXPECT_EQ(ft.stack[1], valtype{1});
    EXPECT_EQ(ft.witness_bytes, 3u);

    InputStack a(valtype(5)), b(valtype(5));
    const InputStack ab = a | b;
    // Neither option has a signature, so anyone could swap one valid witness for the other. The
    // choice is marked malleable for that reason, whichever side is taken.
    EXPECT_TRUE(ab.malleable);
    EXPECT_EQ(ab.stack[0].size(), 5u);

    InputStack sig_small(valtype(3));
    sig_small.SetWithSig();
    InputStack nosig_big(valtype(40));
    // The option without a signature wins although 40 bytes are more than 3. A third party could
    // always use it in place of the signed one, so choosing the signed one would not give a unique
    // witness.
    EXPECT_EQ((sig_small | nosig_big).stack[0].size(), 40u);

    InputStack sig_a(valtype(3)), sig_b(valtype(60));
    sig_a.SetWithSig().SetMalleable();
    sig_b.SetWithSig();
    // Both options carry signatures, so the one that is not malleable is taken in spite of its
    // size. Once both are malleable, below, size decides and the 3-byte option wins.
    EXPECT_EQ((sig_a | sig_b).stack[0].size(), 60u);
    sig_b.SetMalleable();
    EXPECT_EQ((sig_a | sig_b).stack[0].size(), 3u);

    const InputStack none = STACK_UNAVAILABLE | STACK_UNAVAILABLE;
    EXPECT_EQ(none.available, Availability::NO);

    InputStack yes(valtype(70)), unsure(valtype(2));
    yes.SetWithSig();
    unsure.SetWithSig().SetAvailable(Availability::UNSURE);
    // An option known to be available beats an uncertain one, even at 70 bytes against 2.
    EXPECT_EQ((unsure | yes).available, Availability::YES);
    InputStack unsure2(valtype(9));
    unsure2.SetWithSig().SetAvailable(Availability::UNSURE);
    // When neither is certain the larger one is kept, so that its size can serve as an upper
    // bound.
    EXPECT_EQ((unsure | unsure2).stack[0].size(), 9u);

    // One unavailable part makes the sum unavailable and clears the rest. The size becomes the
    // largest possible value, so such a stack cannot win a comparison by size.
    const InputStack gone = sig_small + STACK_UNAVAILABLE;
    EXPECT_EQ(gone.available, Availability::NO);
    EXPECT_TRUE(gone.stack.empty());
    EXPECT_FALSE(gone.has_sig);
    EXPECT_EQ(gone.witness_bytes, std::numeric_limits<uint64_t>::max());
}

// ---------------------------------------------------------------------------
// Satisfaction checked by the interpreter on a real spend

class MiniscriptSpend : public testlib::SigningContextTest
{
protected:
    // The value of the output being spent. Signing and checking must use the same amount, because
    // the signature hash commits to it. The transaction pays out 1000 less.
    static constexpr CAmount kAmount = 100000;

    CMutableTransaction MakeTx(uint32_t locktime, uint32_t sequence) const
    {
        CMutableTransaction tx;
        // Relative locks are enforced only from version 2 on; with version 1 each older() case
        // would fail.
        tx.version = 2;
        tx.nLockTime = locktime;
        tx.vin.resize(1);
        // The outpoint is made up and nothing looks it up. The script and amount of the spent
        // output are passed to the checker directly.
        tx.vin[0].prevout = COutPoint(Txid::FromUint256(uint256::FromHex(std::string(64, '3')).value()), 1);
        tx.vin[0].nSequence = sequence;
        tx.vout.emplace_back(kAmount - 1000, CScript() << OP_1);
        return tx;
    }

    static ScriptError_t Verify(const CMutableTransaction& tx, const CScript& spk, const CScriptWitness& wit)
    {
        // Works on a copy, so one transaction can be checked with many different witnesses.
        CMutableTransaction spend = tx;
        spend.vin[0].scriptWitness = wit;
        const CTransaction ctx{spend};
        PrecomputedTransactionData txdata;
        // Init derives from the witness and the spent script which hashes it has to prepare. The
        // witness must therefore be in place before this call.
        txdata.Init(ctx, {CTxOut(kAmount, spk)});
        const TransactionSignatureChecker checker(&ctx, 0, kAmount, txdata, MissingDataBehavior::ASSERT_FAIL);
        ScriptError_t err;
        VerifyScript(CScript(), spk, &wit, kStandard, checker, &err);
        return err;
    }

    struct Case {
        std::string text;
        std::string signers; // empty: every key
        uint32_t locktime = 0;
        // 0xfffffffe is not final, so nLockTime is enforced, and its top bit is set, which turns
        // relative locks off. A case that relies on older() has to give its own sequence.
        uint32_t sequence = CTxIn::SEQUENCE_FINAL - 1;
        // False means that the satisfier must not answer YES; no spend is tried then.
        bool expect = true;
        size_t stack_elems = 0; // 0: not checked
        bool preimage = false;
    };

    // Satisfies text for the context, spends with the witness, then checks
    // that every changed byte of a signature or preimage breaks the spend.
    template <typename Ctx>
    std::vector<valtype> Run(const Case& c)
    {
        SCOPED_TRACE(c.text + " signers=" + c.signers);
        const CMutableTransaction tx = MakeTx(c.locktime, c.sequence);
        Ctx ctx;
        // An empty string leaves can_sign empty, which means that all ring keys may sign. A case
        // without any signer therefore cannot be written this way.
        for (char s : c.signers) ctx.can_sign.insert(s);
        // 32 bytes long because the hash fragments check SIZE 32. P2wshSatisfactionsVerify hashes
        // the same bytes when it fills in the text of a case.
        const valtype pre(32, 0x42);
        if (c.preimage) ctx.AddPreimage(pre);
        auto node = FromString(Subst(c.text), ctx);
        EXPECT_TRUE(node);
        if (!node) return {};
        // Failing cases are exempt, since some of them fail precisely because the expression is
        // not sane, such as a bare hash lock.
        if (c.expect) {
            EXPECT_TRUE(node->IsSane());
        }
        const CScript script = node->ToScript(ctx);
        // The signer decodes the script it is given.
        auto decoded = FromScript(script, ctx);
        EXPECT_TRUE(decoded);
        if (!decoded) return {};

        CScript spk;
        CScriptWitness wit_tail;
        if constexpr (Ctx::TAP) {
            // The internal key only serves to build the output. The spend goes through the script
            // path, so no signature for it is made.
            const XOnlyPubKey internal_key = Ring().XOnly('Y');
            // The tree has a single leaf, so the leaf hash is also the merkle root that goes into
            // the tweak.
            const uint256 leaf = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, script);
            const auto tweaked = internal_key.CreateTapTweak(&leaf);
            EXPECT_TRUE(tweaked);
            spk = CScript() << OP_1 << mstest::PushBytes(tweaked->first);
            // Sized up front: g++ 12 misreads the bounds of an insert into a one-byte vector.
            valtype control(1 + internal_key.size());
            // The low bit carries the parity of the tweaked key, which the x-only output key does
            // not show. With a single leaf there is no merkle path, so the control block ends
            // after the internal key, at 33 bytes.
            control[0] = static_cast<unsigned char>(TAPROOT_LEAF_TAPSCRIPT | (tweaked->second ? 1 : 0));
            std::copy(internal_key.begin(), internal_key.end(), control.begin() + 1);
            // The control block must be the last witness element, with the script just before it.
            wit_tail.stack = {valtype(script.begin(), script.end()), control};
        } else {
            const uint256 h = [&] {
                uint256 r;
                // The P2WSH program is a single SHA256 of the script, not the double hash.
                CSHA256().Write(script.data(), script.size()).Finalize(r.begin());
                return r;
            }();
            spk = CScript() << OP_0 << valtype(h.begin(), h.end());
            wit_tail.stack = {valtype(script.begin(), script.end())};
        }
        PrecomputedTransactionData txdata;
        // The last argument forces all hashes to be prepared. The transaction has no witness yet,
        // so Init could not tell from it that taproot data is needed, and tapscript signing would
        // fail.
        txdata.Init(tx, {CTxOut(kAmount, spk)}, true);
        // From here on the context can sign. It keeps pointers to locals of this function, so it
        // must not be used after Run returns.
        ctx.tx = &tx;
        ctx.amount = kAmount;
        ctx.script = script;
        ctx.txdata = &txdata;

        std::vector<valtype> stack;
        // Satisfies the decoded tree and not the parsed one, so the witness depends only on what
        // can be read back from the script.
        const Availability got = decoded->SatisfyNonMalleable(ctx, stack);
        EXPECT_EQ(got == Availability::YES, c.expect);
        // Callers that need the witness test its size first, since a refusal comes back as an
        // empty vector.
        if (got != Availability::YES) return {};
        if (c.stack_elems) {
            EXPECT_EQ(stack.size(), c.stack_elems);
        }
        CScriptWitness wit;
        wit.stack = stack;
        // The interpreter takes the script, and for tapscript the control block, from the end of
        // the witness. What is left becomes the initial stack, its last element on top.
        wit.stack.insert(wit.stack.end(), wit_tail.stack.begin(), wit_tail.stack.end());
        EXPECT_EQ(Verify(tx, spk, wit), SCRIPT_ERROR_NONE);
        for (size_t i = 0; i < stack.size(); ++i) {
            // Only signatures, preimages and pushed keys are long enough to be altered. An empty
            // element has no byte to flip, and the short ones are selectors.
            if (stack[i].size() < 32) continue; // empty, booleans and key-less elements
            CScriptWitness bad = wit;
            // Flips one bit in the middle byte, so a 64-byte signature changes at index 32. The
            // length stays the same, which leaves the content as the cause of failure.
            bad.stack[i][stack[i].size() / 2] ^= 0x01;
            EXPECT_NE(Verify(tx, spk, bad), SCRIPT_ERROR_NONE) << "element " << i;
        }
        CScriptWitness bad_script = wit;
        // The index after the satisfaction is the script itself. Changing it breaks the hash or
        // the leaf commitment before the script could run.
        bad_script.stack[stack.size()][2] ^= 0x01;
        EXPECT_NE(Verify(tx, spk, bad_script), SCRIPT_ERROR_NONE);
        return stack;
    }
};

TEST_F(MiniscriptSpend, P2wshSatisfactionsVerify)
{
    // The cases come in pairs around a boundary where possible. after(100) passes with lock time
    // 100 and fails with 99, and older(144) passes with sequence 144 and fails with 143. A third
    // kind fails because the only allowed signer is not the one that is needed.
    const std::vector<Case> cases = {
        {"and_v(v:pk(A),after(100))", "", 100, CTxIn::SEQUENCE_FINAL - 1, true, 1},
        {"and_v(v:pk(A),after(100))", "", 99, CTxIn::SEQUENCE_FINAL - 1, false},
        {"and_v(v:pk(A),after(100))", "B", 100, CTxIn::SEQUENCE_FINAL - 1, false},
        {"or_d(pk(A),and_v(v:pk(B),older(144)))", "A", 0, 0, true, 1},
        {"or_d(pk(A),and_v(v:pk(B),older(144)))", "B", 0, 144, true, 2},
        {"or_d(pk(A),and_v(v:pk(B),older(144)))", "B", 0, 143, false},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))", "AC", 0, 0, true, 3},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))", "C", 0, 0, false},
        {"thresh(2,pk(A),s:pk(B),sln:older(144))", "B", 0, 144, true},
        {"multi(2,A,B,C)", "AC", 0, 0, true, 3},
        {"pkh(A)", "", 0, 0, true, 2},
        {"and_v(v:pk(A),sha256(H))", "", 0, 0, true, 2, true},
        {"and_v(v:pk(A),and_v(v:older(144),after(500000000)))", "", 500000000, 144, true, 1},
        {"andor(pk(A),older(1000),and_v(v:pk(B),after(200)))", "B", 300, 0, true},
        {"sha256(H)", "", 0, 0, false, 0, true}, // no signature: never accepted
        {"or_b(pk(A),s:pk(B))", "AB", 0, 0, true, 2},
        {"and_b(pk(A),a:pk(B))", "", 0, 0, true, 2},
        {"j:and_v(v:pk(A),pk(B))", "", 0, 0, true},
        {"t:or_c(pk(A),v:pk(B))", "B", 0, 0, true},
        {"or_i(pk(A),pk(B))", "B", 0, 0, true, 2},
        {"l:pk(A)", "", 0, 0, true},
        {"u:pk(A)", "", 0, 0, true},
        {"n:pk(A)", "", 0, 0, true},
    };
    // Copied by value, because the text is changed below.
    for (Case c : cases) {
        for (size_t pos; (pos = c.text.find("sha256(H)")) != std::string::npos;) {
            const valtype pre(32, 0x42);
            valtype h(32);
            CSHA256().Write(pre.data(), pre.size()).Finalize(h.data());
            // Nine is the length of "sha256(H)". The replacement holds 64 digits instead of the H,
            // so the loop does not match it again.
            c.text.replace(pos, 9, "sha256(" + HexStr(h) + ")");
        }
        Run<WshCtx>(c);
    }
}

TEST_F(MiniscriptSpend, TapscriptSatisfactionsVerify)
{
    // Unused keys still need an element: multi_a(1,A,B) signed by B has two, one of them empty.
    // The same holds for thresh, where three children give three elements whoever signs.
    const std::vector<Case> cases = {
        {"and_v(v:pk(A),after(100))", "", 100, CTxIn::SEQUENCE_FINAL - 1, true, 1},
        {"multi_a(2,A,B,C)", "AC", 0, 0, true, 3},
        {"multi_a(2,A,B,C)", "B", 0, 0, false},
        {"multi_a(1,A,B)", "B", 0, 0, true, 2},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))", "BC", 0, 0, true, 3},
        {"or_d(pk(A),and_v(v:pk(B),older(144)))", "B", 0, 144, true, 2},
        {"andor(pk(A),older(1000),and_v(v:pk(B),after(200)))", "A", 0, 1000, true},
        {"pkh(A)", "", 0, 0, true, 2},
    };
    for (const Case& c : cases) Run<TapCtx>(c);
}

TEST_F(MiniscriptSpend, SmallerWitnessWinsWhenBothBranchesSign)
{
    // pk(C) alone beats A and B together; with only A and B it takes them.
    const Case both{"or_i(and_v(v:pk(A),pk(B)),pk(C))", "", 0, 0, true};
    // Both branches can be signed. The branch with C costs one 65-byte signature and a 1-byte
    // selector, 66 bytes, against 2 * 65 + 2 = 132 for A with B.
    const auto all = Run<TapCtx>(both);
    ASSERT_EQ(all.size(), 2u); // signature of C and the branch selector
    EXPECT_TRUE(all[1].empty());
    const auto ab = Run<TapCtx>({"or_i(and_v(v:pk(A),pk(B)),pk(C))", "AB", 0, 0, true});
    ASSERT_EQ(ab.size(), 3u);
    // The selector lies on top, because IF consumes it before anything else. Here it picks the
    // first branch.
    EXPECT_EQ(ab[2], valtype{1});

    // P2WSH: pk(A) (one signature) is preferred over pkh(B) (signature and key).
    const auto wsh = Run<WshCtx>({"or_d(pk(A),pkh(B))", "", 0, 0, true});
    // One element means that A's signature alone satisfied or_d and the second branch was not
    // entered.
    ASSERT_EQ(wsh.size(), 1u);
    const auto only_b = Run<WshCtx>({"or_d(pk(A),pkh(B))", "B", 0, 0, true});
    // B's signature and key lie at the bottom, and the empty element that makes pk(A) fail lies
    // above them, since A is checked first.
    ASSERT_EQ(only_b.size(), 3u);
    EXPECT_TRUE(only_b[2].empty()); // A's dissatisfaction on top

    // thresh(1, ...) with every key: exactly one signature, and empties for
    // the others.
    const auto th = Run<WshCtx>({"thresh(1,pk(A),s:pk(B),s:pk(C))", "", 0, 0, true});
    ASSERT_EQ(th.size(), 3u);
    int sigs = 0;
    // Adds 1 for each element that is not empty, so the count does not depend on which key was
    // chosen.
    for (const auto& e : th) sigs += !e.empty();
    EXPECT_EQ(sigs, 1);
}

TEST_F(MiniscriptSpend, MalleableSatisfactionIsRefused)
{
    // or_b whose only available satisfaction satisfies both sides.
    WshCtx ctx;
    auto node = FromString("or_b(pk(A),s:pk(B))", ctx);
    ASSERT_TRUE(node);
    const auto r = node->ProduceInput(ctx);
    EXPECT_EQ(r.satisfaction.available, Availability::NO); // no spend: no signatures
    // Dissatisfying needs no signer, so it is available even without a transaction: one empty
    // element for each key.
    EXPECT_EQ(r.dissatisfaction.stack.size(), 2u);

    // pk_h: the key lies above the signature; its dissatisfaction is an
    // empty element below the key.
    auto pkh = FromString("pkh(A)", ctx);
    const auto rp = pkh->ProduceInput(ctx);
    ASSERT_EQ(rp.dissatisfaction.stack.size(), 2u);
    EXPECT_TRUE(rp.dissatisfaction.stack[0].empty());
    EXPECT_EQ(rp.dissatisfaction.stack[1], mstest::PushBytes(Ring().Pub('A')));

    // and_v's dissatisfaction is non-canonical; j:'s is malleable when the
    // child's dissatisfaction needs no signature.
    auto av = FromString("and_v(v:pk(A),pk(B))", ctx);
    // A dissatisfaction of and_v has to satisfy the v: part and fail the second one. The type
    // system does not count on it, hence the mark.
    EXPECT_TRUE(av->ProduceInput(ctx).dissatisfaction.non_canon);
    auto j = FromString("j:and_v(v:pk(A),pk(B))", ctx);
    EXPECT_FALSE(j->ProduceInput(ctx).dissatisfaction.malleable); // and_v has no dissatisfaction
}

} // namespace

namespace {

// The threshold table against the dynamic programming written out with
// whole stacks, over random (dis)satisfactions: same elements, flags, sizes
// and availability at every count.
TEST(MiniscriptStacks, ThresholdTableMatchesPlainDynamicProgramming)
{
    using namespace internal;
    // A fixed seed repeats the same sequence on each run, so a failing round number can be
    // reproduced.
    uint64_t seed = 0x243f6a8885a308d3ULL;
    auto next = [&seed](uint32_t n) {
        // The multiplication wraps modulo 2^64 by design. The shift drops the low bits, which
        // repeat with short periods in such a generator. The result lies between 0 and n - 1.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>((seed >> 33) % n);
    };
    auto random_stack = [&](uint8_t tag) {
        // About one stack in five is unavailable, so the table also has to deal with counts that
        // cannot be reached.
        if (next(5) == 0) return STACK_UNAVAILABLE;
        InputStack s;
        const uint32_t elems = next(3);
        // Elements have 0, 20, 40 or 60 bytes, so equal sizes and therefore ties are frequent. The
        // tag fills the bytes and shows which item an element came from.
        for (uint32_t e = 0; e < elems; ++e) s = std::move(s) + InputStack(valtype(next(4) * 20, tag));
        if (next(2)) s.SetWithSig();
        if (next(4) == 0) s.SetMalleable();
        if (next(6) == 0) s.SetNonCanon();
        if (next(8) == 0) s.SetAvailable(Availability::UNSURE);
        return s;
    };
    auto same = [](const InputStack& a, const InputStack& b) {
        // Compares the elements and not just their total size, so picking the wrong one of two
        // equally large stacks is noticed. Only empty elements look alike.
        return a.available == b.available && a.has_sig == b.has_sig && a.malleable == b.malleable &&
               a.non_canon == b.non_canon && a.witness_bytes == b.witness_bytes && a.stack == b.stack;
    };
    for (int round = 0; round < 300; ++round) {
        const size_t n = 1 + next(8);
        // Holds the stacks that the table is given pointers to. It must not grow after the
        // pointers are taken.
        std::vector<std::pair<InputStack, InputStack>> owned;
        for (size_t i = 0; i < n; ++i) {
            // Even tags mark dissatisfactions and odd tags satisfactions, so item 3 uses 6 and 7.
            owned.emplace_back(random_stack(static_cast<uint8_t>(2 * i)), random_stack(static_cast<uint8_t>(2 * i + 1)));
        }
        // Starts either from no element at all or from one empty element, so the table may not
        // assume an empty base.
        const InputStack initial = next(2) ? STACK_NONE : STACK_FALSE;
        // plain[j] is the best stack that satisfies exactly j of the items seen so far. Each item
        // makes the vector one longer, so n items end with n + 1 entries.
        std::vector<InputStack> plain{initial};
        for (const auto& [dsat, sat] : owned) {
            std::vector<InputStack> next_plain;
            // Count 0 can be reached in one way only, by dissatisfying everything, so no choice is
            // made. The same holds for the highest count, where everything is satisfied.
            next_plain.push_back(plain[0] + dsat);
            // A count of j comes either from j satisfied before and this item dissatisfied, or
            // from j - 1 before and this item satisfied. The operator | picks between them by its
            // rules on signatures, malleability and size.
            for (size_t j = 1; j < plain.size(); ++j) next_plain.push_back((plain[j] + dsat) | (plain[j - 1] + sat));
            next_plain.push_back(plain.back() + sat);
            plain = std::move(next_plain);
        }
        std::vector<std::pair<const InputStack*, const InputStack*>> items;
        // The bindings are references into owned, so these are the addresses of the stored stacks
        // and not of temporaries.
        for (const auto& [dsat, sat] : owned) items.emplace_back(&dsat, &sat);
        ThresholdTable table(initial, items);
        ASSERT_EQ(table.size(), plain.size());
        for (size_t j = 0; j < plain.size(); ++j) {
            // Materialize turns a table entry into a real stack. It is called for all counts, so
            // the intermediate choices are compared as well and not just a single threshold.
            EXPECT_TRUE(same(table.Materialize(table[j]), plain[j])) << "round " << round << " count " << j;
        }
    }
}

} // namespace
