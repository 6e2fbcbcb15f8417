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
    if (!node) return;
    std::vector<std::vector<unsigned char>> stack;
    const auto avail = node->SatisfyNonMalleable(ctx, stack);
    if (node->ThresholdWork() > miniscript::MAX_THRESHOLD_WORK) {
        Assert(avail == miniscript::Availability::NO);
        Assert(ctx.seen.empty());
        return;
    }
    const auto res = node->ProduceInput(ctx);
    if (avail == miniscript::Availability::YES) {
        Assert(res.sat.has_sig && !res.sat.malleable);
        Assert(res.sat.stack == stack);
    }
    if (res.sat.available == miniscript::Availability::YES) {
        // The bound covers every canonical satisfaction; malleable ones
        // (both sides of an or_b, say) may be larger and are never used.
        const auto bound = node->GetWitnessSize();
        Assert(bound);
        if (!res.sat.malleable) Assert(res.sat.witness_bytes <= *bound);
        uint64_t bytes = 0;
        for (const auto& e : res.sat.stack) bytes += e.size() + 1;
        Assert(bytes == res.sat.witness_bytes);
    }
    if (res.nsat.available == miniscript::Availability::YES) {
        uint64_t bytes = 0;
        for (const auto& e : res.nsat.stack) bytes += e.size() + 1;
        Assert(bytes == res.nsat.witness_bytes);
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
