// Miniscript over a 20-key tapscript threshold, thresh(10,pk(K1),s:pk(K2),
// ...,s:pk(K20)): parsing its text, decoding its script and producing its
// satisfaction with every key able to sign (signatures made once in setup,
// so the rows time the miniscript work alone). The ref_ rows do the bare
// equivalent by hand: reading the 20 hex keys and writing the script, and
// copying the chosen witness elements into a stack.
#include <key.h>
#include <pubkey.h>
#include <script/miniscript.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

using valtype = std::vector<unsigned char>;
// Setup, expected script and witness loops all count keys with these two values: 20 keys, of which
// 10 must sign, leaving 10 empty witness elements.
constexpr int kKeys = 20;
constexpr int kThreshold = 10;

// Callback object handed to FromString, ToScript, FromScript and SatisfyNonMalleable. It turns
// text or script bytes into keys and answers signature requests from stored data, so one type
// serves parsing, decoding and satisfying.
struct TapCtx {
    using Key = XOnlyPubKey;
    // Filled once by the Fixture constructor, one 64-byte signature per key; afterwards it is only
    // read, by SignWithKey and by the reference row.
    std::map<XOnlyPubKey, valtype> sigs;

    miniscript::MiniscriptContext MsContext() const { return miniscript::MiniscriptContext::TAPSCRIPT; }
    std::optional<Key> KeyFromText(std::span<const char> text) const
    {
        const std::string_view s{text.data(), text.size()};
        // Both tests come before the conversion because an x-only key is exactly 32 bytes: 64 hex
        // digits give 32 bytes, while 62 digits or a non-hex character yield no key.
        if (s.size() != 64 || !IsHex(s)) return {};
        const auto b = ParseHex(s);
        return XOnlyPubKey(std::span<const unsigned char>{b});
    }
    std::optional<Key> FromPKBytes(const valtype& b) const
    {
        // Counterpart of KeyFromText for raw script pushes; a push of another length, such as a
        // 33-byte compressed key, is refused.
        if (b.size() != 32) return {};
        return XOnlyPubKey(std::span<const unsigned char>{b});
    }
    // A hash cannot be turned back into its key, and the expression uses only pk(), so decoding
    // has no need of this lookup.
    std::optional<Key> FromPKHBytes(const valtype&) const { return {}; }
    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }
    valtype KeyPushBytes(const Key& k) const { return valtype(k.begin(), k.end()); }
    valtype KeyHashBytes(const Key& k) const
    {
        const uint160 h = Hash160(KeyPushBytes(k));
        return valtype(h.begin(), h.end());
    }
    miniscript::Availability SignWithKey(const Key& k, valtype& sig) const
    {
        // Signing is a map lookup, which keeps elliptic-curve work out of the timed loop. On a
        // miss sig is left untouched and the key counts as unavailable.
        const auto it = sigs.find(k);
        if (it == sigs.end()) return miniscript::Availability::NO;
        sig = it->second;
        return miniscript::Availability::YES;
    }
    // The expression holds no timelock or hash fragment, so these and the preimage lookups below
    // can refuse without affecting the result.
    bool CheckRelativeLock(uint32_t) const { return false; }
    bool CheckAbsoluteLock(uint32_t) const { return false; }
    miniscript::Availability LookupSHA256Preimage(const valtype&, valtype&) const { return miniscript::Availability::NO; }
    miniscript::Availability LookupHASH256Preimage(const valtype&, valtype&) const { return miniscript::Availability::NO; }
    miniscript::Availability LookupRIPEMD160Preimage(const valtype&, valtype&) const { return miniscript::Availability::NO; }
    miniscript::Availability LookupHASH160Preimage(const valtype&, valtype&) const { return miniscript::Availability::NO; }
};

struct Fixture {
    TapCtx ctx;
    std::vector<std::string> hex_keys;
    std::vector<XOnlyPubKey> keys;
    std::string text;
    CScript script;

    Fixture()
    {
        // Key creation and signing below need this context, so it must exist before the loop. The
        // null check avoids setting it up twice.
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        const uint256 msg = uint256::FromHex(std::string(64, '7')).value();
        text = "thresh(" + std::to_string(kThreshold);
        for (int i = 0; i < kKeys; ++i) {
            CKey k;
            k.MakeNewKey(true);
            const XOnlyPubKey x(k.GetPubKey());
            valtype sig(64);
            // The null merkle root signs with the key untweaked, so the signature belongs to the
            // same x-only key that indexes the map.
            k.SignSchnorr(msg, sig, nullptr, uint256{});
            ctx.sigs[x] = sig;
            keys.push_back(x);
            hex_keys.push_back(HexStr(valtype(x.begin(), x.end())));
            // The first argument of thresh stands bare, while later ones need the s: wrapper,
            // which swaps the running sum out of the way. For i = 0 this appends ",pk(K1)", for i
            // = 1 ",s:pk(K2)".
            text += std::string(i ? ",s:pk(" : ",pk(") + hex_keys.back() + ")";
        }
        text += ")";
        script = miniscript::FromString(text, ctx)->ToScript(ctx);
    }
};

const Fixture& F()
{
    // Built on the first call and shared by the rows, which call F() before their loops so that
    // key generation and signing stay untimed.
    static const Fixture f;
    return f;
}

void MiniscriptParseThresh20(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) {
        auto node = miniscript::FromString(f.text, f.ctx);
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(MiniscriptParseThresh20);

void ref_MiniscriptParseThresh20(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) {
        CScript s;
        for (int i = 0; i < kKeys; ++i) {
            // Key 1 leaves the first 0 or 1; each later key swaps its signature to the top, checks
            // it and adds the result to the sum. That makes 34 bytes for the first key and 36 for
            // each other, 34 + 19 * 36 = 718 before the threshold.
            if (i) s << OP_SWAP;
            s << ParseHex(f.hex_keys[i]) << OP_CHECKSIG;
            if (i) s << OP_ADD;
        }
        s.PushInt64(kThreshold);
        s << OP_EQUAL;
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(ref_MiniscriptParseThresh20);

void MiniscriptDecodeThresh20(benchmark::State& state)
{
    const Fixture& f = F();
    for (auto _ : state) {
        auto node = miniscript::FromScript(f.script, f.ctx);
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(MiniscriptDecodeThresh20);

void MiniscriptSatisfyThresh20(benchmark::State& state)
{
    const Fixture& f = F();
    // Parsed ahead of the loop so that only the satisfaction is timed.
    const auto node = miniscript::FromString(f.text, f.ctx);
    for (auto _ : state) {
        std::vector<valtype> stack;
        const auto avail = node->SatisfyNonMalleable(f.ctx, stack);
        benchmark::DoNotOptimize(avail);
        benchmark::DoNotOptimize(stack);
    }
}
BENCHMARK(MiniscriptSatisfyThresh20);

void ref_MiniscriptSatisfyThresh20(benchmark::State& state)
{
    // The same witness as the satisfier picks: the first key's element on
    // top, signatures for ten keys and empty elements for the rest.
    const Fixture& f = F();
    for (auto _ : state) {
        std::vector<valtype> stack;
        stack.reserve(kKeys);
        // Pushed from last key to first, because the script checks K1 first and so needs its
        // element on top. Indices 19 to 10 give empty elements, 9 to 0 signatures.
        for (int i = kKeys - 1; i >= 0; --i) {
            if (i < kThreshold) {
                stack.push_back(f.ctx.sigs.find(f.keys[i])->second);
            } else {
                // In tapscript an empty signature makes OP_CHECKSIG yield 0, whereas a non-empty
                // invalid one fails the script, so unused keys need an empty element.
                stack.emplace_back();
            }
        }
        benchmark::DoNotOptimize(stack);
    }
}
BENCHMARK(ref_MiniscriptSatisfyThresh20);

} // namespace
