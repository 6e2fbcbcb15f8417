// HeadersSyncState follows one peer's header chain while its total work is
// still below the minimum, without storing the headers. PRESYNC checks each
// header minimally (continuity, permitted difficulty change), adds up the
// work and keeps one salted-hash bit per commitment_period heights. Once the
// work reaches the minimum, REDOWNLOAD takes the same headers again from the
// chain start, checks them against the bits and releases them in order once
// redownload_buffer_length later headers stand behind them (or all at once
// when the redownloaded chain itself reaches the minimum). Any failure, a
// short message or completion ends in FINAL. Memory stays bounded by the
// bits (at most 6 headers per second since the chain start's median time
// past, plus two hours) and the redownload buffer.
//
// Not thread-safe: one object per peer, driven by message processing.
#ifndef VELTRIX_HEADERSSYNC_H
#define VELTRIX_HEADERSSYNC_H

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/bitdeque.h>
#include <util/hasher.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

using NodeId = int64_t;

// A header without its previous-block hash (48 bytes): the redownload queue
// rebuilds it from the header before it.
struct PrevlessHeader {
    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    PrevlessHeader() = default;
    explicit PrevlessHeader(const CBlockHeader& header)
        : nVersion{header.nVersion}, hashMerkleRoot{header.hashMerkleRoot}, nTime{header.nTime}, nBits{header.nBits}, nNonce{header.nNonce}
    {
    }

    CBlockHeader GetFullHeader(const uint256& hash_prev_block) const
    {
        CBlockHeader ret;
        ret.nVersion = nVersion;
        ret.hashPrevBlock = hash_prev_block;
        ret.hashMerkleRoot = hashMerkleRoot;
        ret.nTime = nTime;
        ret.nBits = nBits;
        ret.nNonce = nNonce;
        return ret;
    }
};

class HeadersSyncState
{
public:
    enum class State {
        PRESYNC = 0,
        REDOWNLOAD = 1,
        FINAL = 2,
    };

    struct ProcessingResult {
        std::vector<CBlockHeader> released_headers;
        bool success{false};
        bool request_more{false};
    };

    // params.commitment_period must be positive.
    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const HeadersSyncParams& params,
                     const CBlockIndex& chain_start, const arith_uint256& minimum_required_work);

    State GetState() const { return m_state; }
    int64_t GetPresyncHeight() const { return m_presync_height; }
    uint32_t GetPresyncTime() const { return m_last_presync_header.nTime; }
    arith_uint256 GetPresyncWork() const { return m_presync_work; }

    // full_headers_message: the message held as many headers as a peer may
    // send, so the peer may have more.
    ProcessingResult ProcessNextHeaders(std::span<const CBlockHeader> received_headers, bool full_headers_message);

    // For the next "getheaders"; empty in FINAL.
    CBlockLocator NextHeadersRequestLocator() const;

    uint64_t GetMaxCommitmentCount() const { return m_max_commitment_count; }

private:
    bool ValidateAndStoreHeadersCommitments(std::span<const CBlockHeader> headers);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& current);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header);
    std::vector<CBlockHeader> ReleaseCheckedHeaders();
    void Finish();

    uint64_t m_commitment_offset{0};
    const NodeId m_peer_id;
    const Consensus::Params& m_consensus;
    const HeadersSyncParams m_params;
    const CBlockIndex& m_chain_start;
    const arith_uint256 m_min_work;
    arith_uint256 m_presync_work;
    const SaltedUint256Hasher m_bit_hasher;
    bitdeque<> m_commitment_bits;
    uint64_t m_max_commitment_count{0};
    CBlockHeader m_last_presync_header;
    int64_t m_presync_height{0};
    std::deque<PrevlessHeader> m_redownload_queue;
    int64_t m_redownload_last_height{0};
    uint256 m_redownload_last_hash;
    uint256 m_redownload_first_prev_hash;
    arith_uint256 m_redownload_work;
    bool m_release_all{false};
    State m_state{State::PRESYNC};
};

#endif // VELTRIX_HEADERSSYNC_H
