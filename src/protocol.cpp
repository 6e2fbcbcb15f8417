/*
 * Builds and checks message headers, and turns inventory items and service bits into readable
 * names or typed transaction identifiers. Deserialization fills a header's type field without
 * checking it, so IsMessageTypeValid is a separate step on received headers. Inventory naming
 * throws on unknown kinds, which ToString catches, while ToGenTxid expects its caller to have
 * tested the kind first.
 */
#include <protocol.h>

#include <tinyformat.h>
#include <util/check.h>

#include <cstring>
#include <stdexcept>

// The checksum is left zero for the caller to fill in.
CMessageHeader::CMessageHeader(const MessageStartChars& pchMessageStartIn, const char* msg_type, unsigned int nMessageSizeIn)
    : pchMessageStart{pchMessageStartIn}
{
    const size_t len = std::strlen(msg_type);
    Assert(len <= MESSAGE_TYPE_SIZE);
    // No terminator is copied: the member's zero initialisation supplies the padding, and a
    // 12-character name fills the field with no NUL at all.
    std::memcpy(m_msg_type, msg_type, len);
    nMessageSize = nMessageSizeIn;
}

std::string CMessageHeader::GetMessageType() const
{
    // The bounded length matters because a full field has no NUL to stop at.
    return std::string(m_msg_type, m_msg_type + strnlen(m_msg_type, MESSAGE_TYPE_SIZE));
}

// "tx" followed by ten NULs passes, as does an all-NUL field; "tx", NUL, "a" fails.
bool CMessageHeader::IsMessageTypeValid() const
{
    // Printable ASCII up to the first NUL, only NULs after it.
    for (const char* p1 = m_msg_type; p1 < m_msg_type + MESSAGE_TYPE_SIZE; ++p1) {
        if (*p1 == 0) {
            for (; p1 < m_msg_type + MESSAGE_TYPE_SIZE; ++p1) {
                if (*p1 != 0) return false;
            }
        } else if (*p1 < ' ' || *p1 > 0x7E) {
            return false;
        }
    }
    return true;
}

CInv::CInv() : type{0}, hash{} {}

CInv::CInv(uint32_t typeIn, const uint256& hashIn) : type{typeIn}, hash{hashIn} {}

bool operator<(const CInv& a, const CInv& b) { return a.type < b.type || (a.type == b.type && a.hash < b.hash); }

std::string CInv::GetMessageType() const
{
    std::string cmd;
    if (type & MSG_WITNESS_FLAG) cmd.append("witness-");
    // Clears bits 30 and 31, so the witness variants share their base kind's case: 0x40000001
    // becomes 1 and reads "witness-tx".
    const uint32_t masked = type & MSG_TYPE_MASK;
    switch (masked) {
    case MSG_TX: return cmd.append(NetMsgType::TX);
    case MSG_WTX: return cmd.append("wtx");
    case MSG_BLOCK: return cmd.append(NetMsgType::BLOCK);
    case MSG_FILTERED_BLOCK: return cmd.append(NetMsgType::MERKLEBLOCK);
    case MSG_CMPCT_BLOCK: return cmd.append(NetMsgType::CMPCTBLOCK);
    default:
        throw std::out_of_range(tinyformat::format("CInv::GetMessageType(): type=%d unknown type", type));
    }
}

std::string CInv::ToString() const
{
    // An unknown kind still prints, as hex: type 6 gives "0x00000006" and the hash.
    try {
        return tinyformat::format("%s %s", GetMessageType(), hash.ToString());
    } catch (const std::out_of_range&) {
        return tinyformat::format("0x%08x %s", type, hash.ToString());
    }
}

std::vector<std::string> serviceFlagsToStr(uint64_t flags)
{
    std::vector<std::string> str_flags;
    for (int i = 0; i < 64; ++i) {
        // The 64-bit operand is required, since shifting a 32-bit one by 32 or more is undefined.
        const uint64_t bit = uint64_t{1} << i;
        if (!(flags & bit)) continue;
        // Flags 11 (bits 0, 1 and 3) give NETWORK, UNKNOWN[2^1], WITNESS.
        switch (bit) {
        case NODE_NETWORK: str_flags.emplace_back("NETWORK"); break;
        case NODE_BLOOM: str_flags.emplace_back("BLOOM"); break;
        case NODE_WITNESS: str_flags.emplace_back("WITNESS"); break;
        case NODE_COMPACT_FILTERS: str_flags.emplace_back("COMPACT_FILTERS"); break;
        case NODE_NETWORK_LIMITED: str_flags.emplace_back("NETWORK_LIMITED"); break;
        case NODE_P2P_V2: str_flags.emplace_back("P2P_V2"); break;
        default: str_flags.emplace_back(tinyformat::format("UNKNOWN[2^%u]", i)); break;
        }
    }
    return str_flags;
}

GenTxid ToGenTxid(const CInv& inv)
{
    Assert(inv.IsGenTxMsg());
    // Past the assertion only three kinds remain, so whatever is not MSG_WTX holds a txid; the
    // witness flag does not change which hash is carried.
    if (inv.IsMsgWtx()) return Wtxid::FromUint256(inv.hash);
    return Txid::FromUint256(inv.hash);
}
