// Network addresses of every network the node reaches (IPv4, IPv6, Tor v3,
// I2P, CJDNS and internal pseudo-addresses), with their classification, text
// forms and the two wire encodings: the legacy 16-byte form and BIP155.
// CService adds a port, CSubNet a mask.
//
// Plain values without shared state; their owners provide locking.
#ifndef VELTRIX_NETADDRESS_H
#define VELTRIX_NETADDRESS_H

#include <prevector.h>
#include <serialize.h>
#include <util/check.h>

#include <array>
#include <cstdint>
#include <ios>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

enum Network : uint32_t {
    NET_UNROUTABLE = 0,
    NET_IPV4,
    NET_IPV6,
    NET_ONION,
    NET_I2P,
    NET_CJDNS,
    NET_INTERNAL,
    NET_MAX,
};

inline constexpr size_t ADDR_IPV4_SIZE{4};
inline constexpr size_t ADDR_IPV6_SIZE{16};
inline constexpr size_t ADDR_TORV3_SIZE{32};
inline constexpr size_t ADDR_I2P_SIZE{32};
inline constexpr size_t ADDR_CJDNS_SIZE{16};
inline constexpr size_t ADDR_INTERNAL_SIZE{10};

inline constexpr std::array<uint8_t, 12> IPV4_IN_IPV6_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
inline constexpr std::array<uint8_t, 6> TORV2_IN_IPV6_PREFIX{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
inline constexpr std::array<uint8_t, 6> INTERNAL_IN_IPV6_PREFIX{0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24};

// The largest address length the BIP155 reader accepts.
inline constexpr size_t MAX_ADDRV2_SIZE{512};

// Names of Network values ("ipv4", ...); anything else is NET_UNROUTABLE.
Network ParseNetwork(const std::string& net);

class CNetAddr
{
public:
    // Wire form of an address, carried in the stream parameters.
    enum class Encoding {
        V1, // legacy 16 bytes
        V2, // BIP155
    };
    struct SerParams {
        const Encoding enc;
        SER_PARAMS_OPFUNC
    };

    enum BIP155Network : uint8_t {
        IPV4 = 1,
        IPV6 = 2,
        TORV2 = 3,
        TORV3 = 4,
        I2P = 5,
        CJDNS = 6,
    };

    CNetAddr();
    explicit CNetAddr(const struct in_addr& ipv4Addr);
    CNetAddr(const struct in6_addr& pipv6Addr, uint32_t scope = 0);

    void SetIP(const CNetAddr& ip);
    bool SetInternal(const std::string& name);
    void SetLegacyIPv6(std::span<const uint8_t> ipv6);
    // Parses a Tor v3 ".onion" or I2P ".b32.i2p" name; unchanged on failure.
    bool SetSpecial(std::string_view addr);

    bool IsBindAny() const;
    bool IsIPv4() const { return m_net == NET_IPV4; }
    bool IsIPv6() const { return m_net == NET_IPV6; }
    bool IsTor() const { return m_net == NET_ONION; }
    bool IsI2P() const { return m_net == NET_I2P; }
    bool IsCJDNS() const { return m_net == NET_CJDNS; }
    bool IsInternal() const { return m_net == NET_INTERNAL; }
    bool IsRFC1918() const;
    bool IsRFC2544() const;
    bool IsRFC6598() const;
    bool IsRFC5737() const;
    bool IsRFC3849() const;
    bool IsRFC3927() const;
    bool IsRFC3964() const;
    bool IsRFC4193() const;
    bool IsRFC4380() const;
    bool IsRFC4843() const;
    bool IsRFC7343() const;
    bool IsRFC4862() const;
    bool IsRFC6052() const;
    bool IsRFC6145() const;
    bool IsHeNet() const;
    // Loopback and 0.0.0.0/8; not the local-address table of the connection manager.
    bool IsLocal() const;
    bool IsValid() const;
    bool IsRoutable() const;
    bool IsAddrV1Compatible() const;
    bool HasLinkedIPv4() const;

    enum Network GetNetwork() const;
    Network GetNetClass() const;
    uint32_t GetLinkedIPv4() const;
    int GetReachabilityFrom(const CNetAddr& paddrPartner) const;
    bool GetInAddr(struct in_addr* pipv4Addr) const;
    bool GetIn6Addr(struct in6_addr* pipv6Addr) const;
    std::vector<unsigned char> GetAddrBytes() const;
    BIP155Network GetBIP155Network() const;
    std::string ToStringAddr() const;

    friend bool operator==(const CNetAddr& a, const CNetAddr& b) { return a.m_net == b.m_net && a.m_addr == b.m_addr; }
    friend bool operator<(const CNetAddr& a, const CNetAddr& b);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            SerializeV2Stream(s);
        } else {
            SerializeV1Stream(s);
        }
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            UnserializeV2Stream(s);
        } else {
            UnserializeV1Stream(s);
        }
    }

    // The bytes as stored (4 to 32 of them); the network says how many.
    std::span<const uint8_t> AddrSpan() const { return {m_addr.data(), m_addr.size()}; }

    void SerializeV1Array(uint8_t (&arr)[16]) const;

    template <typename Stream>
    void SerializeV1Stream(Stream& s) const
    {
        uint8_t serialized[16];
        SerializeV1Array(serialized);
        s << serialized;
    }

    template <typename Stream>
    void SerializeV2Stream(Stream& s) const
    {
        if (IsInternal()) {
            // Internal addresses travel as BIP155 IPv6 in their legacy form.
            s << static_cast<uint8_t>(BIP155Network::IPV6);
            s << COMPACTSIZE(ADDR_IPV6_SIZE);
            SerializeV1Stream(s);
            return;
        }
        s << static_cast<uint8_t>(GetBIP155Network());
        WriteCompactSize(s, m_addr.size());
        s.write(std::as_bytes(std::span{m_addr.data(), m_addr.size()}));
    }

    template <typename Stream>
    void UnserializeV1Stream(Stream& s)
    {
        uint8_t serialized[16];
        s >> serialized;
        SetLegacyIPv6(serialized);
    }

    template <typename Stream>
    void UnserializeV2Stream(Stream& s)
    {
        uint8_t bip155_net;
        s >> bip155_net;
        const uint64_t address_size = ReadCompactSize(s);
        if (address_size > MAX_ADDRV2_SIZE) {
            throw std::ios_base::failure(
                "Address too long: " + std::to_string(address_size) + " > " + std::to_string(MAX_ADDRV2_SIZE));
        }
        m_scope_id = 0;
        if (SetNetFromBIP155Network(bip155_net, address_size)) {
            m_addr.resize(address_size);
            s.read(std::as_writable_bytes(std::span{m_addr.data(), m_addr.size()}));
            if (m_net != NET_IPV6) return;
            if (HasPrefix(INTERNAL_IN_IPV6_PREFIX)) {
                m_net = NET_INTERNAL;
                m_addr.erase(m_addr.begin(), m_addr.begin() + INTERNAL_IN_IPV6_PREFIX.size());
                return;
            }
            if (!HasPrefix(IPV4_IN_IPV6_PREFIX) && !HasPrefix(TORV2_IN_IPV6_PREFIX)) return;
            // IPv4 and Tor v2 must not hide inside BIP155 IPv6.
        } else {
            // A network we do not know: skip it, the next record is still readable.
            s.ignore(address_size);
        }
        m_net = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0x0);
    }

    template <size_t N>
    bool HasPrefix(const std::array<uint8_t, N>& prefix) const
    {
        return m_addr.size() >= N && std::equal(prefix.begin(), prefix.end(), m_addr.begin());
    }

protected:
    // Sets m_net for a BIP155 id with its length; throws for a known id with
    // the wrong length, returns false for an unknown id.
    bool SetNetFromBIP155Network(uint8_t possible_bip155_net, size_t address_size);

    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr{ADDR_IPV6_SIZE, 0x0};
    Network m_net{NET_IPV6};
    uint32_t m_scope_id{0};

    friend class CSubNet;
};

class CService : public CNetAddr
{
protected:
    uint16_t port{0};

public:
    CService();
    CService(const CNetAddr& ip, uint16_t port);
    CService(const struct in_addr& ipv4Addr, uint16_t port);
    CService(const struct in6_addr& ipv6Addr, uint16_t port);
    explicit CService(const struct sockaddr_in& addr);
    explicit CService(const struct sockaddr_in6& addr);

    uint16_t GetPort() const { return port; }
    bool GetSockAddr(struct sockaddr* paddr, socklen_t* addrlen) const;
    bool SetSockAddr(const struct sockaddr* paddr, socklen_t addrlen);
    sa_family_t GetSAFamily() const;
    std::vector<unsigned char> GetKey() const;
    std::string ToStringAddrPort() const;

    friend bool operator==(const CService& a, const CService& b)
    {
        return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
    }
    friend bool operator<(const CService& a, const CService& b);

    SERIALIZE_METHODS(CService, obj) { READWRITE(AsBase<CNetAddr>(obj), Using<CustomUintFormatter<2, true>>(obj.port)); }

    friend class CServiceHash;
};

class CSubNet
{
protected:
    CNetAddr network;
    uint8_t netmask[16];
    bool valid;

public:
    // An invalid subnet.
    CSubNet();
    CSubNet(const CNetAddr& addr, uint8_t mask);
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    explicit CSubNet(const CNetAddr& addr);

    bool Match(const CNetAddr& addr) const;
    std::string ToString() const;
    bool IsValid() const { return valid; }

    friend bool operator==(const CSubNet& a, const CSubNet& b);
    friend bool operator<(const CSubNet& a, const CSubNet& b);
};

// Keyed hash of services for the address manager's lookup map. Each hasher
// draws fresh keys; copies hash alike.
class CServiceHash
{
public:
    CServiceHash();
    CServiceHash(uint64_t salt_k0, uint64_t salt_k1) : m_salt_k0{salt_k0}, m_salt_k1{salt_k1} {}
    size_t operator()(const CService& a) const noexcept;

private:
    uint64_t m_salt_k0;
    uint64_t m_salt_k1;
};

#endif // VELTRIX_NETADDRESS_H
