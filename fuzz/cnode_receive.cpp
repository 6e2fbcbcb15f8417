// A peer connection fed raw bytes in input-chosen splits, over a v1
// transport, a v2 responder or a v2 initiator: a transport failure ends the
// stream, every completed message reaches the processing queue, the
// per-type receive map never grows past the known types, and the byte
// counter matches what was fed.
#include <chainparams.h>
#include <key.h>
#include <net.h>
#include <protocol.h>
#include <util/check.h>

#include <memory>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitSigningContext();
    SelectParams(ChainType::MAIN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const int kind{in.IntegralInRange<int>(0, 2)};
    CNodeOptions opts;
    opts.use_v2_transport = kind != 0;
    opts.receive_flood_size = in.IntegralInRange<size_t>(0, 1 << 20);
    CNode node{0, nullptr, CAddress{}, 0, 0, CService{}, "fuzz",
               kind == 2 ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::INBOUND, false, 0, std::move(opts)};
    const size_t keys{node.mapRecvBytesPerMsgType.size()};
    uint64_t fed{0};
    size_t completed{0};
    while (!in.empty()) {
        const size_t chunk{in.IntegralInRange<size_t>(1, 4096)};
        const std::vector<uint8_t> bytes{in.Bytes(chunk)};
        if (bytes.empty()) break;
        bool complete{false};
        fed += bytes.size();
        const size_t before{node.m_received_messages.size()};
        const bool ok{node.ReceiveMsgBytes(bytes, complete)};
        if (node.m_received_messages.size() != before) Assert(complete);
        completed += node.m_received_messages.size();
        node.MarkReceivedMsgsForProcessing();
        if (in.Bool()) {
            while (auto m = node.PollMessage()) --completed;
            Assert(!node.m_pause_receive);
        }
        Assert(node.mapRecvBytesPerMsgType.size() == keys);
        if (!ok) break;
    }
    Assert(WITH_LOCK(node.m_receive_lock, return node.m_bytes_received) == fed);
    size_t left{0};
    while (node.PollMessage()) ++left;
    Assert(left == completed);
    return 0;
}
