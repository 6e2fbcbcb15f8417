/*
 * Keeps a bounded store of peer addresses in two hashed tables: new, for addresses merely heard
 * of, and tried, for addresses reported good. AddrManImpl gives each address an id; mapInfo,
 * mapAddr, vRandom, the bucket arrays and the counters all refer to that id and must change
 * together under cs. Add fills new, Good moves an entry to tried or records a collision, and
 * ResolveCollisions later settles it, ideally after the caller has probed the address from
 * SelectTriedCollision. Select and GetAddr draw from the result, and AddrMan forwards each call to
 * the implementation.
 */
#include <addrman.h>
#include <addrman_impl.h>

#include <addrdb.h>

#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <netaddress.h>
#include <protocol.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {
// What the new table's bucket count field is XORed with from format 1 on.
constexpr int32_t ADDRMAN_NEW_BUCKETS_XOR{1 << 30};

// A mapped number of 0 yields an empty string, so log calls can append the result unconditionally.
// A value of 64500 yields " mapped to AS64500", with the leading space included.
std::string MappedAsText(const NetGroupManager& netgroupman, const CNetAddr& addr)
{
    const uint32_t mapped_as = netgroupman.GetMappedAS(addr);
    return mapped_as ? tinyformat::format(" mapped to AS%i", mapped_as) : std::string{};
}
} // namespace

// Two hashes limit how far one network group can spread. hash1 covers the full address key but is
// cut to ADDRMAN_TRIED_BUCKETS_PER_GROUP values, and hash2 sees only the group and that small
// number. Thousands of addresses from one group therefore still reach at most that many tried
// buckets. The result depends only on nKey, the address and the group mapping, which lets
// CheckAddrman recompute it later.
int AddrInfo::GetTriedBucket(const uint256& nKey, const NetGroupManager& netgroupman) const
{
    const uint64_t hash1 = (HashWriter{} << nKey << GetKey()).GetCheapHash();
    const uint64_t hash2 =
        (HashWriter{} << nKey << netgroupman.GetGroup(*this) << (hash1 % ADDRMAN_TRIED_BUCKETS_PER_GROUP)).GetCheapHash();
    return hash2 % ADDRMAN_TRIED_BUCKET_COUNT;
}

// Here the limit is per announcing group: one source group reaches at most
// ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP buckets. hash1 uses the address's group rather than its
// full key, so two addresses of the same group announced from the same source group land in the
// same bucket. Another source group may give another bucket, which is how one entry comes to hold
// several references.
int AddrInfo::GetNewBucket(const uint256& nKey, const CNetAddr& src, const NetGroupManager& netgroupman) const
{
    const std::vector<unsigned char> vchSourceGroupKey = netgroupman.GetGroup(src);
    const uint64_t hash1 = (HashWriter{} << nKey << netgroupman.GetGroup(*this) << vchSourceGroupKey).GetCheapHash();
    const uint64_t hash2 =
        (HashWriter{} << nKey << vchSourceGroupKey << (hash1 % ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP)).GetCheapHash();
    return hash2 % ADDRMAN_NEW_BUCKET_COUNT;
}

// An address has exactly one possible slot in a given bucket; there is no probing for a free one,
// so callers must decide what to do with an occupant. The bucket number is part of the hash, so
// the position has to be recomputed for each bucket. The 'N' or 'K' byte keeps positions in the
// two tables unrelated.
int AddrInfo::GetBucketPosition(const uint256& nKey, bool fNew, int bucket) const
{
    const uint64_t hash1 =
        (HashWriter{} << nKey << (fNew ? uint8_t{'N'} : uint8_t{'K'}) << int32_t(bucket) << GetKey()).GetCheapHash();
    return hash1 % ADDRMAN_BUCKET_SIZE;
}

// Decides whether an entry may be overwritten by AddSingle or left out by GetAddr_. The order
// matters: a try within the last minute shields the entry from every later rule, even one whose
// nTime lies in the future.
bool AddrInfo::IsTerrible(NodeSeconds now) const
{
    if (now - nLastTry <= 1min) return false;                              // never remove things tried in the last minute
    if (nTime > now + 10min) return true;                                  // came in a flying DeLorean
    if (now - nTime > ADDRMAN_MAX_ADDRESS_AGE) return true;                // not seen in recent history
    // A zero nLastSuccess means no success was ever recorded, so the attempt count alone decides.
    // Entries that once worked fall under the next rule, which also wants the last success to be
    // long ago.
    if (nLastSuccess == NodeSeconds{0s} && nAttempts >= ADDRMAN_MAX_ATTEMPTS_NEVER_OK) return true;
    if (now - nLastSuccess > ADDRMAN_FAILURE_AGE && nAttempts >= ADDRMAN_MAX_RECENT_FAILURES) return true;
    return false;
}

// Returns a relative weight for Select_, not a probability that a connection works. Two failed
// attempts give 0.66 * 0.66 = 0.4356, and a try within the last ten minutes lowers that to
// 0.004356. The cap of 8 attempts keeps the weight above zero, so Select_ can still pick an entry
// that fails again and again.
double AddrInfo::GetChance(NodeSeconds now) const
{
    double fChance = 1.0;
    // Deprioritize very recent attempts away.
    if (now - nLastTry < 10min) fChance *= 0.01;
    // Deprioritize 66% after each failed attempt, at most 1/28 after 8.
    fChance *= std::pow(0.66, std::min(nAttempts, 8));
    return fChance;
}

AddrManImpl::AddrManImpl(const NetGroupManager& netgroupman_in, bool deterministic, int32_t consistency_check_ratio)
    : rng{deterministic}, nConsistencyCheckRatio{consistency_check_ratio}, netgroupman{netgroupman_in}
{
    // Empty slots are marked with -1 because 0 is a valid id: Unserialize numbers its entries from
    // 0.
    for (auto& bucket : vvNew) std::fill(std::begin(bucket), std::end(bucket), -1);
    for (auto& bucket : vvTried) std::fill(std::begin(bucket), std::end(bucket), -1);
    if (deterministic) {
        // A fixed key makes bucket and position repeatable from run to run for the same addresses
        // and group mapping.
        nKey = *uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001");
    } else {
        nKey = rng.Rand256();
    }
}

AddrManImpl::~AddrManImpl() { nKey = uint256{}; }

// Writes format, compat byte, key, counts, bucket count, new entries, tried entries, the contents
// of each new bucket and the map hash, in that order; Unserialize must read them in the same
// order. Tried slots are not written, because key and address are enough to recompute them. New
// buckets are written, because they also depend on who announced the address.
template <typename Stream>
void AddrManImpl::Serialize(Stream& s_) const
{
    LOCK(cs);
    // Always the newest format, with BIP155 addresses.
    ParameterStream s{s_, CAddress::V2_DISK};

    static constexpr uint8_t FORMAT_V4{4};
    static constexpr uint8_t INCOMPATIBILITY_BASE{32};
    s << FORMAT_V4;
    // The compat byte tells a reader the lowest format it must understand. Here it is 32 + 4 = 36,
    // so a reader that knows only format 3 computes 36 - 32 = 4 and refuses the data.
    s << static_cast<uint8_t>(INCOMPATIBILITY_BASE + FORMAT_V4);
    s << nKey;
    s << nNew;
    s << nTried;

    const int nUBuckets = ADDRMAN_NEW_BUCKET_COUNT ^ ADDRMAN_NEW_BUCKETS_XOR;
    s << nUBuckets;
    // Runtime ids can have gaps after deletions, so new entries are renumbered 0, 1, 2 in the
    // order they are written, and the bucket lists use those numbers. If iteration meets ids 7
    // (new), 12 (tried) and 3 (new), then 7 becomes 0 and 3 becomes 1. Id 12 gets a number too,
    // but it is not looked up, as vvNew holds no tried ids.
    std::unordered_map<nid_type, int> mapUnkIds;
    mapUnkIds.reserve(mapInfo.size());
    int nIds = 0;
    for (const auto& [id, info] : mapInfo) {
        mapUnkIds[id] = nIds;
        if (info.nRefCount) {
            // nNew has already been written as the number of entries to follow. One entry too many
            // would shift everything a reader takes after it, so this stops before writing it.
            Assert(nIds != nNew); // nIds != nNew
            s << info;
            nIds++;
        }
    }
    nIds = 0;
    for (const auto& [id, info] : mapInfo) {
        if (info.fInTried) {
            Assert(nIds != nTried); // nIds != nTried
            s << info;
            nIds++;
        }
    }
    for (int bucket = 0; bucket < ADDRMAN_NEW_BUCKET_COUNT; bucket++) {
        int nSize = 0;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            if (vvNew[bucket][i] != -1) nSize++;
        }
        // The count tells the reader how many indices follow for this bucket; an empty bucket
        // still writes 0. Positions are left out, since GetBucketPosition derives them from the
        // key, the bucket and the address.
        s << nSize;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            if (vvNew[bucket][i] != -1) {
                const int nIndex = mapUnkIds[vvNew[bucket][i]];
                s << nIndex;
            }
        }
    }
    s << netgroupman.MapVersionHash();
}

// Fills an empty instance; the Assert rejects one that already holds entries. Errors are thrown,
// some of them after the maps and tables are partly filled, so an instance whose load has thrown
// must be discarded rather than used or loaded again.
template <typename Stream>
void AddrManImpl::Unserialize(Stream& s_)
{
    LOCK(cs);
    Assert(vRandom.empty());

    uint8_t format;
    s_ >> format;
    static constexpr uint8_t FORMAT_V4{4};
    // The address encoding depends on the format byte, so that byte is read from the raw stream
    // first and the wrapped stream is used from there on.
    const auto& ser_params = format >= 3 ? CAddress::V2_DISK : CAddress::V1_DISK;
    ParameterStream s{s_, ser_params};

    uint8_t compat;
    s >> compat;
    static constexpr uint8_t INCOMPATIBILITY_BASE{32};
    if (compat < INCOMPATIBILITY_BASE) {
        throw std::ios_base::failure(tinyformat::format(
            "Corrupted addrman database: The compat value (%u) is lower than the expected minimum value %u.", compat,
            INCOMPATIBILITY_BASE));
    }
    // The check above keeps this subtraction from going below zero. What counts is the lowest
    // compatible format, not the format itself: format 6 with compat 36 gives 4 and is accepted,
    // while compat 37 gives 5 and is refused.
    const uint8_t lowest_compatible = compat - INCOMPATIBILITY_BASE;
    if (lowest_compatible > FORMAT_V4) {
        throw InvalidAddrManVersionError(tinyformat::format(
            "Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the maximum supported by this version of %s is %u.",
            format, lowest_compatible, "Veltrix", FORMAT_V4));
    }

    s >> nKey;
    s >> nNew;
    s >> nTried;
    int nUBuckets = 0;
    s >> nUBuckets;
    // XORing with the same constant a second time restores the plain bucket count. Format 0 stored
    // the count without it.
    if (format >= 1) nUBuckets ^= ADDRMAN_NEW_BUCKETS_XOR;

    // Both counts are checked against the table capacity before they size the reservations and
    // drive the read loops below. Being signed, they need the test for negative values as well.
    if (nNew > ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE || nNew < 0) {
        throw std::ios_base::failure(tinyformat::format("Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]",
                                                        nNew, ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE));
    }
    if (nTried > ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE || nTried < 0) {
        throw std::ios_base::failure(tinyformat::format("Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]",
                                                        nTried, ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE));
    }

    mapInfo.reserve(nNew + nTried);
    mapAddr.reserve(nNew + nTried);
    vRandom.reserve(nNew + nTried);
    for (int n = 0; n < nNew; n++) {
        // New entries get ids 0 to nNew - 1 in stream order, the same numbers that the stored
        // bucket lists use. They hold no slot yet, so nRefCount is settled only once the bucket
        // lists are applied.
        AddrInfo& info = mapInfo.try_emplace(n).first->second;
        s >> info;
        mapAddr[info] = n;
        info.nRandomPos = vRandom.size();
        vRandom.push_back(n);
        mapNetworkCounts[info.GetNetwork()].nNew++;
    }
    // Tried ids follow directly after the new ones. With nNew = 3 the new entries are 0 to 2 and
    // the first tried entry kept is 3.
    nNextId = nNew;

    int nLost = 0;
    for (int n = 0; n < nTried; n++) {
        AddrInfo info;
        s >> info;
        const int nKBucket = info.GetTriedBucket(nKey, netgroupman);
        const int nKBucketPos = info.GetBucketPosition(nKey, false, nKBucket);
        // The slot is recomputed from the key and the current group mapping. If two stored entries
        // now map to the same slot, the first one read keeps it. A rejected entry uses up no id
        // and touches none of the maps, so lowering nTried by nLost afterwards is all the
        // correction needed.
        if (info.IsValid() && vvTried[nKBucket][nKBucketPos] == -1) {
            info.nRandomPos = vRandom.size();
            info.fInTried = true;
            vRandom.push_back(nNextId);
            mapInfo[nNextId] = info;
            mapAddr[info] = nNextId;
            vvTried[nKBucket][nKBucketPos] = nNextId;
            nNextId++;
            mapNetworkCounts[info.GetNetwork()].nTried++;
        } else {
            nLost++;
        }
    }
    nTried -= nLost;

    // Slots as stored; restored only when the bucketing is unchanged.
    std::vector<std::pair<int, nid_type>> bucket_entries;
    for (int bucket = 0; bucket < nUBuckets; ++bucket) {
        int num_entries{0};
        s >> num_entries;
        for (int n = 0; n < num_entries; ++n) {
            int entry_index{0};
            s >> entry_index;
            // Each index has to be read even if it is then dropped, or the following reads would
            // be out of step. The upper bound is nNew as stored; entries are deleted, and nNew
            // lowered, only after these indices have been applied.
            if (entry_index >= 0 && entry_index < nNew) bucket_entries.emplace_back(bucket, entry_index);
        }
    }

    // Despite the names, supplied_asmap_version is the hash read from the stream and
    // serialized_asmap_version is the one for the mapping in use now. Formats below 2 carry no
    // hash, so nothing is read for them.
    uint256 supplied_asmap_version;
    if (format >= 2) s >> supplied_asmap_version;
    const uint256 serialized_asmap_version = netgroupman.MapVersionHash();
    // Stored bucket numbers mean something only if both the bucket count and the group mapping are
    // the same as when they were written. Otherwise each entry is placed afresh below.
    const bool restore_bucketing{nUBuckets == ADDRMAN_NEW_BUCKET_COUNT &&
                                 serialized_asmap_version == supplied_asmap_version};
    if (!restore_bucketing) {
        LogDebug(VeltrixLog::ADDRMAN, "Bucketing method was updated, re-bucketing addrman entries from disk\n");
    }

    for (auto bucket_entry : bucket_entries) {
        int bucket{bucket_entry.first};
        const nid_type entry_index{bucket_entry.second};
        AddrInfo& info = mapInfo[entry_index];
        if (!info.IsValid()) continue;
        // Caps the slots per address even if the stored lists name an entry more often, which
        // CheckAddrman would reject with -3.
        if (info.nRefCount >= ADDRMAN_NEW_BUCKETS_PER_ADDRESS) continue;

        int bucket_position = info.GetBucketPosition(nKey, true, bucket);
        // restore_bucketing must be tested first: it implies that nUBuckets equals the table size,
        // so the stored bucket is a valid index. Without it the number could lie beyond vvNew.
        if (restore_bucketing && vvNew[bucket][bucket_position] == -1) {
            vvNew[bucket][bucket_position] = entry_index;
            ++info.nRefCount;
        } else {
            // Falls back to the entry's primary bucket. If that slot is taken as well, this
            // reference is dropped. An entry listed in three buckets may thus end up with fewer
            // references, or with none.
            bucket = info.GetNewBucket(nKey, netgroupman);
            bucket_position = info.GetBucketPosition(nKey, true, bucket);
            if (vvNew[bucket][bucket_position] == -1) {
                vvNew[bucket][bucket_position] = entry_index;
                ++info.nRefCount;
            }
        }
    }

    // Entries without a slot are lost.
    int nLostUnk = 0;
    for (auto it = mapInfo.cbegin(); it != mapInfo.cend();) {
        if (it->second.fInTried == false && it->second.nRefCount == 0) {
            // Delete erases the element from mapInfo, so the iterator has to move on before the
            // call. Delete also lowers nNew and the network counter, keeping both in step with
            // what is left.
            const auto itCopy = it++;
            Delete(itCopy->first);
            ++nLostUnk;
        } else {
            ++it;
        }
    }
    if (nLost + nLostUnk > 0) {
        LogDebug(VeltrixLog::ADDRMAN, "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n",
                 nLostUnk, nLost);
    }

    // This check runs on every load, whatever nConsistencyCheckRatio says, because the data came
    // from outside the process. A failure is thrown as an error instead of stopping the program as
    // Check does.
    const int check_code{CheckAddrman()};
    if (check_code != 0) {
        throw std::ios_base::failure(tinyformat::format("Corrupt data. Consistency check failed with code %s", check_code));
    }
}

// Looks up the id by address, then the entry by id. Returns nullptr for an unknown address and
// leaves *pnId unset in that case, so callers must test the pointer before using the id. The
// pointer refers into mapInfo and is valid only until that entry is deleted.
AddrInfo* AddrManImpl::Find(const CService& addr, nid_type* pnId)
{
    const auto it = mapAddr.find(addr);
    if (it == mapAddr.end()) return nullptr;
    if (pnId) *pnId = (*it).second;
    const auto it2 = mapInfo.find((*it).second);
    if (it2 != mapInfo.end()) return &(*it2).second;
    return nullptr;
}

// Registers an address in the maps and counters but gives it no slot. The caller must have checked
// with Find that the address is unknown, and must then either put it in a new bucket or Delete it;
// an entry left with nRefCount 0 fails CheckAddrman with -4.
AddrInfo* AddrManImpl::Create(const CAddress& addr, const CNetAddr& addrSource, nid_type* pnId)
{
    const nid_type nId = nNextId++;
    AddrInfo& info = mapInfo.try_emplace(nId, addr, addrSource).first->second;
    mapAddr.emplace(addr, nId);
    info.nRandomPos = vRandom.size();
    vRandom.push_back(nId);
    nNew++;
    mapNetworkCounts[addr.GetNetwork()].nNew++;
    if (pnId) *pnId = nId;
    return &info;
}

// Swaps two ids in vRandom and updates both nRandomPos values, so that vRandom[info.nRandomPos]
// stays the entry's own id. It can run from const methods such as GetAddr_ because only the random
// order changes, not the set of entries.
void AddrManImpl::SwapRandom(unsigned int nRndPos1, unsigned int nRndPos2) const
{
    if (nRndPos1 == nRndPos2) return;
    Assert(nRndPos1 < vRandom.size() && nRndPos2 < vRandom.size());

    const nid_type nId1 = vRandom[nRndPos1];
    const nid_type nId2 = vRandom[nRndPos2];
    const auto it_1{mapInfo.find(nId1)};
    const auto it_2{mapInfo.find(nId2)};
    Assert(it_1 != mapInfo.end());
    Assert(it_2 != mapInfo.end());
    it_1->second.nRandomPos = nRndPos2;
    it_2->second.nRandomPos = nRndPos1;
    vRandom[nRndPos1] = nId2;
    vRandom[nRndPos2] = nId1;
}

// Removes an entry that no slot refers to any more. A tried entry has to be moved back to new
// first, as the Assert demands.
void AddrManImpl::Delete(nid_type nId)
{
    const auto it = mapInfo.find(nId);
    Assert(it != mapInfo.end()); // mapInfo.contains(nId)
    AddrInfo& info = it->second;
    Assert(!info.fInTried);
    Assert(info.nRefCount == 0);

    // Moving the id to the end of vRandom lets pop_back remove it without shifting the others.
    // With ids [4, 9, 2], deleting 4 first gives [2, 9, 4] and then [2, 9].
    SwapRandom(info.nRandomPos, vRandom.size() - 1);
    mapNetworkCounts[info.GetNetwork()].nNew--;
    vRandom.pop_back();
    // info lives inside mapInfo, so it must serve as the key for mapAddr before mapInfo drops it.
    mapAddr.erase(info);
    mapInfo.erase(it);
    nNew--;
}

// Empties one new slot; a free slot is left as it is. The occupant loses one reference and is
// deleted only if that was its last, so an entry with nRefCount 3 survives with 2. After the call,
// references to the removed entry may be dangling.
void AddrManImpl::ClearNew(int nUBucket, int nUBucketPos)
{
    if (vvNew[nUBucket][nUBucketPos] != -1) {
        const nid_type nIdDelete = vvNew[nUBucket][nUBucketPos];
        AddrInfo& infoDelete = mapInfo[nIdDelete];
        Assert(infoDelete.nRefCount > 0);
        infoDelete.nRefCount--;
        vvNew[nUBucket][nUBucketPos] = -1;
        LogDebug(VeltrixLog::ADDRMAN, "Removed %s from new[%i][%i]\n", infoDelete.ToStringAddrPort(), nUBucket, nUBucketPos);
        if (infoDelete.nRefCount == 0) Delete(nIdDelete);
    }
}

// Moves an entry from new to tried, evicting the occupant of its tried slot if there is one. The
// caller must pass an entry that is in new with at least one reference. The new slots are cleared
// first, so the ClearNew call made for the evicted entry cannot hit the entry being moved.
void AddrManImpl::MakeTried(AddrInfo& info, nid_type nId)
{
    // Out of every new bucket, starting at the primary one.
    const int start_bucket{info.GetNewBucket(nKey, netgroupman)};
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT; ++n) {
        const int bucket{(start_bucket + n) % ADDRMAN_NEW_BUCKET_COUNT};
        const int pos{info.GetBucketPosition(nKey, true, bucket)};
        // The entry does not record which buckets hold it, so each bucket is tested at the one
        // position it could have there. Counting nRefCount down lets the loop stop at the last
        // reference instead of hashing for all buckets.
        if (vvNew[bucket][pos] == nId) {
            vvNew[bucket][pos] = -1;
            info.nRefCount--;
            if (info.nRefCount == 0) break;
        }
    }
    nNew--;
    mapNetworkCounts[info.GetNetwork()].nNew--;
    Assert(info.nRefCount == 0);

    const int nKBucket = info.GetTriedBucket(nKey, netgroupman);
    const int nKBucketPos = info.GetBucketPosition(nKey, false, nKBucket);

    // Evict an occupant of the tried slot back to the new table.
    if (vvTried[nKBucket][nKBucketPos] != -1) {
        const nid_type nIdEvict = vvTried[nKBucket][nKBucketPos];
        Assert(mapInfo.contains(nIdEvict));
        AddrInfo& infoOld = mapInfo[nIdEvict];

        // The evicted entry must be out of tried, with the counters lowered, before it gets its
        // new slot; a tried entry may not have new references. It is not lost, but it starts over
        // with a single reference.
        infoOld.fInTried = false;
        vvTried[nKBucket][nKBucketPos] = -1;
        nTried--;
        mapNetworkCounts[infoOld.GetNetwork()].nTried--;

        const int nUBucket = infoOld.GetNewBucket(nKey, netgroupman);
        const int nUBucketPos = infoOld.GetBucketPosition(nKey, true, nUBucket);
        // The evicted entry takes this slot whatever the occupant's quality. That occupant may be
        // deleted here, while info and infoOld are still in use, so mapInfo must keep references
        // to other elements valid across an erase.
        ClearNew(nUBucket, nUBucketPos);
        Assert(vvNew[nUBucket][nUBucketPos] == -1);

        infoOld.nRefCount = 1;
        vvNew[nUBucket][nUBucketPos] = nIdEvict;
        nNew++;
        mapNetworkCounts[infoOld.GetNetwork()].nNew++;
        LogDebug(VeltrixLog::ADDRMAN, "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n",
                 infoOld.ToStringAddrPort(), nKBucket, nKBucketPos, nUBucket, nUBucketPos);
    }
    Assert(vvTried[nKBucket][nKBucketPos] == -1);

    vvTried[nKBucket][nKBucketPos] = nId;
    nTried++;
    info.fInTried = true;
    mapNetworkCounts[info.GetNetwork()].nTried++;
}

// Adds one announced address, or refreshes a known one, and returns true only if a new slot was
// filled. A known entry can have its time and services updated even when the result is false.
bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    if (!addr.IsRoutable()) return false;

    nid_type nId;
    AddrInfo* pinfo = Find(addr, &nId);

    // A peer announcing itself is not penalised.
    if (static_cast<const CNetAddr&>(addr) == source) time_penalty = 0s;

    if (pinfo) {
        const bool currently_online{NodeClock::now() - addr.nTime < 24h};
        const auto update_interval{currently_online ? 1h : 24h};
        // Refreshes the stored time only if the announcement is clearly newer. Say the address was
        // seen 30 minutes ago and the stored time is 120 minutes old. With no penalty the limit is
        // 90 minutes ago, so the entry is updated. With a penalty of one hour the limit is 150
        // minutes ago, and it stays as it is.
        if (pinfo->nTime < addr.nTime - update_interval - time_penalty) {
            pinfo->nTime = std::max(NodeSeconds{0s}, addr.nTime - time_penalty);
        }
        pinfo->nServices = ServiceFlags(pinfo->nServices | addr.nServices);

        if (addr.nTime <= pinfo->nTime) return false;
        if (pinfo->fInTried) return false;
        if (pinfo->nRefCount == ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return false;
        if (pinfo->nRefCount > 0) {
            // Each further reference is half as likely as the last.
            const int nFactor{1 << pinfo->nRefCount};
            // With three references nFactor is 1 << 3 = 8, so only one announcement in eight gets
            // past this point. Repeating an address therefore does little to spread it over more
            // buckets.
            if (rng.RandRange(nFactor) != 0) return false;
        }
    } else {
        pinfo = Create(addr, source, &nId);
        // The penalty ages the claimed time, and the maximum keeps an early timestamp from falling
        // below zero, which CheckAddrman does not accept for the other times either.
        pinfo->nTime = std::max(NodeSeconds{0s}, pinfo->nTime - time_penalty);
    }

    const int nUBucket = pinfo->GetNewBucket(nKey, source, netgroupman);
    const int nUBucketPos = pinfo->GetBucketPosition(nKey, true, nUBucket);
    bool fInsert = vvNew[nUBucket][nUBucketPos] == -1;
    // If the slot already holds this very id, nothing changes and fInsert is still false. Clearing
    // the slot in that case would drop a reference only to add it again.
    if (vvNew[nUBucket][nUBucketPos] != nId) {
        if (!fInsert) {
            const AddrInfo& infoExisting = mapInfo.find(vvNew[nUBucket][nUBucketPos])->second;
            // An occupant gives way if it is terrible, or if it has other slots while the newcomer
            // has none. In the second case nobody is lost, since the occupant lives on in its
            // remaining buckets.
            if (infoExisting.IsTerrible() || (infoExisting.nRefCount > 1 && pinfo->nRefCount == 0)) {
                fInsert = true;
            }
        }
        if (fInsert) {
            ClearNew(nUBucket, nUBucketPos);
            pinfo->nRefCount++;
            vvNew[nUBucket][nUBucketPos] = nId;
            LogDebug(VeltrixLog::ADDRMAN, "Added %s%s to new[%i][%i]\n", addr.ToStringAddrPort(),
                     MappedAsText(netgroupman, addr), nUBucket, nUBucketPos);
        } else {
            // An entry just made by Create that found no slot is removed again, so that new
            // entries always have at least one reference. A known entry with other slots stays.
            if (pinfo->nRefCount == 0) Delete(nId);
        }
    }
    return fInsert;
}

// Records a success and tries to move the entry to tried; true means that it moved. The times and
// the attempt count are updated even when it stays where it is. nTime is left alone here, as only
// AddSingle and Connected_ refresh it.
bool AddrManImpl::Good_(const CService& addr, bool test_before_evict, NodeSeconds time)
{
    nid_type nId;
    // Set even if the address turns out to be unknown. Attempt_ compares against this value, so
    // each call opens a new round in which every entry can have one more failure counted.
    nLastGood = time;

    AddrInfo* pinfo = Find(addr, &nId);
    if (!pinfo) return false;
    AddrInfo& info = *pinfo;

    info.nLastSuccess = time;
    info.nLastTry = time;
    info.nAttempts = 0;

    if (info.fInTried) return false;
    if (info.nRefCount <= 0) return false;

    const int tried_bucket{info.GetTriedBucket(nKey, netgroupman)};
    const int tried_bucket_pos{info.GetBucketPosition(nKey, false, tried_bucket)};

    if (test_before_evict && (vvTried[tried_bucket][tried_bucket_pos] != -1)) {
        // With the set full, the candidate is not remembered and simply stays in new until a later
        // Good call. The set holds each id once, so repeated successes do not fill it up.
        if (setTriedCollisions.size() < ADDRMAN_MAX_TRIED_COLLISIONS) setTriedCollisions.insert(nId);
        const auto colliding_entry{mapInfo.find(vvTried[tried_bucket][tried_bucket_pos])};
        LogDebug(VeltrixLog::ADDRMAN, "Collision with %s while attempting to move %s to tried table. Collisions=%d\n",
                 colliding_entry != mapInfo.end() ? colliding_entry->second.ToStringAddrPort() : "",
                 addr.ToStringAddrPort(), setTriedCollisions.size());
        return false;
    }
    MakeTried(info, nId);
    LogDebug(VeltrixLog::ADDRMAN, "Moved %s%s to tried[%i][%i]\n", addr.ToStringAddrPort(), MappedAsText(netgroupman, addr),
             tried_bucket, tried_bucket_pos);
    return true;
}

bool AddrManImpl::Add_(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    int added{0};
    for (const auto& a : vAddr) added += AddSingle(a, source, time_penalty) ? 1 : 0;
    if (added > 0) {
        LogDebug(VeltrixLog::ADDRMAN, "Added %i addresses (of %i) from %s: %i tried, %i new\n", added, vAddr.size(),
                 source.ToStringAddr(), nTried, nNew);
    }
    return added > 0;
}

// Notes an attempt before its outcome is known. nLastTry moves each time, but nAttempts rises only
// if the caller asks for it and there was a Good_ call since this entry's last counted attempt. If
// the local network is down and nothing succeeds, repeated attempts therefore add at most one
// failure per entry.
void AddrManImpl::Attempt_(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    AddrInfo* pinfo = Find(addr);
    if (!pinfo) return;
    AddrInfo& info = *pinfo;
    info.nLastTry = time;
    // At most one counted failure per entry between two Good calls.
    if (fCountFailure && info.nLastCountAttempt < nLastGood) {
        info.nLastCountAttempt = time;
        info.nAttempts++;
    }
}

// Picks a table, then a random bucket and starting position, and accepts the entry found there
// with a probability based on GetChance. An empty networks set means no filter. The result is
// default-constructed if nothing can match.
std::pair<CAddress, NodeSeconds> AddrManImpl::Select_(bool new_only, const std::unordered_set<Network>& networks) const
{
    if (vRandom.empty()) return {};

    size_t new_count = nNew;
    size_t tried_count = nTried;
    if (!networks.empty()) {
        new_count = 0;
        tried_count = 0;
        for (auto& network : networks) {
            const auto it = mapNetworkCounts.find(network);
            if (it == mapNetworkCounts.end()) continue;
            new_count += it->second.nNew;
            tried_count += it->second.nTried;
        }
    }
    if (new_only && new_count == 0) return {};
    // The search loop below ends only by finding an entry, so at least one match must exist before
    // it starts. The counters provide this without a scan of the tables.
    if (new_count + tried_count == 0) return {};

    bool search_tried;
    if (new_only || tried_count == 0) {
        search_tried = false;
    } else if (new_count == 0) {
        search_tried = true;
    } else {
        // With candidates in both tables each is chosen half the time, whatever their sizes. A
        // small tried table is therefore not drowned out by a large new one.
        search_tried = rng.RandBool();
    }
    const int bucket_count{search_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT};

    double chance_factor = 1.0;
    while (true) {
        const int bucket = rng.RandRange(bucket_count);
        const int initial_position = rng.RandRange(ADDRMAN_BUCKET_SIZE);
        int i, position;
        nid_type node_id;
        for (i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            position = (initial_position + i) % ADDRMAN_BUCKET_SIZE;
            node_id = GetEntry(search_tried, bucket, position);
            if (node_id != -1) {
                if (!networks.empty()) {
                    const auto it{mapInfo.find(node_id)};
                    if (Assume(it != mapInfo.end()) && networks.contains(it->second.GetNetwork())) break;
                } else {
                    break;
                }
            }
        }
        // The bucket had no matching entry, so another one is drawn. chance_factor stays as it
        // was, because no candidate was turned down.
        if (i == ADDRMAN_BUCKET_SIZE) continue;

        const auto it_found{mapInfo.find(node_id)};
        Assert(it_found != mapInfo.end());
        const AddrInfo& info{it_found->second};

        // RandBits(30) is below 1 << 30, so a product of 1 or more always accepts. An entry with
        // chance 0.01 that is rejected over and over is certain to pass after 26 rounds, as 1.2 to
        // the power of 26 is about 114. The growing factor thus keeps the loop short even if all
        // candidates are poor.
        if (rng.RandBits(30) < chance_factor * info.GetChance() * (1 << 30)) {
            LogDebug(VeltrixLog::ADDRMAN, "Selected %s from %s\n", info.ToStringAddrPort(), search_tried ? "tried" : "new");
            return {info, info.nLastTry};
        }
        chance_factor *= 1.2;
    }
}

// Out-of-range arguments give -1, the same as an empty slot, so callers cannot tell the two apart.
nid_type AddrManImpl::GetEntry(bool use_tried, size_t bucket, size_t position) const
{
    if (use_tried) {
        if (bucket < ADDRMAN_TRIED_BUCKET_COUNT && position < ADDRMAN_BUCKET_SIZE) return vvTried[bucket][position];
    } else {
        if (bucket < ADDRMAN_NEW_BUCKET_COUNT && position < ADDRMAN_BUCKET_SIZE) return vvNew[bucket][position];
    }
    return -1;
}

// Returns a random sample without duplicates. A limit of 0 means no limit, and otherwise the
// smaller one wins: with 1000 entries, max_pct 23 and max_addresses 100, the limits are 230 and
// 100, so at most 100 are returned.
std::vector<CAddress> AddrManImpl::GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                            bool filtered) const
{
    size_t nNodes = vRandom.size();
    if (max_pct != 0) nNodes = std::min<size_t>(max_pct, 100) * nNodes / 100;
    if (max_addresses != 0) nNodes = std::min(nNodes, max_addresses);

    std::vector<CAddress> addresses;
    const auto now{NodeSecondsNow()};
    for (unsigned int n = 0; n < vRandom.size(); n++) {
        if (addresses.size() >= nNodes) break;
        // One step of a partial shuffle: position n receives a random id from those not yet
        // visited, so no entry comes up twice and the loop can stop early. Entries skipped below
        // do not count towards the limit, and the loop goes on until it has enough or runs out.
        const int nRndPos = rng.RandRange(vRandom.size() - n) + n;
        SwapRandom(n, nRndPos);
        const auto it{mapInfo.find(vRandom[n])};
        Assert(it != mapInfo.end());
        const AddrInfo& ai{it->second};
        if (network != std::nullopt && ai.GetNetClass() != network) continue;
        if (ai.IsTerrible(now) && filtered) continue;
        addresses.push_back(ai);
    }
    LogDebug(VeltrixLog::ADDRMAN, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

// Lists slots rather than addresses: a new entry with three references appears three times, each
// with its own bucket and position. Tried entries report a multiplicity of 1, because their
// nRefCount is 0.
std::vector<std::pair<AddrInfo, AddressPosition>> AddrManImpl::GetEntries_(bool from_tried) const
{
    const int bucket_count = from_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT;
    std::vector<std::pair<AddrInfo, AddressPosition>> infos;
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        for (int position = 0; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const nid_type id = GetEntry(from_tried, bucket, position);
            if (id >= 0) {
                const AddrInfo& info = mapInfo.at(id);
                const AddressPosition location{from_tried, from_tried ? 1 : info.nRefCount, bucket, position};
                infos.emplace_back(info, location);
            }
        }
    }
    return infos;
}

void AddrManImpl::Connected_(const CService& addr, NodeSeconds time)
{
    AddrInfo* pinfo = Find(addr);
    if (!pinfo) return;
    AddrInfo& info = *pinfo;
    const auto update_interval{20min};
    // nTime moves only when it is more than 20 minutes behind, so frequent calls for the same peer
    // mostly leave the entry unchanged.
    if (time - info.nTime > update_interval) info.nTime = time;
}

// Replaces the stored service flags, whereas AddSingle only adds flags to them. This is the way
// for a flag to be cleared again.
void AddrManImpl::SetServices_(const CService& addr, ServiceFlags nServices)
{
    AddrInfo* pinfo = Find(addr);
    if (!pinfo) return;
    pinfo->nServices = nServices;
}

// Goes through the candidates that Good_ could not place and decides whether each one replaces the
// occupant of its tried slot, is dropped, or waits for a later call.
void AddrManImpl::ResolveCollisions_()
{
    for (auto it = setTriedCollisions.begin(); it != setTriedCollisions.end();) {
        const nid_type id_new = *it;
        bool erase_collision = false;

        // Ids stay in the set when their entry is deleted from new, so a stale one is possible.
        // Ids are not reused while the instance lives, so it cannot point to some other address.
        if (!mapInfo.contains(id_new)) {
            erase_collision = true;
        } else {
            AddrInfo& info_new = mapInfo[id_new];
            const int tried_bucket{info_new.GetTriedBucket(nKey, netgroupman)};
            const int tried_bucket_pos{info_new.GetBucketPosition(nKey, false, tried_bucket)};
            if (!info_new.IsValid()) {
                erase_collision = true;
            } else if (vvTried[tried_bucket][tried_bucket_pos] != -1) {
                const nid_type id_old = vvTried[tried_bucket][tried_bucket_pos];
                AddrInfo& info_old = mapInfo[id_old];
                const auto current_time{NodeSecondsNow()};

                if (current_time - info_old.nLastSuccess < ADDRMAN_REPLACEMENT_WINDOW) {
                    // The old entry worked recently: keep it.
                    erase_collision = true;
                } else if (current_time - info_old.nLastTry < ADDRMAN_REPLACEMENT_WINDOW) {
                    // Tried recently and failed since: replace once the test had time to run.
                    if (current_time - info_old.nLastTry > 60s) {
                        LogDebug(VeltrixLog::ADDRMAN, "Replacing %s with %s in tried table\n", info_old.ToStringAddrPort(),
                                 info_new.ToStringAddrPort());
                        // Passing false makes Good_ evict instead of recording the collision
                        // again, so the set is not changed while it is being iterated. Good_ also
                        // stamps the candidate with current_time as its last success.
                        Good_(info_new, false, current_time);
                        erase_collision = true;
                    }
                } else if (current_time - info_new.nLastSuccess > ADDRMAN_TEST_WINDOW) {
                    LogDebug(VeltrixLog::ADDRMAN, "Unable to test; replacing %s with %s in tried table anyway\n",
                             info_old.ToStringAddrPort(), info_new.ToStringAddrPort());
                    Good_(info_new, false, current_time);
                    erase_collision = true;
                }
            } else {
                Good_(info_new, false, NodeSecondsNow());
                erase_collision = true;
            }
        }
        if (erase_collision) {
            // The iterator is advanced before the element it pointed to is erased, which would
            // otherwise invalidate it.
            setTriedCollisions.erase(it++);
        } else {
            it++;
        }
    }
}

// Returns the occupant of the contested tried slot, not the candidate, because the occupant is the
// one whose reachability decides the matter in ResolveCollisions_. An empty result can also mean
// that the id drawn was stale; it is removed and no second one is drawn.
std::pair<CAddress, NodeSeconds> AddrManImpl::SelectTriedCollision_()
{
    if (setTriedCollisions.empty()) return {};
    auto it = setTriedCollisions.begin();
    std::advance(it, rng.RandRange(setTriedCollisions.size()));
    const nid_type id_new = *it;
    if (!mapInfo.contains(id_new)) {
        setTriedCollisions.erase(it);
        return {};
    }
    const AddrInfo& newInfo = mapInfo[id_new];
    const int tried_bucket{newInfo.GetTriedBucket(nKey, netgroupman)};
    const int tried_bucket_pos{newInfo.GetBucketPosition(nKey, false, tried_bucket)};
    const AddrInfo& info_old = mapInfo[vvTried[tried_bucket][tried_bucket_pos]];
    return {info_old, info_old.nLastTry};
}

// The position is computed from the hashes, not found by scanning the tables. For an entry in new
// it is the primary bucket, while nRefCount tells how many slots the entry has in all.
std::optional<AddressPosition> AddrManImpl::FindAddressEntry_(const CAddress& addr)
{
    AddrInfo* addr_info = Find(addr);
    if (!addr_info) return std::nullopt;
    if (addr_info->fInTried) {
        const int bucket{addr_info->GetTriedBucket(nKey, netgroupman)};
        return AddressPosition(/*tried=*/true, /*multiplicity=*/1, bucket,
                               addr_info->GetBucketPosition(nKey, false, bucket));
    }
    const int bucket{addr_info->GetNewBucket(nKey, netgroupman)};
    return AddressPosition(/*tried=*/false, addr_info->nRefCount, bucket, addr_info->GetBucketPosition(nKey, true, bucket));
}

// Without a network the global counters answer; with one, its own counters do. A network that no
// entry has used so far has no counters and gives 0.
size_t AddrManImpl::Size_(std::optional<Network> net, std::optional<bool> in_new) const
{
    if (!net.has_value()) {
        if (in_new.has_value()) return *in_new ? nNew : nTried;
        return vRandom.size();
    }
    if (const auto it = mapNetworkCounts.find(*net); it != mapNetworkCounts.end()) {
        const auto& c = it->second;
        if (in_new.has_value()) return *in_new ? c.nNew : c.nTried;
        return c.nNew + c.nTried;
    }
    return 0;
}

// Runs the full check on about one call in nConsistencyCheckRatio. A ratio of 1 checks every time,
// 100 about once in a hundred calls, and 0 turns it off. A failure stops the program, since the
// tables can no longer be relied on.
void AddrManImpl::Check() const
{
    if (nConsistencyCheckRatio == 0) return;
    if (rng.RandRange(nConsistencyCheckRatio) >= 1) return;
    const int err{CheckAddrman()};
    if (err) {
        LogError("ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i\n", err);
        Assert(false);
    }
}

// Recounts everything from mapInfo and compares it with the tables and counters. Returns 0 if all
// agree, otherwise a negative code for the first mismatch found. Its cost grows with the table
// sizes and with nNextId, so it is sampled by Check during normal use.
int AddrManImpl::CheckAddrman() const
{
    VeltrixLog::Timer<std::chrono::milliseconds> timer{
        "CheckAddrman", tinyformat::format("new %i, tried %i, total %u", nNew, nTried, vRandom.size()),
        VeltrixLog::ADDRMAN};

    // Ids are below nNextId: vectors serve as the set of tried ids and the
    // map from new id to its unmatched references (0: none left).
    std::vector<bool> setTried(nNextId, false);
    std::vector<int> mapNew(nNextId, 0);
    size_t tried_left{0}, new_ids{0}, new_left{0};
    std::unordered_map<Network, NetworkCounts> local_counts;

    if (vRandom.size() != static_cast<size_t>(nTried + nNew)) return -7;

    for (const auto& entry : mapInfo) {
        const nid_type n{entry.first};
        const AddrInfo& info{entry.second};
        if (n < 0 || n >= nNextId) return -5;
        if (info.fInTried) {
            // Good_ sets nLastSuccess before it calls MakeTried, so a tried entry without a
            // success time did not get there by the normal path.
            if (info.nLastSuccess.time_since_epoch().count() == 0) return -1;
            if (info.nRefCount) return -2;
            setTried[n] = true;
            ++tried_left;
            local_counts[info.GetNetwork()].nTried++;
        } else {
            if (info.nRefCount < 0 || info.nRefCount > ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return -3;
            if (!info.nRefCount) return -4;
            mapNew[n] = info.nRefCount;
            ++new_ids;
            new_left += info.nRefCount;
            local_counts[info.GetNetwork()].nNew++;
        }
        // Both directions have to agree: the address must lead back to this id, and the random
        // position must hold it. Two entries with the same address fail here, as mapAddr can name
        // only one of them.
        const auto it{mapAddr.find(info)};
        if (it == mapAddr.end() || it->second != n) return -5;
        if (info.nRandomPos < 0 || static_cast<size_t>(info.nRandomPos) >= vRandom.size() || vRandom[info.nRandomPos] != n) return -14;
        if (info.nLastTry < NodeSeconds{0s}) return -6;
        if (info.nLastSuccess < NodeSeconds{0s}) return -8;
    }

    if (tried_left != static_cast<size_t>(nTried)) return -9;
    if (new_ids != static_cast<size_t>(nNew)) return -10;

    for (int n = 0; n < ADDRMAN_TRIED_BUCKET_COUNT; n++) {
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            const nid_type id = vvTried[n][i];
            if (id != -1) {
                // The flag is cleared once the id has been seen, so a tried id that sits in a
                // second slot also fails here. Ids of new entries fail too, as their flag was not
                // set.
                if (id < 0 || id >= nNextId || !setTried[id]) return -11;
                const auto it{mapInfo.find(id)};
                if (it == mapInfo.end() || it->second.GetTriedBucket(nKey, netgroupman) != n) return -17;
                if (it->second.GetBucketPosition(nKey, false, n) != i) return -18;
                setTried[id] = false;
                --tried_left;
            }
        }
    }

    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT; n++) {
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; i++) {
            const nid_type id = vvNew[n][i];
            if (id != -1) {
                // Each slot uses up one reference. An entry with nRefCount 2 fails here if a third
                // slot names it; if only one slot does, new_left ends at 1 and the result is -15.
                if (id < 0 || id >= nNextId || mapNew[id] == 0) return -12;
                const auto it{mapInfo.find(id)};
                // Only the position is verified. The bucket depends on the source of each
                // announcement, so the entry alone cannot tell whether n is right.
                if (it == mapInfo.end() || it->second.GetBucketPosition(nKey, true, n) != i) return -19;
                --mapNew[id];
                --new_left;
            }
        }
    }

    if (tried_left) return -13;
    if (new_left) return -15;
    if (nKey.IsNull()) return -16;

    // Every network that entries use has counters, and they match.
    if (local_counts.size() > mapNetworkCounts.size()) return -20;
    // Counters may remain for a network whose last entry was deleted, so a network missing from
    // local_counts is fine as long as both its counts are zero.
    for (const auto& [net, count] : mapNetworkCounts) {
        const auto it = local_counts.find(net);
        const size_t want_new = it == local_counts.end() ? 0 : it->second.nNew;
        const size_t want_tried = it == local_counts.end() ? 0 : it->second.nTried;
        if (count.nNew != want_new || count.nTried != want_tried) return -21;
    }
    for (const auto& [net, count] : local_counts) {
        if (!mapNetworkCounts.contains(net)) return -20;
    }
    return 0;
}

// ---- Public operations: lock, check, work, check. ----

size_t AddrManImpl::Size(std::optional<Network> net, std::optional<bool> in_new) const
{
    LOCK(cs);
    // Check runs under the same lock as the work, so it sees no half-finished change from another
    // thread. The methods ending in an underscore take no lock themselves and expect cs to be
    // held, which is how ResolveCollisions_ can call Good_ directly.
    Check();
    auto ret = Size_(net, in_new);
    Check();
    return ret;
}

bool AddrManImpl::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    LOCK(cs);
    Check();
    auto ret = Add_(vAddr, source, time_penalty);
    Check();
    return ret;
}

bool AddrManImpl::Good(const CService& addr, NodeSeconds time)
{
    LOCK(cs);
    Check();
    // Callers from outside always get the variant that records a collision; only
    // ResolveCollisions_ passes false and evicts.
    auto ret = Good_(addr, /*test_before_evict=*/true, time);
    Check();
    return ret;
}

void AddrManImpl::Attempt(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    LOCK(cs);
    Check();
    Attempt_(addr, fCountFailure, time);
    Check();
}

void AddrManImpl::ResolveCollisions()
{
    LOCK(cs);
    Check();
    ResolveCollisions_();
    Check();
}

std::pair<CAddress, NodeSeconds> AddrManImpl::SelectTriedCollision()
{
    LOCK(cs);
    Check();
    auto ret = SelectTriedCollision_();
    Check();
    return ret;
}

std::pair<CAddress, NodeSeconds> AddrManImpl::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    LOCK(cs);
    Check();
    auto addrRet = Select_(new_only, networks);
    Check();
    return addrRet;
}

std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered) const
{
    LOCK(cs);
    Check();
    auto addresses = GetAddr_(max_addresses, max_pct, network, filtered);
    Check();
    return addresses;
}

std::vector<std::pair<AddrInfo, AddressPosition>> AddrManImpl::GetEntries(bool from_tried) const
{
    LOCK(cs);
    Check();
    auto addrInfos = GetEntries_(from_tried);
    Check();
    return addrInfos;
}

void AddrManImpl::Connected(const CService& addr, NodeSeconds time)
{
    LOCK(cs);
    Check();
    Connected_(addr, time);
    Check();
}

void AddrManImpl::SetServices(const CService& addr, ServiceFlags nServices)
{
    LOCK(cs);
    Check();
    SetServices_(addr, nServices);
    Check();
}

std::optional<AddressPosition> AddrManImpl::FindAddressEntry(const CAddress& addr)
{
    LOCK(cs);
    Check();
    auto entry = FindAddressEntry_(addr);
    Check();
    return entry;
}

AddrMan::AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_impl(std::make_unique<AddrManImpl>(netgroupman, deterministic, consistency_check_ratio)) {}

// Defined here because destroying the unique_ptr needs the complete AddrManImpl type, which
// addrman_impl.h supplies.
AddrMan::~AddrMan() = default;

template <typename Stream>
void AddrMan::Serialize(Stream& s_) const
{
    m_impl->Serialize<Stream>(s_);
}

template <typename Stream>
void AddrMan::Unserialize(Stream& s_)
{
    m_impl->Unserialize<Stream>(s_);
}

// The template bodies are defined here, so code elsewhere can link only against the stream types
// listed. A new stream type needs its own line.
template void AddrMan::Serialize(HashingFileWriter<AutoFile>&) const;
template void AddrMan::Serialize(addrdb_detail::HashedFileWriter&) const;
template void AddrMan::Serialize(DataStream&) const;
template void AddrMan::Serialize(AutoFile&) const;
template void AddrMan::Unserialize(AutoFile&);
template void AddrMan::Unserialize(HashVerifier<AutoFile>&);
template void AddrMan::Unserialize(HashVerifier<BufferedReader>&);
template void AddrMan::Unserialize(DataStream&);
template void AddrMan::Unserialize(HashVerifier<DataStream>&);

size_t AddrMan::Size(std::optional<Network> net, std::optional<bool> in_new) const { return m_impl->Size(net, in_new); }
bool AddrMan::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    return m_impl->Add(vAddr, source, time_penalty);
}
bool AddrMan::Good(const CService& addr, NodeSeconds time) { return m_impl->Good(addr, time); }
void AddrMan::Attempt(const CService& addr, bool fCountFailure, NodeSeconds time) { m_impl->Attempt(addr, fCountFailure, time); }
void AddrMan::ResolveCollisions() { m_impl->ResolveCollisions(); }
std::pair<CAddress, NodeSeconds> AddrMan::SelectTriedCollision() { return m_impl->SelectTriedCollision(); }
std::pair<CAddress, NodeSeconds> AddrMan::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    return m_impl->Select(new_only, networks);
}
std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered) const
{
    return m_impl->GetAddr(max_addresses, max_pct, network, filtered);
}
std::vector<std::pair<AddrInfo, AddressPosition>> AddrMan::GetEntries(bool use_tried) const
{
    return m_impl->GetEntries(use_tried);
}
void AddrMan::Connected(const CService& addr, NodeSeconds time) { m_impl->Connected(addr, time); }
void AddrMan::SetServices(const CService& addr, ServiceFlags nServices) { m_impl->SetServices(addr, nServices); }
std::optional<AddressPosition> AddrMan::FindAddressEntry(const CAddress& addr) { return m_impl->FindAddressEntry(addr); }
