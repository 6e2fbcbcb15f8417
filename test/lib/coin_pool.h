// A coin-selection problem decoded from bytes: fee rates, the amounts the
// searches aim for, a weight limit and a pool of groups of coins. Every byte
// string decodes (missing bytes read as zero). The fuzz target reads problems
// from its input; the oracle tests draw the bytes from a seeded source, and
// their problems seed the fuzz corpus. Values come from small sets so that
// equal amounts and equal fees are common.
#ifndef VELTRIX_TEST_LIB_COIN_POOL_H
#define VELTRIX_TEST_LIB_COIN_POOL_H

#include <consensus/amount.h>
#include <uint256.h>
#include <wallet/coinselection.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace testlib {

struct CoinPoolProblem {
    struct Coin {
        CAmount value;
        int vsize;
        int depth;
        bool from_me;
    };
    bool fees_from_outputs{false};
    CFeeRate effective_rate;
    CFeeRate long_term_rate;
    CAmount target{0};
    CAmount cost_of_change{0};
    CAmount change_target{0};
    CAmount change_fee{0};
    int max_weight{400000};
    std::vector<std::vector<Coin>> groups;
};

// Byte layout: flags (1: fees from outputs, 2: a binding weight limit,
// 4: groups of two coins), effective and long-term rate (1 to 40 sat/vB),
// target (2 bytes, 100 to 400000 in steps of 100), cost of change, change
// target, change fee, weight limit (2 bytes), group count, then per group
// (a count byte with flag 4) and per coin a value, a size and a depth byte.
inline CoinPoolProblem DecodeCoinPool(std::span<const uint8_t> bytes)
{
    size_t pos{0};
    const auto next = [&]() -> unsigned { return pos < bytes.size() ? bytes[pos++] : 0; };
    const auto next16 = [&]() -> unsigned { const unsigned lo{next()}; return lo | (next() << 8); };
    static constexpr std::array<int, 5> kVsizes{-1, 58, 68, 91, 148};

    CoinPoolProblem p;
    const unsigned flags{next()};
    p.fees_from_outputs = flags & 1;
    p.effective_rate = CFeeRate{1000 * (1 + next() % 40)};
    p.long_term_rate = CFeeRate{1000 * (1 + next() % 40)};
    p.target = CAmount{100} * (1 + next16() % 4000);
    p.cost_of_change = CAmount{50} * next();
    p.change_target = CAmount{500} * next();
    p.change_fee = CAmount{20} * next();
    const unsigned weight{next16()};
    if (flags & 2) p.max_weight = static_cast<int>(weight % 4000);
    const unsigned n_groups{next()};
    for (unsigned g = 0; g < n_groups; ++g) {
        const unsigned n_coins{(flags & 4) ? 1 + next() % 2 : 1};
        auto& group{p.groups.emplace_back()};
        for (unsigned c = 0; c < n_coins; ++c) {
            const CAmount value{CAmount{5000} * (1 + next() % 16)};
            const int vsize{kVsizes[next() % kVsizes.size()]};
            const unsigned d{next()};
            group.push_back({value, vsize, static_cast<int>(d % 8), (d & 8) != 0});
        }
    }
    return p;
}

// The problem's groups, every coin with its own outpoint, built with params
// (whose rates and flag should be the problem's).
inline std::vector<wallet::OutputGroup> BuildGroups(const CoinPoolProblem& p, const wallet::SelectionParams& params)
{
    std::vector<wallet::OutputGroup> out;
    for (size_t g = 0; g < p.groups.size(); ++g) {
        wallet::OutputGroup group{params};
        for (size_t c = 0; c < p.groups[g].size(); ++c) {
            const auto& coin{p.groups[g][c]};
            std::array<unsigned char, 32> txid{};
            txid[0] = static_cast<unsigned char>(g);
            txid[1] = static_cast<unsigned char>(g >> 8);
            const COutPoint outpoint{Txid::FromUint256(uint256{txid}), static_cast<uint32_t>(c)};
            const CTxOut txout{coin.value, CScript{}};
            group.AddOutput(std::make_shared<wallet::COutput>(outpoint, txout, coin.depth, coin.vsize, true, true, 0,
                                                              coin.from_me, p.effective_rate),
                            0, 0);
        }
        out.push_back(std::move(group));
    }
    return out;
}

inline std::vector<wallet::OutputGroup> PositiveGroups(const std::vector<wallet::OutputGroup>& groups)
{
    std::vector<wallet::OutputGroup> out;
    for (const auto& g : groups) {
        if (g.GetSelectionAmount() > 0) out.push_back(g);
    }
    return out;
}

} // namespace testlib

#endif // VELTRIX_TEST_LIB_COIN_POOL_H
