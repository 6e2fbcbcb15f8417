// Script checks of block connection on the worker queue: a block of 2000
// real signatures gives the same answer with 0, 1, 4 and 15 workers, and one
// bad signature anywhere fails the block with the script error.
#include "chain_fixture.h"

#include <lib/signing.h>
#include <lib/spends.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace testlib;

namespace {

class ValidationScriptsTest : public SigningContextTest
{
};

constexpr size_t kTxs{40};
constexpr size_t kInputs{50};

struct Outcome {
    bool valid;
    std::string reason;
    std::string debug;
};

// The spends are signed once; every chain gets their coins.
struct Spends {
    CCoinsView empty;
    CCoinsViewCache coins{&empty};
    std::vector<CTransactionRef> txs{SignedSpends(kTxs, kInputs, coins).txs};
};
const Spends& SharedSpends()
{
    static const Spends spends;
    return spends;
}

// Builds a block of signed spends on a fresh chain with `workers` script
// threads, corrupting input `bad_input` of transaction `bad_tx` when set.
Outcome Check(int workers, std::optional<std::pair<size_t, size_t>> bad)
{
    ChainSetup setup(workers);
    setup.Extend(setup.Tip(), 1);
    std::vector<CTransactionRef> txs;
    {
        LOCK(cs_main);
        const Spends& spends = SharedSpends();
        txs = spends.txs;
        for (const auto& tx : txs) {
            for (const auto& in : tx->vin) {
                Coin coin = spends.coins.AccessCoin(in.prevout);
                setup.Active().CoinsTip().AddCoin(in.prevout, std::move(coin), false);
            }
        }
    }
    std::string bad_txid;
    if (bad) {
        txs[bad->first] = SignedSpends::Corrupt(*txs[bad->first], bad->second);
        bad_txid = txs[bad->first]->GetHash().ToString();
    }
    auto block = setup.Mine(setup.Tip(), txs, 1000 * kTxs);
    BlockValidationState state;
    {
        LOCK(cs_main);
        state = TestBlockValidity(setup.Active(), *block, true, true);
    }
    // The real connection agrees with the dry run.
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(block, true, true, nullptr));
    EXPECT_EQ(setup.Tip()->GetBlockHash() == block->GetHash(), state.IsValid());
    if (!state.IsValid()) {
        EXPECT_NE(state.GetDebugMessage().find(bad_txid), std::string::npos) << state.ToString();
        EXPECT_TRUE(setup.Lookup(block->GetHash())->nStatus & BLOCK_FAILED_VALID);
    }
    return {state.IsValid(), state.GetRejectReason(), state.GetDebugMessage()};
}

TEST_F(ValidationScriptsTest, SameResultForEveryWorkerCount)
{
    const std::vector<std::optional<std::pair<size_t, size_t>>> cases{
        std::nullopt, std::pair<size_t, size_t>{0, 0}, std::pair<size_t, size_t>{kTxs / 2, 1}, std::pair<size_t, size_t>{kTxs - 1, kInputs - 1}};
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad ? std::to_string(bad->first) + ":" + std::to_string(bad->second) : "all good");
        std::optional<Outcome> first;
        for (int workers : {0, 1, 4, 15}) {
            SCOPED_TRACE(workers);
            const Outcome got = Check(workers, bad);
            EXPECT_EQ(got.valid, !bad);
            if (bad) {
                EXPECT_EQ(got.reason.rfind("block-script-verify-flag-failed (", 0), 0u) << got.reason;
            }
            if (!first) {
                first = got;
            } else {
                EXPECT_EQ(got.reason, first->reason);
            }
        }
    }
}

} // namespace
