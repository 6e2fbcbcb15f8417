// Vector(a, b, ...) builds a std::vector of the arguments' common type in one
// allocation: temporaries are moved in, everything else is copied.
#ifndef VELTRIX_UTIL_VECTOR_H
#define VELTRIX_UTIL_VECTOR_H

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

#endif // VELTRIX_UTIL_VECTOR_H
