#include <crypto/sha256.h>
#include <crypto/sha256_transforms.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <cpuid.h>

namespace {

using Digest = std::array<unsigned char, CSHA256::OUTPUT_SIZE>;

Digest Hash(const unsigned char* data, size_t len)
{
    Digest d;
    CSHA256().Write(data, len).Finalize(d.data());
    return d;
}

Digest Hash(std::string_view s) { return Hash(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
Digest Hash(const std::vector<unsigned char>& v) { return Hash(v.data(), v.size()); }

// One way of filling the routine table, with the description it must give
// and whether this processor can run it (taken from the compiler's own CPU
// model, independent of the code under test).
struct Selection {
    SHA256Allow allow;
    std::string_view description;
    bool supported;
};

// clang's __builtin_cpu_supports does not know "sha": CPUID leaf 7, EBX bit 29.
bool CpuHasShaNi()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx >> 29 & 1);
}

std::vector<Selection> Selections()
{
    const bool sse41 = __builtin_cpu_supports("sse4.1");
    const bool avx2 = sse41 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
    const bool shani = sse41 && CpuHasShaNi();
    return {
        {SHA256Allow(0), "standard", true},
        {SHA256_ALLOW_SSE4, "sse4(1way);sse41(4way)", sse41},
        {SHA256Allow(SHA256_ALLOW_SSE4 | SHA256_ALLOW_AVX2), "sse4(1way);sse41(4way);avx2(8way)", avx2},
        {SHA256Allow(SHA256_ALLOW_SSE4 | SHA256_ALLOW_SHANI), "x86_shani(1way;2way)", shani},
    };
}

// Saves the routine table and puts it back, so that no test leaves another
// selection behind.
class Sha256Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_blocks = sha256::TransformBlocks;
        m_d64 = sha256::TransformD64;
        m_d64x2 = sha256::TransformD64x2;
        m_d64x4 = sha256::TransformD64x4;
        m_d64x8 = sha256::TransformD64x8;
        m_d80x2 = sha256::TransformD80x2;
    }
    void TearDown() override
    {
        sha256::TransformBlocks = m_blocks;
        sha256::TransformD64 = m_d64;
        sha256::TransformD64x2 = m_d64x2;
        sha256::TransformD64x4 = m_d64x4;
        sha256::TransformD64x8 = m_d64x8;
        sha256::TransformD80x2 = m_d80x2;
    }

private:
    sha256::TransformBlocksFn m_blocks;
    sha256::TransformD64Fn m_d64, m_d64x2, m_d64x4, m_d64x8;
    sha256::TransformD80Fn m_d80x2;
};

// FIPS 180-4 examples (NIST "SHA256.pdf", "SHA256_2.pdf") and the NIST long
// message of one million 'a'.
TEST_F(Sha256Test, PublishedExamplesWithEveryImplementation)
{
    struct Case {
        std::string message;
        std::string_view digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& sel : Selections()) {
        if (!sel.supported) continue;
        ASSERT_EQ(SHA256AutoDetect(sel.allow), sel.description);
        for (const auto& c : cases) {
            EXPECT_EQ(testlib::ToHex(Hash(c.message)), c.digest) << sel.description << " length " << c.message.size();
        }
    }
}

// Lengths around the padding boundaries: 55 bytes take one padding byte, 56
// push the length into an extra block, 64 are compressed straight from the
// caller's memory before a whole block of padding. Message byte i is i mod 256;
// digests from Python's hashlib.
TEST_F(Sha256Test, PaddingBoundaries)
{
    struct Case {
        size_t len;
        std::string_view digest;
    };
    constexpr Case cases[] = {
        {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {57, "2fe741af801cc238602ac0ec6a7b0c3a8a87c7fc7d7f02a3fe03d1c12eac4d8f"},
        {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        {120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
        {128, "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
    };
    SHA256AutoDetect(SHA256Allow(0));
    for (const auto& c : cases) {
        std::vector<unsigned char> msg(c.len);
        for (size_t i = 0; i < c.len; ++i) msg[i] = static_cast<unsigned char>(i);
        EXPECT_EQ(testlib::ToHex(Hash(msg)), c.digest) << "one write, length " << c.len;

        // Byte by byte: every write goes through the buffer.
        CSHA256 bytewise;
        for (unsigned char b : msg) bytewise.Write(&b, 1);
        Digest d;
        bytewise.Finalize(d.data());
        EXPECT_EQ(testlib::ToHex(d), c.digest) << "byte by byte, length " << c.len;
    }
}

// Writes of any sizes, including empty ones, give the one-shot digest.
TEST_F(Sha256Test, PiecewiseWritesMatchOneWrite)
{
    SHA256AutoDetect(SHA256Allow(0));
    std::mt19937 rng(1);
    std::vector<unsigned char> msg(300);
    for (auto& b : msg) b = static_cast<unsigned char>(rng());
    const Digest expected = Hash(msg);

    for (size_t first = 0; first <= msg.size(); ++first) {
        const size_t second = first + (msg.size() - first) / 3;
        CSHA256 h;
        h.Write(msg.data(), first).Write(nullptr, 0).Write(msg.data() + first, second - first);
        h.Write(msg.data() + second, 0).Write(msg.data() + second, msg.size() - second);
        Digest d;
        h.Finalize(d.data());
        ASSERT_EQ(d, expected) << "split at " << first << " and " << second;
    }
}

// Finalize does not reset: the hasher goes on from the padded message, so
// more input hashes as if the padding and length had been written by hand.
// Reset starts over.
TEST_F(Sha256Test, FinalizeLeavesTheHasherSpentUntilReset)
{
    SHA256AutoDetect(SHA256Allow(0));
    const std::string_view msg = "abc";
    CSHA256 h;
    h.Write(reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    Digest first, second;
    h.Finalize(first.data());
    EXPECT_EQ(testlib::ToHex(first), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // "abc", 0x80, 52 zero bytes, the 64-bit bit length 24, then "x".
    std::vector<unsigned char> padded(msg.begin(), msg.end());
    padded.push_back(0x80);
    padded.resize(63, 0);
    padded.push_back(24);
    padded.push_back('x');
    h.Write(padded.data() + 64, 1).Finalize(second.data());
    EXPECT_EQ(second, Hash(padded));

    h.Reset().Write(reinterpret_cast<const unsigned char*>(msg.data()), msg.size()).Finalize(second.data());
    EXPECT_EQ(second, first);
}

TEST_F(Sha256Test, AutoDetectDescriptionsAndSlots)
{
    for (const auto& sel : Selections()) {
        if (!sel.supported) continue;
        EXPECT_EQ(SHA256AutoDetect(sel.allow), sel.description);
        EXPECT_TRUE(sha256::SelfTest()) << sel.description;
        EXPECT_NE(sha256::TransformBlocks, nullptr);
        EXPECT_NE(sha256::TransformD64, nullptr);
        const std::string_view d = sel.description;
        EXPECT_EQ(sha256::TransformD64x2 != nullptr, d.find("2way") != d.npos) << d;
        EXPECT_EQ(sha256::TransformD64x4 != nullptr, d.find("4way") != d.npos) << d;
        EXPECT_EQ(sha256::TransformD64x8 != nullptr, d.find("8way") != d.npos) << d;
        EXPECT_EQ(sha256::TransformD80x2 != nullptr, d.starts_with("x86_shani")) << d;
    }

    // Without the SSE4 bit the other bits change nothing.
    EXPECT_EQ(SHA256AutoDetect(SHA256Allow(SHA256_ALLOW_AVX2 | SHA256_ALLOW_SHANI)), "standard");
    EXPECT_EQ(sha256::TransformBlocks, &sha256::TransformBlocks_standard);
    EXPECT_EQ(sha256::TransformD64, &sha256::TransformD64_standard);

    // With everything allowed this processor's best set is chosen; the SHA
    // extensions win over AVX2, leaving the 4-way and 8-way slots empty.
    std::string_view best = "standard";
    for (const auto& sel : Selections()) {
        if (sel.supported) best = sel.description;
    }
    EXPECT_EQ(SHA256AutoDetect(SHA256_ALLOW_ALL), best);
}

// Every routine set against the standard one: messages of random lengths
// written in random pieces, from odd addresses, and the all-zero and all-0xff
// inputs the transforms could mishandle.
TEST_F(Sha256Test, EveryImplementationMatchesStandard)
{
    std::mt19937 rng(42);
    struct Message {
        std::vector<unsigned char> bytes;
        std::vector<size_t> splits;
    };
    std::vector<Message> messages;
    for (size_t len : {0, 64, 640, 1000}) {
        messages.push_back({std::vector<unsigned char>(len, 0x00), {}});
        messages.push_back({std::vector<unsigned char>(len, 0xff), {}});
    }
    for (int i = 0; i < 200; ++i) {
        Message m;
        m.bytes.resize(rng() % 1500);
        for (auto& b : m.bytes) b = static_cast<unsigned char>(rng());
        for (int s = rng() % 4; s > 0; --s) m.splits.push_back(m.bytes.empty() ? 0 : rng() % m.bytes.size());
        std::sort(m.splits.begin(), m.splits.end());
        messages.push_back(std::move(m));
    }
    auto hash_pieces = [](const Message& m) {
        // Copy to an odd address, then write piece by piece.
        std::vector<unsigned char> store(m.bytes.size() + 1);
        std::copy(m.bytes.begin(), m.bytes.end(), store.begin() + 1);
        const unsigned char* p = store.data() + 1;
        CSHA256 h;
        size_t pos = 0;
        for (size_t split : m.splits) {
            h.Write(p + pos, split - pos);
            pos = split;
        }
        h.Write(p + pos, m.bytes.size() - pos);
        Digest d;
        h.Finalize(d.data());
        return d;
    };

    SHA256AutoDetect(SHA256Allow(0));
    std::vector<Digest> expected;
    for (const auto& m : messages) expected.push_back(Hash(m.bytes));

    for (const auto& sel : Selections()) {
        if (!sel.supported) continue;
        ASSERT_EQ(SHA256AutoDetect(sel.allow), sel.description);
        for (size_t i = 0; i < messages.size(); ++i) {
            ASSERT_EQ(hash_pieces(messages[i]), expected[i]) << sel.description << " message " << i;
        }
    }
}

// SHA256D64 for every count from 0 to 33 under every routine set (counts that
// mix the 8-, 4-, 2-way and single calls), in place and into another buffer,
// at odd addresses, checked against a double hash through CSHA256. Lanes that
// share a call get different inputs, except in one all-equal batch.
TEST_F(Sha256Test, D64MatchesDoubleHashForEveryCount)
{
    constexpr size_t MAX = 33;
    std::mt19937 rng(7);
    std::vector<unsigned char> input(64 * MAX);
    for (auto& b : input) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> same(64 * MAX);
    for (size_t i = 0; i < same.size(); ++i) same[i] = input[i % 64];

    SHA256AutoDetect(SHA256Allow(0));
    auto double_hash = [](const unsigned char* in) {
        Digest first, second;
        CSHA256().Write(in, 64).Finalize(first.data());
        CSHA256().Write(first.data(), 32).Finalize(second.data());
        return second;
    };
    std::vector<Digest> expected, expected_same;
    for (size_t i = 0; i < MAX; ++i) {
        expected.push_back(double_hash(input.data() + 64 * i));
        expected_same.push_back(double_hash(same.data() + 64 * i));
    }

    for (const auto& sel : Selections()) {
        if (!sel.supported) continue;
        ASSERT_EQ(SHA256AutoDetect(sel.allow), sel.description);
        for (const auto* src : {&input, &same}) {
            const auto& want = src == &input ? expected : expected_same;
            for (size_t n = 0; n <= MAX; ++n) {
                std::vector<unsigned char> out(1 + 32 * MAX + 1, 0xa5);
                SHA256D64(out.data() + 1, src->data(), n);
                std::vector<unsigned char> inplace(1 + 64 * MAX);
                std::copy(src->begin(), src->end(), inplace.begin() + 1);
                SHA256D64(inplace.data() + 1, inplace.data() + 1, n);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(std::memcmp(out.data() + 1 + 32 * i, want[i].data(), 32), 0)
                        << sel.description << " count " << n << " output " << i;
                    ASSERT_EQ(std::memcmp(inplace.data() + 1 + 32 * i, want[i].data(), 32), 0)
                        << sel.description << " in place, count " << n << " output " << i;
                }
                // Nothing is written past the last output.
                EXPECT_EQ(out[0], 0xa5);
                EXPECT_EQ(out[1 + 32 * n], 0xa5) << sel.description << " count " << n;
            }
        }
    }
}

// SHA256D80 (block headers) for every count from 0 to 9 under every routine
// set, so that pairs and a last single are both taken, from odd addresses,
// against a double hash through CSHA256 and two answers from Python's hashlib.
TEST_F(Sha256Test, D80MatchesDoubleHashForEveryCount)
{
    constexpr size_t MAX = 9;
    std::vector<unsigned char> input(1 + 80 * MAX);
    for (size_t i = 0; i < 80 * MAX; ++i) input[1 + i] = static_cast<unsigned char>(i);
    const unsigned char* in = input.data() + 1;

    SHA256AutoDetect(SHA256Allow(0));
    std::vector<Digest> expected;
    for (size_t i = 0; i < MAX; ++i) {
        Digest first, second;
        CSHA256().Write(in + 80 * i, 80).Finalize(first.data());
        CSHA256().Write(first.data(), 32).Finalize(second.data());
        expected.push_back(second);
    }
    // Bytes 0..79 and 80..159.
    EXPECT_EQ(testlib::ToHex(expected[0]), "852c98044fb00507122ff63bda7b529566348fc204f72b00dff1afd7b40501e4");
    EXPECT_EQ(testlib::ToHex(expected[1]), "6cf0dbdaf7fa9b6bcaf42d42b87d399e6fa553013839e4b520b5acfe3e0e38dc");

    for (const auto& sel : Selections()) {
        if (!sel.supported) continue;
        ASSERT_EQ(SHA256AutoDetect(sel.allow), sel.description);
        for (size_t n = 0; n <= MAX; ++n) {
            std::vector<unsigned char> out(1 + 32 * MAX + 1, 0xa5);
            SHA256D80(out.data() + 1, in, n);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(std::memcmp(out.data() + 1 + 32 * i, expected[i].data(), 32), 0)
                    << sel.description << " count " << n << " output " << i;
            }
            EXPECT_EQ(out[0], 0xa5);
            EXPECT_EQ(out[1 + 32 * n], 0xa5) << sel.description << " count " << n;
        }
    }
}

// SHA256D64 uses the widest filled slot first: 15 inputs are one 8-way, one
// 4-way and three single calls with AVX2, seven pairs and one single with the
// SHA extensions.
struct D64Calls {
    static inline sha256::TransformD64Fn real[4];
    static inline int count[4];
    template <int I>
    static void Counted(unsigned char* out, const unsigned char* in)
    {
        ++count[I];
        real[I](out, in);
    }
};

TEST_F(Sha256Test, D64UsesWidestRoutineFirst)
{
    struct Case {
        SHA256Allow allow;
        int calls[4]; // single, 2-way, 4-way, 8-way
    };
    const Case cases[] = {
        {SHA256Allow(0), {15, 0, 0, 0}},
        {SHA256_ALLOW_SSE4, {3, 0, 3, 0}},
        {SHA256Allow(SHA256_ALLOW_SSE4 | SHA256_ALLOW_AVX2), {3, 0, 1, 1}},
        {SHA256Allow(SHA256_ALLOW_SSE4 | SHA256_ALLOW_SHANI), {1, 7, 0, 0}},
    };
    const auto selections = Selections();
    std::vector<unsigned char> data(64 * 15, 0x5c);
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!selections[i].supported) continue;
        const auto& c = cases[i];
        SHA256AutoDetect(c.allow);
        sha256::TransformD64Fn* slots[4] = {&sha256::TransformD64, &sha256::TransformD64x2, &sha256::TransformD64x4,
            &sha256::TransformD64x8};
        const sha256::TransformD64Fn counted[4] = {D64Calls::Counted<0>, D64Calls::Counted<1>, D64Calls::Counted<2>,
            D64Calls::Counted<3>};
        for (int s = 0; s < 4; ++s) {
            D64Calls::real[s] = *slots[s];
            D64Calls::count[s] = 0;
            if (*slots[s]) *slots[s] = counted[s];
        }
        SHA256D64(data.data(), data.data(), 15);
        for (int s = 0; s < 4; ++s) EXPECT_EQ(D64Calls::count[s], c.calls[s]) << selections[i].description << " slot " << s;
    }
}

// The self test notices a wrong result in any slot, including the last lane
// of a multi-input routine and a block count it does not start with.
struct Broken {
    static inline sha256::TransformD64Fn real;
    static inline sha256::TransformBlocksFn real_blocks;
    template <size_t LANE>
    static void FlipLane(unsigned char* out, const unsigned char* in)
    {
        real(out, in);
        out[32 * LANE + 31] ^= 1;
    }
    static void WrongFromEightBlocks(uint32_t* state, const unsigned char* data, size_t n)
    {
        real_blocks(state, data, n);
        if (n == 8) state[7] ^= 1;
    }
};

TEST_F(Sha256Test, SelfTestCatchesAWrongSlot)
{
    const auto selections = Selections();
    SHA256AutoDetect(SHA256Allow(0));
    Broken::real_blocks = sha256::TransformBlocks;
    sha256::TransformBlocks = Broken::WrongFromEightBlocks;
    EXPECT_FALSE(sha256::SelfTest());

    SHA256AutoDetect(SHA256Allow(0));
    Broken::real = sha256::TransformD64;
    sha256::TransformD64 = Broken::FlipLane<0>;
    EXPECT_FALSE(sha256::SelfTest());

    struct Case {
        size_t selection;
        sha256::TransformD64Fn* slot;
        sha256::TransformD64Fn broken;
    };
    const Case cases[] = {
        {3, &sha256::TransformD64x2, Broken::FlipLane<1>},
        {1, &sha256::TransformD64x4, Broken::FlipLane<3>},
        {2, &sha256::TransformD64x8, Broken::FlipLane<7>},
    };
    for (const auto& c : cases) {
        if (!selections[c.selection].supported) continue;
        SHA256AutoDetect(selections[c.selection].allow);
        ASSERT_TRUE(sha256::SelfTest());
        Broken::real = *c.slot;
        *c.slot = c.broken;
        EXPECT_FALSE(sha256::SelfTest()) << selections[c.selection].description;
    }
}

// The block routines leave the state alone for zero blocks and agree with the
// standard routine on many blocks in one call.
TEST_F(Sha256Test, BlockRoutinesZeroAndManyBlocks)
{
    std::mt19937 rng(3);
    std::vector<unsigned char> data(1 + 64 * 20);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    uint32_t expected[8];
    std::memcpy(expected, sha256::INITIAL_STATE, sizeof(expected));
    sha256::TransformBlocks_standard(expected, data.data() + 1, 20);

    const auto selections = Selections();
    struct Case {
        size_t selection;
        sha256::TransformBlocksFn routine;
    };
    const Case cases[] = {
        {0, sha256::TransformBlocks_standard},
        {1, sha256::TransformBlocks_sse4},
        {3, sha256::TransformBlocks_x86_shani},
    };
    for (const auto& c : cases) {
        if (!selections[c.selection].supported) continue;
        uint32_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        c.routine(state, data.data() + 1, 0);
        const uint32_t unchanged[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(std::memcmp(state, unchanged, sizeof(state)), 0) << selections[c.selection].description;
        std::memcpy(state, sha256::INITIAL_STATE, sizeof(state));
        c.routine(state, data.data() + 1, 20);
        EXPECT_EQ(std::memcmp(state, expected, sizeof(state)), 0) << selections[c.selection].description;
    }
}

} // namespace
