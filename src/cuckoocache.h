// CuckooCache::cache is a fixed-size set of hashed entries (salted 256-bit
// hashes) used by the signature cache and the script-execution cache.
//
// Every entry has eight candidate slots, derived from eight 32-bit words the
// Hash functor gives for it. Insertion places an entry in a free slot among
// its candidates or evicts along them (cuckoo style) up to a depth limit;
// the last evicted entry is dropped. Deletion is lazy: a slot is only marked
// collectable and stays readable until a later insertion reuses it. Entries
// age in epochs: once the current epoch holds at least 45 % of the slots,
// the entries of the previous epoch all become collectable at once.
//
// Nothing is allocated after setup(). Hash must be a functor returning a
// std::array<uint32_t, 8> for an Element; Element must be equality-comparable.
//
// Thread-safety: any number of contains() calls may run at once (the
// collection flags are atomic bytes), but insert() and setup() need the only
// access; callers provide that lock (a reader/writer lock or cs_main).
#ifndef VELTRIX_CUCKOOCACHE_H
#define VELTRIX_CUCKOOCACHE_H

#include <util/check.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace CuckooCache {

// One bit per slot, packed in bytes that are changed with atomic operations,
// so readers may mark slots while other readers test them.
class bit_packed_atomic_flags
{
    std::unique_ptr<std::atomic<uint8_t>[]> mem;
    uint32_t m_bytes{0};

public:
    bit_packed_atomic_flags() = default;

    // Room for `size` bits, all set.
    explicit bit_packed_atomic_flags(uint32_t size) { setup(size); }

    void setup(uint32_t size)
    {
        m_bytes = static_cast<uint32_t>((uint64_t{size} + 7) / 8);
        mem = std::make_unique<std::atomic<uint8_t>[]>(m_bytes);
        for (uint32_t i = 0; i < m_bytes; ++i) mem[i].store(0xFF, std::memory_order_relaxed);
    }

    void bit_set(uint32_t s) { mem[s >> 3].fetch_or(uint8_t(1u << (s & 7)), std::memory_order_relaxed); }
    void bit_unset(uint32_t s) { mem[s >> 3].fetch_and(uint8_t(~(1u << (s & 7))), std::memory_order_relaxed); }
    bool bit_is_set(uint32_t s) const { return (mem[s >> 3].load(std::memory_order_relaxed) >> (s & 7)) & 1; }
};

template <typename Element, typename Hash>
class cache
{
    std::vector<Element> table;
    uint32_t size{0};
    // Set: the slot is free or may be overwritten.
    mutable bit_packed_atomic_flags collection_flags;
    // Set: the slot was written in the current epoch.
    std::vector<bool> epoch_flags;
    uint32_t epoch_heuristic_counter{0};
    uint32_t epoch_size{0};
    uint8_t depth_limit{0};
    const Hash hash_function{};

    std::array<uint32_t, 8> compute_hashes(const Element& e) const
    {
        std::array<uint32_t, 8> words = hash_function(e);
        std::array<uint32_t, 8> locs;
        for (size_t i = 0; i < 8; ++i) {
            // Maps a uniform 32-bit word onto [0, size) without a division.
            locs[i] = static_cast<uint32_t>((uint64_t{words[i]} * uint64_t{size}) >> 32);
        }
        return locs;
    }

    // The slots of the previous epoch become collectable once the current
    // epoch is large enough; the scan is paced by a counter of insertions.
    void epoch_check()
    {
        if (epoch_heuristic_counter != 0) {
            --epoch_heuristic_counter;
            return;
        }
        uint32_t epoch_unused_count = 0;
        for (uint32_t i = 0; i < size; ++i) {
            epoch_unused_count += epoch_flags[i] && !collection_flags.bit_is_set(i);
        }
        if (epoch_unused_count >= epoch_size) {
            for (uint32_t i = 0; i < size; ++i) {
                if (epoch_flags[i]) {
                    epoch_flags[i] = false;
                } else {
                    collection_flags.bit_set(i);
                }
            }
            epoch_heuristic_counter = epoch_size;
        } else {
            // Not yet: wait at least as many insertions as could fill the gap.
            epoch_heuristic_counter = std::max(epoch_size / 16, epoch_size - epoch_unused_count);
        }
    }

public:
    cache() = default;

    // Room for max(2, n) entries, every slot collectable. Returns the slot count.
    uint32_t setup(uint32_t n)
    {
        size = std::max<uint32_t>(2, n);
        depth_limit = static_cast<uint8_t>(std::log2(static_cast<float>(size)));
        table.assign(size, Element{});
        collection_flags.setup(size);
        epoch_flags.assign(size, false);
        epoch_size = std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{45} * size) / 100));
        epoch_heuristic_counter = epoch_size;
        return size;
    }

    // As setup(), for as many entries as fit in `bytes`. Returns the slot
    // count and the bytes the table takes.
    std::pair<uint32_t, size_t> setup_for_bytes(size_t bytes)
    {
        const size_t n = std::min<size_t>(bytes / sizeof(Element), std::numeric_limits<uint32_t>::max());
        const uint32_t slots = setup(static_cast<uint32_t>(n));
        return {slots, size_t{slots} * sizeof(Element)};
    }

    void insert(Element e)
    {
        Assert(size > 0);
        epoch_check();
        uint32_t last_loc = std::numeric_limits<uint32_t>::max();
        bool last_epoch = true;
        std::array<uint32_t, 8> locs = compute_hashes(e);
        for (const uint32_t loc : locs) {
            if (table[loc] == e) {
                collection_flags.bit_unset(loc);
                epoch_flags[loc] = true;
                return;
            }
        }
        for (uint8_t depth = 0; depth < depth_limit; ++depth) {
            for (const uint32_t loc : locs) {
                if (!collection_flags.bit_is_set(loc)) continue;
                table[loc] = std::move(e);
                collection_flags.bit_unset(loc);
                epoch_flags[loc] = last_epoch;
                return;
            }
            // The evicted entry sat in last_loc, one of its own positions; move
            // on to the position after it so a chain does not bounce back.
            // Before any eviction last_loc matches nothing and index 8 + 1
            // wraps to position 1.
            const size_t idx = static_cast<size_t>(std::find(locs.begin(), locs.end(), last_loc) - locs.begin());
            last_loc = locs[(idx + 1) & 7];
            std::swap(table[last_loc], e);
            const bool epoch = last_epoch;
            last_epoch = epoch_flags[last_loc];
            epoch_flags[last_loc] = epoch;
            locs = compute_hashes(e);
        }
        // Depth limit reached: the entry in hand is dropped.
    }

    // True when a candidate slot holds exactly e. With erase, that slot is
    // marked collectable (the entry stays readable until its slot is reused).
    bool contains(const Element& e, const bool erase) const
    {
        if (size == 0) return false;
        for (const uint32_t loc : compute_hashes(e)) {
            if (table[loc] == e) {
                if (erase) collection_flags.bit_set(loc);
                return true;
            }
        }
        return false;
    }
};

} // namespace CuckooCache

#endif // VELTRIX_CUCKOOCACHE_H
