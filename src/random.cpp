/*
 * Keeps one process-wide pool of 32 bytes of state and serves random bytes from it. Each request
 * gathers input for its level into a SHA-512 hasher, and MixExtract hashes that together with the
 * pool's state and counter, so output also depends on everything mixed in before. While the pool
 * has never been strongly seeded, a request goes on to the costlier start-up seeding. Events
 * collect in a hasher with its own lock and join the pool on all but the fast calls.
 * FastRandomContext takes a key from the pool or from a given seed and then runs its own
 * generator.
 */
#include <random.h>

#include <crypto/chacha20.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <logging.h>
#include <random_hw.h>
#include <randomenv.h>
#include <support/allocators/secure.h>
#include <support/cleanse.h>
#include <util/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/random.h>

namespace {

// Written once, while the pool's state is created; read without a lock after.
bool g_rdrand_supported{false};
bool g_rdseed_supported{false};

void InitHardwareRand() noexcept
{
    g_rdrand_supported = random_hw::HasRdRand();
    g_rdseed_supported = random_hw::HasRdSeed();
}

// Meaningful only once the pool exists, because its constructor sets both flags.
void ReportHardwareRand()
{
    if (g_rdseed_supported) LogInfo("Using RdSeed as an additional entropy source");
    if (g_rdrand_supported) LogInfo("Using RdRand as an additional entropy source");
}

[[noreturn]] void RandFailure()
{
    LogError("Failed to read randomness, aborting\n");
    std::abort();
}

// 32 bytes from the kernel's generator; any failure but an interrupted call
// ends the process.
void GetOSRand(unsigned char* ent32)
{
    size_t got{0};
    while (got < 32) {
        const ssize_t n{getrandom(ent32 + got, 32 - got, 0)};
        // A signal interrupted the call before it delivered anything; the loop asks again for the
        // same bytes.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, as the loop would otherwise never advance.
        if (n <= 0) RandFailure();
        // The kernel may deliver fewer bytes than asked: after 20 of 32, the next round requests
        // 12 at offset 20.
        got += static_cast<size_t>(n);
    }
}

void SeedTimestamp(CSHA512& hasher) noexcept
{
    const uint64_t tsc{random_hw::ReadTimestampCounter()};
    hasher.Write(reinterpret_cast<const unsigned char*>(&tsc), sizeof(tsc));
}

void SeedHardwareFast(CSHA512& hasher) noexcept
{
    if (g_rdrand_supported) {
        const uint64_t out{random_hw::GetRdRand()};
        hasher.Write(reinterpret_cast<const unsigned char*>(&out), sizeof(out));
    }
}

void SeedHardwareSlow(CSHA512& hasher) noexcept
{
    if (g_rdseed_supported) {
        // All four or nothing: a starved RDSEED must not stall start-up.
        std::array<uint64_t, 4> seeds;
        for (uint64_t& s : seeds) {
            const std::optional<uint64_t> r{random_hw::GetRdSeed()};
            if (!r) {
                // Wipes the words already drawn before giving up on the rest.
                MemoryCleanse(seeds.data(), sizeof(seeds));
                return;
            }
            s = *r;
        }
        hasher.Write(reinterpret_cast<const unsigned char*>(seeds.data()), sizeof(seeds));
        MemoryCleanse(seeds.data(), sizeof(seeds));
        return;
    }
    if (g_rdrand_supported) {
        for (int i = 0; i < 4; ++i) {
            uint64_t out{0};
            // Each of the four words XORs 1024 results, so 4096 draws go into 32 bytes and the
            // words span reseedings inside the processor's generator.
            for (int j = 0; j < 1024; ++j) out ^= random_hw::GetRdRand();
            hasher.Write(reinterpret_cast<const unsigned char*>(&out), sizeof(out));
        }
    }
}

enum class RNGLevel {
    FAST,     // everyday requests
    SLOW,     // secrets: adds the kernel generator
    PERIODIC, // the scheduler's once-a-minute call
};

class RNGState
{
    // Guards the state, the counter, the seeded flag and the deterministic generator.
    std::mutex m_mutex;
    unsigned char m_state[32]{};
    // Goes into each mix and then advances, so two mixes differ even when their gathered input is
    // the same.
    uint64_t m_counter{0};
    bool m_strongly_seeded{false};
    std::optional<ChaCha20> m_deterministic_prng;

    // Separate from m_mutex, so recording an event does not wait for a mix. No method here holds
    // both locks at once.
    std::mutex m_events_mutex;
    CSHA256 m_events_hasher;

public:
    RNGState() noexcept { InitHardwareRand(); }

    // Adds 8 bytes per event: the caller's value and the low 32 bits of the time-stamp counter.
    // Nothing reaches the pool until SeedEvents runs.
    void AddEvent(uint32_t event_info) noexcept
    {
        std::lock_guard<std::mutex> lock{m_events_mutex};
        m_events_hasher.Write(reinterpret_cast<const unsigned char*>(&event_info), sizeof(event_info));
        const uint32_t perfcounter{static_cast<uint32_t>(random_hw::ReadTimestampCounter() & 0xffffffff)};
        m_events_hasher.Write(reinterpret_cast<const unsigned char*>(&perfcounter), sizeof(perfcounter));
    }

    // Feeds the digest of all events so far; the events hasher carries it
    // into its next digest.
    void SeedEvents(CSHA512& hasher) noexcept
    {
        std::lock_guard<std::mutex> lock{m_events_mutex};
        unsigned char events_hash[32];
        m_events_hasher.Finalize(events_hash);
        hasher.Write(events_hash, 32);
        m_events_hasher.Reset();
        m_events_hasher.Write(events_hash, 32);
        MemoryCleanse(events_hash, sizeof(events_hash));
    }

    // The seed's 32 bytes become the key. Calling this again with the same seed restarts the same
    // stream.
    void MakeDeterministic(const uint256& seed) noexcept
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_deterministic_prng.reset();
        m_deterministic_prng.emplace(std::as_bytes(std::span{seed.data(), seed.size()}));
    }

    // The mixing step: hashes state and counter into the hasher; the digest's
    // second half is the new state, its first half the output (unless the
    // deterministic generator answers). False while the pool was never
    // strongly seeded and no deterministic generator answered.
    bool MixExtract(unsigned char* out, size_t num, CSHA512&& hasher, bool strong_seed, bool always_use_real_rng) noexcept
    {
        // The digest has 64 bytes and the upper 32 become the next state. A longer output would
        // reveal part of that state.
        Assert(num <= 32);
        unsigned char buf[64];
        static_assert(sizeof(buf) == CSHA512::OUTPUT_SIZE);
        bool ret;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            // Once set, the flag stays set; ret is its value including this call's seed.
            ret = (m_strongly_seeded |= strong_seed);
            hasher.Write(m_state, 32);
            hasher.Write(reinterpret_cast<const unsigned char*>(&m_counter), sizeof(m_counter));
            ++m_counter;
            hasher.Finalize(buf);
            std::memcpy(m_state, buf + 32, 32);
            if (!always_use_real_rng && m_deterministic_prng.has_value()) {
                // Overwrites only the output half, after the new state was saved, so the real pool
                // advances even when the deterministic stream answers.
                m_deterministic_prng->Keystream(std::as_writable_bytes(std::span{buf, num}));
                ret = true;
            }
        }
        // A null out is allowed only with num 0, as used by calls that just add entropy.
        if (num) {
            Assert(out != nullptr);
            std::memcpy(out, buf, num);
        }
        hasher.Reset();
        MemoryCleanse(buf, sizeof(buf));
        return ret;
    }
};

RNGState& GetRNGState()
{
    // In locked memory, wiped when the process ends. A pool that cannot
    // supply it throws, and the next call tries again.
    static std::vector<RNGState, secure_allocator<RNGState>> g_rng(1);
    return g_rng[0];
}

// Hashes a seed taken from the pool for about the given time, recording the
// time-stamp counter every 1000 rounds, so a guess of the pool's state costs
// an attacker the same time per try.
void SeedStrengthen(CSHA512& hasher, RNGState& rng, std::chrono::nanoseconds dur) noexcept
{
    unsigned char strengthen_seed[32];
    // Passes a copy of the hasher, so the seed depends on all input gathered so far while the
    // hasher itself can go on collecting. The last argument keeps the deterministic generator out,
    // and the draw does not mark the pool as strongly seeded.
    rng.MixExtract(strengthen_seed, sizeof(strengthen_seed), CSHA512(hasher), false, true);

    CSHA512 inner_hasher;
    inner_hasher.Write(strengthen_seed, sizeof(strengthen_seed));
    MemoryCleanse(strengthen_seed, sizeof(strengthen_seed));

    unsigned char buffer[64];
    const auto stop{std::chrono::steady_clock::now() + dur};
    // The clock is read after each batch, so at least 1000 rounds run however short the duration.
    do {
        for (int i = 0; i < 1000; ++i) {
            inner_hasher.Finalize(buffer);
            inner_hasher.Reset();
            inner_hasher.Write(buffer, sizeof(buffer));
        }
        SeedTimestamp(hasher);
    } while (std::chrono::steady_clock::now() < stop);

    inner_hasher.Finalize(buffer);
    hasher.Write(buffer, sizeof(buffer));
    inner_hasher.Reset();
    MemoryCleanse(buffer, sizeof(buffer));
}

void SeedFast(CSHA512& hasher) noexcept
{
    // A stack address ties the output to the calling thread.
    unsigned char buffer[32];
    const unsigned char* ptr{buffer};
    // Only the pointer's value is hashed; the array's contents are never read.
    hasher.Write(reinterpret_cast<const unsigned char*>(&ptr), sizeof(ptr));
    SeedHardwareFast(hasher);
    SeedTimestamp(hasher);
}

void SeedSlow(CSHA512& hasher, RNGState& rng)
{
    unsigned char buffer[32];
    SeedFast(hasher);
    GetOSRand(buffer);
    hasher.Write(buffer, sizeof(buffer));
    MemoryCleanse(buffer, sizeof(buffer));
    rng.SeedEvents(hasher);
    SeedTimestamp(hasher);
}

void SeedPeriodic(CSHA512& hasher, RNGState& rng)
{
    SeedFast(hasher);
    SeedTimestamp(hasher);
    rng.SeedEvents(hasher);

    // The size difference serves only the log line.
    const auto old_size{hasher.Size()};
    RandAddDynamicEnv(hasher);
    LogDebug(VeltrixLog::RAND, "Feeding %i bytes of dynamic environment data into RNG\n", hasher.Size() - old_size);

    // The calling thread is kept busy for about this long.
    SeedStrengthen(hasher, rng, std::chrono::milliseconds{10});
}

void SeedStartup(CSHA512& hasher, RNGState& rng)
{
    SeedHardwareSlow(hasher);
    SeedSlow(hasher, rng);

    const auto old_size{hasher.Size()};
    RandAddDynamicEnv(hasher);
    RandAddStaticEnv(hasher);
    LogDebug(VeltrixLog::RAND, "Feeding %i bytes of environment data into RNG\n", hasher.Size() - old_size);

    // Comes last, because the seed it draws covers only what the hasher holds by then.
    SeedStrengthen(hasher, rng, std::chrono::milliseconds{100});
}

void ProcRand(unsigned char* out, size_t num, RNGLevel level, bool always_use_real_rng)
{
    // Fetched before any seeding: creating the pool sets the hardware flags that the seed
    // functions test.
    RNGState& rng{GetRNGState()};
    Assert(num <= 32);

    CSHA512 hasher;
    switch (level) {
    case RNGLevel::FAST:
        SeedFast(hasher);
        break;
    case RNGLevel::SLOW:
        SeedSlow(hasher, rng);
        break;
    case RNGLevel::PERIODIC:
        SeedPeriodic(hasher, rng);
        break;
    }

    if (!rng.MixExtract(out, num, std::move(hasher), false, always_use_real_rng)) {
        // The first request of the process also pays for start-up seeding,
        // and its output is drawn after it.
        CSHA512 startup_hasher;
        SeedStartup(startup_hasher, rng);
        // Replaces the output of the first mix and marks the pool as seeded, so later requests
        // skip this branch. Threads that arrive together may each run it, and each one's input is
        // mixed in.
        rng.MixExtract(out, num, std::move(startup_hasher), true, always_use_real_rng);
    }
}

} // namespace

// At most 32 bytes per call; a longer span trips the assertion in ProcRand. Follows the
// deterministic generator once one is set.
void GetRandBytes(std::span<unsigned char> bytes)
{
    ProcRand(bytes.data(), bytes.size(), RNGLevel::FAST, false);
}

void GetStrongRandBytes(std::span<unsigned char> bytes)
{
    // The last argument bypasses the deterministic generator, so these bytes come from the real
    // pool even after SetDeterministicRandSeed.
    ProcRand(bytes.data(), bytes.size(), RNGLevel::SLOW, true);
}

void RandAddPeriodic()
{
    ProcRand(nullptr, 0, RNGLevel::PERIODIC, false);
}

void RandAddEvent(uint32_t event_info)
{
    GetRNGState().AddEvent(event_info);
}

void RandomInit()
{
    // Insisting on the real generator makes start-up seeding happen here even if a deterministic
    // seed is already set. It also creates the pool, which the report below depends on.
    ProcRand(nullptr, 0, RNGLevel::FAST, true);
    ReportHardwareRand();
}

void SetDeterministicRandSeed(const uint256& seed)
{
    GetRNGState().MakeDeterministic(seed);
}

// For uniform = 2^63 the shift leaves 2^52, so u is 0.5 and the result is ln 2, about 0.693. u
// stays below 1, so the result is finite, at most about 36.7.
double MakeExponentiallyDistributed(uint64_t uniform) noexcept
{
    // -log(1 - u) for u uniform in [0, 1) from the top 53 bits.
    return -std::log1p(static_cast<double>(uniform >> 11) * -0x1.0p-53);
}

// Checks that the source fills all 32 bytes and that the counter moves.
bool random_internal::SanityCheckSources(const std::function<void(unsigned char*)>& os_rand,
                                         const std::function<uint64_t()>& read_tsc)
{
    const uint64_t start{read_tsc()};

    // Every byte position must come up non-zero at least once.
    constexpr int MAX_TRIES{1024};
    unsigned char data[32];
    bool overwritten[32]{};
    int num_overwritten;
    int tries{0};
    do {
        std::memset(data, 0, sizeof(data));
        os_rand(data);
        // A sound source leaves a given byte zero once in 256 tries, so marks accumulate over
        // several rounds. A source that wrote only 31 bytes would use up all the tries and fail.
        for (int x = 0; x < 32; ++x) overwritten[x] |= (data[x] != 0);
        num_overwritten = 0;
        for (bool o : overwritten) num_overwritten += o;
        ++tries;
    } while (num_overwritten < 32 && tries < MAX_TRIES);
    MemoryCleanse(data, sizeof(data));
    if (num_overwritten != 32) return false;

    // Gives the counter time to advance; equal readings mean that it stands still.
    UninterruptibleSleep(std::chrono::milliseconds{1});
    const uint64_t stop{read_tsc()};
    if (stop == start) return false;

    CSHA512 to_add;
    to_add.Write(reinterpret_cast<const unsigned char*>(&start), sizeof(start));
    to_add.Write(reinterpret_cast<const unsigned char*>(&stop), sizeof(stop));
    // The two readings are mixed in as a bonus but do not count as strong seeding.
    GetRNGState().MixExtract(nullptr, 0, std::move(to_add), false, true);
    return true;
}

bool RandSanityCheck()
{
    return random_internal::SanityCheckSources(GetOSRand, random_hw::ReadTimestampCounter);
}

namespace {
constexpr std::array<std::byte, ChaCha20::KEYLEN> ZERO_KEY{};
} // namespace

FastRandomContext::FastRandomContext(bool fDeterministic) noexcept
    : requires_seed{!fDeterministic}, rng{ZERO_KEY}
{
}

FastRandomContext::FastRandomContext(const uint256& seed) noexcept
    : requires_seed{false}, rng{std::as_bytes(std::span{seed.data(), seed.size()})}
{
}

// Draws the key at the fast level, so a process-wide deterministic seed also makes these contexts
// repeatable.
void FastRandomContext::RandomSeed()
{
    unsigned char key[32];
    ProcRand(key, sizeof(key), RNGLevel::FAST, false);
    rng.SetKey(std::as_bytes(std::span{key}));
    MemoryCleanse(key, sizeof(key));
    requires_seed = false;
}

void FastRandomContext::Reseed(const uint256& seed) noexcept
{
    // Leftovers from the old key must not be handed out after the new seed, or the sequence would
    // depend on what was drawn before.
    FlushCache();
    requires_seed = false;
    rng.SetKey(std::as_bytes(std::span{seed.data(), seed.size()}));
}
