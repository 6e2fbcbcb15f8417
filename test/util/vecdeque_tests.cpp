#include <util/vecdeque.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <utility>

namespace {

// An element that knows whether it is alive: constructions and destructions
// are counted, and destroying or reading a dead element fails the test, so a
// leak, a double destruction or a read of a moved-out slot shows.
class Counted
{
    static constexpr uint32_t ALIVE = 0x600dcafe;
    uint32_t m_magic{ALIVE};
    uint64_t m_value{0};

public:
    static inline long live = 0;

    Counted() { ++live; }
    explicit Counted(uint64_t v) : m_value{v} { ++live; }
    Counted(const Counted& o) : m_value{o.value()} { ++live; }
    Counted(Counted&& o) noexcept : m_value{o.value()}
    {
        o.m_value = 0xdead; // moved-from values are never compared
        ++live;
    }
    Counted& operator=(const Counted& o)
    {
        EXPECT_EQ(m_magic, ALIVE) << "assignment to a dead element";
        m_value = o.value();
        return *this;
    }
    Counted& operator=(Counted&& o) noexcept
    {
        EXPECT_EQ(m_magic, ALIVE) << "assignment to a dead element";
        m_value = o.value();
        return *this;
    }
    ~Counted()
    {
        EXPECT_EQ(m_magic, ALIVE) << "destroyed twice or never constructed";
        m_magic = 0;
        --live;
    }
    uint64_t value() const
    {
        EXPECT_EQ(m_magic, ALIVE) << "read of a dead element";
        return m_value;
    }
    bool operator==(const Counted& o) const { return value() == o.value(); }
};

// A VecDeque beside a std::deque and beside the capacity its growth rule
// predicts: a full queue grows to (size + 1) * 2 slots, explicit requests
// are exact.
struct Tracked {
    VecDeque<Counted> real;
    std::deque<Counted> model;
    size_t cap{0};

    void ExpectPush()
    {
        if (model.size() == cap) cap = (model.size() + 1) * 2;
    }
};

void ExpectSame(const Tracked& t)
{
    ASSERT_EQ(t.real.size(), t.model.size());
    ASSERT_EQ(t.real.empty(), t.model.empty());
    ASSERT_EQ(t.real.capacity(), t.cap);
    for (size_t i = 0; i < t.model.size(); ++i) ASSERT_EQ(t.real[i].value(), t.model[i].value()) << "at " << i;
    if (!t.model.empty()) {
        ASSERT_EQ(t.real.front().value(), t.model.front().value());
        ASSERT_EQ(t.real.back().value(), t.model.back().value());
    }
}

void RunRandomOperations(uint32_t seed, int steps)
{
    std::mt19937 rng{seed};
    auto below = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>{0, n - 1}(rng); };
    uint64_t next_value = 1;

    std::array<Tracked, 2> pair;
    for (int step = 0; step < steps; ++step) {
        auto& t = pair[below(2)];
        auto& other = pair[&t == &pair[0] ? 1 : 0];
        // Pushes outweigh pops so the queues grow and wrap around.
        const int op = static_cast<int>(below(19));
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " op " << op);
        switch (op) {
        case 0: case 1: case 2: {
            const uint64_t v = next_value++;
            t.ExpectPush();
            if (op == 0) t.real.emplace_back(v); else t.real.push_back(Counted{v});
            t.model.emplace_back(v);
            break;
        }
        case 3: case 4: {
            const uint64_t v = next_value++;
            t.ExpectPush();
            if (op == 3) t.real.emplace_front(v); else t.real.push_front(Counted{v});
            t.model.emplace_front(v);
            break;
        }
        case 5: { // an element of the queue itself, also when that grows it
            if (t.model.empty()) break;
            const size_t pos = below(t.model.size());
            t.ExpectPush();
            if (below(2)) {
                t.real.push_back(t.real[pos]);
                t.model.push_back(t.model[pos]);
            } else {
                t.real.push_front(t.real[pos]);
                t.model.push_front(t.model[pos]);
            }
            break;
        }
        case 6: case 7: {
            if (t.model.empty()) break;
            t.real.pop_front();
            t.model.pop_front();
            break;
        }
        case 8: {
            if (t.model.empty()) break;
            t.real.pop_back();
            t.model.pop_back();
            break;
        }
        case 9: { // writes by position, as a shuffle does
            if (t.model.size() < 2) break;
            const size_t a = below(t.model.size()), b = below(t.model.size());
            std::swap(t.real[a], t.real[b]);
            std::swap(t.model[a], t.model[b]);
            break;
        }
        case 10: {
            const size_t n = below(40);
            t.real.resize(n);
            t.model.resize(n);
            if (n > t.cap) t.cap = n;
            break;
        }
        case 11: {
            const size_t n = below(40);
            t.real.reserve(n);
            if (n > t.cap) t.cap = n;
            break;
        }
        case 12: {
            t.real.shrink_to_fit();
            t.cap = t.model.size();
            break;
        }
        case 13: {
            t.real.clear();
            t.model.clear();
            break;
        }
        case 14: { // copy construction allocates exactly the size
            VecDeque<Counted> copy(other.real);
            EXPECT_EQ(copy.capacity(), other.model.size());
            t.real = std::move(copy);
            t.model = other.model;
            t.cap = other.model.size();
            EXPECT_TRUE(copy.empty());
            break;
        }
        case 15: { // copy assignment keeps a large enough buffer
            t.real = other.real;
            t.model = other.model;
            t.cap = std::max(t.cap, other.model.size());
            break;
        }
        case 16: { // move construction, move assignment and self-assignment
            VecDeque<Counted> moved(std::move(t.real));
            EXPECT_TRUE(t.real.empty());
            EXPECT_EQ(t.real.capacity(), 0u);
            t.real = std::move(moved);
            auto& alias = t.real;
            if (below(2)) t.real = alias; else t.real = std::move(alias);
            break;
        }
        case 17: {
            if (below(2)) t.real.swap(other.real); else swap(t.real, other.real);
            std::swap(t.model, other.model);
            std::swap(t.cap, other.cap);
            ExpectSame(other);
            break;
        }
        case 18: {
            EXPECT_EQ(t.real == other.real, t.model == other.model);
            break;
        }
        }
        ExpectSame(t);
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(Counted::live, static_cast<long>(2 * (pair[0].model.size() + pair[1].model.size())));
    }
}

TEST(VecDequeTests, RandomOperationsMatchDeque)
{
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        RunRandomOperations(seed, 4000);
        if (HasFatalFailure()) return;
        EXPECT_EQ(Counted::live, 0) << "seed " << seed;
    }
}

TEST(VecDequeTests, GrowthAndWrapAround)
{
    VecDeque<uint32_t> q;
    EXPECT_EQ(q.capacity(), 0u);
    q.emplace_back(0u);
    EXPECT_EQ(q.capacity(), 2u);
    q.emplace_back(1u);
    q.emplace_back(2u);
    // Grown to 6 slots, the old elements moved to slots 0 and 1 in order.
    EXPECT_EQ(q.capacity(), 6u);
    const uint32_t* slot0 = &q[0];
    EXPECT_EQ(&q[1], slot0 + 1);
    EXPECT_EQ(&q[2], slot0 + 2);
    for (uint32_t v = 3; v < 6; ++v) q.emplace_back(v);
    EXPECT_EQ(q.capacity(), 6u);

    // Pops walk the front to the last slot; the next pop wraps it to slot 0.
    for (int i = 0; i < 5; ++i) q.pop_front();
    EXPECT_EQ(&q.front(), slot0 + 5);
    for (uint32_t v = 6; v < 11; ++v) q.emplace_back(v);
    EXPECT_EQ(q.capacity(), 6u);
    // Appends after the wrap fill slots from 0 upward, and positions past the
    // buffer's end read from its start.
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ(&q[i], slot0 + (i - 1)) << i;
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(q[i], 5 + i);

    // Popping the element in the last slot moves the front to slot 0.
    q.pop_front();
    EXPECT_EQ(&q.front(), slot0);
    EXPECT_EQ(q.front(), 6u);
    q.emplace_back(11u); // into the freed last slot
    EXPECT_EQ(&q.back(), slot0 + 5);

    // Growing a wrapped queue puts it back in queue order from slot 0.
    q.pop_front();
    q.emplace_back(12u);
    q.emplace_back(13u);
    EXPECT_EQ(q.capacity(), 14u);
    ASSERT_EQ(q.size(), 7u);
    for (size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ(&q[i], &q[0] + i);
        EXPECT_EQ(q[i], 7 + i);
    }

    q.pop_front();
    q.pop_front();
    q.clear();
    EXPECT_EQ(q.capacity(), 14u); // the buffer is kept
    EXPECT_TRUE(q.empty());
}

} // namespace
