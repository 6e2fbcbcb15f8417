// bitdeque: a queue of single bits packed into large words. Low-work header
// pre-synchronisation keeps one commitment bit per header in it: bits are
// appended during the first pass and taken from the front, in the same order,
// during the second.
//
// The bits live in a std::deque of words of BITS_PER_WORD bits (bit k of a
// word is bit k % 32 of its 32-bit unit k / 32). The front bit is bit
// m_pad_begin of the first word, the back bit is bit BITS_PER_WORD - 1 -
// m_pad_end of the last word. Whole words are appended at the back and dropped
// at the front, never one bit at a time; a word enters with all bits zero and
// bits removed from the front are cleared.
//
// Reading or popping an empty queue and positions beyond the size are the
// caller's bug (checked in debug and sanitizer builds). Not thread-safe: one
// thread at a time.
#ifndef VELTRIX_UTIL_BITDEQUE_H
#define VELTRIX_UTIL_BITDEQUE_H

#include <util/check.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

template <int BITS_PER_WORD = 4096 * 8>
class bitdeque
{
    static_assert(BITS_PER_WORD > 0 && BITS_PER_WORD % 32 == 0, "words are whole 32-bit units");

    using word_type = std::array<uint32_t, BITS_PER_WORD / 32>;

    std::deque<word_type> m_deque;
    int m_pad_begin{0};
    int m_pad_end{0};

    static bool GetBit(const word_type& word, int k) { return (word[k / 32] >> (k % 32)) & 1; }
    static void SetBit(word_type& word, int k, bool value)
    {
        const uint32_t mask = uint32_t{1} << (k % 32);
        if (value) {
            word[k / 32] |= mask;
        } else {
            word[k / 32] &= ~mask;
        }
    }
    // Clears the bits [from, to) of a word.
    static void ClearBits(word_type& word, int from, int to)
    {
        while (from < to && from % 32 != 0) SetBit(word, from++, false);
        while (to - from >= 32) {
            word[from / 32] = 0;
            from += 32;
        }
        while (from < to) SetBit(word, from++, false);
    }

    // Word and bit index of position pos (0 = front).
    std::pair<size_t, int> Locate(size_t pos) const
    {
        const size_t abs = pos + static_cast<size_t>(m_pad_begin);
        return {abs / BITS_PER_WORD, static_cast<int>(abs % BITS_PER_WORD)};
    }

public:
    size_t size() const
    {
        return m_deque.size() * BITS_PER_WORD - static_cast<size_t>(m_pad_begin) - static_cast<size_t>(m_pad_end);
    }
    bool empty() const { return size() == 0; }

    // Appends n zero bits at the back.
    void extend_back(size_t n)
    {
        if (n <= static_cast<size_t>(m_pad_end)) {
            m_pad_end -= static_cast<int>(n);
            return;
        }
        const size_t rest = n - (static_cast<size_t>(m_pad_end) + 1);
        m_deque.resize(m_deque.size() + 1 + rest / BITS_PER_WORD);
        m_pad_end = BITS_PER_WORD - 1 - static_cast<int>(rest % BITS_PER_WORD);
    }

    void push_back(bool bit)
    {
        extend_back(1);
        SetBit(m_deque.back(), BITS_PER_WORD - 1 - m_pad_end, bit);
    }

    // Removes n bits from the front; n must not exceed size().
    void erase_front(size_t n)
    {
        Assume(n <= size());
        const size_t live_in_first = static_cast<size_t>(BITS_PER_WORD - m_pad_begin);
        if (n >= live_in_first) {
            const size_t rest = n - live_in_first;
            m_pad_begin = 0;
            m_deque.erase(m_deque.begin(), m_deque.begin() + static_cast<std::ptrdiff_t>(1 + rest / BITS_PER_WORD));
            n = rest % BITS_PER_WORD;
        }
        if (n > 0) {
            ClearBits(m_deque.front(), m_pad_begin, m_pad_begin + static_cast<int>(n));
            m_pad_begin += static_cast<int>(n);
        }
    }

    void pop_front() { erase_front(1); }

    bool front() const
    {
        Assume(!empty());
        return GetBit(m_deque.front(), m_pad_begin);
    }

    bool back() const
    {
        Assume(!empty());
        return GetBit(m_deque.back(), BITS_PER_WORD - 1 - m_pad_end);
    }

    bool operator[](size_t pos) const
    {
        Assume(pos < size());
        const auto [word, bit] = Locate(pos);
        return GetBit(m_deque[word], bit);
    }

    void clear()
    {
        m_deque.clear();
        m_pad_begin = 0;
        m_pad_end = 0;
    }
};

#endif // VELTRIX_UTIL_BITDEQUE_H
