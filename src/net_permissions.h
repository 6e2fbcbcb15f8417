// Peer permissions granted through -whitebind and -whitelist: the flag set,
// its keywords and help texts, and the parsers of the two option values
// ("perm1,perm2@address"). Plain values; the parsers keep no state.
#ifndef VELTRIX_NET_PERMISSIONS_H
#define VELTRIX_NET_PERMISSIONS_H

#include <netaddress.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

extern const std::vector<std::string> NET_PERMISSION_DESCRIPTIONS;

enum class NetPermissionFlags : uint32_t {
    None = 0,
    BloomFilter = (1U << 1),
    Relay = (1U << 3),
    // Also relay what is already in the mempool; implies Relay.
    ForceRelay = (1U << 2) | Relay,
    Download = (1U << 6),
    // Never banned or discouraged; implies Download.
    NoBan = (1U << 4) | Download,
    Mempool = (1U << 5),
    Addr = (1U << 7),
    // No permissions part given: the connection manager substitutes its defaults.
    Implicit = (1U << 31),
    All = BloomFilter | ForceRelay | Relay | NoBan | Mempool | Download | Addr,
};
static inline constexpr NetPermissionFlags operator|(NetPermissionFlags a, NetPermissionFlags b)
{
    using t = std::underlying_type_t<NetPermissionFlags>;
    return static_cast<NetPermissionFlags>(static_cast<t>(a) | static_cast<t>(b));
}

enum class ConnectionDirection {
    NONE = 0,
    IN = (1U << 0),
    OUT = (1U << 1),
    BOTH = (IN | OUT),
};
static inline ConnectionDirection& operator|=(ConnectionDirection& a, ConnectionDirection b)
{
    using underlying = std::underlying_type_t<ConnectionDirection>;
    a = ConnectionDirection(underlying(a) | underlying(b));
    return a;
}

class NetPermissions
{
public:
    NetPermissionFlags m_flags;

    static std::vector<std::string> ToStrings(NetPermissionFlags flags);
    static inline bool HasFlag(NetPermissionFlags flags, NetPermissionFlags f)
    {
        using t = std::underlying_type_t<NetPermissionFlags>;
        return (static_cast<t>(flags) & static_cast<t>(f)) == static_cast<t>(f);
    }
    static inline void AddFlag(NetPermissionFlags& flags, NetPermissionFlags f) { flags = flags | f; }
    // Only ever used for Implicit.
    static inline void ClearFlag(NetPermissionFlags& flags, NetPermissionFlags f)
    {
        using t = std::underlying_type_t<NetPermissionFlags>;
        flags = static_cast<NetPermissionFlags>(static_cast<t>(flags) & ~static_cast<t>(f));
    }

    // output_connection_direction null: directions are not allowed (whitebind).
    static bool TryParsePermissionFlags(const std::string& str, NetPermissionFlags& output,
                                        ConnectionDirection* output_connection_direction, size_t& readen,
                                        bilingual_str& error);
};

class NetWhitebindPermissions : public NetPermissions
{
public:
    static bool TryParse(const std::string& str, NetWhitebindPermissions& output, bilingual_str& error);
    CService m_service;
};

class NetWhitelistPermissions : public NetPermissions
{
public:
    static bool TryParse(const std::string& str, NetWhitelistPermissions& output,
                         ConnectionDirection& output_connection_direction, bilingual_str& error);
    CSubNet m_subnet;
};

#endif // VELTRIX_NET_PERMISSIONS_H
