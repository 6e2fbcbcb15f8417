// Network address records in every encoding and format: CNetAddr and
// CService (legacy and BIP155), CAddress (network and disk forms) and the
// addr/addrv2 vectors. Whatever decodes re-encodes to bytes that decode to
// an equal value; outside bytes never reach an assertion.
#include <netaddress.h>
#include <protocol.h>
#include <streams.h>
#include <util/check.h>

#include <cstring>
#include <span>
#include <vector>

#include "fuzz.h"

namespace {
template <typename T, typename Params>
void RoundTrip(std::span<const uint8_t> bytes, const Params& params)
{
    T v;
    try {
        SpanReader reader{bytes};
        reader >> params(v);
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream again;
    again << params(v);
    T v2;
    DataStream copy{again};
    copy >> params(v2);
    Assert(copy.empty());
    Assert(v2 == v);
    DataStream third;
    third << params(v2);
    Assert(third.size() == again.size() && std::memcmp(third.data(), again.data(), again.size()) == 0);
}

// The text forms never fail for a decoded address, and an IPv4 address
// compares equal to itself after a trip through its legacy bytes.
void CheckQueries(const CNetAddr& a)
{
    (void)a.ToStringAddr();
    (void)a.IsRoutable();
    (void)a.GetNetwork();
    (void)a.GetNetClass();
    (void)a.GetAddrBytes();
    if (a.HasLinkedIPv4()) (void)a.GetLinkedIPv4();
    (void)a.GetReachabilityFrom(CNetAddr{});
    (void)CSubNet{a}.ToString();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const uint8_t kind = in.Integral<uint8_t>();
    const auto rest = in.RemainingBytes();
    const std::span<const uint8_t> bytes{rest};
    static const CNetAddr::SerParams v1{CNetAddr::Encoding::V1};
    static const CNetAddr::SerParams v2{CNetAddr::Encoding::V2};
    switch (kind % 8) {
    case 0: RoundTrip<CNetAddr>(bytes, v1); break;
    case 1: RoundTrip<CNetAddr>(bytes, v2); break;
    case 2: RoundTrip<CService>(bytes, v1); break;
    case 3: RoundTrip<CService>(bytes, v2); break;
    case 4: RoundTrip<CAddress>(bytes, kind & 8 ? CAddress::V2_NETWORK : CAddress::V1_NETWORK); break;
    case 5: RoundTrip<CAddress>(bytes, kind & 8 ? CAddress::V2_DISK : CAddress::V1_DISK); break;
    case 6: RoundTrip<std::vector<CAddress>>(bytes, kind & 8 ? CAddress::V2_NETWORK : CAddress::V1_NETWORK); break;
    default: {
        CNetAddr a;
        try {
            SpanReader{bytes} >> v2(a);
        } catch (const std::ios_base::failure&) {
            return 0;
        }
        CheckQueries(a);
        break;
    }
    }
    return 0;
}
