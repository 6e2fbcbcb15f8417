// Gateway answers to NAT-PMP and PCP requests: the checks and the readers
// of accepted answers must take any datagram without reading past it.
#include <common/pcp.h>
#include <netaddress.h>
#include <util/check.h>

#include <algorithm>
#include <cstring>
#include <variant>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Input: the requested port (big-endian), the 12-byte nonce, the answer.
    if (size < 14) return 0;
    const uint16_t port{uint16_t(data[0] << 8 | data[1])};
    PCPMappingNonce nonce;
    std::memcpy(nonce.data(), data + 2, nonce.size());
    // Answers arrive through a 1100-byte receive buffer.
    const std::vector<uint8_t> answer(data + 14, data + std::min<size_t>(size, 14 + pcp::MAX_RESPONSE_SIZE));
    const CService internal{CNetAddr{}, port};

    bool natpmp{false};
    if (PCPCheckMapResponse(answer, nonce, port, &natpmp)) {
        if (natpmp) {
            Assert(answer.size() == 8);
        } else {
            Assert(answer.size() >= pcp::PCP_REQUEST_SIZE);
            const auto res{PCPReadMapResponse(answer, internal, port)};
            if (const auto* m{std::get_if<MappingResult>(&res)}) {
                Assert(m->version == pcp::PCP_VERSION);
                // 16 bytes under the internal-name prefix read as an internal
                // name, which the local address table refuses.
                Assert(m->external.IsIPv4() || m->external.IsIPv6() || m->external.IsInternal());
                (void)m->ToString();
            }
        }
    }
    if (NATPMPCheckExternalAddressResponse(answer)) Assert(answer.size() >= 12);
    if (NATPMPCheckMapResponse(answer, port)) {
        Assert(answer.size() >= 16);
        const auto res{NATPMPReadMapResponse(answer, internal, CNetAddr{})};
        if (const auto* m{std::get_if<MappingResult>(&res)}) Assert(m->version == pcp::NATPMP_VERSION);
    }
    return 0;
}
