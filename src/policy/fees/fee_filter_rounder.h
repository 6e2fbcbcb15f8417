// FeeFilterRounder maps the fee-rate floor a node announces in its fee
// filter to one of a fixed, roughly geometric set of values (0, then from half
// the incremental relay rate upwards in steps of 1.1, up to 1e7), picking the
// set value at or above the floor one time in three and the one below it
// otherwise, so peers cannot read the exact pool minimum from the filter.
// Thread-safe: the set is fixed after construction and the random draw is
// taken under a mutex (the random context is the caller's).
#ifndef VELTRIX_POLICY_FEES_FEE_FILTER_ROUNDER_H
#define VELTRIX_POLICY_FEES_FEE_FILTER_ROUNDER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <random.h>
#include <sync.h>

#include <set>

class FeeFilterRounder
{
public:
    static constexpr double MAX_FILTER_FEERATE = 1e7;
    static constexpr double FEE_FILTER_SPACING = 1.1;

    FeeFilterRounder(const CFeeRate& minIncrementalFee, FastRandomContext& rng);

    // Tovins per 1000 vbytes in, a member of the set (truncated) out.
    CAmount round(CAmount currentMinFee);

    const std::set<double>& FeeSet() const { return feeset; }

private:
    const std::set<double> feeset;
    Mutex m_insecure_rand_mutex;
    FastRandomContext& insecure_rand;
};

#endif // VELTRIX_POLICY_FEES_FEE_FILTER_ROUNDER_H
