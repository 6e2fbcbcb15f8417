// AddrMan is the node's book of peer addresses: a new table (1024 buckets of
// 64 slots) of addresses heard of and a tried table (256 x 64) of addresses
// connected to successfully. Buckets and slots are keyed hashes of the
// address, its group and (new table) the group of the source that told us,
// so one source group reaches at most 64 new buckets and one address group
// at most 8 tried buckets.
//
// Thread-safe: every operation takes the book's lock and runs the sampled
// consistency check before and after its work.
#ifndef VELTRIX_ADDRMAN_H
#define VELTRIX_ADDRMAN_H

#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <util/time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

// A peers.dat body of a format this reader does not support.
class InvalidAddrManVersionError : public std::ios_base::failure
{
public:
    explicit InvalidAddrManVersionError(std::string msg) : std::ios_base::failure(msg) {}
};

class AddrInfo;
class AddrManImpl;

// Where an entry sits: its table, its multiplicity and a slot.
struct AddressPosition {
    const bool tried;
    const int multiplicity;
    const int bucket;
    const int position;

    bool operator==(AddressPosition other) const
    {
        return std::tie(tried, multiplicity, bucket, position) ==
               std::tie(other.tried, other.multiplicity, other.bucket, other.position);
    }
    explicit AddressPosition(bool tried_in, int multiplicity_in, int bucket_in, int position_in)
        : tried{tried_in}, multiplicity{multiplicity_in}, bucket{bucket_in}, position{position_in} {}
};

// The node clock in whole seconds.
inline NodeSeconds NodeSecondsNow() { return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()); }

// Default -checkaddrman: no sampled checks.
inline constexpr int32_t DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};

class AddrMan
{
protected:
    const std::unique_ptr<AddrManImpl> m_impl;

public:
    explicit AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrMan();

    template <typename Stream>
    void Serialize(Stream& s_) const;
    template <typename Stream>
    void Unserialize(Stream& s_);

    size_t Size(std::optional<Network> net = std::nullopt, std::optional<bool> in_new = std::nullopt) const;
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty = 0s);
    bool Good(const CService& addr, NodeSeconds time = NodeSecondsNow());
    void Attempt(const CService& addr, bool fCountFailure, NodeSeconds time = NodeSecondsNow());
    void ResolveCollisions();
    std::pair<CAddress, NodeSeconds> SelectTriedCollision();
    std::pair<CAddress, NodeSeconds> Select(bool new_only = false, const std::unordered_set<Network>& networks = {}) const;
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered = true) const;
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries(bool from_tried) const;
    void Connected(const CService& addr, NodeSeconds time = NodeSecondsNow());
    void SetServices(const CService& addr, ServiceFlags nServices);
    std::optional<AddressPosition> FindAddressEntry(const CAddress& addr);
};

#endif // VELTRIX_ADDRMAN_H
