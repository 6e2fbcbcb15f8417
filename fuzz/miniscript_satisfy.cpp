// The miniscript satisfier on parsed trees, with signatures, locks and
// preimages available as the input says: no consistency check fails, trees
// above the threshold work bound are refused without being visited, and an
// accepted witness is non-malleable, carries a signature and is no larger
// than the tree's witness-size bound.
#include <script/miniscript.h>

#include "fuzz.h"
#include "miniscript_ctx.h"

namespace {
template <typename K>
void Run(FuzzInput& in)
{
    fuzzms::Ctx<K> ctx;
    ctx.sign_mask = in.Integral<uint64_t>();
    const uint8_t flags = in.Integral<uint8_t>();
    ctx.rel_ok = flags & 1;
    ctx.abs_ok = flags & 2;
    ctx.preimages = flags & 4;
    const std::string text = in.RemainingString();
    const auto node = miniscript::FromString(text, ctx);
    // Only typed trees are ever satisfied (the decoder yields nothing else);
    // an ill-typed tree breaks the invariants the checks test.
    if (!node || !node->IsValid()) return;
    std::vector<std::vector<unsigned char>> stack;
    const auto avail = node->SatisfyNonMalleable(ctx, stack);
    if (node->ThresholdWork() > miniscript::MAX_THRESHOLD_WORK) {
        Assert(avail == miniscript::Availability::NO);
        Assert(ctx.seen.empty());
        return;
    }
    const auto res = node->ProduceInput(ctx);
    if (avail == miniscript::Availability::YES) {
        Assert(res.satisfaction.has_sig && !res.satisfaction.malleable);
        Assert(res.satisfaction.stack == stack);
    }
    if (res.satisfaction.available == miniscript::Availability::YES) {
        // The bound covers every canonical satisfaction; malleable ones
        // (both sides of an or_b, say) may be larger and are never used.
        const auto bound = node->GetWitnessSize();
        Assert(bound);
        if (!res.satisfaction.malleable) Assert(res.satisfaction.witness_bytes <= *bound);
        uint64_t bytes = 0;
        for (const auto& e : res.satisfaction.stack) bytes += e.size() + 1;
        Assert(bytes == res.satisfaction.witness_bytes);
    }
    if (res.dissatisfaction.available == miniscript::Availability::YES) {
        uint64_t bytes = 0;
        for (const auto& e : res.dissatisfaction.stack) bytes += e.size() + 1;
        Assert(bytes == res.dissatisfaction.witness_bytes);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    if (in.Bool()) {
        Run<XOnlyPubKey>(in);
    } else {
        Run<CPubKey>(in);
    }
    return 0;
}
