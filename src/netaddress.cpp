/*
 * Turns addresses between sockets, text and wire bytes, and classifies, orders, hashes and masks
 * them. An address is a network tag, raw bytes in network order whose count that tag fixes, and an
 * IPv6 scope id; tag and bytes have to change together, since many methods index the bytes after
 * checking only the tag. Classification builds up in layers: prefix tests feed validity, validity
 * feeds routability, and routability feeds network class and reachability. CService adds a port,
 * and CSubNet adds a mask that it applies directly to the stored bytes.
 */
#include <netaddress.h>

#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <crypto/siphash.h>
#include <random.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>

// Matching ignores case. Any unlisted name gives NET_UNROUTABLE, so that value doubles as the
// failure result.
Network ParseNetwork(const std::string& net_in)
{
    const std::string net{ToLower(net_in)};
    if (net == "ipv4") return NET_IPV4;
    if (net == "ipv6") return NET_IPV6;
    if (net == "onion") return NET_ONION;
    if (net == "i2p") return NET_I2P;
    if (net == "cjdns") return NET_CJDNS;
    return NET_UNROUTABLE;
}

namespace {
// The byte count that m_addr must have for each network. NET_UNROUTABLE and NET_MAX are never the
// tag of a stored address, so asking for their size is fatal.
size_t AddrSizeOf(Network net)
{
    switch (net) {
    case NET_IPV4: return ADDR_IPV4_SIZE;
    case NET_IPV6: return ADDR_IPV6_SIZE;
    case NET_ONION: return ADDR_TORV3_SIZE;
    case NET_I2P: return ADDR_I2P_SIZE;
    case NET_CJDNS: return ADDR_CJDNS_SIZE;
    case NET_INTERNAL: return ADDR_INTERNAL_SIZE;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return 0;
}
} // namespace

CNetAddr::CNetAddr() = default;

CNetAddr::CNetAddr(const struct in_addr& ipv4Addr)
{
    m_net = NET_IPV4;
    // An in_addr is already in network byte order, so a plain byte copy puts the first octet of
    // the dotted form in m_addr[0], where the range tests expect it.
    const uint8_t* ptr = reinterpret_cast<const uint8_t*>(&ipv4Addr);
    m_addr.assign(ptr, ptr + ADDR_IPV4_SIZE);
}

CNetAddr::CNetAddr(const struct in6_addr& ipv6Addr, uint32_t scope)
{
    SetLegacyIPv6({reinterpret_cast<const uint8_t*>(&ipv6Addr), sizeof(ipv6Addr)});
    m_scope_id = scope;
}

// Copies the tag and the bytes only; m_scope_id keeps the value it had. The size check stops an
// inconsistent address from spreading.
void CNetAddr::SetIP(const CNetAddr& ipIn)
{
    Assert(ipIn.m_addr.size() == AddrSizeOf(ipIn.m_net));
    m_net = ipIn.m_net;
    m_addr = ipIn.m_addr;
}

// Decodes the 16-byte form that SerializeV1Array writes. The embedded prefixes must be tested
// before the plain IPv6 fallback, or an IPv4 address would be stored as IPv6 and compare unequal
// to its four-byte form.
void CNetAddr::SetLegacyIPv6(std::span<const uint8_t> ipv6)
{
    Assert(ipv6.size() == ADDR_IPV6_SIZE);
    auto starts = [&](const auto& prefix) { return std::equal(prefix.begin(), prefix.end(), ipv6.begin()); };
    if (starts(IPV4_IN_IPV6_PREFIX)) {
        m_net = NET_IPV4;
        m_addr.assign(ipv6.begin() + IPV4_IN_IPV6_PREFIX.size(), ipv6.end());
    } else if (starts(TORV2_IN_IPV6_PREFIX)) {
        // Onion v2 addresses are not kept. They become the all-zero IPv6 address, which IsValid
        // rejects, so the input is consumed without yielding a usable address.
        m_net = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0x0);
    } else if (starts(INTERNAL_IN_IPV6_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.assign(ipv6.begin() + INTERNAL_IN_IPV6_PREFIX.size(), ipv6.end());
    } else {
        m_net = NET_IPV6;
        m_addr.assign(ipv6.begin(), ipv6.end());
    }
}

bool CNetAddr::SetInternal(const std::string& name)
{
    if (name.empty()) return false;
    m_net = NET_INTERNAL;
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(name.data()), name.size()).Finalize(hash);
    m_addr.assign(hash, hash + ADDR_INTERNAL_SIZE);
    return true;
}

namespace torv3 {
// Onion v3 checksum: the first two bytes of SHA3-256(".onion checksum" | pubkey | version).
constexpr size_t CHECKSUM_LEN{2};
constexpr uint8_t VERSION[]{3};
// The decoded length of an onion v3 name: 32 key bytes, 2 checksum bytes and 1 version byte make
// 35.
constexpr size_t TOTAL_LEN{ADDR_TORV3_SIZE + CHECKSUM_LEN + sizeof(VERSION)};

void Checksum(std::span<const uint8_t> addr_pubkey, uint8_t (&checksum)[CHECKSUM_LEN])
{
    static const unsigned char prefix[] = ".onion checksum";
    SHA3_256 hasher;
    // The size is reduced by one to leave out the string's terminating NUL, which is not part of
    // the hashed text.
    hasher.Write({prefix, sizeof(prefix) - 1});
    hasher.Write(addr_pubkey);
    hasher.Write(VERSION);
    uint8_t digest[32];
    hasher.Finalize(digest);
    std::memcpy(checksum, digest, CHECKSUM_LEN);
}
} // namespace torv3

// Parses onion v3 and I2P names. The members are written only after every check has passed, so a
// false return leaves the address as it was.
bool CNetAddr::SetSpecial(std::string_view addr)
{
    // A string_view can carry embedded NUL bytes, which C-string code would take as the end of the
    // name.
    if (addr.find('\0') != std::string_view::npos) return false;

    static constexpr std::string_view onion_suffix{".onion"};
    if (addr.size() > onion_suffix.size() && addr.ends_with(onion_suffix)) {
        const auto input = DecodeBase32(addr.substr(0, addr.size() - onion_suffix.size()));
        // The length must be tested before the key, checksum and version are cut out, because
        // those use fixed offsets into the decoded bytes.
        if (input && input->size() == torv3::TOTAL_LEN) {
            std::span<const uint8_t> key{input->data(), ADDR_TORV3_SIZE};
            std::span<const uint8_t> checksum{input->data() + ADDR_TORV3_SIZE, torv3::CHECKSUM_LEN};
            const uint8_t version = (*input)[ADDR_TORV3_SIZE + torv3::CHECKSUM_LEN];
            if (version == torv3::VERSION[0]) {
                uint8_t computed[torv3::CHECKSUM_LEN];
                torv3::Checksum(key, computed);
                if (std::equal(checksum.begin(), checksum.end(), computed)) {
                    m_net = NET_ONION;
                    m_addr.assign(key.begin(), key.end());
                    m_scope_id = 0;
                    return true;
                }
            }
        }
        // A name ending in .onion is decided here; it is never tried as I2P.
        return false;
    }

    static constexpr size_t b32_len{52};
    static constexpr std::string_view i2p_suffix{".b32.i2p"};
    if (addr.size() != b32_len + i2p_suffix.size() || ToLower(addr.substr(b32_len)) != i2p_suffix) return false;
    // 52 base32 characters carry 260 bits, enough for 32 bytes with 4 bits over. Base32 text is
    // padded to a multiple of 8 characters, so four '=' bring 52 up to 56 for the decoder.
    const auto decoded = DecodeBase32(std::string{addr.substr(0, b32_len)} + "====");
    if (!decoded || decoded->size() != ADDR_I2P_SIZE) return false;
    m_net = NET_I2P;
    m_addr.assign(decoded->begin(), decoded->end());
    m_scope_id = 0;
    return true;
}

bool CNetAddr::IsBindAny() const
{
    if (!IsIPv4() && !IsIPv6()) return false;
    return std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddr::IsRFC1918() const
{
    return IsIPv4() && (m_addr[0] == 10 || (m_addr[0] == 192 && m_addr[1] == 168) ||
                        (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31));
}

bool CNetAddr::IsRFC2544() const { return IsIPv4() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19); }

bool CNetAddr::IsRFC3927() const { return IsIPv4() && HasPrefix(std::array<uint8_t, 2>{169, 254}); }

bool CNetAddr::IsRFC6598() const { return IsIPv4() && m_addr[0] == 100 && m_addr[1] >= 64 && m_addr[1] <= 127; }

bool CNetAddr::IsRFC5737() const
{
    return IsIPv4() && (HasPrefix(std::array<uint8_t, 3>{192, 0, 2}) || HasPrefix(std::array<uint8_t, 3>{198, 51, 100}) ||
                        HasPrefix(std::array<uint8_t, 3>{203, 0, 113}));
}

bool CNetAddr::IsRFC3849() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x0D, 0xB8}); }

// 6to4 addresses, 2002::/16, which carry an IPv4 address in bytes 2 to 5.
bool CNetAddr::IsRFC3964() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 2>{0x20, 0x02}); }

bool CNetAddr::IsRFC6052() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 12>{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
}

// Teredo, 2001::/32. The fourth byte must be zero, which keeps it apart from the 2001:10::/28 and
// 2001:20::/28 ranges tested below.
bool CNetAddr::IsRFC4380() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x00, 0x00}); }

bool CNetAddr::IsRFC4862() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 8>{0xFE, 0x80, 0, 0, 0, 0, 0, 0});
}

// fc00::/7: masking off the lowest bit accepts both 0xFC and 0xFD. CJDNS addresses also start with
// 0xFC but carry their own tag, so they do not match and can still be routable.
bool CNetAddr::IsRFC4193() const { return IsIPv6() && (m_addr[0] & 0xFE) == 0xFC; }

// IPv4-translated addresses, ::ffff:0:a.b.c.d. This is not the IPv4-mapped prefix, which
// SetLegacyIPv6 has already turned into NET_IPV4.
bool CNetAddr::IsRFC6145() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0});
}

bool CNetAddr::IsRFC4843() const
{
    // A /28 ends in the middle of byte 3, so its upper half is compared by mask: 2001:1f::
    // matches, 2001:20:: does not.
    return IsIPv6() && HasPrefix(std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x10;
}

bool CNetAddr::IsRFC7343() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x20;
}

bool CNetAddr::IsHeNet() const { return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x04, 0x70}); }

bool CNetAddr::IsLocal() const
{
    if (IsIPv4() && (m_addr[0] == 0 || m_addr[0] == 127)) return true;
    static constexpr std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return IsIPv6() && HasPrefix(loopback);
}

bool CNetAddr::IsValid() const
{
    // Also catches the placeholder that SetLegacyIPv6 stores for onion v2 input.
    if (IsIPv6() && std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; })) return false;
    if (IsCJDNS() && m_addr[0] != 0xFC) return false;
    if (IsRFC3849()) return false;
    if (IsInternal()) return false;
    if (IsIPv4()) {
        const uint32_t addr = ReadBE32(m_addr.data());
        if (addr == 0 || addr == 0xFFFFFFFF) return false;
    }
    return true;
}

// Valid and outside every range that has no meaning on the public network. The IPv6 documentation
// range is missing from the list because IsValid already refuses it.
bool CNetAddr::IsRoutable() const
{
    return IsValid() && !(IsRFC1918() || IsRFC2544() || IsRFC3927() || IsRFC4862() || IsRFC6598() || IsRFC5737() ||
                          IsRFC4193() || IsRFC4843() || IsRFC7343() || IsLocal() || IsInternal());
}

// Whether the 16-byte legacy form can hold the address. Internal addresses qualify because they
// have an embedding prefix of their own.
bool CNetAddr::IsAddrV1Compatible() const
{
    switch (m_net) {
    case NET_IPV4:
    case NET_IPV6:
    case NET_INTERNAL: return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS: return false;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return false;
}

enum Network CNetAddr::GetNetwork() const
{
    // Must precede the routability test: internal addresses are not valid, so they would otherwise
    // be reported as NET_UNROUTABLE.
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    return m_net;
}

bool CNetAddr::HasLinkedIPv4() const
{
    return IsRoutable() && (IsIPv4() || IsRFC6145() || IsRFC6052() || IsRFC3964() || IsRFC4380());
}

// Returns the embedded IPv4 address in host byte order. Call it only when HasLinkedIPv4 is true;
// an address with no embedded IPv4 ends in the fatal assertion.
uint32_t CNetAddr::GetLinkedIPv4() const
{
    if (IsIPv4()) return ReadBE32(m_addr.data());
    if (IsRFC6052() || IsRFC6145()) return ReadBE32(m_addr.data() + 12);
    // In 6to4 the IPv4 address follows the two prefix bytes: 2002:102:304:: gives 0x01020304,
    // which is 1.2.3.4.
    if (IsRFC3964()) return ReadBE32(m_addr.data() + 2);
    // Teredo stores the client's IPv4 address with all bits inverted in the last four bytes, so
    // fefd:fcfb at the end stands for 1.2.3.4.
    if (IsRFC4380()) return ~ReadBE32(m_addr.data() + 12);
    Assert(false);
    return 0;
}

// Differs from GetNetwork for IPv6 addresses that embed an IPv4 one: these are classed as
// NET_IPV4, so a 6to4 address falls in the same class as the IPv4 address behind it.
Network CNetAddr::GetNetClass() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsRoutable()) return NET_UNROUTABLE;
    // HasLinkedIPv4 without testing routability a second time.
    if (IsIPv4() || IsRFC6145() || IsRFC6052() || IsRFC3964() || IsRFC4380()) return NET_IPV4;
    return m_net;
}

// Rates how well this address, as one of ours, suits a given partner; a larger result is better.
// The partner's network picks the outer case and our own network the rank within it.
int CNetAddr::GetReachabilityFrom(const CNetAddr& partner) const
{
    // The order of the enumerators is the ranking, because their integer values are returned.
    // Inserting or moving one changes which address wins.
    enum Reachability {
        REACH_UNREACHABLE,
        REACH_DEFAULT,
        REACH_TEREDO,
        REACH_IPV6_WEAK,
        REACH_IPV4,
        REACH_IPV6_STRONG,
        REACH_PRIVATE,
    };
    // Pseudo-network for Teredo, beyond the stored ones.
    constexpr int NET_TEREDO{NET_MAX};

    if (!IsRoutable() || IsInternal()) return REACH_UNREACHABLE;

    // Teredo addresses are stored as NET_IPV6, so they are given the pseudo-network here to rank
    // apart from native IPv6.
    const int ours = IsRFC4380() ? NET_TEREDO : static_cast<int>(m_net);
    const bool tunnel = IsRFC3964() || IsRFC6052() || IsRFC6145();
    int theirs;
    if (partner.IsRFC4380()) {
        theirs = NET_TEREDO;
    } else if (partner.IsInternal() || !partner.IsRoutable()) {
        theirs = NET_UNROUTABLE;
    } else {
        theirs = partner.m_net;
    }

    switch (theirs) {
    case NET_IPV4:
        return ours == NET_IPV4 ? REACH_IPV4 : REACH_DEFAULT;
    case NET_IPV6:
        switch (ours) {
        case NET_TEREDO: return REACH_TEREDO;
        case NET_IPV4: return REACH_IPV4;
        // Native IPv6 ranks above IPv4, but tunnelled IPv6 ranks below it: for an IPv6 partner, a
        // 2002:: address scores 3, an IPv4 address 4 and a native IPv6 address 5.
        case NET_IPV6: return tunnel ? REACH_IPV6_WEAK : REACH_IPV6_STRONG;
        default: return REACH_DEFAULT;
        }
    case NET_ONION:
        switch (ours) {
        // Onion partners can usually reach IPv4 through exit nodes, so IPv4 still beats the
        // default, though an onion address of ours ranks highest.
        case NET_IPV4: return REACH_IPV4;
        case NET_ONION: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    case NET_I2P:
        return ours == NET_I2P ? REACH_PRIVATE : REACH_DEFAULT;
    case NET_CJDNS:
        return ours == NET_CJDNS ? REACH_PRIVATE : REACH_DEFAULT;
    case NET_TEREDO:
        switch (ours) {
        case NET_TEREDO: return REACH_TEREDO;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_IPV4: return REACH_IPV4;
        default: return REACH_DEFAULT;
        }
    // Nothing useful is known about the partner's network, so our addresses are ranked on their
    // own: onion first, then IPv4, IPv6 and Teredo.
    case NET_UNROUTABLE:
    default:
        switch (ours) {
        case NET_TEREDO: return REACH_TEREDO;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_IPV4: return REACH_IPV4;
        case NET_ONION: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    }
}

bool CNetAddr::GetInAddr(struct in_addr* pipv4Addr) const
{
    if (!IsIPv4()) return false;
    std::memcpy(pipv4Addr, m_addr.data(), ADDR_IPV4_SIZE);
    return true;
}

// CJDNS addresses are 16 bytes and use IPv6 sockets, so they are exported too. Other networks
// return false and leave the output untouched.
bool CNetAddr::GetIn6Addr(struct in6_addr* pipv6Addr) const
{
    if (!IsIPv6() && !IsCJDNS()) return false;
    std::memcpy(pipv6Addr, m_addr.data(), ADDR_IPV6_SIZE);
    return true;
}

// IPv4, IPv6 and internal addresses yield the 16-byte legacy form, so an IPv4 address comes out
// with its mapping prefix. The other networks yield their raw bytes.
std::vector<unsigned char> CNetAddr::GetAddrBytes() const
{
    if (IsAddrV1Compatible()) {
        uint8_t serialized[16];
        SerializeV1Array(serialized);
        return {std::begin(serialized), std::end(serialized)};
    }
    return {m_addr.begin(), m_addr.end()};
}

// Internal addresses have no BIP155 id, and asking for one is fatal, so callers must filter them
// out first.
CNetAddr::BIP155Network CNetAddr::GetBIP155Network() const
{
    switch (m_net) {
    case NET_IPV4: return BIP155Network::IPV4;
    case NET_IPV6: return BIP155Network::IPV6;
    case NET_ONION: return BIP155Network::TORV3;
    case NET_I2P: return BIP155Network::I2P;
    case NET_CJDNS: return BIP155Network::CJDNS;
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return BIP155Network::IPV6;
}

// Sets only the tag; the caller must then fill m_addr with address_size bytes to restore the size
// rule. A known id with the wrong length throws, while an unknown id returns false, so the two
// cases can be told apart. In both, m_net is unchanged.
bool CNetAddr::SetNetFromBIP155Network(uint8_t possible_bip155_net, size_t address_size)
{
    auto check = [&](Network net, size_t want, const char* name) {
        if (address_size == want) {
            m_net = net;
            return true;
        }
        throw std::ios_base::failure(
            tinyformat::format("BIP155 %s address with length %u (should be %u)", name, address_size, want));
    };
    switch (possible_bip155_net) {
    case BIP155Network::IPV4: return check(NET_IPV4, ADDR_IPV4_SIZE, "IPv4");
    case BIP155Network::IPV6: return check(NET_IPV6, ADDR_IPV6_SIZE, "IPv6");
    case BIP155Network::TORV3: return check(NET_ONION, ADDR_TORV3_SIZE, "TORv3");
    case BIP155Network::I2P: return check(NET_I2P, ADDR_I2P_SIZE, "I2P");
    case BIP155Network::CJDNS: return check(NET_CJDNS, ADDR_CJDNS_SIZE, "CJDNS");
    }
    return false;
}

void CNetAddr::SerializeV1Array(uint8_t (&arr)[16]) const
{
    size_t prefix_size;
    switch (m_net) {
    case NET_IPV6:
        Assert(m_addr.size() == 16);
        std::memcpy(arr, m_addr.data(), 16);
        return;
    case NET_IPV4:
        prefix_size = IPV4_IN_IPV6_PREFIX.size();
        Assert(prefix_size + m_addr.size() == 16);
        std::memcpy(arr, IPV4_IN_IPV6_PREFIX.data(), prefix_size);
        std::memcpy(arr + prefix_size, m_addr.data(), m_addr.size());
        return;
    case NET_INTERNAL:
        prefix_size = INTERNAL_IN_IPV6_PREFIX.size();
        Assert(prefix_size + m_addr.size() == 16);
        std::memcpy(arr, INTERNAL_IN_IPV6_PREFIX.data(), prefix_size);
        std::memcpy(arr + prefix_size, m_addr.data(), m_addr.size());
        return;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        // The legacy form has no room for these networks. The zeros decode to the all-zero IPv6
        // address, which IsValid rejects.
        std::memset(arr, 0, 16);
        return;
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
}

namespace {
// Without a stream: address books of tens of thousands of entries are
// listed as text.
std::string IPv4ToString(std::span<const uint8_t> a)
{
    std::string out;
    // 15 characters hold the longest result, 255.255.255.255.
    out.reserve(15);
    for (size_t i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(a[i]);
    }
    return out;
}

// Writes lower-case hex groups without leading zeros and shortens one run of zeros. For
// 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 are equally long, the first wins, and the text
// is 2001:db8::1:0:0:1.
std::string IPv6ToString(std::span<const uint8_t> a, uint32_t scope_id)
{
    std::array<uint16_t, 8> groups;
    for (size_t i = 0; i < 8; ++i) groups[i] = uint16_t(a[2 * i] << 8 | a[2 * i + 1]);

    // The longest run of zero groups (the first of equals), if at least two.
    size_t best_start = 0, best_len = 0;
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the earlier run when two are equally long.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is written as 0, not as "::".
    if (best_len < 2) best_len = 0;

    std::string r;
    r.reserve(39);
    for (size_t i = 0; i < 8; ++i) {
        if (best_len > 0 && i == best_start) {
            r += "::";
            // Skips the rest of the run; the loop's own increment accounts for the last group.
            i += best_len - 1;
            continue;
        }
        // No separator is added after "::", which already ends in a colon.
        if (!r.empty() && r.back() != ':') r += ':';
        r += tinyformat::format("%x", groups[i]);
    }
    // The doubled percent sign prints one, giving for example fe80::1%3.
    if (scope_id != 0) r += tinyformat::format("%%%u", scope_id);
    return r;
}

// Rebuilds the name SetSpecial parses: key, checksum, version. The 35 bytes are 280 bits, exactly
// 56 base32 characters, so no padding appears before the suffix.
std::string OnionToString(std::span<const uint8_t> addr)
{
    uint8_t checksum[torv3::CHECKSUM_LEN];
    torv3::Checksum(addr, checksum);
    std::vector<uint8_t> address(addr.begin(), addr.end());
    address.insert(address.end(), checksum, checksum + torv3::CHECKSUM_LEN);
    address.insert(address.end(), torv3::VERSION, torv3::VERSION + sizeof(torv3::VERSION));
    return EncodeBase32(address) + ".onion";
}
} // namespace

std::string CNetAddr::ToStringAddr() const
{
    switch (m_net) {
    case NET_IPV4: return IPv4ToString(m_addr);
    case NET_IPV6: return IPv6ToString(m_addr, m_scope_id);
    case NET_ONION: return OnionToString(m_addr);
    // 32 bytes do not fill a whole number of 8-character base32 groups, so padding is turned off
    // to get the 52-character name.
    case NET_I2P: return EncodeBase32(m_addr, false) + ".b32.i2p";
    case NET_CJDNS: return IPv6ToString(m_addr, 0);
    case NET_INTERNAL: return EncodeBase32(m_addr) + ".internal";
    case NET_UNROUTABLE:
    case NET_MAX: break;
    }
    Assert(false);
    return {};
}

// Orders by network, then length, then bytes. The scope id takes no part, so addresses that differ
// only in scope are equivalent to ordered containers.
bool operator<(const CNetAddr& a, const CNetAddr& b)
{
    if (a.m_net != b.m_net) return a.m_net < b.m_net;
    if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
    return std::lexicographical_compare(a.m_addr.begin(), a.m_addr.end(), b.m_addr.begin(), b.m_addr.end());
}

// ---- CService ----

CService::CService() = default;

CService::CService(const CNetAddr& cip, uint16_t portIn) : CNetAddr(cip), port(portIn) {}

CService::CService(const struct in_addr& ipv4Addr, uint16_t portIn) : CNetAddr(ipv4Addr), port(portIn) {}

CService::CService(const struct in6_addr& ipv6Addr, uint16_t portIn) : CNetAddr(ipv6Addr), port(portIn) {}

CService::CService(const struct sockaddr_in& addr) : CNetAddr(addr.sin_addr), port(ntohs(addr.sin_port))
{
    Assert(addr.sin_family == AF_INET);
}

CService::CService(const struct sockaddr_in6& addr)
    : CNetAddr(addr.sin6_addr, addr.sin6_scope_id), port(ntohs(addr.sin6_port))
{
    Assert(addr.sin6_family == AF_INET6);
}

// Accepts only an exact structure size for the family, and checks the family first because the
// constructors assert it. An IPv4-mapped address from an IPv6 socket ends up as NET_IPV4.
bool CService::SetSockAddr(const struct sockaddr* paddr, socklen_t addrlen)
{
    if (paddr->sa_family == AF_INET && addrlen == sizeof(struct sockaddr_in)) {
        *this = CService(*reinterpret_cast<const struct sockaddr_in*>(paddr));
        return true;
    }
    if (paddr->sa_family == AF_INET6 && addrlen == sizeof(struct sockaddr_in6)) {
        *this = CService(*reinterpret_cast<const struct sockaddr_in6*>(paddr));
        return true;
    }
    return false;
}

sa_family_t CService::GetSAFamily() const
{
    switch (m_net) {
    case NET_IPV4: return AF_INET;
    case NET_IPV6:
    case NET_CJDNS: return AF_INET6;
    default: return AF_UNSPEC;
    }
}

// addrlen is both input and output: the room available at paddr on entry, the size written on
// success. Too small a buffer, or a network without a socket form, returns false before anything
// is written.
bool CService::GetSockAddr(struct sockaddr* paddr, socklen_t* addrlen) const
{
    if (IsIPv4()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in))) return false;
        *addrlen = sizeof(struct sockaddr_in);
        auto* paddrin = reinterpret_cast<struct sockaddr_in*>(paddr);
        // Clears padding and the fields not set below, so no stale memory reaches the socket
        // calls.
        std::memset(paddrin, 0, *addrlen);
        if (!GetInAddr(&paddrin->sin_addr)) return false;
        paddrin->sin_family = AF_INET;
        paddrin->sin_port = htons(port);
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in6))) return false;
        *addrlen = sizeof(struct sockaddr_in6);
        auto* paddrin6 = reinterpret_cast<struct sockaddr_in6*>(paddr);
        std::memset(paddrin6, 0, *addrlen);
        if (!GetIn6Addr(&paddrin6->sin6_addr)) return false;
        paddrin6->sin6_scope_id = m_scope_id;
        paddrin6->sin6_family = AF_INET6;
        paddrin6->sin6_port = htons(port);
        return true;
    }
    return false;
}

// The address bytes followed by the port, high byte first: port 8333 appends 0x20 and 0x8D.
std::vector<unsigned char> CService::GetKey() const
{
    auto key = GetAddrBytes();
    key.push_back(port >> 8);
    key.push_back(port & 0xFF);
    return key;
}

std::string CService::ToStringAddrPort() const
{
    const auto port_str = tinyformat::format("%u", port);
    // IPv6 and CJDNS text contains colons, so only those forms need brackets to keep the port
    // distinguishable.
    if (IsIPv4() || IsTor() || IsI2P() || IsInternal()) return ToStringAddr() + ":" + port_str;
    return "[" + ToStringAddr() + "]:" + port_str;
}

bool operator<(const CService& a, const CService& b)
{
    // Comparing through the base class selects the address ordering; a comparison of the CService
    // objects themselves would call this function again without end.
    const auto& na = static_cast<const CNetAddr&>(a);
    const auto& nb = static_cast<const CNetAddr&>(b);
    if (na < nb) return true;
    if (nb < na) return false;
    return a.port < b.port;
}

// ---- CSubNet ----

CSubNet::CSubNet() : valid(false) { std::memset(netmask, 0, sizeof(netmask)); }

CSubNet::CSubNet(const CNetAddr& addr, uint8_t mask) : CSubNet()
{
    valid = (addr.IsIPv4() && mask <= ADDR_IPV4_SIZE * 8) || (addr.IsIPv6() && mask <= ADDR_IPV6_SIZE * 8);
    if (!valid) return;
    Assert(addr.m_addr.size() <= sizeof(netmask));
    network = addr;
    uint8_t remaining = mask;
    for (size_t i = 0; i < network.m_addr.size(); ++i) {
        const uint8_t n = std::min<uint8_t>(remaining, 8);
        // n runs from 0 to 8 and the cast keeps the low byte: n = 4 gives 0xF0, n = 0 gives 0x00.
        netmask[i] = static_cast<uint8_t>(0xFF << (8 - n));
        network.m_addr[i] &= netmask[i];
        remaining -= n;
    }
}

namespace {
// Leading one bits of a mask byte, or -1 when its ones are not contiguous from the top.
int NetmaskBits(uint8_t x)
{
    switch (x) {
    case 0x00: return 0;
    case 0x80: return 1;
    case 0xc0: return 2;
    case 0xe0: return 3;
    case 0xf0: return 4;
    case 0xf8: return 5;
    case 0xfc: return 6;
    case 0xfe: return 7;
    case 0xff: return 8;
    default: return -1;
    }
}
} // namespace

// Takes the mask in address form. Both must be of the same IP family, and the mask's ones must be
// contiguous from the top.
CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask) : CSubNet()
{
    valid = (addr.IsIPv4() || addr.IsIPv6()) && addr.m_net == mask.m_net;
    if (!valid) return;
    bool zeros_found = false;
    for (auto b : mask.m_addr) {
        const int num_bits = NetmaskBits(b);
        if (num_bits == -1 || (zeros_found && num_bits != 0)) {
            valid = false;
            return;
        }
        if (num_bits < 8) zeros_found = true;
    }
    Assert(mask.m_addr.size() <= sizeof(netmask));
    std::memcpy(netmask, mask.m_addr.data(), mask.m_addr.size());
    network = addr;
    for (size_t x = 0; x < network.m_addr.size(); ++x) network.m_addr[x] &= netmask[x];
}

// A subnet of exactly one address. IP addresses get a full mask; onion, I2P and CJDNS keep the
// zero mask because Match compares them whole. Other networks leave the subnet invalid.
CSubNet::CSubNet(const CNetAddr& addr) : CSubNet()
{
    switch (addr.m_net) {
    case NET_IPV4:
    case NET_IPV6:
        valid = true;
        Assert(addr.m_addr.size() <= sizeof(netmask));
        std::memset(netmask, 0xFF, addr.m_addr.size());
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        valid = true;
        break;
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX:
        return;
    }
    network = addr;
}

// An invalid subnet matches nothing, and an address never matches across networks.
bool CSubNet::Match(const CNetAddr& addr) const
{
    if (!valid || !addr.IsValid() || network.m_net != addr.m_net) return false;
    switch (network.m_net) {
    case NET_IPV4:
    case NET_IPV6:
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
    case NET_INTERNAL:
        return addr == network;
    case NET_UNROUTABLE:
    case NET_MAX:
        return false;
    }
    Assert(network.m_addr.size() == addr.m_addr.size());
    for (size_t x = 0; x < addr.m_addr.size(); ++x) {
        // Only the candidate is masked here; the constructors have already masked the stored
        // network.
        if ((addr.m_addr[x] & netmask[x]) != network.m_addr[x]) return false;
    }
    return true;
}

std::string CSubNet::ToString() const
{
    std::string suffix;
    switch (network.m_net) {
    case NET_IPV4:
    case NET_IPV6: {
        Assert(network.m_addr.size() <= sizeof(netmask));
        unsigned cidr = 0;
        for (size_t i = 0; i < network.m_addr.size(); ++i) {
            if (netmask[i] == 0x00) break;
            cidr += static_cast<unsigned>(std::max(NetmaskBits(netmask[i]), 0));
        }
        suffix = tinyformat::format("/%u", cidr);
        break;
    }
    default: break;
    }
    return network.ToStringAddr() + suffix;
}

bool operator==(const CSubNet& a, const CSubNet& b)
{
    // Comparing all 16 mask bytes works for IPv4 as well, since the constructors leave the unused
    // ones zero.
    return a.valid == b.valid && a.network == b.network && !std::memcmp(a.netmask, b.netmask, 16);
}

bool operator<(const CSubNet& a, const CSubNet& b)
{
    if (a.network < b.network) return true;
    if (b.network < a.network) return false;
    return std::memcmp(a.netmask, b.netmask, 16) < 0;
}

// ---- CServiceHash ----

CServiceHash::CServiceHash()
    : m_salt_k0{FastRandomContext().Rand64()}, m_salt_k1{FastRandomContext().Rand64()} {}

// Keyed with the hasher's random salts, so values differ between separately built hashers and must
// not be stored or compared across them. Hashing the network tag separates onion and I2P addresses
// with the same 32 bytes.
size_t CServiceHash::operator()(const CService& a) const noexcept
{
    CSipHasher hasher(m_salt_k0, m_salt_k1);
    hasher.Write(static_cast<uint64_t>(a.m_net));
    hasher.Write(static_cast<uint64_t>(a.port));
    hasher.Write(std::span<const unsigned char>{a.m_addr.data(), a.m_addr.size()});
    return static_cast<size_t>(hasher.Finalize());
}
