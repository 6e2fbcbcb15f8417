/*
 * Works out what a miniscript node needs to know beyond the tree itself: its type, script length
 * and witness candidates, plus the splitting of scripts and text into tokens. ComputeType and
 * ComputeScriptLen derive a node's values from those of its children, so the children must be
 * computed first. Witness candidates are InputStack values: + joins parts that are needed
 * together, | chooses between alternatives, and ThresholdTable applies both over a list of items,
 * copying elements only in Materialize. On the decoding side DecomposeScript yields opcodes last
 * first and ParseScriptNumber reads numbers from its entries, while the text helpers advance the
 * caller's span as they parse.
 */
#include <script/miniscript.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <script/verify_flags.h>

#include <limits>
#include <vector>

namespace miniscript {

bool IsTapscript(MiniscriptContext ms_ctx)
{
    // There is no default case, so a compiler can flag a newly added context that is not handled
    // here; a value outside the enum stops at the Assert.
    switch (ms_ctx) {
    case MiniscriptContext::P2WSH: return false;
    case MiniscriptContext::TAPSCRIPT: return true;
    }
    Assert(false);
    return false;
}

uint32_t MaxScriptSize(MiniscriptContext ms_ctx)
{
    // Tapscript leaves are bounded by the block weight, less the smallest
    // transaction overhead; witness scripts by the standardness limit.
    if (IsTapscript(ms_ctx)) return 329482;
    return 3600;
}

namespace internal {

const InputStack STACK_NONE{};
const InputStack STACK_FALSE{std::vector<unsigned char>{}};
// Has the 32-byte length that the hash fragments demand of a preimage. It is marked malleable
// because another wrong value of that length would serve just as well.
const InputStack STACK_ZERO_PREIMAGE{InputStack(std::vector<unsigned char>(32, 0)).SetMalleable()};
const InputStack STACK_TRUE{std::vector<unsigned char>{1}};
// Built through SetAvailable so that it has the form operator+ gives an impossible combination: no
// elements, cleared flags and the maximum byte count.
const InputStack STACK_UNAVAILABLE{InputStack{}.SetAvailable(Availability::NO)};

// Having none of K, V, B and W is a legitimate result that means an invalid expression, so the
// remaining properties are dropped. Once a base type is present, a contradiction points to a
// mistake in the type rules rather than to a bad script. ComputeType relies on these exclusions
// when it combines children.
Type SanitizeType(Type e)
{
    // e << t holds when e has every property in t, so this sum counts the base types; a node with
    // both B and V gives 2 and fails the check below.
    int num_types = (e << "K"_mst) + (e << "V"_mst) + (e << "B"_mst) + (e << "W"_mst);
    if (num_types == 0) return ""_mst;
    CHECK_NONFATAL(num_types == 1);
    CHECK_NONFATAL(!(e << "z"_mst) || !(e << "o"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "z"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "W"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "d"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "u"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "u"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || (e << "d"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "e"_mst));
    CHECK_NONFATAL(!(e << "d"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || (e << "f"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "s"_mst));
    CHECK_NONFATAL(!(e << "z"_mst) || (e << "m"_mst));
    return e;
}

namespace {

// Whether a satisfaction could need both a height and a time lock of one
// kind, taking one from each side.
bool Mix(Type a, Type b)
{
    return ((a << "g"_mst) && (b << "h"_mst)) || ((a << "h"_mst) && (b << "g"_mst)) ||
           ((a << "i"_mst) && (b << "j"_mst)) || ((a << "j"_mst) && (b << "i"_mst));
}

// OLDER yields g for time and h for height, AFTER yields i for time and j for height. Combining
// fragments pass on the union of their children's locks, even where they lose k.
constexpr Type LOCKS = "ghij"_mst;

} // namespace

// Checks first that the arguments have the shape the fragment calls for, since a wrong shape is a
// caller's error; children of unsuitable types are an ordinary outcome and give a result without a
// base type. In the rules, | unites properties, & intersects them, and If keeps its left side when
// the condition holds and is empty otherwise. Children must already be sanitized: as no child has
// both z and o, finding both in (x | y) proves that one child takes no argument and the other
// takes one.
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& sub_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptContext ms_ctx)
{
    // Shapes: data, k, children, keys.
    if (fragment == Fragment::SHA256 || fragment == Fragment::HASH256) {
        CHECK_NONFATAL(data_size == 32);
    } else if (fragment == Fragment::RIPEMD160 || fragment == Fragment::HASH160) {
        CHECK_NONFATAL(data_size == 20);
    } else {
        CHECK_NONFATAL(data_size == 0);
    }
    if (fragment == Fragment::OLDER || fragment == Fragment::AFTER) {
        // The same range that ParseNumberArg enforces on text, 1 to 2^31 - 1, so numbers parsed
        // there cannot trip this check.
        CHECK_NONFATAL(k >= 1 && k < 0x80000000UL);
    } else if (fragment == Fragment::MULTI || fragment == Fragment::MULTI_A) {
        CHECK_NONFATAL(k >= 1 && k <= n_keys);
    } else if (fragment == Fragment::THRESH) {
        CHECK_NONFATAL(k >= 1 && k <= n_subs);
    } else {
        CHECK_NONFATAL(k == 0);
    }
    if (fragment == Fragment::AND_V || fragment == Fragment::AND_B || fragment == Fragment::OR_B ||
        fragment == Fragment::OR_C || fragment == Fragment::OR_I || fragment == Fragment::OR_D) {
        CHECK_NONFATAL(n_subs == 2);
    } else if (fragment == Fragment::ANDOR) {
        CHECK_NONFATAL(n_subs == 3);
    } else if (fragment == Fragment::WRAP_A || fragment == Fragment::WRAP_S || fragment == Fragment::WRAP_C ||
               fragment == Fragment::WRAP_D || fragment == Fragment::WRAP_V || fragment == Fragment::WRAP_J ||
               fragment == Fragment::WRAP_N) {
        CHECK_NONFATAL(n_subs == 1);
    } else if (fragment != Fragment::THRESH) {
        CHECK_NONFATAL(n_subs == 0);
    }
    if (fragment == Fragment::PK_K || fragment == Fragment::PK_H) {
        CHECK_NONFATAL(n_keys == 1);
    } else if (fragment == Fragment::MULTI) {
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG);
        CHECK_NONFATAL(!IsTapscript(ms_ctx));
    } else if (fragment == Fragment::MULTI_A) {
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A);
        CHECK_NONFATAL(IsTapscript(ms_ctx));
    } else {
        CHECK_NONFATAL(n_keys == 0);
    }

    switch (fragment) {
    case Fragment::PK_K: return "Konudemsxk"_mst;
    case Fragment::PK_H: return "Knudemsxk"_mst;
    case Fragment::OLDER:
        // The unit is a flag bit inside k itself: older(144) has it clear and is a height lock
        // (h).
        return "g"_mst.If(k & CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG) |
               "h"_mst.If(!(k & CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG)) | "Bzfmxk"_mst;
    case Fragment::AFTER:
        // One number line serves both units, split at LOCKTIME_THRESHOLD: after(800000) lies below
        // it and is a height (j), a Unix timestamp of today lies above it and is a time (i).
        return "i"_mst.If(k >= LOCKTIME_THRESHOLD) | "j"_mst.If(k < LOCKTIME_THRESHOLD) | "Bzfmxk"_mst;
    case Fragment::SHA256:
    case Fragment::RIPEMD160:
    case Fragment::HASH256:
    case Fragment::HASH160: return "Bonudmk"_mst;
    case Fragment::JUST_1: return "Bzufmxk"_mst;
    case Fragment::JUST_0: return "Bzudemsxk"_mst;
    case Fragment::WRAP_A: return "W"_mst.If(x << "B"_mst) | (x & "ghijk"_mst) | (x & "udfems"_mst) | "x"_mst;
    // Requires o as well as B: a swap lifts a single argument over the value already on top, so a
    // child that takes none or several would read the wrong elements.
    case Fragment::WRAP_S: return "W"_mst.If(x << "Bo"_mst) | (x & "ghijk"_mst) | (x & "udfemsx"_mst);
    case Fragment::WRAP_C: return "B"_mst.If(x << "K"_mst) | (x & "ghijk"_mst) | (x & "ondfem"_mst) | "us"_mst;
    case Fragment::WRAP_D:
        // What remains after the child is the IF argument itself. Tapscript consensus requires
        // that argument to be minimal, hence exactly 1 when true, which grants u; in P2WSH
        // consensus allows other true values.
        return "B"_mst.If(x << "Vz"_mst) | "o"_mst.If(x << "z"_mst) | "e"_mst.If(x << "f"_mst) | (x & "ghijk"_mst) |
               (x & "ms"_mst) | "u"_mst.If(IsTapscript(ms_ctx)) | "ndx"_mst;
    // VERIFY aborts on false and leaves nothing behind, so d, e and u must not be copied from the
    // child; SanitizeType rejects each of them beside V.
    case Fragment::WRAP_V: return "V"_mst.If(x << "B"_mst) | (x & "ghijk"_mst) | (x & "zonms"_mst) | "fx"_mst;
    case Fragment::WRAP_J:
        return "B"_mst.If(x << "Bn"_mst) | "e"_mst.If(x << "f"_mst) | (x & "ghijk"_mst) | (x & "oums"_mst) | "ndx"_mst;
    case Fragment::WRAP_N: return (x & "ghijk"_mst) | (x & "Bzondfems"_mst) | "ux"_mst;
    case Fragment::AND_V:
        // Both children run, so their locks must be satisfiable together: k needs k on both sides
        // and no Mix. older(144) joined with an older that counts time carries h and g, and so
        // loses k.
        return (y & "KVB"_mst).If(x << "V"_mst) | (x & "n"_mst) | (y & "n"_mst).If(x << "z"_mst) |
               ((x | y) & "o"_mst).If((x | y) << "z"_mst) | (x & y & "mz"_mst) | ((x | y) & "s"_mst) |
               "f"_mst.If((y << "f"_mst) || (x << "s"_mst)) | (y & "ux"_mst) | ((x | y) & LOCKS) |
               "k"_mst.If(((x & y) << "k"_mst) && !Mix(x, y));
    case Fragment::AND_B:
        return (x & "B"_mst).If(y << "W"_mst) | ((x | y) & "o"_mst).If((x | y) << "z"_mst) | (x & "n"_mst) |
               (y & "n"_mst).If(x << "z"_mst) | (x & y & "e"_mst).If((x & y) << "s"_mst) | (x & y & "dzm"_mst) |
               "f"_mst.If(((x & y) << "f"_mst) || (x << "sf"_mst) || (y << "sf"_mst)) | ((x | y) & "s"_mst) | "ux"_mst |
               ((x | y) & LOCKS) | "k"_mst.If(((x & y) << "k"_mst) && !Mix(x, y));
    case Fragment::OR_B:
        // A satisfaction can use one side's locks alone, so k needs no Mix test here or in the
        // other OR fragments.
        return "B"_mst.If(x << "Bd"_mst && y << "Wd"_mst) | ((x | y) & "o"_mst).If((x | y) << "z"_mst) |
               (x & y & "m"_mst).If((x | y) << "s"_mst && (x & y) << "e"_mst) | (x & y & "zse"_mst) | "dux"_mst |
               ((x | y) & LOCKS) | (x & y & "k"_mst);
    case Fragment::OR_D:
        return (y & "B"_mst).If(x << "Bdu"_mst) | (x & "o"_mst).If(y << "z"_mst) |
               (x & y & "m"_mst).If(x << "e"_mst && (x | y) << "s"_mst) | (x & y & "zs"_mst) | (y & "ufde"_mst) |
               "x"_mst | ((x | y) & LOCKS) | (x & y & "k"_mst);
    case Fragment::OR_C:
        return (y & "V"_mst).If(x << "Bdu"_mst) | (x & "o"_mst).If(y << "z"_mst) |
               (x & y & "m"_mst).If(x << "e"_mst && (x | y) << "s"_mst) | (x & y & "zs"_mst) | "fx"_mst |
               ((x | y) & LOCKS) | (x & y & "k"_mst);
    case Fragment::OR_I:
        // e and f exclude each other, so (x | y) having both means that exactly one branch can be
        // dissatisfied, leaving a single way to do it.
        return (x & y & "VBKufs"_mst) | "o"_mst.If((x & y) << "z"_mst) | ((x | y) & "e"_mst).If((x | y) << "f"_mst) |
               (x & y & "m"_mst).If((x | y) << "s"_mst) | ((x | y) & "d"_mst) | "x"_mst | ((x | y) & LOCKS) |
               (x & y & "k"_mst);
    case Fragment::ANDOR:
        // Either x and y are satisfied, or z is used in place of them. That is why Mix looks at x
        // and y alone: a lock in z is never needed together with one in y.
        return (y & z & "BKV"_mst).If(x << "Bdu"_mst) | (x & y & z & "z"_mst) |
               ((x | (y & z)) & "o"_mst).If((x | (y & z)) << "z"_mst) | (y & z & "u"_mst) |
               (z & "f"_mst).If((x << "s"_mst) || (y << "f"_mst)) | (z & "d"_mst) |
               (z & "e"_mst).If((x << "s"_mst) || (y << "f"_mst)) |
               (x & y & z & "m"_mst).If(x << "e"_mst && (x | y | z) << "s"_mst) | (z & (x | y) & "s"_mst) | "x"_mst |
               ((x | y | z) & LOCKS) | "k"_mst.If(((x & y & z) << "k"_mst) && !Mix(x, y));
    case Fragment::MULTI: return "Bnudemsk"_mst;
    case Fragment::MULTI_A: return "Budemsk"_mst;
    case Fragment::THRESH: {
        bool all_e = true;
        bool all_m = true;
        uint32_t args = 0;
        uint32_t num_s = 0;
        Type acc_tl = "k"_mst;
        for (size_t i = 0; i < sub_types.size(); ++i) {
            Type t = sub_types[i];
            static constexpr auto WDU{"Wdu"_mst}, BDU{"Bdu"_mst};
            // The first child works directly on the stack (B), while later ones run with the
            // running sum on top (W). Each must also be d and u, because the script adds up
            // results that have to be exactly 0 or 1.
            if (!(t << (i ? WDU : BDU))) return ""_mst;
            if (!(t << "e"_mst)) all_e = false;
            if (!(t << "m"_mst)) all_m = false;
            if (t << "s"_mst) num_s += 1;
            // The exact number of arguments matters only up to one, so 2 stands for any larger
            // amount. Children z, o, z add up to 1 and give o; a single child that is neither z
            // nor o rules out both z and o.
            args += (t << "z"_mst) ? 0 : (t << "o"_mst) ? 1 : 2;
            // With k of 1 a single child has to be satisfied, so conflicting locks in different
            // children do no harm. For larger k two conflicting children could be picked together,
            // and k is lost for good.
            acc_tl = ((acc_tl | t) & LOCKS) | "k"_mst.If(((acc_tl & t) << "k"_mst) && ((k <= 1) || !Mix(acc_tl, t)));
        }
        // At most n_subs - k children go unsatisfied, so n_subs - k + 1 children with s guarantee
        // that one of them is among the satisfied. For 2 of 3, s needs two such children and m
        // needs one. The subtraction cannot wrap, as k <= n_subs was checked above.
        return "Bdu"_mst | "z"_mst.If(args == 0) | "o"_mst.If(args == 1) | "e"_mst.If(all_e && num_s == n_subs) |
               "m"_mst.If(all_e && all_m && num_s >= n_subs - k) | "s"_mst.If(num_s >= n_subs - k + 1) | acc_tl;
    }
    }
    Assert(false);
    return ""_mst;
}

namespace {
// Depends on the value, as small numbers have their own opcodes: 16 takes one byte, 17 takes two,
// and 144 takes three because its sign bit needs an extra byte.
size_t PushLen(int64_t v) { return BuildScript(v).size(); }
} // namespace

// subsize is the total script length of all children; each case adds the fragment's own opcodes
// and pushes. The figures must match the script that is really built, so a change to a fragment's
// encoding has to be repeated here.
size_t ComputeScriptLen(Fragment fragment, Type sub0typ, size_t subsize, uint32_t k, size_t n_subs, size_t n_keys,
                        MiniscriptContext ms_ctx)
{
    switch (fragment) {
    case Fragment::JUST_1:
    case Fragment::JUST_0: return 1;
    // A push opcode plus the key: 32 bytes x-only in Tapscript, 33 bytes compressed in P2WSH.
    case Fragment::PK_K: return IsTapscript(ms_ctx) ? 33 : 34;
    case Fragment::PK_H: return 3 + 21;
    case Fragment::OLDER:
    case Fragment::AFTER: return 1 + PushLen(k);
    case Fragment::HASH256:
    case Fragment::SHA256: return 4 + 2 + 33;
    case Fragment::HASH160:
    case Fragment::RIPEMD160: return 4 + 2 + 21;
    // For 2 of 3 this is 1 + 1 + 1 + 34 * 3 = 105 bytes.
    case Fragment::MULTI: return 1 + PushLen(static_cast<int64_t>(n_keys)) + PushLen(k) + 34 * n_keys;
    case Fragment::MULTI_A: return (1 + 32 + 1) * n_keys + PushLen(k) + 1;
    case Fragment::AND_V: return subsize;
    // x marks a child whose last opcode has no VERIFY form, so a separate OP_VERIFY costs one
    // byte; otherwise the last opcode is replaced and the length stays the same.
    case Fragment::WRAP_V: return subsize + (sub0typ << "x"_mst);
    case Fragment::WRAP_S:
    case Fragment::WRAP_C:
    case Fragment::WRAP_N:
    case Fragment::AND_B:
    case Fragment::OR_B: return subsize + 1;
    case Fragment::WRAP_A:
    case Fragment::OR_C: return subsize + 2;
    case Fragment::WRAP_D:
    case Fragment::OR_D:
    case Fragment::OR_I:
    case Fragment::ANDOR: return subsize + 3;
    case Fragment::WRAP_J: return subsize + 4;
    // n_subs covers the n_subs - 1 additions and the final comparison with k.
    case Fragment::THRESH: return subsize + n_subs + PushLen(k);
    }
    Assert(false);
    return 0;
}

// Turning a stack unavailable also resets everything else, so no leftover element or flag can
// influence a later combination. The other states change nothing but the availability.
InputStack& InputStack::SetAvailable(Availability avail)
{
    available = avail;
    if (avail == Availability::NO) {
        stack.clear();
        witness_bytes = std::numeric_limits<uint64_t>::max();
        has_sig = false;
        malleable = false;
        non_canon = false;
    }
    return *this;
}

InputStack& InputStack::SetWithSig()
{
    has_sig = true;
    return *this;
}

InputStack& InputStack::SetNonCanon()
{
    non_canon = true;
    return *this;
}

InputStack& InputStack::SetMalleable(bool x)
{
    malleable = x;
    return *this;
}

InputStack operator+(InputStack a, InputStack b)
{
    a.stack.reserve(a.stack.size() + b.stack.size());
    for (auto& arg : b.stack) a.stack.push_back(std::move(arg));
    a.has_sig |= b.has_sig;
    a.malleable |= b.malleable;
    a.non_canon |= b.non_canon;
    // Must come after the flags are merged, because SetAvailable(NO) clears them again. The byte
    // counts are added only when both sides are usable; adding to the maximum that marks an
    // unavailable stack would wrap around.
    if (a.available == Availability::NO || b.available == Availability::NO) {
        a.SetAvailable(Availability::NO);
    } else if (a.available == Availability::UNSURE || b.available == Availability::UNSURE) {
        a.available = Availability::UNSURE;
        a.witness_bytes += b.witness_bytes;
    } else {
        a.witness_bytes += b.witness_bytes;
    }
    return a;
}

// Rules apply in order: availability, then signatures, then malleability, and size last. With both
// sides unavailable the second is taken, and equal sizes between two YES stacks favour the first.
bool ChoiceTakesFirst(const InputStack& a, const InputStack& b)
{
    if (a.available == Availability::NO) return false;
    if (b.available == Availability::NO) return true;
    // The side without a signature must win even when it is larger or UNSURE: anyone could put it
    // in place of the signed one without holding a key.
    if (!a.has_sig && b.has_sig) return true;
    if (!b.has_sig && a.has_sig) return false;
    if (a.has_sig && b.has_sig) {
        if (b.malleable && !a.malleable) return true;
        if (a.malleable && !b.malleable) return false;
    }
    if (a.available == Availability::YES && b.available == Availability::YES) {
        return a.witness_bytes <= b.witness_bytes;
    }
    if (a.available == Availability::UNSURE && b.available == Availability::UNSURE) {
        // Sizes of UNSURE stacks serve as estimates, so the larger one is kept to avoid an
        // estimate that is too low.
        return a.witness_bytes >= b.witness_bytes;
    }
    return a.available == Availability::YES;
}

InputStack operator|(InputStack a, InputStack b)
{
    // Decided before the malleable flags are raised below. ThresholdTable calls ChoiceTakesFirst
    // on the same pair and needs the same answer to link the right predecessor.
    const bool first = ChoiceTakesFirst(a, b);
    // Without a signature on either side a third party can swap one for the
    // other, so whichever is picked is malleable.
    if (a.available != Availability::NO && b.available != Availability::NO && !a.has_sig && !b.has_sig) {
        a.malleable = true;
        b.malleable = true;
    }
    return first ? std::move(a) : std::move(b);
}

namespace {

// The bookkeeping of a stack without its elements.
InputStack Meta(const InputStack& s)
{
    InputStack m;
    m.available = s.available;
    m.has_sig = s.has_sig;
    m.malleable = s.malleable;
    m.non_canon = s.non_canon;
    m.witness_bytes = s.witness_bytes;
    return m;
}

} // namespace

// After i items, m_cands[j] is the best way to satisfy exactly j of them, so the finished table
// has one entry more than there are items. With two items it grows from {initial} to {d0, s0} and
// then to {d0+d1, best of s0+d1 and d0+s1, s0+s1}. The stacks that items points to are read again
// by Materialize and must live until then.
ThresholdTable::ThresholdTable(const InputStack& initial,
                               const std::vector<std::pair<const InputStack*, const InputStack*>>& items)
    : m_initial(initial), m_items(items)
{
    m_cands.push_back({Meta(initial), NO_LINK});
    // Item i adds at most i + 2 links, which sums to n(n + 3) / 2: for three items 2 + 3 + 4 = 9.
    m_links.reserve(items.size() * (items.size() + 3) / 2);
    std::vector<Cand> next;
    for (size_t i = 0; i < items.size(); ++i) {
        const InputStack dissatisfaction = Meta(*items[i].first);
        const InputStack satisfaction = Meta(*items[i].second);
        // The choice reads only the bookkeeping, so the path link is made
        // for the winner alone.
        auto link = [&](const Cand& from, bool with_sat, InputStack meta) -> Cand {
            Cand r{std::move(meta), NO_LINK};
            if (r.meta.available != Availability::NO) {
                // A link names its predecessor by index, so candidates can share the earlier part
                // of their paths and no witness elements are copied while the table grows.
                r.path = static_cast<uint32_t>(m_links.size());
                m_links.push_back(Link{from.path, static_cast<uint32_t>(i), with_sat});
            }
            return r;
        };
        next.clear();
        next.reserve(m_cands.size() + 1);
        // The first and last entries have a single origin, nothing satisfied or everything
        // satisfied, so they need no choice.
        next.push_back(link(m_cands[0], false, m_cands[0].meta + dissatisfaction));
        for (size_t j = 1; j < m_cands.size(); ++j) {
            InputStack a = m_cands[j].meta + dissatisfaction;
            InputStack b = m_cands[j - 1].meta + satisfaction;
            const bool first = ChoiceTakesFirst(a, b);
            next.push_back(link(first ? m_cands[j] : m_cands[j - 1], !first, std::move(a) | std::move(b)));
        }
        next.push_back(link(m_cands.back(), true, m_cands.back().meta + satisfaction));
        std::swap(m_cands, next);
    }
}

// Follows the links back from the last item and replays them in reverse, so the elements end up as
// the initial stack followed by the items' parts in list order. The caller's item order therefore
// fixes the witness order.
InputStack ThresholdTable::Materialize(const Cand& c) const
{
    if (c.meta.available == Availability::NO) return STACK_UNAVAILABLE;
    std::vector<const Link*> links;
    for (uint32_t l = c.path; l != NO_LINK; l = m_links[l].prev) links.push_back(&m_links[l]);
    InputStack ret = Meta(c.meta);
    ret.stack = m_initial.stack;
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        const auto& item = m_items[(*it)->item];
        const InputStack& part = (*it)->satisfaction ? *item.second : *item.first;
        ret.stack.insert(ret.stack.end(), part.stack.begin(), part.stack.end());
    }
    return ret;
}

// Splits each combined VERIFY opcode in two and reverses the result, so that a decoder can read
// from the end of the script: a key push followed by OP_CHECKSIGVERIFY becomes OP_VERIFY,
// OP_CHECKSIG, push. Returns nothing for malformed scripts, non-minimal pushes and a spelled-out
// VERIFY pair, so two encodings cannot decode to the same list.
std::optional<std::vector<Opcode>> DecomposeScript(const CScript& script)
{
    std::vector<Opcode> out;
    CScript::const_iterator it = script.begin(), itend = script.end();
    while (it != itend) {
        std::vector<unsigned char> push_data;
        OpcodeType opcode;
        if (!script.GetOp(it, opcode, push_data)) return {};
        if (opcode >= OP_1 && opcode <= OP_16) {
            // GetOp returns no data for these opcodes. Storing the value, 16 for OP_16, lets
            // ParseScriptNumber treat them like pushed numbers.
            push_data.assign(1, static_cast<unsigned char>(opcode - OP_1 + 1));
        } else if (opcode == OP_CHECKSIGVERIFY) {
            out.emplace_back(OP_CHECKSIG, std::vector<unsigned char>());
            opcode = OP_VERIFY;
        } else if (opcode == OP_CHECKMULTISIGVERIFY) {
            out.emplace_back(OP_CHECKMULTISIG, std::vector<unsigned char>());
            opcode = OP_VERIFY;
        } else if (opcode == OP_EQUALVERIFY) {
            out.emplace_back(OP_EQUAL, std::vector<unsigned char>());
            opcode = OP_VERIFY;
        } else if (opcode == OP_NUMEQUALVERIFY) {
            out.emplace_back(OP_NUMEQUAL, std::vector<unsigned char>());
            opcode = OP_VERIFY;
        } else if (opcode > OP_0 && opcode <= OP_PUSHDATA4) {
            if (!CheckMinimalPush(push_data, opcode)) return {};
        } else if (it != itend &&
                   (opcode == OP_CHECKSIG || opcode == OP_CHECKMULTISIG || opcode == OP_EQUAL ||
                    opcode == OP_NUMEQUAL) &&
                   (*it == OP_VERIFY)) {
            // The VERIFY form must be used.
            return {};
        }
        out.emplace_back(opcode, std::move(push_data));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Expects an entry made by DecomposeScript. OP_0 is handled first because its data is empty, which
// otherwise means that the opcode carries no number.
std::optional<int64_t> ParseScriptNumber(const Opcode& in)
{
    if (in.first == OP_0) return 0;
    if (!in.second.empty()) {
        if (in.first > OP_0 && in.first <= OP_PUSHDATA4 && !CheckMinimalPush(in.second, in.first)) return {};
        try {
            // Throws for a number that is too long or not minimally encoded; the empty catch turns
            // that into the empty result below.
            return CScriptNum(in.second, true).GetInt64();
        } catch (const scriptnum_error&) {}
    }
    return {};
}

// len counts bytes, so a 32-byte hash needs 64 hex digits. The expression is taken off in before
// the name is compared, so in has moved on even when nothing is returned.
std::optional<std::vector<unsigned char>> ParseHashFragment(std::string_view name, std::span<const char>& in,
                                                            size_t len)
{
    auto expr = script::ConsumeExpr(in);
    if (!script::ConsumeFunc(name, expr)) return {};
    const std::string_view hex{expr.data(), expr.size()};
    if (!IsHex(hex)) return {};
    auto bytes = ParseHex(hex);
    if (bytes.size() != len) return {};
    return bytes;
}

std::optional<int64_t> ParseNumberArg(std::string_view name, std::span<const char>& in)
{
    auto expr = script::ConsumeExpr(in);
    if (!script::ConsumeFunc(name, expr)) return {};
    const auto num = ToIntegral<int64_t>(std::string_view{expr.data(), expr.size()});
    // Rejects out-of-range text here, as an ordinary parse failure, instead of letting it reach
    // the checks in ComputeType.
    if (!num || *num < 1 || *num >= (int64_t{1} << 31)) return {};
    return num;
}

// Reads the number before the first comma and moves in past that comma, but only on success. The
// range is not checked, since the number of children is not known at this point; the caller must
// ensure 1 <= k <= n before ComputeType sees the value.
std::optional<int64_t> ParseThresholdK(std::span<const char>& in)
{
    const int arg_size = script::FindNextChar(in, ',');
    // Covers both a missing comma and an empty number in front of it.
    if (arg_size < 1) return {};
    const auto k = ToIntegral<int64_t>(std::string_view{in.data(), static_cast<size_t>(arg_size)});
    if (!k) return {};
    in = in.subspan(arg_size + 1);
    return k;
}

} // namespace internal
} // namespace miniscript
