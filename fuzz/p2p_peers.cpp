// Random message sequences from up to four peers at once, of any type the
// message layer reads, interleaved with clock jumps and send cycles. Block
// requests, sync slots and protection counts span peers here, so the shared
// counters are checked after every step and when each peer goes.
#include "p2p_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    fuzzp2p::Node& node{fuzzp2p::TheNode()};
    const auto& types{fuzzp2p::MessageTypes()};
    std::vector<std::unique_ptr<CNode>> peers;
    const size_t n{in.IntegralInRange<size_t>(1, 4)};
    for (size_t i = 0; i < n; ++i) {
        peers.push_back(node.NewPeer(fuzzp2p::PickConnectionType(in)));
        if (in.Bool()) node.Handshake(*peers.back(), in);
    }
    for (int step = 0; step < 32 && !in.empty(); ++step) {
        CNode& peer{*peers[in.IntegralInRange<size_t>(0, peers.size() - 1)]};
        switch (in.IntegralInRange<int>(0, 3)) {
        case 0:
            SetMockTime(GetTime() + in.IntegralInRange<int64_t>(0, 1300));
            break;
        case 1:
            node.peerman->SendMessages(&peer);
            break;
        default: {
            if (peer.m_disconnect) break;
            const std::string& type{types[in.IntegralInRange<size_t>(0, types.size() - 1)]};
            node.Deliver(peer, type, fuzzp2p::Payload(node, type, in));
        }
        }
        node.peerman->CheckInvariants();
    }
    for (auto& peer : peers) node.Finish(*peer);
    return 0;
}
