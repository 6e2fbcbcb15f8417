// prevector: a vector of trivially copyable elements that keeps up to N of
// them inside the object and moves them to a heap array only when more are
// needed. Scripts (N = 36), compressed scripts (33) and network address bytes
// (16) are almost always short, so the common case costs no allocation and no
// pointer chase.
//
// Layout: while _size <= N the elements sit inline and _size is their count.
// On the heap the inline bytes hold the array pointer and its capacity, and
// _size is N + 1 + count. An object costs N elements plus the size word.
//
// Growth: appending or inserting into a full prevector grows the capacity to
// new_size + new_size / 2; resize, reserve, copies, range construction and
// assignment grow to the exact size. Shrinking never gives memory back; only
// shrink_to_fit (or any capacity change to N or less) returns the contents to
// the inline form. A failed heap allocation stops the process.
//
// Ordering is by length first, then element by element, so maps keyed by
// scripts sort short scripts first.
//
// Positions and ranges handed in must lie within the contents; nothing checks
// them. Not thread-safe: one thread at a time, like any value.
#ifndef VELTRIX_PREVECTOR_H
#define VELTRIX_PREVECTOR_H

#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <source_location>
#include <type_traits>
#include <utility>

template <unsigned int N, typename T>
class prevector
{
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved as raw bytes");

public:
    using value_type = T;
    using size_type = uint32_t;
    using difference_type = int32_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

private:
    // Packed so that pointer and capacity fit in 12 bytes and the union adds
    // nothing to N elements for the usual N >= 12 byte vectors.
#pragma pack(push, 1)
    struct heap_contents {
        T* indirect;
        size_type capacity;
    };
#pragma pack(pop)
    union direct_or_indirect {
        alignas(T) unsigned char direct[sizeof(T) * N];
        heap_contents indirect_contents;
    };

    direct_or_indirect _union;
    size_type _size{0};

    bool is_direct() const { return _size <= N; }
    T* direct_ptr(size_type pos) { return reinterpret_cast<T*>(_union.direct) + pos; }
    const T* direct_ptr(size_type pos) const { return reinterpret_cast<const T*>(_union.direct) + pos; }
    T* indirect_ptr(size_type pos) { return _union.indirect_contents.indirect + pos; }
    const T* indirect_ptr(size_type pos) const { return _union.indirect_contents.indirect + pos; }
    T* item_ptr(size_type pos) { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }
    const T* item_ptr(size_type pos) const { return is_direct() ? direct_ptr(pos) : indirect_ptr(pos); }

    void zero_storage() { std::memset(static_cast<void*>(&_union), 0, sizeof(_union)); }

    // The one place that allocates, reallocates and frees.
    void change_capacity(size_type new_capacity)
    {
        if (new_capacity <= N) {
            if (!is_direct()) {
                T* indirect = indirect_ptr(0);
                const size_type count = size();
                // The copy overwrites the pointer's bytes; it was read first.
                std::memcpy(static_cast<void*>(_union.direct), indirect, count * sizeof(T));
                std::free(indirect);
                _size -= N + 1;
            }
            return;
        }
        if (!is_direct()) {
            T* reallocated = static_cast<T*>(std::realloc(static_cast<void*>(_union.indirect_contents.indirect), sizeof(T) * size_t{new_capacity}));
            if (!reallocated) assertion_fail(std::source_location::current(), "_union.indirect_contents.indirect");
            _union.indirect_contents.indirect = reallocated;
            _union.indirect_contents.capacity = new_capacity;
        } else {
            T* new_indirect = static_cast<T*>(std::malloc(sizeof(T) * size_t{new_capacity}));
            Assert(new_indirect);
            std::memcpy(static_cast<void*>(new_indirect), direct_ptr(0), size() * sizeof(T));
            _union.indirect_contents.indirect = new_indirect;
            _union.indirect_contents.capacity = new_capacity;
            _size += N + 1;
        }
    }

    // Room for `extra` more elements; a full prevector grows by half.
    void grow_for(size_type extra)
    {
        const size_type new_size = size() + extra;
        if (new_size > capacity()) change_capacity(new_size + (new_size >> 1));
    }

    // Opens a gap of k elements at index p and returns its start.
    T* open_gap(size_type p, size_type k)
    {
        grow_for(k);
        T* ptr = item_ptr(p);
        std::memmove(static_cast<void*>(ptr + k), ptr, (size() - p) * sizeof(T));
        _size += k;
        return ptr;
    }

    template <std::forward_iterator It>
    void copy_construct(It first, It last)
    {
        zero_storage();
        const auto n = static_cast<size_type>(std::distance(first, last));
        change_capacity(n);
        _size += n;
        std::copy(first, last, item_ptr(0));
    }

public:
    prevector() { zero_storage(); }

    explicit prevector(size_type n)
    {
        zero_storage();
        resize(n);
    }

    prevector(size_type n, const T& value)
    {
        zero_storage();
        assign(n, value);
    }

    template <std::forward_iterator It>
    prevector(It first, It last)
    {
        copy_construct(first, last);
    }

    prevector(const prevector& other) { copy_construct(other.begin(), other.end()); }

    prevector(prevector&& other) noexcept : _union(other._union), _size(other._size)
    {
        // The heap array, if any, now belongs to us; other is left empty inline.
        other._size = 0;
    }

    ~prevector()
    {
        if (!is_direct()) std::free(_union.indirect_contents.indirect);
    }

    prevector& operator=(const prevector& other)
    {
        if (&other == this) return *this;
        assign(other.begin(), other.end());
        return *this;
    }

    prevector& operator=(prevector&& other) noexcept
    {
        if (&other == this) return *this;
        if (!is_direct()) std::free(_union.indirect_contents.indirect);
        _union = other._union;
        _size = other._size;
        other._size = 0;
        return *this;
    }

    size_type size() const { return is_direct() ? _size : _size - N - 1; }
    bool empty() const { return size() == 0; }
    size_type capacity() const { return is_direct() ? N : _union.indirect_contents.capacity; }
    // Heap bytes held; memory accounting of the coins cache adds this up.
    size_t allocated_memory() const { return is_direct() ? 0 : sizeof(T) * size_t{_union.indirect_contents.capacity}; }

    iterator begin() { return item_ptr(0); }
    const_iterator begin() const { return item_ptr(0); }
    const_iterator cbegin() const { return begin(); }
    iterator end() { return item_ptr(size()); }
    const_iterator end() const { return item_ptr(size()); }
    const_iterator cend() const { return end(); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    T* data() { return item_ptr(0); }
    const T* data() const { return item_ptr(0); }
    T& operator[](size_type pos) { return *item_ptr(pos); }
    const T& operator[](size_type pos) const { return *item_ptr(pos); }
    T& front() { return *item_ptr(0); }
    const T& front() const { return *item_ptr(0); }
    T& back() { return *item_ptr(size() - 1); }
    const T& back() const { return *item_ptr(size() - 1); }

    // Keeps the heap array, if any.
    void clear() { resize(0); }

    void assign(size_type n, const T& value)
    {
        const T copy = value; // value may live in our own storage
        clear();
        if (capacity() < n) change_capacity(n);
        _size += n;
        std::fill_n(item_ptr(0), n, copy);
    }

    template <std::forward_iterator It>
    void assign(It first, It last)
    {
        const auto n = static_cast<size_type>(std::distance(first, last));
        clear();
        if (capacity() < n) change_capacity(n);
        _size += n;
        std::copy(first, last, item_ptr(0));
    }

    // Growing sets the new elements to zero.
    void resize(size_type new_size)
    {
        const size_type cur = size();
        if (new_size == cur) return;
        if (new_size < cur) {
            _size -= cur - new_size;
            return;
        }
        if (new_size > capacity()) change_capacity(new_size);
        std::memset(static_cast<void*>(item_ptr(cur)), 0, (new_size - cur) * sizeof(T));
        _size += new_size - cur;
    }

    // For readers that overwrite the new elements at once.
    void resize_uninitialized(size_type new_size)
    {
        if (new_size > capacity()) change_capacity(new_size);
        _size += new_size - size();
    }

    void reserve(size_type new_capacity)
    {
        if (new_capacity > capacity()) change_capacity(new_capacity);
    }

    void shrink_to_fit() { change_capacity(size()); }

    iterator insert(iterator pos, const T& value)
    {
        const T copy = value;
        T* ptr = open_gap(static_cast<size_type>(pos - begin()), 1);
        *ptr = copy;
        return ptr;
    }

    iterator insert(iterator pos, size_type count, const T& value)
    {
        const T copy = value;
        T* ptr = open_gap(static_cast<size_type>(pos - begin()), count);
        std::fill_n(ptr, count, copy);
        return ptr;
    }

    // The range must not lie in this prevector.
    template <std::forward_iterator It>
    iterator insert(iterator pos, It first, It last)
    {
        const auto count = static_cast<size_type>(std::distance(first, last));
        T* ptr = open_gap(static_cast<size_type>(pos - begin()), count);
        std::copy(first, last, ptr);
        return ptr;
    }

    iterator erase(iterator pos) { return erase(pos, pos + 1); }

    iterator erase(iterator first, iterator last)
    {
        std::memmove(static_cast<void*>(first), last, static_cast<size_t>(end() - last) * sizeof(T));
        _size -= static_cast<size_type>(last - first);
        return first;
    }

    template <typename... Args>
    T& emplace_back(Args&&... args)
    {
        const T value(std::forward<Args>(args)...); // args may point into our storage
        grow_for(1);
        T* ptr = item_ptr(size());
        *ptr = value;
        ++_size;
        return *ptr;
    }

    void push_back(const T& value) { emplace_back(value); }

    void pop_back() { --_size; }

    void swap(prevector& other) noexcept
    {
        std::swap(_union, other._union);
        std::swap(_size, other._size);
    }

    friend void swap(prevector& a, prevector& b) noexcept { a.swap(b); }

    bool operator==(const prevector& other) const
    {
        return size() == other.size() && std::equal(begin(), end(), other.begin());
    }

    // Length first, then the first differing element.
    bool operator<(const prevector& other) const
    {
        if (size() != other.size()) return size() < other.size();
        return std::lexicographical_compare(begin(), end(), other.begin(), other.end());
    }
};

#endif // VELTRIX_PREVECTOR_H
