// Transaction signing with a fuzzed provider (which of a fixed pool of keys
// it holds, scripts, taproot trees from fuzzed leaves) and a fuzzed
// transaction (coins, amounts, existing scriptSigs and witnesses, hash
// type): no input reaches an assertion, and every input reported without
// error verifies under the signing flags.
#include <addresstype.h>
#include <coins.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>

#include "fuzz.h"

#include <map>
#include <vector>

namespace {

// Never destroyed: the locked pool that holds the secrets may go first.
std::vector<CKey>& g_keys = *new std::vector<CKey>;

CScript RawScript(FuzzInput& in, size_t max)
{
    const auto bytes = in.Bytes(max);
    return CScript(bytes.begin(), bytes.end());
}

// A script from a template over the key pool, or raw bytes.
CScript PickScript(FuzzInput& in, FlatSigningProvider& provider)
{
    // The key is drawn before the template is chosen, so every case consumes these bytes, even
    // those that ignore the key. The pool must not be empty, or size() - 1 would wrap around.
    const CPubKey pub = g_keys[in.IntegralInRange<size_t>(0, g_keys.size() - 1)].GetPubKey();
    switch (in.IntegralInRange<int>(0, 9)) {
    case 0: return GetScriptForRawPubKey(pub);
    case 1: return GetScriptForDestination(PKHash(pub));
    case 2: return GetScriptForDestination(WitnessV0KeyHash(pub));
    case 3: {
        // Keys are drawn with repetition, so one key may fill several places. The required count
        // stays between 1 and n: with n = 2 the script is 1-of-2 or 2-of-2.
        const int n = in.IntegralInRange<int>(1, 3);
        std::vector<CPubKey> keys;
        for (int i = 0; i < n; ++i) keys.push_back(g_keys[in.IntegralInRange<size_t>(0, g_keys.size() - 1)].GetPubKey());
        return GetScriptForMultisig(in.IntegralInRange<int>(1, n), keys);
    }
    case 4: {
        // The output holds just a hash of the inner script, so the provider must store the script
        // itself for the signer to find it.
        const CScript inner = in.Bool() ? GetScriptForDestination(WitnessV0KeyHash(pub)) : RawScript(in, 200);
        provider.scripts[CScriptID(inner)] = inner;
        return GetScriptForDestination(ScriptHash(inner));
    }
    case 5: {
        const CScript ws = RawScript(in, 400);
        // The output commits to the SHA256 of the script, while CScriptID is the RIPEMD160 of that
        // same SHA256. A signer can therefore get this map key from the output alone.
        provider.scripts[CScriptID(ws)] = ws;
        return GetScriptForDestination(WitnessV0ScriptHash(ws));
    }
    case 6: {
        TaprootBuilder builder;
        const int leaves = in.IntegralInRange<int>(0, 4);
        for (int i = 0; i < leaves; ++i) {
            const int depth = in.IntegralInRange<int>(0, 4);
            // The mask clears the lowest bit, which a control block uses for the output key's
            // parity; 0xc3 becomes 0xc2.
            const int version = in.Bool() ? TAPROOT_LEAF_TAPSCRIPT : (in.Integral<uint8_t>() & TAPROOT_LEAF_MASK);
            const auto script = in.Bytes(200);
            builder.Add(depth, script, version, in.Bool());
        }
        // Random depths often form no full tree. A single leaf at depth 0 or two at depth 1 are
        // complete, but one leaf at depth 1 lacks its sibling. Finalize needs a complete tree, so
        // the others fall back to a plain key output.
        if (!builder.IsComplete()) return GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(pub)));
        builder.Finalize(XOnlyPubKey(pub));
        const WitnessV1Taproot out = builder.GetOutput();
        provider.taproot_trees[out] = builder;
        return GetScriptForDestination(out);
    }
    case 7: return GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(pub)));
    case 8: return GetScriptForDestination(PayToAnchor());
    default: return RawScript(in, 400);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    // Fixed, distinct keys make a saved input replay the same way. A second call would append six
    // more, so the caller checks that the pool is empty first.
    for (unsigned char i = 1; i <= 6; ++i) {
        std::vector<unsigned char> secret(32, 0x5c);
        secret[31] = i;
        CKey key;
        key.Set(secret, i != 6); // one uncompressed key
        g_keys.push_back(key);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_keys.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};

    FlatSigningProvider provider;
    const auto key_mask = in.Integral<uint8_t>();
    const auto pub_mask = in.Integral<uint8_t>();
    // The masks are independent, so a private key may come without its public entry and the other
    // way round. Six keys use bits 0 to 5: key_mask 0x01 with pub_mask 0x20 gives the first
    // private key and the uncompressed public key.
    for (size_t i = 0; i < g_keys.size(); ++i) {
        const CPubKey pub = g_keys[i].GetPubKey();
        if (key_mask & (1 << i)) provider.keys[pub.GetID()] = g_keys[i];
        if (pub_mask & (1 << i)) provider.pubkeys[pub.GetID()] = pub;
    }

    CMutableTransaction tx;
    tx.version = in.Integral<uint32_t>();
    tx.nLockTime = in.Integral<uint32_t>();
    std::map<COutPoint, Coin> coins;
    const int inputs = in.IntegralInRange<int>(1, 3);
    for (int i = 0; i < inputs; ++i) {
        // The index alone makes each outpoint distinct, which the coins map needs to hold one coin
        // per input.
        CTxIn txin(COutPoint(Txid{}, static_cast<uint32_t>(i)));
        txin.nSequence = in.Integral<uint32_t>();
        if (in.Bool()) {
            txin.scriptSig = RawScript(in, 200);
            const size_t items = in.IntegralInRange<size_t>(0, 4);
            for (size_t j = 0; j < items; ++j) txin.scriptWitness.stack.push_back(in.Bytes(200));
        }
        // PickScript also adds scripts and trees to the provider, and these stay there even when
        // the coin is left out below.
        const CScript spk = PickScript(in, provider);
        if (!in.Bool()) {
            const CAmount amount = in.Bool() ? MAX_MONEY : in.Integral<int64_t>();
            coins.emplace(txin.prevout, Coin(CTxOut(amount, spk), 1, false));
        }
        tx.vin.push_back(std::move(txin));
    }
    // Inputs may outnumber outputs, so a hash type that pairs an input with the output at its
    // index can find none.
    const int outputs = in.IntegralInRange<int>(0, 3);
    for (int i = 0; i < outputs; ++i) tx.vout.emplace_back(in.Integral<uint16_t>(), CScript() << OP_1);

    static constexpr int hash_types[] = {0, 1, 2, 3, 0x81, 0x82, 0x83, 0x84, 0x40};
    const int hash_type = in.Pick(hash_types);
    std::map<int, bilingual_str> errors;
    // Signing changes tx in place and records failures by input index, so the constant copy used
    // for verification has to be made afterwards.
    SignTransaction(tx, &provider, coins, hash_type, errors);

    // Inputs without an error verify against their coin.
    const CTransaction ctx(tx);
    std::vector<CTxOut> spent;
    for (const auto& txin : tx.vin) {
        auto it = coins.find(txin.prevout);
        // Stopping at the first missing coin leaves the list shorter than vin. With three inputs
        // and the second coin absent it holds one entry, and Init below gets an empty list instead
        // of a partial one.
        if (it == coins.end()) break;
        spent.push_back(it->second.out);
    }
    PrecomputedTransactionData txdata;
    txdata.Init(ctx, spent.size() == tx.vin.size() ? std::move(spent) : std::vector<CTxOut>{}, true);
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        if (errors.contains(i)) continue;
        // An input without a coin must already have an error; if it had none, at() would throw and
        // stop the fuzzer.
        const CTxOut& out = coins.at(tx.vin[i].prevout).out;
        const bool ok = VerifyScript(ctx.vin[i].scriptSig, out.scriptPubKey, &ctx.vin[i].scriptWitness,
                                     SIGNING_VERIFY_FLAGS,
                                     TransactionSignatureChecker(&ctx, i, out.nValue, txdata, MissingDataBehavior::FAIL));
        Assert(ok);
    }
    // This covers the coins of failed inputs too, and the answers are dropped because the call
    // just has to return.
    for (const auto& [op, coin] : coins) IsSegWitOutput(provider, coin.out.scriptPubKey);
    return 0;
}
