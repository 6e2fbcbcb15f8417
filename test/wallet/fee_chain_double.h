// A chain interface whose fee answers the test sets: the estimator's rate
// and reason, the mempool minimum, the relay minimum and the dust rate. It
// records every estimate asked for. Everything else goes to a real chain
// over a bare node context, or to the chain it was given.
#ifndef VELTRIX_TEST_WALLET_FEE_CHAIN_DOUBLE_H
#define VELTRIX_TEST_WALLET_FEE_CHAIN_DOUBLE_H

#include "forwarding_chain.h"

#include <node/context.h>
#include <policy/fees/block_policy_estimator.h>

#include <memory>
#include <vector>

namespace wallettest {

struct EstimateRequest {
    int target;
    bool conservative;
    bool operator==(const EstimateRequest&) const = default;
};

// The real chain the double forwards to, made before it.
struct BareNodeChain {
    node::NodeContext m_node;
    std::unique_ptr<interfaces::Chain> m_real{interfaces::MakeChain(m_node)};
};

class FeeChainDouble : private BareNodeChain, public ForwardingChain
{
public:
    FeeChainDouble() : ForwardingChain{*m_real} {}
    // real must outlive the double.
    explicit FeeChainDouble(interfaces::Chain& real) : ForwardingChain{real} {}

    // Zero: no estimate.
    CFeeRate m_estimate{0};
    FeeReason m_estimate_reason{FeeReason::FULL_TARGET};
    unsigned int m_max_blocks{1008};
    CFeeRate m_mempool_min{0};
    CFeeRate m_relay_min{1000};
    CFeeRate m_incremental{1000};
    CFeeRate m_dust{3000};
    std::vector<EstimateRequest> m_requests;

    CFeeRate estimateSmartFee(int num_blocks, bool conservative, SmartFeeDetail* calc) override
    {
        m_requests.push_back({num_blocks, conservative});
        if (calc && m_estimate.GetFeePerVSize().fee != 0) calc->reason = m_estimate_reason;
        return m_estimate;
    }
    unsigned int estimateMaxBlocks() override { return m_max_blocks; }
    CFeeRate mempoolMinFee() override { return m_mempool_min; }
    CFeeRate relayMinFee() override { return m_relay_min; }
    CFeeRate relayIncrementalFee() override { return m_incremental; }
    CFeeRate relayDustFee() override { return m_dust; }
};

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_FEE_CHAIN_DOUBLE_H
