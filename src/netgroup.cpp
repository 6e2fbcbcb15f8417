#include <netgroup.h>

#include <logging.h>
#include <util/asmap.h>
#include <util/check.h>

#include <array>
#include <set>

NetGroupManager::NetGroupManager(std::span<const std::byte> asmap, std::vector<std::byte> loaded_asmap)
    : m_asmap{asmap}, m_loaded_asmap{std::move(loaded_asmap)}
{
    // A moved vector keeps its buffer, so the view stays on the owned bytes.
    Assert(m_loaded_asmap.empty() || m_asmap.data() == m_loaded_asmap.data());
}

uint256 NetGroupManager::MapVersionHash() const { return AsmapVersion(m_asmap); }

std::vector<unsigned char> NetGroupManager::GetGroup(const CNetAddr& address) const
{
    std::vector<unsigned char> vchRet;
    // Class byte and at most 16 address bytes: one allocation.
    vchRet.reserve(17);
    if (const uint32_t asn = GetMappedAS(address); asn != 0) {
        // One AS: one group, whether reached over IPv4 or IPv6.
        vchRet.push_back(NET_IPV6);
        for (int i = 0; i < 4; i++) vchRet.push_back((asn >> (8 * i)) & 0xFF);
        return vchRet;
    }

    vchRet.push_back(address.GetNetClass());
    int nStartByte{0};
    int nBits{0};

    if (address.IsLocal()) {
        // All local addresses share one group.
    } else if (address.IsInternal()) {
        nStartByte = INTERNAL_IN_IPV6_PREFIX.size();
        nBits = ADDR_INTERNAL_SIZE * 8;
    } else if (!address.IsRoutable()) {
        // All other unroutable addresses share one group.
    } else if (address.HasLinkedIPv4()) {
        const uint32_t ipv4 = address.GetLinkedIPv4();
        vchRet.push_back((ipv4 >> 24) & 0xFF);
        vchRet.push_back((ipv4 >> 16) & 0xFF);
        return vchRet;
    } else if (address.IsTor() || address.IsI2P()) {
        nBits = 4;
    } else if (address.IsCJDNS()) {
        nBits = 12;
    } else if (address.IsHeNet()) {
        nBits = 36;
    } else {
        nBits = 32;
    }

    const auto addr_bytes = address.GetAddrBytes();
    const size_t num_bytes = nBits / 8;
    vchRet.insert(vchRet.end(), addr_bytes.begin() + nStartByte, addr_bytes.begin() + nStartByte + num_bytes);
    nBits %= 8;
    if (nBits > 0) {
        Assert(num_bytes < addr_bytes.size());
        vchRet.push_back(addr_bytes[num_bytes + nStartByte] | ((1 << (8 - nBits)) - 1));
    }
    return vchRet;
}

uint32_t NetGroupManager::GetMappedAS(const CNetAddr& address) const
{
    // Without a map nothing is mapped, and the class costs more than the test.
    if (m_asmap.empty()) return 0;
    const uint32_t net_class = address.GetNetClass();
    if (net_class != NET_IPV4 && net_class != NET_IPV6) return 0;
    std::array<std::byte, 16> ip_bytes{};
    if (address.HasLinkedIPv4()) {
        // An IPv4 address and its 6to4, Teredo or NAT64 forms map alike.
        for (int i = 0; i < 10; ++i) ip_bytes[i] = std::byte{0};
        ip_bytes[10] = ip_bytes[11] = std::byte{0xFF};
        const uint32_t ipv4 = address.GetLinkedIPv4();
        for (int i = 0; i < 4; ++i) ip_bytes[12 + i] = std::byte(ipv4 >> (24 - 8 * i));
    } else {
        Assert(address.IsIPv6());
        const auto addr_bytes = address.GetAddrBytes();
        Assert(addr_bytes.size() == ip_bytes.size());
        for (size_t i = 0; i < 16; ++i) ip_bytes[i] = std::byte{addr_bytes[i]};
    }
    return InterpretAsmap(m_asmap, ip_bytes);
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const
{
    std::set<uint32_t> clearnet_asns{};
    int unmapped_count{0};
    for (const auto& addr : clearnet_addrs) {
        const uint32_t asn = GetMappedAS(addr);
        if (asn == 0) {
            ++unmapped_count;
            continue;
        }
        clearnet_asns.insert(asn);
    }
    LogInfo("ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped\n",
            clearnet_addrs.size(), clearnet_asns.size(), unmapped_count);
}
