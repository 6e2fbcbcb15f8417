/*
 * Drives the v1 and v2 peer transports through their public interface and checks bytes, states,
 * log lines and memory use. Small helpers build raw v1 messages, push bytes in and drain bytes
 * out; a hand-written v2 peer adds the encrypted side, sharing one cipher between what it sends
 * and what it reads. A v2 test has to follow the handshake order: keys first, then garbage,
 * terminator and a version packet, and only then messages. Later tests join two transports back to
 * back, first in one thread and then in two, and compare what was sent with what arrived.
 */
#include <net.h>

#include <bip324.h>
#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <logging.h>
#include <memusage.h>
#include <protocol.h>
#include <random.h>
#include <tinyformat.h>

#include <lib/hex.h>
#include <lib/logcapture.h>
#include <lib/signing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Receive time handed to GetReceivedMessage. It is a fixed value so that a test can check it comes
// back unchanged in m_received_time.
constexpr std::chrono::microseconds TIME{1234567};

// A function and not a constant, because the active chain is chosen only when SetUpTestSuite runs
// SelectParams, after static initialization.
MessageStartChars Magic() { return Params().GetMessageStart(); }

// A v1 header + payload; checksum and type given or computed.
Bytes V1Message(const std::string& type, const Bytes& payload, std::optional<uint32_t> size = {},
                       std::optional<MessageStartChars> magic = {}, std::optional<std::array<uint8_t, 4>> checksum = {},
                       std::optional<std::array<char, 12>> raw_type = {})
{
    Bytes out;
    const MessageStartChars m = magic.value_or(Magic());
    out.insert(out.end(), m.begin(), m.end());
    std::array<char, 12> t{};
    // A raw type is copied as it is, so a case can place control characters or bytes after a zero,
    // which the string form is not used for.
    if (raw_type) {
        t = *raw_type;
    } else {
        // Shorter names keep the zero padding from the initializer; longer ones are cut at 12
        // characters.
        std::memcpy(t.data(), type.data(), std::min<size_t>(type.size(), 12));
    }
    out.insert(out.end(), t.begin(), t.end());
    // The override changes only the announced length, not the payload. V1Message("block", {},
    // 4000001) is a bare 24-byte header that promises 4000001 bytes.
    const uint32_t n = size.value_or(payload.size());
    // Little-endian, lowest byte first: 4000001 is 0x3D0901 and goes out as 01 09 3D 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
    uint256 hash;
    CHash256{}.Write(payload).Finalize(hash);
    if (checksum) {
        out.insert(out.end(), checksum->begin(), checksum->end());
    } else {
        // The checksum is the first four bytes of the double SHA-256 of the payload. With 4 bytes
        // of magic, 12 of type and 4 of length it completes the 24-byte header.
        out.insert(out.end(), hash.begin(), hash.begin() + 4);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Feeds everything (in random splits when rng is given), collecting the
// messages that complete. nullopt on a protocol error.
struct Received {
    std::string type;
    Bytes payload;
    bool reject;
    uint32_t wire_size;
};
// ReceivedBytes shortens the span it is given, so progress is tracked by what remains of the
// chunk. On a protocol error the messages collected so far are dropped and the caller sees only
// nullopt.
std::optional<std::vector<Received>> Feed(Transport& t, std::span<const uint8_t> bytes,
                                                 FastRandomContext* rng = nullptr)
{
    std::vector<Received> out;
    while (!bytes.empty()) {
        size_t n = bytes.size();
        if (rng) n = rng->RandBool() ? 1 + rng->RandRange(std::min<size_t>(n, 3)) : 1 + rng->RandRange(n);
        auto chunk = bytes.first(n);
        bytes = bytes.subspan(n);
        // One call may stop before the end of the chunk, for example at the end of a v1 header, so
        // the rest is offered again until nothing is left.
        while (!chunk.empty()) {
            if (!t.ReceivedBytes(chunk)) return std::nullopt;
            // A complete message has to be taken out before more bytes are offered, since the rest
            // of the chunk may already belong to the next message.
            if (t.ReceivedMessageComplete()) {
                bool reject{false};
                CNetMessage msg = t.GetReceivedMessage(TIME, reject);
                Bytes payload(msg.m_payload.size());
                // Skipped for an empty payload, because data() of an empty container may be null
                // and memcpy must not be given a null pointer.
                if (!payload.empty()) std::memcpy(payload.data(), msg.m_payload.data(), payload.size());
                out.push_back({msg.m_type, payload, reject, msg.m_wire_size});
                EXPECT_EQ(msg.m_payload_size, payload.size());
            }
        }
    }
    return out;
}

// Everything the transport has to send, marked sent.
Bytes Drain(Transport& t)
{
    Bytes out;
    while (true) {
        // Passing false says no further message is waiting. The bytes are copied before
        // MarkBytesSent, so nothing relies on the span once the transport has moved on.
        const auto& [bytes, more, type] = t.GetBytesToSend(false);
        if (bytes.empty()) break;
        out.insert(out.end(), bytes.begin(), bytes.end());
        t.MarkBytesSent(bytes.size());
    }
    return out;
}

CSerializedNetMsg Msg(std::string type, Bytes payload)
{
    CSerializedNetMsg m;
    m.m_type = std::move(type);
    m.m_data = std::move(payload);
    return m;
}

// The base suite is set up first, then the main chain is selected, which fixes the magic the tests
// use. Each test turns on the NET log category, because many cases tell one failure from another
// only by the text in LogCapture.
class TransportTest : public testlib::SigningContextTest
{
protected:
    static void SetUpTestSuite()
    {
        testlib::SigningContextTest::SetUpTestSuite();
        SelectParams(ChainType::MAIN);
    }
    void SetUp() override { LogInstance().EnableCategory(VeltrixLog::NET); }
};

// ------------------------------------------------------------------ v1

TEST_F(TransportTest, V1HeaderChecksInOrder)
{
    MessageStartChars other = Magic();
    // Flipping all bits of the first byte guarantees a magic that differs from ours.
    other[0] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        const char* log;
    };
    // The order shows in "magic before size": that header breaks both rules and must be logged as
    // a wrong magic. The last case checks that the newline in the type is dropped before it
    // reaches the log.
    const Case cases[] = {
        {"max size accepted", V1Message("block", {}, 4000000), true, nullptr},
        {"one over refused", V1Message("block", {}, 4000001), false, "Header error: Size too large (block, 4000001 bytes), peer=7"},
        {"magic before size", V1Message("block", {}, 4000001, other), false, "Header error: Wrong MessageStart "},
        {"wrong magic", V1Message("ping", {}, {}, other), false, "Header error: Wrong MessageStart "},
        {"size type sanitized", V1Message("", {}, 4000001, {}, {}, std::array<char, 12>{'a', '\n', 'b'}), false,
         "Header error: Size too large (ab, 4000001 bytes), peer=7"},
    };
    for (const Case& c : cases) {
        testlib::LogCapture log;
        V1Transport t{7};
        std::span<const uint8_t> span{c.bytes};
        EXPECT_EQ(t.ReceivedBytes(span), c.ok) << c.name;
        // Holds for the accepted case as well: the header announces 4000000 bytes and none of them
        // have been fed.
        EXPECT_FALSE(t.ReceivedMessageComplete()) << c.name;
        const std::string lines = log.Take();
        if (c.log) {
            EXPECT_NE(lines.find(c.log), std::string::npos) << c.name << ": " << lines;
            // The span is left where it was; the receive side is reset to a new header.
            EXPECT_EQ(span.size(), c.bytes.size());
            auto next = V1Message("ping", Bytes(8, 1));
            auto got = Feed(t, next);
            ASSERT_TRUE(got) << c.name;
            ASSERT_EQ(got->size(), 1u);
            EXPECT_EQ((*got)[0].type, "ping");
        } else {
            EXPECT_TRUE(span.empty());
        }
    }
    {
        testlib::LogCapture log;
        V1Transport t{7};
        std::span<const uint8_t> span;
        auto wrong = V1Message("ping", {}, {}, other);
        span = wrong;
        EXPECT_FALSE(t.ReceivedBytes(span));
        const std::string lines = log.Take();
        // The full line is checked here, with the received magic in hex and the peer id; the table
        // above matches only its beginning.
        EXPECT_NE(lines.find("Header error: Wrong MessageStart " + HexStr(other) + " received, peer=7"), std::string::npos) << lines;
    }
}

// Errors found once the payload is in only mark that one message as rejected. Each stream puts a
// good "pong" right behind the bad message, so a parser that lost its place would fail on the
// second.
TEST_F(TransportTest, V1RejectsKeepTheConnection)
{
    const Bytes payload{1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        Bytes bytes;
        const char* log;
    };
    const Case cases[] = {
        {"bad checksum", V1Message("ping", payload, {}, {}, std::array<uint8_t, 4>{1, 2, 3, 4}),
         "Header error: Wrong checksum (ping, 5 bytes), expected "},
        {"non-printable type", V1Message("", payload, {}, {}, {}, std::array<char, 12>{'p', 'i', '\x01', 'g'}),
         "Header error: Invalid message type (pi"},
        {"non-zero after padding", V1Message("", payload, {}, {}, {}, std::array<char, 12>{'p', 0, 'x'}),
         "Header error: Invalid message type (p, 5 bytes), peer=3"},
        // The checksum is compared first.
        {"bad type and checksum", V1Message("", payload, {}, {}, std::array<uint8_t, 4>{}, std::array<char, 12>{'p', 0, 'x'}),
         "Header error: Wrong checksum"},
    };
    for (const Case& c : cases) {
        testlib::LogCapture log;
        V1Transport t{3};
        Bytes stream = c.bytes;
        const Bytes good = V1Message("pong", payload);
        stream.insert(stream.end(), good.begin(), good.end());
        auto got = Feed(t, stream);
        // Feed returning a value is itself the check that none of these errors counts as a
        // protocol error.
        ASSERT_TRUE(got) << c.name;
        ASSERT_EQ(got->size(), 2u) << c.name;
        EXPECT_TRUE((*got)[0].reject) << c.name;
        // The wire size counts header and payload, 24 + 5 = 29, for a rejected message too.
        EXPECT_EQ((*got)[0].wire_size, 24u + 5) << c.name;
        EXPECT_FALSE((*got)[1].reject) << c.name;
        EXPECT_EQ((*got)[1].type, "pong");
        EXPECT_EQ((*got)[1].payload, payload);
        EXPECT_NE(log.Take().find(c.log), std::string::npos) << c.name;
    }
}

// Walks the v1 send side through header and payload, marking bytes in uneven steps, and then
// checks the receive side with a message that has no payload.
TEST_F(TransportTest, V1EmptyPayloadAndSendSide)
{
    V1Transport t{1};
    auto msg = Msg("verack", {});
    ASSERT_TRUE(t.SetMessageToSend(msg));
    {
        const auto& [bytes, more, type] = t.GetBytesToSend(false);
        ASSERT_EQ(bytes.size(), 24u);
        EXPECT_FALSE(more); // empty payload: nothing after the header
        EXPECT_EQ(type, "verack");
        // The checksum sits in the last four header bytes, at offset 20. For an empty payload it
        // is a constant, the start of the double SHA-256 of nothing.
        EXPECT_EQ(testlib::ToHex(bytes.subspan(20)), "5df6e0e2");
        const MessageStartChars magic = Magic();
        EXPECT_TRUE(std::equal(magic.begin(), magic.end(), bytes.begin()));
    }
    auto second = Msg("ping", Bytes(8, 9));
    t.MarkBytesSent(10);
    EXPECT_FALSE(t.SetMessageToSend(second)); // header not fully sent
    // A refused message is left untouched, so the caller can offer the same object again later.
    EXPECT_EQ(second.m_data.size(), 8u);
    // 10 + 14 = 24 completes the header. With no payload to follow, the transport is free for the
    // next message.
    t.MarkBytesSent(14);
    EXPECT_TRUE(std::get<0>(t.GetBytesToSend(false)).empty());
    ASSERT_TRUE(t.SetMessageToSend(second));
    // An accepted message has its data moved out, so a caller that still needs the payload must
    // copy it beforehand, as Step does.
    EXPECT_TRUE(second.m_data.empty());
    EXPECT_TRUE(std::get<1>(t.GetBytesToSend(false))); // payload follows the header
    // Marks only the second header; its 8 payload bytes are still pending and block the third
    // message.
    t.MarkBytesSent(24);
    auto third = Msg("pong", {});
    EXPECT_FALSE(t.SetMessageToSend(third)); // payload not sent
    // While the payload is going out, "more" depends on the caller's argument alone: it is true
    // only if another message is said to be waiting.
    EXPECT_TRUE(std::get<1>(t.GetBytesToSend(true)));
    EXPECT_FALSE(std::get<1>(t.GetBytesToSend(false)));
    t.MarkBytesSent(8);
    // With everything sent, only the message object itself is counted, so the payload buffer has
    // been given up.
    EXPECT_EQ(t.GetSendMemoryUsage(), sizeof(CSerializedNetMsg));
    EXPECT_FALSE(t.ShouldReconnectV1());

    // An empty payload completes right after its header.
    V1Transport r{2};
    const Bytes wire = V1Message("verack", {});
    EXPECT_EQ(testlib::ToHex(std::span{wire}.subspan(20)), "5df6e0e2");
    std::span<const uint8_t> span{wire};
    ASSERT_TRUE(r.ReceivedBytes(span));
    EXPECT_TRUE(span.empty());
    EXPECT_TRUE(r.ReceivedMessageComplete());
    EXPECT_EQ(r.GetInfo().transport_type, TransportProtocol::V1);
    EXPECT_FALSE(r.GetInfo().session_id);
}

// The first call stops at the end of the header and leaves the 37 payload bytes in the span; the
// second takes them.
TEST_F(TransportTest, V1HeaderTakesOnly24Bytes)
{
    V1Transport t{1};
    const Bytes wire = V1Message("inv", Bytes(37, 0xAB));
    std::span<const uint8_t> span{wire};
    ASSERT_TRUE(t.ReceivedBytes(span));
    EXPECT_EQ(span.size(), 37u);
    ASSERT_TRUE(t.ReceivedBytes(span));
    EXPECT_TRUE(span.empty());
    EXPECT_TRUE(t.ReceivedMessageComplete());

    // One byte per call.
    V1Transport u{2};
    std::vector<Received> got;
    for (uint8_t b : wire) {
        std::span<const uint8_t> one{&b, 1};
        ASSERT_TRUE(u.ReceivedBytes(one));
        EXPECT_TRUE(one.empty());
    }
    ASSERT_TRUE(u.ReceivedMessageComplete());
    // Starts as true, so the check below proves that the call writes false and does not just leave
    // the variable alone.
    bool reject{true};
    CNetMessage msg = u.GetReceivedMessage(TIME, reject);
    EXPECT_FALSE(reject);
    EXPECT_EQ(msg.m_type, "inv");
    EXPECT_EQ(msg.m_wire_size, 24u + 37);
    EXPECT_EQ(msg.m_received_time, TIME);
}

// ------------------------------------------------------------------ v2

// The far end of a V2Transport, written by hand over BIP324Cipher so that
// tests can send what a well-behaved peer never would.
class V2Tester
{
public:
    // The role must be the opposite of the transport's, or the two ends derive keys that do not
    // match. The transport is held by reference and must outlive the tester.
    V2Tester(V2Transport& t, bool tester_initiates)
        : m_t{t}, m_initiator{tester_initiates}, m_cipher{GenerateRandomKey(), Entropy()} {}

    // Our bytes into the transport; false on its protocol error.
    bool Send(std::span<const uint8_t> bytes)
    {
        // Messages that complete along the way go to m_received, where the tests read them through
        // Got().
        auto got = Feed(m_t, bytes);
        if (!got) return false;
        for (auto& m : *got) m_received.push_back(std::move(m));
        return true;
    }
    bool SendKey() { return Send(Span8(std::span{m_cipher.OurEllSwiftKey().data(), EllSwiftPubKey::size()})); }
    // The garbage is remembered because the first packet after the terminator must authenticate it
    // as additional data.
    bool SendGarbage(const Bytes& g)
    {
        m_garbage.insert(m_garbage.end(), g.begin(), g.end());
        return Send(g);
    }
    // The terminator comes out of the key exchange, so ReceiveKey must have initialized the cipher
    // before this is called.
    bool SendTerminator() { return Send(Span8(m_cipher.SendGarbageTerminator())); }
    // Adds 20 bytes to the contents: 3 of encrypted length, 1 header byte and a 16-byte tag.
    // Encrypting advances the cipher, so packets have to reach the transport in the order they
    // were built. with_aad belongs only on the first packet after the terminator.
    Bytes Packet(const Bytes& contents, bool ignore = false, bool with_aad = false)
    {
        Bytes out(contents.size() + BIP324Cipher::EXPANSION);
        m_cipher.Encrypt(std::as_bytes(std::span{contents}), with_aad ? std::as_bytes(std::span{m_garbage}) : std::span<const std::byte>{},
                         ignore, std::as_writable_bytes(std::span{out}));
        return out;
    }
    bool SendVersion(bool with_aad = true) { return Send(Packet({}, false, with_aad)); }
    // The short form is one id byte followed by the payload. Id 18 with 8 bytes makes 9 bytes of
    // contents and a 29-byte packet.
    bool SendMessage(uint8_t short_id, const Bytes& payload)
    {
        Bytes c{short_id};
        c.insert(c.end(), payload.begin(), payload.end());
        return Send(Packet(c));
    }
    // Takes what the transport sent: its key (initializes our cipher), then,
    // once the terminator is there, its garbage and version packet.
    void ReceiveKey()
    {
        Pull();
        // The transport's output begins with its 64-byte key. A failed ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_GE(m_in.size(), 64u);
        m_cipher.Initialize(EllSwiftPubKey{std::as_bytes(std::span{m_in}.first(64))}, m_initiator);
        // After this the buffer begins at the transport's garbage, which is where
        // ReceiveGarbageAndVersion expects it.
        m_in.erase(m_in.begin(), m_in.begin() + 64);
    }
    void ReceiveGarbageAndVersion(size_t expect_garbage)
    {
        Pull();
        const auto term = Span8(m_cipher.ReceiveGarbageTerminator());
        // Garbage carries no length, so its end is found by searching for the terminator. The
        // bytes in front of it become the additional data of the version packet.
        auto it = std::search(m_in.begin(), m_in.end(), term.begin(), term.end());
        ASSERT_NE(it, m_in.end());
        const Bytes aad(m_in.begin(), it);
        EXPECT_EQ(aad.size(), expect_garbage);
        // Drops the garbage together with the 16-byte terminator, leaving the version packet at
        // the front.
        m_in.erase(m_in.begin(), it + 16);
        auto v = ReceivePacket(aad);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->empty());
    }
    // Returns nullopt if a whole packet is not there or does not authenticate. The default of no
    // additional data fits packets after the version packet.
    std::optional<Bytes> ReceivePacket(const Bytes& aad = {})
    {
        Pull();
        if (m_in.size() < BIP324Cipher::EXPANSION) return std::nullopt;
        // Decrypting the length advances the cipher, so the same three bytes cannot be decrypted a
        // second time. Call this when the complete packet is ready to be pulled.
        const uint32_t len = m_cipher.DecryptPacketLength(std::as_bytes(std::span{m_in}.first(3)));
        if (m_in.size() < len + BIP324Cipher::EXPANSION) return std::nullopt;
        Bytes contents(len);
        bool ignore{false};
        // Skips the 3 length bytes and takes header byte, contents and tag, which is len + 17. For
        // 9 bytes of contents that is 26, and 29 with the length field.
        if (!m_cipher.Decrypt(std::as_bytes(std::span{m_in}.subspan(3, len + 17)), std::as_bytes(std::span{aad}), ignore,
                              std::as_writable_bytes(std::span{contents}))) {
            return std::nullopt;
        }
        m_last_packet_size = len + BIP324Cipher::EXPANSION;
        m_in.erase(m_in.begin(), m_in.begin() + len + BIP324Cipher::EXPANSION);
        return contents;
    }
    // Draining also marks the bytes as sent. Tests rely on this, because a transport with
    // handshake bytes still pending refuses a message.
    void Pull()
    {
        const Bytes b = Drain(m_t);
        m_in.insert(m_in.end(), b.begin(), b.end());
    }

    BIP324Cipher& Cipher() { return m_cipher; }
    Bytes& In() { return m_in; }
    std::vector<Received>& Got() { return m_received; }
    size_t m_last_packet_size{0};

private:
    static std::array<std::byte, 32> Entropy()
    {
        std::array<std::byte, 32> e;
        GetRandBytes(std::span{UCharCast(e.data()), e.size()});
        return e;
    }
    static std::span<const uint8_t> Span8(std::span<const std::byte> s) { return {UCharCast(s.data()), s.size()}; }

    V2Transport& m_t;
    const bool m_initiator;
    BIP324Cipher m_cipher;
    Bytes m_garbage;
    Bytes m_in;
    std::vector<Received> m_received;
};

CKey TestKey()
{
    return GenerateRandomKey();
}

// Peer id 5 is what the expected "peer=5" log lines refer to. The garbage is passed explicitly,
// empty by default, so that tests know exactly how many bytes follow the key.
std::unique_ptr<V2Transport> MakeV2(bool initiating, Bytes garbage = {})
{
    std::array<std::byte, 32> ent{};
    ent[0] = std::byte{1};
    return std::make_unique<V2Transport>(5, initiating, TestKey(), ent, std::move(garbage));
}

// A responder that sees a v1 "version" header of our network says nothing
// until 16 bytes are in, then continues entirely in v1.
TEST_F(TransportTest, V2ResponderDetectsV1)
{
    auto t = MakeV2(false);
    const Bytes wire = V1Message("version", Bytes(100, 7));
    // 15 bytes is one short of the 4-byte magic plus 12-byte type that identify a v1 peer, so the
    // transport must stay undecided and silent.
    for (size_t i = 0; i < 15; ++i) {
        std::span<const uint8_t> one{&wire[i], 1};
        ASSERT_TRUE(t->ReceivedBytes(one));
        EXPECT_TRUE(Drain(*t).empty()) << i;
        EXPECT_EQ(t->GetInfo().transport_type, TransportProtocol::DETECTING);
    }
    // Only the rest of the message is fed here. It still comes out whole, so the 15 bytes held
    // back were handed on to the v1 parser.
    auto got = Feed(*t, std::span{wire}.subspan(15));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].type, "version");
    EXPECT_EQ((*got)[0].payload, Bytes(100, 7));
    EXPECT_EQ(t->GetInfo().transport_type, TransportProtocol::V1);
    EXPECT_FALSE(t->GetInfo().session_id);
    auto reply = Msg("verack", {});
    ASSERT_TRUE(t->SetMessageToSend(reply));
    EXPECT_EQ(Drain(*t), V1Message("verack", {}));
    // After the switch to v1 only the 24-byte header buffer is counted; the bytes kept for
    // detection are gone.
    EXPECT_EQ(t->GetReceiveMemoryUsage(), memusage::MallocUsage(24));
}

// A first byte that differs from the magic starts the v2 handshake at once.
TEST_F(TransportTest, V2ResponderSwitchesOnFirstByte)
{
    auto t = MakeV2(false, Bytes(10, 0x55));
    V2Tester peer{*t, true};
    Bytes key{UCharCast(peer.Cipher().OurEllSwiftKey().data()), UCharCast(peer.Cipher().OurEllSwiftKey().data()) + 64};
    key[0] = Magic()[0] ^ 1; // only the first byte decides; keep it a valid encoding? any 64 bytes decode
    std::span<const uint8_t> one{key.data(), 1};
    ASSERT_TRUE(t->ReceivedBytes(one));
    // The 64-byte key and the 10 bytes of garbage go out without waiting for the rest of the
    // peer's key. The terminator is not among them, as it depends on that key.
    EXPECT_EQ(Drain(*t).size(), 64u + 10);
}

// Another network's v1 header fails a responder at 16 bytes, never an initiator.
TEST_F(TransportTest, V2WrongNetworkV1Header)
{
    MessageStartChars other = Magic();
    // Changes only the last magic byte, so the first three still look like our network, and the
    // type that follows is still "version".
    other[3] ^= 0x10;
    const Bytes wire = V1Message("version", Bytes(10, 1), {}, other);
    {
        testlib::LogCapture log;
        auto t = MakeV2(false);
        std::span<const uint8_t> first15{wire.data(), 15};
        EXPECT_TRUE(Feed(*t, first15));
        std::span<const uint8_t> b16{wire.data() + 15, 1};
        EXPECT_FALSE(t->ReceivedBytes(b16));
        EXPECT_NE(log.Take().find("V2 transport error: V1 peer with wrong MessageStart " + HexStr(other)), std::string::npos);
    }
    {
        // The initiator accepts the whole header as the beginning of the other side's 64-byte key,
        // where any bytes are possible.
        auto t = MakeV2(true);
        std::span<const uint8_t> first{wire.data(), 24};
        EXPECT_TRUE(t->ReceivedBytes(first));
    }
}

TEST_F(TransportTest, V2GarbageLimits)
{
    struct Case {
        size_t garbage;
        bool terminator;
        bool ok;
    };
    // The longest garbage tried with a terminator is 4095 bytes, and 4095 + 16 = 4111. At 4110
    // bytes without one, a terminator could still be completed by the next byte; at 4111 it would
    // have to be there already, so the transport gives up.
    const Case cases[] = {{0, true, true}, {4095, true, true}, {4110, false, true}, {4111, false, false}, {5000, false, false}};
    for (const Case& c : cases) {
        testlib::LogCapture log;
        auto t = MakeV2(true);
        V2Tester peer{*t, false};
        ASSERT_TRUE(peer.SendKey());
        peer.ReceiveKey();
        Bytes garbage(c.garbage);
        FastRandomContext rng{true};
        rng.FillBytes(garbage);
        const bool sent = peer.SendGarbage(garbage);
        // Cases without a terminator are decided by the garbage alone, so the handshake is not
        // carried on.
        if (!c.terminator) {
            EXPECT_EQ(sent, c.ok) << c.garbage;
            if (!c.ok) {
                EXPECT_NE(log.Take().find("V2 transport error: missing garbage terminator, peer=5"), std::string::npos);
            }
            continue;
        }
        ASSERT_TRUE(sent);
        ASSERT_TRUE(peer.SendTerminator());
        ASSERT_TRUE(peer.SendVersion());
        EXPECT_EQ(t->GetInfo().transport_type, TransportProtocol::V2);
    }
}

// Full handshake against the tester, with a decoy before the version packet
// (authenticated with the garbage) and one after it (without).
TEST_F(TransportTest, V2HandshakeDecoysAndInfo)
{
    // Runs the same exchange in both roles, with the tester always taking the opposite one.
    for (const bool initiating : {true, false}) {
        SCOPED_TRACE(initiating);
        const Bytes our_garbage(33, 0x21);
        auto t = MakeV2(initiating, our_garbage);
        V2Tester peer{*t, !initiating};
        EXPECT_EQ(t->GetInfo().transport_type, TransportProtocol::DETECTING);
        ASSERT_TRUE(peer.SendKey());
        peer.ReceiveKey();
        // The transport's terminator and version packet are already available, although the tester
        // has sent nothing beyond its key.
        peer.ReceiveGarbageAndVersion(our_garbage.size());
        ASSERT_TRUE(peer.SendGarbage(Bytes(20, 3)));
        ASSERT_TRUE(peer.SendTerminator());
        ASSERT_TRUE(peer.Send(peer.Packet({1, 2, 3}, true, true))); // decoy, with the garbage as aad
        // A decoy uses up the garbage authentication but does not count as the version packet, so
        // the handshake is still open.
        EXPECT_EQ(t->GetInfo().transport_type, TransportProtocol::DETECTING);
        ASSERT_TRUE(peer.SendVersion(false)); // the aad went with the decoy
        const TransportInfo info = t->GetInfo();
        EXPECT_EQ(info.transport_type, TransportProtocol::V2);
        ASSERT_TRUE(info.session_id);
        // Both ends derive the session id from the same key exchange, so equal ids show that they
        // agree on the keys.
        EXPECT_TRUE(std::equal(info.session_id->begin(), info.session_id->end(), UCharCast(peer.Cipher().SessionId().data())));
        ASSERT_TRUE(peer.Send(peer.Packet({9}, true))); // decoy among messages
        ASSERT_TRUE(peer.SendMessage(18, Bytes(8, 0xEE)));
        ASSERT_EQ(peer.Got().size(), 1u);
        EXPECT_EQ(peer.Got()[0].type, "ping");
        EXPECT_EQ(peer.Got()[0].payload, Bytes(8, 0xEE));
        // The wire size includes the packet overhead: 1 id byte + 8 payload bytes + 20 = 29. The
        // decoy sent before it adds nothing.
        EXPECT_EQ(peer.Got()[0].wire_size, 29u);

        // "ping" with 8 bytes goes out as a 29-byte packet; "version" in the long form.
        auto ping = Msg("ping", Bytes(8, 1));
        ASSERT_TRUE(t->SetMessageToSend(ping));
        auto c = peer.ReceivePacket();
        ASSERT_TRUE(c);
        EXPECT_EQ(peer.m_last_packet_size, 29u);
        EXPECT_EQ((*c)[0], 18);
        auto version = Msg("version", Bytes(3, 2));
        ASSERT_TRUE(t->SetMessageToSend(version));
        c = peer.ReceivePacket();
        ASSERT_TRUE(c);
        // The long form is a zero byte, 12 bytes of name and the payload: 1 + 12 + 3 = 16.
        ASSERT_EQ(c->size(), 16u);
        EXPECT_EQ(testlib::ToHex(std::span{*c}.first(13)), "0076657273696f6e0000000000");
        EXPECT_FALSE(t->ShouldReconnectV1());
    }
}

// The largest contents are the long form of a 4000000-byte payload, 1 + 12 + 4000000 = 4000013.
// One byte more must be refused.
TEST_F(TransportTest, V2PacketLengthLimit)
{
    for (const uint32_t len : {4000013u, 4000014u}) {
        testlib::LogCapture log;
        auto t = MakeV2(true);
        V2Tester peer{*t, false};
        ASSERT_TRUE(peer.SendKey());
        peer.ReceiveKey();
        ASSERT_TRUE(peer.SendTerminator());
        ASSERT_TRUE(peer.SendVersion());
        const Bytes packet = peer.Packet(Bytes(len));
        std::span<const uint8_t> head{packet.data(), 3};
        // Only the three length bytes are fed, so the verdict falls before any of the contents
        // arrive.
        EXPECT_EQ(t->ReceivedBytes(head), len == 4000013u);
        if (len == 4000014u) {
            EXPECT_NE(log.Take().find("V2 transport error: packet too large (4000014 bytes), peer=5"), std::string::npos);
        } else {
            // Nothing of the contents reserved yet beyond the length field.
            EXPECT_LT(t->GetReceiveMemoryUsage(), 5000u);
            auto rest = std::span{packet}.subspan(3);
            auto got = Feed(*t, rest);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), 1u);
        }
    }
}

TEST_F(TransportTest, V2MessageTypeDecoding)
{
    // Builds the 13-byte long form: a zero byte, then the name padded with zeros to 12 bytes.
    auto type12 = [](std::initializer_list<uint8_t> name) {
        Bytes c{0};
        c.insert(c.end(), name);
        c.resize(13, 0);
        return c;
    };
    struct Case {
        const char* name;
        Bytes contents;
        std::optional<std::string> type; // none: rejected
    };
    Bytes full12 = type12({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'});
    Bytes with_payload = type12({'p', 'i', 'n', 'g'});
    with_payload.push_back(0x33);
    // Covers both forms. In the short form, ids from 33 up are rejected while 29 and 32 are
    // accepted with an empty type. In the long form, all 12 name bytes must be present, characters
    // outside the allowed range are refused, and only zeros may follow the first zero.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"id 33", {33}, std::nullopt},
        {"id 255", {255, 1}, std::nullopt},
        {"short long form", Bytes(12, 0), std::nullopt},
        {"control char", type12({'a', 0x1F}), std::nullopt},
        {"above 0x7F", type12({'a', 0x80}), std::nullopt},
        {"non-zero after zero", type12({'a', 0, 'b'}), std::nullopt},
        {"0x7F allowed", type12({'a', 0x7F}), std::string{"a\x7F"}},
        {"twelve chars", full12, std::string{"abcdefghijkl"}},
        {"long ping", with_payload, std::string{"ping"}},
        {"id 1", {1}, std::string{"addr"}},
        {"id 28", {28}, std::string{"addrv2"}},
        {"id 29", {29}, std::string{}},
        {"id 32", {32, 5}, std::string{}},
    };
    // All cases share one connection, so each packet that decodes after a rejected one also shows
    // that the session survived it.
    auto t = MakeV2(true);
    V2Tester peer{*t, false};
    ASSERT_TRUE(peer.SendKey());
    peer.ReceiveKey();
    ASSERT_TRUE(peer.SendTerminator());
    ASSERT_TRUE(peer.SendVersion());
    for (const Case& c : cases) {
        testlib::LogCapture log;
        peer.Got().clear();
        ASSERT_TRUE(peer.Send(peer.Packet(c.contents))) << c.name; // connection kept
        ASSERT_EQ(peer.Got().size(), 1u) << c.name;
        const auto& r = peer.Got()[0];
        // Only nullopt means rejected. An optional that holds an empty string, as for id 29, is a
        // message that is accepted without a name.
        EXPECT_EQ(r.reject, !c.type) << c.name;
        EXPECT_EQ(r.wire_size, c.contents.size() + 20) << c.name;
        if (c.type) {
            EXPECT_EQ(r.type, *c.type) << c.name;
        } else {
            EXPECT_TRUE(r.type.empty() && r.payload.empty()) << c.name;
            EXPECT_NE(log.Take().find(tinyformat::format("V2 transport error: invalid message type (%u bytes contents), peer=5",
                                                  c.contents.size())),
                      std::string::npos)
                << c.name;
        }
    }
    // Looks at the last case, {32, 5}: the id byte is stripped and the single payload byte 5
    // remains.
    EXPECT_EQ(peer.Got()[0].payload, Bytes{5});
}

TEST_F(TransportTest, V2FlippedBitFailsDecryption)
{
    testlib::LogCapture log;
    auto t = MakeV2(true);
    V2Tester peer{*t, false};
    ASSERT_TRUE(peer.SendKey());
    peer.ReceiveKey();
    ASSERT_TRUE(peer.SendTerminator());
    ASSERT_TRUE(peer.SendVersion());
    Bytes packet = peer.Packet({18, 1, 2, 3});
    // The packet is 24 bytes long: 3 of length, 1 header byte, 4 of contents and a 16-byte tag
    // from offset 8. Offset 10 is in the tag, so the length still decrypts to the 4 bytes named in
    // the log.
    packet[10] ^= 4;
    EXPECT_FALSE(peer.Send(packet));
    EXPECT_NE(log.Take().find("V2 transport error: packet decryption failure (4 bytes), peer=5"), std::string::npos);
}

TEST_F(TransportTest, V2ShouldReconnectV1AndSendStates)
{
    // Initiator: only after 24 bytes went out and nothing came back.
    auto t = MakeV2(true, Bytes(100, 1));
    auto early = Msg("ping", Bytes(8));
    EXPECT_FALSE(t->SetMessageToSend(early)); // handshake state
    EXPECT_EQ(early.m_data.size(), 8u);
    EXPECT_FALSE(t->ShouldReconnectV1());
    // 23 is one byte short of a v1 header, and the next byte brings the total to 24. The bytes are
    // only marked as sent, which is enough for the transport's own count.
    t->MarkBytesSent(23);
    EXPECT_FALSE(t->ShouldReconnectV1());
    t->MarkBytesSent(1);
    EXPECT_TRUE(t->ShouldReconnectV1());
    {
        auto u = MakeV2(true);
        u->MarkBytesSent(30);
        Bytes one{0x42};
        std::span<const uint8_t> s{one};
        // A single received byte is enough to rule out the v1 retry, even with 30 bytes sent.
        ASSERT_TRUE(u->ReceivedBytes(s));
        EXPECT_FALSE(u->ShouldReconnectV1()); // heard something
    }
    // A responder never asks.
    auto r = MakeV2(false);
    V2Tester peer{*r, true};
    ASSERT_TRUE(peer.SendKey());
    r->MarkBytesSent(64);
    EXPECT_FALSE(r->ShouldReconnectV1());

    // Ready, but handshake bytes still unsent: no message yet.
    auto i = MakeV2(true);
    V2Tester p2{*i, false};
    ASSERT_TRUE(p2.SendKey());
    auto m = Msg("ping", Bytes(8));
    EXPECT_FALSE(i->SetMessageToSend(m));
    p2.ReceiveKey();
    // Pulling the key, terminator and version packet empties the send buffer, and that is what
    // lets the same message through on the next line.
    p2.ReceiveGarbageAndVersion(0);
    EXPECT_TRUE(i->SetMessageToSend(m));
}

// Two transports joined back to back: each side sends its queue while bytes
// move in random chunks (down to one byte) in both directions at once.
struct Side {
    Transport& t;
    std::deque<CSerializedNetMsg> queue;
    // "sent" grows only when the transport accepts a message, so it can be compared entry by entry
    // with the other side's "received".
    std::vector<std::pair<std::string, Bytes>> sent, received;
};

// One turn for "from": offer the next message, then move one random piece of its pending bytes to
// "to". Returns false when there was nothing to move or on a protocol error.
bool Step(Side& from, Side& to, FastRandomContext& rng)
{
    if (!from.queue.empty()) {
        CSerializedNetMsg& next = from.queue.front();
        // Copied first, because a successful SetMessageToSend moves the payload out of the queued
        // object.
        std::pair<std::string, Bytes> copy{next.m_type, next.m_data};
        // During the handshake or while another message is going out this is refused; the message
        // stays at the front and is offered again on a later turn.
        if (from.t.SetMessageToSend(next)) {
            from.sent.push_back(std::move(copy));
            from.queue.pop_front();
        }
    }
    const auto& [bytes, more, type] = from.t.GetBytesToSend(!from.queue.empty());
    if (bytes.empty()) return false;
    // RandRange(k) yields 0 to k - 1, so half the turns move 1 to 4 bytes and the others anything
    // up to the whole span. Tiny pieces split headers and length fields at odd places.
    const size_t n = rng.RandBool() ? 1 + rng.RandRange(std::min<size_t>(bytes.size(), 4)) : 1 + rng.RandRange(bytes.size());
    Bytes chunk(bytes.begin(), bytes.begin() + n);
    from.t.MarkBytesSent(n);
    std::span<const uint8_t> span{chunk};
    while (!span.empty()) {
        if (!to.t.ReceivedBytes(span)) {
            ADD_FAILURE() << "protocol error after " << to.received.size() << " messages";
            // Emptying the queue stops more messages from being offered after a failure; the size
            // checks in Exchange then report the loss.
            from.queue.clear();
            return false;
        }
        if (to.t.ReceivedMessageComplete()) {
            bool reject{true};
            CNetMessage msg = to.t.GetReceivedMessage(TIME, reject);
            EXPECT_FALSE(reject);
            Bytes payload(msg.m_payload.size());
            if (!payload.empty()) std::memcpy(payload.data(), msg.m_payload.data(), payload.size());
            to.received.emplace_back(msg.m_type, std::move(payload));
        }
    }
    return true;
}

void RandomMessages(std::deque<CSerializedNetMsg>& q, FastRandomContext& rng, int n)
{
    for (int i = 0; i < n; ++i) {
        // Mostly payloads below 100 bytes, and about one in eight drawn from up to 19999, so that
        // empty, small and larger messages mix.
        const size_t size = rng.RandRange(8) == 0 ? rng.RandRange(20000) : rng.RandRange(100);
        Bytes payload(size);
        rng.FillBytes(payload);
        std::string type = ALL_NET_MESSAGE_TYPES[rng.RandRange(ALL_NET_MESSAGE_TYPES.size())];
        // About one in ten gets a name outside the known list, which v2 must carry in the long
        // form. The longest, "unknown99", has 9 characters and fits in 12.
        if (rng.RandRange(10) == 0) type = "unknown" + std::to_string(rng.RandRange(100));
        // A v2 responder recognises a v1 peer by its opening "version" header.
        if (i == 0) type = "version";
        q.push_back(Msg(type, std::move(payload)));
    }
}

void Exchange(Transport& a, Transport& b, TransportProtocol expect)
{
    FastRandomContext rng{true};
    Side sa{a, {}, {}, {}}, sb{b, {}, {}, {}};
    RandomMessages(sa.queue, rng, 1000);
    RandomMessages(sb.queue, rng, 1000);
    // Ends after four rounds in a row in which neither side moved a byte. A single quiet round is
    // not taken as the end.
    for (int idle = 0; idle < 4;) {
        const bool first = rng.RandBool();
        bool moved = first ? Step(sa, sb, rng) : Step(sb, sa, rng);
        // Both sides get a turn in each round, since |= evaluates its right side even if the first
        // step has already moved bytes.
        moved |= first ? Step(sb, sa, rng) : Step(sa, sb, rng);
        idle = moved ? 0 : idle + 1;
    }
    EXPECT_TRUE(sa.queue.empty() && sb.queue.empty());
    EXPECT_EQ(sa.sent.size(), 1000u);
    EXPECT_EQ(sb.sent.size(), 1000u);
    // Compares types, payloads and order in one go, for messages the transport accepted against
    // those the other end delivered.
    EXPECT_TRUE(sa.sent == sb.received);
    EXPECT_TRUE(sb.sent == sa.received);
    EXPECT_EQ(a.GetInfo().transport_type, expect);
    EXPECT_EQ(b.GetInfo().transport_type, expect);
    if (expect == TransportProtocol::V2) { EXPECT_EQ(a.GetInfo().session_id, b.GetInfo().session_id); }
}

TEST_F(TransportTest, PairsExchangeRandomMessages)
{
    {
        SCOPED_TRACE("v1-v1");
        V1Transport a{1}, b{2};
        Exchange(a, b, TransportProtocol::V1);
    }
    {
        SCOPED_TRACE("v2-v2");
        V2Transport a{1, true}, b{2, false};
        Exchange(a, b, TransportProtocol::V2);
    }
    {
        SCOPED_TRACE("v1-v2");
        V1Transport a{1};
        // The responder meets a v1 peer, whose first message is always "version", and so both ends
        // must finish as v1.
        V2Transport b{2, false};
        Exchange(a, b, TransportProtocol::V1);
    }
}

// What a payload that has `arrived` bytes may hold: its buffers at most
// 256 KiB ahead of them, and the allocator's rounding once per buffer; every
// buffer but the last holds at least those 256 KiB.
size_t AheadBound(size_t arrived)
{
    constexpr size_t AHEAD = 256 * 1024;
    // For 1000000 bytes arrived the first term covers 1262144 bytes, and 1000000 / 262144 gives 3,
    // so the rounding allowance is 32 * 4 = 128 bytes.
    return memusage::MallocUsage(arrived + AHEAD) + 32 * (arrived / AHEAD + 1);
}

// The memory rule: nothing but v1's 24-byte header stays allocated once a
// message is through, and a large announced message trickled in never has
// its buffers more than 256 KiB ahead of what arrived.
TEST_F(TransportTest, MemoryRule)
{
    const size_t header_only = memusage::MallocUsage(24);
    FastRandomContext rng{true};

    V1Transport v1{1};
    // A fresh transport already holds its header buffer; this is the baseline that later readings
    // must return to.
    EXPECT_EQ(v1.GetReceiveMemoryUsage(), header_only);
    Bytes payload(4000000);
    rng.FillBytes(payload);
    const Bytes wire = V1Message("block", payload);
    std::span<const uint8_t> rest{wire};
    size_t fed = 0;
    while (!rest.empty()) {
        const size_t n = std::min<size_t>(rest.size(), 1 + rng.RandRange(3000));
        auto chunk = rest.first(n);
        while (!chunk.empty()) ASSERT_TRUE(v1.ReceivedBytes(chunk));
        rest = rest.subspan(n);
        fed += n;
        // The first 24 bytes are header and do not count as payload: after 30 bytes fed, 6 have
        // arrived.
        const size_t arrived = fed > 24 ? fed - 24 : 0;
        ASSERT_LE(v1.GetReceiveMemoryUsage(), header_only + AheadBound(arrived)) << fed;
    }
    ASSERT_TRUE(v1.ReceivedMessageComplete());
    bool reject{true};
    {
        CNetMessage msg = v1.GetReceivedMessage(TIME, reject);
        EXPECT_FALSE(reject);
        EXPECT_EQ(msg.m_payload_size, 4000000u);
        // The parts it arrived in, joined in order.
        ASSERT_EQ(msg.m_payload.size(), payload.size());
        EXPECT_EQ(std::memcmp(msg.m_payload.data(), payload.data(), payload.size()), 0);
    }
    // Taking the message out has released its payload buffers, leaving the baseline again.
    EXPECT_EQ(v1.GetReceiveMemoryUsage(), header_only);

    // v2: the same for one big packet, and an idle session holds only the
    // fallback's header buffer on receive and nothing on send.
    V2Transport a{1, true}, b{2, false};
    Side sa{a, {}, {}, {}}, sb{b, {}, {}, {}};
    sa.queue.push_back(Msg("block", payload));
    for (;;) {
        // Both sides step each round.
        const bool a_moved{Step(sa, sb, rng)};
        const bool b_moved{Step(sb, sa, rng)};
        if (!a_moved && !b_moved) break;
        const size_t usage = b.GetReceiveMemoryUsage();
        // the handshake buffer (4111) or the packet buffer: at most 256 KiB past the packet's received bytes
        ASSERT_LE(usage, header_only + memusage::MallocUsage(4111) + memusage::MallocUsage(4000000 + 20 + 13) + 64);
    }
    ASSERT_EQ(sb.received.size(), 1u);
    EXPECT_EQ(sb.received[0].second, payload);
    EXPECT_EQ(a.GetReceiveMemoryUsage(), header_only);
    EXPECT_EQ(b.GetReceiveMemoryUsage(), header_only);
    // On the send side only the empty vector object is left, with no storage behind it.
    EXPECT_EQ(a.GetSendMemoryUsage(), sizeof(std::vector<uint8_t>));
    EXPECT_EQ(b.GetSendMemoryUsage(), sizeof(std::vector<uint8_t>));
}

TEST_F(TransportTest, V2TrickledPacketStaysWithinAllocationBound)
{
    const size_t header_only = memusage::MallocUsage(24);
    auto t = MakeV2(true);
    V2Tester peer{*t, false};
    ASSERT_TRUE(peer.SendKey());
    peer.ReceiveKey();
    ASSERT_TRUE(peer.SendTerminator());
    ASSERT_TRUE(peer.SendVersion());
    // The handshake buffer, which may reach 4111 bytes, is already released before the first
    // message arrives.
    EXPECT_EQ(t->GetReceiveMemoryUsage(), header_only);
    Bytes contents(1 + 4000000);
    contents[0] = 2; // "block"
    const Bytes packet = peer.Packet(contents);
    FastRandomContext rng{true};
    size_t fed = 0;
    std::span<const uint8_t> rest{packet};
    while (!rest.empty()) {
        // Pieces of 1 to 3000 bytes make the buffer grow gradually, so the bound is tested at many
        // fill levels.
        const size_t n = std::min<size_t>(rest.size(), 1 + rng.RandRange(3000));
        auto chunk = rest.first(n);
        while (!chunk.empty()) ASSERT_TRUE(t->ReceivedBytes(chunk));
        rest = rest.subspan(n);
        fed += n;
        // Checked only while the packet is incomplete; the last piece turns the buffered bytes
        // into a finished message.
        if (!rest.empty()) { ASSERT_LE(t->GetReceiveMemoryUsage(), header_only + AheadBound(fed)) << fed; }
    }
    ASSERT_TRUE(t->ReceivedMessageComplete());
}

TEST_F(TransportTest, ConnectionTypeNamesAndShortIds)
{
    const std::pair<ConnectionType, const char*> types[] = {
        {ConnectionType::INBOUND, "inbound"}, {ConnectionType::OUTBOUND_FULL_RELAY, "outbound-full-relay"},
        {ConnectionType::MANUAL, "manual"}, {ConnectionType::FEELER, "feeler"},
        {ConnectionType::BLOCK_RELAY, "block-relay-only"}, {ConnectionType::ADDR_FETCH, "addr-fetch"},
        {ConnectionType::PRIVATE_BROADCAST, "private-broadcast"},
    };
    for (const auto& [type, name] : types) EXPECT_EQ(ConnectionTypeAsString(type), name);
    // Pins the numeric values behind the names, here 4 for block relay and 0 for detecting below,
    // so that reordering the enumerators would be noticed.
    EXPECT_EQ(ConnectionTypeAsString(ConnectionType{4}), "block-relay-only");
    EXPECT_EQ(TransportTypeAsString(TransportProtocol{0}), "detecting");
    EXPECT_EQ(TransportTypeAsString(TransportProtocol::V1), "v1");
    EXPECT_EQ(TransportTypeAsString(TransportProtocol::V2), "v2");

    EXPECT_EQ(V2ShortIdOf("inv"), 14);
    EXPECT_EQ(V2ShortIdOf("addrv2"), 28);
    EXPECT_EQ(V2ShortIdOf("addr"), 1);
    EXPECT_EQ(V2ShortIdOf("ping"), 18);
    // The empty name maps to 29, an id that decodes to an accepted message with an empty type.
    EXPECT_EQ(V2ShortIdOf(""), 29);
    for (const char* t : {"version", "verack", "getaddr", "sendaddrv2", "sendheaders", "wtxidrelay", "sendtxrcncl"}) {
        EXPECT_FALSE(V2ShortIdOf(t)) << t;
    }
    // Every other known type has an id.
    int with_id = 0;
    // has_value() adds 1 for each type with a short id, so the total must match ids 1 to 28.
    for (const std::string& t : ALL_NET_MESSAGE_TYPES) with_id += V2ShortIdOf(t).has_value();
    EXPECT_EQ(with_id, 28);
}

// A terminator inside the garbage ends the garbage there: what follows is
// read as the first packet, and random bytes fail to authenticate.
TEST_F(TransportTest, V2TerminatorInsideGarbage)
{
    auto t = MakeV2(true);
    V2Tester peer{*t, false};
    ASSERT_TRUE(peer.SendKey());
    peer.ReceiveKey();
    ASSERT_TRUE(peer.SendGarbage(Bytes(30, 0x11)));
    ASSERT_TRUE(peer.SendTerminator());
    // Whatever length the first 3 bytes decrypt to, this is enough to end in
    // "packet too large" or a failed authentication.
    EXPECT_FALSE(peer.Send(Bytes(4000033, 0x22)));
}

// Real use: the socket thread feeds each transport's receive side while
// another thread drives its send side. Each direction of a v2 pair gets its
// own thread, so both sides of both transports run concurrently (checked by
// the thread sanitizer in CI).
TEST_F(TransportTest, V2PairAcrossThreads)
{
    V2Transport a{1, true}, b{2, false};
    constexpr int N = 300;
    // Each thread uses the send side of one transport and the receive side of the other, so no
    // side is driven by two threads while both transports are shared.
    auto run = [](Transport& from, Transport& to, std::atomic<int>& received, const std::atomic<int>& other) {
        int sent = 0;
        FastRandomContext rng{true};
        // Waits for both directions, so neither thread leaves while the other still has messages
        // to deliver.
        while (received.load() < N || other.load() < N) {
            if (sent < N) {
                auto m = Msg("ping", Bytes(8, uint8_t(sent)));
                // Counts only accepted messages; one refused during the handshake is built again
                // on the next pass.
                if (from.SetMessageToSend(m)) ++sent;
            }
            const auto& [bytes, more, type] = from.GetBytesToSend(sent < N);
            if (bytes.empty()) {
                // There may be nothing to send until the other thread has delivered the peer's
                // key, so the processor is given up instead of spinning.
                std::this_thread::yield();
                continue;
            }
            const size_t n = 1 + rng.RandRange(bytes.size());
            Bytes chunk(bytes.begin(), bytes.begin() + n);
            from.MarkBytesSent(n);
            std::span<const uint8_t> s{chunk};
            while (!s.empty()) {
                if (!to.ReceivedBytes(s)) return;
                if (to.ReceivedMessageComplete()) {
                    bool reject{true};
                    CNetMessage msg = to.GetReceivedMessage(TIME, reject);
                    // The counter is atomic because the other thread reads it in its loop
                    // condition.
                    if (!reject && msg.m_type == "ping") ++received;
                }
            }
        }
    };
    std::atomic<int> got_a{0}, got_b{0};
    // The first counter belongs to the receiving transport: bytes from a to b raise got_b, and the
    // second thread has the two swapped.
    std::thread t1{[&] { run(a, b, got_b, got_a); }};
    std::thread t2{[&] { run(b, a, got_a, got_b); }};
    t1.join();
    t2.join();
    EXPECT_EQ(got_a.load(), N);
    EXPECT_EQ(got_b.load(), N);
}

} // namespace
