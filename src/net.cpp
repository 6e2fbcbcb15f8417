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

template <typename V>
void ClearShrink(V& v) noexcept
{
    V{}.swap(v);
}

// Heap block of a string's characters; short strings live in the object.
size_t StringHeapUsage(const std::string& s) noexcept
{
    constexpr size_t inline_capacity{15};
    return s.capacity() > inline_capacity ? memusage::MallocUsage(s.capacity() + 1) : 0;
}

const std::string EMPTY_TYPE;

} // namespace

// ==== Local addresses ====

bool g_listen{true};
bool g_discover{true};

namespace {
Mutex g_local_address_table_mutex;
LocalAddressTable g_local_address_table;
} // namespace

bool AddLocal(const CService& addr_in, int score)
{
    const CService addr{ReinterpretIPv6AsCJDNS(addr_in)};
    if (!addr.IsRoutable()) return false;
    if (!g_discover && score < LOCAL_SCORE_MANUAL) return false;
    if (!g_reachable_nets.Contains(addr)) return false;
    LogInfo("AddLocal(%s,%i)\n", addr.ToStringAddrPort(), score);
    LOCK(g_local_address_table_mutex);
    const auto [it, is_new]{g_local_address_table.try_emplace(addr, LocalAddressInfo{score, addr.GetPort()})};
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

LocalAddressTable CopyLocalAddressTable()
{
    LOCK(g_local_address_table_mutex);
    return g_local_address_table;
}

CService GetBestLocalAddress(const LocalAddrPeer& peer)
{
    CService best{CNetAddr{in6addr_any}, GetListenPort()};
    if (!g_listen) return best;
    int best_reachability{-1};
    int best_score{-1};
    LOCK(g_local_address_table_mutex);
    for (const auto& [addr, info] : g_local_address_table) {
        if (addr.GetNetwork() != peer.connected_through &&
            (addr.IsTor() || addr.IsI2P() || peer.privacy_net)) {
            continue;
        }
        const int reachability{addr.GetReachabilityFrom(peer.address)};
        if (reachability > best_reachability || (reachability == best_reachability && info.score > best_score)) {
            best = CService{addr, info.port};
            best_reachability = reachability;
            best_score = info.score;
        }
    }
    return best;
}

std::optional<CService> GetLocalAddrForPeer(const LocalAddrPeer& peer)
{
    CService addr{GetBestLocalAddress(peer)};
    FastRandomContext rng;
    const CService& seen{peer.addr_local};
    if (g_discover && peer.address.IsRoutable() && seen.IsRoutable() && g_reachable_nets.Contains(seen)) {
        bool replace{true};
        if (addr.IsRoutable()) {
            int score{0};
            {
                LOCK(g_local_address_table_mutex);
                const auto it{g_local_address_table.find(addr)};
                if (it != g_local_address_table.end()) score = it->second.score;
            }
            replace = rng.RandBits(score > LOCAL_SCORE_MANUAL ? 3 : 1) == 0;
        }
        if (replace) {
            if (peer.inbound) {
                addr = seen;
            } else {
                addr.SetIP(seen);
            }
        }
    }
    if (!addr.IsRoutable()) return std::nullopt;
    LogDebug(VeltrixLog::NET, "Advertising address %s to peer=%d\n", addr.ToStringAddrPort(), peer.id);
    return addr;
}

void Discover()
{
    if (!g_discover) return;
    for (const CNetAddr& addr : GetLocalAddresses()) {
        if (AddLocal(CService{addr, GetListenPort()}, LOCAL_SCORE_INTERFACE)) {
            LogInfo("%s: %s\n", "Discover", addr.ToStringAddr());
        }
    }
}

uint16_t GetListenPort()
{
    for (const std::string& bind : g_args.GetArgs("-bind")) {
        if (const auto service{Lookup(bind, 0, /*fAllowLookup=*/false)}; service && service->GetPort() != 0) {
            return service->GetPort();
        }
    }
    for (const std::string& whitebind : g_args.GetArgs("-whitebind")) {
        NetWhitebindPermissions perms;
        bilingual_str error;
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
    return sizeof(*this) + memusage::MallocUsage(m_data.capacity()) + StringHeapUsage(m_type);
}

size_t CNetMessage::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + m_payload.GetMemoryUsage() + StringHeapUsage(m_type);
}

// ---------------------------------------------------------------- v1

V1Transport::V1Transport(NodeId node_id) noexcept
    : m_network_magic{Params().GetMessageStart()}, m_peer_id{node_id}
{
    LOCK(m_receive_mutex);
    ResetReceive();
}

void V1Transport::ResetReceive() noexcept
{
    m_payload = DataStream{};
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
    if (m_header.pchMessageStart != m_network_magic) {
        LogDebug(VeltrixLog::NET, "Header error: Wrong MessageStart %s received, peer=%d\n",
                 HexStr(m_header.pchMessageStart), m_peer_id);
        return -1;
    }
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
    const uint32_t remaining{m_header.nMessageSize - m_payload_bytes};
    const uint32_t n{static_cast<uint32_t>(std::min<size_t>(remaining, msg_bytes.size()))};
    if (m_payload.size() < size_t{m_payload_bytes} + n) {
        // A fresh buffer of exactly the target capacity, so the vector's own
        // growth cannot run further ahead; filled with memcpy rather than
        // the element-wise relocation of reserve.
        const size_t target{std::min<size_t>(m_header.nMessageSize, size_t{m_payload_bytes} + n + RECEIVE_ALLOC_AHEAD)};
        DataStream grown;
        grown.reserve(target);
        grown.resize(target);
        if (m_payload_bytes > 0) std::memcpy(grown.data(), m_payload.data(), m_payload_bytes);
        m_payload = std::move(grown);
    }
    m_payload_hasher.Write(msg_bytes.first(n));
    std::memcpy(m_payload.data() + m_payload_bytes, msg_bytes.data(), n);
    m_payload_bytes += n;
    return static_cast<int>(n);
}

const uint256& V1Transport::GetMessageHash() const
{
    Assert(CompleteInternal());
    if (m_payload_hash.IsNull()) m_payload_hasher.Finalize(m_payload_hash);
    return m_payload_hash;
}

CNetMessage V1Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject_message)
{
    LOCK(m_receive_mutex);
    Assert(CompleteInternal());
    reject_message = false;
    const uint256& hash = GetMessageHash();

    CNetMessage msg{std::move(m_payload)};
    msg.m_type = m_header.GetMessageType();
    msg.m_received_time = time;
    msg.m_payload_size = m_header.nMessageSize;
    msg.m_wire_size = m_header.nMessageSize + CMessageHeader::HEADER_SIZE;

    RandAddEvent(ReadLE32(hash.begin()));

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
    ResetReceive();
    return msg;
}

bool V1Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    LOCK(m_send_mutex);
    if (m_sending_header || m_send_offset < m_send_message.m_data.size()) return false;

    uint256 hash;
    CHash256{}.Write(msg.m_data).Finalize(hash);
    CMessageHeader hdr{m_network_magic, msg.m_type.c_str(), static_cast<unsigned int>(msg.m_data.size())};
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
    if (m_sending_header && m_send_offset == m_send_header.size()) {
        m_sending_header = false;
        m_send_offset = 0;
    } else if (!m_sending_header && m_send_offset == m_send_message.m_data.size()) {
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
    return m_header_buffer.GetMemoryUsage() - sizeof(DataStream) + m_payload.GetMemoryUsage() - sizeof(DataStream);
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
    std::map<std::string, uint8_t> map;
    for (size_t i = 1; i < V2_SHORT_IDS.size(); ++i) map.emplace(V2_SHORT_IDS[i], static_cast<uint8_t>(i));
    return map;
}()};

// The start of a v1 "version" header after the 4 magic bytes.
constexpr std::array<uint8_t, 12> V1_VERSION_TYPE{'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0, 0, 0, 0};

std::vector<uint8_t> RandomGarbage() noexcept
{
    FastRandomContext rng;
    std::vector<uint8_t> garbage(rng.RandBits(12));
    rng.FillBytes(garbage);
    return garbage;
}

CKey RandomKeyAndEntropy(std::array<std::byte, 32>& ent) noexcept
{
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
        if (first >= V2_SHORT_IDS.size()) return std::nullopt;
        return std::pair{V2_SHORT_IDS[first], size_t{1}};
    }
    constexpr size_t type_len{CMessageHeader::MESSAGE_TYPE_SIZE};
    if (contents.size() < 1 + type_len) return std::nullopt;
    std::string name;
    size_t i{1};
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

std::optional<uint8_t> V2ShortIdOf(const std::string& type)
{
    const auto it = V2_SHORT_ID_MAP.find(type);
    if (it == V2_SHORT_ID_MAP.end()) return std::nullopt;
    return it->second;
}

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
    MemoryCleanse(key_ent.second.data(), key_ent.second.size());
}

V2Transport::V2Transport(NodeId node_id, bool initiating, const CKey& key, std::span<const std::byte> ent32,
                         std::vector<uint8_t> garbage) noexcept
    : m_cipher{key, ent32}, m_initiator{initiating}, m_peer_id{node_id}, m_v1_fallback{node_id},
      m_receive_state{initiating ? ReceiveState::KEY : ReceiveState::DETECT},
      m_send_garbage{std::move(garbage)},
      m_send_state{initiating ? SendState::HANDSHAKE : SendState::UNDECIDED}
{
    Assert(m_send_garbage.size() <= MAX_GARBAGE_BYTES);
    if (initiating) {
        LOCK(m_send_mutex);
        StartSendingHandshake();
    }
}

void V2Transport::StartSendingHandshake() noexcept
{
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

void V2Transport::ProcessReceivedMaybeV1Bytes() noexcept
{
    const MessageStartChars& magic{Params().GetMessageStart()};
    std::array<uint8_t, V1_PREFIX_BYTES> v1_prefix;
    std::ranges::copy(magic, v1_prefix.begin());
    std::ranges::copy(V1_VERSION_TYPE, v1_prefix.begin() + magic.size());
    const size_t have{m_receive_buffer.size()};
    Assume(have <= V1_PREFIX_BYTES);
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
    if (!m_initiator && m_receive_buffer.size() >= V1_PREFIX_BYTES &&
        std::equal(V1_VERSION_TYPE.begin(), V1_VERSION_TYPE.end(), m_receive_buffer.begin() + 4)) {
        LogDebug(VeltrixLog::NET, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                 HexStr(std::span{m_receive_buffer}.first(4)));
        return false;
    }
    if (m_receive_buffer.size() == EllSwiftPubKey::size()) {
        LOCK(m_send_mutex);
        const EllSwiftPubKey their_key{std::as_bytes(std::span{m_receive_buffer})};
        m_cipher.Initialize(their_key, m_initiator);
        m_receive_state = ReceiveState::GARBAGE;
        m_receive_buffer.clear();
        Assume(m_send_state == SendState::HANDSHAKE);
        m_send_state = SendState::READY;
        const auto term = m_cipher.SendGarbageTerminator();
        const auto* t = UCharCast(term.data());
        m_send_buffer.insert(m_send_buffer.end(), t, t + term.size());
        const size_t at{m_send_buffer.size()};
        m_send_buffer.resize(at + BIP324Cipher::EXPANSION);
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
    if (have < term_len) return true;
    const auto term = m_cipher.ReceiveGarbageTerminator();
    if (std::memcmp(m_receive_buffer.data() + have - term_len, term.data(), term_len) == 0) {
        m_receive_aad.assign(m_receive_buffer.begin(), m_receive_buffer.end() - term_len);
        m_receive_buffer.clear();
        m_receive_state = ReceiveState::VERSION;
    } else if (have == MAX_GARBAGE_BYTES + term_len) {
        LogDebug(VeltrixLog::NET, "V2 transport error: missing garbage terminator, peer=%d\n", m_peer_id);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedPacketBytes() noexcept
{
    constexpr size_t len_len{BIP324Cipher::LENGTH_LEN};
    const size_t have{m_receive_buffer.size()};
    if (have == len_len) {
        m_receive_length = m_cipher.DecryptPacketLength(std::as_bytes(std::span{m_receive_buffer}));
        if (m_receive_length > MAX_CONTENTS_BYTES) {
            LogDebug(VeltrixLog::NET, "V2 transport error: packet too large (%u bytes), peer=%d\n",
                     m_receive_length, m_peer_id);
            return false;
        }
    } else if (have > len_len && have == m_receive_length + BIP324Cipher::EXPANSION) {
        m_receive_contents.clear();
        m_receive_contents.reserve(m_receive_length);
        m_receive_contents.resize(m_receive_length);
        bool ignore{false};
        if (!m_cipher.Decrypt(std::as_bytes(std::span{m_receive_buffer}.subspan(len_len)),
                              std::as_bytes(std::span{m_receive_aad}), ignore,
                              std::span{m_receive_contents.data(), m_receive_contents.size()})) {
            LogDebug(VeltrixLog::NET, "V2 transport error: packet decryption failure (%u bytes), peer=%d\n",
                     m_receive_length, m_peer_id);
            return false;
        }
        ClearShrink(m_receive_aad);
        RandAddEvent(ReadLE32(m_receive_buffer.data() + have - 4));
        if (!ignore) {
            m_receive_state = m_receive_state == ReceiveState::VERSION ? ReceiveState::APP : ReceiveState::APP_READY;
        }
        ClearShrink(m_receive_buffer);
        if (m_receive_state != ReceiveState::APP_READY) m_receive_contents = DataStream{};
    }
    return true;
}

size_t V2Transport::GetMaxBytesToProcess() const noexcept
{
    const size_t have{m_receive_buffer.size()};
    switch (m_receive_state) {
    case ReceiveState::DETECT: return V1_PREFIX_BYTES - have;
    case ReceiveState::KEY: return EllSwiftPubKey::size() - have;
    case ReceiveState::GARBAGE: return 1;
    case ReceiveState::VERSION:
    case ReceiveState::APP:
        if (have < BIP324Cipher::LENGTH_LEN) return BIP324Cipher::LENGTH_LEN - have;
        return m_receive_length + BIP324Cipher::EXPANSION - have;
    case ReceiveState::APP_READY:
    case ReceiveState::V1: return 0;
    }
    Assume(false);
    return 0;
}

bool V2Transport::ReceivedBytes(std::span<const uint8_t>& msg_bytes)
{
    LOCK(m_receive_mutex);
    if (m_receive_state == ReceiveState::V1) return m_v1_fallback.ReceivedBytes(msg_bytes);

    while (!msg_bytes.empty()) {
        const size_t max_read{GetMaxBytesToProcess()};
        const size_t nread{std::min(msg_bytes.size(), max_read)};
        if (m_receive_buffer.size() + nread > m_receive_buffer.capacity()) {
            switch (m_receive_state) {
            case ReceiveState::DETECT:
            case ReceiveState::KEY:
            case ReceiveState::GARBAGE:
                m_receive_buffer.reserve(MAX_GARBAGE_BYTES + BIP324Cipher::GARBAGE_TERMINATOR_LEN);
                break;
            case ReceiveState::VERSION:
            case ReceiveState::APP:
                m_receive_buffer.reserve(m_receive_buffer.size() +
                                         std::min(max_read, msg_bytes.size() + RECEIVE_ALLOC_AHEAD));
                break;
            case ReceiveState::APP_READY:
            case ReceiveState::V1:
                break;
            }
        }
        m_receive_buffer.insert(m_receive_buffer.end(), msg_bytes.begin(), msg_bytes.begin() + nread);
        msg_bytes = msg_bytes.subspan(nread);

        switch (m_receive_state) {
        case ReceiveState::DETECT:
            ProcessReceivedMaybeV1Bytes();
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
    Assume(m_receive_state == ReceiveState::APP_READY);

    const size_t contents_len{m_receive_contents.size()};
    const auto type = DecodeV2Type(std::span{UCharCast(m_receive_contents.data()), contents_len});
    CNetMessage msg{DataStream{}};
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
        reject_message = true;
    }
    m_receive_contents = DataStream{};
    m_receive_state = ReceiveState::APP;
    return msg;
}

bool V2Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::V1) return m_v1_fallback.SetMessageToSend(msg);
    if (m_send_state != SendState::READY || !m_send_buffer.empty()) return false;

    // The contents are laid out where their ciphertext goes and encrypted in
    // place: one buffer, no copy of the payload besides this one.
    constexpr size_t at{BIP324Cipher::LENGTH_LEN + BIP324Cipher::HEADER_LEN};
    const auto id = V2ShortIdOf(msg.m_type);
    const size_t type_len{id ? 1 : 1 + CMessageHeader::MESSAGE_TYPE_SIZE};
    const size_t contents_len{type_len + msg.m_data.size()};
    m_send_buffer.assign(contents_len + BIP324Cipher::EXPANSION, 0);
    uint8_t* contents{m_send_buffer.data() + at};
    if (id) {
        contents[0] = *id;
    } else {
        std::memcpy(contents + 1, msg.m_type.data(), std::min(msg.m_type.size(), CMessageHeader::MESSAGE_TYPE_SIZE));
    }
    if (!msg.m_data.empty()) std::memcpy(contents + type_len, msg.m_data.data(), msg.m_data.size());
    m_cipher.Encrypt(std::as_bytes(std::span{contents, contents_len}), {}, false,
                     std::as_writable_bytes(std::span{m_send_buffer}));
    m_send_type = msg.m_type;
    ClearShrink(msg.m_data);
    return true;
}

Transport::BytesToSend V2Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::V1) return m_v1_fallback.GetBytesToSend(have_next_message);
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
    if (m_send_offset >= CMessageHeader::HEADER_SIZE) m_sent_enough_for_v1 = true;
    if (m_send_offset == m_send_buffer.size()) {
        ClearShrink(m_send_buffer);
        m_send_offset = 0;
    }
}

size_t V2Transport::GetSendMemoryUsage() const noexcept
{
    LOCK(m_send_mutex);
    if (m_send_state == SendState::V1) return m_v1_fallback.GetSendMemoryUsage();
    return sizeof(m_send_buffer) + memusage::MallocUsage(m_send_buffer.capacity());
}

bool V2Transport::ShouldReconnectV1() const noexcept
{
    if (!m_initiator) return false;
    LOCK(m_receive_mutex);
    if (m_receive_state != ReceiveState::KEY || !m_receive_buffer.empty()) return false;
    LOCK(m_send_mutex);
    return m_sent_enough_for_v1;
}

TransportInfo V2Transport::GetInfo() const noexcept
{
    LOCK(m_receive_mutex);
    if (m_receive_state == ReceiveState::V1) return {.transport_type = TransportProtocol::V1, .session_id = {}};
    if (m_receive_state == ReceiveState::APP || m_receive_state == ReceiveState::APP_READY) {
        const auto id = m_cipher.SessionId();
        return {.transport_type = TransportProtocol::V2, .session_id = uint256{std::span{UCharCast(id.data()), id.size()}}};
    }
    return {.transport_type = TransportProtocol::DETECTING, .session_id = {}};
}

size_t V2Transport::GetReceiveMemoryUsage() const
{
    LOCK(m_receive_mutex);
    return memusage::MallocUsage(m_receive_buffer.capacity()) + memusage::MallocUsage(m_receive_aad.capacity()) +
           m_receive_contents.GetMemoryUsage() - sizeof(DataStream) + m_v1_fallback.GetReceiveMemoryUsage();
}
