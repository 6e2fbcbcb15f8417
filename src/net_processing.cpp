/*
 * Runs the node's side of the peer-to-peer protocol: it answers messages, tracks what each peer
 * has, and decides what to request, announce and relay. InitializeNode makes two records per
 * connection, a shared Peer and a CNodeState guarded by cs_main; FinalizeNode removes both and
 * settles the counters. In between, ProcessMessages handles one incoming message per call and
 * SendMessages does the connection's periodic work. Validation callbacks hand results back by
 * queueing hashes on peers or marking them for discouragement. Where cs_main and
 * m_tx_download_mutex are both needed, cs_main is taken first.
 */
#include <net_processing.h>

#include <addrman.h>
#include <arith_uint256.h>
#include <banman.h>
#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/bloom.h>
#include <consensus/validation.h>
#include <core_memusage.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <headerssync.h>
#include <index/blockfilterindex.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <node/connection_types.h>
#include <node/timeoffsets.h>
#include <node/txdownloadman.h>
#include <node/txreconciliation.h>
#include <policy/fees/fee_filter_rounder.h>
#include <pow.h>
#include <primitives/block.h>
#include <random.h>
#include <scheduler.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <vectorwriter.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <typeinfo>

using namespace std::chrono_literals;

namespace {

// Lowest common version at which MaybeAnnounceHeadersPreference sends "sendheaders".
constexpr int SENDHEADERS_VERSION{70012};
// From this common version on ProcessVerack sends "sendcmpct", always in low-bandwidth mode; high
// bandwidth is requested later by MaybeSetPeerAsAnnouncingHeaderAndIDs.
constexpr int SHORT_IDS_BLOCKS_VERSION{70014};
// From this common version on we send "wtxidrelay" and "sendaddrv2" before our "verack". A
// "wtxidrelay" from a peer with a lower common version is ignored, so that peer keeps announcing
// by txid.
constexpr int WTXID_RELAY_VERSION{70016};
// Compared with the version the peer claims, not with the common one: 70012 still gets the alert
// message, 70013 does not.
constexpr int NO_BLOOM_VERSION_ALERT{70012};
// The comparisons are strict. A common version of exactly 60000 means pings without a nonce and no
// "pong" in reply, and 60001 is the first with both.
constexpr int BIP0031_VERSION{60000};
// The one compact block version spoken here. A "sendcmpct" naming another version is ignored, so
// m_provides_cmpctblocks stays false for that peer and it is not asked for compact blocks.
constexpr uint64_t CMPCTBLOCKS_VERSION{2};
// Peers from this version on get compact blocks pushed before validation:
// they do not punish us for an invalid one.
constexpr int INVALID_CB_NO_BAN_VERSION{70015};
// Length limit of m_hb_compact_peers: with three entries present, adding a fourth peer first
// switches the oldest back to low bandwidth.
constexpr size_t MAX_HB_COMPACT_PEERS{3};
// How many downloads of one block may already be running when a further peer's compact block still
// starts its own. With three entries, a fourth peer's compact block is only tried against the
// mempool, unless the block was requested from that very peer.
constexpr size_t MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK{3};
// Depth below the tip down to which "getblocktxn" is answered with single transactions. At tip
// height 100 a request for height 90 is answered that way, while one for height 89 gets the whole
// block.
constexpr int MAX_BLOCKTXN_SERVE_DEPTH{10};
// Depth below the tip down to which a compact block request gets a compact block. At tip height
// 100, height 95 is sent compact and height 94 as a full block.
constexpr int MAX_CMPCTBLOCK_DEPTH{5};
// A longer user agent makes the string reader throw. ProcessMessages catches that, and because
// ProcessVersion has not yet set m_version, the handshake does not advance.
constexpr size_t MAX_SUBVERSION_LENGTH{256};
// Measured from the start of the previous ping, and applied only while none is outstanding.
constexpr auto PING_INTERVAL{2min};
// How long a ping with a nonce may stay unanswered before MaybeSendPing drops the connection.
constexpr auto TIMEOUT_INTERVAL{20min};
// Used in two places: MaybeRequestHeaders sends no second "getheaders" within this time unless an
// answer cleared the timestamp, and ConsiderEviction gives a lagging peer this long to answer its
// last request.
constexpr auto HEADERS_RESPONSE_TIME{2min};
// Together with the per-header part this gives the deadline of the initial headers sync. With a
// 600 second block spacing and a best header one year old, about 52560 headers are expected, so
// the limit is 15 minutes plus roughly 53 seconds.
constexpr auto HEADERS_DOWNLOAD_TIMEOUT_BASE{15min};
constexpr auto HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER{1ms};
// A best header younger than this counts as recent. Headers are then requested from each
// block-serving peer instead of a single one, and the headers-sync deadline is switched off.
constexpr auto CHAIN_SYNC_RECENT{24h};
// The first four full-relay outbound peers whose known chain has at least our tip's work become
// exempt from ConsiderEviction and from the extra-peer eviction. The mark stays until the peer
// disconnects.
constexpr int MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT{4};
// Both the starting value and the floor of m_block_stalling_timeout. Disconnecting a stalling peer
// doubles the value, 2, 4, 8 seconds and so on up to 64, and connected blocks bring it back down.
constexpr auto BLOCK_STALLING_TIMEOUT_DEFAULT{2s};
constexpr auto BLOCK_STALLING_TIMEOUT_MAX{64s};
// Base and per-peer share of the block download deadline, in units of the block spacing. With
// three peers downloading the factor is 1.0 + 0.5 * 2 = 2.0, so the oldest request may take two
// spacings.
constexpr double BLOCK_DOWNLOAD_TIMEOUT_BASE{1.0};
constexpr double BLOCK_DOWNLOAD_TIMEOUT_PER_PEER{0.5};
// Depth of recent blocks promised by a node offering only NODE_NETWORK_LIMITED. The serving depth
// and the point where "getblocks" stops on a pruning node are both derived from it.
constexpr int NODE_NETWORK_LIMITED_MIN_BLOCKS{288};
// Blocks this far or further below a limited peer's best known block are not requested from it. It
// is two less than the advertised 288, so a request near the edge has a margin if the peer's chain
// grows meanwhile.
constexpr int NODE_NETWORK_LIMITED_ALLOW_CONN_BLOCKS{286};
// Limits both ends of the announcement queue: UpdatedBlockTip queues at most this many hashes per
// tip change, and AnnounceQueuedBlocks falls back to a single inv when more than this have piled
// up.
constexpr unsigned int MAX_BLOCKS_TO_ANNOUNCE{8};
// Requests beyond this number are split over several "getdata" messages at the end of the send
// cycle.
constexpr unsigned int MAX_GETDATA_SZ{1000};
// A "notfound" with more entries is passed on as an empty list by ProcessNotFound.
constexpr unsigned int MAX_NOTFOUND_SZ{5016};
// Transaction relay: mean trickle intervals (inbound peers share one per
// network key, so that many connections learn nothing sooner), the
// announcements of one trickle, and the fee filter's schedule.
constexpr auto INBOUND_INVENTORY_BROADCAST_INTERVAL{5s};
constexpr auto OUTBOUND_INVENTORY_BROADCAST_INTERVAL{2s};
// Base size of one trickle. It grows by five for each full thousand queued entries and is capped
// at 1000: a queue of 10000 allows 70 + 5 * 10 = 120 announcements, and the cap is reached at
// 186000.
constexpr size_t INVENTORY_BROADCAST_TARGET{70};
constexpr size_t INVENTORY_BROADCAST_PER_THOUSAND{5};
constexpr size_t INVENTORY_BROADCAST_MAX{1000};
// Mean of the random wait between two fee filter messages. MAX_FEEFILTER_CHANGE_DELAY shortens a
// longer wait when the filter has moved by more than about a quarter down or a third up.
constexpr auto AVG_FEEFILTER_BROADCAST_INTERVAL{10min};
constexpr auto MAX_FEEFILTER_CHANGE_DELAY{5min};
constexpr int FEEFILTER_VERSION{70013};
// A failed transaction this large is not kept for compact-block reconstruction.
constexpr size_t MAX_EXTRA_TX_USAGE{100000};
// Block filter requests: most filters per "getcfilters", most hashes per
// "getcfheaders", and the height spacing of "cfcheckpt" headers.
constexpr uint32_t MAX_GETCFILTERS_SIZE{1000};
constexpr uint32_t MAX_GETCFHEADERS_SIZE{2000};
constexpr int CFCHECKPT_INTERVAL{1000};
// A "getblocks" answer of this length stops there, and the last hash is kept as the continuation
// block. Serving that block later sends an inv of our tip, which makes the peer ask for the next
// batch.
constexpr int MAX_GETBLOCKS_RESULTS{500};
// With the upload target reached, blocks older than this are not served.
constexpr int64_t HISTORICAL_BLOCK_AGE{7 * 24 * 60 * 60};
// Deepest block a node that offers only NODE_NETWORK_LIMITED serves: the
// advertised 288 plus room for a short reorganisation.
constexpr int LIMITED_SERVING_DEPTH{NODE_NETWORK_LIMITED_MIN_BLOCKS + 2};
// An address-fetch connection that has not delivered its addresses by then is closed in
// SendMessages, so it does not hold its slot indefinitely.
constexpr auto ADDRFETCH_TIMEOUT{5min};
constexpr auto PRIVATE_BROADCAST_MAX_CONNECTION_LIFETIME{3min};
constexpr auto STALE_CHECK_INTERVAL{45s};
// The tip counts as current while it is younger than this many block spacings. With a 600 second
// spacing that is 12000 seconds, a little over three hours.
constexpr int64_t DIRECT_FETCH_SPACINGS{20};
// Main's pre-synchronisation parameters, used where a network sets none so
// that every network exercises the same path.
constexpr HeadersSyncParams DEFAULT_HEADERS_SYNC_PARAMS{641, 15218};

// Writes and reads an address in the older fixed-size encoding, which the "version" message uses
// because "sendaddrv2" has not been exchanged at that point.
constexpr CNetAddr::SerParams kAddrV1{CNetAddr::Encoding::V1};

// Stale tips and outbound rotation.
constexpr auto CHAIN_SYNC_TIMEOUT{20min};
// The scheduled task runs every 45 seconds, but the tip is examined for staleness only once per
// this interval. The eviction of extra peers is done on each run.
constexpr auto STALE_TIP_CHECK_INTERVAL{10min};
// Without a new tip for this many block spacings, and with no block on its way, the tip looks
// stale. With a 600 second spacing that is 1800 seconds.
constexpr int64_t STALE_TIP_SPACINGS{3};
// Youngest an extra outbound peer may be and still be evicted.
constexpr auto MINIMUM_CONNECT_TIME{30s};

// Address relay.
constexpr size_t ADDR_MESSAGE_MAX_ENTRIES{1000};
constexpr size_t ADDR_RESPONSE_MAX_PERCENT{23};
// One address per ten seconds. An empty bucket needs 10000 seconds to refill to its cap of 1000.
constexpr double ADDR_TOKENS_PER_SECOND{0.1};
// A larger "addr" message is taken to be an answer to a request rather than news, so its entries
// go to the address manager but are not forwarded to other peers.
constexpr size_t ADDR_RELAY_MAX_ENTRIES{10};
constexpr auto ADDR_SEND_MEAN_INTERVAL{30s};
constexpr auto SELF_ADVERTISE_MEAN_INTERVAL{24h};
// One day in seconds. ForwardAddress divides a time shifted by the address hash by this value, so
// the chosen peers stay the same for one window.
constexpr uint64_t ADDR_RELAY_ROTATION_INTERVAL{86400};
constexpr uint64_t ADDR_RELAY_RANDOMIZER_ID{0x3CAC0035B5866B90ULL};
// After sending, a queue whose capacity exceeds this gives its memory back. The large queue of a
// "getaddr" answer is thus not kept for the rest of the connection.
constexpr size_t ADDR_QUEUE_SHRINK_CAPACITY{40};
// Entries younger than this are fresh enough to forward.
constexpr int64_t ADDR_FRESH_SECONDS{600};
// Times too far ahead (or unset) become five days ago.
constexpr int64_t ADDR_FUTURE_SLACK_SECONDS{600};
constexpr int64_t ADDR_DEFAULT_AGE_SECONDS{5 * 24 * 60 * 60};
// Times at or below this were never set by the sender.
constexpr int64_t ADDR_TIME_UNSET_SECONDS{100000000};
constexpr auto ADDR_TIME_PENALTY{2h};

// Connection types that exist to exchange blocks and addresses: their peers
// must offer what we need.
bool ExpectServicesFromConn(const CNode& node)
{
    // Inbound, manual and feeler connections fall through to the default, so ProcessVersion does
    // not drop them for missing service flags.
    switch (node.m_conn_type) {
    case ConnectionType::OUTBOUND_FULL_RELAY:
    case ConnectionType::BLOCK_RELAY:
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::PRIVATE_BROADCAST:
        return true;
    default:
        return false;
    }
}

// One block requested from one peer. mapBlocksInFlight stores an iterator to this list entry, so
// the entry and its map counterpart must be added and removed together; MarkBlockInFlight,
// RemoveBlockRequest and FinalizeNode do that.
struct QueuedBlock {
    const CBlockIndex* pindex;
    // Only while the block is rebuilt from a compact block.
    std::unique_ptr<PartiallyDownloadedBlock> partialBlock{};
};

// Transaction relay state of one peer, created by ProcessVersion when transactions may be relayed
// to it. SendTxInventory takes m_tx_inventory_mutex first, then m_bloom_filter_mutex, then the
// pool's lock; code that needs more than one of them has to keep that order or risk a deadlock.
struct TxRelay {
    mutable RecursiveMutex m_bloom_filter_mutex;
    // Starts as the relay flag of the peer's "version" and is switched on by "filterload" and
    // "filterclear". While it is false the send cycle empties the announcement queue instead of
    // sending it.
    bool m_relay_txs{false};
    // Null means that no filter is loaded, and then every transaction passes.
    std::unique_ptr<CBloomFilter> m_bloom_filter;

    mutable RecursiveMutex m_tx_inventory_mutex;
    // Hashes this peer announced, sent or was told about, used to avoid announcing them back.
    // Entries normally have the form the peer announces in, wtxid or txid. A false positive, about
    // one in a million, merely suppresses one announcement.
    CRollingBloomFilter m_tx_inventory_known_filter{50000, 0.000001};
    // Holds wtxids whatever form the peer announces in. The txid is looked up from the pool entry
    // when the announcement is built.
    std::set<uint256> m_tx_inventory_to_send;
    // Set by a "mempool" request and consumed by the next due trickle, which sends the
    // announcements.
    bool m_send_mempool{false};
    // Zero until the first trickle. RelayTransaction skips the peer as long as it is zero.
    std::chrono::microseconds m_next_inv_send_time{0};
    // The pool's sequence number at the end of the last trickle. FindTxForGetData serves a pool
    // entry only when its own sequence is lower, so with the starting value 1 just entries of
    // sequence 0 qualify.
    uint64_t m_last_inv_sequence{1};
    // Fee rate per 1000 virtual bytes below which the peer wants no announcements. Zero, the start
    // value, lets everything through.
    std::atomic<CAmount> m_fee_filter_received{0};
};

// Protocol state of one connection, kept apart from CNodeState so that most of it can be used
// without cs_main. It is handed out as a shared pointer: code still working with a Peer keeps it
// alive after FinalizeNode has removed it from the map.
struct Peer {
    const NodeId m_id;
    // The services offered to this particular peer, fixed when the connection is made. NODE_BLOOM
    // can be present here through a permission, so handlers must test this field and not a
    // node-wide setting.
    const ServiceFlags m_our_services;
    std::atomic<ServiceFlags> m_their_services{NODE_NONE};
    const bool m_is_inbound;

    Mutex m_misbehavior_mutex;
    // Set by Misbehaving from whatever thread noticed the fault. The consequence follows in the
    // next SendMessages call for this peer, so the code that sets it does not need the CNode.
    bool m_should_discourage{false};

    Mutex m_block_inv_mutex;
    // Hashes to announce by plain "inv": answers to "getblocks" and new tips that could not be
    // announced by header. The send cycle empties it.
    std::vector<uint256> m_blocks_for_inv_relay;
    // New tip hashes, oldest first, appended by UpdatedBlockTip. AnnounceQueuedBlocks decides
    // whether they go out as headers, as a compact block or as an inv, and then clears the queue.
    std::vector<uint256> m_blocks_for_headers_relay;
    // Last hash of a full "getblocks" answer; null when there is nothing to continue.
    uint256 m_continuation_block;

    // Set once our "version" has been sent on an outbound connection. ProcessMessages reads
    // nothing from such a peer before that, because we speak first there.
    bool m_outbound_version_sent{false};
    std::atomic<int> m_starting_height{-1};
    // Nonce of the outstanding ping. Zero means that none is awaited, which is why MaybeSendPing
    // never picks zero as a nonce.
    std::atomic<uint64_t> m_ping_nonce_sent{0};
    // Start of the latest ping, kept after its pong. The next automatic ping is timed from here.
    std::atomic<std::chrono::microseconds> m_ping_start{0us};
    std::atomic<bool> m_ping_queued{false};
    // Whether both sides announce transactions by wtxid. Peers with this set are counted in
    // m_wtxid_relay_peers, so setting it without counting would trip the assertions in
    // FinalizeNode.
    std::atomic<bool> m_wtxid_relay{false};

    std::atomic<bool> m_addr_relay_enabled{false};
    std::atomic<bool> m_wants_addrv2{false};
    // True from our "getaddr" until an address message with fewer than 1000 entries arrives. While
    // it is set, received addresses are stored but not forwarded.
    bool m_getaddr_sent{false};
    // Tokens for the rate limit on received addresses, one per address. It starts with a single
    // token, enough for a peer that announces just itself, and our own "getaddr" adds 1000.
    double m_addr_token_bucket{1.0};
    std::atomic<uint64_t> m_addr_rate_limited{0};
    std::atomic<uint64_t> m_addr_processed{0};
    // Address relay state of the "msghand" thread; m_addr_known exists
    // exactly while m_addr_relay_enabled is set.
    std::vector<CAddress> m_addrs_to_send;
    std::unique_ptr<CRollingBloomFilter> m_addr_known;
    // A "getaddr" is answered once per connection; repeats are ignored.
    bool m_getaddr_recvd{false};
    // Initialised with the current time, so that the first refill covers the time since the
    // connection was set up and not since the epoch.
    std::chrono::microseconds m_addr_token_timestamp{
        std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    Mutex m_addr_send_times_mutex;
    std::chrono::microseconds m_next_addr_send{0};
    // Zero until our own address has been offered for the first time. SendAddresses sends that
    // first one alone and at once, and passes later ones through the queue.
    std::chrono::microseconds m_next_local_addr_send{0};

    // Lets each peer cause at most one "getheaders" by a block inv before it is a headers-sync
    // peer.
    bool m_inv_triggered_getheaders_before_sync{false};

    Mutex m_getdata_requests_mutex;
    // Items the peer asked for and has not got yet. ServeGetDataRequests takes them from the
    // front, so a long request is spread over many passes of the message loop.
    std::deque<CInv> m_getdata_requests;

    // When the outstanding "getheaders" was sent. The zero value means that none is outstanding,
    // so the next request goes out at once.
    NodeClock::time_point m_last_getheaders_timestamp{};
    std::atomic<bool> m_sent_sendheaders{false};
    // Deadline of the initial headers sync with this peer. The maximum value switches the check
    // off once our best header is recent.
    std::chrono::microseconds m_headers_sync_timeout{0us};
    bool m_prefers_headers{false};
    // The peer's clock minus ours in whole seconds, positive when the peer is ahead.
    std::atomic<std::chrono::seconds> m_time_offset{0s};

    // Low-work header pre-synchronisation of this peer's chain, if any.
    Mutex m_headers_sync_mutex;
    // Null when no pre-synchronisation is running. TryLowWorkHeadersSync creates it; it is dropped
    // when it reports its final state or the peer answers with an empty headers message.
    std::unique_ptr<HeadersSyncState> m_headers_sync;
    // Copy of the pre-synchronisation height that GetNodeStateStats can read without the lock. It
    // is -1 outside that phase.
    std::atomic<int64_t> m_presync_height{-1};

    Mutex m_tx_relay_mutex;
    // Stays null for block-only and feeler connections, and for peers that want no relay while
    // bloom filters are not offered to them. Users of GetTxRelay must handle null.
    std::unique_ptr<TxRelay> m_tx_relay;

    // The fee filter we last sent and when the next one is due
    // (message-processing thread).
    CAmount m_fee_filter_sent{0};
    std::chrono::microseconds m_next_send_feefilter{0};

    Peer(NodeId id, ServiceFlags our_services, bool is_inbound)
        : m_id{id}, m_our_services{our_services}, m_is_inbound{is_inbound} {}

    // Returns a raw pointer that stays valid as long as the caller holds the Peer. That relies on
    // a single call per connection: ProcessVersion makes it after setting m_version, and a second
    // "version" message is dropped before it gets here.
    TxRelay* SetTxRelay()
    {
        LOCK(m_tx_relay_mutex);
        m_tx_relay = std::make_unique<TxRelay>();
        return m_tx_relay.get();
    }
    TxRelay* GetTxRelay()
    {
        return WITH_LOCK(m_tx_relay_mutex, return m_tx_relay.get());
    }
};
using PeerRef = std::shared_ptr<Peer>;

// Block download and sync state of one peer, accessed under cs_main. Several manager-wide counters
// mirror these fields (nSyncStarted, m_num_preferred_download_peers, m_peers_downloading_from and
// the protection count), so a change to a field must come with a change to its counter.
// CheckInvariants recounts them.
struct CNodeState {
    // The block with the most work the peer is known to have. It is the limit up to which blocks
    // are requested from it, and is raised by NoteBlockAnnouncement and
    // ResolveUnknownBlockAnnouncement.
    const CBlockIndex* pindexBestKnownBlock{nullptr};
    // An announced hash that was not in our block index at the time. It is looked up again later,
    // because the header may arrive from another peer.
    uint256 hashLastUnknownBlock;
    // Highest block up to which we need nothing from this peer's chain. The download search starts
    // above it, so long stretches we already have are not walked again.
    const CBlockIndex* pindexLastCommonBlock{nullptr};
    // Best header we sent to this peer. PeerKnowsHeader counts it and its ancestors as known, even
    // when the peer has not announced them itself.
    const CBlockIndex* pindexBestHeaderSent{nullptr};
    // Counted in nSyncStarted; a change to one without the other breaks the check in
    // CheckInvariants.
    bool fSyncStarted{false};
    // When this peer began to hold up the download window; zero means that it does not.
    std::chrono::microseconds m_stalling_since{0us};
    // Requests in the order they were made. The download deadline concerns the front entry.
    std::list<QueuedBlock> vBlocksInFlight;
    // When the front request became the one being waited for. It restarts when the front entry is
    // removed, so that each block in turn gets its own time.
    std::chrono::microseconds m_downloading_since{0us};
    bool fPreferredDownload{false};
    // The peer asked us to push new blocks to it as compact blocks without announcing them first.
    bool m_requested_hb_cmpctblocks{false};
    // The peer sent a "sendcmpct" with the supported version, so compact blocks can be requested
    // from it.
    bool m_provides_cmpctblocks{false};
    // Timer for an outbound peer whose chain has less work than ours. m_timeout of zero means
    // stopped; m_work_header is our tip at the time the timer started, the benchmark the peer has
    // to reach. ConsiderEviction drives it.
    struct ChainSyncTimeoutState {
        std::chrono::seconds m_timeout{0s};
        const CBlockIndex* m_work_header{nullptr};
        bool m_sent_getheaders{false};
        bool m_protect{false};
    };
    ChainSyncTimeoutState m_chain_sync;
    // When the peer last gave us a new header with more work than our tip. Among surplus outbound
    // peers the one with the oldest value is evicted first.
    int64_t m_last_block_announcement{0};
    // The connection's direction, readable under cs_main alone: the
    // high-bandwidth choice runs inside block connection, where taking the
    // peer map's lock would close a lock cycle with the send cycle.
    bool m_is_inbound{false};
};

// True for a peer that has just the recent blocks. One that sets both flags serves the full chain
// and does not count as limited.
bool PeerIsLimited(ServiceFlags services)
{
    return (services & NODE_NETWORK_LIMITED) && !(services & NODE_NETWORK);
}
bool PeerServesBlocks(ServiceFlags services)
{
    return services & (NODE_NETWORK | NODE_NETWORK_LIMITED);
}

// The work of one header of the given target, as GetBlockProof counts it.
arith_uint256 ProofOfBits(uint32_t bits)
{
    arith_uint256 target;
    bool negative, overflow;
    target.SetCompact(bits, &negative, &overflow);
    // Malformed or zero targets count as no work at all, so a header carrying them cannot lift a
    // chain over a work threshold.
    if (negative || overflow || target == 0) return 0;
    // Stands for 2^256 / (target + 1), whose numerator does not fit into 256 bits. In eight bits
    // with target 15: (255 - 15) / 16 + 1 = 16, which equals 256 / 16.
    return (~target / (target + 1)) + 1;
}

// A block header on the wire.
constexpr size_t BLOCK_HEADER_SIZE{80};

// "headers" carries each header followed by a transaction count of zero.
struct HeaderWithCount {
    CBlockHeader header;
    SERIALIZE_METHODS(HeaderWithCount, obj)
    {
        READWRITE(obj.header);
        // When writing, the zero goes out as one byte, giving 81 bytes per header. When reading,
        // the count lands in this local and is dropped.
        uint64_t count{0};
        READWRITE(COMPACTSIZE(count));
    }
};

// Builds the message without a connection, so the result can be cached or cloned for several
// receivers.
CSerializedNetMsg CompactBlockMsg(const CBlockHeaderAndShortTxIDs& cmpctblock)
{
    CSerializedNetMsg msg;
    msg.m_type = NetMsgType::CMPCTBLOCK;
    VectorWriter writer{msg.m_data, 0};
    writer << cmpctblock;
    return msg;
}

// The body is serialized first, because its hash supplies the varying bytes of the signature and
// because the message carries body and signature as two length-prefixed byte vectors. Each call
// yields the same bytes, which lets FinalAlertPayload keep a single copy.
std::vector<unsigned char> BuildFinalAlert()
{
    DataStream body;
    body << int32_t{1} << int64_t{0} << int64_t{2147483647} << int32_t{2147483647} << int32_t{2147483646};
    body << std::vector<int32_t>{2147483647};
    body << int32_t{0} << int32_t{2147483647};
    body << std::vector<std::string>{};
    body << int32_t{2147483647} << std::string{} << std::string{"URGENT: Alert key compromised, upgrade required"} << std::string{};
    // The retired key's signature is a constant: any DER-shaped 70 bytes do,
    // since no peer of that age checks it against a key still in use.
    std::vector<unsigned char> sig{0x30, 0x44, 0x02, 0x20};
    const uint256 r{Hash(std::span<const std::byte>{body.data(), body.size()})};
    sig.insert(sig.end(), r.begin(), r.end());
    sig.insert(sig.end(), {0x02, 0x20});
    const uint256 s{Hash(r)};
    sig.insert(sig.end(), s.begin(), s.end());
    DataStream out;
    std::vector<unsigned char> body_bytes{UCharCast(body.data()), UCharCast(body.data()) + body.size()};
    out << body_bytes << sig;
    return {UCharCast(out.data()), UCharCast(out.data()) + out.size()};
}

class PeerManagerImpl final : public PeerManager
{
public:
    // The initialisers run in the order in which the members are declared. The download manager
    // takes a reference to m_rng, so m_rng has to stay declared before it. Without a mempool no
    // download manager is made, and the transaction paths test for that. When no time offset store
    // is passed in, the manager uses its own.
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool* mempool, TimeOffsets* time_offsets, const Options& opts)
        : m_rng{opts.deterministic_rng},
          m_addr_rng{opts.deterministic_rng},
          m_chainparams{chainman.GetParams()},
          m_connman{connman},
          m_addrman{addrman},
          m_banman{banman},
          m_chainman{chainman},
          m_mempool{mempool},
          m_txdownloadman{mempool ? std::make_unique<node::TxDownloadManager>(
                                        node::TxDownloadOptions{*mempool, m_rng, opts.deterministic_rng})
                                  : nullptr},
          m_outbound_time_offsets{time_offsets ? time_offsets : &m_own_time_offsets},
          m_opts{opts}
    {
        if (m_opts.reconcile_txs) m_txreconciliation = std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION);
    }

    // CValidationInterface
    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload) override;
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                        const CBlockIndex* pindex) override;
    void BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state) override;
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override;
    void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd) override;

    // PeerManager
    util::Expected<void, std::string> FetchBlock(NodeId peer_id, const CBlockIndex& block_index) override;
    void StartScheduledTasks(CScheduler& scheduler) override;
    void CheckForStaleTipAndEvictPeers() override;
    void UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) override;
    void ReattemptInitialBroadcast(CScheduler& scheduler);
    void ReattemptPrivateBroadcast(CScheduler& scheduler);
    bool GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const override;
    PeerManagerInfo GetInfo() const override;
    void SendPings() override;
    // Sets the height sent in our "version" messages and the time from which
    // GetDesirableServiceFlags tells how far behind we are.
    void SetBestBlock(int height, std::chrono::seconds time) override
    {
        m_best_height = height;
        m_best_block_time = time;
    }
    void UnitTestMisbehaving(NodeId peer_id) override
    {
        Misbehaving(*Assert(GetPeerRef(peer_id)), "");
    }
    ServiceFlags GetDesirableServiceFlags(ServiceFlags services) const override;
    std::chrono::seconds GetBlockStallingTimeout() const override { return m_block_stalling_timeout.load(); }
    void CheckInvariants() const override;

    void RelayTransaction(const Txid& txid, const Wtxid& wtxid) override;
    void InitiateTxBroadcastPrivate(const CTransactionRef& tx) override;
    std::vector<CTransactionRef> AbortPrivateBroadcast(const uint256& id) override;
    std::vector<PrivateBroadcastQueue::TxBroadcastInfo> GetPrivateBroadcastInfo() const override
    {
        return m_tx_for_private_broadcast.GetBroadcastInfo();
    }
    std::vector<node::TxOrphanage::OrphanEntry> GetOrphanTransactions() override;
    // Offers the connection its transaction once its handshake is done.
    void PushPrivateBroadcastTx(CNode& node);

    // NetEventsInterface
    void InitializeNode(const CNode& node, ServiceFlags our_services) override;
    void FinalizeNode(const CNode& node) override;
    bool HasAllDesirableServiceFlags(ServiceFlags services) const override;
    bool ProcessMessages(CNode* pfrom, std::atomic<bool>& interrupt) override;
    bool SendMessages(CNode* pto) override;

private:
    // Writes the arguments in the order given, so the order of the call is the order on the wire.
    // The C++ type of each argument decides its encoding: a bool takes one byte, a uint64_t eight.
    // Passing a plain int where the protocol has a 64-bit field would therefore change the
    // message.
    template <typename... Args>
    void PushTypedMessage(CNode& node, std::string msg_type, const Args&... args)
    {
        CSerializedNetMsg msg;
        msg.m_type = std::move(msg_type);
        VectorWriter writer{msg.m_data, 0};
        ((writer << args), ...);
        m_connman.PushMessage(&node, std::move(msg));
    }

    PeerRef GetPeerRef(NodeId id) const;
    CNodeState* State(NodeId id);
    const CNodeState* State(NodeId id) const;

    void ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                        std::chrono::microseconds time_received, const std::atomic<bool>& interrupt);
    bool RejectIncomingTxs(const CNode& peer) const;

    void PushNodeVersion(CNode& pnode, const Peer& peer);
    void ProcessVersion(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessVerack(CNode& pfrom, Peer& peer);
    void ProcessSendTxRcncl(CNode& pfrom, Peer& peer, DataStream& vRecv);

    void Misbehaving(Peer& peer, const std::string& message);
    void MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                 const std::string& message = "");
    bool MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer);

    void MaybeSendPing(CNode& node_to, Peer& peer, std::chrono::microseconds now);
    void ProcessPong(CNode& pfrom, Peer& peer, DataStream& vRecv, std::chrono::microseconds time_received);

    bool MaybeRequestHeaders(CNode& pfrom, const CBlockLocator& locator, Peer& peer);
    void ProcessGetHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv);
    // hashes: those of the headers when the caller has them, else empty.
    void ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers, bool via_compact_block,
                               std::vector<uint256>&& hashes = {});
    // True when the headers belong to this peer's pre-synchronisation (they
    // are then replaced by what it releases).
    bool IsContinuationOfLowWorkHeadersSync(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>& headers);
    // True when the batch was taken by a new pre-synchronisation or dropped
    // for too little work.
    bool TryLowWorkHeadersSync(CNode& pfrom, Peer& peer, const CBlockIndex& chain_start,
                               std::vector<CBlockHeader>& headers);
    void HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers);
    void UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& peer, const CBlockIndex& last_header,
                                           bool received_new_header, bool may_have_more_headers);
    // The peer's headers chain ended with too little work.
    void MaybeDisconnectLowWorkPeer(CNode& pfrom);
    void LogBlockHeader(const CBlockIndex& index, const CNode& peer, bool via_compact_block);
    void MaybeAnnounceHeadersPreference(CNode& pto, Peer& peer);
    void ProcessInv(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt);

    void NoteBlockAnnouncement(NodeId nodeid, const uint256& hash);
    void ResolveUnknownBlockAnnouncement(NodeId nodeid);
    bool PeerKnowsHeader(const CNodeState& state, const CBlockIndex* pindex) const;
    // Under cs_main. Compact-block relay asks this before leaving a block to
    // inbound peers.
    bool HasOutboundRequest(const uint256& hash) const;
    bool MayServeBlock(const CBlockIndex& index) const;

    // With pit, a new entry gets a partial block and *pit its position
    // (also the existing entry's when it returns false).
    bool MarkBlockInFlight(NodeId nodeid, const CBlockIndex* pindex, std::list<QueuedBlock>::iterator* pit = nullptr);
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer);
    bool IsBlockInFlight(const uint256& hash) const;
    void FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& vBlocks,
                                  NodeId& nodeStaller);
    void CollectBlocksToDownload(std::vector<const CBlockIndex*>& vBlocks, const Peer& peer, CNodeState* state,
                                 const CBlockIndex* pindexWalk, unsigned int count, int nWindowEnd,
                                 const CChain* activeChain, NodeId* nodeStaller);
    void TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& vBlocks,
                                        const CBlockIndex* from_tip, const CBlockIndex* target_block);
    void HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header);
    bool CanFetchDirectly() const;
    // After a fatal storage error the chain state takes no more blocks.
    bool BlockRequestsStopped() const { return m_chainman.GetNotifications().FatalErrorRaised(); }
    arith_uint256 NearTipWorkThreshold() const;
    void ProcessBlock(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                              bool min_pow_checked);
    void ProcessGetBlocks(CNode& pfrom, Peer& peer, DataStream& vRecv);

    void ProcessGetData(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt);
    // Serves the front of the peer's request queue; the caller holds
    // m_getdata_requests_mutex.
    void ServeGetDataRequests(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt);
    void ProcessGetBlockData(CNode& pfrom, Peer& peer, const CInv& inv);
    CTransactionRef FindTxForGetData(const TxRelay& tx_relay, const GenTxid& gtxid);
    // The "merkleblock" of the block under the peer's filter, then each
    // matched transaction without witness; nothing without a filter.
    void SendFilteredBlock(CNode& pfrom, Peer& peer, const CBlock& block);

    void ProcessFilterLoad(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessFilterAdd(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessFilterClear(CNode& pfrom, Peer& peer);
    void ProcessMempoolRequest(CNode& pfrom, Peer& peer);

    // Validates a block filter request; on false nothing is to be sent (and
    // a malformed request has marked the connection for disconnection).
    bool PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type, uint32_t start_height,
                                   const uint256& stop_hash, uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                   BlockFilterIndex*& filter_index);
    // A decoded request as the three block filter handlers share it. stop_index and index are
    // filled in by PrepareBlockFilterRequest and are both non-null when ReadBlockFilterRequest
    // returns a value.
    struct BlockFilterRequest {
        uint8_t type_byte{0}; // echoed in the reply as received
        BlockFilterType type{BlockFilterType::INVALID};
        uint32_t start_height{0};
        uint256 stop_hash;
        const CBlockIndex* stop_index{nullptr};
        BlockFilterIndex* index{nullptr};
    };
    // Reads the type, the start height (when the message has one) and the
    // stop hash, then validates them; nothing when nothing is to be sent.
    std::optional<BlockFilterRequest> ReadBlockFilterRequest(CNode& node, Peer& peer, DataStream& vRecv,
                                                             bool has_start_height, uint32_t max_height_diff);
    void ProcessGetCFilters(CNode& node, Peer& peer, DataStream& vRecv);
    void ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& vRecv);
    void ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& vRecv);
    // The announcement step of the send cycle, under cs_main and the peer's
    // m_block_inv_mutex.
    void AnnounceQueuedBlocks(CNode& pto, Peer& peer, CNodeState& state);

    // Stale tips and outbound rotation; all under cs_main.
    void ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds);
    void EvictExtraOutboundPeers(std::chrono::seconds now);
    bool TipLooksStale();

    // Address relay, on the "msghand" thread.
    bool StartAddressRelay(const CNode& node, Peer& peer);
    static bool PeerAcceptsAddress(const Peer& peer, const CAddress& addr);
    void QueueAddress(Peer& peer, const CAddress& addr);
    void ForwardAddress(NodeId originator, const CAddress& addr, bool reachable);
    void SendAddresses(CNode& node, Peer& peer, std::chrono::microseconds now);
    void ProcessAddrMessage(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv,
                            const std::atomic<bool>& interrupt);
    void ProcessGetAddr(CNode& pfrom, Peer& peer);

    // Compact block relay. NewPoWValidBlock runs on the validating thread,
    // the rest on "msghand".
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock) override;
    void ProcessSendCmpct(CNode& pfrom, DataStream& vRecv);
    // Under cs_main: asks the peer to push new blocks to us, dropping the
    // oldest of three.
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid);
    void ProcessCompactBlock(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessCompactBlockTxns(CNode& pfrom, Peer& peer, const BlockTransactions& block_transactions);
    void ProcessBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessGetBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void SendBlockTransactions(CNode& pfrom, Peer& peer, const CBlock& block, const BlockTransactionsRequest& req);
    // The send cycle's compact announcement, under cs_main; skipped when the
    // block cannot be read.
    void AnnounceCompactBlock(CNode& pto, CNodeState& state, const CBlockIndex& index);

    // Transaction relay. The download manager is only called under
    // m_tx_download_mutex, taken after cs_main.
    void ProcessTx(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessNotFound(CNode& pfrom, DataStream& vRecv);
    void ProcessFeeFilter(CNode& pfrom, Peer& peer, DataStream& vRecv);
    // These four run under cs_main and m_tx_download_mutex.
    void ProcessValidTx(NodeId nodeid, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced);
    std::optional<node::PackageToValidate> ProcessInvalidTx(NodeId nodeid, const CTransactionRef& tx,
                                                            const TxValidationState& state, bool first_time_failure);
    void ProcessPackageResult(const node::PackageToValidate& package, const PackageMempoolAcceptResult& result);
    void EvaluatePackage(const node::PackageToValidate& package);
    // Settles at most one orphan of the peer's work set; true when it did.
    bool ProcessOrphanTx(Peer& peer);
    void AddKnownTx(Peer& peer, const uint256& hash);
    void AddToCompactExtraTxs(const CTransactionRef& tx);
    // Send-cycle steps: the trickle (and mempool answer) into vInv beside
    // the block entries, the transaction requests into vGetData.
    void SendTxInventory(CNode& pto, Peer& peer, std::vector<CInv>& vInv, std::chrono::microseconds now);
    void AppendTxRequests(CNode& pto, Peer& peer, std::vector<CInv>& vGetData, std::chrono::microseconds now);
    void MaybeSendFeefilter(CNode& pto, Peer& peer, std::chrono::microseconds now);

    FastRandomContext m_rng;
    // Address relay's own generator: only "msghand" draws from it, while
    // m_rng is shared with the download manager.
    FastRandomContext m_addr_rng;
    const CChainParams& m_chainparams;
    CConnman& m_connman;
    AddrMan& m_addrman;
    BanMan* const m_banman;
    ChainstateManager& m_chainman;
    CTxMemPool* const m_mempool;
    // Every call into the download manager holds this; taken after cs_main
    // and never while the mempool lock is held.
    Mutex m_tx_download_mutex;
    // Null without a mempool: there is then nothing to download for.
    const std::unique_ptr<node::TxDownloadManager> m_txdownloadman;
    // -1 until the first tip is set. It is atomic because PushNodeVersion reads it without a lock.
    std::atomic<int> m_best_height{-1};
    std::atomic<std::chrono::seconds> m_best_block_time{0s};
    TimeOffsets m_own_time_offsets;
    // Points either to the store given to the constructor or to m_own_time_offsets, and so is not
    // null.
    TimeOffsets* const m_outbound_time_offsets;
    const Options m_opts;
    // Only with reconciliation on; "sendtxrcncl" is ignored otherwise.
    std::unique_ptr<TxReconciliationTracker> m_txreconciliation;

    // Guards the map, not the fields of the Peer objects in it. UpdatedBlockTip and
    // RelayTransaction take m_block_inv_mutex and m_tx_inventory_mutex of the peers while holding
    // it, so it must not be requested by code that already holds one of those.
    mutable Mutex m_peer_mutex;
    std::map<NodeId, PeerRef> m_peer_map;
    // Guarded by cs_main. A std::map keeps its elements in place, so a pointer returned by State
    // survives the arrival of other peers, but not the release of cs_main.
    std::map<NodeId, CNodeState> m_node_states;

    // Number of peers with fSyncStarted set. While our best header is old, a new headers sync
    // starts only when this is zero, so a single peer delivers the chain.
    int nSyncStarted{0};
    // The last block whose inv made us ask a peer outside the headers sync. The same block
    // announced by further such peers triggers no more requests, so each new block adds at most
    // one of them.
    uint256 m_last_block_inv_triggering_headers_sync;
    // Who delivered a block that is being validated, and whether it came as a full block (true) or
    // was rebuilt from a compact block (false). BlockChecked uses the flag to decide whether an
    // invalid block is held against the sender.
    std::map<uint256, std::pair<NodeId, bool>> mapBlockSource;
    // Number of peers with m_wtxid_relay set; FinalizeNode asserts that it is back at zero with
    // the last peer.
    std::atomic<int> m_wtxid_relay_peers{0};
    int m_outbound_peers_with_protect_from_disconnect{0};
    // Number of peers with fPreferredDownload set. As long as it is above zero, other peers are
    // used for syncing only when no block is in flight.
    int m_num_preferred_download_peers{0};
    // Shared by all peers rather than kept per connection: repeated stalls suggest that our own
    // link is slow, and the longer limit then helps the next peer too.
    std::atomic<std::chrono::seconds> m_block_stalling_timeout{BLOCK_STALLING_TIMEOUT_DEFAULT};
    // Requested blocks by hash. A block can be in flight from several peers at once, hence a
    // multimap. Entries of one hash stay in the order in which they were requested, and compact
    // block handling treats the first of them as the main download.
    std::multimap<uint256, std::pair<NodeId, std::list<QueuedBlock>::iterator>> mapBlocksInFlight;
    // Zero until a block is connected or the first staleness check sets it.
    std::atomic<std::chrono::seconds> m_last_tip_update{0s};
    // Stale-tip check state; cs_main.
    std::chrono::seconds m_stale_tip_check_time{0s};
    // Changes to true once and stays so. The first run that finds a current tip starts the extra
    // block-relay-only connections.
    bool m_initial_sync_finished{false};
    // Number of peers with a non-empty vBlocksInFlight. It scales the block download deadline,
    // since the peers share our bandwidth.
    int m_peers_downloading_from{0};
    PrivateBroadcastQueue m_tx_for_private_broadcast;

    // Compact block relay: the peers we asked for high-bandwidth mode (oldest
    // first) and the highest block pushed early, both under cs_main; the last
    // block pushed, under its mutex (never held while cs_main is taken).
    std::list<NodeId> m_hb_compact_peers;
    // Keeps the early push to one block per height: a second block at the same or a lower height
    // is not pushed.
    int m_highest_fast_announce{0};
    Mutex m_most_recent_block_mutex;
    uint256 m_most_recent_block_hash;
    std::shared_ptr<const CBlock> m_most_recent_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_most_recent_compact_block;
    // Each transaction of that block under its txid and its wtxid, made
    // when first asked for.
    std::shared_ptr<const std::map<GenTxid, CTransactionRef>> m_most_recent_block_txs;
    // Keeps a reference to m_rng and so has to stay declared after it.
    FeeFilterRounder m_fee_filter_rounder{CFeeRate{100}, m_rng};
    // Next trickle of the inbound peers of each network key (msghand only);
    // entries are never removed.
    std::map<uint64_t, std::chrono::microseconds> m_next_inv_to_inbounds;
    // Ring of transactions seen but not kept, for compact-block
    // reconstruction; sized at the first insertion (msghand only).
    std::vector<std::pair<Wtxid, CTransactionRef>> m_compact_extra_txs;
    // Slot that the next insertion overwrites. Once the ring is full this is its oldest entry.
    size_t m_compact_extra_txs_next{0};
};

// Returns null when the peer is gone. The map's lock is released on return, so the peer may leave
// the map while the caller still uses it; the shared pointer keeps the object itself alive.
PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    LOCK(m_peer_mutex);
    auto it = m_peer_map.find(id);
    return it != m_peer_map.end() ? it->second : nullptr;
}

// Call with cs_main held and keep it while the result is used, since FinalizeNode erases the entry
// under that lock. Unknown ids give null.
CNodeState* PeerManagerImpl::State(NodeId id)
{
    auto it = m_node_states.find(id);
    return it == m_node_states.end() ? nullptr : &it->second;
}

const CNodeState* PeerManagerImpl::State(NodeId id) const
{
    auto it = m_node_states.find(id);
    return it == m_node_states.end() ? nullptr : &it->second;
}

// --- frame -----------------------------------------------------------------

void PeerManagerImpl::InitializeNode(const CNode& node, ServiceFlags our_services)
{
    // The CNodeState is created before the Peer is published. FinalizeNode removes the two in the
    // opposite order under cs_main. Code that holds cs_main and finds a Peer in the map can
    // therefore rely on State returning an entry.
    const NodeId nodeid{node.GetId()};
    {
        LOCK(cs_main);
        m_node_states.try_emplace(nodeid).first->second.m_is_inbound = node.IsInboundConn();
    }
    // The permission adds the bloom service for this connection alone. It reaches the peer through
    // our "version" message, and the filter handlers check the same field.
    if (NetPermissions::HasFlag(node.m_permissions, NetPermissionFlags::BloomFilter)) {
        our_services = static_cast<ServiceFlags>(our_services | NODE_BLOOM);
    }
    PeerRef peer{std::make_shared<Peer>(nodeid, our_services, node.IsInboundConn())};
    LOCK(m_peer_mutex);
    m_peer_map.try_emplace(nodeid, std::move(peer));
}

// Undoes everything the connection added to shared state. Counters, in-flight entries and both
// records go under one hold of cs_main, so no other holder sees them half removed. The download
// manager, reconciliation and private broadcast parts follow after that lock is released.
void PeerManagerImpl::FinalizeNode(const CNode& node)
{
    const NodeId nodeid{node.GetId()};
    {
        LOCK(cs_main);
        {
            PeerRef peer;
            {
                LOCK(m_peer_mutex);
                auto it = m_peer_map.find(nodeid);
                if (it != m_peer_map.end()) {
                    peer = std::move(it->second);
                    m_peer_map.erase(it);
                }
            }
            // Each finalised connection must have gone through InitializeNode, and may be
            // finalised once.
            Assert(peer != nullptr);
            if (peer->m_wtxid_relay) {
                const int left{--m_wtxid_relay_peers};
                Assert(left >= 0);
            }
        }
        CNodeState* state = State(nodeid);
        Assert(state != nullptr);
        if (state->fSyncStarted) nSyncStarted--;
        // Removes this peer's entries from the multimap and leaves those of other peers for the
        // same block. erase returns the next iterator, so the loop advances either by that or by
        // the increment, not by both.
        for (const QueuedBlock& entry : state->vBlocksInFlight) {
            auto range = mapBlocksInFlight.equal_range(entry.pindex->GetBlockHash());
            while (range.first != range.second) {
                auto [node_id, list_it] = range.first->second;
                if (node_id != nodeid) {
                    range.first++;
                } else {
                    range.first = mapBlocksInFlight.erase(range.first);
                }
            }
        }
        // The flags count as 0 or 1 here, so each counter drops only if this peer had been
        // counted.
        m_num_preferred_download_peers -= state->fPreferredDownload;
        m_peers_downloading_from -= (!state->vBlocksInFlight.empty());
        Assert(m_peers_downloading_from >= 0);
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protect;
        Assert(m_outbound_peers_with_protect_from_disconnect >= 0);
        m_node_states.erase(nodeid);
        // With the last peer gone every one of these must be back at zero. A counter that was
        // raised without its matching decrement shows up here instead of quietly distorting later
        // decisions.
        if (m_node_states.empty()) {
            Assert(mapBlocksInFlight.empty());
            Assert(m_num_preferred_download_peers == 0);
            Assert(m_peers_downloading_from == 0);
            Assert(m_outbound_peers_with_protect_from_disconnect == 0);
            Assert(m_wtxid_relay_peers == 0);
        }
    }
    if (m_txdownloadman) {
        LOCK(m_tx_download_mutex);
        m_txdownloadman->DisconnectedPeer(nodeid);
    }
    if (m_txreconciliation) m_txreconciliation->ForgetPeer(nodeid);
    // An unconfirmed attempt gets one replacement connection while work remains.
    if (node.IsPrivateBroadcastConn() && !m_tx_for_private_broadcast.DidNodeConfirmReception(nodeid) &&
        m_tx_for_private_broadcast.HavePendingTransactions()) {
        m_connman.AddPrivateBroadcastToOpen(1);
    }
    // Tells the address manager about a completed outbound connection at its end. Block-only and
    // private broadcast connections are left out, so nothing about them is recorded at this point.
    if (node.m_fully_connected && !node.IsBlockOnlyConn() && !node.IsInboundConn() && !node.IsPrivateBroadcastConn()) {
        m_addrman.Connected(node.m_address);
    }
    LogDebug(VeltrixLog::NET, "Cleared nodestate for peer=%d\n", nodeid);
}

// Recounts from the per-peer states what the counters claim. It changes nothing and stops the
// program on a mismatch, so it can be called wherever cs_main may be taken.
void PeerManagerImpl::CheckInvariants() const
{
    LOCK(cs_main);
    int syncing{0}, preferred{0}, downloading{0}, protect{0};
    size_t in_flight{0};
    for (const auto& [id, state] : m_node_states) {
        syncing += state.fSyncStarted;
        preferred += state.fPreferredDownload;
        downloading += !state.vBlocksInFlight.empty();
        protect += state.m_chain_sync.m_protect;
        in_flight += state.vBlocksInFlight.size();
        // Each queue entry must have exactly one partner in the multimap under the same peer.
        // Together with the comparison of the total sizes below, this also rules out map entries
        // without a queue entry.
        for (const QueuedBlock& q : state.vBlocksInFlight) {
            auto range = mapBlocksInFlight.equal_range(q.pindex->GetBlockHash());
            Assert(std::count_if(range.first, range.second, [&](const auto& e) { return e.second.first == id; }) == 1);
        }
    }
    Assert(syncing == nSyncStarted);
    Assert(preferred == m_num_preferred_download_peers);
    Assert(downloading == m_peers_downloading_from);
    Assert(protect == m_outbound_peers_with_protect_from_disconnect);
    Assert(in_flight == mapBlocksInFlight.size());
}

// Collects in two steps, first under cs_main and then from the Peer. If the peer disappears in
// between, the result is false and the stats already filled in are to be disregarded.
bool PeerManagerImpl::GetNodeStateStats(NodeId nodeid, CNodeStateStats& stats) const
{
    {
        LOCK(cs_main);
        const CNodeState* state = State(nodeid);
        if (state == nullptr) return false;
        stats.nSyncHeight = state->pindexBestKnownBlock ? state->pindexBestKnownBlock->nHeight : -1;
        stats.nCommonHeight = state->pindexLastCommonBlock ? state->pindexLastCommonBlock->nHeight : -1;
        for (const QueuedBlock& queue : state->vBlocksInFlight) {
            if (queue.pindex) stats.vHeightInFlight.push_back(queue.pindex->nHeight);
        }
    }
    PeerRef peer = GetPeerRef(nodeid);
    if (peer == nullptr) return false;
    stats.their_services = peer->m_their_services;
    stats.m_starting_height = peer->m_starting_height;
    const auto ping_start{peer->m_ping_start.load()};
    // Reported only while a ping is unanswered. Peers too old for nonces keep the nonce at zero
    // and so do not show a waiting time.
    if (peer->m_ping_nonce_sent != 0 && ping_start.count() > 0) {
        stats.m_ping_wait = std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()) - ping_start;
    }
    if (TxRelay* tx_relay = peer->GetTxRelay(); tx_relay != nullptr) {
        stats.m_relay_txs = WITH_LOCK(tx_relay->m_bloom_filter_mutex, return tx_relay->m_relay_txs);
        stats.m_fee_filter_received = tx_relay->m_fee_filter_received.load();
        LOCK(tx_relay->m_tx_inventory_mutex);
        stats.m_inv_to_send = static_cast<uint32_t>(tx_relay->m_tx_inventory_to_send.size());
        stats.m_last_inv_seq = tx_relay->m_last_inv_sequence;
    } else {
        stats.m_relay_txs = false;
        stats.m_fee_filter_received = 0;
        stats.m_inv_to_send = 0;
    }
    stats.m_addr_processed = peer->m_addr_processed.load();
    stats.m_addr_rate_limited = peer->m_addr_rate_limited.load();
    stats.m_addr_relay_enabled = peer->m_addr_relay_enabled.load();
    // Left unset outside a pre-synchronisation, where the stored height is -1.
    if (const int64_t h{peer->m_presync_height.load()}; h >= 0) stats.presync_height = h;
    stats.time_offset = peer->m_time_offset;
    return true;
}

PeerManagerInfo PeerManagerImpl::GetInfo() const
{
    return PeerManagerInfo{
        .median_outbound_time_offset = m_outbound_time_offsets->Median(),
        .ignores_incoming_txs = m_opts.ignore_incoming_txs,
    };
}

// A limited peer suffices while our best block is recent enough to lie within what it keeps. With
// a 600 second spacing, an age of 86399 seconds gives 143 and accepts such a peer, and 86400 gives
// 144 and demands a full one. The answer thus depends on the services passed in as well as on our
// state.
ServiceFlags PeerManagerImpl::GetDesirableServiceFlags(ServiceFlags services) const
{
    if (services & NODE_NETWORK_LIMITED) {
        const int64_t age{GetTime() - m_best_block_time.load().count()};
        if (age / m_chainparams.GetConsensus().nPowTargetSpacing < 144) {
            return ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS);
        }
    }
    return ServiceFlags(NODE_NETWORK | NODE_WITNESS);
}

bool PeerManagerImpl::HasAllDesirableServiceFlags(ServiceFlags services) const
{
    const ServiceFlags desirable{GetDesirableServiceFlags(services)};
    // Clears the offered bits from the desired ones; anything left over is a missing service.
    return !(desirable & ~services);
}

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); }, STALE_CHECK_INTERVAL);
    // Between 10 and 15 minutes. The random part is drawn afresh for each round, here and in
    // ReattemptInitialBroadcast, which schedules its own next run. The private broadcast task
    // starts immediately instead.
    const auto delta{10min + FastRandomContext{}.RandRange(300000) * 1ms};
    scheduler.schedule([&scheduler, this] { ReattemptInitialBroadcast(scheduler); }, std::chrono::steady_clock::now() + delta);
    if (m_opts.private_broadcast) {
        scheduler.schedule([&scheduler, this] { ReattemptPrivateBroadcast(scheduler); }, std::chrono::steady_clock::now());
    }
}


// Announces again the pool's transactions that no peer has requested yet. A transaction leaves
// that set when ServeGetDataRequests hands it to a peer, so the repetition ends by itself. One
// that is no longer in the pool is struck from the set here.
void PeerManagerImpl::ReattemptInitialBroadcast(CScheduler& scheduler)
{
    if (m_mempool) {
        for (const Txid& txid : m_mempool->GetUnbroadcastTxs()) {
            if (CTransactionRef tx{m_mempool->get(txid)}) {
                RelayTransaction(txid, tx->GetWitnessHash());
            } else {
                m_mempool->RemoveUnbroadcastTx(txid, /*unchecked=*/true);
            }
        }
    }
    const auto delta{10min + FastRandomContext{}.RandRange(300000) * 1ms};
    scheduler.schedule([&scheduler, this] { ReattemptInitialBroadcast(scheduler); }, std::chrono::steady_clock::now() + delta);
}

// Tests each stale transaction against the current chain and pool without adding it. Those still
// acceptable get one more connection each; the others are given up. The next run follows in two to
// three minutes.
void PeerManagerImpl::ReattemptPrivateBroadcast(CScheduler& scheduler)
{
    const std::vector<CTransactionRef> stale{m_tx_for_private_broadcast.GetStale()};
    if (!stale.empty()) {
        size_t retry{0};
        {
            LOCK(cs_main);
            for (const CTransactionRef& tx : stale) {
                const MempoolAcceptResult result{m_chainman.ProcessTransaction(tx, /*test_accept=*/true)};
                if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
                    // Out of the queue before the line is written: a reader of
                    // the log must not still find it queued.
                    m_tx_for_private_broadcast.Remove(tx);
                    LogDebug(VeltrixLog::PRIVATEBROADCAST, "Giving up broadcast attempts for txid=%s wtxid=%s: %s",
                             tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), result.m_state.ToString());
                } else {
                    LogDebug(VeltrixLog::PRIVATEBROADCAST, "Reattempting broadcast of stale txid=%s wtxid=%s",
                             tx->GetHash().ToString(), tx->GetWitnessHash().ToString());
                    ++retry;
                }
            }
        }
        // Opened after cs_main is released, with a single call for all retried transactions. A
        // count of zero is passed when every stale one was given up.
        m_connman.AddPrivateBroadcastToOpen(retry);
    }
    const auto delta{2min + FastRandomContext{}.RandRange(60000) * 1ms};
    scheduler.schedule([&scheduler, this] { ReattemptPrivateBroadcast(scheduler); }, std::chrono::steady_clock::now() + delta);
}

// Only marks the peers. The ping goes out in each peer's next send cycle, so calling this
// repeatedly before then still yields one ping.
void PeerManagerImpl::SendPings()
{
    LOCK(m_peer_mutex);
    for (auto& [id, peer] : m_peer_map) peer->m_ping_queued = true;
}

// Queues the transaction for each relaying peer; the announcement itself goes out with that peer's
// next trickle in SendTxInventory. The filter is asked with the form the peer uses, but the queue
// always gets the wtxid.
void PeerManagerImpl::RelayTransaction(const Txid& txid, const Wtxid& wtxid)
{
    LOCK(m_peer_mutex);
    for (auto& [id, peer] : m_peer_map) {
        TxRelay* tx_relay = peer->GetTxRelay();
        if (!tx_relay) continue;
        LOCK(tx_relay->m_tx_inventory_mutex);
        // Until its first trickle a peer is still in the handshake.
        if (tx_relay->m_next_inv_send_time == 0s) continue;
        const uint256& known = peer->m_wtxid_relay ? wtxid.ToUint256() : txid.ToUint256();
        if (!tx_relay->m_tx_inventory_known_filter.contains(known)) {
            tx_relay->m_tx_inventory_to_send.insert(wtxid.ToUint256());
        }
    }
}

// Queues the transaction and asks for its connections. When it is already queued, no further
// connections are requested, so repeated calls do not multiply them.
void PeerManagerImpl::InitiateTxBroadcastPrivate(const CTransactionRef& tx)
{
    const std::string text{tinyformat::format("txid=%s, wtxid=%s", tx->GetHash().ToString(), tx->GetWitnessHash().ToString())};
    if (m_tx_for_private_broadcast.Add(tx)) {
        LogDebug(VeltrixLog::PRIVATEBROADCAST, "Requesting %d new connections due to %s",
                 PrivateBroadcastQueue::CONNECTIONS_PER_TX, text);
        m_connman.AddPrivateBroadcastToOpen(PrivateBroadcastQueue::CONNECTIONS_PER_TX);
    } else {
        LogDebug(VeltrixLog::PRIVATEBROADCAST, "Ignoring unnecessary request to schedule an already scheduled transaction: %s",
                 text);
    }
}

// Accepts a txid or a wtxid; a txid can match several queued versions with different witnesses.
// For each removed transaction the connections still owed to it are cancelled, that is
// CONNECTIONS_PER_TX minus the confirmed ones, so one confirmation leaves one fewer to cancel.
std::vector<CTransactionRef> PeerManagerImpl::AbortPrivateBroadcast(const uint256& id)
{
    std::vector<CTransactionRef> removed;
    size_t cancel{0};
    for (const auto& info : m_tx_for_private_broadcast.GetBroadcastInfo()) {
        if (info.tx->GetHash().ToUint256() != id && info.tx->GetWitnessHash().ToUint256() != id) continue;
        // One removed meanwhile (it came back from the network) is not counted.
        const std::optional<size_t> confirmed{m_tx_for_private_broadcast.Remove(info.tx)};
        if (!confirmed) continue;
        removed.push_back(info.tx);
        if (*confirmed < PrivateBroadcastQueue::CONNECTIONS_PER_TX) cancel += PrivateBroadcastQueue::CONNECTIONS_PER_TX - *confirmed;
    }
    m_connman.SubtractPrivateBroadcastToOpen(cancel);
    return removed;
}

void PeerManagerImpl::PushPrivateBroadcastTx(CNode& node)
{
    // Picking also records which transaction this node was offered. ProcessGetData looks that
    // record up to check the peer's request.
    const std::optional<CTransactionRef> tx{m_tx_for_private_broadcast.PickTxForSend(node.GetId(), node.m_address)};
    if (!tx) {
        LogDebug(VeltrixLog::PRIVATEBROADCAST,
                 "Disconnecting: no more transactions for private broadcast (connected in vain), peer=%d%s", node.GetId(),
                 node.LogIP(g_log_ips));
        node.m_disconnect = true;
        return;
    }
    const CTransaction& t{**tx};
    LogDebug(VeltrixLog::PRIVATEBROADCAST, "P2P handshake completed, sending INV for txid=%s%s, peer=%d%s",
             t.GetHash().ToString(), t.HasWitness() ? ", wtxid=" + t.GetWitnessHash().ToString() : std::string{},
             node.GetId(), node.LogIP(g_log_ips));
    // By txid whatever the peer's wtxid setting: the connection announces
    // exactly one transaction.
    PushTypedMessage(node, NetMsgType::INV, std::vector<CInv>{CInv{MSG_TX, t.GetHash().ToUint256()}});
}

// Decides both the relay flag in our "version" and how announcements and transactions from the
// peer are treated. Because the two use the same rule, a peer that sends transactions anyway has
// ignored what we told it and is disconnected.
bool PeerManagerImpl::RejectIncomingTxs(const CNode& peer) const
{
    if (peer.IsBlockOnlyConn() || peer.IsFeelerConn()) return true;
    if (m_opts.ignore_incoming_txs && !NetPermissions::HasFlag(peer.m_permissions, NetPermissionFlags::Relay)) return true;
    return false;
}

// --- validation callbacks ----------------------------------------------------

void PeerManagerImpl::UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload)
{
    // Done before the initial-download test, so that the height in our "version" messages and the
    // desired services keep up during the sync as well.
    SetBestBlock(pindexNew->nHeight, std::chrono::seconds{pindexNew->nTime});
    if (fInitialDownload) return;
    std::vector<uint256> hashes;
    // Walks from the new tip back to the fork, so hashes holds the newest first. On a ten-block
    // reorganisation only the newest eight are kept; the peer queues then start in the middle and
    // AnnounceQueuedBlocks may fall back to an inv.
    for (const CBlockIndex* walk = pindexNew; walk != pindexFork && walk != nullptr; walk = walk->pprev) {
        hashes.push_back(walk->GetBlockHash());
        if (hashes.size() == MAX_BLOCKS_TO_ANNOUNCE) break;
    }
    {
        LOCK(m_peer_mutex);
        for (auto& [id, peer] : m_peer_map) {
            LOCK(peer->m_block_inv_mutex);
            // Reversed, because the announcement code expects the oldest first and checks that
            // each block builds on the one before.
            for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) peer->m_blocks_for_headers_relay.push_back(*it);
        }
    }
    // Without this the queued hashes would wait until the message thread next wakes by itself.
    m_connman.WakeMessageHandler();
}

void PeerManagerImpl::BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block,
                                     const CBlockIndex*)
{
    m_last_tip_update = std::chrono::seconds{GetTime()};
    auto stalling_timeout = m_block_stalling_timeout.load();
    Assume(stalling_timeout >= BLOCK_STALLING_TIMEOUT_DEFAULT);
    // Each connected block takes 15 percent off a raised timeout, rounded down to whole seconds:
    // 64 becomes 54, 3 becomes 2. The default is the floor.
    if (stalling_timeout != BLOCK_STALLING_TIMEOUT_DEFAULT) {
        const auto new_timeout = std::max(std::chrono::duration_cast<std::chrono::seconds>(stalling_timeout * 0.85),
                                          BLOCK_STALLING_TIMEOUT_DEFAULT);
        // If another thread changed the timeout since it was read, that newer value stays and this
        // reduction is skipped.
        if (m_block_stalling_timeout.compare_exchange_strong(stalling_timeout, new_timeout)) {
            LogDebug(VeltrixLog::NET, "Decreased stalling timeout to %d seconds\n", int64_t{new_timeout.count()});
        }
    }
    // Blocks of a historical chainstate and those of the initial sync say nothing about
    // transactions being fetched now, so the download manager is left alone.
    if (role.historical || m_chainman.IsInitialBlockDownload() || !m_txdownloadman) return;
    LOCK(m_tx_download_mutex);
    m_txdownloadman->BlockConnected(*block);
}

// The verdict on a block, matched to whoever delivered it through mapBlockSource. An invalid block
// may mark the sender, and a valid one may earn it the high-bandwidth role.
void PeerManagerImpl::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    LOCK(cs_main);
    const uint256 hash{block->GetHash()};
    auto it = mapBlockSource.find(hash);
    if (state.IsInvalid()) {
        if (it != mapBlockSource.end() && State(it->second.first)) {
            MaybePunishNodeForBlock(it->second.first, state, !it->second.second);
        }
    }
    // The first to bring a valid new tip block is asked to push the next.
    if (state.IsValid() && !m_chainman.IsInitialBlockDownload() && mapBlocksInFlight.count(hash) == mapBlocksInFlight.size() &&
        it != mapBlockSource.end()) {
        MaybeSetPeerAsAnnouncingHeaderAndIDs(it->second.first);
    }
    // The entry has served its purpose with the verdict. Leaving it would keep the hash tied to an
    // old sender when the block is delivered again.
    if (it != mapBlockSource.end()) mapBlockSource.erase(it);
}

// --- misbehaviour -------------------------------------------------------------

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
    // Just sets the flag and logs. MaybeDiscourageAndDisconnect acts on it in the next send cycle,
    // where the permissions and the kind of connection are known.
    LOCK(peer.m_misbehavior_mutex);
    peer.m_should_discourage = true;
    LogDebug(VeltrixLog::NET, "Misbehaving: peer=%d%s\n", peer.m_id, message.empty() ? "" : (": " + message));
}

void PeerManagerImpl::MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                              const std::string& message)
{
    // BlockResultMarksPeer decides whether the result counts against the sender. If it does not,
    // the message is still logged so that the reason for the refusal can be found.
    PeerRef peer{GetPeerRef(nodeid)};
    if (peer && BlockResultMarksPeer(state.GetResult(), peer->m_is_inbound, via_compact_block)) {
        Misbehaving(*peer, message);
        return;
    }
    // A sender that is gone and would have been marked in any case: nothing
    // to say about it.
    const auto result{state.GetResult()};
    // Repeats the results that mark a peer regardless of its direction. It is needed only for a
    // missing peer, for which the direction can no longer be asked.
    const bool always{result == BlockValidationResult::BLOCK_INVALID_HEADER || result == BlockValidationResult::BLOCK_MISSING_PREV ||
                      result == BlockValidationResult::BLOCK_INVALID_PREV ||
                      (!via_compact_block && (result == BlockValidationResult::BLOCK_CONSENSUS || result == BlockValidationResult::BLOCK_MUTATED))};
    if (!peer && always) return;
    if (!message.empty()) LogDebug(VeltrixLog::NET, "peer=%d: %s\n", nodeid, message);
}

bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer)
{
    {
        LOCK(peer.m_misbehavior_mutex);
        if (!peer.m_should_discourage) return false;
        // Cleared before the exemptions are looked at. For an exempt peer the warning is therefore
        // written once per offence and not on every send cycle.
        peer.m_should_discourage = false;
    }
    if (NetPermissions::HasFlag(pnode.m_permissions, NetPermissionFlags::NoBan)) {
        LogWarning("Not punishing noban peer %d!", peer.m_id);
        return false;
    }
    if (pnode.IsManualConn()) {
        LogWarning("Not punishing manually connected peer %d!", peer.m_id);
        return false;
    }
    // Many unrelated peers can share a local address, for example all inbound onion connections.
    // Discouraging it would shut them all out, so only this connection ends.
    if (pnode.m_address.IsLocal()) {
        LogDebug(VeltrixLog::NET, "Warning: disconnecting but not discouraging %s peer %d!\n",
                 pnode.m_inbound_onion ? "inbound onion" : "local", peer.m_id);
        pnode.m_disconnect = true;
        return true;
    }
    LogDebug(VeltrixLog::NET, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    // The discouragement is stored before the disconnection by address, so an immediate reconnect
    // already meets it. Without a ban manager the peer is only disconnected.
    if (m_banman) m_banman->Discourage(pnode.m_address);
    m_connman.DisconnectNode(static_cast<const CNetAddr&>(pnode.m_address));
    return true;
}

// --- message loop ---------------------------------------------------------------

bool PeerManagerImpl::ProcessMessages(CNode* pfrom, std::atomic<bool>& interrupt)
{
    // Works in a fixed order: pending "getdata" items, then one orphan transaction, and a new
    // message only when neither is left. The peer thus cannot pile up work by sending faster than
    // it is served. The result tells the caller whether to come back for this peer without
    // waiting.
    PeerRef peer = GetPeerRef(pfrom->GetId());
    if (peer == nullptr) return false;
    if (!pfrom->IsInboundConn() && !peer->m_outbound_version_sent) return false;
    {
        LOCK(peer->m_getdata_requests_mutex);
        if (!peer->m_getdata_requests.empty()) ServeGetDataRequests(*pfrom, *peer, interrupt);
    }
    const bool orphan_work{ProcessOrphanTx(*peer)};
    // Checked after the orphan step and before its result is used, so a connection marked for
    // closing is not reported as having more work.
    if (pfrom->m_disconnect) return false;
    if (orphan_work) return true;
    if (WITH_LOCK(peer->m_getdata_requests_mutex, return !peer->m_getdata_requests.empty())) return true;
    // The peer's send buffer is full. Reading another message could produce still more output, so
    // its messages wait until the buffer drains.
    if (pfrom->m_pause_send) return false;

    auto poll_result{pfrom->PollMessage()};
    if (!poll_result) return false;
    CNetMessage& msg{poll_result->first};
    const bool more{poll_result->second};

    if (m_opts.capture_messages && g_capture_message) {
        g_capture_message(pfrom->m_address, msg.m_type, MakeUCharSpan(msg.m_payload), /*is_incoming=*/true);
    }

    // A malformed payload makes the stream throw in the middle of a handler. The exception ends
    // that one message; the connection and the message loop go on.
    try {
        ProcessMessage(*pfrom, msg.m_type, msg.m_payload, msg.m_received_time, interrupt);
    } catch (const std::exception& e) {
        LogDebug(VeltrixLog::NET, "%s(%s, %u bytes): Exception '%s' (%s) caught\n", __func__, SanitizeString(msg.m_type),
                 msg.m_payload_size, e.what(), typeid(e).name());
    } catch (...) {
        LogDebug(VeltrixLog::NET, "%s(%s, %u bytes): Unknown exception caught\n", __func__, SanitizeString(msg.m_type),
                 msg.m_payload_size);
    }
    if (interrupt) return false;
    // True when another message is waiting, requested items are left over or the download manager
    // has more orphans for this peer.
    return more || WITH_LOCK(peer->m_getdata_requests_mutex, return !peer->m_getdata_requests.empty()) ||
           (m_txdownloadman && WITH_LOCK(m_tx_download_mutex, return m_txdownloadman->HaveMoreWork(peer->m_id)));
}

// The order of the tests is the handshake. First comes "version", and nothing else counts before
// it; then the messages that negotiate features, allowed up to "verack"; then everything else,
// which needs a fully connected peer. A handler placed further up would run in an earlier state
// than it expects.
void PeerManagerImpl::ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interrupt)
{
    LogDebug(VeltrixLog::NET, "received: %s (%u bytes) peer=%d\n", SanitizeString(msg_type), vRecv.size(), pfrom.GetId());
    PeerRef peer = GetPeerRef(pfrom.GetId());
    if (peer == nullptr) return;

    if (msg_type == NetMsgType::VERSION) {
        ProcessVersion(pfrom, *peer, vRecv);
        return;
    }
    if (pfrom.m_version == 0) {
        LogDebug(VeltrixLog::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                 SanitizeString(msg_type), pfrom.GetId());
        return;
    }
    if (msg_type == NetMsgType::VERACK) {
        ProcessVerack(pfrom, *peer);
        return;
    }
    if (msg_type == NetMsgType::SENDHEADERS) {
        peer->m_prefers_headers = true;
        return;
    }
    if (msg_type == NetMsgType::SENDCMPCT) {
        ProcessSendCmpct(pfrom, vRecv);
        return;
    }
    if (msg_type == NetMsgType::WTXIDRELAY) {
        // Too late after "verack", because ProcessVerack has already told the download manager
        // which form the peer uses.
        if (pfrom.m_fully_connected) {
            LogDebug(VeltrixLog::NET, "wtxidrelay received after verack, %s\n", pfrom.DisconnectMsg(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        if (pfrom.m_common_version < WTXID_RELAY_VERSION) {
            LogDebug(VeltrixLog::NET, "ignoring wtxidrelay due to old common version=%d from peer=%d\n",
                     pfrom.m_common_version.load(), pfrom.GetId());
            return;
        }
        // The counter rises only on the first message. FinalizeNode takes it down once per peer,
        // so counting a duplicate would leave it too high.
        if (!peer->m_wtxid_relay) {
            peer->m_wtxid_relay = true;
            m_wtxid_relay_peers++;
        } else {
            LogDebug(VeltrixLog::NET, "ignoring duplicate wtxidrelay from peer=%d\n", pfrom.GetId());
        }
        return;
    }
    if (msg_type == NetMsgType::SENDADDRV2) {
        if (pfrom.m_fully_connected) {
            LogDebug(VeltrixLog::NET, "sendaddrv2 received after verack, %s\n", pfrom.DisconnectMsg(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        // From here on addresses go to this peer as "addrv2", and those that do not fit the older
        // format are no longer withheld from it.
        peer->m_wants_addrv2 = true;
        return;
    }
    if (msg_type == NetMsgType::SENDTXRCNCL) {
        ProcessSendTxRcncl(pfrom, *peer, vRecv);
        return;
    }

    if (!pfrom.m_fully_connected) {
        LogDebug(VeltrixLog::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n", SanitizeString(msg_type),
                 pfrom.GetId());
        return;
    }

    // Such a connection serves one transaction. Beyond "getdata" for it and the "pong" that
    // confirms it, messages are ignored, and that includes the peer's pings and announcements.
    if (pfrom.IsPrivateBroadcastConn()) {
        if (msg_type != NetMsgType::PONG && msg_type != NetMsgType::GETDATA) {
            LogDebug(VeltrixLog::PRIVATEBROADCAST, "Ignoring incoming message '%s', peer=%d%s", SanitizeString(msg_type),
                     pfrom.GetId(), pfrom.LogIP(g_log_ips));
            return;
        }
    }

    if (msg_type == NetMsgType::INV) {
        ProcessInv(pfrom, *peer, vRecv, interrupt);
        return;
    }
    if (msg_type == NetMsgType::GETDATA) {
        ProcessGetData(pfrom, *peer, vRecv, interrupt);
        return;
    }
    if (msg_type == NetMsgType::GETBLOCKS) {
        ProcessGetBlocks(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::GETHEADERS) {
        ProcessGetHeaders(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::HEADERS) {
        if (m_chainman.m_blockman.IsLoadingBlocks()) {
            LogDebug(VeltrixLog::NET, "Unexpected headers message received from peer %d\n", pfrom.GetId());
            return;
        }
        // The count is read by hand so that it can be tested before memory for that many headers
        // is reserved.
        const uint64_t count{ReadCompactSize(vRecv)};
        if (count > m_opts.max_headers_result) {
            Misbehaving(*peer, tinyformat::format("headers message size = %u", count));
            return;
        }
        // Each header is hashed once, from the bytes as they came, for every
        // check after; two at a time where the processor allows it.
        std::vector<CBlockHeader> headers(count);
        std::vector<unsigned char> raw(count * BLOCK_HEADER_SIZE);
        for (uint64_t i = 0; i < count; ++i) {
            // A short payload fails the read below.
            if (vRecv.size() >= BLOCK_HEADER_SIZE) std::memcpy(&raw[i * BLOCK_HEADER_SIZE], vRecv.data(), BLOCK_HEADER_SIZE);
            vRecv >> headers[i];
            // The transaction count after each header is read to move the stream on; its value is
            // not checked.
            ReadCompactSize(vRecv);
        }
        std::vector<unsigned char> digests(count * uint256::size());
        // Produces one 32-byte digest per 80-byte header in the order of the input. The digests
        // are then cut into hashes that travel with the headers, so the proof-of-work check and
        // validation need not hash again.
        SHA256D80(digests.data(), raw.data(), count);
        std::vector<uint256> hashes;
        hashes.reserve(count);
        for (uint64_t i = 0; i < count; ++i) hashes.emplace_back(std::span{digests}.subspan(i * uint256::size(), uint256::size()));
        ProcessHeadersMessage(pfrom, *peer, std::move(headers), /*via_compact_block=*/false, std::move(hashes));
        return;
    }
    if (msg_type == NetMsgType::BLOCK) {
        ProcessBlock(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::PING) {
        // Peers at or below this version send pings without a nonce and expect no answer.
        if (pfrom.m_common_version > BIP0031_VERSION) {
            uint64_t nonce{0};
            vRecv >> nonce;
            PushTypedMessage(pfrom, NetMsgType::PONG, nonce);
        }
        return;
    }
    if (msg_type == NetMsgType::PONG) {
        ProcessPong(pfrom, *peer, vRecv, time_received);
        return;
    }
    if (msg_type == NetMsgType::TX) {
        ProcessTx(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::NOTFOUND) {
        ProcessNotFound(pfrom, vRecv);
        return;
    }
    if (msg_type == NetMsgType::FEEFILTER) {
        ProcessFeeFilter(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::FILTERLOAD) {
        ProcessFilterLoad(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::FILTERADD) {
        ProcessFilterAdd(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::FILTERCLEAR) {
        ProcessFilterClear(pfrom, *peer);
        return;
    }
    if (msg_type == NetMsgType::MEMPOOL) {
        ProcessMempoolRequest(pfrom, *peer);
        return;
    }
    if (msg_type == NetMsgType::GETCFILTERS) {
        ProcessGetCFilters(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::GETCFHEADERS) {
        ProcessGetCFHeaders(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::GETCFCHECKPT) {
        ProcessGetCFCheckPt(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::ADDR || msg_type == NetMsgType::ADDRV2) {
        ProcessAddrMessage(pfrom, *peer, msg_type, vRecv, interrupt);
        return;
    }
    if (msg_type == NetMsgType::GETADDR) {
        ProcessGetAddr(pfrom, *peer);
        return;
    }
    if (msg_type == NetMsgType::CMPCTBLOCK) {
        ProcessCompactBlock(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::BLOCKTXN) {
        ProcessBlockTxn(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::GETBLOCKTXN) {
        ProcessGetBlockTxn(pfrom, *peer, vRecv);
        return;
    }
    // Unknown types are logged and otherwise ignored, so a peer may speak extensions that we do
    // not know.
    LogDebug(VeltrixLog::NET, "Unknown message type \"%s\" from peer=%d", SanitizeString(msg_type), pfrom.GetId());
}

// --- handshake ------------------------------------------------------------------

void PeerManagerImpl::PushNodeVersion(CNode& pnode, const Peer& peer)
{
    uint64_t my_services{peer.m_our_services};
    const int64_t nTime{GetTime()};
    const uint64_t nonce{pnode.m_local_host_nonce};
    const int nNodeStartingHeight{m_best_height};
    const NodeId nodeid{pnode.GetId()};
    const CAddress addr{pnode.m_address};

    // The peer's address is echoed only when it is routable, not our proxy, and fits the older
    // encoding; otherwise an empty address takes its place.
    CService addr_you{addr.IsRoutable() && !IsProxy(addr) && addr.IsAddrV1Compatible() ? static_cast<CService>(addr) : CService{}};
    uint64_t your_services{addr.nServices};
    const bool tx_relay{!RejectIncomingTxs(pnode)};
    static const std::string user_agent{FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, {})};
    std::string ua{user_agent};
    int64_t time_sent{nTime};
    int height_sent{nNodeStartingHeight};
    bool relay_sent{tx_relay};
    // On a private broadcast connection the services, time, height, addresses and user agent are
    // replaced by constants and relay is declined, so the message does not carry this node's own
    // values. The protocol version and the nonce are sent as usual.
    if (pnode.IsPrivateBroadcastConn()) {
        my_services = 0;
        time_sent = 0;
        your_services = 0;
        addr_you = CService{};
        ua = "/pynode:0.0.1/";
        height_sent = 0;
        relay_sent = false;
    }
    // The order of the arguments is the layout of the message: version, services, time, receiver's
    // services and address, sender's services and address, nonce, user agent, height, relay flag.
    // The sender's address is left empty.
    PushTypedMessage(pnode, NetMsgType::VERSION, PROTOCOL_VERSION, my_services, time_sent, your_services,
                     kAddrV1(addr_you), my_services, kAddrV1(CService{}), nonce, ua, height_sent, relay_sent);
    LogDebug(VeltrixLog::NET, "send version message: version=%d, blocks=%d%s, txrelay=%d, peer=%d\n", PROTOCOL_VERSION,
             height_sent, g_log_ips ? tinyformat::format(", them=%s", addr_you.ToStringAddrPort()) : "", relay_sent, nodeid);
}

// Reads the peer's "version", rejects unsuitable peers and sets up what depends on the negotiated
// version. Fields after the receiver's address are optional and keep their defaults when the
// payload ends early. Nothing is stored in peer or pfrom until the checks have passed, apart from
// the disconnect mark.
void PeerManagerImpl::ProcessVersion(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (pfrom.m_version != 0) {
        LogDebug(VeltrixLog::NET, "redundant version message from peer=%d\n", pfrom.GetId());
        return;
    }
    int64_t nTime;
    CService addrMe;
    // Stays at this value when the message ends before the nonce.
    uint64_t nNonce{1};
    ServiceFlags nServices;
    int nVersion;
    std::string cleanSubVer;
    int starting_height{-1};
    bool fRelay{true};

    vRecv >> nVersion >> Using<CustomUintFormatter<8>>(nServices) >> nTime;
    // A negative time is raised to zero, so the clock offset below is computed from a non-negative
    // value.
    if (nTime < 0) nTime = 0;
    // Skips the eight bytes of service flags that precede the address in this field.
    vRecv.ignore(8);
    vRecv >> kAddrV1(addrMe);
    // Stored before the checks, so that the address manager learns the true services even of an
    // outbound peer that is about to be dropped for lacking them.
    if (!pfrom.IsInboundConn()) m_addrman.SetServices(pfrom.m_address, nServices);
    if (ExpectServicesFromConn(pfrom) && !HasAllDesirableServiceFlags(nServices)) {
        LogDebug(VeltrixLog::NET, "peer does not offer the expected services (%08x offered, %08x expected), %s\n",
                 nServices, GetDesirableServiceFlags(nServices), pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    if (nVersion < MIN_PEER_PROTO_VERSION) {
        LogDebug(VeltrixLog::NET, "peer using obsolete version %i, %s\n", nVersion, pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    // The 26 bytes are 8 of services, 16 of address and 2 of port.
    if (!vRecv.empty()) {
        // The receiver's services and address are repeated; unread.
        vRecv.ignore(26);
    }
    if (!vRecv.empty()) vRecv >> nNonce;
    if (!vRecv.empty()) {
        std::string strSubVer;
        vRecv >> LIMITED_STRING(strSubVer, MAX_SUBVERSION_LENGTH);
        cleanSubVer = SanitizeString(strSubVer);
    }
    if (!vRecv.empty()) vRecv >> starting_height;
    if (!vRecv.empty()) vRecv >> fRelay;

    // Each outbound connection of ours sends its own nonce. Meeting one of these on an inbound
    // connection means that we have dialled ourselves.
    if (pfrom.IsInboundConn() && !m_connman.CheckIncomingNonce(nNonce)) {
        LogInfo("connected to self at %s, disconnecting\n", pfrom.m_address.ToStringAddrPort());
        pfrom.m_disconnect = true;
        return;
    }
    // What an inbound peer calls us is a hint to our public address, and only routable values are
    // taken.
    if (pfrom.IsInboundConn() && addrMe.IsRoutable()) SeenLocal(addrMe);
    // An inbound peer speaks first and we answer here, once it has passed the checks. On outbound
    // connections SendMessages has sent our "version" already.
    if (pfrom.IsInboundConn()) PushNodeVersion(pfrom, peer);

    // Both sides use the lower of the two versions. Most feature tests look at this value, while
    // m_version keeps what the peer claimed.
    const int greatest_common_version{std::min(nVersion, PROTOCOL_VERSION)};
    pfrom.m_common_version = greatest_common_version;
    // A non-zero value marks the "version" as processed: other messages are accepted from now on
    // and a repeated "version" is dropped.
    pfrom.m_version = nVersion;
    pfrom.m_relevant_services = HasAllDesirableServiceFlags(nServices);
    peer.m_their_services = nServices;
    pfrom.SetAddrLocal(addrMe);
    {
        LOCK(pfrom.m_user_agent_lock);
        pfrom.m_clean_user_agent = cleanSubVer;
    }
    peer.m_starting_height = starting_height;

    // The state is needed also when the peer declined relay but may load a bloom filter, since
    // "filterload" turns relay on later. In all other cases the pointer stays null and the
    // transaction handlers skip the peer.
    if (!pfrom.IsBlockOnlyConn() && !pfrom.IsFeelerConn() && (fRelay || (peer.m_our_services & NODE_BLOOM))) {
        TxRelay* tx_relay = peer.SetTxRelay();
        LOCK(tx_relay->m_bloom_filter_mutex);
        tx_relay->m_relay_txs = fRelay;
    }
    if (fRelay) pfrom.m_relays_txs = true;

    const uint32_t mapped_as{m_connman.GetMappedAS(pfrom.m_address)};
    LogDebug(VeltrixLog::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, peer=%d%s%s\n",
             cleanSubVer, nVersion, starting_height, addrMe.ToStringAddrPort(), fRelay, pfrom.GetId(),
             pfrom.LogIP(g_log_ips), mapped_as ? tinyformat::format(", mapped_as=%d", mapped_as) : "");

    // Ends the handshake early for private broadcasts: no feature negotiation, address relay, time
    // sample or download state. A peer that does not relay transactions is useless for the purpose
    // and is dropped at once.
    if (pfrom.IsPrivateBroadcastConn()) {
        if (fRelay) {
            PushTypedMessage(pfrom, NetMsgType::VERACK);
        } else {
            LogDebug(VeltrixLog::PRIVATEBROADCAST, "Disconnecting: does not support transaction relay (connected in vain), peer=%d%s",
                     pfrom.GetId(), pfrom.LogIP(g_log_ips));
            pfrom.m_disconnect = true;
        }
        return;
    }

    // These have to be sent before our "verack", since the receiving side treats them as a fault
    // afterwards, as ProcessMessage here does.
    if (greatest_common_version >= WTXID_RELAY_VERSION) {
        PushTypedMessage(pfrom, NetMsgType::WTXIDRELAY);
        PushTypedMessage(pfrom, NetMsgType::SENDADDRV2);
        const TxRelay* tx_relay{peer.GetTxRelay()};
        const bool relays_to_us{tx_relay != nullptr && WITH_LOCK(tx_relay->m_bloom_filter_mutex, return tx_relay->m_relay_txs)};
        // Reconciliation is offered only where transactions flow in both directions. The salt is
        // made and remembered now; RegisterPeer completes the pair when the peer's own message
        // arrives.
        if (m_txreconciliation && relays_to_us && !pfrom.IsAddrFetchConn() && !m_opts.ignore_incoming_txs) {
            const uint64_t recon_salt{m_txreconciliation->PreRegisterPeer(pfrom.GetId())};
            PushTypedMessage(pfrom, NetMsgType::SENDTXRCNCL, TXRECONCILIATION_VERSION, recon_salt);
        }
    }
    PushTypedMessage(pfrom, NetMsgType::VERACK);

    {
        LOCK(cs_main);
        CNodeState* state = State(pfrom.GetId());
        // Preferred for block download are peers that we dialled or that hold the noban
        // permission, provided that they serve blocks. The counter is raised in the same lock
        // hold, matching the subtraction in FinalizeNode.
        state->fPreferredDownload = (!pfrom.IsInboundConn() || NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::NoBan)) &&
                                    !pfrom.IsAddrFetchConn() && PeerServesBlocks(nServices);
        m_num_preferred_download_peers += state->fPreferredDownload;
    }
    if (!pfrom.IsInboundConn() && StartAddressRelay(pfrom, peer)) {
        // Our own request: its answer is not cut by the rate limit.
        PushTypedMessage(pfrom, NetMsgType::GETADDR);
        peer.m_getaddr_sent = true;
        peer.m_addr_token_bucket += ADDR_MESSAGE_MAX_ENTRIES;
    }
    // A completed version exchange proves that the outbound address works, and the address manager
    // is told so.
    if (!pfrom.IsInboundConn()) m_addrman.Good(pfrom.m_address);

    // Includes the travel time of the message and is rounded to whole seconds.
    peer.m_time_offset = std::chrono::seconds{nTime - GetTime()};
    // Only peers that we chose ourselves contribute, so inbound connections cannot shift the
    // median against which our clock is judged.
    if (!pfrom.IsInboundConn()) {
        m_outbound_time_offsets->Add(peer.m_time_offset);
        m_outbound_time_offsets->WarnIfOutOfSync();
    }
    if (nVersion <= NO_BLOOM_VERSION_ALERT) {
        CSerializedNetMsg alert;
        alert.m_type = "alert";
        alert.m_data = FinalAlertPayload();
        m_connman.PushMessage(&pfrom, std::move(alert));
    }
    // A feeler only tests whether an address answers. That has been recorded above, so the
    // connection is finished.
    if (pfrom.IsFeelerConn()) {
        LogDebug(VeltrixLog::NET, "feeler connection completed, %s\n", pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
    }
}

// Completes the handshake. The peer is registered with the download manager before
// m_fully_connected is set, since the flag opens the way for announcements, which that manager
// must be able to attribute to a known peer.
void PeerManagerImpl::ProcessVerack(CNode& pfrom, Peer& peer)
{
    (void)peer;
    if (pfrom.m_fully_connected) {
        LogDebug(VeltrixLog::NET, "ignoring redundant verack message from peer=%d\n", pfrom.GetId());
        return;
    }
    const uint32_t mapped_as{m_connman.GetMappedAS(pfrom.m_address)};
    const std::string as_text{mapped_as ? tinyformat::format(", mapped_as=%d", mapped_as) : ""};
    if (!pfrom.IsInboundConn()) {
        LogInfo("New %s peer connected: transport: %s, version: %d, blocks=%d peer=%d%s%s\n",
                ConnectionTypeAsString(pfrom.m_conn_type), TransportTypeAsString(pfrom.m_transport->GetInfo().transport_type),
                pfrom.m_version.load(), peer.m_starting_height.load(), pfrom.GetId(), pfrom.LogIP(g_log_ips), as_text);
    } else {
        LogDebug(VeltrixLog::NET, "New %s peer connected: transport: %s, version: %d, blocks=%d peer=%d%s%s\n",
                 ConnectionTypeAsString(pfrom.m_conn_type), TransportTypeAsString(pfrom.m_transport->GetInfo().transport_type),
                 pfrom.m_version.load(), peer.m_starting_height.load(), pfrom.GetId(), pfrom.LogIP(g_log_ips), as_text);
    }
    if (pfrom.IsPrivateBroadcastConn()) {
        // Set before the announcement, because the peer's "getdata" in reply is accepted only from
        // a fully connected peer.
        pfrom.m_fully_connected = true;
        PushPrivateBroadcastTx(pfrom);
        return;
    }
    // Offers compact blocks in low-bandwidth mode: the peer may answer requests with them but
    // should not push them unasked.
    if (pfrom.m_common_version >= SHORT_IDS_BLOCKS_VERSION) {
        PushTypedMessage(pfrom, NetMsgType::SENDCMPCT, /*high_bandwidth=*/false, CMPCTBLOCKS_VERSION);
    }
    // Reconciliation identifies transactions by wtxid and needs the peer's salt. When either is
    // missing at the end of the handshake, the state prepared in ProcessVersion is dropped.
    if (m_txreconciliation && (!peer.m_wtxid_relay || !m_txreconciliation->IsRegistered(pfrom.GetId()))) {
        m_txreconciliation->ForgetPeer(pfrom.GetId());
    }
    if (m_txdownloadman) {
        LOCK(cs_main);
        // Read under cs_main, which is therefore taken before the download lock and held through
        // the registration.
        const bool preferred{Assert(State(pfrom.GetId()))->fPreferredDownload};
        LOCK(m_tx_download_mutex);
        m_txdownloadman->ConnectedPeer(pfrom.GetId(),
                                       node::TxDownloadConnectionInfo{
                                           .m_preferred = preferred,
                                           .m_relay_permissions = NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::Relay),
                                           .m_wtxid_relay = peer.m_wtxid_relay,
                                       });
    }
    // Last step on purpose: other code takes this flag to mean that everything above has been set
    // up.
    pfrom.m_fully_connected = true;
}

// Accepts the peer's half of the reconciliation handshake. It is valid only before "verack" and
// only when both sides have agreed to relay transactions; breaking that ends the connection. With
// reconciliation off the message is simply ignored.
void PeerManagerImpl::ProcessSendTxRcncl(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (!m_txreconciliation) {
        LogDebug(VeltrixLog::NET, "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n",
                 pfrom.GetId());
        return;
    }
    if (pfrom.m_fully_connected) {
        LogDebug(VeltrixLog::NET, "sendtxrcncl received after verack, %s\n", pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    if (RejectIncomingTxs(pfrom)) {
        LogDebug(VeltrixLog::NET, "sendtxrcncl received to which we indicated no tx relay, %s\n", pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    const TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr || !WITH_LOCK(tx_relay->m_bloom_filter_mutex, return tx_relay->m_relay_txs)) {
        LogDebug(VeltrixLog::NET, "sendtxrcncl received which indicated no tx relay to us, %s\n", pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    uint32_t peer_txreconcl_version;
    uint64_t remote_salt;
    vRecv >> peer_txreconcl_version >> remote_salt;
    // NotFound means that we never offered reconciliation to this peer. That is harmless and
    // ignored, whereas a second registration or an unacceptable version disconnects it.
    switch (m_txreconciliation->RegisterPeer(pfrom.GetId(), pfrom.IsInboundConn(), peer_txreconcl_version, remote_salt)) {
    case ReconciliationRegisterResult::NotFound:
        LogDebug(VeltrixLog::NET, "Ignore unexpected txreconciliation signal from peer=%d\n", pfrom.GetId());
        break;
    case ReconciliationRegisterResult::Success:
        break;
    case ReconciliationRegisterResult::AlreadyRegistered:
        LogDebug(VeltrixLog::NET, "txreconciliation protocol violation (sendtxrcncl received from already registered peer), %s\n",
                 pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        break;
    case ReconciliationRegisterResult::ProtocolViolation:
        LogDebug(VeltrixLog::NET, "txreconciliation protocol violation, %s\n", pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        break;
    }
}

// --- ping -----------------------------------------------------------------------

void PeerManagerImpl::MaybeSendPing(CNode& node_to, Peer& peer, std::chrono::microseconds now)
{
    // Closes the connection when a ping has gone unanswered for 20 minutes and the connection is
    // old enough for inactivity checks. Old peers keep the nonce at zero and are not caught by
    // this test.
    if (m_connman.InactivityChecksDue(node_to, std::chrono::duration_cast<std::chrono::seconds>(now)) &&
        peer.m_ping_nonce_sent && now > peer.m_ping_start.load() + TIMEOUT_INTERVAL) {
        LogDebug(VeltrixLog::NET, "ping timeout: %fs, %s", 0.000001 * (now - peer.m_ping_start.load()).count(),
                 node_to.DisconnectMsg(g_log_ips));
        node_to.m_disconnect = true;
        return;
    }
    bool pingSend{false};
    // A queued ping goes out even when another is still unanswered; its nonce then replaces the
    // older one. The automatic ping waits for the pong and then for two minutes since the last
    // start.
    if (peer.m_ping_queued) pingSend = true;
    if (peer.m_ping_nonce_sent == 0 && now > peer.m_ping_start.load() + PING_INTERVAL) pingSend = true;
    if (!pingSend) return;
    uint64_t nonce;
    // Zero stands for no outstanding ping and is drawn again.
    do {
        nonce = FastRandomContext().Rand64();
    } while (nonce == 0);
    peer.m_ping_queued = false;
    peer.m_ping_start = now;
    if (node_to.m_common_version > BIP0031_VERSION) {
        peer.m_ping_nonce_sent = nonce;
        PushTypedMessage(node_to, NetMsgType::PING, nonce);
    } else {
        // Such a peer sends no "pong", so nothing is marked as outstanding, and the start time
        // alone spaces the pings.
        peer.m_ping_nonce_sent = 0;
        PushTypedMessage(node_to, NetMsgType::PING);
    }
}

// Matches a "pong" with the outstanding ping. A wrong nonce leaves the ping open, as it may belong
// to an earlier one that was replaced. A zero nonce or a short payload closes it without a time,
// since a proper answer is no longer to be expected. Problems are logged and not punished.
void PeerManagerImpl::ProcessPong(CNode& pfrom, Peer& peer, DataStream& vRecv, std::chrono::microseconds time_received)
{
    const auto ping_end{time_received};
    uint64_t nonce{0};
    const size_t nAvail{vRecv.size()};
    bool bPingFinished{false};
    std::string sProblem;
    if (nAvail >= sizeof(nonce)) {
        vRecv >> nonce;
        if (peer.m_ping_nonce_sent != 0) {
            if (nonce == peer.m_ping_nonce_sent) {
                bPingFinished = true;
                const auto ping_time{ping_end - peer.m_ping_start.load()};
                // A clock that was set back can make the difference negative. The ping still
                // counts as answered, but no time is recorded.
                if (ping_time.count() >= 0) {
                    pfrom.PongReceived(ping_time);
                    // The ping was sent right after the transaction in ProcessGetData. Messages
                    // are handled in order, so its answer shows that the peer has received the
                    // transaction. The connection has then done its work.
                    if (pfrom.IsPrivateBroadcastConn()) {
                        m_tx_for_private_broadcast.NodeConfirmedReception(pfrom.GetId());
                        LogDebug(VeltrixLog::PRIVATEBROADCAST,
                                 "Got a PONG (the transaction will probably reach the network), marking for disconnect, peer=%d%s",
                                 pfrom.GetId(), pfrom.LogIP(g_log_ips));
                        pfrom.m_disconnect = true;
                    }
                } else {
                    sProblem = "Timing mishap";
                }
            } else {
                sProblem = "Nonce mismatch";
                if (nonce == 0) {
                    bPingFinished = true;
                    sProblem = "Nonce zero";
                }
            }
        } else {
            sProblem = "Unsolicited pong without ping";
        }
    } else {
        bPingFinished = true;
        sProblem = "Short payload";
    }
    if (!sProblem.empty()) {
        LogDebug(VeltrixLog::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", pfrom.GetId(), sProblem,
                 peer.m_ping_nonce_sent.load(), nonce, nAvail);
    }
    if (bPingFinished) peer.m_ping_nonce_sent = 0;
}

// --- headers --------------------------------------------------------------------

bool PeerManagerImpl::MaybeRequestHeaders(CNode& pfrom, const CBlockLocator& locator, Peer& peer)
{
    // The one gate for "getheaders". It sends when no request is outstanding or the last is more
    // than two minutes old, and reports whether it did. Handlers that accept an answer reset the
    // timestamp so that a follow-up can go out at once. The empty stop hash asks for as many
    // headers as the peer will send.
    const auto current_time{NodeClock::now()};
    if (current_time - peer.m_last_getheaders_timestamp > HEADERS_RESPONSE_TIME) {
        PushTypedMessage(pfrom, NetMsgType::GETHEADERS, locator, uint256());
        peer.m_last_getheaders_timestamp = current_time;
        return true;
    }
    return false;
}

// Records that the peer has this block. Needs cs_main.
void PeerManagerImpl::NoteBlockAnnouncement(NodeId nodeid, const uint256& hash)
{
    CNodeState* state = State(nodeid);
    if (!state) return;
    // The older unknown hash is resolved first, because the assignment below may overwrite it.
    ResolveUnknownBlockAnnouncement(nodeid);
    const CBlockIndex* pindex = m_chainman.m_blockman.LookupBlockIndex(hash);
    if (pindex && pindex->nChainWork > 0) {
        // At equal work the newer announcement wins, as it shows better what the peer is on now.
        if (state->pindexBestKnownBlock == nullptr || pindex->nChainWork >= state->pindexBestKnownBlock->nChainWork) {
            state->pindexBestKnownBlock = pindex;
        }
    } else {
        // Only the latest unknown hash is remembered. An announcement without an index entry
        // cannot be compared by work.
        state->hashLastUnknownBlock = hash;
    }
}

// Looks up the remembered hash again and moves it to pindexBestKnownBlock once its header is
// known. It does nothing while the header is still missing, so it can be called at any point
// before the peer's best block is used.
void PeerManagerImpl::ResolveUnknownBlockAnnouncement(NodeId nodeid)
{
    CNodeState* state = State(nodeid);
    if (!state || state->hashLastUnknownBlock.IsNull()) return;
    const CBlockIndex* pindex = m_chainman.m_blockman.LookupBlockIndex(state->hashLastUnknownBlock);
    if (pindex && pindex->nChainWork > 0) {
        if (state->pindexBestKnownBlock == nullptr || pindex->nChainWork >= state->pindexBestKnownBlock->nChainWork) {
            state->pindexBestKnownBlock = pindex;
        }
        state->hashLastUnknownBlock = uint256{};
    }
}

// A peer that has a block has its ancestors too. With a best known block at height 100, a block at
// height 98 is known if it is the ancestor of that block at 98; a rival at the same height is not.
bool PeerManagerImpl::PeerKnowsHeader(const CNodeState& state, const CBlockIndex* pindex) const
{
    if (state.pindexBestKnownBlock && pindex == state.pindexBestKnownBlock->GetAncestor(pindex->nHeight)) return true;
    if (state.pindexBestHeaderSent && pindex == state.pindexBestHeaderSent->GetAncestor(pindex->nHeight)) return true;
    return false;
}

// Takes the peer map's lock while cs_main is held. The reverse order must not be introduced
// elsewhere.
bool PeerManagerImpl::HasOutboundRequest(const uint256& hash) const
{
    auto range = mapBlocksInFlight.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        const PeerRef peer{GetPeerRef(it->second.first)};
        if (peer && !peer->m_is_inbound) return true;
    }
    return false;
}

bool PeerManagerImpl::MayServeBlock(const CBlockIndex& index) const
{
    if (m_chainman.ActiveChain().Contains(&index)) return true;
    // Off the active chain: only what was valid and is no older than a month
    // of proof-equivalent time, so peers cannot map our stale branches.
    constexpr int64_t STALE_RELAY_AGE_LIMIT{30 * 24 * 60 * 60};
    const CBlockIndex* best{m_chainman.m_best_header};
    // Both clocks must be under the limit. The second converts the work between the block and our
    // best header into time, so a branch with recent timestamps but far less work is refused as
    // well.
    return index.IsValid(BLOCK_VALID_SCRIPTS) && best != nullptr &&
           int64_t{best->nTime} - int64_t{index.nTime} < STALE_RELAY_AGE_LIMIT &&
           GetBlockProofEquivalentTime(*best, index, *best, m_chainparams.GetConsensus()) < STALE_RELAY_AGE_LIMIT;
}

// Answers with headers from the active chain after the last block of the locator that we share.
void PeerManagerImpl::ProcessGetHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    CBlockLocator locator;
    uint256 hashStop;
    vRecv >> locator >> hashStop;
    // An oversized locator costs lookups under cs_main and is not needed to describe a chain, so
    // the peer is dropped before that work is done.
    if (locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogDebug(VeltrixLog::NET, "getheaders locator size %lld > %d, %s\n", static_cast<long long>(locator.vHave.size()),
                 MAX_LOCATOR_SZ, pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(VeltrixLog::NET, "Ignoring getheaders from peer=%d while importing/reindexing\n", pfrom.GetId());
        return;
    }
    LOCK(cs_main);
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    if (tip == nullptr ||
        (tip->nChainWork < m_chainman.MinimumChainWork() && !NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::Download))) {
        LogDebug(VeltrixLog::NET, "Ignoring getheaders from peer=%d because active chain has too little work; sending empty response\n",
                 pfrom.GetId());
        // The empty reply tells the peer that nothing will come, so it need not wait for its
        // timeout. Peers with the download permission are served even from a chain of low work.
        PushTypedMessage(pfrom, NetMsgType::HEADERS, std::vector<HeaderWithCount>{});
        return;
    }
    CNodeState* nodestate = State(pfrom.GetId());
    const CBlockIndex* pindex{nullptr};
    // Without a locator the request concerns the single header named by the stop hash. The loop
    // below then ends after one step, as that header equals the stop. Branch blocks pass only
    // through MayServeBlock.
    if (locator.IsNull()) {
        pindex = m_chainman.m_blockman.LookupBlockIndex(hashStop);
        if (!pindex) return;
        if (!MayServeBlock(*pindex)) {
            LogDebug(VeltrixLog::NET, "%s: ignoring request from peer=%i for old block header that isn't in the main chain\n",
                     "ProcessMessage", pfrom.GetId());
            return;
        }
    } else {
        pindex = m_chainman.ActiveChainstate().FindForkInActiveChain(locator);
        // Starts after the common block, which the peer has already. At our tip this gives null
        // and the reply is empty.
        if (pindex) pindex = m_chainman.ActiveChain().Next(pindex);
    }
    std::vector<HeaderWithCount> vHeaders;
    int nLimit = static_cast<int>(m_opts.max_headers_result);
    LogDebug(VeltrixLog::NET, "getheaders %d to %s from peer=%d\n", (pindex ? pindex->nHeight : -1),
             hashStop.IsNull() ? "end" : hashStop.ToString(), pfrom.GetId());
    for (; pindex; pindex = m_chainman.ActiveChain().Next(pindex)) {
        vHeaders.push_back({pindex->GetHeader()});
        // Ends with the requested block or with a full message. A full message tells the peer that
        // there may be more.
        if (--nLimit <= 0 || pindex->GetBlockHash() == hashStop) break;
    }
    // A null pindex means that the loop ran past the end, so the peer now has everything up to our
    // tip, or had it already. Remembering this spares later announcements of the same headers.
    nodestate->pindexBestHeaderSent = pindex ? pindex : m_chainman.ActiveTip();
    PushTypedMessage(pfrom, NetMsgType::HEADERS, vHeaders);
    (void)peer;
}

// During initial download headers come by the thousand, so the line goes to the debug log;
// afterwards each batch with a new last header is worth an ordinary log entry.
void PeerManagerImpl::LogBlockHeader(const CBlockIndex& index, const CNode& peer, bool via_compact_block)
{
    const std::string text{tinyformat::format("Saw new %sheader hash=%s height=%d peer=%d%s", via_compact_block ? "cmpctblock " : "",
                                     index.GetBlockHash().ToString(), index.nHeight, peer.GetId(), peer.LogIP(g_log_ips))};
    if (m_chainman.IsInitialBlockDownload()) {
        LogDebug(VeltrixLog::VALIDATION, "%s\n", text);
    } else {
        LogInfo("%s\n", text);
    }
}

void PeerManagerImpl::HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    // Headers that attach to nothing we know: ask for the missing stretch, starting from our best
    // header. The last hash of the batch is kept as an unknown announcement, and resolves to the
    // peer's best block when the gap is filled.
    const CBlockIndex* best_header{WITH_LOCK(cs_main, return m_chainman.m_best_header)};
    if (MaybeRequestHeaders(pfrom, GetLocator(best_header), peer)) {
        LogDebug(VeltrixLog::NET, "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                 headers[0].GetHash().ToString(), headers[0].hashPrevBlock.ToString(), best_header ? best_header->nHeight : -1,
                 pfrom.GetId());
    }
    LOCK(cs_main);
    NoteBlockAnnouncement(pfrom.GetId(), headers.back().GetHash());
}

bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>& headers)
{
    // Hands the batch to a running pre-synchronisation, if there is one. Full batches are marked
    // as such, because a shorter one means that the peer's chain has ended. On a true result the
    // caller must look at headers again, since it now holds what was released, possibly nothing.
    LOCK(peer.m_headers_sync_mutex);
    if (!peer.m_headers_sync) return false;
    HeadersSyncState::ProcessingResult result{
        peer.m_headers_sync->ProcessNextHeaders(headers, headers.size() == m_opts.max_headers_result)};
    // Must come before the next request: with the old timestamp in place, MaybeRequestHeaders
    // would hold it back for up to two minutes.
    if (result.success) peer.m_last_getheaders_timestamp = {};
    if (result.request_more) {
        const CBlockLocator locator{peer.m_headers_sync->NextHeadersRequestLocator()};
        Assume(!locator.vHave.empty());
        if (!locator.vHave.empty() && MaybeRequestHeaders(pfrom, locator, peer)) {
            LogDebug(VeltrixLog::NET, "more getheaders (from %s) to peer=%d\n", locator.vHave.front().ToString(), pfrom.GetId());
        }
    }
    // The height is published only in the first phase. In the second phase the headers are
    // downloaded again and reach the block index, where the normal height shows the progress.
    if (peer.m_headers_sync->GetState() == HeadersSyncState::State::PRESYNC) {
        peer.m_presync_height = peer.m_headers_sync->GetPresyncHeight();
        m_chainman.ReportHeadersPresync(peer.m_headers_sync->GetPresyncHeight(), peer.m_headers_sync->GetPresyncTime());
    } else {
        peer.m_presync_height = -1;
    }
    if (peer.m_headers_sync->GetState() == HeadersSyncState::State::FINAL) {
        // Dropped in the final state, whether it succeeded or failed. Later headers of this peer
        // are then handled the ordinary way.
        peer.m_headers_sync.reset();
        peer.m_presync_height = -1;
        // A short batch that releases nothing ends the peer's chain below
        // the work this sync waited for.
        if (result.success && result.released_headers.empty()) MaybeDisconnectLowWorkPeer(pfrom);
    }
    // Replaces the input in place. Headers that were merely counted or stored are thereby withheld
    // from validation.
    headers.swap(result.released_headers);
    return true;
}

// Keeps chains of little work out of the block index. The work of the known starting block plus
// the work claimed by the batch must reach the threshold. Below it, a full batch starts a
// pre-synchronisation, as more may follow, and a short one is dropped.
bool PeerManagerImpl::TryLowWorkHeadersSync(CNode& pfrom, Peer& peer, const CBlockIndex& chain_start,
                                            std::vector<CBlockHeader>& headers)
{
    const arith_uint256 threshold{NearTipWorkThreshold()};
    const arith_uint256 total_work{chain_start.nChainWork + CalculateClaimedHeadersWork(headers)};
    if (total_work >= threshold) return false;
    if (headers.size() == m_opts.max_headers_result) {
        HeadersSyncParams params{m_opts.headers_sync_params.value_or(m_chainparams.GetHeadersSyncParams())};
        // Either parameter being zero means that the network has set none.
        if (params.commitment_period == 0 || params.redownload_buffer_length == 0) params = DEFAULT_HEADERS_SYNC_PARAMS;
        {
            LOCK(peer.m_headers_sync_mutex);
            peer.m_headers_sync = std::make_unique<HeadersSyncState>(peer.m_id, m_chainparams.GetConsensus(), params,
                                                                     chain_start, threshold);
        }
        LogDebug(VeltrixLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n",
                 chain_start.nHeight + headers.size(), pfrom.GetId());
        // The batch itself is the first step of the pre-synchronisation.
        return IsContinuationOfLowWorkHeadersSync(pfrom, peer, headers);
    }
    // A short batch ends the peer's chain: it has too little work.
    LogDebug(VeltrixLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n", chain_start.nHeight + headers.size(),
             pfrom.GetId());
    MaybeDisconnectLowWorkPeer(pfrom);
    headers.clear();
    return true;
}

void PeerManagerImpl::MaybeDisconnectLowWorkPeer(CNode& pfrom)
{
    // During initial download such an outbound peer only holds a sync slot.
    if (m_chainman.IsInitialBlockDownload() && pfrom.IsOutboundOrBlockRelayConn()) {
        LogInfo("outbound peer headers chain has insufficient work, %s\n", pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
    }
}

// Carries a batch of headers from the cheap checks to validation. Proof of work and continuity
// come first and need no lock, then a running pre-synchronisation, then the work threshold, and
// only what passes enters the block index. Afterwards more headers are requested and blocks may be
// fetched directly.
void PeerManagerImpl::ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers,
                                            bool via_compact_block, std::vector<uint256>&& hashes)
{
    size_t nCount = headers.size();
    if (nCount == 0) {
        // An empty message is still an answer, so a new request may go out at once.
        peer.m_last_getheaders_timestamp = {};
        // An empty answer to a pre-synchronisation's request: the peer's
        // chain ends there, below the work it waited for.
        bool ended_presync{false};
        {
            LOCK(peer.m_headers_sync_mutex);
            if (peer.m_headers_sync) {
                LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: empty headers message\n", pfrom.GetId());
                peer.m_headers_sync.reset();
                peer.m_presync_height = -1;
                ended_presync = true;
            }
        }
        if (ended_presync) MaybeDisconnectLowWorkPeer(pfrom);
        return;
    }
    // Each header is hashed once, for these checks and for validation.
    if (hashes.size() != nCount) {
        // The caller sent no hashes or the wrong number, so they are computed here. The compact
        // block path calls without them.
        hashes.clear();
        hashes.reserve(nCount);
        for (const CBlockHeader& header : headers) hashes.push_back(header.GetHash());
    }
    // The target changes rarely within a batch: derived once per run of equal nBits.
    std::optional<arith_uint256> target;
    for (size_t i = 0; i < nCount; ++i) {
        if (i == 0 || headers[i].nBits != headers[i - 1].nBits) {
            target = DeriveTarget(headers[i].nBits, m_chainparams.GetConsensus().powLimit);
        }
        // A missing target means that nBits is malformed or easier than the network permits.
        // Otherwise the hash, read as a number, must not exceed the target.
        if (!target || UintToArith256(hashes[i]) > *target) {
            Misbehaving(peer, "header with invalid proof of work");
            return;
        }
    }
    // Each header must name the hash of the one before it. The checks below rely on this when they
    // look up only the first header's parent and the last header's hash.
    for (size_t i = 1; i < nCount; ++i) {
        if (headers[i].hashPrevBlock != hashes[i - 1]) {
            Misbehaving(peer, "non-continuous headers sequence");
            return;
        }
    }

    // A peer in pre-synchronisation feeds it; only released headers go on,
    // and those have proved their chain's work.
    bool already_validated_work{false};
    if (IsContinuationOfLowWorkHeadersSync(pfrom, peer, headers)) {
        if (headers.empty()) return;
        // Lets the later steps skip the work threshold and leave the request timestamp alone.
        already_validated_work = true;
        // The released headers replace the message's.
        hashes.clear();
    }
    // A full message means the peer may have more, also while a
    // pre-synchronisation still takes its headers.
    const bool may_have_more{nCount == m_opts.max_headers_result};

    // Only the first parent needs looking up, as the batch is known to be continuous.
    const CBlockIndex* chain_start{WITH_LOCK(cs_main, return m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock))};
    if (!chain_start) {
        if (!already_validated_work) HandleUnconnectingHeaders(pfrom, peer, headers);
        return;
    }
    // The pre-synchronisation cleared the timestamp for its answer and set
    // it again when it asked for more: that request stays outstanding.
    if (!already_validated_work) peer.m_last_getheaders_timestamp = {};

    // For released headers the passed hashes were cleared, so the last one is computed afresh.
    const uint256 last_hash{hashes.empty() ? headers.back().GetHash() : hashes.back()};
    // If we have the last header, we have the whole batch, and its work need not be judged again.
    const bool received_new_header{WITH_LOCK(cs_main, return m_chainman.m_blockman.LookupBlockIndex(last_hash) == nullptr)};
    if (!already_validated_work && received_new_header) {
        if (TryLowWorkHeadersSync(pfrom, peer, *chain_start, headers)) return;
    }

    BlockValidationState state;
    const CBlockIndex* pindexLast{nullptr};
    // The flag vouches for the chain's work. That holds at this point: the batch met the
    // threshold, was released by a pre-synchronisation, or ends in a header already in our index.
    if (!m_chainman.ProcessNewBlockHeaders(headers, hashes, /*min_pow_checked=*/true, state, &pindexLast)) {
        if (state.IsInvalid()) {
            // Only worth a warning for a peer that we dialled: if such peers keep sending a chain
            // that we once judged invalid, the error may be on our side.
            if (!pfrom.IsInboundConn() && state.GetResult() == BlockValidationResult::BLOCK_CACHED_INVALID) {
                LogWarning("%s (received from peer=%i). If this happens with all peers, consider database corruption (that -reindex may fix) or a potential consensus incompatibility.",
                           state.GetDebugMessage(), pfrom.GetId());
            }
            MaybePunishNodeForBlock(pfrom.GetId(), state, via_compact_block, "invalid header received");
            return;
        }
    }
    if (pindexLast == nullptr) return;
    if (received_new_header) LogBlockHeader(*pindexLast, pfrom, /*via_compact_block=*/false);

    // Asked from the last header just accepted, so the peer can continue there. A
    // pre-synchronisation that asked for more itself has left its timestamp set, and this request
    // is then held back.
    if (may_have_more) {
        if (MaybeRequestHeaders(pfrom, GetLocator(pindexLast), peer)) {
            LogDebug(VeltrixLog::NET, "more getheaders (%d) to end to peer=%d (startheight:%d)\n", pindexLast->nHeight,
                     pfrom.GetId(), peer.m_starting_height.load());
        }
    }
    // Both calls below work on CNodeState and the active chain and expect this lock.
    LOCK(cs_main);
    UpdatePeerStateForReceivedHeaders(pfrom, peer, *pindexLast, received_new_header, may_have_more);
    HeadersDirectFetchBlocks(pfrom, peer, *pindexLast);
}

// Updates what the accepted headers tell about the peer: its best block, the time of its last
// useful announcement, whether its chain is worth staying for, and whether it earns protection
// from eviction.
void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& peer, const CBlockIndex& last_header,
                                                        bool received_new_header, bool may_have_more_headers)
{
    (void)peer;
    CNodeState* nodestate = State(pfrom.GetId());
    NoteBlockAnnouncement(pfrom.GetId(), last_header.GetBlockHash());
    // Only headers that were new and beat our tip count. Repeating known headers does not improve
    // a peer's standing in EvictExtraOutboundPeers.
    if (received_new_header && last_header.nChainWork > m_chainman.ActiveTip()->nChainWork) {
        nodestate->m_last_block_announcement = GetTime();
    }
    // The peer has nothing more to send, yet its best chain is below the minimum work. While
    // further headers may come, this verdict would be premature.
    if (!may_have_more_headers && nodestate->pindexBestKnownBlock &&
        nodestate->pindexBestKnownBlock->nChainWork < m_chainman.MinimumChainWork()) {
        MaybeDisconnectLowWorkPeer(pfrom);
    }
    // A peer just marked for disconnection must not take one of the four protected places. The
    // m_protect test keeps the counter from rising twice for one peer.
    if (!pfrom.m_disconnect && pfrom.IsFullOutboundConn() && nodestate->pindexBestKnownBlock != nullptr) {
        if (m_outbound_peers_with_protect_from_disconnect < MAX_OUTBOUND_PEERS_TO_PROTECT_FROM_DISCONNECT &&
            nodestate->pindexBestKnownBlock->nChainWork >= m_chainman.ActiveTip()->nChainWork && !nodestate->m_chain_sync.m_protect) {
            LogDebug(VeltrixLog::NET, "Protecting outbound peer=%d from eviction\n", pfrom.GetId());
            nodestate->m_chain_sync.m_protect = true;
            ++m_outbound_peers_with_protect_from_disconnect;
        }
    }
}

// Sent once per connection, and only when the peer's chain is known to exceed the minimum work.
// Earlier, header announcements from a peer on some low-work chain would be of no use to us.
void PeerManagerImpl::MaybeAnnounceHeadersPreference(CNode& pto, Peer& peer)
{
    if (peer.m_sent_sendheaders || pto.m_common_version < SENDHEADERS_VERSION) return;
    LOCK(cs_main);
    const CNodeState& state = *State(pto.GetId());
    if (state.pindexBestKnownBlock != nullptr && state.pindexBestKnownBlock->nChainWork > m_chainman.MinimumChainWork()) {
        PushTypedMessage(pto, NetMsgType::SENDHEADERS);
        peer.m_sent_sendheaders = true;
    }
}

// Sorts announcements into transactions for the download manager and blocks for the headers sync.
// Blocks are not requested here: an unknown one leads to a "getheaders", and the download follows
// from the headers.
void PeerManagerImpl::ProcessInv(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt)
{
    std::vector<CInv> vInv;
    vRecv >> vInv;
    if (vInv.size() > MAX_INV_SZ) {
        Misbehaving(peer, tinyformat::format("inv message size = %u", vInv.size()));
        return;
    }
    const bool reject_tx_invs{RejectIncomingTxs(pfrom)};
    LOCK(cs_main);
    LOCK(m_tx_download_mutex);
    const auto current_time{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    // Points into vInv and ends at the last unknown block of the message. By convention the newest
    // comes last, so one request for headers covers the others too.
    const uint256* best_block{nullptr};
    for (const CInv& inv : vInv) {
        if (interrupt) return;
        // Each peer announces in one form only; the other is ignored.
        if ((peer.m_wtxid_relay && inv.type == MSG_TX) || (!peer.m_wtxid_relay && inv.type == MSG_WTX)) continue;
        if (inv.IsGenTxMsg()) {
            if (reject_tx_invs) {
                LogDebug(VeltrixLog::NET, "transaction (%s) inv sent in violation of protocol, %s\n", inv.hash.ToString(),
                         pfrom.DisconnectMsg(g_log_ips));
                pfrom.m_disconnect = true;
                return;
            }
            // Remembered even when the transaction is not requested, for instance during initial
            // download, so that we do not announce it back to this peer.
            AddKnownTx(peer, inv.hash);
            if (!m_chainman.IsInitialBlockDownload() && m_txdownloadman) {
                const bool have{m_txdownloadman->AddTxAnnouncement(pfrom.GetId(), ToGenTxid(inv), current_time)};
                LogDebug(VeltrixLog::NET, "got inv: %s  %s peer=%d\n", inv.ToString(), have ? "have" : "new", pfrom.GetId());
            }
            continue;
        }
        if (inv.type != MSG_BLOCK) {
            LogDebug(VeltrixLog::NET, "Unknown inv type \"%s\" received from peer=%d\n", inv.ToString(), pfrom.GetId());
            continue;
        }
        const bool fAlreadyHave{m_chainman.m_blockman.LookupBlockIndex(inv.hash) != nullptr};
        LogDebug(VeltrixLog::NET, "got inv: %s  %s peer=%d\n", inv.ToString(), fAlreadyHave ? "have" : "new", pfrom.GetId());
        NoteBlockAnnouncement(pfrom.GetId(), inv.hash);
        if (!fAlreadyHave && !m_chainman.m_blockman.IsLoadingBlocks() && !IsBlockInFlight(inv.hash)) best_block = &inv.hash;
    }
    if (best_block != nullptr) {
        CNodeState& state = *Assert(State(pfrom.GetId()));
        // A headers-sync peer is asked whenever it announces something unknown. Any other peer is
        // asked at most once, and only if this block has not already led to such a request, so one
        // new block does not set off requests to all peers at once.
        if (state.fSyncStarted || (!peer.m_inv_triggered_getheaders_before_sync && *best_block != m_last_block_inv_triggering_headers_sync)) {
            if (MaybeRequestHeaders(pfrom, GetLocator(m_chainman.m_best_header), peer)) {
                LogDebug(VeltrixLog::NET, "getheaders (%d) %s to peer=%d\n", m_chainman.m_best_header->nHeight,
                         best_block->ToString(), pfrom.GetId());
            }
            if (!state.fSyncStarted) {
                peer.m_inv_triggered_getheaders_before_sync = true;
                m_last_block_inv_triggering_headers_sync = *best_block;
            }
        }
    }
}

// --- block download ---------------------------------------------------------------

bool PeerManagerImpl::IsBlockInFlight(const uint256& hash) const
{
    return mapBlocksInFlight.contains(hash);
}

// Cancels the request for a block with one peer, or with every peer when from_peer is empty. Queue
// entry, map entry, timers and counter are changed together. Needs cs_main.
void PeerManagerImpl::RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer)
{
    auto range = mapBlocksInFlight.equal_range(hash);
    while (range.first != range.second) {
        auto [node_id, list_it] = range.first->second;
        if (from_peer && *from_peer != node_id) {
            range.first++;
            continue;
        }
        CNodeState& state = *Assert(State(node_id));
        // The front entry is leaving, so the next one becomes the block being waited for and its
        // time starts now. The maximum keeps the start from moving backwards.
        if (state.vBlocksInFlight.begin() == list_it) {
            state.m_downloading_since = std::max(state.m_downloading_since,
                                                 std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()));
        }
        state.vBlocksInFlight.erase(list_it);
        if (state.vBlocksInFlight.empty()) m_peers_downloading_from--;
        // Any block taken off the peer's queue counts as progress, so a suspected stall is
        // forgotten.
        state.m_stalling_since = 0us;
        range.first = mapBlocksInFlight.erase(range.first);
    }
}

// Registers a request in both containers. Returns false, without changing anything, when this peer
// already has the block in its queue. Requests with other peers do not matter here; callers that
// want a single download have to check IsBlockInFlight first.
bool PeerManagerImpl::MarkBlockInFlight(NodeId nodeid, const CBlockIndex* pindex, std::list<QueuedBlock>::iterator* pit)
{
    const uint256& hash{pindex->GetBlockHash()};
    CNodeState* state = State(nodeid);
    Assert(state != nullptr);
    auto range = mapBlocksInFlight.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first == nodeid) {
            if (pit) *pit = it->second.second;
            return false;
        }
    }
    // A list, because later insertions and removals must not disturb the iterator that is stored
    // in the map.
    auto it = state->vBlocksInFlight.insert(state->vBlocksInFlight.end(),
                                            QueuedBlock{pindex, pit ? std::make_unique<PartiallyDownloadedBlock>(m_mempool) : nullptr});
    if (pit) *pit = it;
    // The queue was empty before: the peer now counts as downloading and the deadline clock
    // starts.
    if (state->vBlocksInFlight.size() == 1) {
        state->m_downloading_since = std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
        m_peers_downloading_from++;
    }
    // Inserting at the end of the range keeps entries of the same hash in order of request.
    // Compact block handling depends on the first entry being the earliest.
    mapBlocksInFlight.insert(range.second, {hash, {nodeid, it}});
    return true;
}

// Picks up to count blocks of the peer's best chain that we lack. nodeStaller is set only when the
// window is used up and another peer holds the block that blocks it; otherwise it is left as the
// caller set it.
void PeerManagerImpl::FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& vBlocks,
                                               NodeId& nodeStaller)
{
    if (count == 0) return;
    vBlocks.reserve(vBlocks.size() + count);
    CNodeState* state = State(peer.m_id);
    Assert(state != nullptr);
    ResolveUnknownBlockAnnouncement(peer.m_id);
    LogDebug(VeltrixLog::NET, "DOWNLOAD DEBUG peer=%d bestKnown=%d lastCommon=%d ourTip=%d count=%d services=%016x limited=%d IBD=%d\n",
             peer.m_id, state->pindexBestKnownBlock ? state->pindexBestKnownBlock->nHeight : -1,
             state->pindexLastCommonBlock ? state->pindexLastCommonBlock->nHeight : -1, m_chainman.ActiveHeight(), count,
             uint64_t{peer.m_their_services.load()}, PeerIsLimited(peer.m_their_services), m_chainman.IsInitialBlockDownload());
    // Only a chain with at least our tip's work and the minimum work is worth downloading, and the
    // peer must have named one.
    if (state->pindexBestKnownBlock == nullptr || state->pindexBestKnownBlock->nChainWork < m_chainman.ActiveTip()->nChainWork ||
        state->pindexBestKnownBlock->nChainWork < m_chainman.MinimumChainWork()) {
        return;
    }
    const Chainstate& active{m_chainman.ActiveChainstate()};
    // While a chain from a snapshot is being completed in the background, blocks are fetched only
    // from peers whose best chain contains the snapshot block. Others are on a branch that this
    // chainstate cannot follow.
    if (const CBlockIndex* snap_base{active.SnapshotBase()}; snap_base != nullptr && m_chainman.GetBackgroundSyncRange()) {
        if (state->pindexBestKnownBlock->GetAncestor(snap_base->nHeight) != snap_base) {
            LogDebug(VeltrixLog::NET, "Not downloading blocks from peer=%d, which doesn't have the snapshot block in its best chain.\n",
                     peer.m_id);
            return;
        }
    }
    const CBlockIndex* fork{LastCommonAncestor(state->pindexBestKnownBlock, m_chainman.ActiveTip())};
    // Starts from the fork with our active chain unless a higher point on the peer's chain is
    // remembered. A remembered block that is no longer on the peer's best chain is replaced as
    // well, which happens after the peer reorganises.
    if (state->pindexLastCommonBlock == nullptr || fork->nChainWork > state->pindexLastCommonBlock->nChainWork ||
        state->pindexBestKnownBlock->GetAncestor(state->pindexLastCommonBlock->nHeight) != state->pindexLastCommonBlock) {
        state->pindexLastCommonBlock = fork;
    }
    if (state->pindexLastCommonBlock == state->pindexBestKnownBlock) return;
    const CBlockIndex* pindexWalk = state->pindexLastCommonBlock;
    // The window limits how far ahead of the common block downloads may run. It keeps blocks on
    // disk roughly in order and makes a peer that holds up the earliest one noticeable.
    CollectBlocksToDownload(vBlocks, peer, state, pindexWalk, count, pindexWalk->nHeight + BLOCK_DOWNLOAD_WINDOW,
                            &m_chainman.ActiveChain(), &nodeStaller);
}

void PeerManagerImpl::TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& vBlocks,
                                                     const CBlockIndex* from_tip, const CBlockIndex* target_block)
{
    // Uses what room the regular search left in vBlocks, so blocks near the tip come first.
    if (vBlocks.size() >= count) return;
    CNodeState* state = Assert(State(peer.m_id));
    if (state->pindexBestKnownBlock == nullptr || state->pindexBestKnownBlock->GetAncestor(target_block->nHeight) != target_block) {
        return;
    }
    // Ends at the target block even when the window reaches further. Without the active chain and
    // the staller pointer, CollectBlocksToDownload neither moves pindexLastCommonBlock nor blames
    // anyone for a stall.
    CollectBlocksToDownload(vBlocks, peer, state, from_tip, count,
                            std::min<int>(from_tip->nHeight + BLOCK_DOWNLOAD_WINDOW, target_block->nHeight), nullptr, nullptr);
}

// Walks the peer's best chain upwards from pindexWalk and appends blocks that we neither have nor
// have requested, until count is reached or the window ends.
void PeerManagerImpl::CollectBlocksToDownload(std::vector<const CBlockIndex*>& vBlocks, const Peer& peer, CNodeState* state,
                                              const CBlockIndex* pindexWalk, unsigned int count, int nWindowEnd,
                                              const CChain* activeChain, NodeId* nodeStaller)
{
    std::vector<const CBlockIndex*> vToFetch;
    // One block beyond the window is included on purpose. Reaching it without having found
    // anything to request is how the stall below is recognised.
    const int nMaxHeight{std::min<int>(state->pindexBestKnownBlock->nHeight, nWindowEnd + 1)};
    const bool is_limited_peer{PeerIsLimited(peer.m_their_services)};
    NodeId waitingfor{-1};
    const int segwit_height{m_chainparams.GetConsensus().DeploymentHeight(Consensus::SEGWIT)};
    while (pindexWalk->nHeight < nMaxHeight) {
        // The index links only backwards, so a stretch is filled from its top end down and then
        // used from the bottom up. With 1000 blocks ahead and 16 wanted, 128 are prepared at once,
        // which saves repeated ancestor searches over runs of blocks already present.
        const int nToFetch{std::min(nMaxHeight - pindexWalk->nHeight,
                                    std::max<int>(static_cast<int>(count) - static_cast<int>(vBlocks.size()), 128))};
        vToFetch.resize(nToFetch);
        pindexWalk = state->pindexBestKnownBlock->GetAncestor(pindexWalk->nHeight + nToFetch);
        vToFetch[nToFetch - 1] = pindexWalk;
        for (int i = nToFetch - 1; i > 0; i--) vToFetch[i - 1] = vToFetch[i]->pprev;

        for (const CBlockIndex* pindex : vToFetch) {
            // Everything above an invalid block is invalid too, so the search ends here.
            if (!pindex->IsValid(BLOCK_VALID_TREE)) return;
            // Without witness data such a block could not be validated, nor could those after it.
            if (!(peer.m_their_services & NODE_WITNESS) && pindex->nHeight >= segwit_height) return;
            if (pindex->nStatus & BLOCK_HAVE_DATA || (activeChain && activeChain->Contains(pindex))) {
                // Moves the start of the next search past this block, provided that it and all its
                // ancestors have their transactions.
                if (activeChain && pindex->HaveNumChainTxs()) state->pindexLastCommonBlock = pindex;
                continue;
            }
            if (IsBlockInFlight(pindex->GetBlockHash())) {
                // Remembers who was asked first for the lowest block still on its way. That peer
                // is the one to blame if the window cannot move.
                if (waitingfor == -1) waitingfor = mapBlocksInFlight.lower_bound(pindex->GetBlockHash())->second.first;
                continue;
            }
            if (pindex->nHeight > nWindowEnd) {
                // Nothing could be requested within the window, so the first pending block holds
                // everything up. A peer does not report itself as the staller.
                if (vBlocks.empty() && waitingfor != peer.m_id) {
                    if (nodeStaller) *nodeStaller = waitingfor;
                }
                return;
            }
            // With the peer's best block at 1000, height 714 lies 286 below and is skipped, while
            // 715 is requested. The loop goes on because later blocks may be within reach.
            if (is_limited_peer && (state->pindexBestKnownBlock->nHeight - pindex->nHeight >= NODE_NETWORK_LIMITED_ALLOW_CONN_BLOCKS)) {
                continue;
            }
            vBlocks.push_back(pindex);
            if (vBlocks.size() == count) return;
        }
    }
}

bool PeerManagerImpl::CanFetchDirectly() const
{
    // True when our tip is young enough that a new block probably builds on it. With a 600 second
    // spacing the tip may be up to 12000 seconds old.
    return m_chainman.ActiveTip()->nTime > GetTime() - m_chainparams.GetConsensus().nPowTargetSpacing * DIRECT_FETCH_SPACINGS;
}

void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header)
{
    // Requests the blocks of a newly announced chain at once rather than in the next send cycle.
    // It applies near the tip only, and only for a chain with at least our tip's work.
    CNodeState* nodestate = State(pfrom.GetId());
    if (BlockRequestsStopped()) return;
    if (!(CanFetchDirectly() && last_header.IsValid(BLOCK_VALID_TREE) &&
          m_chainman.ActiveTip()->nChainWork <= last_header.nChainWork)) {
        return;
    }
    const int segwit_height{m_chainparams.GetConsensus().DeploymentHeight(Consensus::SEGWIT)};
    std::vector<const CBlockIndex*> vToFetch;
    const CBlockIndex* pindexWalk{&last_header};
    // Walks back from the announced header to our chain. The loop gives up once more blocks are
    // missing than a peer may have in transit; pindexWalk is then still off the active chain.
    while (pindexWalk && !m_chainman.ActiveChain().Contains(pindexWalk) && vToFetch.size() <= MAX_BLOCKS_IN_TRANSIT_PER_PEER) {
        if (!(pindexWalk->nStatus & BLOCK_HAVE_DATA) && !IsBlockInFlight(pindexWalk->GetBlockHash()) &&
            (pindexWalk->nHeight < segwit_height || (peer.m_their_services & NODE_WITNESS))) {
            vToFetch.push_back(pindexWalk);
        }
        pindexWalk = pindexWalk->pprev;
    }
    // Too far for a direct fetch. The regular window-based download in the send cycle handles the
    // rest.
    if (!pindexWalk || !m_chainman.ActiveChain().Contains(pindexWalk)) {
        LogDebug(VeltrixLog::NET, "Large reorg, won't direct fetch to %s (%d)\n", last_header.GetBlockHash().ToString(),
                 last_header.nHeight);
        return;
    }
    std::vector<CInv> vGetData;
    // Oldest first, so the blocks arrive in the order in which they can be connected. Requests
    // already in the peer's queue count towards its limit.
    for (auto it = vToFetch.rbegin(); it != vToFetch.rend(); ++it) {
        if (nodestate->vBlocksInFlight.size() >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) break;
        const uint32_t type{(peer.m_their_services & NODE_WITNESS) ? uint32_t{MSG_WITNESS_BLOCK} : uint32_t{MSG_BLOCK}};
        vGetData.emplace_back(type, (*it)->GetBlockHash());
        MarkBlockInFlight(pfrom.GetId(), *it);
        LogDebug(VeltrixLog::NET, "Requesting block %s from  peer=%d\n", (*it)->GetBlockHash().ToString(), pfrom.GetId());
    }
    if (vGetData.size() > 1) {
        LogDebug(VeltrixLog::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                 last_header.GetBlockHash().ToString(), last_header.nHeight);
    }
    // One new block and nothing else on the way: as a compact block, which the
    // mempool mostly fills.
    if (vGetData.size() == 1 && !m_opts.ignore_incoming_txs && nodestate->m_provides_cmpctblocks && mapBlocksInFlight.size() == 1 &&
        last_header.pprev != nullptr && last_header.pprev->IsValid(BLOCK_VALID_CHAIN)) {
        vGetData[0] = CInv{MSG_CMPCT_BLOCK, vGetData[0].hash};
    }
    if (!vGetData.empty()) PushTypedMessage(pfrom, NetMsgType::GETDATA, vGetData);
}

// The work below which a chain is not worth storing: the tip's work less 144 blocks of the tip's
// difficulty, but not below the network's minimum. With a tip at 1000 units and 5 units per block
// that is 1000 - 720 = 280.
arith_uint256 PeerManagerImpl::NearTipWorkThreshold() const
{
    LOCK(cs_main);
    arith_uint256 near{0};
    if (const CBlockIndex* tip{m_chainman.ActiveTip()}) {
        const arith_uint256 recent{GetBlockProof(*tip) * 144};
        // The subtraction is limited to the tip's work, because the unsigned number would
        // otherwise wrap to a huge value on a short chain.
        near = tip->nChainWork - std::min(recent, tip->nChainWork);
    }
    return std::max(near, m_chainman.MinimumChainWork());
}

// Handles a full block, requested or not. Whether it had been requested decides if it is stored
// regardless of its place relative to the tip, so that is determined before the request is
// cleared.
void PeerManagerImpl::ProcessBlock(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(VeltrixLog::NET, "Unexpected block message received from peer %d\n", pfrom.GetId());
        return;
    }
    auto pblock = std::make_shared<CBlock>();
    vRecv >> TX_SER_WITH_WITNESS(*pblock);
    const uint256 hash{pblock->GetHash()};
    LogDebug(VeltrixLog::NET, "received block %s peer=%d\n", hash.ToString(), pfrom.GetId());

    const CBlockIndex* prev_block{WITH_LOCK(cs_main, return m_chainman.m_blockman.LookupBlockIndex(pblock->hashPrevBlock))};
    // A mutated block has the right header but a changed body. Caught here, its verdict does not
    // get attached to the block's hash, and the genuine block can still come from someone else.
    // The test needs the height for the segwit rule, so it is left out when the parent is unknown.
    if (prev_block &&
        IsBlockMutated(*pblock, prev_block->nHeight + 1 >= m_chainparams.GetConsensus().DeploymentHeight(Consensus::SEGWIT))) {
        LogDebug(VeltrixLog::NET, "Received mutated block from peer=%d\n", peer.m_id);
        Misbehaving(peer, "mutated block");
        // Clears the request with this peer alone, so the block can be requested again while other
        // downloads of it continue.
        WITH_LOCK(cs_main, RemoveBlockRequest(hash, peer.m_id));
        return;
    }
    bool forceProcessing{false};
    bool min_pow_checked{false};
    {
        LOCK(cs_main);
        // True if any peer was asked for it, not necessarily this one. The removal below would
        // erase that information.
        forceProcessing = IsBlockInFlight(hash);
        RemoveBlockRequest(hash, pfrom.GetId());
        // emplace keeps an existing entry, so the first deliverer remains the one responsible.
        mapBlockSource.emplace(hash, std::make_pair(pfrom.GetId(), true));
        // Vouches for enough work only when the parent is known and its chain including this block
        // reaches the threshold. Otherwise the block is passed on without that assurance.
        if (prev_block && prev_block->nChainWork + ProofOfBits(pblock->nBits) >= NearTipWorkThreshold()) min_pow_checked = true;
    }
    ProcessReceivedBlock(pfrom, pblock, forceProcessing, min_pow_checked);
}

// The common end of the three ways in which a block arrives. It runs without cs_main, as
// validation takes its own locks and calls back into this class.
void PeerManagerImpl::ProcessReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                                           bool min_pow_checked)
{
    bool new_block{false};
    m_chainman.ProcessNewBlock(block, force_processing, min_pow_checked, &new_block);
    if (new_block) {
        node.m_last_block_time = std::chrono::seconds{GetTime()};
        LOCK(cs_main);
        // The block is stored, so the requests still open with any peer are cancelled and their
        // slots freed.
        RemoveBlockRequest(block->GetHash(), std::nullopt);
    } else {
        LOCK(cs_main);
        // Known already or refused before it was stored: the source entry is dropped here, since
        // it is no longer of use.
        mapBlockSource.erase(block->GetHash());
    }
}

// Queues the hashes after the fork for announcement by inv; the send cycle sends them. At most 500
// are queued per request.
void PeerManagerImpl::ProcessGetBlocks(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    CBlockLocator locator;
    uint256 hashStop;
    vRecv >> locator >> hashStop;
    if (locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogDebug(VeltrixLog::NET, "getblocks locator size %lld > %d, %s\n", static_cast<long long>(locator.vHave.size()),
                 MAX_LOCATOR_SZ, pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    {
        BlockValidationState state;
        // Connects blocks that are stored but not yet active, so the answer reflects the best
        // chain we have. Done before cs_main is taken.
        if (!m_chainman.ActiveChainstate().ActivateBestChain(state)) {
            LogDebug(VeltrixLog::NET, "failed to activate chain (%s)\n", state.ToString());
        }
    }
    LOCK(cs_main);
    const CBlockIndex* pindex{m_chainman.ActiveChainstate().FindForkInActiveChain(locator)};
    if (pindex) pindex = m_chainman.ActiveChain().Next(pindex);
    int nLimit{MAX_GETBLOCKS_RESULTS};
    LogDebug(VeltrixLog::NET, "getblocks %d to %s limit %d from peer=%d\n", (pindex ? pindex->nHeight : -1),
             hashStop.IsNull() ? "end" : hashStop.ToString(), nLimit, pfrom.GetId());
    const int64_t spacing{m_chainparams.GetConsensus().nPowTargetSpacing};
    // Blocks nearer to the tip than this are expected to survive pruning until the peer asks for
    // them. With a 600 second spacing it is 288 - 6 = 282, leaving about an hour of margin.
    const int nPrunedBlocksLikelyToHave{NODE_NETWORK_LIMITED_MIN_BLOCKS - static_cast<int>(3600 / spacing)};
    for (; pindex; pindex = m_chainman.ActiveChain().Next(pindex)) {
        if (pindex->GetBlockHash() == hashStop) {
            LogDebug(VeltrixLog::NET, "  getblocks stopping at %d %s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
            break;
        }
        // Only a pruning node can lack the blocks; an archive answers all.
        if (m_chainman.m_blockman.IsPruneMode() &&
            (!(pindex->nStatus & BLOCK_HAVE_DATA) || pindex->nHeight <= m_chainman.ActiveTip()->nHeight - nPrunedBlocksLikelyToHave)) {
            LogDebug(VeltrixLog::NET, " getblocks stopping, pruned or too old block at %d %s\n", pindex->nHeight,
                     pindex->GetBlockHash().ToString());
            break;
        }
        WITH_LOCK(peer.m_block_inv_mutex, peer.m_blocks_for_inv_relay.push_back(pindex->GetBlockHash()));
        if (--nLimit <= 0) {
            LogDebug(VeltrixLog::NET, "  getblocks stopping at limit %d %s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
            // Remembers where the list was cut. Once the peer downloads this block,
            // ProcessGetBlockData sends an inv of our tip and the peer asks on.
            WITH_LOCK(peer.m_block_inv_mutex, peer.m_continuation_block = pindex->GetBlockHash());
            break;
        }
    }
}

// Requests one block from a chosen peer on demand. The error texts go back to the caller; success
// means only that the request was sent, not that the block will arrive.
util::Expected<void, std::string> PeerManagerImpl::FetchBlock(NodeId peer_id, const CBlockIndex& block_index)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) return util::Unexpected{std::string{"Loading blocks ..."}};
    PeerRef peer = GetPeerRef(peer_id);
    if (peer == nullptr) return util::Unexpected{std::string{"Peer does not exist"}};
    if (!(peer->m_their_services & NODE_WITNESS)) return util::Unexpected{std::string{"Pre-SegWit peer"}};
    LOCK(cs_main);
    const uint256& hash{block_index.GetBlockHash()};
    // Gives up requests with other peers, so that the block is now expected from the chosen one.
    RemoveBlockRequest(hash, std::nullopt);
    if (!MarkBlockInFlight(peer_id, &block_index)) return util::Unexpected{std::string{"Already requested from this peer"}};
    const bool success = m_connman.ForNode(peer_id, [this, &hash](CNode* node) {
        const std::vector<CInv> invs{CInv{MSG_WITNESS_BLOCK, hash}};
        PushTypedMessage(*node, NetMsgType::GETDATA, invs);
        return true;
    });
    if (!success) {
        // Nobody will answer this request: leave no stale in-flight mark.
        RemoveBlockRequest(hash, peer_id);
        return util::Unexpected{std::string{"Peer not fully connected"}};
    }
    LogDebug(VeltrixLog::NET, "Requesting block %s from peer=%d\n", hash.ToString(), peer_id);
    return {};
}

// --- data serving ---------------------------------------------------------------------

void PeerManagerImpl::ProcessGetData(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt)
{
    // Adds the request to the peer's queue and serves the front of it immediately. What is left
    // over is continued by ProcessMessages before further messages are read.
    std::vector<CInv> vInv;
    vRecv >> vInv;
    if (vInv.size() > MAX_INV_SZ) {
        Misbehaving(peer, tinyformat::format("getdata message size = %u", vInv.size()));
        return;
    }
    LogDebug(VeltrixLog::NET, "received getdata (%u invsz) peer=%d\n", vInv.size(), pfrom.GetId());
    if (!vInv.empty()) LogDebug(VeltrixLog::NET, "received getdata for: %s peer=%d\n", vInv[0].ToString(), pfrom.GetId());
    // Here the only acceptable request is for the one transaction that was announced. Anything
    // else ends the connection, as it could not be answered within the purpose of that connection.
    if (pfrom.IsPrivateBroadcastConn()) {
        const std::string peeraddr{g_log_ips ? ", peeraddr=" + pfrom.m_address.ToStringAddrPort() : ""};
        const std::optional<CTransactionRef> pending{m_tx_for_private_broadcast.GetTxForNode(pfrom.GetId())};
        if (!pending) {
            LogDebug(VeltrixLog::PRIVATEBROADCAST, "Disconnecting: got GETDATA without sending an INV, peer=%d%s",
                     pfrom.GetId(), peeraddr);
            pfrom.m_disconnect = true;
            return;
        }
        // The comparison is by txid, which is the form PushPrivateBroadcastTx announced.
        if (vInv.size() == 1 && vInv[0].type == MSG_TX && vInv[0].hash == (*pending)->GetHash().ToUint256()) {
            PushTypedMessage(pfrom, NetMsgType::TX, TX_SER_WITH_WITNESS(**pending));
            // Sent directly behind the transaction. Its "pong" serves as the confirmation of
            // receipt in ProcessPong.
            peer.m_ping_queued = true;
            MaybeSendPing(pfrom, peer, std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch()));
            return;
        }
        LogDebug(VeltrixLog::PRIVATEBROADCAST, "Disconnecting: got an unexpected GETDATA message, peer=%d%s",
                 pfrom.GetId(), peeraddr);
        pfrom.m_disconnect = true;
        return;
    }
    LOCK(peer.m_getdata_requests_mutex);
    peer.m_getdata_requests.insert(peer.m_getdata_requests.end(), vInv.begin(), vInv.end());
    ServeGetDataRequests(pfrom, peer, interrupt);
}

CTransactionRef PeerManagerImpl::FindTxForGetData(const TxRelay& tx_relay, const GenTxid& gtxid)
{
    // The transactions of the block just pushed are public already.
    {
        LOCK(m_most_recent_block_mutex);
        // Built by the first lookup after a new block. Each transaction is entered under both
        // hashes, since a peer may ask by either.
        if (m_most_recent_block && !m_most_recent_block_txs) {
            auto txs{std::make_shared<std::map<GenTxid, CTransactionRef>>()};
            for (const auto& tx : m_most_recent_block->vtx) {
                txs->emplace(tx->GetHash(), tx);
                txs->emplace(tx->GetWitnessHash(), tx);
            }
            m_most_recent_block_txs = std::move(txs);
        }
        if (m_most_recent_block_txs) {
            if (auto it{m_most_recent_block_txs->find(gtxid)}; it != m_most_recent_block_txs->end()) return it->second;
        }
    }
    // Only what was in the pool before our last announcement to this peer:
    // a peer must not learn of a transaction earlier than by our inv.
    const uint64_t last_inv{WITH_LOCK(tx_relay.m_tx_inventory_mutex, return tx_relay.m_last_inv_sequence)};
    if (m_mempool == nullptr) return nullptr;
    LOCK(m_mempool->m_pool_mutex);
    const auto iter{gtxid.IsWtxid() ? m_mempool->GetIter(Wtxid::FromUint256(gtxid.ToUint256()))
                                    : m_mempool->GetIter(Txid::FromUint256(gtxid.ToUint256()))};
    // An entry added after the last trickle to this peer has an equal or higher sequence and is
    // treated as not found, even though it is in the pool.
    if (iter && (*iter)->GetSequence() < last_inv) return (*iter)->GetSharedTx();
    return nullptr;
}

void PeerManagerImpl::ServeGetDataRequests(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt)
{
    // Serves transactions up to the first item that is not one, then at most one other item.
    // Served items are erased together at the end.
    TxRelay* tx_relay{peer.GetTxRelay()};
    auto& queue{peer.m_getdata_requests};
    auto it{queue.begin()};
    std::vector<CInv> vNotFound;
    while (it != queue.end() && it->IsGenTxMsg()) {
        if (interrupt) return;
        // The rest stays in the queue until the send buffer has room again.
        if (pfrom.m_pause_send) break;
        const CInv& inv{*it++};
        // A peer without transaction relay gets no transactions and no "notfound" either; its
        // items are just consumed.
        if (tx_relay == nullptr) continue;
        if (CTransactionRef tx{FindTxForGetData(*tx_relay, ToGenTxid(inv))}) {
            // MSG_TX asks for the form without witness. The other transaction types get the full
            // one.
            if (inv.IsMsgTx()) {
                PushTypedMessage(pfrom, NetMsgType::TX, TX_SER_NO_WITNESS(*tx));
            } else {
                PushTypedMessage(pfrom, NetMsgType::TX, TX_SER_WITH_WITNESS(*tx));
            }
            // A peer has now taken the transaction from us, so the periodic rebroadcast no longer
            // needs to repeat it.
            if (m_mempool) m_mempool->RemoveUnbroadcastTx(tx->GetHash());
        } else {
            vNotFound.push_back(inv);
        }
    }
    // One block per pass: the message loop comes back for the next.
    if (it != queue.end() && !pfrom.m_pause_send) {
        const CInv inv{*it++};
        // An item of an unknown type is consumed without a reply, so that it cannot block the
        // queue.
        if (inv.IsGenBlkMsg()) ProcessGetBlockData(pfrom, peer, inv);
    }
    queue.erase(queue.begin(), it);
    // Tells the peer that it can ask someone else straight away and need not wait for its own
    // timeout.
    if (!vNotFound.empty()) PushTypedMessage(pfrom, NetMsgType::NOTFOUND, vNotFound);
}

// Serves one block in the form asked for. The checks run under cs_main, the reading from disk and
// the sending do not, so that a slow disk does not hold up validation. In between the block may be
// pruned, which is handled after the read.
void PeerManagerImpl::ProcessGetBlockData(CNode& pfrom, Peer& peer, const CInv& inv)
{
    std::shared_ptr<const CBlock> recent_block;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> recent_compact_block;
    {
        LOCK(m_most_recent_block_mutex);
        // The cached block and its compact form are copied together under one lock, so that they
        // belong to the same block.
        recent_block = m_most_recent_block;
        recent_compact_block = m_most_recent_compact_block;
    }
    // A block still waiting for connection is connected first, so that the
    // checks below see it on the active chain.
    bool activate{false};
    {
        LOCK(cs_main);
        const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(inv.hash)};
        // The block and its ancestors have their transactions, the header is valid, but the
        // scripts have not been checked yet.
        activate = pindex != nullptr && pindex->HaveNumChainTxs() && pindex->IsValid(BLOCK_VALID_TREE) &&
                   !pindex->IsValid(BLOCK_VALID_SCRIPTS);
    }
    if (activate) {
        BlockValidationState state;
        if (!m_chainman.ActiveChainstate().ActivateBestChain(state)) {
            LogDebug(VeltrixLog::NET, "failed to activate chain (%s)\n", state.ToString());
        }
    }

    const CBlockIndex* pindex{nullptr};
    FlatFilePos pos;
    uint256 tip_hash;
    bool serve_compact{false};
    {
        // Everything is looked up again, because the activation above may have changed both the
        // chain and the block's state.
        LOCK(cs_main);
        pindex = m_chainman.m_blockman.LookupBlockIndex(inv.hash);
        if (pindex == nullptr) return;
        if (!MayServeBlock(*pindex)) {
            LogDebug(VeltrixLog::NET, "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                     "ProcessGetBlockData", pfrom.GetId());
            return;
        }
        const CBlockIndex* best{m_chainman.m_best_header};
        // Concerns old blocks and filtered ones, which weigh on the upload budget without helping
        // anyone to follow the tip. Recent blocks are still served, and peers with the download
        // permission are exempt.
        if (m_connman.OutboundTargetReached(true) &&
            ((best != nullptr && int64_t{best->nTime} - int64_t{pindex->nTime} > HISTORICAL_BLOCK_AGE) || inv.IsMsgFilteredBlk()) &&
            !NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::Download)) {
            LogDebug(VeltrixLog::NET, "historical block serving limit reached, %s\n", pfrom.DisconnectMsg(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        const CBlockIndex* tip{m_chainman.ActiveTip()};
        // A node that advertises only recent blocks does not serve deeper ones, because the answer
        // would reveal that it has more or less than advertised. At a limit of 290, a block 290
        // below the tip is served and one 291 below is not.
        if (!NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::NoBan) && PeerIsLimited(peer.m_our_services) &&
            tip->nHeight - pindex->nHeight > LIMITED_SERVING_DEPTH) {
            LogDebug(VeltrixLog::NET, "Ignore block request below NODE_NETWORK_LIMITED threshold, %s\n",
                     pfrom.DisconnectMsg(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        if (!(pindex->nStatus & BLOCK_HAVE_DATA)) return;
        // Copied while the lock protects the index entry; the read below uses this copy without
        // the lock.
        pos = FlatFilePos{pindex->nFile, pindex->nDataPos};
        tip_hash = tip->GetBlockHash();
        serve_compact = CanFetchDirectly() && pindex->nHeight >= tip->nHeight - MAX_CMPCTBLOCK_DEPTH;
    }

    std::shared_ptr<const CBlock> block;
    bool read{false};
    // The block most recently pushed is what peers ask for most, and this avoids the disk.
    if (recent_block && recent_block->GetHash() == inv.hash) {
        block = recent_block;
        read = true;
    } else if (inv.IsMsgWitnessBlk()) {
        // The stored form is the network form with witnesses: sent as is.
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::BLOCK;
        if (m_chainman.m_blockman.ReadRawBlock(pos, msg.m_data)) {
            m_connman.PushMessage(&pfrom, std::move(msg));
            read = true;
        }
    } else {
        auto from_disk{std::make_shared<CBlock>()};
        read = m_chainman.m_blockman.ReadBlock(*from_disk, pos, inv.hash);
        block = std::move(from_disk);
    }
    if (!read) {
        // Pruning between the two steps is normal and only logged for debugging. Any other failed
        // read points to a storage problem and is an error. The peer is dropped in both cases, so
        // it does not wait for a block that will not come.
        if (WITH_LOCK(cs_main, return m_chainman.m_blockman.IsBlockPruned(*pindex))) {
            LogDebug(VeltrixLog::NET, "Block was pruned before it could be read, %s\n", pfrom.DisconnectMsg(g_log_ips));
        } else {
            LogError("Cannot load block from disk, %s\n", pfrom.DisconnectMsg(g_log_ips));
        }
        pfrom.m_disconnect = true;
        return;
    }
    // Null when the raw bytes have already been sent above.
    if (block) {
        if (inv.IsMsgBlk()) {
            PushTypedMessage(pfrom, NetMsgType::BLOCK, TX_SER_NO_WITNESS(*block));
        } else if (inv.IsMsgWitnessBlk()) {
            PushTypedMessage(pfrom, NetMsgType::BLOCK, TX_SER_WITH_WITNESS(*block));
        } else if (inv.IsMsgCmpctBlk()) {
            // Deep blocks go whole: the receiver's mempool will not hold
            // their transactions.
            if (!serve_compact) {
                PushTypedMessage(pfrom, NetMsgType::BLOCK, TX_SER_WITH_WITNESS(*block));
            } else if (recent_compact_block && recent_compact_block->m_header.GetHash() == inv.hash) {
                m_connman.PushMessage(&pfrom, CompactBlockMsg(*recent_compact_block));
            } else {
                m_connman.PushMessage(&pfrom, CompactBlockMsg(CBlockHeaderAndShortTxIDs{*block, m_rng.Rand64()}));
            }
        } else if (inv.IsMsgFilteredBlk()) {
            SendFilteredBlock(pfrom, peer, *block);
        }
    }

    LOCK(peer.m_block_inv_mutex);
    // The peer has reached the end of a full "getblocks" answer. Clearing the hash afterwards
    // makes sure that the hint goes out once per batch.
    if (inv.hash == peer.m_continuation_block) {
        // Tells the peer to ask for the next batch: sent even when the tip
        // was announced before.
        PushTypedMessage(pfrom, NetMsgType::INV, std::vector<CInv>{CInv{MSG_BLOCK, tip_hash}});
        peer.m_continuation_block = uint256{};
    }
}

void PeerManagerImpl::SendFilteredBlock(CNode& pfrom, Peer& peer, const CBlock& block)
{
    // Without relay state or a loaded filter nothing is sent.
    TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    std::optional<CMerkleBlock> merkle_block;
    {
        // Matching may add outpoints to the peer's filter; they stay for
        // the next match.
        LOCK(tx_relay->m_bloom_filter_mutex);
        // The proof is built under the lock because matching reads and may extend the filter. The
        // sending below works on the finished copy.
        if (tx_relay->m_bloom_filter) merkle_block.emplace(block, *tx_relay->m_bloom_filter);
    }
    if (!merkle_block) return;
    PushTypedMessage(pfrom, NetMsgType::MERKLEBLOCK, *merkle_block);
    // The transactions follow the proof in separate messages, so the client need not ask for those
    // it is interested in.
    for (const auto& [pos, txid] : merkle_block->m_matched_txn) {
        PushTypedMessage(pfrom, NetMsgType::TX, TX_SER_NO_WITNESS(*block.vtx[pos]));
    }
}

// --- filtered clients ---------------------------------------------------------------

void PeerManagerImpl::ProcessFilterLoad(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    // Installs the peer's filter and replaces an earlier one. Using it without the service being
    // offered ends the connection. A successful load also turns relay on for a peer that declined
    // it in its "version", which is how filtering clients connect.
    if (!(peer.m_our_services & NODE_BLOOM)) {
        LogDebug(VeltrixLog::NET, "filterload received despite not offering bloom services, %s\n",
                 pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    CBloomFilter filter;
    vRecv >> filter;
    // Tested after reading but before the filter is installed, so an oversized one is never
    // matched against.
    if (!filter.IsWithinSizeLimits()) {
        Misbehaving(peer, "too-large bloom filter");
        return;
    }
    TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    {
        LOCK(tx_relay->m_bloom_filter_mutex);
        tx_relay->m_bloom_filter = std::make_unique<CBloomFilter>(std::move(filter));
        tx_relay->m_relay_txs = true;
    }
    // The same facts are kept on the CNode, outside the relay state and its lock.
    pfrom.m_bloom_filter = true;
    pfrom.m_relays_txs = true;
}

// Adds one element to the loaded filter. Too large an element, or adding to a filter that was
// never loaded, counts as misbehaviour. A peer without relay state is ignored.
void PeerManagerImpl::ProcessFilterAdd(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (!(peer.m_our_services & NODE_BLOOM)) {
        LogDebug(VeltrixLog::NET, "filteradd received despite not offering bloom services, %s\n",
                 pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    std::vector<unsigned char> data;
    vRecv >> data;
    // The largest script element: no output or input can push more.
    bool bad{data.size() > MAX_SCRIPT_ELEMENT_SIZE};
    if (!bad) {
        if (TxRelay* tx_relay{peer.GetTxRelay()}) {
            LOCK(tx_relay->m_bloom_filter_mutex);
            if (tx_relay->m_bloom_filter) {
                tx_relay->m_bloom_filter->insert(data);
            } else {
                bad = true;
            }
        }
    }
    if (bad) Misbehaving(peer, "bad filteradd message");
}

// Removing the filter means that the peer now wants every transaction, so relay is turned on even
// if its "version" had declined it.
void PeerManagerImpl::ProcessFilterClear(CNode& pfrom, Peer& peer)
{
    if (!(peer.m_our_services & NODE_BLOOM)) {
        LogDebug(VeltrixLog::NET, "filterclear received despite not offering bloom services, %s\n",
                 pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    {
        LOCK(tx_relay->m_bloom_filter_mutex);
        tx_relay->m_bloom_filter.reset();
        tx_relay->m_relay_txs = true;
    }
    pfrom.m_bloom_filter = false;
    pfrom.m_relays_txs = true;
}

// Permits the request when bloom services are offered and the upload target has not been reached,
// or when the peer has the mempool permission. A refused peer is disconnected unless it holds
// noban, in which case the request is just ignored.
void PeerManagerImpl::ProcessMempoolRequest(CNode& pfrom, Peer& peer)
{
    const bool mempool_permission{NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::Mempool)};
    const bool noban{NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::NoBan)};
    if (!(peer.m_our_services & NODE_BLOOM) && !mempool_permission) {
        if (!noban) {
            LogDebug(VeltrixLog::NET, "mempool request with bloom filters disabled, %s\n", pfrom.DisconnectMsg(g_log_ips));
            pfrom.m_disconnect = true;
        }
        return;
    }
    if (m_connman.OutboundTargetReached(false) && !mempool_permission) {
        if (!noban) {
            LogDebug(VeltrixLog::NET, "mempool request with bandwidth limit reached, %s\n", pfrom.DisconnectMsg(g_log_ips));
            pfrom.m_disconnect = true;
        }
        return;
    }
    if (TxRelay* tx_relay{peer.GetTxRelay()}) {
        LOCK(tx_relay->m_tx_inventory_mutex);
        // Only noted here. SendTxInventory builds the answer with the next trickle, applying the
        // fee and bloom filters of that moment.
        tx_relay->m_send_mempool = true;
    }
}

// --- block filters -------------------------------------------------------------------

bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type,
                                                uint32_t start_height, const uint256& stop_hash,
                                                uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                                BlockFilterIndex*& filter_index)
{
    // Covers both an unknown type and a peer to which the service was not offered.
    if (filter_type != BlockFilterType::BASIC || !(peer.m_our_services & NODE_COMPACT_FILTERS)) {
        LogDebug(VeltrixLog::NET, "peer requested unsupported block filter type: %d, %s\n",
                 static_cast<uint8_t>(filter_type), node.DisconnectMsg(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    {
        LOCK(cs_main);
        stop_index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        // Unknown blocks and old branch blocks are refused alike, so the reply does not show which
        // of them we hold.
        if (stop_index == nullptr || !MayServeBlock(*stop_index)) {
            LogDebug(VeltrixLog::NET, "peer requested invalid block hash: %s, %s\n", stop_hash.ToString(),
                     node.DisconnectMsg(g_log_ips));
            node.m_disconnect = true;
            return false;
        }
    }
    const uint32_t stop_height{static_cast<uint32_t>(stop_index->nHeight)};
    // Has to come before the span test: both numbers are unsigned, and a start above the stop
    // would wrap around there.
    if (start_height > stop_height) {
        LogDebug(VeltrixLog::NET, "peer sent invalid getcfilters/getcfheaders with start height %d and stop height %d, %s\n",
                 start_height, stop_height, node.DisconnectMsg(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    // The span includes both ends. With a limit of 1000, heights 0 to 999 differ by 999 and pass;
    // 0 to 1000 would be 1001 filters and is refused.
    if (stop_height - start_height >= max_height_diff) {
        LogDebug(VeltrixLog::NET, "peer requested too many cfilters/cfheaders: %d / %d, %s\n",
                 stop_height - start_height + 1, max_height_diff, node.DisconnectMsg(g_log_ips));
        node.m_disconnect = true;
        return false;
    }
    filter_index = GetBlockFilterIndex(filter_type);
    // The service was offered but the index is not available. That is our problem and not the
    // peer's, so the connection stays open.
    if (filter_index == nullptr) {
        LogDebug(VeltrixLog::NET, "Filter index for supported type %s not found\n", BlockFilterTypeName(filter_type));
        return false;
    }
    return true;
}

std::optional<PeerManagerImpl::BlockFilterRequest> PeerManagerImpl::ReadBlockFilterRequest(
    CNode& node, Peer& peer, DataStream& vRecv, bool has_start_height, uint32_t max_height_diff)
{
    // Reads the fields in wire order. Without a start height on the wire it stays at zero. The
    // type is converted unchecked here and judged by PrepareBlockFilterRequest.
    BlockFilterRequest request;
    vRecv >> request.type_byte;
    if (has_start_height) vRecv >> request.start_height;
    vRecv >> request.stop_hash;
    request.type = static_cast<BlockFilterType>(request.type_byte);
    if (!PrepareBlockFilterRequest(node, peer, request.type, request.start_height, request.stop_hash, max_height_diff,
                                   request.stop_index, request.index)) {
        return std::nullopt;
    }
    return request;
}

// Sends one "cfilter" message per block in order of height. When the index cannot supply the
// range, nothing is sent, as a partial answer could not be told from a complete one.
void PeerManagerImpl::ProcessGetCFilters(CNode& node, Peer& peer, DataStream& vRecv)
{
    const auto request{ReadBlockFilterRequest(node, peer, vRecv, /*has_start_height=*/true, MAX_GETCFILTERS_SIZE)};
    if (!request) return;
    std::vector<BlockFilter> filters;
    if (!request->index->LookupFilterRange(request->start_height, request->stop_index, filters)) {
        LogDebug(VeltrixLog::NET, "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeName(request->type), request->start_height, request->stop_hash.ToString());
        return;
    }
    for (const BlockFilter& filter : filters) {
        PushTypedMessage(node, NetMsgType::CFILTER, filter);
    }
}

// Sends the filter hashes of the range with the filter header before it, from which the peer can
// compute the headers itself.
void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& vRecv)
{
    const auto request{ReadBlockFilterRequest(node, peer, vRecv, /*has_start_height=*/true, MAX_GETCFHEADERS_SIZE)};
    if (!request) return;
    uint256 prev_header;
    // For a start at height 0 there is no earlier filter, and the previous header stays zero. For
    // a start at 2000 it is the header of block 1999 on the branch of the stop block, which
    // GetAncestor ensures.
    if (request->start_height > 0) {
        const CBlockIndex* const prev_block{request->stop_index->GetAncestor(static_cast<int>(request->start_height - 1))};
        if (!request->index->LookupFilterHeader(prev_block, prev_header)) {
            LogDebug(VeltrixLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeName(request->type), prev_block->GetBlockHash().ToString());
            return;
        }
    }
    std::vector<uint256> filter_hashes;
    if (!request->index->LookupFilterHashRange(request->start_height, request->stop_index, filter_hashes)) {
        LogDebug(VeltrixLog::NET, "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeName(request->type), request->start_height, request->stop_hash.ToString());
        return;
    }
    PushTypedMessage(node, NetMsgType::CFHEADERS, request->type_byte, request->stop_index->GetBlockHash(), prev_header,
                     filter_hashes);
}

void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& vRecv)
{
    // From height 0 without a span limit: the two height checks cannot fail.
    const auto request{ReadBlockFilterRequest(node, peer, vRecv, /*has_start_height=*/false,
                                              std::numeric_limits<uint32_t>::max())};
    if (!request) return;
    // One header per full thousand blocks. A stop height of 3500 gives three entries, for heights
    // 1000, 2000 and 3000, at indexes 0 to 2; a stop below 1000 gives an empty list.
    std::vector<uint256> headers(request->stop_index->nHeight / CFCHECKPT_INTERVAL);
    // Walking down from the stop block reuses each step's ancestor.
    const CBlockIndex* block_index{request->stop_index};
    for (int i = static_cast<int>(headers.size()) - 1; i >= 0; --i) {
        block_index = block_index->GetAncestor((i + 1) * CFCHECKPT_INTERVAL);
        if (!request->index->LookupFilterHeader(block_index, headers[i])) {
            LogDebug(VeltrixLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n",
                     BlockFilterTypeName(request->type), block_index->GetBlockHash().ToString());
            return;
        }
    }
    PushTypedMessage(node, NetMsgType::CFCHECKPT, request->type_byte, request->stop_index->GetBlockHash(), headers);
}

// --- block announcements -----------------------------------------------------------------

void PeerManagerImpl::AnnounceQueuedBlocks(CNode& pto, Peer& peer, CNodeState& state)
{
    // The peer's best known block must be current, since the choice of what to send depends on
    // what the peer already has.
    ResolveUnknownBlockAnnouncement(pto.GetId());
    std::vector<uint256>& queued{peer.m_blocks_for_headers_relay};
    // Headers are off the table when the peer has not asked for them, unless a single block can go
    // as a compact block, and also when too many blocks have piled up.
    bool revert_to_inv{(!peer.m_prefers_headers && (!state.m_requested_hb_cmpctblocks || queued.size() > 1)) ||
                       queued.size() > MAX_BLOCKS_TO_ANNOUNCE};
    std::vector<HeaderWithCount> headers;
    const CBlockIndex* last{nullptr};
    if (!revert_to_inv) {
        bool found_start{false};
        for (const uint256& hash : queued) {
            const CBlockIndex* pindex{Assert(m_chainman.m_blockman.LookupBlockIndex(hash))};
            // The block was replaced by a reorganisation after it was queued. Its header would
            // mislead the peer, so the fallback takes over.
            if (m_chainman.ActiveChain()[pindex->nHeight] != pindex) {
                revert_to_inv = true;
                break;
            }
            // The queue can contain gaps or two branches when the tip moved several times between
            // send cycles. A headers message has to be one continuous chain.
            if (last != nullptr && pindex->pprev != last) {
                revert_to_inv = true;
                break;
            }
            last = pindex;
            // Finds the first queued block that the peer lacks but whose parent it has, and sends
            // from there. If the peer knows 100 and the queue holds 100, 101 and 102, block 100 is
            // skipped and 101 and 102 are sent. An unknown parent means that the headers would not
            // connect on the other side.
            if (found_start) {
                headers.push_back({pindex->GetHeader()});
            } else if (PeerKnowsHeader(state, pindex)) {
                continue;
            } else if (pindex->pprev == nullptr || PeerKnowsHeader(state, pindex->pprev)) {
                found_start = true;
                headers.push_back({pindex->GetHeader()});
            } else {
                revert_to_inv = true;
                break;
            }
        }
    }
    if (!revert_to_inv && !headers.empty()) {
        // A compact block contains the header, so for a peer in high-bandwidth mode it replaces
        // the headers message.
        if (headers.size() == 1 && state.m_requested_hb_cmpctblocks) {
            AnnounceCompactBlock(pto, state, *last);
        } else if (peer.m_prefers_headers) {
            if (headers.size() > 1) {
                LogDebug(VeltrixLog::NET, "%s: %u headers, range (%s, %s), to peer=%d\n", "SendMessages", headers.size(),
                         headers.front().header.GetHash().ToString(), headers.back().header.GetHash().ToString(), pto.GetId());
            } else {
                LogDebug(VeltrixLog::NET, "%s: sending header %s to peer=%d\n", "SendMessages",
                         headers.front().header.GetHash().ToString(), pto.GetId());
            }
            PushTypedMessage(pto, NetMsgType::HEADERS, headers);
            // Remembered at once, so that the next announcement can build on it even before the
            // peer confirms.
            state.pindexBestHeaderSent = last;
        } else {
            revert_to_inv = true;
        }
    }
    if (revert_to_inv && !queued.empty()) {
        // Only the newest block: the peer asks for headers to reach it.
        const uint256& hash{queued.back()};
        const CBlockIndex* pindex{Assert(m_chainman.m_blockman.LookupBlockIndex(hash))};
        if (m_chainman.ActiveChain()[pindex->nHeight] != pindex) {
            LogDebug(VeltrixLog::NET, "Announcing block %s not on main chain (tip=%s)\n", hash.ToString(),
                     m_chainman.ActiveTip()->GetBlockHash().ToString());
        }
        // Nothing is sent for a block that the peer has shown or been sent already. The hash joins
        // m_blocks_for_inv_relay, which the caller sends right afterwards under the same lock.
        if (!PeerKnowsHeader(state, pindex)) {
            peer.m_blocks_for_inv_relay.push_back(hash);
            LogDebug(VeltrixLog::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages", pto.GetId(), hash.ToString());
        }
    }
    // Emptied whichever way was taken. What was not announced is covered by the newest block's
    // announcement.
    queued.clear();
}

// --- compact block relay ------------------------------------------------------------

void PeerManagerImpl::NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock)
{
    // Built before cs_main is taken, because computing the short ids of a whole block takes time
    // that validation would otherwise have to wait for.
    auto pcmpctblock{std::make_shared<const CBlockHeaderAndShortTxIDs>(*pblock, FastRandomContext().Rand64())};
    LOCK(cs_main);
    // Of several blocks at the same height only the first is pushed, and later, lower ones not at
    // all.
    if (pindex->nHeight <= m_highest_fast_announce) return;
    m_highest_fast_announce = pindex->nHeight;
    // Blocks from before segwit are not pushed in the supported compact version. The height is
    // recorded all the same.
    if (pindex->nHeight < m_chainparams.GetConsensus().DeploymentHeight(Consensus::SEGWIT)) return;

    const uint256 hash{pblock->GetHash()};
    {
        LOCK(m_most_recent_block_mutex);
        // Hash, block, compact form and lookup table describe the same block and are replaced
        // under one lock. A reader that copies them under it gets a matching set.
        m_most_recent_block_hash = hash;
        m_most_recent_block = pblock;
        m_most_recent_compact_block = pcmpctblock;
        // Built at the first lookup: the push is what must be quick.
        m_most_recent_block_txs.reset();
    }
    // Serialized once, for the first receiver; the others get copies.
    std::optional<CSerializedNetMsg> msg;
    m_connman.ForEachNode([&](CNode* pnode) {
        if (pnode->m_common_version < INVALID_CB_NO_BAN_VERSION || pnode->m_disconnect) return;
        ResolveUnknownBlockAnnouncement(pnode->GetId());
        CNodeState& state{*Assert(State(pnode->GetId()))};
        // Pushed only if the peer lacks the block and has its parent, as the compact block could
        // not be attached otherwise. Peers that do not qualify hear of the block through the
        // normal announcement once it is connected.
        if (state.m_requested_hb_cmpctblocks && !PeerKnowsHeader(state, pindex) && PeerKnowsHeader(state, pindex->pprev)) {
            LogDebug(VeltrixLog::NET, "%s sending header-and-ids %s to peer=%d\n", "PeerManager::NewPoWValidBlock", hash.ToString(),
                     pnode->GetId());
            if (!msg) msg = CompactBlockMsg(*pcmpctblock);
            m_connman.PushMessage(pnode, msg->Clone());
            // Keeps AnnounceQueuedBlocks from announcing the same block again when the tip update
            // follows.
            state.pindexBestHeaderSent = pindex;
        }
    });
}

void PeerManagerImpl::AnnounceCompactBlock(CNode& pto, CNodeState& state, const CBlockIndex& index)
{
    LogDebug(VeltrixLog::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages", index.GetBlockHash().ToString(), pto.GetId());
    std::optional<CSerializedNetMsg> cached;
    {
        LOCK(m_most_recent_block_mutex);
        // The cached form is serialized under the mutex and sent after its release. An equal hash
        // implies that the compact block is set, since both are stored together.
        if (m_most_recent_block_hash == index.GetBlockHash()) cached = CompactBlockMsg(*m_most_recent_compact_block);
    }
    if (cached) {
        m_connman.PushMessage(&pto, std::move(*cached));
    } else {
        // Another block than the last one pushed, so it is read back and a compact form with a
        // fresh nonce is made for this peer.
        CBlock block;
        if (!m_chainman.m_blockman.ReadBlock(block, index)) {
            LogError("Cannot load block %s from disk, not announcing it to peer=%d\n", index.GetBlockHash().ToString(), pto.GetId());
            return;
        }
        m_connman.PushMessage(&pto, CompactBlockMsg(CBlockHeaderAndShortTxIDs{block, m_rng.Rand64()}));
    }
    state.pindexBestHeaderSent = &index;
}

// The latest message counts, so a peer can switch between the modes at any time. A repeated
// message with the supported version just overwrites the earlier choice.
void PeerManagerImpl::ProcessSendCmpct(CNode& pfrom, DataStream& vRecv)
{
    bool high_bandwidth{false};
    uint64_t version{0};
    vRecv >> high_bandwidth >> version;
    if (version != CMPCTBLOCKS_VERSION) return;
    LOCK(cs_main);
    CNodeState* state{State(pfrom.GetId())};
    if (state == nullptr) return;
    state->m_provides_cmpctblocks = true;
    state->m_requested_hb_cmpctblocks = high_bandwidth;
    pfrom.m_bip152_hb_from = high_bandwidth;
}

// Keeps at most three peers in high-bandwidth mode, those that most recently were first with a
// valid new block. Needs cs_main.
void PeerManagerImpl::MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid)
{
    if (m_opts.ignore_incoming_txs) return;
    const CNodeState* nodestate{State(nodeid)};
    if (nodestate == nullptr || !nodestate->m_provides_cmpctblocks) return;
    int num_outbound_hb_peers{0};
    // A peer already on the list moves to the back, as the most recent, and nothing is sent. On
    // the way the outbound peers in the list are counted for the rule below.
    for (auto it = m_hb_compact_peers.begin(); it != m_hb_compact_peers.end(); ++it) {
        if (*it == nodeid) {
            m_hb_compact_peers.erase(it);
            m_hb_compact_peers.push_back(nodeid);
            return;
        }
        const CNodeState* state{State(*it)};
        if (state && !state->m_is_inbound) ++num_outbound_hb_peers;
    }
    if (nodestate->m_is_inbound && m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS && num_outbound_hb_peers == 1) {
        // Keep one outbound peer among them: it is harder for an attacker to
        // take than an inbound slot.
        const CNodeState* front{State(m_hb_compact_peers.front())};
        // With the outbound peer at the front and an inbound one joining, the front would be
        // dropped next. Swapping the first two sends an inbound peer away instead: out, in1, in2
        // becomes in1, out, in2.
        if (front && !front->m_is_inbound) std::swap(m_hb_compact_peers.front(), *std::next(m_hb_compact_peers.begin()));
    }
    // The list is changed only if the new peer is still connected. If it is gone, nobody loses the
    // place for nothing.
    m_connman.ForNode(nodeid, [this](CNode* pfrom) {
        if (m_hb_compact_peers.size() >= MAX_HB_COMPACT_PEERS) {
            m_connman.ForNode(m_hb_compact_peers.front(), [this](CNode* stop) {
                PushTypedMessage(*stop, NetMsgType::SENDCMPCT, /*high_bandwidth=*/false, CMPCTBLOCKS_VERSION);
                stop->m_bip152_hb_to = false;
                return true;
            });
            // Removed even when the peer at the front could not be found any more, so the list
            // cannot stay full of departed peers.
            m_hb_compact_peers.pop_front();
        }
        PushTypedMessage(*pfrom, NetMsgType::SENDCMPCT, /*high_bandwidth=*/true, CMPCTBLOCKS_VERSION);
        pfrom->m_bip152_hb_to = true;
        m_hb_compact_peers.push_back(pfrom->GetId());
        return true;
    });
}

// Turns a pushed or requested compact block into a full one. The header is validated first; then,
// under cs_main, the code decides whether to rebuild the block, ask for missing transactions, fall
// back to a full download or do nothing. The actual processing happens after cs_main is released,
// which is why the outcome is carried in three flags.
void PeerManagerImpl::ProcessCompactBlock(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(VeltrixLog::NET, "Unexpected cmpctblock message received from peer %d\n", pfrom.GetId());
        return;
    }
    CBlockHeaderAndShortTxIDs cmpctblock;
    vRecv >> cmpctblock;
    const uint256 hash{cmpctblock.m_header.GetHash()};

    bool received_new_header{false};
    {
        LOCK(cs_main);
        const CBlockIndex* prev_block{m_chainman.m_blockman.LookupBlockIndex(cmpctblock.m_header.hashPrevBlock)};
        // The block does not attach to anything we know. Outside the initial download the missing
        // headers are requested, and the block itself is dropped, since it can be fetched once
        // they are here.
        if (prev_block == nullptr) {
            if (!m_chainman.IsInitialBlockDownload()) MaybeRequestHeaders(pfrom, GetLocator(m_chainman.m_best_header), peer);
            return;
        }
        // Applied before the header is stored, so that the block index does not fill with cheap
        // branches. This also justifies the min_pow_checked flag below.
        if (prev_block->nChainWork + ProofOfBits(cmpctblock.m_header.nBits) < NearTipWorkThreshold()) {
            LogDebug(VeltrixLog::NET, "Ignoring low-work compact block from peer %d\n", pfrom.GetId());
            return;
        }
        received_new_header = m_chainman.m_blockman.LookupBlockIndex(hash) == nullptr;
    }

    const CBlockIndex* pindex{nullptr};
    BlockValidationState state;
    const std::vector<CBlockHeader> header{cmpctblock.m_header};
    if (!m_chainman.ProcessNewBlockHeaders(header, /*min_pow_checked=*/true, state, &pindex)) {
        if (state.IsInvalid()) {
            MaybePunishNodeForBlock(pfrom.GetId(), state, /*via_compact_block=*/true, "invalid header via cmpctblock");
            return;
        }
    }
    if (pindex == nullptr) return;
    if (received_new_header) LogBlockHeader(*pindex, pfrom, /*via_compact_block=*/true);

    bool process_blocktxn{false};
    bool revert_to_header_processing{false};
    auto pblock{std::make_shared<CBlock>()};
    bool block_reconstructed{false};
    {
        LOCK(cs_main);
        NoteBlockAnnouncement(pfrom.GetId(), pindex->GetBlockHash());
        CNodeState& nodestate{*Assert(State(pfrom.GetId()))};
        const CBlockIndex* tip{m_chainman.ActiveTip()};
        if (received_new_header && pindex->nChainWork > tip->nChainWork) nodestate.m_last_block_announcement = GetTime();
        // The block is here already, or the chain state no longer accepts any.
        if (pindex->nStatus & BLOCK_HAVE_DATA || BlockRequestsStopped()) return;

        auto range{mapBlocksInFlight.equal_range(hash)};
        const size_t already_in_flight{static_cast<size_t>(std::distance(range.first, range.second))};
        // Holds when nobody was asked before this peer, or when this peer was the first asked. The
        // first download is the one that falls back to the full block; later, parallel ones simply
        // give up.
        const bool first_in_flight{already_in_flight == 0 || range.first->second.first == pfrom.GetId()};
        bool requested_from_peer{false};
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.first == pfrom.GetId()) requested_from_peer = true;
        }
        const std::vector<CInv> full_block{CInv{MSG_WITNESS_BLOCK, hash}};

        if (pindex->nChainWork <= tip->nChainWork || pindex->nTx != 0) {
            // Nothing to rebuild: we had it once, or it does not extend our tip.
            if (requested_from_peer) PushTypedMessage(pfrom, NetMsgType::GETDATA, full_block);
            return;
        }
        // Nobody was asked for it and our tip is too old for the mempool to be of much help. The
        // regular download will get to this block.
        if (already_in_flight == 0 && !CanFetchDirectly()) return;

        // Too far above the tip for the mempool to hold its transactions. A block that was
        // requested is fetched in full; an unsolicited one is treated like a plain header
        // announcement.
        if (pindex->nHeight > tip->nHeight + 2) {
            if (requested_from_peer) {
                PushTypedMessage(pfrom, NetMsgType::GETDATA, full_block);
            } else {
                revert_to_header_processing = true;
            }
        } else if ((already_in_flight < MAX_CMPCTBLOCKS_INFLIGHT_PER_BLOCK &&
                    nodestate.vBlocksInFlight.size() < MAX_BLOCKS_IN_TRANSIT_PER_PEER) ||
                   requested_from_peer) {
            std::list<QueuedBlock>::iterator queued;
            // False means that this peer already has a request open for the block. If a partial
            // block is attached, this message is a repetition. Otherwise the request was for
            // another form, and the compact block is now used for it.
            if (!MarkBlockInFlight(pfrom.GetId(), pindex, &queued)) {
                if (queued->partialBlock) {
                    LogDebug(VeltrixLog::NET, "Peer sent us compact block we were already syncing!\n");
                    return;
                }
                queued->partialBlock = std::make_unique<PartiallyDownloadedBlock>(m_mempool);
            }
            PartiallyDownloadedBlock& partial{*queued->partialBlock};
            const ReadStatus status{partial.InitData(cmpctblock, m_compact_extra_txs)};
            if (status == ReadStatus::Invalid) {
                // The message contradicts itself, which is the sender's fault, and the request is
                // cleared so that the block can come from elsewhere.
                RemoveBlockRequest(hash, pfrom.GetId());
                Misbehaving(peer, "invalid compact block");
                return;
            }
            // The short ids could not be resolved, which can happen by chance with a correct
            // message. The first downloader asks for the full block; a parallel one withdraws and
            // leaves it to the others.
            if (status == ReadStatus::Failed) {
                if (first_in_flight) {
                    PushTypedMessage(pfrom, NetMsgType::GETDATA, full_block);
                } else {
                    RemoveBlockRequest(hash, pfrom.GetId());
                }
                return;
            }
            BlockTransactionsRequest req;
            req.m_block_hash = hash;
            // Lists the positions that neither the compact block itself, the mempool nor the extra
            // ring could fill. A block holds fewer transactions than sixteen bits can count, so
            // the conversion fits the wire format.
            for (size_t i = 0; i < cmpctblock.TxCount(); ++i) {
                if (!partial.TxAvailableAt(i)) req.m_indexes.push_back(static_cast<uint16_t>(i));
            }
            if (req.m_indexes.empty()) {
                // Nothing is missing. The same path as for a "blocktxn" reply is taken, with an
                // empty list.
                process_blocktxn = true;
            } else if (first_in_flight ||
                       (pfrom.m_bip152_hb_to && (!pfrom.IsInboundConn() || HasOutboundRequest(hash) || already_in_flight <= 1))) {
                // The missing transactions are fetched by the first downloader, and by a
                // high-bandwidth peer in parallel. An inbound one may take part only if an
                // outbound peer is also on it or at most one other download is running, so that
                // inbound peers alone do not use up the parallel places.
                PushTypedMessage(pfrom, NetMsgType::GETBLOCKTXN, req);
            } else {
                // Others are already fetching it.
                RemoveBlockRequest(hash, pfrom.GetId());
            }
        } else {
            // Enough downloads of record: try the mempool alone, quietly.
            PartiallyDownloadedBlock temp{m_mempool};
            if (temp.InitData(cmpctblock, m_compact_extra_txs) != ReadStatus::Ok) return;
            const bool segwit_active{pindex->nHeight >= m_chainparams.GetConsensus().DeploymentHeight(Consensus::SEGWIT)};
            // An empty list of missing transactions succeeds only if everything was found locally.
            // A failure has no consequences, as no request was registered.
            if (temp.FillBlock(*pblock, {}, segwit_active) == ReadStatus::Ok) block_reconstructed = true;
        }
    }

    // Runs without cs_main, as it takes that lock itself and then goes into validation.
    if (process_blocktxn) {
        BlockTransactions txn;
        txn.m_block_hash = hash;
        ProcessCompactBlockTxns(pfrom, peer, txn);
        return;
    }
    if (revert_to_header_processing) {
        ProcessHeadersMessage(pfrom, peer, std::vector<CBlockHeader>{cmpctblock.m_header}, /*via_compact_block=*/true);
        return;
    }
    if (block_reconstructed) {
        // The flag false means that the block was rebuilt here. If it turns out invalid, the
        // sender is not blamed, since a rebuilt block may differ from the sender's.
        WITH_LOCK(cs_main, mapBlockSource.emplace(hash, std::make_pair(pfrom.GetId(), false)));
        ProcessReceivedBlock(pfrom, pblock, /*force_processing=*/true, /*min_pow_checked=*/true);
        LOCK(cs_main);
        // Cancels the open downloads only if the block's transactions proved valid. A wrongly
        // rebuilt block must not stop the others from delivering the genuine one.
        if (pindex->IsValid(BLOCK_VALID_TRANSACTIONS)) RemoveBlockRequest(hash, std::nullopt);
    }
}

// Completes a partial block with the missing transactions. It is reached from a "blocktxn" message
// and, with an empty list, directly from ProcessCompactBlock.
void PeerManagerImpl::ProcessCompactBlockTxns(CNode& pfrom, Peer& peer, const BlockTransactions& block_transactions)
{
    auto pblock{std::make_shared<CBlock>()};
    const uint256& hash{block_transactions.m_block_hash};
    {
        LOCK(cs_main);
        auto range{mapBlocksInFlight.equal_range(hash)};
        const bool first_in_flight{range.first != range.second && range.first->second.first == pfrom.GetId()};
        PartiallyDownloadedBlock* partial{nullptr};
        for (auto it = range.first; it != range.second && partial == nullptr; ++it) {
            // Other peers may have partial blocks of the same block with different gaps. Only the
            // one belonging to the sender of these transactions fits them.
            if (it->second.first == pfrom.GetId() && it->second.second->partialBlock) partial = it->second.second->partialBlock.get();
        }
        if (partial == nullptr) {
            LogDebug(VeltrixLog::NET, "Peer %d sent us block transactions for block we weren't expecting\n", pfrom.GetId());
            return;
        }
        // An earlier attempt consumed the partial block and left it without a header. The full
        // block was requested then, so a second set of transactions was not asked for.
        if (partial->Header().IsNull()) {
            RemoveBlockRequest(hash, pfrom.GetId());
            Misbehaving(peer, "previous compact block reconstruction attempt failed");
            LogDebug(VeltrixLog::NET, "Peer %d sent compact block transactions multiple times", pfrom.GetId());
            return;
        }
        const CBlockIndex* prev{m_chainman.m_blockman.LookupBlockIndex(partial->Header().hashPrevBlock)};
        // Whether witness rules apply depends on the height of the block, here the parent's plus
        // one.
        const bool segwit_active{(prev ? prev->nHeight + 1 : 0) >= m_chainparams.GetConsensus().DeploymentHeight(Consensus::SEGWIT)};
        const ReadStatus status{partial->FillBlock(*pblock, block_transactions.m_txs, segwit_active)};
        // The transactions cannot belong to this block, for instance because their number is
        // wrong. That is the sender's fault.
        if (status == ReadStatus::Invalid) {
            RemoveBlockRequest(hash, pfrom.GetId());
            Misbehaving(peer, "invalid compact block/non-matching block transactions");
            return;
        }
        // All positions are filled, but the result does not match the header. A short id may have
        // matched a wrong mempool transaction, so the peer is not blamed.
        if (status == ReadStatus::Failed) {
            if (first_in_flight) {
                // The consumed partial block stays with the request, so a
                // second compact block for it is refused.
                PushTypedMessage(pfrom, NetMsgType::GETDATA, std::vector<CInv>{CInv{MSG_WITNESS_BLOCK, hash}});
            } else {
                RemoveBlockRequest(hash, pfrom.GetId());
                LogDebug(VeltrixLog::NET,
                         "Peer %d sent us a compact block but it failed to reconstruct, waiting on first download to complete\n",
                         pfrom.GetId());
            }
            return;
        }
        // Taken off before processing. This destroys the partial block, which must not be used
        // after this point.
        RemoveBlockRequest(hash, pfrom.GetId());
        mapBlockSource.emplace(hash, std::make_pair(pfrom.GetId(), false));
    }
    ProcessReceivedBlock(pfrom, pblock, /*force_processing=*/true, /*min_pow_checked=*/true);
}

void PeerManagerImpl::ProcessBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (m_chainman.m_blockman.IsLoadingBlocks()) {
        LogDebug(VeltrixLog::NET, "Unexpected blocktxn message received from peer %d\n", pfrom.GetId());
        return;
    }
    // A malformed payload throws here, before any download state has been touched.
    BlockTransactions block_transactions;
    vRecv >> block_transactions;
    ProcessCompactBlockTxns(pfrom, peer, block_transactions);
}

void PeerManagerImpl::ProcessGetBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    // Answers a request for single transactions of a block, from the cached block, from disk, or
    // for deep blocks with the whole block.
    BlockTransactionsRequest req;
    vRecv >> req;
    std::shared_ptr<const CBlock> recent_block;
    {
        LOCK(m_most_recent_block_mutex);
        // The usual case: the peer has just received our push and lacks a few transactions. The
        // shared pointer keeps the block alive after the lock is released.
        if (m_most_recent_block_hash == req.m_block_hash) recent_block = m_most_recent_block;
    }
    if (recent_block) {
        SendBlockTransactions(pfrom, peer, *recent_block, req);
        return;
    }
    // Set only when the block is near enough to the tip to be read. An empty value leads to the
    // full block below.
    std::optional<FlatFilePos> pos;
    {
        LOCK(cs_main);
        const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(req.m_block_hash)};
        if (pindex == nullptr || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogDebug(VeltrixLog::NET, "Peer %d sent us a getblocktxn for a block we don't have\n", pfrom.GetId());
            return;
        }
        if (pindex->nHeight >= m_chainman.ActiveHeight() - MAX_BLOCKTXN_SERVE_DEPTH) pos = FlatFilePos{pindex->nFile, pindex->nDataPos};
    }
    if (pos) {
        CBlock block;
        if (!m_chainman.m_blockman.ReadBlock(block, *pos, req.m_block_hash)) {
            // As a failed getdata: the requester goes, the node stays.
            LogError("Cannot load block from disk, %s\n", pfrom.DisconnectMsg(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        SendBlockTransactions(pfrom, peer, block, req);
        return;
    }
    // Deeper blocks are not worth the memory: the whole block instead.
    LogDebug(VeltrixLog::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n", pfrom.GetId(), MAX_BLOCKTXN_SERVE_DEPTH);
    // Queued like a "getdata" of the peer, so that ProcessMessages serves it with all the usual
    // checks and limits for block requests.
    WITH_LOCK(peer.m_getdata_requests_mutex, peer.m_getdata_requests.push_back(CInv{MSG_WITNESS_BLOCK, req.m_block_hash}));
}

void PeerManagerImpl::SendBlockTransactions(CNode& pfrom, Peer& peer, const CBlock& block, const BlockTransactionsRequest& req)
{
    // Constructed from the request, with one slot per requested index. The slots are filled in the
    // same order, which the receiver relies on.
    BlockTransactions resp{req};
    for (size_t i = 0; i < req.m_indexes.size(); ++i) {
        // A single bad index spoils the whole request: nothing is sent, and the peer is marked.
        if (req.m_indexes[i] >= block.vtx.size()) {
            Misbehaving(peer, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        resp.m_txs[i] = block.vtx[req.m_indexes[i]];
    }
    // The total size is computed just for this log entry, so the loop is skipped when the category
    // is off.
    if (LogAcceptCategory(VeltrixLog::CMPCTBLOCK, VeltrixLog::Level::Debug)) {
        uint32_t bytes{0};
        for (const auto& tx : resp.m_txs) bytes += tx->GetTotalSize();
        LogDebug(VeltrixLog::CMPCTBLOCK, "Peer %d sent us a GETBLOCKTXN for block %s, sending a BLOCKTXN with %u txns. (%u bytes)\n",
                 pfrom.GetId(), block.GetHash().ToString(), resp.m_txs.size(), bytes);
    }
    PushTypedMessage(pfrom, NetMsgType::BLOCKTXN, resp);
}

// --- transaction relay -------------------------------------------------------------

void PeerManagerImpl::AddKnownTx(Peer& peer, const uint256& hash)
{
    // Marks a hash as known to the peer, so that it is not announced to it. The caller chooses the
    // form, txid or wtxid.
    TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr) return;
    LOCK(tx_relay->m_tx_inventory_mutex);
    tx_relay->m_tx_inventory_known_filter.insert(hash);
}

void PeerManagerImpl::AddToCompactExtraTxs(const CTransactionRef& tx)
{
    // A limit of zero switches the ring off, and also guards the modulo below against a division
    // by zero.
    if (m_opts.max_extra_txs == 0) return;
    // Slots that have not been used yet hold a null transaction, so readers of the ring must
    // expect those.
    if (m_compact_extra_txs.empty()) m_compact_extra_txs.resize(m_opts.max_extra_txs);
    m_compact_extra_txs[m_compact_extra_txs_next] = {tx->GetWitnessHash(), tx};
    // With a size of 100, slot 99 is followed by slot 0 and the oldest entry is overwritten. The
    // ring does not grow, and duplicates are not looked for.
    m_compact_extra_txs_next = (m_compact_extra_txs_next + 1) % m_opts.max_extra_txs;
}

// Takes a transaction from a peer through the download manager into the pool. The known-filter
// entry is made first, because whatever the verdict, the sender has this transaction.
void PeerManagerImpl::ProcessTx(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (RejectIncomingTxs(pfrom)) {
        LogDebug(VeltrixLog::NET, "transaction sent in violation of protocol, %s", pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    // Not a violation: we cannot judge transactions before we have the chain.
    if (m_chainman.IsInitialBlockDownload() || !m_txdownloadman) return;

    CTransactionRef ptx;
    vRecv >> TX_SER_WITH_WITNESS(ptx);
    const Txid& txid{ptx->GetHash()};
    const Wtxid& wtxid{ptx->GetWitnessHash()};
    AddKnownTx(peer, peer.m_wtxid_relay ? wtxid.ToUint256() : txid.ToUint256());

    // The transaction has come back from the network, so its private broadcast has succeeded.
    // Connections that are still to be opened for it are cancelled; those already confirmed are
    // subtracted from the planned number.
    if (const std::optional<size_t> confirmed{m_tx_for_private_broadcast.Remove(ptx)}) {
        LogDebug(VeltrixLog::PRIVATEBROADCAST,
                 "Received our privately broadcast transaction (txid=%s) from the network from peer=%d%s; stopping private broadcast attempts",
                 txid.ToString(), pfrom.GetId(), pfrom.LogIP(g_log_ips));
        if (*confirmed < PrivateBroadcastQueue::CONNECTIONS_PER_TX) {
            m_connman.SubtractPrivateBroadcastToOpen(PrivateBroadcastQueue::CONNECTIONS_PER_TX - *confirmed);
        }
    }

    LOCK(cs_main);
    LOCK(m_tx_download_mutex);
    // The download manager judges whether validation is worthwhile. A transaction it has already
    // dealt with is turned away, possibly with a package in which it may now succeed.
    const auto [should_validate, package_to_validate]{m_txdownloadman->ReceivedTx(pfrom.GetId(), ptx)};
    if (!should_validate) {
        if (NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::ForceRelay)) {
            // The force-relay permission announces a transaction again only if it is in the pool.
            // Other peers could not fetch it from us otherwise.
            if (m_mempool->exists(txid)) {
                LogInfo("Force relaying tx %s (wtxid=%s) from peer=%d\n", txid.ToString(), wtxid.ToString(), pfrom.GetId());
                RelayTransaction(txid, wtxid);
            } else {
                LogInfo("Not relaying non-mempool transaction %s (wtxid=%s) from forcerelay peer=%d\n", txid.ToString(),
                        wtxid.ToString(), pfrom.GetId());
            }
        }
        if (package_to_validate) EvaluatePackage(*package_to_validate);
        return;
    }
    const MempoolAcceptResult result{m_chainman.ProcessTransaction(ptx)};
    if (result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
        // Also announces the transaction to the other peers and wakes orphans that were waiting
        // for it.
        ProcessValidTx(pfrom.GetId(), ptx, result.m_replaced_transactions);
        pfrom.m_last_tx_time = std::chrono::seconds{GetTime()};
    }
    if (result.m_state.IsInvalid()) {
        // A failure can bring up a package, such as a low-fee parent together with a child that
        // pays for it. The two are then judged jointly.
        if (auto package{ProcessInvalidTx(pfrom.GetId(), ptx, result.m_state, /*first_time_failure=*/true)}) {
            EvaluatePackage(*package);
        }
    }
}

// Submits the package to the pool and passes the results of its members on. The caller holds
// cs_main and m_tx_download_mutex. The mempool exists here, since packages come from the download
// manager, which is not created without one.
void PeerManagerImpl::EvaluatePackage(const node::PackageToValidate& package)
{
    const PackageMempoolAcceptResult result{ProcessNewPackage(m_chainman.ActiveChainstate(), *m_mempool, package.m_txns,
                                                              /*test_accept=*/false, /*client_maxfeerate=*/std::nullopt)};
    LogDebug(VeltrixLog::TXPACKAGES, "package evaluation for %s: %s\n", package.ToString(),
             result.m_state.IsValid() ? "package accepted" : "package rejected");
    ProcessPackageResult(package, result);
}

// Follow-up work for an accepted transaction, whether it came alone, as an orphan or in a package.
// The download manager is told first, so that it stops requesting the transaction and can
// reconsider its orphans.
void PeerManagerImpl::ProcessValidTx(NodeId nodeid, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
{
    m_txdownloadman->MempoolAcceptedTx(tx);
    if (LogAcceptCategory(VeltrixLog::MEMPOOL, VeltrixLog::Level::Debug)) {
        // One hold of the pool's lock makes the two figures in the log line belong to the same
        // state of the pool.
        LOCK(m_mempool->m_pool_mutex);
        LogDebug(VeltrixLog::MEMPOOL, "AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz %u txn, %u kB)\n", nodeid,
                 tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), m_mempool->size(),
                 m_mempool->DynamicMemoryUsage() / 1000);
    }
    RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
    // A replaced transaction may still appear in a block from a miner that never saw the
    // replacement. Keeping it in the ring helps to rebuild such a block.
    for (const CTransactionRef& removed : replaced) AddToCompactExtraTxs(removed);
}

// Follow-up work for a rejected transaction. The download manager records the rejection and
// returns what is left to do. A package it suggests is handed back to the caller and not evaluated
// here, so ProcessPackageResult cannot recurse through this method.
std::optional<node::PackageToValidate> PeerManagerImpl::ProcessInvalidTx(NodeId nodeid, const CTransactionRef& tx,
                                                                         const TxValidationState& state, bool first_time_failure)
{
    PeerRef peer{GetPeerRef(nodeid)};
    LogDebug(VeltrixLog::MEMPOOLREJ, "%s (wtxid=%s) from peer=%d was not accepted: %s\n", tx->GetHash().ToString(),
             tx->GetWitnessHash().ToString(), nodeid, state.ToString());
    const node::RejectedTxTodo todo{m_txdownloadman->MempoolRejectedTx(tx, state, nodeid, first_time_failure)};
    // Large transactions are left out, so that the ring's memory stays bounded by its length times
    // this limit.
    if (todo.m_should_add_extra_compact_tx && RecursiveDynamicUsage(*tx) < MAX_EXTRA_TX_USAGE) AddToCompactExtraTxs(tx);
    if (peer) {
        // Whoever sent the child must have its parents, so announcing them to this peer would be
        // pointless. The hashes are txids, the form in which the child's inputs name them.
        for (const Txid& parent : todo.m_unique_parents) AddKnownTx(*peer, parent.ToUint256());
    }
    return todo.m_package_to_validate;
}

void PeerManagerImpl::ProcessPackageResult(const node::PackageToValidate& package, const PackageMempoolAcceptResult& result)
{
    if (result.m_state.IsInvalid()) m_txdownloadman->MempoolRejectedPackage(package.m_txns);
    // The loop below pairs senders and transactions by index and is meant for one parent with one
    // child.
    if (package.m_txns.size() != 2) return;
    // Child first: its result decides what the parent's announcers see.
    for (size_t i = package.m_txns.size(); i-- > 0;) {
        const CTransactionRef& tx{package.m_txns[i]};
        // Results are keyed by wtxid. A member without a result was not reached by the validation
        // and is left as it is.
        const auto it{result.m_tx_results.find(tx->GetWitnessHash())};
        if (it == result.m_tx_results.end()) continue;
        const MempoolAcceptResult& tx_result{it->second};
        switch (tx_result.m_result_type) {
        case MempoolAcceptResult::ResultType::VALID:
            ProcessValidTx(package.m_senders[i], tx, tx_result.m_replaced_transactions);
            break;
        case MempoolAcceptResult::ResultType::INVALID:
        case MempoolAcceptResult::ResultType::DIFFERENT_WITNESS:
            // Already in the extra ring from its first failure.
            ProcessInvalidTx(package.m_senders[i], tx, tx_result.m_state, /*first_time_failure=*/false);
            break;
        // Was in the pool before the package arrived, so it has been announced already and needs
        // nothing more.
        case MempoolAcceptResult::ResultType::MEMPOOL_ENTRY:
            break;
        }
    }
}

bool PeerManagerImpl::ProcessOrphanTx(Peer& peer)
{
    // The work set contains orphans whose missing parent has since arrived.
    if (!m_txdownloadman) return false;
    LOCK(cs_main);
    LOCK(m_tx_download_mutex);
    // Orphans that still lack inputs are passed over, and the loop tries the next. The first one
    // that is accepted or finally rejected ends the call, so that a long chain of orphans does not
    // keep other peers waiting.
    while (CTransactionRef porphan{m_txdownloadman->GetTxToReconsider(peer.m_id)}) {
        const MempoolAcceptResult result{m_chainman.ProcessTransaction(porphan)};
        const TxValidationState& state{result.m_state};
        const std::string txid{porphan->GetHash().ToString()}, wtxid{porphan->GetWitnessHash().ToString()};
        if (result.m_result_type == MempoolAcceptResult::ResultType::VALID) {
            LogDebug(VeltrixLog::TXPACKAGES, "   accepted orphan tx %s (wtxid=%s)\n", txid, wtxid);
            ProcessValidTx(peer.m_id, porphan, result.m_replaced_transactions);
            return true;
        }
        if (state.GetResult() != TxValidationResult::TX_MISSING_INPUTS) {
            LogDebug(VeltrixLog::TXPACKAGES, "   invalid orphan tx %s (wtxid=%s) from peer=%d. %s\n", txid, wtxid, peer.m_id,
                     state.ToString());
            // Only a genuine verdict on the transaction is recorded. An unset result or a missing
            // mempool says nothing about it, and must not make us refuse it later.
            if (state.IsInvalid() && state.GetResult() != TxValidationResult::TX_RESULT_UNSET &&
                state.GetResult() != TxValidationResult::TX_NO_MEMPOOL) {
                ProcessInvalidTx(peer.m_id, porphan, state, /*first_time_failure=*/false);
            }
            return true;
        }
    }
    return false;
}

void PeerManagerImpl::ProcessNotFound(CNode& pfrom, DataStream& vRecv)
{
    // Frees the requests that this peer cannot answer, so that the download manager can ask
    // another peer without waiting for the timeout. Block entries are ignored.
    std::vector<CInv> vInv;
    vRecv >> vInv;
    // A longer reply cannot answer our requests: it counts as empty.
    std::vector<GenTxid> tx_invs;
    if (vInv.size() <= MAX_NOTFOUND_SZ) {
        for (const CInv& inv : vInv) {
            if (inv.IsGenTxMsg()) tx_invs.push_back(ToGenTxid(inv));
        }
    }
    if (!m_txdownloadman) return;
    LOCK(m_tx_download_mutex);
    m_txdownloadman->ReceivedNotFound(pfrom.GetId(), tx_invs);
}

// Stores the peer's minimum fee rate for the next trickle. Amounts outside the valid money range
// are ignored, and the previous filter stays in force.
void PeerManagerImpl::ProcessFeeFilter(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    CAmount fee_filter{0};
    vRecv >> fee_filter;
    if (!MoneyRange(fee_filter)) return;
    if (TxRelay* tx_relay{peer.GetTxRelay()}) tx_relay->m_fee_filter_received = fee_filter;
    LogDebug(VeltrixLog::NET, "received: feefilter of %s from peer=%d\n", CFeeRate{fee_filter}.ToString(), pfrom.GetId());
}

// Announces queued transactions in batches at random times, which makes it harder to tell from the
// timing where a transaction entered the network. Entries are added to vInv after the caller's
// block hashes, and the caller sends what is left in it.
void PeerManagerImpl::SendTxInventory(CNode& pto, Peer& peer, std::vector<CInv>& vInv, std::chrono::microseconds now)
{
    TxRelay* tx_relay{peer.GetTxRelay()};
    if (tx_relay == nullptr || m_mempool == nullptr) return;
    LOCK(tx_relay->m_tx_inventory_mutex);
    // Peers with the noban permission do not wait for the trickle: each send cycle announces what
    // is queued.
    bool due{NetPermissions::HasFlag(pto.m_permissions, NetPermissionFlags::NoBan)};
    if (tx_relay->m_next_inv_send_time < now) {
        due = true;
        if (pto.IsInboundConn()) {
            auto& shared{m_next_inv_to_inbounds[pto.m_network_key]};
            // The first inbound peer of a network key to find the shared time expired draws the
            // next one, and the others adopt it. Opening many inbound connections therefore gives
            // no more samples of our timing than one.
            if (shared < now) shared = now + m_rng.RandExpDuration(INBOUND_INVENTORY_BROADCAST_INTERVAL);
            tx_relay->m_next_inv_send_time = shared;
        } else {
            tx_relay->m_next_inv_send_time = now + m_rng.RandExpDuration(OUTBOUND_INVENTORY_BROADCAST_INTERVAL);
        }
    }
    if (!due) return;

    auto& to_send{tx_relay->m_tx_inventory_to_send};
    auto& known{tx_relay->m_tx_inventory_known_filter};
    // The peer wants no announcements at present. Emptying the queue keeps it from growing for as
    // long as that lasts.
    if (!WITH_LOCK(tx_relay->m_bloom_filter_mutex, return tx_relay->m_relay_txs)) to_send.clear();
    const CFeeRate filter_rate{tx_relay->m_fee_filter_received.load()};
    const bool by_wtxid{peer.m_wtxid_relay};
    const auto inv_of{[by_wtxid](const CTransaction& tx) {
        return by_wtxid ? CInv{MSG_WTX, tx.GetWitnessHash().ToUint256()} : CInv{MSG_TX, tx.GetHash().ToUint256()};
    }};
    const auto append{[&](const CInv& inv) {
        vInv.push_back(inv);
        // Keeps a single message within the protocol's limit. A full one is sent at once and vInv
        // starts again empty.
        if (vInv.size() == MAX_INV_SZ) {
            PushTypedMessage(pto, NetMsgType::INV, vInv);
            vInv.clear();
        }
    }};

    // The answer to a "mempool" request covers the whole pool and is not subject to the trickle's
    // limit. Entries are taken off the normal queue on the way, so that they are not announced a
    // second time below.
    if (tx_relay->m_send_mempool) {
        tx_relay->m_send_mempool = false;
        const std::vector<TxMempoolInfo> infos{m_mempool->GetSortedTxInfos()};
        LOCK(tx_relay->m_bloom_filter_mutex);
        for (const TxMempoolInfo& info : infos) {
            const CInv inv{inv_of(*info.m_tx)};
            to_send.erase(info.m_tx->GetWitnessHash().ToUint256());
            // The peer's filter is a rate, which GetFee turns into the amount needed for this
            // size. Paying exactly that amount is enough.
            if (info.m_fee < filter_rate.GetFee(info.m_vsize)) continue;
            // Matching can add the transaction's outputs to the filter, so that a later spend of
            // them is recognised too. It must therefore run for each transaction sent, and comes
            // after the cheaper fee test.
            if (tx_relay->m_bloom_filter && !tx_relay->m_bloom_filter->IsRelevantAndUpdate(*info.m_tx)) continue;
            known.insert(inv.hash);
            append(inv);
        }
    }

    // A heap, so that only what is announced gets ordered: best mining
    // score on top, ancestors before descendants. Each queued entry is
    // looked up once, under one hold of the pool's lock (taken after the
    // filter's, as everywhere); one no longer in the pool is dropped. The
    // chosen entries are appended once the pool's lock is released.
    std::vector<CInv> chosen;
    {
        // The limit counts the whole queue, entries gone from the pool too.
        const size_t limit{std::min(INVENTORY_BROADCAST_MAX,
                                    INVENTORY_BROADCAST_TARGET + INVENTORY_BROADCAST_PER_THOUSAND * (to_send.size() / 1000))};
        LOCK(tx_relay->m_bloom_filter_mutex);
        LOCK(m_mempool->m_pool_mutex);
        std::vector<const CTxMemPoolEntry*> heap;
        heap.reserve(to_send.size());
        for (auto it{to_send.begin()}; it != to_send.end();) {
            if (const auto entry{m_mempool->GetIter(Wtxid::FromUint256(*it))}) {
                heap.push_back(&**entry);
                ++it;
            } else {
                it = to_send.erase(it);
            }
        }
        // The heap functions keep the greatest element in front. The comparison is turned round,
        // so that greatest means best mining score.
        const auto worse{[this](const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) {
            return m_mempool->CompareMiningScoreWithTopology(*b, *a);
        }};
        std::make_heap(heap.begin(), heap.end(), worse);
        while (!heap.empty() && chosen.size() < limit) {
            std::pop_heap(heap.begin(), heap.end(), worse);
            const CTxMemPoolEntry& entry{*heap.back()};
            heap.pop_back();
            const CTransaction& tx{entry.GetTx()};
            // Taken off the queue before the tests, so a transaction that one of them rejects is
            // gone for good and not tried again at the next trickle. Rejected ones do not use up
            // the limit either.
            to_send.erase(tx.GetWitnessHash().ToUint256());
            const CInv inv{inv_of(tx)};
            if (known.contains(inv.hash)) continue;
            if (entry.GetFee() < filter_rate.GetFee(entry.GetVirtualSize())) continue;
            if (tx_relay->m_bloom_filter && !tx_relay->m_bloom_filter->IsRelevantAndUpdate(tx)) continue;
            chosen.push_back(inv);
            known.insert(inv.hash);
        }
    }
    for (const CInv& inv : chosen) append(inv);
    // Everything in the pool up to now may be requested by this peer from here on. It is read at
    // the end, and the value lets FindTxForGetData tell older entries from those added later.
    tx_relay->m_last_inv_sequence = WITH_LOCK(m_mempool->m_pool_mutex, return m_mempool->GetSequenceNumber());
}

// Adds the transactions that the download manager wants from this peer now. It has already
// accounted for them as requested, so the caller has to send the list.
void PeerManagerImpl::AppendTxRequests(CNode& pto, Peer& peer, std::vector<CInv>& vGetData, std::chrono::microseconds now)
{
    if (!m_txdownloadman) return;
    const bool witness{(peer.m_their_services.load() & NODE_WITNESS) != 0};
    LOCK(m_tx_download_mutex);
    for (const GenTxid& gtxid : m_txdownloadman->GetRequestsToSend(pto.GetId(), now)) {
        // By wtxid where the peer announces that way. Otherwise by txid, with the witness flag if
        // the peer can deliver witnesses.
        const uint32_t type{gtxid.IsWtxid() ? uint32_t{MSG_WTX} : witness ? uint32_t{MSG_WITNESS_TX} : uint32_t{MSG_TX}};
        vGetData.emplace_back(type, gtxid.ToUint256());
    }
}

// Tells the peer the fee rate below which announcements to us are pointless. It is not sent where
// it would be useless or unwanted: to peers whose transactions we ignore or relay regardless, and
// to those that do not know the message.
void PeerManagerImpl::MaybeSendFeefilter(CNode& pto, Peer& peer, std::chrono::microseconds now)
{
    if (m_opts.ignore_incoming_txs || m_mempool == nullptr) return;
    if (pto.m_common_version < FEEFILTER_VERSION) return;
    if (NetPermissions::HasFlag(pto.m_permissions, NetPermissionFlags::ForceRelay)) return;
    if (pto.IsBlockOnlyConn()) return;

    CAmount current{m_mempool->GetMinFee().GetFeePerKvB()};
    // The rounded form of the maximum is what peers actually receive during initial download.
    // Comparing with it shows that the last filter sent was that one.
    static const CAmount max_filter{m_fee_filter_rounder.round(MAX_MONEY)};
    if (m_chainman.IsInitialBlockDownload()) {
        // Nothing until we can judge transactions.
        current = MAX_MONEY;
    } else if (peer.m_fee_filter_sent == max_filter) {
        // Out of initial download: the real filter goes at once.
        peer.m_next_send_feefilter = 0us;
    }
    if (peer.m_next_send_feefilter < now) {
        // Rounding hides the exact state of our pool, which could otherwise be used to recognise
        // the node. The result is not allowed to fall below the relay minimum.
        const CAmount filter{std::max(m_fee_filter_rounder.round(current),
                                      m_mempool->Options().min_relay_tx_feerate.GetFeePerKvB())};
        // An unchanged filter is not repeated, but the timer is still set anew.
        if (filter != peer.m_fee_filter_sent) {
            PushTypedMessage(pto, NetMsgType::FEEFILTER, filter);
            peer.m_fee_filter_sent = filter;
        }
        peer.m_next_send_feefilter = now + m_rng.RandExpDuration(AVG_FEEFILTER_BROADCAST_INTERVAL);
    } else if (now + MAX_FEEFILTER_CHANGE_DELAY < peer.m_next_send_feefilter &&
               (current < peer.m_fee_filter_sent * 3 / 4 || current > peer.m_fee_filter_sent * 4 / 3)) {
        // A large change goes out within the change deadline.
        peer.m_next_send_feefilter = now + std::chrono::microseconds{static_cast<int64_t>(m_rng.RandRange(
                                               std::chrono::microseconds{MAX_FEEFILTER_CHANGE_DELAY}.count()))};
    }
}

void PeerManagerImpl::BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*)
{
    // Transactions that were refused because of the old chain state may be acceptable again, so
    // the download manager gets to know of the change.
    if (!m_txdownloadman) return;
    LOCK(m_tx_download_mutex);
    m_txdownloadman->BlockDisconnected();
}

void PeerManagerImpl::ActiveTipChange(const CBlockIndex&, bool is_ibd)
{
    // A new tip can turn earlier rejections around, for example those due to locktimes. During
    // initial download no transactions are handled, so there is nothing to tell.
    if (is_ibd || !m_txdownloadman) return;
    LOCK(m_tx_download_mutex);
    m_txdownloadman->ActiveTipChange();
}

std::vector<node::TxOrphanage::OrphanEntry> PeerManagerImpl::GetOrphanTransactions()
{
    // Without a download manager there are no orphans and the list is empty.
    if (!m_txdownloadman) return {};
    LOCK(m_tx_download_mutex);
    return m_txdownloadman->GetOrphanTransactions();
}

// --- send cycle ---------------------------------------------------------------------

bool PeerManagerImpl::SendMessages(CNode* pto)
{
    // One pass of periodic work for a connection. First come penalties and the handshake, then
    // keep-alive and addresses, and then, under cs_main, announcements, the timeouts and new
    // requests. A false result means that the peer is no longer registered.
    PeerRef peer = GetPeerRef(pto->GetId());
    if (!peer) return false;
    if (MaybeDiscourageAndDisconnect(*pto, *peer)) return true;
    if (!pto->IsInboundConn() && !peer->m_outbound_version_sent) {
        // On outbound connections we speak first. The flag also lets ProcessMessages start to read
        // the peer's answer.
        PushNodeVersion(*pto, *peer);
        peer->m_outbound_version_sent = true;
    }
    // Nothing below may be sent before the handshake is complete.
    if (!pto->m_fully_connected || pto->m_disconnect) return true;

    const auto current_time{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};

    // A private broadcast connection gets no announcements, requests or pings from here. Only its
    // total lifetime is watched.
    if (pto->IsPrivateBroadcastConn()) {
        if (pto->m_connected_time + PRIVATE_BROADCAST_MAX_CONNECTION_LIFETIME < current_time) {
            LogDebug(VeltrixLog::PRIVATEBROADCAST, "Disconnecting: did not complete the transaction send within %d seconds, peer=%d%s",
                     int64_t{std::chrono::seconds{PRIVATE_BROADCAST_MAX_CONNECTION_LIFETIME}.count()}, pto->GetId(),
                     pto->LogIP(g_log_ips));
            pto->m_disconnect = true;
        }
        return true;
    }
    // Counted from the connection's start, so a peer that keeps sending other messages does not
    // extend it.
    if (pto->IsAddrFetchConn() && current_time - pto->m_connected_time > ADDRFETCH_TIMEOUT) {
        LogDebug(VeltrixLog::NET, "addrfetch connection timeout, %s\n", pto->DisconnectMsg(g_log_ips));
        pto->m_disconnect = true;
        return true;
    }
    MaybeSendPing(*pto, *peer, current_time);
    // The ping check may just have found a timeout.
    if (pto->m_disconnect) return true;

    SendAddresses(*pto, *peer, current_time);

    MaybeAnnounceHeadersPreference(*pto, *peer);

    {
        LOCK(cs_main);
        CNodeState& state = *State(pto->GetId());

        // On the first pass no best header may be known yet. The tip stands in, so that the code
        // below need not handle null.
        if (m_chainman.m_best_header == nullptr) m_chainman.m_best_header = m_chainman.ActiveTip();
        const ServiceFlags their_services{peer->m_their_services.load()};
        bool sync_blocks_and_headers_from_peer{false};
        if (state.fPreferredDownload) {
            sync_blocks_and_headers_from_peer = true;
        } else if (PeerServesBlocks(their_services) && !pto->IsAddrFetchConn()) {
            // Other peers are used for syncing only when there is no preferred one or no block is
            // on its way, so inbound peers are spared while better sources deliver.
            if (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty()) sync_blocks_and_headers_from_peer = true;
        }
        const auto best_header_time{std::chrono::seconds{m_chainman.m_best_header->nTime}};
        const bool best_header_recent{NodeClock::time_point{best_header_time} > NodeClock::now() - CHAIN_SYNC_RECENT};

        if (!state.fSyncStarted && PeerServesBlocks(their_services) && !m_chainman.m_blockman.IsLoadingBlocks()) {
            // With an old best header one peer at a time is used for the headers sync. When the
            // header is recent, little is left to download and every block-serving peer is asked,
            // which also shows us what each one has.
            if ((nSyncStarted == 0 && sync_blocks_and_headers_from_peer) || best_header_recent) {
                const CBlockIndex* pindexStart{m_chainman.m_best_header};
                // Starting one block earlier makes the answer contain at least our best header
                // when the peer is on the same chain. An empty answer would not tell us that the
                // peer has it.
                if (pindexStart->pprev) pindexStart = pindexStart->pprev;
                if (MaybeRequestHeaders(*pto, GetLocator(pindexStart), *peer)) {
                    LogDebug(VeltrixLog::NET, "initial getheaders (%d) to peer=%d (startheight:%d)\n", pindexStart->nHeight,
                             pto->GetId(), peer->m_starting_height.load());
                    state.fSyncStarted = true;
                    // The age of the best header in seconds, divided below by the block spacing to
                    // estimate how many headers are still to come.
                    const int64_t behind{(current_time - std::chrono::duration_cast<std::chrono::microseconds>(best_header_time)).count() / 1'000'000};
                    peer->m_headers_sync_timeout = current_time + HEADERS_DOWNLOAD_TIMEOUT_BASE +
                        std::chrono::microseconds{HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER} *
                            (behind / m_chainparams.GetConsensus().nPowTargetSpacing);
                    nSyncStarted++;
                }
            }
        }

        // New tips by headers or inv, then the block inventory (new tips and
        // "getblocks" answers), then the transactions in the same messages.
        // The transactions come after the block lock is released: they take
        // the pool's lock, which block connection holds while it takes the
        // peer map's lock, and the tip update takes the block lock under that.
        {
            std::vector<CInv> vInv;
            {
                // Held over both steps, because AnnounceQueuedBlocks appends to the inv queue that
                // is emptied right after it.
                LOCK(peer->m_block_inv_mutex);
                AnnounceQueuedBlocks(*pto, *peer, state);
                for (const uint256& hash : peer->m_blocks_for_inv_relay) {
                    vInv.emplace_back(MSG_BLOCK, hash);
                    if (vInv.size() == MAX_INV_SZ) {
                        PushTypedMessage(*pto, NetMsgType::INV, vInv);
                        vInv.clear();
                    }
                }
                peer->m_blocks_for_inv_relay.clear();
            }
            SendTxInventory(*pto, *peer, vInv, current_time);
            if (!vInv.empty()) PushTypedMessage(*pto, NetMsgType::INV, vInv);
        }

        // Stall check.
        auto stalling_timeout{m_block_stalling_timeout.load()};
        // The stall began when this peer was found to hold the block that blocks the window. The
        // limit is the current, possibly raised one.
        if (state.m_stalling_since.count() && state.m_stalling_since < current_time - stalling_timeout) {
            LogInfo("Peer is stalling block download, %s\n", pto->DisconnectMsg(g_log_ips));
            pto->m_disconnect = true;
            // Doubled after each disconnection. If our own connection is the bottleneck, a fixed
            // limit would drop one good peer after the other.
            const auto new_timeout{std::min(2 * stalling_timeout, BLOCK_STALLING_TIMEOUT_MAX)};
            if (stalling_timeout != new_timeout && m_block_stalling_timeout.compare_exchange_strong(stalling_timeout, new_timeout)) {
                LogDebug(VeltrixLog::NET, "Increased stalling timeout temporarily to %d seconds\n", int64_t{new_timeout.count()});
            }
            return true;
        }
        // Block download timeout.
        if (!state.vBlocksInFlight.empty()) {
            const QueuedBlock& queuedBlock = state.vBlocksInFlight.front();
            // The more peers deliver at once, the smaller each one's share of our bandwidth and
            // the longer a block may take. One peer alone gets one block spacing.
            const double factor{BLOCK_DOWNLOAD_TIMEOUT_BASE + BLOCK_DOWNLOAD_TIMEOUT_PER_PEER * (m_peers_downloading_from - 1)};
            // Counted in microseconds from m_downloading_since, which restarts whenever the front
            // request changes. The deadline is thus per block and not for the whole queue.
            const double deadline{static_cast<double>(state.m_downloading_since.count()) +
                                  static_cast<double>(m_chainparams.GetConsensus().nPowTargetSpacing) * 1'000'000.0 * factor};
            if (static_cast<double>(current_time.count()) > deadline) {
                LogInfo("Timeout downloading block %s, %s\n", queuedBlock.pindex->GetBlockHash().ToString(),
                        pto->DisconnectMsg(g_log_ips));
                pto->m_disconnect = true;
                return true;
            }
        }
        // Headers-sync timeout.
        if (state.fSyncStarted && peer->m_headers_sync_timeout < std::chrono::microseconds::max()) {
            if (best_header_recent) {
                // The initial sync has caught up, and the deadline no longer matters for this
                // peer.
                peer->m_headers_sync_timeout = std::chrono::microseconds::max();
            } else if (current_time > peer->m_headers_sync_timeout && nSyncStarted == 1 &&
                       (m_num_preferred_download_peers - state.fPreferredDownload >= 1)) {
                // Reached when the only sync peer is late and another preferred peer could take
                // over. Without an alternative a slow peer is better than none.
                if (!NetPermissions::HasFlag(pto->m_permissions, NetPermissionFlags::NoBan)) {
                    LogInfo("Timeout downloading headers, %s\n", pto->DisconnectMsg(g_log_ips));
                    pto->m_disconnect = true;
                    return true;
                }
                LogInfo("Timeout downloading headers from noban peer, not %s\n", pto->DisconnectMsg(g_log_ips));
                // A noban peer stays connected but gives up its role. With the counter back at
                // zero, the next suitable peer can start the headers sync, and this one may be
                // tried again later.
                state.fSyncStarted = false;
                nSyncStarted--;
                peer->m_headers_sync_timeout = 0us;
            }
        }

        // May mark the peer for disconnection. The requests below are still worked out in this
        // pass, and FinalizeNode releases them when the connection is removed.
        ConsiderEviction(*pto, *peer, std::chrono::seconds{GetTime()});

        // Block requests.
        std::vector<CInv> vGetData;
        LogDebug(VeltrixLog::NET, "BLOCK LOOP peer=%d serve=%d limited=%d sync=%d IBD=%d inflight=%zu preferred=%d\n",
                 pto->GetId(), PeerServesBlocks(their_services), PeerIsLimited(their_services),
                 sync_blocks_and_headers_from_peer, m_chainman.IsInitialBlockDownload(), state.vBlocksInFlight.size(),
                 state.fPreferredDownload);
        // During initial download blocks come from the chosen sync peers that have the full chain.
        // Afterwards any block-serving peer with room in its queue will do.
        if (PeerServesBlocks(their_services) && !BlockRequestsStopped() &&
            ((sync_blocks_and_headers_from_peer && !PeerIsLimited(their_services)) || !m_chainman.IsInitialBlockDownload()) &&
            state.vBlocksInFlight.size() < MAX_BLOCKS_IN_TRANSIT_PER_PEER) {
            std::vector<const CBlockIndex*> vToDownload;
            NodeId staller{-1};
            FindNextBlocksToDownload(*peer, MAX_BLOCKS_IN_TRANSIT_PER_PEER - state.vBlocksInFlight.size(), vToDownload, staller);
            // With a chain built on a snapshot, the blocks below it are fetched in the background.
            // A limited peer does not have blocks that old.
            if (auto range{m_chainman.GetBackgroundSyncRange()}; range && !PeerIsLimited(their_services)) {
                const CBlockIndex* from{LastCommonAncestor(range->first, range->second)};
                TryDownloadingHistoricalBlocks(*peer,
                                               std::max<int>(0, MAX_BLOCKS_IN_TRANSIT_PER_PEER - static_cast<int>(state.vBlocksInFlight.size())),
                                               vToDownload, from, range->second);
            }
            for (const CBlockIndex* pindex : vToDownload) {
                const uint32_t type{(their_services & NODE_WITNESS) ? uint32_t{MSG_WITNESS_BLOCK} : uint32_t{MSG_BLOCK}};
                vGetData.emplace_back(type, pindex->GetBlockHash());
                // Registered one by one while cs_main is held, so that no other peer's pass
                // requests the same block.
                MarkBlockInFlight(pto->GetId(), pindex);
                LogDebug(VeltrixLog::NET, "Requesting block %s (%d) peer=%d\n", pindex->GetBlockHash().ToString(), pindex->nHeight,
                         pto->GetId());
            }
            // This peer could help but has nothing to do, because the window is blocked by another
            // one. Only then does that one's stall timer start, and a running timer is not
            // restarted.
            if (state.vBlocksInFlight.empty() && staller != -1) {
                if (State(staller)->m_stalling_since == 0us) {
                    State(staller)->m_stalling_since = current_time;
                    LogDebug(VeltrixLog::NET, "Stall started peer=%d\n", staller);
                }
            }
        }
        AppendTxRequests(*pto, *peer, vGetData, current_time);
        // Blocks and transactions share the messages. A list of 2500 entries goes out as 1000,
        // 1000 and 500.
        for (size_t i = 0; i < vGetData.size(); i += MAX_GETDATA_SZ) {
            std::vector<CInv> chunk(vGetData.begin() + i, vGetData.begin() + std::min(vGetData.size(), i + MAX_GETDATA_SZ));
            PushTypedMessage(*pto, NetMsgType::GETDATA, chunk);
        }
    }
    MaybeSendFeefilter(*pto, *peer, current_time);
    return true;
}

// --- stale tips and outbound rotation -------------------------------------------------

void PeerManagerImpl::ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds)
{
    // Watches outbound peers whose chain has less work than ours. A peer found behind has 20
    // minutes to catch up with the tip of that moment, then gets one "getheaders" and two more
    // minutes, and is disconnected if nothing improves. Protected peers and those outside the
    // headers sync are left alone.
    CNodeState& state = *State(pto.GetId());
    auto& sync{state.m_chain_sync};
    if (sync.m_protect || !pto.IsOutboundOrBlockRelayConn() || !state.fSyncStarted) return;
    const CBlockIndex* tip{m_chainman.ActiveTip()};
    const CBlockIndex* best{state.pindexBestKnownBlock};
    if (best != nullptr && best->nChainWork >= tip->nChainWork) {
        // Caught up with our tip: the timer stops.
        if (sync.m_timeout != 0s) {
            sync.m_timeout = 0s;
            // All three fields go back together, since the next timer starts from a clean state.
            sync.m_work_header = nullptr;
            sync.m_sent_getheaders = false;
        }
    } else if (sync.m_timeout == 0s || (sync.m_work_header != nullptr && best != nullptr &&
                                         best->nChainWork >= sync.m_work_header->nChainWork)) {
        // Behind for the first time, or it reached the old benchmark but
        // not our newer tip: a fresh timer against the tip of now.
        sync.m_timeout = time_in_seconds + CHAIN_SYNC_TIMEOUT;
        // The benchmark is the present tip and stays fixed while the timer runs. A peer that is a
        // little behind a fast-growing chain is thus not measured against a moving target.
        sync.m_work_header = tip;
        sync.m_sent_getheaders = false;
    } else if (sync.m_timeout > 0s && time_in_seconds > sync.m_timeout) {
        // The last chance has been used and the two minutes are over.
        if (sync.m_sent_getheaders) {
            LogInfo("Outbound peer has old chain, best known block = %s, %s\n",
                    best != nullptr ? best->GetBlockHash().ToString() : "<none>", pto.DisconnectMsg(g_log_ips));
            pto.m_disconnect = true;
        } else {
            Assert(state.m_chain_sync.m_work_header);
            // Counts as sent even when the rate limit held it back.
            MaybeRequestHeaders(pto, GetLocator(sync.m_work_header->pprev), peer);
            LogDebug(VeltrixLog::NET,
                     "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark blockhash: %s)\n",
                     pto.GetId(), best != nullptr ? best->GetBlockHash().ToString() : "<none>",
                     sync.m_work_header->GetBlockHash().ToString());
            sync.m_sent_getheaders = true;
            sync.m_timeout = time_in_seconds + HEADERS_RESPONSE_TIME;
        }
    }
}

// Removes at most one surplus block-relay-only peer and one surplus full-relay peer per run. Needs
// cs_main, as it reads the peers' states.
void PeerManagerImpl::EvictExtraOutboundPeers(std::chrono::seconds now)
{
    if (m_connman.GetExtraBlockRelayCount() > 0) {
        // A higher id is a more recent connection.
        std::pair<NodeId, std::chrono::seconds> youngest{-1, 0s}, next_youngest{-1, 0s};
        // One pass finds the two most recent connections among the block-relay-only peers. A new
        // youngest pushes the previous one into second place.
        m_connman.ForEachNode([&](CNode* pnode) {
            if (!pnode->IsBlockOnlyConn() || pnode->m_disconnect) return;
            if (pnode->GetId() > youngest.first) {
                next_youngest = youngest;
                youngest = {pnode->GetId(), pnode->m_last_block_time.load()};
            }
        });
        // The youngest stays when it gave us a block more recently.
        const NodeId candidate{youngest.second > next_youngest.second ? next_youngest.first : youngest.first};
        // The candidate is looked up again by id, because it may have gone since the pass above.
        // It is spared if it is very new or is just delivering a block.
        m_connman.ForNode(candidate, [&](CNode* pnode) {
            const CNodeState* state{State(pnode->GetId())};
            if (state == nullptr || (now - pnode->m_connected_time >= MINIMUM_CONNECT_TIME && state->vBlocksInFlight.empty())) {
                pnode->m_disconnect = true;
                LogDebug(VeltrixLog::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                         pnode->GetId(), int64_t{pnode->m_last_block_time.load().count()});
                return true;
            }
            LogDebug(VeltrixLog::NET, "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                     pnode->GetId(), int64_t{pnode->m_connected_time.count()}, state->vBlocksInFlight.size());
            return false;
        });
    }
    if (m_connman.GetExtraFullOutboundCount() > 0) {
        // Looks for the peer whose last useful block announcement is the oldest. Among equals,
        // such as several that never announced any, the most recent connection loses.
        NodeId worst{-1};
        int64_t oldest{std::numeric_limits<int64_t>::max()};
        m_connman.ForEachNode([&](CNode* pnode) {
            if (!pnode->IsFullOutboundConn() || pnode->m_disconnect) return;
            const CNodeState* state{State(pnode->GetId())};
            if (state == nullptr || state->m_chain_sync.m_protect) return;
            // Never the last full-relay or manual peer on its network.
            if (!m_connman.HasMultipleOutboundOnNetwork(pnode->m_address.GetNetwork())) return;
            if (state->m_last_block_announcement < oldest ||
                (state->m_last_block_announcement == oldest && pnode->GetId() > worst)) {
                worst = pnode->GetId();
                oldest = state->m_last_block_announcement;
            }
        });
        if (worst != -1) {
            const bool disconnected{m_connman.ForNode(worst, [&](CNode* pnode) {
                const CNodeState* state{State(pnode->GetId())};
                const size_t in_flight{state != nullptr ? state->vBlocksInFlight.size() : 0};
                // A peer connected for 30 seconds or less has had no fair chance yet, and one with
                // blocks in flight is still useful.
                if (now - pnode->m_connected_time > MINIMUM_CONNECT_TIME && in_flight == 0) {
                    LogDebug(VeltrixLog::NET, "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                             pnode->GetId(), oldest);
                    pnode->m_disconnect = true;
                    return true;
                }
                LogDebug(VeltrixLog::NET, "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                         pnode->GetId(), int64_t{pnode->m_connected_time.count()}, in_flight);
                return false;
            })};
            // No further extra peer until a later check finds the tip stale.
            if (disconnected) m_connman.SetTryNewOutboundPeer(false);
        }
    }
}

bool PeerManagerImpl::TipLooksStale()
{
    // The first check only starts the clock.
    if (m_last_tip_update.load() == 0s) m_last_tip_update = std::chrono::seconds{GetTime()};
    // Signed arithmetic, as the time to compare with is formed by subtraction.
    const int64_t spacing{m_chainparams.GetConsensus().nPowTargetSpacing};
    // With a 600 second spacing, 1800 seconds without a new tip are needed. Blocks in flight show
    // that something is moving, so the tip is not called stale then.
    return m_last_tip_update.load() < std::chrono::seconds{GetTime() - STALE_TIP_SPACINGS * spacing} &&
           mapBlocksInFlight.empty();
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    // Held for the whole check, since the eviction, the look at the blocks in flight and the
    // initial-sync flag all depend on it.
    LOCK(cs_main);
    const std::chrono::seconds now{GetTime()};
    // Comes before the staleness test, so surplus peers from an earlier run are cleared away
    // before more are allowed.
    EvictExtraOutboundPeers(now);
    if (now > m_stale_tip_check_time) {
        // Looks for an additional outbound peer only if the node is meant to connect by itself.
        // While blocks are loaded from disk, or with the network switched off, an old tip is to be
        // expected.
        if (!m_chainman.m_blockman.IsLoadingBlocks() && m_connman.GetNetworkActive() && m_connman.GetUseAddrmanOutgoing() &&
            TipLooksStale()) {
            LogInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)\n",
                    int64_t{(now - m_last_tip_update.load()).count()});
            m_connman.SetTryNewOutboundPeer(true);
        } else if (m_connman.GetTryNewOutboundPeer()) {
            // The tip has moved again, so the permission for an extra peer is withdrawn.
            m_connman.SetTryNewOutboundPeer(false);
        }
        m_stale_tip_check_time = now + STALE_TIP_CHECK_INTERVAL;
    }
    // Deferred until the tip is current, because these extra connections serve to compare tips and
    // are of little use during the sync.
    if (!m_initial_sync_finished && CanFetchDirectly()) {
        m_connman.StartExtraBlockRelayPeers();
        m_initial_sync_finished = true;
    }
}

void PeerManagerImpl::UpdateLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds)
{
    LOCK(cs_main);
    // An unknown peer is ignored.
    if (CNodeState* state{State(node)}) state->m_last_block_announcement = time_in_seconds;
}

// --- address relay ---------------------------------------------------------------------

bool PeerManagerImpl::StartAddressRelay(const CNode& node, Peer& peer)
{
    // Block-only connections take no part in address relay, in either direction.
    if (node.IsBlockOnlyConn()) return false;
    // exchange returns the previous value, so the filter is created exactly once, however often
    // this is called.
    if (!peer.m_addr_relay_enabled.exchange(true)) {
        peer.m_addr_known = std::make_unique<CRollingBloomFilter>(5000, 0.001);
    }
    return true;
}

bool PeerManagerImpl::PeerAcceptsAddress(const Peer& peer, const CAddress& addr)
{
    // Addresses that do not fit the older format go only to peers that asked for "addrv2"; the
    // others could not read them.
    return peer.m_wants_addrv2 || addr.IsAddrV1Compatible();
}

void PeerManagerImpl::QueueAddress(Peer& peer, const CAddress& addr)
{
    // Relay must have been started for this peer. The filter is only read here; SendAddresses
    // enters the address when it is really sent.
    Assert(peer.m_addr_known);
    if (!addr.IsValid() || peer.m_addr_known->contains(addr.GetKey()) || !PeerAcceptsAddress(peer, addr)) return;
    if (peer.m_addrs_to_send.size() < ADDR_MESSAGE_MAX_ENTRIES) {
        peer.m_addrs_to_send.push_back(addr);
    } else {
        // Full: a random entry makes room, so the queue never grows.
        peer.m_addrs_to_send[m_addr_rng.RandRange(peer.m_addrs_to_send.size())] = addr;
    }
}

void PeerManagerImpl::ForwardAddress(NodeId originator, const CAddress& addr, bool reachable)
{
    // An address from a network that we neither reach nor recognise is not passed on.
    if (!reachable && !addr.IsIPv4() && !addr.IsIPv6() && !addr.IsTor() && !addr.IsI2P() && !addr.IsCJDNS()) return;
    // The same peers for a day; each address changes its window at its own
    // time of day.
    const uint64_t hash_addr{CServiceHash(0, 0)(addr)};
    // Adding the address hash before dividing gives each address its own moment of change. A
    // remainder of 0 is at the start of its window, one of 86399 changes within a second.
    const uint64_t window{(hash_addr + static_cast<uint64_t>(GetTime())) / ADDR_RELAY_ROTATION_INTERVAL};
    // Keyed with a secret of this node, so others cannot compute which peers will be chosen.
    CSipHasher hasher{m_connman.GetKeyedHasher(ADDR_RELAY_RANDOMIZER_ID)};
    hasher.Write(hash_addr).Write(window);
    // An unreachable network goes to one or two peers: whoever gets it
    // cannot tell whether we can reach it.
    const size_t count{reachable ? size_t{2} : size_t{1} + (hasher.Finalize() & 1)};
    // The two highest keys seen so far, best first. A key of zero marks an empty place.
    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    LOCK(m_peer_mutex);
    for (auto& [id, peer] : m_peer_map) {
        if (!peer->m_addr_relay_enabled || id == originator || !PeerAcceptsAddress(*peer, addr)) continue;
        // Each peer gets a key from address, window and its own id, and the highest ones win. The
        // choice is the same whenever the address arrives within the window, so repeating it does
        // not spread it to more peers.
        const uint64_t key{CSipHasher{hasher}.Write(static_cast<uint64_t>(id)).Finalize()};
        if (key > best[0].first) {
            if (count == 2) best[1] = best[0];
            best[0] = {key, peer.get()};
        } else if (count == 2 && key > best[1].first) {
            best[1] = {key, peer.get()};
        }
    }
    // Ends early when fewer peers qualify than wanted. The map's lock is still held, which keeps
    // the raw pointers valid.
    for (size_t i = 0; i < count && best[i].first != 0; ++i) QueueAddress(*best[i].second, addr);
}

void PeerManagerImpl::SendAddresses(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_enabled) return;
    // Guards the two send times below. The queue and the filter belong to the message thread and
    // are not covered by it.
    LOCK(peer.m_addr_send_times_mutex);
    const auto push{[&](const std::vector<CAddress>& addrs) {
        if (peer.m_wants_addrv2) {
            PushTypedMessage(node, NetMsgType::ADDRV2, CAddress::V2_NETWORK(addrs));
        } else {
            PushTypedMessage(node, NetMsgType::ADDR, CAddress::V1_NETWORK(addrs));
        }
    }};
    // Our own address is worth announcing only if we accept connections and are in sync enough to
    // be useful to others.
    if (m_connman.GetListen() && !m_chainman.IsInitialBlockDownload() && peer.m_next_local_addr_send < now) {
        // Forgotten, so that our own address can go out again.
        if (peer.m_next_local_addr_send != 0us) peer.m_addr_known->reset();
        if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
            const CAddress local_addr{*local, peer.m_our_services, NodeSeconds{std::chrono::seconds{GetTime()}}};
            if (peer.m_next_local_addr_send != 0us) {
                QueueAddress(peer, local_addr);
            } else if (PeerAcceptsAddress(peer, local_addr)) {
                // The first one goes at once, alone, past queue and filter.
                push({local_addr});
            }
        }
        // Set even when no local address was found, so the search is repeated after about a day
        // and not on every pass.
        peer.m_next_local_addr_send = now + m_addr_rng.RandExpDuration(SELF_ADVERTISE_MEAN_INTERVAL);
    }
    // Addresses wait for a random moment, on average 30 seconds apart, and then go out together.
    // This blurs when each one reached us.
    if (now <= peer.m_next_addr_send) return;
    peer.m_next_addr_send = now + m_addr_rng.RandExpDuration(ADDR_SEND_MEAN_INTERVAL);

    std::vector<CAddress>& queue{peer.m_addrs_to_send};
    if (queue.size() > ADDR_MESSAGE_MAX_ENTRIES) queue.resize(ADDR_MESSAGE_MAX_ENTRIES);
    CRollingBloomFilter& known{*Assert(peer.m_addr_known)};
    size_t kept{0};
    // Moves the entries to be sent to the front in place. Those that the peer has learned since
    // they were queued, and duplicates within the queue, are dropped. Adding to the filter in the
    // same step is what catches the duplicates.
    for (size_t i = 0; i < queue.size(); ++i) {
        const std::vector<unsigned char> key{queue[i].GetKey()};
        if (known.contains(key)) continue;
        known.insert(key);
        if (kept != i) queue[kept] = queue[i];
        ++kept;
    }
    queue.resize(kept);
    if (queue.empty()) return;
    push(queue);
    queue.clear();
    if (queue.capacity() > ADDR_QUEUE_SHRINK_CAPACITY) queue.shrink_to_fit();
}

// Filters a received address list, stores what is useful and forwards fresh entries. Three
// separate limits apply: the size of the message, the token bucket, and the small-message rule for
// forwarding.
void PeerManagerImpl::ProcessAddrMessage(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv,
                                         const std::atomic<bool>& interrupt)
{
    std::vector<CAddress> addrs;
    if (msg_type == NetMsgType::ADDRV2) {
        vRecv >> CAddress::V2_NETWORK(addrs);
    } else {
        vRecv >> CAddress::V1_NETWORK(addrs);
    }
    // Before the size test: an oversized message from an inbound peer still
    // turns relay on.
    if (!StartAddressRelay(pfrom, peer)) {
        LogDebug(VeltrixLog::NET, "ignoring %s message from %s peer=%d\n", msg_type, ConnectionTypeAsString(pfrom.m_conn_type),
                 pfrom.GetId());
        return;
    }
    if (addrs.size() > ADDR_MESSAGE_MAX_ENTRIES) {
        Misbehaving(peer, tinyformat::format("%s message size = %u", msg_type, addrs.size()));
        return;
    }
    const int64_t now_s{GetTime()};
    const auto now_us{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
    // Refills by the time passed since the last message, up to 1000. After 100 seconds ten tokens
    // are added. A bucket above the cap, from our own "getaddr", is left as it is and not cut
    // down.
    if (peer.m_addr_token_bucket < ADDR_MESSAGE_MAX_ENTRIES) {
        const auto elapsed{std::max(now_us - peer.m_addr_token_timestamp, 0us)};
        const double added{std::chrono::duration<double>(elapsed).count() * ADDR_TOKENS_PER_SECOND};
        peer.m_addr_token_bucket = std::min<double>(peer.m_addr_token_bucket + added, ADDR_MESSAGE_MAX_ENTRIES);
    }
    // Updated in any case, so that the time spent above the cap is not credited later.
    peer.m_addr_token_timestamp = now_us;
    const bool rate_limited{!NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::Addr)};

    // With too few tokens only some entries are processed. The random order keeps the sender from
    // choosing which ones.
    std::shuffle(addrs.begin(), addrs.end(), m_addr_rng);
    std::vector<CAddress> accepted;
    uint64_t processed{0}, limited{0};
    for (CAddress& addr : addrs) {
        if (interrupt) return;
        // Peers with the address permission go on without tokens; for others the entry is dropped
        // and counted. The bucket does not fall below zero, as one is taken only when at least one
        // is there.
        if (peer.m_addr_token_bucket < 1.0) {
            if (rate_limited) {
                ++limited;
                continue;
            }
        } else {
            peer.m_addr_token_bucket -= 1.0;
        }
        // An address is kept if it may serve blocks to someone or offers what we want ourselves.
        const bool may_have_addresses{(addr.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
        if (!may_have_addresses && !HasAllDesirableServiceFlags(addr.nServices)) continue;
        // Both an unset time and one more than ten minutes ahead are replaced by five days ago.
        // Such an entry is then stored but is too old to be forwarded.
        if (addr.nTime <= NodeSeconds{std::chrono::seconds{ADDR_TIME_UNSET_SECONDS}} ||
            addr.nTime > NodeSeconds{std::chrono::seconds{now_s + ADDR_FUTURE_SLACK_SECONDS}}) {
            addr.nTime = NodeSeconds{std::chrono::seconds{now_s - ADDR_DEFAULT_AGE_SECONDS}};
        }
        // The sender evidently knows the address, so it is not sent back to it. That also covers
        // entries skipped below.
        Assert(peer.m_addr_known)->insert(addr.GetKey());
        // Still remembered as known to the peer.
        if (m_banman && (m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr))) continue;
        ++processed;
        const bool reachable{g_reachable_nets.Contains(addr)};
        // Forwarded if younger than ten minutes, routable, from a small message and not part of an
        // answer that we asked for. Old addresses would otherwise circulate without end.
        if (addr.nTime > NodeSeconds{std::chrono::seconds{now_s - ADDR_FRESH_SECONDS}} && !peer.m_getaddr_sent &&
            addrs.size() <= ADDR_RELAY_MAX_ENTRIES && addr.IsRoutable()) {
            ForwardAddress(pfrom.GetId(), addr, reachable);
        }
        // Addresses on networks that we cannot reach may be forwarded, but they are not stored,
        // since we could not connect to them.
        if (reachable) accepted.push_back(addr);
    }
    peer.m_addr_processed += processed;
    peer.m_addr_rate_limited += limited;
    LogDebug(VeltrixLog::NET, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n", addrs.size(),
             processed, limited, pfrom.GetId());
    m_addrman.Add(accepted, pfrom.m_address, ADDR_TIME_PENALTY);
    // A list of fewer than 1000 entries ends the answer to our "getaddr". Later messages from this
    // peer count as news again and may be forwarded.
    if (addrs.size() < ADDR_MESSAGE_MAX_ENTRIES) peer.m_getaddr_sent = false;
    // One entry is typically the peer advertising itself.
    if (pfrom.IsAddrFetchConn() && addrs.size() > 1) {
        LogDebug(VeltrixLog::NET, "addrfetch connection completed, %s\n", pfrom.DisconnectMsg(g_log_ips));
        pfrom.m_disconnect = true;
    }
}

void PeerManagerImpl::ProcessGetAddr(CNode& pfrom, Peer& peer)
{
    // Only inbound: an outbound peer could learn which addresses we keep.
    if (!pfrom.IsInboundConn()) {
        LogDebug(VeltrixLog::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n", ConnectionTypeAsString(pfrom.m_conn_type),
                 pfrom.GetId());
        return;
    }
    // An inbound peer that sent no address message so far gets its relay state here. The queueing
    // below depends on the filter made by this call.
    Assume(StartAddressRelay(pfrom, peer));
    if (peer.m_getaddr_recvd) {
        LogDebug(VeltrixLog::NET, "Ignoring repeated \"getaddr\". peer=%d\n", pfrom.GetId());
        return;
    }
    peer.m_getaddr_recvd = true;
    // The answer replaces what was waiting, which leaves the whole message for the selected
    // addresses.
    peer.m_addrs_to_send.clear();
    const std::vector<CAddress> answer{
        NetPermissions::HasFlag(pfrom.m_permissions, NetPermissionFlags::Addr)
            ? m_connman.GetAddresses(ADDR_MESSAGE_MAX_ENTRIES, ADDR_RESPONSE_MAX_PERCENT, std::nullopt)
            : m_connman.GetAddresses(pfrom, ADDR_MESSAGE_MAX_ENTRIES, ADDR_RESPONSE_MAX_PERCENT)};
    // Queued and not sent directly: the answer leaves with the next address message of the send
    // cycle, and the queue limits it to 1000.
    for (const CAddress& addr : answer) QueueAddress(peer, addr);
}

} // namespace

// Says whether a block validation result counts against the peer that sent the block. It has no
// state, and MaybePunishNodeForBlock applies the answer. The results are listed without a default,
// so a compiler can warn when a new one is added.
bool BlockResultMarksPeer(BlockValidationResult result, bool peer_is_inbound, bool via_compact_block)
{
    switch (result) {
    case BlockValidationResult::BLOCK_RESULT_UNSET:
    case BlockValidationResult::BLOCK_TIME_FUTURE:
    case BlockValidationResult::BLOCK_HEADER_LOW_WORK:
        // A block from the future or with little work may become acceptable later, and an unset
        // result is no verdict, so none of these speaks against the sender.
        return false;
    case BlockValidationResult::BLOCK_CONSENSUS:
    case BlockValidationResult::BLOCK_MUTATED:
        // A compact block may fail for reasons that are not the sender's.
        return !via_compact_block;
    case BlockValidationResult::BLOCK_CACHED_INVALID:
        // Peers we chose should know better; inbound ones may lag behind.
        return !via_compact_block && !peer_is_inbound;
    case BlockValidationResult::BLOCK_INVALID_HEADER:
    case BlockValidationResult::BLOCK_MISSING_PREV:
    case BlockValidationResult::BLOCK_INVALID_PREV:
        // The header alone proves the fault, however the block was sent.
        return true;
    }
    return false;
}

const std::vector<unsigned char>& FinalAlertPayload()
{
    // Built on the first call and kept for the life of the program. The language guarantees that
    // this happens once even with several threads.
    static const std::vector<unsigned char> payload{BuildFinalAlert()};
    return payload;
}

// The implementation class is local to this file, so other code creates it through this function
// and sees only the PeerManager interface. banman, mempool and outbound_time_offsets may be null;
// the referenced objects must outlive the returned manager.
std::unique_ptr<PeerManager> PeerManager::make(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                               CTxMemPool* mempool, TimeOffsets* outbound_time_offsets, const Options& opts)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, mempool, outbound_time_offsets, opts);
}
