/*
 * Feeds a caller's SHA-512 hasher with details of the process and machine that an outsider would
 * find hard to know together. One entry point adds values that move between calls, the other adds
 * those that stay put, including a walk over the processor's CPUID leaves. Both go through small
 * helpers that hash raw memory, and nothing is kept between calls.
 */
#include <randomenv.h>

#include <clientversion.h>
#include <random_hw.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// Hashes the object's bytes as they lie in memory. The assertion keeps out types such as
// std::string, whose bytes would not be their content.
template <typename T>
void AddValue(CSHA512& hasher, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    hasher.Write(reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

// Hashes the address itself, not what it points to, so null is fine.
void AddPointer(CSHA512& hasher, const void* p)
{
    AddValue(hasher, p);
}

template <typename Clock>
int64_t NanosecondsOf()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Leaf and subleaf are hashed too, so equal registers from different leaves still differ.
void AddCpuid(CSHA512& hasher, uint32_t leaf, uint32_t subleaf, const random_hw::CpuidResult& r)
{
    const uint32_t words[6]{leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx};
    hasher.Write(reinterpret_cast<const unsigned char*>(words), sizeof(words));
}

void AddAllCpuid(CSHA512& hasher)
{
    using random_hw::Cpuid;
    const auto leaf0{Cpuid(0, 0)};
    AddCpuid(hasher, 0, 0, leaf0);
    const uint32_t max{leaf0.eax};
    // The cap bounds the walk whatever maximum is reported. Without CPUID the maximum reads 0 and
    // the loop does not run.
    for (uint32_t leaf = 1; leaf <= std::min(max, uint32_t{0xFF}); ++leaf) {
        uint32_t maxsub{0};
        for (uint32_t subleaf = 0; subleaf <= 0xFF; ++subleaf) {
            const auto r{Cpuid(leaf, subleaf)};
            AddCpuid(hasher, leaf, subleaf, r);
            // Four leaves have subleaves, each with its own end mark; leaf 7 gives its highest
            // subleaf in EAX of subleaf 0. Other leaves stop after one read.
            if (leaf == 4) {
                if ((r.eax & 0x1F) == 0) break;
            } else if (leaf == 7) {
                if (subleaf == 0) maxsub = r.eax;
                if (subleaf >= maxsub) break;
            } else if (leaf == 11) {
                if ((r.ecx & 0xFF00) == 0) break;
            } else if (leaf == 13) {
                if (r.eax == 0 && r.ebx == 0 && r.ecx == 0 && r.edx == 0) break;
            } else {
                break;
            }
        }
    }
    const auto ext0{Cpuid(0x80000000, 0)};
    AddCpuid(hasher, 0x80000000, 0, ext0);
    const uint32_t extmax{ext0.eax};
    for (uint32_t leaf = 0x80000001; leaf <= std::min(extmax, uint32_t{0x800000FF}); ++leaf) {
        AddCpuid(hasher, leaf, 0, Cpuid(leaf, 0));
    }
}

} // namespace

void RandAddDynamicEnv(CSHA512& hasher)
{
    // The system time in the 100 ns steps since 1601 that file times count.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 11644473600 is the number of seconds from 1601 to 1970, so the Unix epoch gives
    // 116444736000000000.
    const uint64_t file_time{(static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                             static_cast<uint64_t>(ts.tv_nsec) / 100};
    AddValue(hasher, file_time);

    AddValue(hasher, NanosecondsOf<std::chrono::system_clock>());
    AddValue(hasher, NanosecondsOf<std::chrono::steady_clock>());
    AddValue(hasher, NanosecondsOf<std::chrono::high_resolution_clock>());

    // Stack and heap addresses move with layout randomisation and load.
    void* addr{&addr};
    AddPointer(hasher, &addr);
    void* block{std::malloc(4097)};
    // Only the address matters; a failed allocation adds null, which free accepts.
    AddPointer(hasher, block);
    std::free(block);
}

void RandAddStaticEnv(CSHA512& hasher)
{
    const unsigned char char_signed{std::is_signed_v<char> ? 1 : 0};
    AddValue(hasher, char_signed);
    AddValue(hasher, uint64_t{sizeof(void*)});
    AddValue(hasher, uint64_t{sizeof(long)});
    AddValue(hasher, uint64_t{sizeof(int)});

    AddValue(hasher, int32_t{__GNUC__});
    AddValue(hasher, int32_t{__GNUC_MINOR__});
    AddValue(hasher, int32_t{__GNUC_PATCHLEVEL__});
    AddValue(hasher, static_cast<int32_t>(__cplusplus));
    static const char COMPILER_VERSION[]{__VERSION__};
    hasher.Write(reinterpret_cast<const unsigned char*>(COMPILER_VERSION), sizeof(COMPILER_VERSION));

    AddValue(hasher, int32_t{CLIENT_VERSION});

    AddAllCpuid(hasher);

    // Addresses from separately placed regions: the caller's object, this program's code, the C
    // library and thread-local storage.
    AddPointer(hasher, &hasher);
    AddPointer(hasher, reinterpret_cast<const void*>(&RandAddStaticEnv));
    AddPointer(hasher, reinterpret_cast<const void*>(&::malloc));
    AddPointer(hasher, &errno);
    AddPointer(hasher, &environ);

    char hostname[HOST_NAME_MAX + 1]{};
    // Offering one byte less than the buffer keeps a final zero even if the name is cut short.
    if (gethostname(hostname, sizeof(hostname) - 1) == 0) {
        hasher.Write(reinterpret_cast<const unsigned char*>(hostname), strnlen(hostname, sizeof(hostname)));
    }

    if (environ) {
        for (char** env = environ; *env; ++env) {
            hasher.Write(reinterpret_cast<const unsigned char*>(*env), std::strlen(*env));
        }
    }

    AddValue(hasher, static_cast<uint32_t>(getpid()));
    AddValue(hasher, static_cast<uint32_t>(gettid()));
    const std::thread::id thread_id{std::this_thread::get_id()};
    static_assert(sizeof(thread_id) == 8);
    AddValue(hasher, thread_id);
}
