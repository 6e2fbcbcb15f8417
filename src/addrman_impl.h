// The implementation behind AddrMan; see addrman.h. Members ending in an
// underscore, and the helpers they call, run with m_mutex held.
#ifndef VELTRIX_ADDRMAN_IMPL_H
#define VELTRIX_ADDRMAN_IMPL_H

#include <addrman.h>
#include <random.h>
#include <sync.h>
#include <uint256.h>

#include <cstdint>
#include <set>
#include <unordered_map>

// Declares the storage and locking layer of the address book. Entries live in one map by numeric
// id; the address index, the random-order list, both bucket tables and the collision set hold only
// those ids, so a change to one structure must be matched in the others and in the counters under
// the same hold of the lock. From Size to FindAddressEntry, each public operation pairs with an
// underscored private one. An entry computes its own bucket and slot from a key passed in, so it
// needs no link back to the book.
inline constexpr int32_t ADDRMAN_TRIED_BUCKET_COUNT_LOG2{8};
inline constexpr int ADDRMAN_TRIED_BUCKET_COUNT{1 << ADDRMAN_TRIED_BUCKET_COUNT_LOG2};
inline constexpr int32_t ADDRMAN_NEW_BUCKET_COUNT_LOG2{10};
inline constexpr int ADDRMAN_NEW_BUCKET_COUNT{1 << ADDRMAN_NEW_BUCKET_COUNT_LOG2};
inline constexpr int32_t ADDRMAN_BUCKET_SIZE_LOG2{6};
inline constexpr int ADDRMAN_BUCKET_SIZE{1 << ADDRMAN_BUCKET_SIZE_LOG2};
// One address group reaches at most 8 x 64 = 512 of the 16384 tried slots, 1/32 of the table.
inline constexpr uint32_t ADDRMAN_TRIED_BUCKETS_PER_GROUP{8};
// One source group reaches at most 64 x 64 = 4096 of the 65536 new slots, 1/16 of the table.
inline constexpr uint32_t ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP{64};
inline constexpr int32_t ADDRMAN_NEW_BUCKETS_PER_ADDRESS{8};
inline constexpr size_t ADDRMAN_MAX_TRIED_COLLISIONS{10};
inline constexpr std::chrono::seconds ADDRMAN_MAX_ADDRESS_AGE{30 * 24h};
inline constexpr int32_t ADDRMAN_MAX_ATTEMPTS_NEVER_OK{3};
inline constexpr int32_t ADDRMAN_MAX_RECENT_FAILURES{10};
inline constexpr std::chrono::seconds ADDRMAN_FAILURE_AGE{7 * 24h};
inline constexpr std::chrono::seconds ADDRMAN_REPLACEMENT_WINDOW{4h};
inline constexpr std::chrono::seconds ADDRMAN_TEST_WINDOW{40min};

using nid_type = int64_t;

// One entry of the book: the address with its history and table state.
class AddrInfo : public CAddress
{
public:
    NodeSeconds nLastTry{0s};
    NodeSeconds nLastCountAttempt{0s};
    CNetAddr source;
    NodeSeconds nLastSuccess{0s};
    int nAttempts{0};
    // Not serialized, like fInTried and nRandomPos, so loading has to rebuild all three along with
    // the tables.
    int nRefCount{0};
    bool fInTried{false};
    // Index of this entry's id in vRandom; -1 is no valid index. Mutable because SwapRandom is
    // const.
    mutable int nRandomPos{-1};

    // The field order is the stored format: reordering or adding one makes existing data
    // unreadable.
    SERIALIZE_METHODS(AddrInfo, obj)
    {
        READWRITE(AsBase<CAddress>(obj), obj.source, Using<ChronoFormatter<int64_t>>(obj.nLastSuccess), obj.nAttempts);
    }

    AddrInfo(const CAddress& addrIn, const CNetAddr& addrSource) : CAddress(addrIn), source(addrSource) {}
    AddrInfo() : CAddress(), source() {}

    int GetTriedBucket(const uint256& nKey, const NetGroupManager& netgroupman) const;
    int GetNewBucket(const uint256& nKey, const CNetAddr& src, const NetGroupManager& netgroupman) const;
    // Uses the stored source; the same address heard from another source can hash to a different
    // bucket, which needs the overload above.
    int GetNewBucket(const uint256& nKey, const NetGroupManager& netgroupman) const
    {
        return GetNewBucket(nKey, source, netgroupman);
    }
    // The bucket is an input to the slot, so it has to be computed first.
    int GetBucketPosition(const uint256& nKey, bool fNew, int bucket) const;
    // The default reads the clock on each call; pass one value when judging many entries against
    // the same instant.
    bool IsTerrible(NodeSeconds now = NodeSecondsNow()) const;
    double GetChance(NodeSeconds now = NodeSecondsNow()) const;
};

class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrManImpl();

    // The body is not in this header, so each stream type needs an instantiation where the body is
    // defined.
    template <typename Stream>
    void Serialize(Stream& s_) const;
    template <typename Stream>
    void Unserialize(Stream& s_);

    size_t Size(std::optional<Network> net, std::optional<bool> in_new) const;
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty);
    bool Good(const CService& addr, NodeSeconds time);
    void Attempt(const CService& addr, bool fCountFailure, NodeSeconds time);
    void ResolveCollisions();
    std::pair<CAddress, NodeSeconds> SelectTriedCollision();
    std::pair<CAddress, NodeSeconds> Select(bool new_only, const std::unordered_set<Network>& networks) const;
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered) const;
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries(bool from_tried) const;
    void Connected(const CService& addr, NodeSeconds time);
    void SetServices(const CService& addr, ServiceFlags nServices);
    std::optional<AddressPosition> FindAddressEntry(const CAddress& addr);

    friend class AddrManTestAccess;

private:
    mutable Mutex cs;
    mutable FastRandomContext rng;
    // Placement depends on this key: replacing it while the tables are filled would leave ids in
    // slots their hashes no longer lead to.
    uint256 nKey;
    nid_type nNextId{0};
    // References to entries survive a rehash but not the erasure of their own entry.
    std::unordered_map<nid_type, AddrInfo> mapInfo;
    std::unordered_map<CService, nid_type, CServiceHash> mapAddr;
    mutable std::vector<nid_type> vRandom;
    int nTried{0};
    nid_type vvTried[ADDRMAN_TRIED_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE];
    int nNew{0};
    // 65536 ids of 8 bytes make 512 KiB inside the object itself, so it belongs on the heap, not
    // on a stack.
    nid_type vvNew[ADDRMAN_NEW_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE];
    // Starts one second after the zero of nLastCountAttempt, so an entry with no counted attempt
    // compares as earlier.
    NodeSeconds nLastGood{1s};
    std::set<nid_type> setTriedCollisions;
    const int32_t nConsistencyCheckRatio;
    // Held by reference: the group manager must outlive the book.
    const NetGroupManager& netgroupman;

    struct NetworkCounts {
        size_t nNew{0};
        size_t nTried{0};
    };
    // Indexing with [] inserts a zeroed pair for an unseen network; const members have to use a
    // lookup instead.
    std::unordered_map<Network, NetworkCounts> mapNetworkCounts;

    AddrInfo* Find(const CService& addr, nid_type* pnId = nullptr);
    AddrInfo* Create(const CAddress& addr, const CNetAddr& addrSource, nid_type* pnId = nullptr);
    void SwapRandom(unsigned int nRandomPos1, unsigned int nRandomPos2) const;
    void Delete(nid_type nId);
    void ClearNew(int nUBucket, int nUBucketPos);
    // Takes the id beside the entry because an entry does not store its own id.
    void MakeTried(AddrInfo& info, nid_type nId);
    bool AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty);
    bool Good_(const CService& addr, bool test_before_evict, NodeSeconds time);
    bool Add_(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty);
    void Attempt_(const CService& addr, bool fCountFailure, NodeSeconds time);
    std::pair<CAddress, NodeSeconds> Select_(bool new_only, const std::unordered_set<Network>& networks) const;
    nid_type GetEntry(bool use_tried, size_t bucket, size_t position) const;
    std::vector<CAddress> GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered) const;
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries_(bool from_tried) const;
    void Connected_(const CService& addr, NodeSeconds time);
    void SetServices_(const CService& addr, ServiceFlags nServices);
    void ResolveCollisions_();
    std::pair<CAddress, NodeSeconds> SelectTriedCollision_();
    std::optional<AddressPosition> FindAddressEntry_(const CAddress& addr);
    size_t Size_(std::optional<Network> net, std::optional<bool> in_new) const;

    // Sampled by the check ratio; a failure stops the process.
    void Check() const;
    // 0 when consistent, else a negative code naming the broken invariant.
    int CheckAddrman() const;

public:
    // For tests: the bucketing key.
    const uint256& GetKey() const { return nKey; }
};

#endif // VELTRIX_ADDRMAN_IMPL_H
