// VecDeque: a double-ended queue in one contiguous ring buffer. The mempool's
// transaction graph and cluster linearization use it as a work queue, and read
// and shuffle it by position.
//
// Element i (0 = front) sits in slot (m_offset + i) modulo m_capacity: the
// elements run from m_offset to the end of the buffer and go on at slot 0.
// A full queue that receives one more element grows to (size + 1) * 2 slots,
// moving the elements into queue order from slot 0; the buffer only shrinks
// through shrink_to_fit. Appending and popping are amortised constant time.
//
// Reading or popping an empty queue and positions beyond the size are the
// caller's bug (checked in debug and sanitizer builds). A growth the
// allocator cannot serve throws as the standard allocator does; the queue is
// then unchanged. Not thread-safe: one thread at a time.
#ifndef VELTRIX_UTIL_VECDEQUE_H
#define VELTRIX_UTIL_VECDEQUE_H

#include <util/check.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

template <typename T>
class VecDeque
{
    T* m_buffer{nullptr};
    size_t m_offset{0};
    size_t m_size{0};
    size_t m_capacity{0};

    // Slot of element pos; pos may be up to m_capacity (one past a full queue).
    size_t BufferIndex(size_t pos) const
    {
        Assume(pos <= m_capacity);
        // Two comparisons instead of a modulo: this is on every access.
        if (pos >= m_capacity - m_offset) return (m_offset + pos) - m_capacity;
        return m_offset + pos;
    }

    // Moves the elements in queue order into a new buffer of exactly
    // `capacity` slots (never fewer than the size).
    void Reallocate(size_t capacity)
    {
        Assume(capacity >= m_size);
        std::allocator<T> alloc;
        T* new_buffer = capacity ? alloc.allocate(capacity) : nullptr;
        if (m_size) {
            // First the run from m_offset to the buffer's end, then the part
            // that wrapped to its start.
            const size_t first_part = std::min(m_capacity - m_offset, m_size);
            std::uninitialized_move_n(m_buffer + m_offset, first_part, new_buffer);
            std::uninitialized_move_n(m_buffer, m_size - first_part, new_buffer + first_part);
            std::destroy_n(m_buffer + m_offset, first_part);
            std::destroy_n(m_buffer, m_size - first_part);
        }
        if (m_buffer) alloc.deallocate(m_buffer, m_capacity);
        m_buffer = new_buffer;
        m_offset = 0;
        m_capacity = capacity;
    }

    void Grow() { Reallocate((m_size + 1) * 2); }

    void DestroyAll()
    {
        for (size_t i = 0; i < m_size; ++i) std::destroy_at(m_buffer + BufferIndex(i));
        m_size = 0;
        m_offset = 0;
    }

public:
    using value_type = T;
    using size_type = size_t;
    using reference = T&;
    using const_reference = const T&;

    VecDeque() noexcept = default;

    VecDeque(const VecDeque& other) : VecDeque()
    {
        reserve(other.m_size);
        for (size_t i = 0; i < other.m_size; ++i) emplace_back(other[i]);
    }

    VecDeque(VecDeque&& other) noexcept
    {
        swap(other);
    }

    VecDeque& operator=(const VecDeque& other)
    {
        if (&other == this) return *this;
        clear();
        reserve(other.m_size);
        for (size_t i = 0; i < other.m_size; ++i) emplace_back(other[i]);
        return *this;
    }

    VecDeque& operator=(VecDeque&& other) noexcept
    {
        VecDeque tmp(std::move(other));
        swap(tmp);
        return *this;
    }

    ~VecDeque()
    {
        DestroyAll();
        if (m_buffer) std::allocator<T>().deallocate(m_buffer, m_capacity);
    }

    void swap(VecDeque& other) noexcept
    {
        std::swap(m_buffer, other.m_buffer);
        std::swap(m_offset, other.m_offset);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }

    friend void swap(VecDeque& a, VecDeque& b) noexcept { a.swap(b); }

    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        if (m_size == m_capacity) {
            // Build the element before growing: args may refer to an element.
            T value(std::forward<Args>(args)...);
            Grow();
            T* slot = std::construct_at(m_buffer + m_size, std::move(value));
            ++m_size;
            return *slot;
        }
        T* slot = std::construct_at(m_buffer + BufferIndex(m_size), std::forward<Args>(args)...);
        ++m_size;
        return *slot;
    }

    template <typename... Args>
    T& emplace_front(Args&&... args)
    {
        if (m_size == m_capacity) {
            T value(std::forward<Args>(args)...);
            Grow();
            T* slot = std::construct_at(m_buffer + m_capacity - 1, std::move(value));
            m_offset = m_capacity - 1;
            ++m_size;
            return *slot;
        }
        const size_t slot_index = m_offset == 0 ? m_capacity - 1 : m_offset - 1;
        T* slot = std::construct_at(m_buffer + slot_index, std::forward<Args>(args)...);
        m_offset = slot_index;
        ++m_size;
        return *slot;
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    void push_front(const T& value) { emplace_front(value); }
    void push_front(T&& value) { emplace_front(std::move(value)); }

    void pop_front()
    {
        Assume(m_size);
        std::destroy_at(m_buffer + m_offset);
        --m_size;
        ++m_offset;
        if (m_offset == m_capacity) m_offset = 0;
    }

    void pop_back()
    {
        Assume(m_size);
        std::destroy_at(m_buffer + BufferIndex(m_size - 1));
        --m_size;
    }

    T& front() { Assume(m_size); return m_buffer[m_offset]; }
    const T& front() const { Assume(m_size); return m_buffer[m_offset]; }
    T& back() { Assume(m_size); return m_buffer[BufferIndex(m_size - 1)]; }
    const T& back() const { Assume(m_size); return m_buffer[BufferIndex(m_size - 1)]; }
    T& operator[](size_t pos) { Assume(pos < m_size); return m_buffer[BufferIndex(pos)]; }
    const T& operator[](size_t pos) const { Assume(pos < m_size); return m_buffer[BufferIndex(pos)]; }

    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    size_t capacity() const noexcept { return m_capacity; }

    // Keeps the buffer.
    void clear() noexcept { DestroyAll(); }

    void reserve(size_t capacity)
    {
        if (capacity > m_capacity) Reallocate(capacity);
    }

    void shrink_to_fit()
    {
        if (m_capacity > m_size) Reallocate(m_size);
    }

    // New elements are value-initialised at the back.
    void resize(size_t size)
    {
        if (size > m_capacity) Reallocate(size);
        while (m_size > size) pop_back();
        while (m_size < size) emplace_back();
    }

    bool operator==(const VecDeque& other) const
    {
        if (m_size != other.m_size) return false;
        for (size_t i = 0; i < m_size; ++i) {
            if (!((*this)[i] == other[i])) return false;
        }
        return true;
    }
};

#endif // VELTRIX_UTIL_VECDEQUE_H
