// An allocator for standard containers that keeps their elements in the
// process-wide locked pool (support/lockedpool.h) and wipes them when freed.
// One allocation holds at most LockedPool::ARENA_SIZE bytes; more, or an
// exhausted pool, throws std::bad_alloc.
//
// SecureString keeps its characters in the pool once they outgrow the
// string's inline buffer (15 characters in libstdc++); shorter contents sit in
// the string object itself, wherever that lives.
//
// Thread-safe: the pool serialises allocations from any thread.
#ifndef VELTRIX_SUPPORT_ALLOCATORS_SECURE_H
#define VELTRIX_SUPPORT_ALLOCATORS_SECURE_H

#include <support/cleanse.h>
#include <support/lockedpool.h>

#include <cstddef>
#include <limits>
#include <new>
#include <string>

template <typename T>
struct secure_allocator {
    using value_type = T;

    secure_allocator() noexcept = default;
    template <typename U>
    secure_allocator(const secure_allocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        // A wrapped byte count would hand out a chunk smaller than asked.
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        T* allocation{static_cast<T*>(LockedPoolManager::Instance().alloc(sizeof(T) * n))};
        if (!allocation) throw std::bad_alloc();
        return allocation;
    }

    void deallocate(T* p, std::size_t n)
    {
        MemoryCleanse(p, sizeof(T) * n);
        LockedPoolManager::Instance().free(p);
    }

    template <typename U>
    friend bool operator==(const secure_allocator&, const secure_allocator<U>&) noexcept
    {
        return true;
    }
};

using SecureString = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

#endif // VELTRIX_SUPPORT_ALLOCATORS_SECURE_H
