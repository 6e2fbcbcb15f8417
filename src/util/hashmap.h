#ifndef VELTRIX_UTIL_HASHMAP_H
#define VELTRIX_UTIL_HASHMAP_H

// ChainedHashMap is an unordered map for a costly keyed hash (SipHash) and
// nodes from a pool: one null-terminated chain per bucket, a power-of-two
// bucket count indexed by the hash's low bits, at most one element per
// bucket on average. A lookup hashes its key once and never rehashes an
// element; erasing an element walks only its own bucket. A node is the next
// link and the element, nothing more (the hash is not stored).
//
// Elements never move: pointers and references to them stay valid until they
// are erased. Iterators are invalidated by an insertion that grows the table
// and by erasing the element they point at. The bucket array grows and is
// kept (clear() keeps it); it is freed with the map.
//
// The hash must spread its bits evenly, since only the low bits pick the
// bucket. Not thread-safe: callers serialise access.

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

template <typename Key, typename T, typename Hash, typename KeyEqual, typename Allocator>
class ChainedHashMap
{
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;
    using hasher = Hash;
    using key_equal = KeyEqual;
    using allocator_type = Allocator;
    using size_type = std::size_t;

private:
    struct Node {
        Node* next{nullptr};
        value_type value;

        template <typename... Args>
        explicit Node(Args&&... args) : value(std::forward<Args>(args)...)
        {
        }
    };
    using NodeAlloc = typename std::allocator_traits<Allocator>::template rebind_alloc<Node>;
    using NodeTraits = std::allocator_traits<NodeAlloc>;
    using BucketAlloc = typename std::allocator_traits<Allocator>::template rebind_alloc<Node*>;
    using BucketTraits = std::allocator_traits<BucketAlloc>;

    // The first insertion allocates this many buckets.
    static constexpr size_type MIN_BUCKETS{8};
    // Walks in bucket order (clear, rehash) meet nodes in random memory
    // order: they fetch the nodes this many buckets ahead.
    static constexpr size_type PREFETCH_AHEAD{16};

    template <bool Const>
    class Iter
    {
        friend class ChainedHashMap;
        Node* m_node{nullptr};
        const ChainedHashMap* m_map{nullptr};
        size_type m_bucket{0};

        Iter(Node* node, const ChainedHashMap* map, size_type bucket) noexcept : m_node(node), m_map(map), m_bucket(bucket) {}

    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ChainedHashMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        Iter() noexcept = default;
        // iterator to const_iterator; a template, so the copy constructor stays implicit.
        template <bool OtherConst>
            requires(Const && !OtherConst)
        Iter(const Iter<OtherConst>& other) noexcept : m_node(other.m_node), m_map(other.m_map), m_bucket(other.m_bucket)
        {
        }

        reference operator*() const noexcept { return m_node->value; }
        pointer operator->() const noexcept { return &m_node->value; }

        Iter& operator++() noexcept
        {
            if (m_node->next) {
                m_node = m_node->next;
                return *this;
            }
            m_node = m_map->FirstFrom(m_bucket + 1, m_bucket);
            return *this;
        }

        friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.m_node == b.m_node; }

        template <bool>
        friend class Iter;
    };

public:
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    // No buckets until the first insertion.
    ChainedHashMap(const Hash& hash, const KeyEqual& equal, const Allocator& alloc)
        : m_hash(hash), m_equal(equal), m_node_alloc(alloc)
    {
    }
    ChainedHashMap(const ChainedHashMap&) = delete;
    ChainedHashMap& operator=(const ChainedHashMap&) = delete;
    ~ChainedHashMap()
    {
        clear();
        if (m_buckets) FreeBuckets(m_buckets, m_bucket_count);
    }

    iterator begin() noexcept
    {
        size_type bucket{0};
        Node* node{FirstFrom(0, bucket)};
        return {node, this, bucket};
    }
    const_iterator begin() const noexcept { return const_cast<ChainedHashMap*>(this)->begin(); }
    iterator end() noexcept { return {}; }
    const_iterator end() const noexcept { return {}; }

    size_type size() const noexcept { return m_size; }
    size_type bucket_count() const noexcept { return m_bucket_count; }

    iterator find(const Key& key)
    {
        if (m_size == 0) return end();
        const size_type bucket{m_hash(key) & (m_bucket_count - 1)};
        for (Node* node{m_buckets[bucket]}; node; node = node->next) {
            if (m_equal(node->value.first, key)) return {node, this, bucket};
        }
        return end();
    }
    const_iterator find(const Key& key) const { return const_cast<ChainedHashMap*>(this)->find(key); }

    // Prefetching for a run of lookups whose keys are known some lookups in
    // advance, in a map whose buckets and nodes are mostly not in the
    // processor's caches: Add(key) starts fetching key's bucket and the first
    // node of the bucket added WINDOW keys earlier, whose contents have
    // arrived by then; Finish() fetches the first nodes still due. Nothing in
    // the map changes; a lookup may come before its key's prefetch is done.
    class PrefetchRun
    {
    public:
        static constexpr size_type WINDOW{8};

        explicit PrefetchRun(const ChainedHashMap& map) noexcept : m_map(map) {}
        void Add(const Key& key) noexcept
        {
            size_type& slot{m_buckets[m_added % WINDOW]};
            if (m_added >= WINDOW) m_map.PrefetchHead(slot);
            slot = m_map.PrefetchBucket(key);
            ++m_added;
        }
        void Finish() noexcept
        {
            for (size_type i{m_added > WINDOW ? m_added - WINDOW : 0}; i < m_added; ++i) m_map.PrefetchHead(m_buckets[i % WINDOW]);
            m_added = 0;
        }

    private:
        const ChainedHashMap& m_map;
        std::array<size_type, WINDOW> m_buckets{};
        size_type m_added{0};
    };

    // Inserts (key, T(args...)) unless key is present; either way returns the
    // element for key and whether it was inserted.
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args)
    {
        return TryEmplace(key, std::forward<Args>(args)...);
    }
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(Key&& key, Args&&... args)
    {
        return TryEmplace(std::move(key), std::forward<Args>(args)...);
    }

    // Returns nothing, unlike the standard maps: finding the next element
    // could mean scanning a long run of empty buckets, and no caller needs it.
    void erase(const_iterator pos) noexcept
    {
        Node** link{&m_buckets[pos.m_bucket]};
        while (*link != pos.m_node) link = &(*link)->next;
        *link = pos.m_node->next;
        DestroyNode(pos.m_node);
        --m_size;
    }
    size_type erase(const Key& key)
    {
        const const_iterator it{find(key)};
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    // Destroys every element, in bucket order; the buckets are kept.
    void clear() noexcept
    {
        if (m_size == 0) return;
        for (size_type bucket{0}; bucket < m_bucket_count; ++bucket) {
            PrefetchChainAhead(bucket);
            for (Node* node{m_buckets[bucket]}; node;) {
                Node* next{node->next};
                DestroyNode(node);
                node = next;
            }
            m_buckets[bucket] = nullptr;
        }
        m_size = 0;
    }

private:
    [[no_unique_address]] Hash m_hash;
    [[no_unique_address]] KeyEqual m_equal;
    NodeAlloc m_node_alloc;
    Node** m_buckets{nullptr};
    size_type m_bucket_count{0};
    size_type m_size{0};

    size_type PrefetchBucket(const Key& key) const noexcept
    {
        if (m_bucket_count == 0) return 0;
        const size_type bucket{m_hash(key) & (m_bucket_count - 1)};
        __builtin_prefetch(&m_buckets[bucket]);
        return bucket;
    }
    // The whole node: the key is compared, and the element usually read.
    void PrefetchHead(size_type bucket) const noexcept
    {
        // The table may have grown since the bucket was taken: it is still one.
        if (bucket >= m_bucket_count || !m_buckets[bucket]) return;
        const char* node{reinterpret_cast<const char*>(m_buckets[bucket])};
        for (size_type offset{0}; offset < sizeof(Node); offset += 64) __builtin_prefetch(node + offset);
        __builtin_prefetch(node + sizeof(Node) - 1);
    }

    // For walks in bucket order, which change the nodes they meet.
    void PrefetchChainAhead(size_type bucket) const noexcept
    {
        if (bucket + PREFETCH_AHEAD < m_bucket_count && m_buckets[bucket + PREFETCH_AHEAD]) {
            __builtin_prefetch(m_buckets[bucket + PREFETCH_AHEAD], 1);
        }
    }

    // The first node in the buckets from `from` on, its bucket in `bucket`;
    // null past the last one.
    Node* FirstFrom(size_type from, size_type& bucket) const noexcept
    {
        for (bucket = from; bucket < m_bucket_count; ++bucket) {
            if (m_buckets[bucket]) return m_buckets[bucket];
        }
        return nullptr;
    }

    template <typename K, typename... Args>
    std::pair<iterator, bool> TryEmplace(K&& key, Args&&... args)
    {
        const size_type hash{m_hash(key)};
        if (m_size) {
            const size_type bucket{hash & (m_bucket_count - 1)};
            for (Node* node{m_buckets[bucket]}; node; node = node->next) {
                if (m_equal(node->value.first, key)) return {iterator{node, this, bucket}, false};
            }
        }
        // Grow first: if it throws, nothing has changed.
        if (m_size + 1 > m_bucket_count) Rehash(m_bucket_count ? 2 * m_bucket_count : MIN_BUCKETS);
        Node* node{NodeTraits::allocate(m_node_alloc, 1)};
        try {
            NodeTraits::construct(m_node_alloc, node, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                  std::forward_as_tuple(std::forward<Args>(args)...));
        } catch (...) {
            NodeTraits::deallocate(m_node_alloc, node, 1);
            throw;
        }
        const size_type bucket{hash & (m_bucket_count - 1)};
        node->next = m_buckets[bucket];
        m_buckets[bucket] = node;
        ++m_size;
        return {iterator{node, this, bucket}, true};
    }

    void Rehash(size_type count)
    {
        Node** buckets{NewBuckets(count)};
        for (size_type old{0}; old < m_bucket_count; ++old) {
            PrefetchChainAhead(old);
            for (Node* node{m_buckets[old]}; node;) {
                Node* next{node->next};
                const size_type bucket{m_hash(node->value.first) & (count - 1)};
                node->next = buckets[bucket];
                buckets[bucket] = node;
                node = next;
            }
        }
        if (m_buckets) FreeBuckets(m_buckets, m_bucket_count);
        m_buckets = buckets;
        m_bucket_count = count;
    }

    Node** NewBuckets(size_type count)
    {
        BucketAlloc alloc{m_node_alloc};
        Node** buckets{BucketTraits::allocate(alloc, count)};
        std::uninitialized_fill_n(buckets, count, nullptr);
        return buckets;
    }
    void FreeBuckets(Node** buckets, size_type count) noexcept
    {
        BucketAlloc alloc{m_node_alloc};
        BucketTraits::deallocate(alloc, buckets, count);
    }

    void DestroyNode(Node* node) noexcept
    {
        NodeTraits::destroy(m_node_alloc, node);
        NodeTraits::deallocate(m_node_alloc, node, 1);
    }
};

#endif // VELTRIX_UTIL_HASHMAP_H
