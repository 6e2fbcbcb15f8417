/*
 * Builds the sorted set of allowed values once, at construction, so that each rounding costs one
 * lookup and at most one random draw.
 */
#include <policy/fees/fee_filter_rounder.h>

#include <iterator>

namespace {

std::set<double> MakeFeeSet(const CFeeRate& min_incremental_fee)
{
    std::set<double> fee_set;
    const CAmount minFeeLimit = min_incremental_fee.GetFeePerKvB();
    // A limit of 1000 starts the steps at 500. The floor of 1 lets the loop below end, because a
    // zero start would stay zero when multiplied.
    const CAmount low = minFeeLimit > 3 ? minFeeLimit / 2 : 1;
    fee_set.insert(0);
    for (double bucketBoundary = static_cast<double>(low); bucketBoundary <= FeeFilterRounder::MAX_FILTER_FEERATE;
         bucketBoundary *= FeeFilterRounder::FEE_FILTER_SPACING) {
        fee_set.insert(bucketBoundary);
    }
    return fee_set;
}

} // namespace

FeeFilterRounder::FeeFilterRounder(const CFeeRate& minIncrementalFee, FastRandomContext& rng)
    : feeset{MakeFeeSet(minIncrementalFee)}, insecure_rand{rng}
{
}

CAmount FeeFilterRounder::round(CAmount currentMinFee)
{
    auto it = feeset.lower_bound(static_cast<double>(currentMinFee));
    // Anything above the largest value is capped to it, without a draw.
    if (it == feeset.end()) {
        it = std::prev(feeset.end());
    } else if (it != feeset.begin()) {
        LOCK(m_insecure_rand_mutex);
        if (insecure_rand.Rand32() % 3 != 0) --it;
    }
    return static_cast<CAmount>(*it);
}
