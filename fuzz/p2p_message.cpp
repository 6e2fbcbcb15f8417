// One message type at a time against the node: a peer (inbound or one of
// the outbound kinds, handshaken or not) sends a run of messages of that
// type, raw or built from the node's chain with a flipped byte. Compiled once
// and linked into one target per type (fuzz_p2p_message_<type>, whose
// p2p_message_type.cpp names it); the generic target reads the type from
// the input. The node must not crash and its shared counters must agree
// with its peers after each peer goes.
#include "p2p_node.h"

// The one type this build sends; empty: any type, chosen by the input.
extern const char* const g_fuzz_message_type;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    fuzzp2p::Node& node{fuzzp2p::TheNode()};
    const auto& types{fuzzp2p::MessageTypes()};
    std::string type{g_fuzz_message_type};
    if (type.empty()) type = types[in.IntegralInRange<size_t>(0, types.size() - 1)];
    auto peer{node.NewPeer(fuzzp2p::PickConnectionType(in))};
    if (in.Bool()) node.Handshake(*peer, in);
    for (int i = 0; i < 8 && !in.empty() && !peer->m_disconnect; ++i) {
        node.Deliver(*peer, type, fuzzp2p::Payload(node, type, in));
        if (in.Bool()) SetMockTime(GetTime() + in.IntegralInRange<int64_t>(0, 3600));
    }
    node.Finish(*peer);
    return 0;
}
