// NAT-PMP (RFC 6886) and PCP (RFC 6887) clients: ask the gateway over UDP
// port 5351 to forward one TCP port. Used only by the "mapport" thread.
#ifndef VELTRIX_COMMON_PCP_H
#define VELTRIX_COMMON_PCP_H

#include <netaddress.h>
#include <util/threadinterrupt.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// Matches PCP answers to their request; shared by all mappings of a run.
using PCPMappingNonce = std::array<uint8_t, 12>;

enum class MappingError {
    NETWORK_ERROR,  // local failure, or no acceptable answer
    PROTOCOL_ERROR, // a refusal other than those below
    UNSUPP_VERSION, // a NAT-PMP gateway answered a PCP request
    NO_RESOURCES,   // usually: the port is taken on the gateway
};

struct MappingResult {
    MappingResult(uint8_t version_in, const CService& internal_in, const CService& external_in, uint32_t lifetime_in)
        : version{version_in}, internal{internal_in}, external{external_in}, lifetime{lifetime_in} {}
    uint8_t version; // 0 NAT-PMP, 2 PCP
    CService internal;
    CService external;
    uint32_t lifetime; // seconds granted

    std::string ToString() const;
};

namespace pcp {
inline constexpr uint16_t GATEWAY_PORT{5351};
inline constexpr uint8_t NATPMP_VERSION{0};
inline constexpr uint8_t PCP_VERSION{2};
inline constexpr size_t PCP_REQUEST_SIZE{60};
inline constexpr size_t MAX_RESPONSE_SIZE{1100};
} // namespace pcp

std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                                               CThreadInterrupt& interrupt, int num_tries = 3,
                                                               std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});
std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway,
                                                            const CNetAddr& bind, uint16_t port, uint32_t lifetime,
                                                            CThreadInterrupt& interrupt, int num_tries = 3,
                                                            std::chrono::milliseconds timeout_per_try = std::chrono::milliseconds{1000});

std::string NATPMPResultText(uint16_t result_code);
std::string PCPResultText(uint8_t result_code);

// IPv4 as ::ffff:a.b.c.d, IPv6 as itself; false for any other network.
bool WrapAddressAsIPv6(const CNetAddr& addr, std::span<uint8_t, 16> out);

// The request bytes and the answer checks, exposed for the tests and the
// fuzz targets. A check logs its warning and returns false on a rejection.
std::vector<uint8_t> NATPMPExternalAddressRequest();
std::vector<uint8_t> NATPMPMapRequest(uint16_t port, uint32_t lifetime);
bool NATPMPCheckExternalAddressResponse(std::span<const uint8_t> response);
bool NATPMPCheckMapResponse(std::span<const uint8_t> response, uint16_t port);
// nullopt when an address cannot be written as IPv6.
std::optional<std::vector<uint8_t>> PCPMapRequest(const PCPMappingNonce& nonce, uint32_t lifetime, const CNetAddr& internal,
                                                  const CNetAddr& bind, uint16_t port);
// Accepts a matching MAP answer, or NAT-PMP's 8-byte unsupported-version
// answer (then *natpmp_answered is set).
bool PCPCheckMapResponse(std::span<const uint8_t> response, const PCPMappingNonce& nonce, uint16_t port, bool* natpmp_answered);
// The outcome of an accepted answer.
std::variant<MappingResult, MappingError> NATPMPReadMapResponse(std::span<const uint8_t> response, const CService& internal,
                                                                const CNetAddr& external_ip);
std::variant<MappingResult, MappingError> PCPReadMapResponse(std::span<const uint8_t> response, const CService& internal,
                                                             uint16_t port);

#endif // VELTRIX_COMMON_PCP_H
