// The transports' receive and send paths. V1Receive feeds 1 MB messages in
// 64 KiB chunks, as the socket handler does; its ref_ row is the bare work
// the framing cannot avoid (double SHA-256 of the payload and one copy).
// V2Pair moves one message from one v2 transport to another (encrypt, frame,
// decrypt, decode); its ref_ row is the bare FSChaCha20 length and
// FSChaCha20Poly1305 packet encryption and decryption of the same contents.
#include <chainparams.h>
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <hash.h>
#include <key.h>
#include <net.h>
#include <random.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t CHUNK{64 * 1024};
// A fixed receive time to stamp on messages, so that no clock is read in the loops.
constexpr std::chrono::microseconds TIME{1};

// Has to run before a transport is built: V1 and V2 transports take the network's message start
// bytes from the selected chain. The static part runs once per process, the chain selection on
// every call.
void Setup()
{
    static const bool done = [] {
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        // The random source seeds itself on first use: not inside the timing.
        RandAddEvent(0);
        return true;
    }();
    (void)done;
    SelectParams(ChainType::MAIN);
}

// A repeatable pattern with a period of 256 bytes: 3, 10, 17 and so on, wrapping from 255 to 6 at
// index 37.
std::vector<uint8_t> Payload(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

std::vector<uint8_t> V1Wire(const std::vector<uint8_t>& payload)
{
    V1Transport t{0};
    CSerializedNetMsg m;
    m.m_type = "block";
    m.m_data = payload;
    t.SetMessageToSend(m);
    std::vector<uint8_t> out;
    // The transport hands out the 24-byte header first and the payload after it, so one call is
    // not enough. The bytes are a view into the transport and must be copied before MarkBytesSent
    // moves it on. An empty view means that all is sent; a payload of 1000000 bytes gives 1000024.
    while (true) {
        const auto& [bytes, more, type] = t.GetBytesToSend(false);
        if (bytes.empty()) break;
        out.insert(out.end(), bytes.begin(), bytes.end());
        t.MarkBytesSent(bytes.size());
    }
    return out;
}

void V1Receive(benchmark::State& state)
{
    Setup();
    const auto wire = V1Wire(Payload(1000000));
    // One transport serves all passes: fetching a finished message resets it for the next header.
    V1Transport t{1};
    for (auto _ : state) {
        std::span<const uint8_t> rest{wire};
        while (!rest.empty()) {
            // 1000024 bytes make 15 full chunks and one of 16984. ReceivedBytes cuts what it
            // consumed off the front of the span and stops at the end of the header, so the first
            // chunk takes two calls: 24 bytes, then 65512.
            std::span<const uint8_t> chunk = rest.first(std::min(CHUNK, rest.size()));
            rest = rest.subspan(chunk.size());
            while (!chunk.empty()) t.ReceivedBytes(chunk);
        }
        bool reject;
        // May be called only when a message is complete, which holds here because the whole wire
        // image has been fed. The checksum is compared in this call, so it belongs in the timing.
        CNetMessage msg = t.GetReceivedMessage(TIME, reject);
        benchmark::DoNotOptimize(msg.m_payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}

void ref_V1Receive(benchmark::State& state)
{
    Setup();
    const auto wire = V1Wire(Payload(1000000));
    std::vector<uint8_t> buffer;
    for (auto _ : state) {
        // 24 is the length of the V1 header. Only the first pass allocates; later ones find the
        // size already right.
        buffer.resize(wire.size() - 24);
        CHash256 hasher;
        for (size_t pos = 24; pos < wire.size(); pos += CHUNK) {
            const size_t n = std::min(CHUNK, wire.size() - pos);
            hasher.Write(std::span{wire}.subspan(pos, n));
            std::memcpy(buffer.data() + pos - 24, wire.data() + pos, n);
        }
        uint256 hash;
        hasher.Finalize(hash);
        benchmark::DoNotOptimize(hash);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}

// Moves everything a has to send into b.
bool Pump(Transport& a, Transport& b)
{
    bool moved{false};
    while (true) {
        const auto& [bytes, more, type] = a.GetBytesToSend(false);
        if (bytes.empty()) return moved;
        std::span<const uint8_t> s{bytes};
        const size_t n{s.size()};
        // Stops early at a complete message, because the receiver takes no more until that message
        // is fetched.
        while (!s.empty() && b.ReceivedBytes(s) && !b.ReceivedMessageComplete()) {}
        // Only the accepted bytes are marked as sent; the rest stay with the sender for a later
        // call.
        a.MarkBytesSent(n - s.size());
        moved = true;
        if (b.ReceivedMessageComplete()) return true;
    }
}

void V2Pair(benchmark::State& state)
{
    Setup();
    V2Transport a{1, true}, b{2, false};
    // Completes the handshake before the timing. The single | evaluates both sides, so each round
    // pumps in both directions, and the loop ends with the first round in which neither had
    // anything to send.
    while (Pump(a, b) | Pump(b, a)) {}
    const auto payload = Payload(state.range(0));
    // Building a large message is the caller's work, not the transport's.
    const bool large{payload.size() >= 65536};
    for (auto _ : state) {
        // Pausing the timer has a cost of its own that would weigh heavily on a 100-byte message,
        // so the small row keeps the message building in its time.
        if (large) state.PauseTiming();
        CSerializedNetMsg m;
        m.m_type = "block";
        m.m_data = payload;
        if (large) state.ResumeTiming();
        a.SetMessageToSend(m);
        // The v2 transport encrypts the whole message into one buffer, so a single call returns
        // all of it. The view points into that buffer, hence MarkBytesSent comes only after b has
        // read it.
        const auto& [bytes, more, type] = a.GetBytesToSend(false);
        std::span<const uint8_t> s{bytes};
        const size_t n{s.size()};
        while (!s.empty()) {
            const size_t before{s.size()};
            b.ReceivedBytes(s);
            // A call that consumes nothing would repeat forever, so it ends the loop.
            if (s.size() == before) break;
        }
        a.MarkBytesSent(n);
        bool reject;
        CNetMessage msg = b.GetReceivedMessage(TIME, reject);
        benchmark::DoNotOptimize(msg.m_payload.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

void ref_V2Pair(benchmark::State& state)
{
    const std::vector<std::byte> key(32, std::byte{7});
    // Each cipher object counts its own messages and changes its key after every 224. The two
    // directions therefore need separate objects with equal keys, and must handle the same packets
    // in the same order to stay in step.
    FSChaCha20 send_l{key, 224}, recv_l{key, 224};
    FSChaCha20Poly1305 send_p{key, 224}, recv_p{key, 224};
    const auto payload = Payload(state.range(0));
    // The extra first byte stands where v2 puts the one-byte message type; it stays zero.
    std::vector<std::byte> contents(1 + payload.size());
    std::memcpy(contents.data() + 1, payload.data(), payload.size());
    // The 20 extra bytes are 3 for the length, 1 for the header and 16 for the tag. A payload of
    // 100 gives contents of 101 and a packet of 121.
    std::vector<std::byte> packet(contents.size() + 20), out(contents.size());
    for (auto _ : state) {
        const uint32_t len = contents.size();
        // The length goes out as 3 little-endian bytes: 1000001 is 0x0f4241 and becomes 41 42 0f.
        // Contents must stay below 2^24 bytes.
        const std::byte l[3]{std::byte(len), std::byte(len >> 8), std::byte(len >> 16)};
        send_l.Crypt(l, std::span{packet}.first(3));
        const std::byte header[1]{};
        send_p.Encrypt(header, contents, {}, std::span{packet}.subspan(3));
        std::byte got_l[3];
        recv_l.Crypt(std::span{packet}.first(3), got_l);
        std::byte got_header[1];
        const bool ok = recv_p.Decrypt(std::span{packet}.subspan(3), {}, got_header, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

} // namespace

BENCHMARK(V1Receive)->Name("V1Receive/1MB");
BENCHMARK(ref_V1Receive)->Name("ref_V1Receive/1MB");
BENCHMARK(V2Pair)->Arg(1000000)->Arg(100);
BENCHMARK(ref_V2Pair)->Arg(1000000)->Arg(100);
