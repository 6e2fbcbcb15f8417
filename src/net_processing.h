// PeerManager is the node's P2P message layer: it turns every message a peer
// sends into work on the chain state and decides, in each peer's send cycle,
// what that peer is sent (handshake, pings, header sync, block download).
//
// Every peer may lie, flood or stall: abusive content marks the peer
// (Misbehaving) and the next send cycle disconnects and discourages it; a
// protocol-level refusal only disconnects. Headers whose chain has too little
// work are pre-synchronised per peer and never stored until they prove it.
//
// Threads: the connection manager calls the NetEventsInterface operations
// ("msghand" for ProcessMessages and SendMessages, under its processing lock);
// validation callbacks arrive on the scheduler thread or the validating
// thread; the query and control operations are safe from any thread.
// Lock order: cs_main before the peer table lock.
#ifndef VELTRIX_NET_PROCESSING_H
#define VELTRIX_NET_PROCESSING_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <net.h>
#include <node/txorphanage.h>
#include <primitives/transaction.h>
#include <private_broadcast.h>
#include <protocol.h>
#include <util/expected.h>
#include <validationinterface.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AddrMan;
class BanMan;
class CBlockIndex;
class CScheduler;
class ChainstateManager;
class CTxMemPool;
class TimeOffsets;

// Most headers in one "headers" message.
inline constexpr unsigned int MAX_HEADERS_RESULTS{2000};
// Most blocks in flight from one peer.
inline constexpr int MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
// Blocks past the last common block that download may reach.
inline constexpr unsigned int BLOCK_DOWNLOAD_WINDOW{1024};
// Most hashes of a "getheaders"/"getblocks" locator.
inline constexpr unsigned int MAX_LOCATOR_SZ{101};
// Most entries of an "inv" or "getdata".
inline constexpr unsigned int MAX_INV_SZ{50000};
inline constexpr int PROTOCOL_VERSION{70016};
inline constexpr int MIN_PEER_PROTO_VERSION{31800};

struct CNodeStateStats {
    int nSyncHeight{-1};
    int nCommonHeight{-1};
    int m_starting_height{-1};
    std::chrono::microseconds m_ping_wait{0};
    std::vector<int> vHeightInFlight;
    bool m_relay_txs{false};
    uint32_t m_inv_to_send{0};
    uint64_t m_last_inv_seq{0};
    CAmount m_fee_filter_received{0};
    uint64_t m_addr_processed{0};
    uint64_t m_addr_rate_limited{0};
    bool m_addr_relay_enabled{false};
    ServiceFlags their_services{NODE_NONE};
    int64_t presync_height{-1};
    std::chrono::seconds time_offset{0};
};

struct PeerManagerInfo {
    std::chrono::seconds median_outbound_time_offset{0};
    bool ignores_incoming_txs{false};
};

class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    struct Options {
        bool ignore_incoming_txs{false};
        bool reconcile_txs{false};
        uint32_t max_extra_txs{100};
        bool capture_messages{false};
        bool deterministic_rng{false};
        uint32_t max_headers_result{MAX_HEADERS_RESULTS};
        // Pre-synchronisation parameters in place of the network's (tests).
        std::optional<HeadersSyncParams> headers_sync_params{};
        bool private_broadcast{false};
    };

    // The mempool may be null until the pool is part of the node; nothing
    // here reads it yet.
    static std::unique_ptr<PeerManager> make(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                             ChainstateManager& chainman, CTxMemPool* mempool,
                                             TimeOffsets* outbound_time_offsets, const Options& opts);
    virtual ~PeerManager() = default;

    // Asks the peer for one block; an error text when it cannot.
    virtual util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) = 0;
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
    // False when the id has no node state or no peer record.
    virtual bool GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const = 0;
    virtual PeerManagerInfo GetInfo() const = 0;
    // Every peer gets a ping in its next send cycle.
    virtual void SendPings() = 0;
    virtual void SetBestBlock(int height, std::chrono::seconds time) = 0;
    // Marks a peer as misbehaving (for tests); the peer must exist.
    virtual void UnitTestMisbehaving(NodeId peer_id) = 0;
    virtual ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const = 0;
    // The stalling timeout shared by all peers (for tests and statistics).
    virtual std::chrono::seconds GetBlockStallingTimeout() const = 0;
    // Fatal unless the shared counters agree with the per-peer records.
    virtual void CheckInvariants() const = 0;

    // Where the node's transaction broadcast hands its transactions; any
    // thread, without cs_main. Queues an announcement for every peer that
    // takes transactions and is past its handshake.
    virtual void RelayTransaction(const Txid& txid, const Wtxid& wtxid) = 0;
    // Queues the transaction for private broadcast; it does not enter the
    // mempool through this call.
    virtual void InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
    // Removes every queued private broadcast whose txid or wtxid is id and
    // cancels the connections they still needed; returns what it removed.
    virtual std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) = 0;
    virtual std::vector<PrivateBroadcastQueue::TxBroadcastInfo> GetPrivateBroadcastInfo() const = 0;

    // The periodic check (every 45 s): evicts surplus outbound peers, asks
    // for one extra outbound peer while our tip looks stale, and enables
    // extra block-relay-only peers once we are near the tip. Takes cs_main.
    virtual void CheckForStaleTipAndEvictPeers() {}
    // Sets when the peer last announced a new block (for tests); nothing
    // when the peer is unknown.
    virtual void UpdateLastBlockAnnounceTime(NodeId /*node*/, int64_t /*time_in_seconds*/) {}
    // The orphans the download manager holds, each with its announcers;
    // empty without a mempool.
    virtual std::vector<node::TxOrphanage::OrphanEntry> GetOrphanTransactions() { return {}; }
};

// Whether a block or header that failed validation with this result marks
// its sender as misbehaving.
bool BlockResultMarksPeer(BlockValidationResult result, bool peer_is_inbound, bool via_compact_block);

// The final alert sent to peers of version 70012 or older.
const std::vector<unsigned char>& FinalAlertPayload();

#endif // VELTRIX_NET_PROCESSING_H
