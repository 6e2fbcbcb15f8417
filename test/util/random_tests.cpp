/*
 * Checks the random number code against fixed answers where its output can be predicted, and for
 * simple properties where it cannot. Contexts built with `true` or SeqKey() have a known key, so
 * their draws are compared with keystream constants or with a twin context that reads the same
 * stream in another way. Unpredictable draws are checked for differing from one another. Tests
 * that change state for the whole process, such as the deterministic seed, the logger or a system
 * call filter, do so inside death-test children, which report through exit code and stderr.
 */
#include <random.h>

#include <crypto/sha512.h>
#include <logging.h>
#include <random_hw.h>
#include <randomenv.h>
#include <uint256.h>

#include <lib/hex.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <deque>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace {

// RFC 8439 appendix A.1, test vectors 1 and 2: the keystream of the all-zero
// key and nonce, blocks 0 and 1.
constexpr std::string_view ZERO_KEY_KEYSTREAM{
    "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
    "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
    "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"};

// ChaCha20 keystream (nonce 0, counter 0) of the key 00 01 .. 1f, its first
// 72 bytes; and the first 16 keystream bytes of the key made of bytes 32..63
// of that stream. Generated with Python's `cryptography` package.
constexpr std::string_view SEQ_KEY_KEYSTREAM{
    "39fd2b7dd9c5196a8dbd0377b8dc4a498a35d86fbcde6accb2cc7d4cd8ea2492"
    "2b23cce7a26023ab3f0eef693ac87f64258235eab1f7a32dc22762a0485b410c"
    "18b84231ade6a6d1"};
constexpr std::string_view SEQ_KEY_RESEEDED_16{"9cacebfbb286731920ea82342050641e"};

uint256 SeqKey()
{
    uint256 key;
    std::iota(key.begin(), key.end(), uint8_t{0});
    return key;
}

// memcpy lets pos be any byte offset, aligned or not, such as the 13 used below. The value takes
// the host's byte order, so v[pos] is the lowest byte on a little-endian machine. Nothing checks
// the bounds: pos + 8 must not exceed v.size().
uint64_t LE64(const std::vector<unsigned char>& v, size_t pos)
{
    uint64_t x;
    std::memcpy(&x, v.data() + pos, 8);
    return x;
}

std::string Hex(std::span<const unsigned char> s) { return testlib::ToHex(s.data(), s.size()); }

} // namespace

TEST(FastRandomContextTests, OutputsTheChaCha20Keystream)
{
    const auto zero{testlib::FromHex(ZERO_KEY_KEYSTREAM)};
    FastRandomContext a{true};
    std::vector<unsigned char> bytes(64);
    a.FillBytes(bytes);
    // 128 hex digits are the first 64 bytes, which is one ChaCha20 block. The loop then reads
    // words 8 to 15, bytes 64 to 127, and so crosses into block 1.
    EXPECT_EQ(Hex(bytes), ZERO_KEY_KEYSTREAM.substr(0, 128));
    for (size_t i = 8; i < 16; ++i) EXPECT_EQ(a.Rand64(), LE64(zero, 8 * i)) << i;

    // Odd-sized fills continue where the last one stopped.
    FastRandomContext b{true};
    std::array<std::byte, 13> part;
    b.FillBytes(part);
    EXPECT_EQ(b.Rand64(), LE64(zero, 13));

    const auto seq{testlib::FromHex(SEQ_KEY_KEYSTREAM)};
    FastRandomContext c{SeqKey()};
    EXPECT_EQ(c.Rand64(), LE64(seq, 0));

    // Reseeding empties the bit buffer and starts the new key's stream.
    FastRandomContext d{true};
    // Leaves 61 bits of the zero key's first word in the buffer. Had Reseed kept them, the next
    // RandBits(8) would return some of those bits and not 0x39, the first byte of the new stream.
    d.RandBits(3);
    d.Reseed(SeqKey());
    EXPECT_EQ(d.RandBits(8), seq[0]);
    EXPECT_EQ(d.RandBits(8), seq[1]);
}

TEST(FastRandomContextTests, RandBitsSlicesTheStreamInOrder)
{
    // Draws below 64 bits take consecutive bits of the 64-bit words, lowest
    // first, with no bit skipped; a 64-bit draw takes the next whole word and
    // leaves the buffer alone.
    FastRandomContext words_ctx{true};
    std::vector<uint64_t> words(16);
    for (auto& w : words) w = words_ctx.Rand64();

    // Traced: 1 and 5 take six bits of word 0 and leave 58. 63 is more than that, so word 1 is
    // added behind them, and the result has 58 bits of word 0 below 5 bits of word 1, with 59 left
    // over. 0 must return zero and change nothing. The first 64 comes while 8 bits are buffered,
    // and the 17 after it uses those first. In total ten of the sixteen words are used.
    constexpr int widths[]{1, 5, 63, 0, 7, 32, 13, 1, 60, 2, 33, 31, 64, 17, 48, 16, 9, 62, 3, 29, 64, 64, 1};
    FastRandomContext ctx{true};
    std::deque<int> pending;
    size_t next_word{0};
    for (int w : widths) {
        uint64_t expected{0};
        if (w == 64) {
            expected = words.at(next_word++);
        } else {
            // Refill only when too few bits remain, and append behind them, so that leftovers
            // become the low bits of the next result.
            if (static_cast<int>(pending.size()) < w) {
                const uint64_t word{words.at(next_word++)};
                for (int i = 0; i < 64; ++i) pending.push_back((word >> i) & 1);
            }
            for (int i = 0; i < w; ++i) {
                expected |= uint64_t(pending.front()) << i;
                pending.pop_front();
            }
        }
        EXPECT_EQ(ctx.RandBits(w), expected) << "width " << w;
    }
}

TEST(FastRandomContextTests, SmallDrawsShareWords)
{
    FastRandomContext a{true}, b{true};
    const uint64_t w0{b.Rand64()}, w1{b.Rand64()};
    uint64_t bits{0};
    for (int i = 0; i < 64; ++i) bits |= a.RandBits(1) << i;
    EXPECT_EQ(bits, w0);
    // Those 64 draws used one word: the next draw is the second.
    EXPECT_EQ(a.Rand64(), w1);

    // A 64-bit draw leaves the buffered bits for later.
    FastRandomContext c{true}, e{true};
    // e shows the first three words of the stream that c reads. c takes 3 bits of v0, then all of
    // v1, then the 61 bits of v0 still buffered. That empties the buffer, and the zero-width draw
    // must not refill it, or v2 would be lost to the Rand64 after it.
    const uint64_t v0{e.Rand64()}, v1{e.Rand64()}, v2{e.Rand64()};
    EXPECT_EQ(c.RandBits(3), v0 & 7);
    EXPECT_EQ(c.RandBits(64), v1);
    EXPECT_EQ(c.RandBits(61), v0 >> 3);
    EXPECT_EQ(c.RandBits(0), 0u);
    EXPECT_EQ(c.Rand64(), v2);

    // The other draws are views of the same stream.
    FastRandomContext f{true}, g{true};
    EXPECT_EQ(f.Rand32(), g.RandBits(32));
    EXPECT_EQ(f.RandBool(), g.RandBits(1) == 1);
    const uint256 r{f.Rand256()};
    std::array<unsigned char, 32> raw;
    g.FillBytes(raw);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), r.begin()));
}

TEST(FastRandomContextTests, RandRange)
{
    // 2^63 + 1 is the awkward case: its largest result, 2^63, needs 64 bits, yet nearly half of
    // the 64-bit values lie outside the range. A range of 1 leaves 0 as the one possible result.
    constexpr uint64_t ranges[]{1, 2, 3, 7, 8, 10, 1000, 60001, (uint64_t{1} << 63) + 1, UINT64_MAX};
    FastRandomContext ctx{true};
    for (uint64_t range : ranges) {
        for (int i = 0; i < 2000; ++i) ASSERT_LT(ctx.RandRange(range), range) << range;
    }
    // Every value of a small range comes up.
    std::array<int, 10> seen{};
    for (int i = 0; i < 1000; ++i) ++seen[ctx.RandRange(10)];
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n > 50; }));

    // Range 1 draws nothing; a power of two takes exactly its bit width; the
    // widest ranges take whole words.
    FastRandomContext a{true}, b{true};
    EXPECT_EQ(a.RandRange(1), 0u);
    // A range of 8 needs 3 bits. The loop uses 300 bits, which is four words and 44 bits of a
    // fifth, and leaves 20 buffered in each context.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.RandRange(8), b.RandBits(3));
    EXPECT_EQ(a.RandRange(UINT64_MAX), b.Rand64());
    // Agreement here shows that the wide draw took a fresh word and left those 20 bits in place.
    EXPECT_EQ(a.RandBits(5), b.RandBits(5));
}

TEST(FastRandomContextTests, WorksWithTheStandardLibrary)
{
    static_assert(std::uniform_random_bit_generator<FastRandomContext>);
    static_assert(std::uniform_random_bit_generator<XoroshiroRandomContext>);
    FastRandomContext ctx{true};
    std::vector<int> v(100);
    std::iota(v.begin(), v.end(), 0);
    std::vector<int> shuffled{v};
    std::shuffle(shuffled.begin(), shuffled.end(), ctx);
    EXPECT_NE(shuffled, v);
    EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), v.begin()));
    std::uniform_int_distribution<int> die{1, 6};
    for (int i = 0; i < 100; ++i) {
        const int d{die(ctx)};
        EXPECT_TRUE(d >= 1 && d <= 6) << d;
    }
}

TEST(FastRandomContextTests, UnseededContextsDiffer)
{
    FastRandomContext a, b;
    EXPECT_NE(a.Rand256(), b.Rand256());
    FastRandomContext c{true}, d{true};
    EXPECT_EQ(c.Rand256(), d.Rand256());
}

TEST(RandomTests, ExponentialDistribution)
{
    struct Case {
        uint64_t uniform;
        double expected;
    };
    // The expected values fit -ln(1 - u), where u is the top 53 bits of the input divided by 2^53.
    // 2047 has nothing above its low 11 bits and gives u = 0; 2048 gives u = 2^-53; 2^63 gives u =
    // 1/2 and so ln 2. The largest input gives 1 - u = 2^-53 and so 53 ln 2, about 36.74, which is
    // still finite.
    const Case cases[]{{0, 0.0},
                       {2047, 0.0},
                       {2048, 1.1102230246251565e-16},
                       {uint64_t{1} << 63, 0.6931471805599453},
                       {UINT64_MAX, 36.7368005696771}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(MakeExponentiallyDistributed(c.uniform), c.expected) << c.uniform;

    // The mean of many draws approaches the mean asked for (the draws are
    // fixed, so this cannot flake).
    FastRandomContext ctx{true};
    constexpr int N{20000};
    int64_t sum{0};
    for (int i = 0; i < N; ++i) sum += ctx.RandExpDuration(std::chrono::seconds{1}).count();
    // One second comes back as about 1e6, so count() is in microseconds. The mean of 20000
    // exponential draws has a standard error of about 7071, and the 2e4 allowed is nearly three of
    // those.
    EXPECT_NEAR(static_cast<double>(sum) / N, 1e6, 2e4);
    EXPECT_EQ(ctx.RandExpDuration(std::chrono::microseconds{0}).count(), 0);
}

TEST(XoroshiroRandomContextTests, KnownAnswers)
{
    // xoroshiro128++ seeded with two SplitMix64 outputs; generated with a
    // direct Python transcription of the reference code.
    struct Case {
        uint64_t seed;
        std::array<uint64_t, 4> out;
    };
    constexpr Case cases[]{
        {0, {0x6f68e1e7e2646ee1, 0xbf971b7f454094ad, 0x48f2de556f30de38, 0x6ea7c59f89bbfc75}},
        {0x0123456789abcdef, {0x2abfea6a9af18078, 0x2132616b35565259, 0x850378c3b2e42309, 0x326df705cc29056d}},
    };
    for (const Case& c : cases) {
        XoroshiroRandomContext rng{c.seed};
        for (uint64_t v : c.out) EXPECT_EQ(rng.Rand64(), v) << c.seed;
    }
    XoroshiroRandomContext a{0}, b{0};
    const uint64_t w{b.Rand64()};
    for (int i = 0; i < 64; ++i) EXPECT_EQ(a.RandBool(), ((w >> i) & 1) == 1) << i;
    EXPECT_EQ(a.RandRange(1u << 20), b.RandBits(20));
    std::array<unsigned char, 11> bytes;
    XoroshiroRandomContext c{0};
    c.FillBytes(bytes);
    // Words go out lowest byte first: 0x6f68e1e7e2646ee1 gives e1 6e 64 e2 e7 e1 68 6f, and the
    // last three bytes, ad 94 40, are the low end of the second word.
    EXPECT_EQ(Hex(bytes), "e16e64e2e7e1686fad9440");
}

TEST(StrongRandomTests, RequestsAreFreshAndChecksPass)
{
    EXPECT_TRUE(RandSanityCheck());
    RandomInit();
    std::array<unsigned char, 32> a{}, b{};
    GetRandBytes(a);
    GetRandBytes(b);
    EXPECT_NE(a, b);
    GetStrongRandBytes(a);
    GetStrongRandBytes(b);
    EXPECT_NE(a, b);
    GetRandBytes(std::span<unsigned char>{});
    RandAddEvent(0x12345678);
    RandAddPeriodic();
    GetRandBytes(a);
    EXPECT_NE(a, b);
}

TEST(StrongRandomTests, SanityCheckCatchesBrokenSources)
{
    struct Case {
        const char* name;
        std::function<void(unsigned char*, int)> fill; // gets the try number
        bool tsc_moves;
        bool ok;
        int calls; // of the generator
    };
    // The generator passes once each of the 32 positions has been nonzero in some try, and tries
    // add up: setting position t % 32 on try t passes on the 32nd call. If a position stays zero,
    // the check gives up after 1024 calls. The last case fills the buffer in one call, so it fails
    // on the counter alone.
    const Case cases[]{
        {"good", [](unsigned char* b, int) { std::memset(b, 0xa5, 32); }, true, true, 1},
        {"each position once", [](unsigned char* b, int t) { b[t % 32] = 1; }, true, true, 32},
        {"position 7 never set", [](unsigned char* b, int) { std::memset(b, 0xa5, 32); b[7] = 0; }, true, false, 1024},
        {"nothing written", [](unsigned char*, int) {}, true, false, 1024},
        {"stuck counter", [](unsigned char* b, int) { std::memset(b, 0xa5, 32); }, false, false, 1},
    };
    for (const Case& c : cases) {
        int calls{0};
        uint64_t tsc{1000};
        // calls++ hands over the old value, so the first try is number 0. The counter reads 1000,
        // 1001 and so on, or 1000 each time when stuck.
        const bool ok{random_internal::SanityCheckSources(
            [&](unsigned char* b) { c.fill(b, calls++); },
            [&] { return c.tsc_moves ? tsc++ : tsc; })};
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

TEST(RandomEnvTests, EnvironmentSnapshots)
{
    CSHA512 h;
    RandAddDynamicEnv(h);
    EXPECT_EQ(h.Size(), 48u);

    // Every environment string goes in whole.
    CSHA512 before, after;
    RandAddStaticEnv(before);
    const std::string value(300, 'x');
    ASSERT_EQ(setenv("VELTRIX_RANDOM_TEST", value.c_str(), 1), 0);
    RandAddStaticEnv(after);
    unsetenv("VELTRIX_RANDOM_TEST");
    // The name with its equals sign is 20 bytes and the value 300, so the second hash must take in
    // 320 bytes more: nothing is cut short and no terminator is added.
    EXPECT_EQ(after.Size() - before.Size(), std::string{"VELTRIX_RANDOM_TEST="}.size() + value.size());
}

TEST(RandomHardwareTests, MatchesTheProcessorFlags)
{
    std::ifstream cpuinfo{"/proc/cpuinfo"};
    std::string line;
    std::string flags;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            // The added space gives the last flag a blank on both sides like the others, so
            // searching for " rdrand " matches whole words only.
            flags = line.substr(line.find(':') + 1) + " ";
            break;
        }
    }
    if (flags.empty()) GTEST_SKIP() << "no processor flags to compare with";
    // What the kernel lists, the processor offers; the kernel may also hide
    // an instruction it knows a fault of (RDSEED on some AMD processors),
    // which the draws below then still execute.
    EXPECT_TRUE(flags.find(" rdrand ") == std::string::npos || random_hw::HasRdRand()) << "the kernel lists rdrand";
    EXPECT_TRUE(flags.find(" rdseed ") == std::string::npos || random_hw::HasRdSeed()) << "the kernel lists rdseed";

    const uint64_t t0{random_hw::ReadTimestampCounter()};
    std::vector<uint64_t> draws;
    if (random_hw::HasRdRand()) {
        for (int i = 0; i < 4; ++i) draws.push_back(random_hw::GetRdRand());
    }
    if (random_hw::HasRdSeed()) {
        for (int i = 0; i < 4; ++i) {
            if (auto s = random_hw::GetRdSeed()) draws.push_back(*s);
        }
    }
    // Sorting puts equal values side by side for adjacent_find. With at most eight 64-bit draws a
    // chance repeat is negligible, and with no draws the search also gives end().
    std::sort(draws.begin(), draws.end());
    EXPECT_EQ(std::adjacent_find(draws.begin(), draws.end()), draws.end());
    EXPECT_NE(random_hw::ReadTimestampCounter(), t0);
}

// Process-wide switches and first-use behaviour are checked in child
// processes, so the rest of the test program keeps a normal pool.
TEST(StrongRandomDeathTest, OverlongRequestsAreFatal)
{
    // The threadsafe style starts the test program afresh for each child instead of only forking,
    // so the child begins without state left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::array<unsigned char, 33> buf;
    EXPECT_DEATH(GetRandBytes(buf), "num <= 32");
    EXPECT_DEATH(GetStrongRandBytes(buf), "num <= 32");
    GetRandBytes(std::span{buf}.first(32));
}

TEST(StrongRandomDeathTest, DeterministicModeFollowsTheSeedKeystream)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        // gtest does not count a child's failed expectations, so a failed check leaves with code
        // 1, which ExitedWithCode(0) rejects in the parent.
        auto check = [](bool ok, const char* what) {
            if (!ok) {
                std::fprintf(stderr, "failed: %s\n", what);
                std::_Exit(1);
            }
        };
        const auto ks{testlib::FromHex(SEQ_KEY_KEYSTREAM)};
        auto part = [&](size_t from, size_t n) { return std::vector<unsigned char>(ks.begin() + from, ks.begin() + from + n); };

        SetDeterministicRandSeed(SeqKey());
        // Use of the stream from here: bytes 0 to 15 go to a, 16 to 31 to b, 32 to 63 key the
        // FastRandomContext, and 64 to 71 answer the request after it. The strong draw and the
        // empty request must take none, or the later comparisons shift.
        std::vector<unsigned char> a(16), b(16);
        GetRandBytes(a);
        GetRandBytes(b);
        check(a == part(0, 16) && b == part(16, 16), "GetRandBytes follows the keystream");

        // The strong path ignores the switch and takes nothing from the stream.
        std::vector<unsigned char> strong(32);
        GetStrongRandBytes(strong);
        check(strong != part(32, 32), "GetStrongRandBytes stays real");
        GetRandBytes(std::span<unsigned char>{});

        // A fresh generator keys itself from the next 32 bytes.
        FastRandomContext ctx;
        std::vector<unsigned char> c(16);
        ctx.FillBytes(c);
        check(Hex(c) == SEQ_KEY_RESEEDED_16, "FastRandomContext keyed from the stream");
        GetRandBytes(std::span{a}.first(8));
        check(std::equal(a.begin(), a.begin() + 8, ks.begin() + 64), "stream continues after the seeding");

        // A new seed starts over.
        SetDeterministicRandSeed(SeqKey());
        GetRandBytes(std::span{a}.first(4));
        check(std::equal(a.begin(), a.begin() + 4, ks.begin()), "a new seed restarts the stream");
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(StrongRandomDeathTest, FirstRequestSeedsFromTheEnvironmentAndLogs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        auto check = [](bool ok, const std::string& what) {
            if (!ok) {
                std::fprintf(stderr, "failed: %s\n", what.c_str());
                std::_Exit(1);
            }
        };
        std::vector<std::string> lines;
        VeltrixLog::Logger& logger{LogInstance()};
        logger.m_print_to_console = false;
        logger.m_log_sourcelocations = true;
        logger.PushBackCallback([&](const std::string& s) { lines.push_back(s); });
        logger.EnableCategory(VeltrixLog::RAND);
        check(logger.StartLogging(), "logging starts");

        // Measures the same two sources beforehand, since the byte count depends on the machine
        // and its environment variables. The lengths must not change before RandomInit.
        CSHA512 env;
        RandAddDynamicEnv(env);
        RandAddStaticEnv(env);
        const std::string startup_line{"Feeding " + std::to_string(env.Size()) + " bytes of environment data into RNG"};

        RandomInit();
        auto count = [&](const std::string& text) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        // Gives lines.size() when nothing matches, so lines[index(...)] is valid only after count
        // has shown a match.
        auto index = [&](const std::string& text) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }) - lines.begin();
        };
        check(count(startup_line) == 1, "one start-up seeding line: " + startup_line);
        check(lines[index(startup_line)].find("SeedStartup") != std::string::npos, "logged from SeedStartup");
        const std::string rdseed{"Using RdSeed as an additional entropy source"};
        const std::string rdrand{"Using RdRand as an additional entropy source"};
        check(count(rdseed) == (random_hw::HasRdSeed() ? 1 : 0), "RdSeed report");
        check(count(rdrand) == (random_hw::HasRdRand() ? 1 : 0), "RdRand report");
        if (random_hw::HasRdSeed() && random_hw::HasRdRand()) check(index(rdseed) < index(rdrand), "RdSeed first");
        if (random_hw::HasRdRand()) check(lines[index(rdrand)].find("ReportHardwareRand") != std::string::npos, "logged from ReportHardwareRand");

        std::array<unsigned char, 32> buf;
        GetRandBytes(buf);
        GetStrongRandBytes(buf);
        // The periodic line says "bytes of dynamic environment data", so it does not match this
        // text.
        check(count("bytes of environment data") == 1, "start-up seeding runs once");

        RandAddPeriodic();
        const std::string periodic{"Feeding 48 bytes of dynamic environment data into RNG"};
        check(count(periodic) == 1, "periodic seeding line");
        check(lines[index(periodic)].find("SeedPeriodic") != std::string::npos, "logged from SeedPeriodic");
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(StrongRandomDeathTest, KernelGeneratorFailureAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        LogInstance().PushBackCallback([](const std::string& s) { std::fputs(s.c_str(), stderr); });
        LogInstance().StartLogging();
        // From here on getrandom fails with EIO.
        sock_filter filter[]{
            // Loads the system call number. If it equals SYS_getrandom, the jump skips 0
            // instructions and reaches the EIO return; otherwise it skips 1 and reaches ALLOW.
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        // A process without privileges may install a filter only after setting NO_NEW_PRIVS. The
        // filter cannot be taken off again, hence the child process.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            std::fputs("cannot install a seccomp filter\n", stderr);
            std::_Exit(2);
        }
        std::array<unsigned char, 32> buf;
        GetStrongRandBytes(buf);
        // Reached if the call returns in spite of the error. Code 0 makes EXPECT_DEATH fail, as
        // does the code 2 exit, whose message does not match.
        std::_Exit(0);
    };
    EXPECT_DEATH(child(), "Failed to read randomness, aborting");
}
