/*
 * Reads the x86 processor's CPUID, time-stamp and random instructions through compiler intrinsics;
 * elsewhere fixed answers report that no hardware source exists, so callers need no conditional
 * code.
 */
#include <random_hw.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace random_hw {

#if defined(__x86_64__) || defined(__i386__)

CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) noexcept
{
    CpuidResult r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool HasRdRand() noexcept
{
    return (Cpuid(1, 0).ecx & 0x40000000) != 0;
}

bool HasRdSeed() noexcept
{
    // Leaf 7 beyond the highest leaf returns another leaf's data.
    if (Cpuid(0, 0).eax < 7) return false;
    return (Cpuid(7, 0).ebx & 0x40000) != 0;
}

uint64_t ReadTimestampCounter() noexcept
{
    return __rdtsc();
}

__attribute__((target("rdrnd"))) uint64_t GetRdRand() noexcept
{
    unsigned long long r{0};
    for (int i = 0; i < 10; ++i) {
        // Cleared before each try, so ten failures return 0 whatever a failed step wrote.
        r = 0;
        if (_rdrand64_step(&r)) break;
    }
    return r;
}

__attribute__((target("rdseed"))) std::optional<uint64_t> GetRdSeed() noexcept
{
    for (int i = 0; i < RDSEED_MAX_TRIES; ++i) {
        unsigned long long r;
        if (_rdseed64_step(&r)) return r;
        // A failed step means that no seed was ready; PAUSE eases the spin before the next try.
        _mm_pause();
    }
    return std::nullopt;
}

#else

CpuidResult Cpuid(uint32_t, uint32_t) noexcept { return {}; }
bool HasRdRand() noexcept { return false; }
bool HasRdSeed() noexcept { return false; }
uint64_t ReadTimestampCounter() noexcept
{
    // Any steadily advancing count serves here, as there is no cycle counter to read.
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}
uint64_t GetRdRand() noexcept { return 0; }
std::optional<uint64_t> GetRdSeed() noexcept { return std::nullopt; }

#endif

} // namespace random_hw
