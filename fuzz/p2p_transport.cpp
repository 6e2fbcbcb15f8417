// The v1 and v2 receive paths. Modes 0-2 feed raw bytes, in splits the input
// chooses, to a v1 transport, a v2 initiator or a v2 responder: a protocol
// error must stop the stream, a complete message must be takeable, and the
// receive buffers never run more than 256 KiB ahead of the bytes that
// arrived. Modes 3-5 join two transports (v1-v1, v2-v2, v1 initiator to v2
// responder) and move input-chosen messages both ways in input-chosen
// chunks: each side must receive exactly what the other sent.
#include <chainparams.h>
#include <key.h>
#include <memusage.h>
#include <net.h>
#include <protocol.h>
#include <random.h>
#include <util/check.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

constexpr size_t AHEAD{256 * 1024};
constexpr std::chrono::microseconds TIME{1};

// kind 0: v1; 1: v2 initiator; 2: v2 responder. With random_garbage the
// garbage only takes its length from the input: a sender must never put its
// own terminator into its garbage, which chosen bytes could do.
std::unique_ptr<Transport> Make(int kind, NodeId id, FuzzInput& in, bool random_garbage = false)
{
    if (kind == 0) return std::make_unique<V1Transport>(id);
    // Fixed keys keep runs reproducible.
    std::array<uint8_t, 32> secret{};
    secret[31] = static_cast<uint8_t>(id + 1);
    CKey key;
    key.Set(secret, true);
    std::array<std::byte, 32> ent{};
    std::vector<uint8_t> garbage;
    if (random_garbage) {
        garbage.resize(in.IntegralInRange<size_t>(0, V2Transport::MAX_GARBAGE_BYTES));
        FastRandomContext rng{true};
        rng.FillBytes(garbage);
    } else {
        garbage = in.Bytes(V2Transport::MAX_GARBAGE_BYTES);
    }
    return std::make_unique<V2Transport>(id, kind == 1, key, ent, std::move(garbage));
}

size_t ReceiveUsage(const Transport& t)
{
    if (auto* v1 = dynamic_cast<const V1Transport*>(&t)) return v1->GetReceiveMemoryUsage();
    return static_cast<const V2Transport&>(t).GetReceiveMemoryUsage();
}

void RawReceive(int kind, FuzzInput& in)
{
    auto t = Make(kind, 0, in);
    size_t fed{0};
    while (!in.empty()) {
        const std::vector<uint8_t> chunk_bytes = in.Bytes(in.IntegralInRange<uint32_t>(1, 70000));
        std::span<const uint8_t> chunk{chunk_bytes};
        fed += chunk.size();
        while (!chunk.empty()) {
            const size_t before{chunk.size()};
            if (!t->ReceivedBytes(chunk)) return;
            // v1 header errors reset and report; everything else moves on.
            if (t->ReceivedMessageComplete()) {
                bool reject{false};
                CNetMessage msg = t->GetReceivedMessage(TIME, reject);
                Assert(msg.m_wire_size >= msg.m_payload_size);
                if (!reject) Assert(msg.m_payload.size() == msg.m_payload_size);
            } else {
                // No progress without a complete message would loop forever.
                Assert(chunk.size() < before || chunk.empty());
            }
            Assert(ReceiveUsage(*t) <= memusage::MallocUsage(24) + memusage::MallocUsage(4111) +
                                           2 * memusage::MallocUsage(fed + AHEAD) + 4096);
        }
        if (chunk_bytes.empty()) break;
    }
}

struct Side {
    std::unique_ptr<Transport> t;
    std::deque<CSerializedNetMsg> queue;
    std::deque<std::pair<std::string, std::vector<uint8_t>>> expect;
};

bool Step(Side& from, Side& to, FuzzInput& in)
{
    if (!from.queue.empty()) {
        CSerializedNetMsg& next = from.queue.front();
        std::pair<std::string, std::vector<uint8_t>> copy{next.m_type, next.m_data};
        if (from.t->SetMessageToSend(next)) {
            to.expect.push_back(std::move(copy));
            from.queue.pop_front();
        }
    }
    const auto& [bytes, more, type] = from.t->GetBytesToSend(!from.queue.empty());
    if (bytes.empty()) return false;
    const size_t n{in.IntegralInRange<size_t>(1, bytes.size())};
    const std::vector<uint8_t> chunk_bytes(bytes.begin(), bytes.begin() + n);
    from.t->MarkBytesSent(n);
    std::span<const uint8_t> chunk{chunk_bytes};
    while (!chunk.empty()) {
        Assert(to.t->ReceivedBytes(chunk));
        if (to.t->ReceivedMessageComplete()) {
            bool reject{true};
            CNetMessage msg = to.t->GetReceivedMessage(TIME, reject);
            Assert(!reject);
            Assert(!to.expect.empty());
            const auto& [want_type, want_payload] = to.expect.front();
            Assert(msg.m_type == want_type);
            Assert(msg.m_payload.size() == want_payload.size());
            Assert(want_payload.empty() || std::memcmp(msg.m_payload.data(), want_payload.data(), want_payload.size()) == 0);
            to.expect.pop_front();
        }
    }
    return true;
}

void Pair(int kind, FuzzInput& in)
{
    Side a, b;
    a.t = kind == 3 || kind == 5 ? Make(0, 1, in) : Make(1, 1, in, true);
    b.t = kind == 3 ? Make(0, 2, in) : Make(2, 2, in, true);
    for (Side* s : {&a, &b}) {
        // A v2 responder says nothing until a v1 initiator's "version" arrives.
        const int n{in.IntegralInRange<int>(kind == 5 && s == &a ? 1 : 0, 20)};
        for (int i = 0; i < n; ++i) {
            CSerializedNetMsg m;
            m.m_type = i == 0 ? std::string{NetMsgType::VERSION}
                              : ALL_NET_MESSAGE_TYPES[in.IntegralInRange<size_t>(0, ALL_NET_MESSAGE_TYPES.size() - 1)];
            m.m_data = in.Bytes(3000);
            s->queue.push_back(std::move(m));
        }
    }
    for (int idle = 0; idle < 4;) {
        const bool first{in.Bool()};
        bool moved = first ? Step(a, b, in) : Step(b, a, in);
        moved |= first ? Step(b, a, in) : Step(a, b, in);
        idle = moved ? 0 : idle + 1;
    }
    Assert(a.queue.empty() && b.queue.empty() && a.expect.empty() && b.expect.empty());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitSigningContext();
    SelectParams(ChainType::MAIN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const int mode{in.IntegralInRange<int>(0, 5)};
    if (mode < 3) {
        RawReceive(mode, in);
    } else {
        Pair(mode, in);
    }
    return 0;
}
