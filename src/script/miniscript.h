// Miniscript: the structured subset of script in which spending conditions
// of P2WSH witness scripts and tapscript leaves are written. This header
// holds the type system, the node tree with its cached resource analyses,
// the iterative tree evaluation, text and script output, the text parser,
// the decoder from scripts and the satisfier.
//
// A Node is templated on its key type; the operations that need to know
// what a key is take a key context (see each template's requirements).
// Trees are built bottom-up and immutable afterwards apart from the cached
// duplicate-key flag. No operation recurses on the native stack: trees of
// any depth are built, evaluated and destroyed with explicit stacks.
//
// Thread-safety: a tree is used by one thread at a time (DuplicateKeyCheck
// writes its cache through a const view). The stack constants are built at
// start-up and only read afterwards.
#ifndef VELTRIX_SCRIPT_MINISCRIPT_H
#define VELTRIX_SCRIPT_MINISCRIPT_H

#include <crypto/hex_base.h>
#include <script/parsing.h>
#include <script/script.h>
#include <span.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace miniscript {

// Properties of an expression's type, one bit each. The four basic types
// B, V, K, W are exclusive; an empty set is the invalid type.
class Type
{
    uint32_t m_flags;

public:
    explicit constexpr Type(uint32_t flags) noexcept : m_flags(flags) {}

    constexpr Type operator|(Type x) const { return Type(m_flags | x.m_flags); }
    constexpr Type operator&(Type x) const { return Type(m_flags & x.m_flags); }
    // Whether this type has every property of x.
    constexpr bool operator<<(Type x) const { return (x.m_flags & ~m_flags) == 0; }
    constexpr bool operator==(Type x) const { return m_flags == x.m_flags; }
    constexpr bool operator<(Type x) const { return m_flags < x.m_flags; }
    // This type when the condition holds, else the empty type.
    constexpr Type If(bool x) const { return Type(x ? m_flags : 0); }
    constexpr uint32_t Flags() const { return m_flags; }
};

// "Bzu"_mst and the like. Letters: B V K W z o n d u e f s m, then x
// (expensive_verify), g (rel_time), h (rel_height), i (abs_time),
// j (abs_height), k (no_mix).
consteval Type operator""_mst(const char* c, size_t l)
{
    Type type{0};
    for (const char* p = c; p < c + l; ++p) {
        type = type | Type(*p == 'B'   ? 1u << 0
                           : *p == 'V' ? 1u << 1
                           : *p == 'K' ? 1u << 2
                           : *p == 'W' ? 1u << 3
                           : *p == 'z' ? 1u << 4
                           : *p == 'o' ? 1u << 5
                           : *p == 'n' ? 1u << 6
                           : *p == 'd' ? 1u << 7
                           : *p == 'u' ? 1u << 8
                           : *p == 'e' ? 1u << 9
                           : *p == 'f' ? 1u << 10
                           : *p == 's' ? 1u << 11
                           : *p == 'm' ? 1u << 12
                           : *p == 'x' ? 1u << 13
                           : *p == 'g' ? 1u << 14
                           : *p == 'h' ? 1u << 15
                           : *p == 'i' ? 1u << 16
                           : *p == 'j' ? 1u << 17
                           : *p == 'k' ? 1u << 18
                                       : (throw std::logic_error("Unknown character in _mst literal"), 0));
    }
    return type;
}

// The long names of the properties.
namespace props {
inline constexpr Type B = "B"_mst, V = "V"_mst, K = "K"_mst, W = "W"_mst;
inline constexpr Type z = "z"_mst, o = "o"_mst, n = "n"_mst, d = "d"_mst, u = "u"_mst;
inline constexpr Type e = "e"_mst, f = "f"_mst, s = "s"_mst, m = "m"_mst;
inline constexpr Type expensive_verify = "x"_mst;
inline constexpr Type rel_time = "g"_mst, rel_height = "h"_mst;
inline constexpr Type abs_time = "i"_mst, abs_height = "j"_mst;
inline constexpr Type no_mix = "k"_mst;
} // namespace props

enum class MiniscriptContext : uint32_t {
    P2WSH = 0,
    TAPSCRIPT = 1,
};

bool IsTapscript(MiniscriptContext ms_ctx);

enum class Fragment : uint32_t {
    JUST_0,
    JUST_1,
    PK_K,
    PK_H,
    OLDER,
    AFTER,
    SHA256,
    HASH256,
    RIPEMD160,
    HASH160,
    WRAP_A,
    WRAP_S,
    WRAP_C,
    WRAP_D,
    WRAP_V,
    WRAP_J,
    WRAP_N,
    AND_V,
    AND_B,
    OR_B,
    OR_C,
    OR_D,
    OR_I,
    ANDOR,
    THRESH,
    MULTI,
    MULTI_A,
};

enum class Availability {
    NO,
    YES,
    UNSURE,
};

static constexpr uint32_t MAX_PUBKEYS_PER_MULTI_A = 999;
// The script-size limit of each context.
uint32_t MaxScriptSize(MiniscriptContext ms_ctx);
// Work bound of the threshold dynamic programming: the sum over thresh and
// multi_a nodes of the square of their child or key count. Scripts from
// outside above it are refused by the decoder and by the satisfier, so a
// hostile leaf cannot make signing take unbounded time. Two 999-wide
// thresholds fit.
static constexpr uint64_t MAX_THRESHOLD_WORK = 2'000'000;

namespace internal {

// A count that may not exist (no such execution); + absorbs invalid values
// and | keeps the larger.
struct MaxInt {
    bool valid;
    uint32_t value;

    MaxInt() : valid(false), value(0) {}
    MaxInt(uint32_t val) : valid(true), value(val) {}

    friend MaxInt operator+(const MaxInt& a, const MaxInt& b)
    {
        if (!a.valid || !b.valid) return {};
        return a.value + b.value;
    }
    friend MaxInt operator|(const MaxInt& a, const MaxInt& b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return std::max(a.value, b.value);
    }
};

struct Ops {
    uint32_t count;
    MaxInt satisfaction;
    MaxInt dissatisfaction;
    Ops(uint32_t in_count, MaxInt in_sat, MaxInt in_dsat)
        : count(in_count), satisfaction(in_sat), dissatisfaction(in_dsat)
    {}
};

// Stack movement of one kind of execution: netdiff is the height before
// minus the height after, exec the peak above the height after.
struct SatInfo {
    bool valid = false;
    int32_t netdiff = 0;
    int32_t exec = 0;

    constexpr SatInfo() noexcept = default;
    constexpr SatInfo(int32_t in_netdiff, int32_t in_exec) noexcept : valid{true}, netdiff{in_netdiff}, exec{in_exec} {}

    constexpr friend SatInfo operator|(const SatInfo& a, const SatInfo& b) noexcept
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return {std::max(a.netdiff, b.netdiff), std::max(a.exec, b.exec)};
    }
    constexpr friend SatInfo operator+(const SatInfo& a, const SatInfo& b) noexcept
    {
        if (!a.valid || !b.valid) return {};
        return {a.netdiff + b.netdiff, std::max(b.exec, b.netdiff + a.exec)};
    }

    static constexpr SatInfo Empty() noexcept { return {0, 0}; }
    static constexpr SatInfo Push() noexcept { return {-1, 0}; }
    static constexpr SatInfo Hash() noexcept { return {0, 0}; }
    static constexpr SatInfo Nop() noexcept { return {0, 0}; }
    static constexpr SatInfo If() noexcept { return {1, 1}; }
    static constexpr SatInfo BinaryOp() noexcept { return {1, 1}; }
    static constexpr SatInfo OP_DUP() noexcept { return {-1, 0}; }
    static constexpr SatInfo OP_IFDUP(bool nonzero) noexcept { return {nonzero ? -1 : 0, 0}; }
    static constexpr SatInfo OP_EQUALVERIFY() noexcept { return {2, 2}; }
    static constexpr SatInfo OP_EQUAL() noexcept { return {1, 1}; }
    static constexpr SatInfo OP_SIZE() noexcept { return {-1, 0}; }
    static constexpr SatInfo OP_CHECKSIG() noexcept { return {1, 1}; }
    static constexpr SatInfo OP_0NOTEQUAL() noexcept { return {0, 0}; }
    static constexpr SatInfo OP_VERIFY() noexcept { return {1, 1}; }
};

struct StackSize {
    SatInfo satisfaction, dissatisfaction;
    constexpr StackSize(SatInfo in_sat, SatInfo in_dsat) noexcept : satisfaction(in_sat), dissatisfaction(in_dsat) {}
    constexpr StackSize(SatInfo in_both) noexcept : satisfaction(in_both), dissatisfaction(in_both) {}
};

struct WitnessSize {
    MaxInt satisfaction, dissatisfaction;
    WitnessSize(MaxInt in_sat, MaxInt in_dsat) : satisfaction(in_sat), dissatisfaction(in_dsat) {}
};

Type SanitizeType(Type e);
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx);
size_t ComputeScriptLen(Fragment fragment, Type sub0typ, size_t subsize, uint32_t k, size_t n_subs, size_t n_keys,
                        MiniscriptContext ms_ctx);

using Opcode = std::pair<OpcodeType, std::vector<unsigned char>>;
// The operations of a script, last first, with the VERIFY forms split into
// their base opcode and OP_VERIFY; nothing for unreadable scripts,
// non-minimal pushes or a base opcode directly followed by OP_VERIFY.
std::optional<std::vector<Opcode>> DecomposeScript(const CScript& script);
std::optional<int64_t> ParseScriptNumber(const Opcode& in);

// One candidate witness stack of the satisfier, with what the choice
// between candidates needs to know about it.
struct InputStack {
    Availability available = Availability::YES;
    bool has_sig = false;
    bool malleable = false;
    bool non_canon = false;
    uint64_t witness_bytes = 0;
    std::vector<std::vector<unsigned char>> stack;

    InputStack() = default;
    explicit InputStack(std::vector<unsigned char> in) : witness_bytes(in.size() + 1), stack(Vector(std::move(in))) {}
    InputStack& SetAvailable(Availability avail);
    InputStack& SetWithSig();
    InputStack& SetHasSig() { return SetWithSig(); }
    InputStack& SetNonCanon();
    InputStack& SetMalleable(bool x = true);
    friend InputStack operator+(InputStack a, InputStack b);
    friend InputStack operator|(InputStack a, InputStack b);

private:
    template <typename T>
    static std::vector<T> Vector(T v)
    {
        std::vector<T> r;
        r.push_back(std::move(v));
        return r;
    }
};

// Whether a | b picks a (marking both malleable when neither has a
// signature, which the caller applies).
bool ChoiceTakesFirst(const InputStack& a, const InputStack& b);

extern const InputStack STACK_NONE;
extern const InputStack STACK_FALSE;
extern const InputStack STACK_TRUE;
extern const InputStack STACK_ZERO_PREIMAGE;
extern const InputStack STACK_UNAVAILABLE;

struct InputResult {
    InputStack dissatisfaction, satisfaction;
    template <typename A, typename B>
    InputResult(A&& in_nsat, B&& in_sat)
        : dissatisfaction(std::forward<A>(in_nsat)), satisfaction(std::forward<B>(in_sat))
    {}
};

// The threshold dynamic programming of thresh, multi and multi_a. Each item
// is a (dissatisfaction, satisfaction) pair, in processing order; entry j of
// the result is the best stack satisfying exactly j items. Candidates carry
// only their bookkeeping and a shared path of choices while the table is
// built; elements are copied once, when an entry is materialized, so the
// cost is quadratic in the item count whatever the stack sizes.
class ThresholdTable
{
public:
    static constexpr uint32_t NO_LINK = std::numeric_limits<uint32_t>::max();
    // One choice: item taken satisfied or dissatisfied, after the choices
    // of prev. Links live in the table's arena and are shared by the
    // candidates that extend them.
    struct Link {
        uint32_t prev;
        uint32_t item;
        bool satisfaction;
    };
    struct Cand {
        InputStack meta; // everything but the elements
        uint32_t path = NO_LINK;
    };

    ThresholdTable(const InputStack& initial,
                   const std::vector<std::pair<const InputStack*, const InputStack*>>& items);
    size_t size() const { return m_cands.size(); }
    Cand& operator[](size_t i) { return m_cands[i]; }
    // The full stack of a candidate (or of any meta/path pair).
    InputStack Materialize(const Cand& c) const;

private:
    const InputStack& m_initial;
    const std::vector<std::pair<const InputStack*, const InputStack*>>& m_items;
    std::vector<Cand> m_cands;
    std::vector<Link> m_links;
};

} // namespace internal

// The per-node state of an evaluation that needs none.
struct DummyState {};

template <typename Key>
struct Node;

namespace internal {
template <typename Key>
void BuildBack(MiniscriptContext script_ctx, Fragment nt, std::vector<Node<Key>>& constructed, bool reverse = false);
} // namespace internal

template <typename Key>
struct Node {
    Fragment fragment;
    uint32_t k = 0;
    std::vector<Key> keys;
    std::vector<unsigned char> data;
    std::vector<Node> subs;
    MiniscriptContext ms_ctx;

private:
    internal::Ops ops;
    internal::StackSize stack_size;
    internal::WitnessSize witness_size;
    Type type;
    size_t script_len;
    mutable std::optional<bool> duplicate_keys;

public:
    // Trees are deep: children are destroyed from a work list, never by a
    // recursive destructor.
    ~Node() { DestroySubs(); }

    Node(Node&& other) noexcept
        : fragment(other.fragment), k(other.k), keys(std::move(other.keys)), data(std::move(other.data)),
          subs(std::move(other.subs)), ms_ctx(other.ms_ctx), ops(other.ops), stack_size(other.stack_size),
          witness_size(other.witness_size), type(other.type), script_len(other.script_len),
          duplicate_keys(other.duplicate_keys)
    {}
    Node& operator=(Node&& other) noexcept
    {
        if (this == &other) return *this;
        // other may live inside this tree (n = std::move(n.subs[0])): take
        // its fields before the old children go.
        std::vector<Node> old_subs = std::move(subs);
        fragment = other.fragment;
        k = other.k;
        keys = std::move(other.keys);
        data = std::move(other.data);
        subs = std::move(other.subs);
        ms_ctx = other.ms_ctx;
        ops = other.ops;
        stack_size = other.stack_size;
        witness_size = other.witness_size;
        type = other.type;
        script_len = other.script_len;
        duplicate_keys = other.duplicate_keys;
        DestroyAll(std::move(old_subs));
        return *this;
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    Node(MiniscriptContext ctx, Fragment nt, std::vector<Node> sub, std::vector<Key> key,
         std::vector<unsigned char> arg, uint32_t val)
        : fragment(nt), k(val), keys(std::move(key)), data(std::move(arg)), subs(std::move(sub)), ms_ctx{ctx},
          ops(CalcOps()), stack_size(CalcStackSize()), witness_size(CalcWitnessSize()), type(CalcType()),
          script_len(CalcScriptLen())
    {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<unsigned char> arg, uint32_t val = 0)
        : Node(ctx, nt, {}, {}, std::move(arg), val)
    {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Node> sub, std::vector<unsigned char> arg, uint32_t val = 0)
        : Node(ctx, nt, std::move(sub), {}, std::move(arg), val)
    {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Key> key, uint32_t val = 0)
        : Node(ctx, nt, {}, std::move(key), {}, val)
    {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Node> sub, std::vector<Key> key, uint32_t val = 0)
        : Node(ctx, nt, std::move(sub), std::move(key), {}, val)
    {}
    Node(MiniscriptContext ctx, Fragment nt, std::vector<Node> sub, uint32_t val = 0)
        : Node(ctx, nt, std::move(sub), {}, {}, val)
    {}
    Node(MiniscriptContext ctx, Fragment nt, uint32_t val = 0) : Node(ctx, nt, {}, {}, {}, val) {}

    // Post-order evaluation with an explicit stack. downfn(state, node, i)
    // gives child i's state; upfn(state, node, children's results) gives the
    // node's result, or nothing to abort the whole evaluation.
    template <typename Result, typename State, typename DownFn, typename UpFn>
    std::optional<Result> TreeEvalMaybe(State root_state, DownFn downfn, UpFn upfn) const
    {
        struct StackElem {
            const Node& node;
            size_t expanded;
            State state;
            StackElem(const Node& node_, size_t exp_, State&& state_)
                : node(node_), expanded(exp_), state(std::move(state_))
            {}
        };
        std::vector<StackElem> stack;
        std::vector<Result> results;
        stack.emplace_back(*this, 0, std::move(root_state));
        while (!stack.empty()) {
            const Node& node = stack.back().node;
            if (stack.back().expanded < node.subs.size()) {
                const size_t child_index = stack.back().expanded++;
                State child_state = downfn(stack.back().state, node, child_index);
                stack.emplace_back(node.subs[child_index], 0, std::move(child_state));
                continue;
            }
            Assert(results.size() >= node.subs.size());
            std::optional<Result> result{
                upfn(std::move(stack.back().state), node, std::span<Result>{results}.last(node.subs.size()))};
            if (!result) return {};
            results.erase(results.end() - node.subs.size(), results.end());
            results.push_back(std::move(*result));
            stack.pop_back();
        }
        Assert(results.size() >= 1);
        CHECK_NONFATAL(results.size() == 1);
        return std::move(results[0]);
    }

    template <typename Result, typename UpFn>
    std::optional<Result> TreeEvalMaybe(UpFn upfn) const
    {
        struct DummyState {};
        return TreeEvalMaybe<Result>(
            DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; },
            [&upfn](DummyState, const Node& node, std::span<Result> subs) { return upfn(node, subs); });
    }

    template <typename Result, typename State, typename DownFn, typename UpFn>
    Result TreeEval(State root_state, DownFn&& downfn, UpFn upfn) const
    {
        return std::move(*TreeEvalMaybe<Result>(std::move(root_state), std::forward<DownFn>(downfn),
                                                [&upfn](State&& state, const Node& node, std::span<Result> subs) {
                                                    Result res{upfn(std::move(state), node, subs)};
                                                    return std::optional<Result>(std::move(res));
                                                }));
    }

    template <typename Result, typename UpFn>
    Result TreeEval(UpFn upfn) const
    {
        return std::move(*TreeEvalMaybe<Result>(
            DummyState{}, [](DummyState, const Node&, size_t) { return DummyState{}; },
            [&upfn](DummyState, const Node& node, std::span<Result> subs) {
                Result res{upfn(node, subs)};
                return std::optional<Result>(std::move(res));
            }));
    }

    // A deep copy; every cache is recomputed and the duplicate-key flags
    // are unknown in the copy.
    Node Clone() const
    {
        return TreeEval<Node>([](const Node& node, std::span<Node> children) {
            std::vector<Node> new_subs;
            new_subs.reserve(children.size());
            for (auto& child : children) new_subs.push_back(std::move(child));
            return Node{node.ms_ctx, node.fragment, std::move(new_subs), node.keys, node.data, node.k};
        });
    }

    // The script, with keys through ctx: KeyPushBytes(key) and
    // KeyHashBytes(key) give the bytes pushed for pk_k and pk_h. Written
    // front to back from an explicit stack of pending pieces, so its cost is
    // linear in the script whatever the shape of the tree.
    template <typename Ctx>
    CScript ToScript(const Ctx& ctx) const
    {
        // A piece is a node to expand (with whether a VERIFY follows it) or
        // a script fragment to append.
        struct Piece {
            const Node* node;
            bool verify;
            CScript script;
        };
        CScript out;
        std::vector<Piece> todo;
        todo.push_back({this, false, {}});
        std::vector<Piece> parts;
        while (!todo.empty()) {
            Piece p = std::move(todo.back());
            todo.pop_back();
            if (!p.node) {
                out.insert(out.end(), p.script.begin(), p.script.end());
                continue;
            }
            const Node& node = *p.node;
            const bool verify = p.verify;
            parts.clear();
            auto S = [&](CScript s) { parts.push_back({nullptr, false, std::move(s)}); };
            auto C = [&](size_t i, bool v = false) { parts.push_back({&node.subs[i], v, {}}); };
            const OpcodeType eq = verify ? OP_EQUALVERIFY : OP_EQUAL;
            switch (node.fragment) {
            case Fragment::PK_K: S(BuildScript(ctx.KeyPushBytes(node.keys[0]))); break;
            case Fragment::PK_H:
                S(BuildScript(OP_DUP, OP_HASH160, ctx.KeyHashBytes(node.keys[0]), OP_EQUALVERIFY));
                break;
            case Fragment::OLDER: S(BuildScript(static_cast<int64_t>(node.k), OP_CHECKSEQUENCEVERIFY)); break;
            case Fragment::AFTER: S(BuildScript(static_cast<int64_t>(node.k), OP_CHECKLOCKTIMEVERIFY)); break;
            case Fragment::SHA256: S(BuildScript(OP_SIZE, 32, OP_EQUALVERIFY, OP_SHA256, node.data, eq)); break;
            case Fragment::RIPEMD160: S(BuildScript(OP_SIZE, 32, OP_EQUALVERIFY, OP_RIPEMD160, node.data, eq)); break;
            case Fragment::HASH256: S(BuildScript(OP_SIZE, 32, OP_EQUALVERIFY, OP_HASH256, node.data, eq)); break;
            case Fragment::HASH160: S(BuildScript(OP_SIZE, 32, OP_EQUALVERIFY, OP_HASH160, node.data, eq)); break;
            case Fragment::WRAP_A:
                S(BuildScript(OP_TOALTSTACK));
                C(0);
                S(BuildScript(OP_FROMALTSTACK));
                break;
            case Fragment::WRAP_S:
                S(BuildScript(OP_SWAP));
                C(0, verify);
                break;
            case Fragment::WRAP_C:
                C(0);
                S(BuildScript(verify ? OP_CHECKSIGVERIFY : OP_CHECKSIG));
                break;
            case Fragment::WRAP_D:
                S(BuildScript(OP_DUP, OP_IF));
                C(0);
                S(BuildScript(OP_ENDIF));
                break;
            case Fragment::WRAP_V:
                C(0, true);
                if (node.subs[0].GetType() << "x"_mst) S(BuildScript(OP_VERIFY));
                break;
            case Fragment::WRAP_J:
                S(BuildScript(OP_SIZE, OP_0NOTEQUAL, OP_IF));
                C(0);
                S(BuildScript(OP_ENDIF));
                break;
            case Fragment::WRAP_N:
                C(0);
                S(BuildScript(OP_0NOTEQUAL));
                break;
            case Fragment::JUST_1: S(BuildScript(OP_1)); break;
            case Fragment::JUST_0: S(BuildScript(OP_0)); break;
            case Fragment::AND_V:
                C(0);
                C(1, verify);
                break;
            case Fragment::AND_B:
                C(0);
                C(1);
                S(BuildScript(OP_BOOLAND));
                break;
            case Fragment::OR_B:
                C(0);
                C(1);
                S(BuildScript(OP_BOOLOR));
                break;
            case Fragment::OR_D:
                C(0);
                S(BuildScript(OP_IFDUP, OP_NOTIF));
                C(1);
                S(BuildScript(OP_ENDIF));
                break;
            case Fragment::OR_C:
                C(0);
                S(BuildScript(OP_NOTIF));
                C(1);
                S(BuildScript(OP_ENDIF));
                break;
            case Fragment::OR_I:
                S(BuildScript(OP_IF));
                C(0);
                S(BuildScript(OP_ELSE));
                C(1);
                S(BuildScript(OP_ENDIF));
                break;
            case Fragment::ANDOR:
                C(0);
                S(BuildScript(OP_NOTIF));
                C(2);
                S(BuildScript(OP_ELSE));
                C(1);
                S(BuildScript(OP_ENDIF));
                break;
            case Fragment::MULTI: {
                CHECK_NONFATAL(!IsTapscript(node.ms_ctx));
                CScript script = BuildScript(static_cast<int64_t>(node.k));
                for (const auto& key : node.keys) script = BuildScript(std::move(script), ctx.KeyPushBytes(key));
                S(BuildScript(std::move(script), static_cast<int64_t>(node.keys.size()),
                              verify ? OP_CHECKMULTISIGVERIFY : OP_CHECKMULTISIG));
                break;
            }
            case Fragment::MULTI_A: {
                CHECK_NONFATAL(IsTapscript(node.ms_ctx));
                CScript script = BuildScript(ctx.KeyPushBytes(*node.keys.begin()), OP_CHECKSIG);
                for (auto it = node.keys.begin() + 1; it != node.keys.end(); ++it) {
                    script = BuildScript(std::move(script), ctx.KeyPushBytes(*it), OP_CHECKSIGADD);
                }
                S(BuildScript(std::move(script), static_cast<int64_t>(node.k),
                              verify ? OP_NUMEQUALVERIFY : OP_NUMEQUAL));
                break;
            }
            case Fragment::THRESH:
                C(0);
                for (size_t i = 1; i < node.subs.size(); ++i) {
                    C(i);
                    S(BuildScript(OP_ADD));
                }
                S(BuildScript(static_cast<int64_t>(node.k), eq));
                break;
            }
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
        }
        return out;
    }

    // The text, with keys through ctx.ToString(key) -> optional text;
    // nothing when a key has no text. Written front to back like the script.
    template <typename CTx>
    std::optional<std::string> ToString(const CTx& ctx) const
    {
        struct Piece {
            const Node* node;
            bool wrapped; // the parent is a wrapper: print ":" before a non-wrapper
            std::string text;
        };
        std::string out;
        std::vector<Piece> todo;
        todo.push_back({this, false, {}});
        std::vector<Piece> parts;
        while (!todo.empty()) {
            Piece p = std::move(todo.back());
            todo.pop_back();
            if (!p.node) {
                out += p.text;
                continue;
            }
            const Node& node = *p.node;
            parts.clear();
            auto S = [&](std::string s) { parts.push_back({nullptr, false, std::move(s)}); };
            auto C = [&](size_t i, bool wrapped = false) { parts.push_back({&node.subs[i], wrapped, {}}); };
            const std::string colon = p.wrapped ? ":" : "";
            auto key = [&](const Key& k) -> std::optional<std::string> { return ctx.ToString(k); };
            auto call = [&](std::string_view name) {
                S(colon + std::string(name) + "(");
                for (size_t i = 0; i < node.subs.size(); ++i) {
                    if (i) S(",");
                    C(i);
                }
                S(")");
            };
            switch (node.fragment) {
            case Fragment::WRAP_A:
                S("a");
                C(0, true);
                break;
            case Fragment::WRAP_S:
                S("s");
                C(0, true);
                break;
            case Fragment::WRAP_D:
                S("d");
                C(0, true);
                break;
            case Fragment::WRAP_V:
                S("v");
                C(0, true);
                break;
            case Fragment::WRAP_J:
                S("j");
                C(0, true);
                break;
            case Fragment::WRAP_N:
                S("n");
                C(0, true);
                break;
            case Fragment::WRAP_C:
                if (node.subs[0].fragment == Fragment::PK_K || node.subs[0].fragment == Fragment::PK_H) {
                    auto k = key(node.subs[0].keys[0]);
                    if (!k) return {};
                    S(colon + (node.subs[0].fragment == Fragment::PK_K ? "pk(" : "pkh(") + std::move(*k) + ")");
                } else {
                    S("c");
                    C(0, true);
                }
                break;
            case Fragment::AND_V:
                if (node.subs[1].fragment == Fragment::JUST_1) {
                    S("t");
                    C(0, true);
                } else {
                    call("and_v");
                }
                break;
            case Fragment::OR_I:
                if (node.subs[0].fragment == Fragment::JUST_0) {
                    S("l");
                    C(1, true);
                } else if (node.subs[1].fragment == Fragment::JUST_0) {
                    S("u");
                    C(0, true);
                } else {
                    call("or_i");
                }
                break;
            case Fragment::PK_K:
            case Fragment::PK_H: {
                auto k = key(node.keys[0]);
                if (!k) return {};
                S(colon + (node.fragment == Fragment::PK_K ? "pk_k(" : "pk_h(") + std::move(*k) + ")");
                break;
            }
            case Fragment::AFTER: S(colon + "after(" + util::ToString(node.k) + ")"); break;
            case Fragment::OLDER: S(colon + "older(" + util::ToString(node.k) + ")"); break;
            case Fragment::HASH256: S(colon + "hash256(" + HexStr(node.data) + ")"); break;
            case Fragment::HASH160: S(colon + "hash160(" + HexStr(node.data) + ")"); break;
            case Fragment::SHA256: S(colon + "sha256(" + HexStr(node.data) + ")"); break;
            case Fragment::RIPEMD160: S(colon + "ripemd160(" + HexStr(node.data) + ")"); break;
            case Fragment::JUST_1: S(colon + "1"); break;
            case Fragment::JUST_0: S(colon + "0"); break;
            case Fragment::AND_B: call("and_b"); break;
            case Fragment::OR_B: call("or_b"); break;
            case Fragment::OR_D: call("or_d"); break;
            case Fragment::OR_C: call("or_c"); break;
            case Fragment::ANDOR:
                if (node.subs[2].fragment == Fragment::JUST_0) {
                    S(colon + "and_n(");
                    C(0);
                    S(",");
                    C(1);
                    S(")");
                } else {
                    call("andor");
                }
                break;
            case Fragment::MULTI:
            case Fragment::MULTI_A: {
                const bool is_a = node.fragment == Fragment::MULTI_A;
                CHECK_NONFATAL(is_a == IsTapscript(node.ms_ctx));
                std::string str = colon + (is_a ? "multi_a(" : "multi(") + util::ToString(node.k);
                for (const auto& k : node.keys) {
                    auto ks = key(k);
                    if (!ks) return {};
                    str += "," + std::move(*ks);
                }
                S(std::move(str) + ")");
                break;
            }
            case Fragment::THRESH:
                S(colon + "thresh(" + util::ToString(node.k));
                for (size_t i = 0; i < node.subs.size(); ++i) {
                    S(",");
                    C(i);
                }
                S(")");
                break;
            }
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
        }
        return out;
    }

    // Fills the duplicate-key flag of every node; ctx.KeyCompare orders keys.
    template <typename Ctx>
    void DuplicateKeyCheck(const Ctx& ctx) const
    {
        struct Comp {
            const Ctx* ctx_ptr;
            explicit Comp(const Ctx& ctx) : ctx_ptr(&ctx) {}
            bool operator()(const Key& a, const Key& b) const { return ctx_ptr->KeyCompare(a, b); }
        };
        using keyset = std::set<Key, Comp>;
        auto upfn = [&ctx](const Node& node, std::span<std::optional<keyset>> subs) -> std::optional<keyset> {
            if (node.duplicate_keys.has_value() && *node.duplicate_keys) return {};
            for (auto& sub : subs) {
                if (!sub.has_value()) {
                    node.duplicate_keys = true;
                    return {};
                }
            }
            size_t keys_count = node.keys.size();
            keyset key_set{node.keys.begin(), node.keys.end(), Comp(ctx)};
            if (key_set.size() != keys_count) {
                node.duplicate_keys = true;
                return {};
            }
            for (auto& sub : subs) {
                keys_count += sub->size();
                if (key_set.size() < sub->size()) std::swap(key_set, *sub);
                key_set.merge(*sub);
                if (key_set.size() != keys_count) {
                    node.duplicate_keys = true;
                    return {};
                }
            }
            node.duplicate_keys = false;
            return key_set;
        };
        TreeEval<std::optional<keyset>>(upfn);
    }

    // The leftmost deepest node failing IsSaneSub, or null.
    const Node* FindInsaneSub() const
    {
        return TreeEval<const Node*>([](const Node& node, std::span<const Node*> subs) -> const Node* {
            for (auto& sub : subs) {
                if (sub) return sub;
            }
            if (!node.IsSaneSub()) return &node;
            return nullptr;
        });
    }

    // The sum over thresh and multi_a nodes of the square of their width.
    uint64_t ThresholdWork() const
    {
        return TreeEval<uint64_t>([](const Node& node, std::span<uint64_t> subs) -> uint64_t {
            uint64_t work = 0;
            for (const auto w : subs) work = std::min<uint64_t>(work + w, std::numeric_limits<uint32_t>::max());
            uint64_t width = 0;
            if (node.fragment == Fragment::THRESH) width = node.subs.size();
            if (node.fragment == Fragment::MULTI_A) width = node.keys.size();
            return std::min<uint64_t>(work + width * width, std::numeric_limits<uint32_t>::max());
        });
    }

    size_t ScriptSize() const { return script_len; }
    Fragment GetFragment() const { return fragment; }
    Type GetType() const { return type; }
    const internal::Ops& GetOpsRecord() const { return ops; }
    const internal::StackSize& GetStackSizeRecord() const { return stack_size; }
    const internal::WitnessSize& GetWitnessSizeRecord() const { return witness_size; }
    std::optional<bool> HasDuplicateKeys() const { return duplicate_keys; }

    std::optional<uint32_t> GetOps() const
    {
        if (!ops.satisfaction.valid) return {};
        return ops.count + ops.satisfaction.value;
    }
    std::optional<uint32_t> GetStackSize() const
    {
        if (!stack_size.satisfaction.valid) return {};
        return stack_size.satisfaction.netdiff + static_cast<int32_t>(IsBKW());
    }
    std::optional<uint32_t> GetExecStackSize() const
    {
        if (!stack_size.satisfaction.valid) return {};
        return stack_size.satisfaction.exec + static_cast<int32_t>(IsBKW());
    }
    std::optional<uint32_t> GetWitnessSize() const
    {
        if (!witness_size.satisfaction.valid) return {};
        return witness_size.satisfaction.value;
    }

    bool CheckOpsLimit() const
    {
        if (IsTapscript(ms_ctx)) return true;
        if (const auto o = GetOps()) return *o <= 201;
        return true;
    }
    bool CheckStackSize() const
    {
        if (IsTapscript(ms_ctx)) {
            if (const auto exec_ss = GetExecStackSize()) return *exec_ss <= 1000;
            return true;
        }
        if (const auto ss_ = GetStackSize()) return *ss_ <= 100;
        return true;
    }
    bool IsNotSatisfiable() const { return !GetStackSize(); }
    bool IsValid() const
    {
        if (GetType() == ""_mst) return false;
        return ScriptSize() <= MaxScriptSize(ms_ctx);
    }
    bool IsValidTopLevel() const { return IsValid() && GetType() << "B"_mst; }
    bool ValidSatisfactions() const { return IsValid() && CheckOpsLimit() && CheckStackSize(); }
    bool IsNonMalleable() const { return GetType() << "m"_mst; }
    bool NeedsSignature() const { return GetType() << "s"_mst; }
    bool CheckTimeLocksMix() const { return GetType() << "k"_mst; }
    bool CheckDuplicateKey() const { return duplicate_keys && !*duplicate_keys; }
    bool IsSaneSub() const
    {
        return ValidSatisfactions() && IsNonMalleable() && CheckTimeLocksMix() && CheckDuplicateKey();
    }
    bool IsSane() const { return IsValidTopLevel() && IsSaneSub() && NeedsSignature(); }

    // The best dissatisfaction and satisfaction of the tree.
    template <typename Ctx>
    internal::InputResult ProduceInput(const Ctx& ctx) const
    {
        using namespace internal;
        auto helper = [&ctx](const Node& node, std::span<InputResult> subres) -> InputResult {
            switch (node.fragment) {
            case Fragment::PK_K: {
                std::vector<unsigned char> sig;
                Availability avail = ctx.SignWithKey(node.keys[0], sig);
                return {STACK_FALSE, InputStack(std::move(sig)).SetWithSig().SetAvailable(avail)};
            }
            case Fragment::PK_H: {
                std::vector<unsigned char> key = ctx.KeyPushBytes(node.keys[0]), sig;
                Availability avail = ctx.SignWithKey(node.keys[0], sig);
                return {STACK_FALSE + InputStack(key),
                        (InputStack(std::move(sig)).SetWithSig() + InputStack(key)).SetAvailable(avail)};
            }
            case Fragment::MULTI_A: {
                std::vector<std::pair<InputStack, InputStack>> owned;
                owned.reserve(node.keys.size());
                for (size_t i = 0; i < node.keys.size(); ++i) {
                    const auto& key = node.keys[node.keys.size() - 1 - i];
                    std::vector<unsigned char> sig;
                    Availability avail = ctx.SignWithKey(key, sig);
                    owned.emplace_back(STACK_FALSE, InputStack(std::move(sig)).SetWithSig().SetAvailable(avail));
                }
                std::vector<std::pair<const InputStack*, const InputStack*>> items;
                items.reserve(owned.size());
                for (const auto& [d, s] : owned) items.emplace_back(&d, &s);
                ThresholdTable table(STACK_NONE, items);
                CHECK_NONFATAL(node.k != 0);
                Assert(node.k < table.size());
                return {table.Materialize(table[0]), table.Materialize(table[node.k])};
            }
            case Fragment::MULTI: {
                std::vector<std::pair<InputStack, InputStack>> owned;
                owned.reserve(node.keys.size());
                for (const auto& key : node.keys) {
                    std::vector<unsigned char> sig;
                    Availability avail = ctx.SignWithKey(key, sig);
                    owned.emplace_back(STACK_NONE, InputStack(std::move(sig)).SetWithSig().SetAvailable(avail));
                }
                std::vector<std::pair<const InputStack*, const InputStack*>> items;
                items.reserve(owned.size());
                for (const auto& [d, s] : owned) items.emplace_back(&d, &s);
                ThresholdTable table(STACK_FALSE, items);
                InputStack dissatisfaction = STACK_FALSE;
                for (size_t i = 0; i < node.k; ++i) dissatisfaction = std::move(dissatisfaction) + STACK_FALSE;
                Assert(node.k < table.size());
                return {std::move(dissatisfaction), table.Materialize(table[node.k])};
            }
            case Fragment::THRESH: {
                std::vector<std::pair<const InputStack*, const InputStack*>> items;
                items.reserve(subres.size());
                for (size_t i = 0; i < subres.size(); ++i) {
                    const auto& res = subres[subres.size() - i - 1];
                    items.emplace_back(&res.dissatisfaction, &res.satisfaction);
                }
                ThresholdTable table(STACK_NONE, items);
                // Every count but k dissatisfies; all but the all-dissatisfied
                // one are non-canonical and malleable.
                InputStack nsat_meta = STACK_UNAVAILABLE;
                uint32_t nsat_path = ThresholdTable::NO_LINK;
                for (size_t i = 0; i < table.size(); ++i) {
                    if (i == node.k) continue;
                    ThresholdTable::Cand c = table[i];
                    if (i != 0) c.meta.SetMalleable().SetNonCanon();
                    const bool first = ChoiceTakesFirst(nsat_meta, c.meta);
                    nsat_meta = std::move(nsat_meta) | c.meta;
                    if (!first) nsat_path = c.path;
                }
                Assert(node.k < table.size());
                ThresholdTable::Cand nsat_cand{std::move(nsat_meta), nsat_path};
                return {table.Materialize(nsat_cand), table.Materialize(table[node.k])};
            }
            case Fragment::OLDER:
                return {STACK_UNAVAILABLE, ctx.CheckRelativeLock(node.k) ? STACK_NONE : STACK_UNAVAILABLE};
            case Fragment::AFTER:
                return {STACK_UNAVAILABLE, ctx.CheckAbsoluteLock(node.k) ? STACK_NONE : STACK_UNAVAILABLE};
            case Fragment::SHA256: {
                std::vector<unsigned char> preimage;
                Availability avail = ctx.LookupSHA256Preimage(node.data, preimage);
                return {STACK_ZERO_PREIMAGE, InputStack(std::move(preimage)).SetAvailable(avail)};
            }
            case Fragment::RIPEMD160: {
                std::vector<unsigned char> preimage;
                Availability avail = ctx.LookupRIPEMD160Preimage(node.data, preimage);
                return {STACK_ZERO_PREIMAGE, InputStack(std::move(preimage)).SetAvailable(avail)};
            }
            case Fragment::HASH256: {
                std::vector<unsigned char> preimage;
                Availability avail = ctx.LookupHASH256Preimage(node.data, preimage);
                return {STACK_ZERO_PREIMAGE, InputStack(std::move(preimage)).SetAvailable(avail)};
            }
            case Fragment::HASH160: {
                std::vector<unsigned char> preimage;
                Availability avail = ctx.LookupHASH160Preimage(node.data, preimage);
                return {STACK_ZERO_PREIMAGE, InputStack(std::move(preimage)).SetAvailable(avail)};
            }
            case Fragment::AND_V: {
                auto &x = subres[0], &y = subres[1];
                return {(y.dissatisfaction + x.satisfaction).SetNonCanon(),
                        std::move(y.satisfaction) + std::move(x.satisfaction)};
            }
            case Fragment::AND_B: {
                auto &x = subres[0], &y = subres[1];
                return {(y.dissatisfaction + x.dissatisfaction) |
                            (y.satisfaction + x.dissatisfaction).SetMalleable().SetNonCanon() |
                            (y.dissatisfaction + x.satisfaction).SetMalleable().SetNonCanon(),
                        y.satisfaction + x.satisfaction};
            }
            case Fragment::OR_B: {
                auto &x = subres[0], &z = subres[1];
                return {z.dissatisfaction + x.dissatisfaction,
                        (z.dissatisfaction + x.satisfaction) | (z.satisfaction + x.dissatisfaction) |
                            (z.satisfaction + x.satisfaction).SetMalleable().SetNonCanon()};
            }
            case Fragment::OR_C: {
                auto &x = subres[0], &z = subres[1];
                return {STACK_UNAVAILABLE, std::move(x.satisfaction) | (z.satisfaction + x.dissatisfaction)};
            }
            case Fragment::OR_D: {
                auto &x = subres[0], &z = subres[1];
                return {z.dissatisfaction + x.dissatisfaction,
                        std::move(x.satisfaction) | (z.satisfaction + x.dissatisfaction)};
            }
            case Fragment::OR_I: {
                auto &x = subres[0], &z = subres[1];
                return {(x.dissatisfaction + STACK_TRUE) | (z.dissatisfaction + STACK_FALSE),
                        (x.satisfaction + STACK_TRUE) | (z.satisfaction + STACK_FALSE)};
            }
            case Fragment::ANDOR: {
                auto &x = subres[0], &y = subres[1], &z = subres[2];
                return {(y.dissatisfaction + x.satisfaction).SetNonCanon() | (z.dissatisfaction + x.dissatisfaction),
                        (y.satisfaction + x.satisfaction) | (z.satisfaction + x.dissatisfaction)};
            }
            case Fragment::WRAP_A:
            case Fragment::WRAP_S:
            case Fragment::WRAP_C:
            case Fragment::WRAP_N: return std::move(subres[0]);
            case Fragment::WRAP_D: {
                auto& x = subres[0];
                return {STACK_FALSE, std::move(x.satisfaction) + STACK_TRUE};
            }
            case Fragment::WRAP_V: {
                auto& x = subres[0];
                return {STACK_UNAVAILABLE, std::move(x.satisfaction)};
            }
            case Fragment::WRAP_J: {
                auto& x = subres[0];
                InputStack dissatisfaction = STACK_FALSE;
                dissatisfaction.SetMalleable(x.dissatisfaction.available != Availability::NO &&
                                             !x.dissatisfaction.has_sig);
                return {std::move(dissatisfaction), std::move(x.satisfaction)};
            }
            case Fragment::JUST_1: return {STACK_UNAVAILABLE, STACK_NONE};
            case Fragment::JUST_0: return {STACK_NONE, STACK_UNAVAILABLE};
            }
            Assert(false);
            return {STACK_UNAVAILABLE, STACK_UNAVAILABLE};
        };

        auto tester = [&helper](const Node& node, std::span<InputResult> subres) -> InputResult {
            auto ret = helper(node, subres);
            const Type t = node.GetType();
            if (t << "z"_mst) {
                if (ret.dissatisfaction.available != Availability::NO)
                    CHECK_NONFATAL(ret.dissatisfaction.stack.size() == 0);
                if (ret.satisfaction.available != Availability::NO) CHECK_NONFATAL(ret.satisfaction.stack.size() == 0);
            }
            if (t << "o"_mst) {
                if (ret.dissatisfaction.available != Availability::NO)
                    CHECK_NONFATAL(ret.dissatisfaction.stack.size() == 1);
                if (ret.satisfaction.available != Availability::NO) CHECK_NONFATAL(ret.satisfaction.stack.size() == 1);
            }
            if (t << "n"_mst) {
                if (ret.satisfaction.available != Availability::NO) CHECK_NONFATAL(ret.satisfaction.stack.size() != 0);
                if (ret.dissatisfaction.available != Availability::NO)
                    CHECK_NONFATAL(ret.dissatisfaction.stack.size() != 0);
                if (ret.satisfaction.available != Availability::NO)
                    CHECK_NONFATAL(!ret.satisfaction.stack.back().empty());
            }
            if (t << "d"_mst) {
                CHECK_NONFATAL(ret.dissatisfaction.available != Availability::NO);
                CHECK_NONFATAL(!ret.dissatisfaction.has_sig);
                if (!ret.dissatisfaction.malleable) CHECK_NONFATAL(!ret.dissatisfaction.non_canon);
            }
            if (t << "f"_mst && ret.dissatisfaction.available != Availability::NO)
                CHECK_NONFATAL(ret.dissatisfaction.has_sig);
            if (t << "s"_mst && ret.satisfaction.available != Availability::NO)
                CHECK_NONFATAL(ret.satisfaction.has_sig);
            if (t << "e"_mst && t << "m"_mst) {
                CHECK_NONFATAL(ret.dissatisfaction.available != Availability::NO);
                CHECK_NONFATAL(!ret.dissatisfaction.malleable);
            }
            if (t << "m"_mst && ret.satisfaction.available != Availability::NO)
                CHECK_NONFATAL(!ret.satisfaction.malleable);
            if (ret.satisfaction.available != Availability::NO && !ret.satisfaction.malleable)
                CHECK_NONFATAL(!ret.satisfaction.non_canon);
            return ret;
        };

        return TreeEval<InputResult>(tester);
    }

    // The acceptance rule of the signer: a non-malleable satisfaction with a
    // signature. Trees above the threshold work bound are refused unvisited.
    template <typename Ctx>
    Availability SatisfyNonMalleable(const Ctx& ctx, std::vector<std::vector<unsigned char>>& stack) const
    {
        if (ThresholdWork() > MAX_THRESHOLD_WORK) return Availability::NO;
        auto ret = ProduceInput(ctx);
        if (ret.satisfaction.malleable || !ret.satisfaction.has_sig) return Availability::NO;
        stack = std::move(ret.satisfaction.stack);
        return ret.satisfaction.available;
    }

    bool operator==(const Node<Key>& arg) const { return Compare(*this, arg) == 0; }

    // Structural order of two trees, iteratively.
    friend int Compare(const Node<Key>& node1, const Node<Key>& node2)
    {
        std::vector<std::pair<const Node<Key>&, const Node<Key>&>> queue;
        queue.emplace_back(node1, node2);
        while (!queue.empty()) {
            const auto& [a, b] = queue.back();
            queue.pop_back();
            if (std::tie(a.fragment, a.k, a.keys, a.data) < std::tie(b.fragment, b.k, b.keys, b.data)) return -1;
            if (std::tie(b.fragment, b.k, b.keys, b.data) < std::tie(a.fragment, a.k, a.keys, a.data)) return 1;
            if (a.subs.size() < b.subs.size()) return -1;
            if (b.subs.size() < a.subs.size()) return 1;
            size_t n = a.subs.size();
            for (size_t i = 0; i < n; ++i) queue.emplace_back(a.subs[n - 1 - i], b.subs[n - 1 - i]);
        }
        return 0;
    }

private:
    void DestroySubs() noexcept { DestroyAll(std::move(subs)); }

    static void DestroyAll(std::vector<Node>&& nodes) noexcept
    {
        if (nodes.empty()) return;
        std::vector<std::vector<Node>> work;
        work.push_back(std::move(nodes));
        nodes.clear();
        while (!work.empty()) {
            std::vector<Node> v = std::move(work.back());
            work.pop_back();
            for (auto& n : v) {
                if (!n.subs.empty()) {
                    work.push_back(std::move(n.subs));
                    n.subs.clear();
                }
            }
            // v's nodes now have no children: their destructors stop here.
        }
    }

    bool IsBKW() const { return !((GetType() & "BKW"_mst) == ""_mst); }

    size_t CalcScriptLen() const
    {
        size_t subsize = 0;
        for (const auto& sub : subs) subsize += sub.ScriptSize();
        Type sub0type = subs.size() > 0 ? subs[0].GetType() : ""_mst;
        return internal::ComputeScriptLen(fragment, sub0type, subsize, k, subs.size(), keys.size(), ms_ctx);
    }

    Type CalcType() const
    {
        using namespace internal;
        Type x = subs.size() > 0 ? subs[0].GetType() : ""_mst;
        Type y = subs.size() > 1 ? subs[1].GetType() : ""_mst;
        Type z = subs.size() > 2 ? subs[2].GetType() : ""_mst;
        std::vector<Type> sub_types;
        if (fragment == Fragment::THRESH) {
            for (const auto& sub : subs) sub_types.push_back(sub.GetType());
        }
        return SanitizeType(
            ComputeType(fragment, x, y, z, sub_types, k, data.size(), subs.size(), keys.size(), ms_ctx));
    }

    internal::Ops CalcOps() const
    {
        using internal::MaxInt;
        switch (fragment) {
        case Fragment::JUST_1: return {0, 0, {}};
        case Fragment::JUST_0: return {0, {}, 0};
        case Fragment::PK_K: return {0, 0, 0};
        case Fragment::PK_H: return {3, 0, 0};
        case Fragment::OLDER:
        case Fragment::AFTER: return {1, 0, {}};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160: return {4, 0, {}};
        case Fragment::AND_V:
            return {subs[0].ops.count + subs[1].ops.count, subs[0].ops.satisfaction + subs[1].ops.satisfaction, {}};
        case Fragment::AND_B: {
            const auto count{1 + subs[0].ops.count + subs[1].ops.count};
            const auto satisfaction{subs[0].ops.satisfaction + subs[1].ops.satisfaction};
            const auto dissatisfaction{subs[0].ops.dissatisfaction + subs[1].ops.dissatisfaction};
            return {count, satisfaction, dissatisfaction};
        }
        case Fragment::OR_B: {
            const auto count{1 + subs[0].ops.count + subs[1].ops.count};
            const auto satisfaction{(subs[0].ops.satisfaction + subs[1].ops.dissatisfaction) |
                                    (subs[1].ops.satisfaction + subs[0].ops.dissatisfaction)};
            const auto dissatisfaction{subs[0].ops.dissatisfaction + subs[1].ops.dissatisfaction};
            return {count, satisfaction, dissatisfaction};
        }
        case Fragment::OR_D: {
            const auto count{3 + subs[0].ops.count + subs[1].ops.count};
            const auto satisfaction{subs[0].ops.satisfaction |
                                    (subs[1].ops.satisfaction + subs[0].ops.dissatisfaction)};
            const auto dissatisfaction{subs[0].ops.dissatisfaction + subs[1].ops.dissatisfaction};
            return {count, satisfaction, dissatisfaction};
        }
        case Fragment::OR_C: {
            const auto count{2 + subs[0].ops.count + subs[1].ops.count};
            const auto satisfaction{subs[0].ops.satisfaction |
                                    (subs[1].ops.satisfaction + subs[0].ops.dissatisfaction)};
            return {count, satisfaction, {}};
        }
        case Fragment::OR_I: {
            const auto count{3 + subs[0].ops.count + subs[1].ops.count};
            const auto satisfaction{subs[0].ops.satisfaction | subs[1].ops.satisfaction};
            const auto dissatisfaction{subs[0].ops.dissatisfaction | subs[1].ops.dissatisfaction};
            return {count, satisfaction, dissatisfaction};
        }
        case Fragment::ANDOR: {
            const auto count{3 + subs[0].ops.count + subs[1].ops.count + subs[2].ops.count};
            const auto satisfaction{(subs[1].ops.satisfaction + subs[0].ops.satisfaction) |
                                    (subs[0].ops.dissatisfaction + subs[2].ops.satisfaction)};
            const auto dissatisfaction{subs[0].ops.dissatisfaction + subs[2].ops.dissatisfaction};
            return {count, satisfaction, dissatisfaction};
        }
        case Fragment::MULTI: return {1, static_cast<uint32_t>(keys.size()), static_cast<uint32_t>(keys.size())};
        case Fragment::MULTI_A: return {static_cast<uint32_t>(keys.size() + 1), 0, 0};
        case Fragment::WRAP_S:
        case Fragment::WRAP_C:
        case Fragment::WRAP_N: return {1 + subs[0].ops.count, subs[0].ops.satisfaction, subs[0].ops.dissatisfaction};
        case Fragment::WRAP_A: return {2 + subs[0].ops.count, subs[0].ops.satisfaction, subs[0].ops.dissatisfaction};
        case Fragment::WRAP_D: return {3 + subs[0].ops.count, subs[0].ops.satisfaction, 0};
        case Fragment::WRAP_J: return {4 + subs[0].ops.count, subs[0].ops.satisfaction, 0};
        case Fragment::WRAP_V:
            return {subs[0].ops.count + (subs[0].GetType() << "x"_mst), subs[0].ops.satisfaction, {}};
        case Fragment::THRESH: {
            uint32_t count = 0;
            std::vector<MaxInt> sats = {0};
            for (const auto& sub : subs) {
                count += sub.ops.count + 1;
                std::vector<MaxInt> next_sats;
                next_sats.push_back(sats[0] + sub.ops.dissatisfaction);
                for (size_t j = 1; j < sats.size(); ++j) {
                    next_sats.push_back((sats[j] + sub.ops.dissatisfaction) | (sats[j - 1] + sub.ops.satisfaction));
                }
                next_sats.push_back(sats[sats.size() - 1] + sub.ops.satisfaction);
                sats = std::move(next_sats);
            }
            Assert(k < sats.size());
            return {count, sats[k], sats[0]};
        }
        }
        Assert(false);
        return {0, {}, {}};
    }

    internal::StackSize CalcStackSize() const
    {
        using namespace internal;
        switch (fragment) {
        case Fragment::JUST_0: return {{}, SatInfo::Push()};
        case Fragment::JUST_1: return {SatInfo::Push(), {}};
        case Fragment::OLDER:
        case Fragment::AFTER: return {SatInfo::Push() + SatInfo::Nop(), {}};
        case Fragment::PK_K: return {SatInfo::Push()};
        case Fragment::PK_H: return {SatInfo::OP_DUP() + SatInfo::Hash() + SatInfo::Push() + SatInfo::OP_EQUALVERIFY()};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160:
            return {SatInfo::OP_SIZE() + SatInfo::Push() + SatInfo::OP_EQUALVERIFY() + SatInfo::Hash() +
                        SatInfo::Push() + SatInfo::OP_EQUAL(),
                    {}};
        case Fragment::ANDOR: {
            const auto& x{subs[0].stack_size};
            const auto& y{subs[1].stack_size};
            const auto& z{subs[2].stack_size};
            return {(x.satisfaction + SatInfo::If() + y.satisfaction) |
                        (x.dissatisfaction + SatInfo::If() + z.satisfaction),
                    x.dissatisfaction + SatInfo::If() + z.dissatisfaction};
        }
        case Fragment::AND_V: {
            const auto& x{subs[0].stack_size};
            const auto& y{subs[1].stack_size};
            return {x.satisfaction + y.satisfaction, {}};
        }
        case Fragment::AND_B: {
            const auto& x{subs[0].stack_size};
            const auto& y{subs[1].stack_size};
            return {x.satisfaction + y.satisfaction + SatInfo::BinaryOp(),
                    x.dissatisfaction + y.dissatisfaction + SatInfo::BinaryOp()};
        }
        case Fragment::OR_B: {
            const auto& x{subs[0].stack_size};
            const auto& y{subs[1].stack_size};
            return {((x.satisfaction + y.dissatisfaction) | (x.dissatisfaction + y.satisfaction)) + SatInfo::BinaryOp(),
                    x.dissatisfaction + y.dissatisfaction + SatInfo::BinaryOp()};
        }
        case Fragment::OR_C: {
            const auto& x{subs[0].stack_size};
            const auto& y{subs[1].stack_size};
            return {(x.satisfaction + SatInfo::If()) | (x.dissatisfaction + SatInfo::If() + y.satisfaction), {}};
        }
        case Fragment::OR_D: {
            const auto& x{subs[0].stack_size};
            const auto& y{subs[1].stack_size};
            return {(x.satisfaction + SatInfo::OP_IFDUP(true) + SatInfo::If()) |
                        (x.dissatisfaction + SatInfo::OP_IFDUP(false) + SatInfo::If() + y.satisfaction),
                    x.dissatisfaction + SatInfo::OP_IFDUP(false) + SatInfo::If() + y.dissatisfaction};
        }
        case Fragment::OR_I: {
            const auto& x{subs[0].stack_size};
            const auto& y{subs[1].stack_size};
            return {SatInfo::If() + (x.satisfaction | y.satisfaction),
                    SatInfo::If() + (x.dissatisfaction | y.dissatisfaction)};
        }
        case Fragment::MULTI: return {SatInfo(static_cast<int32_t>(k), static_cast<int32_t>(k + keys.size() + 2))};
        case Fragment::MULTI_A:
            return {SatInfo(static_cast<int32_t>(keys.size()) - 1, static_cast<int32_t>(keys.size()))};
        case Fragment::WRAP_A:
        case Fragment::WRAP_N:
        case Fragment::WRAP_S: return subs[0].stack_size;
        case Fragment::WRAP_C:
            return {subs[0].stack_size.satisfaction + SatInfo::OP_CHECKSIG(),
                    subs[0].stack_size.dissatisfaction + SatInfo::OP_CHECKSIG()};
        case Fragment::WRAP_D:
            return {SatInfo::OP_DUP() + SatInfo::If() + subs[0].stack_size.satisfaction,
                    SatInfo::OP_DUP() + SatInfo::If()};
        case Fragment::WRAP_V: return {subs[0].stack_size.satisfaction + SatInfo::OP_VERIFY(), {}};
        case Fragment::WRAP_J:
            return {SatInfo::OP_SIZE() + SatInfo::OP_0NOTEQUAL() + SatInfo::If() + subs[0].stack_size.satisfaction,
                    SatInfo::OP_SIZE() + SatInfo::OP_0NOTEQUAL() + SatInfo::If()};
        case Fragment::THRESH: {
            std::vector<SatInfo> sats = {SatInfo::Empty()};
            for (size_t i = 0; i < subs.size(); ++i) {
                auto add = i ? SatInfo::BinaryOp() : SatInfo::Empty();
                std::vector<SatInfo> next_sats;
                next_sats.push_back(sats[0] + subs[i].stack_size.dissatisfaction + add);
                for (size_t j = 1; j < sats.size(); ++j) {
                    next_sats.push_back(((sats[j] + subs[i].stack_size.dissatisfaction) |
                                         (sats[j - 1] + subs[i].stack_size.satisfaction)) +
                                        add);
                }
                next_sats.push_back(sats[sats.size() - 1] + subs[i].stack_size.satisfaction + add);
                sats = std::move(next_sats);
            }
            return {sats[k] + SatInfo::Push() + SatInfo::OP_EQUAL(), sats[0] + SatInfo::Push() + SatInfo::OP_EQUAL()};
        }
        }
        Assert(false);
        return {{}, {}};
    }

    internal::WitnessSize CalcWitnessSize() const
    {
        using internal::MaxInt;
        const uint32_t sig_size = IsTapscript(ms_ctx) ? 1 + 65 : 1 + 72;
        const uint32_t pubkey_size = IsTapscript(ms_ctx) ? 1 + 32 : 1 + 33;
        switch (fragment) {
        case Fragment::JUST_0: return {{}, 0};
        case Fragment::JUST_1:
        case Fragment::OLDER:
        case Fragment::AFTER: return {0, {}};
        case Fragment::PK_K: return {sig_size, 1};
        case Fragment::PK_H: return {sig_size + pubkey_size, 1 + pubkey_size};
        case Fragment::SHA256:
        case Fragment::RIPEMD160:
        case Fragment::HASH256:
        case Fragment::HASH160: return {1 + 32, {}};
        case Fragment::ANDOR: {
            const auto satisfaction{(subs[0].witness_size.satisfaction + subs[1].witness_size.satisfaction) |
                                    (subs[0].witness_size.dissatisfaction + subs[2].witness_size.satisfaction)};
            const auto dissatisfaction{subs[0].witness_size.dissatisfaction + subs[2].witness_size.dissatisfaction};
            return {satisfaction, dissatisfaction};
        }
        case Fragment::AND_V: return {subs[0].witness_size.satisfaction + subs[1].witness_size.satisfaction, {}};
        case Fragment::AND_B:
            return {subs[0].witness_size.satisfaction + subs[1].witness_size.satisfaction,
                    subs[0].witness_size.dissatisfaction + subs[1].witness_size.dissatisfaction};
        case Fragment::OR_B: {
            const auto satisfaction{(subs[0].witness_size.dissatisfaction + subs[1].witness_size.satisfaction) |
                                    (subs[0].witness_size.satisfaction + subs[1].witness_size.dissatisfaction)};
            const auto dissatisfaction{subs[0].witness_size.dissatisfaction + subs[1].witness_size.dissatisfaction};
            return {satisfaction, dissatisfaction};
        }
        case Fragment::OR_C:
            return {subs[0].witness_size.satisfaction |
                        (subs[0].witness_size.dissatisfaction + subs[1].witness_size.satisfaction),
                    {}};
        case Fragment::OR_D:
            return {subs[0].witness_size.satisfaction |
                        (subs[0].witness_size.dissatisfaction + subs[1].witness_size.satisfaction),
                    subs[0].witness_size.dissatisfaction + subs[1].witness_size.dissatisfaction};
        case Fragment::OR_I:
            return {(subs[0].witness_size.satisfaction + 1 + 1) | (subs[1].witness_size.satisfaction + 1),
                    (subs[0].witness_size.dissatisfaction + 1 + 1) | (subs[1].witness_size.dissatisfaction + 1)};
        case Fragment::MULTI: return {k * sig_size + 1, k + 1};
        case Fragment::MULTI_A:
            return {k * sig_size + static_cast<uint32_t>(keys.size()) - k, static_cast<uint32_t>(keys.size())};
        case Fragment::WRAP_A:
        case Fragment::WRAP_N:
        case Fragment::WRAP_S:
        case Fragment::WRAP_C: return subs[0].witness_size;
        case Fragment::WRAP_D: return {1 + 1 + subs[0].witness_size.satisfaction, 1};
        case Fragment::WRAP_V: return {subs[0].witness_size.satisfaction, {}};
        case Fragment::WRAP_J: return {subs[0].witness_size.satisfaction, 1};
        case Fragment::THRESH: {
            std::vector<MaxInt> sats = {0};
            for (const auto& sub : subs) {
                std::vector<MaxInt> next_sats;
                next_sats.push_back(sats[0] + sub.witness_size.dissatisfaction);
                for (size_t j = 1; j < sats.size(); ++j) {
                    next_sats.push_back((sats[j] + sub.witness_size.dissatisfaction) |
                                        (sats[j - 1] + sub.witness_size.satisfaction));
                }
                next_sats.push_back(sats[sats.size() - 1] + sub.witness_size.satisfaction);
                sats = std::move(next_sats);
            }
            Assert(k < sats.size());
            return {sats[k], sats[0]};
        }
        }
        Assert(false);
        return {{}, {}};
    }
};

namespace internal {

template <typename Key>
void BuildBack(MiniscriptContext script_ctx, Fragment nt, std::vector<Node<Key>>& constructed, bool reverse)
{
    Node<Key> child = std::move(constructed.back());
    constructed.pop_back();
    std::vector<Node<Key>> subs;
    subs.reserve(2);
    if (reverse) {
        subs.push_back(std::move(child));
        subs.push_back(std::move(constructed.back()));
    } else {
        subs.push_back(std::move(constructed.back()));
        subs.push_back(std::move(child));
    }
    constructed.back() = Node<Key>{script_ctx, nt, std::move(subs)};
}

enum class ParseContext {
    WRAPPED_EXPR,
    EXPR,
    SWAP,
    ALT,
    CHECK,
    DUP_IF,
    VERIFY,
    NON_ZERO,
    ZERO_NOTEQUAL,
    WRAP_U,
    WRAP_T,
    AND_N,
    AND_V,
    AND_B,
    ANDOR,
    OR_B,
    OR_C,
    OR_D,
    OR_I,
    THRESH,
    COMMA,
    CLOSE_BRACKET,
};

// pk(...) style fragments: the whole expression is name "(" key ")".
template <typename Key, typename Ctx>
std::optional<Key> ParseKeyFragment(std::string_view name, std::span<const char>& in, const Ctx& ctx)
{
    auto expr = script::ConsumeExpr(in);
    if (!script::ConsumeFunc(name, expr)) return {};
    return ctx.KeyFromText(expr);
}

std::optional<std::vector<unsigned char>> ParseHashFragment(std::string_view name, std::span<const char>& in,
                                                            size_t len);
std::optional<int64_t> ParseNumberArg(std::string_view name, std::span<const char>& in);
std::optional<int64_t> ParseThresholdK(std::span<const char>& in);

// Text to tree. ctx needs MsContext() and KeyFromText(span) -> optional key.
// Nothing when the text is not a miniscript expression of ctx's context.
template <typename Key, typename Ctx>
std::optional<Node<Key>> Parse(std::span<const char> in, const Ctx& ctx)
{
    using script::ConsumeConst;
    using script::ConsumeExpr;
    using script::ConsumeFunc;
    using script::FindNextChar;

    std::vector<std::tuple<ParseContext, int64_t, int64_t>> to_parse;
    std::vector<Node<Key>> constructed;
    const MiniscriptContext ms_ctx = ctx.MsContext();
    const bool is_tap = IsTapscript(ms_ctx);
    const size_t max_size = MaxScriptSize(ms_ctx);
    size_t script_size{1};

    to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);

    auto wrap = [&](Fragment f) {
        std::vector<Node<Key>> subs;
        subs.push_back(std::move(constructed.back()));
        constructed.back() = Node<Key>{ms_ctx, f, std::move(subs)};
    };

    // Multi key lists: keys up to the next ',' (before any ')'), else up to ')'.
    auto parse_multi = [&](std::span<const char>& in_, bool is_multi_a) -> bool {
        if (is_multi_a != is_tap) return false;
        auto k = ParseThresholdK(in_);
        if (!k) return false;
        std::vector<Key> keys;
        while (true) {
            int key_end = FindNextChar(in_, ',');
            bool last = false;
            if (key_end == -1) {
                key_end = FindNextChar(in_, ')');
                last = true;
            }
            if (key_end < 1) return false;
            auto key = ctx.KeyFromText(in_.first(key_end));
            if (!key) return false;
            keys.push_back(std::move(*key));
            in_ = in_.subspan(key_end + 1);
            if (last) break;
        }
        const size_t n = keys.size();
        const size_t max_keys = is_multi_a ? MAX_PUBKEYS_PER_MULTI_A : MAX_PUBKEYS_PER_MULTISIG;
        if (*k < 1 || static_cast<uint64_t>(*k) > n || n > max_keys) return false;
        if (is_multi_a) {
            script_size += 34 * n + BuildScript(*k).size();
            constructed.emplace_back(ms_ctx, Fragment::MULTI_A, std::move(keys), static_cast<uint32_t>(*k));
        } else {
            script_size += 34 * n + 2 + (n > 16) + (*k > 16);
            constructed.emplace_back(ms_ctx, Fragment::MULTI, std::move(keys), static_cast<uint32_t>(*k));
        }
        return true;
    };

    while (!to_parse.empty()) {
        if (script_size > max_size) return {};
        auto [cur_context, n, k] = to_parse.back();
        to_parse.pop_back();
        switch (cur_context) {
        case ParseContext::WRAPPED_EXPR: {
            std::optional<size_t> colon_index{};
            for (size_t i = 1; i < in.size(); ++i) {
                if (in[i] == ':') {
                    colon_index = i;
                    break;
                }
                if (in[i] < 'a' || in[i] > 'z') break;
            }
            bool last_was_v{false};
            for (size_t j = 0; colon_index && j < *colon_index; ++j) {
                if (script_size > max_size) return {};
                if (in[j] == 'a') {
                    script_size += 2;
                    to_parse.emplace_back(ParseContext::ALT, -1, -1);
                } else if (in[j] == 's') {
                    script_size += 1;
                    to_parse.emplace_back(ParseContext::SWAP, -1, -1);
                } else if (in[j] == 'c') {
                    script_size += 1;
                    to_parse.emplace_back(ParseContext::CHECK, -1, -1);
                } else if (in[j] == 'd') {
                    script_size += 3;
                    to_parse.emplace_back(ParseContext::DUP_IF, -1, -1);
                } else if (in[j] == 'j') {
                    script_size += 4;
                    to_parse.emplace_back(ParseContext::NON_ZERO, -1, -1);
                } else if (in[j] == 'n') {
                    script_size += 1;
                    to_parse.emplace_back(ParseContext::ZERO_NOTEQUAL, -1, -1);
                } else if (in[j] == 'v') {
                    if (last_was_v) return {};
                    to_parse.emplace_back(ParseContext::VERIFY, -1, -1);
                } else if (in[j] == 'u') {
                    script_size += 4;
                    to_parse.emplace_back(ParseContext::WRAP_U, -1, -1);
                } else if (in[j] == 't') {
                    script_size += 1;
                    to_parse.emplace_back(ParseContext::WRAP_T, -1, -1);
                } else if (in[j] == 'l') {
                    script_size += 4;
                    constructed.emplace_back(ms_ctx, Fragment::JUST_0);
                    to_parse.emplace_back(ParseContext::OR_I, -1, -1);
                } else {
                    return {};
                }
                last_was_v = (in[j] == 'v');
            }
            to_parse.emplace_back(ParseContext::EXPR, -1, -1);
            if (colon_index) in = in.subspan(*colon_index + 1);
            break;
        }
        case ParseContext::EXPR: {
            if (ConsumeConst("0", in)) {
                constructed.emplace_back(ms_ctx, Fragment::JUST_0);
            } else if (ConsumeConst("1", in)) {
                constructed.emplace_back(ms_ctx, Fragment::JUST_1);
            } else if (ConsumeConst("pk(", in, false)) {
                auto key = ParseKeyFragment<Key>("pk", in, ctx);
                if (!key) return {};
                std::vector<Node<Key>> subs;
                subs.emplace_back(ms_ctx, Fragment::PK_K, std::vector<Key>{std::move(*key)});
                constructed.emplace_back(ms_ctx, Fragment::WRAP_C, std::move(subs));
                script_size += is_tap ? 33 : 34;
            } else if (ConsumeConst("pkh(", in, false)) {
                auto key = ParseKeyFragment<Key>("pkh", in, ctx);
                if (!key) return {};
                std::vector<Node<Key>> subs;
                subs.emplace_back(ms_ctx, Fragment::PK_H, std::vector<Key>{std::move(*key)});
                constructed.emplace_back(ms_ctx, Fragment::WRAP_C, std::move(subs));
                script_size += 24;
            } else if (ConsumeConst("pk_k(", in, false)) {
                auto key = ParseKeyFragment<Key>("pk_k", in, ctx);
                if (!key) return {};
                constructed.emplace_back(ms_ctx, Fragment::PK_K, std::vector<Key>{std::move(*key)});
                script_size += is_tap ? 32 : 33;
            } else if (ConsumeConst("pk_h(", in, false)) {
                auto key = ParseKeyFragment<Key>("pk_h", in, ctx);
                if (!key) return {};
                constructed.emplace_back(ms_ctx, Fragment::PK_H, std::vector<Key>{std::move(*key)});
                script_size += 23;
            } else if (ConsumeConst("sha256(", in, false)) {
                auto hash = ParseHashFragment("sha256", in, 32);
                if (!hash) return {};
                constructed.emplace_back(ms_ctx, Fragment::SHA256, std::move(*hash));
                script_size += 38;
            } else if (ConsumeConst("ripemd160(", in, false)) {
                auto hash = ParseHashFragment("ripemd160", in, 20);
                if (!hash) return {};
                constructed.emplace_back(ms_ctx, Fragment::RIPEMD160, std::move(*hash));
                script_size += 26;
            } else if (ConsumeConst("hash256(", in, false)) {
                auto hash = ParseHashFragment("hash256", in, 32);
                if (!hash) return {};
                constructed.emplace_back(ms_ctx, Fragment::HASH256, std::move(*hash));
                script_size += 38;
            } else if (ConsumeConst("hash160(", in, false)) {
                auto hash = ParseHashFragment("hash160", in, 20);
                if (!hash) return {};
                constructed.emplace_back(ms_ctx, Fragment::HASH160, std::move(*hash));
                script_size += 26;
            } else if (ConsumeConst("after(", in, false) || ConsumeConst("older(", in, false)) {
                const bool is_after = ConsumeConst("after(", in, false);
                auto num = ParseNumberArg(is_after ? "after" : "older", in);
                if (!num) return {};
                constructed.emplace_back(ms_ctx, is_after ? Fragment::AFTER : Fragment::OLDER,
                                         static_cast<uint32_t>(*num));
                script_size += 1 + (*num > 16) + (*num > 0x7f) + (*num > 0x7fff) + (*num > 0x7fffff);
            } else if (ConsumeConst("multi(", in)) {
                if (!parse_multi(in, false)) return {};
            } else if (ConsumeConst("multi_a(", in)) {
                if (!parse_multi(in, true)) return {};
            } else if (ConsumeConst("thresh(", in)) {
                auto k = ParseThresholdK(in);
                if (!k || *k < 1) return {};
                script_size += 2 + (*k > 16) + (*k > 0x7f) + (*k > 0x7fff) + (*k > 0x7fffff);
                to_parse.emplace_back(ParseContext::THRESH, 1, *k);
                to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);
            } else if (ConsumeConst("andor(", in)) {
                to_parse.emplace_back(ParseContext::ANDOR, -1, -1);
                to_parse.emplace_back(ParseContext::CLOSE_BRACKET, -1, -1);
                to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);
                to_parse.emplace_back(ParseContext::COMMA, -1, -1);
                to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);
                to_parse.emplace_back(ParseContext::COMMA, -1, -1);
                to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);
                script_size += 5;
            } else {
                static constexpr std::pair<std::string_view, std::pair<ParseContext, size_t>> binaries[] = {
                    {"and_n(", {ParseContext::AND_N, 5}}, {"and_b(", {ParseContext::AND_B, 2}},
                    {"and_v(", {ParseContext::AND_V, 1}}, {"or_b(", {ParseContext::OR_B, 2}},
                    {"or_c(", {ParseContext::OR_C, 3}},   {"or_d(", {ParseContext::OR_D, 4}},
                    {"or_i(", {ParseContext::OR_I, 4}},
                };
                bool found = false;
                for (const auto& [prefix, what] : binaries) {
                    if (ConsumeConst(prefix, in)) {
                        to_parse.emplace_back(what.first, -1, -1);
                        to_parse.emplace_back(ParseContext::CLOSE_BRACKET, -1, -1);
                        to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);
                        to_parse.emplace_back(ParseContext::COMMA, -1, -1);
                        to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);
                        script_size += what.second;
                        found = true;
                        break;
                    }
                }
                if (!found) return {};
            }
            break;
        }
        case ParseContext::ALT: wrap(Fragment::WRAP_A); break;
        case ParseContext::SWAP: wrap(Fragment::WRAP_S); break;
        case ParseContext::CHECK: wrap(Fragment::WRAP_C); break;
        case ParseContext::DUP_IF: wrap(Fragment::WRAP_D); break;
        case ParseContext::NON_ZERO: wrap(Fragment::WRAP_J); break;
        case ParseContext::ZERO_NOTEQUAL: wrap(Fragment::WRAP_N); break;
        case ParseContext::VERIFY:
            script_size += (constructed.back().GetType() << "x"_mst);
            wrap(Fragment::WRAP_V);
            break;
        case ParseContext::WRAP_U: {
            std::vector<Node<Key>> subs;
            subs.push_back(std::move(constructed.back()));
            subs.emplace_back(ms_ctx, Fragment::JUST_0);
            constructed.back() = Node<Key>{ms_ctx, Fragment::OR_I, std::move(subs)};
            break;
        }
        case ParseContext::WRAP_T: {
            std::vector<Node<Key>> subs;
            subs.push_back(std::move(constructed.back()));
            subs.emplace_back(ms_ctx, Fragment::JUST_1);
            constructed.back() = Node<Key>{ms_ctx, Fragment::AND_V, std::move(subs)};
            break;
        }
        case ParseContext::AND_B: BuildBack(ms_ctx, Fragment::AND_B, constructed); break;
        case ParseContext::AND_N: {
            Node<Key> mid = std::move(constructed.back());
            constructed.pop_back();
            std::vector<Node<Key>> subs;
            subs.push_back(std::move(constructed.back()));
            subs.push_back(std::move(mid));
            subs.emplace_back(ms_ctx, Fragment::JUST_0);
            constructed.back() = Node<Key>{ms_ctx, Fragment::ANDOR, std::move(subs)};
            break;
        }
        case ParseContext::AND_V: BuildBack(ms_ctx, Fragment::AND_V, constructed); break;
        case ParseContext::OR_B: BuildBack(ms_ctx, Fragment::OR_B, constructed); break;
        case ParseContext::OR_C: BuildBack(ms_ctx, Fragment::OR_C, constructed); break;
        case ParseContext::OR_D: BuildBack(ms_ctx, Fragment::OR_D, constructed); break;
        case ParseContext::OR_I: BuildBack(ms_ctx, Fragment::OR_I, constructed); break;
        case ParseContext::ANDOR: {
            Node<Key> right = std::move(constructed.back());
            constructed.pop_back();
            Node<Key> mid = std::move(constructed.back());
            constructed.pop_back();
            std::vector<Node<Key>> subs;
            subs.push_back(std::move(constructed.back()));
            subs.push_back(std::move(mid));
            subs.push_back(std::move(right));
            constructed.back() = Node<Key>{ms_ctx, Fragment::ANDOR, std::move(subs)};
            break;
        }
        case ParseContext::THRESH: {
            if (in.size() < 1) return {};
            if (in[0] == ',') {
                in = in.subspan(1);
                to_parse.emplace_back(ParseContext::THRESH, n + 1, k);
                to_parse.emplace_back(ParseContext::WRAPPED_EXPR, -1, -1);
                script_size += 2;
            } else if (in[0] == ')') {
                if (k > n) return {};
                in = in.subspan(1);
                std::vector<Node<Key>> subs;
                subs.reserve(static_cast<size_t>(n));
                for (auto it = constructed.end() - n; it != constructed.end(); ++it) subs.push_back(std::move(*it));
                constructed.erase(constructed.end() - n, constructed.end());
                constructed.emplace_back(ms_ctx, Fragment::THRESH, std::move(subs), static_cast<uint32_t>(k));
            } else {
                return {};
            }
            break;
        }
        case ParseContext::COMMA: {
            if (in.size() < 1 || in[0] != ',') return {};
            in = in.subspan(1);
            break;
        }
        case ParseContext::CLOSE_BRACKET: {
            if (in.size() < 1 || in[0] != ')') return {};
            in = in.subspan(1);
            break;
        }
        }
    }

    Assert(constructed.size() >= 1);
    CHECK_NONFATAL(constructed.size() == 1);
    Assert(constructed[0].ScriptSize() == script_size);
    if (in.size() > 0) return {};
    Node<Key> tl_node{std::move(constructed.front())};
    tl_node.DuplicateKeyCheck(ctx);
    return tl_node;
}

enum class DecodeStep {
    ONE_EXPR,
    EXPR_LIST,
    WRAPPED_EXPR,
    EXPECT_SWAP,
    EXPECT_TOALT,
    MAKE_C,
    MAKE_D,
    MAKE_V,
    MAKE_J,
    MAKE_N,
    MAYBE_MORE,
    MAKE_AND_V,
    MAKE_AND_B,
    MAKE_ANDOR,
    MAKE_OR_B,
    MAKE_OR_C,
    MAKE_OR_D,
    THRESH_MORE,
    MAKE_THRESH,
    AFTER_ENDIF,
    AFTER_NOTIF_BRANCH,
    AFTER_ELSE_BRANCH,
};

// Script elements (last first) to tree. ctx needs MsContext(),
// FromPKBytes(bytes) and FromPKHBytes(bytes) -> optional key, and
// KeyCompare. The position is left where decoding stopped.
template <typename Key, typename Ctx, typename I>
std::optional<Node<Key>> DecodeScript(I& in, I last, const Ctx& ctx)
{
    std::vector<std::tuple<DecodeStep, int64_t, int64_t>> to_parse;
    std::vector<Node<Key>> constructed;
    const MiniscriptContext ms_ctx = ctx.MsContext();
    uint64_t threshold_work = 0;

    to_parse.emplace_back(DecodeStep::EXPR_LIST, -1, -1);

    auto wrap = [&](Fragment f) {
        std::vector<Node<Key>> subs;
        subs.push_back(std::move(constructed.back()));
        constructed.back() = Node<Key>{ms_ctx, f, std::move(subs)};
    };

    while (!to_parse.empty()) {
        if (!constructed.empty() && !constructed.back().IsValid()) return {};
        auto [cur_context, n, k] = to_parse.back();
        to_parse.pop_back();
        switch (cur_context) {
        case DecodeStep::ONE_EXPR: {
            if (in >= last) return {};
            const auto rem = last - in;
            if (in[0].first == OP_1) {
                ++in;
                constructed.emplace_back(ms_ctx, Fragment::JUST_1);
                break;
            }
            if (in[0].first == OP_0) {
                ++in;
                constructed.emplace_back(ms_ctx, Fragment::JUST_0);
                break;
            }
            if (in[0].second.size() == 33 || in[0].second.size() == 32) {
                auto key = ctx.FromPKBytes(in[0].second);
                if (!key) return {};
                ++in;
                constructed.emplace_back(ms_ctx, Fragment::PK_K, std::vector<Key>{std::move(*key)});
                break;
            }
            if (rem >= 5 && in[0].first == OP_VERIFY && in[1].first == OP_EQUAL && in[2].second.size() == 20 &&
                in[3].first == OP_HASH160 && in[4].first == OP_DUP) {
                auto key = ctx.FromPKHBytes(in[2].second);
                if (!key) return {};
                in += 5;
                constructed.emplace_back(ms_ctx, Fragment::PK_H, std::vector<Key>{std::move(*key)});
                break;
            }
            std::optional<int64_t> num;
            if (rem >= 2 && in[0].first == OP_CHECKSEQUENCEVERIFY && (num = ParseScriptNumber(in[1]))) {
                in += 2;
                if (*num < 1 || *num > 0x7FFFFFFFL) return {};
                constructed.emplace_back(ms_ctx, Fragment::OLDER, static_cast<uint32_t>(*num));
                break;
            }
            if (rem >= 2 && in[0].first == OP_CHECKLOCKTIMEVERIFY && (num = ParseScriptNumber(in[1]))) {
                in += 2;
                if (*num < 1 || *num > 0x7FFFFFFFL) return {};
                constructed.emplace_back(ms_ctx, Fragment::AFTER, static_cast<uint32_t>(*num));
                break;
            }
            if (rem >= 7 && in[0].first == OP_EQUAL && in[3].first == OP_VERIFY && in[4].first == OP_EQUAL &&
                (num = ParseScriptNumber(in[5])) && *num == 32 && in[6].first == OP_SIZE) {
                std::optional<Fragment> frag;
                if (in[2].first == OP_SHA256 && in[1].second.size() == 32)
                    frag = Fragment::SHA256;
                else if (in[2].first == OP_RIPEMD160 && in[1].second.size() == 20)
                    frag = Fragment::RIPEMD160;
                else if (in[2].first == OP_HASH256 && in[1].second.size() == 32)
                    frag = Fragment::HASH256;
                else if (in[2].first == OP_HASH160 && in[1].second.size() == 20)
                    frag = Fragment::HASH160;
                if (frag) {
                    constructed.emplace_back(ms_ctx, *frag, in[1].second);
                    in += 7;
                    break;
                }
            }
            if (rem >= 3 && in[0].first == OP_CHECKMULTISIG) {
                if (IsTapscript(ms_ctx)) return {};
                std::vector<Key> keys;
                const auto n_opt = ParseScriptNumber(in[1]);
                if (!n_opt) return {};
                if (*n_opt < 1 || *n_opt > 20 || last - in < 3 + *n_opt) return {};
                const int64_t nk = *n_opt;
                for (int64_t i = 0; i < nk; ++i) {
                    if (in[2 + i].second.size() != 33) return {};
                    auto key = ctx.FromPKBytes(in[2 + i].second);
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                }
                const auto k_opt = ParseScriptNumber(in[2 + nk]);
                if (!k_opt || *k_opt < 1 || *k_opt > nk) return {};
                in += 3 + nk;
                std::reverse(keys.begin(), keys.end());
                constructed.emplace_back(ms_ctx, Fragment::MULTI, std::move(keys), static_cast<uint32_t>(*k_opt));
                break;
            }
            if (rem >= 4 && in[0].first == OP_NUMEQUAL) {
                if (!IsTapscript(ms_ctx)) return {};
                const auto k_opt = ParseScriptNumber(in[1]);
                if (!k_opt || *k_opt < 1 || *k_opt > MAX_PUBKEYS_PER_MULTI_A) return {};
                if (last - in < 2 + *k_opt * 2) return {};
                std::vector<Key> keys;
                for (int64_t pos = 2;; pos += 2) {
                    if (last - in < pos + 2) return {};
                    if (in[pos].first != OP_CHECKSIGADD && in[pos].first != OP_CHECKSIG) return {};
                    if (in[pos + 1].second.size() != 32) return {};
                    auto key = ctx.FromPKBytes(in[pos + 1].second);
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                    if (keys.size() > MAX_PUBKEYS_PER_MULTI_A) return {};
                    if (in[pos].first == OP_CHECKSIG) break;
                }
                if (keys.size() < static_cast<size_t>(*k_opt)) return {};
                threshold_work += static_cast<uint64_t>(keys.size()) * keys.size();
                if (threshold_work > MAX_THRESHOLD_WORK) return {};
                in += 2 + keys.size() * 2;
                std::reverse(keys.begin(), keys.end());
                constructed.emplace_back(ms_ctx, Fragment::MULTI_A, std::move(keys), static_cast<uint32_t>(*k_opt));
                break;
            }
            if (in[0].first == OP_CHECKSIG) {
                ++in;
                to_parse.emplace_back(DecodeStep::MAKE_C, -1, -1);
                to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
                break;
            }
            if (in[0].first == OP_VERIFY) {
                ++in;
                to_parse.emplace_back(DecodeStep::MAKE_V, -1, -1);
                to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
                break;
            }
            if (in[0].first == OP_0NOTEQUAL) {
                ++in;
                to_parse.emplace_back(DecodeStep::MAKE_N, -1, -1);
                to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
                break;
            }
            if (rem >= 3 && in[0].first == OP_EQUAL && (num = ParseScriptNumber(in[1]))) {
                if (*num < 1) return {};
                in += 2;
                to_parse.emplace_back(DecodeStep::THRESH_MORE, 0, *num);
                break;
            }
            if (in[0].first == OP_ENDIF) {
                ++in;
                to_parse.emplace_back(DecodeStep::AFTER_ENDIF, -1, -1);
                to_parse.emplace_back(DecodeStep::EXPR_LIST, -1, -1);
                break;
            }
            if (in[0].first == OP_BOOLAND) {
                ++in;
                to_parse.emplace_back(DecodeStep::MAKE_AND_B, -1, -1);
                to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
                to_parse.emplace_back(DecodeStep::WRAPPED_EXPR, -1, -1);
                break;
            }
            if (in[0].first == OP_BOOLOR) {
                ++in;
                to_parse.emplace_back(DecodeStep::MAKE_OR_B, -1, -1);
                to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
                to_parse.emplace_back(DecodeStep::WRAPPED_EXPR, -1, -1);
                break;
            }
            return {};
        }
        case DecodeStep::EXPR_LIST:
            to_parse.emplace_back(DecodeStep::MAYBE_MORE, -1, -1);
            to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
            break;
        case DecodeStep::WRAPPED_EXPR:
            if (in >= last) return {};
            if (in[0].first == OP_FROMALTSTACK) {
                ++in;
                to_parse.emplace_back(DecodeStep::EXPECT_TOALT, -1, -1);
            } else {
                to_parse.emplace_back(DecodeStep::EXPECT_SWAP, -1, -1);
            }
            to_parse.emplace_back(DecodeStep::EXPR_LIST, -1, -1);
            break;
        case DecodeStep::EXPECT_SWAP:
            if (in >= last || in[0].first != OP_SWAP || constructed.empty()) return {};
            ++in;
            wrap(Fragment::WRAP_S);
            break;
        case DecodeStep::EXPECT_TOALT:
            if (in >= last || in[0].first != OP_TOALTSTACK || constructed.empty()) return {};
            ++in;
            wrap(Fragment::WRAP_A);
            break;
        case DecodeStep::MAKE_C:
            if (constructed.empty()) return {};
            wrap(Fragment::WRAP_C);
            break;
        case DecodeStep::MAKE_D:
            if (constructed.empty()) return {};
            wrap(Fragment::WRAP_D);
            break;
        case DecodeStep::MAKE_V:
            if (constructed.empty()) return {};
            wrap(Fragment::WRAP_V);
            break;
        case DecodeStep::MAKE_J:
            if (constructed.empty()) return {};
            wrap(Fragment::WRAP_J);
            break;
        case DecodeStep::MAKE_N:
            if (constructed.empty()) return {};
            wrap(Fragment::WRAP_N);
            break;
        case DecodeStep::MAYBE_MORE:
            if (in < last && in[0].first != OP_IF && in[0].first != OP_ELSE && in[0].first != OP_NOTIF &&
                in[0].first != OP_TOALTSTACK && in[0].first != OP_SWAP) {
                to_parse.emplace_back(DecodeStep::MAKE_AND_V, -1, -1);
                to_parse.emplace_back(DecodeStep::EXPR_LIST, -1, -1);
            }
            break;
        case DecodeStep::MAKE_AND_V:
            if (constructed.size() < 2) return {};
            BuildBack(ms_ctx, Fragment::AND_V, constructed, true);
            break;
        case DecodeStep::MAKE_AND_B:
            if (constructed.size() < 2) return {};
            BuildBack(ms_ctx, Fragment::AND_B, constructed, true);
            break;
        case DecodeStep::MAKE_OR_B:
            if (constructed.size() < 2) return {};
            BuildBack(ms_ctx, Fragment::OR_B, constructed, true);
            break;
        case DecodeStep::MAKE_OR_C:
            if (constructed.size() < 2) return {};
            BuildBack(ms_ctx, Fragment::OR_C, constructed, true);
            break;
        case DecodeStep::MAKE_OR_D:
            if (constructed.size() < 2) return {};
            BuildBack(ms_ctx, Fragment::OR_D, constructed, true);
            break;
        case DecodeStep::MAKE_ANDOR: {
            if (constructed.size() < 3) return {};
            Node<Key> left = std::move(constructed.back());
            constructed.pop_back();
            Node<Key> right = std::move(constructed.back());
            constructed.pop_back();
            std::vector<Node<Key>> subs;
            subs.push_back(std::move(left));
            subs.push_back(std::move(constructed.back()));
            subs.push_back(std::move(right));
            constructed.back() = Node<Key>{ms_ctx, Fragment::ANDOR, std::move(subs)};
            break;
        }
        case DecodeStep::THRESH_MORE:
            if (in >= last) return {};
            if (in[0].first == OP_ADD) {
                ++in;
                to_parse.emplace_back(DecodeStep::THRESH_MORE, n + 1, k);
                to_parse.emplace_back(DecodeStep::WRAPPED_EXPR, -1, -1);
            } else {
                to_parse.emplace_back(DecodeStep::MAKE_THRESH, n + 1, k);
                to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
            }
            break;
        case DecodeStep::MAKE_THRESH: {
            if (k < 1 || k > n || constructed.size() < static_cast<size_t>(n)) return {};
            threshold_work += static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
            if (threshold_work > MAX_THRESHOLD_WORK) return {};
            std::vector<Node<Key>> subs;
            subs.reserve(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) {
                subs.push_back(std::move(constructed.back()));
                constructed.pop_back();
            }
            constructed.emplace_back(ms_ctx, Fragment::THRESH, std::move(subs), static_cast<uint32_t>(k));
            break;
        }
        case DecodeStep::AFTER_ENDIF: {
            if (in >= last) return {};
            if (in[0].first == OP_ELSE) {
                ++in;
                to_parse.emplace_back(DecodeStep::AFTER_ELSE_BRANCH, -1, -1);
                to_parse.emplace_back(DecodeStep::EXPR_LIST, -1, -1);
            } else if (in[0].first == OP_IF) {
                if (last - in >= 2 && in[1].first == OP_DUP) {
                    in += 2;
                    to_parse.emplace_back(DecodeStep::MAKE_D, -1, -1);
                } else if (last - in >= 3 && in[1].first == OP_0NOTEQUAL && in[2].first == OP_SIZE) {
                    in += 3;
                    to_parse.emplace_back(DecodeStep::MAKE_J, -1, -1);
                } else {
                    return {};
                }
            } else if (in[0].first == OP_NOTIF) {
                ++in;
                to_parse.emplace_back(DecodeStep::AFTER_NOTIF_BRANCH, -1, -1);
            } else {
                return {};
            }
            break;
        }
        case DecodeStep::AFTER_NOTIF_BRANCH: {
            if (in >= last) return {};
            if (in[0].first == OP_IFDUP) {
                ++in;
                to_parse.emplace_back(DecodeStep::MAKE_OR_D, -1, -1);
            } else {
                to_parse.emplace_back(DecodeStep::MAKE_OR_C, -1, -1);
            }
            to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
            break;
        }
        case DecodeStep::AFTER_ELSE_BRANCH: {
            if (in >= last) return {};
            if (in[0].first == OP_IF) {
                if (constructed.size() < 2) return {};
                ++in;
                BuildBack(ms_ctx, Fragment::OR_I, constructed, true);
            } else if (in[0].first == OP_NOTIF) {
                ++in;
                to_parse.emplace_back(DecodeStep::MAKE_ANDOR, -1, -1);
                to_parse.emplace_back(DecodeStep::ONE_EXPR, -1, -1);
            } else {
                return {};
            }
            break;
        }
        }
    }
    if (constructed.size() != 1) return {};
    Node<Key> tl_node{std::move(constructed.front())};
    tl_node.DuplicateKeyCheck(ctx);
    if (!tl_node.IsValidTopLevel()) return {};
    return tl_node;
}

} // namespace internal

// Text to tree; see internal::Parse.
template <typename Ctx>
inline std::optional<Node<typename Ctx::Key>> FromString(const std::string& str, const Ctx& ctx)
{
    return internal::Parse<typename Ctx::Key>(std::span<const char>{str.data(), str.size()}, ctx);
}

// Script to tree, for scripts within the context's size limit that some
// miniscript writes exactly; see internal::DecodeScript.
template <typename Ctx>
inline std::optional<Node<typename Ctx::Key>> FromScript(const CScript& script, const Ctx& ctx)
{
    if (script.size() > MaxScriptSize(ctx.MsContext())) return {};
    auto decomposed = internal::DecomposeScript(script);
    if (!decomposed) return {};
    auto it = decomposed->begin();
    auto ret = internal::DecodeScript<typename Ctx::Key>(it, decomposed->end(), ctx);
    if (!ret) return {};
    if (it != decomposed->end()) return {};
    return ret;
}

template <typename Ctx>
inline std::optional<Node<typename Ctx::Key>> NodeFromScript(const CScript& script, const Ctx& ctx)
{
    return FromScript(script, ctx);
}

} // namespace miniscript

#endif // VELTRIX_SCRIPT_MINISCRIPT_H
