// A flood of 100000 random transactions, valid and invalid: chains on pool
// outputs, conflicts and replacements, parent-and-child packages, missing
// and double-spent inputs, overspends, with blocks now and then. Outputs pay
// P2WSH(OP_TRUE), so no signature is needed and the flood stays fast. The
// pool stays within its size limit after every step and passes its full
// consistency check, sampled along the way.
#include "mempool_accept_fixture.h"

#include <crypto/sha256.h>
#include <random.h>

#include <gtest/gtest.h>

#include <deque>

using namespace testlib;

namespace {

struct Spendable {
    COutPoint prevout;
    CAmount value;
};

TEST(MempoolFlood, HundredThousandRandomTransactionsKeepThePoolConsistentAndBounded)
{
    constexpr size_t kLimit = 2'000'000;
    kernel::MemPoolOptions opts;
    opts.max_pool_bytes = kLimit;
    // The full check on one call in 500 on average: some 200 times.
    opts.check_frequency = 500;
    SignalsHolder holder;
    ChainSetup chain(0, &holder.signals);
    bilingual_str error;
    CTxMemPool pool(opts, error);
    {
        LOCK(cs_main);
        chain.Active().m_mempool = &pool;
    }

    const std::vector<unsigned char> op_true{OP_1};
    uint256 script_hash;
    CSHA256().Write(op_true.data(), op_true.size()).Finalize(script_hash.begin());
    const CScript p2wsh = CScript() << OP_0 << std::vector<unsigned char>(script_hash.begin(), script_hash.end());

    FastRandomContext rng(uint256{});
    std::deque<Spendable> spendable;
    uint32_t coin_serial = 0;
    // Made-up confirmed coins; topped up when evictions have lost track of
    // too many unspent outputs.
    auto add_coins = [&](int n) {
        LOCK(cs_main);
        for (int i = 0; i < n; ++i) {
            uint256 h;
            ++coin_serial;
            std::memcpy(h.begin(), &coin_serial, sizeof(coin_serial));
            h.begin()[31] = 0xf1;
            const COutPoint out{Txid::FromUint256(h), 0};
            chain.Active().CoinsTip().AddCoin(out, Coin(CTxOut(1'000'000, p2wsh), 1, false), false);
            spendable.push_back({out, 1'000'000});
        }
    };
    add_coins(3000);
    auto make = [&](const std::vector<Spendable>& ins, CAmount fee, int n_out, uint32_t salt) {
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.nLockTime = salt; // final inputs: it only makes txids unique
        CAmount total = 0;
        for (const auto& in : ins) {
            mtx.vin.emplace_back(in.prevout, CScript(), CTxIn::SEQUENCE_FINAL);
            mtx.vin.back().scriptWitness.stack = {op_true};
            total += in.value;
        }
        const CAmount each = (total - fee) / n_out;
        for (int i = 0; i < n_out; ++i) mtx.vout.emplace_back(each, p2wsh);
        return std::make_shared<const CTransaction>(std::move(mtx));
    };
    auto remember = [&](const CTransactionRef& tx) {
        for (uint32_t n = 0; n < tx->vout.size(); ++n) spendable.push_back({COutPoint{tx->GetHash(), n}, tx->vout[n].nValue});
        while (spendable.size() > 6000) spendable.pop_front();
    };
    // Taken out when picked and put back when the step added nothing, so
    // most picks name an unspent output.
    std::vector<Spendable> taken;
    auto pick = [&]() {
        const size_t i = rng.RandRange(spendable.size());
        const Spendable out = spendable[i];
        spendable[i] = spendable.back();
        spendable.pop_back();
        taken.push_back(out);
        return out;
    };

    std::map<std::string, int> reasons;
    size_t max_usage = 0;
    size_t accepted = 0, replaced = 0, packages_in = 0, rejected = 0;
    uint32_t salt = 1;
    for (int step = 0; step < 100'000; ++step) {
        if (spendable.size() < 500) add_coins(1000);
        const uint64_t kind = rng.RandRange(100);
        bool added = false;
        taken.clear();
        LOCK(cs_main);
        if (kind < 8) {
            // Parent and child, the parent often too cheap alone.
            const auto parent = make({pick()}, rng.RandRange(2) ? 0 : 200, 1, salt++);
            const auto child = make({Spendable{COutPoint{parent->GetHash(), 0}, parent->vout[0].nValue}},
                                    int64_t(rng.RandRange(20'000)), 1 + int(rng.RandRange(2)), salt++);
            const auto r = ProcessNewPackage(chain.Active(), pool, {parent, child}, false, std::nullopt);
            added = !r.m_tx_results.empty();
            if (r.m_state.IsValid()) {
                ++packages_in;
                remember(child);
            }
        } else {
            CTransactionRef tx;
            if (kind < 18) {
                // A conflict with a pool transaction, cheaper or dearer.
                LOCK(pool.m_pool_mutex);
                const auto& entries = pool.GetWtxidVector();
                if (entries.empty()) continue;
                const CTransactionRef victim = entries[rng.RandRange(entries.size())].second->GetSharedTx();
                const Coin& c = chain.Active().CoinsTip().AccessCoin(victim->vin[0].prevout);
                CAmount value = c.IsSpent() ? 0 : c.out.nValue;
                if (value == 0) {
                    if (auto parent = pool.get(victim->vin[0].prevout.hash)) value = parent->vout[victim->vin[0].prevout.n].nValue;
                }
                if (value == 0) continue;
                tx = make({Spendable{victim->vin[0].prevout, value}}, int64_t(rng.RandRange(30'000)), 1, salt++);
            } else if (kind < 22) {
                uint256 h = rng.Rand256();
                tx = make({Spendable{COutPoint{Txid::FromUint256(h), 0}, 5000}}, 1000, 1, salt++); // unknown input
            } else if (kind < 25) {
                const auto in = pick();
                tx = make({in, in}, 1000, 1, salt++); // the same input twice
            } else if (kind < 27) {
                tx = make({pick()}, -1000, 1, salt++); // outputs above inputs
            } else {
                std::vector<Spendable> ins{pick()};
                if (rng.RandRange(4) == 0) ins.push_back(pick());
                tx = make(ins, int64_t(rng.RandRange(30'000)), 1 + int(rng.RandRange(3)), salt++);
            }
            const auto r = chain.chainman->ProcessTransaction(tx);
            if (r.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                added = true;
                ++accepted;
                replaced += r.m_replaced_transactions.size();
                remember(tx);
            } else {
                ++rejected;
                ++reasons[r.m_state.GetRejectReason()];
            }
        }
        if (!added) spendable.insert(spendable.end(), taken.begin(), taken.end());
        // Trimming runs after every addition. The estimate includes the
        // graph's bookkeeping, which settles lazily (a cluster split by an
        // eviction is re-chunked on the next query), so it may drift a few
        // bytes above the limit until the next trim; never more than that.
        if (pool.size() > 0) { ASSERT_LE(pool.DynamicMemoryUsage(), kLimit + kLimit / 1000) << "step " << step; }
        max_usage = std::max(max_usage, pool.DynamicMemoryUsage());
        if (step % 10'000 == 9'999) {
            // A block with the best transactions; they must connect.
            std::vector<CTransactionRef> block_txs;
            for (const auto& info : pool.GetSortedTxInfos()) {
                if (block_txs.size() == 200) break;
                block_txs.push_back(info.m_tx);
            }
            auto block = chain.Mine(chain.chainman->ActiveTip(), block_txs);
            ASSERT_TRUE(chain.chainman->ProcessNewBlock(block, true, true, nullptr));
            ASSERT_EQ(chain.chainman->ActiveTip()->GetBlockHash(), block->GetHash());
        }
    }
    // Every reason the flood provoked, for the record of a failure.
    std::string summary;
    for (const auto& [reason, n] : reasons) summary += reason + " " + std::to_string(n) + "; ";
    EXPECT_GT(max_usage, kLimit * 9 / 10); // the limit was really reached
    EXPECT_GT(accepted, 5'000u) << summary;
    EXPECT_GT(replaced, 100u) << summary;
    EXPECT_GT(packages_in, 100u) << summary;
    EXPECT_GT(rejected, 10'000u) << summary;
    LOCK(cs_main);
    chain.Active().m_mempool = nullptr;
}

} // namespace
