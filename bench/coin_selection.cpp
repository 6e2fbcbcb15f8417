// The coin-selection searches over 3000 coins. Each ref_ row walks the same
// amounts with the same moves and random bits but keeps no groups, waste,
// weight or result, so the ratio shows what the bookkeeping costs.
#include <consensus/amount.h>
#include <random.h>
#include <uint256.h>
#include <wallet/coinselection.h>
#include <wallet/spend.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

using namespace wallet;

namespace {

// Fixture builds a repeatable pool of one-coin groups, and the targets are either fixed or a
// fraction of its Total. Each search row calls the wallet code on that pool, and its ref_ row
// first copies the amounts, and where needed fees or weights, into flat vectors and then replays
// the walk on those. The replays of the two tree searches depend on the order the real search
// leaves the groups in, so they run it once, untimed, on a copy. The last pair times grouping plus
// searching against the searches alone.
constexpr size_t kCoins{3000};
constexpr int kNoLimit{std::numeric_limits<int>::max()};

// 3000 one-coin groups of mixed sizes, at 10 sat/vB now and 5 later. With
// even_amounts every selection amount is even, so an odd target is never
// met exactly.
struct Fixture {
    // Declared before params, which is constructed from it; members are initialised in declaration
    // order.
    FastRandomContext rng{true};
    SelectionParams params{rng};
    std::vector<OutputGroup> groups;

    explicit Fixture(bool even_amounts)
    {
        params.m_effective_rate = CFeeRate{10000};
        params.m_long_term_rate = CFeeRate{5000};
        // The amounts fit together: 31 bytes at 10 sat/vB cost 310, and 650 is that 310 plus the
        // 340 below. Change one and the others need changing too.
        params.m_change_output_size = 31;
        params.m_change_fee = 310;
        params.m_cost_of_change = 650;
        params.m_min_viable_change = 340;
        params.m_base_size = 11;
        static constexpr std::array<int, 4> kVsizes{58, 68, 91, 148};
        // A separate generator, so building the pool leaves the state of rng untouched for the
        // searches.
        FastRandomContext draw{true};
        for (size_t i = 0; i < kCoins; ++i) {
            const int vsize{kVsizes[i % kVsizes.size()]};
            // Amounts run from 1000 to 200999; the mask below clears the lowest bit, turning 1001
            // into 1000.
            CAmount amount{1000 + static_cast<CAmount>(draw.RandRange(200000))};
            if (even_amounts) amount &= ~CAmount{1};
            std::array<unsigned char, 32> txid{};
            // Two bytes of the index are enough to make all 3000 outpoints distinct: 2999 gives
            // 0xb7, 0x0b.
            txid[0] = static_cast<unsigned char>(i);
            txid[1] = static_cast<unsigned char>(i >> 8);
            // The output is worth the amount plus the fee for spending it, so what remains after
            // fees is exactly the drawn amount. A 68-vbyte input adds 680. The effective rate has
            // to be set before this point.
            auto coin{std::make_shared<COutput>(COutPoint{Txid::FromUint256(uint256{txid}), 0},
                                                CTxOut{amount + params.m_effective_rate.GetFee(vsize), CScript{}}, 6,
                                                vsize, true, true, 0, true, params.m_effective_rate)};
            OutputGroup g{params};
            g.AddOutput(coin, 0, 0);
            groups.push_back(std::move(g));
        }
    }
    CAmount Total() const
    {
        CAmount t{0};
        for (const auto& g : groups) t += g.GetSelectionAmount();
        return t;
    }
};

// Branch and bound on an odd target: no changeless set exists, so the walk
// uses every try.
constexpr CAmount kBnbTarget{1234567};

void BRANCH_AND_BOUND(benchmark::State& state)
{
    Fixture f{true};
    for (auto _ : state) {
        // The zero allows nothing above the target, so only an exact sum would count.
        auto r{SelectCoinsBranchAndBound(f.groups, kBnbTarget, 0, kNoLimit)};
        benchmark::DoNotOptimize(r);
    }
}

void ref_BRANCH_AND_BOUND(benchmark::State& state)
{
    Fixture f{true};
    auto sorted{f.groups};
    (void)SelectCoinsBranchAndBound(sorted, kBnbTarget, 0, kNoLimit);
    // Filled after the untimed search above, whose result is dropped: the call is made for the
    // order it leaves in sorted.
    std::vector<CAmount> amount, fee;
    for (const auto& g : sorted) {
        amount.push_back(g.GetSelectionAmount());
        fee.push_back(g.m_fee_total);
    }
    const CAmount total{f.Total()};
    for (auto _ : state) {
        // Throughout the walk, available is the sum of amount[i] to the end and value is the sum
        // of the selected amounts.
        CAmount available{total}, value{0};
        std::vector<size_t> selection;
        size_t i{0}, solutions{0};
        for (size_t tries = 0; tries < 100000; ++tries) {
            // Turn back when even taking everything left falls short, or when the target is
            // passed. At the end of the list available is 0, so one of the tests here or below
            // applies and amount[i] is not read out of range.
            bool back{value + available < kBnbTarget || value > kBnbTarget};
            if (!back && value >= kBnbTarget) {
                ++solutions;
                back = true;
            }
            if (back) {
                if (selection.empty()) break;
                // Returns the groups skipped since the last selected one to available. With 2
                // selected last and i at 5, amounts 4 and 3 go back, group 2 is dropped, and the
                // walk resumes at 3 with group 2 left out.
                for (--i; i > selection.back(); --i) available += amount[i];
                value -= amount[i];
                selection.pop_back();
                ++i;
            } else {
                available -= amount[i];
                // If the group before was left out and has the same amount and fee, taking this
                // one would repeat a branch already walked. The empty test must come first: it
                // guards back(), and it covers i == 0, where i - 1 would wrap.
                if (selection.empty() || selection.back() == i - 1 || amount[i - 1] != amount[i] || fee[i - 1] != fee[i]) {
                    selection.push_back(i);
                    value += amount[i];
                }
                ++i;
            }
        }
        benchmark::DoNotOptimize(solutions);
    }
}

// The lowest-weight search for about a third of the pool: far more
// selections than the try budget.
void LOWEST_WEIGHT(benchmark::State& state)
{
    Fixture f{false};
    const CAmount target{f.Total() / 3};
    for (auto _ : state) {
        auto r{SelectCoinsLowestWeight(f.groups, target, 50000, kNoLimit)};
        // A search that finishes early would time a different amount of work than the ref_ row, so
        // it is reported as an error.
        if (!r || r->IsCompleted()) state.SkipWithError("expected to run out of tries");
        benchmark::DoNotOptimize(r);
    }
}

void ref_LOWEST_WEIGHT(benchmark::State& state)
{
    Fixture f{false};
    const CAmount total_target{f.Total() / 3 + 50000};
    auto sorted{f.groups};
    (void)SelectCoinsLowestWeight(sorted, f.Total() / 3, 50000, kNoLimit);
    const size_t n{sorted.size()};
    std::vector<CAmount> amount(n), lookahead(n);
    std::vector<int> weight(n), tail(n);
    CAmount available{0};
    int min_after{std::numeric_limits<int>::max()};
    // Walks backwards so each entry describes only the groups after it: lookahead is their total
    // amount and tail their lowest weight. Amounts 9, 5, 3 give lookahead 8, 3, 0. The last tail
    // stays at the int maximum.
    for (size_t j = n; j-- > 0;) {
        amount[j] = sorted[j].GetSelectionAmount();
        weight[j] = sorted[j].m_input_weight;
        lookahead[j] = available;
        tail[j] = min_after;
        available += amount[j];
        min_after = std::min(min_after, weight[j]);
    }
    for (auto _ : state) {
        std::vector<size_t> sel;
        CAmount value{0};
        int64_t w{0}, best_w{kNoLimit};
        size_t next{0};
        bool found{false};
        const auto pop = [&] {
            value -= amount[sel.back()];
            w -= weight[sel.back()];
            sel.pop_back();
        };
        // Each try adds one group and then picks a move: explore goes deeper, shift replaces the
        // newest group with a later one, and cut drops it and shifts the one before.
        for (size_t tries = 1;; ++tries) {
            const size_t t{next};
            value += amount[t];
            w += weight[t];
            sel.push_back(t);
            next = t + 1;
            int step{0};  // 0 explore, 1 shift, 2 cut
            // If no later group is lighter, replacing this one cannot lower the weight, so cut;
            // otherwise a shift may still help.
            const int cut_or_shift{weight[t] <= tail[t] ? 2 : 1};
            if (value + lookahead[t] < total_target) {
                step = 2;
            } else if (w > best_w) {
                step = cut_or_shift;
            } else if (value >= total_target) {
                if (w < best_w) best_w = w;
                found = true;
                step = 1;
            } else if (found && w + int64_t{tail[t]} * ((total_target - value + amount[t] - 1) / amount[t]) > best_w) {
                step = cut_or_shift;
            }
            if (tries == 100000) break;
            // After the last group there is nothing left to add. Cutting also removes that group,
            // which keeps the shift below from reading amount[n].
            if (next == n) step = 2;
            if (step == 2) {
                pop();
                step = 1;
            }
            if (step == 1) {
                bool done{false};
                while (true) {
                    if (sel.empty()) {
                        done = true;
                        break;
                    }
                    next = sel.back() + 1;
                    pop();
                    bool again{false};
                    // Skips groups with the amount just dropped: with 9, 5, 5, 3 and group 1
                    // dropped, next moves from 2 to 3. If the equal run reaches the end, one more
                    // group is dropped and the shift repeats; an empty selection means the search
                    // is exhausted.
                    while (amount[next - 1] == amount[next]) {
                        if (next >= n - 1) {
                            again = true;
                            break;
                        }
                        ++next;
                    }
                    if (!again) break;
                }
                if (done) break;
            }
        }
        benchmark::DoNotOptimize(best_w);
    }
}

// Knapsack with every group below target + change target and an odd target,
// so all 1000 repetitions run and nothing is larger.
void KNAPSACK(benchmark::State& state)
{
    Fixture f{true};
    // The division binds first, then the lowest bit is set to make the target odd: 1000 gives 501.
    const CAmount target{f.Total() / 2 | 1};
    for (auto _ : state) {
        // Restarts the random stream so every iteration begins with the same bits, as the ref_ row
        // does.
        f.rng.Reseed(uint256{});
        auto r{KnapsackSolver(f.groups, target, f.Total(), f.rng, kNoLimit)};
        benchmark::DoNotOptimize(r);
    }
}

void ref_KNAPSACK(benchmark::State& state)
{
    Fixture f{true};
    const CAmount target{f.Total() / 2 | 1};
    std::vector<CAmount> amount;
    for (const auto& g : f.groups) amount.push_back(g.GetSelectionAmount());
    std::vector<char> included(amount.size());
    FastRandomContext rng{true};
    for (auto _ : state) {
        rng.Reseed(uint256{});
        CAmount sum{0};
        for (int rep = 0; rep < 1000; ++rep) {
            std::fill(included.begin(), included.end(), 0);
            CAmount total{0};
            bool reached{false};
            // The first pass takes groups by coin flip; the second runs only if the target was not
            // reached, and takes whatever was left out.
            for (int pass = 0; pass < 2 && !reached; ++pass) {
                for (size_t i = 0; i < amount.size(); ++i) {
                    if (pass == 0 ? !rng.RandBool() : included[i]) continue;
                    total += amount[i];
                    included[i] = 1;
                    // The group that reaches the target is taken off again and the scan goes on,
                    // so total ends below the target. With target 101 and 60, 50, 30 all drawn, it
                    // goes 60, 110, back to 60, then 90.
                    if (total >= target) {
                        reached = true;
                        total -= amount[i];
                        included[i] = 0;
                    }
                }
            }
            sum += total;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The random draw for a payment of about a fiftieth of the pool.
void RANDOM_DRAW(benchmark::State& state)
{
    Fixture f{false};
    const CAmount target{f.Total() / 50};
    for (auto _ : state) {
        auto r{SelectCoinsRandomDraw(f.groups, target, 310, f.rng, kNoLimit)};
        benchmark::DoNotOptimize(r);
    }
}

void ref_RANDOM_DRAW(benchmark::State& state)
{
    Fixture f{false};
    const CAmount threshold{f.Total() / 50 + 310 + CHANGE_LOWER};
    std::vector<CAmount> amount;
    for (const auto& g : f.groups) amount.push_back(g.GetSelectionAmount());
    std::vector<size_t> order(amount.size());
    for (auto _ : state) {
        // Reset before each shuffle. The shuffle touches all 3000 entries, while the sum usually
        // stops after a small part of them.
        for (size_t j = 0; j < order.size(); ++j) order[j] = j;
        std::shuffle(order.begin(), order.end(), f.rng);
        CAmount sum{0};
        for (const size_t j : order) {
            sum += amount[j];
            if (sum >= threshold) break;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The driver's first step over 3000 confirmed coins of one type: grouping
// under every filter, then every search; ref_ runs the searches once on
// groups built in advance (at 10 sat/vB against 5 the lowest-weight search
// does not run).
void SELECT_PREPARED(benchmark::State& state)
{
    Fixture f{false};
    std::vector<PreparedOutput> prepared;
    for (const auto& g : f.groups) prepared.push_back({g.m_coins[0], OutputType::BECH32, 0, 0});
    const CAmount target{f.Total() / 50};
    const auto steps{MakeFilterSteps(25, 25, true, false, true)};
    // Reports a zero bump fee for every outpoint asked about, so the lookup is exercised without
    // changing any amount.
    const auto no_bump = [](const std::vector<COutPoint>& outpoints, const CFeeRate&) {
        interfaces::BumpFees fees{{}, 0};
        for (const COutPoint& outpoint : outpoints) fees.individual.emplace(outpoint, 0);
        return fees;
    };
    for (auto _ : state) {
        std::vector<OutputGroup> discarded;
        auto filtered{GroupPreparedOutputs(prepared, f.params, steps, discarded)};
        // All filter steps are grouped above, but only the groups of the first are searched.
        auto r{SelectPerOutputType(no_bump, target, filtered.at(steps[0].filter), f.params, false)};
        benchmark::DoNotOptimize(r);
    }
}

void ref_SELECT_PREPARED(benchmark::State& state)
{
    Fixture f{false};
    const CAmount target{f.Total() / 50};
    for (auto _ : state) {
        // Fresh copies per iteration, made inside the timing, so a search that reorders its pool
        // does not affect the next iteration.
        auto positive{f.groups}, mixed{f.groups};
        // 44 is four times the base size of 11, and the 124 below is four times the change output
        // size of 31. The two searches given a change amount get that much less weight to spend.
        const int budget{400000 - 44};
        auto bnb{SelectCoinsBranchAndBound(positive, target, f.params.m_cost_of_change, budget)};
        auto knapsack{KnapsackSolver(mixed, target, f.params.m_min_change_target, f.rng, budget - 124)};
        auto srd{SelectCoinsRandomDraw(positive, target, f.params.m_change_fee, f.rng, budget - 124)};
        benchmark::DoNotOptimize(bnb);
        benchmark::DoNotOptimize(knapsack);
        benchmark::DoNotOptimize(srd);
    }
}

} // namespace

// Rows run in registration order, so each result prints directly above its ref_ row.
BENCHMARK(BRANCH_AND_BOUND)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_BRANCH_AND_BOUND)->Unit(benchmark::kMicrosecond);
BENCHMARK(LOWEST_WEIGHT)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_LOWEST_WEIGHT)->Unit(benchmark::kMicrosecond);
BENCHMARK(KNAPSACK)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_KNAPSACK)->Unit(benchmark::kMicrosecond);
BENCHMARK(RANDOM_DRAW)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_RANDOM_DRAW)->Unit(benchmark::kMicrosecond);
BENCHMARK(SELECT_PREPARED)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_SELECT_PREPARED)->Unit(benchmark::kMicrosecond);
