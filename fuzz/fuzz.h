// Shared pieces of the fuzz targets. Each target is one file defining
// LLVMFuzzerTestOneInput; FuzzInput splits the fuzzer's bytes into typed
// values. An exhausted input yields zeros and empty values, never an error,
// so every prefix of an input is itself a valid input.
#ifndef VELTRIX_FUZZ_FUZZ_H
#define VELTRIX_FUZZ_FUZZ_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

class FuzzInput
{
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data{data}, m_size{size} {}

    size_t remaining() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // Little-endian value from the next sizeof(T) bytes (zero-filled at the end).
    template <typename T>
    T Integral()
    {
        static_assert(std::is_integral_v<T>);
        using U = std::make_unsigned_t<T>;
        U v{0};
        const size_t n = std::min(sizeof(T), m_size);
        for (size_t i = 0; i < n; ++i) v |= U(m_data[i]) << (8 * i);
        Skip(n);
        return static_cast<T>(v);
    }

    // Uniform enough for fuzzing: the value modulo the range size.
    template <typename T>
    T IntegralInRange(T lo, T hi)
    {
        static_assert(std::is_integral_v<T>);
        if (lo >= hi) return lo;
        using U = std::make_unsigned_t<T>;
        const U span = static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo));
        const U raw = static_cast<U>(Integral<T>());
        const U off = span == std::numeric_limits<U>::max() ? raw : static_cast<U>(raw % (span + 1));
        return static_cast<T>(static_cast<U>(lo) + off);
    }

    bool Bool() { return Integral<uint8_t>() & 1; }

    // Up to max_n bytes, the count taken from the input first.
    std::vector<uint8_t> Bytes(size_t max_n)
    {
        const size_t n = std::min<size_t>(IntegralInRange<uint32_t>(0, uint32_t(std::min<size_t>(max_n, UINT32_MAX))), m_size);
        std::vector<uint8_t> out(m_data, m_data + n);
        Skip(n);
        return out;
    }

    std::vector<uint8_t> RemainingBytes()
    {
        std::vector<uint8_t> out(m_data, m_data + m_size);
        Skip(m_size);
        return out;
    }

    std::string String(size_t max_len)
    {
        const auto b = Bytes(max_len);
        return std::string(b.begin(), b.end());
    }

    std::string RemainingString()
    {
        const auto b = RemainingBytes();
        return std::string(b.begin(), b.end());
    }

    template <typename T, size_t N>
    T Pick(const T (&arr)[N])
    {
        return arr[IntegralInRange<size_t>(0, N - 1)];
    }

private:
    void Skip(size_t n)
    {
        m_data += n;
        m_size -= n;
    }

    const uint8_t* m_data;
    size_t m_size;
};

#endif // VELTRIX_FUZZ_FUZZ_H
