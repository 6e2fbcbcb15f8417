// A regtest chain with a mempool (the kernel's acceptance fixture) inside a
// node context with real kernel notifications, for block assembly, the
// mining waits and the mining interface. Every new tip reaches the
// notifications as the node's chain state would send it, so waits wake on
// mined blocks. The node clock is set one minute after the tip, so the
// twenty-minute rule of test networks stays out of the way unless a test
// moves the clock.
#ifndef VELTRIX_TEST_NODE_MINING_FIXTURE_H
#define VELTRIX_TEST_NODE_MINING_FIXTURE_H

#include <kernel/mempool_accept_fixture.h>

#include <common/args.h>
#include <consensus/merkle.h>
#include <interfaces/mining.h>
#include <key.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <validation.h>
#include <validationinterface.h>

#include <atomic>
#include <functional>
#include <memory>

namespace miningtest {

// Forwards each new tip to the node's kernel notifications.
class TipForwarder final : public CValidationInterface
{
public:
    explicit TipForwarder(node::KernelNotifications& notifications) : m_notifications{notifications} {}
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex*, bool) override
    {
        if (tip) (void)m_notifications.blockTip(SynchronizationState::POST_INIT, *tip, 1.0);
    }

private:
    node::KernelNotifications& m_notifications;
};

// First base: the fixture's key needs the signing context.
struct SigningHolder {
    SigningContextHolder signing;
};

struct MiningSetup : SigningHolder, testlib::AcceptSetup {
    ArgsManager args;
    std::function<bool()> shutdown_request{[] { return true; }};
    std::atomic<int> exit_code{0};
    node::Warnings warnings;
    node::NodeContext node;
    std::unique_ptr<TipForwarder> forwarder;

    explicit MiningSetup(int blocks = 101) : AcceptSetup(testlib::CheckedOptions(), blocks)
    {
        node.args = &args;
        node.chainman.reset(chainman.get());
        node.mempool.reset(pool.get());
        node.notifications = std::make_unique<node::KernelNotifications>(shutdown_request, exit_code, warnings);
        // cs_main before the tip mutex, never inside it: validation takes
        // them in that order.
        const uint256 tip_hash{Tip()->GetBlockHash()};
        {
            std::lock_guard lock{node.notifications->m_tip_mutex};
            node.notifications->m_chainstate_loaded = true;
            node.notifications->m_tip_hash = tip_hash;
        }
        forwarder = std::make_unique<TipForwarder>(*node.notifications);
        signals.RegisterValidationInterface(forwarder.get());
        FreshClock();
    }
    ~MiningSetup()
    {
        signals.UnregisterValidationInterface(forwarder.get());
        // Borrowed from the fixture.
        (void)node.chainman.release();
        (void)node.mempool.release();
    }

    // The node clock one minute past the tip's time.
    void FreshClock() { SetMockTime(int64_t{Tip()->nTime} + 60); }

    std::unique_ptr<interfaces::Mining> Mining() { return interfaces::MakeMining(node, /*wait_loaded=*/false); }

    node::BlockAssembler::Options AssemblerOptions() const
    {
        node::BlockAssembler::Options options;
        return options;
    }

    std::unique_ptr<node::CBlockTemplate> Assemble(const node::BlockAssembler::Options& options)
    {
        return node::BlockAssembler{Active(), pool.get(), options}.CreateNewBlock();
    }
    std::unique_ptr<node::CBlockTemplate> Assemble() { return Assemble(AssemblerOptions()); }

    // A spend of the coinbase of height (1-based) paying fee.
    CTransactionRef PayFrom(int height, CAmount fee, testlib::TxSpec shape = {})
    {
        return Pay(coinbases.at(height - 1), fee, shape);
    }
};

// The coinbase a miner builds from a template's description.
inline CTransactionRef CoinbaseFrom(const node::CoinbaseTx& desc, const CScript& payout)
{
    CMutableTransaction tx;
    tx.version = static_cast<int32_t>(desc.version);
    tx.vin.resize(1);
    tx.vin[0].scriptSig = desc.script_sig_prefix;
    tx.vin[0].nSequence = desc.sequence;
    if (desc.witness) tx.vin[0].scriptWitness.stack.emplace_back(desc.witness->begin(), desc.witness->end());
    tx.vout.emplace_back(desc.value_remaining, payout);
    for (const CTxOut& out : desc.required_outputs) tx.vout.push_back(out);
    tx.nLockTime = desc.lock_time;
    return std::make_shared<const CTransaction>(std::move(tx));
}

} // namespace miningtest

#endif // VELTRIX_TEST_NODE_MINING_FIXTURE_H
