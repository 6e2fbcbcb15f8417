/*
 * Syncs headers from one peer in two passes, so that full headers are buffered only after the
 * chain has shown enough work. PRESYNC sums the work and keeps one hash bit per commitment period;
 * at m_min_work the state turns to REDOWNLOAD, which starts over from m_chain_start, compares the
 * headers with those bits and releases them. ProcessNextHeaders drives both passes, and
 * NextHeadersRequestLocator tells where the next request starts. Failure, completion or a peer
 * running out of headers leads through Finish to FINAL, which is never left.
 */
#include <headerssync.h>

#include <logging.h>
#include <pow.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>

namespace {

arith_uint256 HeaderProof(uint32_t nbits)
{
    // GetBlockProof takes a block index, so a temporary one carries the header's nBits.
    CBlockIndex index;
    index.nBits = nbits;
    return GetBlockProof(index);
}

uint64_t CommitmentOffset(const HeadersSyncParams& params)
{
    // Checked here, in the initializer list, because the constructor body divides by the period.
    // The random offset, from 0 to period - 1, makes the committed heights differ between syncs.
    Assert(params.commitment_period > 0);
    return FastRandomContext().RandRange(params.commitment_period);
}

} // namespace

HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const HeadersSyncParams& params,
                                   const CBlockIndex& chain_start, const arith_uint256& minimum_required_work)
    : m_commitment_offset{CommitmentOffset(params)},
      m_peer_id{id},
      m_consensus{consensus_params},
      m_params{params},
      m_chain_start{chain_start},
      m_min_work{minimum_required_work},
      m_presync_work{chain_start.nChainWork},
      m_last_presync_header{chain_start.GetHeader()},
      m_presync_height{chain_start.nHeight}
{
    const auto seconds{std::chrono::duration_cast<std::chrono::seconds>(
                           NodeClock::now().time_since_epoch() - std::chrono::seconds{chain_start.GetMedianTimePast()})
                           .count()};
    // 6 headers a second since the chain start, plus two hours of them. A
    // clock more than two hours behind the chain start allows none, rather
    // than wrapping around to no bound at all.
    const int64_t max_headers{std::max<int64_t>(6 * seconds + 43200, 0)};
    // One bit is stored per period, so the header bound is divided by it. A chain start 3600
    // seconds old gives 6 * 3600 + 43200 = 64800 headers, which at a period of 600 allows 108
    // commitments.
    m_max_commitment_count = static_cast<uint64_t>(max_headers) / m_params.commitment_period;
    LogDebug(VeltrixLog::NET, "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n",
             m_peer_id, m_presync_height, m_max_commitment_count, m_min_work.GetHex());
}

void HeadersSyncState::Finish()
{
    m_state = State::FINAL;
    m_commitment_bits = {};
    m_redownload_queue = {};
    m_last_presync_header = CBlockHeader{};
    m_redownload_last_hash = uint256{};
    m_redownload_first_prev_hash = uint256{};
    m_release_all = false;
    m_presync_height = 0;
}

HeadersSyncState::ProcessingResult HeadersSyncState::ProcessNextHeaders(std::span<const CBlockHeader> received_headers,
                                                                        bool full_headers_message)
{
    ProcessingResult ret;
    // An empty message returns before Finish and so leaves a running sync as it was.
    if (received_headers.empty() || m_state == State::FINAL) return ret;

    if (m_state == State::PRESYNC) {
        ret.success = ValidateAndStoreHeadersCommitments(received_headers);
        if (ret.success) {
            // m_state is read again because the call above may have moved to REDOWNLOAD. In that
            // case more is requested even after a short message, as the second pass has yet to
            // begin. A short message still in PRESYNC ends the sync with success left true.
            if (full_headers_message || m_state == State::REDOWNLOAD) {
                ret.request_more = true;
            } else {
                LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (presync phase)\n",
                         m_peer_id, m_presync_height);
            }
        }
    } else if (m_state == State::REDOWNLOAD) {
        ret.success = true;
        for (const auto& hdr : received_headers) {
            if (!ValidateAndStoreRedownloadedHeader(hdr)) {
                ret.success = false;
                break;
            }
        }
        if (ret.success) {
            // Reached only when the whole message passed: one bad header holds back everything
            // still queued, though headers released by earlier calls stay released.
            ret.released_headers = ReleaseCheckedHeaders();
            if (m_redownload_queue.empty() && m_release_all) {
                LogDebug(VeltrixLog::NET, "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n",
                         m_peer_id, m_redownload_last_height);
            } else if (full_headers_message) {
                ret.request_more = true;
            } else {
                LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (redownload phase)\n",
                         m_peer_id, m_redownload_last_height);
            }
        }
    }

    // Runs after the released headers were moved into ret, so clearing the queue does not lose
    // them.
    if (!(ret.success && ret.request_more)) Finish();
    return ret;
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(std::span<const CBlockHeader> headers)
{
    if (headers.empty()) return true;
    if (m_state != State::PRESYNC) return false;

    // Only the first link is compared, against the last header of the previous message. Links
    // within the span are not checked in this pass, so a continuous span is a precondition.
    if (headers[0].hashPrevBlock != m_last_presync_header.GetHash()) {
        LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync phase)\n",
                 m_peer_id, m_presync_height);
        return false;
    }
    for (const auto& hdr : headers) {
        if (!ValidateAndProcessSingleHeader(hdr)) return false;
    }

    // Tested once per message, after all its headers are counted. The second pass resets height,
    // hashes and work to the chain start but keeps m_commitment_bits, which it is to be compared
    // with.
    if (m_presync_work >= m_min_work) {
        m_redownload_queue.clear();
        m_redownload_last_height = m_chain_start.nHeight;
        m_redownload_first_prev_hash = m_chain_start.GetBlockHash();
        m_redownload_last_hash = m_chain_start.GetBlockHash();
        m_redownload_work = m_chain_start.nChainWork;
        m_state = State::REDOWNLOAD;
        LogDebug(VeltrixLog::NET, "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, redownloading from height=%i\n",
                 m_peer_id, m_presync_height, m_redownload_last_height);
    }
    return true;
}

bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& current)
{
    if (m_state != State::PRESYNC) return false;
    const int64_t next_height{m_presync_height + 1};

    if (!PermittedDifficultyTransition(m_consensus, next_height, m_last_presync_header.nBits, current.nBits)) {
        LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (presync phase)\n",
                 m_peer_id, next_height);
        return false;
    }

    // Heights are absolute, not counted from the chain start: with period 600 and offset 37,
    // heights 37, 637 and 1237 carry a bit. Both passes must use the same test, or the bits would
    // be matched to the wrong headers.
    if (static_cast<uint64_t>(next_height) % m_params.commitment_period == m_commitment_offset) {
        m_commitment_bits.push_back(m_bit_hasher(current.GetHash()) & 1);
        // The bit is already stored, so exactly m_max_commitment_count bits are accepted and the
        // next one fails.
        if (m_commitment_bits.size() > m_max_commitment_count) {
            LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i (presync phase)\n",
                     m_peer_id, next_height);
            return false;
        }
    }

    m_presync_work += HeaderProof(current.nBits);
    m_last_presync_header = current;
    m_presync_height = next_height;
    return true;
}

bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header)
{
    if (m_state != State::REDOWNLOAD) return false;
    const int64_t next_height{m_redownload_last_height + 1};

    if (header.hashPrevBlock != m_redownload_last_hash) {
        LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }

    // Before the first redownloaded header the predecessor is the chain start itself.
    const uint32_t previous_nbits{m_redownload_queue.empty() ? m_chain_start.nBits : m_redownload_queue.back().nBits};
    if (!PermittedDifficultyTransition(m_consensus, next_height, previous_nbits, header.nBits)) {
        LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }

    m_redownload_work += HeaderProof(header.nBits);

    // Once this pass has shown the required work by itself, the flag stays set and no more bits
    // are compared, not even for the header that reached it.
    if (m_redownload_work >= m_min_work) {
        m_release_all = true;
    } else if (!m_release_all && static_cast<uint64_t>(next_height) % m_params.commitment_period == m_commitment_offset) {
        // No bits left means that this chain runs past the heights committed to in the first pass
        // without having reached the required work.
        if (m_commitment_bits.empty()) {
            LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload phase)\n",
                     m_peer_id, next_height);
            return false;
        }
        const bool commitment{m_commitment_bits.front()};
        m_commitment_bits.pop_front();
        if (commitment != bool(m_bit_hasher(header.GetHash()) & 1)) {
            LogDebug(VeltrixLog::NET, "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload phase)\n",
                     m_peer_id, next_height);
            return false;
        }
    }

    m_redownload_queue.emplace_back(header);
    m_redownload_last_height = next_height;
    m_redownload_last_hash = header.GetHash();
    return true;
}

std::vector<CBlockHeader> HeadersSyncState::ReleaseCheckedHeaders()
{
    std::vector<CBlockHeader> ret;
    if (m_state != State::REDOWNLOAD) return ret;
    // Holds back the newest headers until enough others follow them: with a buffer length of 3, a
    // queue of 5 releases 2. With m_release_all the queue is emptied.
    while (m_redownload_queue.size() > m_params.redownload_buffer_length ||
           (!m_redownload_queue.empty() && m_release_all)) {
        // The previous hash is passed in to rebuild the full header, and that header's hash then
        // serves the next one, so release must run from front to back.
        ret.emplace_back(m_redownload_queue.front().GetFullHeader(m_redownload_first_prev_hash));
        m_redownload_queue.pop_front();
        m_redownload_first_prev_hash = ret.back().GetHash();
    }
    return ret;
}

CBlockLocator HeadersSyncState::NextHeadersRequestLocator() const
{
    if (m_state == State::FINAL) return {};
    std::vector<uint256> locator;
    // The current pass's progress comes first, so the peer continues from there; the chain start's
    // entries follow as fallback points if it does not know that hash.
    locator.push_back(m_state == State::PRESYNC ? m_last_presync_header.GetHash() : m_redownload_last_hash);
    auto entries{LocatorEntries(&m_chain_start)};
    locator.insert(locator.end(), entries.begin(), entries.end());
    return CBlockLocator{std::move(locator)};
}
