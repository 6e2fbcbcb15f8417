// Vector(a, b, ...) builds a std::vector of the arguments' common type in one
// allocation: temporaries are moved in, everything else is copied.
// UninitializedBytes is a byte vector whose sizing leaves the new bytes
// unset, for a buffer that a read fills at once (a zero fill first would
// write every byte twice).
#ifndef VELTRIX_UTIL_VECTOR_H
#define VELTRIX_UTIL_VECTOR_H

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

template <typename... Args>
inline std::vector<std::common_type_t<Args...>> Vector(Args&&... args)
{
    std::vector<std::common_type_t<Args...>> ret;
    ret.reserve(sizeof...(args));
    (ret.emplace_back(std::forward<Args>(args)), ...);
    return ret;
}

// Default-initialises where std::allocator value-initialises.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        std::allocator_traits<std::allocator<T>>::construct(*this, p, std::forward<Args>(args)...);
    }
};

template <typename T>
using UninitializedVector = std::vector<T, UninitializedAllocator<T>>;
using UninitializedBytes = UninitializedVector<std::byte>;

#endif // VELTRIX_UTIL_VECTOR_H
