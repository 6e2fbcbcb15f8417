// The peer-to-peer message types: the short ASCII names (at most 12
// characters, carried in the message header) of every message this node
// knows, and their list in a fixed order. The connection layer keeps one
// byte counter per listed type, plus "*other*" for every type not listed.
//
// Read-only after static initialisation; any thread may read it.
#ifndef VELTRIX_PROTOCOL_H
#define VELTRIX_PROTOCOL_H

#include <array>
#include <string>

namespace NetMsgType {
inline constexpr const char* VERSION{"version"};
inline constexpr const char* VERACK{"verack"};
inline constexpr const char* ADDR{"addr"};
inline constexpr const char* ADDRV2{"addrv2"};
inline constexpr const char* SENDADDRV2{"sendaddrv2"};
inline constexpr const char* INV{"inv"};
inline constexpr const char* GETDATA{"getdata"};
inline constexpr const char* MERKLEBLOCK{"merkleblock"};
inline constexpr const char* GETBLOCKS{"getblocks"};
inline constexpr const char* GETHEADERS{"getheaders"};
inline constexpr const char* TX{"tx"};
inline constexpr const char* HEADERS{"headers"};
inline constexpr const char* BLOCK{"block"};
inline constexpr const char* GETADDR{"getaddr"};
inline constexpr const char* MEMPOOL{"mempool"};
inline constexpr const char* PING{"ping"};
inline constexpr const char* PONG{"pong"};
inline constexpr const char* NOTFOUND{"notfound"};
inline constexpr const char* FILTERLOAD{"filterload"};
inline constexpr const char* FILTERADD{"filteradd"};
inline constexpr const char* FILTERCLEAR{"filterclear"};
inline constexpr const char* SENDHEADERS{"sendheaders"};
inline constexpr const char* FEEFILTER{"feefilter"};
inline constexpr const char* SENDCMPCT{"sendcmpct"};
inline constexpr const char* CMPCTBLOCK{"cmpctblock"};
inline constexpr const char* GETBLOCKTXN{"getblocktxn"};
inline constexpr const char* BLOCKTXN{"blocktxn"};
inline constexpr const char* GETCFILTERS{"getcfilters"};
inline constexpr const char* CFILTER{"cfilter"};
inline constexpr const char* GETCFHEADERS{"getcfheaders"};
inline constexpr const char* CFHEADERS{"cfheaders"};
inline constexpr const char* GETCFCHECKPT{"getcfcheckpt"};
inline constexpr const char* CFCHECKPT{"cfcheckpt"};
inline constexpr const char* WTXIDRELAY{"wtxidrelay"};
inline constexpr const char* SENDTXRCNCL{"sendtxrcncl"};
} // namespace NetMsgType

// Every known message type, in the order of the per-type byte counters.
inline const std::array<std::string, 35> ALL_NET_MESSAGE_TYPES{
    NetMsgType::VERSION,     NetMsgType::VERACK,       NetMsgType::ADDR,         NetMsgType::ADDRV2,
    NetMsgType::SENDADDRV2,  NetMsgType::INV,          NetMsgType::GETDATA,      NetMsgType::MERKLEBLOCK,
    NetMsgType::GETBLOCKS,   NetMsgType::GETHEADERS,   NetMsgType::TX,           NetMsgType::HEADERS,
    NetMsgType::BLOCK,       NetMsgType::GETADDR,      NetMsgType::MEMPOOL,      NetMsgType::PING,
    NetMsgType::PONG,        NetMsgType::NOTFOUND,     NetMsgType::FILTERLOAD,   NetMsgType::FILTERADD,
    NetMsgType::FILTERCLEAR, NetMsgType::SENDHEADERS,  NetMsgType::FEEFILTER,    NetMsgType::SENDCMPCT,
    NetMsgType::CMPCTBLOCK,  NetMsgType::GETBLOCKTXN,  NetMsgType::BLOCKTXN,     NetMsgType::GETCFILTERS,
    NetMsgType::CFILTER,     NetMsgType::GETCFHEADERS, NetMsgType::CFHEADERS,    NetMsgType::GETCFCHECKPT,
    NetMsgType::CFCHECKPT,   NetMsgType::WTXIDRELAY,   NetMsgType::SENDTXRCNCL,
};
// The same list under its other name.
inline const std::array<std::string, 35>& NET_MESSAGE_TYPES{ALL_NET_MESSAGE_TYPES};

#endif // VELTRIX_PROTOCOL_H
