/*
 * Runs a bitdeque and a std::deque<bool> through the same changes and compares the two for size,
 * ends and bits. One test draws seeded random operations for three small word sizes; the other
 * walks the default word size across its word edges with long runs of pushes, pops and jumps. A
 * change must be made to both containers before the next comparison, or they differ from there on.
 */
#include <util/bitdeque.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>

namespace {

// The sizes are compared first, so the loop indexes within both containers. A failed ASSERT leaves
// only this function, so callers must check for a fatal failure themselves.
template <int BITS>
void ExpectSame(const bitdeque<BITS>& real, const std::deque<bool>& model)
{
    ASSERT_EQ(real.size(), model.size());
    ASSERT_EQ(real.empty(), model.empty());
    // front() and back() of an empty std::deque are undefined.
    if (model.empty()) return;
    ASSERT_EQ(real.front(), model.front());
    ASSERT_EQ(real.back(), model.back());
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(real[i], model[i]) << "at " << i;
}

// Small words put a word boundary every few bits, so extends and erases that
// start, end or jump across words are all common.
template <int BITS>
void RunRandomOperations(uint32_t seed, int steps)
{
    std::mt19937 rng{seed};
    // Draws from 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest size_t.
    auto below = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>{0, n - 1}(rng); };
    bitdeque<BITS> real;
    std::deque<bool> model;
    for (int step = 0; step < steps; ++step) {
        const int op = static_cast<int>(below(7));
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " op " << op);
        switch (op) {
        case 0: case 1: {
            const bool bit = below(2);
            real.push_back(bit);
            model.push_back(bit);
            break;
        }
        case 2: {
            if (model.empty()) break;
            real.pop_front();
            model.pop_front();
            break;
        }
        case 3: { // any count up to the size, whole words included
            // The + 1 makes the full size reachable, so one call can empty the container; on an
            // empty one n is 0.
            const size_t n = below(model.size() + 1);
            real.erase_front(n);
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
            break;
        }
        case 4: {
            // With 32-bit words n goes up to 97, more than three whole words in one call.
            const size_t n = below(3 * BITS + 2);
            real.extend_back(n);
            model.insert(model.end(), n, false);
            break;
        }
        case 5: { // runs of set bits, so the zeros of extend_back mean something
            const size_t n = below(BITS + 2);
            for (size_t i = 0; i < n; ++i) real.push_back(true);
            model.insert(model.end(), n, true);
            break;
        }
        case 6: {
            // Only about one step in 56 clears, which leaves the containers time to grow over
            // several words.
            if (below(8) == 0) {
                real.clear();
                model.clear();
            }
            break;
        }
        }
        ExpectSame(real, model);
        // Without this the loop would go on with containers that already differ and report every
        // later step.
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST(BitdequeTests, RandomOperationsMatchDeque)
{
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        RunRandomOperations<32>(seed, 4000);
        RunRandomOperations<64>(seed, 4000);
        RunRandomOperations<96>(seed, 3000);
        if (HasFatalFailure()) return;
    }
}

TEST(BitdequeTests, FullSizeWordBoundaries)
{
    constexpr size_t WORD = 32768;
    bitdeque<> q;
    q.push_back(true);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_TRUE(q.front());
    q.pop_front();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_TRUE(q.empty());
    // The opposite of the bit pushed before, so a stale true left in the storage would show.
    q.push_back(false);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_FALSE(q.front());
    q.pop_front();

    // 32769 bits span two words; dropping 32768 of them leaves the last.
    std::mt19937 rng{7};
    std::deque<bool> model;
    for (size_t i = 0; i < WORD + 1; ++i) {
        const bool bit = rng() & 1;
        q.push_back(bit);
        model.push_back(bit);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSame(q, model));
    for (size_t i = 0; i < WORD; ++i) {
        ASSERT_EQ(q.front(), model.front()) << i;
        q.pop_front();
        model.pop_front();
    }
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front(), model.front());

    // Large jumps: zero bits across several words, then erasing most of them.
    q.extend_back(3 * WORD + 5);
    // The set bit marks the far end of the zeros, so a run of the wrong length is noticed.
    q.push_back(true);
    model.insert(model.end(), 3 * WORD + 5, false);
    model.push_back(true);
    ASSERT_NO_FATAL_FAILURE(ExpectSame(q, model));
    // Of 1 + 98309 + 1 = 98311 bits this drops 65553, leaving 32757 zeros and the final set bit.
    q.erase_front(2 * WORD + 17);
    model.erase(model.begin(), model.begin() + 2 * WORD + 17);
    ASSERT_NO_FATAL_FAILURE(ExpectSame(q, model));
    q.erase_front(q.size());
    EXPECT_TRUE(q.empty());
}

} // namespace
