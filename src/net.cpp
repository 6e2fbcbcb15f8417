/*
 * Carries the peer-to-peer traffic: framing in the v1 or encrypted v2 protocol, the peer list,
 * outgoing and incoming connections, and our own advertised addresses. Bytes read by the socket
 * thread pass through a peer's transport into a queue that the message thread polls; answers go
 * from PushMessage through the send queue and the transport to the socket. CConnman owns the
 * threads and the CNode objects, which snapshots keep alive by reference. Init comes before the
 * threads; stopping goes Interrupt, StopThreads, StopNodes. A v2 transport takes its receive lock
 * before its send lock.
 */
#include <net.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/netif.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <memusage.h>
#include <net_permissions.h>
#include <netbase.h>
#include <random.h>
#include <support/cleanse.h>
#include <vectorwriter.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// Receive buffers grow at most this far ahead of the bytes that arrived.
constexpr size_t RECEIVE_ALLOC_AHEAD{256 * 1024};

// Swapping with an empty temporary gives back the capacity as well; clear() alone would keep a
// large buffer allocated and counted in the memory totals.
template <typename V>
void ClearShrink(V& v) noexcept
{
    V{}.swap(v);
}

// Heap block of a string's characters; short strings live in the object.
size_t StringHeapUsage(const std::string& s) noexcept
{
    // Assumes that up to 15 characters fit inside the object, as in libstdc++. A capacity of 30
    // needs a block of 31 bytes, which MallocUsage turns into 48.
    constexpr size_t inline_capacity{15};
    return s.capacity() > inline_capacity ? memusage::MallocUsage(s.capacity() + 1) : 0;
}

const std::string EMPTY_TYPE;

} // namespace

// ==== Local addresses ====

bool g_listen{true};
// When off, addresses found on interfaces, binds or through peers are not advertised; AddLocal
// still takes those scored LOCAL_SCORE_MANUAL or higher.
bool g_discover{true};

namespace {
// Guards the table below. The functions that use the table lock it themselves, so code in this
// file must not call them with it held.
Mutex g_local_address_table_mutex;
LocalAddressTable g_local_address_table;
} // namespace

// Records an address under which we can be reached. Returns false when it is unroutable, on a
// network we cannot reach, or scored below manual while discovery is off. The score ranks it in
// GetBestLocalAddress.
bool AddLocal(const CService& addr_in, int score)
{
    const CService addr{ReinterpretIPv6AsCJDNS(addr_in)};
    if (!addr.IsRoutable()) return false;
    if (!g_discover && score < LOCAL_SCORE_MANUAL) return false;
    if (!g_reachable_nets.Contains(addr)) return false;
    LogInfo("AddLocal(%s,%i)\n", addr.ToStringAddrPort(), score);
    LOCK(g_local_address_table_mutex);
    const auto [it, is_new]{g_local_address_table.try_emplace(addr, LocalAddressInfo{score, addr.GetPort()})};
    // A repeated report with an equal or higher score lifts the entry to score + 1 and takes over
    // the port: an entry at 4 reported again with 4 becomes 5. A lower score changes nothing, yet
    // the call still returns true.
    if (!is_new && score >= it->second.score) {
        it->second.score = score + 1;
        it->second.port = addr.GetPort();
    }
    return true;
}

bool AddLocal(const CNetAddr& addr, int score)
{
    return AddLocal(CService{addr, GetListenPort()}, score);
}

void RemoveLocal(const CService& addr)
{
    LOCK(g_local_address_table_mutex);
    LogInfo("RemoveLocal(%s)\n", addr.ToStringAddrPort());
    g_local_address_table.erase(addr);
}

// Raises a known address by one point, so that an address seen more often wins ties in
// GetBestLocalAddress. An unknown address is not added.
bool SeenLocal(const CService& addr)
{
    LOCK(g_local_address_table_mutex);
    const auto it{g_local_address_table.find(addr)};
    if (it == g_local_address_table.end()) return false;
    ++it->second.score;
    return true;
}

bool IsLocal(const CService& addr)
{
    LOCK(g_local_address_table_mutex);
    return g_local_address_table.contains(addr);
}

// Returns a copy, so that callers can walk the table without holding its lock.
LocalAddressTable CopyLocalAddressTable()
{
    LOCK(g_local_address_table_mutex);
    return g_local_address_table;
}

// Picks the entry most reachable from this peer, with the score as the tie-breaker. When nothing
// fits, or we do not listen, the result is the unspecified address with our port, which callers
// recognise as not routable.
CService GetBestLocalAddress(const CNode& peer)
{
    CService best{CNetAddr{in6addr_any}, GetListenPort()};
    if (!g_listen) return best;
    int best_reachability{-1};
    int best_score{-1};
    const Network peer_net{peer.ConnectedThroughNetwork()};
    const bool privacy_net{peer.IsConnectedThroughPrivacyNet()};
    LOCK(g_local_address_table_mutex);
    for (const auto& [addr, info] : g_local_address_table) {
        // An onion or I2P address is shown only to peers on the same network, and a
        // privacy-network peer sees no address from elsewhere. Either would tie our identities on
        // the two networks together.
        if (addr.GetNetwork() != peer_net && (addr.IsTor() || addr.IsI2P() || privacy_net)) continue;
        const int reachability{addr.GetReachabilityFrom(peer.m_address)};
        if (reachability > best_reachability || (reachability == best_reachability && info.score > best_score)) {
            best = CService{addr, info.port};
            best_reachability = reachability;
            best_score = info.score;
        }
    }
    return best;
}

// Decides what to advertise to one peer: normally the best table entry, sometimes the address at
// which the peer says it sees us. Nothing is returned when neither is routable.
std::optional<CService> GetLocalAddrForPeer(const CNode& peer)
{
    CService addr{GetBestLocalAddress(peer)};
    FastRandomContext rng;
    const CService seen{peer.GetAddrLocal()};
    if (g_discover && peer.m_address.IsRoutable() && seen.IsRoutable() && g_reachable_nets.Contains(seen)) {
        bool replace{true};
        if (addr.IsRoutable()) {
            int score{0};
            {
                LOCK(g_local_address_table_mutex);
                const auto it{g_local_address_table.find(addr)};
                if (it != g_local_address_table.end()) score = it->second.score;
            }
            // RandBits(3) is zero one time in 8 and RandBits(1) one time in 2, so an address with
            // a high score gives way to the peer's view less often. Without a routable address of
            // our own, replace stays true.
            replace = rng.RandBits(score > LOCAL_SCORE_MANUAL ? 3 : 1) == 0;
        }
        if (replace) {
            // An inbound peer reached our listening port, so both the address and the port it saw
            // can be used. On an outbound connection our side had a temporary port, so only the IP
            // is taken and the listening port kept.
            if (peer.IsInboundConn()) {
                addr = seen;
            } else {
                addr.SetIP(seen);
            }
        }
    }
    if (!addr.IsRoutable()) return std::nullopt;
    LogDebug(VeltrixLog::NET, "Advertising address %s to peer=%d\n", addr.ToStringAddrPort(), peer.GetId());
    return addr;
}

void Discover()
{
    // Interface addresses are added with the listening port; AddLocal sorts out the unroutable
    // ones, such as those of private networks.
    if (!g_discover) return;
    for (const CNetAddr& addr : GetLocalAddresses()) {
        if (AddLocal(CService{addr, GetListenPort()}, LOCAL_SCORE_INTERFACE)) {
            LogInfo("%s: %s\n", "Discover", addr.ToStringAddr());
        }
    }
}

uint16_t GetListenPort()
{
    // The first -bind with an explicit port wins, then the first -whitebind without noban, and
    // last -port or the chain's default. A -bind without a port is parsed with port 0 and passed
    // over.
    for (const std::string& bind : g_args.GetArgs("-bind")) {
        if (const auto service{Lookup(bind, 0, /*fAllowLookup=*/false)}; service && service->GetPort() != 0) {
            return service->GetPort();
        }
    }
    for (const std::string& whitebind : g_args.GetArgs("-whitebind")) {
        NetWhitebindPermissions perms;
        bilingual_str error;
        // BindListenAddress does not advertise a noban bind either, so its port is not the one to
        // hand out.
        if (NetWhitebindPermissions::TryParse(whitebind, perms, error) &&
            !NetPermissions::HasFlag(perms.m_flags, NetPermissionFlags::NoBan)) {
            return perms.m_service.GetPort();
        }
    }
    return g_args.GetIntArg<uint16_t>("-port", Params().GetDefaultP2PPort());
}

// ==== End of local addresses ====

size_t CSerializedNetMsg::GetMemoryUsage() const noexcept
{
    // Capacity rather than size is counted, because the allocated block is what fills up the
    // memory that the send limit is meant to bound.
    return sizeof(*this) + memusage::MallocUsage(m_data.capacity()) + StringHeapUsage(m_type);
}

size_t CNetMessage::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + m_payload.GetMemoryUsage() + StringHeapUsage(m_type);
}

// ---------------------------------------------------------------- receive parts

void ReceiveParts::Append(std::span<const std::byte> bytes, size_t total)
{
    // The caller must not pass more than the announced total. Once m_size has reached it, a new
    // part would get capacity 0 and the loop below could not advance.
    Assume(m_size + bytes.size() <= total);
    while (!bytes.empty()) {
        // True for the first byte, when both are 0, and again whenever a part is full. A full part
        // is set aside and not regrown, so received bytes are not copied again while the message
        // is still arriving.
        if (m_part.size() == m_part_capacity) {
            // At most RECEIVE_ALLOC_AHEAD beyond what has arrived and never
            // beyond the announced size: a peer that announces a large
            // message and trickles it cannot make us reserve it all at once.
            if (m_part_capacity != 0) m_full.push_back(std::move(m_part));
            m_part = DataStream{};
            // With 1,000,000 bytes announced and 1,000 arriving first, the part gets 1,000 +
            // 262,144 = 263,144 bytes. The last part is cut to what is still missing.
            m_part_capacity = std::min(total - m_size, bytes.size() + RECEIVE_ALLOC_AHEAD);
            m_part.reserve(m_part_capacity);
        }
        const size_t take{std::min(bytes.size(), m_part_capacity - m_part.size())};
        m_part.write(bytes.first(take));
        m_size += take;
        bytes = bytes.subspan(take);
    }
}

size_t ReceiveParts::GetMemoryUsage() const noexcept
{
    // Heap memory only: the size of the stream objects themselves is taken off each term.
    size_t usage{m_part.GetMemoryUsage() - sizeof(DataStream)};
    for (const DataStream& part : m_full) usage += part.GetMemoryUsage() - sizeof(DataStream);
    return usage;
}

// Hands over the collected message as one stream and resets the buffer. A message that fitted in
// one part is moved without a copy; otherwise the parts are joined in the order of arrival.
DataStream ReceiveParts::Take()
{
    DataStream whole;
    if (m_full.empty()) {
        whole = std::move(m_part);
    } else {
        // Joined once, when every byte is here.
        whole.reserve(m_size);
        for (const DataStream& part : m_full) whole.write(part);
        whole.write(m_part);
    }
    clear();
    return whole;
}

void ReceiveParts::clear() noexcept
{
    m_full.clear();
    m_part = DataStream{};
    m_part_capacity = 0;
    m_size = 0;
}

// ---------------------------------------------------------------- v1

V1Transport::V1Transport(NodeId node_id) noexcept
    : m_network_magic{Params().GetMessageStart()}, m_peer_id{node_id}
{
    // Nobody else can see the object yet; the lock is there because ResetReceive works on members
    // that this mutex guards.
    LOCK(m_receive_mutex);
    ResetReceive();
}

// Goes back to waiting for a header. The stored hash must become null again, since GetMessageHash
// reads null as not computed yet.
void V1Transport::ResetReceive() noexcept
{
    m_payload.clear();
    m_header_buffer.clear();
    m_header_buffer.resize(CMessageHeader::HEADER_SIZE);
    m_in_payload = false;
    m_header_bytes = 0;
    m_payload_bytes = 0;
    m_payload_hash = uint256{};
    m_payload_hasher = CHash256{};
}

TransportInfo V1Transport::GetInfo() const noexcept
{
    return {.transport_type = TransportProtocol::V1, .session_id = {}};
}

bool V1Transport::ReceivedMessageComplete() const
{
    LOCK(m_receive_mutex);
    return CompleteInternal();
}

bool V1Transport::ReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    LOCK(m_receive_mutex);
    // Either reader takes what belongs to its part and returns the number of bytes; the rest stays
    // in msg_bytes for the next call. A negative result means the framing is lost, and the caller
    // drops the peer.
    const int ret = m_in_payload ? readData(msg_bytes) : readHeader(msg_bytes);
    if (ret < 0) {
        ResetReceive();
        return false;
    }
    msg_bytes = msg_bytes.subspan(static_cast<size_t>(ret));
    return true;
}

int V1Transport::readHeader(std::span<const uint8_t> msg_bytes)
{
    // A header may come in pieces: 10 bytes now and 14 later fill the 24. Until then the partial
    // header waits in m_header_buffer.
    const size_t remaining{CMessageHeader::HEADER_SIZE - m_header_bytes};
    const uint32_t copy{static_cast<uint32_t>(std::min<size_t>(remaining, msg_bytes.size()))};
    std::memcpy(m_header_buffer.data() + m_header_bytes, msg_bytes.data(), copy);
    m_header_bytes += copy;
    if (m_header_bytes < CMessageHeader::HEADER_SIZE) return static_cast<int>(copy);

    try {
        SpanReader{std::span<const std::byte>{m_header_buffer.data(), CMessageHeader::HEADER_SIZE}} >> m_header;
    } catch (const std::exception&) {
        LogDebug(VeltrixLog::NET, "Header error: Unable to deserialize, peer=%d\n", m_peer_id);
        return -1;
    }
    // Another magic means another network or protocol, so the fields after it are not looked at.
    if (m_header.pchMessageStart != m_network_magic) {
        LogDebug(VeltrixLog::NET, "Header error: Wrong MessageStart %s received, peer=%d\n",
                 HexStr(m_header.pchMessageStart), m_peer_id);
        return -1;
    }
    // Refused before a single payload byte is stored, which bounds the memory that one message can
    // claim.
    if (m_header.nMessageSize > MAX_PAYLOAD_SIZE) {
        LogDebug(VeltrixLog::NET, "Header error: Size too large (%s, %u bytes), peer=%d\n",
                 SanitizeString(m_header.GetMessageType()), m_header.nMessageSize, m_peer_id);
        return -1;
    }
    m_in_payload = true;
    return static_cast<int>(copy);
}

int V1Transport::readData(std::span<const uint8_t> msg_bytes)
{
    // Stops at the end of this message; what follows belongs to the next header and is left to the
    // caller.
    const uint32_t remaining{m_header.nMessageSize - m_payload_bytes};
    const auto bytes{msg_bytes.first(std::min<size_t>(remaining, msg_bytes.size()))};
    // Hashing the bytes as they arrive saves a second pass over the payload once it is complete.
    m_payload_hasher.Write(bytes);
    m_payload.Append(std::as_bytes(bytes), m_header.nMessageSize);
    m_payload_bytes += static_cast<uint32_t>(bytes.size());
    return static_cast<int>(bytes.size());
}

const uint256& V1Transport::GetMessageHash() const
{
    Assert(CompleteInternal());
    // A hasher can be finalized once, so the result is stored and later calls return the stored
    // value. Null marks the first call.
    if (m_payload_hash.IsNull()) m_payload_hasher.Finalize(m_payload_hash);
    return m_payload_hash;
}

CNetMessage V1Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject_message)
{
    LOCK(m_receive_mutex);
    Assert(CompleteInternal());
    reject_message = false;
    const uint256& hash = GetMessageHash();

    // Filled in even when the message is about to be rejected, because the caller counts its wire
    // size.
    CNetMessage msg{m_payload.Take()};
    msg.m_type = m_header.GetMessageType();
    msg.m_received_time = time;
    msg.m_payload_size = m_header.nMessageSize;
    msg.m_wire_size = m_header.nMessageSize + CMessageHeader::HEADER_SIZE;

    RandAddEvent(ReadLE32(hash.begin()));

    // A wrong checksum or type rejects this message only. Its length was usable, so the next
    // header is still found and the connection goes on.
    if (std::memcmp(hash.begin(), m_header.pchChecksum, CMessageHeader::CHECKSUM_SIZE) != 0) {
        LogDebug(VeltrixLog::NET, "Header error: Wrong checksum (%s, %u bytes), expected %s was %s, peer=%d\n",
                 SanitizeString(msg.m_type), msg.m_payload_size,
                 HexStr(std::span{hash.begin(), CMessageHeader::CHECKSUM_SIZE}),
                 HexStr(std::span{m_header.pchChecksum}), m_peer_id);
        reject_message = true;
    } else if (!m_header.IsMessageTypeValid()) {
        LogDebug(VeltrixLog::NET, "Header error: Invalid message type (%s, %u bytes), peer=%d\n",
                 SanitizeString(msg.m_type), msg.m_payload_size, m_peer_id);
        reject_message = true;
    }
    // Comes last because hash refers to m_payload_hash, which this call sets to null.
    ResetReceive();
    return msg;
}

// Takes a message only when the previous one has been passed on completely. On false, msg is
// untouched and the caller offers it again later.
bool V1Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    LOCK(m_send_mutex);
    // Busy while the header or a payload byte is outstanding. MarkBytesSent empties the payload
    // and sets the offset to 0 at the end, so an idle transport compares 0 with 0.
    if (m_sending_header || m_send_offset < m_send_message.m_data.size()) return false;

    uint256 hash;
    CHash256{}.Write(msg.m_data).Finalize(hash);
    CMessageHeader hdr{m_network_magic, msg.m_type.c_str(), static_cast<unsigned int>(msg.m_data.size())};
    // The checksum field holds the leading bytes of the payload's double SHA-256, which the
    // receiver compares in GetReceivedMessage.
    std::memcpy(hdr.pchChecksum, hash.begin(), CMessageHeader::CHECKSUM_SIZE);

    m_send_header.clear();
    VectorWriter{m_send_header, 0} << hdr;

    m_send_message = std::move(msg);
    m_sending_header = true;
    m_send_offset = 0;
    return true;
}

Transport::BytesToSend V1Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    LOCK(m_send_mutex);
    if (m_sending_header) {
        // Header and payload go out as separate spans. The second value is also true when only
        // this message's payload is to follow, so the sender knows that another call will bring
        // more.
        return {std::span{m_send_header}.subspan(m_send_offset),
                have_next_message || !m_send_message.m_data.empty(), m_send_message.m_type};
    }
    return {std::span{m_send_message.m_data}.subspan(std::min(m_send_offset, m_send_message.m_data.size())),
            have_next_message, m_send_message.m_type};
}

void V1Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    LOCK(m_send_mutex);
    m_send_offset += bytes_sent;
    // With the header out, the offset starts again at 0 for the payload. An empty payload then
    // leaves the transport idle at once.
    if (m_sending_header && m_send_offset == m_send_header.size()) {
        m_sending_header = false;
        m_send_offset = 0;
    } else if (!m_sending_header && m_send_offset == m_send_message.m_data.size()) {
        // The payload is freed with its last byte. The message type stays, since SocketSendData
        // still reads it for the statistics after this call.
        ClearShrink(m_send_message.m_data);
        m_send_offset = 0;
    }
}

size_t V1Transport::GetSendMemoryUsage() const noexcept
{
    LOCK(m_send_mutex);
    return m_send_message.GetMemoryUsage();
}

size_t V1Transport::GetReceiveMemoryUsage() const
{
    LOCK(m_receive_mutex);
    return m_header_buffer.GetMemoryUsage() - sizeof(DataStream) + m_payload.GetMemoryUsage();
}

// ---------------------------------------------------------------- v2

const std::array<std::string, 33> V2_SHORT_IDS{
    "",
    NetMsgType::ADDR, NetMsgType::BLOCK, NetMsgType::BLOCKTXN, NetMsgType::CMPCTBLOCK, NetMsgType::FEEFILTER,
    NetMsgType::FILTERADD, NetMsgType::FILTERCLEAR, NetMsgType::FILTERLOAD, NetMsgType::GETBLOCKS,
    NetMsgType::GETBLOCKTXN, NetMsgType::GETDATA, NetMsgType::GETHEADERS, NetMsgType::HEADERS, NetMsgType::INV,
    NetMsgType::MEMPOOL, NetMsgType::MERKLEBLOCK, NetMsgType::NOTFOUND, NetMsgType::PING, NetMsgType::PONG,
    NetMsgType::SENDCMPCT, NetMsgType::TX, NetMsgType::GETCFILTERS, NetMsgType::CFILTER, NetMsgType::GETCFHEADERS,
    NetMsgType::CFHEADERS, NetMsgType::GETCFCHECKPT, NetMsgType::CFCHECKPT, NetMsgType::ADDRV2,
    "", "", "", "",
};

namespace {

// Built from index 1 upwards, the first id of a name winning.
const std::map<std::string, uint8_t> V2_SHORT_ID_MAP{[] {
    // Counting from 1 leaves out index 0: in the encoding a leading 0 announces a full type name,
    // so it must not be given to a type as its short id.
    std::map<std::string, uint8_t> map;
    for (size_t i = 1; i < V2_SHORT_IDS.size(); ++i) map.emplace(V2_SHORT_IDS[i], static_cast<uint8_t>(i));
    return map;
}()};

// The start of a v1 "version" header after the 4 magic bytes.
constexpr std::array<uint8_t, 12> V1_VERSION_TYPE{'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0};

std::vector<uint8_t> RandomGarbage() noexcept
{
    FastRandomContext rng;
    // RandBits(12) yields a length from 0 to 4095, so that the handshake has no recognisable fixed
    // size.
    std::vector<uint8_t> garbage(rng.RandBits(12));
    rng.FillBytes(garbage);
    return garbage;
}

CKey RandomKeyAndEntropy(std::array<std::byte, 32>& ent) noexcept
{
    // Extra randomness that goes into the cipher together with the key, separate from the key
    // itself.
    GetRandBytes(std::span{UCharCast(ent.data()), ent.size()});
    return GenerateRandomKey();
}

// The type at the front of a packet's contents and the bytes it takes, or
// none when the encoding is invalid.
std::optional<std::pair<std::string, size_t>> DecodeV2Type(std::span<const uint8_t> contents)
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first{contents[0]};
    if (first != 0) {
        // The table has 33 entries, so a first byte of 33 or more is no valid short id.
        if (first >= V2_SHORT_IDS.size()) return std::nullopt;
        return std::pair{V2_SHORT_IDS[first], size_t{1}};
    }
    constexpr size_t type_len{CMessageHeader::MESSAGE_TYPE_SIZE};
    // A leading 0 is followed by a type name that fills 12 bytes, so at least 13 bytes must be
    // there.
    if (contents.size() < 1 + type_len) return std::nullopt;
    std::string name;
    size_t i{1};
    // Reads printable characters up to the first zero; the loop after it insists on zeros to the
    // end. Each name therefore has a single valid encoding.
    for (; i <= type_len && contents[i] != 0; ++i) {
        if (contents[i] < 0x20 || contents[i] > 0x7F) return std::nullopt;
        name.push_back(static_cast<char>(contents[i]));
    }
    for (; i <= type_len; ++i) {
        if (contents[i] != 0) return std::nullopt;
    }
    return std::pair{std::move(name), 1 + type_len};
}

} // namespace

// Nothing found means that the sender has to write the full 12-byte name instead.
std::optional<uint8_t> V2ShortIdOf(const std::string& type)
{
    const auto it = V2_SHORT_ID_MAP.find(type);
    if (it == V2_SHORT_ID_MAP.end()) return std::nullopt;
    return it->second;
}

// Creates the key, its entropy and the garbage, then delegates to the constructor that takes them
// as a pair.
V2Transport::V2Transport(NodeId node_id, bool initiating) noexcept
    : V2Transport{node_id, initiating, [] {
                      std::array<std::byte, 32> ent;
                      CKey key = RandomKeyAndEntropy(ent);
                      return std::pair{std::move(key), ent};
                  }(),
                  RandomGarbage()} {}

V2Transport::V2Transport(NodeId node_id, bool initiating, std::pair<CKey, std::array<std::byte, 32>> key_ent,
                         std::vector<uint8_t> garbage) noexcept
    : V2Transport{node_id, initiating, key_ent.first, key_ent.second, std::move(garbage)}
{
    // The delegated constructor has built the cipher by now, so this copy of the entropy has
    // served its purpose.
    MemoryCleanse(key_ent.second.data(), key_ent.second.size());
}

// The initiator sends its key at once and waits for the peer's. A responder starts in DETECT and
// sends nothing until the first bytes show whether the peer speaks v1 or v2.
V2Transport::V2Transport(NodeId node_id, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                         std::vector<uint8_t> garbage) noexcept
    : m_cipher{key, ent32}, m_initiator{initiating}, m_peer_id{node_id}, m_v1_fallback{node_id},
      m_receive_state{initiating ? ReceiveState::KEY : ReceiveState::DETECT},
      m_send_garbage{std::move(garbage)},
      m_send_state{initiating ? SendState::HANDSHAKE : SendState::UNDECIDED}
{
    // The receiving side gives up when no terminator follows within MAX_GARBAGE_BYTES, so longer
    // garbage would break the handshake.
    Assert(m_send_garbage.size() <= MAX_GARBAGE_BYTES);
    if (initiating) {
        LOCK(m_send_mutex);
        StartSendingHandshake();
    }
}

void V2Transport::StartSendingHandshake() noexcept
{
    // Queues our public key and the garbage. The garbage terminator and the version packet need
    // the shared secret, so ProcessReceivedKeyBytes adds them later.
    Assume(m_send_state == SendState::HANDSHAKE);
    Assume(m_send_buffer.empty());
    const EllSwiftPubKey& key{m_cipher.OurEllSwiftKey()};
    // Room for the terminator and version packet too: the receive side
    // appends them when the peer's key arrives, and must not move bytes that
    // a sender may be writing out from a span it was given.
    m_send_buffer.reserve(EllSwiftPubKey::size() + m_send_garbage.size() + BIP324Cipher::GARBAGE_TERMINATOR_LEN +
                          BIP324Cipher::EXPANSION);
    const auto* k = UCharCast(key.data());
    m_send_buffer.insert(m_send_buffer.end(), k, k + EllSwiftPubKey::size());
    m_send_buffer.insert(m_send_buffer.end(), m_send_garbage.begin(), m_send_garbage.end());
}

// Compares the bytes so far with the 16 that open a v1 connection: the network magic and the
// zero-padded type "version". The first difference decides for v2, a complete match for v1; a
// shorter match waits for more bytes.
void V2Transport::ProcessReceivedMaybeV1Bytes() noexcept
{
    const MessageStartChars& magic{Params().GetMessageStart()};
    std::array<uint8_t, V1_PREFIX_BYTES> v1_prefix;
    std::ranges::copy(magic, v1_prefix.begin());
    std::ranges::copy(V1_VERSION_TYPE, v1_prefix.begin() + magic.size());
    const size_t have{m_receive_buffer.size()};
    Assume(have <= V1_PREFIX_BYTES);
    // Only as many bytes as have arrived are compared, so a partial prefix still counts as a
    // match.
    if (!std::equal(m_receive_buffer.begin(), m_receive_buffer.end(), v1_prefix.begin())) {
        // Not a v1 header: these bytes begin the peer's key.
        m_receive_state = ReceiveState::KEY;
        LOCK(m_send_mutex);
        Assume(m_send_state == SendState::UNDECIDED);
        m_send_state = SendState::HANDSHAKE;
        StartSendingHandshake();
    } else if (have == V1_PREFIX_BYTES) {
        LOCK(m_send_mutex);
        std::span<const uint8_t> bytes{m_receive_buffer};
        // The v1 transport has to see the stream from its first byte. These 16 bytes are less than
        // a 24-byte header, so it takes them all and has nothing to reject yet.
        const bool ok{m_v1_fallback.ReceivedBytes(bytes)};
        Assume(ok && bytes.empty());
        m_receive_state = ReceiveState::V1;
        m_send_state = SendState::V1;
        ClearShrink(m_receive_buffer);
        ClearShrink(m_send_buffer);
    }
}

bool V2Transport::ProcessReceivedKeyBytes() noexcept
{
    // A v1 peer of another network differs in the magic and was therefore taken for v2. Its type
    // field gives it away here, before its bytes are used as a key.
    if (!m_initiator && m_receive_buffer.size() >= V1_PREFIX_BYTES &&
        std::equal(V1_VERSION_TYPE.begin(), V1_VERSION_TYPE.end(), m_receive_buffer.begin() + 4)) {
        LogDebug(VeltrixLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                 HexStr(std::span{m_receive_buffer}.first(4)));
        return false;
    }
    // Nothing more happens until the whole key has arrived; GetMaxBytesToProcess makes sure that
    // the buffer does not go past its end.
    if (m_receive_buffer.size() == EllSwiftPubKey::size()) {
        LOCK(m_send_mutex);
        const EllSwiftPubKey their_key{std::as_bytes(std::span{m_receive_buffer})};
        // Must come before the terminator and the packet below, since both are made from the keys
        // derived here.
        m_cipher.Initialize(their_key, m_initiator);
        m_receive_state = ReceiveState::GARBAGE;
        // Empties the buffer but keeps its capacity, which was reserved large enough for the
        // garbage that follows.
        m_receive_buffer.clear();
        Assume(m_send_state == SendState::HANDSHAKE);
        m_send_state = SendState::READY;
        const auto term = m_cipher.SendGarbageTerminator();
        const auto* t = UCharCast(term.data());
        m_send_buffer.insert(m_send_buffer.end(), t, t + term.size());
        const size_t at{m_send_buffer.size()};
        m_send_buffer.resize(at + BIP324Cipher::EXPANSION);
        // An empty packet serves as the version packet. Our garbage is its associated data, so the
        // peer's decryption fails if the garbage was changed on the way.
        m_cipher.Encrypt({}, std::as_bytes(std::span{m_send_garbage}), false,
                         std::as_writable_bytes(std::span{m_send_buffer}.subspan(at)));
        ClearShrink(m_send_garbage);
    }
    return true;
}

bool V2Transport::ProcessReceivedGarbageBytes() noexcept
{
    constexpr size_t term_len{BIP324Cipher::GARBAGE_TERMINATOR_LEN};
    const size_t have{m_receive_buffer.size()};
    // GARBAGE takes one byte per step, so the newest bytes are compared with the expected
    // terminator at every position, and nothing behind it is consumed by mistake.
    if (have < term_len) return true;
    const auto term = m_cipher.ReceiveGarbageTerminator();
    if (std::memcmp(m_receive_buffer.data() + have - term_len, term.data(), term_len) == 0) {
        // What came before the terminator is kept, because the next packet must be authenticated
        // together with it.
        m_receive_aad.assign(m_receive_buffer.begin(), m_receive_buffer.end() - term_len);
        m_receive_buffer.clear();
        m_receive_state = ReceiveState::VERSION;
    } else if (have == MAX_GARBAGE_BYTES + term_len) {
        // The terminator can start after MAX_GARBAGE_BYTES at the latest, so a full buffer without
        // a match ends the attempt.
        LogDebug(VeltrixLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_peer_id);
        return false;
    }
    return true;
}

// Runs after each step in the VERSION and APP states. Once the length field is complete it
// decrypts the length, once the whole packet is there it decrypts the contents; in between it does
// nothing.
bool V2Transport::ProcessReceivedPacketBytes() noexcept
{
    constexpr size_t len_len{BIP324Cipher::LENGTH_LEN};
    const size_t have{m_receive_buffer.size()};
    // The length bytes stay in m_receive_buffer while the body collects in m_receive_packet, so an
    // empty packet tells the first case from the second.
    if (have == len_len && m_receive_packet.empty()) {
        m_receive_length = m_cipher.DecryptPacketLength(std::as_bytes(std::span{m_receive_buffer}));
        // The length comes from data that is not authenticated yet, so it is capped before any
        // memory is set aside for it.
        if (m_receive_length > MAX_CONTENTS_BYTES) {
            LogDebug(VeltrixLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n",
                     m_receive_length, m_peer_id);
            return false;
        }
    } else if (have == len_len && m_receive_packet.size() == m_receive_length + BIP324Cipher::EXPANSION - len_len) {
        // Contents of 100 bytes make a packet of 120: 3 length bytes that were handled before, and
        // 117 here for header, contents and tag.
        const DataStream packet{m_receive_packet.Take()};
        m_receive_contents.clear();
        m_receive_contents.reserve(m_receive_length);
        m_receive_contents.resize(m_receive_length);
        bool ignore{false};
        // Fails when the packet or its associated data was altered. There is no way to carry on
        // after that, so the error closes the connection.
        if (!m_cipher.Decrypt(std::span{packet.data(), packet.size()}, std::as_bytes(std::span{m_receive_aad}), ignore,
                              std::span{m_receive_contents.data(), m_receive_contents.size()})) {
            LogDebug(VeltrixLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n",
                     m_receive_length, m_peer_id);
            return false;
        }
        // The garbage belongs to the first packet only, even if that one is a decoy; later packets
        // have no associated data.
        ClearShrink(m_receive_aad);
        // The last four bytes of the packet belong to its authentication tag and vary
        // unpredictably, which makes them useful input for the random pool.
        RandAddEvent(ReadLE32(UCharCast(packet.data()) + packet.size() - 4));
        // A packet marked ignore is a decoy and leaves the state as it is. The first other packet
        // is the version packet, whose contents are not read; those after it are messages.
        if (!ignore) {
            m_receive_state = m_receive_state == ReceiveState::VERSION ? ReceiveState::APP : ReceiveState::APP_READY;
        }
        ClearShrink(m_receive_buffer);
        // Contents are kept only for a message that is waiting to be fetched; those of decoys and
        // of the version packet are freed.
        if (m_receive_state != ReceiveState::APP_READY) m_receive_contents = DataStream{};
    }
    return true;
}

// Limits each step to bytes whose meaning is already known, so that a change of state falls
// exactly between two steps.
size_t V2Transport::GetMaxBytesToProcess() const noexcept
{
    const size_t have{m_receive_buffer.size()};
    switch (m_receive_state) {
    case ReceiveState::DETECT: return V1_PREFIX_BYTES - have;
    case ReceiveState::KEY: return EllSwiftPubKey::size() - have;
    // Nobody knows where the terminator will end, so reading more at once could swallow the start
    // of the next packet.
    case ReceiveState::GARBAGE: return 1;
    case ReceiveState::VERSION:
    case ReceiveState::APP:
        if (have < BIP324Cipher::LENGTH_LEN) return BIP324Cipher::LENGTH_LEN - have;
        // With contents of 100 bytes, the 3 length bytes read and 50 bytes of the body stored, 100
        // + 20 - 3 - 50 = 67 remain.
        return m_receive_length + BIP324Cipher::EXPANSION - have - m_receive_packet.size();
    // Zero stops ReceivedBytes until GetReceivedMessage has taken the finished message.
    case ReceiveState::APP_READY:
    case ReceiveState::V1: return 0;
    }
    Assume(false);
    return 0;
}

// Consumes the input in steps and lets the handler of the current state look at the result. True
// with bytes left over means that a message is ready or that the peer turned out to be v1; the
// caller then goes on calling. False is a protocol error.
bool V2Transport::ReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    LOCK(m_receive_mutex);
    if (m_receive_state == ReceiveState::V1) return m_v1_fallback.ReceivedBytes(msg_bytes);

    while (!msg_bytes.empty()) {
        const size_t max_read{GetMaxBytesToProcess()};
        const size_t nread{std::min(msg_bytes.size(), max_read)};
        // Decided before the step: with the length field complete, the bytes go to the packet
        // parts, and m_receive_buffer keeps holding the length.
        const bool packet_body{(m_receive_state == ReceiveState::VERSION || m_receive_state == ReceiveState::APP) &&
                               m_receive_buffer.size() == BIP324Cipher::LENGTH_LEN};
        if (packet_body) {
            m_receive_packet.Append(std::as_bytes(msg_bytes.first(nread)),
                                    m_receive_length + BIP324Cipher::EXPANSION - BIP324Cipher::LENGTH_LEN);
        } else if (m_receive_buffer.size() + nread > m_receive_buffer.capacity()) {
            switch (m_receive_state) {
            case ReceiveState::DETECT:
            case ReceiveState::KEY:
            case ReceiveState::GARBAGE:
                // Large enough for the key and the longest garbage with its terminator, so the
                // handshake needs a single allocation.
                m_receive_buffer.reserve(MAX_GARBAGE_BYTES + BIP324Cipher::GARBAGE_TERMINATOR_LEN);
                break;
            case ReceiveState::VERSION:
            case ReceiveState::APP:
                // Covers this step, with at most RECEIVE_ALLOC_AHEAD beyond the bytes at hand.
                m_receive_buffer.reserve(m_receive_buffer.size() +
                                         std::min(max_read, msg_bytes.size() + RECEIVE_ALLOC_AHEAD));
                break;
            case ReceiveState::APP_READY:
            case ReceiveState::V1:
                break;
            }
        }
        if (!packet_body) m_receive_buffer.insert(m_receive_buffer.end(), msg_bytes.begin(), msg_bytes.begin() + nread);
        msg_bytes = msg_bytes.subspan(nread);

        switch (m_receive_state) {
        case ReceiveState::DETECT:
            ProcessReceivedMaybeV1Bytes();
            // What is left in msg_bytes is v1 data; the next call hands it to the v1 transport
            // before the loop.
            if (m_receive_state == ReceiveState::V1) return true;
            break;
        case ReceiveState::KEY:
            if (!ProcessReceivedKeyBytes()) return false;
            break;
        case ReceiveState::GARBAGE:
            if (!ProcessReceivedGarbageBytes()) return false;
            break;
        case ReceiveState::VERSION:
        case ReceiveState::APP:
            if (!ProcessReceivedPacketBytes()) return false;
            break;
        case ReceiveState::APP_READY:
            // Reached in the round after a message was completed, with nothing read, so the
            // remaining bytes stay with the caller.
            return true;
        case ReceiveState::V1:
            Assume(false);
            return true;
        }
    }
    return true;
}

bool V2Transport::ReceivedMessageComplete() const
{
    LOCK(m_receive_mutex);
    if (m_receive_state == ReceiveState::V1) return m_v1_fallback.ReceivedMessageComplete();
    return m_receive_state == ReceiveState::APP_READY;
}

CNetMessage V2Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject_message)
{
    LOCK(m_receive_mutex);
    if (m_receive_state == ReceiveState::V1) return m_v1_fallback.GetReceivedMessage(time, reject_message);
    // Call only after ReceivedMessageComplete returned true; in another state there are no
    // contents to decode.
    Assume(m_receive_state == ReceiveState::APP_READY);

    const size_t contents_len{m_receive_contents.size()};
    const auto type = DecodeV2Type(std::span{UCharCast(m_receive_contents.data()), contents_len});
    CNetMessage msg{DataStream{}};
    // Set for rejected messages as well, because the caller counts their bytes. The expansion
    // covers the length field, header and tag.
    msg.m_wire_size = static_cast<uint32_t>(contents_len + BIP324Cipher::EXPANSION);
    if (type) {
        reject_message = false;
        // The payload stream skips the type bytes instead of copying the rest.
        m_receive_contents.ignore(type->second);
        msg.m_type = type->first;
        msg.m_received_time = time;
        msg.m_payload_size = static_cast<uint32_t>(m_receive_contents.size());
        msg.m_payload = std::move(m_receive_contents);
    } else {
        LogDebug(VeltrixLog::NET, "V2 transport error: invalid message type (%u bytes contents), peer=%d\n",
                 contents_len, m_peer_id);
        // An unreadable type costs this message, not the connection: the packet decrypted
        // correctly, so the stream is still in step.
        reject_message = true;
    }
    m_receive_contents = DataStream{};
    // Lets reading continue; in APP_READY no more bytes were accepted.
    m_receive_state = ReceiveState::APP;
    return msg;
}

bool V2Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::V1) return m_v1_fallback.SetMessageToSend(msg);
    // Before the peer's key has arrived there is nothing to encrypt with, and one packet must be
    // out completely before the next is built in the same buffer.
    if (m_send_state != SendState::READY || !m_send_buffer.empty()) return false;

    // The contents are laid out where their ciphertext goes and encrypted in
    // place: one buffer, no copy of the payload besides this one.
    constexpr size_t at{BIP324Cipher::LENGTH_LEN + BIP324Cipher::HEADER_LEN};
    const auto id = V2ShortIdOf(msg.m_type);
    // A type with a short id costs one byte, others 13. A ping with an 8-byte payload becomes a
    // packet of 1 + 8 + 20 = 29 bytes.
    const size_t type_len{id ? 1 : 1 + CMessageHeader::MESSAGE_TYPE_SIZE};
    const size_t contents_len{type_len + msg.m_data.size()};
    m_send_buffer.resize(contents_len + BIP324Cipher::EXPANSION);
    uint8_t* contents{m_send_buffer.data() + at};
    if (id) {
        contents[0] = *id;
    } else {
        std::memset(contents, 0, type_len);
        // Copies at most 12 characters; the memset before it supplies the zero padding that
        // DecodeV2Type demands.
        std::memcpy(contents + 1, msg.m_type.data(), std::min(msg.m_type.size(), CMessageHeader::MESSAGE_TYPE_SIZE));
    }
    if (!msg.m_data.empty()) std::memcpy(contents + type_len, msg.m_data.data(), msg.m_data.size());
    m_cipher.Encrypt(std::as_bytes(std::span{contents, contents_len}), {}, false,
                     std::as_writable_bytes(std::span{m_send_buffer}));
    // Set with the first real message, so the handshake bytes go out without a type and
    // SocketSendData leaves them out of the per-type totals.
    m_send_type = msg.m_type;
    // The payload now exists encrypted in m_send_buffer, so the plain copy is freed at once and
    // not only when its queue entry is erased.
    ClearShrink(msg.m_data);
    return true;
}

Transport::BytesToSend V2Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::V1) return m_v1_fallback.GetBytesToSend(have_next_message);
    // During the handshake the second value is false even with messages queued, as they cannot be
    // encrypted yet. Claiming more would make the socket thread wait for writability with nothing
    // to write.
    return {std::span{m_send_buffer}.subspan(std::min<size_t>(m_send_offset, m_send_buffer.size())),
            have_next_message && m_send_state == SendState::READY, m_send_type};
}

void V2Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::V1) return m_v1_fallback.MarkBytesSent(bytes_sent);
    if (m_send_state == SendState::HANDSHAKE && m_send_offset == 0 && bytes_sent > 0) {
        LogDebug(VeltrixLog::NET, "start sending v2 handshake to peer=%d\n", m_peer_id);
    }
    m_send_offset += static_cast<uint32_t>(bytes_sent);
    // That many bytes are enough for a v1 node to read a header and hang up. ShouldReconnectV1
    // uses this to tell such a refusal from a link over which nothing was sent.
    if (m_send_offset >= CMessageHeader::HEADER_SIZE) m_sent_enough_for_v1 = true;
    // This can happen in the handshake before the peer's key is in; the terminator and version
    // packet then start a new buffer at offset 0.
    if (m_send_offset == m_send_buffer.size()) {
        ClearShrink(m_send_buffer);
        m_send_offset = 0;
    }
}

size_t V2Transport::GetSendMemoryUsage() const noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::V1) return m_v1_fallback.GetSendMemoryUsage();
    // m_send_buffer holds whatever is being sent, handshake or packet; messages still in the
    // peer's queue are counted by CNode.
    return sizeof(m_send_buffer) + memusage::MallocUsage(m_send_buffer.capacity());
}

// True for an outgoing attempt that sent at least a v1 header's worth of bytes and got none back,
// which is how a node without v2 behaves when it hangs up on an unknown header.
bool V2Transport::ShouldReconnectV1() const noexcept
{
    if (!m_initiator) return false;
    LOCK(m_receive_mutex);
    if (m_receive_state != ReceiveState::KEY || !m_receive_buffer.empty()) return false;
    // Taken inside the receive lock, the same order as in ProcessReceivedKeyBytes; the reverse
    // could deadlock with it.
    LOCK(m_send_mutex);
    return m_sent_enough_for_v1;
}

TransportInfo V2Transport::GetInfo() const noexcept
{
    LOCK(m_receive_mutex);
    if (m_receive_state == ReceiveState::V1) return {.transport_type = TransportProtocol::V1, .session_id = {}};
    // The session id is reported only after the version packet has been decrypted, which shows
    // that both sides hold the same keys. Until then the peer counts as detecting.
    if (m_receive_state == ReceiveState::APP || m_receive_state == ReceiveState::APP_READY) {
        const auto id = m_cipher.SessionId();
        return {.transport_type = TransportProtocol::V2, .session_id = uint256{std::span{UCharCast(id.data()), id.size()}}};
    }
    return {.transport_type = TransportProtocol::DETECTING, .session_id = {}};
}

size_t V2Transport::GetReceiveMemoryUsage() const
{
    LOCK(m_receive_mutex);
    // Adds up the separate buffers of the handshake, the packet and the finished contents,
    // together with those of the v1 fallback, which exists in every v2 transport.
    return memusage::MallocUsage(m_receive_buffer.capacity()) + memusage::MallocUsage(m_receive_aad.capacity()) +
           m_receive_packet.GetMemoryUsage() + m_receive_contents.GetMemoryUsage() - sizeof(DataStream) +
           m_v1_fallback.GetReceiveMemoryUsage();
}

// ---------------------------------------------------------------------------
// Peer connections and the connection manager.
// ---------------------------------------------------------------------------

#include <addrdb.h>
#include <banman.h>
#include <common/args.h>
#include <node/eviction.h>
#include <node/interface_ui.h>
#include <scheduler.h>
#include <util/thread.h>

#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>

Mutex NetEventsInterface::g_processing_mutex;
// A replaceable function, so that captured messages can be sent somewhere other than the default
// files.
CaptureMessageFn g_capture_message{WriteMessageCapture};
fs::path g_capture_root;

namespace {
// Each value goes first into a hash made with the same two seeds, which keeps connection nonces,
// network groups and cache keys from sharing an input.
constexpr uint64_t KEYED_HASH_NONCE{0xd93e69e2bbfa5735ULL};
constexpr uint64_t KEYED_HASH_NETGROUP{0x6c0edd8036ef4036ULL};
constexpr uint64_t KEYED_HASH_NETWORK_KEY{0x0e8a2b136c592a7dULL};
// The longest wait for socket events, and also the pause when the wait fails or there is nothing
// to wait on.
constexpr std::chrono::milliseconds SELECT_TIMEOUT{50};
constexpr std::chrono::minutes TIMEOUT_INTERVAL{20};
constexpr size_t RECV_CHUNK{0x10000};
constexpr int64_t MAX_BLOCK_SERIALIZED_SIZE_BYTES{4000000};
// ConnectNode keeps up to this many transient sessions whose connection failed and uses them for
// later attempts.
constexpr size_t MAX_UNUSED_I2P_SESSIONS{10};
// A cached address answer lives between 21 and 27 hours: this base plus a random part below the
// spread.
constexpr std::chrono::hours ADDR_CACHE_BASE{21};
constexpr std::chrono::hours ADDR_CACHE_SPREAD{6};

std::chrono::seconds NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch());
}
std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

// Tells errors that pass by themselves, such as a full buffer or a signal, from those after which
// the connection is finished. A peer is kept after the former.
bool IsTransientSockError(int err)
{
    return err == EWOULDBLOCK || err == EAGAIN || err == EMSGSIZE || err == EINTR || err == EINPROGRESS;
}

} // namespace

// ---- CNode ----

CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group,
             uint64_t local_host_nonce, const CService& addr_bind, const std::string& addr_name,
             ConnectionType conn_type, bool inbound_onion, uint64_t network_key, CNodeOptions&& node_opts)
    : m_transport{node_opts.use_v2_transport
                      ? std::unique_ptr<Transport>(std::make_unique<V2Transport>(id, conn_type != ConnectionType::INBOUND))
                      : std::unique_ptr<Transport>(std::make_unique<V1Transport>(id))},
      m_permissions{node_opts.permissions},
      m_socket{std::move(sock)},
      m_connected_time{NowSeconds()},
      m_address{addr},
      m_bind_address{addr_bind},
      m_connection_name{addr_name.empty() ? addr.ToStringAddrPort() : addr_name},
      m_destination{addr_name},
      m_inbound_onion{inbound_onion},
      m_prefer_evict{node_opts.prefer_evict},
      m_keyed_net_group{keyed_net_group},
      m_network_key{network_key},
      m_conn_type{conn_type},
      m_id{id},
      m_local_host_nonce{local_host_nonce},
      m_receive_flood_size{node_opts.receive_flood_size},
      m_i2p_session{std::move(node_opts.i2p_session)}
{
    // The flag is derived from the address at which a peer reached us, so it makes no sense on a
    // connection that we opened.
    Assert(!inbound_onion || conn_type == ConnectionType::INBOUND);
    // The keys are fixed here. ReceiveMsgBytes puts unknown types under *other*, so a peer cannot
    // make the map grow by inventing names.
    for (const std::string& msg : ALL_NET_MESSAGE_TYPES) mapRecvBytesPerMsgType[msg] = 0;
    mapRecvBytesPerMsgType["*other*"] = 0;
    if (g_log_ips) {
        LogDebug(VeltrixLog::NET, "Added connection to %s peer=%d\n", m_connection_name, m_id);
    } else {
        LogDebug(VeltrixLog::NET, "Added connection peer=%d\n", m_id);
    }
}

CNode::~CNode() = default;

// Only lowers the count. DisconnectNodes deletes the object once it has left the peer list and the
// count has come down to 0.
void CNode::Release()
{
    const int prev = nRefCount--;
    Assert(prev > 0);
}

// Feeds bytes from the socket to the transport, which may complete none, one or several messages.
// With complete set, the caller must run MarkReceivedMsgsForProcessing; false means that the
// connection has to be closed.
bool CNode::ReceiveMsgBytes(std::span<const uint8_t> msg_bytes, bool& complete)
{
    complete = false;
    // One timestamp for the whole read, shared by the messages that end in it.
    const auto time = NowMicros();
    LOCK(m_receive_lock);
    m_last_receive_time = std::chrono::duration_cast<std::chrono::seconds>(time);
    m_bytes_received += msg_bytes.size();
    // ReceivedBytes shortens msg_bytes and stops at a finished message, which has to be fetched
    // before the transport takes more.
    while (!msg_bytes.empty()) {
        if (!m_transport->ReceivedBytes(msg_bytes)) return false;
        if (m_transport->ReceivedMessageComplete()) {
            bool reject{false};
            CNetMessage msg = m_transport->GetReceivedMessage(time, reject);
            if (reject) {
                // A rejected message has used bandwidth all the same, so its bytes are counted.
                mapRecvBytesPerMsgType.at("*other*") += msg.m_wire_size;
                continue;
            }
            auto it = mapRecvBytesPerMsgType.find(msg.m_type);
            if (it == mapRecvBytesPerMsgType.end()) it = mapRecvBytesPerMsgType.find("*other*");
            it->second += msg.m_wire_size;
            // Collected without the queue lock; MarkReceivedMsgsForProcessing moves the batch over
            // in one go.
            m_received_messages.push_back(std::move(msg));
            complete = true;
        }
    }
    return true;
}

void CNode::MarkReceivedMsgsForProcessing()
{
    size_t size{0};
    // Summed before the lock is taken, which keeps the message thread waiting for as short as
    // possible.
    for (const auto& msg : m_received_messages) size += msg.GetMemoryUsage();
    LOCK(m_process_queue_lock);
    // splice only relinks the list nodes: no message is copied, and m_received_messages is empty
    // afterwards.
    m_process_queue.splice(m_process_queue.end(), m_received_messages);
    m_process_queue_size += size;
    // Above the limit BuildWaitSet stops asking for reads from this peer. The test follows the
    // insertion, so the last batch may exceed the limit.
    m_pause_receive = m_process_queue_size > m_receive_flood_size;
}

// Takes the oldest message off the queue; the bool tells whether more are waiting.
std::optional<std::pair<CNetMessage, bool>> CNode::PollMessage()
{
    LOCK(m_process_queue_lock);
    if (m_process_queue.empty()) return std::nullopt;
    std::list<CNetMessage> msgs;
    msgs.splice(msgs.begin(), m_process_queue, m_process_queue.begin());
    // Must subtract exactly what was added for this message, so it is measured before anything
    // changes its contents. Reading may resume in the line after.
    m_process_queue_size -= msgs.front().GetMemoryUsage();
    m_pause_receive = m_process_queue_size > m_receive_flood_size;
    return std::make_pair(std::move(msgs.front()), !m_process_queue.empty());
}

void CNode::CloseSocketDisconnect()
{
    // Set before the socket goes, so that the peer is already marked as leaving when others find
    // it without one. DisconnectNodes then takes it off the list.
    m_disconnect = true;
    LOCK(m_socket_lock);
    if (m_socket) {
        LogDebug(VeltrixLog::NET, "Resetting socket for peer=%d%s", m_id, LogIP(g_log_ips));
        // Gives up this owner's share. A wait set that is still in use keeps the socket open until
        // it is destroyed.
        m_socket.reset();
    }
    // A transient I2P session exists for this one connection and ends with it.
    m_i2p_session.reset();
}

std::string CNode::LogIP(bool log_ip) const
{
    return log_ip ? tinyformat::format(" peeraddr=%s", m_address.ToStringAddrPort()) : "";
}

std::string CNode::DisconnectMsg(bool log_ip) const
{
    return tinyformat::format("disconnecting peer=%d%s", m_id, LogIP(log_ip));
}

void CNode::SetAddrLocal(const CService& addr_local)
{
    LOCK(m_local_address_lock);
    // The first valid address reported for us stands; later reports on the same connection are
    // ignored.
    if (!m_local_address.IsValid()) m_local_address = addr_local;
}

CService CNode::GetAddrLocal() const
{
    LOCK(const_cast<Mutex&>(m_local_address_lock));
    return m_local_address;
}

Network CNode::ConnectedThroughNetwork() const
{
    // An onion peer reaches us through the local Tor daemon, so its socket address says nothing
    // about its network. The flag, derived from the bind address, does.
    return m_inbound_onion ? NET_ONION : m_address.GetNetClass();
}

bool CNode::IsConnectedThroughPrivacyNet() const
{
    return m_inbound_onion || m_address.IsTor() || m_address.IsI2P();
}

// Each lock is held just for the fields it guards, so the values may stem from slightly different
// moments.
void CNode::CopyStats(CNodeStats& stats)
{
    stats.m_id = m_id;
    stats.m_last_send_time = m_last_send_time;
    stats.m_last_receive_time = m_last_receive_time;
    stats.m_last_tx_time = m_last_tx_time;
    stats.m_last_block_time = m_last_block_time;
    stats.m_connected_time = m_connected_time;
    stats.m_connection_name = m_connection_name;
    stats.m_version = m_version;
    {
        LOCK(m_user_agent_lock);
        stats.m_clean_user_agent = m_clean_user_agent;
    }
    stats.m_inbound = IsInboundConn();
    stats.m_bip152_hb_to = m_bip152_hb_to;
    stats.m_bip152_hb_from = m_bip152_hb_from;
    {
        LOCK(m_send_lock);
        stats.m_bytes_sent_per_type = mapSendBytesPerMsgType;
        stats.m_bytes_sent = m_bytes_sent;
    }
    {
        LOCK(m_receive_lock);
        stats.m_bytes_received_per_type = mapRecvBytesPerMsgType;
        stats.m_bytes_received = m_bytes_received;
        // GetInfo takes the transport's own receive lock inside m_receive_lock, in the same order
        // as ReceiveMsgBytes does.
        const TransportInfo info = m_transport->GetInfo();
        stats.m_transport_type = info.transport_type;
        stats.m_session_id = info.session_id ? HexStr(*info.session_id) : "";
    }
    stats.m_permissions = m_permissions;
    stats.m_last_ping_time = m_last_ping_time;
    stats.m_min_ping_time = m_min_ping_time;
    const CService local = GetAddrLocal();
    stats.m_local_address_text = local.IsValid() ? local.ToStringAddrPort() : "";
    stats.m_address = m_address;
    stats.m_bind_address = m_bind_address;
    stats.m_network = ConnectedThroughNetwork();
    stats.m_conn_type = m_conn_type;
}

// Appends one record to a file chosen by peer and direction: 8 bytes of time in microseconds, 12
// of type, 4 of length, then the payload. Throws when the directory cannot be made or writing
// fails.
void WriteMessageCapture(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data,
                         bool is_incoming)
{
    const auto now = NowMicros();
    std::string dirname = addr.ToStringAddrPort();
    // Colons come from the port and from IPv6 addresses, and not every file system accepts them in
    // a name.
    std::replace(dirname.begin(), dirname.end(), ':', '_');
    const fs::path dir = g_capture_root / "message_capture" / fs::PathFromUtf8(dirname);
    fs::create_directories(dir);
    const fs::path path = dir / (is_incoming ? "msgs_recv.dat" : "msgs_sent.dat");
    std::ofstream f{path, std::ios::binary | std::ios::app};
    f.exceptions(std::ios::failbit | std::ios::badbit);
    unsigned char rec[24]{};
    WriteLE64(rec, static_cast<uint64_t>(now.count()));
    // The record starts out as zeros, so a type shorter than 12 characters is padded without
    // further work.
    std::memcpy(rec + 8, msg_type.data(), std::min<size_t>(msg_type.size(), CMessageHeader::MESSAGE_TYPE_SIZE));
    WriteLE32(rec + 20, static_cast<uint32_t>(data.size()));
    f.write(reinterpret_cast<const char*>(rec), sizeof(rec));
    f.write(reinterpret_cast<const char*>(data.data()), data.size());
    // Exceptions are turned off again so that a failing close reaches the test below, which
    // reports the path and what it means for the file.
    f.exceptions(std::ios::goodbit);
    f.close();
    if (f.fail()) {
        throw std::ios_base::failure(tinyformat::format(
            "Error closing %s after write, file contents are likely incomplete", fs::PathToUtf8(path)));
    }
}


// ---- CConnman: construction, start and stop ----

CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active, std::shared_ptr<CThreadInterrupt> interrupt_net)
    : m_seed0{seed0}, m_seed1{seed1}, m_addrman{addrman}, m_netgroupman{netgroupman}, m_params{params},
      m_interrupt_net{std::move(interrupt_net)}
{
    // The eventfd becomes part of the socket wait set, so another thread can end the wait by
    // writing to it. If it cannot be created, waits simply last until their timeout.
    const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd >= 0) m_wake_sock = std::make_shared<Sock>(wake_fd);
    SetTryNewOutboundPeer(false);
    // Gives the settings defined values until Start supplies the real ones. SetNetworkActive below
    // already reads m_client_interface, which is set here.
    Init(Options{});
    SetNetworkActive(network_active);
}

CConnman::~CConnman()
{
    // The order matters: threads must be told to stop before they are joined, and must be gone
    // before the peers they use are deleted.
    Interrupt();
    StopThreads();
    StopNodes();
}

void CConnman::Init(const Options& opts)
{
    m_local_services = opts.local_services;
    m_max_automatic_connections = opts.max_automatic_connections;
    // With 125 automatic connections there are 8 full-relay and 2 block-relay slots plus the
    // feelers, and the remainder is for inbound peers. With 9 there are 8 and 1, with 4 there are
    // 4 and 0.
    const int n = opts.max_automatic_connections;
    m_max_outbound_full_relay = std::min(8, n);
    m_max_outbound_block_relay = n < 8 ? 0 : std::min(2, n - 8);
    m_max_automatic_outbound = m_max_outbound_full_relay + m_max_outbound_block_relay + m_max_feeler;
    // Small limits would make the difference negative; then no inbound peer is accepted at all.
    m_max_inbound = std::max(0, n - m_max_automatic_outbound);
    m_use_addrman_outgoing = opts.use_addrman_outgoing;
    m_client_interface = opts.client_interface;
    m_msgproc = opts.msgproc;
    m_banman = opts.banman;
    m_send_buffer_max_size = opts.send_buffer_max_size;
    m_receive_flood_size = opts.receive_flood_size;
    m_peer_connect_timeout = std::chrono::seconds{opts.peer_connect_timeout};
    {
        LOCK(m_total_bytes_mutex);
        m_max_outbound_limit = opts.max_outbound_limit;
    }
    m_whitelist_incoming = opts.whitelist_incoming;
    m_whitelist_outgoing = opts.whitelist_outgoing;
    m_onion_binds = opts.onion_binds;
    m_whitelist_forcerelay = opts.whitelist_forcerelay;
    m_whitelist_relay = opts.whitelist_relay;
    m_capture_messages = opts.capture_messages;
    m_listen = opts.listen;
    m_dns_seed = opts.dns_seed;
    m_private_broadcast = opts.private_broadcast;
    if (m_capture_messages) g_capture_root = DataDir();
    LOCK(m_added_nodes_mutex);
    m_added_nodes.clear();
    const bool use_v2 = (opts.local_services & NODE_P2P_V2) != 0;
    // Configured nodes carry no protocol choice of their own, so they are tried with v2 whenever
    // we offer it ourselves.
    for (const std::string& node : opts.added_nodes) m_added_nodes.push_back({node, use_v2});
}

fs::path CConnman::DataDir() const { return g_args.GetDataDirNet(); }

uint16_t CConnman::GetDefaultPort(Network net) const
{
    // I2P connections are made to port 0, since its addresses have no port in the usual sense.
    return net == NET_I2P ? 0 : m_params.GetDefaultP2PPort();
}

uint16_t CConnman::GetDefaultPort(const std::string& addr) const
{
    CNetAddr a;
    return a.SetSpecial(addr) && a.IsI2P() ? 0 : m_params.GetDefaultP2PPort();
}

void CConnman::SetNetworkActive(bool active)
{
    LogInfo("%s: %s\n", "SetNetworkActive", active);
    if (m_network_active == active) return;
    // Switching the network off closes nothing at this point; DisconnectNodes sees the flag on its
    // next pass and drops the peers.
    m_network_active = active;
    if (m_client_interface) m_client_interface->NotifyNetworkActiveChanged(active);
}

// Opens one listening socket and adds it to m_listen_sockets. On failure strError holds the text
// for the user, and the socket is closed by its owner going out of scope.
bool CConnman::BindListenPort(const CService& addrBind, bilingual_str& strError, NetPermissionFlags permissions)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    if (!addrBind.GetSockAddr(reinterpret_cast<sockaddr*>(&sa), &len)) {
        strError = Untranslated(tinyformat::format("Bind address family for %s not supported", addrBind.ToStringAddrPort()));
        LogError("%s\n", strError.original);
        return false;
    }
    std::unique_ptr<Sock> sock = CreateSock(sa.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (!sock) {
        strError = Untranslated(tinyformat::format("Couldn't open socket for incoming connections (socket returned error %s)",
                                                   NetworkErrorString(WSAGetLastError())));
        LogError("%s\n", strError.original);
        return false;
    }
    const int one{1};
    // SO_REUSEADDR lets a restart bind over connections in TIME_WAIT; never
    // SO_REUSEPORT, which would let a second node share the port.
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == SOCKET_ERROR) {
        LogInfo("Error setting SO_REUSEADDR on socket: %s, continuing anyway\n", NetworkErrorString(WSAGetLastError()));
    }
    if (addrBind.IsIPv6()) {
        // Without this an IPv6 socket on the any address may claim the IPv4 side as well, and the
        // separate IPv4 bind to the same port would fail.
        if (sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == SOCKET_ERROR) {
            LogInfo("Error setting IPV6_V6ONLY on socket: %s, continuing anyway\n", NetworkErrorString(WSAGetLastError()));
        }
    }
    if (sock->Bind(reinterpret_cast<sockaddr*>(&sa), len) == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        // The usual cause is a second instance, so this error gets a message that says so.
        if (err == EADDRINUSE) {
            strError = tinyformat::format(_("Unable to bind to %s on this computer. %s is probably already running."),
                                          addrBind.ToStringAddrPort(), "Veltrix");
        } else {
            strError = tinyformat::format(_("Unable to bind to %s on this computer (bind returned error %s)"),
                                          addrBind.ToStringAddrPort(), NetworkErrorString(err));
        }
        LogError("%s\n", strError.original);
        return false;
    }
    LogInfo("Bound to %s\n", addrBind.ToStringAddrPort());
    if (sock->Listen(SOMAXCONN) == SOCKET_ERROR) {
        strError = tinyformat::format(_("Listening for incoming connections failed (listen returned error %s)"),
                                      NetworkErrorString(WSAGetLastError()));
        LogError("%s\n", strError.original);
        return false;
    }
    // The permissions stay with the socket: AcceptConnection gives them to each peer that arrives
    // through it.
    m_listen_sockets.emplace_back(std::move(sock), permissions);
    return true;
}

bool CConnman::BindListenAddress(const CService& addr_, unsigned int flags, NetPermissionFlags permissions)
{
    const CService addr{ReinterpretIPv6AsCJDNS(addr_)};
    bilingual_str strError;
    if (!BindListenPort(addr, strError, permissions)) {
        // Binds that are allowed to fail, such as the one on the IPv6 any address, leave out the
        // flag and fail without a message box.
        if ((flags & BIND_REPORT_ERROR) && m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(strError, UIInterface::MSG_ERROR);
        }
        return false;
    }
    // An onion bind is a local endpoint for the Tor daemon and a noban bind is meant for chosen
    // peers, so neither is spread as our public address.
    if (addr.IsRoutable() && g_discover && !(flags & BIND_NO_ADVERTISE) &&
        !NetPermissions::HasFlag(permissions, NetPermissionFlags::NoBan)) {
        AddLocal(addr, LOCAL_SCORE_BIND);
    }
    return true;
}

bool CConnman::BindConfiguredAddresses(const Options& options)
{
    // The first bind that fails ends the function; sockets bound before it remain in
    // m_listen_sockets.
    for (const auto& addr : options.binds) {
        if (!BindListenAddress(addr, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    for (const auto& wb : options.white_binds) {
        if (!BindListenAddress(wb.m_service, BIND_REPORT_ERROR, wb.m_flags)) return false;
    }
    for (const auto& addr : options.onion_binds) {
        if (!BindListenAddress(addr, BIND_REPORT_ERROR | BIND_NO_ADVERTISE, NetPermissionFlags::None)) return false;
    }
    if (options.bind_on_any) {
        const uint16_t port = GetListenPort();
        struct in_addr inaddr_any{};
        inaddr_any.s_addr = htonl(INADDR_ANY);
        // May fail, for hosts without IPv6. The IPv4 bind that follows must succeed.
        BindListenAddress(CService{in6addr_any, port}, 0, NetPermissionFlags::None);
        if (!BindListenAddress(CService{inaddr_any, port}, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    return true;
}

std::vector<CService> CConnman::GetListenAddresses() const
{
    std::vector<CService> out;
    // Asks the sockets themselves, so a port that the system picked is reported with its real
    // number.
    for (const auto& ls : m_listen_sockets) out.push_back(GetBindAddress(*ls.sock));
    return out;
}

// Applies the options, binds the sockets, prepares sessions and semaphores and only then starts
// the threads, which use them without further checks. False means that binding failed or that the
// options contradict each other.
bool CConnman::Start(CScheduler& scheduler, const Options& connOptions)
{
    Init(connOptions);
    if (m_listen && !BindConfiguredAddresses(connOptions)) {
        if (m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(_("Failed to listen on any port. Use -listen=0 if you want this."),
                                                     UIInterface::MSG_ERROR);
        }
        return false;
    }
    Proxy i2p_sam;
    if (GetProxy(NET_I2P, i2p_sam) && connOptions.i2p_accept_incoming) {
        // The key file keeps our I2P address the same across restarts. Without this session,
        // outgoing I2P connections use transient ones.
        m_i2p_sam_session = std::make_unique<i2p::sam::Session>(DataDir() / "i2p_private_key", i2p_sam, m_interrupt_net);
    }
    std::vector<std::string> seed_nodes = connOptions.seed_nodes;
    // A random order keeps nodes with the same list from turning to the same seed first.
    // ThreadOpenConnections takes them from the back.
    if (!seed_nodes.empty()) std::shuffle(seed_nodes.begin(), seed_nodes.end(), FastRandomContext{});

    if (m_use_addrman_outgoing) {
        m_anchors = ReadAnchors(DataDir() / "anchors.dat");
        // StopNodes writes no more than two anchors, and a file with more entries is held to the
        // same number.
        if (m_anchors.size() > 2) m_anchors.resize(2);
        LogInfo("%i block-relay-only anchors will be tried for connections.\n", m_anchors.size());
    }
    if (m_client_interface) m_client_interface->InitMessage(_("Starting network threads…").Translate());
    // From here on StopNodes saves addresses and anchors. Stopping before this point must not
    // overwrite the files.
    m_addresses_initialized = true;

    if (!m_outbound_semaphore) {
        // One unit for each automatic outbound slot. The slot sum includes feelers and may exceed
        // a small configured total, hence the minimum.
        m_outbound_semaphore = std::make_unique<CSemaphore>(std::min(m_max_automatic_outbound, m_max_automatic_connections));
    }
    if (!m_addnode_semaphore) m_addnode_semaphore = std::make_unique<CSemaphore>(m_max_addnode);

    Assert(m_msgproc);
    // Interrupt leaves these flags set; clearing them before the threads start allows a stopped
    // manager to be started again.
    m_interrupt_net->reset();
    m_interrupt_msgproc = false;
    {
        LOCK(m_msgproc_mutex);
        m_msgproc_wake = false;
    }

    threadSocketHandler = std::thread(&util::TraceThread, "net", [this] { ThreadSocketHandler(); });
    if (m_dns_seed) {
        threadDNSAddressSeed = std::thread(&util::TraceThread, "dnsseed", [this] { ThreadDNSAddressSeed(); });
    } else {
        LogInfo("DNS seeding disabled\n");
    }
    threadOpenAddedConnections = std::thread(&util::TraceThread, "addcon", [this] { ThreadOpenAddedConnections(); });

    if (connOptions.use_addrman_outgoing && !connOptions.specified_outgoing.empty()) {
        if (m_client_interface) {
            m_client_interface->ThreadSafeMessageBox(
                _("Cannot provide specific connections and have addrman find outgoing connections at the same time."),
                UIInterface::MSG_ERROR);
        }
        return false;
    }
    if (connOptions.use_addrman_outgoing || !connOptions.specified_outgoing.empty()) {
        // The lambda owns both lists. ThreadOpenConnections receives a span into the captured
        // seeds, which therefore live as long as the thread.
        threadOpenConnections = std::thread(&util::TraceThread, "opencon",
                                            [this, connect = connOptions.specified_outgoing, seed_nodes = std::move(seed_nodes)] {
                                                ThreadOpenConnections(connect, seed_nodes);
                                            });
    }
    threadMessageHandler = std::thread(&util::TraceThread, "msghand", [this] { ThreadMessageHandler(); });
    if (m_i2p_sam_session) {
        threadI2PAcceptIncoming = std::thread(&util::TraceThread, "i2paccept", [this] { ThreadI2PAcceptIncoming(); });
    }
    if (m_private_broadcast) {
        threadPrivateBroadcast = std::thread(&util::TraceThread, "privbcast", [this] { ThreadPrivateBroadcast(); });
    }
    // Saving every 15 minutes besides the save at shutdown limits what a crash can lose.
    scheduler.scheduleEvery([this] { DumpAddresses(); }, std::chrono::minutes{15});
    if (m_netgroupman.AsmapInUse()) {
        ASMapHealthCheck();
        scheduler.scheduleEvery([this] { ASMapHealthCheck(); }, std::chrono::hours{24});
    }
    return true;
}

// Ends the waits in which the threads may be sleeping, but joins nothing. StopThreads does that
// afterwards.
void CConnman::Interrupt()
{
    {
        // Set under the mutex: otherwise the message thread could read the old value, miss the
        // notification and sleep until its timeout.
        LOCK(m_msgproc_mutex);
        m_interrupt_msgproc = true;
    }
    m_msgproc_cond.notify_all();
    (*m_interrupt_net)();
    WakeSocketHandler();
    // A SOCKS5 handshake can take long, and the thread doing it could not be joined before the
    // end.
    g_socks5_abort();
    if (m_outbound_semaphore) {
        // Enough units for whoever is blocked on the semaphore to get one; the thread then sees
        // the interrupt and leaves.
        for (int i = 0; i < m_max_automatic_outbound; i++) m_outbound_semaphore->release();
    }
    if (m_addnode_semaphore) {
        for (int i = 0; i < m_max_addnode; i++) m_addnode_semaphore->release();
    }
    m_private_broadcast_semaphore.release();
    // Raises the counter above 0, which ends the wait in ThreadPrivateBroadcast; that thread tests
    // the interrupt right after waking.
    AddPrivateBroadcastToOpen(1);
}

void CConnman::StopThreads()
{
    const std::pair<std::thread*, const char*> order[] = {
        {&threadPrivateBroadcast, "privbcast"}, {&threadI2PAcceptIncoming, "i2paccept"},
        {&threadMessageHandler, "msghand"},     {&threadOpenConnections, "opencon"},
        {&threadOpenAddedConnections, "addcon"}, {&threadDNSAddressSeed, "dnsseed"},
        {&threadSocketHandler, "net"}};
    for (auto& [t, name] : order) {
        // Threads that were never started, or were joined before, are not joinable and are passed
        // over, so calling this twice or after a failed Start works.
        if (t->joinable()) {
            t->join();
            LOCK(m_join_log_mutex);
            m_join_log.emplace_back(name);
        }
    }
}

void CConnman::StopNodes()
{
    // Set by Start after a successful bind and cleared here, so the files are written once per
    // run.
    if (m_addresses_initialized) {
        DumpAddresses();
        m_addresses_initialized = false;
        if (m_use_addrman_outgoing) {
            // Has to be read while m_nodes is still filled; after the swap below there would be no
            // anchors to save.
            std::vector<CAddress> anchors = CurrentBlockRelayOnlyAddresses();
            if (anchors.size() > 2) anchors.resize(2);
            DumpAnchors(DataDir() / "anchors.dat", anchors);
        }
    }
    std::vector<CNode*> nodes;
    {
        LOCK(m_nodes_mutex);
        // The list is emptied under the lock and the peers are closed and finalized outside it.
        nodes.swap(m_nodes);
    }
    for (CNode* pnode : nodes) {
        LogDebug(VeltrixLog::NET, "Stopping node, %s", pnode->DisconnectMsg(g_log_ips));
        pnode->CloseSocketDisconnect();
        DeleteNode(pnode);
    }
    // Reference counts are not consulted here, because the threads that held references have been
    // joined.
    for (CNode* pnode : m_nodes_disconnected) DeleteNode(pnode);
    m_nodes_disconnected.clear();
    {
        LOCK(m_reconnect_queue_mutex);
        // Queued reconnections hold grants, as the deleted peers did. They must be gone before the
        // semaphores to which those grants belong.
        m_reconnect_queue.clear();
    }
    m_listen_sockets.clear();
    m_outbound_semaphore.reset();
    m_addnode_semaphore.reset();
}

void CConnman::DeleteNode(CNode* pnode)
{
    Assert(pnode);
    // Message processing drops its state for the peer while the object still exists.
    m_msgproc->FinalizeNode(*pnode);
    delete pnode;
}

// ---- I2P accepting: its body comes with the SAM listener ----

void CConnman::ThreadI2PAcceptIncoming()
{
    using namespace std::chrono_literals;
    // The wait grows by one second per failure, from 1 second up to 5 minutes. A connection that
    // gets accepted sets it back.
    static constexpr auto ERR_WAIT_BEGIN{1s};
    static constexpr auto ERR_WAIT_CAP{5min};
    auto err_wait{ERR_WAIT_BEGIN};
    bool advertising{false};
    i2p::Connection conn;
    auto sleep_and_grow = [&] {
        m_interrupt_net->sleep_for(err_wait);
        if (err_wait < ERR_WAIT_CAP) err_wait += 1s;
    };
    while (!m_interrupt_net->interrupted()) {
        if (!m_i2p_sam_session->Listen(conn)) {
            // While listening fails nobody can reach our I2P address, so it is not advertised
            // until Listen works again.
            if (advertising && conn.local_address.IsValid()) {
                RemoveLocal(conn.local_address);
                advertising = false;
            }
            sleep_and_grow();
            continue;
        }
        if (!advertising) {
            // The manual score gets the address past AddLocal even when discovery is off.
            AddLocal(conn.local_address, LOCAL_SCORE_MANUAL);
            advertising = true;
        }
        if (!m_i2p_sam_session->Accept(conn)) {
            sleep_and_grow();
            continue;
        }
        CreateNodeFromAcceptedSocket(std::move(conn.socket), NetPermissionFlags::None, conn.local_address,
                                     conn.peer_address);
        err_wait = ERR_WAIT_BEGIN;
    }
}

// ---- Outbound connection policy ----

namespace {
constexpr std::chrono::minutes FEELER_INTERVAL{2};
constexpr std::chrono::minutes EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL{5};
constexpr std::chrono::minutes EXTRA_NETWORK_PEER_INTERVAL{5};
constexpr std::chrono::seconds FIXED_SEEDS_DELAY{60};
constexpr std::chrono::seconds SEED_NODE_HANDOUT_INTERVAL{10};
// Selection gives up after 100 tries. The tests for recently tried addresses and for unusual ports
// are dropped from try 30 and try 50 on, so that a small address table still yields something.
constexpr int MAX_SELECTION_TRIES{100};
constexpr int RECENT_TRY_TRIES{30};
constexpr int BAD_PORT_TRIES{50};
constexpr std::chrono::minutes RECENT_TRY_WINDOW{10};
constexpr size_t MAX_ADDED_NODES_AVOIDED{24};
constexpr ServiceFlags SEED_SERVICES{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
constexpr std::chrono::seconds DNSSEEDS_DELAY_FEW_PEERS{11};
constexpr std::chrono::minutes DNSSEEDS_DELAY_MANY_PEERS{5};
// From this many known addresses on, DNS seeds are asked only after the longer delay, as there is
// plenty to try first.
constexpr int DNSSEEDS_DELAY_PEER_THRESHOLD{1000};
constexpr std::chrono::seconds SEEDNODE_TIMEOUT{30};
constexpr int DNSSEEDS_TO_QUERY_AT_ONCE{3};
constexpr unsigned int MAX_DNS_SEED_ADDRESSES{32};
constexpr int MAX_PRIVATE_BROADCAST_BAD_SELECTIONS{100};

// The networks on which ThreadOpenConnections looks for peers or missing addresses.
constexpr std::array<Network, 5> OUTBOUND_NETWORKS{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};

std::unordered_set<Network> CopyReachableNets()
{
    std::unordered_set<Network> out;
    for (int n = 0; n < static_cast<int>(NET_MAX); ++n) {
        if (g_reachable_nets.Contains(static_cast<Network>(n))) out.insert(static_cast<Network>(n));
    }
    return out;
}

bool HasV2(ServiceFlags services) { return (services & NODE_P2P_V2) != 0; }
} // namespace

std::vector<CAddress> ConvertSeeds(std::span<const uint8_t> seeds)
{
    std::vector<CAddress> out;
    FastRandomContext rng;
    SpanReader s{seeds};
    // The seeds are stored back to back in the BIP155 address encoding; the loop reads until the
    // span is used up.
    const CNetAddr::SerParams v2{CNetAddr::Encoding::V2};
    while (!s.empty()) {
        CService endpoint;
        s >> v2(endpoint);
        // Between 7 and 14 days old, so that addresses learned from live peers look fresher than
        // the built-in ones.
        const auto age = std::chrono::seconds{604800} + std::chrono::seconds{rng.RandRange(604800)};
        CAddress addr{endpoint, SEED_SERVICES, NodeSecondsNow() - age};
        LogDebug(VeltrixLog::NET, "Added hardcoded seed: %s\n", addr.ToStringAddrPort());
        out.push_back(addr);
    }
    return out;
}

void CConnman::QueueAddrFetch(const std::string& str_dest)
{
    LOCK(m_addr_fetch_queue_mutex);
    m_addr_fetch_queue.push_back(str_dest);
}

void CConnman::OpenQueuedAddrFetch()
{
    std::string dest;
    {
        // The lock covers only the removal, because connecting below can take seconds.
        LOCK(m_addr_fetch_queue_mutex);
        if (m_addr_fetch_queue.empty()) return;
        dest = std::move(m_addr_fetch_queue.front());
        m_addr_fetch_queue.pop_front();
    }
    if (!m_outbound_semaphore) return;
    // Does not wait, since the caller's loop has other work. An entry for which there is no free
    // slot is not put back.
    SemaphoreGrant grant(*m_outbound_semaphore, /*try_only=*/true);
    if (!grant) return;
    OpenNetworkConnection(CAddress(), false, std::move(grant), dest.c_str(), ConnectionType::ADDR_FETCH,
                          HasV2(m_local_services));
}

// Retries connections whose v2 attempt was refused. Each entry brings along the grant of the
// failed connection, so no new slot is needed, and the queue is unlocked while connecting.
void CConnman::RunPendingReconnections()
{
    while (true) {
        std::list<ReconnectionEntry> todo;
        {
            LOCK(m_reconnect_queue_mutex);
            if (m_reconnect_queue.empty()) return;
            todo.splice(todo.end(), m_reconnect_queue, m_reconnect_queue.begin());
        }
        ReconnectionEntry& item = todo.front();
        // A destination text marks a connection made by name; with null, OpenNetworkConnection
        // goes by the address and makes its checks on it.
        OpenNetworkConnection(item.addr_connect, /*fCountFailure=*/false, std::move(item.grant),
                              item.destination.empty() ? nullptr : item.destination.c_str(), item.conn_type,
                              item.use_v2transport);
    }
}

// Networks that we could use but for which we know no address. AddFixedSeedsIfDue adds built-in
// addresses just for these.
std::unordered_set<Network> CConnman::ReachableNetworksWithoutAddresses() const
{
    std::unordered_set<Network> out;
    for (Network net : OUTBOUND_NETWORKS) {
        if (g_reachable_nets.Contains(net) && m_addrman.Size(net) == 0) out.insert(net);
    }
    return out;
}

bool CConnman::PickExtraNetwork(std::optional<Network>& network) const
{
    std::array<Network, 5> nets{OUTBOUND_NETWORKS};
    // A random order gives each unserved network the same chance; the first that fits is taken.
    std::shuffle(nets.begin(), nets.end(), FastRandomContext{});
    LOCK(m_nodes_mutex);
    for (Network net : nets) {
        // Reachable, without a counted connection so far, and with at least one address to try.
        if (g_reachable_nets.Contains(net) && m_network_conn_counts[net] == 0 && m_addrman.Size(net) != 0) {
            network = net;
            return true;
        }
    }
    return false;
}

bool CConnman::IsAddedNodeAddress(const CAddress& addr) const
{
    LOCK(m_added_nodes_mutex);
    // Past this many, the walk costs more than the overlap it avoids.
    if (m_added_nodes.empty() || m_added_nodes.size() >= MAX_ADDED_NODES_AVOIDED) return false;
    // Added nodes are stored as they were typed, with or without a port, so both forms of the
    // address are compared.
    const std::string addr_text{addr.ToStringAddr()};
    const std::string addr_port_text{addr.ToStringAddrPort()};
    return std::any_of(m_added_nodes.begin(), m_added_nodes.end(), [&](const AddedNodeEntry& e) {
        return e.m_added_node == addr_text || e.m_added_node == addr_port_text;
    });
}

// Counts what the selection policy needs in one pass under the peer-list lock. The groups belong
// to peers that stay, so feelers and address fetches are left out.
CConnman::OutboundCounts CConnman::CountOutbound() const
{
    OutboundCounts c;
    LOCK(m_nodes_mutex);
    for (const CNode* pnode : m_nodes) {
        if (pnode->IsFullOutboundConn()) ++c.full_relay;
        if (pnode->IsBlockOnlyConn()) ++c.block_relay;
        if (pnode->IsFullOutboundConn() || pnode->IsManualConn() || pnode->IsBlockOnlyConn()) {
            // Groups stand for ranges of the public internet. Addresses on these networks do not
            // reflect such ranges, so the peers are only counted.
            if (pnode->m_address.IsTor() || pnode->m_address.IsI2P() || pnode->m_address.IsCJDNS()) {
                ++c.privacy_net;
            } else {
                c.groups.insert(m_netgroupman.GetGroup(pnode->m_address));
            }
        }
    }
    return c;
}

// The order of the tests is the policy: saved anchors, missing full-relay peers, missing
// block-relay peers, and extras only when those slots are filled. Nothing returned means that this
// pass opens no connection.
std::optional<CConnman::OutboundChoice> CConnman::ChooseOutboundType(OutboundTimers& timers,
                                                                      const OutboundCounts& counts,
                                                                      std::chrono::microseconds now,
                                                                      FastRandomContext& rng)
{
    OutboundChoice c{ConnectionType::OUTBOUND_FULL_RELAY};
    // Anchors are the block-relay peers saved at the last shutdown, so a restart returns to peers
    // we already had.
    if (!m_anchors.empty() && counts.block_relay < m_max_outbound_block_relay) {
        c.conn_type = ConnectionType::BLOCK_RELAY;
        c.anchor = true;
    } else if (counts.full_relay < m_max_outbound_full_relay) {
        // a full-relay slot is free
    } else if (m_anchors.empty() && counts.block_relay < m_max_outbound_block_relay) {
        c.conn_type = ConnectionType::BLOCK_RELAY;
    } else if (m_try_another_outbound_peer) {
        // one extra full-relay peer, asked for by message processing
    } else if (timers.next_extra_block_relay < now && m_start_extra_block_relay_peers) {
        c.conn_type = ConnectionType::BLOCK_RELAY;
        // The next time is drawn at random around this mean, so the rhythm cannot be predicted
        // from outside.
        timers.next_extra_block_relay = now + rng.RandExpDuration(EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL);
    } else if (timers.next_feeler < now) {
        c.conn_type = ConnectionType::FEELER;
        c.feeler = true;
        // Only feelers that are actually chosen move the timer; a due feeler waits as long as the
        // branches above have work.
        timers.next_feeler = now + rng.RandExpDuration(FEELER_INTERVAL);
    } else if (m_max_outbound_full_relay == 8 && timers.next_extra_network < now && counts.full_relay == 8 &&
               PickExtraNetwork(c.network)) {
        // Applies only with all 8 full-relay slots in use. PickExtraNetwork is tested last because
        // it fills in c.network when it succeeds.
        timers.next_extra_network = now + rng.RandExpDuration(EXTRA_NETWORK_PEER_INTERVAL);
    } else {
        return std::nullopt;
    }
    return c;
}

// Draws addresses until one passes the tests for the chosen type. An invalid address in the result
// tells the caller to open nothing this time.
CConnman::OutboundSelection CConnman::SelectOutboundAddress(const OutboundChoice& choice, const OutboundCounts& counts,
                                                            const std::unordered_set<Network>& reachable,
                                                            NodeClock::time_point now)
{
    OutboundSelection sel;
    while (!m_interrupt_net->interrupted()) {
        // When the anchors run out, the loop goes on with the address manager and still looks for
        // a block-relay peer.
        if (choice.anchor && !m_anchors.empty()) {
            const CAddress addr{m_anchors.back()};
            // Removed before it is tested, so each anchor is tried at most once.
            m_anchors.pop_back();
            if (!addr.IsValid() || IsLocal(addr) || !g_reachable_nets.Contains(addr) ||
                !m_msgproc->HasAllDesirableServiceFlags(addr.nServices) ||
                counts.groups.count(m_netgroupman.GetGroup(addr))) {
                continue;
            }
            sel.addr = addr;
            LogDebug(VeltrixLog::NET, "Trying to make an anchor connection to %s\n", addr.ToStringAddrPort());
            break;
        }
        // Rejected anchors are not counted; from here on each draw is, including those rejected
        // below.
        if (++sel.tries > MAX_SELECTION_TRIES) break;

        CAddress addr;
        NodeSeconds last_try;
        if (choice.feeler) {
            // A tried-table collision is tested first: the feeler settles it.
            std::tie(addr, last_try) = m_addrman.SelectTriedCollision();
            if (!addr.IsValid()) {
                std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/true, reachable);
            } else if (IsConnectedToAddress(addr)) {
                // We are connected to the entry in question, so it evidently works. Marking it
                // good settles the collision, and the feeler is free to test a new address.
                m_addrman.Good(addr, std::chrono::time_point_cast<std::chrono::seconds>(now));
                std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/true, reachable);
            }
        } else {
            if (choice.network) {
                std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/false, {*choice.network});
            } else {
                std::tie(addr, last_try) = m_addrman.Select(/*new_only=*/false, reachable);
            }
            // No two lasting outbound peers should share a network group. Feelers are exempt
            // because they disconnect again.
            if (!counts.groups.empty() && counts.groups.count(m_netgroupman.GetGroup(addr))) continue;
        }
        // The table has nothing suitable to offer, or gave our own address. The pass ends, and the
        // thread comes back after its pause.
        if (!addr.IsValid() || IsLocal(addr)) break;
        const Network net{addr.GetNetwork()};
        if (!g_reachable_nets.Contains(net)) continue;
        // An address tried within the last 10 minutes is passed over in the first 29 tries and
        // allowed from the 30th.
        if (now - last_try < RECENT_TRY_WINDOW && sel.tries < RECENT_TRY_TRIES) continue;
        if (choice.feeler) {
            // A feeler only finds out whether a node is there, so the service flags may be weaker
            // than for a lasting peer; pruned nodes pass too.
            if ((addr.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED)) == 0) continue;
        } else if (!m_msgproc->HasAllDesirableServiceFlags(addr.nServices)) {
            continue;
        }
        // Ports on the bad-port list are avoided in the first 49 tries. Only IPv4 and IPv6 are
        // tested.
        if (sel.tries < BAD_PORT_TRIES && (addr.IsIPv4() || addr.IsIPv6()) && IsBadPort(addr.GetPort())) continue;
        if (IsAddedNodeAddress(addr)) {
            LogDebug(VeltrixLog::NET,
                     "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                     choice.network ? "network-specific " : "", ConnectionTypeAsString(choice.conn_type),
                     GetNetworkName(net), g_log_ips ? tinyformat::format(": %s", addr.ToStringAddrPort()) : "");
            continue;
        }
        sel.addr = addr;
        break;
    }
    return sel;
}

// Returns true once the seeds are in, after which the caller stops asking. False means that it is
// too early or that no reachable network lacks addresses.
bool CConnman::AddFixedSeedsIfDue(std::chrono::microseconds start, bool dnsseed, bool have_seed_nodes)
{
    const std::unordered_set<Network> empty_nets{ReachableNetworksWithoutAddresses()};
    if (empty_nets.empty()) return false;
    bool add{false};
    if (std::chrono::duration_cast<std::chrono::seconds>(NowMicros()) > start + FIXED_SEEDS_DELAY) {
        LogInfo("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n");
        add = true;
    } else if (!dnsseed && !have_seed_nodes) {
        // With no DNS seeds, seed nodes or added nodes there is no other source of addresses, so
        // the 60 seconds are not waited out.
        LOCK(m_added_nodes_mutex);
        if (m_added_nodes.empty()) {
            LogInfo("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and "
                    "neither -addnode nor -seednode are provided\n");
            add = true;
        }
    }
    if (!add) return false;
    std::vector<CAddress> seeds{ConvertSeeds(m_params.GetFixedSeedBytes())};
    // Networks that already have addresses keep them undiluted; only seeds for the empty ones are
    // added.
    seeds.erase(std::remove_if(seeds.begin(), seeds.end(),
                               [&](const CAddress& a) { return !empty_nets.count(a.GetNetwork()); }),
                seeds.end());
    CNetAddr local;
    // An internal name stands in for the peer that told us, so the address manager sees these
    // entries as coming from one source.
    local.SetInternal("fixedseeds");
    m_addrman.Add(seeds, local);
    LogInfo("Added %d fixed seeds from reachable networks.\n", seeds.size());
    return true;
}

void CConnman::ThreadOpenConnections(std::vector<std::string> connect, std::span<const std::string> seed_nodes)
{
    FastRandomContext rng;
    if (!connect.empty()) {
        // Only the given peers, over and over, waiting longer each round.
        const bool use_v2{HasV2(m_local_services)};
        for (int64_t pass = 0;; ++pass) {
            for (const std::string& dest : connect) {
                // A peer that is already connected under this name is refused there, so going
                // round the list does not create duplicates.
                OpenNetworkConnection(CAddress(), false, {}, dest.c_str(), ConnectionType::MANUAL, use_v2);
                // No extra wait in the first round, 1.5 seconds after each peer in the fourth, and
                // 5 seconds from the eleventh round on.
                for (int64_t i = 0; i < std::min<int64_t>(pass, 10); ++i) {
                    if (!m_interrupt_net->sleep_for(std::chrono::milliseconds{500})) return;
                }
            }
            if (!m_interrupt_net->sleep_for(std::chrono::milliseconds{500})) return;
            RunPendingReconnections();
        }
    }

    const std::chrono::microseconds start{NowMicros()};
    // The first due times are random as well, so no feeler or extra peer comes at a fixed moment
    // after the start.
    OutboundTimers timers{start + rng.RandExpDuration(FEELER_INTERVAL),
                          start + rng.RandExpDuration(EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL),
                          start + rng.RandExpDuration(EXTRA_NETWORK_PEER_INTERVAL)};
    const bool dnsseed{m_dns_seed};
    bool add_fixed_seeds{g_args.GetBoolArg("-fixedseeds", true)};
    if (!add_fixed_seeds) LogInfo("Fixed seeds are disabled\n");
    NodeClock::time_point seed_handout_time{NodeClock::now()};
    size_t seed_nodes_left{seed_nodes.size()};
    // Armed from the start only when no address is known. Later it is armed when there are fewer
    // than 2 full-relay peers and the last handout was over 10 seconds ago.
    bool handout_armed{m_addrman.Size() == 0 && !seed_nodes.empty()};

    while (!m_interrupt_net->interrupted()) {
        if (handout_armed && seed_nodes_left > 0) {
            const std::string& seed{seed_nodes[seed_nodes_left - 1]};
            QueueAddrFetch(seed);
            if (m_addrman.Size() == 0) {
                LogInfo("Empty addrman, adding seednode (%s) to addrfetch\n", seed);
            } else {
                LogInfo("Couldn't connect to peers from addrman after %d seconds. Adding seednode (%s) to addrfetch\n",
                        SEED_NODE_HANDOUT_INTERVAL.count(), seed);
            }
            // Each seed node is handed out once; at 0 the handouts end for good.
            --seed_nodes_left;
        }
        OpenQueuedAddrFetch();
        if (!m_interrupt_net->sleep_for(m_pauses.pass)) return;
        RunPendingReconnections();

        // Blocks while the outbound slots are taken, so the loop goes on only when a connection
        // could be made. Interrupt releases units to end this wait, hence the test that follows.
        SemaphoreGrant grant(*m_outbound_semaphore);
        if (m_interrupt_net->interrupted()) return;

        if (add_fixed_seeds && AddFixedSeedsIfDue(start, dnsseed, !seed_nodes.empty())) add_fixed_seeds = false;

        const OutboundCounts counts{CountOutbound()};
        const NodeClock::time_point now_clock{NodeClock::now()};
        if (seed_nodes_left > 0 && counts.full_relay < 2 && now_clock - seed_handout_time > SEED_NODE_HANDOUT_INTERVAL) {
            handout_armed = true;
            seed_handout_time = now_clock;
        } else {
            handout_armed = false;
        }

        const std::optional<OutboundChoice> choice{ChooseOutboundType(timers, counts, NowMicros(), rng)};
        // The grant gives its unit back at the end of the iteration, here and at the next
        // continue.
        if (!choice) continue;

        // Decides tried-table collisions whose test connection has had its chance, before another
        // candidate is drawn.
        m_addrman.ResolveCollisions();
        const OutboundSelection sel{SelectOutboundAddress(*choice, counts, CopyReachableNets(), NodeClock::now())};
        if (!sel.addr.IsValid()) continue;

        if (choice->feeler) {
            // Feelers start at random moments so that they cannot be timed.
            uint64_t delay_ns;
            // RandBits(30) goes up to 1,073,741,823. Values from 1,000,000,000 on are drawn again,
            // which leaves an even spread below one second.
            do {
                delay_ns = rng.RandBits(30);
            } while (delay_ns >= 1000000000);
            if (!m_interrupt_net->sleep_for(std::chrono::nanoseconds{delay_ns})) return;
            LogDebug(VeltrixLog::NET, "Making feeler connection to %s\n", sel.addr.ToStringAddrPort());
        }
        if (choice->network) {
            LogDebug(VeltrixLog::NET, "Making network specific connection to %s on %s.\n", sel.addr.ToStringAddrPort(),
                     GetNetworkName(*choice->network));
        }
        // Until we have a few peers in distinct groups a failure may be ours
        // (no network yet), not the address's.
        const bool count_failure{counts.privacy_net + static_cast<int>(counts.groups.size()) >=
                                 std::min(m_max_automatic_connections - 1, 2)};
        // Both ends must offer v2. If the address promises it wrongly, ShouldReconnectV1 leads to
        // a retry with v1.
        const bool use_v2{HasV2(sel.addr.nServices) && HasV2(m_local_services)};
        OpenNetworkConnection(sel.addr, count_failure, std::move(grant), nullptr, choice->conn_type, use_v2);
    }
}

// ---- DNS seeds and added nodes ----

void CConnman::ThreadDNSAddressSeed()
{
    FastRandomContext rng;
    int outbound_connection_count{0};
    // Given seed nodes get up to 30 seconds before DNS is asked; two working full-relay peers end
    // the wait early.
    if (g_args.IsArgSet("-seednode")) {
        const auto start{NodeClock::now()};
        LogInfo("-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                SEEDNODE_TIMEOUT.count());
        while (!m_interrupt_net->interrupted()) {
            if (!m_interrupt_net->sleep_for(std::chrono::milliseconds{500})) return;
            if (NodeClock::now() - start > SEEDNODE_TIMEOUT) {
                LogInfo("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            outbound_connection_count = CountFullOutboundConnected();
            if (outbound_connection_count >= 2) {
                LogInfo("P2P peers available. Finished fetching data from seed nodes.\n");
                break;
            }
        }
    }

    std::vector<std::string> seeds{m_params.GetDnsSeeds()};
    std::shuffle(seeds.begin(), seeds.end(), rng);
    int seeds_right_now{0};
    // With an empty table, or when forced, the seeds are all asked without a pause. Otherwise the
    // count stays 0, and the loop waits before each group of 3.
    if (g_args.GetBoolArg("-forcednsseed", false) || m_addrman.Size() == 0) {
        seeds_right_now = static_cast<int>(seeds.size());
    }
    if (outbound_connection_count >= 2 && seeds_right_now == 0) {
        LogInfo("Skipping DNS seeds. Enough peers have been found\n");
        return;
    }

    int found{0};
    // 5 minutes with 1000 or more known addresses, 11 seconds with fewer.
    const std::chrono::seconds seeds_wait_time{m_addrman.Size() >= DNSSEEDS_DELAY_PEER_THRESHOLD
                                                   ? std::chrono::seconds{DNSSEEDS_DELAY_MANY_PEERS}
                                                   : DNSSEEDS_DELAY_FEW_PEERS};
    for (const std::string& seed : seeds) {
        // The current group is used up, or none was granted yet: wait for peers first, then allow
        // the next group.
        if (seeds_right_now == 0) {
            if (m_addrman.Size() > 0) {
                LogInfo("Waiting %d seconds before querying DNS seeds.\n", seeds_wait_time.count());
                std::chrono::seconds to_wait{seeds_wait_time};
                while (to_wait.count() > 0) {
                    // Short steps, so that peers found meanwhile end the wait.
                    const std::chrono::seconds w{std::min(DNSSEEDS_DELAY_FEW_PEERS, to_wait)};
                    if (!m_interrupt_net->sleep_for(w)) return;
                    // A wait of 300 seconds is made of 27 steps of 11 seconds and one of 3.
                    to_wait -= w;
                    if (CountFullOutboundConnected() >= 2) {
                        LogInfo("%d addresses found from DNS seeds\n", found);
                        if (found > 0) {
                            LogInfo("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogInfo("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
            seeds_right_now = DNSSEEDS_TO_QUERY_AT_ONCE;
        }
        if (m_interrupt_net->interrupted()) return;
        // No DNS query goes out while networking is switched off; the thread looks once a second
        // whether it is back.
        if (!m_network_active) {
            LogInfo("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_interrupt_net->sleep_for(std::chrono::seconds{1})) return;
            } while (!m_network_active);
        }
        LogInfo("Loading addresses from DNS seed %s\n", seed);
        if (HaveNameProxy()) {
            // The proxy resolves the name; the seed then answers over P2P.
            QueueAddrFetch(seed);
        } else {
            const std::string host{tinyformat::format("x%x.%s", 9, seed)};
            CNetAddr resolve_source;
            // The queried name becomes the source of the addresses, so the address manager can
            // tell those of one seed from those of another.
            if (!resolve_source.SetInternal(host)) continue;
            const std::vector<CNetAddr> resolved{LookupHost(host, MAX_DNS_SEED_ADDRESSES, /*fAllowLookup=*/true)};
            if (resolved.empty()) {
                // A seed whose lookup gives nothing is tried as a peer and asked for addresses.
                QueueAddrFetch(seed);
            } else {
                std::vector<CAddress> addresses;
                addresses.reserve(resolved.size());
                const uint16_t port{m_params.GetDefaultP2PPort()};
                for (const CNetAddr& ip : resolved) {
                    // Between 3 and 7 days old: 259,200 seconds plus a random part below 345,600.
                    // The resolver does not tell when an address was last seen.
                    const auto age{std::chrono::seconds{259200} + std::chrono::seconds{rng.RandRange(345600)}};
                    addresses.emplace_back(CService{ip, port}, SEED_SERVICES, NodeSecondsNow() - age);
                    ++found;
                }
                m_addrman.Add(addresses, resolve_source);
            }
        }
        --seeds_right_now;
    }
    LogInfo("%d addresses found from DNS seeds\n", found);
}

void CConnman::ThreadOpenAddedConnections()
{
    while (true) {
        // Added nodes have their own semaphore and do not compete with automatic connections. With
        // its units in use, the thread waits here.
        SemaphoreGrant grant(*m_addnode_semaphore);
        const std::vector<AddedNodeStatus> todo{GetAddedNodeInfo(/*include_connected=*/false)};
        if (todo.empty()) {
            RunPendingReconnections();
            grant.Release();
            if (!m_interrupt_net->sleep_for(m_pauses.addcon_idle)) return;
            continue;
        }
        for (const AddedNodeStatus& info : todo) {
            if (!grant) break;
            // The grant moves into the new peer on success and stays with us on failure, which is
            // what the tests after the pause rely on.
            OpenNetworkConnection(CAddress(), false, std::move(grant), info.m_params.m_added_node.c_str(),
                                  ConnectionType::MANUAL, info.m_params.m_use_v2transport);
            if (!m_interrupt_net->sleep_for(m_pauses.pass)) return;
            // A unit the attempt did not take is used for the next entry.
            if (!grant) grant = SemaphoreGrant(*m_addnode_semaphore, /*try_only=*/true);
            if (!grant) break;
        }
        RunPendingReconnections();
        // Given back before the long sleep, as the unit would otherwise sit idle until the next
        // round.
        grant.Release();
        if (!m_interrupt_net->sleep_for(m_pauses.addcon_round)) return;
    }
}

// Refuses duplicates by text and, for numeric addresses, by value. The default port is filled in
// first, so an address with and without that port counts as the same node.
bool CConnman::AddNode(const AddedNodeEntry& add)
{
    const CService resolved{LookupNumeric(add.m_added_node, GetDefaultPort(add.m_added_node))};
    const bool resolved_valid{resolved.IsValid()};
    LOCK(m_added_nodes_mutex);
    for (const AddedNodeEntry& it : m_added_nodes) {
        if (add.m_added_node == it.m_added_node) return false;
        if (resolved_valid && resolved == LookupNumeric(it.m_added_node, GetDefaultPort(it.m_added_node))) return false;
    }
    m_added_nodes.push_back(add);
    return true;
}

bool CConnman::RemoveAddedNode(std::string_view node)
{
    LOCK(m_added_nodes_mutex);
    for (auto it = m_added_nodes.begin(); it != m_added_nodes.end(); ++it) {
        // Compares the text as it was added. Removing an entry does not close a connection that
        // exists.
        if (it->m_added_node == node) {
            m_added_nodes.erase(it);
            return true;
        }
    }
    return false;
}

// Matches the added nodes against the current peers. Entries and peers are copied out under their
// own locks, one after the other, so the locks are not nested.
std::vector<CConnman::AddedNodeStatus> CConnman::GetAddedNodeInfo(bool include_connected) const
{
    std::vector<AddedNodeEntry> entries;
    {
        LOCK(m_added_nodes_mutex);
        entries = m_added_nodes;
    }
    std::map<CService, bool> by_service;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        LOCK(m_nodes_mutex);
        for (const CNode* pnode : m_nodes) {
            if (pnode->m_address.IsValid()) by_service[pnode->m_address] = pnode->IsInboundConn();
            if (!pnode->m_connection_name.empty()) {
                by_name[pnode->m_connection_name] = {pnode->IsInboundConn(), static_cast<const CService&>(pnode->m_address)};
            }
        }
    }
    std::vector<AddedNodeStatus> out;
    for (const AddedNodeEntry& entry : entries) {
        const CService service{ReinterpretIPv6AsCJDNS(LookupNumeric(entry.m_added_node, GetDefaultPort(entry.m_added_node)))};
        AddedNodeStatus row{entry, CService{}, false, false};
        // Numeric entries are matched by address and port, which also finds a peer that connected
        // to us. Names are matched by the text with which the connection was opened.
        if (service.IsValid()) {
            if (auto it = by_service.find(service); it != by_service.end()) {
                row.connected = true;
                row.resolved_address = service;
                row.inbound = it->second;
            }
        } else if (auto it = by_name.find(entry.m_added_node); it != by_name.end()) {
            row.connected = true;
            row.resolved_address = it->second.second;
            row.inbound = it->second.first;
        }
        if (row.connected && !include_connected) continue;
        out.push_back(std::move(row));
    }
    return out;
}

// ---- Private broadcast connections ----

void CConnman::AddPrivateBroadcastToOpen(size_t n)
{
    // Raises the number of connections wanted and wakes ThreadPrivateBroadcast, which sleeps while
    // it is 0.
    m_private_broadcast_to_open.fetch_add(n);
    m_private_broadcast_to_open.notify_all();
}

size_t CConnman::SubtractPrivateBroadcastToOpen(size_t n)
{
    size_t cur{m_private_broadcast_to_open.load()};
    size_t next;
    do {
        // Stops at 0: taking 2 from 1 leaves 0 and does not wrap. A failed exchange loads the
        // current value into cur, so the difference is computed afresh.
        next = cur > n ? cur - n : 0;
    } while (!m_private_broadcast_to_open.compare_exchange_weak(cur, next));
    return next;
}

// Chooses at random among Tor, I2P and, through the Tor proxy, IPv4 and IPv6. In the last case
// proxy is set, and the connection must use it, or the peer would see our address.
std::optional<Network> CConnman::PickPrivateBroadcastNetwork(std::optional<Proxy>& proxy) const
{
    proxy.reset();
    std::vector<Network> candidates;
    std::optional<Proxy> clearnet_proxy;
    if (g_reachable_nets.Contains(NET_ONION)) {
        candidates.push_back(NET_ONION);
        // Clearnet peers are reached through Tor only once Tor is known to
        // work (a handshake with an onion peer got that far).
        Proxy onion_proxy;
        if (m_private_broadcast_onion_ok && GetProxy(NET_ONION, onion_proxy)) {
            clearnet_proxy = onion_proxy;
            if (g_reachable_nets.Contains(NET_IPV4)) candidates.push_back(NET_IPV4);
            if (g_reachable_nets.Contains(NET_IPV6)) candidates.push_back(NET_IPV6);
        }
    }
    if (g_reachable_nets.Contains(NET_I2P)) candidates.push_back(NET_I2P);
    // None of these networks can be reached; the caller warns, waits and asks again.
    if (candidates.empty()) return std::nullopt;
    FastRandomContext rng;
    const Network net{candidates[rng.RandRange(candidates.size())]};
    if (net == NET_IPV4 || net == NET_IPV6) proxy = clearnet_proxy;
    return net;
}

void CConnman::ThreadPrivateBroadcast()
{
    int bad_selections{0};
    while (!m_interrupt_net->interrupted()) {
        if (!m_network_active) {
            if (!m_interrupt_net->sleep_for(std::chrono::seconds{5})) return;
            continue;
        }
        // The slot is taken before waiting for work, so the number of open private connections
        // stays within the semaphore's limit.
        SemaphoreGrant grant(m_private_broadcast_semaphore);
        m_private_broadcast_to_open.wait(0);
        // Interrupt adds a semaphore unit and a made-up request, so both waits above may have
        // ended without real work.
        if (m_interrupt_net->interrupted()) return;

        std::optional<Proxy> proxy;
        const std::optional<Network> net{PickPrivateBroadcastNetwork(proxy)};
        if (!net) {
            LogWarning("Unable to open -privatebroadcast connections: neither Tor nor I2P is reachable");
            if (!m_interrupt_net->sleep_for(m_pauses.privbcast_retry)) return;
            continue;
        }
        const CAddress addr{m_addrman.Select(/*new_only=*/false, {*net}).first};
        if (!addr.IsValid() || IsLocal(addr)) {
            // The first 100 bad picks in a row are repeated at once; after that each one costs
            // half a second, so the loop does not spin on an unsuitable table.
            if (++bad_selections > MAX_PRIVATE_BROADCAST_BAD_SELECTIONS) {
                LogDebug(VeltrixLog::PRIVATEBROADCAST,
                         "Connections needed but addrman keeps returning bad addresses, will retry");
                if (!m_interrupt_net->sleep_for(std::chrono::milliseconds{500})) return;
            }
            continue;
        }
        std::string target{addr.ToStringAddrPort()};
        if (proxy) target += tinyformat::format(" through the proxy at %s", proxy->ToString());
        const bool use_v2{HasV2(addr.nServices) && HasV2(m_local_services)};
        if (OpenNetworkConnection(addr, /*fCountFailure=*/true, std::move(grant), nullptr,
                                  ConnectionType::PRIVATE_BROADCAST, use_v2, proxy)) {
            // Lowered only after a connection was opened, so a failed attempt is repeated with
            // another address.
            const size_t remaining{SubtractPrivateBroadcastToOpen(1)};
            LogDebug(VeltrixLog::PRIVATEBROADCAST, "Socket connected to %s; remaining connections to open: %d", target,
                     remaining);
        } else {
            const size_t remaining{PrivateBroadcastToOpen()};
            // The count may have fallen to 0 while we were connecting; then there is nothing left
            // to retry.
            if (remaining != 0) {
                LogDebug(VeltrixLog::PRIVATEBROADCAST,
                         "Failed to connect to %s, will retry to a different address; remaining connections to open: %d",
                         target, remaining);
                if (!m_interrupt_net->sleep_for(std::chrono::milliseconds{100})) return;
            } else {
                LogDebug(VeltrixLog::PRIVATEBROADCAST, "Failed to connect to %s, will not retry, no more connections needed",
                         target);
            }
        }
        bad_selections = 0;
    }
}

// ---- Sending ----

void CConnman::PushMessage(CNode* pnode, CSerializedNetMsg&& msg)
{
    // What the short exchange on a private broadcast connection needs. Other types could give the
    // peer a way to link the connection to our node.
    static const std::array<std::string, 5> PRIVATE_BROADCAST_TYPES{NetMsgType::VERSION, NetMsgType::VERACK,
                                                                    NetMsgType::PING, NetMsgType::INV, NetMsgType::TX};
    if (pnode->IsPrivateBroadcastConn() &&
        std::find(PRIVATE_BROADCAST_TYPES.begin(), PRIVATE_BROADCAST_TYPES.end(), msg.m_type) == PRIVATE_BROADCAST_TYPES.end()) {
        LogDebug(VeltrixLog::PRIVATEBROADCAST, "Omitting send of message '%s', peer=%d%s", msg.m_type, pnode->GetId(),
                 pnode->LogIP(g_log_ips));
        return;
    }
    // We send VERACK in answer to the peer's version message, so by now Tor has carried data in
    // both directions. PickPrivateBroadcastNetwork waits for this before it uses Tor for IPv4 and
    // IPv6.
    if (!pnode->IsInboundConn() && pnode->m_address.IsTor() && msg.m_type == NetMsgType::VERACK) {
        m_private_broadcast_onion_ok = true;
    }
    LogDebug(VeltrixLog::NET, "sending %s (%d bytes) peer=%d\n", msg.m_type, msg.m_data.size(), pnode->GetId());
    if (m_capture_messages) {
        // A capture failure must not cost the peer its message.
        try {
            g_capture_message(pnode->m_address, msg.m_type, msg.m_data, /*is_incoming=*/false);
        } catch (const std::exception& e) {
            LogWarning("Message capture failed for peer=%d: %s\n", pnode->GetId(), e.what());
        }
    }
    size_t nBytesSent{0};
    bool wake{false};
    {
        LOCK(pnode->m_send_lock);
        // Asking as if a message were queued shows whether the transport could take one now.
        // During a v2 handshake more is false, and the message can only be queued.
        const auto& [to_send, more, _msg_type] = pnode->m_transport->GetBytesToSend(/*have_next_message=*/true);
        const bool queue_was_empty{to_send.empty() && pnode->m_send_queue.empty()};
        // With nothing ahead of it, the message is written directly, without waiting for the
        // socket thread. Otherwise it queues up, which keeps the order.
        const bool send_now = queue_was_empty && more;
        // Added here and subtracted in SocketSendData when the transport takes the message, with
        // the same measure both times.
        pnode->m_send_memusage += msg.GetMemoryUsage();
        if (pnode->m_send_memusage + pnode->m_transport->GetSendMemoryUsage() > m_send_buffer_max_size) {
            // Pauses the processing of this peer's requests; the message itself is still queued
            // and not dropped.
            pnode->m_pause_send = true;
        }
        pnode->m_send_queue.push_back(std::move(msg));
        if (send_now) {
            bool data_left;
            std::tie(nBytesSent, data_left) = SocketSendData(*pnode);
            // What the socket did not take now waits for the socket handler,
            // whose current poll may not be watching this socket for writing.
            wake = data_left || !pnode->m_send_queue.empty();
        } else {
            // If bytes were already waiting, the socket thread watches this socket for writing and
            // needs no wake-up.
            wake = queue_was_empty;
        }
    }
    // Done after m_send_lock is released, as the totals have a mutex of their own.
    if (nBytesSent) RecordBytesSent(nBytesSent);
    if (wake) WakeSocketHandler();
}

// Moves queued messages through the transport into the socket until the queue is empty or the
// socket takes no more. The caller holds m_send_lock. Returns the bytes written and whether the
// transport still has some.
std::pair<size_t, bool> CConnman::SocketSendData(CNode& node) const
{
    auto it = node.m_send_queue.begin();
    size_t nSentSize{0};
    bool data_left{false};
    while (true) {
        if (it != node.m_send_queue.end()) {
            // Measured first, because the transport takes the payload out of the message when it
            // accepts it.
            const size_t memusage = it->GetMemoryUsage();
            // False means that the transport is still busy with earlier bytes; the message is
            // offered again in the next round.
            if (node.m_transport->SetMessageToSend(*it)) {
                node.m_send_memusage -= memusage;
                ++it;
            }
        }
        const auto& [data, more, msg_type] = node.m_transport->GetBytesToSend(it != node.m_send_queue.end());
        data_left = !data.empty();
        int nBytes{0};
        int err{0};
        if (!data.empty()) {
            LOCK(node.m_socket_lock);
            // Another thread may have closed the socket since the last round.
            if (!node.m_socket) break;
            // MSG_DONTWAIT returns at once when the socket is full, since locks are held here.
            // MSG_NOSIGNAL makes a broken connection an error code in place of a SIGPIPE.
            const ssize_t r = node.m_socket->Send(data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0) err = WSAGetLastError();
            nBytes = static_cast<int>(r);
        }
        if (nBytes > 0) {
            node.m_last_send_time = NowSeconds();
            node.m_bytes_sent += nBytes;
            // May free the buffer behind data; after this only the span's size is used.
            node.m_transport->MarkBytesSent(nBytes);
            if (!msg_type.empty()) node.mapSendBytesPerMsgType[msg_type] += nBytes;
            nSentSize += nBytes;
            // A short write means that the kernel's buffer is full, so another attempt now would
            // fail.
            if (static_cast<size_t>(nBytes) != data.size()) break;
        } else {
            // Also reached with nBytes at 0 when there was nothing left to send, the normal end of
            // the loop.
            if (nBytes < 0 && !IsTransientSockError(err)) {
                LogDebug(VeltrixLog::NET, "socket send error, %s: %s\n", node.DisconnectMsg(g_log_ips), NetworkErrorString(err));
                node.CloseSocketDisconnect();
            }
            break;
        }
    }
    // Compared again with what is left, which allows a paused peer to be processed once enough has
    // gone out.
    node.m_pause_send = node.m_send_memusage + node.m_transport->GetSendMemoryUsage() > m_send_buffer_max_size;
    if (it == node.m_send_queue.end()) Assume(node.m_send_memusage == 0);
    // it points to the first message that the transport has not taken, so the accepted ones go in
    // one step.
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {nSentSize, data_left};
}

// ---- Snapshots and the socket handler ----

CConnman::NodesSnapshot::NodesSnapshot(const CConnman& connman, bool shuffle)
{
    {
        LOCK(connman.m_nodes_mutex);
        m_nodes_copy = connman.m_nodes;
        // The reference is added while the list is locked, before DisconnectNodes could remove the
        // peer and delete it.
        for (CNode* node : m_nodes_copy) node->AddRef();
    }
    // The message thread asks for this, so that no peer is served first in every pass.
    if (shuffle) std::shuffle(m_nodes_copy.begin(), m_nodes_copy.end(), FastRandomContext{});
}

CConnman::NodesSnapshot::~NodesSnapshot()
{
    for (CNode* node : m_nodes_copy) node->Release();
}

void CConnman::ForEachNode(const NodeFn& func)
{
    // The lock is held while func runs, so a slow function keeps everyone who needs the peer list
    // waiting.
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (NodeFullyConnected(node)) func(node);
    }
}

bool CConnman::ForNode(NodeId id, std::function<bool(CNode* pnode)> func)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        // Ids are unique, so the search ends here even when the peer is not ready, and func is not
        // called for it.
        if (node->GetId() == id) return NodeFullyConnected(node) ? func(node) : false;
    }
    return false;
}

bool CConnman::NodeFullyConnected(const CNode* pnode)
{
    return pnode && pnode->m_fully_connected && !pnode->m_disconnect;
}

void CConnman::ThreadSocketHandler()
{
    while (!m_interrupt_net->interrupted()) {
        // Comes first, so that the wait set is built without the peers that are leaving. Deleting
        // peers is also left to this thread while it runs.
        DisconnectNodes();
        NotifyNumConnectionsChanged();
        SocketHandler();
    }
}

// One pass: wait for events, serve the connected peers, then accept new ones. The snapshot is
// released before accepting, so its references do not delay deletion longer than needed.
void CConnman::SocketHandler()
{
    Sock::EventsPerSock events_per_sock;
    {
        const NodesSnapshot snap{*this, /*shuffle=*/false};
        events_per_sock = BuildWaitSet(snap.Nodes());
        // WaitMany is called on one socket but waits for the whole set. When it fails or the set
        // is empty, the sleep keeps the loop from spinning.
        if (events_per_sock.empty() || !events_per_sock.begin()->first->WaitMany(SELECT_TIMEOUT, events_per_sock)) {
            m_interrupt_net->sleep_for(SELECT_TIMEOUT);
        } else if (m_wake_sock) {
            const auto it = events_per_sock.find(m_wake_sock);
            if (it != events_per_sock.end() && (it->second.occurred & Sock::RECV)) {
                // Reading sets the eventfd's counter back to 0, so several wake-ups count as one
                // and the next wait does not return at once.
                uint64_t count;
                // EAGAIN only when another pass already took the wake-up.
                [[maybe_unused]] const ssize_t r = read(m_wake_sock->Get(), &count, sizeof(count));
            }
        }
        // Runs after a timeout too, because the inactivity checks are made there for each peer.
        SocketHandlerConnected(snap.Nodes(), events_per_sock);
    }
    SocketHandlerListening(events_per_sock);
}

Sock::EventsPerSock CConnman::BuildWaitSet(std::span<CNode* const> nodes)
{
    Sock::EventsPerSock events_per_sock;
    if (m_wake_sock) events_per_sock.emplace(m_wake_sock, Sock::Events{Sock::RECV});
    for (const ListenSocket& ls : m_listen_sockets) events_per_sock.emplace(ls.sock, Sock::Events{Sock::RECV});
    for (CNode* pnode : nodes) {
        // A peer whose process queue is over its limit is not read. Its data stays in the kernel,
        // and TCP slows the sender down.
        const bool select_recv = !pnode->m_pause_receive;
        bool select_send;
        {
            LOCK(pnode->m_send_lock);
            const auto& [to_send, more, _msg_type] =
                pnode->m_transport->GetBytesToSend(!pnode->m_send_queue.empty());
            // True when bytes are ready or when the transport could accept a queued message. In an
            // unfinished v2 handshake with its bytes sent, neither holds.
            select_send = !to_send.empty() || more;
        }
        if (!select_recv && !select_send) continue;
        LOCK(pnode->m_socket_lock);
        if (pnode->m_socket) {
            const Sock::Event event = (select_send ? Sock::SEND : 0) | (select_recv ? Sock::RECV : 0);
            // The set shares ownership of the socket, so the descriptor stays open during the wait
            // even if another thread closes the peer.
            events_per_sock.emplace(pnode->m_socket, Sock::Events{event});
        }
    }
    return events_per_sock;
}

void CConnman::SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events_per_sock)
{
    const auto now = NowMicros();
    for (CNode* pnode : nodes) {
        if (m_interrupt_net->interrupted()) return;
        bool recvSet{false}, sendSet{false}, errorSet{false};
        {
            LOCK(pnode->m_socket_lock);
            if (!pnode->m_socket) continue;
            const auto it = events_per_sock.find(pnode->m_socket);
            // A socket that was not in the set has no events, but its peer still gets the
            // inactivity check at the end.
            if (it != events_per_sock.end()) {
                recvSet = it->second.occurred & Sock::RECV;
                sendSet = it->second.occurred & Sock::SEND;
                errorSet = it->second.occurred & Sock::ERR;
            }
        }
        if (sendSet) {
            const bool was_paused{pnode->m_pause_send};
            // Sending comes before reading, so that answers leave before more requests are taken
            // in.
            const auto [bytes_sent, data_left] = WITH_LOCK(pnode->m_send_lock, return SocketSendData(*pnode));
            // The message handler skips a peer whose send buffer is full; tell
            // it at once when there is room again.
            if (was_paused && !pnode->m_pause_send) WakeMessageHandler();
            if (bytes_sent) {
                RecordBytesSent(bytes_sent);
                // A slow reader is throttled by TCP itself: don't read while
                // its writes still make progress.
                if (data_left) recvSet = false;
            }
        }
        // An error event is handled by reading as well: recv then returns the error or the end of
        // the stream.
        if (recvSet || errorSet) {
            uint8_t pchBuf[RECV_CHUNK];
            ssize_t nBytes{0};
            int err{0};
            {
                LOCK(pnode->m_socket_lock);
                // Sending may have closed the socket a moment ago, or another thread has.
                if (!pnode->m_socket) continue;
                nBytes = pnode->m_socket->Recv(pchBuf, sizeof(pchBuf), MSG_DONTWAIT);
                if (nBytes < 0) err = WSAGetLastError();
            }
            if (nBytes > 0) {
                bool notify{false};
                if (!pnode->ReceiveMsgBytes({pchBuf, static_cast<size_t>(nBytes)}, notify)) {
                    LogDebug(VeltrixLog::NET, "receiving message bytes failed, %s\n", pnode->DisconnectMsg(g_log_ips));
                    pnode->CloseSocketDisconnect();
                }
                // Counted even when the bytes were malformed, since they were transferred all the
                // same.
                RecordBytesRecv(nBytes);
                if (notify) {
                    // Publishes the finished messages first and wakes the message thread after, so
                    // that it finds them in the queue.
                    pnode->MarkReceivedMsgsForProcessing();
                    WakeMessageHandler();
                }
            } else if (nBytes == 0) {
                // A read of 0 bytes is the peer's orderly close. The log line is left out when we
                // were already disconnecting.
                if (!pnode->m_disconnect) LogDebug(VeltrixLog::NET, "socket closed, %s\n", pnode->DisconnectMsg(g_log_ips));
                pnode->CloseSocketDisconnect();
            } else if (!IsTransientSockError(err)) {
                if (!pnode->m_disconnect) {
                    LogDebug(VeltrixLog::NET, "socket recv error, %s: %s\n", pnode->DisconnectMsg(g_log_ips),
                             NetworkErrorString(err));
                }
                pnode->CloseSocketDisconnect();
            }
        }
        // Made on every pass, with or without events. The flag takes effect in the next
        // DisconnectNodes.
        if (InactivityCheck(*pnode, now)) pnode->m_disconnect = true;
    }
}

void CConnman::SocketHandlerListening(const Sock::EventsPerSock& events_per_sock)
{
    for (const ListenSocket& ls : m_listen_sockets) {
        if (m_interrupt_net->interrupted()) return;
        const auto it = events_per_sock.find(ls.sock);
        if (it != events_per_sock.end() && (it->second.occurred & Sock::RECV)) AcceptConnection(ls);
    }
}

void CConnman::AcceptConnection(const ListenSocket& hListenSocket)
{
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    auto sock = hListenSocket.sock->Accept(reinterpret_cast<struct sockaddr*>(&sockaddr), &len);
    if (!sock) {
        const int err = WSAGetLastError();
        // A connection may vanish between the event and the accept; that is not worth a log line.
        if (err != EWOULDBLOCK && err != EAGAIN) LogInfo("socket error accept failed: %s\n", NetworkErrorString(err));
        return;
    }
    CService addr;
    if (!addr.SetSockAddr(reinterpret_cast<const struct sockaddr*>(&sockaddr), len)) {
        LogWarning("Unknown socket family\n");
    } else {
        addr = ReinterpretIPv6AsCJDNS(addr);
    }
    // Asks the accepted socket. For a bind on the any address this shows which of our addresses
    // the peer really used, and it is what identifies an onion bind.
    const CService addr_bind{ReinterpretIPv6AsCJDNS(GetBindAddress(*sock))};
    CreateNodeFromAcceptedSocket(std::move(sock), hListenSocket.m_permissions, addr_bind, addr);
}

// Adds the flags of each range that contains the address. Implicit marks permissions that were not
// spelled out and is replaced here by the default set.
void CConnman::ApplyWhitelistPermissions(NetPermissionFlags& flags, std::optional<CNetAddr> addr,
                                         const std::vector<NetWhitelistPermissions>& ranges) const
{
    if (addr) {
        for (const auto& subnet : ranges) {
            if (subnet.m_subnet.Match(*addr)) NetPermissions::AddFlag(flags, subnet.m_flags);
        }
    }
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Implicit)) {
        NetPermissions::ClearFlag(flags, NetPermissionFlags::Implicit);
        if (m_whitelist_forcerelay) NetPermissions::AddFlag(flags, NetPermissionFlags::ForceRelay);
        if (m_whitelist_relay) NetPermissions::AddFlag(flags, NetPermissionFlags::Relay);
        NetPermissions::AddFlag(flags, NetPermissionFlags::Mempool);
        NetPermissions::AddFlag(flags, NetPermissionFlags::NoBan);
    }
}

// The id goes in first, so each purpose has its own function of the secret seeds and results
// cannot be computed by peers.
CSipHasher CConnman::MakeKeyedHasher(uint64_t id) const
{
    return CSipHasher(m_seed0, m_seed1).Write(id);
}

// Eviction compares network groups through this value; with the seeds in it, no peer can foresee
// how its group ranks.
uint64_t CConnman::KeyedNetGroup(const CNetAddr& address) const
{
    const std::vector<unsigned char> group{m_netgroupman.GetGroup(address)};
    return MakeKeyedHasher(KEYED_HASH_NETGROUP).Write(group).Finalize();
}

// Key of the cache in GetAddresses: peers that arrive over the same kind of network at the same
// local address share an answer. For outbound connections the port is left out, as the system
// picks a new one each time.
uint64_t CConnman::NetworkKey(Network net_class, const CService& bind, bool with_port) const
{
    const std::vector<unsigned char> bytes{bind.GetAddrBytes()};
    return MakeKeyedHasher(KEYED_HASH_NETWORK_KEY)
        .Write(static_cast<uint64_t>(net_class))
        .Write(bytes)
        .Write(with_port ? uint64_t{bind.GetPort()} : uint64_t{0})
        .Finalize();
}

void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                            const CService& addr_bind, const CService& addr)
{
    int nInbound{0};
    const bool inbound_onion = std::find(m_onion_binds.begin(), m_onion_binds.end(), addr_bind) != m_onion_binds.end();
    // An onion peer shows the address of the local Tor daemon, so an address range would match all
    // onion peers alike. For them only the permissions of the bind count.
    ApplyWhitelistPermissions(permission_flags, inbound_onion ? std::optional<CNetAddr>{} : std::optional<CNetAddr>{addr},
                              m_whitelist_incoming);
    {
        LOCK(m_nodes_mutex);
        for (const CNode* pnode : m_nodes) {
            if (pnode->IsInboundConn()) nInbound++;
        }
    }
    // The refusals from here on come before eviction, so that no peer is dropped for a connection
    // we would not accept.
    if (!m_network_active) {
        LogDebug(VeltrixLog::NET, "connection from %s dropped: not accepting new connections\n", addr.ToStringAddrPort());
        return;
    }
    if (!sock->IsSelectable()) {
        LogInfo("connection from %s dropped: non-selectable socket\n", addr.ToStringAddrPort());
        return;
    }
    // Small messages leave at once and do not wait until earlier data has been acknowledged.
    const int on{1};
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
        LogDebug(VeltrixLog::NET, "connection from %s: unable to set TCP_NODELAY, continuing anyway\n", addr.ToStringAddrPort());
    }
    const bool noban = NetPermissions::HasFlag(permission_flags, NetPermissionFlags::NoBan);
    if (!noban && m_banman && m_banman->IsBanned(addr)) {
        LogDebug(VeltrixLog::NET, "connection from %s dropped (banned)\n", addr.ToStringAddrPort());
        return;
    }
    const bool discouraged = !noban && m_banman && m_banman->IsDiscouraged(addr);
    // Refused when it would take the last free slot: with 114 inbound slots, from 113 connected
    // peers on.
    if (discouraged && nInbound + 1 >= m_max_inbound) {
        LogDebug(VeltrixLog::NET, "connection from %s dropped (discouraged)\n", addr.ToStringAddrPort());
        return;
    }
    // Eviction only marks its choice, so the inbound count can exceed the limit until
    // DisconnectNodes has run.
    if (nInbound >= m_max_inbound && !AttemptToEvictConnection()) {
        LogDebug(VeltrixLog::NET, "failed to find an eviction candidate - connection dropped (full)\n");
        return;
    }
    const NodeId id = m_last_node_id.fetch_add(1);
    const uint64_t nonce = MakeKeyedHasher(KEYED_HASH_NONCE).Write(static_cast<uint64_t>(id)).Finalize();
    // For an inbound peer this merely allows v2; the transport still recognises a v1 peer by its
    // first bytes.
    const bool use_v2 = (m_local_services & NODE_P2P_V2) != 0;
    const uint64_t network_key = NetworkKey(inbound_onion ? NET_ONION : addr.GetNetClass(), addr_bind, /*with_port=*/true);
    CNodeOptions opts;
    opts.permissions = permission_flags;
    // A discouraged peer that was let in is a preferred candidate when a slot is needed later.
    opts.prefer_evict = discouraged;
    opts.receive_flood_size = m_receive_flood_size;
    opts.use_v2_transport = use_v2;
    CNode* pnode = new CNode(id, std::move(sock), CAddress{addr, NODE_NONE, NodeSeconds{std::chrono::seconds{100000000}}},
                             KeyedNetGroup(addr), nonce, addr_bind, "", ConnectionType::INBOUND, inbound_onion,
                             network_key, std::move(opts));
    // This reference stands for the place in m_nodes; DisconnectNodes gives it back when it takes
    // the peer off the list.
    pnode->AddRef();
    // Must come before the peer enters m_nodes, because the message thread may process it
    // immediately afterwards.
    m_msgproc->InitializeNode(*pnode, m_local_services);
    {
        LOCK(m_nodes_mutex);
        m_nodes.push_back(pnode);
    }
    LogDebug(VeltrixLog::NET, "connection from %s accepted\n", addr.ToStringAddrPort());
    RandAddEvent(static_cast<uint32_t>(id));
}

// Collects the facts about each live peer, lets SelectNodeToEvict decide and marks the result.
// False when it spares everyone; the new connection is then refused.
bool CConnman::AttemptToEvictConnection()
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        LOCK(m_nodes_mutex);
        for (const CNode* node : m_nodes) {
            // A peer that is already leaving frees its slot anyway, so choosing it would gain
            // nothing.
            if (node->m_disconnect) continue;
            candidates.push_back(NodeEvictionCandidate{
                .m_node_id = node->GetId(),
                .m_connected_time = node->m_connected_time,
                .m_min_ping = node->m_min_ping_time,
                .m_last_block = node->m_last_block_time,
                .m_last_tx = node->m_last_tx_time,
                .m_has_wanted_services = node->m_relevant_services,
                .m_tx_relay = node->m_relays_txs,
                .m_bloom_loaded = node->m_bloom_filter,
                .m_keyed_group = node->m_keyed_net_group,
                .m_evict_first = node->m_prefer_evict,
                .m_local_addr = node->m_address.IsLocal(),
                .m_net = node->ConnectedThroughNetwork(),
                .m_noban_permission = NetPermissions::HasFlag(node->m_permissions, NetPermissionFlags::NoBan),
                .m_type = node->m_conn_type,
            });
        }
    }
    // The peer list is unlocked while the choice is made, so the peer is looked up again by id. If
    // it is no longer there, the result is false.
    const std::optional<NodeId> to_evict = SelectNodeToEvict(std::move(candidates));
    if (!to_evict) return false;
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (pnode->GetId() == *to_evict) {
            LogDebug(VeltrixLog::NET, "selected %s connection for eviction, %s", ConnectionTypeAsString(pnode->m_conn_type),
                     pnode->DisconnectMsg(g_log_ips));
            pnode->m_disconnect = true;
            return true;
        }
    }
    return false;
}

bool CConnman::InactivityChecksDue(const CNode& node, std::chrono::microseconds now) const
{
    // A new connection is left alone for m_peer_connect_timeout; the checks start after that.
    return node.m_connected_time + m_peer_connect_timeout < now;
}

// True when the peer should go: nothing sent or nothing received in the first period, more than 20
// minutes of silence in one direction, or a handshake that is still unfinished.
bool CConnman::InactivityCheck(const CNode& node, std::chrono::microseconds now) const
{
    if (!InactivityChecksDue(node, now)) return false;
    const auto last_send = node.m_last_send_time.load();
    const auto last_recv = node.m_last_receive_time.load();
    // A time of 0 means that it never happened, so this has to be tested before the ages below,
    // which would look enormous.
    if (last_recv.count() == 0 || last_send.count() == 0) {
        LogDebug(VeltrixLog::NET, "socket no message in first %i seconds%s%s, %s\n", m_peer_connect_timeout.count(),
                 last_recv.count() == 0 ? ", never received from peer" : "",
                 last_send.count() == 0 ? ", never sent to peer" : "", node.DisconnectMsg(g_log_ips));
        return true;
    }
    if (now > last_send + TIMEOUT_INTERVAL) {
        LogDebug(VeltrixLog::NET, "socket sending timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_send).count(), node.DisconnectMsg(g_log_ips));
        return true;
    }
    if (now > last_recv + TIMEOUT_INTERVAL) {
        LogDebug(VeltrixLog::NET, "socket receive timeout: %is, %s\n",
                 std::chrono::duration_cast<std::chrono::seconds>(now - last_recv).count(), node.DisconnectMsg(g_log_ips));
        return true;
    }
    if (!node.m_fully_connected) {
        // Changes only the log text: either the v2 key exchange or the version exchange has not
        // finished.
        const bool detecting = WITH_LOCK(const_cast<Mutex&>(node.m_receive_lock), return node.m_transport->GetInfo().transport_type) ==
                               TransportProtocol::DETECTING;
        if (detecting) {
            LogDebug(VeltrixLog::NET, "V2 handshake timeout, %s\n", node.DisconnectMsg(g_log_ips));
        } else {
            LogDebug(VeltrixLog::NET, "version handshake timeout, %s\n", node.DisconnectMsg(g_log_ips));
        }
        return true;
    }
    return false;
}

// Takes marked peers off the list, closes them and deletes those that nobody references. Others
// wait in m_nodes_disconnected for a later pass.
void CConnman::DisconnectNodes()
{
    std::list<ReconnectionEntry> reconnections_to_add;
    {
        LOCK(m_nodes_mutex);
        const bool network_active{m_network_active};
        if (!network_active) {
            for (CNode* pnode : m_nodes) {
                if (!pnode->m_disconnect) {
                    LogDebug(VeltrixLog::NET, "Network not active, %s\n", pnode->DisconnectMsg(g_log_ips));
                    pnode->m_disconnect = true;
                }
            }
        }
        // Walks a copy, since the loop removes entries from m_nodes.
        const std::vector<CNode*> nodes_copy = m_nodes;
        for (CNode* pnode : nodes_copy) {
            if (!pnode->m_disconnect) continue;
            m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), pnode), m_nodes.end());
            if (network_active && pnode->m_transport->ShouldReconnectV1()) {
                // The grant moves into the queue entry, so the v1 retry keeps the slot and the
                // Release below has nothing to give back.
                reconnections_to_add.push_back({pnode->m_address, std::move(pnode->m_outbound_grant), pnode->m_destination,
                                                pnode->m_conn_type, /*use_v2transport=*/false});
                LogDebug(VeltrixLog::NET, "retrying with v1 transport protocol for peer=%d\n", pnode->GetId());
            }
            pnode->m_outbound_grant.Release();
            pnode->CloseSocketDisconnect();
            if (pnode->IsFullOutboundConn() || pnode->IsManualConn()) {
                // The counterpart of the increment in OpenNetworkConnection. Both conditions must
                // cover the same types, or the counts drift.
                --m_network_conn_counts[pnode->m_address.GetNetwork()];
            }
            pnode->Release();
            m_nodes_disconnected.push_back(pnode);
        }
    }
    for (auto it = m_nodes_disconnected.begin(); it != m_nodes_disconnected.end();) {
        CNode* pnode = *it;
        // Snapshots copy m_nodes, where this peer no longer is, so no new reference can come from
        // them and a count of 0 is final.
        if (pnode->GetRefCount() <= 0) {
            it = m_nodes_disconnected.erase(it);
            DeleteNode(pnode);
        } else {
            ++it;
        }
    }
    LOCK(m_reconnect_queue_mutex);
    // The grants travel with the entries; RunPendingReconnections uses them up from the connection
    // threads.
    m_reconnect_queue.splice(m_reconnect_queue.end(), reconnections_to_add);
}

void CConnman::NotifyNumConnectionsChanged()
{
    size_t nodes_size;
    {
        LOCK(m_nodes_mutex);
        nodes_size = m_nodes.size();
    }
    // The interface hears only about changes between two passes; a peer that came and one that
    // went cancel out.
    if (nodes_size != m_prev_node_count) {
        m_prev_node_count = nodes_size;
        if (m_client_interface) m_client_interface->NotifyNumConnectionsChanged(nodes_size);
    }
}

// ---- Message handler, queries and traffic ----

void CConnman::WakeSocketHandler() const
{
    if (!m_wake_sock) return;
    const uint64_t one{1};
    // EAGAIN only when the counter is full, and then a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t r = write(m_wake_sock->Get(), &one, sizeof(one));
}

void CConnman::WakeMessageHandler()
{
    {
        LOCK(m_msgproc_mutex);
        // The flag remembers the wake-up when it comes while the thread is busy, where a
        // notification alone would be lost.
        m_msgproc_wake = true;
    }
    m_msgproc_cond.notify_one();
}

void CConnman::ThreadMessageHandler()
{
    while (!m_interrupt_msgproc) {
        // Stays false unless some peer has more to process and can send; only then does the next
        // pass start without a wait.
        bool fMoreWork = false;
        {
            // Held for each pass, not the thread's life, so that several
            // connection managers in one process (tests) take turns.
            LOCK(NetEventsInterface::g_processing_mutex);
            const NodesSnapshot snap{*this, /*shuffle=*/true};
            for (CNode* pnode : snap.Nodes()) {
                // Marked peers stay in the snapshot until it is released, so they are passed over
                // here.
                if (pnode->m_disconnect) continue;
                const bool paused_receive{pnode->m_pause_receive};
                const bool more = m_msgproc->ProcessMessages(pnode, m_interrupt_msgproc);
                // Reading resumes now, not when the socket handler's poll times out.
                if (paused_receive && !pnode->m_pause_receive) WakeSocketHandler();
                // A peer with a full send buffer is no reason to go on at once: the socket thread
                // wakes us when there is room again.
                fMoreWork |= more && !pnode->m_pause_send;
                // Tested after each step, so a stop does not have to wait for the remaining peers.
                if (m_interrupt_msgproc) return;
                // Runs for each peer in the pass even when nothing was received, because pings and
                // announcements fall due by time.
                m_msgproc->SendMessages(pnode);
                if (m_interrupt_msgproc) return;
            }
        }
        UniqueLock lock(m_msgproc_mutex);
        if (!fMoreWork) {
            // The interrupt is a wake too, or every stop would sit out the timeout.
            m_msgproc_cond.wait_until(lock, std::chrono::steady_clock::now() + m_pauses.msghand_idle,
                                      [this] { return m_msgproc_wake || m_interrupt_msgproc; });
        }
        // Cleared with the mutex held and before the next pass, so a later wake-up is kept for the
        // wait that follows.
        m_msgproc_wake = false;
    }
}

size_t CConnman::GetNodeCount(ConnectionDirection flags) const
{
    LOCK(m_nodes_mutex);
    if (flags == ConnectionDirection::BOTH) return m_nodes.size();
    size_t n{0};
    for (const CNode* pnode : m_nodes) {
        const auto dir = pnode->IsInboundConn() ? ConnectionDirection::IN : ConnectionDirection::OUT;
        // IN and OUT are separate bits, so the cast makes the test work for either direction.
        if (static_cast<int>(flags) & static_cast<int>(dir)) n++;
    }
    return n;
}

void CConnman::GetNodeStats(std::vector<CNodeStats>& vstats) const
{
    vstats.clear();
    LOCK(m_nodes_mutex);
    vstats.reserve(m_nodes.size());
    for (CNode* pnode : m_nodes) {
        vstats.emplace_back();
        pnode->CopyStats(vstats.back());
        // Added here because the AS lookup needs m_netgroupman, which a peer does not know.
        vstats.back().m_mapped_as = GetMappedAS(pnode->m_address);
    }
}

bool CConnman::DisconnectNode(const std::string& strNode)
{
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        // The name is the text used for the connection, or address and port if there was none; it
        // must match exactly.
        if (pnode->m_connection_name == strNode) {
            LogDebug(VeltrixLog::NET, "disconnect by address%s match, %s",
                     g_log_ips ? tinyformat::format("=%s", strNode) : "", pnode->DisconnectMsg(g_log_ips));
            // Only marks the peer. The socket thread closes the connection and removes it from the
            // list.
            pnode->m_disconnect = true;
            return true;
        }
    }
    return false;
}

bool CConnman::DisconnectNode(const CSubNet& subnet)
{
    bool disconnected = false;
    LOCK(m_nodes_mutex);
    // Goes through the whole list, unlike the forms for a single peer, since several may be in the
    // subnet.
    for (CNode* pnode : m_nodes) {
        if (subnet.Match(pnode->m_address)) {
            LogDebug(VeltrixLog::NET, "disconnect by subnet%s match, %s",
                     g_log_ips ? tinyformat::format("=%s", subnet.ToString()) : "", pnode->DisconnectMsg(g_log_ips));
            pnode->m_disconnect = true;
            disconnected = true;
        }
    }
    return disconnected;
}

// A subnet made from one address holds just that host, so its connections on different ports are
// all dropped.
bool CConnman::DisconnectNode(const CNetAddr& addr) { return DisconnectNode(CSubNet(addr)); }

bool CConnman::DisconnectNode(NodeId id)
{
    LOCK(m_nodes_mutex);
    for (CNode* pnode : m_nodes) {
        if (id == pnode->GetId()) {
            LogDebug(VeltrixLog::NET, "disconnect by id, %s", pnode->DisconnectMsg(g_log_ips));
            pnode->m_disconnect = true;
            return true;
        }
    }
    return false;
}

// False when the nonce is one that we sent on an outbound connection still in its handshake: the
// peer on the other side is then this node itself.
bool CConnman::CheckIncomingNonce(uint64_t nonce)
{
    LOCK(m_nodes_mutex);
    for (const CNode* pnode : m_nodes) {
        if (!pnode->m_fully_connected && !pnode->IsInboundConn() && !pnode->IsPrivateBroadcastConn() &&
            pnode->m_local_host_nonce == nonce) {
            return false;
        }
    }
    return true;
}

// How far the working full-relay peers exceed their slots: 9 peers with 8 slots give 1. With slots
// free the result is 0, not negative.
int CConnman::GetExtraFullOutboundCount() const
{
    int n{0};
    {
        LOCK(m_nodes_mutex);
        for (const CNode* pnode : m_nodes) {
            if (pnode->m_fully_connected && !pnode->m_disconnect && pnode->IsFullOutboundConn()) ++n;
        }
    }
    return std::max(n - m_max_outbound_full_relay, 0);
}

// The same calculation for peers that only relay blocks, against their own limit.
int CConnman::GetExtraBlockRelayCount() const
{
    int n{0};
    {
        LOCK(m_nodes_mutex);
        for (const CNode* pnode : m_nodes) {
            if (pnode->m_fully_connected && !pnode->m_disconnect && pnode->IsBlockOnlyConn()) ++n;
        }
    }
    return std::max(n - m_max_outbound_block_relay, 0);
}

int CConnman::CountFullOutboundConnected() const
{
    int n{0};
    LOCK(m_nodes_mutex);
    for (const CNode* pnode : m_nodes) {
        // Counts peers that are marked for disconnection too, unlike the two functions above.
        if (pnode->m_fully_connected && pnode->IsFullOutboundConn()) ++n;
    }
    return n;
}

// Address and port must both match. IsConnectedToAddress ignores the port and so finds other
// connections to the same host.
bool CConnman::IsConnectedToService(const CService& addr) const
{
    LOCK(m_nodes_mutex);
    return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const CNode* n) { return static_cast<const CService&>(n->m_address) == addr; });
}

bool CConnman::IsConnectedToAddress(const CNetAddr& addr) const
{
    LOCK(m_nodes_mutex);
    return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const CNode* n) { return static_cast<const CNetAddr&>(n->m_address) == addr; });
}

bool CConnman::IsConnectedToHostName(const std::string& host) const
{
    LOCK(m_nodes_mutex);
    return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const CNode* n) { return n->m_connection_name == host; });
}

std::vector<CAddress> CConnman::CurrentBlockRelayOnlyAddresses() const
{
    std::vector<CAddress> ret;
    LOCK(m_nodes_mutex);
    for (const CNode* pnode : m_nodes) {
        // Counts a peer whatever the state of its handshake; StopNodes stores at most two of these
        // addresses as anchors.
        if (pnode->IsBlockOnlyConn()) ret.push_back(pnode->m_address);
    }
    return ret;
}

bool CConnman::HasMultipleOutboundOnNetwork(Network net) const
{
    // The counts change under the peer-list lock; read them under it too.
    LOCK(m_nodes_mutex);
    return m_network_conn_counts[net] > 1;
}

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    // While set, ChooseOutboundType allows a full-relay peer beyond the regular slots.
    m_try_another_outbound_peer = flag;
    LogDebug(VeltrixLog::NET, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

void CConnman::StartExtraBlockRelayPeers()
{
    LogDebug(VeltrixLog::NET, "enabling extra block-relay-only peers\n");
    // A one-way switch: once set, nothing in this class clears it, and the extra peers come at
    // random intervals.
    m_start_extra_block_relay_peers = true;
}

uint32_t CConnman::GetMappedAS(const CNetAddr& addr) const { return m_netgroupman.GetMappedAS(addr); }

// Needs no mutex here, unlike the sent bytes, whose total and cycle fields have to change
// together.
void CConnman::RecordBytesRecv(uint64_t bytes) { m_total_bytes_recv += bytes; }

void CConnman::RecordBytesSent(uint64_t bytes)
{
    LOCK(m_total_bytes_mutex);
    m_total_bytes_sent += bytes;
    const auto now = NowSeconds();
    // The first send after the period has passed opens a new cycle and counts as its first bytes.
    // No timer is involved, so an idle node keeps the old start time.
    if (m_cycle_start + MAX_UPLOAD_TIMEFRAME < now) {
        m_cycle_start = now;
        m_cycle_bytes_sent = bytes;
    } else {
        m_cycle_bytes_sent += bytes;
    }
}

uint64_t CConnman::GetTotalBytesRecv() const { return m_total_bytes_recv; }
uint64_t CConnman::GetTotalBytesSent() const { return WITH_LOCK(m_total_bytes_mutex, return m_total_bytes_sent); }
uint64_t CConnman::GetMaxOutboundTarget() const { return WITH_LOCK(m_total_bytes_mutex, return m_max_outbound_limit); }

std::chrono::seconds CConnman::GetMaxOutboundTimeLeftInCycle() const
{
    LOCK(m_total_bytes_mutex);
    if (m_max_outbound_limit == 0) return std::chrono::seconds{0};
    // Nothing was sent so far, so the cycle has not begun and the whole period is ahead.
    if (m_cycle_start.count() == 0) return MAX_UPLOAD_TIMEFRAME;
    const auto left = m_cycle_start + MAX_UPLOAD_TIMEFRAME - NowSeconds();
    // The period may be over without a new send having opened the next cycle; this gives 0 and not
    // a negative time.
    return left.count() > 0 ? left : std::chrono::seconds{0};
}

uint64_t CConnman::GetOutboundTargetBytesLeft() const
{
    LOCK(m_total_bytes_mutex);
    // 0 stands for no limit as well as for a limit that is used up; GetMaxOutboundTarget tells the
    // two apart.
    if (m_max_outbound_limit == 0) return 0;
    return m_cycle_bytes_sent >= m_max_outbound_limit ? 0 : m_max_outbound_limit - m_cycle_bytes_sent;
}

// Tells whether the upload limit forbids further sending. For historical blocks the limit counts
// as reached earlier, so that new blocks can still be served until the cycle ends.
bool CConnman::OutboundTargetReached(bool historicalBlockServingLimit) const
{
    std::chrono::seconds time_left;
    {
        LOCK(m_total_bytes_mutex);
        if (m_max_outbound_limit == 0) return false;
    }
    // Called with the mutex released, because the function locks it itself.
    time_left = GetMaxOutboundTimeLeftInCycle();
    LOCK(m_total_bytes_mutex);
    if (historicalBlockServingLimit) {
        // Holds back one largest block for each 10 minutes left: with 3,600 seconds to go that is
        // 6 times 4,000,000, or 24,000,000 bytes.
        const uint64_t buffer = static_cast<uint64_t>(time_left.count() / 600) * MAX_BLOCK_SERIALIZED_SIZE_BYTES;
        // The first test also keeps the subtraction from wrapping around when the reserve is
        // larger than the limit.
        if (buffer >= m_max_outbound_limit || m_cycle_bytes_sent >= m_max_outbound_limit - buffer) return true;
    } else if (m_cycle_bytes_sent >= m_max_outbound_limit) {
        return true;
    }
    return false;
}

// ---- Opening outbound connections ----

bool CConnman::OpenNetworkConnection(const CAddress& addrConnect, bool fCountFailure, SemaphoreGrant&& grant_outbound,
                                     const char* pszDest, ConnectionType conn_type, bool use_v2transport,
                                     const std::optional<Proxy>& proxy_override)
{
    Assert(conn_type != ConnectionType::INBOUND);
    if (m_interrupt_net->interrupted()) return false;
    if (!m_network_active) return false;
    // Without a name the peer was picked automatically, so bans and connections to the same host
    // rule it out. With a name the user decided; only the name is compared here, and ConnectNode
    // checks the resolved addresses.
    if (!pszDest) {
        const bool banned_or_discouraged = m_banman && (m_banman->IsDiscouraged(addrConnect) || m_banman->IsBanned(addrConnect));
        if (banned_or_discouraged || addrConnect.IsLocal() || IsConnectedToAddress(addrConnect)) return false;
    } else if (IsConnectedToHostName(pszDest)) {
        return false;
    }
    // Can block until a connection attempt times out, so no lock is held at this point.
    CNode* pnode = ConnectNode(addrConnect, pszDest, fCountFailure, conn_type, use_v2transport, proxy_override);
    if (!pnode) return false;
    // The unit moves only once the peer exists; otherwise it stays with the
    // caller's grant and goes back when that is destroyed.
    pnode->m_outbound_grant = std::move(grant_outbound);
    // As for inbound peers, this comes before the peer is listed, since the message thread may
    // pick it up right after.
    m_msgproc->InitializeNode(*pnode, m_local_services);
    {
        LOCK(m_nodes_mutex);
        m_nodes.push_back(pnode);
        // Only these two types enter the counts per network, which PickExtraNetwork and
        // HasMultipleOutboundOnNetwork read.
        if (conn_type == ConnectionType::OUTBOUND_FULL_RELAY || conn_type == ConnectionType::MANUAL) {
            ++m_network_conn_counts[pnode->m_address.GetNetwork()];
        }
    }
    // The handshake starts now: the message handler has our version to
    // send, and the socket handler's current wait does not watch this socket.
    WakeMessageHandler();
    WakeSocketHandler();
    return true;
}

// Resolves the target, connects and wraps the socket in a CNode that holds one reference. Null
// when nothing could be reached or a connection already exists. Listing the peer is up to the
// caller.
CNode* CConnman::ConnectNode(CAddress addrConnect, const char* pszDest, bool fCountFailure, ConnectionType conn_type,
                             bool use_v2transport, const std::optional<Proxy>& proxy_override)
{
    Assert(conn_type != ConnectionType::INBOUND);
    if (pszDest == nullptr) {
        if (addrConnect.IsLocal()) return nullptr;
        if (IsConnectedToService(addrConnect)) {
            LogInfo("Failed to open new connection to %s, already connected\n", addrConnect.ToStringAddrPort());
            return nullptr;
        }
    }
    LogDebug(VeltrixLog::NET, "trying %s connection (%s) to %s, lastseen=%.1fhrs\n", use_v2transport ? "v2" : "v1",
             ConnectionTypeAsString(conn_type), pszDest ? pszDest : addrConnect.ToStringAddrPort(),
             pszDest ? 0.0 : (double)(GetTime() - addrConnect.nTime.time_since_epoch().count()) / 3600.0);

    const uint16_t default_port{pszDest != nullptr ? GetDefaultPort(pszDest) : m_params.GetDefaultP2PPort()};
    std::vector<CAddress> connect_to{};
    if (pszDest) {
        // With a name proxy, names are the proxy's to resolve.
        std::vector<CService> resolved{Lookup(pszDest, default_port, g_allow_name_lookup && !HaveNameProxy(), 256)};
        if (!resolved.empty()) {
            // A name with several addresses is tried in random order until one of them answers.
            std::shuffle(resolved.begin(), resolved.end(), FastRandomContext{});
            for (const CService& r : resolved) {
                const CAddress a{ReinterpretIPv6AsCJDNS(r), NODE_NONE, NodeSeconds{std::chrono::seconds{100000000}}};
                if (!a.IsValid()) {
                    LogDebug(VeltrixLog::NET, "Resolver returned invalid address %s for %s\n", a.ToStringAddrPort(), pszDest);
                    return nullptr;
                }
                // One address that is already connected ends the attempt for the whole name, so a
                // host with several addresses does not get a second connection.
                if (IsConnectedToService(a)) {
                    LogInfo("Not opening a connection to %s, already connected to %s\n", pszDest, a.ToStringAddrPort());
                    return nullptr;
                }
                connect_to.push_back(a);
            }
        } else {
            // Nothing was resolved here, so addrConnect is used as it came. If it is invalid, the
            // loop below gives the name itself to the proxy.
            connect_to.push_back(addrConnect);
        }
    } else {
        connect_to.push_back(addrConnect);
    }

    std::unique_ptr<Sock> sock;
    CService addr_bind;
    std::unique_ptr<i2p::sam::Session> i2p_transient_session;
    for (auto& target : connect_to) {
        if (target.IsValid()) {
            Proxy proxy;
            bool use_proxy;
            // The caller's proxy takes precedence over the configured one. Private broadcast uses
            // this to reach IPv4 and IPv6 peers through Tor.
            if (proxy_override) {
                proxy = *proxy_override;
                use_proxy = true;
            } else {
                use_proxy = GetProxy(target.GetNetwork(), proxy);
            }
            bool proxy_connection_failed{false};
            if (target.IsI2P() && use_proxy) {
                i2p::Connection conn;
                bool connected{false};
                // The standing session would show our lasting I2P address. Private broadcast must
                // not reveal it and uses a transient session, as do other connections when no
                // standing session exists.
                if (m_i2p_sam_session && conn_type != ConnectionType::PRIVATE_BROADCAST) {
                    connected = m_i2p_sam_session->Connect(target, conn, proxy_connection_failed);
                } else {
                    {
                        LOCK(m_unused_i2p_sessions_mutex);
                        if (m_unused_i2p_sessions.empty()) {
                            // Made without a key file, so the local address differs from our
                            // lasting one.
                            i2p_transient_session = std::make_unique<i2p::sam::Session>(proxy, m_interrupt_net);
                        } else {
                            // Leaves a null pointer at the front of the queue, which pop then
                            // removes.
                            i2p_transient_session.swap(m_unused_i2p_sessions.front());
                            m_unused_i2p_sessions.pop();
                        }
                    }
                    connected = i2p_transient_session->Connect(target, conn, proxy_connection_failed);
                    if (!connected) {
                        LOCK(m_unused_i2p_sessions_mutex);
                        // The address of a failed attempt was not used for a connection, so the
                        // session can serve the next one; above the limit it is dropped.
                        if (m_unused_i2p_sessions.size() < MAX_UNUSED_I2P_SESSIONS) {
                            m_unused_i2p_sessions.emplace(std::move(i2p_transient_session));
                        }
                        i2p_transient_session.reset();
                    }
                }
                if (connected) {
                    sock = std::move(conn.socket);
                    // The socket only leads to the local I2P router, so our address in that
                    // network has to come from the session.
                    addr_bind = conn.local_address;
                }
            } else if (use_proxy) {
                LogDebug(VeltrixLog::PROXY, "Using proxy: %s to connect to %s\n", proxy.ToString(),
                         target.ToStringAddrPort());
                sock = ConnectThroughProxy(proxy, target.ToStringAddr(), target.GetPort(), proxy_connection_failed);
            } else {
                sock = ConnectDirectly(target, conn_type == ConnectionType::MANUAL);
            }
            // A broken proxy says nothing about the target.
            if (!proxy_connection_failed) m_addrman.Attempt(target, fCountFailure);
        } else if (pszDest) {
            Proxy name_proxy;
            // Without a name proxy the socket stays empty and the attempt ends without a result.
            if (GetNameProxy(name_proxy)) {
                std::string host;
                uint16_t port{default_port};
                // port keeps the default unless the text names another.
                SplitHostPort(std::string{pszDest}, port, host);
                bool proxy_connection_failed{false};
                sock = ConnectThroughProxy(name_proxy, host, port, proxy_connection_failed);
            }
        }
        if (sock) {
            // From here on the peer is known by the address that answered, which for a resolved
            // name differs from the caller's argument.
            addrConnect = target;
            break;
        }
    }
    if (!sock) return nullptr;

    NetPermissionFlags permission_flags = NetPermissionFlags::None;
    std::vector<NetWhitelistPermissions> empty;
    // Outgoing whitelist ranges apply to manual connections only. Automatic ones pass an empty
    // list and so gain no permissions from them.
    ApplyWhitelistPermissions(permission_flags, addrConnect,
                              conn_type == ConnectionType::MANUAL ? m_whitelist_outgoing : empty);
    const NodeId id = m_last_node_id.fetch_add(1);
    // Derived from the connection id and the secret seeds. If it comes back in an incoming version
    // message, CheckIncomingNonce knows that we have connected to ourselves.
    const uint64_t nonce = MakeKeyedHasher(KEYED_HASH_NONCE).Write(static_cast<uint64_t>(id)).Finalize();
    if (!addr_bind.IsValid()) addr_bind = GetBindAddress(*sock);
    // The local port of an outgoing connection is new each time; with it in the key, each
    // connection would get its own cached address answer.
    const uint64_t network_key = NetworkKey(addrConnect.GetNetClass(), addr_bind, /*with_port=*/false);
    CNodeOptions opts;
    opts.permissions = permission_flags;
    opts.receive_flood_size = m_receive_flood_size;
    opts.use_v2_transport = use_v2transport;
    // The transient session has to last as long as the connection, so the peer takes it over.
    opts.i2p_session = std::move(i2p_transient_session);
    CNode* pnode = new CNode(id, std::move(sock), addrConnect, KeyedNetGroup(addrConnect), nonce, addr_bind,
                             pszDest ? pszDest : "", conn_type, /*inbound_onion=*/false, network_key, std::move(opts));
    // The reference for the place in m_nodes, given here before the caller adds the peer to the
    // list.
    pnode->AddRef();
    RandAddEvent(static_cast<uint32_t>(id));
    return pnode;
}

// Opens one connection of a chosen type to a given address, within the limits for automatic ones.
// at_capacity separates a lack of slots from other failures.
bool CConnman::AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport,
                             bool* at_capacity)
{
    if (at_capacity) *at_capacity = false;
    std::optional<int> max_connections;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
    case ConnectionType::PRIVATE_BROADCAST:
        // Inbound connections cannot be opened, and the other two have their own semaphores and
        // threads.
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY: max_connections = m_max_outbound_full_relay; break;
    case ConnectionType::BLOCK_RELAY: max_connections = m_max_outbound_block_relay; break;
    case ConnectionType::ADDR_FETCH:
    // No count of their own for these two types: the number of semaphore units is their only
    // limit.
    case ConnectionType::FEELER: break;
    }
    if (!m_outbound_semaphore) return false;
    // Does not wait for a slot; the caller learns at once that there is none.
    SemaphoreGrant grant(*m_outbound_semaphore, /*try_only=*/true);
    if (!grant) {
        if (at_capacity) *at_capacity = true;
        return false;
    }
    if (max_connections) {
        int existing{0};
        {
            LOCK(m_nodes_mutex);
            for (const CNode* n : m_nodes) {
                if (n->m_conn_type == conn_type) ++existing;
            }
        }
        // A unit may be free for another type while this one has reached its number. The grant
        // gives the unit back on return.
        if (existing >= *max_connections) {
            if (at_capacity) *at_capacity = true;
            return false;
        }
    }
    return OpenNetworkConnection(CAddress(), false, std::move(grant), address.c_str(), conn_type, use_v2transport);
}

// ---- Address answers, dumps and the AS map check ----

std::vector<CAddress> CConnman::GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                             bool filtered) const
{
    std::vector<CAddress> addresses = m_addrman.GetAddr(max_addresses, max_pct, network, filtered);
    if (m_banman) {
        // Banned and discouraged addresses remain in the address manager; they are only left out
        // of this answer, which can be shorter than the maximum.
        addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                       [this](const CAddress& addr) {
                                           return m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr);
                                       }),
                        addresses.end());
    }
    return addresses;
}

// Answers a peer's address request from a cache shared by its network key. Asking again within 21
// to 27 hours brings the same list, so repeated requests do not uncover the rest of our addresses.
std::vector<CAddress> CConnman::GetAddresses(CNode& requestor, size_t max_addresses, size_t max_pct)
{
    const auto current_time = NowMicros();
    LOCK(m_addr_answer_mutex);
    // emplace leaves an existing entry alone, so one call both finds and creates.
    auto r = m_addr_answer_caches.emplace(requestor.m_network_key, CachedAddrResponse{});
    CachedAddrResponse& cache_entry = r.first->second;
    if (cache_entry.m_cache_entry_expiration < current_time) {
        // The limits count only when the list is made; until it expires, later callers get the
        // stored list whatever they ask for.
        cache_entry.m_addrs_response_cache = GetAddresses(max_addresses, max_pct, std::nullopt);
        FastRandomContext rng;
        // The random part is drawn in microseconds, so the caches of different keys do not expire
        // together and the moment of a renewal cannot be foreseen.
        cache_entry.m_cache_entry_expiration =
            current_time + ADDR_CACHE_BASE + std::chrono::microseconds{static_cast<int64_t>(rng.RandRange(
                                                 std::chrono::duration_cast<std::chrono::microseconds>(ADDR_CACHE_SPREAD).count()))};
    }
    return cache_entry.m_addrs_response_cache;
}

void CConnman::DumpAddresses()
{
    // The steady clock measures the duration, as the wall clock may be changed in between.
    const auto start{std::chrono::steady_clock::now()};
    DumpPeerAddresses(g_args, m_addrman);
    LogDebug(VeltrixLog::NET, "Flushed %d addresses to peers.dat  %dms\n", m_addrman.Size(),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void CConnman::ASMapHealthCheck()
{
    const std::vector<CAddress> v4 = m_addrman.GetAddr(0, 0, NET_IPV4, false);
    const std::vector<CAddress> v6 = m_addrman.GetAddr(0, 0, NET_IPV6, false);
    std::vector<CNetAddr> clearnet;
    clearnet.reserve(v4.size() + v6.size());
    // Keeps only the network address of each entry; port, services and time do not matter for an
    // AS lookup.
    clearnet.insert(clearnet.end(), v4.begin(), v4.end());
    clearnet.insert(clearnet.end(), v6.begin(), v6.end());
    m_netgroupman.ASMapHealthCheck(clearnet);
}
