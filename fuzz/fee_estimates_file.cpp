// fee_estimates.dat contents: the reader accepts or refuses any bytes
// without crashing, a refused file leaves the estimator as it was, and a
// loaded one answers estimates and survives a write and a read.
#include <policy/fees/block_policy_estimator.h>
#include <streams.h>
#include <util/check.h>

#include <cstdio>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    CBlockPolicyEstimator est{"/nonexistent/veltrix-fuzz/fee_estimates.dat", false};
    AutoFile in{fmemopen(const_cast<uint8_t*>(data), size, "rb")};
    if (in.IsNull()) return 0;
    const bool read = est.Read(in);
    if (!read) {
        Assert(est.BestSeenHeight() == 0 && est.Buckets().size() == 237);
        return 0;
    }
    const unsigned int max_target = est.MaxTrackedTarget(FeeEstimateHorizon::LONG);
    for (const int target : {0, 1, 2, int(max_target) / 2, int(max_target), int(max_target) + 1}) {
        SmartFeeDetail calc;
        (void)est.estimateSmartFee(target, &calc, target % 2);
        for (auto h : {FeeEstimateHorizon::SHORT, FeeEstimateHorizon::MEDIUM, FeeEstimateHorizon::LONG}) {
            (void)est.estimateRawFee(target, 0.85, h);
        }
    }
    AutoFile out{std::tmpfile()};
    if (out.IsNull()) return 0;
    Assert(est.Write(out));
    out.seek(0, SEEK_SET);
    CBlockPolicyEstimator again{"/nonexistent/veltrix-fuzz/fee_estimates.dat", false};
    Assert(again.Read(out));
    Assert(again.Buckets() == est.Buckets());
    Assert(again.BestSeenHeight() == est.BestSeenHeight());
    return 0;
}
