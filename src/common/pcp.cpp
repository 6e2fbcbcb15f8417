#include <common/pcp.h>

#include <logging.h>
#include <netbase.h>
#include <tinyformat.h>
#include <util/sock.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr uint8_t NATPMP_OP_GETEXTERNAL{0x00};
constexpr uint8_t NATPMP_OP_MAP_TCP{0x02};
constexpr uint8_t NATPMP_RESPONSE{0x80};
constexpr size_t NATPMP_GETEXTERNAL_RESPONSE_SIZE{12};
constexpr size_t NATPMP_MAP_RESPONSE_SIZE{16};
constexpr uint16_t NATPMP_RESULT_SUCCESS{0};
constexpr uint16_t NATPMP_RESULT_NOT_AUTHORIZED{2};
constexpr uint16_t NATPMP_RESULT_NO_RESOURCES{4};

constexpr uint8_t PCP_OP_MAP{0x01};
constexpr uint8_t PCP_RESPONSE{0x80};
constexpr uint8_t PCP_PROTOCOL_TCP{6};
constexpr uint8_t PCP_RESULT_SUCCESS{0};
constexpr uint8_t PCP_RESULT_NOT_AUTHORIZED{2};
constexpr uint8_t PCP_RESULT_NO_RESOURCES{8};

const std::map<uint16_t, std::string> NATPMP_RESULT_STR{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"},
    {3, "NETWORK_FAILURE"}, {4, "NO_RESOURCES"}, {5, "UNSUPP_OPCODE"},
};
const std::map<uint8_t, std::string> PCP_RESULT_STR{
    {0, "SUCCESS"}, {1, "UNSUPP_VERSION"}, {2, "NOT_AUTHORIZED"}, {3, "MALFORMED_REQUEST"},
    {4, "UNSUPP_OPCODE"}, {5, "UNSUPP_OPTION"}, {6, "MALFORMED_OPTION"}, {7, "NETWORK_FAILURE"},
    {8, "NO_RESOURCES"}, {9, "UNSUPP_PROTOCOL"}, {10, "USER_EX_QUOTA"}, {11, "CANNOT_PROVIDE_EXTERNAL"},
    {12, "ADDRESS_MISMATCH"}, {13, "EXCESSIVE_REMOTE_PEER"},
};

// Each refusal of this kind is a warning once per process, then debug lines.
std::atomic<bool> g_natpmp_not_authorized_reported{false};
std::atomic<bool> g_pcp_not_authorized_reported{false};

uint16_t ReadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t ReadBE32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void WriteBE16(uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xff; }
void WriteBE32(uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = (v >> 16) & 0xff; p[2] = (v >> 8) & 0xff; p[3] = v & 0xff; }

std::optional<std::vector<uint8_t>> PCPSendRecv(const Sock& sock, const std::string& protocol, std::span<const uint8_t> request,
                                                int num_tries, std::chrono::milliseconds timeout_per_try,
                                                const std::function<bool(std::span<const uint8_t>)>& check,
                                                CThreadInterrupt& interrupt)
{
    using namespace std::chrono;
    // Socket deadlines run on the steady clock: mock time must not stretch them.
    for (int ntry = 0; ntry < num_tries; ++ntry) {
        if (ntry > 0) LogDebug(VeltrixLog::NET, "%s: Retrying (%d)\n", protocol, ntry);
        if (sock.Send(request.data(), request.size(), 0) != ssize_t(request.size())) {
            LogDebug(VeltrixLog::NET, "%s: Could not send request: %s\n", protocol, NetworkErrorString(errno));
            return std::nullopt;
        }
        auto now{time_point_cast<milliseconds>(steady_clock::now())};
        const auto deadline{now + timeout_per_try};
        while (now < deadline) {
            if (interrupt) return std::nullopt;
            Sock::Event occurred{0};
            if (!sock.Wait(deadline - now, Sock::RECV, &occurred)) {
                LogWarning("%s: Could not wait on socket: %s\n", protocol, NetworkErrorString(errno));
                return std::nullopt;
            }
            if (occurred == 0) {
                LogDebug(VeltrixLog::NET, "%s: Timeout\n", protocol);
                break;
            }
            uint8_t buf[pcp::MAX_RESPONSE_SIZE];
            const ssize_t n{sock.Recv(buf, sizeof(buf), 0)};
            if (n < 0) {
                LogDebug(VeltrixLog::NET, "%s: Could not receive response: %s\n", protocol, NetworkErrorString(errno));
                return std::nullopt;
            }
            const std::span<const uint8_t> got{buf, size_t(n)};
            LogDebug(VeltrixLog::NET, "%s: Received response of %d bytes: %s\n", protocol, n, HexStr(got));
            if (check(got)) return std::vector<uint8_t>(got.begin(), got.end());
            // A rejected datagram costs no try: keep waiting on this deadline.
            now = time_point_cast<milliseconds>(steady_clock::now());
        }
    }
    LogDebug(VeltrixLog::NET, "%s: Giving up after %d tries\n", protocol, num_tries);
    return std::nullopt;
}

// Socket address of addr:port in a 128-byte buffer; false on failure.
bool ToSockAddr(const CNetAddr& addr, uint16_t port, sockaddr_storage& out, socklen_t& len)
{
    len = sizeof(out);
    return CService{addr, port}.GetSockAddr(reinterpret_cast<sockaddr*>(&out), &len);
}

} // namespace

std::string MappingResult::ToString() const
{
    return tinyformat::format("%s:%s -> %s (for %ds)", version == pcp::NATPMP_VERSION ? "natpmp" : "pcp",
                     external.ToStringAddrPort(), internal.ToStringAddrPort(), lifetime);
}

std::string NATPMPResultText(uint16_t result_code)
{
    const auto it{NATPMP_RESULT_STR.find(result_code)};
    return tinyformat::format("%s (code %d)", it == NATPMP_RESULT_STR.end() ? "(unknown)" : it->second, result_code);
}

std::string PCPResultText(uint8_t result_code)
{
    const auto it{PCP_RESULT_STR.find(result_code)};
    return tinyformat::format("%s (code %d)", it == PCP_RESULT_STR.end() ? "(unknown)" : it->second, result_code);
}

bool WrapAddressAsIPv6(const CNetAddr& addr, std::span<uint8_t, 16> out)
{
    if (addr.IsIPv4()) {
        in_addr a4;
        if (!addr.GetInAddr(&a4)) return false;
        std::memset(out.data(), 0, 10);
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(out.data() + 12, &a4, 4);
        return true;
    }
    if (addr.IsIPv6()) {
        in6_addr a6;
        if (!addr.GetIn6Addr(&a6)) return false;
        std::memcpy(out.data(), &a6, 16);
        return true;
    }
    return false;
}

std::vector<uint8_t> NATPMPExternalAddressRequest()
{
    return {pcp::NATPMP_VERSION, NATPMP_OP_GETEXTERNAL};
}

std::vector<uint8_t> NATPMPMapRequest(uint16_t port, uint32_t lifetime)
{
    std::vector<uint8_t> req(12, 0);
    req[0] = pcp::NATPMP_VERSION;
    req[1] = NATPMP_OP_MAP_TCP;
    WriteBE16(&req[4], port);
    WriteBE16(&req[6], port);
    WriteBE32(&req[8], lifetime);
    return req;
}

bool NATPMPCheckExternalAddressResponse(std::span<const uint8_t> response)
{
    if (response.size() < NATPMP_GETEXTERNAL_RESPONSE_SIZE) {
        LogWarning("natpmp: Response too small\n");
        return false;
    }
    if (response[0] != pcp::NATPMP_VERSION || response[1] != (NATPMP_RESPONSE | NATPMP_OP_GETEXTERNAL)) {
        LogWarning("natpmp: Response to wrong command\n");
        return false;
    }
    return true;
}

bool NATPMPCheckMapResponse(std::span<const uint8_t> response, uint16_t port)
{
    if (response.size() < NATPMP_MAP_RESPONSE_SIZE) {
        LogWarning("natpmp: Response too small\n");
        return false;
    }
    if (response[0] != pcp::NATPMP_VERSION || response[1] != (NATPMP_RESPONSE | NATPMP_OP_MAP_TCP)) {
        LogWarning("natpmp: Response to wrong command\n");
        return false;
    }
    if (ReadBE16(&response[8]) != port) {
        LogWarning("natpmp: Response port doesn't match request\n");
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> PCPMapRequest(const PCPMappingNonce& nonce, uint32_t lifetime, const CNetAddr& internal,
                                                  const CNetAddr& bind, uint16_t port)
{
    std::vector<uint8_t> req(pcp::PCP_REQUEST_SIZE, 0);
    req[0] = pcp::PCP_VERSION;
    req[1] = PCP_OP_MAP;
    WriteBE32(&req[4], lifetime);
    if (!WrapAddressAsIPv6(internal, std::span<uint8_t, 16>{req.data() + 8, 16})) return std::nullopt;
    std::memcpy(&req[24], nonce.data(), nonce.size());
    req[36] = PCP_PROTOCOL_TCP;
    WriteBE16(&req[40], port);
    WriteBE16(&req[42], port);
    if (!WrapAddressAsIPv6(bind, std::span<uint8_t, 16>{req.data() + 44, 16})) return std::nullopt;
    return req;
}

bool PCPCheckMapResponse(std::span<const uint8_t> response, const PCPMappingNonce& nonce, uint16_t port, bool* natpmp_answered)
{
    if (response.size() == 8 && response[0] == pcp::NATPMP_VERSION && response[3] == 0x01) {
        if (natpmp_answered) *natpmp_answered = true;
        return true;
    }
    if (response.size() < pcp::PCP_REQUEST_SIZE) {
        LogWarning("pcp: Response too small\n");
        return false;
    }
    if (response[0] != pcp::PCP_VERSION || response[1] != (PCP_RESPONSE | PCP_OP_MAP)) {
        LogWarning("pcp: Response to wrong command\n");
        return false;
    }
    if (!std::equal(nonce.begin(), nonce.end(), response.begin() + 24)) {
        LogWarning("pcp: Mapping nonce mismatch\n");
        return false;
    }
    if (response[36] != PCP_PROTOCOL_TCP || ReadBE16(&response[40]) != port) {
        LogWarning("pcp: Response protocol or port doesn't match request\n");
        return false;
    }
    return true;
}

std::variant<MappingResult, MappingError> NATPMPReadMapResponse(std::span<const uint8_t> response, const CService& internal,
                                                                const CNetAddr& external_ip)
{
    const uint16_t result{ReadBE16(&response[2])};
    if (result != NATPMP_RESULT_SUCCESS) {
        if (result == NATPMP_RESULT_NOT_AUTHORIZED) {
            if (!g_natpmp_not_authorized_reported.exchange(true)) {
                LogWarning("natpmp: Port mapping failed with result %s\n", NATPMPResultText(result));
            } else {
                LogDebug(VeltrixLog::NET, "natpmp: Port mapping failed with result %s\n", NATPMPResultText(result));
            }
            return MappingError::PROTOCOL_ERROR;
        }
        LogWarning("natpmp: Port mapping failed with result %s\n", NATPMPResultText(result));
        return result == NATPMP_RESULT_NO_RESOURCES ? MappingError::NO_RESOURCES : MappingError::PROTOCOL_ERROR;
    }
    return MappingResult{pcp::NATPMP_VERSION, internal, CService{external_ip, ReadBE16(&response[10])},
                         ReadBE32(&response[12])};
}

std::variant<MappingResult, MappingError> PCPReadMapResponse(std::span<const uint8_t> response, const CService& internal,
                                                             uint16_t port)
{
    const uint8_t result{response[3]};
    if (result != PCP_RESULT_SUCCESS) {
        if (result == PCP_RESULT_NOT_AUTHORIZED) {
            if (!g_pcp_not_authorized_reported.exchange(true)) {
                LogWarning("pcp: Mapping failed with result %s\n", PCPResultText(result));
            } else {
                LogDebug(VeltrixLog::NET, "pcp: Mapping failed with result %s\n", PCPResultText(result));
            }
            return MappingError::PROTOCOL_ERROR;
        }
        LogWarning("pcp: Mapping failed with result %s\n", PCPResultText(result));
        return result == PCP_RESULT_NO_RESOURCES ? MappingError::NO_RESOURCES : MappingError::PROTOCOL_ERROR;
    }
    const uint32_t lifetime{ReadBE32(&response[4])};
    const uint16_t external_port{ReadBE16(&response[42])};
    static constexpr uint8_t V4_PREFIX[12]{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    CNetAddr external_ip;
    if (std::memcmp(&response[44], V4_PREFIX, 12) == 0) {
        in_addr a4;
        std::memcpy(&a4, &response[56], 4);
        external_ip = CNetAddr{a4};
    } else {
        in6_addr a6;
        std::memcpy(&a6, &response[44], 16);
        external_ip = CNetAddr{a6};
    }
    (void)port;
    return MappingResult{pcp::PCP_VERSION, internal, CService{external_ip, external_port}, lifetime};
}

std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                                               CThreadInterrupt& interrupt, int num_tries,
                                                               std::chrono::milliseconds timeout_per_try)
{
    LogDebug(VeltrixLog::NET, "natpmp: Requesting port mapping port %d from gateway %s\n", port, gateway.ToStringAddr());
    sockaddr_storage dest;
    socklen_t dest_len;
    if (!ToSockAddr(gateway, pcp::GATEWAY_PORT, dest, dest_len) || dest.ss_family != AF_INET) return MappingError::NETWORK_ERROR;

    auto sock{CreateSock(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
    if (!sock) {
        LogWarning("natpmp: Could not create UDP socket: %s\n", NetworkErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    if (sock->Connect(reinterpret_cast<sockaddr*>(&dest), dest_len) != 0) {
        LogWarning("natpmp: Could not connect to gateway: %s\n", NetworkErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    sockaddr_in internal;
    socklen_t internal_len{sizeof(internal)};
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&internal), &internal_len) != 0) {
        LogWarning("natpmp: Could not get sock name: %s\n", NetworkErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }

    const auto ext_request{NATPMPExternalAddressRequest()};
    const auto ext_response{PCPSendRecv(*sock, "natpmp", ext_request, num_tries, timeout_per_try,
                                        [](std::span<const uint8_t> r) { return NATPMPCheckExternalAddressResponse(r); },
                                        interrupt)};
    if (!ext_response) return MappingError::NETWORK_ERROR;
    const uint16_t ext_result{ReadBE16(&(*ext_response)[2])};
    if (ext_result != NATPMP_RESULT_SUCCESS) {
        LogWarning("natpmp: Getting external address failed with result %s\n", NATPMPResultText(ext_result));
        return MappingError::PROTOCOL_ERROR;
    }
    in_addr external_v4;
    std::memcpy(&external_v4, &(*ext_response)[8], 4);

    const auto map_request{NATPMPMapRequest(port, lifetime)};
    const auto map_response{PCPSendRecv(*sock, "natpmp", map_request, num_tries, timeout_per_try,
                                        [port](std::span<const uint8_t> r) { return NATPMPCheckMapResponse(r, port); },
                                        interrupt)};
    if (!map_response) return MappingError::NETWORK_ERROR;
    return NATPMPReadMapResponse(*map_response, CService{internal.sin_addr, port}, CNetAddr{external_v4});
}

std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway,
                                                            const CNetAddr& bind, uint16_t port, uint32_t lifetime,
                                                            CThreadInterrupt& interrupt, int num_tries,
                                                            std::chrono::milliseconds timeout_per_try)
{
    LogDebug(VeltrixLog::NET, "pcp: Requesting port mapping for addr %s port %d from gateway %s\n", bind.ToStringAddr(), port,
             gateway.ToStringAddr());
    sockaddr_storage dest, bind_addr;
    socklen_t dest_len, bind_len;
    if (!ToSockAddr(gateway, pcp::GATEWAY_PORT, dest, dest_len) || !ToSockAddr(bind, 0, bind_addr, bind_len) ||
        dest.ss_family != bind_addr.ss_family) {
        return MappingError::NETWORK_ERROR;
    }
    auto sock{CreateSock(dest.ss_family, SOCK_DGRAM, IPPROTO_UDP)};
    if (!sock) {
        LogWarning("pcp: Could not create UDP socket: %s\n", NetworkErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    if (sock->Bind(reinterpret_cast<sockaddr*>(&bind_addr), bind_len) != 0) {
        LogWarning("pcp: Could not bind to address: %s\n", NetworkErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    if (sock->Connect(reinterpret_cast<sockaddr*>(&dest), dest_len) != 0) {
        LogWarning("pcp: Could not connect to gateway: %s\n", NetworkErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    sockaddr_storage internal_addr;
    socklen_t internal_len{sizeof(internal_addr)};
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&internal_addr), &internal_len) != 0) {
        LogWarning("pcp: Could not get sock name: %s\n", NetworkErrorString(errno));
        return MappingError::NETWORK_ERROR;
    }
    CService internal;
    if (!internal.SetSockAddr(reinterpret_cast<sockaddr*>(&internal_addr), internal_len)) return MappingError::NETWORK_ERROR;
    LogDebug(VeltrixLog::NET, "pcp: Internal address after connect: %s\n", internal.ToStringAddr());

    const auto request{PCPMapRequest(nonce, lifetime, internal, bind, port)};
    if (!request) return MappingError::NETWORK_ERROR;
    bool natpmp_answered{false};
    const auto response{PCPSendRecv(*sock, "pcp", *request, num_tries, timeout_per_try,
                                    [&](std::span<const uint8_t> r) { return PCPCheckMapResponse(r, nonce, port, &natpmp_answered); },
                                    interrupt)};
    if (!response) return MappingError::NETWORK_ERROR;
    if (natpmp_answered) return MappingError::UNSUPP_VERSION;
    return PCPReadMapResponse(*response, CService{internal, port}, port);
}
