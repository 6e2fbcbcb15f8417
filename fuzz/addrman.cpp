// The address book driven by random operations with the consistency check
// after each (check ratio 1: a broken invariant stops the process), then a
// write and a read of the whole book.
#include <addrman.h>
#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <streams.h>
#include <util/check.h>
#include <util/time.h>

#include <vector>

#include "fuzz.h"

namespace {
// Input bytes become addresses and then calls on one address book, under a mocked clock that does
// not go back during a run. ConsumeAddr builds an address by decoding its BIP155 form: each pair
// in the switch is a network id and a length, so {1, 4} is IPv4 and takes four more input bytes.
// ConsumeAddress adds port, services and time. The entry point keeps what it offers to the book in
// known, so that later operations can name the same addresses.
CNetAddr ConsumeAddr(FuzzInput& in)
{
    const uint8_t net = in.Integral<uint8_t>() % 4;
    std::vector<unsigned char> bytes;
    switch (net) {
    case 0: bytes = {1, 4}; break;
    case 1: bytes = {2, 16}; break;
    case 2: bytes = {4, 32}; break;
    default: bytes = {6, 16}; break;
    }
    const size_t n = bytes[1];
    for (size_t i = 0; i < n; ++i) bytes.push_back(in.Integral<uint8_t>());
    // CJDNS addresses start with 0xfc; with another first byte the result would not be a valid
    // one.
    if (net == 3) bytes[2] = 0xfc;
    CNetAddr a;
    try {
        SpanReader{bytes} >> CNetAddr::SerParams{CNetAddr::Encoding::V2}(a);
    } catch (const std::ios_base::failure&) {
    }
    return a;
}

CAddress ConsumeAddress(FuzzInput& in, int64_t now)
{
    const CService s{ConsumeAddr(in), in.Integral<uint16_t>()};
    // The range runs from 1000 seconds ahead of the clock to 40 days (3456000 seconds) behind it.
    const int64_t t = now - in.IntegralInRange<int64_t>(-1000, 40LL * 24 * 3600);
    return CAddress{s, ServiceFlags(in.Integral<uint16_t>()), NodeSeconds{std::chrono::seconds{t}}};
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    static const NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    int64_t now = 1'700'000'000;
    SetMockTime(now);
    AddrMan am{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/1};
    std::vector<CAddress> known;
    // The cap bounds the cost of checking the book after each operation. At four hours a step at
    // most, the clock advances no more than 2880000 seconds, about 33 days.
    for (int ops = 0; ops < 200 && !in.empty(); ++ops) {
        now += in.IntegralInRange<int64_t>(0, 4 * 3600);
        SetMockTime(now);
        const NodeSeconds t{std::chrono::seconds{now}};
        switch (in.Integral<uint8_t>() % 10) {
        case 0:
        case 1: {
            std::vector<CAddress> batch;
            const int n = in.IntegralInRange<int>(1, 4);
            for (int i = 0; i < n; ++i) batch.push_back(ConsumeAddress(in, now));
            // Remembered whether or not the book accepts them, so later calls may also name
            // addresses it does not hold.
            known.insert(known.end(), batch.begin(), batch.end());
            am.Add(batch, ConsumeAddr(in), std::chrono::seconds{in.IntegralInRange<int64_t>(0, 7200)});
            break;
        }
        // The empty test must come first: size() - 1 would wrap around to a huge index.
        case 2: if (!known.empty()) am.Good(known[in.IntegralInRange<size_t>(0, known.size() - 1)], t); break;
        case 3: if (!known.empty()) am.Attempt(known[in.IntegralInRange<size_t>(0, known.size() - 1)], in.Bool(), t); break;
        case 4: am.ResolveCollisions(); break;
        case 5: (void)am.SelectTriedCollision(); break;
        case 6: (void)am.Select(in.Bool(), in.Bool() ? std::unordered_set<Network>{NET_IPV4} : std::unordered_set<Network>{}); break;
        case 7: (void)am.GetAddr(in.IntegralInRange<size_t>(0, 100), in.IntegralInRange<size_t>(0, 150), std::nullopt, in.Bool()); break;
        case 8: if (!known.empty()) am.Connected(known[in.IntegralInRange<size_t>(0, known.size() - 1)], t); break;
        default: if (!known.empty()) am.SetServices(known[in.IntegralInRange<size_t>(0, known.size() - 1)], NODE_NETWORK); break;
        }
    }
    DataStream s;
    s << am;
    AddrMan back{netgroup, true, 1};
    s >> back;
    Assert(back.Size() == am.Size());
    // Mocked time is global to the process; zero gives the real clock back.
    SetMockTime(0);
    return 0;
}
