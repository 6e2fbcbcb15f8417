// Network groups: the short byte strings that tell whether two addresses sit
// in the same network prefix or, with an AS map, the same autonomous system.
// The address book buckets by them; outbound selection spreads over them.
//
// Immutable after construction; every member is const and thread-safe.
#ifndef VELTRIX_NETGROUP_H
#define VELTRIX_NETGROUP_H

#include <netaddress.h>
#include <uint256.h>

#include <cstddef>
#include <span>
#include <vector>

class NetGroupManager
{
public:
    // No map, the built-in map (view only) or a map loaded from a file (the
    // vector owns the bytes and the view covers them).
    NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded_asmap);

    static NetGroupManager NoAsmap() { return {{}, {}}; }
    static NetGroupManager WithEmbeddedAsmap(std::span<const std::byte> asmap) { return {asmap, {}}; }
    static NetGroupManager WithLoadedAsmap(std::vector<std::byte>&& asmap)
    {
        const std::span<const std::byte> view{asmap};
        return {view, std::move(asmap)};
    }

    NetGroupManager(NetGroupManager&&) = default;
    NetGroupManager(const NetGroupManager&) = delete;
    NetGroupManager& operator=(const NetGroupManager&) = delete;

    uint256 MapVersionHash() const;
    std::vector<unsigned char> GetGroup(const CNetAddr& address) const;
    // 0 when no map is loaded, the address is neither IPv4 nor IPv6, or unmapped.
    uint32_t GetMappedAS(const CNetAddr& address) const;
    void ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const;
    bool AsmapInUse() const { return !m_asmap.empty(); }

private:
    std::span<const std::byte> m_asmap;
    std::vector<std::byte> m_loaded_asmap;
};

#endif // VELTRIX_NETGROUP_H
