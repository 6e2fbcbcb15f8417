// A regtest node for the message-layer targets, made once per process: an
// in-memory chain state with a short chain, address book, an unstarted
// connection manager and the peer manager. Peers are CNode records without
// sockets; their messages go straight into the processing queue and what
// the node sends piles up unsent.
#ifndef VELTRIX_FUZZ_P2P_NODE_H
#define VELTRIX_FUZZ_P2P_NODE_H

#include <addrman.h>
#include <blockencodings.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <kernel/notifications_interface.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <node/connection_types.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/timeoffsets.h>
#include <pow.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "fuzz.h"
#include "temp_dir.h"

namespace fuzzp2p {

class QuietNotifications final : public kernel::Notifications
{
};

struct Node {
    fs::path dir;
    QuietNotifications notifications;
    util::SignalInterrupt interrupt;
    // Outlives the chain state, which points at it.
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<ChainstateManager> chainman;
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CConnman> connman;
    TimeOffsets time_offsets;
    std::unique_ptr<PeerManager> peerman;
    // Headers past the tip that inputs may offer: 20 blocks mined once.
    std::vector<CBlock> chain;
    NodeId next_id{0};
    // The unstarted connection manager has no send buffer, so the first
    // reply pauses a peer's processing; targets that need the messages after
    // it clear the pause before each pass.
    bool ignore_send_pause{false};

    Node()
    {
        SetMockTime(int64_t{Params().GetGenesisBlock().nTime} + 100'000);
        dir = FuzzTempDir("veltrix_fuzz_p2p");
        ChainstateManager::Options opts{
            .chainparams = Params(),
            .datadir = dir,
            .notifications = notifications,
        };
        node::BlockManager::Options bm_opts{
            .chainparams = Params(),
            .blocks_dir = dir / "blocks",
            .notifications = notifications,
            .block_tree_db_params = DBParams{.path = dir / "blocks" / "index", .cache_bytes = 1 << 20, .in_memory = true},
        };
        chainman = std::make_unique<ChainstateManager>(interrupt, std::move(opts), std::move(bm_opts));
        bilingual_str pool_error;
        mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, pool_error);
        {
            LOCK(cs_main);
            Chainstate& cs = chainman->InitializeChainstate(mempool.get());
            cs.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            cs.InitCoinsCache(1 << 22);
            Assert(cs.LoadGenesisBlock());
        }
        chainman->m_blockman.m_blockfiles_indexed = true;
        BlockValidationState state;
        Assert(chainman->ActiveChainstate().ActivateBestChain(state));
        MineChain(20);
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, Params());
        PeerManager::Options pm_opts;
        pm_opts.deterministic_rng = true;
        pm_opts.reconcile_txs = true;
        peerman = PeerManager::make(*connman, addrman, nullptr, *chainman, mempool.get(), &time_offsets, pm_opts);
    }

    // Blocks the node does not have: inputs may send their headers and
    // bodies. The first ten are connected so getheaders and getblocks walk
    // a real chain.
    void MineChain(int n)
    {
        const CBlock* prev{&Params().GetGenesisBlock()};
        for (int h = 1; h <= n; ++h) {
            CBlock b;
            b.nVersion = 4;
            b.hashPrevBlock = prev->GetHash();
            b.nTime = prev->nTime + 600;
            b.nBits = prev->nBits;
            CMutableTransaction cb;
            cb.vin.resize(1);
            cb.vin[0].scriptSig = CScript().PushInt64(h) << OP_0;
            cb.vout.emplace_back(0, CScript() << OP_1);
            b.vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
            b.hashMerkleRoot = BlockMerkleRoot(b);
            while (!CheckProofOfWork(b.GetHash(), b.nBits, Params().GetConsensus())) ++b.nNonce;
            chain.push_back(b);
            prev = &chain.back();
        }
        for (int h = 0; h < n / 2; ++h) {
            Assert(chainman->ProcessNewBlock(std::make_shared<const CBlock>(chain[h]), true, true, nullptr));
        }
    }

    std::unique_ptr<CNode> NewPeer(ConnectionType type, ServiceFlags offered = ServiceFlags(NODE_NETWORK | NODE_WITNESS))
    {
        CNodeOptions opts;
        auto node{std::make_unique<CNode>(next_id++, nullptr, CAddress{}, 0, 0, CService{}, "", type, false, 0, std::move(opts))};
        peerman->InitializeNode(*node, offered);
        return node;
    }

    // Queues one message and lets the node process and answer it.
    void Deliver(CNode& peer, const std::string& type, std::vector<uint8_t> payload)
    {
        CNetMessage msg{DataStream{std::as_bytes(std::span{payload})}};
        msg.m_type = type;
        msg.m_payload_size = payload.size();
        msg.m_wire_size = payload.size() + CMessageHeader::HEADER_SIZE;
        peer.m_received_messages.push_back(std::move(msg));
        peer.MarkReceivedMsgsForProcessing();
        std::atomic<bool> interrupt_msg{false};
        while (!peer.m_disconnect) {
            if (ignore_send_pause) peer.m_pause_send = false;
            if (!peerman->ProcessMessages(&peer, interrupt_msg)) break;
        }
        peerman->SendMessages(&peer);
    }

    void Handshake(CNode& peer, FuzzInput& in)
    {
        DataStream v;
        constexpr CNetAddr::SerParams v1{CNetAddr::Encoding::V1};
        v << int32_t{PROTOCOL_VERSION} << uint64_t{NODE_NETWORK | NODE_WITNESS} << GetTime() << uint64_t{0}
          << v1(CService{}) << uint64_t{0} << v1(CService{}) << in.Integral<uint64_t>() << std::string{"/fuzz/"}
          << int32_t{0} << in.Bool();
        const auto* p{reinterpret_cast<const uint8_t*>(v.data())};
        Deliver(peer, NetMsgType::VERSION, {p, p + v.size()});
        if (in.Bool()) Deliver(peer, NetMsgType::WTXIDRELAY, {});
        Deliver(peer, NetMsgType::VERACK, {});
    }

    void Finish(CNode& peer)
    {
        peerman->FinalizeNode(peer);
        peerman->CheckInvariants();
    }
};

inline Node& TheNode()
{
    static Node node;
    return node;
}

inline ConnectionType PickConnectionType(FuzzInput& in)
{
    static constexpr ConnectionType kinds[]{ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY,
                                            ConnectionType::BLOCK_RELAY, ConnectionType::MANUAL};
    return kinds[in.IntegralInRange<size_t>(0, 3)];
}

// The message types the message layer reads, and a few it must refuse.
inline const std::vector<std::string>& MessageTypes()
{
    static const std::vector<std::string> types{
        NetMsgType::VERSION, NetMsgType::VERACK, NetMsgType::PING, NetMsgType::PONG, NetMsgType::HEADERS,
        NetMsgType::GETHEADERS, NetMsgType::GETBLOCKS, NetMsgType::INV, NetMsgType::BLOCK, NetMsgType::SENDHEADERS,
        NetMsgType::SENDCMPCT, NetMsgType::WTXIDRELAY, NetMsgType::SENDADDRV2, NetMsgType::SENDTXRCNCL, "unknown",
        NetMsgType::CMPCTBLOCK, NetMsgType::GETBLOCKTXN, NetMsgType::BLOCKTXN, NetMsgType::ADDR, NetMsgType::ADDRV2,
        NetMsgType::GETADDR, NetMsgType::GETDATA,
    };
    return types;
}

// A payload: raw bytes, or (for the chain messages) parts of the node's
// chain so that inputs reach past the first decoding checks.
inline std::vector<uint8_t> Payload(Node& node, const std::string& type, FuzzInput& in)
{
    const bool structured{in.Bool()};
    if (!structured) return in.Bytes(in.IntegralInRange<size_t>(0, 4096));
    DataStream s;
    const size_t from{in.IntegralInRange<size_t>(0, node.chain.size() - 1)};
    const size_t n{in.IntegralInRange<size_t>(0, node.chain.size() - from)};
    if (type == NetMsgType::HEADERS) {
        WriteCompactSize(s, n);
        for (size_t i = from; i < from + n; ++i) s << CBlockHeader{node.chain[i]} << uint8_t{0};
    } else if (type == NetMsgType::BLOCK) {
        s << TX_SER_WITH_WITNESS(node.chain[from]);
    } else if (type == NetMsgType::GETHEADERS || type == NetMsgType::GETBLOCKS) {
        std::vector<uint256> have;
        for (size_t i = from; i < from + n; ++i) have.push_back(node.chain[i].GetHash());
        s << int32_t{PROTOCOL_VERSION} << have << (in.Bool() ? uint256{} : node.chain[from].GetHash());
    } else if (type == NetMsgType::INV || type == NetMsgType::GETDATA) {
        // Requests also ask for compact and witness forms.
        const uint32_t top{type == NetMsgType::GETDATA ? 4u : 3u};
        std::vector<CInv> invs;
        for (size_t i = from; i < from + n; ++i) {
            const uint32_t kind{in.IntegralInRange<uint32_t>(0, top) | (in.Bool() ? 0u : MSG_WITNESS_FLAG)};
            invs.emplace_back(type == NetMsgType::INV ? kind & ~MSG_WITNESS_FLAG : kind, node.chain[i].GetHash());
        }
        s << invs;
    } else if (type == NetMsgType::ADDR || type == NetMsgType::ADDRV2) {
        // Entries around the present; now and then past the 1000 limit.
        std::vector<CAddress> addrs(in.Bool() ? 1001 : in.IntegralInRange<size_t>(0, 12));
        for (CAddress& a : addrs) {
            in_addr ip{};
            ip.s_addr = in.Integral<uint32_t>();
            const int64_t time{GetTime() + in.IntegralInRange<int64_t>(-700, 700)};
            a = CAddress{CService{ip, in.Integral<uint16_t>()}, ServiceFlags(in.Integral<uint64_t>()),
                         NodeSeconds{std::chrono::seconds{in.Bool() ? 0 : time}}};
        }
        if (type == NetMsgType::ADDRV2) {
            s << CAddress::V2_NETWORK(addrs);
        } else {
            s << CAddress::V1_NETWORK(addrs);
        }
    } else if (type == NetMsgType::CMPCTBLOCK) {
        s << CBlockHeaderAndShortTxIDs{node.chain[from], in.Integral<uint64_t>()};
    } else if (type == NetMsgType::GETBLOCKTXN) {
        BlockTransactionsRequest req;
        req.m_block_hash = node.chain[from].GetHash();
        for (uint16_t i = 0; i < n && i < 8; ++i) req.m_indexes.push_back(i);
        s << req;
    } else if (type == NetMsgType::BLOCKTXN) {
        BlockTransactions txn;
        txn.m_block_hash = node.chain[from].GetHash();
        txn.m_txs = node.chain[from].vtx;
        s << txn;
    } else {
        return in.Bytes(in.IntegralInRange<size_t>(0, 64));
    }
    const auto* p{reinterpret_cast<const uint8_t*>(s.data())};
    std::vector<uint8_t> out{p, p + s.size()};
    // Flip one byte now and then.
    if (!out.empty() && in.Bool()) out[in.IntegralInRange<size_t>(0, out.size() - 1)] ^= in.Integral<uint8_t>() | 1;
    return out;
}

} // namespace fuzzp2p

// Each target includes this header once: the node is made before the first
// input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitSigningContext();
    SelectParams(ChainType::REGTEST);
    (void)fuzzp2p::TheNode();
    return 0;
}

#endif // VELTRIX_FUZZ_P2P_NODE_H
