// The processor's random and timing instructions for the strong random
// source: CPUID, the time-stamp counter, RDRAND and RDSEED. The RDRAND and
// RDSEED readers are built for those instructions only (target attributes);
// call them only after the matching Has* function returned true.
//
// Thread-safe: every function only reads the processor.
#ifndef VELTRIX_RANDOM_HW_H
#define VELTRIX_RANDOM_HW_H

#include <cstdint>
#include <optional>

namespace random_hw {

struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};

// CPUID of leaf and subleaf; all zero on processors without CPUID.
CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) noexcept;

// RDRAND: CPUID leaf 1, ECX bit 30. RDSEED: CPUID leaf 7 EBX bit 18, read only
// when leaf 0 reports leaf 7.
bool HasRdRand() noexcept;
bool HasRdSeed() noexcept;

// RDTSC; on other processors a monotonic nanosecond count.
uint64_t ReadTimestampCounter() noexcept;

// Up to 10 attempts; the last attempt's value, 0 when all of them failed.
uint64_t GetRdRand() noexcept;

// Retries with PAUSE, at most RDSEED_MAX_TRIES times; nothing when all failed.
inline constexpr int RDSEED_MAX_TRIES{1024};
std::optional<uint64_t> GetRdSeed() noexcept;

} // namespace random_hw

#endif // VELTRIX_RANDOM_HW_H
